/*
 * Turns argv into a CommandLineResult and builds the texts for help and version.
 * parse_command_line runs getopt_long over argv and hands each recognised flag to apply_flag,
 * which passes the value to a parser that checks it and stores it in the CommandLine. A parser
 * that refuses a value returns false with a one-line error, and the first error ends the run.
 * Flags that qualify an address act on the last entry of server.listen, so their order on the
 * command line matters, and unfinished certificate pairs are looked for after the last flag. The
 * help text is built from the same limits and defaults that the parsers use.
 */
#include "command_line.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifndef HTTP_SERVER_VERSION
// version_text returns a view of this macro, so a build that defines it must supply a string
// literal, quotes included.
#define HTTP_SERVER_VERSION "0.1.0"
#endif

namespace {

enum Flag : int {
    // Above every byte value, so that getopt's optopt tells a long flag from a short option.
    kListen = 256,
    kProxyProtocol,
    kTlsCert,
    kTlsKey,
    kWorkers,
    kAccessLog,
    kDrainTimeout,
    kHeaderTimeout,
    kBodyTimeout,
    kSendTimeout,
    kIdleTimeout,
    kMaxHeaderBytes,
    kMaxBodyBytes,
    kMemoryBudget,
    kWatchdog,
    kCheck,
    kHelp,
    kVersion,
};

// The flag pointers are null, so getopt_long returns the entry's val, which apply_flag switches
// on. The row of nulls is the end marker getopt_long needs, and loops over the table skip it by
// testing the name. A new flag needs a Flag value, a row here, a case in apply_flag and a row in
// usage_text.
constexpr option kOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"proxy-protocol", no_argument, nullptr, kProxyProtocol},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"workers", required_argument, nullptr, kWorkers},
    {"access-log", required_argument, nullptr, kAccessLog},
    {"drain-timeout", required_argument, nullptr, kDrainTimeout},
    {"header-timeout", required_argument, nullptr, kHeaderTimeout},
    {"body-timeout", required_argument, nullptr, kBodyTimeout},
    {"send-timeout", required_argument, nullptr, kSendTimeout},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"max-header-bytes", required_argument, nullptr, kMaxHeaderBytes},
    {"max-body-bytes", required_argument, nullptr, kMaxBodyBytes},
    {"memory-budget", required_argument, nullptr, kMemoryBudget},
    {"watchdog", required_argument, nullptr, kWatchdog},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// "+": stop at the first argument that is not an option instead of moving it to the end, so
// argv is never permuted. ":": report a missing value as ':' rather than '?'.
constexpr char kShortOptions[] = "+:";

// Values echoed in an error are cut to this many bytes, so that the error stays one short line.
constexpr std::size_t kEchoBytes = 64;

// Searches the table by val, so messages use the full spelling even when the user typed an
// abbreviation: 256 gives "--listen". A value without a row gives "--?".
std::string flag_name(int flag) {
    for (const option& entry : kOptions) {
        if (entry.name != nullptr && entry.val == flag) {
            return std::string("--") + entry.name;
        }
    }
    return "--?";
}

// `text` in single quotes, with every byte outside printable ASCII as \xHH, so that an error
// that echoes client input is always one line of plain text.
std::string quoted(std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out = "'";
    // The cut counts input bytes before escaping, so 64 unprintable bytes still grow to 256
    // characters of output.
    const std::size_t shown = text.size() < kEchoBytes ? text.size() : kEchoBytes;
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, because a plain char above 0x7f may be negative and would then index outside
        // kHex. Byte 0x1b becomes \x1b: the high four bits pick '1', the low four pick 'b'.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    if (shown < text.size()) {
        out += "...";
    }
    out += '\'';
    return out;
}

