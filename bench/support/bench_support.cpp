/*
 * Builds card table folders for the benchmark programs, fills queue tables in bulk and reads
 * counters from the kernel. templateFolder creates the tables through the kit, writes the card
 * records as raw blocks and has d4reindex build the tags; copyFolder then gives a benchmark its
 * own copy to change. Card and queue records both take their field offsets from layoutOf and are
 * filled in by RecordWriter. Set-up errors are thrown as std::runtime_error, while the kernel
 * readings report failure through their values. templateFolder keeps its cache in function-local
 * statics without a lock, so calls to it must not overlap.
 */
#include "bench_support.h"

#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "processing/table_layouts.h"
#include "store/format/dbf_header.h"
#include "store/kit.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

fs::path scratchRoot() {
    // An empty variable counts as unset; an empty root would put the scratch folders in the
    // current directory.
    if (const char* root = std::getenv("CQ_BENCH_TMP"); root && *root) return root;
    return fs::temp_directory_path();
}

// Does not return, and callers rely on that: RecordWriter::field uses its index straight after the
// check.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("bench set-up: " + what);
}

// The fields of a table as the header builder lays them out (offsets and lengths filled in).
store::TableSchema layoutOf(std::vector<store::FieldInfo> fields, std::string* header) {
    store::TableSchema schema;
    schema.fields = std::move(fields);
    const platform::LocalDate today = platform::localToday();
    // The table header keeps the year as one byte counted from 1900, so 2026 is stored as 126.
    schema.updateYear = static_cast<std::uint8_t>(today.year - 1900);
    schema.updateMonth = static_cast<std::uint8_t>(today.month);
    schema.updateDay = static_cast<std::uint8_t>(today.day);
    *header = store::buildTableHeader(&schema);
    return schema;
}

// Writes field values into one record of a table laid out by `schema`.
class RecordWriter {
  public:
    // Keeps a reference, so the schema must outlive the writer. start must come before text and
    // number for each record, since they write through the pointer it sets, and the buffer must
    // have room for recordLength bytes.
    explicit RecordWriter(const store::TableSchema& schema) : schema_(schema) {}
    void start(char* record, char deletionFlag) {
        record_ = record;
        // Blanking the whole record first means that a field not written later reads as empty.
        // Byte 0 is the deletion flag, '*' for deleted and a blank for live, so it is set after
        // the fill.
        std::memset(record_, ' ', schema_.recordLength);
        record_[0] = deletionFlag;
    }
    void text(const char* name, std::string_view value) {
        const store::FieldInfo& f = field(name);
        // Text is left-aligned and cut at the field's length. A shorter value leaves the rest as
        // start blanked it, so writing a field twice could leave the tail of the longer text.
        std::memcpy(record_ + f.offset, value.data(),
                    std::min<std::size_t>(value.size(), f.length));
    }
    void number(const char* name, long value) {
        const store::FieldInfo& f = field(name);
        const std::string digits = std::to_string(value);
        // A number that does not fit is an error, not cut like text, because losing digits would
        // store another number. A minus sign takes a place too.
        if (digits.size() > f.length) fail(std::string("value too wide for ") + name);
        // Right-aligned: in a field of length 6, 1082 goes to offset + 2 and the two blanks before
        // it stay.
        std::memcpy(record_ + f.offset + f.length - digits.size(), digits.data(), digits.size());
    }

  private:
    const store::FieldInfo& field(const char* name) {
        const int i = schema_.findField(name);
        if (i < 0) fail(std::string("no field ") + name);
        return schema_.fields[static_cast<std::size_t>(i)];
    }
    const store::TableSchema& schema_;
    char* record_ = nullptr;
};

// Gives the CCYYMMDD form that date fields hold, month and day padded with zeros: 2027, 1, 31
// becomes "20270131".
std::string dateText(int year, int month, int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
    return text;
}

