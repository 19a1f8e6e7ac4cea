#include "opening.h"

#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "cardq.h"
#include "platform/os/paths.h"
#include "processing/request_unit.h"

namespace cardq {

namespace {

ReportCapture* activeCapture = nullptr;

std::string trimmedPiece(std::string_view piece) {
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    return std::string(piece);
}

// The kit's report on one line: its text, the operation and the details shown, and the error
// number (the place in the code is left out). A refusal: its box's lines, joined.
std::string kitLine(const store::KitReport& report) {
    std::vector<std::string> parts;
    const auto add = [&](std::string_view piece) {
        std::string part = trimmedPiece(piece);
        if (!part.empty()) parts.push_back(std::move(part));
    };
    std::string number;
    if (report.kind == store::KitReport::Kind::Refusal) {
        const std::string text = store::formatErrorBox(report);
        for (std::size_t start = 0, end; start < text.size(); start = end + 2) {
            end = text.find("\r\n", start);
            add(std::string_view(text).substr(start, end - start));
        }
    } else {
        number = std::to_string(report.code);
        add(store::errorText(report.code));
        add(report.operation);
        const std::size_t shown =
            store::detailLinesShown(report.code, report.location, report.operation, report.details);
        for (std::size_t i = 0; i < shown; ++i) add(report.details[i]);
    }
    std::string message;
    for (const std::string& part : parts) message += (message.empty() ? "" : ": ") + part;
    return message + " (error " + number + ")";
}

// A path as the operator named it, or as the file is found.
std::string shown(const std::filesystem::path& path) {
    return path.lexically_normal().string();
}

// Whether something is at path (an error counts as something there: the open says more).
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    return exists || ec;
}

bool refusedAccess(int code) {
    return code == store::e4::access || code == store::e4::permission;
}

std::string permissionLine(const std::filesystem::path& file, Access access) {
    return access == Access::Write
               ? "needs write access to " + shown(file) + " (permission refused)"
               : shown(file) + ": permission refused (looking needs read access to it)";
}

}  // namespace

std::string whyNotOpened(const std::string& table, Access access, const CapturedReport& report) {
    namespace fs = std::filesystem;
    const fs::path dbf = platform::resolveTableFile(table, "dbf");
    const fs::path folder = dbf.parent_path();
    if (!folder.empty() && !present(folder)) return shown(folder) + ": no such folder";
    std::error_code ec;
    if (fs::is_directory(table, ec))
        return table + ": a folder, not a table; name a table in it, such as " +
               shown(fs::path(table) / "card");
    if (!present(dbf)) return shown(dbf) + ": no such file";
    const fs::path cdx = platform::companionFile(dbf, "cdx");
    const bool aboutIndex = report.taken && fs::path(report.file) == cdx;
    const fs::path named = aboutIndex ? cdx : dbf;
    if (report.taken && refusedAccess(report.code)) return permissionLine(named, access);
    if (report.taken && !aboutIndex && report.code == store::e4::data)
        return shown(dbf) + ": not a table (" + report.detail + ")";
    if (aboutIndex) {
        if (!present(cdx))
            return shown(cdx) + ": no such file (the table's index); " + reindexAdvice(table);
        return shown(cdx) + ": index damaged (" +
               (report.detail.empty() ? report.line : report.detail) + "); " + reindexAdvice(table);
    }
    if (report.taken && report.code == store::e4::lock)
        return shown(dbf) + ": locked by another program; try again when it is idle";
    if (report.taken) return report.line;
    return shown(dbf) + ": cannot be opened";
}

void complain(const std::string& line) {
    std::cerr << "cardq: " << line << "\n";
}

void deliverKitReport(const store::KitReport& report) {
    if (activeCapture) {
        CapturedReport& captured = activeCapture->report_;
        if (captured.taken) return;  // the first report says what went wrong
        captured.taken = true;
        captured.code = report.code;
        captured.line = kitLine(report);
        if (!report.details.empty()) captured.file = std::string(report.details[0]);
        for (std::size_t i = 1; i < report.details.size(); ++i) {
            const std::string piece = trimmedPiece(report.details[i]);
            if (piece.empty()) continue;
            captured.detail += (captured.detail.empty() ? "" : ": ") + piece;
        }
        return;
    }
    complain(kitLine(report));
}

ReportCapture::ReportCapture() : outer_(activeCapture) {
    activeCapture = this;
}

ReportCapture::~ReportCapture() {
    activeCapture = outer_;
}

void setUpContext(store::Code4& code) {
    store::code4init(code);
    // The queue's units (cardq resolve, pack, damaged) by the rules the poll cycle keeps.
    processing::useRequestRules(code);
    code.lockTries = 4;
    code.setErrorHandler(deliverKitReport);
    code.setRepairHandler(
        [](std::string_view text) { std::cerr << "cardq: index repaired: " << text << "\n"; });
}

store::Data4* tryOpenTable(store::Code4& code, const std::string& table, Access access,
                           bool withIndex, CapturedReport* report) {
    code.readOnly = access == Access::Read;
    code.autoOpen = withIndex;
    code.openErrorReport = true;  // a failed open is explained from its report
    ReportCapture capture;
    store::Data4* t = store::d4open(code, table);
    *report = capture.report();
    return t;
}

store::Data4* openTable(store::Code4& code, const std::string& table, Access access,
                        bool withIndex) {
    CapturedReport report;
    store::Data4* t = tryOpenTable(code, table, access, withIndex, &report);
    if (!t) complain(whyNotOpened(table, access, report));
    return t;
}

store::Data4* openForInspection(store::Code4& code, const std::string& table) {
    return openTable(code, table, Access::Read, /*withIndex=*/false);
}

bool explainDataFolder(const std::string& dataFolder, Access access) {
    bool explained = false;
    for (const char* base : {"cardquil", "card", "cardtype"}) {
        store::Code4 code;
        setUpContext(code);
        const std::string table = (std::filesystem::path(dataFolder) / base).string();
        store::OpenTable t(openTable(code, table, access));
        // A file that nobody may write opens, for reading only: no request could be marked.
        if (t && access == Access::Write && store::d4readOnly(t.get())) {
            complain("needs write access to " + shown(store::d4path(t.get())) +
                     " (the file is marked read-only)");
            explained = true;
        }
        explained = explained || !t;
        std::error_code ec;
        if (!t && !std::filesystem::exists(dataFolder, ec)) break;  // said once for the folder
    }
    return explained;
}

std::string reindexAdvice(const std::string& table) {
    if (store::d4indexDefinitions(table) == store::IndexDefinitions::Readable)
        return "its tags' definitions still read: run cardq reindex " + table;
    return "rebuild it with cardq reindex " + table +
           " --tags-from OTHER.cdx (this table's index from a backup or another installation)";
}

}  // namespace cardq
