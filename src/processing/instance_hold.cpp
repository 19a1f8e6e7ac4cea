#include "processing/instance_hold.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "store/date4.h"

namespace processing {

namespace {

constexpr std::uint64_t kHoldByte = 0;
constexpr long kUnixEpochDay = 2440588;  // the Julian day number of 1970-01-01

// "2027-01-02T12:57:29Z" for seconds since the epoch.
std::string isoUtc(std::int64_t seconds) {
    const long day = kUnixEpochDay + static_cast<long>(seconds / 86400);
    const long inDay = static_cast<long>(seconds % 86400);
    int year = 0, month = 0, dayOfMonth = 0;
    store::ymdFromDay(day, &year, &month, &dayOfMonth);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02ld:%02ld:%02ldZ", year, month, dayOfMonth,
                  inDay / 3600, inDay / 60 % 60, inDay % 60);
    return text;
}

}  // namespace

std::filesystem::path instanceHoldFile(std::string_view dataPath) {
    // Beside the queue file the kit opens for that folder, whatever the folder text looks like;
    // named "cardquil.lck" in lower case unless one in another case is there.
    return platform::companionFile(
        platform::resolveTableFile(std::string(dataPath) + "cardquil", "dbf"), "lck");
}

std::string holderLine(std::string_view program) {
    return "host=" + platform::hostName() + " pid=" + std::to_string(platform::processId()) +
           " program=" + std::string(program) + " since=" + isoUtc(platform::wallSeconds()) + "\n";
}

ServingInstance parseHolderLine(std::string_view line) {
    ServingInstance out;
    out.line = std::string(line.substr(0, line.find_first_of("\r\n")));
    // host=H pid=P program=N since=S, in this order (a program's name may hold a space).
    const std::string_view text = out.line;
    const std::size_t pid = text.find(" pid=");
    const std::size_t program = text.find(" program=", pid == text.npos ? 0 : pid);
    const std::size_t since = text.rfind(" since=");
    if (text.substr(0, 5) != "host=" || pid == text.npos || program == text.npos ||
        since == text.npos || since < program)
        return out;
    out.host = std::string(text.substr(5, pid - 5));
    out.pid =
        std::strtol(std::string(text.substr(pid + 5, program - pid - 5)).c_str(), nullptr, 10);
    out.program = std::string(text.substr(program + 9, since - program - 9));
    out.since = std::string(text.substr(since + 7));
    return out;
}

InstanceHold InstanceHold::tryAcquire(std::string_view dataPath, std::string_view program) {
    InstanceHold hold;
    hold.dataPath_ = std::string(dataPath);
    const std::filesystem::path file = instanceHoldFile(dataPath);
    platform::LockFileResult result = platform::LockFileResult::Failed;
    std::string why;
    hold.lock_ = platform::LockFile::tryLock(file, kHoldByte, &result, &why);
    switch (result) {
        case platform::LockFileResult::Held:
            hold.result_ = Result::Held;
            // Only information: a line that cannot be written leaves the hold as good.
            hold.lock_.replaceText(holderLine(program));
            break;
        case platform::LockFileResult::HeldElsewhere:
            hold.result_ = Result::HeldElsewhere;
            break;
        case platform::LockFileResult::Refused:
            hold.result_ = servingInstance(dataPath) ? Result::HeldElsewhere : Result::Unguarded;
            hold.failure_ = file.string() + ": " + why;
            break;
        case platform::LockFileResult::Failed:
            hold.result_ = Result::Failed;
            hold.failure_ = file.string() + ": " + why;
            break;
    }
    return hold;
}

void InstanceHold::release() {
    lock_.release();
    result_ = Result::None;
}

std::optional<ServingInstance> servingInstance(std::string_view dataPath) {
    const std::optional<platform::LockFileProbe> probe =
        platform::probeLockFile(instanceHoldFile(dataPath), kHoldByte);
    if (!probe || !probe->locked) return std::nullopt;
    // Where Windows kept the locked byte from the probe, the line is read from the next one
    // on; the byte it missed is the "h" every holder's line begins with.
    const std::string line = probe->textOffset == 1 ? "h" + probe->text : probe->text;
    return parseHolderLine(line);
}

}  // namespace processing
