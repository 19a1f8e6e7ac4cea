// Field operations of the kit: finding a field, reading it as text or number, assigning.
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "store/coding.h"
#include "store/format/dbf_header.h"
#include "store/field_format.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "store/error_locations.h"

namespace store {

namespace {

std::span<char> bytesOf(Field4* f) {
    return f->table->recordBuffer().subspan(f->info->offset, f->info->length);
}

std::string_view textOf(Field4* f) {
    return std::string_view(f->table->record().data() + f->info->offset, f->info->length);
}

// A field handle that is none: reported, the context enters its error state, nothing ends.
bool reportNullField(Field4* f, int code, std::string_view operation) {
    if (f) return false;
    if (Code4* context = Code4::current())
        context->reportError(code, loc::kFieldNone, operation, {"field handle is none"});
    return true;
}

// Fields that hold no number for the integer and double reads and writes.
bool holdsNoNumber(char type) {
    return type == 'D' || type == 'T' || type == 'L' || type == 'M' || type == 'G' || type == '0';
}

int reportWrongType(Field4* f, std::string_view operation) {
    return f->table->code().reportError(e4::parameter, loc::kFieldWrongType, operation,
                                        {f->table->path().string(), f->info->name});
}

double readDouble(const char* p) {
    const std::uint64_t bits = readLe64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void writeDouble(char* p, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeLe64(p, bits);
}

// A stored number as an integer type: truncated toward zero, NaN as 0, and a value beyond the
// type's range as its nearest end (a double field may hold anything).
template <typename Integer>
Integer integerOf(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Integer>::min()))
        return std::numeric_limits<Integer>::min();
    if (value >= static_cast<double>(std::numeric_limits<Integer>::max()))
        return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

bool isBinaryNumber(const Data4& t, char type) {
    return type == 'I' || type == 'Y' || (type == 'B' && t.schema().isVisualFoxPro());
}

double binaryValue(Field4* f) {
    const char* p = f->table->record().data() + f->info->offset;
    switch (f->info->type) {
        case 'I':
            return static_cast<std::int32_t>(readLe32(p));
        case 'Y':
            return static_cast<double>(readLe64(p)) / 10000.0;
        default:
            return readDouble(p);
    }
}

void assignBinary(Field4* f, double value) {
    char* p = f->table->recordBuffer().data() + f->info->offset;
    switch (f->info->type) {
        case 'I':
            writeLe32(p,
                      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(value))));
            break;
        case 'Y':
            writeLe64(p, std::llround(value * 10000.0));
            break;
        default:
            writeDouble(p, value);
            break;
    }
}

bool assignmentsIgnored(Field4* f) {
    return f->table->context().inErrorState();
}

}  // namespace

Field4* d4field(Data4* t, std::string_view name) {
    const int i = t->schema().findField(name);
    if (i < 0) {
        if (t->context().fieldNameReport)
            t->code().reportError(e4::fieldName, loc::kFieldName, "d4field",
                                  {t->path().string(), name});
        return nullptr;
    }
    return &t->fields()[static_cast<std::size_t>(i)];
}

const char* f4str(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4str")) return "";
    std::string& buffer = f->table->code().fieldBuffer();
    buffer.assign(textOf(f));
    return buffer.c_str();
}

const char* f4ptr(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4ptr")) return "";
    return textOf(f).data();
}

unsigned f4len(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4len")) return 0;
    return static_cast<unsigned>(textOf(f).size());
}

void f4assign(Field4* f, std::string_view text) {
    if (reportNullField(f, e4::parameterNull, "f4assign") || assignmentsIgnored(f)) return;
    const std::span<char> out = bytesOf(f);
    const std::size_t n = std::min(text.size(), out.size());
    std::memcpy(out.data(), text.data(), n);
    std::memset(out.data() + n, ' ', out.size() - n);
    f->table->markChanged();
}

int f4int(Field4* f) {
    if (reportNullField(f, e4::parameter, "f4int")) return 0;
    if (holdsNoNumber(f->info->type)) return reportWrongType(f, "f4int"), 0;
    if (isBinaryNumber(*f->table, f->info->type)) return integerOf<int>(binaryValue(f));
    return parseInteger(textOf(f));
}

long f4long(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4long")) return 0;
    if (f->info->type == 'D') return dateTextToDay(textOf(f));
    if (holdsNoNumber(f->info->type)) return reportWrongType(f, "f4long"), 0;
    if (isBinaryNumber(*f->table, f->info->type)) return integerOf<long>(binaryValue(f));
    return parseInteger(textOf(f));
}

double f4double(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4double")) return 0;
    if (f->info->type == 'D') return static_cast<double>(dateTextToDay(textOf(f)));
    if (holdsNoNumber(f->info->type)) return reportWrongType(f, "f4double"), 0;
    if (isBinaryNumber(*f->table, f->info->type)) return binaryValue(f);
    return parseDecimal(textOf(f));
}

void f4assignInt(Field4* f, int value) {
    if (reportNullField(f, e4::parameterNull, "f4assignInt")) return;
    if (holdsNoNumber(f->info->type)) {
        reportWrongType(f, "f4assignInt");
        return;
    }
    if (assignmentsIgnored(f)) return;
    if (isBinaryNumber(*f->table, f->info->type)) {
        assignBinary(f, value);
    } else if (f->info->decimals > 0 && f->info->type != 'C') {
        formatDecimal(bytesOf(f), value, f->info->decimals);
    } else {
        formatInteger(bytesOf(f), value);
    }
    f->table->markChanged();
}

void f4assignDouble(Field4* f, double value) {
    if (reportNullField(f, e4::parameterNull, "f4assignDouble")) return;
    const char type = f->info->type;
    if (type != 'D' && holdsNoNumber(type)) {
        reportWrongType(f, "f4assignDouble");
        return;
    }
    if (assignmentsIgnored(f)) return;
    if (type == 'D') {
        date4assign(bytesOf(f).data(), integerOf<long>(value));
    } else if (isBinaryNumber(*f->table, type)) {
        assignBinary(f, value);
    } else {
        formatDecimal(bytesOf(f), value, type == 'C' ? 0 : f->info->decimals);
    }
    f->table->markChanged();
}

int f4true(Field4* f) {
    if (reportNullField(f, e4::parameterNull, "f4true")) return 0;
    if (f->info->type != 'L') return reportWrongType(f, "f4true"), 0;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(textOf(f)[0])));
    return c == 'Y' || c == 'T' ? 1 : 0;
}

}  // namespace store
