#include "http/request_framer.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "http/field_rules.h"
#include "http/fixed_answers.h"
#include "http/request_parser.h"

namespace hs {

namespace {

constexpr std::size_t npos = std::string_view::npos;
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

// The codings of a Transfer-Encoding value, in order (RFC 9112 section 6.1). Chunked must come
// last, or the end of the body cannot be known. Chunked alone is decoded; a coding before it is
// one this server does not implement.
BodyCoding coding_of(std::string_view value) {
    std::size_t codings = 0;
    std::string_view last;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = value.find(',', pos);
        std::string_view coding = trim_space(value.substr(pos, comma == npos ? npos : comma - pos));
        if (!coding.empty()) {  // empty list elements are allowed and ignored (RFC 9110 5.6.1)
            ++codings;
            last = coding;
        }
        if (comma == npos) {
            break;
        }
        pos = comma + 1;
    }
    if (!equals_ignoring_case(last, "chunked")) {
        return BodyCoding::UNFRAMEABLE;
    }
    return codings == 1 ? BodyCoding::CHUNKED : BodyCoding::NOT_IMPLEMENTED;
}

Frame refuse(std::string_view answer) {
    Frame frame;
    frame.status = FrameStatus::REFUSED;
    frame.answer = answer;
    return frame;
}

// Where a run of bytes that satisfy `allowed` and is followed by one SP ends in `line`, from
// `from` on; 0 when the run is empty or not followed by SP.
template <typename Allowed>
std::size_t run_before_space(std::string_view line, std::size_t from, Allowed allowed) {
    std::size_t end = from;
    while (end < line.size() && allowed(line[end])) {
        ++end;
    }
    return end > from && end < line.size() && line[end] == ' ' ? end : 0;
}

bool is_target_byte(char c) {
    return c >= 0x21 && c <= 0x7e;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 section 3), read strictly:
// one SP between the parts, a target of visible ASCII, a version of one digit each side of the
// dot. Every reader then splits the line the same way, and no part can run past its line break.
// `line` is the request line without its CR LF. A major version other than 1 gets 505; a minor
// version above 1 is served as 1.1 (RFC 9110 section 2.5).
std::string_view examine_request_line(std::string_view line, FrameState& state,
                                      HeadIndex* index) {
    const std::size_t method_end = run_before_space(line, 0, is_token_char);
    const std::size_t target_end =
        method_end == 0 ? 0 : run_before_space(line, method_end + 1, is_target_byte);
    if (target_end == 0) [[unlikely]] {
        return kBadRequestAnswer;
    }
    const std::string_view version = line.substr(target_end + 1);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7])) [[unlikely]] {
        return kBadRequestAnswer;
    }
    if (version[5] != '1') [[unlikely]] {
        return kVersionNotSupportedAnswer;
    }
    state.version = version[7] == '0' ? HttpVersion::HTTP_1_0 : HttpVersion::HTTP_1_1;
    if (index != nullptr) {
        index->method_end = static_cast<std::uint32_t>(method_end);
        index->target_start = static_cast<std::uint32_t>(method_end + 1);
        index->target_end = static_cast<std::uint32_t>(target_end);
        index->version_end = static_cast<std::uint32_t>(line.size());
    }
    return {};
}

// The request fields the framer reads.
enum class FramedField : std::uint8_t {
    OTHER,
    HOST,
    EXPECT,
    CONNECTION,
    CONTENT_LENGTH,
    TRANSFER_ENCODING
};

// Told apart by the name's length, then one comparison with the one known name of that length.
FramedField framed_field(std::string_view name) {
    std::string_view known;
    FramedField field = FramedField::OTHER;
    switch (name.size()) {
    case 4:
        known = "host";
        field = FramedField::HOST;
        break;
    case 6:
        known = "expect";
        field = FramedField::EXPECT;
        break;
    case 10:
        known = "connection";
        field = FramedField::CONNECTION;
        break;
    case 14:
        known = "content-length";
        field = FramedField::CONTENT_LENGTH;
        break;
    case 17:
        known = "transfer-encoding";
        field = FramedField::TRANSFER_ENCODING;
        break;
    default: return FramedField::OTHER;
    }
    return equals_ignoring_case(name, known) ? field : FramedField::OTHER;
}

// Notes a field line in `index`, as the parser would read it: name up to the first colon.
void index_field_line(const HeadLine& parts, HeadIndex& index) {
    if (index.count == kIndexedHeadLines) [[unlikely]] {
        index.overflow = true;
        return;
    }
    index.lines[index.count++] = parts;
}

