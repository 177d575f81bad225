#include "base/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace hs {

namespace {

char* put_text(char* at, char* end, const char* text) {
    while (*text != '\0' && at != end) {
        *at++ = *text++;
    }
    return at;
}

char* put_decimal(char* at, char* end, unsigned value) {
    char digits[12];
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

// Formats into a buffer of its own rather than through stdio: the process may be in any state,
// and one write keeps the line whole among other writers.
void check_failed(const char* file, int line, const char* condition, const char* text) noexcept {
    char message[1024];
    char* at = message;
    char* const end = message + sizeof message - 1;  // room for the line feed
    at = put_text(at, end, file);
    at = put_text(at, end, ":");
    at = put_decimal(at, end, static_cast<unsigned>(line));
    at = put_text(at, end, ": check failed: ");
    at = put_text(at, end, condition);
    if (text != nullptr) {
        at = put_text(at, end, ": ");
        at = put_text(at, end, text);
    }
    *at++ = '\n';
    const auto size = static_cast<std::size_t>(at - message);
    // Whether or not standard error takes the line, the process aborts next.
    while (::write(STDERR_FILENO, message, size) < 0 && errno == EINTR) {
    }
    std::abort();
}

}  // namespace hs
