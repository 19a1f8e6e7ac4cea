// cardq status: what a data folder needs looking at, on one screen.
//
// It reads only what it needs: the queue (walked once, the only table read through), the
// ledger beside it, the card and card type tables opened to see that they open (their records
// and indexes are not read), the names of the damaged copies recovery kept aside, and the
// status file that a serving instance publishes (processing/serving_status.h).
//
// How long a request has been due cannot be read from the queue: a request carries the day
// from which it is due, not when it was queued. So the time shown is a lower bound that never
// overstates: a request was queued at the latest when the queue file last changed, and became
// due at the earliest at the start of its start day; it has been due at least since the later
// of the two.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cardq.h"
#include "json.h"
#include "platform/os/clock.h"
#include "processing/instance_hold.h"
#include "processing/queue_ledger.h"
#include "processing/serving_status.h"

namespace cardq {

namespace {

constexpr int kExitHealthy = 0;
constexpr int kExitAttention = 1;
constexpr int kExitBroken = 2;
// A heartbeat comes at least once a minute; three missed and the instance counts as gone.
constexpr std::int64_t kServingSilenceSeconds = 3 * processing::kServingHeartbeatSeconds;

std::string trimmedField(store::Data4* table, std::string_view name) {
    const int index = store::d4schema(table).findField(name);
    if (index < 0) return {};
    std::string text = store::f4str(store::d4fieldJ(table, index + 1));
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * 86400)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
               " min";
    return std::to_string(seconds / 86400) + " days";
}

// When the queue file last changed, in wall-clock seconds; none when that cannot be read.
std::optional<std::int64_t> lastChanged(const std::filesystem::path& file) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(time).time_since_epoch())
        .count();
}

std::optional<processing::ServingStatus> readPublished(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return processing::parseServingStatus(text.str());
}

struct DueRequest {
    long record = 0;
    std::string command, cardNo;
    std::int64_t dueSince = 0;  // a bound: due at least since then
};

struct FolderStatus {
    std::vector<std::string> broken, attention;
    bool queueOpened = false;
    long queued = 0, due = 0, notDue = 0;
    std::optional<DueRequest> oldestDue;
    std::vector<DueRequest> setAside;
    std::vector<std::string> damaged;
    std::optional<processing::ServingStatus> published;
    std::optional<processing::ServingInstance> holder;  // who holds the folder's lock file
    bool serving = false;
};

// Whether a published pass is recent: within the last three heartbeats, and not a stop.
bool publishedRecently(const std::optional<processing::ServingStatus>& published,
                       std::int64_t now) {
    return published && published->stopped == 0 &&
           now - published->lastPass <= kServingSilenceSeconds;
}

// Whether an instance serves the folder now. The hold on the lock file decides, since the
// system drops it with its holder; only in a folder without a lock file (one that refuses files
// of ours, where a run works unguarded) does a recent published pass stand in for it.
bool instanceServing(const std::optional<processing::ServingInstance>& holder,
                     const std::optional<processing::ServingStatus>& published,
                     const std::string& dataPath, std::int64_t now) {
    if (holder) return true;
    std::error_code error;
    if (std::filesystem::exists(processing::instanceHoldFile(dataPath), error)) return false;
    return publishedRecently(published, now);
}

void readQueue(store::Code4& code, const std::string& dataPath, std::int64_t now,
               FolderStatus& out) {
    store::OpenTable queue(store::d4open(code, dataPath + "cardquil"));
    if (!queue) {
        out.broken.push_back("the queue table cardquil does not open");
        return;
    }
    out.queueOpened = true;
    std::vector<processing::LedgerItem> ledger;
    if (processing::loadLedger(*queue.get(), &ledger) != 0) {
        out.broken.push_back("the ledger beside the queue does not read");
        ledger.clear();
    }
    store::Field4* startField = store::d4field(queue.get(), "strt_date");
    if (!startField) {
        out.broken.push_back("the queue table has no field strt_date");
        return;
    }
    const platform::LocalDate today = platform::localToday();
    const long todayNumber = store::dayFromYmd(today.year, today.month, today.day);
    const std::int64_t queuedBy = lastChanged(store::d4path(queue.get())).value_or(now);
    for (int r = store::d4top(queue.get()); r == 0; r = store::d4skip(queue.get())) {
        if (store::d4deleted(queue.get())) continue;
        ++out.queued;
        const std::span<const char> bytes = store::d4record(queue.get());
        const std::string_view record(bytes.data(), bytes.size());
        const processing::LedgerItem* held = nullptr;
        for (const processing::LedgerItem& item : ledger)
            if (processing::sameRequest(item.record, record)) held = &item;
        if (held && held->state == processing::LedgerState::Pending) {
            --out.queued;  // applied already; only its mark is still to be written
            continue;
        }
        DueRequest request;
        request.record = store::d4recNo(queue.get());
        request.command = trimmedField(queue.get(), "command").substr(0, 1);
        request.cardNo = trimmedField(queue.get(), "card_no");
        if (held) {
            out.setAside.push_back(request);
            continue;
        }
        const long start = store::Date4(store::f4str(startField));
        if (start > todayNumber) {
            ++out.notDue;
            continue;
        }
        ++out.due;
        std::int64_t dueFrom = 0;  // a blank or invalid date: due whenever it was queued
        if (start > 0) {
            platform::LocalDate day;
            store::ymdFromDay(start, &day.year, &day.month, &day.day);
            dueFrom = platform::localDayStartSeconds(day);
        }
        request.dueSince = std::max(dueFrom, queuedBy);
        if (!out.oldestDue || request.dueSince < out.oldestDue->dueSince) out.oldestDue = request;
    }
    if (code.inErrorState()) out.broken.push_back("the queue table does not read to its end");
}