// Surnames with many duplicates, as a real card holder list has.
std::string lastName(long i) {
    static const char* const kFirst[] = {"Ab", "Bar", "Cor", "Dal", "Ev",  "Fen", "Gar", "Hol",
                                         "Ir", "Jan", "Kel", "Lom", "Mar", "Nor", "Ost", "Pel",
                                         "Qu", "Ros", "Sel", "Tor", "Ul",  "Var", "Wes", "Yor"};
    static const char* const kSecond[] = {"bright", "croft", "dale",  "field", "gate", "holm",
                                          "ley",    "mont",  "ner",   "ridge", "son",  "stone",
                                          "ton",    "wood",  "worth", "by",    "ford", "well"};
    // The two indexes give 24 * 18 = 432 different names before they repeat. For i = 25 both are
    // 1, which makes "Barcroft". i must not be negative, as the remainder would then index outside
    // the tables.
    const auto a = static_cast<std::size_t>(i % 24);
    const auto b = static_cast<std::size_t>((i / 24) % 18);
    return std::string(kFirst[a]) + kSecond[b];
}

std::string firstName(long i) {
    static const char* const kNames[] = {"Ada",  "Ben",  "Cleo", "Dara", "Eli",  "Fay",
                                         "Gus",  "Hana", "Ivo",  "Jude", "Kai",  "Lena",
                                         "Milo", "Nia",  "Otto", "Pia",  "Remy", "Sana"};
    return kNames[static_cast<std::size_t>(i % 18)];
}

// Creates the three tables and fills only the card types; the queue and the card table stay empty.
// The card table's tags depend on the tag set, while the other layouts are the same for each
// template.
void createEmptyFolder(const fs::path& folder, TagSet tags) {
    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = true;
    if (store::createTable(code, tableName(folder, "cardquil"), processing::queueFields(), {}) !=
            0 ||
        store::createTable(code, tableName(folder, "card"), processing::cardFields(),
                           cardTags(tags)) != 0 ||
        store::createTable(code, tableName(folder, "cardtype"), processing::cardTypeFields(),
                           processing::cardTypeTags()) != 0)
        fail("cannot create the tables in " + folder.string());
    // Declared after `code`, so it is destroyed before the Code4 it was opened with.
    store::OpenTable types(store::d4open(code, tableName(folder, "cardtype")));
    if (!types) fail("cannot open the card type table");
    for (const processing::CardType& type : processing::standardCardTypes()) {
        if (store::d4appendBlank(types.get()) != 0) fail("cannot append a card type");
        store::f4assignInt(store::d4field(types.get(), "card_type"), type.number);
        store::f4assign(store::d4field(types.get(), "desc"), type.description);
        store::f4assign(store::d4field(types.get(), "monthly"), type.monthly ? "T" : "F");
        store::f4assign(store::d4field(types.get(), "debit_flag"), type.debit ? "T" : "F");
        store::f4assign(store::d4field(types.get(), "global_exp"), type.globalExpiry ? "T" : "F");
    }
}

