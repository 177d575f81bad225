/*
 * Fills a request from its text by one of two routes, storing views into the text rather than
 * copies. One route reads the request line, then takes header lines one at a time until the block
 * ends, and leaves what follows as the body. The other builds the fields from offsets recorded
 * during framing, and falls back to the first when the index overflowed. Both share the method
 * lookup, the split of the target and the rule on keeping the connection open.
 */
#include "http/request_parser.h"

#include "base/text.h"
#include "http/request_framer.h"

namespace hs {

namespace {

constexpr std::size_t npos = std::string_view::npos;

HttpMethod method_from_token(std::string_view token) {
    // Switching on the length leaves at most two names to compare. The match is exact, so "get" is
    // UNKNOWN.
    switch (token.size()) {
    case 3:
        if (token == "GET") return HttpMethod::GET;
        if (token == "PUT") return HttpMethod::PUT;
        break;
    case 4:
        if (token == "POST") return HttpMethod::POST;
        if (token == "HEAD") return HttpMethod::HEAD;
        break;
    case 5:
        if (token == "PATCH") return HttpMethod::PATCH;
        break;
    case 6:
        if (token == "DELETE") return HttpMethod::DELETE;
        break;
    case 7:
        if (token == "OPTIONS") return HttpMethod::OPTIONS;
        break;
    }
    return HttpMethod::UNKNOWN;
}

void split_target(std::string_view target, HttpRequest& request) {
    std::size_t question = target.find('?');
    // Without a '?' the query is not touched, so it relies on the request being freshly
    // constructed. "/a?b?c" splits at the first '?', into "/a" and "b?c".
    if (question == npos) {
        request.path = target;
        return;
    }
    request.path = target.substr(0, question);
    request.query = target.substr(question + 1);
}

// Digits from the start of the value; the first other byte ends the number.
std::uint64_t leading_digits(std::string_view value) {
    std::uint64_t number = 0;
    for (char c : value) {
        // "12ab" goes 1, 12, then stops at 'a'; a value that does not start with a digit gives 0.
        if (c < '0' || c > '9') {
            break;
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

bool is_token_space(char c) {
    return c == ' ' || c == '\t';
}

// HTTP/1.0 connections close unless the client asks to keep them; later versions persist unless
// the client says close (RFC 9112 section 9.3). A close token always wins.
bool persists(std::string_view version, bool asked_close, bool asked_keep_alive) {
    if (asked_close) {
        return false;
    }
    return version == "HTTP/1.0" ? asked_keep_alive : true;
}

}  // namespace

bool has_connection_token(std::string_view value, std::string_view lower_token) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = value.find(',', pos);
        std::size_t first = pos;
        std::size_t last = comma == npos ? value.size() : comma;
        while (first < last && is_token_space(value[first])) ++first;
        while (last > first && is_token_space(value[last - 1])) --last;
        // Whole elements are compared, so "closed" does not match "close". In "keep-alive, close"
        // the comma is at 10, so the second element starts at 11 and trimming moves it to 12.
        if (equals_ignoring_case(value.substr(first, last - first), lower_token)) {
            return true;
        }
        if (comma == npos) {
            return false;
        }
        pos = comma + 1;
    }
}

std::size_t split_request_line(std::string_view text, RequestLine& line) {
    std::size_t method_end = text.find(' ');
    if (method_end == npos || method_end + 1 == text.size()) {
        return npos;
    }
    std::size_t target_begin = method_end + 1;
    std::size_t target_end = text.find(' ', target_begin);
    if (target_end == npos || target_end + 1 == text.size()) {
        return npos;
    }
    std::size_t version_begin = target_end + 1;
    std::size_t cr = text.find('\r', version_begin);
    // The size test must come before text[cr + 1] is read. The version runs up to the CR and keeps
    // any space in it.
    if (cr == npos || cr + 1 == text.size() || text[cr + 1] != '\n') {
        return npos;
    }
    line.method = text.substr(0, method_end);
    line.target = text.substr(target_begin, target_end - target_begin);
    line.version = text.substr(version_begin, cr - version_begin);
    // For "GET / HTTP/1.1" the spaces are at 3 and 5 and the CR is at 14, so the next line starts
    // at 16.
    return cr + 2;
}

std::size_t parse_request_line(std::string_view text, HttpRequest& request) {
    RequestLine line;
    std::size_t end = split_request_line(text, line);
    if (end != npos) {
        request.method = method_from_token(line.method);
        split_target(line.target, request);
        request.version = line.version;
    }
    return end;
}

bool next_header_line(std::string_view text, std::size_t& pos, HeaderLine& line) {
    // The test for the empty line reads two bytes. With fewer left, `pos` stays where it is and a
    // leftover byte counts as body.
    if (pos + 1 >= text.size()) {
        return false;
    }
    if (text[pos] == '\r' && text[pos + 1] == '\n') {
        pos += 2;
        return false;
    }
    // A line always ends at its first CR; one not followed by LF ends the header block.
    std::size_t cr = text.find('\r', pos);
    if (cr == npos || cr + 1 == text.size() || text[cr + 1] != '\n') {
        return false;
    }
    split_header_line(text.substr(pos, cr - pos), line);
    pos = cr + 2;
    return true;
}

bool parse_request(std::string_view text, HttpRequest& request) {
    std::size_t pos = parse_request_line(text, request);
    if (pos == npos) {
        return false;
    }
    // Connection lines combine into one list of tokens, whatever their number.
    bool asked_close = false;
    bool asked_keep_alive = false;
    // As many lines as the framer indexes fit in the arena the dispatch passes.
    request.headers.reserve(kIndexedHeadLines);
    HeaderLine line;
    while (next_header_line(text, pos, line)) {
        if (!line.has_colon) {
            continue;
        }
        request.headers.push_back(RequestField{line.name, line.value});
        if (equals_ignoring_case(line.name, "content-length")) {
            request.content_length = leading_digits(line.value);
        } else if (equals_ignoring_case(line.name, "connection")) {
            // A token once seen stays set: a "close" line followed by a "keep-alive" line sets
            // both flags, and persists() then lets close win.
            asked_close = asked_close || has_connection_token(line.value, "close");
            asked_keep_alive = asked_keep_alive || has_connection_token(line.value, "keep-alive");
        }
    }
    if (pos < text.size()) {
        request.body = text.substr(pos);
    }
    request.keep_alive = persists(request.version, asked_close, asked_keep_alive);
    return true;
}

bool parse_framed_request(std::string_view text, const FrameState& state, const HeadIndex& index,
                          HttpRequest& request) {
    // An overflowed index is not used at all: the text is read again from the start, and the
    // content length comes from the header line instead of `state`.
    if (index.overflow) [[unlikely]] {
        return parse_request(text, request);
    }
    const std::string_view method = text.substr(0, index.method_end);
    request.method = method == "GET" ? HttpMethod::GET : method_from_token(method);
    split_target(text.substr(index.target_start, index.target_end - index.target_start), request);
    // `target_end` is the offset of the space after the target. For "GET / HTTP/1.1" it is 5 and
    // `version_end` is 14, which gives substr(6, 8).
    request.version = text.substr(index.target_end + 1, index.version_end - index.target_end - 1);
    request.headers.reserve(index.count);
    for (std::uint32_t i = 0; i < index.count; ++i) {
        const HeadLine& line = index.lines[i];
        std::size_t value_start = line.colon + 1;
        // Skips spaces but not tabs, as split_header_line() does, so both routes give the same
        // value. A value of nothing but spaces stops at line.end and is empty.
        while (value_start < line.end && text[value_start] == ' ') {
            ++value_start;
        }
        request.headers.push_back(RequestField{text.substr(line.start, line.colon - line.start),
                                               text.substr(value_start, line.end - value_start)});
    }
    request.content_length = state.content_length;
    if (state.head_length < text.size()) {
        request.body = text.substr(state.head_length);
    }
    request.keep_alive = persists(request.version, index.asks_close, index.asks_keep_alive);
    return true;
}

}  // namespace hs
