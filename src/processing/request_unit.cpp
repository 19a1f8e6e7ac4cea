#include "processing/request_unit.h"

#include <algorithm>
#include <string_view>

#include "platform/os/clock.h"
#include "processing/queue_ledger.h"
#include "store/coding.h"

namespace processing {

namespace {

// The tag: the request's queue record number, then the record's bytes (deletion flag first).
constexpr std::size_t kNumberSize = 4;
// The evidence: the queue's record count, then the checksum of its last record.
constexpr std::size_t kEvidenceSize = 12;

constexpr const char* kGoesOn = "; cardq damaged DIR shows it";
constexpr const char* kStops = "; nothing is applied until cardq damaged DIR --clear after a look";

// The checksum the evidence keeps of a queue record: its bytes after the deletion flag, which
// our own marks change.
std::uint64_t tailChecksum(std::span<const char> record) {
    return record.empty() ? 0 : store::fnv64(record.subspan(1));
}

std::string_view bytesOf(const std::vector<char>& image) {
    return std::string_view(image.data(), image.size());
}

// One unit of a log as these rules see it: its request, and what it logged of its mark and of
// the queue.
struct UnitView {
    std::uint32_t number = 0;  // the request's queue record (0: none)
    std::string request;       // its bytes
    bool applied = false;
    bool marked = false;      // "marked": the deletion mark reached the file
    bool witness = false;     // the log keeps the queue's evidence (version 5)
    std::uint64_t stamp = 0;  // the start of the computer it was written in (0: unknown)
    std::uint32_t countThen = 0;
    std::uint64_t tail = 0;
};

UnitView viewOf(const store::UndoUnitView& u) {
    UnitView v;
    if (u.tag.size() >= kNumberSize) {
        v.number = store::readLe32(u.tag.data());
        v.request.assign(u.tag.begin() + kNumberSize, u.tag.end());
    }
    v.applied = u.committed;
    v.marked = u.noted;
    v.witness = u.stamped && u.evidence.size() == kEvidenceSize;
    v.stamp = v.witness ? u.stamp : 0;
    if (v.witness) {
        v.countThen = store::readLe32(u.evidence.data());
        v.tail = store::readLe64(u.evidence.data() + 4);
    }
    return v;
}

// The rules of one settling: the queue records set aside by it, each standing for one unit, so
// that the next unit that cannot be told looks for another.
class Settle {
  public:
    explicit Settle(store::UndoSettling& s) : s_(s), queue_(s.anchor()) {}

    store::Status units();

  private:
    store::Status markRecord(std::uint32_t n, std::string_view request);
    store::Status queueUnchanged(const UnitView& u, bool* unchanged);
    store::Status liveCopyUpTo(std::uint32_t n, std::string_view request, std::uint32_t* found);
    store::Status settleApplied(const UnitView& u, bool forcedSince);
    store::Status settleLast(const store::UndoUnitView& last, bool* setAside);
    store::Status setAsideUnder(const UnitView& u);
    store::Status claimLiveCopy(std::uint32_t n, std::string_view request, std::uint32_t* at,
                                std::string* bytes);
    // Whether every byte the unit wrote can be taken to be on the file: its log was written in
    // this start of the computer (no power cut, no other computer since), so an entry that is
    // missing was never written, and a write it logs reached the file.
    bool writtenInThisStart(const UnitView& u) { return u.witness && s_.thisStart(u.stamp); }

