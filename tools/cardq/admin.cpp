// cardq init, enqueue, queue, cards and pack: setting up a data folder, queueing a request as
// another program of the installation would, and looking at the queue and the cards.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cardq.h"
#include "json.h"
#include "kept_pack.h"
#include "opening.h"
#include "platform/os/paths.h"
#include "processing/command_processor.h"
#include "processing/queue_ledger.h"
#include "processing/request_unit.h"
#include "processing/table_layouts.h"
#include "progress.h"
#include "store/coding.h"
#include "store/date4.h"
#include "store/field_format.h"
#include "store/kit.h"
#include "store/kept_journal.h"

namespace cardq {

namespace {

// Gives the path without an extension. runInit hands it to resolveTableFile together with "dbf" to
// find an existing file; createTable and d4open get it as it is.
std::string tableIn(const std::string& dir, const char* base) {
    return (std::filesystem::path(dir) / base).string();
}

// Writes to stderr, so the record number and the JSON lines on stdout stay free of messages. The
// false it returns is not an exit code: the commands return kExitFailure themselves after the
// call.
bool fail(const std::string& message) {
    std::cerr << "cardq: " << message << "\n";
    return false;
}

// Strips spaces only, not tabs or line ends. "  1014 " has its first other character at 2 and its
// last at 5, so 5 - 2 + 1 = 4 characters are kept. Text of nothing but spaces must leave early,
// because substr throws when it starts at npos.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Does not trim: where the padding matters the caller wraps this in trimmed(), and requestInWords
// relies on an untrimmed command.
std::string fieldText(store::Data4* t, const char* name) {
    return store::f4str(store::d4field(t, name));
}

// A number as the operator typed it: an optional sign, digits, and at most one point.
bool isDecimalText(std::string_view text, bool allowPoint) {
    // One pass without backtracking: the sign counts only in first place, so "1-2" is refused, as
    // are inner spaces and exponents such as "1e3".
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && allowPoint && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A sign or a point alone has passed the loop but holds no digit, so "-" and "." are refused
    // here, while "5." and ".5" pass where a point is allowed.
    return digits;
}

// Checks a value against the field's type and width; the reason when it does not fit.
std::optional<std::string> badValue(const store::FieldInfo& f, const std::string& value) {
    switch (f.type) {
        case 'C':
            // The length is counted in bytes, as std::string::size does, and nothing is cut to
            // fit.
            if (value.size() > f.length)
                return "is " + std::to_string(value.size()) + " characters, the field holds " +
                       std::to_string(f.length);
            return std::nullopt;
        case 'N':
        case 'F': {
            // Empty means that the number is left out; store() then assigns it as empty text
            // instead of converting it.
            if (value.empty()) return std::nullopt;
            if (!isDecimalText(value, f.decimals > 0))
                return "is not a number" + std::string(f.decimals ? "" : " without decimals");
            // A trial run on a scratch string of the field's width: the value is formatted just as
            // wide as the field allows, and a '*' in first place is taken as the sign that it did
            // not fit. With 4 places and no decimals, "12345" passes the digit test above and is
            // left for this one to catch.
            std::string out(f.length, ' ');
            store::formatDecimal(out, store::parseDecimal(value), f.decimals);
            if (out[0] == '*')
                return "does not fit the field's " + std::to_string(f.length) + " places";
            return std::nullopt;
        }
        case 'D':
            if (value.empty()) return std::nullopt;
            // The tests run from cheap to exact, and dateTextToDay sees only eight digits.
            // "2024-1-1" is eight characters long but fails on its dashes; a day number of 0 or
            // less counts as no date.
            if (value.size() != 8 || value.find_first_not_of("0123456789") != std::string::npos ||
                store::dateTextToDay(value) <= 0)
                return "is not a date CCYYMMDD";
            return std::nullopt;
        case 'L':
            // Exactly one character is required, so an empty value is refused here, unlike for
            // numbers and dates. store() depends on that when it reads value[0].
            if (value.size() == 1 && std::string("TtFfYyNn? ").find(value[0]) != std::string::npos)
                return std::nullopt;
            return "is not a logical value (T or F)";
        // Refusing the remaining types keeps them away from store(), whose last branch would
        // otherwise assign them as plain text.
        default:
            return "is a field this tool does not write";
    }
}

// Expects a value that badValue has accepted and reports nothing itself. The function shares its
// name with the namespace; that works because a name before :: is looked up among namespaces and
// types, not functions.
void store(store::Data4* t, const store::FieldInfo& f, const std::string& value) {
    store::Field4* field = store::d4field(t, f.name);
    // An empty number must skip this branch, or it would go through parseDecimal and be assigned
    // as a number instead of as empty text.
    if ((f.type == 'N' || f.type == 'F') && !value.empty()) {
        store::f4assignDouble(field, store::parseDecimal(value));
    } else if (f.type == 'L') {
        // "t" is assigned as "T". The cast to unsigned char is needed because toupper is undefined
        // for negative values other than EOF, which a plain char can hold.
        store::f4assign(
            field,
            std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])))));
    } else {
        store::f4assign(field, value);
    }
}

