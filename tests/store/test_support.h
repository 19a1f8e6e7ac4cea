// Helpers for the store tests (besides temp_dir.h): fixture copies, small tables made on the
// spot, a context whose error boxes are captured, and the independent Python readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/kit.h"
#include "temp_dir.h"

namespace testing_support {

std::filesystem::path sharedDir();
// Copies fixture set `set` (small, vfp, large) into dir, writable. False when the shared folder
// is missing (the caller skips).
bool copyFixtureSet(const std::string& set, const std::filesystem::path& dir);
// Writes a table file's code page mark (byte 29 of its header), as a program of that code page
// marks the tables it creates.
void setCodePageMark(const std::filesystem::path& table, std::uint8_t mark);

struct FieldSpec {
    std::string name;
    char type;
    unsigned length;
    unsigned decimals = 0;
};
// Writes a new empty table file (no index) with the given fields; returns its path.
std::filesystem::path makeTable(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<FieldSpec>& fields,
                                store::TableVariant variant = store::TableVariant::Classic,
                                std::uint8_t tableFlags = 0);

// A context set up as the utility sets it up, with a short lock delay and captured boxes.
struct Context {
    Context(int lockTries = 4, int lockDelayHundredths = 1);
    store::Code4 code;
    std::vector<std::string> boxes;
};

// Runs /usr/bin/python3 with a script; returns its standard output, or nullopt-like empty
// with ok = false on failure.
struct PythonResult {
    bool ok = false;
    std::string output;
};
PythonResult runPython(const std::string& script);
bool pythonHas(const std::string& module);

}  // namespace testing_support
