// Rebuilding a table's index from nothing (d4rebuildIndex, d4indexDefinitions).
//
// How it works: the tags' definitions are read from an index file (the table's own when its
// header and tag headers still read, else one the operator names); the table is opened without
// its index and its whole-table lock taken, so that no other program changes a record or an
// index meanwhile; a new index file of ours (TABLE.CQI) is laid out with those definitions,
// every tag built from the records into it and forced to the disk; it is then renamed over the
// table's index in one step, and the folder's entry forced to the disk, before the lock is given
// back. A kill at any point leaves the old index file as it was, or the new one whole; a .cqi
// left by a killed rebuild is written over by the next one.
#include <optional>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/paths.h"
#include "store/cdx/index_file.h"
#include "store/cdx/tag_header.h"
#include "store/index/table_index.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "store/kit/status_report.h"
#include "store/kit/tag_definition.h"
#include "store/recovery/table_journal.h"
#include "store/error_locations.h"

namespace store {

namespace {

// The tags an index file defines, or nullopt when its header, directory or tag headers do not
// read (or it cannot be opened: *error says why).
std::optional<std::vector<cdx::TagInfo>> readDefinitions(const std::filesystem::path& path,
                                                         platform::Error* error) {
    platform::File file = platform::File::open(path, platform::OpenMode::ReadOnly, error);
    if (!file.isOpen()) return std::nullopt;
    cdx::IndexFile index;
    if (cdx::IndexFile::open(file, &index) != Status::Kind::Ok) return std::nullopt;
    return index.tags();
}

// The table's index file: as found on the disk in any letter case, or the name derived from the
// table's when there is none.
std::filesystem::path indexFileOf(const std::filesystem::path& table) {
    const std::filesystem::path found = platform::companionFile(table, "cdx");
    return platform::pathState(found) == platform::PathState::Present
               ? found
               : platform::companionName(table, "cdx");
}

// Closes the table however the rebuild ends, and drops a new index file not renamed into place.
class RebuildScope {
  public:
    explicit RebuildScope(Data4* table) : table_(table) {}
    ~RebuildScope() {
        if (!table_) return;
        table_->dropIndex();
        if (!aside_.empty()) platform::removeFile(aside_);
        d4close(table_);
    }
    RebuildScope(const RebuildScope&) = delete;
    RebuildScope& operator=(const RebuildScope&) = delete;
    void writeAside(std::filesystem::path path) { aside_ = std::move(path); }
    void renamed() { aside_.clear(); }

  private:
    Data4* table_;
    std::filesystem::path aside_;
};

}  // namespace

IndexDefinitions d4indexDefinitions(std::string_view table) {
    const std::filesystem::path path = indexFileOf(platform::resolveTableFile(table, "dbf"));
    if (platform::pathState(path) != platform::PathState::Present) return IndexDefinitions::Missing;
    platform::Error error;
    return readDefinitions(path, &error) ? IndexDefinitions::Readable
                                         : IndexDefinitions::Unreadable;
}

int d4rebuildIndex(Code4& code, std::string_view table, const std::filesystem::path& definitions,
                   int* tags) {
    if (code.inErrorState()) return code.errorCode();
    *tags = 0;
    const bool autoOpen = code.autoOpen;
    code.autoOpen = false;  // the old index is not opened: it may not read at all
    Data4* t = d4open(code, table);
    code.autoOpen = autoOpen;
    if (!t) return code.inErrorState() ? code.errorCode() : r4failedOpen;
    RebuildScope scope(t);
    const std::string tablePath = t->path().string();
    if (t->readOnly())
        return code.reportError(e4::write, loc::kReindexReadOnly, "reindex", {tablePath});
    if (!t->schema().hasProductionIndex())
        return code.reportError(e4::index, loc::kRebuildIndexDefinitions, "reindex",
                                {tablePath, "the table's header names no index"});

    const std::filesystem::path target = indexFileOf(t->path());
    const std::filesystem::path source = definitions.empty() ? target : definitions;
    platform::Error error;
    const std::optional<std::vector<cdx::TagInfo>> infos = readDefinitions(source, &error);
    if (!infos)
        return code.reportError(
            e4::index, loc::kRebuildIndexDefinitions, "reindex",
            {source.string(), error ? error.message() : "its tag definitions do not read"});
    std::vector<cdx::TagDefinition> built;
    for (const cdx::TagInfo& info : *infos) {
        // Collation weights are beyond this engine: such a tag is the other programs' to build.
        if (!cdx::isMachineCollation(info.collation)) return r4refused;
        cdx::TagDefinition asked{
            info.name,          0,    info.unique, info.descending, info.keyExpression,
            info.forExpression, false};
        std::string why;
        std::optional<cdx::TagDefinition> d = tagDefinitionFor(std::move(asked), t->schema(), &why);
        if (!d)
            return code.reportError(e4::index, loc::kRebuildIndexTag, "reindex",
                                    {source.string(), "tag " + info.name, why});
        built.push_back(std::move(*d));
    }

    int r = reportStatus(t->code(), t->records().lockWholeTable(loc::kRebuildIndexLock));
    if (r != 0) return r;
    // A pack or a write of ours that a kill left unfinished is repaired with the old index's
    // help at the next open; the records are not rebuilt from until then.
    if (platform::pathState(t->journalPath()) != platform::PathState::Absent)
        return code.reportError(e4::index, loc::kRebuildIndexLock, "reindex",
                                {tablePath, "a write that did not finish is still to be repaired"});
    const long count = countOnDisk(*t);
    if (count < 0) return static_cast<int>(count);
    t->holdCount(static_cast<std::uint32_t>(count));

    const std::filesystem::path aside = platform::companionName(t->path(), "cqi");
    scope.writeAside(aside);
    {
        platform::File file =
            platform::File::create(aside, &error, platform::File::CreateMode::Truncate);
        if (!file.isOpen() || cdx::IndexFile::create(file, built) != Status::Kind::Ok)
            return code.reportError(e4::write, loc::kRebuildIndexCreate, "reindex",
                                    {aside.string(), error.message()});
    }
    std::unique_ptr<TableIndex> index;
    if ((r = reportIndexOpen(code, TableIndex::open(*t, aside, &index))) != 0) return r;
    TableIndex* fresh = index.get();
    t->makeTags(fresh->tagCount());
    t->holdIndex(std::move(index));
    if ((r = reportStatus(code, fresh->beginWrites())) != 0) return r;
    r = reportStatus(code, fresh->rebuildTags());
    fresh->releaseWrites();
    if (r != 0) return r;
    if (!fresh->sync())
        return code.reportError(e4::write, loc::kRebuildIndexCreate, "reindex", {aside.string()});
    t->dropIndex();  // the new file is closed before it takes the old one's name
    if (!platform::replaceFile(aside, target, &error))
        return code.reportError(e4::write, loc::kRebuildIndexReplace, "reindex",
                                {target.string(), error.message()});
    scope.renamed();
    syncFolderOf(target);
    *tags = static_cast<int>(built.size());
    return 0;
}

}  // namespace store