// The kit's error as one line: its text and the details it names.
std::string kitErrorText(const store::KitReport& report) {
    std::string line(store::errorText(report.code));
    for (std::size_t i = 0; i < report.details.size(); ++i) {
        std::string_view detail = report.details[i];
        while (!detail.empty() && detail.back() == ' ') detail.remove_suffix(1);
        if (!detail.empty()) line += (i == 0 ? ": " : ", ") + std::string(detail);
    }
    return line;
}

// Errors of the kit kept for the screen instead of printed.
void collectErrors(store::Code4& code, std::string* firstError) {
    store::code4init(code);
    code.lockTries = 4;
    code.openErrorReport = false;
    code.setErrorHandler([firstError](const store::KitReport& report) {
        if (report.kind == store::KitReport::Kind::Error && firstError->empty())
            *firstError = kitErrorText(report);
    });
}

// Only whether they open, each in a context of its own: their header is read, not their
// records, nor their index.
void openOtherTables(const std::string& dataPath, FolderStatus& out) {
    for (const char* name : {"card", "cardtype"}) {
        store::Code4 code;
        std::string error;
        collectErrors(code, &error);
        code.readOnly = true;  // looking only: a user who may only read can ask
        code.autoOpen = false;
        store::OpenTable table(store::d4open(code, dataPath + name));
        if (!table)
            out.broken.push_back(std::string("the table ") + name + " does not open" +
                                 (error.empty() ? std::string(" (it is missing)") : ": " + error));
    }
}

std::string requestText(const DueRequest& r) {
    return "record " + std::to_string(r.record) + " (command \"" + r.command + "\" card " +
           (r.cardNo.empty() ? std::string("0") : r.cardNo) + ")";
}

}  // namespace

