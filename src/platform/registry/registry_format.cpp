#include "platform/registry/registry_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

constexpr std::string_view kHeaderVersion5 = "Windows Registry Editor Version 5.00";
// The byte-order marks a registry file may start with: UTF-8 (skipped), UTF-16LE as the registry
// editor saves (decoded), UTF-16BE (refused).
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";
constexpr std::string_view kHeaderVersion4 = "REGEDIT4";
constexpr std::array<std::string_view, 5> kRoots = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",
                                                    "HKEY_CLASSES_ROOT", "HKEY_USERS",
                                                    "HKEY_CURRENT_CONFIG"};
// Hex lists are wrapped the way the registry editor wraps them, short of 80 columns.
constexpr std::size_t kHexLineLimit = 77;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimLeft(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trimRight(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    return trimRight(trimLeft(text));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameRegistryName(text.substr(0, prefix.size()), prefix);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits and nothing else.
bool parseHexNumber(std::string_view text, std::size_t maxDigits, std::uint32_t& value) {
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool isBelow(std::string_view path, std::string_view ancestor) {
    return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
           sameRegistryName(path.substr(0, ancestor.size()), ancestor);
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// UTF-16LE (after its byte-order mark) to UTF-8. On failure `errorLine` is where it happened.
bool decodeUtf16(std::string_view bytes, std::string& out, int& errorLine) {
    errorLine = 1;
    if (bytes.size() % 2 != 0) {
        errorLine = 0;
        return false;
    }
    const auto unitAt = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = unitAt(i);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 4 > bytes.size()) return false;
            const std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (unit == '\n') ++errorLine;
        appendUtf8(out, unit);
    }
    return true;
}

constexpr std::string_view kNulInText = "a NUL byte in the text (is this a text file?)";

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    RegistryParseResult run() {
        std::string_view line;
        // The header is the first line that is not blank; a file of blanks holds no keys.
        do {
            if (!nextLine(line)) return succeed();
            if (nulSeen_) return failure(std::string(kNulInText));
        } while (trim(line).empty());
        const std::string_view header = trim(line);
        if (header != kHeaderVersion5 && header != kHeaderVersion4) {
            return failure("the first line must be \"" + std::string(kHeaderVersion5) + "\"");
        }
        while (nextLine(line)) {
            if (nulSeen_) return failure(std::string(kNulInText));
            const std::string_view body = trimLeft(line);
            if (trimRight(body).empty() || body.front() == ';') continue;
            const bool ok = body.front() == '[' ? keyLine(trimRight(body)) : valueLine(body);
            if (!ok) return failure(std::move(error_));
        }
        return succeed();
    }

  private:
    bool nextLine(std::string_view& line) {
        if (position_ >= text_.size()) return false;
        const std::size_t end = text_.find('\n', position_);
        const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
        line = text_.substr(position_, stop - position_);
        position_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber_;
        if (line.find('\0') != std::string_view::npos) nulSeen_ = true;
        return true;
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    RegistryParseResult failure(std::string message) {
        RegistryParseResult result;
        result.errorLine = lineNumber_;
        result.error = std::move(message);
        return result;
    }

    RegistryParseResult succeed() {
        RegistryParseResult result;
        result.ok = true;
        result.document = std::move(document_);
        return result;
    }

    bool keyLine(std::string_view body) {
        if (body.back() != ']') return fail("a key line must end with ']'");
        std::string_view path = body.substr(1, body.size() - 2);
        const bool removal = !path.empty() && path.front() == '-';
        if (removal) path.remove_prefix(1);
        if (!isValidKeyPath(path)) {
            return fail("\"" + std::string(path) +
                        "\" is not a key path (a root such as HKEY_LOCAL_MACHINE, then names "
                        "separated by single backslashes)");
        }
        if (removal) {
            removeKey(path);
            current_ = kNoKey;
            removedSection_ = true;
            return true;
        }
        removedSection_ = false;
        const std::string lookup = lowered(path);
        const auto found = index_.find(lookup);
        if (found != index_.end()) {
            current_ = found->second;
        } else {
            current_ = document_.keys.size();
            document_.keys.push_back(RegistryKey{std::string(path), {}});
            index_.emplace(lookup, current_);
        }
        return true;
    }

    void removeKey(std::string_view path) {
        auto& keys = document_.keys;
        const auto gone = [&](const RegistryKey& key) {
            return sameRegistryName(key.path, path) || isBelow(key.path, path);
        };
        if (std::none_of(keys.begin(), keys.end(), gone)) return;
        keys.erase(std::remove_if(keys.begin(), keys.end(), gone), keys.end());
        index_.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) index_.emplace(lowered(keys[i].path), i);
    }

    // A quoted text at the start of `text`: returns its unescaped bytes and leaves `text` just
    // past the closing quote.
    bool quoted(std::string_view& text, std::string& out, std::string_view what) {
        out.clear();
        std::size_t i = 1;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                text.remove_prefix(i + 1);
                return true;
            }
            if (c == '\\') {
                if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                    return fail("in the " + std::string(what) +
                                ", a backslash must be doubled (\\\\) or escape a quote (\\\")");
                }
                out += text[i + 1];
                i += 2;
                continue;
            }
            out += c;
            ++i;
        }
        return fail("the " + std::string(what) + " has no closing quote");
    }

    bool valueLine(std::string_view body) {
        std::string name;
        if (body.front() == '@') {
            body.remove_prefix(1);
        } else if (body.front() == '"') {
            if (!quoted(body, name, "value name")) return false;
        } else {
            return fail("not a key, a value or a comment");
        }
        body = trimLeft(body);
        if (body.empty() || body.front() != '=') return fail("'=' must follow the value name");
        body = trim(body.substr(1));
        if (removedSection_) return fail("a value under a key that is being removed");
        if (current_ == kNoKey) return fail("a value before the first key");

        RegistryKey& key = document_.keys[current_];
        RegistryValue value;
        value.name = std::move(name);
        if (body == "-") {
            std::erase_if(key.values, [&](const RegistryValue& v) {
                return sameRegistryName(v.name, value.name);
            });
            return true;
        }
        if (!body.empty() && body.front() == '"') {
            std::string text;
            if (!quoted(body, text, "value")) return false;
            if (!trim(body).empty()) return fail("text after the value's closing quote");
            value.type = kRegSz;
            value.data = std::move(text);
            value.data += '\0';
        } else if (startsWithNoCase(body, "dword:")) {
            std::uint32_t number = 0;
            if (!parseHexNumber(trim(body.substr(6)), 8, number)) {
                return fail("dword: must be followed by 1 to 8 hex digits");
            }
            value.type = kRegDword;
            for (int shift = 0; shift < 32; shift += 8) {
                value.data += static_cast<char>((number >> shift) & 0xFF);
            }
        } else if (startsWithNoCase(body, "hex")) {
            if (!hexValue(body.substr(3), value)) return false;
        } else {
            return fail("a value must be a \"text\", dword:, hex: or hex(type):");
        }
        setValue(key, std::move(value));
        return true;
    }

    bool hexValue(std::string_view rest, RegistryValue& value) {
        value.type = kRegBinary;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos ||
                !parseHexNumber(trim(rest.substr(1, close - 1)), 8, value.type)) {
                return fail("hex( must hold the value type as 1 to 8 hex digits, then ')'");
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') return fail("':' must follow hex or hex(type)");
        std::string list(trimRight(rest.substr(1)));
        while (!list.empty() && list.back() == '\\') {
            list.pop_back();
            std::string_view next;
            if (!nextLine(next)) return fail("the hex list goes on past the end of the file");
            if (nulSeen_) return fail(std::string(kNulInText));
            list += trim(next);
        }
        std::string_view items = trim(list);
        if (!items.empty() && items.back() == ',') items.remove_suffix(1);  // a trailing comma
        if (items.empty()) return true;
        while (true) {
            const std::size_t comma = items.find(',');
            const std::string_view item = trim(items.substr(0, comma));
            std::uint32_t byte = 0;
            if (!parseHexNumber(item, 2, byte)) {
                return fail("\"" + std::string(item) +
                            "\" in the hex list is not a byte (1 or 2 hex digits)");
            }
            value.data += static_cast<char>(byte);
            if (comma == std::string_view::npos) return true;
            items.remove_prefix(comma + 1);
        }
    }

    static constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

    std::string_view text_;
    std::size_t position_ = 0;
    int lineNumber_ = 0;
    bool nulSeen_ = false;
    RegistryDocument document_;
    std::unordered_map<std::string, std::size_t> index_;  // lower-case path -> key
    std::size_t current_ = kNoKey;
    bool removedSection_ = false;
    std::string error_;
};

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool fitsQuotedText(const RegistryValue& value) {
    const std::string& data = value.data;
    return value.type == kRegSz && !data.empty() && data.back() == '\0' &&
           data.find('\0') == data.size() - 1 && data.find_first_of("\r\n") == std::string::npos;
}

