// Another program of the installation, for the concurrency harness: it writes the card table
// with the lock protocol while the utility applies requests, the way the engine that made the
// shared `churned/` set does. It drives the index layer directly with that engine's policies:
// pages come from and go back to the free-page list at offset 4 of the index file, and the
// unused middle of a page keeps whatever bytes it held (nothing is cleared).
//
//   foreign_writer DIR SEED OPERATIONS
//
// Each operation, a few milliseconds apart: appends a card (about 1 in 4), changes keyed fields
// of a random card under its record lock (GROUP_NO, LAST_NAME, EXP_IRY, which it sets to
// "00000000" at times, as that engine stores a day it cannot represent), or seeks a card number
// through the CARD_NO tag without a lock. It never changes CARD_NO or DEBIT_LEFT. It prints one
// line of counts and exits 0, or prints the fault and exits 1.
//
//   foreign_writer DIR --crossed HELD WANTED
//
// A program that locks two cards in the other order than we do: it takes the record lock of
// card record HELD and prints "held"; then, for each line "try" on its standard input, it asks
// once (no waiting) for the lock of record WANTED, and once it has it for the card index's lock
// (as a writer of a keyed field would) and the table's append lock (as one that then adds a
// card would), and prints "granted" when it holds all three, else "refused"; once granted, it
// writes "crossed" into that card's MISC_1 (a field no tag and no request uses) under the
// locks, and gives the index and append locks back. At "release" or the end of its input it
// lets the record locks go and exits 0.
//
//   foreign_writer DIR --appending
//
// A program in the middle of an append, in the lock order of every append: it takes the card
// table's append lock and prints "held"; at the line "index" it prints "waiting" and then waits
// for the card index's lock (up to 20 s, as above), and once it has it lets both go, prints
// "done" and exits 0.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "store/cdx/index_file.h"
#include "store/cdx/node_codec.h"
#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"
#include "store/format/dbf_header.h"
#include "store/kit/data4.h"

namespace {

using namespace store;
using store::Status;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "foreign_writer: %s\n", why.c_str());
    std::exit(1);
}

void check(Status s, const char* what) {
    if (s != Status::Kind::Ok)
        die(std::string(what) + ": " + std::string(cdx::faultText(s.kind())));
}

// The index file's bytes, with unused parts of pages left as they were: a page written whole
// keeps the old bytes between its entries and its keys (leaf) or after its entries (interior).
class KeepUnusedBytes final : public cdx::PageStore {
  public:
    explicit KeepUnusedBytes(platform::File& file) : inner_(file) {}
    Status read(std::uint64_t offset, std::span<char> out) override {
        return inner_.read(offset, out);
    }
    Status write(std::uint64_t offset, std::span<const char> data) override {
        if (offset % cdx::kPageSize != 0 || data.size() % cdx::kPageSize != 0)
            return inner_.write(offset, data);
        std::vector<char> merged(data.begin(), data.end());
        const auto size = inner_.size();
        for (std::size_t at = 0; at < merged.size(); at += cdx::kPageSize) {
            if (!size || offset + at + cdx::kPageSize > *size) continue;
            cdx::Page old;
            if (inner_.read(offset + at, old) != Status::Kind::Ok) continue;
            char* page = merged.data() + at;
            const std::size_t count = store::readLe16(page + 2);
            std::size_t from = 0, to = 0;
            if (store::readLe16(page) & cdx::kAttrLeaf) {
                from = cdx::kLeafHeaderSize + count * static_cast<unsigned char>(page[23]);
                to = from + store::readLe16(page + 12);
            } else {
                from = cdx::kInteriorHeaderSize + count * (keyLength_ + 8u);
                to = cdx::kPageSize;
            }
            if (from <= to && to <= cdx::kPageSize)
                std::memcpy(page + from, old.data() + from, to - from);
        }
        return inner_.write(offset, merged);
    }
    std::optional<std::uint64_t> size() override { return inner_.size(); }
    void setKeyLength(std::size_t keyLength) { keyLength_ = keyLength; }

  private:
    cdx::FilePageStore inner_;
    std::size_t keyLength_ = 0;
};

