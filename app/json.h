#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `text` to `out` as the contents of a JSON string, without the surrounding quotes.
// The double quote, the backslash and bytes below 0x20 are escaped (\b \f \n \r \t where JSON has
// a short form, \u00xx with lower-case hex otherwise). Well-formed UTF-8 is copied unchanged; each
// maximal ill-formed subsequence (a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate, a value above U+10FFFF) becomes one U+FFFD, so the result is always valid
// JSON string content whatever bytes `text` holds.
void append_json_escaped(std::string& out, std::string_view text);

// True when `text` is a non-empty run of ASCII digits without a leading zero ("0" itself counts),
// i.e. text that can stand bare as a JSON integer and reads back as the same characters.
bool is_json_integer(std::string_view text);

// Length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// well-formed UTF-8 character. A cut moves back by at most three bytes, and only to the start of a
// well-formed multi-byte character that would straddle `limit`; ill-formed bytes never move it.
std::size_t utf8_safe_prefix_length(std::string_view text, std::size_t limit);
