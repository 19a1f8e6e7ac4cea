#include "store/expr/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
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

std::string formatFixed(double value, std::size_t width, std::size_t decimals) {
    if (decimals > kMaxDecimals) decimals = kMaxDecimals;
    const std::string stars(width, '*');
    if (!std::isfinite(value)) return stars;
    const double scale = std::pow(10.0, static_cast<double>(decimals));
    double scaled = value * scale;
    if (!std::isfinite(scaled)) return stars;
    // A few ulps toward the larger magnitude, so 1.005 (stored as 1.00499999...) rounds to 1.01
    // as a reader of the decimal text expects.
    scaled += std::copysign(std::fabs(scaled) * 4 * std::numeric_limits<double>::epsilon(), scaled);
    double rounded = std::round(scaled);
    if (rounded == 0) rounded = 0;  // no "-0"
    // %.*f of a rounded value: the digits before the point can be up to 309 long.
    char buffer[400];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), rounded / scale);
    if (length < 0 || static_cast<std::size_t>(length) > width) return stars;
    std::string text(width - static_cast<std::size_t>(length), ' ');
    text.append(buffer, static_cast<std::size_t>(length));
    return text;
}

}  // namespace store::expr