// The request of the current queue record in words.
std::string requestInWords(store::Data4* q) {
    const std::string command = fieldText(q, "command");
    const std::string card = trimmed(fieldText(q, "card_no"));
    const std::string value = trimmed(fieldText(q, "add_value"));
    const std::string desc = trimmed(fieldText(q, "desc"));
    if (std::string("ACDI").find(command[0]) != std::string::npos &&
        !processing::namesCard(fieldText(q, "card_no")))
        return "command '" + command.substr(0, 1) + "' naming no card (leaves the queue unapplied)";
    switch (command[0]) {
        case ' ':
            return "(no request yet)";
        case 'A':
        case 'C': {
            std::string words = "add or change card " + card;
            const std::string type = trimmed(fieldText(q, "card_type"));
            const std::string group = trimmed(fieldText(q, "group_no"));
            if (!type.empty()) words += ", type " + type;
            if (!group.empty()) words += ", group " + group;
            if (!value.empty()) words += ", value " + value;
            const std::string expiry = trimmed(fieldText(q, "exp_iry"));
            if (!expiry.empty()) words += ", expiry " + expiry;
            if (!desc.empty()) words += ", \"" + desc + "\"";
            return words;
        }
        case 'D':
            return "delete card " + card;
        case 'I':
            return "add " + (value.empty() ? "0" : value) + " to field " + desc + " of card " +
                   card;
        default:
            return "unknown command '" + command.substr(0, 1) + "' (leaves the queue unapplied)";
    }
}

// The three tables, empty; false once one cannot be made, having said why.
bool createStandardTables(store::Code4& code, const std::string& dir) {
    ReportCapture capture;
    int r = store::createTable(code, tableIn(dir, "cardquil"), processing::queueFields(), {});
    if (r == 0)
        r = store::createTable(code, tableIn(dir, "card"), processing::cardFields(),
                               processing::cardTags());
    if (r == 0)
        r = store::createTable(code, tableIn(dir, "cardtype"), processing::cardTypeFields(),
                               processing::cardTypeTags());
    if (r == 0) return true;
    const CapturedReport& report = capture.report();
    if (report.code == store::e4::access || report.code == store::e4::permission)
        fail("needs write access to " + dir + " (permission refused)");
    else
        fail(report.line);
    return false;
}

}  // namespace