    store::UndoSettling& s_;
    store::Data4& queue_;
    std::vector<std::uint32_t> claimed_;
};

// The request's deletion mark, written on record n when it still holds the request, unmarked.
// Only ever on the record shown to be the one applied (settleApplied): an equal request of
// another record is another top-up. When the record is locked elsewhere through every attempt,
// the request is kept in the ledger as pending.
store::Status Settle::markRecord(std::uint32_t n, std::string_view request) {
    const std::vector<char>* now = nullptr;
    if (store::Status r = s_.anchorRecord(n, &now); !r.isOk()) return r;
    if (!now || !sameRequest(request, bytesOf(*now)) || (*now)[0] == '*')
        return store::Status::ok();
    store::Status locked = s_.lockAnchorRecord(n);
    if (locked == store::Status::Kind::Locked) {
        LedgerItem pending;
        if (store::Status r =
                pendingWithEvidence(queue_, n, std::string(now->begin(), now->end()), &pending);
            !r.isOk())
            return r;
        return addToLedger(queue_, pending);
    }
    if (!locked.isOk()) return locked;
    // Read again under the lock: another program may have changed it meanwhile.
    if (store::Status r = s_.rereadAnchorRecord(n, &now); !r.isOk() || !now) return r;
    if (!sameRequest(request, bytesOf(*now)) || (*now)[0] == '*') return store::Status::ok();
    std::vector<char> marked = *now;
    marked[0] = '*';
    return s_.writeAnchorRecord(n, marked);
}

// Whether the queue still holds, record for record, what it held when the unit began: it
// counts at least the records it counted then (others may have appended since), and its last
// record then holds the same bytes (deletion flag aside). A pack by another program removes
// at least one record at or before that one, which moves another into its place; a request of
// the same bytes exactly as many records further on is the one case this cannot tell.
store::Status Settle::queueUnchanged(const UnitView& u, bool* unchanged) {
    *unchanged = false;
    if (!u.witness || u.countThen < u.number) return store::Status::ok();
    std::uint32_t count = 0;
    if (store::Status r = s_.anchorCount(&count); !r.isOk()) return r;
    if (count < u.countThen) return store::Status::ok();
    const std::vector<char>* last = nullptr;
    if (store::Status r = s_.anchorRecord(u.countThen, &last); !r.isOk()) return r;
    *unchanged = last && tailChecksum(*last) == u.tail;
    return store::Status::ok();
}

// Whether a live record up to n holds the request: after a pack the request's record can only
// have moved down.
store::Status Settle::liveCopyUpTo(std::uint32_t n, std::string_view request,
                                   std::uint32_t* found) {
    *found = 0;
    const std::vector<char>* now = nullptr;
    for (std::uint32_t i = 1; i <= n && *found == 0; ++i) {
        if (store::Status r = s_.anchorRecord(i, &now); !r.isOk()) return r;
        if (now && (*now)[0] != '*' && sameRequest(request, bytesOf(*now)) &&
            std::find(claimed_.begin(), claimed_.end(), i) == claimed_.end())
            *found = i;
    }
    return store::Status::ok();
}

// A unit logged as applied: its deletion mark, from the evidence the log holds.
//   - Its record still holds the request, marked: done.
//   - "marked" logged in this start of the computer: the mark reached the file, and if the
//     record no longer shows it, another program packed the queue (or changed the record)
//     since. Nothing is written: a record of the same bytes there now is another request.
//   - Otherwise the mark may or may not have reached the file (a kill between "applied" and
//     "marked", or a power cut that lost bytes written). A queue unchanged since the unit
//     began shows record n to be the request's: it gets the mark if it still holds the
//     request. A queue packed or rewritten since (or a log that keeps no witness) cannot show
//     which record is the request's: with no live record of its bytes up to n it has left the
//     queue; with one, the request is set aside for an operator.
store::Status Settle::settleApplied(const UnitView& u, bool forcedSince) {
    if (u.number == 0) return store::Status::ok();
    const std::vector<char>* now = nullptr;
    if (store::Status r = s_.anchorRecord(u.number, &now); !r.isOk()) return r;
    const bool holds = now && sameRequest(u.request, bytesOf(*now));
    if (holds && (*now)[0] == '*') return store::Status::ok();
    if (u.marked && (forcedSince || writtenInThisStart(u))) return store::Status::ok();
    bool unchanged = false;
    if (store::Status r = queueUnchanged(u, &unchanged); !r.isOk()) return r;
    if (unchanged) return holds ? markRecord(u.number, u.request) : store::Status::ok();
    std::uint32_t copy = 0;
    if (store::Status r = liveCopyUpTo(u.number, u.request, &copy); !r.isOk()) return r;
    if (copy == 0) return store::Status::ok();
    if (store::Status r = s_.anchorRecord(copy, &now); !r.isOk() || !now) return r;
    claimed_.push_back(copy);
    return addToLedger(queue_, {LedgerState::SetAside, copy, std::string(now->begin(), now->end()),
                                "applied, and the queue was packed or rewritten since: which of "
                                "the equal requests it was cannot be told"});
}

store::Status Settle::units() {
    // The units before the last were committed: each was done with when the next began, so its
    // changes stand. One logged as applied gets its deletion mark where the evidence shows its
    // record to lack it (settleApplied; the queue is forced to the disk only when the log is
    // emptied).
    const std::size_t count = s_.unitCount();
    if (count == 0) return store::Status::ok();
    // The units of a group whose card writes the log does not show on the disk are settled as
    // the last one is, the last first: each puts back its own bytes over what the later ones
    // left, and none of them had its deletion mark written in this start of the computer.
    const std::size_t cutShort = s_.cutShortFrom();
    for (std::size_t u = 0; u < cutShort; ++u) {
        const store::UndoUnitView unit = s_.unit(u);
        if (!unit.committed) continue;
        // An intent of a later unit was written after the queue was forced with this mark.
        if (store::Status r = settleApplied(viewOf(unit), unit.laterIntent); !r.isOk()) return r;
    }
    // A unit set aside leaves its card as it found it; so must every earlier one of them that
    // wrote a record it wrote too: its change may lie under the later one's, and putting it
    // back would leave the card as neither request had it.
    std::vector<std::size_t> keptAside;
    for (std::size_t u = count; u-- > cutShort;) {
        s_.selectUnit(u);
        // Every record the unit names, locked; and the append lock where a record was added.
        if (store::Status r = s_.lockLastUnit(); !r.isOk()) return r;
        const bool under = std::any_of(keptAside.begin(), keptAside.end(), [&](std::size_t later) {
            return s_.shareRecords(u, later);
        });
        const UnitView unit = viewOf(s_.unit(u));
        if (under && unit.number != 0 && !unit.applied) {
            keptAside.push_back(u);
            if (store::Status r = setAsideUnder(unit); !r.isOk()) return r;
            continue;
        }
        bool setAside = false;
        if (store::Status r = settleLast(s_.unit(u), &setAside); !r.isOk()) return r;
        if (setAside) keptAside.push_back(u);
    }
    return store::Status::ok();
}

// The live record of the request's bytes up to record n (liveCopyUpTo), claimed for this
// settling with its bytes as they are now; *at 0 when there is none.
store::Status Settle::claimLiveCopy(std::uint32_t n, std::string_view request, std::uint32_t* at,
                                    std::string* bytes) {
    if (store::Status r = liveCopyUpTo(n, request, at); !r.isOk() || *at == 0) return r;
    const std::vector<char>* now = nullptr;
    if (store::Status r = s_.anchorRecord(*at, &now); !r.isOk() || !now) {
        *at = 0;
        return r;
    }
    bytes->assign(now->begin(), now->end());
    claimed_.push_back(*at);
    return store::Status::ok();
}

// A unit of a group cut short under a later one set aside (Settle::units): set aside as well,
// nothing put back, where its request is still queued: on its logged record while the queue is
// unchanged, else on the live record of its bytes up to that number. One whose request is no
// longer queued (its record holds its mark, or no live record of its bytes is left) has left
// the queue applied, and its changes stand.
store::Status Settle::setAsideUnder(const UnitView& u) {
    const std::vector<char>* now = nullptr;
    if (store::Status r = s_.anchorRecord(u.number, &now); !r.isOk()) return r;
    const bool holds = now && sameRequest(u.request, bytesOf(*now));
    if (holds && (*now)[0] == '*') return store::Status::ok();
    bool unchanged = false;
    if (store::Status r = queueUnchanged(u, &unchanged); !r.isOk()) return r;
    std::uint32_t at = u.number;
    std::string bytes = u.request;
    if (!unchanged || !holds) {
        if (unchanged) return store::Status::ok();
        if (store::Status r = claimLiveCopy(u.number, u.request, &at, &bytes); !r.isOk()) return r;
        if (at == 0) return store::Status::ok();
    }
    return addToLedger(queue_, {LedgerState::SetAside, at, bytes,
                                "a later request of its group for the same card was set aside: "
                                "which of them reached the card cannot be told apart"});
}

// The last unit, which may have been cut short anywhere: settled by what it logged.
store::Status Settle::settleLast(const store::UndoUnitView& last, bool* setAside) {
    // The request: named by the log, or (earlier layout) by the write of its deletion mark.
    std::uint32_t number = 0;
    std::string request;
    bool markOnFile = false;
    if (!last.tag.empty()) {
        const UnitView unit = viewOf(last);
        number = unit.number;
        request = unit.request;
        if (number == 0) return store::Status::ok();  // a unit with no request changes nothing
        if (unit.applied) return settleApplied(unit, false);
        // Its deletion mark is written only after "applied", with the card changes on the disk
        // before either (request_unit.h): out of the queue, it is not run again, so its changes
        // are never undone.
        bool markLogged = false;
        for (std::size_t i = 0; i < s_.anchorWriteCount() && !markLogged; ++i)
            markLogged = s_.anchorWrite(i).recordNumber == number;
        // A unit of a group whose follow-up never began never had its mark written, whatever
        // a power cut left: it is settled by its card bytes alone.
        if (!markLogged && !writtenInThisStart(unit) && !last.noFollowUp) {
            const std::vector<char>* now = nullptr;
            if (store::Status r = s_.anchorRecord(number, &now); !r.isOk()) return r;
            const bool holds = now && sameRequest(request, bytesOf(*now));
            bool unchanged = false;
            if (store::Status r = queueUnchanged(unit, &unchanged); !r.isOk()) return r;
            if (holds && (*now)[0] == '*') return store::Status::ok();
            if (unchanged && !holds) return store::Status::ok();
            // "applied" follows the sync of the last change: a last change not on the file
            // was never followed by "applied", nor by the mark.
            bool lastOnFile = true;
            if (store::Status r = s_.lastChangeOnFile(&lastOnFile); !r.isOk()) return r;
            if (!unchanged && lastOnFile) {
                std::uint32_t copy = 0;
                std::string copyBytes;
                if (store::Status r = claimLiveCopy(number, request, &copy, &copyBytes); !r.isOk())
                    return r;
                if (copy == 0) return store::Status::ok();
                if (store::Status r = s_.takeAwayOwnBlanks(); !r.isOk()) return r;
                *setAside = true;
                return addToLedger(queue_,
                                   {LedgerState::SetAside, copy, copyBytes,
                                    "the queue was packed or rewritten since this request began; "
                                    "whether its mark reached the disk cannot be told"});
            }
        }
    } else {
        for (std::size_t i = 0; i < s_.anchorWriteCount(); ++i) {
            const store::AnchorWrite w = s_.anchorWrite(i);
            number = w.recordNumber;
            request.assign(w.before.begin(), w.before.end());
            const std::vector<char>* now = nullptr;
            if (store::Status r = s_.anchorRecord(w.recordNumber, &now); !r.isOk()) return r;
            markOnFile =
                now && std::equal(now->begin(), now->end(), w.after.begin(), w.after.end());
        }
    }

    bool undecided = false;
    std::string reason;
    if (store::Status r = s_.undoLastUnit(&undecided, &reason); !r.isOk()) return r;
    if (!undecided) return store::Status::ok();
    // Neither known applied nor known not applied: nothing is written back. A request whose
    // mark is on the file has left the queue, applied; any other is set aside for an operator.
    if (markOnFile) return store::Status::ok();
    if (number == 0) return s_.keepLogAside(reason, kStops, false);
    *setAside = true;
    return addToLedger(queue_, {LedgerState::SetAside, number, request, reason});
}

// The record's non-blank fields, NAME=value.
std::string recordText(const store::TableSchema& schema, std::span<const char> record) {
    std::string out = record.empty() || record[0] == ' ' ? "" : "(deleted)";
    for (const store::FieldInfo& f : schema.fields) {
        if (f.offset + f.length > record.size()) break;
        std::string value(record.begin() + f.offset, record.begin() + f.offset + f.length);
        const auto first = value.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        value = value.substr(first, value.find_last_not_of(' ') - first + 1);
        out += (out.empty() ? "" : " ") + f.name + "=" + value;
    }
    return out;
}

class RequestRules final : public store::UndoRules {
  public:
    store::Status open(store::Data4& queue, store::UndoOpening& opening, std::vector<char>* tag,
                       std::vector<char>* evidence) override {
        store::putLe32(*tag, opening.anchorPosition());
        const std::span<const char> record = store::d4record(&queue);
        tag->insert(tag->end(), record.begin(), record.end());
        // The queue's count and the checksum of its last record.
        std::uint32_t count = 0;
        if (store::Status r = opening.anchorCount(&count); !r.isOk()) return r;
        std::vector<char> last(record.size());
        if (count > 0) {
            if (store::Status r = opening.readAnchorRecord(count, last); !r.isOk()) return r;
        }
        store::putLe32(*evidence, count);
        store::putLe64(*evidence, count > 0 ? tailChecksum(last) : 0);
        return store::Status::ok();
    }

