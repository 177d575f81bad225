// The request parser on arbitrary bytes: besides running clean under the sanitizers, every view it
// stores must lie in the text and sit where the request line, a header line or the body really is.
// Where the framer accepts the bytes as a complete request, the parser must read the same header
// block: its body starts where the framer's header block ends.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "http/request_framer.h"
#include "http/request_parser.h"

using namespace hs;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whether `part` lies inside `whole`, compared as addresses so that views into other memory
// cannot pass.
bool lies_within(std::string_view part, std::string_view whole) {
    const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    return part.data() != nullptr && at >= begin && at - begin <= whole.size() &&
           part.size() <= whole.size() - (at - begin);
}

std::size_t offset_in(std::string_view part, std::string_view whole) {
    return static_cast<std::size_t>(part.data() - whole.data());
}

HttpMethod method_named(std::string_view token) {
    constexpr std::pair<std::string_view, HttpMethod> kMethods[] = {
        {"GET", HttpMethod::GET},     {"POST", HttpMethod::POST},   {"PUT", HttpMethod::PUT},
        {"DELETE", HttpMethod::DELETE}, {"PATCH", HttpMethod::PATCH}, {"HEAD", HttpMethod::HEAD},
        {"OPTIONS", HttpMethod::OPTIONS},
    };
    for (const auto& [name, method] : kMethods) {
        if (token == name) {
            return method;
        }
    }
    return HttpMethod::UNKNOWN;
}

// The request line: METHOD SP path [ "?" query ] SP version CR LF, each view at its place.
// Returns the offset just past the line.
std::size_t check_request_line(std::string_view text, const HttpRequest& request) {
    FUZZ_CHECK(lies_within(request.path, text));
    FUZZ_CHECK(lies_within(request.version, text));
    const std::size_t method_end = text.find(' ');
    FUZZ_CHECK(method_end != npos);
    FUZZ_CHECK(request.method == method_named(text.substr(0, method_end)));

    FUZZ_CHECK(offset_in(request.path, text) == method_end + 1);
    FUZZ_CHECK(request.path.find_first_of(" ?") == npos);
    std::size_t target_end = method_end + 1 + request.path.size();
    if (text[target_end] == '?') {
        FUZZ_CHECK(lies_within(request.query, text));
        FUZZ_CHECK(offset_in(request.query, text) == target_end + 1);
        FUZZ_CHECK(request.query.find(' ') == npos);
        target_end += 1 + request.query.size();
    } else {
        FUZZ_CHECK(request.query.empty());
    }
    FUZZ_CHECK(text[target_end] == ' ');

    const std::size_t version_at = offset_in(request.version, text);
    FUZZ_CHECK(version_at == target_end + 1);
    FUZZ_CHECK(request.version.find('\r') == npos);
    const std::size_t line_end = version_at + request.version.size();
    FUZZ_CHECK(text.substr(line_end, 2) == "\r\n");
    return line_end + 2;
}

// Each header name starts a line of the header block and runs to the line's first colon; each
// value follows a colon and the spaces after it and runs to the CR LF that ends its line. The
// lines come in the order received.
void check_headers(std::string_view text, const HttpRequest& request, std::size_t head_begin,
                   std::size_t head_end) {
    std::size_t previous_at = 0;
    for (const auto& [name, value] : request.headers) {
        FUZZ_CHECK(lies_within(name, text));
        const std::size_t name_at = offset_in(name, text);
        FUZZ_CHECK(name_at >= head_begin);
        FUZZ_CHECK(name_at > previous_at);
        previous_at = name_at;
        FUZZ_CHECK(text.substr(name_at - 2, 2) == "\r\n");
        FUZZ_CHECK(name.find_first_of(":\r") == npos);
        FUZZ_CHECK(text[name_at + name.size()] == ':');

        FUZZ_CHECK(lies_within(value, text));
        const std::size_t value_at = offset_in(value, text);
        FUZZ_CHECK(value_at > head_begin);
        FUZZ_CHECK(value.find('\r') == npos);
        FUZZ_CHECK(value.empty() || value.front() != ' ');
        FUZZ_CHECK(text.substr(value_at + value.size(), 2) == "\r\n");
        FUZZ_CHECK(value_at + value.size() + 2 <= head_end);
        std::size_t colon = value_at;
        while (colon > head_begin && text[colon - 1] == ' ') {
            --colon;
        }
        --colon;
        FUZZ_CHECK(text[colon] == ':');
        const std::size_t line_at = text.rfind("\r\n", colon) + 2;
        FUZZ_CHECK(line_at >= head_begin);
        FUZZ_CHECK(text.substr(line_at, colon - line_at).find(':') == npos);
    }
}

