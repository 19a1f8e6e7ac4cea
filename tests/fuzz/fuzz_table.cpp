// Table reader under arbitrary bytes: the header checks, then every record and field read
// through the kit. Nothing may crash, hang or read outside its buffers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "store/format/dbf_header.h"
#include "store/kit/data4.h"
#include "store/kit.h"

// Checks the header in memory first; only input that passes is written to a file, opened through
// the store, walked record by record and closed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
    store::TableSchema schema;
    std::string reason;
    if (!store::parseTableHeader(bytes, static_cast<std::int64_t>(size), &schema, &reason))
        return 0;

    // The process id keeps parallel fuzzing processes off each other's file. Within one process
    // the path is built once, and "wb" empties the file before each input is written.
    static const std::string path = "/dev/shm/cq-fuzz-table-" + std::to_string(::getpid()) + ".dbf";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = false;
    code.autoOpen = false;
    code.lockTries = 1;
    store::Data4* t = store::d4open(code, path);
    if (!t) return 0;
    int records = 0;
    // The walk ends at the first nonzero return or after 1000 records, so a header that claims a
    // huge record count cannot hold up the run on one input.
    for (int r = store::d4top(t); r == 0 && records < 1000; r = store::d4skip(t), ++records) {
        for (store::Field4& field : t->fields()) {
            store::f4str(&field);
            const char type = field.info->type;
            if (type == 'L') store::f4true(&field);
            if (type == 'N' || type == 'F' || type == 'I' || type == 'B' || type == 'Y' ||
                type == 'D') {
                store::f4double(&field);
                store::f4long(&field);
            }
        }
        store::d4deleted(t);
    }
    store::d4close(t);
    return 0;
}
