#include "logging/failure_log.h"

#include <unistd.h>

#include <array>
#include <cstddef>

namespace hs {

namespace {

// Appends `text` to `line` from `at`, each byte outside printable ASCII (and the backslash) as
// \xHH, stopping at `end`. Returns the new end of the line.
char* put_escaped(char* at, char* end, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x20 && byte < 0x7f && byte != '\\';
        std::size_t needed = plain ? 1 : 4;
        if (static_cast<std::size_t>(end - at) < needed) {
            break;
        }
        if (plain) {
            *at++ = c;
        } else {
            *at++ = '\\';
            *at++ = 'x';
            *at++ = kHex[byte >> 4];
            *at++ = kHex[byte & 15];
        }
    }
    return at;
}

char* put_plain(char* at, char* end, std::string_view text) {
    for (char c : text) {
        if (at == end) {
            break;
        }
        *at++ = c;
    }
    return at;
}

char* put_count(char* at, char* end, std::uint64_t value) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at != end) {
        *at++ = digits[--count];
    }
    return at;
}

}  // namespace

void FailureLog::report(std::uint32_t now_ms, std::string_view label, std::string_view method,
                        std::string_view path, std::string_view what) {
    constexpr std::uint32_t kInterval = 1000;
    if (any && now_ms - last_ms < kInterval) {
        ++left_out;
        return;
    }
    std::array<char, 1024> line;
    char* at = line.data();
    char* end = line.data() + line.size() - 1;  // room for the line feed
    at = put_plain(at, end, label);
    at = put_plain(at, end, ": ");
    if (!path.empty()) {
        at = put_plain(at, end, method);
        at = put_plain(at, end, " ");
        at = put_escaped(at, end, path);
        at = put_plain(at, end, ": ");
    }
    at = put_escaped(at, end, what);
    if (left_out > 0) {
        at = put_plain(at, end, " (");
        at = put_count(at, end, left_out);
        at = put_plain(at, end, " more left out since the last report)");
    }
    *at++ = '\n';
    (void)!write(STDERR_FILENO, line.data(), static_cast<std::size_t>(at - line.data()));
    any = true;
    last_ms = now_ms;
    left_out = 0;
}

}  // namespace hs
