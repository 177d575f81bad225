#pragma once

#include <cstdint>
#include <string_view>

namespace hs {

// Answers the connection layer sends by itself, as whole byte strings. Every refusal closes the
// connection, since the rest of its byte stream can no longer be framed.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 11\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Bad Request";

inline constexpr std::string_view kContentTooLargeAnswer =
    "HTTP/1.1 413 Content Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 17\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Content Too Large";

inline constexpr std::string_view kHeaderFieldsTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 31\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Request Header Fields Too Large";

inline constexpr std::string_view kNotImplementedAnswer =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 15\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Not Implemented";

// The answer to a request line of a major version other than 1 (RFC 9110 section 15.6.6).
inline constexpr std::string_view kVersionNotSupportedAnswer =
    "HTTP/1.1 505 HTTP Version Not Supported\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "HTTP Version Not Supported";

// The answer to a request whose body would take the process past its memory budget. Unlike the
// refusals above, the request itself was sound: the client may send it again, after a second.
inline constexpr std::string_view kServiceUnavailableAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 19\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable";

// The answer to a request whose handler failed, in pieces: the connection goes on after it unless
// the request asked for a close.
inline constexpr std::string_view kInternalErrorHead =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 21\r\n";
inline constexpr std::string_view kKeepAliveEnd = "Connection: keep-alive\r\n\r\n";
inline constexpr std::string_view kCloseEnd = "Connection: close\r\n\r\n";
inline constexpr std::string_view kInternalErrorBody = "Internal Server Error";

// The status code of a whole fixed answer, and the size of its body, as the access log records
// them.
constexpr std::int32_t status_of(std::string_view answer) {
    std::int32_t status = 0;
    for (std::size_t i = 9; i < 12 && i < answer.size(); ++i) {
        status = status * 10 + (answer[i] - '0');
    }
    return status;
}

constexpr std::uint64_t body_bytes_of(std::string_view answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : answer.size() - end - 4;
}

// The N of the "Content-Length: N" line in `head`, or -1 when no such line ends in CR LF there.
constexpr std::int64_t declared_content_length(std::string_view head) {
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const std::size_t field = head.find(kField);
    if (field == std::string_view::npos) {
        return -1;
    }
    std::size_t pos = field + kField.size();
    const std::size_t digits = pos;
    std::int64_t length = 0;
    while (pos < head.size() && head[pos] >= '0' && head[pos] <= '9') {
        length = length * 10 + (head[pos] - '0');
        ++pos;
    }
    return pos > digits && head.substr(pos, 2) == "\r\n" ? length : -1;
}

// Whether the head of a whole answer declares the length of the body that follows it.
constexpr bool declares_its_body_size(std::string_view answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end != std::string_view::npos &&
           declared_content_length(answer.substr(0, end + 2)) ==
               static_cast<std::int64_t>(body_bytes_of(answer));
}

static_assert(declares_its_body_size(kBadRequestAnswer));
static_assert(declares_its_body_size(kContentTooLargeAnswer));
static_assert(declares_its_body_size(kHeaderFieldsTooLargeAnswer));
static_assert(declares_its_body_size(kNotImplementedAnswer));
static_assert(declares_its_body_size(kServiceUnavailableAnswer));
static_assert(declares_its_body_size(kVersionNotSupportedAnswer));
static_assert(declared_content_length(kInternalErrorHead) ==
              static_cast<std::int64_t>(kInternalErrorBody.size()));
static_assert(status_of(kContentTooLargeAnswer) == 413);
static_assert(status_of(kServiceUnavailableAnswer) == 503);
static_assert(status_of(kVersionNotSupportedAnswer) == 505);

}  // namespace hs