// The work of the fields other than Host, each out of line, so that framing a request that has
// none of them runs through less code.

// The Connection tokens of every Connection line, noted in `index`.
[[gnu::noinline]] void index_connection_tokens(std::string_view value, HeadIndex& index) {
    index.asks_close = index.asks_close || has_connection_token(value, "close");
    index.asks_keep_alive = index.asks_keep_alive || has_connection_token(value, "keep-alive");
}

// Takes a Content-Length line's value into `state`; false when it must be refused.
[[gnu::noinline]] bool take_content_length(std::string_view value, FrameState& state) {
    std::uint64_t length = 0;
    if (!parse_content_length(value, length) ||
        (state.has_length && length != state.content_length)) {
        return false;
    }
    state.has_length = true;
    state.content_length = length;
    return true;
}

[[gnu::noinline]] void take_transfer_encoding(std::string_view value, FrameState& state) {
    state.encoding_lines = static_cast<std::uint8_t>(std::min(state.encoding_lines + 1, 2));
    state.coding = coding_of(value);
}

[[gnu::noinline]] void take_expect(std::string_view value, FrameState& state) {
    state.expects_continue = equals_ignoring_case(trim_space(value), "100-continue");
}

// Takes one header line (without its CR LF) into `state`, reading it as the parser does. Returns
// the refusal it calls for, or an empty view.
// field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5). A line of any other
// shape is refused, whatever its name, so that no reader in front of us can take it for a field
// that ours skips or reads otherwise: white space before the colon (section 5.1), an empty name,
// folding (section 5.2), or a byte no field value holds. So is a second Host line (section 3.2).
std::string_view examine_header_line(std::string_view content, FrameState& state,
                                     HeadIndex* index) {
    HeaderLine line;
    split_header_line(content, line);
    if (!line.has_colon || !is_token(line.name) || !is_field_value(line.value)) [[unlikely]] {
        return kBadRequestAnswer;
    }
    const FramedField field = framed_field(line.name);
    if (index != nullptr) {
        const auto first = static_cast<std::uint32_t>(state.line_start);
        const HeadLine parts{first, static_cast<std::uint32_t>(first + line.name.size()),
                             static_cast<std::uint32_t>(first + content.size())};
        index_field_line(parts, *index);
        if (field == FramedField::CONNECTION) {
            index_connection_tokens(line.value, *index);
        }
    }
    switch (field) {
    case FramedField::OTHER: break;
    case FramedField::HOST:
        if (state.has_host) [[unlikely]] {
            return kBadRequestAnswer;
        }
        state.has_host = true;
        break;
    case FramedField::EXPECT: take_expect(line.value, state); break;
    case FramedField::CONNECTION: break;
    case FramedField::CONTENT_LENGTH:
        if (!take_content_length(line.value, state)) {
            return kBadRequestAnswer;
        }
        break;
    case FramedField::TRANSFER_ENCODING: take_transfer_encoding(line.value, state); break;
    }
    return {};
}

// Decides, once the header block is complete, whether its body can be framed.
std::string_view head_refusal(const FrameState& state, const FrameLimits& limits) {
    if (state.encoding_lines > 0) [[unlikely]] {
        // With Content-Length as well, from an HTTP/1.0 client, or over several lines, the
        // framing is ambiguous (RFC 9112 section 6.1).
        if (state.has_length || state.encoding_lines > 1 ||
            state.version == HttpVersion::HTTP_1_0 || state.coding == BodyCoding::UNFRAMEABLE) {
            return kBadRequestAnswer;
        }
        return state.coding == BodyCoding::CHUNKED ? std::string_view{} : kNotImplementedAnswer;
    }
    return state.content_length > limits.max_body_bytes ? kContentTooLargeAnswer : std::string_view{};
}