// The whole of `text` as an unsigned decimal number: digits only, no sign, no spaces, and no
// value above `max`.
bool read_number(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A number too large for 64 bits fails through ec instead of wrapping, and ptr == end refuses
    // trailing text such as "80x". `value` may be written even when the result is false ("70000"
    // with a max of 65535 leaves 70000 in it), which is why callers read into a local and copy it
    // after their checks.
    return ec == std::errc() && ptr == end && value <= max;
}

bool parse_port(std::string_view text, std::uint16_t& port, std::string& error) {
    std::uint64_t value = 0;
    if (!read_number(text, 65535, value)) {
        error = "--listen: port " + quoted(text) + " is not a number from 0 to 65535";
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// unix:PATH, made absolute against the working directory; it must fit sun_path with its
// terminating NUL.
bool parse_unix_path(std::string_view text, hs::ListenAddress& address, std::string& error) {
    // On Linux sun_path has 108 bytes, which leaves 107 for the path.
    constexpr std::size_t kMostPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        error = "--listen: unix: needs a path";
        return false;
    }
    std::string path(text);
    // Done before the length check, so that the limit applies to the full name: "run/s.sock"
    // started in /srv/app is measured as "/srv/app/run/s.sock". It also lets overlaps see a
    // relative and an absolute spelling of that name as equal.
    if (path.front() != '/') {
        char directory[PATH_MAX];
        if (getcwd(directory, sizeof directory) == nullptr) {
            error = std::string("--listen: unix: cannot read the working directory: ") +
                    std::strerror(errno);
            return false;
        }
        path = std::string(directory) + "/" + path;
    }
    if (path.size() > kMostPathBytes) {
        error = "--listen: unix:" + quoted(path) + " is longer than " +
                std::to_string(kMostPathBytes) + " bytes";
        return false;
    }
    // A unix address keeps its path in host, and the port is unused. The leading '/' keeps it
    // distinct from the IP texts parse_listen stores.
    address.host = path;
    address.port = 0;
    return true;
}

// Whether two addresses would be bound to one port: the same unix path, or the same port with
// the same host or a wildcard ("" every IPv4 address, "::" every address) that covers the other.
// SO_REUSEPORT lets both be bound without an error, and the sockets would then silently share
// the connections.
bool overlaps(const hs::ListenAddress& a, const hs::ListenAddress& b) {
    // A mixed pair compares unequal here, since a stored path begins with '/' and an IP host text
    // does not.
    if (hs::is_unix_socket(a) || hs::is_unix_socket(b)) {
        return a.host == b.host;
    }
    // With port 0 the kernel picks a free port for each socket, so two such addresses do not
    // clash.
    if (a.port == 0 || a.port != b.port) {
        return false;
    }
    auto is_v6 = [](const std::string& host) { return host.find(':') != std::string::npos; };
    if (a.host == b.host || a.host == "::" || b.host == "::") {
        return true;
    }
    // Every IPv4 address covers each one, and no IPv6 one.
    return (a.host.empty() && !is_v6(b.host)) || (b.host.empty() && !is_v6(a.host));
}

// [ADDR:]PORT, where ADDR is a dotted IPv4 address or an IPv6 address in brackets. An IPv6
// address is kept in the canonical text form, so that every spelling of the unspecified address
// reads "::" and asks for the dual-stack socket.
bool parse_listen(std::string_view text, hs::ListenAddress& address, std::string& error) {
    if (text.empty()) {
        error = "--listen: empty value";
        return false;
    }
    // Tested before the split at a colon, which would otherwise take "unix" for the host.
    if (text.starts_with("unix:")) {
        return parse_unix_path(text.substr(5), address, error);
    }
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            error = "--listen: " + quoted(text) + " has no ']' after the IPv6 address";
            return false;
        }
        // The size test comes first, so that text ending in ']' is not read past its end.
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--listen: " + quoted(text) + " has no ':PORT' after the address";
            return false;
        }
        // inet_pton needs a NUL-terminated string, and the view continues with ']' and the port,
        // so the address is copied out.
        const std::string host(text.substr(1, close - 1));
        in6_addr binary{};
        if (inet_pton(AF_INET6, host.c_str(), &binary) != 1) {
            error = "--listen: " + quoted(host) + " is not an IPv6 address";
            return false;
        }
        char canonical[INET6_ADDRSTRLEN];
        // Writing the address back from its binary form gives equal addresses equal text:
        // "[0:0:0:0:0:0:0:1]" and "[::1]" both store "::1". overlaps compares hosts as strings and
        // relies on this.
        if (inet_ntop(AF_INET6, &binary, canonical, sizeof canonical) == nullptr) {
            error = std::string("--listen: cannot write an IPv6 address: ") + std::strerror(errno);
            return false;
        }
        address.host = canonical;
        // In "[::1]:8080" the bracket closes at index 4, so the port begins at 6, past "]:".
        return parse_port(text.substr(close + 2), address.port, error);
    }
    // Splitting at the last colon leaves the other colons of an unbracketed IPv6 address in the
    // host: "::1:8080" gives the host "::1", which the check below answers with a hint about
    // brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        // A bare port stores an empty host, which stands for every IPv4 address.
        address.host.clear();
        return parse_port(text, address.port, error);
    }
    const std::string host(text.substr(0, colon));
    if (host.find(':') != std::string::npos) {
        error = "--listen: " + quoted(text) +
                ": an IPv6 address goes in brackets, as in [::1]:8080";
        return false;
    }
    in_addr binary{};
    if (inet_pton(AF_INET, host.c_str(), &binary) != 1) {
        error = "--listen: " + quoted(host) +
                " is not an IPv4 address (names are not looked up; IPv6 goes in brackets)";
        return false;
    }
    address.host = host;
    return parse_port(text.substr(colon + 1), address.port, error);
}