int runInit(const std::string& dir, int cards) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::string reason = ec.message();
        if (ec == std::errc::permission_denied) reason = "permission refused";
        fail(dir + ": the folder cannot be made (" + reason + "); nothing was changed");
        return kExitFailure;
    }
    for (const char* base : {"cardquil", "card", "cardtype"}) {
        const auto existing = platform::resolveTableFile(tableIn(dir, base), "dbf");
        if (std::filesystem::exists(existing, ec)) {
            fail(existing.string() + " exists already; nothing was changed");
            return kExitFailure;
        }
    }
    store::Code4 code;
    setUpContext(code);
    if (!createStandardTables(code, dir)) return kExitFailure;

    store::OpenTable types(store::d4open(code, tableIn(dir, "cardtype")));
    if (!types) return kExitFailure;
    for (const processing::CardType& type : processing::standardCardTypes()) {
        if (store::d4appendBlank(types.get()) != 0) return kExitFailure;
        store::f4assignInt(store::d4field(types.get(), "card_type"), type.number);
        store::f4assign(store::d4field(types.get(), "desc"), type.description);
        store::f4assign(store::d4field(types.get(), "monthly"), type.monthly ? "T" : "F");
        store::f4assign(store::d4field(types.get(), "debit_flag"), type.debit ? "T" : "F");
        store::f4assign(store::d4field(types.get(), "global_exp"), type.globalExpiry ? "T" : "F");
    }
    types.reset();

    store::OpenTable card(store::d4open(code, tableIn(dir, "card")));
    if (!card) return kExitFailure;
    {
        const std::string label = "init " + dir;
        Progress progress(label);
        for (int i = 1; i <= cards; ++i) {
            progress.update("cards", static_cast<std::uint64_t>(i - 1),
                            static_cast<std::uint64_t>(cards));
            if (store::d4appendBlank(card.get()) != 0) return kExitFailure;
            const int type = 1 + (i - 1) % 6;
            store::f4assignInt(store::d4field(card.get(), "card_no"), 1000 + i);
            store::f4assignInt(store::d4field(card.get(), "card_type"), type);
            store::f4assignInt(store::d4field(card.get(), "group_no"), 1 + i % 9);
            store::f4assign(store::d4field(card.get(), "strt_date"), "20240101");
            store::f4assignInt(store::d4field(card.get(), "strt_time"), 0);
            store::f4assignInt(store::d4field(card.get(), "exp_time"), 2359);
            store::f4assignInt(store::d4field(card.get(), "debit_left"),
                               type == 1 || type == 5 ? 10 : 0);
            store::f4assign(store::d4field(card.get(), "desc"), "Sample card " + std::to_string(i));
        }
    }
    card.reset();
    if (code.inErrorState()) return kExitFailure;
    std::printf(
        "created %s: cardquil, card (tag card_no, %d cards), cardtype (tag card_type, 6 types)\n",
        dir.c_str(), cards);
    return kExitOk;
}

int runEnqueue(const std::string& dir, const Request& request) {
    store::Code4 code;
    setUpContext(code);
    store::OpenTable queue(openTable(code, tableIn(dir, "cardquil"), Access::Write));
    if (!queue) return kExitFailure;
    std::vector<std::pair<std::string, std::string>> values = request.fields;
    // Every value is checked before anything is written.
    std::vector<std::pair<const store::FieldInfo*, std::string>> checked;
    for (const auto& [name, value] : values) {
        const int index = store::d4schema(queue.get()).findField(name);
        if (index < 0) {
            fail("the queue table has no field " + name + "; nothing was appended");
            return kExitFailure;
        }
        const store::FieldInfo& f =
            store::d4schema(queue.get()).fields[static_cast<std::size_t>(index)];
        if (const auto why = badValue(f, value)) {
            fail("value \"" + value + "\" for " + f.name + " " + *why + "; nothing was appended");
            return kExitFailure;
        }
        checked.emplace_back(&f, value);
    }
    // The record is filled first and appended whole: a pass never meets it half filled, and an
    // enqueue killed half way leaves nothing the scan would stop at.
    store::Data4* q = queue.get();
    store::d4startFilledRecord(q);
    for (const auto& [f, value] : checked) store(q, *f, value);
    const std::vector<char> filled = store::d4takeFilledRecord(q);
    const int r = store::appendFilledRecord(q, filled);
    if (r == store::r4locked) {
        fail("the queue table is locked by another program; nothing was appended");
        return kExitFailure;
    }
    if (r != 0) return kExitFailure;
    if (store::d4unlock(q) != 0 || code.inErrorState()) return kExitFailure;
    std::printf("%ld\n", store::d4recNo(queue.get()));
    return kExitOk;
}