// Pages from the free list whose head is at offset 4 (each free page starts with the offset of
// the next; 0 or -1 ends it), else at the end of the file; pages that leave a tree go on it.
class FreeList final : public cdx::PageAllocator {
  public:
    explicit FreeList(cdx::PageStore& store) : store_(store) {}
    Status allocate(std::uint32_t* offset) override {
        char head[4];
        Status s = store_.read(4, head);
        if (s != Status::Kind::Ok) return s;
        const std::uint32_t first = store::readLe32(head);
        if (first != 0 && first != cdx::kNoPage && first % cdx::kPageSize == 0) {
            char next[4];
            if ((s = store_.read(first, next)) != Status::Kind::Ok) return s;
            if ((s = store_.write(4, next)) != Status::Kind::Ok) return s;
            *offset = first;
            ++reused;
            return Status::ok();
        }
        const auto size = store_.size();
        if (!size) return Status::of(Status::Kind::ReadFailed);
        end_ = std::max<std::uint64_t>(
            end_, (*size + cdx::kPageSize - 1) / cdx::kPageSize * cdx::kPageSize);
        *offset = static_cast<std::uint32_t>(end_);
        end_ += cdx::kPageSize;
        return Status::ok();
    }
    Status release(std::uint32_t offset) override {
        char head[4];
        Status s = store_.read(4, head);
        if (s != Status::Kind::Ok) return s;
        if ((s = store_.write(offset, head)) != Status::Kind::Ok) return s;  // the rest stays
        char mine[4];
        store::writeLe32(mine, offset);
        ++freed;
        return store_.write(4, mine);
    }
    int reused = 0, freed = 0;

  private:
    cdx::PageStore& store_;
    std::uint64_t end_ = 0;
};

