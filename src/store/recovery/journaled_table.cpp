/*
 * Owns a table's index and undo log on top of the plain record file, and drops both whenever the
 * file under them is replaced or closed.
 */
#include "store/recovery/journaled_table.h"

#include "store/index/table_index.h"
#include "store/recovery/unit_log.h"

namespace store {

JournaledTable::JournaledTable(TableContext& code, std::filesystem::path path,
                               std::filesystem::path journal)
    : RecordFile(code, std::move(path)), journal_(std::move(journal)) {}

// Defined here because destroying the unique_ptr members needs the complete types included above.
JournaledTable::~JournaledTable() = default;

void JournaledTable::reopen(platform::File file, bool readOnly, platform::FileIdentity identity) {
    RecordFile::reopen(std::move(file), readOnly, identity);
    index_.reset();
    // Settling counted for the previous file only; the reopened one starts unsettled.
    settled_ = false;
    unitLog_.reset();
}

void JournaledTable::closeDown() {
    // In the order in which the destruction of a table let them go.
    unitLog_.reset();
    index_.reset();
    RecordFile::closeDown();
}

void JournaledTable::holdIndex(std::unique_ptr<TableIndex> index) {
    index_ = std::move(index);
}

void JournaledTable::dropIndex() {
    index_.reset();
}

void JournaledTable::holdUnitLog(std::unique_ptr<UnitLog> log) {
    unitLog_ = std::move(log);
}

}  // namespace store
