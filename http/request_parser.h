#pragma once

#include <cstddef>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

// Parses one request text into `request`, which must be freshly constructed. Returns false when
// the request line is malformed; `request` is then partly filled and must not be used. Nothing
// after a well-formed request line makes a request malformed. Every view stored points into
// `text`, and no byte outside `text` is read.
bool parse_request(std::string_view text, HttpRequest& request);

struct FrameState;
struct HeadIndex;

// The same result as parse_request for a request the framer completed, built from what the
// framer found while it read the header block (`state` and `index` as frame_request left them)
// instead of reading the block again: its Content-Length is the framer's.
bool parse_framed_request(std::string_view text, const FrameState& state, const HeadIndex& index,
                          HttpRequest& request);

// The three parts of a request line, as views into it.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// Splits the request line at the start of `text`. Returns the offset just past the line's CR LF,
// or npos when the line is malformed; `line` is filled only when it is well formed.
std::size_t split_request_line(std::string_view text, RequestLine& line);

// The request line alone: fills method, path, query and version. Returns the offset just past the
// line's CR LF, or npos when the line is malformed.
std::size_t parse_request_line(std::string_view text, HttpRequest& request);

// One line of the header block, as the parser sees it.
struct HeaderLine {
    std::string_view name;   // up to the first colon, untrimmed
    std::string_view value;  // after the colon and the spaces that follow it, up to the CR
    bool has_colon = false;  // a line without a colon is skipped by the parser
};

// Splits the text of a header line (without its CR LF) at its first colon. Inline: the framer
// splits every line it reads.
inline void split_header_line(std::string_view content, HeaderLine& line) {
    const std::size_t colon = content.find(':');
    line.has_colon = colon != std::string_view::npos;
    if (!line.has_colon) {
        line.name = {};
        line.value = {};
        return;
    }
    std::size_t value_begin = colon + 1;
    while (value_begin < content.size() && content[value_begin] == ' ') {
        ++value_begin;
    }
    line.name = content.substr(0, colon);
    line.value = content.substr(value_begin);
}

// Reads the header line that starts at `pos` and moves `pos` past its CR LF. Returns false when
// the header block ends there: `pos` is then past the empty line that ends it, or, for a line not
// ended by CR LF, still at that line, which is where the body begins.
bool next_header_line(std::string_view text, std::size_t& pos, HeaderLine& line);

// True when the comma-separated list `value` holds `lower_token`, compared without letter case,
// spaces and tabs around each element ignored.
bool has_connection_token(std::string_view value, std::string_view lower_token);

}  // namespace hs