// The CPUs this process may run on. The set is grown until the kernel's own mask fits in it, so
// that machines with more CPUs than CPU_SETSIZE are counted too.
bool count_allowed_cpus(int& count, std::string& error) {
    // sched_getaffinity fails with EINVAL when the set is smaller than the kernel's mask, so only
    // that error leads to another round with twice the size. The bound of 2^20 CPUs makes the loop
    // end even if EINVAL keeps coming.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 20; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            error = "--workers auto: cannot allocate a CPU set";
            return false;
        }
        // The byte size has to go with the set to every _S macro and to the system call, because a
        // set from CPU_ALLOC does not carry its own length.
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return true;
        }
        // Saved before CPU_FREE, which may change errno.
        const int failure = errno;
        CPU_FREE(set);
        if (failure != EINVAL) {
            error = std::string("--workers auto: cannot read the CPUs this process may use: ") +
                    std::strerror(failure);
            return false;
        }
    }
    error = "--workers auto: the kernel's CPU mask is larger than expected";
    return false;
}

// A count found by "auto" is clamped to 1 through kMaxWorkers, while a number the user typed
// outside that range is an error. Since 0 is refused, workers == 0 in the result still means that
// the flag was not given.
bool parse_workers(std::string_view text, int& workers, std::string& error) {
    if (text == "auto") {
        int count = 0;
        if (!count_allowed_cpus(count, error)) {
            return false;
        }
        workers = count < 1 ? 1 : count > kMaxWorkers ? kMaxWorkers : count;
        return true;
    }
    std::uint64_t value = 0;
    // The widest maximum is passed so that the two mistakes get their own messages: "abc" is not a
    // number, while "5000" is a number out of range.
    if (!read_number(text, UINT64_MAX, value)) {
        error = "--workers: " + quoted(text) + " is not a number of workers or 'auto'";
        return false;
    }
    if (value < 1 || value > static_cast<std::uint64_t>(kMaxWorkers)) {
        error = "--workers: " + quoted(text) + " is out of range (1 to " +
                std::to_string(kMaxWorkers) + ")";
        return false;
    }
    workers = static_cast<int>(value);
    return true;
}

