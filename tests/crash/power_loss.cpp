#include "power_loss.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "platform/os/file.h"
#include "platform/os/file_hooks.h"

namespace crash::power {

namespace fs = std::filesystem;
using Kind = platform::FileChange::Kind;

namespace {

constexpr std::uint64_t kSector = 512;

struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;  // a truncate: the new length
    std::vector<char> data;
};

struct Inode {
    std::vector<char> durable;    // what the disk holds surely: as of the last sync
    std::vector<Change> pending;  // since then, in order
};

void apply(std::vector<char>& bytes, const Change& c, std::size_t keep) {
    if (c.truncate) {
        bytes.resize(static_cast<std::size_t>(c.offset));
        return;
    }
    const std::size_t end = static_cast<std::size_t>(c.offset) + keep;
    if (bytes.size() < end) bytes.resize(end);
    std::copy_n(c.data.begin(), keep, bytes.begin() + static_cast<long>(c.offset));
}

struct Record {
    Kind kind{};
    std::int64_t handle = -1;
    std::string path;
    std::uint64_t offset = 0;
    std::vector<char> data;
};

bool readRecord(std::istream& in, Record* r) {
    std::uint8_t kind = 0;
    std::uint32_t pathLength = 0, dataLength = 0;
    if (!in.read(reinterpret_cast<char*>(&kind), 1)) return false;
    in.read(reinterpret_cast<char*>(&r->handle), 8);
    in.read(reinterpret_cast<char*>(&pathLength), 4);
    r->path.assign(pathLength, '\0');
    in.read(r->path.data(), pathLength);
    in.read(reinterpret_cast<char*>(&r->offset), 8);
    in.read(reinterpret_cast<char*>(&dataLength), 4);
    r->data.resize(dataLength);
    in.read(r->data.data(), dataLength);
    r->kind = static_cast<Kind>(kind);
    return static_cast<bool>(in);
}

}  // namespace

Snapshot take(const fs::path& folder) {
    Snapshot out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] =
            std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

