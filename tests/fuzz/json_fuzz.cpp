// The JSON answers of the sample application for arbitrary ids and bodies. The input is an id, up
// to the first NUL byte, then the body (an input without a NUL byte is both). Every answer of
// handle_get_user, handle_update_user, handle_delete_user and handle_create_user must be one valid
// JSON object in valid UTF-8, read here by a strict parser of its own, and must carry the id or
// body: exactly when they are valid UTF-8, and with U+FFFD standing in for the bytes that are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sample_routes.h"
#include "fuzz_check.h"

namespace {

// Length of the well-formed UTF-8 character at `pos` (Unicode table 3-7: no overlong form, no
// surrogate, nothing above U+10FFFF), or 0 when the bytes there do not form one.
std::size_t utf8_character_length(std::string_view text, std::size_t pos, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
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
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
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

void append_utf8(std::string& out, std::uint32_t code) {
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
struct Value {
    enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = Kind::NUL;
    std::string text;
    std::vector<Value> items;     // an array's items, or an object's member values
    std::vector<std::string> keys;  // an object's member names, in order
};

// A strict reader of RFC 8259 JSON: the grammar exactly, strings in well-formed UTF-8 with no raw
// control character, \u escapes of surrogates only in valid pairs.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos == text.size(); }
    char peek() const { return at_end() ? '\0' : text[pos]; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos;
        }
    }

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

    bool number(Value& value) {
        const std::size_t start = pos;
        literal("-");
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
        value.kind = Value::Kind::NUMBER;
        value.text = text.substr(start, pos - start);
        return true;
    }

    bool hex4(std::uint32_t& code) {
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

    bool value(Value& out, int depth) {
        if (depth > 64) {
            return false;
        }
        skip_space();
        bool read = false;
        switch (peek()) {
        case '{': read = object(out, depth); break;
        case '[': read = array(out, depth); break;
        case '"': out.kind = Value::Kind::STRING; read = string(out.text); break;
        case 't': out.kind = Value::Kind::BOOLEAN; read = literal("true"); break;
        case 'f': out.kind = Value::Kind::BOOLEAN; read = literal("false"); break;
        case 'n': out.kind = Value::Kind::NUL; read = literal("null"); break;
        default: read = number(out); break;
        }
        skip_space();
        return read;
    }

    bool object(Value& out, int depth) {
        out.kind = Value::Kind::OBJECT;
        ++pos;
        skip_space();
        if (literal("}")) {
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            Value item;
            if (!string(key)) {
                return false;
            }
            skip_space();
            if (!literal(":") || !value(item, depth + 1)) {
                return false;
            }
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

    bool array(Value& out, int depth) {
        out.kind = Value::Kind::ARRAY;
        ++pos;
        skip_space();
        if (literal("]")) {
            return true;
        }
        for (;;) {
            Value item;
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

// The body of `response`, checked to be JSON and returned as the object it holds.
Value json_object_of(const HttpResponse& response, std::int32_t status) {
    FUZZ_CHECK(response.status_code == status);
    FUZZ_CHECK(response.content_type == "application/json");
    FUZZ_CHECK(is_valid_utf8(response.body));
    Reader reader{response.body};
    Value value;
    FUZZ_CHECK(reader.value(value, 0));
    FUZZ_CHECK(reader.at_end());
    FUZZ_CHECK(value.kind == Value::Kind::OBJECT);
    return value;
}

const Value& member(const Value& object, std::size_t index, std::string_view name,
                    Value::Kind kind) {
    FUZZ_CHECK(index < object.keys.size());
    FUZZ_CHECK(object.keys[index] == name);
    FUZZ_CHECK(object.items[index].kind == kind);
    return object.items[index];
}

// Whether the answer's string carries `text`: unchanged when `text` is valid UTF-8; otherwise
// with at least one U+FFFD where its ill-formed bytes were.
void check_carries(std::string_view decoded, std::string_view text) {
    if (is_valid_utf8(text)) {
        FUZZ_CHECK(decoded == text);
    } else {
        FUZZ_CHECK(decoded.find("\xEF\xBF\xBD") != std::string_view::npos);
    }
}

bool is_plain_integer(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_user_answers(const std::string& id) {
    HttpRequest request;
    request.params["id"] = id;

    HttpResponse got;
    handle_get_user(request, got);
    const Value user = json_object_of(got, 200);
    FUZZ_CHECK(user.keys.size() == 2);
    const Value& name = member(user, 1, "name", Value::Kind::STRING);
    FUZZ_CHECK(name.text.substr(0, 4) == "User");
    const std::string_view named_id = std::string_view(name.text).substr(4);
    check_carries(named_id, id);
    if (is_plain_integer(id)) {
        FUZZ_CHECK(member(user, 0, "id", Value::Kind::NUMBER).text == id);
    } else {
        FUZZ_CHECK(member(user, 0, "id", Value::Kind::STRING).text == named_id);
    }

    using ItemHandler = void (*)(const HttpRequest&, HttpResponse&);
    const std::pair<ItemHandler, std::string_view> message_handlers[] = {
        {&handle_update_user, " updated"},
        {&handle_delete_user, " deleted"},
    };
    for (const auto& [handler, word] : message_handlers) {
        HttpResponse response;
        handler(request, response);
        const Value answer = json_object_of(response, 200);
        FUZZ_CHECK(answer.keys.size() == 1);
        const std::string& message = member(answer, 0, "message", Value::Kind::STRING).text;
        FUZZ_CHECK(message.size() >= 5 + word.size());
        FUZZ_CHECK(message.substr(0, 5) == "User ");
        FUZZ_CHECK(std::string_view(message).substr(message.size() - word.size()) == word);
        check_carries(std::string_view(message).substr(5, message.size() - 5 - word.size()), id);
    }
}

// The excerpt is the body's first 100 bytes, cut earlier only to the start of a well-formed
// character that would straddle the cut.
std::size_t excerpt_length(std::string_view body) {
    constexpr std::size_t kLimit = 100;
    if (body.size() <= kLimit) {
        return body.size();
    }
    std::uint32_t code = 0;
    for (std::size_t start = kLimit - 1; start + 3 >= kLimit; --start) {
        const std::size_t length = utf8_character_length(body, start, code);
        if (length > 0 && start + length > kLimit) {
            return start;
        }
    }
    return kLimit;
}

void check_create_answer(std::string_view body) {
    HttpRequest request;
    request.body = body;
    HttpResponse response;
    handle_create_user(request, response);
    const Value answer = json_object_of(response, 201);
    FUZZ_CHECK(answer.keys.size() == 2);
    FUZZ_CHECK(member(answer, 0, "message", Value::Kind::STRING).text == "User created");
    const std::string& received = member(answer, 1, "received", Value::Kind::STRING).text;
    check_carries(received, body.substr(0, excerpt_length(body)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string id(input.substr(0, nul));
    const std::string_view body = nul == std::string_view::npos ? input : input.substr(nul + 1);
    check_user_answers(id);
    check_create_answer(body);
    return 0;
}