void formatValue(std::string& out, const RegistryValue& value) {
    std::string line = value.name.empty() ? "@=" : quote(value.name) + "=";
    if (fitsQuotedText(value)) {
        out += line + quote(std::string_view(value.data).substr(0, value.data.size() - 1)) + "\n";
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    if (value.type == kRegDword && value.data.size() == 4) {
        line += "dword:";
        for (int i = 3; i >= 0; --i) {
            const auto byte = static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
            line += kDigits[byte >> 4];
            line += kDigits[byte & 0xF];
        }
        out += line + "\n";
        return;
    }
    if (value.type == kRegBinary) {
        line += "hex:";
    } else {
        std::string type;
        for (std::uint32_t rest = value.type; rest != 0 || type.empty(); rest >>= 4) {
            type.insert(type.begin(), kDigits[rest & 0xF]);
        }
        line += "hex(" + type + "):";
    }
    std::size_t column = line.size();
    out += line;
    for (std::size_t i = 0; i < value.data.size(); ++i) {
        if (i > 0) {
            if (column + 3 > kHexLineLimit) {
                out += ",\\\n  ";
                column = 2;
            } else {
                out += ',';
                ++column;
            }
        }
        const auto byte = static_cast<unsigned char>(value.data[i]);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
        column += 2;
    }
    out += '\n';
}

}  // namespace