// SECONDS, a whole number or one with at most three decimals ("2.5", "0.25"), to milliseconds.
bool parse_seconds(int flag, std::string_view text, std::uint32_t& ms, std::string& error) {
    const std::string name = flag_name(flag);
    const std::size_t dot = text.find('.');
    // Without a dot, find returns npos and substr takes the whole text.
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    std::uint64_t seconds = 0;
    std::uint64_t thousandths = 0;
    // A dot must have digits on both sides: "2." fails on its empty fraction and ".5" on its empty
    // whole part.
    const bool fraction_ok = dot == std::string_view::npos ||
                             (read_number(fraction, UINT64_MAX, thousandths) &&
                              fraction.size() <= 3);
    if (!read_number(whole, UINT64_MAX, seconds) || !fraction_ok) {
        error = name + ": " + quoted(text) +
                " is not a number of seconds (a whole number or one with up to 3 decimals)";
        return false;
    }
    // Scales the fraction by the number of digits typed, so leading zeros count: "2.5" gives 5,
    // then 500, for 2500 ms in all; "2.05" also reads as 5 but has two digits, so it becomes 50,
    // for 2050 ms.
    for (std::size_t digits = fraction.size(); digits < 3; ++digits) {
        thousandths *= 10;
    }
    constexpr std::uint64_t kCeilingSeconds = kTimeoutCeilingMs / 1000;
    // The whole seconds are bounded first, which keeps seconds * 1000 from overflowing. The second
    // test catches a fraction above the ceiling: "86400" passes, "86400.001" does not.
    if (seconds > kCeilingSeconds || seconds * 1000 + thousandths > kTimeoutCeilingMs) {
        error = name + ": " + quoted(text) + " is more than " + std::to_string(kCeilingSeconds) +
                " seconds";
        return false;
    }
    const std::uint64_t total = seconds * 1000 + thousandths;
    // watchdog_ms uses 0 for off, so "--watchdog 0" is refused here and turning it off takes the
    // word "off", which apply_flag handles before calling this.
    if (total == 0) {
        error = name + ": must be more than 0 seconds";
        return false;
    }
    ms = static_cast<std::uint32_t>(total);
    return true;
}

// Both bounds are inclusive, and `bytes` is written only on success, so a caller may pass the
// option field itself.
bool parse_bytes(int flag, std::string_view text, std::uint64_t min, std::uint64_t max,
                 std::uint64_t& bytes, std::string& error) {
    const std::string name = flag_name(flag);
    std::uint64_t value = 0;
    if (!read_number(text, UINT64_MAX, value)) {
        error = name + ": " + quoted(text) + " is not a number of bytes";
        return false;
    }
    if (value < min || value > max) {
        error = name + ": " + quoted(text) + " is out of range (" + std::to_string(min) + " to " +
                std::to_string(max) + ")";
        return false;
    }
    bytes = value;
    return true;
}

// BYTES with an optional K, M or G (either case) for 2^10, 2^20 or 2^30.
bool parse_memory_budget(std::string_view text, std::size_t& budget, std::string& error) {
    std::uint64_t scale = 1;
    std::string_view digits = text;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': case 'k': scale = std::uint64_t{1} << 10; break;
            case 'M': case 'm': scale = std::uint64_t{1} << 20; break;
            case 'G': case 'g': scale = std::uint64_t{1} << 30; break;
            default: break;
        }
        // Removes the suffix only if one was recognised. "64M" leaves "64" with a scale of 2^20,
        // for 67108864 bytes; a lone "K" leaves nothing and fails as not a number.
        if (scale != 1) {
            digits.remove_suffix(1);
        }
    }
    std::uint64_t value = 0;
    if (!read_number(digits, UINT64_MAX, value)) {
        error = "--memory-budget: " + quoted(text) +
                " is not a number of bytes (with an optional K, M or G)";
        return false;
    }
    // Where size_t is narrower than 64 bits, the ceiling drops to SIZE_MAX, so the cast below
    // cannot lose bits.
    constexpr std::uint64_t kCeiling =
        kMemoryBudgetCeiling < SIZE_MAX ? kMemoryBudgetCeiling : SIZE_MAX;
    // Dividing the ceiling instead of multiplying the value avoids overflow, and the product is
    // computed only once it is known to fit. With a ceiling of 2^40, "1024G" is just accepted and
    // "1025G" refused; "512K" falls below the floor. The default of 0, shown as automatic in the
    // help, therefore cannot be typed.
    if (value > kCeiling / scale || value * scale < kMemoryBudgetFloor) {
        error = "--memory-budget: " + quoted(text) + " is out of range (" +
                std::to_string(kMemoryBudgetFloor) + " to " + std::to_string(kCeiling) +
                " bytes)";
        return false;
    }
    budget = static_cast<std::size_t>(value * scale);
    return true;
}

