#include "processing/queue_ledger.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "processing/ledger_locations.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "store/coding.h"
#include "store/log_format.h"
#include "store/kit.h"
#include "store/undo_log.h"

namespace processing {

using store::Data4;
namespace e4 = store::e4;

namespace {

using store::fnv64;
using store::putLe16;
using store::putLe32;
using store::putLe64;
using store::readLe16;
using store::readLe32;
using store::readLe64;

constexpr char kMagic[4] = {'C', 'Q', 'P', 'L'};
// Version 2 adds the entries that carry the queue's evidence (kinds 3 and 4); a version 1
// ledger is read as it is, and its header is rewritten as version 2 by the first entry added.
constexpr std::uint16_t kVersion = 2;
constexpr std::uint16_t kOldestVersion = 1;
enum class Op : std::uint8_t { Add = 1, Forget = 2, AddWithEvidence = 3, SetAsidePending = 4 };
constexpr std::size_t kEvidenceSize = 12;  // the queue's count then (4), its checksum (8)

std::filesystem::path ledgerPathFor(const Data4& queue) {
    return store::companionPath(store::d4path(&queue), "cqp");
}

std::vector<char> headerFor(const Data4& queue, std::uint16_t version = kVersion) {
    std::vector<char> out(kMagic, kMagic + 4);
    putLe16(out, version);
    putLe16(out, 0);
    putLe32(out, store::d4schema(&queue).recordLength);
    putLe32(out, static_cast<std::uint32_t>(fnv64(out)));
    return out;
}

struct Parsed {
    bool headerOk = false;
    std::uint16_t version = 0;
    std::size_t validEnd = 0;  // where the last complete entry ends
    // After the last complete entry: an entry whole by its length that does not read (a wrong
    // checksum, a layout of none of ours), where evidence may be lost. An entry cut short by
    // the end of the file, or zeros, is not damage: see parse().
    bool damaged = false;
    std::vector<LedgerItem> items;
};

// One entry's payload: kind, state, record number, reason length, then (kinds 3 and 4 only) the
// evidence or the new record number, then the record and the reason.
struct Decoded {
    Op op = Op::Add;
    LedgerItem item;
    std::uint32_t newNumber = 0;  // kind 4: the live record the request is set aside under
};

bool decode(std::span<const char> payload, std::size_t recordLength, std::uint16_t version,
            Decoded* d) {
    if (payload.size() < 8 + recordLength) return false;
    d->op = static_cast<Op>(payload[0]);
    d->item.state = static_cast<LedgerState>(payload[1]);
    d->item.recordNumber = readLe32(payload.data() + 2);
    const std::size_t reasonLength = readLe16(payload.data() + 6);
    const bool stateKnown =
        d->item.state == LedgerState::Pending || d->item.state == LedgerState::SetAside;
    std::size_t extra = 0;
    switch (d->op) {
        case Op::Add:
        case Op::Forget:
            break;
        case Op::AddWithEvidence:
            extra = kEvidenceSize;
            break;
        case Op::SetAsidePending:
            extra = 4;
            break;
        default:
            return false;
    }
    if (!stateKnown || (extra != 0 && version < 2) ||
        payload.size() != 8 + extra + recordLength + reasonLength)
        return false;
    const char* at = payload.data() + 8;
    if (d->op == Op::AddWithEvidence) {
        d->item.hasEvidence = true;
        d->item.countThen = readLe32(at);
        d->item.contentSum = readLe64(at + 4);
    } else if (d->op == Op::SetAsidePending) {
        d->newNumber = readLe32(at);
    }
    at += extra;
    d->item.record.assign(at, recordLength);
    d->item.reason.assign(at + recordLength, reasonLength);
    return true;
}

Parsed parse(const Data4& queue, std::span<const char> bytes) {
    Parsed p;
    for (std::uint16_t version = kOldestVersion; version <= kVersion && !p.headerOk; ++version) {
        const std::vector<char> header = headerFor(queue, version);
        if (bytes.size() >= header.size() &&
            std::equal(header.begin(), header.end(), bytes.begin())) {
            p.headerOk = true;
            p.version = version;
        }
    }
    if (!p.headerOk) return p;
    const std::vector<char> header = headerFor(queue);
    const std::size_t recordLength = store::d4schema(&queue).recordLength;
    std::size_t at = header.size();
    p.validEnd = at;
    for (;;) {
        std::span<const char> payload;
        if (!store::nextEntry(bytes, &at, &payload)) {
            // An entry is written whole and forced to the disk before anyone relies on it (the
            // unit log that also knows is emptied only after): one the end of the file cuts
            // short, or zeros where a power cut left the file longer than its bytes, was never
            // relied on, and is dropped without a word. A whole one that does not read is
            // damage: what it said is lost, so nothing of the file may be relied on.
            const std::size_t end = p.validEnd;
            const bool cutShort =
                end + store::kEntryFrameSize > bytes.size() ||
                (readLe32(bytes.data() + end) <= store::kLargestEntryPayload &&
                 end + store::kEntryFrameSize + readLe32(bytes.data() + end) > bytes.size());
            const bool zeros = std::all_of(bytes.begin() + static_cast<long>(end), bytes.end(),
                                           [](char c) { return c == 0; });
            p.damaged = !cutShort && !zeros;
            break;
        }
        Decoded d;
        if (!decode(payload, recordLength, p.version, &d)) {
            p.damaged = true;
            break;
        }
        auto same = [&](const LedgerItem& i) {
            return i.recordNumber == d.item.recordNumber && i.record == d.item.record;
        };
        if (d.op == Op::Add || d.op == Op::AddWithEvidence) {
            p.items.push_back(std::move(d.item));
        } else if (d.op == Op::Forget) {
            p.items.erase(std::remove_if(p.items.begin(), p.items.end(), same), p.items.end());
        } else {
            // The pending request becomes a request set aside, under the number of the live
            // record that holds it now: one entry, so that no kill leaves it neither.
            for (LedgerItem& i : p.items) {
                if (i.state != LedgerState::Pending || !same(i)) continue;
                i.state = LedgerState::SetAside;
                i.recordNumber = d.newNumber;
                i.reason = d.item.reason;
                i.hasEvidence = false;
                break;
            }
        }
        p.validEnd = at;
    }
    return p;
}

std::vector<char> entryFor(Op op, const LedgerItem& item, std::uint32_t newNumber = 0) {
    if (op == Op::Add && item.hasEvidence) op = Op::AddWithEvidence;
    std::vector<char> payload;
    payload.push_back(static_cast<char>(op));
    payload.push_back(static_cast<char>(item.state));
    putLe32(payload, item.recordNumber);
    putLe16(payload, static_cast<std::uint16_t>(std::min<std::size_t>(item.reason.size(), 0xFFFF)));
    if (op == Op::AddWithEvidence) {
        putLe32(payload, item.countThen);
        putLe64(payload, item.contentSum);
    } else if (op == Op::SetAsidePending) {
        putLe32(payload, newNumber);
    }
    payload.insert(payload.end(), item.record.begin(), item.record.end());
    payload.insert(
        payload.end(), item.reason.begin(),
        item.reason.begin() + static_cast<long>(std::min<std::size_t>(item.reason.size(), 0xFFFF)));
    return store::framedEntry(payload);
}

// A ledger that is not ours to read (another layout, another queue, a damaged header) is kept
// under another name for the administrator and reported; the queue goes on without it.
// The ledger's bytes copied beside it for the operator (CARDQUIL.CQP.damaged): whether the copy
// is on the disk, and its path.
bool keepCopy(const Data4& queue, std::span<const char> bytes, std::filesystem::path* kept) {
    *kept = ledgerPathFor(queue);
    *kept += ".damaged";
    platform::Error error;
    platform::File copy =
        platform::File::create(*kept, &error, platform::File::CreateMode::Truncate);
    return copy.isOpen() && copy.writeAt(0, bytes) && copy.sync();
}

using store::Status;
using Kind = store::Status::Kind;

Status keepDamaged(Data4& queue, std::span<const char> bytes);

// A fault of the ledger reported as the kit reports its own: the kit's code.
int reported(Data4& queue, const Status& status) {
    return store::d4context(&queue).report(status);
}

// A header of this layout naming another record length is another queue's ledger: nothing in it
// can be a request of this queue. Any other header that does not match may be this queue's
// ledger, damaged, with pending marks in it.
bool anotherQueues(const Data4& queue, std::span<const char> bytes) {
    return bytes.size() >= 16 && std::equal(kMagic, kMagic + 4, bytes.begin()) &&
           readLe16(bytes.data() + 4) >= kOldestVersion && readLe16(bytes.data() + 4) <= kVersion &&
           readLe32(bytes.data() + 8) != store::d4schema(&queue).recordLength &&
           readLe32(bytes.data() + 12) == static_cast<std::uint32_t>(fnv64(bytes.first(12)));
}

// Answers BadData naming the copy: the call fails, and the next one goes on without it.
Status setAsideForeign(Data4& queue, platform::File& file, std::span<const char> bytes) {
    // One that may be ours stays, and stops the queue until the operator has looked.
    if (!anotherQueues(queue, bytes)) return keepDamaged(queue, bytes);
    const std::filesystem::path path = ledgerPathFor(queue);
    std::filesystem::path kept;
    if (keepCopy(queue, bytes, &kept)) {
        file.truncate(0);
        file.close();
        platform::removeFile(path);
    }
    return Status::of(
        Kind::BadData, loc::kLedgerOfAnotherQueue, "queue ledger",
        {path.string(), "not a ledger of this queue; kept as " + kept.filename().string()});
}

// A ledger damaged (its header, or after its last whole entry): a copy is kept beside it for the
// operator, the ledger itself stays as it is (so that every run stops here again, and nothing it
// may have said is forgotten), and the error (BadData) names the copy and the command that
// settles it. The caller's pass ends "Error Opening File..." until the operator has acted.
Status keepDamaged(Data4& queue, std::span<const char> bytes) {
    const std::filesystem::path path = ledgerPathFor(queue);
    std::filesystem::path kept;
    if (!keepCopy(queue, bytes, &kept))
        return Status::of(Kind::WriteFailed, loc::kLedgerKeepAside, "queue ledger",
                          {kept.string()});
    return Status::of(
        Kind::BadData, loc::kLedgerDamaged, "queue ledger",
        {path.string(), "damaged, nothing of it is replayed; kept as " + kept.filename().string() +
                            "; cardq damaged DIR shows it"});
}

// The ledger file opened and locked for a change, with its bytes.
struct OpenLedger {
    platform::File file;
    std::vector<char> bytes;
};

Status openForChange(Data4& queue, OpenLedger* out) {
    store::Code4& code = store::d4context(&queue);
    const std::filesystem::path path = ledgerPathFor(queue);
    platform::Error error;
    for (int attempt = 0;; ++attempt) {
        out->file = platform::File::create(path, &error, platform::File::CreateMode::Keep);
        if (!out->file.isOpen())
            return Status::of(Kind::OpenFailed, loc::kLedgerOpen, "queue ledger",
                              {path.string(), error.message()});
        if (out->file.lock(0, 1) == platform::LockOutcome::Granted) {
            const auto status = out->file.status();
            if (!status)
                return Status::of(Kind::ReadFailed, loc::kLedgerStatus, "queue ledger",
                                  {path.string()});
            if (status->links == 0) continue;  // removed by the holder before us
            out->bytes.resize(static_cast<std::size_t>(status->size));
            if (out->file.readAt(0, out->bytes) != status->size)
                return Status::of(Kind::ReadFailed, loc::kLedgerRead, "queue ledger",
                                  {path.string()});
            return Status::ok();
        }
        if (attempt >= std::max(code.lockTries, 1) * 4) return Status::of(Kind::Locked);
        platform::sleepMilliseconds(code.lockDelay * 10);
    }
}

// Writes `entry` after the valid part of the ledger (a new file gets its header first).
Status appendEntry(Data4& queue, OpenLedger& ledger, const Parsed& parsed,
                   std::span<const char> entry) {
    std::vector<char> out;
    std::uint64_t at = parsed.validEnd;
    if (!parsed.headerOk) {
        out = headerFor(queue);
        at = 0;
    }
    out.insert(out.end(), entry.begin(), entry.end());
    // An older ledger's header names this version from its first new entry on (16 bytes in
    // place: every entry it holds reads the same under this version).
    const bool olderHeader = parsed.headerOk && parsed.version != kVersion;
    // Relied on as soon as this returns (the unit log that also knows goes next): on the disk,
    // and a new file's name in its folder.
    if ((olderHeader && !ledger.file.writeAt(0, headerFor(queue))) ||
        !ledger.file.writeAt(at, out) ||
        (at + out.size() < ledger.bytes.size() && !ledger.file.truncate(at + out.size())) ||
        !ledger.file.sync() ||
        (ledger.bytes.empty() && !platform::syncFolder(ledgerPathFor(queue).parent_path())))
        return Status::of(Kind::WriteFailed, loc::kLedgerAddEntry, "queue ledger",
                          {ledgerPathFor(queue).string()});
    return Status::ok();
}

}  // namespace

bool sameRequest(std::string_view logged, std::string_view now) {
    return logged.size() == now.size() && !logged.empty() && logged.substr(1) == now.substr(1);
}

int checkMarkWritable(Data4& queue) {
    return store::d4checkFlagWritable(&queue);
}

int loadLedger(Data4& queue, std::vector<LedgerItem>* items) {
    items->clear();
    const std::filesystem::path path = ledgerPathFor(queue);
    platform::Error error;
    // A queue opened for reading only reads its ledger so too (an operator who may only look).
    platform::File file = platform::File::open(
        path,
        store::d4readOnly(&queue) ? platform::OpenMode::ReadOnly : platform::OpenMode::ReadWrite,
        &error);
    if (!file.isOpen()) {
        if (error.kind == platform::ErrorKind::NotFound) return 0;
        return reported(queue, Status::of(Kind::OpenFailed, loc::kLedgerLoadOpen, "queue ledger",
                                          {path.string(), error.message()}));
    }
    const std::int64_t size = file.size();
    std::vector<char> bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    if (size < 0 || file.readAt(0, bytes) != size)
        return reported(queue, Status::of(Kind::ReadFailed, loc::kLedgerLoadRead, "queue ledger",
                                          {path.string()}));
    if (bytes.empty()) return 0;  // created by a run that died before its first entry
    Parsed parsed = parse(queue, bytes);
    if (!parsed.headerOk) return reported(queue, setAsideForeign(queue, file, bytes));
    if (parsed.damaged) return reported(queue, keepDamaged(queue, bytes));
    *items = std::move(parsed.items);
    return 0;
}

Status addToLedger(Data4& queue, const LedgerItem& item) {
    OpenLedger ledger;
    if (Status r = openForChange(queue, &ledger); !r.isOk()) return r;
    Parsed parsed = parse(queue, ledger.bytes);
    if (!parsed.headerOk && !ledger.bytes.empty())
        return setAsideForeign(queue, ledger.file, ledger.bytes);
    if (parsed.damaged) return keepDamaged(queue, ledger.bytes);
    for (const LedgerItem& i : parsed.items) {
        if (i.state == item.state && i.recordNumber == item.recordNumber && i.record == item.record)
            return Status::ok();
    }
    return appendEntry(queue, ledger, parsed, entryFor(Op::Add, item));
}

int forgetInLedger(Data4& queue, std::uint32_t recordNumber, std::string_view record) {
    const std::filesystem::path path = ledgerPathFor(queue);
    if (platform::pathState(path) == platform::PathState::Absent) return 0;
    OpenLedger ledger;
    if (const int r = reported(queue, openForChange(queue, &ledger)); r != 0) return r;
    Parsed parsed = parse(queue, ledger.bytes);
    if (!parsed.headerOk) {
        if (ledger.bytes.empty()) platform::removeFile(path);
        return ledger.bytes.empty()
                   ? 0
                   : reported(queue, setAsideForeign(queue, ledger.file, ledger.bytes));
    }
    if (parsed.damaged) return reported(queue, keepDamaged(queue, ledger.bytes));
    const auto before = parsed.items.size();
    std::erase_if(parsed.items, [&](const LedgerItem& i) {
        return i.recordNumber == recordNumber && i.record == record;
    });
    if (parsed.items.size() == before) return 0;
    // A mark written for a pending request is on the disk before the ledger lets it go.
    if (const int r = store::d4forceToDisk(&queue, loc::kLedgerQueueSync, "queue ledger"); r != 0)
        return r;
    if (parsed.items.empty()) {
        // Nothing left: the file goes (emptied first, so that a run that finds it before the
        // removal reads nothing).
        ledger.file.truncate(0);
        platform::removeFile(path);
        return 0;
    }
    LedgerItem gone;
    gone.recordNumber = recordNumber;
    gone.record.assign(record);
    return reported(queue, appendEntry(queue, ledger, parsed, entryFor(Op::Forget, gone)));
}

int setAsidePendingInLedger(Data4& queue, std::uint32_t recordNumber, std::string_view record,
                            std::uint32_t liveNumber, const std::string& reason) {
    OpenLedger ledger;
    if (const int r = reported(queue, openForChange(queue, &ledger)); r != 0) return r;
    Parsed parsed = parse(queue, ledger.bytes);
    if (!parsed.headerOk) return reported(queue, setAsideForeign(queue, ledger.file, ledger.bytes));
    if (parsed.damaged) return reported(queue, keepDamaged(queue, ledger.bytes));
    const bool held = std::any_of(parsed.items.begin(), parsed.items.end(), [&](const auto& i) {
        return i.state == LedgerState::Pending && i.recordNumber == recordNumber &&
               i.record == record;
    });
    if (!held) return 0;
    LedgerItem item;
    item.recordNumber = recordNumber;
    item.record.assign(record);
    item.reason = reason;
    return reported(
        queue, appendEntry(queue, ledger, parsed, entryFor(Op::SetAsidePending, item, liveNumber)));
}

// The evidence is one pass over the queue's records as they are on the file (the caller's
// current record stays as it is): FNV-1a 64 of every record's bytes after its deletion flag, so
// that marks written since change nothing.
Status queueContentSum(Data4& queue, std::uint32_t count, std::uint64_t* sum) {
    return store::d4recordsChecksum(&queue, count, sum, loc::kLedgerQueueEvidence, "queue ledger");
}

Status pendingWithEvidence(Data4& queue, std::uint32_t recordNumber, std::string record,
                           LedgerItem* item) {
    *item = LedgerItem{LedgerState::Pending, recordNumber, std::move(record), {}};
    const std::int64_t count = store::d4countOnFile(&queue);
    if (count < recordNumber) return Status::ok();  // nothing to show: kept without evidence
    item->countThen = static_cast<std::uint32_t>(count);
    if (Status r = queueContentSum(queue, item->countThen, &item->contentSum); !r.isOk()) return r;
    item->hasEvidence = true;
    return Status::ok();
}

std::vector<std::string> describeLedger(const Data4& queue, std::span<const char> bytes) {
    std::vector<std::string> lines;
    const Parsed parsed = parse(queue, bytes);
    if (!parsed.headerOk) {
        lines.push_back(
            "not a ledger of this queue (another layout, another record length, or a "
            "damaged header): nothing in it is read");
        return lines;
    }
    auto requestText = [&](const LedgerItem& item) {
        std::string out;
        for (const store::FieldInfo& f : store::d4schema(&queue).fields) {
            if (f.offset + f.length > item.record.size()) break;
            std::string value = item.record.substr(f.offset, f.length);
            const auto first = value.find_first_not_of(' ');
            if (first == std::string::npos) continue;
            out +=
                " " + f.name + "=" + value.substr(first, value.find_last_not_of(' ') - first + 1);
        }
        return out;
    };
    // Every entry, in order: what was added and what forgotten.
    std::size_t at = headerFor(queue).size();
    for (std::span<const char> payload;
         at < parsed.validEnd && store::nextEntry(bytes, &at, &payload);) {
        Decoded d;
        if (!decode(payload, store::d4schema(&queue).recordLength, parsed.version, &d)) break;
        const LedgerItem& item = d.item;
        const std::string what =
            d.op == Op::Forget ? "forget " : (d.op == Op::SetAsidePending ? "set aside " : "add ");
        const std::string where =
            d.op == Op::SetAsidePending
                ? "pending, queue record " + std::to_string(item.recordNumber) +
                      ", now as record " + std::to_string(d.newNumber)
                : std::string(item.state == LedgerState::Pending ? "pending" : "set aside") +
                      ", queue record " + std::to_string(item.recordNumber);
        const std::string evidence =
            item.hasEvidence ? " [queue of " + std::to_string(item.countThen) + " records then]"
                             : "";
        lines.push_back(what + where + ":" + requestText(item) + evidence +
                        (item.reason.empty() ? "" : " (" + item.reason + ")"));
    }
    if (parsed.validEnd < bytes.size())
        lines.push_back(std::to_string(bytes.size() - parsed.validEnd) +
                        " bytes after the last whole entry" +
                        (parsed.damaged ? ": damaged, what they said is lost"
                                        : ": an entry cut short, never relied on"));
    lines.push_back(std::to_string(parsed.items.size()) +
                    " requests live (added and not forgotten) before that");
    return lines;
}

int cutLedgerToWholeEntries(Data4& queue) {
    OpenLedger ledger;
    if (const int r = reported(queue, openForChange(queue, &ledger)); r != 0) return r;
    const Parsed parsed = parse(queue, ledger.bytes);
    if (parsed.items.empty()) {
        // Nothing whole in it (or a header of no ledger of this queue): the file goes.
        ledger.file.truncate(0);
        platform::removeFile(ledgerPathFor(queue));
        return 0;
    }
    if (parsed.validEnd < ledger.bytes.size() &&
        (!ledger.file.truncate(parsed.validEnd) || !ledger.file.sync()))
        return store::d4context(&queue).reportError(e4::write, loc::kLedgerCut, "queue ledger",
                                                    {ledgerPathFor(queue).string()});
    return 0;
}

}  // namespace processing
