#include "base/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace hs {

// Formats into a buffer of its own rather than through stdio: the process may be in any state,
// and one write keeps the line whole among other writers.
void check_failed(const char* file, int line, const char* condition, const char* text) noexcept {
    char message[1024];
    char* at = message;
    char* const end = message + sizeof message - 1;  // room for the line feed
    at = copy_into(at, end, file);
    at = copy_into(at, end, ":");
    at = decimal_into(at, end, static_cast<std::uint64_t>(line));
    at = copy_into(at, end, ": check failed: ");
    at = copy_into(at, end, condition);
    if (text != nullptr) {
        at = copy_into(at, end, ": ");
        at = copy_into(at, end, text);
    }
    *at++ = '\n';
    const auto size = static_cast<std::size_t>(at - message);
    // Whether or not standard error takes the line, the process aborts next.
    while (::write(STDERR_FILENO, message, size) < 0 && errno == EINTR) {
    }
    std::abort();
}

}  // namespace hs
