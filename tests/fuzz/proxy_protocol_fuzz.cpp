// The PROXY protocol header parser on arbitrary bytes. Besides running clean under the
// sanitizers:
// - NEED_MORE only for fewer than kProxyHeaderMaxBytes bytes; DONE consumes at least one byte
//   and no more than were given, and the same answer comes from exactly the consumed bytes and
//   from those bytes with the input again behind them; one byte fewer needs more;
// - an answer other than NEED_MORE is final: a longer input gives the same one (checked for the
//   input's first half against the whole input);
// - a DONE that names a client names it in canonical text of its family;
// - headers built from the input's bytes, a version 2 header for IPv4 and for IPv6 and the
//   version 1 lines with the same addresses, give back the address and port they were built
//   from.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/proxy_protocol.h"

namespace {

using hs::ProxyHeader;
using Status = ProxyHeader::Status;

// A copy of `text` in a heap block of exactly its size, so that AddressSanitizer reports any read
// past its end.
ProxyHeader parse_exact(std::string_view text) {
    const auto copy = std::make_unique<char[]>(text.size() == 0 ? 1 : text.size());
    std::memcpy(copy.get(), text.data(), text.size());
    return hs::parse_proxy_header({copy.get(), text.size()});
}

bool same(const ProxyHeader& a, const ProxyHeader& b) {
    return a.status == b.status && a.consumed == b.consumed && a.local == b.local &&
           a.source_address == b.source_address && a.source_port == b.source_port &&
           a.source_is_ipv6 == b.source_is_ipv6;
}

void check_canonical(const ProxyHeader& header) {
    if (header.status != Status::DONE || header.local) {
        FUZZ_CHECK(header.source_address.empty());
        return;
    }
    const int family = header.source_is_ipv6 ? AF_INET6 : AF_INET;
    unsigned char binary[16] = {};
    FUZZ_CHECK(inet_pton(family, header.source_address.c_str(), binary) == 1);
    char text[INET6_ADDRSTRLEN] = {};
    FUZZ_CHECK(inet_ntop(family, binary, text, sizeof text) != nullptr);
    FUZZ_CHECK(header.source_address == text);
}

void check_properties(std::string_view input) {
    const ProxyHeader whole = parse_exact(input);
    check_canonical(whole);
    if (whole.status == Status::NEED_MORE) {
        FUZZ_CHECK(input.size() < hs::kProxyHeaderMaxBytes);
    }
    if (whole.status == Status::ERROR) {
        FUZZ_CHECK(!whole.error.empty());
    }
    if (whole.status == Status::DONE) {
        FUZZ_CHECK(whole.consumed > 0 && whole.consumed <= input.size());
        const std::string_view header = input.substr(0, whole.consumed);
        FUZZ_CHECK(same(parse_exact(header), whole));
        FUZZ_CHECK(same(parse_exact(std::string(header) + std::string(input)), whole));
        FUZZ_CHECK(parse_exact(header.substr(0, header.size() - 1)).status == Status::NEED_MORE);
    }
    const ProxyHeader half = parse_exact(input.substr(0, input.size() / 2));
    if (half.status != Status::NEED_MORE) {
        FUZZ_CHECK(same(half, whole));
    }
}

std::string v2_header(unsigned char family, std::string_view block) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += '\x21';
    header += static_cast<char>(family);
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xFF);
    header.append(block);
    return header;
}

void expect_client(const std::string& header, const char* address, std::uint16_t port,
                   bool ipv6) {
    const ProxyHeader got = parse_exact(header);
    FUZZ_CHECK(got.status == Status::DONE);
    FUZZ_CHECK(got.consumed == header.size());
    FUZZ_CHECK(!got.local);
    FUZZ_CHECK(got.source_address == address);
    FUZZ_CHECK(got.source_port == port);
    FUZZ_CHECK(got.source_is_ipv6 == ipv6);
}

// Builds headers for the addresses and ports in the input's first bytes: 16 + 16 address
// bytes (the first 4 of each for IPv4), then 2 + 2 port bytes.
void check_built_headers(std::string_view input) {
    constexpr std::size_t kNeeded = 16 + 16 + 2 + 2;
    if (input.size() < kNeeded) {
        return;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(input.data());
    const auto source_port = static_cast<std::uint16_t>((raw[32] << 8) | raw[33]);
    const auto destination_port = static_cast<std::uint16_t>((raw[34] << 8) | raw[35]);
    const std::string ports = std::to_string(source_port) + " " + std::to_string(destination_port);
    for (const int family : {AF_INET, AF_INET6}) {
        const bool ipv6 = family == AF_INET6;
        const std::size_t length = ipv6 ? 16 : 4;
        std::string block(input.substr(0, length));
        block.append(input.substr(16, length));
        block.append(input.substr(32, 4));
        char source[INET6_ADDRSTRLEN] = {};
        char destination[INET6_ADDRSTRLEN] = {};
        FUZZ_CHECK(inet_ntop(family, raw, source, sizeof source) != nullptr);
        FUZZ_CHECK(inet_ntop(family, raw + 16, destination, sizeof destination) != nullptr);
        // An IPv4-mapped source is named in IPv4 form.
        const bool mapped = ipv6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(raw));
        char client[INET6_ADDRSTRLEN] = {};
        FUZZ_CHECK(inet_ntop(mapped ? AF_INET : family, mapped ? raw + 12 : raw, client,
                             sizeof client) != nullptr);
        const bool client_ipv6 = ipv6 && !mapped;
        expect_client(v2_header(ipv6 ? 0x21 : 0x11, block), client, source_port, client_ipv6);
        const std::string line = std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + source +
                                 " " + destination + " " + ports + "\r\n";
        expect_client(line, client, source_port, client_ipv6);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_properties(input);
    check_built_headers(input);
    return 0;
}
