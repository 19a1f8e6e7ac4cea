/*
 * Writes a table's changed record under its record lock and lets locks go across the context. A
 * flush that lacks the lock first runs unlockAuto, which writes and releases each lock-holding
 * table in turn, then locks and writes its own record. With the lock already held, other tables
 * are left alone.
 */
#include "store/kit/write_back.h"

#include "store/index/table_index.h"
#include "store/code4.h"
#include "store/kit/data4.h"
#include "store/kit/status_report.h"
#include "store/recovery/record_write.h"
#include "store/error_locations.h"

namespace store {

int writeHeldRecord(Data4& t) {
    if (!t.changed() || t.recordNumber() <= 0 || t.atEnd()) return 0;
    const auto n = static_cast<std::uint32_t>(t.recordNumber());
    if (const int r = reportStatus(t.code(), t.records().lockRecord(n, loc::kWriteBackLock));
        r != 0)
        return r;
    return reportStatus(t.code(), writeRecordBytes(t, n, loc::kWriteBack));
}

int flush(Data4& t, int location) {
    if (!t.changed()) return 0;
    if (t.recordNumber() <= 0 || t.atEnd()) {
        t.markUnchanged();  // no record to write it to
        return 0;
    }
    if (t.readOnly()) {
        // The change is dropped along with the error, so a second flush finds nothing changed and
        // returns 0.
        t.markUnchanged();
        return t.code().reportError(e4::write, location, "d4write", {t.path().string()});
    }
    const auto n = static_cast<std::uint32_t>(t.recordNumber());
    if (!t.holdsRecord(n)) {
        // A new lock: the context's other locks are released first.
        t.markUnchanged();  // this record is written below, not by the release
        unlockAuto(t.code());
        // Changed again before the lock is tried: if lockRecord fails, the early return leaves the
        // change pending for a later flush.
        t.markChanged();
        if (const int r = reportStatus(t.code(), t.records().lockRecord(n, location)); r != 0)
            return r;
    }
    return reportStatus(t.code(), writeRecordBytes(t, n, location));
}

void releaseAllLocks(Data4& t) {
    t.releaseLocks();
    if (t.index()) t.index()->releaseLock();
}

void unlockAuto(Code4& code) {
    for (const auto& table : code.tables()) {
        if (!table->holdsAnyLock()) continue;
        writeHeldRecord(*table);
        releaseAllLocks(*table);
    }
}

}  // namespace store
