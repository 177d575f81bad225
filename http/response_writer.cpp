#include "http/response_writer.h"

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "http/request_parser.h"

namespace hs {

namespace {

// Copies `text` to `at` and returns the position after it.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

bool is_connection(std::string_view name) {
    return equals_ignoring_case(name, "connection");
}

const std::string* connection_entry(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (is_connection(name)) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::string_view reason_phrase(std::int32_t status_code) {
    switch (status_code) {
    case 100: return " Continue";
    case 101: return " Switching Protocols";
    case 200: return " OK";
    case 201: return " Created";
    case 202: return " Accepted";
    case 203: return " Non-Authoritative Information";
    case 204: return " No Content";
    case 205: return " Reset Content";
    case 206: return " Partial Content";
    case 300: return " Multiple Choices";
    case 301: return " Moved Permanently";
    case 302: return " Found";
    case 303: return " See Other";
    case 304: return " Not Modified";
    case 305: return " Use Proxy";
    case 307: return " Temporary Redirect";
    case 308: return " Permanent Redirect";
    case 400: return " Bad Request";
    case 401: return " Unauthorized";
    case 402: return " Payment Required";
    case 403: return " Forbidden";
    case 404: return " Not Found";
    case 405: return " Method Not Allowed";
    case 406: return " Not Acceptable";
    case 407: return " Proxy Authentication Required";
    case 408: return " Request Timeout";
    case 409: return " Conflict";
    case 410: return " Gone";
    case 411: return " Length Required";
    case 412: return " Precondition Failed";
    case 413: return " Content Too Large";
    case 414: return " URI Too Long";
    case 415: return " Unsupported Media Type";
    case 416: return " Range Not Satisfiable";
    case 417: return " Expectation Failed";
    case 421: return " Misdirected Request";
    case 422: return " Unprocessable Content";
    case 426: return " Upgrade Required";
    case 431: return " Request Header Fields Too Large";
    case 500: return " Internal Server Error";
    case 501: return " Not Implemented";
    case 502: return " Bad Gateway";
    case 503: return " Service Unavailable";
    case 504: return " Gateway Timeout";
    case 505: return " HTTP Version Not Supported";
    default: return " Unknown";
    }
}

bool has_no_content(std::int32_t status_code) {
    return status_code == 204 || status_code == 304;
}

bool announces_close(const HttpResponse& response) {
    const std::string* connection = connection_entry(response);
    return connection != nullptr && has_connection_token(*connection, "close");
}

void append_response(std::string& out, const HttpResponse& response, bool with_body,
                     bool closes) {
    char status[16];
    char* status_end = std::to_chars(status, status + sizeof status, response.status_code).ptr;
    char length[24];
    char* length_end = std::to_chars(length, length + sizeof length, response.body.size()).ptr;
    const std::string_view reason = reason_phrase(response.status_code);
    const bool no_content = has_no_content(response.status_code);
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    constexpr std::string_view kType = "\r\nContent-Type: ";
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::string_view connection =
        closes ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    const std::string_view length_line =
        no_content ? std::string_view{}
                   : std::string_view(length, static_cast<std::size_t>(length_end - length));
    with_body = with_body && !no_content;

    // The size is known in advance, so the bytes are copied once into room made once.
    std::size_t size = kVersion.size() + static_cast<std::size_t>(status_end - status) +
                       reason.size() + kType.size() + response.content_type.size() +
                       (no_content ? 0 : kLength.size() + length_line.size()) + 2 +
                       connection.size() + 2 + (with_body ? response.body.size() : 0);
    for (const auto& [name, value] : response.headers) {
        if (!is_connection(name)) {
            size += name.size() + 2 + value.size() + 2;
        }
    }
    std::size_t start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    at = put(at, kVersion);
    at = put(at, std::string_view(status, static_cast<std::size_t>(status_end - status)));
    at = put(at, reason);
    at = put(at, kType);
    at = put(at, response.content_type);
    if (!no_content) {
        at = put(at, kLength);
        at = put(at, length_line);
    }
    at = put(at, "\r\n");
    for (const auto& [name, value] : response.headers) {
        if (is_connection(name)) {
            continue;
        }
        at = put(at, name);
        at = put(at, ": ");
        at = put(at, value);
        at = put(at, "\r\n");
    }
    at = put(at, connection);
    at = put(at, "\r\n");
    if (with_body) {
        put(at, response.body);
    }
}

}  // namespace hs
