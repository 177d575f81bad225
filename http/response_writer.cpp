#include "http/response_writer.h"

#include <charconv>

#include "http/request_parser.h"

namespace {

template <typename Number>
void append_decimal(std::string& out, Number number) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    (void)error;  // 24 bytes hold any 64-bit number
    out.append(digits, end);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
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

void append_response(std::string& out, const HttpResponse& response) {
    std::size_t extra = 0;
    for (const auto& [name, value] : response.headers) {
        extra += name.size() + value.size() + 4;
    }
    out.reserve(out.size() + 96 + response.content_type.size() + extra + response.body.size());

    out.append("HTTP/1.1 ");
    append_decimal(out, response.status_code);
    out.append(reason_phrase(response.status_code));
    out.append("\r\nContent-Type: ");
    out.append(response.content_type);
    out.append("\r\nContent-Length: ");
    append_decimal(out, response.body.size());
    out.append("\r\n");
    for (const auto& [name, value] : response.headers) {
        append_header(out, name, value);
    }
    if (connection_entry(response) == nullptr) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    out.append(response.body);
}