// Examines the line of the header block that ends with the LF at `lf`. Every line must end in
// CR LF with no CR or LF anywhere else: a lone CR ends the parser's header block early and a bare
// LF is folded into its version, where other readers see a header line (RFC 9112 section 2.2).
// The empty line completes the header block.
std::string_view examine_line(std::string_view bytes, std::size_t lf, FrameState& state,
                              const FrameLimits& limits, HeadIndex* index) {
    if (lf == state.line_start || bytes[lf - 1] != '\r') [[unlikely]] {
        return kBadRequestAnswer;
    }
    std::string_view content = bytes.substr(state.line_start, lf - 1 - state.line_start);
    if (content.find('\r') != npos) [[unlikely]] {
        return kBadRequestAnswer;
    }
    if (state.line_start == 0) {
        return examine_request_line(content, state, index);
    }
    if (!content.empty()) {
        return examine_header_line(content, state, index);
    }
    std::string_view refusal = head_refusal(state, limits);
    if (refusal.empty()) {
        state.head_length = lf + 1;
        state.length = state.head_length + state.content_length;
        state.chunked = state.coding == BodyCoding::CHUNKED;
        state.decoded_end = state.head_length;
    }
    return refusal;
}

// Empty lines before a request line are skipped (RFC 9112 section 2.2).
std::size_t skip_empty_lines(std::string_view bytes) {
    std::size_t pos = 0;
    while (bytes.substr(pos, 2) == "\r\n") {
        pos += 2;
    }
    return pos;
}

constexpr std::size_t kMaxChunkSizeDigits = 16;  // every 16-digit size fits in 64 bits

// chunk-size [ BWS ";" extensions ]: the size in hexadecimal, no sign, no prefix, not empty.
// Extensions are ignored (RFC 9112 section 7.1.1).
bool parse_chunk_size(std::string_view line, std::uint64_t& size) {
    std::size_t digits = 0;
    size = 0;
    while (digits < line.size() && hex_digit_value(line[digits]) >= 0) {
        size = size * 16 + static_cast<std::uint64_t>(hex_digit_value(line[digits]));
        ++digits;
    }
    if (digits == 0 || digits > kMaxChunkSizeDigits) {
        return false;
    }
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && is_space_or_tab(rest.front())) {
        rest.remove_prefix(1);
    }
    return rest.empty() || rest.front() == ';';
}

// Finds the CR LF that ends the line at `state.line_start`, searching only bytes not searched
// before. Returns its offset, or npos while the line is incomplete. Sets `too_long` once the
// line, without its CR LF, has run past `limit` bytes.
std::size_t find_line_end(std::string_view bytes, FrameState& state, std::size_t limit,
                          bool& too_long) {
    std::size_t window_end = std::min(bytes.size(), state.line_start + limit + 2);
    std::size_t from = state.line_start + (state.scanned > 0 ? state.scanned - 1 : 0);
    std::size_t end = bytes.substr(0, window_end).find("\r\n", from);
    if (end == npos) {
        too_long = window_end - state.line_start == limit + 2;
        state.scanned = window_end - state.line_start;
        return npos;
    }
    state.scanned = 0;
    return end;
}

// A bare CR or LF inside a line of the chunked framing: readers could disagree on where it ends.
bool has_stray_line_break(std::string_view line) {
    return line.find_first_of("\r\n") != npos;
}

// Decodes as much of the chunked body as `bytes` holds. Returns COMPLETE with the request's
// length once the trailer section has ended, REFUSED with the answer, or INCOMPLETE.
[[gnu::noinline]] Frame decode_chunks(std::span<char> span, FrameState& state,
                                      const FrameLimits& limits) {
    std::string_view bytes(span.data(), span.size());
    for (;;) {
        switch (state.phase) {
        case ChunkPhase::SIZE_LINE: {
            bool too_long = false;
            std::size_t end = find_line_end(bytes, state, kMaxChunkLineBytes, too_long);
            if (end == npos) {
                return too_long ? refuse(kBadRequestAnswer) : Frame{};
            }
            std::string_view line = bytes.substr(state.line_start, end - state.line_start);
            std::uint64_t size = 0;
            if (has_stray_line_break(line) || !parse_chunk_size(line, size)) {
                return refuse(kBadRequestAnswer);
            }
            std::uint64_t decoded = state.decoded_end - state.head_length;
            if (size > limits.max_body_bytes - decoded) {
                return refuse(kContentTooLargeAnswer);
            }
            state.line_start = end + 2;
            state.chunk_left = size;
            state.phase = size == 0 ? ChunkPhase::TRAILER : ChunkPhase::DATA;
            state.trailer_used = 0;
            break;
        }
        case ChunkPhase::DATA: {
            std::size_t available =
                std::min<std::uint64_t>(state.chunk_left, bytes.size() - state.line_start);
            std::memmove(span.data() + state.decoded_end, span.data() + state.line_start, available);
            state.decoded_end += available;
            state.line_start += available;
            state.chunk_left -= available;
            if (state.chunk_left > 0) {
                return Frame{};
            }
            state.phase = ChunkPhase::DATA_END;
            break;
        }
        case ChunkPhase::DATA_END:
            if (bytes.size() - state.line_start < 2) {
                return Frame{};
            }
            if (bytes.substr(state.line_start, 2) != "\r\n") {
                return refuse(kBadRequestAnswer);
            }
            state.line_start += 2;
            state.phase = ChunkPhase::SIZE_LINE;
            break;
        case ChunkPhase::TRAILER: {
            // Trailer fields are read and dropped. The section, its final CR LF included, has the
            // header block's limit.
            std::size_t used = state.trailer_used;
            if (used + 2 > limits.max_header_bytes) {
                return refuse(kHeaderFieldsTooLargeAnswer);
            }
            bool too_long = false;
            std::size_t limit = limits.max_header_bytes - used - 2;
            std::size_t end = find_line_end(bytes, state, limit, too_long);
            if (end == npos) {
                return too_long ? refuse(kHeaderFieldsTooLargeAnswer) : Frame{};
            }
            std::string_view line = bytes.substr(state.line_start, end - state.line_start);
            if (has_stray_line_break(line)) {
                return refuse(kBadRequestAnswer);
            }
            state.trailer_used += end + 2 - state.line_start;
            state.line_start = end + 2;
            if (line.empty()) {
                Frame frame;
                frame.status = FrameStatus::COMPLETE;
                frame.length = state.line_start;
                frame.text_length = state.decoded_end;
                return frame;
            }
            break;
        }
        }
    }
}