namespace {

// A set-aside request as the operator names it to cardq resolve: from the ledger's own record of
// it (the number it had when it was set aside, and its bytes), so that a pack, which gives the
// queue's records new numbers, does not change which request it names; equal requests set aside
// at different numbers are told apart.
std::string setAsideId(const processing::LedgerItem& item) {
    char number[4];
    store::writeLe32(number, item.recordNumber);
    store::Fnv64 hash;
    hash.add(number);
    hash.add(std::span<const char>(item.record).subspan(item.record.empty() ? 0 : 1));
    char text[24];
    std::snprintf(text, sizeof text, "aside-%08x",
                  static_cast<unsigned>((hash.value() ^ (hash.value() >> 32)) & 0xFFFFFFFFu));
    return text;
}

bool isSetAsideId(std::string_view text) {
    return text.rfind("aside-", 0) == 0;
}

// Where a ledger's request stands in the queue now: the first live record up to the number it
// had that holds it, or 0. A pack keeps the records' order and moves them only down, so an equal
// request queued after it (also moved down, to the number it had, perhaps) comes later: the
// first holder is the request set aside, never its later twin. The table is left on no
// particular record.
long locateRequest(store::Data4* q, const processing::LedgerItem& item) {
    const long last = std::min(static_cast<long>(item.recordNumber), store::d4recCount(q));
    for (long n = 1; n <= last; ++n) {
        if (store::d4readRecord(q, n) != 0) return 0;
        const std::span<const char> record = store::d4record(q);
        if (!store::d4deleted(q) &&
            processing::sameRequest(item.record, std::string_view(record.data(), record.size())))
            return n;
    }
    return 0;
}

// A date field's text CCYYMMDD as an ISO date, or empty when blank.
std::string isoDate(const std::string& text) {
    if (trimmed(text).empty() || text.size() < 8) return {};
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

}  // namespace

int runQueue(const std::string& dir, bool json) {
    store::Code4 code;
    setUpContext(code);
    store::OpenTable queue(openTable(code, tableIn(dir, "cardquil"), Access::Read));
    if (!queue) return kExitFailure;
    store::Date4 today;
    today.today();
    const long todayNumber = today;
    // Requests applied with their mark still to be written, and requests set aside for an
    // operator (cardq resolve), as the ledger beside the queue holds them.
    std::vector<processing::LedgerItem> ledger;
    if (processing::loadLedger(*queue.get(), &ledger) != 0) return kExitFailure;
    const auto ledgerItemOf = [&](store::Data4* q) -> const processing::LedgerItem* {
        const std::span<const char> record = store::d4record(q);
        const std::string_view now(record.data(), record.size());
        for (const processing::LedgerItem& item : ledger) {
            if (processing::sameRequest(item.record, now)) return &item;
        }
        return nullptr;
    };
    if (!json) std::printf("%6s %-3s %-4s %s\n", "record", "del", "due", "request");
    for (int r = store::d4top(queue.get()); r == 0; r = store::d4skip(queue.get())) {
        store::Data4* q = queue.get();
        const bool deleted = store::d4deleted(q) != 0;
        const std::string startText = fieldText(q, "strt_date");
        const long start = store::Date4(startText);
        const bool due = start <= todayNumber;
        const std::string words = requestInWords(q);
        const processing::LedgerItem* item = deleted ? nullptr : ledgerItemOf(q);
        const bool setAside = item && item->state == processing::LedgerState::SetAside;
        std::string note;
        if (item)
            note = setAside ? "SET ASIDE " + setAsideId(*item) + ": " + item->reason
                            : "applied, mark pending";
        if (json) {
            const std::string command = fieldText(q, "command").substr(0, 1);
            const std::string cardText = fieldText(q, "card_no");
            const bool filledIn = command != " ";
            // What becomes of it, in one word or two, and why where there is a reason.
            std::string state = deleted     ? "left the queue"
                                : setAside  ? "set aside"
                                : item      ? "mark pending"
                                : !filledIn ? "not filled in"
                                : !due      ? "not due"
                                            : "due";
            std::string reason = setAside ? item->reason : std::string();
            if (!deleted && !item && filledIn &&
                std::string("ACDI").find(command) == std::string::npos)
                reason = "unknown command '" + command + "': dealt with, nothing applied";
            else if (!deleted && !item && filledIn && !processing::namesCard(cardText))
                reason = "it names no card: dealt with, nothing applied";
            JsonObject line;
            line.number("recno", store::d4recNo(q)).boolean("deleted", deleted).boolean("due", due);
            const std::string dueDate = isoDate(startText);
            if (dueDate.empty())
                line.null("due_date");
            else
                line.text("due_date", dueDate);
            line.text("state", state).textOrNull("reason", reason);
            if (setAside)
                line.text("id", setAsideId(*item));
            else
                line.null("id");
            line.text("command", command);
            if (processing::namesCard(cardText))
                line.decimal("card_no", store::f4double(store::d4field(q, "card_no")));
            else
                line.null("card_no");
            line.text("request", words).textOrNull("held", note);
            std::puts(line.str().c_str());
        } else {
            std::printf("%6ld %-3s %-4s %s%s\n", store::d4recNo(q), deleted ? "*" : "",
                        due ? "yes" : "no", words.c_str(),
                        note.empty() ? "" : ("  [" + note + "]").c_str());
        }
    }
    return code.inErrorState() ? kExitFailure : kExitOk;
}

int runResolve(const std::string& dir, const std::string& request, bool applied) {
    store::Code4 code;
    setUpContext(code);
    const bool byId = isSetAsideId(request);
    long recordNumber = 0;
    if (!byId) {
        char* end = nullptr;
        recordNumber = std::strtol(request.c_str(), &end, 10);
        if (request.empty() || *end != '\0') {
            fail("\"" + request +
                 "\" names no set-aside request: give the id cardq queue shows (aside-...) or "
                 "a record number");
            return kExitUsage;
        }
    }
    store::OpenTable queue(openTable(code, tableIn(dir, "cardquil"), Access::Write));
    if (!queue) return kExitFailure;
    store::Data4* q = queue.get();
    if (!byId && (recordNumber < 1 || recordNumber > store::d4recCount(q))) {
        fail("the queue has no record " + std::to_string(recordNumber));
        return kExitFailure;
    }
    // Under the queue's write-unit log, so that no applier of ours runs meanwhile; a unit that
    // died is settled first.
    processing::RequestUnit unit(q);
    if (unit.status() != 0) {
        if (!code.inErrorState())
            fail("the queue is being applied by another run; try again when it is idle");
        return kExitFailure;
    }
    std::vector<processing::LedgerItem> ledger;
    if (processing::loadLedger(*q, &ledger) != 0) return kExitFailure;
    const processing::LedgerItem* item = nullptr;
    if (byId) {
        for (const processing::LedgerItem& i : ledger) {
            if (i.state == processing::LedgerState::SetAside && setAsideId(i) == request) item = &i;
        }
        if (!item) {
            fail("no request set aside is " + request + " (cardq queue " + dir + " lists them)");
            return kExitFailure;
        }
        recordNumber = locateRequest(q, *item);
        if (recordNumber == 0) {
            fail(request + " is no longer in the queue; nothing was changed");
            return kExitFailure;
        }
    }
    if (store::d4readRecord(q, recordNumber) != 0) return kExitFailure;
    if (!byId) {
        const std::span<const char> record = store::d4record(q);
        const std::string_view now(record.data(), record.size());
        for (const processing::LedgerItem& i : ledger) {
            if (i.state == processing::LedgerState::SetAside &&
                processing::sameRequest(i.record, now))
                item = &i;
        }
        if (!item) {
            fail("record " + std::to_string(recordNumber) + " holds no request set aside");
            return kExitFailure;
        }
    }
    if (applied) {
        // Counted as applied: it leaves the queue (the log says so first, should this be cut).
        if (unit.applied() != 0) return kExitFailure;
        if (!store::d4deleted(q)) {
            if (store::d4lock(q, recordNumber) != 0) {
                if (!code.inErrorState()) fail("the queue record is locked by another program");
                return kExitFailure;
            }
            store::d4delete(q);
            if (store::d4unlock(q) != 0 || store::d4changed(q)) return kExitFailure;
        }
    }
    if (processing::forgetInLedger(*q, item->recordNumber, item->record) != 0) return kExitFailure;
    if (unit.commit() != 0) return kExitFailure;
    std::printf("%s (record %ld): %s\n", setAsideId(*item).c_str(), recordNumber,
                applied ? "counted as applied and marked deleted"
                        : "counted as not applied; it is handed over at the next scan");
    return kExitOk;
}

int runCards(const std::string& dir, std::optional<double> cardNo, bool json) {
    store::Code4 code;
    setUpContext(code);
    store::OpenTable card(openTable(code, tableIn(dir, "card"), Access::Read));
    if (!card) return kExitFailure;
    const char* columns[] = {"card_no", "card_type", "group_no",   "strt_date", "strt_time",
                             "exp_iry", "exp_time",  "debit_left", "desc",      "last_name"};
    // Numbers right-aligned, text left-aligned, every column as wide as its widest value.
    const auto isNumberColumn = [&](const char* c) {
        const int index = store::d4schema(card.get()).findField(c);
        if (index < 0) return false;
        const char type = store::d4schema(card.get()).fields[static_cast<std::size_t>(index)].type;
        return type == 'N' || type == 'F' || type == 'I' || type == 'Y' || type == 'B';
    };
    int r;
    if (cardNo) {
        store::Tag4* tag = store::d4tag(card.get(), "card_no");
        if (!tag) return kExitFailure;
        store::d4tagSelect(card.get(), tag);
        r = store::d4seekDouble(card.get(), *cardNo);
        if (r != 0) {
            fail("no card numbered " + trimmed(std::to_string(static_cast<long long>(*cardNo))));
            return kExitFailure;
        }
    } else {
        r = store::d4top(card.get());
    }
    std::vector<std::vector<std::string>> rows;
    for (; r == 0; r = store::d4skip(card.get())) {
        if (cardNo && store::f4double(store::d4field(card.get(), "card_no")) != *cardNo) break;
        const bool deleted = store::d4deleted(card.get()) != 0;
        if (json) {
            JsonObject line;
            line.number("recno", store::d4recNo(card.get())).boolean("deleted", deleted);
            for (const char* c : columns) {
                const std::string value = trimmed(fieldText(card.get(), c));
                if (value.empty())
                    line.null(c);
                else if (isNumberColumn(c))
                    line.decimal(c, store::f4double(store::d4field(card.get(), c)));
                else if (value.size() == 8 &&
                         (std::string_view(c) == "strt_date" || std::string_view(c) == "exp_iry"))
                    line.text(c, isoDate(value));
                else
                    line.text(c, value);
            }
            std::puts(line.str().c_str());
            continue;
        }
        std::vector<std::string> row = {std::to_string(store::d4recNo(card.get())),
                                        deleted ? "*" : ""};
        for (const char* c : columns) row.push_back(trimmed(fieldText(card.get(), c)));
        rows.push_back(std::move(row));
    }
    if (!json) {
        std::vector<std::string> header = {"record", "del"};
        for (const char* c : columns) header.push_back(c);
        std::vector<std::size_t> widths(header.size());
        for (std::size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
        for (const auto& row : rows)
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        const auto print = [&](const std::vector<std::string>& row) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                const bool right = i == 0 || (i >= 2 && isNumberColumn(columns[i - 2]));
                const std::string pad(widths[i] - row[i].size(), ' ');
                if (i > 0) line += ' ';
                line += right ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
            }
            line.erase(line.find_last_not_of(' ') + 1);
            std::puts(line.c_str());
        };
        print(header);
        for (const auto& row : rows) print(row);
    }
    return code.inErrorState() ? kExitFailure : kExitOk;
}

