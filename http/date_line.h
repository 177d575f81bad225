#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace hs {

// The Date line of answers (RFC 9110 section 6.6.1), "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
// formatted anew only when the second has changed.
struct DateLine {
    // The line for the wall clock's present second; empty when the clock cannot be read.
    std::string_view now();
    // The line for `seconds` after the epoch (UTC).
    std::string_view at(std::int64_t seconds);

    std::int64_t second = -1;
    std::array<char, 40> text{};
    std::size_t size = 0;
};

}  // namespace hs
