#include "store/field_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace store {

namespace {

void fillStars(std::span<char> out) {
    std::memset(out.data(), '*', out.size());
}

// Right-aligns text in out, or stars when it does not fit.
void placeRight(std::span<char> out, std::string_view text) {
    if (text.size() > out.size()) {
        fillStars(out);
        return;
    }
    const std::size_t pad = out.size() - text.size();
    std::memset(out.data(), ' ', pad);
    std::memcpy(out.data() + pad, text.data(), text.size());
}

// Decimal text of |value| rounded half away from zero at `decimals` places, taken from the
// value's 15 significant digits, so that 2.675 rounds as it reads, to 2.68.
std::string roundedDigits(double value, int decimals, bool* negative) {
    *negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    char buf[64];
    // to_chars, not printf: the digits must not depend on the process's locale.
    const auto written =
        std::to_chars(buf, buf + sizeof buf - 1, magnitude, std::chars_format::scientific, 14);
    *written.ptr = '\0';
    // buf: d.dddddddddddddde[+-]xx
    std::string digits;
    digits.push_back(buf[0]);
    digits.append(buf + 2, 14);
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    // digits represent 0.d1d2... x 10^(exponent+1); integer part has exponent+1 digits.
    int integerDigits = exponent + 1;
    if (integerDigits <= 0) {
        digits.insert(0, static_cast<std::size_t>(1 - integerDigits), '0');
        integerDigits = 1;
    }
    const std::size_t keep = static_cast<std::size_t>(integerDigits + decimals);
    if (digits.size() < keep + 1) digits.append(keep + 1 - digits.size(), '0');
    const bool roundUp = digits[keep] >= '5';
    digits.resize(keep);
    if (roundUp) {
        int i = static_cast<int>(keep) - 1;
        while (i >= 0 && digits[i] == '9') digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits.insert(0, 1, '1');
            ++integerDigits;
        }
    }
    // Strip leading zeros of the integer part, keeping one.
    std::size_t lead = 0;
    while (lead + 1 < static_cast<std::size_t>(integerDigits) && digits[lead] == '0') ++lead;
    std::string text = digits.substr(lead, integerDigits - lead);
    if (decimals > 0) {
        text.push_back('.');
        text.append(digits, integerDigits, decimals);
    }
    if (text.find_first_not_of("0.") == std::string::npos) *negative = false;  // no "-0.00"
    return text;
}

}  // namespace

void formatInteger(std::span<char> out, long long value) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%lld", value);
    placeRight(out, std::string_view(buf, static_cast<std::size_t>(n)));
}

void formatDecimal(std::span<char> out, double value, int decimals) {
    if (!std::isfinite(value)) {
        fillStars(out);
        return;
    }
    if (decimals < 0) decimals = 0;
    if (decimals > 30) decimals = 30;
    bool negative = false;
    std::string text = roundedDigits(value, decimals, &negative);
    if (negative) text.insert(0, 1, '-');
    placeRight(out, text);
}

std::int32_t parseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1LL << 32) value = 1LL << 32;  // saturate; clamped below
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

double parseDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string number;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) number.push_back(text[i++]);
    bool sawDigit = false, sawPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            sawDigit = true;
        } else if (c == '.' && !sawPoint) {
            sawPoint = true;
        } else {
            break;
        }
        number.push_back(c);
    }
    if (!sawDigit) return 0.0;
    const bool negative = !number.empty() && number[0] == '-';
    const std::size_t start = (!number.empty() && (number[0] == '-' || number[0] == '+')) ? 1 : 0;
    double value = 0.0;
    std::from_chars(number.data() + start, number.data() + number.size(), value);
    return negative ? -value : value;
}

}  // namespace store
