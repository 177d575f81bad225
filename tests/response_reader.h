#pragma once

// A strict reader of the answers the server writes, as a careful client would read them: the
// tests read answers with it to show that each is one answer with the lines it should have.
//
// It takes "HTTP/1.1 DDD reason" CR LF, then field lines "token: value" (the value's bytes by the
// field rule, spaces and tabs around it dropped) each ended by CR LF, then the empty line, then a
// body of exactly Content-Length bytes: none for an answer to HEAD, a 1xx, 204 or 304. It refuses
// what a lenient reader might take in more than one way: a bare CR or LF, a line folded onto the
// one before, a name that is no token, Transfer-Encoding, two Content-Length lines, Content-Length
// on a 204, and an answer that needs one and has none.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/field_rules.h"

namespace hs::testing_reader {

struct ReadAnswer {
    int status = 0;
    std::string_view reason;
    std::vector<std::pair<std::string_view, std::string_view>> fields;  // in order
    std::string_view body;
    std::size_t length = 0;  // the answer's bytes, head and body
    std::string fault;       // why the bytes are no answer; empty when they are one

    // The value of the only field named `name` (any letter case); the count of such fields in
    // `count`.
    std::string_view value_of(std::string_view name, std::size_t* count = nullptr) const {
        std::string_view value;
        std::size_t found = 0;
        for (const auto& [field_name, field_value] : fields) {
            if (equals_ignoring_case(field_name, name)) {
                value = found == 0 ? field_value : value;
                ++found;
            }
        }
        if (count != nullptr) {
            *count = found;
        }
        return value;
    }
};

inline std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The line at `pos` without its CR LF, with `pos` moved past them; false when no CR LF ends it
// or a CR or LF stands inside it.
inline bool next_line(std::string_view bytes, std::size_t& pos, std::string_view& line) {
    const std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string_view::npos) {
        return false;
    }
    line = bytes.substr(pos, end - pos);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        return false;
    }
    pos = end + 2;
    return true;
}

inline bool read_status_line(std::string_view line, ReadAnswer& answer) {
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    if (line.size() < kVersion.size() + 4 || !line.starts_with(kVersion) ||
        line[kVersion.size() + 3] != ' ') {
        return false;
    }
    answer.status = 0;
    for (std::size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
        answer.status = answer.status * 10 + (line[i] - '0');
    }
    answer.reason = line.substr(kVersion.size() + 4);
    return answer.status >= 100 && is_field_value(answer.reason);
}

inline bool read_length(std::string_view value, std::uint64_t& length) {
    if (value.empty() || value.front() < '0' || value.front() > '9') {
        return false;
    }
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    return error == std::errc{} && end == value.data() + value.size();
}

// Reads the answer at the start of `bytes`, an answer to HEAD when `to_head`.
inline ReadAnswer read_answer(std::string_view bytes, bool to_head = false) {
    ReadAnswer answer;
    std::size_t pos = 0;
    std::string_view line;
    if (!next_line(bytes, pos, line) || !read_status_line(line, answer)) {
        answer.fault = "no status line";
        return answer;
    }
    for (;;) {
        if (!next_line(bytes, pos, line)) {
            answer.fault = "a field line not ended by CR LF, or holding a bare CR or LF";
            return answer;
        }
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            answer.fault = "a field line without a token and a colon";
            return answer;
        }
        const std::string_view value = trim_spaces(line.substr(colon + 1));
        if (!is_field_value(value)) {
            answer.fault = "a field value with a byte it may not hold";
            return answer;
        }
        answer.fields.emplace_back(line.substr(0, colon), value);
    }
    std::size_t lengths = 0;
    const std::string_view length_text = answer.value_of("content-length", &lengths);
    std::size_t encodings = 0;
    answer.value_of("transfer-encoding", &encodings);
    std::uint64_t length = 0;
    const bool bodiless = to_head || answer.status < 200 || answer.status == 204 ||
                          answer.status == 304;
    if (encodings != 0) {
        answer.fault = "Transfer-Encoding";
    } else if (lengths > 1) {
        answer.fault = "Content-Length twice";
    } else if (lengths == 1 && answer.status == 204) {
        answer.fault = "Content-Length on a 204";
    } else if (lengths == 1 && !read_length(length_text, length)) {
        answer.fault = "a Content-Length that is no number";
    } else if (lengths == 0 && !bodiless) {
        answer.fault = "no Content-Length";
    } else if (!bodiless && bytes.size() - pos < length) {
        answer.fault = "a body shorter than its Content-Length";
    }
    if (!answer.fault.empty()) {
        return answer;
    }
    const std::size_t body = bodiless ? 0 : static_cast<std::size_t>(length);
    answer.body = bytes.substr(pos, body);
    answer.length = pos + body;
    return answer;
}

}  // namespace hs::testing_reader
