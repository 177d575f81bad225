#pragma once

#include <string>
#include <string_view>

#include <hs/http/http_types.h>

namespace hs {

// The reason text written after the status code, with its leading space (" OK"): the phrases of
// RFC 9110 section 15 and of 431 (RFC 6585); " Unknown" for any other code.
std::string_view reason_phrase(std::int32_t status_code);

// True for the statuses whose answers have no body and no Content-Length (RFC 9110 sections
// 6.4.1 and 8.6): 204 and 304.
bool has_no_content(std::int32_t status_code);

// Appends the bytes of `response` to `out`: status line, Content-Type, Content-Length, the extra
// headers, Connection ("close" when `closes`, else "keep-alive"), the empty line and the body. A
// Connection entry among the extra headers is not written: the line the writer adds says what the
// server does. Without `with_body` the body is left out but still counted in Content-Length, as
// an answer to HEAD must be. A 204 or 304 has neither body nor Content-Length.
void append_response(std::string& out, const HttpResponse& response, bool with_body = true,
                     bool closes = false);

// True when the response's own Connection entry asks for the connection to close.
bool announces_close(const HttpResponse& response);

}  // namespace hs