int runStatus(const std::string& dir, bool json, int stallMinutes) {
    const std::string dataPath = dataPathOf(dir);
    const std::int64_t now = platform::wallSeconds();
    FolderStatus status;

    {
        store::Code4 code;
        std::string error;
        collectErrors(code, &error);
        code.readOnly = true;
        readQueue(code, dataPath, now, status);
        if (!error.empty()) status.broken.push_back("the queue: " + error);
    }
    openOtherTables(dataPath, status);
    for (const std::filesystem::path& file : damagedFiles(dir))
        status.damaged.push_back(file.filename().string());
    if (!status.damaged.empty())
        status.broken.push_back("recovery kept damaged copies aside (cardq damaged " + dir + ")");

    status.published = readPublished(processing::servingStatusFile(dataPath));
    status.holder = processing::servingInstance(dataPath);
    status.serving = instanceServing(status.holder, status.published, dataPath, now);

    const std::int64_t stallSeconds = std::int64_t{stallMinutes} * 60;
    const std::int64_t oldestAge = status.oldestDue ? now - status.oldestDue->dueSince : 0;
    if (status.oldestDue && oldestAge >= stallSeconds)
        status.attention.push_back("a due request has waited at least " + duration(oldestAge) +
                                   " (more than " + std::to_string(stallMinutes) + " min)");
    if (!status.setAside.empty())
        status.attention.push_back(std::to_string(status.setAside.size()) +
                                   " request(s) set aside for an operator");
    if (status.holder && status.published && !publishedRecently(status.published, now))
        status.attention.push_back(
            "the instance holding the folder has published no pass for " +
            duration(now - status.published->lastPass) + " (stuck in a pass, or in a lock wait)");
    if (status.serving && status.published && isErrorStatus(status.published->statusCode))
        status.attention.push_back(
            "the last pass ended \"" +
            std::string(processing::statusText(status.published->statusCode)) + "\"");
    const int exitCode = !status.broken.empty()      ? kExitBroken
                         : !status.attention.empty() ? kExitAttention
                                                     : kExitHealthy;
    const char* health = exitCode == kExitBroken      ? "broken"
                         : exitCode == kExitAttention ? "attention"
                                                      : "healthy";

    if (json) {
        JsonObject out;
        out.text("folder", dataPath).text("health", health);
        std::string problems;
        for (const auto* list : {&status.broken, &status.attention})
            for (const std::string& p : *list)
                problems += (problems.empty() ? "" : ", ") + jsonString(p);
        JsonObject queue;
        queue.number("queued", status.queued)
            .number("due", status.due)
            .number("not_due", status.notDue)
            .number("set_aside", long(status.setAside.size()));
        out.object("queue", queue);
        if (status.oldestDue) {
            JsonObject oldest;
            oldest.number("recno", status.oldestDue->record)
                .text("command", status.oldestDue->command)
                .text("card_no", status.oldestDue->cardNo)
                .text("due_since", processing::isoUtc(status.oldestDue->dueSince))
                .number("due_seconds", static_cast<long>(oldestAge));
            out.object("oldest_due", oldest);
        }
        std::string setAside, damaged;
        for (const DueRequest& r : status.setAside)
            setAside += (setAside.empty() ? "" : ", ") + std::to_string(r.record);
        for (const std::string& d : status.damaged)
            damaged += (damaged.empty() ? "" : ", ") + jsonString(d);
        JsonObject serving;
        serving.boolean("serving", status.serving);
        if (status.holder)
            serving.text("holder", status.holder->line);
        if (status.published) {
            const processing::ServingStatus& p = *status.published;
            serving.text("host", p.host)
                .number("pid", static_cast<long>(p.pid))
                .text("program", p.program)
                .text("since", processing::isoUtc(p.started))
                .text("last_pass", processing::isoUtc(p.lastPass))
                .text("last_status", processing::statusText(p.statusCode))
                .number("applied_since_start", static_cast<long>(p.applied));
        }
        out.object("instance", serving);
        std::string text = out.str();
        text.pop_back();  // the arrays the writer has no member for
        text += ", \"set_aside\": [" + setAside + "], \"damaged\": [" + damaged +
                "], \"problems\": [" + problems + "]}";
        std::puts(text.c_str());
        return exitCode;
    }

    std::printf("%-15s %s\n", "Data folder", dataPath.c_str());
    if (status.queueOpened)
        std::printf("%-15s %ld request(s): %ld due, %ld not yet due\n", "Queue", status.queued,
                    status.due, status.notDue);
    if (status.oldestDue)
        std::printf("%-15s %s, due for at least %s (since %s)\n", "Oldest due",
                    requestText(*status.oldestDue).c_str(), duration(oldestAge).c_str(),
                    processing::isoUtc(status.oldestDue->dueSince).c_str());
    for (const DueRequest& r : status.setAside)
        std::printf(
            "%-15s %s: look at the card, then cardq resolve %s %ld --applied or "
            "--not-applied\n",
            "Set aside", requestText(r).c_str(), dir.c_str(), r.record);
    for (const std::string& d : status.damaged)
        std::printf("%-15s %s (cardq damaged %s)\n", "Damaged copy", d.c_str(), dir.c_str());
    if (status.holder) {
        const processing::ServingInstance& h = *status.holder;
        if (h.pid != 0)
            std::printf("%-15s %s, pid %ld on %s, since %s\n", "Serving", h.program.c_str(), h.pid,
                        h.host.c_str(), h.since.c_str());
        else
            std::printf("%-15s an instance holds the folder (it names no holder yet)\n",
                        "Serving");
    }
    if (status.published) {
        const processing::ServingStatus& p = *status.published;
        // With a holder, who serves is said above, from the hold itself.
        if (!status.holder) {
            if (status.serving)
                std::printf("%-15s %s, pid %lld on %s, since %s\n", "Serving", p.program.c_str(),
                            static_cast<long long>(p.pid), p.host.c_str(),
                            processing::isoUtc(p.started).c_str());
            else if (p.stopped != 0)
                std::printf("%-15s none: the last, %s (pid %lld on %s), stopped at %s\n",
                            "Serving", p.program.c_str(), static_cast<long long>(p.pid),
                            p.host.c_str(), processing::isoUtc(p.stopped).c_str());
            else
                std::printf(
                    "%-15s none has published a pass for %s (the last: %s, pid %lld on %s: "
                    "ended, or stuck in a pass)\n",
                    "Serving", duration(now - p.lastPass).c_str(), p.program.c_str(),
                    static_cast<long long>(p.pid), p.host.c_str());
        }
        std::printf("%-15s %s: %s (%lld applied since its start)\n", "Last pass",
                    processing::isoUtc(p.lastPass).c_str(),
                    std::string(processing::statusText(p.statusCode)).c_str(),
                    static_cast<long long>(p.applied));
    } else if (!status.holder) {
        std::printf("%-15s no instance publishes its passes in this folder\n", "Serving");
    }
    std::printf("%-15s %s\n", "Health", health);
    for (const auto* list : {&status.broken, &status.attention})
        for (const std::string& p : *list) std::printf("%-15s %s\n", "", p.c_str());
    return exitCode;
}

}  // namespace cardq
