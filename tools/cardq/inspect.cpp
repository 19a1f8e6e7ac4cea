// cardq info, records, check and seek: a table's header, fields and records as stored, its
// indexes checked, a key sought.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cardq.h"
#include "json.h"
#include "opening.h"
#include "platform/os/paths.h"
#include "progress.h"
#include "store/coding.h"

namespace cardq {

namespace {

std::string shortestNumber(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string dateTimeText(const char* p) {
    const auto day = static_cast<std::int32_t>(store::readLe32(p));
    const auto ms = static_cast<std::int32_t>(store::readLe32(p + 4));
    if (day == 0 && ms == 0) return "";
    int y = 0, m = 0, d = 0;
    store::ymdFromDay(day, &y, &m, &d);
    const int seconds = ms / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return buf;
}

// A field of the current record as the operator reads it: the stored text, except binary
// fields, which are written out as their values.
std::string displayText(const store::Data4& t, const store::FieldInfo& f) {
    const char* p = store::d4record(&t).data() + f.offset;
    const bool vfp = store::d4schema(&t).isVisualFoxPro();
    switch (f.type) {
        case 'I':
            return std::to_string(static_cast<std::int32_t>(store::readLe32(p)));
        case 'Y':
            return shortestNumber(
                static_cast<double>(static_cast<std::int64_t>(store::readLe64(p))) / 10000.0);
        case 'T':
            return dateTimeText(p);
        case 'B':
            if (vfp) {
                double d;
                const std::uint64_t bits = store::readLe64(p);
                std::memcpy(&d, &bits, sizeof d);
                return shortestNumber(d);
            }
            break;
        case 'M':
        case 'G':
            if (vfp && f.length == 4) return std::to_string(store::readLe32(p));
            break;
        case '0': {
            std::string hex;
            char buf[4];
            for (std::uint32_t i = 0; i < f.length; ++i) {
                std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(p[i]));
                hex += buf;
            }
            return hex;
        }
        default:
            break;
    }
    return std::string(p, f.length);
}

// Selects a tag by name; false, having named the table's tags, when it has none of that name.
bool selectTag(store::Code4& code, store::Data4* t, const std::string& table,
               const std::string& tag) {
    code.tagNameReport = false;
    store::Tag4* selected = store::d4tag(t, tag);
    code.tagNameReport = true;
    if (!selected) {
        std::string names;
        for (int i = 0; i < store::d4tagCount(t); ++i)
            names += (names.empty() ? "" : ", ") + store::d4tagName(t, i);
        complain(table + ": no tag " + tag + " (its tags: " + (names.empty() ? "none" : names) +
                 ")");
        return false;
    }
    store::d4tagSelect(t, selected);
    return true;
}

const char* variantName(const store::TableSchema& s) {
    return s.isVisualFoxPro() ? "Visual FoxPro" : "classic";
}

}  // namespace

int runCheck(const std::vector<std::string>& tables, bool json) {
    int status = kExitOk;
    for (const std::string& table : tables) {
        store::Code4 code;
        setUpContext(code);
        JsonObject out;
        out.text("table", table);
        CapturedReport report;
        store::Data4* t = tryOpenTable(code, table, Access::Read, true, &report);
        if (!t) {
            status = kExitFailure;
            const std::string why = whyNotOpened(table, Access::Read, report);
            complain(why);
            if (json) std::puts(out.boolean("ok", false).text("error", why).str().c_str());
            continue;
        }
        // A tag with a collation, or one that maps letter case by a code page without a table
        // here: its keys cannot be computed exactly, so its content is not compared and
        // nothing that would change it is written.
        std::vector<JsonObject> tags;
        for (int i = 0; i < store::d4tagCount(t); ++i) {
            const std::string why = store::d4tagKeptBack(t, i);
            JsonObject tag;
            tag.text("name", store::d4tagName(t, i))
                .textOrNull("collation", store::d4tagCollation(t, i))
                .textOrNull("kept_back", why);
            tags.push_back(tag);
            if (!why.empty() && !json)
                std::printf("%s: tag %s %s: kept by other programs only\n", table.c_str(),
                            store::d4tagName(t, i).c_str(), why.c_str());
        }
        std::vector<std::string> faults;
        {
            Progress progress("check " + table);
            progress.follow(code);
            faults = store::d4check(t);
        }
        const long records = store::d4recCount(t);
        std::vector<JsonObject> faultList;
        bool repairable = false;
        for (const std::string& fault : faults) {
            const bool repairs = store::d4reindexRepairs(fault);
            repairable = repairable || repairs;
            faultList.push_back(
                JsonObject().text("fault", fault).boolean("reindex_repairs", repairs));
            if (!json)
                std::printf("%s: FAULT %s%s\n", table.c_str(), fault.c_str(),
                            repairs ? " [reindex repairs]" : "");
        }
        if (!faults.empty()) status = kExitFailure;
        // Opened for reading only, the table is not repaired: a journal of ours beside it means a
        // write is under way, or was cut short and is repaired by the next open for writing.
        std::error_code ec;
        const bool journal = std::filesystem::exists(
            platform::companionFile(store::d4path(t), "cqj"), ec);
        if (journal && !json)
            std::printf("%s: a write session is open or was cut short (its journal is there); a "
                        "cut one is repaired by the next command that writes the table\n",
                        table.c_str());
        if (json) {
            out.boolean("journal", journal);
            out.boolean("ok", faults.empty())
                .number("records", records)
                .objects("tags", tags)
                .objects("faults", faultList);
            if (repairable)
                out.text("next", "cardq reindex " + table);
            else
                out.null("next");
            std::puts(out.str().c_str());
            continue;
        }
        if (faults.empty()) {
            std::printf("%s: table ok, %ld records\n", table.c_str(), records);
            if (store::d4hasIndex(t)) {
                for (int i = 0; i < store::d4tagCount(t); ++i)
                    std::printf("%s: tag %s ok\n", table.c_str(), store::d4tagName(t, i).c_str());
            }
        } else if (repairable) {
            std::printf(
                "%s: \"cardq reindex %s\" repairs the faults marked [reindex repairs] "
                "(it rebuilds every tag from the records); the others it does not\n",
                table.c_str(), table.c_str());
        }
    }
    return status;
}

int runSeek(const std::string& table, const std::string& tag, const std::string& key, bool json) {
    store::Code4 code;
    setUpContext(code);
    store::Data4* t = openTable(code, table, Access::Read);
    if (!t) return kExitFailure;
    if (!selectTag(code, t, table, tag)) return kExitFailure;
    const int r = store::d4seek(t, key);
    if (r < 0) return kExitFailure;
    const long record = r == store::r4eof ? 0 : store::d4recNo(t);
    const char* result = r == 0 ? "found" : r == store::r4after ? "after" : "end";
    if (json) {
        JsonObject line;
        line.text("table", table)
            .text("tag", tag)
            .text("key", key)
            .boolean("found", r == 0)
            .text("result", result);
        if (record > 0)
            line.number("record", record);
        else
            line.null("record");
        std::puts(line.str().c_str());
        return kExitOk;
    }
    const std::string what = "\"" + key + "\" in tag " + tag;
    if (r == 0)
        std::printf("%s: found, record %ld\n", what.c_str(), record);
    else if (r == store::r4after)
        std::printf("%s: not found; the next greater key is record %ld's\n", what.c_str(), record);
    else
        std::printf("%s: not found; no key is greater (the seek ends past the last entry)\n",
                    what.c_str());
    return kExitOk;
}

int runInfo(const std::string& table, bool json) {
    store::Code4 code;
    setUpContext(code);
    store::Data4* t = openForInspection(code, table);
    if (!t) return kExitFailure;
    const store::TableSchema& s = store::d4schema(t);
    const long count = store::d4recCount(t);
    char lastUpdate[16];
    std::snprintf(lastUpdate, sizeof lastUpdate, "%04d-%02d-%02d", 1900 + s.updateYear,
                  s.updateMonth, s.updateDay);
    if (json) {
        std::vector<JsonObject> fields;
        for (const store::FieldInfo& f : s.fields)
            fields.push_back(JsonObject()
                                 .text("name", f.name)
                                 .text("type", std::string(1, f.type))
                                 .number("length", static_cast<long>(f.length))
                                 .number("decimals", static_cast<long>(f.decimals))
                                 .number("offset", static_cast<long>(f.offset)));
        JsonObject out;
        out.text("table", store::d4path(t).string())
            .text("variant", variantName(s))
            .number("version", s.version)
            .number("records", count)
            .number("header_length", static_cast<long>(s.headerLength))
            .number("record_length", static_cast<long>(s.recordLength))
            .number("table_flags", s.tableFlags)
            .boolean("production_index", s.hasProductionIndex())
            .number("code_page", s.codePage)
            .text("last_update", lastUpdate)
            .objects("fields", fields);
        std::puts(out.str().c_str());
        return count < 0 ? kExitFailure : kExitOk;
    }
    std::printf("table          %s\n", store::d4path(t).string().c_str());
    std::printf("variant        %s (version byte 0x%02X)\n", variantName(s), s.version);
    std::printf("records        %ld\n", count);
    std::printf("header length  %u\n", s.headerLength);
    std::printf("record length  %u\n", s.recordLength);
    std::printf("table flags    0x%02X%s\n", s.tableFlags,
                s.hasProductionIndex() ? " (production index)" : "");
    std::printf("code page mark 0x%02X\n", s.codePage);
    std::printf("last update    %s\n", lastUpdate);
    std::printf("\n%-10s %-4s %6s %4s %6s\n", "field", "type", "length", "dec", "offset");
    for (const store::FieldInfo& f : s.fields)
        std::printf("%-10s %-4c %6u %4u %6u\n", f.name.c_str(), f.type, f.length, f.decimals,
                    f.offset);
    return count < 0 ? kExitFailure : kExitOk;
}

int runRecords(const std::string& table, bool json, const std::string& tag) {
    store::Code4 code;
    setUpContext(code);
    store::Data4* t =
        tag.empty() ? openForInspection(code, table) : openTable(code, table, Access::Read);
    if (!t) return kExitFailure;
    if (!tag.empty() && !selectTag(code, t, table, tag)) return kExitFailure;
    std::string line;
    for (int r = store::d4top(t); r == 0; r = store::d4skip(t)) {
        const bool deleted = store::d4deleted(t) != 0;
        line.clear();
        if (json) {
            JsonObject fields;
            for (const store::FieldInfo& f : store::d4schema(t).fields)
                fields.text(f.name, displayText(*t, f));
            line = JsonObject()
                       .number("recno", store::d4recNo(t))
                       .boolean("deleted", deleted)
                       .object("fields", fields)
                       .str();
        } else {
            line = std::to_string(store::d4recNo(t)) + (deleted ? " *" : "  ");
            for (const store::FieldInfo& f : store::d4schema(t).fields)
                line += " |" + displayText(*t, f);
        }
        std::puts(line.c_str());
    }
    return code.inErrorState() ? kExitFailure : kExitOk;
}

}  // namespace cardq
