#include "server/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace hs {
namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;
// Address block sizes: two addresses and two ports.
constexpr std::size_t kV2Inet4Bytes = 4 + 4 + 2 + 2;
constexpr std::size_t kV2Inet6Bytes = 16 + 16 + 2 + 2;
constexpr std::size_t kV2TlvHeaderBytes = 3;

constexpr unsigned kV2Version = 0x2;
constexpr unsigned kV2CommandLocal = 0x0;
constexpr unsigned kV2CommandProxy = 0x1;
constexpr unsigned kV2FamilyUnspec = 0x0;
constexpr unsigned kV2FamilyInet = 0x1;
constexpr unsigned kV2FamilyInet6 = 0x2;
constexpr unsigned kV2TransportStream = 0x1;

ProxyHeader need_more() {
    return {};
}

ProxyHeader error(std::string_view reason) {
    ProxyHeader header;
    header.status = Status::ERROR;
    header.error = reason;
    return header;
}

ProxyHeader local_done(std::size_t consumed) {
    ProxyHeader header;
    header.status = Status::DONE;
    header.consumed = consumed;
    header.local = true;
    return header;
}

// The canonical text of a binary address of `family`.
std::string address_text(int family, const void* binary) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, binary, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

// The client a header names, from its binary address of `family`. An IPv4-mapped IPv6 address
// (a balancer's dual-stack frontend) is the IPv4 client it maps, in IPv4 form, as the server
// shows a client of its own dual-stack socket.
void name_source(int family, const unsigned char* binary, ProxyHeader& header) {
    if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(binary))) {
        family = AF_INET;
        binary += 12;
    }
    header.source_address = address_text(family, binary);
    header.source_is_ipv6 = family == AF_INET6;
}

// A decimal port as version 1 writes it: 1 to 5 digits, no leading zero unless it is "0",
// at most 65535.
bool parse_v1_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// One address in the text form of `family`; inet_pton is strict for both (dotted quad of
// decimal numbers without leading zeros; RFC 4291 text for IPv6, no zone, no brackets).
bool parse_v1_address(std::string_view text, int family, unsigned char (&binary)[16]) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
        text.find('\0') != std::string_view::npos) {
        return false;
    }
    char terminated[INET6_ADDRSTRLEN] = {};
    std::memcpy(terminated, text.data(), text.size());
    return inet_pton(family, terminated, binary) == 1;
}

// Splits `text` at single spaces into exactly `count` non-empty fields.
template <std::size_t count>
bool split_fields(std::string_view text, std::string_view (&fields)[count]) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t space = text.find(' ');
        const bool last = i + 1 == count;
        if (last != (space == std::string_view::npos)) {
            return false;
        }
        fields[i] = text.substr(0, space);
        if (fields[i].empty()) {
            return false;
        }
        text.remove_prefix(last ? text.size() : space + 1);
    }
    return true;
}

// `line` is the header without its CR LF, "PROXY " included.
ProxyHeader parse_v1_line(std::string_view line, std::size_t consumed) {
    std::string_view rest = line.substr(kV1Prefix.size());
    constexpr std::string_view kUnknown = "UNKNOWN";
    if (rest.substr(0, kUnknown.size()) == kUnknown &&
        (rest.size() == kUnknown.size() || rest[kUnknown.size()] == ' ')) {
        // Whatever follows UNKNOWN on the line is to be ignored.
        return local_done(consumed);
    }
    std::string_view fields[5];
    if (!split_fields(rest, fields)) {
        return error("PROXY v1: not 'TCP4|TCP6 SOURCE DESTINATION SPORT DPORT'");
    }
    int family = 0;
    if (fields[0] == "TCP4") {
        family = AF_INET;
    } else if (fields[0] == "TCP6") {
        family = AF_INET6;
    } else {
        return error("PROXY v1: protocol is not TCP4, TCP6 or UNKNOWN");
    }
    unsigned char source[16] = {};
    unsigned char destination[16] = {};
    if (!parse_v1_address(fields[1], family, source) ||
        !parse_v1_address(fields[2], family, destination)) {
        return error("PROXY v1: address not of the protocol's family");
    }
    ProxyHeader header;
    std::uint16_t destination_port = 0;
    if (!parse_v1_port(fields[3], header.source_port) ||
        !parse_v1_port(fields[4], destination_port)) {
        return error("PROXY v1: bad port");
    }
    header.status = Status::DONE;
    header.consumed = consumed;
    name_source(family, source, header);
    return header;
}

