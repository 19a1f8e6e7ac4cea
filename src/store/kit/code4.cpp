#include "store/code4.h"

#include <cstdio>
#include <iostream>

#include "platform/os/file.h"
#include "platform/os/paths.h"
#include "store/kit/data4.h"

namespace store {

std::string_view errorText(int code) {
    switch (code) {
        case e4::lock:
            return "Locking File";
        case e4::open:
            return "Opening File";
        case e4::permission:
            return "Permission Error Opening File";
        case e4::access:
            return "Access Error Opening File";
        case e4::numFiles:
            return "File Handle Count Overflow Error Opening File";
        case e4::fileFind:
            return "File Find Error Opening File";
        case e4::instance:
            return "Duplicate Instance Found Error Opening File";
        case e4::read:
            return "Reading File";
        case e4::unlock:
            return "Unlocking File";
        case e4::write:
            return "Writing to File";
        case e4::data:
            return "File is not a Data File";
        case e4::fieldName:
            return "Unrecognized Field Name";
        case e4::seek:
            return "Seeking to File Position";
        case e4::index:
            return "Not a Correct Index File";
        case e4::tagName:
            return "Tag Name not Found";
        case e4::info:
            return "Unexpected Information";
        case e4::memory:
            return "Out of Memory";
        case e4::parameter:
            return "Unexpected Parameter";
        case e4::parameterNull:
            return "Null Input Parameter unexpected";
        case e4::version:
            return "Application/Library version mismatch";
        case e4::unacknowledged:
            return "CodeBase in an Unacknowledged Error State";
        default:
            return "Invalid or Unknown Error Code";
    }
}

namespace {

// The first four lines of an error's box.
std::string errorBoxHead(int code, int location, std::string_view operation) {
    char line[64];
    std::snprintf(line, sizeof line, "Error #: %5d", code);
    std::string text = line;
    text.resize(31, ' ');
    text += "\r\n";
    std::snprintf(line, sizeof line, "Error #: %6d ", location);
    text += line;
    text += "\r\n";
    text += errorText(code);
    text += "\r\n";
    text += operation;
    text += "\r\n";
    return text;
}

std::string refusalText(const KitReport& r) {
    // Not a fault of the files: the box says what is kept back and why, without an error code.
    const auto detail = [&](std::size_t i) {
        return i < r.details.size() ? r.details[i] : std::string_view();
    };
    std::string text = "Tag ";
    text += detail(1);
    text += " of ";
    text += detail(0);
    if (detail(2).empty()) {
        text += " maps letter case by ";
        text += detail(3);
        text += ".\r\nThis program has no case table for that code page,\r\n";
    } else {
        text += " has the collation ";
        text += detail(2);
        text += ".\r\nIts keys are collation weights, which this program cannot compute,\r\n";
    }
    text += "so it writes no record whose entry in that tag would change\r\n";
    text += "(refused in ";
    text += r.operation;
    text += "). Such changes are kept by other programs only.\r\n";
    return text;
}

}  // namespace

std::size_t detailLinesShown(int code, int location, std::string_view operation,
                             std::span<const std::string_view> details) {
    constexpr std::size_t kLimit = 257;  // the whole text stays under this
    std::size_t size = errorBoxHead(code, location, operation).size();
    std::size_t shown = 0;
    for (std::string_view detail : details) {
        if (shown == 3) break;
        if (size + detail.size() + 2 >= kLimit) break;
        size += detail.size() + 2;
        ++shown;
    }
    return shown;
}

std::string formatErrorBox(const KitReport& r) {
    if (r.kind == KitReport::Kind::Refusal) return refusalText(r);
    std::string text = errorBoxHead(r.code, r.location, r.operation);
    const std::size_t shown = detailLinesShown(r.code, r.location, r.operation, r.details);
    for (std::size_t i = 0; i < shown; ++i) {
        text += r.details[i];
        text += "\r\n";
    }
    return text;
}

std::string formatErrorBox(int code, int location, std::string_view operation,
                           std::initializer_list<std::string_view> details) {
    return formatErrorBox(
        KitReport{KitReport::Kind::Error, code, location, operation,
                  std::span<const std::string_view>(details.begin(), details.size())});
}

namespace {
Code4* currentContext = nullptr;
}

Code4* Code4::current() {
    return currentContext;
}

void setCurrentContext(Code4* code) {
    currentContext = code;
}

std::uint64_t fileSyncCount() {
    return platform::ioCounters().syncs;
}

Code4::Code4() = default;

// A table's ties to its context, whose table-facing side is a private base of Code4.
Data4::Data4(Code4& code, std::filesystem::path path, std::filesystem::path journal)
    : JournaledTable(code, std::move(path), std::move(journal)) {}

JournaledTable& Code4::openTableAt(std::size_t i) const {
    return *tables_[i];
}

Code4& Data4::code() const {
    return static_cast<Code4&>(context());
}

Code4::~Code4() {
    code4initUndo(*this);
    if (currentContext == this) currentContext = nullptr;
}

const std::filesystem::path& Code4::mappedTablePath(std::string_view name) {
    // A handful of names in practice; beyond the bound, entries are replaced in turn.
    constexpr std::size_t kMappedNamesKept = 32;
    for (const MappedName& m : mappedNames_) {
        if (m.name == name) return m.path;
    }
    if (mappedNames_.capacity() < kMappedNamesKept) mappedNames_.reserve(kMappedNamesKept);
    std::size_t slot = mappedNames_.size();
    if (slot < kMappedNamesKept) {
        mappedNames_.emplace_back();
    } else {
        slot = nextReplaced_;
        nextReplaced_ = (nextReplaced_ + 1) % kMappedNamesKept;
    }
    MappedName& entry = mappedNames_[slot];
    entry.name.assign(name);
    entry.path = platform::mapTableName(name, "dbf");
    return entry.path;
}

int Code4::reportError(int code, int location, std::string_view operation,
                       std::initializer_list<std::string_view> details) {
    return reportError(code, location, operation,
                       std::span<const std::string_view>(details.begin(), details.size()));
}

int Code4::reportError(int code, int location, std::string_view operation,
                       std::span<const std::string_view> details) {
    status_ = code;
    if (errorBoxShown)
        deliver(KitReport{KitReport::Kind::Error, code, location, operation, details});
    return code;
}

int Code4::reportRefusal(std::string_view indexFile, std::string_view tag,
                         std::string_view collation, std::string_view operation,
                         std::string_view unknownCodePage) {
    ++refusals_;
    std::string shown(indexFile);
    shown += '\n';
    shown += tag;
    for (const std::string& s : refusedTagsShown_) {
        if (s == shown) return r4refused;
    }
    refusedTagsShown_.push_back(std::move(shown));
    if (!errorBoxShown) return r4refused;
    const std::string_view details[] = {indexFile, tag, collation, unknownCodePage};
    deliver(KitReport{KitReport::Kind::Refusal, r4refused, 0, operation, details});
    return r4refused;
}

void Code4::setErrorBoxHandler(ErrorBoxHandler handler) {
    if (!handler) {
        errorHandler_ = nullptr;
        return;
    }
    errorHandler_ = [box = std::move(handler)](const KitReport& report) {
        box(kErrorBoxTitle, formatErrorBox(report));
    };
}

void Code4::deliver(const KitReport& report) {
    if (errorHandler_) {
        errorHandler_(report);
    } else {
        std::cerr << kErrorBoxTitle << "\n" << formatErrorBox(report);
    }
}

}  // namespace store