// Writes the card records in large blocks after the header createTable wrote, raises the
// count, then builds every tag in one bulk rebuild: a million kit appends would take minutes.
void fillCards(const fs::path& folder, int cards) {
    std::string header;
    // Only the offsets and the record length are needed here, as createTable has already written
    // the file's header. Both start from cardFields(), which keeps the raw records in step with
    // that header.
    const store::TableSchema schema = layoutOf(processing::cardFields(), &header);
    platform::Error error;
    platform::File file =
        platform::File::open(folder / "card.dbf", platform::OpenMode::ReadWrite, &error);
    if (!file.isOpen()) fail("cannot open card.dbf");
    char lengthBytes[2];
    // Bytes 8 and 9 of the header hold its length, low byte first, and the records begin at that
    // offset.
    file.readAt(8, lengthBytes);
    const std::uint16_t headerLength = store::readLe16(lengthBytes);

    constexpr long kBlock = 4096;
    std::vector<char> block(static_cast<std::size_t>(kBlock) * schema.recordLength);
    RecordWriter w(schema);
    for (long first = 1; first <= cards; first += kBlock) {
        // The last block may be short: 1,000,000 cards make 244 full blocks and one of 576
        // records.
        const long n = std::min<long>(kBlock, cards - first + 1);
        for (long k = 0; k < n; ++k) {
            const long i = first + k;
            const int type = static_cast<int>(1 + (i - 1) % 6);
            // Every eleventh record is marked deleted, which is 90 of 1,000. They keep their card
            // numbers and are counted as records like the others.
            w.start(block.data() + static_cast<std::size_t>(k) * schema.recordLength,
                    i % 11 == 0 ? '*' : ' ');
            w.number("CARD_NO", cardNumber(i, cards));
            w.number("CARD_TYPE", type);
            w.number("GROUP_NO", 1 + i % 30);
            // The day stays within 1 to 28, so the date is valid in any month. Card 1 gets
            // "20210202".
            w.text("STRT_DATE",
                   dateText(2020 + static_cast<int>(i % 5), 1 + static_cast<int>(i % 12),
                            1 + static_cast<int>(i % 28)));
            w.number("STRT_TIME", 0);
            // Every seventh card keeps a blank expiry date. The others fall in 2026 to 2028: card
            // 100 gets year 2026 + 1, month 1 + 14 % 12 and day 1 + 33 % 28, which is "20270306".
            if (i % 7 != 0)
                w.text("EXP_IRY",
                       dateText(2026 + static_cast<int>(i % 3), 1 + static_cast<int>(i / 7 % 12),
                                1 + static_cast<int>(i / 3 % 28)));
            w.number("EXP_TIME", 2359);
            // Types 1 and 5 get 10 to 59, the other types 0.
            w.number("DEBIT_LEFT", type == 1 || type == 5 ? 10 + i % 50 : 0);
            w.text("DESC", "Card " + std::to_string(cardNumber(i, cards)));
            // Multiplying by 31 gives neighbouring records different surnames, so file order and
            // name order differ; card 1 gets "Holcroft". First names change every fifth record.
            w.text("LAST_NAME", lastName(i * 31 + i / 97));
            w.text("FIRST_NAME", firstName(i / 5));
            w.text("STR_EET", std::to_string(1 + i % 200) + " Station Road");
            w.text("CIT_Y", i % 3 == 0 ? "Northbridge" : "Eastholm");
            w.text("POST_CODE", std::to_string(10000 + i % 89999));
        }
        // Records count from 1, so block `first` starts first - 1 records after the header. The
        // cast comes before the multiplication to make it 64 bits wide.
        const std::uint64_t at =
            headerLength + static_cast<std::uint64_t>(first - 1) * schema.recordLength;
        if (!file.writeAt(at, std::span<const char>(
                                  block.data(), static_cast<std::size_t>(n) * schema.recordLength)))
            fail("cannot write card records");
    }
    // The byte 0x1A ends a table file after its last record. The record count is written after it,
    // and only if that write succeeded, so a fill that stops early leaves the header without the
    // new count.
    const char end = '\x1A';
    char count[4];
    store::writeLe32(count, static_cast<std::uint32_t>(cards));
    if (!file.writeAt(headerLength + static_cast<std::uint64_t>(cards) * schema.recordLength,
                      std::span(&end, 1)) ||
        !file.writeAt(store::kRecordCountOffset, count))
        fail("cannot finish card.dbf");
    file.close();

    store::Code4 code;
    store::code4init(code);
    store::OpenTable card(store::d4open(code, tableName(folder, "card")));
    // The raw writes did not touch the index, so the tags only get entries for these records here.
    if (!card || store::d4reindex(card.get()) != 0) fail("cannot index the card table");
}

}  // namespace

// The text becomes part of the template folder's name, so changing it means that folders kept from
// earlier runs are no longer found.
const char* tagSetName(TagSet tags) {
    return tags == TagSet::CardNumber ? "1tag" : "8tags";
}

std::vector<store::TagSpec> cardTags(TagSet tags) {
    // In the second list the third text is a filter: LIVE has entries only for records not marked
    // deleted.
    if (tags == TagSet::CardNumber) return {{"card_no", "CARD_NO"}};
    // The tags of the fixtures' card table, expressions as stored there.
    return {
        {"CARD_NO", "CARD_NO"},
        {"NAME", "Upper( LAST_NAME + FIRST_NAME )"},
        {"EXPIRY", "DToS( EXP_IRY ) + Str( CARD_NO, 10 )"},
        {"TYPE", "CARD_TYPE"},
        {"LIVE", "CARD_NO", "! Deleted()"},
        {"GROUPD", "GROUP_NO", "", false, true},
        {"UNAME", "LAST_NAME", "", true, false},
        {"START", "STRT_DATE"},
    };
}

