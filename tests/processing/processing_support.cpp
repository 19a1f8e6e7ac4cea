#include "processing_support.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "platform/os/file.h"
#include "store/date4.h"
#include "store/kit/data4.h"

namespace processing_testing {

long day(int year, int month, int dayOfMonth) {
    return store::dayFromYmd(year, month, dayOfMonth);
}

namespace {
void assignText(store::Data4* table, const std::string& name, const std::string& text) {
    store::Field4* field = store::d4field(table, name);
    if (!field) throw std::runtime_error("no field " + name);
    std::string stored = text;
    if (field->info->type == 'N' && stored.size() < field->info->length)
        stored.insert(0, field->info->length - stored.size(), ' ');
    store::f4assign(field, stored);
}
}  // namespace

void appendRequests(const std::filesystem::path& queue, const std::vector<Fields>& requests) {
    testing_support::Context writer;
    store::OpenTable q(store::d4open(writer.code, queue.string()));
    if (!q) throw std::runtime_error("cannot open " + queue.string());
    for (const Fields& fields : requests) {
        if (store::d4appendBlank(q.get()) != 0) throw std::runtime_error("append refused");
        for (const auto& [name, text] : fields) {
            if (name != "_deleted")
                assignText(q.get(), name, text);
            else if (text == "*")
                store::d4delete(q.get());
        }
        store::d4unlock(q.get());
    }
    if (!writer.boxes.empty()) throw std::runtime_error(writer.boxes.front());
}

void appendRequest(const std::filesystem::path& queue, const Fields& fields) {
    appendRequests(queue, {fields});
}

std::filesystem::path makeQueue(const std::filesystem::path& dir) {
    return testing_support::makeTable(dir, "cardquil",
                                      {{"COMMAND", 'C', 1},
                                       {"STRT_DATE", 'D', 8},
                                       {"CARD_NO", 'N', 10},
                                       {"CARD_TYPE", 'N', 4},
                                       {"GROUP_NO", 'N', 4},
                                       {"ADD_VALUE", 'N', 6},
                                       {"DESC", 'C', 30}});
}

namespace {
std::string trim(std::string text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}
}  // namespace

namespace {
Fields currentFields(store::Data4* t) {
    Fields out;
    out["_deleted"] = std::string(1, store::d4deleted(t) ? '*' : ' ');
    for (const store::FieldInfo& f : t->schema().fields)
        out[f.name] = trim(store::f4str(store::d4field(t, f.name)));
    return out;
}
}  // namespace

Fields readRecord(const std::filesystem::path& table, long recordNumber) {
    testing_support::Context reader;
    reader.code.autoOpen = false;
    store::OpenTable t(store::d4open(reader.code, table.string()));
    if (!t) return {};
    int r = store::d4top(t.get());
    for (long n = 1; r == 0 && n < recordNumber; ++n) r = store::d4skip(t.get(), 1);
    return r == 0 ? currentFields(t.get()) : Fields{};
}

std::vector<Fields> readAllRecords(const std::filesystem::path& table) {
    testing_support::Context reader;
    reader.code.autoOpen = false;
    store::OpenTable t(store::d4open(reader.code, table.string()));
    std::vector<Fields> out;
    if (!t) return out;
    for (int r = store::d4top(t.get()); r == 0; r = store::d4skip(t.get(), 1))
        out.push_back(currentFields(t.get()));
    return out;
}

long recordCount(const std::filesystem::path& table) {
    testing_support::Context reader;
    reader.code.autoOpen = false;
    store::OpenTable t(store::d4open(reader.code, table.string()));
    return t ? store::d4recCount(t.get()) : -1;
}

long findCard(const std::filesystem::path& card, double number) {
    testing_support::Context reader;
    store::OpenTable t(store::d4open(reader.code, card.string()));
    if (!t) return 0;
    store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
    return store::d4seekDouble(t.get(), number) == 0 ? store::d4recNo(t.get()) : 0;
}

void changeCard(const std::filesystem::path& card, double number, const Fields& fields) {
    testing_support::Context writer;
    store::OpenTable t(store::d4open(writer.code, card.string()));
    if (!t) throw std::runtime_error("cannot open " + card.string());
    store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
    if (store::d4seekDouble(t.get(), number) != 0) throw std::runtime_error("no such card");
    if (store::d4lock(t.get(), store::d4recNo(t.get())) != 0) throw std::runtime_error("locked");
    for (const auto& [name, text] : fields) assignText(t.get(), name, text);
    store::d4unlock(t.get());
    if (!writer.boxes.empty()) throw std::runtime_error(writer.boxes.front());
}

void emptyQueue(const std::filesystem::path& queue) {
    testing_support::Context writer;
    store::OpenTable q(store::d4open(writer.code, queue.string()));
    if (!q) throw std::runtime_error("cannot open " + queue.string());
    for (int r = store::d4top(q.get()); r == 0; r = store::d4skip(q.get(), 1))
        store::d4delete(q.get());
    store::d4pack(q.get());
}

#ifdef _WIN32
OtherProcessLock::OtherProcessLock(const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t length)
    : offset_(offset), length_(length) {
    holder_ = platform::File::open(path, platform::OpenMode::ReadWrite, nullptr);
    held_ = holder_.isOpen() && holder_.lock(offset, length) == platform::LockOutcome::Granted;
}

void OtherProcessLock::release() {
    if (held_) holder_.unlock(offset_, length_);
    holder_.close();
    held_ = false;
}
#else
OtherProcessLock::OtherProcessLock(const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t length) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        platform::File f = platform::File::open(path, platform::OpenMode::ReadWrite, nullptr);
        const char ok = f.lock(offset, length) == platform::LockOutcome::Granted ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char ok = 0;
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    held_ = ok == 1;
}

void OtherProcessLock::release() {
    if (pid_ <= 0) return;
    ::close(releaseFd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
}

#endif

OtherProcessLock::~OtherProcessLock() {
    release();
}

std::uint64_t recordLockOffset(const std::filesystem::path& table, std::uint32_t recordNumber) {
    testing_support::Context reader;
    reader.code.autoOpen = false;
    store::OpenTable t(store::d4open(reader.code, table.string()));
    return t ? store::lockpos::record(t.get()->schema(), recordNumber) : 0;
}

}  // namespace processing_testing