// The body is the rest of the text after the header block: after the empty line that ends it,
// or from the first line that CR LF does not end.
std::size_t check_body(std::string_view text, const HttpRequest& request, std::size_t head_begin) {
    if (request.body.empty()) {
        return text.size();
    }
    FUZZ_CHECK(lies_within(request.body, text));
    const std::size_t body_at = offset_in(request.body, text);
    FUZZ_CHECK(body_at + request.body.size() == text.size());
    FUZZ_CHECK(body_at >= head_begin);
    FUZZ_CHECK(text.substr(body_at - 2, 2) == "\r\n");
    if (text.substr(body_at - 4, 4) != "\r\n\r\n") {
        const std::size_t cr = text.find('\r', body_at);
        FUZZ_CHECK(cr == npos || cr + 1 == text.size() || text[cr + 1] != '\n');
    }
    return body_at;
}

bool has_header_ignoring_case(const HttpRequest& request, std::string_view lower_name) {
    for (const auto& entry : request.headers) {
        if (equals_ignoring_case(entry.name, lower_name)) {
            return true;
        }
    }
    return false;
}

void check_parse(std::string_view text) {
    HttpRequest request;
    const bool parsed = parse_request(text, request);
    RequestLine line;
    FUZZ_CHECK(parsed == (split_request_line(text, line) != npos));
    if (!parsed) {
        return;
    }
    const std::size_t head_begin = check_request_line(text, request);
    const std::size_t body_at = check_body(text, request, head_begin);
    check_headers(text, request, head_begin, body_at);
    if (!has_header_ignoring_case(request, "content-length")) {
        FUZZ_CHECK(request.content_length == 0);
    }
    if (!has_header_ignoring_case(request, "connection")) {
        FUZZ_CHECK(request.keep_alive == (request.version != "HTTP/1.0"));
    }
}

// A request the framer takes as complete reaches the parser as the framed text: the parser must
// accept it and find the body exactly where the framer put it, at the end of the header block,
// with the length the framing gave it.
void check_agrees_with_framer(std::string_view input) {
    auto bytes = std::make_unique<char[]>(input.size());
    std::memcpy(bytes.get(), input.data(), input.size());
    FrameState state;
    const Frame frame = frame_request(std::span<char>(bytes.get(), input.size()), state);
    if (frame.status != FrameStatus::COMPLETE) {
        return;
    }
    FUZZ_CHECK(frame.start + frame.length <= input.size());
    FUZZ_CHECK(frame.text_length <= frame.length);
    FUZZ_CHECK(state.head_length <= frame.text_length);
    const std::string_view text(bytes.get() + frame.start, frame.text_length);
    HttpRequest request;
    FUZZ_CHECK(parse_request(text, request));
    const std::size_t body_length = frame.text_length - state.head_length;
    FUZZ_CHECK(request.body.size() == body_length);
    if (body_length > 0) {
        FUZZ_CHECK(offset_in(request.body, text) == state.head_length);
    }
    if (!state.chunked) {
        FUZZ_CHECK(request.content_length == body_length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands over a heap block of exactly `size` bytes, so a read past the text is caught.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_parse(input);
    check_agrees_with_framer(input);
    return 0;
}
