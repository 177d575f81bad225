#pragma once

#include <string>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

// The reason text written after the status code, with its leading space (" OK"): the phrases of
// RFC 9110 section 15 and of 431 (RFC 6585); " Unknown" for any other code.
std::string_view reason_phrase(std::int32_t status_code);

// True for the statuses whose answers carry no body: 204, 205 and 304.
inline bool has_no_content(std::int32_t status_code) {
    return status_code == 204 || status_code == 205 || status_code == 304;
}

// Why a head may not be written, by the rules of HttpResponse (http_types.h). Empty `what`: it
// may. Both views are valid while the response is unchanged.
struct HeadFault {
    std::string_view what;   // what is wrong, as a fixed text
    std::string_view field;  // the name of the field at fault, when a field is
    explicit operator bool() const { return !what.empty(); }
};

// Checks the head of `response` (an answer to HEAD when `answers_head`): the status, the
// content type, every name and value of `headers` and the framing fields. Reads each byte of the
// head once and allocates nothing. append_response() calls it for every head it writes.
HeadFault check_head(const HttpResponse& response, bool answers_head);

// How an answer's body is framed: `body` itself; a body of a known length sent apart from the
// head (a file, a stream), with Content-Length; chunked (RFC 9112 section 7.1); or ended by
// closing the connection (an HTTP/1.0 client of a stream of unknown length).
enum class BodyFraming : std::uint8_t { BODY, LENGTH, CHUNKED, CLOSE };

// How append_response() writes an answer.
struct WriteSettings {
    // Without it the body is left out, as an answer to HEAD must be; Content-Length still counts
    // it (or is written as the handler gave it).
    bool with_body = true;
    // "Connection: close" in place of "Connection: keep-alive".
    bool closes = false;
    // The whole Date line, CR LF included ("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), written
    // after Content-Length unless the response has a Date entry; empty for none.
    std::string_view date_line;
    // Other than BODY, only the head is written, and `body` is not the answer's: the body of
    // `length` bytes (LENGTH), or of unknown length, follows apart from it.
    BodyFraming framing = BodyFraming::BODY;
    std::uint64_t length = 0;
};

// Appends the bytes of `response` to `out`: status line, Content-Type, Content-Length, Date, the
// extra headers in their order, Connection, the empty line and the body, by the rules of
// HttpResponse. When check_head() finds a fault, appends nothing and returns it: the answer is a
// handler error.
HeadFault append_response(std::string& out, const HttpResponse& response,
                          const WriteSettings& settings = {});

// True when the response's own Connection entry asks for the connection to close.
bool fields_announce_close(const HttpResponse& response);
inline bool announces_close(const HttpResponse& response) {
    return !response.headers.empty() && fields_announce_close(response);
}

// The body bytes an answer to `response` carries (its file's range, for a file body).
inline std::uint64_t carried_body_size(const HttpResponse& response, bool with_body) {
    if (!with_body || has_no_content(response.status_code)) {
        return 0;
    }
    return response.file ? response.file->length : response.body.size();
}

}  // namespace hs
