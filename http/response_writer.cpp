#include "http/response_writer.h"

#include <charconv>
#include <cstring>

#include "http/request_parser.h"

namespace {

// Copies `text` to `at` and returns the position after it.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

const std::string* connection_entry(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (equals_ignoring_case(name, "connection")) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::string_view reason_phrase(std::int32_t status_code) {
    switch (status_code) {
    case 100: return " Continue";
    case 200: return " OK";
    case 201: return " Created";
    case 400: return " Bad Request";
    case 404: return " Not Found";
    case 413: return " Content Too Large";
    case 431: return " Request Header Fields Too Large";
    case 500: return " Internal Server Error";
    case 501: return " Not Implemented";
    default: return " Unknown";
    }
}

bool announces_close(const HttpResponse& response) {
    const std::string* connection = connection_entry(response);
    return connection != nullptr && has_connection_token(*connection, "close");
}

void append_response(std::string& out, const HttpResponse& response, bool with_body) {
    char status[16];
    char* status_end = std::to_chars(status, status + sizeof status, response.status_code).ptr;
    char length[24];
    char* length_end = std::to_chars(length, length + sizeof length, response.body.size()).ptr;
    const std::string_view reason = reason_phrase(response.status_code);
    const bool own_connection_line = connection_entry(response) == nullptr;
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    constexpr std::string_view kType = "\r\nContent-Type: ";
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

    // The size is known in advance, so the bytes are copied once into room made once.
    std::size_t size = kVersion.size() + static_cast<std::size_t>(status_end - status) +
                       reason.size() + kType.size() + response.content_type.size() +
                       kLength.size() + static_cast<std::size_t>(length_end - length) + 2 +
                       (own_connection_line ? kKeepAlive.size() : 0) + 2 +
                       (with_body ? response.body.size() : 0);
    for (const auto& [name, value] : response.headers) {
        size += name.size() + 2 + value.size() + 2;
    }
    std::size_t start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    at = put(at, kVersion);
    at = put(at, std::string_view(status, static_cast<std::size_t>(status_end - status)));
    at = put(at, reason);
    at = put(at, kType);
    at = put(at, response.content_type);
    at = put(at, kLength);
    at = put(at, std::string_view(length, static_cast<std::size_t>(length_end - length)));
    at = put(at, "\r\n");
    for (const auto& [name, value] : response.headers) {
        at = put(at, name);
        at = put(at, ": ");
        at = put(at, value);
        at = put(at, "\r\n");
    }
    if (own_connection_line) {
        at = put(at, kKeepAlive);
    }
    at = put(at, "\r\n");
    if (with_body) {
        put(at, response.body);
    }
}
