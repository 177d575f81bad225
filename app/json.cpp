#include "json.h"

namespace {

// The result of reading one UTF-8 character at some position: how many bytes it spans and
// whether they form a well-formed character. An ill-formed result spans the maximal subpart,
// the lead byte plus the continuation bytes that were still acceptable after it.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step read_utf8_step(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t needed = 0;
    // The range allowed for the second byte excludes overlong forms, surrogates and values
    // above U+10FFFF; every later byte is a plain continuation byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    std::size_t length = 1;
    while (length < needed && pos + length < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos + length]);
        if (byte < low || byte > high) {
            return {length, false};
        }
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {length, length == needed};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append_escaped_control(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    out += "\\u00";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
    // Bytes that need no change are appended in runs, not one at a time.
    std::size_t run_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++pos;
            continue;
        }
        if (byte >= 0x80) {
            const Utf8Step step = read_utf8_step(text, pos);
            if (step.valid) {
                pos += step.length;
                continue;
            }
            out.append(text, run_start, pos - run_start);
            out += kReplacementCharacter;
            pos += step.length;
            run_start = pos;
            continue;
        }
        out.append(text, run_start, pos - run_start);
        if (byte < 0x20) {
            append_escaped_control(out, byte);
        } else {
            out += '\\';
            out += static_cast<char>(byte);
        }
        ++pos;
        run_start = pos;
    }
    out.append(text, run_start, pos - run_start);
}

bool is_json_integer(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::size_t utf8_safe_prefix_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    // Continuation bytes never read as a valid start, so at most one candidate can straddle.
    const std::size_t earliest = limit >= 3 ? limit - 3 : 0;
    for (std::size_t start = limit; start > earliest; --start) {
        const Utf8Step step = read_utf8_step(text, start - 1);
        if (step.valid && start - 1 + step.length > limit) {
            return start - 1;
        }
    }
    return limit;
}