int runPack(const std::string& table) {
    store::Code4 code;
    setUpContext(code);
    store::OpenTable t(openTable(code, table, Access::Write));
    if (!t) return kExitFailure;
    const long before = store::d4recCount(t.get());
    int r = 0;
    {
        Progress progress("pack " + table);
        progress.follow(code);
        r = store::d4pack(t.get());
    }
    if (r == store::r4locked) {
        fail(table + " is in use by another program (locked); nothing was changed");
        return kExitFailure;
    }
    if (r != 0) return kExitFailure;
    std::printf("%s: %ld records, %ld removed\n", table.c_str(), store::d4recCount(t.get()),
                before - store::d4recCount(t.get()));
    return kExitOk;
}

std::vector<std::filesystem::path> damagedFiles(const std::string& dir) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "cardquil.cqu.damaged" || name == "cardquil.cqp.damaged" ||
            store::isKeptPackJournal(entry.path()))
            found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Binary mode keeps Windows from translating line ends, so the bytes can be compared with the
// log's. A file that cannot be opened gives an empty string.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the name only, never at the file. For paths from damagedFiles, false therefore means
// the unit log's copy, as that function lets just two names through.
bool isLedgerCopy(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "cardquil.cqp.damaged";
}

}  // namespace

int runDamaged(const std::string& dir, const std::string& clear) {
    store::Code4 code;
    setUpContext(code);
    if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
        fail(dir + (std::filesystem::exists(dir, ec) ? ": not a folder" : ": no such folder"));
        return kExitFailure;
    }
    const std::vector<std::filesystem::path> files = damagedFiles(dir);
    if (!clear.empty()) {
        // Only a copy of ours in this folder, named as listed: never a path of the caller's.
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const auto& f) { return f.filename().string() == clear; });
        if (it == files.end()) {
            fail("no damaged copy named \"" + clear + "\" in " + dir +
                 " (cardq damaged DIR lists them)");
            return kExitFailure;
        }
        if (store::isKeptPackJournal(*it)) return clearKeptPackJournal(*it);
        {
            // The ledger or the log itself stays as it was (and the queue stopped) until now:
            // from here on the ledger is read as far as its last whole entry, and the log, when
            // it still holds what the copy holds, is emptied.
            store::OpenTable queue(openTable(code, tableIn(dir, "cardquil"), Access::Write));
            if (!queue) return kExitFailure;
            const std::string copy = fileBytes(*it);
            const int r = isLedgerCopy(*it) ? processing::cutLedgerToWholeEntries(*queue.get())
                                            : processing::discardRequestLog(queue.get(), copy);
            if (r == store::r4locked) {
                fail("the queue is being applied by another run; try again when it is idle");
                return kExitFailure;
            }
            if (r != 0) return kExitFailure;
        }
        std::error_code error;
        if (!std::filesystem::remove(*it, error)) {
            fail("cannot remove " + it->string() + ": " + error.message());
            return kExitFailure;
        }
        std::printf("%s removed%s\n", it->filename().string().c_str(),
                    isLedgerCopy(*it) ? "; the ledger is read up to its last whole entry"
                                      : "; the log it was copied from is emptied");
        return kExitOk;
    }
    if (files.empty()) {
        std::printf("no damaged copy in %s\n", dir.c_str());
        return kExitOk;
    }
    store::OpenTable queue(openForInspection(code, tableIn(dir, "cardquil")));
    if (!queue) return kExitFailure;
    // The tables an intent names, opened for their fields only.
    store::Code4 tablesCode;
    setUpContext(tablesCode);
    std::vector<store::OpenTable> opened;
    const auto schemaOf = [&](const std::string& path) -> const store::TableSchema* {
        for (const store::OpenTable& t : opened)
            if (store::d4path(t.get()).string() == path) return &store::d4schema(t.get());
        // A table the log names that is gone or unreadable is described without its fields.
        tablesCode.readOnly = true;
        tablesCode.autoOpen = false;
        tablesCode.openErrorReport = false;
        store::Data4* t = nullptr;
        {
            ReportCapture quiet;
            t = store::d4open(tablesCode, path);
        }
        if (!t) return nullptr;
        opened.emplace_back(t);
        return &store::d4schema(t);
    };
    for (const std::filesystem::path& file : files) {
        const std::string bytes = fileBytes(file);
        std::printf("%s (%zu bytes)\n", file.filename().string().c_str(), bytes.size());
        const std::vector<std::string> lines =
            isLedgerCopy(file) ? processing::describeLedger(*queue.get(), bytes)
            : store::isKeptPackJournal(file)
                ? store::describeKeptPackJournal(file, bytes)
                : processing::describeRequestLog(queue.get(), bytes, schemaOf);
        for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
    }
    std::printf(
        "Look at the cards and queue records named (cardq cards, cardq queue), settle what "
        "needs it (cardq resolve), then: cardq damaged %s --clear NAME\n",
        dir.c_str());
    return kExitOk;
}

}  // namespace cardq
