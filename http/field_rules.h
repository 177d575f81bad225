#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace hs {

// What a field line may hold, in requests read and answers written alike: a name is a token
// (RFC 9110 section 5.6.2), a value's bytes are HTAB, SP, 0x21-0x7E or 0x80-0xFF (section 5.5), so
// that neither can end a line or the head early. Table look-ups; nothing allocates.

namespace field_rules_detail {

constexpr std::array<bool, 256> token_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<unsigned>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr std::array<bool, 256> value_table() {
    std::array<bool, 256> table{};
    table['\t'] = true;
    for (int c = 0x20; c <= 0x7e; ++c) table[static_cast<unsigned>(c)] = true;
    for (int c = 0x80; c <= 0xff; ++c) table[static_cast<unsigned>(c)] = true;
    return table;
}

inline constexpr std::array<bool, 256> kToken = token_table();
inline constexpr std::array<bool, 256> kValue = value_table();

}  // namespace field_rules_detail

constexpr bool is_token_char(char c) {
    return field_rules_detail::kToken[static_cast<unsigned char>(c)];
}

// One or more token characters.
constexpr bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return true;
}

constexpr bool is_field_value_byte(char c) {
    return field_rules_detail::kValue[static_cast<unsigned char>(c)];
}

namespace field_rules_detail {

// 0x80 in each byte of `word` that is zero, 0 in every other byte; no carry crosses a byte.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// Whether a byte of `word` may not stand in a field value: one below 0x20 other than HTAB, or
// DEL. The same rule as kValue, eight bytes at a time.
constexpr bool has_non_value_byte(std::uint64_t word) {
    constexpr std::uint64_t kEach = 0x0101010101010101ull;
    const std::uint64_t control = zero_bytes(word & (kEach * 0xe0));
    const std::uint64_t tab = zero_bytes(word ^ (kEach * '\t'));
    const std::uint64_t del = zero_bytes(word ^ (kEach * 0x7f));
    return ((control & ~tab) | del) != 0;
}

}  // namespace field_rules_detail

namespace field_rules_detail {

constexpr std::uint64_t word_at(std::string_view text, std::size_t at) {
    std::uint64_t word = 0;
    if (std::is_constant_evaluated()) {
        for (std::size_t k = 0; k < 8; ++k) {
            word |= std::uint64_t{static_cast<unsigned char>(text[at + k])} << (8 * k);
        }
    } else {
        std::memcpy(&word, text.data() + at, sizeof word);
    }
    return word;
}

// is_field_value's rule: a value of sixteen bytes or more eight at a time, its last eight read
// as one word even where they overlap the word before.
constexpr bool holds_value_bytes_only(std::string_view value) {
    // Short values, as most are, byte by byte.
    if (value.size() < 16) {
#pragma GCC unroll 1
        for (char c : value) {
            if (!is_field_value_byte(c)) {
                return false;
            }
        }
        return true;
    }
    const std::size_t last = value.size() - 8;
    for (std::size_t at = 0;; at = std::min(at + 8, last)) {
        if (has_non_value_byte(word_at(value, at))) {
            return false;
        }
        if (at == last) {
            return true;
        }
    }
}

// The same, out of line: the framer and the writer share one copy of the code.
bool holds_value_bytes_only_at_run_time(std::string_view value);

}  // namespace field_rules_detail

// Every byte of `value` may stand in a field value (an empty value may). Reads eight bytes at a
// time: the answer writer checks every value it writes.
constexpr bool is_field_value(std::string_view value) {
    if (std::is_constant_evaluated()) {
        return field_rules_detail::holds_value_bytes_only(value);
    }
    return field_rules_detail::holds_value_bytes_only_at_run_time(value);
}

}  // namespace hs
