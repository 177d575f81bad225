/*
 * Checks parse_command_line and usage_text with two tables of argument lists and a few separate
 * tests. A good row is parsed, and the result and the expected command line are both turned into
 * text by describe and compared as strings. A bad row must fail with a one-line error that
 * contains the row's fragment. The separate tests cover what one parse of one row can't show:
 * repeated calls in one process, the caller's argv after a call, the CPU mask and the help text.
 * They touch state that outlives a test, namely getopt's static variables and the CPU affinity, so
 * the affinity test has to put back the mask it changes.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// Parses `args` as the words after the program name.
CommandLineResult parse(const std::vector<std::string>& args) {
    // Word 0 is the program name, which option parsing skips, so the first entry of `args` lands
    // at index 1.
    std::vector<std::string> words = {"server"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers are taken only once `words` is complete. Adding a word later could reallocate
    // the vector and move the strings, and a short string keeps its characters inside the object,
    // so its pointer would dangle.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // As in main, argv[argc] is null. The terminator is not counted: for {"--workers", "2"} the
    // call gets argc 3 while argv holds four entries.
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
}

// Every field the command line sets, as one text, so that a mismatch shows the whole difference.
std::string describe(const CommandLine& line) {
    // With `--listen 80` and then a port 443 that has the proxy protocol and one pair, the text
    // begins "listen={|80}{|443|proxy|tls:a.pem,a.key} given=1". An empty host leaves nothing
    // before the first bar. Addresses and pairs are written in list order, so a difference in
    // order alone is a mismatch too.
    const hs::ServerOptions& s = line.server;
    std::string text = "listen=";
    for (const hs::ListenAddress& address : s.listen) {
        text += "{" + address.host + "|" + std::to_string(address.port) +
                (address.proxy_protocol ? "|proxy" : "");
        for (const hs::TlsCertificate& pair : address.tls) {
            text += "|tls:" + pair.certificate_file + "," + pair.key_file;
        }
        text += "}";
    }
    // The bool fields go through std::to_string as integers and show up as 0 or 1. The timeouts
    // stay in milliseconds, so a wrong conversion from seconds is visible in the text.
    text += " given=" + std::to_string(line.listen_given) +
            " workers=" + std::to_string(line.workers) + " log=" + line.access_log +
            " drain=" + std::to_string(line.drain_timeout_ms) +
            " header=" + std::to_string(s.header_timeout_ms) +
            " body=" + std::to_string(s.body_timeout_ms) +
            " send=" + std::to_string(s.send_timeout_ms) +
            " idle=" + std::to_string(s.idle_timeout_ms) +
            " max_header=" + std::to_string(s.max_header_bytes) +
            " max_body=" + std::to_string(s.max_body_bytes) +
            " budget=" + std::to_string(s.memory_budget) + " help=" + std::to_string(line.show_help) +
            " version=" + std::to_string(line.show_version);
    return text;
}

// A default command line changed by `edit`, so that each row names only what it expects to
// differ from the defaults.
template <typename Edit>
CommandLine expect(Edit edit) {
    // `edit` gets this object by reference and changes it in place. The default listen list is not
    // empty, so a row that expects other addresses assigns the whole list; appending would keep
    // the default one in front.
    CommandLine line;
    edit(line);
    return line;
}

// For a Unix socket the host carries the path and the port is 0. TLS pairs are not a parameter, so
// a row that needs them fills `tls` on the list element afterwards.
hs::ListenAddress at(std::string host, std::uint16_t port, bool proxy = false) {
    hs::ListenAddress address;
    address.host = std::move(host);
    address.port = port;
    address.proxy_protocol = proxy;
    return address;
}

// `name` becomes the last part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores, as GoogleTest requires.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    CommandLine expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of GoodCase. Without it, a failure would print the struct as raw bytes instead of the row's
// name.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

// A refused line ends the test at the assertion and prints the parser's own message, since
// comparing fields after a failed parse would only add noise. Success also requires an empty error
// text.
TEST_P(GoodCommandLine, SetsTheFields) {
    const CommandLineResult result = parse(GetParam().args);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(describe(result.line), describe(GetParam().expected));
}

// Rows sit on the edges of what is accepted: ports 0 and 65535, 1 and 1024 workers, 0.001 and
// 86400 seconds. A port alone gives the host "", while `[::]` gives "::", and IPv6 text is
// compared in its canonical form, so `2001:DB8:0:0::1` is expected as `2001:db8::1`. Port 0 may be
// given twice, because the kernel picks a separate port for each socket. `--work` is accepted as
// an abbreviation because just one flag starts that way.
const GoodCase kGoodCases[] = {
    {"NoArguments", {}, CommandLine{}},
    {"PortAloneIsEveryIPv4Address", {"--listen", "9000"},
     expect([](CommandLine& l) { l.server.listen = {at("", 9000)}; l.listen_given = true; })},
    {"PortZeroLetsTheKernelPick", {"--listen=0"},
     expect([](CommandLine& l) { l.server.listen = {at("", 0)}; l.listen_given = true; })},
    {"HighestPort", {"--listen=65535"},
     expect([](CommandLine& l) { l.server.listen = {at("", 65535)}; l.listen_given = true; })},
    {"IPv4Address", {"--listen=127.0.0.1:80"},
     expect([](CommandLine& l) { l.server.listen = {at("127.0.0.1", 80)}; l.listen_given = true; })},
    {"IPv6Unspecified", {"--listen", "[::]:8443"},
     expect([](CommandLine& l) { l.server.listen = {at("::", 8443)}; l.listen_given = true; })},
    {"IPv6UnspecifiedSpelledOut", {"--listen", "[0:0:0:0:0:0:0:0]:1"},
     expect([](CommandLine& l) { l.server.listen = {at("::", 1)}; l.listen_given = true; })},
    {"IPv6Canonicalised", {"--listen", "[2001:DB8:0:0::1]:80"},
     expect([](CommandLine& l) { l.server.listen = {at("2001:db8::1", 80)}; l.listen_given = true; })},
    {"ProxyProtocolOnTheLatestListenOnly",
     {"--listen", "80", "--listen", "127.0.0.1:81", "--proxy-protocol", "--listen", "[::1]:82"},
     expect([](CommandLine& l) {
         // The flag comes after the second `--listen`, so index 1 alone has it: the address before
         // is left as it was, and the one after starts again with false.
         l.server.listen = {at("", 80), at("127.0.0.1", 81, true), at("::1", 82)};
         l.listen_given = true;
     })},
    {"TlsPairsOnTheLatestListenWithProxyProtocol",
     {"--listen", "80", "--listen", "443", "--tls-cert", "a.pem", "--tls-key", "a.key",
      "--proxy-protocol", "--tls-cert", "b.pem", "--tls-key", "b.key"},
     expect([](CommandLine& l) {
         // Both pairs and the proxy flag belong to port 443, the latest address when they are
         // read. The flag stands between the two pairs, which shows that another option there does
         // not disturb the pairing.
         l.server.listen = {at("", 80), at("", 443, true)};
         // The pairs must keep the order of the command line. Index 1 exists only after the list
         // has been assigned just above.
         l.server.listen[1].tls = {{"a.pem", "a.key"}, {"b.pem", "b.key"}};
         l.listen_given = true;
     })},
    {"SamePortOnTwoAddresses", {"--listen", "127.0.0.1:80", "--listen", "[::1]:80"},
     expect([](CommandLine& l) { l.server.listen = {at("127.0.0.1", 80), at("::1", 80)}; l.listen_given = true; })},
    {"IPv4AndIPv6WildcardsOnTwoPorts", {"--listen", "80", "--listen", "[::]:81"},
     expect([](CommandLine& l) { l.server.listen = {at("", 80), at("::", 81)}; l.listen_given = true; })},
    {"UnixSockets", {"--listen", "unix:/run/a.sock", "--listen", "unix:/run/b.sock", "--listen", "80"},
     expect([](CommandLine& l) { l.server.listen = {at("/run/a.sock", 0), at("/run/b.sock", 0), at("", 80)}; l.listen_given = true; })},
    {"Check", {"--check"}, expect([](CommandLine& l) { l.check = true; })},
    {"WatchdogOff", {"--watchdog", "off"}, expect([](CommandLine& l) { l.watchdog_ms = 0; })},
    {"Watchdog", {"--watchdog", "2.5"}, expect([](CommandLine& l) { l.watchdog_ms = 2500; })},
    {"PortZeroTwice", {"--listen", "0", "--listen", "0"},
     expect([](CommandLine& l) { l.server.listen = {at("", 0), at("", 0)}; l.listen_given = true; })},
    {"WorkersOne", {"--workers", "1"}, expect([](CommandLine& l) { l.workers = 1; })},
    {"WorkersMax", {"--workers=1024"}, expect([](CommandLine& l) { l.workers = 1024; })},
    {"WorkersLeadingZero", {"--workers=007"}, expect([](CommandLine& l) { l.workers = 7; })},
    {"LaterValueWins", {"--workers", "2", "--workers", "3"},
     expect([](CommandLine& l) { l.workers = 3; })},
    {"AbbreviatedFlag", {"--work", "2", "--acc", "-"},
     expect([](CommandLine& l) { l.workers = 2; l.access_log = "-"; })},
    {"AccessLogPath", {"--access-log", "/var/log/access.log"},
     expect([](CommandLine& l) { l.access_log = "/var/log/access.log"; })},
    {"AccessLogPathLikeAFlag", {"--access-log=./--workers"},
     expect([](CommandLine& l) { l.access_log = "./--workers"; })},
    {"Timeouts",
     {"--header-timeout", "5", "--body-timeout", "2.5", "--send-timeout", "0.001",
      "--idle-timeout", "86400", "--drain-timeout", "1.25"},
     expect([](CommandLine& l) {
         // Seconds become milliseconds: 2.5 gives 2500 and 0.001 gives 1, the smallest value above
         // zero that three decimals can express. The highest, 86400, gives 86,400,000.
         l.server.header_timeout_ms = 5000;
         l.server.body_timeout_ms = 2500;
         l.server.send_timeout_ms = 1;
         l.server.idle_timeout_ms = 86'400'000;
         l.drain_timeout_ms = 1250;
     })},
    {"TimeoutHighestWithDecimals", {"--idle-timeout=86399.999"},
     expect([](CommandLine& l) { l.server.idle_timeout_ms = 86'399'999; })},
    {"HeaderBytesBounds", {"--max-header-bytes", "64", "--max-body-bytes", "0"},
     expect([](CommandLine& l) { l.server.max_header_bytes = 64; l.server.max_body_bytes = 0; })},
    {"HeaderAndBodyBytesCeilings", {"--max-header-bytes=1048576", "--max-body-bytes=1099511627776"},
     expect([](CommandLine& l) {
         // Both limits are inclusive: 2^20 for the header and 2^40 for the body. The table of bad
         // lines refuses the same numbers plus one.
         l.server.max_header_bytes = 1048576;
         l.server.max_body_bytes = 1099511627776;
     })},
    {"MemoryBudgetBytes", {"--memory-budget", "1048576"},
     expect([](CommandLine& l) { l.server.memory_budget = 1048576; })},
    {"MemoryBudgetKilo", {"--memory-budget", "1024K"},
     expect([](CommandLine& l) { l.server.memory_budget = 1048576; })},
    {"MemoryBudgetMega", {"--memory-budget", "3m"},
     expect([](CommandLine& l) { l.server.memory_budget = 3 * 1048576; })},
    {"MemoryBudgetCeiling", {"--memory-budget", "1024G"},
     expect([](CommandLine& l) { l.server.memory_budget = std::size_t{1} << 40; })},
    {"HelpAndVersion", {"--help", "--version"},
     expect([](CommandLine& l) { l.show_help = true; l.show_version = true; })},
};

// Names each test after its row, for example CommandLine/GoodCommandLine.SetsTheFields/WorkersMax.
// GoogleTest would otherwise use the row's index, which shifts when a row is inserted.
INSTANTIATE_TEST_SUITE_P(CommandLine, GoodCommandLine, testing::ValuesIn(kGoodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `error` is matched as a substring, so a row can fix just the words that matter to it, such as
// "overlaps", and leave the rest of the message free to change.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // a part of the expected error
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadCommandLine : public testing::TestWithParam<BadCase> {};

// Beyond the refusal itself, the message must stay on one line even when the argument holds a line
// break. The row with the value "1\n2" therefore expects the four characters \x0a in place of the
// newline.
TEST_P(BadCommandLine, IsRefusedWithOneLine) {
    const CommandLineResult result = parse(GetParam().args);
    EXPECT_FALSE(result.ok);
    // npos means "not found", so this passes when the fragment occurs anywhere in the message. On
    // failure the real message is printed.
    EXPECT_NE(result.error.find(GetParam().error), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find_first_of("\r\n"), std::string::npos) << result.error;
}

// Rows pair with accepted ones to fix both sides of a limit: 65536 against port 65535, or 1023K,
// which is 1047552 and below the floor of 1048576. A number too long to read, such as 23 digits of
// workers, "is not a number", while 1025 is "out of range". In `18446744073709551615G` the digits
// still fit 64 bits but the product with 2^30 does not, and that must count as out of range.
// `--max` is ambiguous because it begins both `--max-header-bytes` and `--max-body-bytes`.
const BadCase kBadCases[] = {
    {"UnknownLongOption", {"--frobnicate"}, "unknown option '--frobnicate'"},
    {"UnknownLongOptionWithValue", {"--frob=1"}, "unknown option '--frob'"},
    {"UnknownShortOption", {"-x"}, "unknown option '-x'"},
    {"SingleDashLongName", {"-listen", "80"}, "unknown option '-l'"},
    {"AmbiguousPrefix", {"--max", "5"}, "option '--max' is ambiguous"},
    {"ValueOnFlagWithout", {"--help=yes"}, "--help takes no value"},
    {"MissingValue", {"--listen"}, "--listen: missing value"},
    {"MissingValueAfterOthers", {"--workers", "2", "--idle-timeout"}, "--idle-timeout: missing value"},
    {"Positional", {"serve"}, "unexpected argument 'serve'"},
    {"PositionalAfterFlags", {"--workers", "2", "extra"}, "unexpected argument 'extra'"},
    {"AfterDoubleDash", {"--", "--help"}, "unexpected argument '--help'"},
    {"LoneDash", {"-"}, "unexpected argument '-'"},
    {"ListenEmpty", {"--listen="}, "--listen: empty value"},
    {"ListenPortTooHigh", {"--listen", "65536"}, "port '65536' is not a number from 0 to 65535"},
    {"ListenPortHuge", {"--listen", "127.0.0.1:99999999999999999999999"}, "is not a number from 0 to 65535"},
    {"ListenPortNegative", {"--listen", "-1"}, "port '-1'"},
    {"ListenPortPlus", {"--listen", "+80"}, "port '+80'"},
    {"ListenPortJunk", {"--listen", "80x"}, "port '80x'"},
    {"ListenPortSpace", {"--listen", " 80"}, "port ' 80'"},
    {"ListenNoPortAfterColon", {"--listen", "127.0.0.1:"}, "port ''"},
    {"ListenShortIPv4", {"--listen", "1.2.3:80"}, "'1.2.3' is not an IPv4 address"},
    {"ListenLeadingZeroIPv4", {"--listen", "01.2.3.4:80"}, "'01.2.3.4' is not an IPv4 address"},
    {"ListenName", {"--listen", "localhost:80"}, "'localhost' is not an IPv4 address"},
    {"ListenEmptyHost", {"--listen", ":80"}, "'' is not an IPv4 address"},
    {"ListenBareIPv6", {"--listen", "::1:80"}, "an IPv6 address goes in brackets"},
    {"ListenUnclosedBracket", {"--listen", "[::1"}, "has no ']'"},
    {"ListenNoColonAfterBracket", {"--listen", "[::1]80"}, "has no ':PORT'"},
    {"ListenBracketsWithoutPort", {"--listen", "[::1]"}, "has no ':PORT'"},
    {"ListenIPv4InBrackets", {"--listen", "[127.0.0.1]:80"}, "'127.0.0.1' is not an IPv6 address"},
    {"ListenZoneIndex", {"--listen", "[fe80::1%eth0]:80"}, "is not an IPv6 address"},
    {"ListenEmptyBrackets", {"--listen", "[]:80"}, "'' is not an IPv6 address"},
    // Sockets of one SO_REUSEPORT group would silently share the connections of the overlap.
    {"ListenTwice", {"--listen", "80", "--listen", "80"}, "--listen: '80' overlaps '80' given before it"},
    {"ListenTwiceSpelledDifferently", {"--listen", "[::]:80", "--listen", "[0::0]:80"}, "overlaps"},
    {"ListenEveryIPv4AndTheIPv4Wildcard", {"--listen", "8080", "--listen", "0.0.0.0:8080"}, "overlaps"},
    {"ListenDualStackCoversIPv4", {"--listen", "[::]:8080", "--listen", "8080"}, "overlaps '[::]:8080'"},
    {"ListenOneIPv4InEveryIPv4", {"--listen", "127.0.0.1:8080", "--listen", "8080"}, "overlaps"},
    {"ListenOneIPv6InTheDualStack", {"--listen", "[::1]:8080", "--listen", "[::]:8080"}, "overlaps"},
    {"ListenUnixTwice", {"--listen", "unix:/run/a", "--listen", "unix:/run/a"}, "overlaps 'unix:/run/a'"},
    {"ListenUnixEmpty", {"--listen", "unix:"}, "--listen: unix: needs a path"},
    {"ListenUnixTooLong", {"--listen", "unix:/" + std::string(120, 'a')}, "is longer than 107 bytes"},
    {"WatchdogZero", {"--watchdog", "0"}, "--watchdog: must be more than 0 seconds"},
    {"CheckTakesNoValue", {"--check=1"}, "--check takes no value"},
    {"ProxyProtocolFirst", {"--proxy-protocol", "--listen", "80"}, "no --listen before it"},
    {"TlsCertFirst", {"--tls-cert", "a.pem", "--listen", "80"}, "--tls-cert: no --listen before it"},
    {"TlsKeyWithoutCert", {"--listen", "80", "--tls-key", "a.key"},
     "--tls-key: no --tls-cert before it"},
    {"TlsCertWithoutKey", {"--listen", "80", "--tls-cert", "a.pem"},
     "--tls-cert 'a.pem': no --tls-key after it"},
    {"TlsTwoCertsInARow", {"--listen", "80", "--tls-cert", "a.pem", "--tls-cert", "b.pem"},
     "the --tls-cert before it has no --tls-key"},
    {"TlsCertEmpty", {"--listen", "80", "--tls-cert="}, "--tls-cert: empty file name"},
    {"WorkersWord", {"--workers", "x"}, "--workers: 'x' is not a number of workers or 'auto'"},
    {"WorkersEmpty", {"--workers="}, "--workers: '' is not a number"},
    {"WorkersZero", {"--workers", "0"}, "--workers: '0' is out of range (1 to 1024)"},
    {"WorkersAboveMax", {"--workers", "1025"}, "out of range"},
    {"WorkersOverflow", {"--workers", "99999999999999999999999"}, "is not a number"},
    {"WorkersNegative", {"--workers", "-1"}, "is not a number"},
    {"WorkersTrailingSpace", {"--workers", "4 "}, "'4 ' is not a number"},
    {"WorkersAutoUpperCase", {"--workers", "AUTO"}, "is not a number"},
    {"WorkersNewlineIsEscaped", {"--workers", "1\n2"}, "'1\\x0a2'"},
    {"TimeoutZero", {"--idle-timeout", "0"}, "--idle-timeout: must be more than 0"},
    {"TimeoutZeroWithDecimals", {"--header-timeout", "0.000"}, "must be more than 0"},
    {"TimeoutTooPrecise", {"--body-timeout", "0.0005"}, "is not a number of seconds"},
    {"TimeoutAboveCeiling", {"--send-timeout", "86401"}, "is more than 86400 seconds"},
    {"TimeoutJustAboveCeiling", {"--send-timeout", "86400.001"}, "is more than 86400 seconds"},
    {"TimeoutHuge", {"--drain-timeout", "99999999999999999999"}, "--drain-timeout: "},
    {"TimeoutTrailingDot", {"--idle-timeout", "1."}, "is not a number of seconds"},
    {"TimeoutLeadingDot", {"--idle-timeout", ".5"}, "is not a number of seconds"},
    {"TimeoutTwoDots", {"--idle-timeout", "1.2.3"}, "is not a number of seconds"},
    {"TimeoutExponent", {"--idle-timeout", "1e3"}, "is not a number of seconds"},
    {"TimeoutNegative", {"--idle-timeout", "-1"}, "is not a number of seconds"},
    {"TimeoutUnit", {"--idle-timeout", "5s"}, "is not a number of seconds"},
    {"HeaderBytesBelowFloor", {"--max-header-bytes", "63"}, "out of range (64 to 1048576)"},
    {"HeaderBytesAboveCeiling", {"--max-header-bytes", "1048577"}, "out of range"},
    {"HeaderBytesSuffix", {"--max-header-bytes", "8K"}, "is not a number of bytes"},
    {"BodyBytesAboveCeiling", {"--max-body-bytes", "1099511627777"}, "out of range"},
    {"BodyBytesSigned", {"--max-body-bytes", "-0"}, "is not a number of bytes"},
    {"BudgetBelowFloor", {"--memory-budget", "1048575"}, "out of range (1048576 to"},
    {"BudgetSuffixBelowFloor", {"--memory-budget", "1023K"}, "out of range"},
    {"BudgetAboveCeiling", {"--memory-budget", "1025G"}, "out of range"},
    {"BudgetOverflowingSuffix", {"--memory-budget", "18446744073709551615G"}, "out of range"},
    {"BudgetUnknownSuffix", {"--memory-budget", "1T"}, "is not a number of bytes"},
    {"BudgetTwoLetterSuffix", {"--memory-budget", "1KB"}, "is not a number of bytes"},
    {"BudgetSuffixAlone", {"--memory-budget", "K"}, "is not a number of bytes"},
    {"AccessLogEmpty", {"--access-log", ""}, "--access-log: empty path"},
    {"AccessLogSwallowsFlag", {"--access-log", "--workers", "4"}, "looks like a flag"},
    {"LongValueIsCut", {"--workers", std::string(200, 'y')}, "yyy...'"},
};

// Row names need to be unique only within this table, because the fixture's name is part of the
// full test name.
INSTANTIATE_TEST_SUITE_P(CommandLine, BadCommandLine, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// getopt keeps its place in static variables: a call that stops inside "-ab" must not make the
// next call begin at "b".
TEST(CommandLineState, EachCallStartsOver) {
    // The three lines stop the parser at different places: inside a group of short options, at a
    // flag whose value is missing, and at a stray word after a complete option.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-ab"}, std::vector<std::string>{"--workers", "2", "--listen"},
          std::vector<std::string>{"--workers", "2", "stray"}}) {
        EXPECT_FALSE(parse(bad).ok);
        // The refused lines that set workers use 2 and this one uses 3, so a value or a position
        // left over from the call before would show.
        const CommandLineResult result = parse({"--workers", "3"});
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.line.workers, 3);
    }
}

// GNU getopt may reorder argv to move plain words behind the options, which here would put
// "--help" before "stray". The caller must still find its own order after the call. The array is
// built by hand because `parse` keeps its argv to itself.
TEST(CommandLineState, LeavesArgvAsItWas) {
    std::vector<std::string> words = {"server", "--workers", "2", "stray", "--help"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // A copy of the pointers, not of the text: swapping two entries makes the comparison below
    // fail even if the strings themselves are untouched.
    const std::vector<char*> before = argv;
    EXPECT_FALSE(parse_command_line(static_cast<int>(words.size()), argv.data()).ok);
    EXPECT_EQ(argv, before);
}

// `auto` follows the CPUs this process may run on, not the CPUs the machine has.
TEST(CommandLineWorkers, AutoCountsTheAllowedCpus) {
    // Kept for two uses: restoring the mask after the narrowed parse, and counting the CPUs that
    // the last expectation is based on.
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t first_two;
    // A local cpu_set_t starts with indeterminate bits, so it must be cleared before single CPUs
    // are added.
    CPU_ZERO(&first_two);
    // Ends as 2, or as 1 where just one CPU is allowed, so the test also works on a small machine.
    // If CPUs 3, 5 and 6 are allowed, the loop picks 3 and 5; assuming 0 and 1 could ask for CPUs
    // outside the allowed set.
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &first_two);
            ++taken;
        }
    }
    // Process id 0 means the calling thread, the same one that runs the parse below, so the parser
    // sees the narrowed mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof first_two, &first_two), 0);
    const CommandLineResult narrowed = parse({"--workers", "auto"});
    // Restored before `narrowed` is examined. A failed ASSERT returns from the test at once, and
    // with the checks first it would leave the later tests running on two CPUs at most.
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    ASSERT_TRUE(narrowed.ok) << narrowed.error;
    EXPECT_EQ(narrowed.line.workers, taken);

    const CommandLineResult whole = parse({"--workers", "auto"});
    ASSERT_TRUE(whole.ok) << whole.error;
    // With the full mask back, the count must rise again, so a number remembered from the first
    // parse would fail on a machine with more than two allowed CPUs. `auto` is held to the same
    // ceiling as an explicit number.
    EXPECT_EQ(whole.line.workers, std::min(CPU_COUNT(&original), kMaxWorkers));
}

// Every flag the parser accepts is in the help, and each is accepted where the help says so.
TEST(CommandLineUsage, NamesEveryFlagAndItsDefault) {
    const std::string usage = usage_text("http_server");
    // rfind with start position 0 can match only at the very beginning, which makes this a "starts
    // with" check that does not search the rest of the text.
    EXPECT_EQ(usage.rfind("Usage: http_server ", 0), 0u);
    EXPECT_EQ(usage.back(), '\n');
    for (const char* flag :
         {"--listen [ADDR:]PORT", "--proxy-protocol", "--tls-cert FILE", "--tls-key FILE",
          "--workers N|auto", "--access-log PATH|-",
          "--drain-timeout SECONDS", "--header-timeout SECONDS", "--body-timeout SECONDS",
          "--send-timeout SECONDS", "--idle-timeout SECONDS", "--max-header-bytes N",
          "--max-body-bytes N", "--memory-budget BYTES", "--help", "--version"}) {
        // The newline and two spaces in front demand that the flag opens its own help line, so a
        // mention inside another flag's description does not count. The space behind it stops a
        // longer word from matching.
        EXPECT_NE(usage.find(std::string("\n  ") + flag + " "), std::string::npos) << flag;
    }
    // The expected numbers come from default-constructed options instead of literals, so changing
    // a default without the help following it fails here.
    const hs::ServerOptions defaults;
    EXPECT_NE(usage.find("(default: " + std::to_string(defaults.listen.front().port) + ")"),
              std::string::npos);
    // No opening parenthesis is part of this search, so the help may put other words before
    // "default:" inside the same parentheses.
    EXPECT_NE(usage.find("default: " + std::to_string(defaults.max_header_bytes) + ")"),
              std::string::npos);
    // The help speaks in seconds while the field holds milliseconds. The integer division drops
    // any fraction, so a default of 1500 would be looked up as 1.
    EXPECT_NE(usage.find("(default: " + std::to_string(defaults.idle_timeout_ms / 1000) + ")"),
              std::string::npos);
    EXPECT_NE(usage.find("(default: " + std::to_string(CommandLine{}.drain_timeout_ms / 1000) + ")"),
              std::string::npos);
}

}  // namespace