// A lone "-" passes the flag check, which needs more than one character, and is stored as it is to
// mean standard output.
bool parse_access_log(std::string_view text, std::string& path, std::string& error) {
    if (text.empty()) {
        error = "--access-log: empty path";
        return false;
    }
    // getopt takes the next argument as the value even when it is a flag: "--access-log
    // --workers 4" must not log to a file named "--workers".
    if (text.size() > 1 && text.front() == '-') {
        error = "--access-log: " + quoted(text) +
                " looks like a flag, not a path (for a file of that name, put ./ before it)";
        return false;
    }
    path = text;
    return true;
}

// The option getopt_long could not match, from the argument it stopped at: "--name[=value]".
std::string unmatched_long_option(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    std::size_t matches = 0;
    // Dropping two bytes requires that the argument begin with "--", which holds for the long
    // options parse_command_line passes in.
    const std::string_view stem = name.substr(2);
    for (const option& entry : kOptions) {
        // Repeats getopt's prefix matching to tell its two failures apart: "--he" begins both
        // header-timeout and help, so it is ambiguous, while a name with no match is unknown. An
        // empty stem, as in "--=x", would match every entry and is left out.
        if (entry.name != nullptr && !stem.empty() && std::string_view(entry.name).starts_with(stem)) {
            ++matches;
        }
    }
    if (matches > 1) {
        return "option " + quoted(name) + " is ambiguous";
    }
    return "unknown option " + quoted(name);
}

// Declared ahead of its definition because apply_flag names the earlier address in its overlap
// error.
std::string listen_text(const hs::ListenAddress& address);

// --tls-cert begins a pair on the --listen before it; --tls-key ends it.
bool apply_tls_flag(int flag, std::string_view value, CommandLine& line, std::string& error) {
    const std::string name = flag_name(flag);
    // Besides giving a clear message, this keeps the pair off the built-in default address and
    // guarantees that listen.back() exists: listen_given is set only when an address is about to
    // be added, and a failure in between ends the parse.
    if (!line.listen_given) {
        error = name + ": no --listen before it to apply to";
        return false;
    }
    if (value.empty()) {
        error = name + ": empty file name";
        return false;
    }
    std::vector<hs::TlsCertificate>& pairs = line.server.listen.back().tls;
    if (flag == kTlsCert) {
        // An empty key_file marks a pair still waiting for its key. The marker is unambiguous
        // because empty values were refused above.
        if (!pairs.empty() && pairs.back().key_file.empty()) {
            error = name + ": the --tls-cert before it has no --tls-key";
            return false;
        }
        pairs.push_back(hs::TlsCertificate{std::string(value), ""});
        return true;
    }
    // Only the last --listen is looked at, so "--listen 443 --tls-cert a.pem --listen 8080
    // --tls-key a.key" fails here: port 8080 has no open pair.
    if (pairs.empty() || !pairs.back().key_file.empty()) {
        error = name + ": no --tls-cert before it to apply to";
        return false;
    }
    pairs.back().key_file = value;
    return true;
}