    store::Status settle(store::UndoSettling& settling) override {
        return Settle(settling).units();
    }

    store::Status unreadable(store::UndoSettling& settling, store::LogFault fault,
                             const std::string& detail) override {
        switch (fault) {
            case store::LogFault::OtherAnchor:
                return settling.keepLogAside("a write-unit log of another queue", kGoesOn, true);
            case store::LogFault::NotOurs:
                return settling.keepLogAside("not a write-unit log of this queue", kStops, false);
            case store::LogFault::NoWholeEntry:
                return settling.keepLogAside("no whole entry", kStops, false);
            case store::LogFault::LengthDiffers:
                return settling.keepLogAside("a record length differs from its table's: " + detail,
                                             kStops, false);
            case store::LogFault::NoSubject:
                return settling.keepLogAside(detail, kStops, false);
        }
        return settling.keepLogAside(detail, kStops, false);
    }

    std::string headerWords(store::Data4& queue, std::uint32_t recordLength,
                            int identity) override {
        std::string words;
        const std::uint32_t own = store::d4schema(&queue).recordLength;
        if (recordLength != own) words += " (this queue's: " + std::to_string(own) + ")";
        if (identity >= 0)
            words += identity == 1 ? ", this queue's field descriptors"
                                   : ", another queue's field descriptors";
        return words;
    }
    std::string tagWords(store::Data4& queue, int unit, std::span<const char> tag) override {
        const std::uint32_t number = tag.size() >= kNumberSize ? store::readLe32(tag.data()) : 0;
        return "unit " + std::to_string(unit) + ": request, queue record " +
               std::to_string(number) + ": " +
               recordText(store::d4schema(&queue), tag.subspan(std::min(kNumberSize, tag.size())));
    }
    std::string evidenceWords(std::span<const char> evidence, bool thisStart) override {
        const std::uint32_t count =
            evidence.size() == kEvidenceSize ? store::readLe32(evidence.data()) : 0;
        return "  witness: the queue counted " + std::to_string(count) + " records" +
               (thisStart ? ", written in this start of the computer"
                          : ", written in another start of the computer");
    }
    std::string commitWords() override {
        return "  applied: every card change of the request is on the file";
    }
    std::string noteWords() override {
        return "  marked: the request's deletion mark is on the file";
    }
};

RequestRules& requestRules() {
    static RequestRules rules;
    return rules;
}

}  // namespace

void useRequestRules(store::Code4& code) {
    store::code4undoRules(code, &requestRules());
}

int RequestUnit::applied() {
    const int r = unit_.commit();
    // The mark that follows is not logged: once "applied" is, the queue record tells.
    if (r == 0) unit_.stopLoggingAnchor();
    return r;
}

int settleRequests(store::Data4* queue) {
    return store::d4settleUnits(queue);
}

int endRequests(store::Data4* queue) {
    return store::d4endUnits(queue);
}

int discardRequestLog(store::Data4* queue, std::span<const char> expected) {
    return store::d4discardUnitLog(queue, expected);
}

std::vector<std::string> describeRequestLog(
    store::Data4* queue, std::span<const char> bytes,
    const std::function<const store::TableSchema*(const std::string& path)>& schemaOf) {
    return store::d4describeUnitLog(queue, bytes, schemaOf);
}

}  // namespace processing