bool sameRegistryName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

bool isValidKeyPath(std::string_view path) {
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    const std::size_t firstBreak = path.find('\\');
    const std::string_view root = path.substr(0, firstBreak);
    if (std::none_of(kRoots.begin(), kRoots.end(),
                     [&](std::string_view r) { return sameRegistryName(r, root); })) {
        return false;
    }
    if (firstBreak == std::string_view::npos) return true;
    std::string_view rest = path.substr(firstBreak + 1);
    while (true) {
        const std::size_t next = rest.find('\\');
        if (rest.substr(0, next).empty()) return false;
        if (next == std::string_view::npos) return true;
        rest.remove_prefix(next + 1);
    }
}

RegistryKey* RegistryDocument::findKey(std::string_view path) {
    for (RegistryKey& key : keys) {
        if (sameRegistryName(key.path, path)) return &key;
    }
    return nullptr;
}

const RegistryKey* RegistryDocument::findKey(std::string_view path) const {
    return const_cast<RegistryDocument*>(this)->findKey(path);
}

bool RegistryDocument::keyExists(std::string_view path) const {
    return std::any_of(keys.begin(), keys.end(), [&](const RegistryKey& key) {
        return sameRegistryName(key.path, path) || isBelow(key.path, path);
    });
}

RegistryKey& RegistryDocument::addKey(std::string_view path) {
    // Every key from the one below the root down to `path`, listed where missing.
    std::size_t end = path.find('\\');
    while (end != std::string_view::npos) {
        end = path.find('\\', end + 1);
        const std::string_view upper = path.substr(0, end);
        if (findKey(upper) == nullptr) keys.push_back(RegistryKey{std::string(upper), {}});
    }
    if (RegistryKey* key = findKey(path)) return *key;
    keys.push_back(RegistryKey{std::string(path), {}});
    return keys.back();
}

const RegistryValue* findValue(const RegistryKey& key, std::string_view name) {
    for (const RegistryValue& value : key.values) {
        if (sameRegistryName(value.name, name)) return &value;
    }
    return nullptr;
}

void setValue(RegistryKey& key, RegistryValue value) {
    for (RegistryValue& existing : key.values) {
        if (sameRegistryName(existing.name, value.name)) {
            existing.type = value.type;
            existing.data = std::move(value.data);
            return;
        }
    }
    key.values.push_back(std::move(value));
}