ProxyHeader parse_v1(std::string_view bytes) {
    const std::size_t checked = bytes.size() < kV1Prefix.size() ? bytes.size() : kV1Prefix.size();
    if (bytes.substr(0, checked) != kV1Prefix.substr(0, checked)) {
        return error("PROXY v1: does not start with 'PROXY '");
    }
    const std::string_view window = bytes.substr(0, kProxyV1MaxBytes);
    const std::size_t line_feed = window.find('\n');
    const std::size_t carriage_return = window.find('\r');
    if (line_feed == std::string_view::npos) {
        // A CR may only be the last byte so far, where the LF that ends the line will follow.
        if (carriage_return != std::string_view::npos && carriage_return + 1 != window.size()) {
            return error("PROXY v1: CR not followed by LF");
        }
        if (window.size() == kProxyV1MaxBytes) {
            return error("PROXY v1: no CR LF within 107 bytes");
        }
        return need_more();
    }
    if (carriage_return + 1 != line_feed || line_feed < kV1Prefix.size()) {
        return error("PROXY v1: line does not end with CR LF");
    }
    return parse_v1_line(bytes.substr(0, carriage_return), line_feed + 1);
}

std::uint16_t big_endian_16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// TLVs (a type byte, a 2-byte length, the value) must fill `tlvs` exactly.
bool tlvs_well_formed(std::string_view tlvs) {
    while (!tlvs.empty()) {
        if (tlvs.size() < kV2TlvHeaderBytes) {
            return false;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(tlvs.data());
        const std::size_t length = big_endian_16(header + 1);
        if (length > tlvs.size() - kV2TlvHeaderBytes) {
            return false;
        }
        tlvs.remove_prefix(kV2TlvHeaderBytes + length);
    }
    return true;
}

// What is wrong with the fixed part of a version 2 header, as far as it has arrived; empty when
// nothing is. Each byte is checked as soon as it is in, so that a bad header is refused early.
std::string_view v2_fixed_part_error(std::string_view bytes) {
    const std::size_t checked =
        bytes.size() < kV2Signature.size() ? bytes.size() : kV2Signature.size();
    if (bytes.substr(0, checked) != kV2Signature.substr(0, checked)) {
        return "PROXY v2: bad signature";
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() <= 12) {
        return {};
    }
    const unsigned command = raw[12] & 0xF;
    if (raw[12] >> 4 != kV2Version) {
        return "PROXY v2: version is not 2";
    }
    if (command != kV2CommandLocal && command != kV2CommandProxy) {
        return "PROXY v2: command is neither LOCAL nor PROXY";
    }
    // A LOCAL header's addresses are not read, whatever their family.
    if (bytes.size() <= 13 || command == kV2CommandLocal) {
        return {};
    }
    const unsigned family = raw[13] >> 4;
    const unsigned transport = raw[13] & 0xF;
    const bool unspecified = family == kV2FamilyUnspec && transport == 0;
    const bool inet_stream = (family == kV2FamilyInet || family == kV2FamilyInet6) &&
                             transport == kV2TransportStream;
    if (!unspecified && !inet_stream) {
        return "PROXY v2: addresses neither IPv4/IPv6 stream nor unspecified";
    }
    return {};
}

ProxyHeader parse_v2(std::string_view bytes) {
    const std::string_view fixed_error = v2_fixed_part_error(bytes);
    if (!fixed_error.empty()) {
        return error(fixed_error);
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool local = bytes.size() > 12 && (raw[12] & 0xF) == kV2CommandLocal;
    if (bytes.size() < kV2FixedBytes) {
        return need_more();
    }
    const std::size_t length = big_endian_16(raw + 14);
    const std::size_t total = kV2FixedBytes + length;
    if (total > kProxyV2MaxBytes) {
        return error("PROXY v2: header longer than the limit");
    }
    const unsigned family = raw[13] >> 4;
    const std::size_t address_bytes = local                        ? 0
                                      : family == kV2FamilyInet  ? kV2Inet4Bytes
                                      : family == kV2FamilyInet6 ? kV2Inet6Bytes
                                                                 : 0;
    if (length < address_bytes) {
        return error("PROXY v2: length shorter than its addresses");
    }
    if (bytes.size() < total) {
        return need_more();
    }
    // LOCAL and unspecified headers name no client: their whole block is skipped unread.
    if (local || address_bytes == 0) {
        return local_done(total);
    }
    const std::string_view tlvs = bytes.substr(kV2FixedBytes + address_bytes,
                                               length - address_bytes);
    if (!tlvs_well_formed(tlvs)) {
        return error("PROXY v2: TLVs do not fill the header");
    }
    ProxyHeader header;
    header.status = Status::DONE;
    header.consumed = total;
    const unsigned char* addresses = raw + kV2FixedBytes;
    if (family == kV2FamilyInet) {
        name_source(AF_INET, addresses, header);
        header.source_port = big_endian_16(addresses + 8);
    } else {
        name_source(AF_INET6, addresses, header);
        header.source_port = big_endian_16(addresses + 32);
    }
    return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
    if (bytes.empty()) {
        return need_more();
    }
    if (bytes[0] == kV1Prefix[0]) {
        return parse_v1(bytes);
    }
    if (bytes[0] == kV2Signature[0]) {
        return parse_v2(bytes);
    }
    return error("no PROXY header");
}

}  // namespace hs
