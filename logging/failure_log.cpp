#include "logging/failure_log.h"

#include <unistd.h>

#include <array>
#include <cstddef>

#include "base/check.h"
#include "base/text.h"

namespace hs {

namespace {

// Appends `text` to `line` from `at`, each byte outside printable ASCII (and the backslash) as
// \xHH, stopping at `end`. Returns the new end of the line.
char* put_escaped(char* at, char* end, std::string_view text) {
    return escape_into(at, end, text, {.backslash = true});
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
    at = copy_into(at, end, label);
    at = copy_into(at, end, ": ");
    if (!path.empty()) {
        at = copy_into(at, end, method);
        at = copy_into(at, end, " ");
        at = put_escaped(at, end, path);
        at = copy_into(at, end, ": ");
    }
    at = put_escaped(at, end, what);
    if (left_out > 0) {
        at = copy_into(at, end, " (");
        at = decimal_into(at, end, left_out);
        at = copy_into(at, end, " more left out since the last report)");
    }
    HS_CHECK(at < line.data() + line.size());
    *at++ = '\n';
    (void)!write(STDERR_FILENO, line.data(), static_cast<std::size_t>(at - line.data()));
    any = true;
    last_ms = now_ms;
    left_out = 0;
}

}  // namespace hs