bool apply_flag(int flag, std::string_view value, CommandLine& line, std::string& error) {
    hs::ServerOptions& server = line.server;
    std::uint64_t bytes = 0;
    switch (flag) {
        case kListen: {
            // Parsed into a local, so an address that is malformed or overlaps another does not
            // reach server.listen.
            hs::ListenAddress address;
            if (!parse_listen(value, address, error)) {
                return false;
            }
            // The first --listen replaces the default addresses; later ones add to the list.
            // Clearing before the loop below also keeps a default from being reported as an
            // overlap.
            if (!line.listen_given) {
                server.listen.clear();
                line.listen_given = true;
            }
            for (const hs::ListenAddress& earlier : server.listen) {
                if (overlaps(earlier, address)) {
                    error = "--listen: " + quoted(value) + " overlaps " +
                            quoted(listen_text(earlier)) + " given before it";
                    return false;
                }
            }
            server.listen.push_back(address);
            return true;
        }
        case kProxyProtocol:
            if (!line.listen_given) {
                error = "--proxy-protocol: no --listen before it to apply to";
                return false;
            }
            server.listen.back().proxy_protocol = true;
            return true;
        case kTlsCert:
        case kTlsKey:
            return apply_tls_flag(flag, value, line, error);
        case kWorkers:
            return parse_workers(value, line.workers, error);
        case kAccessLog:
            return parse_access_log(value, line.access_log, error);
        case kDrainTimeout:
            return parse_seconds(flag, value, line.drain_timeout_ms, error);
        case kHeaderTimeout:
            return parse_seconds(flag, value, server.header_timeout_ms, error);
        case kBodyTimeout:
            return parse_seconds(flag, value, server.body_timeout_ms, error);
        case kSendTimeout:
            return parse_seconds(flag, value, server.send_timeout_ms, error);
        case kIdleTimeout:
            return parse_seconds(flag, value, server.idle_timeout_ms, error);
        case kMaxHeaderBytes:
            // Goes through a 64-bit local because the field is a size_t; the ceiling of 1 MiB
            // means the cast cannot lose bits.
            if (!parse_bytes(flag, value, kHeaderBytesFloor, kHeaderBytesCeiling, bytes, error)) {
                return false;
            }
            server.max_header_bytes = static_cast<std::size_t>(bytes);
            return true;
        case kMaxBodyBytes:
            return parse_bytes(flag, value, 0, kBodyBytesCeiling, server.max_body_bytes, error);
        case kMemoryBudget:
            return parse_memory_budget(value, server.memory_budget, error);
        case kWatchdog:
            if (value == "off") {
                line.watchdog_ms = 0;
                return true;
            }
            return parse_seconds(flag, value, line.watchdog_ms, error);
        case kCheck:
            line.check = true;
            return true;
        case kHelp:
            line.show_help = true;
            return true;
        case kVersion:
            line.show_version = true;
            return true;
        default:
            error = "unknown option";
            return false;
    }
}

