#pragma once

#include <cstdint>
#include <string_view>

namespace hs {

// Failures of handlers and connections, reported on standard error at most once a second, so
// that a handler that always fails neither floods the log nor stalls the server.
struct FailureLog {
    // Writes "LABEL: METHOD PATH: WHAT" (METHOD and PATH only when `path` is not empty), or
    // counts the failure when a line was written less than a second ago; the next line says how
    // many were left out. `method` is the request's method as it came. Client bytes are escaped.
    // Allocates nothing, so that it works when memory has run out.
    void report(std::uint32_t now_ms, std::string_view label, std::string_view method,
                std::string_view path, std::string_view what);

    bool any = false;
    std::uint32_t last_ms = 0;
    std::uint64_t left_out = 0;
};

}  // namespace hs