RegistryParseResult parseRegistry(std::string_view bytes) {
    if (bytes.starts_with(kUtf8Mark)) return Parser(bytes.substr(kUtf8Mark.size())).run();
    if (bytes.starts_with(kUtf16LeMark)) {
        std::string text;
        int errorLine = 0;
        if (!decodeUtf16(bytes.substr(kUtf16LeMark.size()), text, errorLine)) {
            RegistryParseResult result;
            result.errorLine = errorLine;
            result.error = errorLine == 0 ? "a UTF-16 file of an odd number of bytes"
                                          : "a broken UTF-16 character";
            return result;
        }
        return Parser(text).run();
    }
    if (bytes.starts_with(kUtf16BeMark)) {
        RegistryParseResult result;
        result.errorLine = 1;
        result.error = "a big-endian UTF-16 file; save it as UTF-8";
        return result;
    }
    return Parser(bytes).run();
}

std::string formatRegistry(const RegistryDocument& document) {
    std::string out(kHeaderVersion5);
    out += '\n';
    for (const RegistryKey& key : document.keys) {
        out += "\n[" + key.path + "]\n";
        for (const RegistryValue& value : key.values) formatValue(out, value);
    }
    return out;
}

namespace {

// The file's lines with their ends, and where the sections of one key lie.
//
// Lines are taken as the parser takes them: a key line is "[path]" or "[-path]" (a removal, of
// the key and every key below it); a value line whose last character is a backslash goes on
// in the next line. The last section of the key that no later removal undoes is the one a
// change goes into, since what it holds is what the key holds.
struct TextLines {
    std::vector<std::string_view> lines;  // each with its line end
    std::string newline = "\n";

    explicit TextLines(std::string_view text) {
        if (text.find("\r\n") != std::string_view::npos) newline = "\r\n";
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
            lines.push_back(text.substr(0, length));
            text.remove_prefix(length);
        }
    }

    static std::string_view body(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        return trim(line);
    }

    // The section of `path` that a change goes into: its key line and the line after its last
    // line (the next key line, or the end); none when no section lists it.
    struct Section {
        std::size_t header = 0;
        std::size_t end = 0;
    };
    std::optional<Section> lastSection(std::string_view path) const {
        std::optional<Section> found;
        bool inFound = false;
        bool continuing = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view b = body(lines[i]);
            if (continuing) {
                continuing = !b.empty() && b.back() == '\\';
                continue;
            }
            if (!b.empty() && b.front() == '[' && b.back() == ']') {
                if (inFound) found->end = i;
                inFound = false;
                std::string_view named = b.substr(1, b.size() - 2);
                if (!named.empty() && named.front() == '-') {
                    named.remove_prefix(1);
                    if (sameRegistryName(named, path) || isBelow(path, named)) found.reset();
                } else if (sameRegistryName(named, path)) {
                    found = Section{i, lines.size()};
                    inFound = true;
                }
                continue;
            }
            continuing = !b.empty() && b.front() != ';' && b.back() == '\\';
        }
        return found;
    }
};

// The name a value line names ("" for @), or none for a line that is not a value line; `rest`
// receives what follows the name ("=..." in a valid file).
std::optional<std::string> valueLineName(std::string_view body, std::string_view& rest) {
    if (body.empty()) return std::nullopt;
    if (body.front() == '@') {
        rest = body.substr(1);
        return std::string();
    }
    if (body.front() != '"') return std::nullopt;
    std::string name;
    for (std::size_t i = 1; i < body.size(); ++i) {
        if (body[i] == '"') {
            rest = body.substr(i + 1);
            return name;
        }
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        name += body[i];
    }
    return std::nullopt;
}

std::string withNewlines(std::string_view text, const std::string& newline) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += newline;
        } else {
            out += c;
        }
    }
    return out;
}

// Ends the text's last line when it has no line end (a lone carriage return becomes CR LF).
void endLastLine(std::string& out, const std::string& newline) {
    if (out.back() == '\n') return;
    out += out.back() == '\r' ? std::string("\n") : newline;
}

