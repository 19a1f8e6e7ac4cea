// libFuzzer entry for the compound index reader: the input is a whole index file, held in
// memory. Opens it, then walks, seeks, steps and verifies every tag and the directory, and
// tries one insert and remove per tag; any crash, hang or sanitizer report is a finding (what
// each call answers is no finding: it is not looked at).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/cdx/index_file.h"

using namespace store::cdx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IndexFile index;
    auto store =
        std::make_unique<MemoryPageStore>(std::string(reinterpret_cast<const char*>(data), size));
    if (IndexFile::open(std::move(store), &index) != Kind::Ok) return 0;
    index.verifyDirectory();
    for (int tag = 0; tag < static_cast<int>(index.tags().size()); ++tag) {
        (void)index.setCharacterKeys(tag, (size + static_cast<std::size_t>(tag)) % 2 == 0);
        std::vector<Entry> entries;
        (void)index.walk(tag, &entries);
        index.verify(tag);
        const std::string probe = entries.empty() ? std::string(index.tags()[tag].keyLength, ' ')
                                                  : entries[entries.size() / 2].key;
        SeekResult found;
        (void)index.seek(tag, probe, &found);
        (void)index.seek(tag, probe.substr(0, probe.size() / 2), &found);
        Entry e;
        if (index.first(tag, &e) == Kind::Ok) (void)index.next(tag, e, &e);
        if (index.last(tag, &e) == Kind::Ok) (void)index.previous(tag, e, &e);
        (void)index.insert(tag, probe, 65536);
        (void)index.remove(tag, probe, 65536);
        index.verify(tag);
    }
    return 0;
}