void lockOrWait(platform::File& file, std::uint64_t offset, std::uint64_t length) {
    for (int attempt = 0; attempt < 20000; ++attempt) {
        switch (file.lock(offset, length)) {
            case platform::LockOutcome::Granted:
                return;
            case platform::LockOutcome::Failed:
                die("a lock request failed");
            case platform::LockOutcome::HeldElsewhere:
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    die("a lock stayed held for 20 s");
}

struct Tag {
    std::optional<expr::Expression> key, filter;
    std::size_t keyLength = 0;
    bool integerKey = false;
};

// The --crossed mode (see the top of the file).
int holdOneAskForAnother(const std::string& dir, std::uint32_t held, std::uint32_t wanted) {
    platform::Error error;
    platform::File table =
        platform::File::open(dir + "/card.dbf", platform::OpenMode::ReadWrite, &error);
    if (!table.isOpen()) die("cannot open the card table");
    std::vector<char> header(4096);
    header.resize(static_cast<std::size_t>(table.readAt(0, header)));
    TableSchema schema;
    std::string why;
    if (!parseTableHeader(header, table.size(), &schema, &why)) die(why);
    const int misc = schema.findField("MISC_1");
    if (misc < 0) die("the card table has no MISC_1");
    const FieldInfo& misc1 = schema.fields[static_cast<std::size_t>(misc)];

    if (table.lock(lockpos::record(schema, held), 1) != platform::LockOutcome::Granted)
        die("the held record's lock was refused");
    std::printf("held\n");
    std::fflush(stdout);
    platform::File index =
        platform::File::open(dir + "/card.cdx", platform::OpenMode::ReadWrite, &error);
    if (!index.isOpen()) die("cannot open the card index");
    bool haveWanted = false, written = false;
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::string_view command(line, std::strcspn(line, "\r\n"));
        if (command == "release") break;
        if (command != "try") die("unknown command " + std::string(command));
        if (!haveWanted) {
            const platform::LockOutcome outcome = table.lock(lockpos::record(schema, wanted), 1);
            if (outcome == platform::LockOutcome::Failed) die("a lock request failed");
            haveWanted = outcome == platform::LockOutcome::Granted;
        }
        if (haveWanted && !written) {
            platform::LockOutcome outcome = index.lock(lockpos::kIndex, 1);
            if (outcome == platform::LockOutcome::Failed) die("an index lock request failed");
            if (outcome == platform::LockOutcome::Granted) {
                outcome = table.lock(lockpos::kAppend, 1);
                if (outcome == platform::LockOutcome::Failed) die("an append lock request failed");
                if (outcome != platform::LockOutcome::Granted) index.unlock(lockpos::kIndex, 1);
            }
            if (outcome == platform::LockOutcome::Granted) {
                written = true;
                std::vector<char> record(schema.recordLength);
                const std::uint64_t at =
                    schema.headerLength + std::uint64_t{wanted - 1} * schema.recordLength;
                if (table.readAt(at, record) != static_cast<std::int64_t>(record.size()))
                    die("read the wanted record");
                std::string text = "crossed";
                text.resize(misc1.length, ' ');
                std::memcpy(record.data() + misc1.offset, text.data(), misc1.length);
                if (!table.writeAt(at, record)) die("write the wanted record");
                table.unlock(lockpos::kAppend, 1);
                index.unlock(lockpos::kIndex, 1);
            }
        }
        std::printf("%s\n", written ? "granted" : "refused");
        std::fflush(stdout);
    }
    if (haveWanted) table.unlock(lockpos::record(schema, wanted), 1);
    table.unlock(lockpos::record(schema, held), 1);
    return 0;
}

// The --appending mode (see the top of the file).
int appendWaitingForTheIndex(const std::string& dir) {
    platform::Error error;
    platform::File table =
        platform::File::open(dir + "/card.dbf", platform::OpenMode::ReadWrite, &error);
    platform::File index =
        platform::File::open(dir + "/card.cdx", platform::OpenMode::ReadWrite, &error);
    if (!table.isOpen() || !index.isOpen()) die("cannot open the card table");
    if (table.lock(lockpos::kAppend, 1) != platform::LockOutcome::Granted)
        die("the append lock was refused");
    std::printf("held\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr ||
        std::string_view(line, std::strcspn(line, "\r\n")) != "index")
        die("expected \"index\"");
    std::printf("waiting\n");
    std::fflush(stdout);
    lockOrWait(index, lockpos::kIndex, 1);
    index.unlock(lockpos::kIndex, 1);
    table.unlock(lockpos::kAppend, 1);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[2]) == "--appending")
        return appendWaitingForTheIndex(argv[1]);
    if (argc == 5 && std::string_view(argv[2]) == "--crossed")
        return holdOneAskForAnother(argv[1], static_cast<std::uint32_t>(std::stoul(argv[3])),
                                    static_cast<std::uint32_t>(std::stoul(argv[4])));
    if (argc != 4)
        die("usage: foreign_writer DIR SEED OPERATIONS | DIR --crossed HELD WANTED | DIR "
            "--appending");
    const std::string dir = argv[1];
    std::mt19937 random(static_cast<unsigned>(std::stoul(argv[2])));
    const int operations = std::stoi(argv[3]);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    platform::Error error;
    platform::File table =
        platform::File::open(dir + "/card.dbf", platform::OpenMode::ReadWrite, &error);
    platform::File indexFile =
        platform::File::open(dir + "/card.cdx", platform::OpenMode::ReadWrite, &error);
    if (!table.isOpen() || !indexFile.isOpen()) die("cannot open the card table");
    std::vector<char> header(4096);
    header.resize(static_cast<std::size_t>(table.readAt(0, header)));
    TableSchema schema;
    std::string why;
    if (!parseTableHeader(header, table.size(), &schema, &why)) die(why);

    auto pages = std::make_unique<KeepUnusedBytes>(indexFile);
    KeepUnusedBytes* store = pages.get();
    cdx::IndexFile index;
    check(cdx::IndexFile::open(std::move(pages), &index), "open the index");
    std::vector<Tag> tags;
    for (std::size_t i = 0; i < index.tags().size(); ++i) {
        const cdx::TagInfo& info = index.tags()[i];
        Tag tag;
        tag.key = expr::Expression::compile(info.keyExpression, schema, &why);
        if (!tag.key) die(why);
        if (!info.forExpression.empty())
            tag.filter = expr::Expression::compile(info.forExpression, schema, &why);
        tag.keyLength = info.keyLength;
        tag.integerKey = tag.key->isBareIntegerField() && info.keyLength == 4;
        check(index.setCharacterKeys(static_cast<int>(i),
                                     tag.key->resultType() == expr::ValueType::Character),
              "key type");
        tags.push_back(std::move(tag));
    }
    FreeList freeList(*store);
    index.setPageAllocator(&freeList);
    auto entryFor = [&](const Tag& tag,
                        std::span<const char> record) -> std::optional<std::string> {
        if (tag.filter && !tag.filter->isTrue(record)) return std::nullopt;
        return expr::encodeKey(tag.key->evaluate(record), tag.keyLength, tag.integerKey);
    };
    const FieldInfo& groupNo =
        schema.fields[static_cast<std::size_t>(schema.findField("GROUP_NO"))];
    const FieldInfo& lastName =
        schema.fields[static_cast<std::size_t>(schema.findField("LAST_NAME"))];
    const FieldInfo& expiry = schema.fields[static_cast<std::size_t>(schema.findField("EXP_IRY"))];
    const FieldInfo& cardNo = schema.fields[static_cast<std::size_t>(schema.findField("CARD_NO"))];
    auto put = [](std::vector<char>& record, const FieldInfo& f, const std::string& text) {
        std::string padded = text;
        if (f.type == 'N')
            padded.insert(0, f.length > text.size() ? f.length - text.size() : 0, ' ');
        padded.resize(f.length, ' ');
        std::memcpy(record.data() + f.offset, padded.data(), f.length);
    };
    const char* names[] = {"Hale", "Ames", "Baker", "Ng", "Quinn", "Oyelaran", "Smith"};

    // Keys of every tag changed under one hold of the index lock, the counter bumped after.
    auto changeKeys = [&](std::uint32_t n, const std::vector<char>* before,
                          const std::vector<char>& after) {
        lockOrWait(indexFile, lockpos::kIndex, 1);
        index.beginWriteSession();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const int tag = static_cast<int>(i);
            store->setKeyLength(tags[i].keyLength);
            const auto oldKey = before ? entryFor(tags[i], *before) : std::nullopt;
            const auto newKey = entryFor(tags[i], after);
            if (oldKey == newKey) continue;
            if (oldKey) {
                const Status s = index.remove(tag, *oldKey, n);
                if (s != Status::Kind::NotFound) check(s, "remove");  // a unique tag's non-holder
            }
            if (newKey) check(index.insert(tag, *newKey, n), "insert");
        }
        check(index.bumpChangeCounter(), "bump the change counter");
        index.endWriteSession();
        indexFile.unlock(lockpos::kIndex, 1);
    };

    int appended = 0, changed = 0, seeks = 0, found = 0;
    std::vector<char> record(schema.recordLength), before(schema.recordLength);
    char countBytes[4];
    for (int op = 0; op < operations; ++op) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + pick(6)));
        const int what = pick(8);
        if (what < 2) {
            // Append: the append lock, the count under it, the new record's lock, its keys, the
            // record after the last one, then the count that makes it seen.
            lockOrWait(table, lockpos::kAppend, 1);
            if (table.readAt(kRecordCountOffset, countBytes) != 4) die("read the count");
            const std::uint32_t n = readLe32(countBytes) + 1;
            lockOrWait(table, lockpos::record(schema, n), 1);
            std::fill(record.begin(), record.end(), ' ');
            put(record, cardNo, std::to_string(800000 + std::stoi(argv[2]) * 10000 + op));
            put(record, groupNo, std::to_string(pick(30)));
            put(record, lastName, names[pick(7)]);
            put(record, expiry, pick(3) ? "2027" + std::to_string(1010 + pick(18)) : "00000000");
            changeKeys(n, nullptr, record);
            const std::uint64_t at =
                schema.headerLength + std::uint64_t{n - 1} * schema.recordLength;
            if (!table.writeAt(at, record) ||
                !table.writeAt(at + record.size(), std::string_view("\x1A", 1)))
                die("write the record");
            writeLe32(countBytes, n);
            if (!table.writeAt(kRecordCountOffset, countBytes)) die("write the count");
            table.unlock(lockpos::kAppend, 1);
            table.unlock(lockpos::record(schema, n), 1);
            ++appended;
        } else if (what < 7) {
            if (table.readAt(kRecordCountOffset, countBytes) != 4) die("read the count");
            const std::uint32_t n =
                1 + static_cast<std::uint32_t>(pick(static_cast<int>(readLe32(countBytes))));
            lockOrWait(table, lockpos::record(schema, n), 1);
            const std::uint64_t at =
                schema.headerLength + std::uint64_t{n - 1} * schema.recordLength;
            if (table.readAt(at, before) != static_cast<std::int64_t>(before.size()))
                die("read a record");
            record = before;
            switch (pick(3)) {
                case 0:
                    put(record, groupNo, std::to_string(pick(30)));
                    break;
                case 1:
                    put(record, lastName, names[pick(7)]);
                    break;
                default:
                    put(record, expiry,
                        pick(3) ? "2026" + std::to_string(1010 + pick(18)) : "00000000");
            }
            // The record first, then its keys (so other readers may see either for a moment).
            if (!table.writeAt(at, record)) die("write a record");
            changeKeys(n, &before, record);
            table.unlock(lockpos::record(schema, n), 1);
            ++changed;
        } else {
            cdx::SeekResult result;
            const int tag = index.findTag("CARD_NO");
            const std::string key = expr::encodeDoubleKey(1000 + pick(2000));
            const Status s = index.seek(tag, key, &result);
            if (s != Status::Kind::Ok && s != Status::Kind::Corrupt) check(s, "seek");
            ++seeks;
            if (s == Status::Kind::Ok && result.outcome == cdx::SeekOutcome::Found) ++found;
        }
    }
    std::printf("appended %d changed %d seeks %d (found %d) pages reused %d freed %d\n", appended,
                changed, seeks, found, freeList.reused, freeList.freed);
    return 0;
}
