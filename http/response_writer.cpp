#include "http/response_writer.h"

#include <cstring>
#include <optional>

#include "base/text.h"
#include "http/field_rules.h"
#include "http/fixed_answers.h"
#include "http/request_parser.h"

namespace hs {

namespace {

// Copies `text` to `at` and returns the position after it. An empty view may have no data.
char* put(char* at, std::string_view text) {
    if (!text.empty()) {
        std::memcpy(at, text.data(), text.size());
    }
    return at + text.size();
}

// Writes `value` in decimal to end in `end`, and returns where it begins: one short loop, where
// std::to_chars spreads over many lines of code.
char* decimal_before(char* end, std::uint64_t value) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// The fields whose lines the server writes or refuses itself.
enum class FieldRole : std::uint8_t { OTHER, CONNECTION, CONTENT_LENGTH, TRANSFER_ENCODING, DATE };

FieldRole role_of(std::string_view name) {
    switch (name.size()) {
    case 4: return equals_ignoring_case(name, "date") ? FieldRole::DATE : FieldRole::OTHER;
    case 10:
        return equals_ignoring_case(name, "connection") ? FieldRole::CONNECTION : FieldRole::OTHER;
    case 14:
        return equals_ignoring_case(name, "content-length") ? FieldRole::CONTENT_LENGTH
                                                            : FieldRole::OTHER;
    case 17:
        return equals_ignoring_case(name, "transfer-encoding") ? FieldRole::TRANSFER_ENCODING
                                                               : FieldRole::OTHER;
    default: return FieldRole::OTHER;
    }
}

// The entries whose lines the server writes itself, in its own words.
bool is_servers_own(std::string_view name) {
    const FieldRole role = role_of(name);
    return role == FieldRole::CONNECTION || role == FieldRole::CONTENT_LENGTH;
}

// 204 and 304 have no Content-Length line unless a 304's handler gave one (RFC 9110 section 8.6).
bool omits_length(std::int32_t status_code) {
    return status_code == 204 || status_code == 304;
}

// What the writer learns of a head while it checks it.
struct HeadFacts {
    const std::string* length_entry = nullptr;  // the handler's Content-Length value
    bool has_date = false;
    bool has_connection = false;
};

// The length of the body an answer frames apart from its head; kUnknown for one that has none.
constexpr std::uint64_t kUnknown = UINT64_MAX;

std::uint64_t framed_length(const HttpResponse& response, const WriteSettings& settings) {
    switch (settings.framing) {
    case BodyFraming::BODY: return response.body.size();
    case BodyFraming::LENGTH: return settings.length;
    case BodyFraming::CHUNKED:
    case BodyFraming::CLOSE: return kUnknown;
    }
    return kUnknown;
}

[[gnu::noinline]] HeadFault length_fault(const HttpResponse& response, bool answers_head,
                                         std::uint64_t body_length, std::string_view name,
                                         std::string_view value) {
    const std::int32_t status = response.status_code;
    if (status == 204) {
        return {"a 204 answer has no Content-Length", name};
    }
    const std::optional<std::uint64_t> length = decimal_value(value);
    if (!length) {
        return {"Content-Length is not a decimal number below 2^64", name};
    }
    if (answers_head || status == 304) {
        return {};
    }
    if (body_length == kUnknown && !has_no_content(status)) {
        return {"Content-Length on a body of unknown length", name};
    }
    const std::uint64_t carried = has_no_content(status) ? 0 : body_length;
    if (*length != carried) {
        return {"Content-Length differs from the body's length", name};
    }
    return {};
}

// The check of the extra header fields of a head; fills `facts` as it goes. Out of line: many
// answers have none.
[[gnu::noinline]] HeadFault inspect_fields(const HttpResponse& response, bool answers_head,
                                           std::uint64_t body_length, HeadFacts& facts) {
    for (const auto& [name, value] : response.headers) {
        if (!is_token(name)) {
            return {"a field name is not a token", name};
        }
        if (!is_field_value(value)) {
            return {"a field value holds a byte it may not", name};
        }
        switch (role_of(name)) {
        case FieldRole::OTHER: break;
        case FieldRole::CONNECTION: facts.has_connection = true; break;
        case FieldRole::CONTENT_LENGTH:
            if (facts.length_entry != nullptr) {
                return {"Content-Length is set twice", name};
            }
            if (HeadFault fault = length_fault(response, answers_head, body_length, name, value)) {
                return fault;
            }
            facts.length_entry = &value;
            break;
        case FieldRole::TRANSFER_ENCODING:
            return {"Transfer-Encoding is the server's to set", name};
        case FieldRole::DATE: facts.has_date = true; break;
        }
    }
    return {};
}

// The one check of every head the writer writes; fills `facts` as it goes.
HeadFault inspect_head(const HttpResponse& response, bool answers_head, std::uint64_t body_length,
                       HeadFacts& facts) {
    if (response.status_code < 200 || response.status_code > 599) [[unlikely]] {
        return {"the status is not a final one (200 to 599)", {}};
    }
    if (!is_field_value(response.content_type)) [[unlikely]] {
        return {"the content type holds a byte a field value may not", "Content-Type"};
    }
    if (!response.headers.empty()) {
        return inspect_fields(response, answers_head, body_length, facts);
    }
    return {};
}

// The bytes of the lines of the extra header fields, the server's own left out when `skips`.
[[gnu::noinline]] std::size_t field_lines_size(const ResponseHeaders& headers, bool skips) {
    std::size_t size = 0;
    for (const auto& [name, value] : headers) {
        if (!skips || !is_servers_own(name)) {
            size += name.size() + 2 + value.size() + 2;
        }
    }
    return size;
}

// Writes those lines at `at` and returns the position after them.
[[gnu::noinline]] char* put_field_lines(char* at, const ResponseHeaders& headers, bool skips) {
    for (const auto& [name, value] : headers) {
        if (skips && is_servers_own(name)) {
            continue;
        }
        at = put(at, name);
        at = put(at, ": ");
        at = put(at, value);
        at = put(at, "\r\n");
    }
    return at;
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

HeadFault check_head(const HttpResponse& response, bool answers_head) {
    HeadFacts facts;
    const std::uint64_t length = response.file ? response.file->length : response.body.size();
    return inspect_head(response, answers_head, length, facts);
}

bool fields_announce_close(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (role_of(name) == FieldRole::CONNECTION && has_connection_token(value, "close")) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr std::string_view kType = "\r\nContent-Type: ";
constexpr std::string_view kLength = "\r\nContent-Length: ";

// The status line's start, "HTTP/1.1 " and the three digits inspect_head has checked, and its
// reason (the common one without a call).
constexpr std::size_t kStatusStartBytes = 12;
char* put_status_start(char* at, std::int32_t status) {
    const auto code = static_cast<unsigned>(status);
    at = put(at, "HTTP/1.1 ");
    at[0] = static_cast<char>('0' + code / 100);
    at[1] = static_cast<char>('0' + code / 10 % 10);
    at[2] = static_cast<char>('0' + code % 10);
    return at + 3;
}
std::string_view reason_of(std::int32_t status) {
    return status == 200 ? std::string_view(" OK") : reason_phrase(status);
}

// The Content-Type line, none for an empty type (it begins with the CR LF of the line before).
std::size_t type_line_size(std::string_view type) {
    return type.empty() ? 0 : kType.size() + type.size();
}
char* put_type_line(char* at, std::string_view type) {
    if (!type.empty()) {
        at = put(at, kType);
        at = put(at, type);
    }
    return at;
}

// Every answer but the plain one of append_response: framed apart from its body, with extra
// fields, or of a status whose answers carry no body.
[[gnu::noinline]] HeadFault append_answer_in_full(std::string& out, const HttpResponse& response,
                                                  const WriteSettings& settings) {
    HeadFacts facts;
    const std::uint64_t body_length = framed_length(response, settings);
    if (HeadFault fault = inspect_head(response, !settings.with_body, body_length, facts)) {
        return fault;
    }
    char length[24];
    char* const length_end = length + sizeof length;
    char* length_start = decimal_before(length_end, response.status_code == 205 ? 0 : body_length);
    const std::string_view reason = reason_of(response.status_code);
    constexpr std::string_view kChunked = "\r\nTransfer-Encoding: chunked";
    // The Connection line and the empty line that ends the head.
    const std::string_view connection = settings.closes ? kCloseEnd : kKeepAliveEnd;
    const std::string_view type = response.content_type;
    // The handler's own Content-Length stands only where it is not the body's (HEAD and 304); any
    // other has been found equal to the body, and the server's number is written.
    // A body of unknown length is chunked, or has no framing line at all when the connection's
    // close ends it; a 205 has "Content-Length: 0" whatever follows.
    std::string_view length_text;
    bool chunked_line = false;
    if (facts.length_entry != nullptr && (!settings.with_body || response.status_code == 304)) {
        length_text = *facts.length_entry;
    } else if (!omits_length(response.status_code)) {
        if (body_length != kUnknown || response.status_code == 205) {
            length_text =
                std::string_view(length_start, static_cast<std::size_t>(length_end - length_start));
        } else {
            chunked_line = settings.framing == BodyFraming::CHUNKED;
        }
    }
    const std::string_view date = facts.has_date ? std::string_view{} : settings.date_line;
    const std::string_view body = settings.with_body && settings.framing == BodyFraming::BODY &&
                                          !has_no_content(response.status_code)
                                      ? std::string_view(response.body)
                                      : std::string_view{};

    // The size is known in advance, so the bytes are copied once into room made once.
    std::size_t size = kStatusStartBytes + reason.size() + type_line_size(type) +
                       (length_text.empty() ? 0 : kLength.size() + length_text.size()) +
                       (chunked_line ? kChunked.size() : 0) + 2 +
                       date.size() + connection.size() + body.size();
    // Lines of the server's own fields are left out; most answers have none to look for.
    const bool skips = facts.has_connection || facts.length_entry != nullptr;
    const bool has_fields = !response.headers.empty();
    if (has_fields) {
        size += field_lines_size(response.headers, skips);
    }
    std::size_t start = out.size();
    out.resize(start + size);
    char* at = put_status_start(out.data() + start, response.status_code);
    at = put(at, reason);
    at = put_type_line(at, type);
    if (!length_text.empty()) {
        at = put(at, kLength);
        at = put(at, length_text);
    } else if (chunked_line) {
        at = put(at, kChunked);
    }
    at = put(at, "\r\n");
    at = put(at, date);
    if (has_fields) {
        at = put_field_lines(at, response.headers, skips);
    }
    at = put(at, connection);
    put(at, body);
    return {};
}

}  // namespace

HeadFault append_response(std::string& out, const HttpResponse& response,
                          const WriteSettings& settings) {
    if (settings.framing != BodyFraming::BODY || !response.headers.empty() ||
        has_no_content(response.status_code)) [[unlikely]] {
        return append_answer_in_full(out, response, settings);
    }
    // The plain answer most handlers give: its own body, no extra fields, a status whose answers
    // carry one. The same bytes as the full path writes for it, in a short run of code.
    HeadFacts facts;
    if (HeadFault fault = inspect_head(response, !settings.with_body, response.body.size(), facts))
        [[unlikely]] {
        return fault;
    }
    char length[24];
    char* const length_end = length + sizeof length;
    const char* const length_start = decimal_before(length_end, response.body.size());
    const std::string_view reason = reason_of(response.status_code);
    const std::string_view type = response.content_type;
    const std::string_view connection = settings.closes ? kCloseEnd : kKeepAliveEnd;
    const std::string_view body = settings.with_body ? std::string_view(response.body)
                                                     : std::string_view{};
    const auto digits = static_cast<std::size_t>(length_end - length_start);
    const std::size_t size = kStatusStartBytes + reason.size() + type_line_size(type) +
                             kLength.size() + digits + 2 + settings.date_line.size() +
                             connection.size() + body.size();
    const std::size_t start = out.size();
    out.resize(start + size);
    char* at = put_status_start(out.data() + start, response.status_code);
    at = put(at, reason);
    at = put_type_line(at, type);
    at = put(at, kLength);
    at = put(at, std::string_view(length_start, digits));
    at = put(at, "\r\n");
    at = put(at, settings.date_line);
    at = put(at, connection);
    put(at, body);
    return {};
}

}  // namespace hs
