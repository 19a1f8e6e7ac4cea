#include "store/expr/number_text.h"

#include <charconv>
#include <cmath>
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
    const double scale = std::pow(10.0, static_cast<double>(decimals < 0 ? -decimals : decimals));
    double scaled = decimals < 0 ? value / scale : value * scale;
    if (!std::isfinite(scaled)) return value;
    scaled += std::copysign(std::fabs(scaled) * 4 * std::numeric_limits<double>::epsilon(), scaled);
    double rounded = std::round(scaled);
    if (rounded == 0) return 0;  // no "-0"
    return decimals < 0 ? rounded * scale : rounded / scale;
}

void formatFixedInto(double value, std::size_t width, std::size_t decimals, char* out) {
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    std::memset(out, '*', width);
    if (!std::isfinite(value)) return;
    const double scale = std::pow(10.0, static_cast<double>(decimals));
    if (!std::isfinite(value * scale)) return;
    const double rounded = roundDecimal(value, static_cast<int>(decimals));
    // %.*f of a rounded value: the digits before the point can be up to 309 long.
    char buffer[400];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), rounded);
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