Outcome cutPower(const fs::path& folder, const Snapshot& before, const std::string& traceFile,
                 unsigned seed) {
    Outcome outcome;
    std::vector<Inode> inodes;
    std::map<std::string, std::size_t> names, durableNames;
    std::map<std::int64_t, std::size_t> handles;
    const fs::path base = folder.lexically_normal();
    for (const auto& [name, bytes] : before) {
        inodes.push_back({bytes, {}});
        names[(base / name).string()] = durableNames[(base / name).string()] = inodes.size() - 1;
    }
    auto inodeOf = [&](const std::string& path) {
        auto it = names.find(path);
        if (it != names.end()) return it->second;
        inodes.emplace_back();
        return names[path] = inodes.size() - 1;
    };

    std::ifstream in(traceFile, std::ios::binary);
    Record r;
    std::set<std::int64_t> outside;  // handles of files opened outside the folder
    auto wroteOutside = [&](const std::string& what) {
        if (outcome.error.empty()) outcome.error = "the run wrote outside its data folder: " + what;
    };
    while (readRecord(in, &r)) {
        // Files outside the folder are not followed; nothing of ours may change one.
        const bool ours = r.path.empty() || fs::path(r.path).parent_path() == base ||
                          (r.kind == Kind::SyncFolder && fs::path(r.path) == base);
        if (!ours) {
            if (r.kind == Kind::Create || r.kind == Kind::CreateTruncated || r.kind == Kind::Remove)
                wroteOutside(r.path);
            if (r.handle >= 0) {
                handles.erase(r.handle);
                outside.insert(r.handle);
            }
            continue;
        }
        if (r.handle >= 0 && (r.kind == Kind::Open || r.kind == Kind::Create ||
                              r.kind == Kind::CreateTruncated))
            outside.erase(r.handle);
        if ((r.kind == Kind::Write || r.kind == Kind::Truncate) && outside.count(r.handle))
            wroteOutside("a file opened outside it");
        auto handled = [&]() -> Inode* {
            auto it = handles.find(r.handle);
            return it == handles.end() ? nullptr : &inodes[it->second];
        };
        switch (r.kind) {
            case Kind::Open:
                if (names.count(r.path)) {
                    handles[r.handle] = names[r.path];
                } else {
                    handles.erase(r.handle);
                }
                break;
            case Kind::Create:
            case Kind::CreateTruncated: {
                const std::size_t inode = inodeOf(r.path);
                if (r.handle >= 0) handles[r.handle] = inode;
                if (r.kind == Kind::CreateTruncated) inodes[inode].pending.push_back({true, 0, {}});
                break;
            }
            case Kind::Write:
                if (Inode* i = handled()) i->pending.push_back({false, r.offset, r.data});
                break;
            case Kind::Truncate:
                if (Inode* i = handled()) i->pending.push_back({true, r.offset, {}});
                break;
            case Kind::Sync:
                if (Inode* i = handled()) {
                    for (const Change& c : i->pending) apply(i->durable, c, c.data.size());
                    i->pending.clear();
                }
                break;
            case Kind::SyncFolder:
                durableNames = names;
                break;
            case Kind::Remove:
                names.erase(r.path);
                break;
        }
    }
    if (!in.eof()) outcome.error = "the power-loss record of " + traceFile + " is cut short";

    // The cut: every name not forced into the folder kept or undone, every change not forced to
    // the disk kept, dropped or torn.
    std::mt19937 random(seed);
    std::map<std::string, std::size_t> final;
    std::vector<std::string> paths;
    for (const auto& [path, inode] : names) paths.push_back(path);
    for (const auto& [path, inode] : durableNames)
        if (!names.count(path)) paths.push_back(path);
    for (const std::string& path : paths) {
        const auto now = names.find(path);
        const auto durable = durableNames.find(path);
        const bool same =
            now != names.end() && durable != durableNames.end() && now->second == durable->second;
        if (same) {
            final[path] = now->second;
            continue;
        }
        const bool keep = random() % 2 == 0;
        (keep ? outcome.namesKept : outcome.namesUndone) += 1;
        const auto chosen = keep ? now : durable;
        if (chosen != (keep ? names.end() : durableNames.end())) final[path] = chosen->second;
    }
    for (auto& [path, index] : final) {
        Inode& inode = inodes[index];
        std::vector<char> bytes = inode.durable;
        for (const Change& c : inode.pending) {
            ++outcome.pending;
            const std::uint64_t firstBoundary = (c.offset / kSector + 1) * kSector;
            const bool tearable = !c.truncate && firstBoundary < c.offset + c.data.size();
            const unsigned choice = random() % (tearable ? 3 : 2);
            if (choice == 1) {
                ++outcome.dropped;
                continue;
            }
            std::size_t keep = c.data.size();
            if (choice == 2) {
                const std::uint64_t boundaries =
                    (c.offset + c.data.size() - 1 - firstBoundary) / kSector + 1;
                const std::uint64_t cut = firstBoundary + (random() % boundaries) * kSector;
                keep = static_cast<std::size_t>(cut - c.offset);
                ++outcome.torn;
            } else {
                ++outcome.kept;
            }
            apply(bytes, c, keep);
        }
        inode.durable = std::move(bytes);
    }

    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) fs::remove(entry.path());
    for (const auto& [path, index] : final) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(inodes[index].durable.data(),
                  static_cast<std::streamsize>(inodes[index].durable.size()));
    }
    return outcome;
}

std::vector<std::string> syncTargets(const std::string& traceFile) {
    std::vector<std::string> targets;
    std::map<std::int64_t, std::string> handles;
    std::ifstream in(traceFile, std::ios::binary);
    Record r;
    while (readRecord(in, &r)) {
        switch (r.kind) {
            case Kind::Open:
            case Kind::Create:
            case Kind::CreateTruncated:
                if (r.handle >= 0) handles[r.handle] = fs::path(r.path).filename().string();
                break;
            case Kind::Sync:
                targets.push_back(handles.count(r.handle) ? handles[r.handle] : "?");
                break;
            case Kind::SyncFolder:
                targets.push_back(r.path + "/");
                break;
            default:
                break;
        }
    }
    return targets;
}

std::set<std::uint64_t> unitBoundaries(const std::vector<std::string>& targets) {
    std::set<std::uint64_t> points;
    auto isCard = [](const std::string& t) {
        return t.rfind("card.", 0) == 0 || t.rfind("CARD.", 0) == 0;
    };
    auto isLog = [](const std::string& t) { return t == "cardquil.cqu" || t == "CARDQUIL.CQU"; };
    auto isQueue = [](const std::string& t) { return t == "cardquil.dbf" || t == "CARDQUIL.DBF"; };
    // After a unit's card sync: the queue forced with its mark (before the next unit's first
    // intent, or at the end of the pass), then the next unit's first intent.
    bool afterCard = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if ((isLog(targets[i]) || isQueue(targets[i])) && afterCard) points.insert(i + 1);
        afterCard = isCard(targets[i]) || (afterCard && !isLog(targets[i]));
    }
    return points;
}

}  // namespace crash::power