ScratchDir::ScratchDir(const std::string& label) {
    // mkdtemp replaces the six X in place, so it needs a writable string of its own. If it fails,
    // the constructor throws and the destructor does not run, as there is no folder to remove.
    std::string pattern = (scratchRoot() / ("cq-bench-" + label + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a folder under " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

long cardNumber(long record, long cards) {
    // 7919 is prime, so this is a permutation whenever it does not divide `cards`.
    return 1001 + ((record - 1) * 7919) % cards;
}

std::string tableName(const fs::path& folder, const char* base) {
    return (folder / base).string();
}

const fs::path& templateFolder(int cards, TagSet tags) {
    static std::unique_ptr<ScratchDir> ownRoot;
    // The function returns references into this map. They stay valid when later templates are
    // added, because a std::map does not move its elements.
    static std::map<std::pair<int, TagSet>, fs::path> built;
    const auto key = std::make_pair(cards, tags);
    if (const auto it = built.find(key); it != built.end()) return it->second;

    fs::path root;
    if (const char* data = std::getenv("CQ_BENCH_DATA"); data && *data) {
        root = data;
    } else {
        if (!ownRoot) ownRoot = std::make_unique<ScratchDir>("templates");
        root = ownRoot->path();
    }
    // The name carries only the count and the tag set, as in "cards-1000-8tags". A change to
    // fillCards or cardTags does not show in it, so a folder kept under CQ_BENCH_DATA stays in use
    // until it is deleted.
    const fs::path folder = root / ("cards-" + std::to_string(cards) + "-" + tagSetName(tags));
    // A folder is complete once its marker exists; a half-built one is built again.
    if (!fs::exists(folder / "complete")) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        createEmptyFolder(folder, tags);
        fillCards(folder, cards);
        // Written last, after any step that could throw, so the marker stands only in a folder
        // whose tables were filled and indexed.
        std::ofstream(folder / "complete") << cards << " cards\n";
    }
    return built.emplace(key, folder).first->second;
}

// The copies are forced to the disk before the caller measures anything: a table an
// installation has used for a while has no dirty pages in the cache, and a fresh copy's would
// make the first sync of a measured pass write the whole file (about 60 ms for the 300 MB of a
// million cards, on this virtual disk).
void copyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        // The marker belongs to the template and is not part of the data folder a benchmark works
        // on.
        if (entry.path().filename() == "complete") continue;
        const fs::path copy = to / entry.path().filename();
        fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
        platform::File file = platform::File::open(copy, platform::OpenMode::ReadWrite, nullptr);
        if (!file.isOpen() || !file.sync()) fail("cannot force " + copy.string() + " to the disk");
    }
}