// Examines the header block line by line as its bytes arrive, each byte searched once.
Frame frame_head(std::span<char> span, FrameState& state, const FrameLimits& limits,
                 HeadIndex* index) {
    std::string_view bytes(span.data(), span.size());
    const std::string_view window = bytes.substr(0, limits.max_header_bytes);
    for (;;) {
        std::size_t lf = window.find('\n', state.line_start + state.scanned);
        if (lf == npos) [[unlikely]] {
            if (bytes.size() >= limits.max_header_bytes) {
                return refuse(kHeaderFieldsTooLargeAnswer);
            }
            state.scanned = window.size() - state.line_start;
            return Frame{};
        }
        std::string_view refusal = examine_line(bytes, lf, state, limits, index);
        if (!refusal.empty()) [[unlikely]] {
            return refuse(refusal);
        }
        state.line_start = lf + 1;
        state.scanned = 0;
        if (state.head_length != 0) {
            Frame frame;
            frame.send_continue = state.expects_continue && state.version == HttpVersion::HTTP_1_1;
            return frame;
        }
    }
}

}  // namespace

std::size_t drop_decoded_framing(std::span<char> bytes, FrameState& state) {
    if (!state.chunked || state.line_start == state.decoded_end) {
        return bytes.size();
    }
    std::size_t gap = state.line_start - state.decoded_end;
    std::memmove(bytes.data() + state.decoded_end, bytes.data() + state.line_start,
                 bytes.size() - state.line_start);
    state.line_start = state.decoded_end;
    return bytes.size() - gap;
}

Frame frame_request(std::span<char> bytes, FrameState& state, const FrameLimits& limits,
                    HeadIndex* index) {
    std::size_t start = 0;
    bool send_continue = false;
    if (state.head_length == 0) {
        start = skip_empty_lines(std::string_view(bytes.data(), bytes.size()));
        bytes = bytes.subspan(start);
        if (bytes.empty() || (bytes.size() == 1 && bytes[0] == '\r')) [[unlikely]] {
            Frame waiting;  // the CR may begin one more empty line
            waiting.start = start;
            return waiting;
        }
        Frame head = frame_head(bytes, state, limits, index);
        head.start = start;
        if (state.head_length == 0 || head.status == FrameStatus::REFUSED) [[unlikely]] {
            return head;
        }
        send_continue = head.send_continue;
    }
    Frame frame;
    if (state.chunked) [[unlikely]] {
        frame = decode_chunks(bytes, state, limits);
    } else if (bytes.size() >= state.length) {
        frame.status = FrameStatus::COMPLETE;
        frame.length = frame.text_length = static_cast<std::size_t>(state.length);
    }
    frame.start = start;
    // Only while the body is still missing, and only once: when its header block completes.
    frame.send_continue = send_continue && frame.status == FrameStatus::INCOMPLETE;
    return frame;
}

}  // namespace hs
