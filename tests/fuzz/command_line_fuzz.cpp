// The command line parser on arbitrary words: the input is split into argv at NUL bytes, after a
// program name. Besides running clean under the sanitizers, a parse must leave argv as it was,
// give the same result twice, keep every value it accepts within its documented range, and
// refuse with one non-empty line of printable ASCII, whatever bytes it echoes.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "fuzz_check.h"

namespace {

// Flattens a result into one string so that two parses can be compared with a single ==. A refused
// parse is described by its error alone, so whatever its line holds plays no part.
std::string describe(const CommandLineResult& result) {
    if (!result.ok) {
        return "error: " + result.error;
    }
    const CommandLine& line = result.line;
    const hs::ServerOptions& s = line.server;
    std::string text;
    // Addresses are written in list order, so a changed order counts as a difference. Host ::1
    // with port 80 and the proxy flag gives {::1|80|proxy}.
    for (const hs::ListenAddress& address : s.listen) {
        text += "{" + address.host + "|" + std::to_string(address.port) +
                (address.proxy_protocol ? "|proxy}" : "}");
    }
    // Braces refuse to compile a narrowing conversion, while workers needs the parentheses because
    // it can be negative. The space before each number keeps 1, 23 apart from 12, 3.
    for (std::uint64_t value :
         {std::uint64_t{line.listen_given}, std::uint64_t(line.workers),
          std::uint64_t{line.drain_timeout_ms}, std::uint64_t{s.header_timeout_ms},
          std::uint64_t{s.body_timeout_ms}, std::uint64_t{s.send_timeout_ms},
          std::uint64_t{s.idle_timeout_ms}, std::uint64_t{s.max_header_bytes},
          std::uint64_t{s.max_body_bytes}, std::uint64_t{s.memory_budget},
          std::uint64_t{line.show_help}, std::uint64_t{line.show_version},
          std::uint64_t{line.watchdog_ms}, std::uint64_t{line.check}}) {
        text += " " + std::to_string(value);
    }
    return text + " log=" + line.access_log;
}

// inet_pton returns 1 only when the text parses as a numeric address of that family. The 16 bytes
// hold an IPv6 address, the larger of the two.
bool is_address(int family, const std::string& host) {
    unsigned char binary[16];
    return inet_pton(family, host.c_str(), binary) == 1;
}

bool timeout_in_range(std::uint32_t ms) {
    return ms >= 1 && ms <= kTimeoutCeilingMs;
}

// Expects the line of an accepted parse.
void check_ranges(const CommandLine& line) {
    const hs::ServerOptions defaults;
    const hs::ServerOptions& s = line.server;
    // This comes first because the front() calls below need a non-empty list.
    FUZZ_CHECK(!s.listen.empty());
    if (!line.listen_given) {
        FUZZ_CHECK(s.listen.size() == defaults.listen.size());
        FUZZ_CHECK(s.listen.front().host == defaults.listen.front().host);
        FUZZ_CHECK(s.listen.front().port == defaults.listen.front().port);
        FUZZ_CHECK(!s.listen.front().proxy_protocol);
    }
    for (std::size_t i = 0; i < s.listen.size(); ++i) {
        const hs::ListenAddress& address = s.listen[i];
        // A unix socket's path is absolute, and fits sun_path with its NUL.
        const bool unix_path = hs::is_unix_socket(address) && address.host.size() < 108 &&
                               address.host.find('\0') == std::string::npos;
        // An empty host passes, but a name such as localhost does not.
        FUZZ_CHECK(address.host.empty() || unix_path || is_address(AF_INET, address.host) ||
                   is_address(AF_INET6, address.host));
        // Each pair is compared once, with hosts matched as text. The same host twice on port 80
        // fails, while twice on port 0 passes.
        for (std::size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(address.port == 0 || address.port != s.listen[j].port ||
                       address.host != s.listen[j].host);
        }
    }
    FUZZ_CHECK(line.workers >= 0 && line.workers <= kMaxWorkers);
    // A lone "-" is accepted, but any other value starting with a dash fails, which catches an
    // option taken for the log's value.
    FUZZ_CHECK(line.access_log.empty() || line.access_log == "-" ||
               line.access_log.front() != '-');
    FUZZ_CHECK(line.access_log.find('\0') == std::string::npos);
    FUZZ_CHECK(timeout_in_range(line.drain_timeout_ms));
    // Unlike the other timeouts, this one may be zero.
    FUZZ_CHECK(line.watchdog_ms == 0 || timeout_in_range(line.watchdog_ms));
    FUZZ_CHECK(timeout_in_range(s.header_timeout_ms));
    FUZZ_CHECK(timeout_in_range(s.body_timeout_ms));
    FUZZ_CHECK(timeout_in_range(s.send_timeout_ms));
    FUZZ_CHECK(timeout_in_range(s.idle_timeout_ms));
    FUZZ_CHECK(s.max_header_bytes >= kHeaderBytesFloor && s.max_header_bytes <= kHeaderBytesCeiling);
    FUZZ_CHECK(s.max_body_bytes <= kBodyBytesCeiling);
    // The default is accepted by itself, whether or not it lies between the floor and the ceiling.
    FUZZ_CHECK(s.memory_budget == defaults.memory_budget ||
               (s.memory_budget >= kMemoryBudgetFloor && s.memory_budget <= kMemoryBudgetCeiling));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words = {"server"};
    std::string word;
    // Neighbouring NULs produce empty words: a, NUL, NUL, b becomes "server", "a", "", "b".
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    // The last word has no NUL after it, so it is added here, even when empty. Empty input leaves
    // only the program name.
    if (size > 0) {
        words.push_back(word);
    }
    // Pointers are taken once words is complete, since growing the vector could move its strings.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    // argv ends in a null pointer, as main's does, and argc leaves it out.
    argv.push_back(nullptr);
    // The first copy reveals moved or replaced pointers, the second reveals bytes changed in
    // place.
    const std::vector<char*> pointers = argv;
    const std::vector<std::string> contents = words;
    const int argc = static_cast<int>(words.size());

    const CommandLineResult first = parse_command_line(argc, argv.data());
    FUZZ_CHECK(argv == pointers);
    FUZZ_CHECK(words == contents);
    if (first.ok) {
        FUZZ_CHECK(first.error.empty());
        check_ranges(first.line);
    } else {
        FUZZ_CHECK(!first.error.empty());
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison. A
        // newline fails too, which keeps the error to one line.
        for (char c : first.error) {
            FUZZ_CHECK(c >= 0x20 && c < 0x7f);
        }
    }
    // The arguments are proved unchanged by now, so a different result would come from something
    // kept between calls.
    const CommandLineResult second = parse_command_line(argc, argv.data());
    FUZZ_CHECK(describe(first) == describe(second));
    return 0;
}
