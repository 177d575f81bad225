/*
 * Checks parse_proxy_header, which reads a PROXY protocol header of version 1 (a text line) or
 * version 2 (binary) from the start of a connection's bytes. A result is NEED_MORE, ERROR or DONE,
 * and the tests hold it to what a caller needs that reads piece by piece: a valid header asks for
 * more at every shorter length, then reports exactly its own size, and an error once given stays
 * an error. Small builders put together the binary headers, and tables of named cases run through
 * shared test bodies.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "exact_buffer.h"
#include "server/proxy_protocol.h"

namespace {

using namespace std::string_literals;
using hs::ProxyHeader;
using Status = ProxyHeader::Status;

// Turns the status into a word, so that a failed comparison prints "NEED_MORE" and not a number.
const char* status_name(Status status) {
    return status == Status::NEED_MORE ? "NEED_MORE" : status == Status::ERROR ? "ERROR" : "DONE";
}

ProxyHeader parse(std::string_view bytes) {
    // The copy is gone when the caller looks at the result, so the address and error text in the
    // result must not point into the parsed bytes.
    const ExactBuffer copy(bytes);
    return hs::parse_proxy_header(copy.view());
}

// A version 2 header: the signature, then `version_command`, `family`, the length of `block`
// and `block`.
std::string v2(unsigned char version_command, unsigned char family, const std::string& block) {
    // The s suffix keeps all 12 bytes of the signature; a plain literal would stop at the NUL
    // after the first four.
    std::string header("\r\n\r\n\0\r\nQUIT\n"s);
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    // High byte first, as the format has it: 12 becomes 0x00 0x0C and 2048 becomes 0x08 0x00.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xFF);
    return header + block;
}

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned value : values) {
        // Keeps the low 8 bits of a value, so the lists may use 0 to 255, zeros included, which a
        // plain string literal would make awkward.
        out += static_cast<char>(value);
    }
    return out;
}

// 192.0.2.7:51234 -> 198.51.100.1:8080.
const std::string kInet4Block = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC8, 0x22, 0x1F, 0x90});
// 2001:db8::7:443 -> 2001:db8::1:8080.
const std::string kInet6Block =
    bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
           0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
           0x01, 0xBB, 0x1F, 0x90});
// An ALPN TLV ("h2") and an empty NOOP one.
const std::string kTlvs = bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00});

struct ValidCase {
    const char* name;
    std::string header;
    // True when the header names no client to use: UNKNOWN in version 1, and LOCAL or an
    // unspecified family in version 2. Address, port and ipv6 then stay empty, 0 and false.
    bool local;
    std::string source;  // empty when local
    std::uint16_t port;
    // The family of the address as reported, not as sent: an IPv4-mapped IPv6 address counts as
    // IPv4.
    bool ipv6;
};

void PrintTo(const ValidCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidHeader : public testing::TestWithParam<ValidCase> {};

void expect_done(const ProxyHeader& got, const ValidCase& c) {
    // Ends the helper if the parse is not DONE, and prints the parser's own error; the other
    // fields would say nothing then.
    ASSERT_STREQ(status_name(got.status), "DONE") << got.error;
    // Equal to the header's size even when more bytes follow, as a caller drops this many and
    // leaves the rest to the request.
    EXPECT_EQ(got.consumed, c.header.size());
    EXPECT_EQ(got.local, c.local);
    EXPECT_EQ(got.source_address, c.source);
    EXPECT_EQ(got.source_port, c.port);
    EXPECT_EQ(got.source_is_ipv6, c.ipv6);
}

TEST_P(ValidHeader, IsDoneWholeAndWithTheRequestBehindIt) {
    expect_done(parse(GetParam().header), GetParam());
    // What follows the header is the connection's own: never read, never counted.
    expect_done(parse(GetParam().header + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), GetParam());
    // A second header behind the first belongs to the connection's data as well, and must not
    // replace the address already found.
    expect_done(parse(GetParam().header + "PROXY TCP4 1.1.1.1 1.1.1.1 1 1\r\n"), GetParam());
}

TEST_P(ValidHeader, NeedsMoreAtEverySplitPoint) {
    const std::string& header = GetParam().header;
    // Stops one byte short of the whole header, so every length here is incomplete and must be
    // neither refused nor accepted early.
    for (std::size_t length = 0; length < header.size(); ++length) {
        const ProxyHeader got = parse(std::string_view(header).substr(0, length));
        EXPECT_STREQ(status_name(got.status), "NEED_MORE") << "first " << length << " bytes";
        // As long as more is needed, fewer than kProxyHeaderMaxBytes bytes are in hand, so a
        // buffer of that size always has room for the next read.
        EXPECT_LT(length, hs::kProxyHeaderMaxBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProxyProtocol, ValidHeader,
    testing::Values(
        ValidCase{"V1Tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 8080\r\n", false,
                  "192.0.2.7", 51234, false},
        ValidCase{"V1Tcp4PortsZeroAndMax", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n",
                  false, "0.0.0.0", 0, false},
        ValidCase{"V1Tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 8080\r\n", false,
                  "2001:db8::7", 443, true},
        ValidCase{"V1Tcp6GivenCanonical",
                  "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:0007 ::1 1 2\r\n", false,
                  "2001:db8::7", 1, true},
        // A dual-stack frontend's IPv4 client, in IPv4 form.
        ValidCase{"V1Tcp6MappedIpv4", "PROXY TCP6 ::ffff:192.0.2.7 ::1 5 6\r\n", false,
                  "192.0.2.7", 5, false},
        ValidCase{"V1Tcp6MappedIpv4InHex", "PROXY TCP6 ::FFFF:c000:207 ::1 5 6\r\n", false,
                  "192.0.2.7", 5, false},
        ValidCase{"V1Tcp6CompatibleIsNotMapped", "PROXY TCP6 ::192.0.2.7 ::1 5 6\r\n", false,
                  "::192.0.2.7", 5, true},
        ValidCase{"V2ProxyInet6MappedIpv4",
                  v2(0x21, 0x21, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 7,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                        0x01, 0xBB, 0x1F, 0x90})),
                  false, "127.0.0.7", 443, false},
        ValidCase{"V1Unknown", "PROXY UNKNOWN\r\n", true, "", 0, false},
        // The longest line there is: 107 bytes; what follows UNKNOWN is ignored.
        ValidCase{"V1UnknownLongest",
                  "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
                  true, "", 0, false},
        ValidCase{"V2ProxyInet4", v2(0x21, 0x11, kInet4Block), false, "192.0.2.7", 51234,
                  false},
        ValidCase{"V2ProxyInet6", v2(0x21, 0x21, kInet6Block), false, "2001:db8::7", 443,
                  true},
        ValidCase{"V2ProxyInet4WithTlvs", v2(0x21, 0x11, kInet4Block + kTlvs), false,
                  "192.0.2.7", 51234, false},
        ValidCase{"V2ProxyInet6WithTlvs", v2(0x21, 0x21, kInet6Block + kTlvs), false,
                  "2001:db8::7", 443, true},
        ValidCase{"V2LocalEmpty", v2(0x20, 0x00, ""), true, "", 0, false},
        // A LOCAL header's block is ignored, whatever it holds (a health check's, say).
        ValidCase{"V2LocalWithAddresses", v2(0x20, 0x11, kInet4Block), true, "", 0, false},
        ValidCase{"V2ProxyUnspecified", v2(0x21, 0x00, "xyz"), true, "", 0, false},
        ValidCase{"V2LongestAllowed",
                  v2(0x21, 0x11,
                     kInet4Block + bytes({0x04, 0x07, 0xF1}) + std::string(0x7F1, 'n')),
                  false, "192.0.2.7", 51234, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidHeader : public testing::TestWithParam<InvalidCase> {};

// An error leaves nothing behind that could be used by mistake: no bytes consumed and no address,
// just a text that gives the reason.
TEST_P(InvalidHeader, IsAnError) {
    const ProxyHeader got = parse(GetParam().bytes);
    EXPECT_STREQ(status_name(got.status), "ERROR");
    EXPECT_FALSE(got.error.empty());
    EXPECT_EQ(got.consumed, 0u);
    EXPECT_TRUE(got.source_address.empty());
}

// A caller stops reading at the first ERROR, so it must be final: once some prefix is refused,
// every longer one is too, and no prefix is DONE.
TEST_P(InvalidHeader, ErrorOnceIsErrorForGood) {
    const std::string& input = GetParam().bytes;
    bool refused = false;
    // Includes the whole input, unlike the loop for valid headers, as an invalid one must not be
    // DONE at its full length either.
    for (std::size_t length = 0; length <= input.size(); ++length) {
        const ProxyHeader got = parse(std::string_view(input).substr(0, length));
        EXPECT_NE(got.status, Status::DONE) << "first " << length << " bytes";
        if (refused) {
            EXPECT_EQ(got.status, Status::ERROR) << "first " << length << " bytes";
        }
        // Set after the check, so it is the prefixes longer than the first refused one that are
        // held to ERROR.
        refused = refused || got.status == Status::ERROR;
    }
}

// Bytes that no header can start with are refused as soon as they are in, without waiting for
// the rest of a line or of a length the header gave.
class RefusedWithoutWaiting : public testing::TestWithParam<InvalidCase> {};

TEST_P(RefusedWithoutWaiting, IsAnErrorAlready) {
    EXPECT_STREQ(status_name(parse(GetParam().bytes).status), "ERROR");
}

// V1No107thByteLineEnd has 14 + 93 = 107 bytes and no line end, so no permitted line can come of
// it. V2Length announces 0x0801, which is 2049 and one above the limit; V2LengthBelowAddresses
// announces 12 bytes where two IPv6 addresses and ports need 36. Both are decided by the length
// field, with none of the block present.
INSTANTIATE_TEST_SUITE_P(
    ProxyProtocol, RefusedWithoutWaiting,
    testing::Values(InvalidCase{"HttpMethod", "G"},
                    InvalidCase{"V1Misspelt", "PROXI"},
                    InvalidCase{"V1CarriageReturnInside", "PROXY TCP4\r 192.0.2.7"},
                    InvalidCase{"V1No107thByteLineEnd", "PROXY UNKNOWN " + std::string(93, 'a')},
                    InvalidCase{"V2SignatureBroken", "\r\n\r\n\0\r\nQUIX"s},
                    InvalidCase{"V2Version", "\r\n\r\n\0\r\nQUIT\n\x11"s},
                    InvalidCase{"V2Command", "\r\n\r\n\0\r\nQUIT\n\x2F"s},
                    InvalidCase{"V2Family", "\r\n\r\n\0\r\nQUIT\n\x21\x12"s},
                    InvalidCase{"V2Length", "\r\n\r\n\0\r\nQUIT\n\x21\x11\x08\x01"s},
                    InvalidCase{"V2LengthBelowAddresses", "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x0C"s}),
    [](const auto& info) { return std::string(info.param.name); });

// The valid remainder of a version 1 line, so that the rows using it are wrong in their first
// words alone.
const std::string kTcp4Tail = " 192.0.2.7 198.51.100.1 51234 8080\r\n";

// Most rows differ from a valid header in one point. V1Line108Bytes is a complete line, but 14 +
// 92 + 2 = 108 bytes long, one too many. V2TlvPastTheEnd gives a TLV length of 3 with 2 bytes
// left, and V2TlvHeaderCut ends inside the length. V2OneOverTheLimit has 12 + 3 + 2034 = 2049
// bytes of block. The limit holds for LOCAL headers too, although their block is ignored: 0x1000
// is 4096.
INSTANTIATE_TEST_SUITE_P(
    ProxyProtocol, InvalidHeader,
    testing::Values(
        InvalidCase{"PlainHttp", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        InvalidCase{"TlsHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00})},
        InvalidCase{"V1LowerCase", "proxy TCP4" + kTcp4Tail},
        InvalidCase{"V1NoSpaceAfterProxy", "PROXYTCP4" + kTcp4Tail},
        InvalidCase{"V1OnlyPrefix", "PROXY \r\n"},
        InvalidCase{"V1UnknownProtocol", "PROXY TCP5" + kTcp4Tail},
        InvalidCase{"V1UnknownGlued", "PROXY UNKNOWNX\r\n"},
        InvalidCase{"V1LowerCaseUnknown", "PROXY unknown\r\n"},
        InvalidCase{"V1DoubleSpace", "PROXY TCP4  192.0.2.7 198.51.100.1 51234 8080\r\n"},
        InvalidCase{"V1Tab", "PROXY TCP4\t192.0.2.7 198.51.100.1 51234 8080\r\n"},
        InvalidCase{"V1TrailingSpace", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 8080 \r\n"},
        InvalidCase{"V1MissingPort", "PROXY TCP4 192.0.2.7 198.51.100.1 51234\r\n"},
        InvalidCase{"V1ExtraField", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 8080 1\r\n"},
        InvalidCase{"V1Ipv6InTcp4", "PROXY TCP4 2001:db8::7 198.51.100.1 51234 8080\r\n"},
        InvalidCase{"V1Ipv4InTcp6", "PROXY TCP6 192.0.2.7 2001:db8::1 51234 8080\r\n"},
        InvalidCase{"V1BadDestination", "PROXY TCP4 192.0.2.7 198.51.100 51234 8080\r\n"},
        InvalidCase{"V1OctetOver255", "PROXY TCP4 192.0.2.256 198.51.100.1 51234 8080\r\n"},
        InvalidCase{"V1OctetLeadingZero", "PROXY TCP4 192.0.02.7 198.51.100.1 51234 8080\r\n"},
        InvalidCase{"V1Ipv6Brackets", "PROXY TCP6 [2001:db8::7] ::1 1 2\r\n"},
        InvalidCase{"V1Ipv6Zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
        InvalidCase{"V1PortOver65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 8080\r\n"},
        InvalidCase{"V1PortLeadingZero", "PROXY TCP4 192.0.2.7 198.51.100.1 08080 8080\r\n"},
        InvalidCase{"V1PortSigned", "PROXY TCP4 192.0.2.7 198.51.100.1 +1 8080\r\n"},
        InvalidCase{"V1PortHex", "PROXY TCP4 192.0.2.7 198.51.100.1 0x10 8080\r\n"},
        InvalidCase{"V1BareLineFeed", "PROXY TCP4 192.0.2.7 198.51.100.1 51234 8080\n"},
        InvalidCase{"V1CarriageReturnInside", "PROXY TCP4\r 192.0.2.7 198.51.100.1 1 2\r\n"},
        InvalidCase{"V1NulInside", "PROXY TCP4 192.0.2.7\0 198.51.100.1 1 2\r\n"s},
        InvalidCase{"V1NoLineEndIn107Bytes", "PROXY UNKNOWN " + std::string(93, 'a')},
        InvalidCase{"V1Line108Bytes", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"},
        InvalidCase{"V2BadSignature", "\r\n\r\n\0\r\nQUIT\r"s},
        InvalidCase{"V2Version1", v2(0x11, 0x11, kInet4Block)},
        InvalidCase{"V2Version3", v2(0x31, 0x11, kInet4Block)},
        InvalidCase{"V2CommandTwo", v2(0x22, 0x11, kInet4Block)},
        InvalidCase{"V2Datagram", v2(0x21, 0x12, kInet4Block)},
        InvalidCase{"V2InetNoTransport", v2(0x21, 0x10, kInet4Block)},
        InvalidCase{"V2Unix", v2(0x21, 0x31, std::string(216, 'u'))},
        InvalidCase{"V2FamilyFour", v2(0x21, 0x41, kInet4Block)},
        InvalidCase{"V2UnspecifiedWithTransport", v2(0x21, 0x01, "")},
        InvalidCase{"V2Inet4BlockTooShort", v2(0x21, 0x11, kInet4Block.substr(0, 11))},
        InvalidCase{"V2Inet6BlockTooShort", v2(0x21, 0x21, kInet4Block)},
        InvalidCase{"V2TlvPastTheEnd", v2(0x21, 0x11, kInet4Block + bytes({0x01, 0x00, 0x03,
                                                                         'h', '2'}))},
        InvalidCase{"V2TlvHeaderCut", v2(0x21, 0x11, kInet4Block + bytes({0x01, 0x00}))},
        InvalidCase{"V2OneOverTheLimit",
                    v2(0x21, 0x11,
                       kInet4Block + bytes({0x04, 0x07, 0xF2}) + std::string(0x7F2, 'n'))},
        // Refused from the length field alone, before any of the block arrives.
        InvalidCase{"V2HugeLengthFixedPartOnly",
                    "\r\n\r\n\0\r\nQUIT\n\x21\x11\xFF\xFF"s},
        InvalidCase{"V2LocalOverTheLimit", "\r\n\r\n\0\r\nQUIT\n\x20\x00\x10\x00"s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
