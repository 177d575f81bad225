#pragma once

#include <array>
#include <string_view>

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

// Every byte of `value` may stand in a field value (an empty value may).
constexpr bool is_field_value(std::string_view value) {
    for (char c : value) {
        if (!is_field_value_byte(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace hs
