#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hs {

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The letters A to Z folded to lower case; every other byte as it is, whatever the locale.
constexpr char to_lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` equals `b` with the letters A to Z folded to lower case in both.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

// Which bytes escape_into writes as escapes. Bytes below 0x20 and from 0x7f up always are, as
// \xHH in lower-case hex; the others named here are escaped on request.
struct EscapeSet {
    bool space = false;
    bool double_quote = false;
    bool backslash = false;
    // The double quote and the backslash as \" and \\ rather than \x22 and \x5c.
    bool short_quote_forms = false;
};

// The number of bytes `text` takes once escaped.
std::size_t escaped_size(std::string_view text, EscapeSet set);

// Writes `text` escaped to [at, end) and returns the new end. Stops before the first byte whose
// form does not fit whole, so that an escape is never cut; allocates nothing.
char* escape_into(char* at, char* end, std::string_view text, EscapeSet set);

// Appends `text` escaped to `out`, growing it once at most.
void append_escaped(std::string& out, std::string_view text, EscapeSet set);

// Copies `text` to [at, end), as much of it as fits, and returns the new end.
char* copy_into(char* at, char* end, std::string_view text);

// Writes `value` in decimal to [at, end), its leading digits when it does not fit, and returns the
// new end.
char* decimal_into(char* at, char* end, std::uint64_t value);

// The number `text` spells in decimal digits alone (no sign, no space), when it fits in 64 bits.
std::optional<std::uint64_t> decimal_value(std::string_view text);

// The length of the unit of escaped text that starts at `pos`: a whole escape at a backslash
// (\xHH four bytes, any other two), else one byte; one for a backslash that ends the text.
constexpr std::size_t escaped_unit_size(std::string_view escaped, std::size_t pos) {
    if (escaped[pos] != '\\' || pos + 1 >= escaped.size()) {
        return 1;
    }
    return escaped[pos + 1] == 'x' ? 4 : 2;
}

}  // namespace hs
