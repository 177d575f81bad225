#pragma once

// The one loop that turns a connection's bytes into requests. The server, the framer's tests and
// the differential oracle all frame through it, so what they check is what the server runs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/check.h"
#include "http/request_framer.h"

namespace hs {

// What one call of RequestStream::feed or resume did.
struct Fed {
    bool served = false;  // at least one complete request went to the visitor
    bool held = false;    // it stopped because the visitor was full, with bytes left
};

// The bytes of one connection that are not served yet, and how far the first request among them
// has been framed.
//
//   input: [ request being framed | requests held back while the visitor is full ]
//
// A visitor is told what the stream finds, in order. It provides:
//   bool stopped()       an answer that closes the connection was queued: the rest is dropped
//   bool full()          no more requests now (answers wait): the rest is held for `resume`
//   bool admits_body(std::span<char> request, const FrameState& state)
//                        whether the body of an incomplete request whose header block is in may
//                        be held; when not, body_refused(request) is called and the rest dropped
//   void body_refused(std::string_view request)
//   void interim_continue()   the client waits for "100 Continue" before it sends the body
//   void refused(std::string_view answer, std::string_view request)
//                        a request that cannot be framed, with its fixed answer; the rest is
//                        dropped
//   void request(std::string_view text, const FrameState& state, const HeadIndex& index,
//                bool last_of_input)
//                        a complete request: its text (a chunked body decoded), how it was
//                        framed and where its header block's parts lie (for
//                        parse_framed_request), and whether it is the last of the bytes at hand
// `text` and the views given to the visitor live until the visitor returns.
struct RequestStream {
    std::string input;
    FrameState frame;
    HeadIndex index;
    // Bytes of the connection's stream before the request being framed, empty lines before it
    // and the framing of its chunked body already dropped aside: after a complete request, the
    // offset in the stream just past it.
    std::uint64_t taken = 0;
    std::uint64_t dropped = 0;  // framing of the request being framed, dropped from `input`

    bool empty() const { return input.empty(); }

    // Frames `bytes`, just read: where they lie when nothing is held (only an unfinished tail is
    // copied into `input`), after what is held otherwise. A chunked body is decoded in place.
    template <typename Visitor>
    Fed feed(std::span<char> bytes, const FrameLimits& limits, Visitor& visitor);

    // Frames what is held, once the visitor has room again.
    template <typename Visitor>
    Fed resume(const FrameLimits& limits, Visitor& visitor);

private:
    struct Served {
        std::size_t used = 0;
        Fed fed;
    };
    template <typename Visitor>
    Served serve(std::span<char> bytes, const FrameLimits& limits, Visitor& visitor);
    void drop_framing(std::string& held);
    void make_room_for_body();
};

template <typename Visitor>
RequestStream::Served RequestStream::serve(std::span<char> bytes, const FrameLimits& limits,
                                           Visitor& visitor) {
    Served served;
    std::size_t& pos = served.used;
    const auto drop_rest = [&] {
        frame = {};  // the rest is dropped: no request is being framed any more
        index.reset();
        dropped = 0;
        pos = bytes.size();
    };
    while (pos < bytes.size()) {
        if (visitor.stopped()) {
            drop_rest();
            return served;
        }
        if (visitor.full()) {
            served.fed.held = true;
            return served;
        }
        const Frame result = frame_request(bytes.subspan(pos), frame, limits, &index);
        pos += result.start;
        taken += result.start;
        const std::string_view rest(bytes.data() + pos, bytes.size() - pos);
        if (result.status == FrameStatus::INCOMPLETE) {
            if (frame.head_length != 0 && !visitor.admits_body(bytes.subspan(pos), frame)) {
                visitor.body_refused(rest);
                drop_rest();
                return served;
            }
            if (result.send_continue) {
                visitor.interim_continue();
            }
            return served;
        }
        if (result.status == FrameStatus::REFUSED) {
            visitor.refused(result.answer, rest);
            drop_rest();
            return served;
        }
        taken += result.length + dropped;
        dropped = 0;
        visitor.request(std::string_view(bytes.data() + pos, result.text_length), frame, index,
                        pos + result.length == bytes.size());
        frame = {};
        index.reset();
        served.fed.served = true;
        pos += result.length;
    }
    return served;
}

template <typename Visitor>
Fed RequestStream::feed(std::span<char> bytes, const FrameLimits& limits, Visitor& visitor) {
    if (!input.empty()) {
        input.append(bytes.data(), bytes.size());
        return resume(limits, visitor);
    }
    // Nothing held: no request is being framed.
    HS_CHECK(frame.line_start == 0 && frame.head_length == 0 && index.count == 0);
    Served served = serve(bytes, limits, visitor);
    if (served.used < bytes.size()) {
        std::span<char> rest = bytes.subspan(served.used);
        const std::size_t kept = drop_decoded_framing(rest, frame);
        dropped += rest.size() - kept;
        make_room_for_body();
        input.assign(rest.data(), kept);
    }
    return served.fed;
}

template <typename Visitor>
Fed RequestStream::resume(const FrameLimits& limits, Visitor& visitor) {
    Served served = serve(input, limits, visitor);
    input.erase(0, served.used);
    drop_framing(input);
    make_room_for_body();
    return served.fed;
}

inline void RequestStream::drop_framing(std::string& held) {
    const std::size_t kept = drop_decoded_framing(held, frame);
    dropped += held.size() - kept;
    held.resize(kept);
}

// Makes room at once for the whole of a request whose Content-Length body is still to come, so
// that the room a memory budget admitted is the room it holds.
inline void RequestStream::make_room_for_body() {
    if (frame.head_length != 0 && !frame.chunked && input.capacity() < frame.length) {
        input.reserve(static_cast<std::size_t>(frame.length));
    }
}

}  // namespace hs