std::string mode_text(unsigned mode) {
    // Holds seven octal digits and the NUL. The leading zero comes from the width of four: mode
    // 0600 prints as "0600".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Milliseconds as the seconds a user would type: "10", "2.5", "0.001".
std::string seconds_text(std::uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    std::uint32_t fraction = ms % 1000;
    if (fraction != 0) {
        // Adding 1000 and dropping the first digit keeps the leading zeros of the fraction: 2050
        // ms has the fraction 50, which becomes "1050", then "050", then "05", for "2.05". The
        // trimming loop stops before the string is empty because a nonzero fraction has a nonzero
        // digit.
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += '.' + digits;
    }
    return text;
}

std::string listen_text(const hs::ListenAddress& address) {
    if (hs::is_unix_socket(address)) {
        return "unix:" + address.host;
    }
    std::string text;
    if (address.host.find(':') != std::string::npos) {
        text = '[' + address.host + "]:";
    } else if (!address.host.empty()) {
        text = address.host + ':';
    }
    text += std::to_string(address.port);
    if (address.proxy_protocol) {
        text += " --proxy-protocol";
    }
    for (const hs::TlsCertificate& pair : address.tls) {
        text += " --tls-cert " + pair.certificate_file + " --tls-key " + pair.key_file;
    }
    return text;
}

// Every --tls-cert has its --tls-key.
bool check_tls_pairs(const hs::ServerOptions& server, std::string& error) {
    // Every address is visited, since a pair may be left open on an earlier one, as in "--listen
    // 443 --tls-cert a.pem --listen 8080".
    for (const hs::ListenAddress& address : server.listen) {
        for (const hs::TlsCertificate& pair : address.tls) {
            if (pair.key_file.empty()) {
                error = "--tls-cert " + quoted(pair.certificate_file) + ": no --tls-key after it";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// On an error the result keeps whatever earlier flags stored, so `line` is to be used only when ok
// is true. --help and --version just set a field and parsing goes on, so a bad flag after --help
// still makes the call fail.
CommandLineResult parse_command_line(int argc, char* const argv[]) {
    CommandLineResult result;
    // The program's answers carry no Date line, so that they stay the same bytes.
    result.line.server.date_header = false;
    // GNU getopt starts over, rereading its option string, when optind is 0; 1 alone would leave
    // it inside a group of short options where an earlier call stopped.
    optind = 0;
    // Stops getopt from printing its own messages; errors go back to the caller in result.error
    // instead.
    opterr = 0;
    for (;;) {
        const int flag = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
        if (flag == -1) {
            break;
        }
        if (flag == ':') {
            result.error = flag_name(optopt) + ": missing value";
            return result;
        }
        if (flag == '?') {
            // '?' covers three cases, told apart by optopt. A value of 256 or more is a known long
            // flag given a value it does not take, as in "--check=1"; a smaller nonzero one is the
            // byte of an unknown short option; 0 is a long name that matched nothing or too much.
            if (optopt >= kListen) {
                result.error = flag_name(optopt) + " takes no value";
            } else if (optopt != 0) {
                result.error = "unknown option " + quoted(std::string("-") + static_cast<char>(optopt));
            } else {
                // getopt has already moved optind past the argument it refused, so that argument
                // is one place back.
                result.error = unmatched_long_option(argv[optind - 1]);
            }
            return result;
        }
        // optarg is null for flags without a value, and a string_view must not be built from a
        // null pointer.
        const std::string_view value = optarg != nullptr ? std::string_view(optarg) : "";
        if (!apply_flag(flag, value, result.line, result.error)) {
            return result;
        }
    }
    // Parsing stopped at the first argument that is not an option, so in "--workers 4 foo --check"
    // the error names 'foo' and --check is not read.
    if (optind < argc) {
        result.error = "unexpected argument " + quoted(argv[optind]);
        return result;
    }
    // Waits until all flags are read, because the key of the last certificate may be the final
    // argument.
    if (!check_tls_pairs(result.line.server, result.error)) {
        return result;
    }
    result.ok = true;
    return result;
}

std::string usage_text(std::string_view program_name) {
    // Default-constructed objects supply the defaults shown below, so changing a default in its
    // struct changes the help with it.
    const hs::ServerOptions server;
    const CommandLine line;
    std::string defaults_listen;
    for (const hs::ListenAddress& address : server.listen) {
        defaults_listen += (defaults_listen.empty() ? "" : ", ") + listen_text(address);
    }
    const std::string budget =
        server.memory_budget == 0 ? std::string("automatic") : std::to_string(server.memory_budget);
    struct Row {
        const char* flag;
        std::string description;
    };
    const Row rows[] = {
        {"--listen [ADDR:]PORT", "an address to listen on; repeatable, the first replaces the "
                                 "default (default: " + defaults_listen + ")"},
        {"--listen unix:PATH", "a unix socket to listen on, made with mode " +
                                   mode_text(hs::kUnixSocketMode) + " and removed at a stop"},
        {"--proxy-protocol", "the --listen just before expects a PROXY protocol header first"},
        {"--tls-cert FILE", "the --listen just before serves TLS with this certificate chain "
                            "(PEM, leaf first); repeatable, chosen by the name a client asks "
                            "for, the first for any other"},
        {"--tls-key FILE", "the private key (PEM) of the --tls-cert just before"},
        {"--workers N|auto", "N worker processes (1 to " + std::to_string(kMaxWorkers) +
                                 "), or one per CPU this process may use (default: none)"},
        {"--access-log PATH|-", "append one line per answer to PATH, or standard output for - "
                                "(default: off)"},
        {"--drain-timeout SECONDS", "on a graceful stop, how long open connections may finish "
                                    "(default: " + seconds_text(line.drain_timeout_ms) + ")"},
        {"--header-timeout SECONDS", "a header block must arrive within this (default: " +
                                         seconds_text(server.header_timeout_ms) + ")"},
        {"--body-timeout SECONDS", "most time between two reads of a body (default: " +
                                       seconds_text(server.body_timeout_ms) + ")"},
        {"--send-timeout SECONDS", "most time the peer may take none of an answer (default: " +
                                       seconds_text(server.send_timeout_ms) + ")"},
        {"--idle-timeout SECONDS", "close a keep-alive connection idle this long (default: " +
                                       seconds_text(server.idle_timeout_ms) + ")"},
        {"--max-header-bytes N", "refuse a larger header block with 431 (" +
                                     std::to_string(kHeaderBytesFloor) + " to " +
                                     std::to_string(kHeaderBytesCeiling) + ", default: " +
                                     std::to_string(server.max_header_bytes) + ")"},
        {"--max-body-bytes N", "refuse a larger body with 413 (0 to " +
                                   std::to_string(kBodyBytesCeiling) + ", default: " +
                                   std::to_string(server.max_body_bytes) + ")"},
        {"--memory-budget BYTES", "most input and output held for all connections together, "
                                  "shared out among the workers (default: " + budget + ")"},
        {"--watchdog SECONDS|off", "with --workers, abort and replace a worker whose loop "
                                   "stands still this long (default: " +
                                   seconds_text(line.watchdog_ms) + ")"},
        {"--check", "check the command line and what start-up opens, serve nothing, exit 0 or "
                    "1"},
        {"--help", "print this help and exit"},
        {"--version", "print the version and exit"},
    };
    std::string text = "Usage: " + std::string(program_name) + " [OPTION]...\n\nOptions:\n";
    for (const Row& row : rows) {
        std::string flag = std::string("  ") + row.flag;
        // Pads the flag column to 28 characters, so "  --check" gets 19 spaces. A flag of 28 or
        // more gets a single space, so it does not run into its description.
        flag.resize(flag.size() < 28 ? 28 : flag.size() + 1, ' ');
        text += flag + row.description + '\n';
    }
    text +=
        "\nADDR is an IPv4 address or an IPv6 address in brackets ([::] is every IPv6 and IPv4\n"
        "address); a PORT alone listens on every IPv4 address, and port 0 lets the kernel pick a\n"
        "free one. SECONDS is a whole number or has up to 3 decimals (2.5), at most " +
        std::to_string(kTimeoutCeilingMs / 1000) +
        ".\nBYTES may end in K, M or G, for 1024, 1024^2 or 1024^3. The automatic memory budget\n"
        "is a quarter of the smaller of physical memory and the cgroup's memory limit, at most\n"
        "1 GiB. With no --workers the server is one process. Flags may be abbreviated to any\n"
        "unambiguous prefix.\n";
    return text;
}

// The view refers to a string literal, so it stays valid for the life of the program.
std::string_view version_text() {
    return HTTP_SERVER_VERSION;
}
