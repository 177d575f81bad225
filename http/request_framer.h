#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hs {

// Limits on one request; each refusal closes the connection. The server takes them from its
// options; the defaults are the same.
struct FrameLimits {
    // A header block longer than this, its final CR LF CR LF included, gets 431; so does a
    // trailer section of a chunked body.
    std::size_t max_header_bytes = 8192;
    // A body longer than this gets 413 as soon as its size is known: from Content-Length once
    // the header block is in, from the chunk sizes of a chunked body.
    std::uint64_t max_body_bytes = 1048576;
};
// A chunk-size line, extensions included, longer than this gets 400.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

enum class FrameStatus : std::uint8_t { INCOMPLETE, COMPLETE, REFUSED };

enum class ChunkPhase : std::uint8_t { SIZE_LINE, DATA, DATA_END, TRAILER };
enum class BodyCoding : std::uint8_t { NONE, CHUNKED, NOT_IMPLEMENTED, UNFRAMEABLE };
// HTTP/1.1 stands for every minor version above 0: they are served as 1.1.
enum class HttpVersion : std::uint8_t { OTHER, HTTP_1_0, HTTP_1_1 };

// How far the request at the start of a connection's bytes has been framed, so that bytes that
// arrive in pieces are searched once, not once per piece. Offsets count from the request's first
// byte.
struct FrameState {
    std::size_t line_start = 0;   // the line being framed (in a chunked body: the next byte)
    std::size_t scanned = 0;      // bytes from `line_start` on known not to end that line
    std::size_t head_length = 0;  // 0 until the header block is complete
    std::uint64_t length = 0;     // Content-Length framing: header block plus body

    // What the lines of the header block examined so far say about the body.
    std::uint64_t content_length = 0;
    bool has_length = false;
    std::uint8_t encoding_lines = 0;  // Transfer-Encoding lines, counted up to 2
    BodyCoding coding = BodyCoding::NONE;
    bool expects_continue = false;
    bool has_host = false;
    HttpVersion version = HttpVersion::OTHER;  // OTHER until the request line is read

    // Chunked framing: the body is decoded in place, each chunk's data moved down to follow the
    // data before it, so the header block and the decoded body end up contiguous.
    //   [ header block | decoded body | consumed framing | bytes not yet decoded ]
    //                    ^ head_length ^ decoded_end       ^ line_start
    bool chunked = false;
    ChunkPhase phase = ChunkPhase::SIZE_LINE;
    std::size_t decoded_end = 0;
    std::size_t trailer_used = 0;  // bytes of the trailer section read so far
    std::uint64_t chunk_left = 0;
};

// Where the framer found the parts of a complete header block, so that the parser builds its
// views without reading the block again. Offsets count from the request's first byte.
struct HeadLine {
    std::uint32_t start;  // the line's first byte
    std::uint32_t colon;  // its first colon
    std::uint32_t end;    // the CR that ends it
};
// Field lines beyond this many are not indexed; the parser then reads the block itself.
inline constexpr std::size_t kIndexedHeadLines = 64;
struct HeadIndex {
    // The request line: method [0, method_end), target [target_start, target_end), version
    // [target_end + 1, version_end).
    std::uint32_t method_end = 0;
    std::uint32_t target_start = 0;
    std::uint32_t target_end = 0;
    std::uint32_t version_end = 0;
    std::uint32_t count = 0;  // field lines indexed, in order
    bool overflow = false;    // more than kIndexedHeadLines of them
    // Connection tokens, over every Connection line.
    bool asks_close = false;
    bool asks_keep_alive = false;
    // Left uninitialised, so that an index costs nothing to make: only the first `count` are
    // meaningful.
    HeadLine lines[kIndexedHeadLines];

    void reset() {
        count = 0;
        overflow = false;
        asks_close = false;
        asks_keep_alive = false;
    }
};

struct Frame {
    FrameStatus status = FrameStatus::INCOMPLETE;
    std::size_t start = 0;        // empty lines before the request, to be dropped
    std::size_t length = 0;       // COMPLETE: the request's bytes from `start` on
    std::size_t text_length = 0;  // COMPLETE: the request text to parse, from `start` on
    std::string_view answer;      // REFUSED: the whole fixed answer to send before closing
    bool send_continue = false;   // INCOMPLETE: the client waits for "100 Continue"
};

// Finds where the request at the start of `bytes` ends: its header block through the first
// CR LF CR LF, then as many body bytes as its Content-Length says, or a chunked body through its
// trailer section. A chunked body is decoded in place in `bytes`, so the request text (the header
// block and the decoded body) is the first `text_length` bytes from `start`. `state` carries the
// progress between calls on the same request, whose bytes must be passed again from its first
// byte, and must be reset once a request is complete. Refuses what cannot be framed safely, so
// that only a complete request reaches the parser, and the parser and the framer read the same
// header lines: a request line that is not method SP target SP HTTP/D.D (400, or 505 for a major
// version other than 1), a header line that is not a token name, a colon and value bytes, a
// second Host line (400), and every framing the body cannot be read by.
// With `index`, where the parts of the header block lie is recorded there as it is read (it must
// be reset with `state`).
Frame frame_request(std::span<char> bytes, FrameState& state, const FrameLimits& limits = {},
                    HeadIndex* index = nullptr);

// For an incomplete chunked request: drops the framing already decoded (chunk-size lines, CR LFs,
// trailer lines) by moving the bytes not yet decoded down to follow the decoded body, and returns
// the bytes' new length. Without it a body sent in many small chunks would hold its framing,
// several times its own size, until the request ends. Other requests are left as they are.
std::size_t drop_decoded_framing(std::span<char> bytes, FrameState& state);

}  // namespace hs
