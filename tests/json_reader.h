#pragma once

// A strict reader of JSON for the tests (RFC 8259: the grammar exactly, strings of well-formed
// UTF-8 without raw control characters, \u escapes of surrogates only in valid pairs), and the
// UTF-8 helpers it rests on. Header-only, shared by the unit, end-to-end and fuzz tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_json {

// Length of the well-formed UTF-8 character at `pos` (Unicode table 3-7: no overlong form, no
// surrogate, nothing above U+10FFFF), or 0 when the bytes there do not form one.
inline std::size_t utf8_character_length(std::string_view text, std::size_t pos, std::uint32_t& code) {
    // Needs pos < text.size(), because the lead byte is read before any length check. The cast to
    // unsigned char keeps bytes from 0x80 up from turning negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    // The smallest code point that needs this length; anything below it is an overlong form.
    std::uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07u;
        min = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) cannot start a character, and 0xF8 and above start
        // none.
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a character cut short.
    if (left < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // C0 AF decodes to 0x2F, below its minimum of 0x80; ED A0 80 gives the surrogate 0xD800; F4 90
    // 80 80 gives 0x110000. All three have the right bit patterns and are caught only here.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Steps from character to character, so every call starts at a lead byte inside the text. Empty
// text is valid.
inline bool is_valid_utf8(std::string_view text) {
    std::uint32_t code = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_character_length(text, pos, code);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

// Encodes without checking: the caller must pass no surrogate and nothing above 0x10FFFF, as
// string does after joining pairs. For example 0xE9 becomes C3 A9.
inline void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One JSON value: strings are kept decoded, numbers as their text.
struct JsonValue {
    enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = Kind::NUL;
    std::string text;
    // In an object, items[i] is the value of keys[i], so both must grow together; an array leaves
    // keys empty.
    std::vector<JsonValue> items;     // an array's items, or an object's member values
    std::vector<std::string> keys;  // an object's member names, in order
};

// A strict reader of RFC 8259 JSON: the grammar exactly, strings in well-formed UTF-8 with no raw
// control character, \u escapes of surrogates only in valid pairs.
struct JsonReader {
    // A view, not a copy: the characters must outlive the reader.
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos == text.size(); }
    // The '\0' at the end matches no character the grammar looks for, so most callers need no end
    // check of their own. A real NUL byte in the text looks the same, which is why string asks
    // at_end first.
    char peek() const { return at_end() ? '\0' : text[pos]; }

    void skip_space() {
        // Exactly the four characters JSON allows; isspace would also let form feed and vertical
        // tab through.
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos;
        }
    }

    // Moves the cursor only on a full match, so it also serves to try optional parts. Near the end
    // substr gives a shorter piece, which simply does not match.
    bool literal(std::string_view word) {
        if (text.substr(pos, word.size()) != word) {
            return false;
        }
        pos += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = pos;
        while (peek() >= '0' && peek() <= '9') {
            ++pos;
        }
        return pos > start;
    }

    bool number(JsonValue& value) {
        const std::size_t start = pos;
        // The result is ignored because the minus sign is optional.
        literal("-");
        // For "01" the number ends after the 0, and the leftover 1 is then refused by whoever
        // expects a comma, a closing bracket or the end.
        if (literal("0")) {
            // no further integer digits after a leading zero
        } else if (peek() < '1' || peek() > '9' || !digits()) {
            return false;
        }
        if (literal(".") && !digits()) {
            return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos;
            if (peek() == '+' || peek() == '-') {
                ++pos;
            }
            if (!digits()) {
                return false;
            }
        }
        value.kind = JsonValue::Kind::NUMBER;
        // The text is kept as written, sign and exponent included, so no range or precision is
        // lost to a conversion.
        value.text = text.substr(start, pos - start);
        return true;
    }

    bool hex4(std::uint32_t& code) {
        // Guarantees the four unchecked reads below.
        if (text.size() - pos < 4) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[pos++];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) {
                return false;
            }
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Appends to out without clearing it, so callers pass an empty string.
    bool string(std::string& out) {
        if (!literal("\"")) {
            return false;
        }
        for (;;) {
            if (at_end()) {
                return false;
            }
            const auto byte = static_cast<unsigned char>(peek());
            if (byte == '"') {
                ++pos;
                return true;
            }
            if (byte < 0x20) {
                return false;
            }
            if (byte != '\\') {
                std::uint32_t code = 0;
                const std::size_t length = utf8_character_length(text, pos, code);
                if (length == 0) {
                    return false;
                }
                // The character is copied whole, so its continuation bytes are never examined as
                // quotes or backslashes.
                out.append(text.substr(pos, length));
                pos += length;
                continue;
            }
            ++pos;
            const char escape = peek();
            ++pos;
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t code = 0;
                // A low half may not come first; a high half must be followed at once by an
                // escaped low half.
                if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) {
                    return false;
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
    }

    bool value(JsonValue& out, int depth) {
        // Bounds the recursion, and so the stack: the outermost value has depth 0, so 65 nested
        // arrays pass and a 66th fails.
        if (depth > 64) {
            return false;
        }
        skip_space();
        bool read = false;
        switch (peek()) {
        case '{': read = object(out, depth); break;
        case '[': read = array(out, depth); break;
        case '"': out.kind = JsonValue::Kind::STRING; read = string(out.text); break;
        case 't': out.kind = JsonValue::Kind::BOOLEAN; read = literal("true"); break;
        case 'f': out.kind = JsonValue::Kind::BOOLEAN; read = literal("false"); break;
        case 'n': out.kind = JsonValue::Kind::NUL; read = literal("null"); break;
        // Whatever starts no other kind lands here, empty input and a stray bracket included, and
        // number refuses it unless it begins with a minus or a digit.
        default: read = number(out); break;
        }
        // Skipping the space behind a value lets object, array and parse_json test the very next
        // character.
        skip_space();
        return read;
    }

    bool object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::OBJECT;
        // Steps over the brace that value has already seen.
        ++pos;
        skip_space();
        if (literal("}")) {
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            JsonValue item;
            // After a comma a key is required, so {"a":1,} fails here.
            if (!string(key)) {
                return false;
            }
            skip_space();
            if (!literal(":") || !value(item, depth + 1)) {
                return false;
            }
            // Duplicate names are all kept, in order, rather than merged or refused.
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(item));
            if (literal("}")) {
                return true;
            }
            if (!literal(",")) {
                return false;
            }
        }
    }

    bool array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::ARRAY;
        ++pos;
        skip_space();
        if (literal("]")) {
            return true;
        }
        for (;;) {
            JsonValue item;
            // A trailing comma, as in [1,], fails here because a closing bracket starts no value.
            if (!value(item, depth + 1)) {
                return false;
            }
            out.items.push_back(std::move(item));
            if (literal("]")) {
                return true;
            }
            if (!literal(",")) {
                return false;
            }
        }
    }
};

// The one value that `text` holds, with nothing but white space around it; none when `text` is
// not JSON.
inline std::optional<JsonValue> parse_json(std::string_view text) {
    JsonReader reader{text};
    JsonValue value;
    // The at_end test refuses leftovers: "1 2" reads the 1 and stops at the 2. The value returned
    // owns its strings and does not depend on text.
    if (!reader.value(value, 0) || !reader.at_end()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace test_json
