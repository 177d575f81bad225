#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Limits on one request; each refusal closes the connection.
// A header block longer than this, its final CR LF CR LF included, gets 431.
inline constexpr std::size_t kMaxHeaderBlockBytes = 8192;
// A declared body longer than this gets 413 as soon as the header block is in.
inline constexpr std::uint64_t kMaxBodyBytes = 1048576;

enum class FrameStatus : std::uint8_t { INCOMPLETE, COMPLETE, REFUSED };

// How far the request at the start of a connection's bytes has been framed, so that bytes that
// arrive in pieces are searched once, not once per piece.
struct FrameState {
    std::size_t scanned = 0;      // head bytes known not to hold the end of the header block
    std::size_t head_length = 0;  // 0 until the header block is complete
    std::uint64_t length = 0;     // header block plus body, once the header block is complete
};

struct Frame {
    FrameStatus status = FrameStatus::INCOMPLETE;
    std::size_t start = 0;           // empty lines before the request, to be dropped
    std::size_t length = 0;          // COMPLETE: the request's bytes from `start` on
    std::string_view answer;         // REFUSED: the whole fixed answer to send before closing
    bool send_continue = false;      // INCOMPLETE: the client waits for "100 Continue"
};

// Finds where the request at the start of `bytes` ends: it is its header block through the first
// CR LF CR LF plus as many body bytes as its Content-Length says. `state` carries the progress
// between calls on the same request and must be reset once a request is complete. Refuses what
// cannot be framed safely, so that only a complete request of known length reaches the parser,
// and the parser and the framer read the same header lines.
Frame frame_request(std::string_view bytes, FrameState& state);
