#include "http/request_framer.h"

#include <algorithm>

#include "http/fixed_answers.h"
#include "http/request_parser.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kMaxLengthDigits = 19;  // every 19-digit number fits in 64 bits

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_trailing_space(std::string_view text) {
    while (!text.empty() && is_space_or_tab(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && is_space_or_tab(text.front())) {
        text.remove_prefix(1);
    }
    return trim_trailing_space(text);
}

// Every line of the header block ends in CR LF, and no CR or LF stands anywhere else. A lone CR
// ends the parser's header block early and a bare LF is folded into the version, where other
// readers would see a header line (RFC 9112 section 2.2).
bool has_only_crlf_line_ends(std::string_view head) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t cr = head.find('\r', pos);
        std::size_t lf = head.find('\n', pos);
        if (cr == npos || lf != cr + 1) {
            return cr == npos && lf == npos;
        }
        pos = lf + 1;
    }
    return true;
}

// Content-Length must be digits alone (RFC 9112 section 6.3: anything else cannot frame a body).
bool parse_content_length(std::string_view value, std::uint64_t& length) {
    value = trim_trailing_space(value);
    if (value.empty() || value.size() > kMaxLengthDigits) {
        return false;
    }
    length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// What the header lines of a complete header block say about the body.
struct HeadFacts {
    std::string_view refusal;  // a fixed answer when the request cannot be taken
    std::uint64_t body_length = 0;
    bool expects_continue = false;
};

Frame refuse(std::string_view answer) {
    Frame frame;
    frame.status = FrameStatus::REFUSED;
    frame.answer = answer;
    return frame;
}

HeadFacts examine_head(std::string_view head) {
    HeadFacts facts;
    if (!has_only_crlf_line_ends(head)) {
        facts.refusal = kBadRequestAnswer;
        return facts;
    }
    HttpRequest request_line;
    std::size_t pos = parse_request_line(head, request_line);
    if (pos == npos) {
        // No body can be framed without a request line; the dispatch answers 400 and closes.
        return facts;
    }
    if (pos != head.find('\r') + 2) {
        // The method or the target runs over a line break, so the parser would take the next
        // line into the request line while any other reader sees a header line there.
        facts.refusal = kBadRequestAnswer;
        return facts;
    }
    bool has_length = false;
    bool has_transfer_encoding = false;
    HeaderLine line;
    for (std::size_t line_start = pos; next_header_line(head, pos, line); line_start = pos) {
        if (is_space_or_tab(head[line_start])) {
            facts.refusal = kBadRequestAnswer;  // obsolete line folding (RFC 9112 section 5.2)
            return facts;
        }
        if (!line.has_colon) {
            continue;
        }
        std::string_view name = trim_trailing_space(line.name);
        bool is_length = equals_ignoring_case(name, "content-length");
        bool is_encoding = equals_ignoring_case(name, "transfer-encoding");
        if ((is_length || is_encoding) && name.size() != line.name.size()) {
            facts.refusal = kBadRequestAnswer;  // white space before the colon (RFC 9112 5.1)
            return facts;
        }
        if (is_length) {
            std::uint64_t length = 0;
            if (!parse_content_length(line.value, length) ||
                (has_length && length != facts.body_length)) {
                facts.refusal = kBadRequestAnswer;
                return facts;
            }
            has_length = true;
            facts.body_length = length;
        } else if (is_encoding) {
            has_transfer_encoding = true;
        } else if (equals_ignoring_case(name, "expect")) {
            facts.expects_continue = equals_ignoring_case(trim_space(line.value), "100-continue");
        }
    }
    if (has_transfer_encoding) {
        // RFC 9112 section 6.1: with Content-Length as well, or from an HTTP/1.0 client, the
        // framing is ambiguous; otherwise it is a coding this server does not decode.
        bool ambiguous = has_length || request_line.version == "HTTP/1.0";
        facts.refusal = ambiguous ? kBadRequestAnswer : kNotImplementedAnswer;
        return facts;
    }
    if (facts.body_length > kMaxBodyBytes) {
        facts.refusal = kContentTooLargeAnswer;
        return facts;
    }
    facts.expects_continue = facts.expects_continue && request_line.version == "HTTP/1.1";
    return facts;
}

// Empty lines before a request line are skipped (RFC 9112 section 2.2).
std::size_t skip_empty_lines(std::string_view bytes) {
    std::size_t pos = 0;
    while (bytes.substr(pos, 2) == "\r\n") {
        pos += 2;
    }
    return pos;
}

}  // namespace

Frame frame_request(std::string_view bytes, FrameState& state) {
    Frame frame;
    if (state.head_length == 0) {
        frame.start = skip_empty_lines(bytes);
        bytes.remove_prefix(frame.start);
        if (bytes.empty() || bytes == "\r") {
            return frame;  // the CR may begin one more empty line
        }
        std::size_t window = std::min(bytes.size(), kMaxHeaderBlockBytes);
        std::size_t from = state.scanned < 3 ? 0 : state.scanned - 3;
        std::size_t end = bytes.substr(0, window).find(kHeadEnd, from);
        if (end == npos) {
            if (bytes.size() >= kMaxHeaderBlockBytes) {
                return refuse(kHeaderFieldsTooLargeAnswer);
            }
            state.scanned = bytes.size();
            return frame;
        }
        std::size_t head_length = end + kHeadEnd.size();
        HeadFacts facts = examine_head(bytes.substr(0, head_length));
        if (!facts.refusal.empty()) {
            return refuse(facts.refusal);
        }
        state.head_length = head_length;
        state.length = head_length + facts.body_length;
        frame.send_continue = facts.expects_continue && bytes.size() < state.length;
    }
    if (bytes.size() < state.length) {
        return frame;
    }
    frame.status = FrameStatus::COMPLETE;
    frame.length = static_cast<std::size_t>(state.length);
    return frame;
}
