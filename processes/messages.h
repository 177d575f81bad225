#pragma once

#include <string_view>

#include <hs/processes/service.h>

namespace hs {

// `line` and a newline on standard error, as one whole write that never waits (write_message).
void report_line(std::string_view line);

}  // namespace hs
