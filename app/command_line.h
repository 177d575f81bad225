#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <hs/server/options.h>

// Bounds of the values the command line accepts, each with its reason.
// More worker processes than this is a mistake on any machine the server runs on.
inline constexpr int kMaxWorkers = 1024;
// A header block must hold at least a request line and a Host header.
inline constexpr std::size_t kHeaderBytesFloor = 64;
// The header block is buffered whole for every connection that sends one.
inline constexpr std::size_t kHeaderBytesCeiling = 1024 * 1024;
// A body length beyond 1 TiB is a typing error rather than an upload.
inline constexpr std::uint64_t kBodyBytesCeiling = std::uint64_t{1} << 40;
// Below this, a handful of connections with full header blocks would exhaust the budget.
inline constexpr std::size_t kMemoryBudgetFloor = 1024 * 1024;
inline constexpr std::uint64_t kMemoryBudgetCeiling = std::uint64_t{1} << 40;
// A healthy event loop turns in milliseconds: one wait's events (at most 1024) are each a few
// reads, a parse and a handler of the sample routes. Ten seconds is thousands of times that,
// and as long as the default header and send time limits, so a worker that stands still that
// long has already failed the clients it holds.
inline constexpr std::uint32_t kDefaultWatchdogMs = 10'000;
// Time limits are compared as differences of a wrapping 32-bit millisecond clock, which must
// stay under 2^31; a day is far below that and above any sensible limit.
inline constexpr std::uint32_t kTimeoutCeilingMs = 86'400'000;

// What the command line asks for. Every field not named on it keeps the value shown here, and
// the server's own defaults are those of a default-constructed hs::ServerOptions.
struct CommandLine {
    hs::ServerOptions server;      // --listen, limits, time limits, --memory-budget
    bool listen_given = false;     // a --listen was given (the banner then names each address)
    int workers = 0;               // 0: no --workers, one process; else 1 to kMaxWorkers
    std::string access_log;        // empty: off; "-": standard output; else a file path
    std::uint32_t drain_timeout_ms = 30'000;
    // With --workers: a worker whose loop stands still this long is aborted and replaced; 0: off.
    std::uint32_t watchdog_ms = kDefaultWatchdogMs;
    // --check: check what start-up would meet, serve nothing, exit 0 or 1.
    bool check = false;
    bool show_help = false;
    bool show_version = false;
};

struct CommandLineResult {
    bool ok = false;
    std::string error;  // when not ok: one line, without a trailing newline, naming the flag
    CommandLine line;   // when ok
};

// Reads argv[1] to argv[argc - 1]; argv[argc] must be null. Prints nothing and never changes
// argv. A flag given twice takes the later value (--listen adds an address each time). Long
// flags may be abbreviated to any unambiguous prefix. Uses getopt_long's global state, which it
// resets on each call, so it may be called any number of times but from one thread at a time.
CommandLineResult parse_command_line(int argc, char* const argv[]);

// The text --help prints, ending with a newline: every flag, one line each, with its default.
std::string usage_text(std::string_view program_name);

// The text --version prints, without a newline: HTTP_SERVER_VERSION when the build defines it.
std::string_view version_text();