// The text with a key's section appended at its end (the header first when it has none).
std::string appendSection(std::string_view text, const TextLines& lines, std::string_view path,
                          std::string_view content) {
    std::string out(text);
    const bool blank = std::all_of(lines.lines.begin(), lines.lines.end(),
                                   [](std::string_view l) { return TextLines::body(l).empty(); });
    if (blank) {
        out = std::string(kHeaderVersion5) + lines.newline;
    } else {
        endLastLine(out, lines.newline);
    }
    out += lines.newline + "[" + std::string(path) + "]" + lines.newline;
    out += content;
    return out;
}

bool isUtf16(std::string_view text) {
    return text.starts_with(kUtf16LeMark) || text.starts_with(kUtf16BeMark);
}

}  // namespace

namespace {
// The text without its UTF-8 byte-order mark, which the change puts back in front.
std::string_view byteOrderMark(std::string_view& text) {
    if (!text.starts_with(kUtf8Mark)) return {};
    text.remove_prefix(kUtf8Mark.size());
    return kUtf8Mark;
}
std::string textWithValue(std::string_view text, std::string_view path, const RegistryValue& value);
}  // namespace

std::optional<std::string> registryTextWithKey(std::string_view text, std::string_view path) {
    if (isUtf16(text)) return std::nullopt;
    const std::string_view mark = byteOrderMark(text);
    const TextLines lines(text);
    return std::string(mark) + appendSection(text, lines, path, {});
}

std::optional<std::string> registryTextWithValue(std::string_view text, std::string_view path,
                                                 const RegistryValue& value) {
    if (isUtf16(text)) return std::nullopt;
    const std::string_view mark = byteOrderMark(text);
    return std::string(mark) + textWithValue(text, path, value);
}

namespace {
std::string textWithValue(std::string_view text, std::string_view path,
                          const RegistryValue& value) {
    const TextLines lines(text);
    std::string formatted;
    formatValue(formatted, value);
    std::string valueText = withNewlines(formatted, lines.newline);
    const std::optional<TextLines::Section> section = lines.lastSection(path);
    if (!section) return appendSection(text, lines, path, valueText);

    // The section's own line for the value is replaced when it stands alone on its line;
    // otherwise the value goes after the section's last value line.
    std::size_t insertAt = section->header + 1;
    // The line replaced, or none: a line number, not an optional, which some compilers take
    // for read uninitialized once reset.
    constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
    std::size_t replaced = kNoLine;
    std::string replacedName;
    bool continuing = false;
    for (std::size_t i = section->header + 1; i < section->end; ++i) {
        const std::string_view b = TextLines::body(lines.lines[i]);
        const bool wasContinuing = continuing;
        continuing = !b.empty() && b.front() != ';' && b.back() == '\\' &&
                     (wasContinuing || b.front() == '"' || b.front() == '@');
        if (wasContinuing) {
            insertAt = i + 1;
            continue;
        }
        if (b.empty() || b.front() == ';') continue;
        insertAt = i + 1;
        // A removal ("name"=-) stays: the value goes after it.
        std::string_view rest;
        const std::optional<std::string> name = valueLineName(b, rest);
        rest = trimLeft(rest);
        if (!rest.empty()) rest.remove_prefix(1);  // the '='
        if (name && sameRegistryName(*name, value.name) && !continuing) {
            if (trim(rest) == "-") {
                replaced = kNoLine;  // a removal after it undoes that line: the value goes last
            } else {
                replaced = i;
                replacedName = *name;
            }
        }
    }
    // A replaced line keeps the name as the file spells it, as the registry keeps it.
    if (replaced != kNoLine) {
        RegistryValue renamed = value;
        renamed.name = replacedName;
        formatted.clear();
        formatValue(formatted, renamed);
        valueText = withNewlines(formatted, lines.newline);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (i == replaced) {
            out += valueText;
            continue;
        }
        if (replaced == kNoLine && i == insertAt) out += valueText;
        out += lines.lines[i];
        // A last line without its end gets one before the value that follows it.
        if (replaced == kNoLine && i + 1 == insertAt && i + 1 == lines.lines.size())
            endLastLine(out, lines.newline);
    }
    if (replaced == kNoLine && insertAt == lines.lines.size()) {
        if (!out.empty()) endLastLine(out, lines.newline);
        out += valueText;
    }
    return out;
}
}  // namespace

}  // namespace platform
