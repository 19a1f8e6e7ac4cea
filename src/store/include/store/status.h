// The one status the engine's layers below the kit answer with (format, expr, cdx, table,
// index, recovery): ok, an outcome that is not an error (another holder keeps a lock, a write
// this engine will not make, no entry in the asked direction), or an error of a kind, with the
// place it was found (the number the kit's error box shows, store/error_locations.h), the
// operation and detail lines (file, field or tag names). Only the kit (kit/) turns a status into
// the kit's result codes and reports it to the context's error box, so a layer below it can be
// used and tested without a context, and a failure is reported exactly once, where it leaves
// the engine.
//
// An ok status holds nothing on the heap: the idle poll, which allocates nothing, passes many.
//
// A status may carry notices: statuses met on the way that did not stop the step (a log that
// belongs to another anchor, kept aside, after which the step goes on; a repair that failed
// after the failure that called for it). The kit reports them in order around the status itself,
// those met before it first, those met after it last; they never change the kit's answer. An ok
// status with notices is still ok: a step that goes on after it passes its notices on
// (noteBefore) with whatever it answers next.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class [[nodiscard]] Status {
  public:
    enum class Kind : std::uint8_t {
        Ok,
        // Outcomes that are not errors.
        Locked,    // another holder kept the lock through every attempt
        Refused,   // a write this engine will not make; details: index file, tag, collation,
                   // the code page mark's text (kit: r4refused, reported as a refusal)
        EndOfTag,  // no entry in the asked direction
        NotFound,  // what was asked for is not there
        // Errors, each of which the kit reports under the error number of its family.
        LockFailed,        // a lock call failed otherwise than by another holder
        OpenFailed,        // a file could not be opened
        PermissionDenied,  // the system refused the access asked for
        AccessDenied,      // another program keeps the file from being shared
        TooManyFiles,      // the process or the system has no file handle left
        FileMissing,       // no file of that name
        SecondInstance,    // the file is open in this context already
        ReadFailed,        // a read failed or came back short
        UnlockFailed,
        WriteFailed,
        BadData,       // a table file this engine cannot read as one
        BadFieldName,  // no field of that name
        SeekFailed,    // a seek this tag cannot do
        BadIndex,      // an index file this engine cannot read or keep
        BadTagName,    // no tag of that name
        BadPosition,   // an operation the table's position does not allow
        OutOfMemory,
        BadParameter,   // an argument out of its range
        NullParameter,  // a handle that is none
        BadVersion,     // the caller was built for another kit version
        // What the index file layer finds (cdx/); the index layer names the kit's error.
        Corrupt,                // the file breaks a structural rule that reading depends on
        CollationNotSupported,  // a write to a tag whose keys are collation weights
        UnsupportedTag,         // a write to a tag with option bits this engine does not keep
        KeyTypeUnknown,         // a write before the tag's key type was declared
        InvalidArgument,        // wrong key length, unsorted bulk input, bad tag number or name
        FileTooLarge,           // a new page would lie beyond the format's 32-bit offsets
        // An error or a refusal the kit has reported already, met where the engine calls back
        // into the kit: a table the undo log names, opened through the context (the kit's open
        // reports why it failed). The kit answers its code and reports nothing more.
        // reportedCode() holds it.
        Reported,
    };

    Status() = default;
    Status(const Status& other);
    Status& operator=(const Status& other);
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;
    ~Status() = default;

    static Status ok() { return Status(); }
    // An error or a refusal reported already, under the kit's code `kitCode`.
    static Status reported(int kitCode) {
        Status s;
        s.kind_ = Kind::Reported;
        s.location_ = kitCode;
        return s;
    }
    // A status of `kind` with no place or words: what the index file layer (cdx/) answers, whose
    // caller names the place.
    static Status of(Kind kind) {
        Status s;
        s.kind_ = kind;
        return s;
    }
    // A status of `kind` found at `location` during `operation`, with its detail lines.
    static Status of(Kind kind, int location, std::string_view operation,
                     std::initializer_list<std::string_view> details = {});
    static Status of(Kind kind, int location, std::string_view operation,
                     std::span<const std::string> details);

    bool isOk() const { return kind_ == Kind::Ok; }
    // An error (the kit enters its error state for it), not an outcome.
    bool isError() const { return kind_ >= Kind::LockFailed; }
    Kind kind() const { return kind_; }
    // Whether the status is of that kind: `if (s != Status::Kind::EndOfTag)`.
    friend bool operator==(const Status& s, Kind kind) { return s.kind_ == kind; }
    int location() const { return kind_ == Kind::Reported ? 0 : location_; }
    // The kit's code a Reported status carries.
    int reportedCode() const { return kind_ == Kind::Reported ? location_ : 0; }
    std::string_view operation() const;
    std::span<const std::string> details() const;

    // The same status seen from a caller: another kind, place and operation, the details kept
    // (an index file's Corrupt becomes the table's BadIndex at the index layer's location).
    Status as(Kind kind, int location, std::string_view operation) const;

    // Notices (see the top): `earlier` is reported before this status (its own notices around
    // it, itself only when it is not ok), `later` after it. Both answer *this.
    Status& noteBefore(Status earlier);
    // What a step that went on after `earlier` answers: `next`, with `earlier` noted before it.
    static Status after(Status earlier, Status next) {
        next.noteBefore(std::move(earlier));
        return next;
    }
    Status& noteAfter(Status later);
    bool hasNotices() const {
        return detail_ && !(detail_->before.empty() && detail_->after.empty());
    }
    std::span<const Status> noticesBefore() const;
    std::span<const Status> noticesAfter() const;

  private:
    struct Detail {
        std::string operation;
        std::vector<std::string> lines;
        std::vector<Status> before;  // notices, none of them carrying notices of its own
        std::vector<Status> after;
    };
    static void flattenInto(std::vector<Status>& out, Status status);
    Kind kind_ = Kind::Ok;
    int location_ = 0;
    std::unique_ptr<Detail> detail_;  // none for ok, and for a status without words
};

// The kind's name in words, for tests and the operator's tool ("Corrupt", "Locked").
std::string_view kindName(Status::Kind kind);

// How a test framework prints a status or a kind: "Corrupt", or "BadIndex at 93103 in d4open:
// card.cdx | index file corrupt".
void PrintTo(Status::Kind kind, std::ostream* out);
void PrintTo(const Status& status, std::ostream* out);

}  // namespace store
