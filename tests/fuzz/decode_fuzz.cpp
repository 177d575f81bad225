// Percent-decoding and query parameters on arbitrary bytes. Besides running clean under the
// sanitizers:
// - percent_decode() of the whole input is OK exactly when every '%' is followed by two hex
//   digits, is then 2 bytes shorter per '%', and gives what a reference decoder gives;
// - every byte of the input written as "%XX", in mixed letter case, decodes to the input again;
// - query_param() agrees, status and value, with a reference that splits the whole query into
//   pairs first and decodes every name, both for a name taken from the input and for the decoded
//   name of each of the query's first pairs.
//
// Input: one byte N, then min(N % 32, what remains) bytes of a parameter name, then the query.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hs/http/request_helpers.h>
#include "fuzz_check.h"

namespace {

using hs::Decoded;
using Status = Decoded::Status;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kNameLengthModulus = 32;
// Bounds the work per input: each name looked up scans the whole query.
constexpr std::size_t kMaxPairsLookedUp = 8;

// A copy of `text` in a heap block of exactly its size, so that AddressSanitizer reports any read
// past its end.
struct Exact {
    explicit Exact(std::string_view text)
        : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
        std::memcpy(bytes.get(), text.data(), text.size());
    }
    std::string_view view() const { return {bytes.get(), size}; }

    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

bool is_hex(char c) {
    return std::string_view("0123456789abcdefABCDEF").find(c) != npos;
}

// Decodes as the library should, by other means: each escape's two digits are read by
// std::from_chars, which must take both. Empty when a '%' does not start an escape.
std::optional<std::string> reference_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += plus_is_space && text[i] == '+' ? ' ' : text[i];
            ++i;
            continue;
        }
        if (i + 3 > text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
            return std::nullopt;
        }
        unsigned byte = 0;
        const char* digits = text.data() + i + 1;
        const auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
        FUZZ_CHECK(error == std::errc() && end == digits + 2 && byte < 256);
        out += static_cast<char>(byte);
        i += 3;
    }
    return out;
}

struct Pair {
    std::optional<std::string> name;  // empty when the name has a bad escape
    std::string_view raw_value;
    bool has_equals = false;
};

// Every non-empty pair of the query, in order, with its name decoded.
std::vector<Pair> reference_pairs(std::string_view query) {
    std::vector<Pair> pairs;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', begin), query.size());
        const std::string_view pair = query.substr(begin, end - begin);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            pairs.push_back({reference_decode(pair.substr(0, equals), true),
                             equals == npos ? std::string_view() : pair.substr(equals + 1),
                             equals != npos});
        }
        if (end == query.size()) {
            return pairs;
        }
        begin = end + 1;
    }
}

Decoded reference_query_param(const std::vector<Pair>& pairs, std::string_view name) {
    for (const Pair& pair : pairs) {
        if (!pair.name || *pair.name != name) {
            continue;
        }
        const std::optional<std::string> value = reference_decode(pair.raw_value, true);
        if (!value) {
            return {Status::BAD_ESCAPE, {}};
        }
        return {Status::OK, *value};
    }
    return {Status::MISSING, {}};
}

void check_percent_decode(std::string_view input) {
    const Decoded decoded = hs::percent_decode(input);
    bool every_escape_valid = true;
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%') {
            ++escapes;
            every_escape_valid = every_escape_valid && i + 2 < input.size() &&
                                 is_hex(input[i + 1]) && is_hex(input[i + 2]);
        }
    }
    FUZZ_CHECK(static_cast<bool>(decoded) == every_escape_valid);
    if (!decoded) {
        FUZZ_CHECK(decoded.status == Status::BAD_ESCAPE);
        FUZZ_CHECK(decoded.value.empty());
        return;
    }
    FUZZ_CHECK(decoded.value.size() == input.size() - 2 * escapes);
    FUZZ_CHECK(decoded.value == reference_decode(input, false));
}

void check_round_trip(std::string_view input) {
    constexpr std::string_view kUpper = "0123456789ABCDEF";
    constexpr std::string_view kLower = "0123456789abcdef";
    std::string encoded;
    encoded.reserve(3 * input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        // "%aB" and "%Ab" in turn.
        encoded += '%';
        encoded += (i % 2 == 0 ? kLower : kUpper)[byte >> 4];
        encoded += (i % 2 == 0 ? kUpper : kLower)[byte & 0xF];
    }
    const Exact text(encoded);
    const Decoded decoded = hs::percent_decode(text.view());
    FUZZ_CHECK(decoded.status == Status::OK);
    FUZZ_CHECK(decoded.value == input);
}

void check_query_param(const hs::HttpRequest& request, const std::vector<Pair>& pairs,
                       std::string_view name) {
    const Exact asked(name);
    const Decoded decoded = hs::query_param(request, asked.view());
    const Decoded expected = reference_query_param(pairs, name);
    FUZZ_CHECK(decoded.status == expected.status);
    FUZZ_CHECK(decoded.value == expected.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands over a heap block of exactly `size` bytes, and the query runs to its end, so
    // a read past the query is caught.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_percent_decode(input);
    check_round_trip(input);
    if (input.empty()) {
        return 0;
    }
    const std::size_t name_length =
        std::min(static_cast<std::size_t>(data[0]) % kNameLengthModulus, input.size() - 1);
    hs::HttpRequest request;
    request.query = input.substr(1 + name_length);
    const std::vector<Pair> pairs = reference_pairs(request.query);
    check_query_param(request, pairs, input.substr(1, name_length));
    for (std::size_t i = 0; i < pairs.size() && i < kMaxPairsLookedUp; ++i) {
        if (pairs[i].name) {
            check_query_param(request, pairs, *pairs[i].name);
        }
    }
    return 0;
}