std::vector<Request> requestMix(int count, long cards, unsigned seed) {
    // All draws come from this one engine, so the same arguments give the same requests. A draw
    // added or removed anywhere below shifts all that follow it.
    std::mt19937 random(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    static const char kLetters[] = "AAAAAACCCDDIIIIIaxZ";
    static const char* const kIncrementTargets[] = {"debit_left", "Group_No", "strt_time",
                                                    "no_field"};
    std::vector<Request> requests;
    requests.reserve(static_cast<std::size_t>(count));
    for (int serial = 0; serial < count; ++serial) {
        Request r;
        r.command = kLetters[pick(sizeof kLetters - 1)];
        // The second draw happens only for A and C, and one in twenty of those gets a number no
        // template card has.
        const bool newCard = (r.command == 'A' || r.command == 'C') && pick(20) == 0;
        // New numbers start above the template's range. The seed sets them 100,000 apart, so mixes
        // of different seeds below 1,000 do not share them while count is at most 100,000. With
        // 1,000 cards, seed 3 and serial 7 the number is 302,008.
        r.cardNo =
            newCard
                ? 1001 + cards + static_cast<long>(seed % 1000) * 100000 + serial
                : cardNumber(1 + static_cast<long>(random() % static_cast<unsigned>(cards)), cards);
        r.cardType = 1 + static_cast<int>(pick(6));
        if (r.command == 'I') {
            // An increment carries the name of the target field in desc and an amount from -10 to
            // 30 in addValue.
            r.desc = kIncrementTargets[pick(4)];
            r.addValue = std::to_string(static_cast<int>(pick(41)) - 10);
        } else if (r.command == 'A' || r.command == 'C') {
            r.group = 1 + static_cast<int>(pick(30));
            // Of the ten values, 0 to 2 leave addValue empty, 3 gives the large "12345" and 4 to 9
            // give 1 to 44.
            const unsigned value = pick(10);
            if (value == 3) {
                r.addValue = "12345";
            } else if (value > 3) {
                r.addValue = std::to_string(1 + pick(44));
            }
            if (pick(3) == 0) r.expiry = "20270131";
            if (pick(4) == 0) r.lastName = lastName(serial);
            r.desc = "Request " + std::to_string(serial);
        }
        requests.push_back(std::move(r));
    }
    return requests;
}

// Builds the whole file in memory, header first, and replaces the old queue table in one write.
// The requests take the records in their order, request i becoming record i + 1.
void writeQueue(const fs::path& folder, const std::vector<Request>& requests, int deletedEvery) {
    std::string bytes;
    store::TableSchema schema = layoutOf(processing::queueFields(), &bytes);
    store::writeLe32(bytes.data() + store::kRecordCountOffset,
                     static_cast<std::uint32_t>(requests.size()));
    const std::size_t headerLength = bytes.size();
    // Grown to full size before any record pointer is taken, as a later resize could move the
    // buffer under the writer.
    bytes.resize(headerLength + requests.size() * schema.recordLength);
    RecordWriter w(schema);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        // With deletedEvery = 3, records 3, 6, 9 and so on are marked. The test for > 0 comes
        // first, so that zero is not used as a divisor.
        const bool deleted =
            deletedEvery > 0 && (i + 1) % static_cast<std::size_t>(deletedEvery) == 0;
        w.start(bytes.data() + headerLength + i * schema.recordLength, deleted ? '*' : ' ');
        w.text("COMMAND", std::string(1, r.command));
        w.number("CARD_NO", r.cardNo);
        // A zero type or group means that the request does not carry the field, which then stays
        // blank and is not written as 0.
        if (r.cardType) w.number("CARD_TYPE", r.cardType);
        if (r.group) w.number("GROUP_NO", r.group);
        if (!r.addValue.empty()) w.number("ADD_VALUE", std::stol(r.addValue));
        w.text("DESC", r.desc);
        w.text("EXP_IRY", r.expiry);
        w.text("LAST_NAME", r.lastName);
    }
    bytes.push_back('\x1A');
    const fs::path path = folder / "cardquil.dbf";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

SyscallCounter::SyscallCounter() {
    long id = -1;
    // The tracepoint's id differs between kernels, so it is read from the tracing file system,
    // which may be mounted at either place.
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        if (in >> id) break;
        // A failed extraction can leave 0 in id, which would pass the check below as a valid id.
        id = -1;
    }
    if (id < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    attr.sample_period = 0;
    // This thread only, on any processor.
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

SyscallCounter::~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t SyscallCounter::count() const {
    if (fd_ < 0) return 0;
    std::uint64_t value = 0;
    // Without extra read formats the kernel returns a single 64-bit value; a short or failed read
    // counts as 0.
    if (::read(fd_, &value, sizeof value) != sizeof value) return 0;
    return value;
}

std::uint64_t SyscallCounter::since(std::uint64_t earlier) const {
    // A reading is itself a system call, counted in the reading it returns: leave this one out.
    const std::uint64_t now = count();
    // After a reading of 100 and three further calls, this reading returns 104, and 104 - 100 - 1
    // = 3. The comparison keeps a failed reading of 0 from wrapping round to a huge number.
    return now > earlier ? now - earlier - 1 : 0;
}

// The kernel's totals cover the whole process, all threads included, so callers take two readings
// and subtract. If the file cannot be read, both members stay 0.
BytesMoved bytesMoved() {
    BytesMoved moved;
    std::ifstream in("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value) {
        if (name == "rchar:") moved.read = value;
        if (name == "wchar:") moved.written = value;
    }
    return moved;
}

long peakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // stol skips the blanks after the label and stops at the unit, so a line with "5124 kB"
        // gives 5124. The value is a high-water mark and does not fall when memory is released; -1
        // means that the line was not found.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace bench
