#pragma once

#include <string>
#include <string_view>

#include "http/http_types.h"

// The reason text written after the status code, with its leading space (" OK").
std::string_view reason_phrase(std::int32_t status_code);

// Appends the bytes of `response` to `out`: status line, Content-Type, Content-Length, the extra
// headers, Connection, the empty line and the body. A Connection entry among the extra headers
// (name in any letter case) replaces the default "Connection: keep-alive". Without `with_body`
// the body is left out but still counted in Content-Length, as an answer to HEAD must be.
void append_response(std::string& out, const HttpResponse& response, bool with_body = true);

// True when the response announces that the connection closes after it.
bool announces_close(const HttpResponse& response);
