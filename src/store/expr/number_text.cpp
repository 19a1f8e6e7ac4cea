#include "store/expr/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace store::expr {

namespace {
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Formatting beyond this many decimals only adds digits the double does not carry.
constexpr std::size_t kMaxDecimals = 18;

// 10^n for n up to kMaxDecimals, each exact in a double, as std::pow gives them but cheaper.
double powerOfTen(std::size_t n) {
    static constexpr double kPowers[kMaxDecimals + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                                         1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                                         1e14, 1e15, 1e16, 1e17, 1e18};
    return n <= kMaxDecimals ? kPowers[n] : std::pow(10.0, static_cast<double>(n));
}
}  // namespace

double readDecimalText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    const std::size_t integerDigits = i - start;
    std::size_t fractionDigits = 0;
    if (i < text.size() && text[i] == '.') {
        const std::size_t point = i++;
        while (i < text.size() && isDigit(text[i])) ++i;
        fractionDigits = i - point - 1;
        if (fractionDigits == 0) i = point;  // "5." reads as 5
    }
    if (integerDigits + fractionDigits == 0) return 0;
    // from_chars rounds correctly, so a field reads as the same double every reader gets.
    double value = 0;
    const auto result =
        std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large only when the integer part has a significant digit; otherwise too small.
        const std::string_view integerPart = text.substr(start, integerDigits);
        const bool large = integerPart.find_first_not_of('0') != std::string_view::npos;
        value = large ? std::numeric_limits<double>::max() : 0;
    }
    return negative ? -value : value;
}

double roundDecimal(double value, int decimals) {
    if (value == 0) return 0;  // -0 too
    if (!std::isfinite(value)) return value;
    if (decimals > static_cast<int>(kMaxDecimals)) decimals = static_cast<int>(kMaxDecimals);
    if (decimals < -static_cast<int>(kMaxDecimals)) decimals = -static_cast<int>(kMaxDecimals);
    const double scale = powerOfTen(static_cast<std::size_t>(decimals < 0 ? -decimals : decimals));
    double scaled = decimals < 0 ? value / scale : value * scale;
    if (!std::isfinite(scaled)) return value;
    // From 2^52 on every double is whole: nothing to round, and the nudge would change digits.
    if (std::fabs(scaled) >= 4503599627370496.0) return value;
    scaled += std::copysign(std::fabs(scaled) * 4 * std::numeric_limits<double>::epsilon(), scaled);
    double rounded = std::round(scaled);
    if (rounded == 0) return 0;  // no "-0"
    return decimals < 0 ? rounded * scale : rounded / scale;
}

void formatFixedInto(double value, std::size_t width, std::size_t decimals, char* out) {
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    std::memset(out, '*', width);
    if (!std::isfinite(value)) return;
    if (!std::isfinite(value * powerOfTen(decimals))) return;
    const double rounded = roundDecimal(value, static_cast<int>(decimals));
    // %.*f of a rounded value: the digits before the point can be up to 309 long. A whole
    // number that fits 64 bits is written digit by digit instead, to the same text.
    char buffer[400];
    int length = 0;
    if (decimals == 0 && std::fabs(rounded) < 9e18) {
        auto whole = static_cast<std::int64_t>(rounded);
        const bool negative = whole < 0;
        char digits[24];
        int n = 0;
        do {
            const std::int64_t digit = whole % 10;
            digits[n++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
            whole /= 10;
        } while (whole != 0);
        if (negative) buffer[length++] = '-';
        while (n > 0) buffer[length++] = digits[--n];
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), rounded);
    }
    if (length < 0 || static_cast<std::size_t>(length) > width) return;
    const std::size_t pad = width - static_cast<std::size_t>(length);
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, buffer, static_cast<std::size_t>(length));
}

std::string formatFixed(double value, std::size_t width, std::size_t decimals) {
    std::string text(width, ' ');
    formatFixedInto(value, width, decimals, text.data());
    return text;
}

}  // namespace store::expr
