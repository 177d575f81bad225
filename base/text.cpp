/*
 * Escapes text, formats and parses decimals, and copies bytes into ranges the caller supplies.
 * Escaping takes the length of each byte's form from `form_size`, both when measuring and when
 * writing, so the two agree. The functions that write through pointers return the position after
 * their last byte, which the next call takes as its start; they stop at `end` and add no
 * terminating null.
 */
#include "base/text.h"

#include <charconv>

#include "base/check.h"

namespace hs {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the form `byte` takes: 1 as it is, 2 as \" or \\, 4 as \xHH.
std::size_t form_size(unsigned char byte, EscapeSet set) {
    if (byte < 0x20 || byte >= 0x7f || (byte == ' ' && set.space)) {
        return 4;
    }
    // A quote with `double_quote` set takes 2 bytes in the short form and 4 as \x22; with it
    // unset, it stays 1 whatever `short_quote_forms` says.
    if ((byte == '"' && set.double_quote) || (byte == '\\' && set.backslash)) {
        return set.short_quote_forms ? 2 : 4;
    }
    return 1;
}

}  // namespace

std::size_t escaped_size(std::string_view text, EscapeSet set) {
    std::size_t size = 0;
    for (char c : text) {
        size += form_size(static_cast<unsigned char>(c), set);
    }
    return size;
}

char* escape_into(char* at, char* end, std::string_view text, EscapeSet set) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t size = form_size(byte, set);
        if (static_cast<std::size_t>(end - at) < size) {
            break;
        }
        if (size == 1) {
            *at++ = c;
            continue;
        }
        *at++ = '\\';
        if (size == 2) {
            *at++ = c;
            continue;
        }
        *at++ = 'x';
        *at++ = kHexDigits[byte >> 4];
        *at++ = kHexDigits[byte & 0x0f];
    }
    return at;
}

char* copy_into(char* at, char* end, std::string_view text) {
    for (char c : text) {
        if (at == end) {
            break;
        }
        *at++ = c;
    }
    return at;
}

char* decimal_into(char* at, char* end, std::uint64_t value) {
    char digits[20];
    std::size_t count = 0;
    // Runs at least once, so that 0 yields a digit. The lowest digit comes first: 305 is stored as
    // 5, 0, 3 and copied out backwards.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at != end) {
        *at++ = digits[--count];
    }
    return at;
}

void append_escaped(std::string& out, std::string_view text, EscapeSet set) {
    const std::size_t size = escaped_size(text, set);
    // Every escape is longer than the byte it replaces, so equal sizes mean that nothing needs
    // escaping.
    if (size == text.size()) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    char* const end = out.data() + out.size();
    char* const written = escape_into(out.data() + start, end, text, set);
    HS_CHECK(written == end);
}

std::optional<std::uint64_t> decimal_value(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;  // from_chars would take a sign
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For "12a" from_chars reports no error but stops at the letter, which the end test catches; a
    // value past 64 bits sets `error`.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace hs
