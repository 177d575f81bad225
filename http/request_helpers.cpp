/*
 * Answers questions about a parsed request: its query parameters, its header values and where it
 * came from. Query lookups walk the raw query and compare names while decoding, so only the
 * matching pair's value is built as a string. Header lookups scan the fields and hand out views,
 * except for the joined list, which is a new string. Questions about the client go through the
 * request's origin, which either holds the answers itself or names a connection whose I/O object
 * is asked.
 */
#include <hs/http/request_helpers.h>

#include <cstddef>

#include "base/text.h"
#include "http/http_connection.h"
#include "server/connection_io.h"
#include "transport/tls_transport.h"

namespace hs {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The byte that the encoded text at `pos` stands for, with `pos` moved past it; -1, with `pos`
// unmoved, when the byte at `pos` is a '%' that two hex digits do not follow. `pos` must lie
// inside `text`; no byte past its end is read.
int next_byte(std::string_view text, std::size_t& pos, bool plus_is_space) {
    const char c = text[pos];
    if (c == '%') {
        // `pos` is inside `text`, so the subtraction cannot wrap. "%4" at the end leaves 2 bytes
        // and fails here, before text[pos + 2] is read.
        if (text.size() - pos < 3) {
            return -1;
        }
        const int high = hex_digit_value(text[pos + 1]);
        const int low = hex_digit_value(text[pos + 2]);
        if (high < 0 || low < 0) {
            return -1;
        }
        pos += 3;
        // For "%2B" this is 2 * 16 + 11 = 43, a '+'. Returning here keeps an escaped plus from
        // being turned into a space below.
        return high * 16 + low;
    }
    ++pos;
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and the
    // callers would take it for a bad escape.
    return plus_is_space && c == '+' ? ' ' : static_cast<unsigned char>(c);
}

Decoded decode(std::string_view text, bool plus_is_space) {
    Decoded result;
    result.value.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const int byte = next_byte(text, pos, plus_is_space);
        if (byte < 0) {
            return {Decoded::Status::BAD_ESCAPE, {}};
        }
        result.value.push_back(static_cast<char>(byte));
    }
    result.status = Decoded::Status::OK;
    return result;
}

// Whether the form-encoded `encoded` decodes to exactly `name`; false when it holds a bad escape.
// Compares while decoding, so that passing over pairs of other names allocates nothing.
bool decodes_to(std::string_view encoded, std::string_view name) {
    std::size_t pos = 0;
    std::size_t matched = 0;
    while (pos < encoded.size()) {
        const int byte = next_byte(encoded, pos, true);
        // The length test comes before name[matched], which would otherwise be read past its end
        // when the encoded name is the longer one.
        if (byte < 0 || matched == name.size() ||
            static_cast<unsigned char>(name[matched]) != byte) {
            return false;
        }
        ++matched;
    }
    return matched == name.size();
}

}  // namespace

Decoded percent_decode(std::string_view text) {
    return decode(text, false);
}

Decoded query_param(const HttpRequest& request, std::string_view name) {
    const std::string_view query = request.query;
    std::size_t begin = 0;
    // With `<=`, an empty query or one ending in '&' gets a pass with an empty pair, which is
    // skipped. After the last pair, `begin` is size + 1 and the loop ends.
    while (begin <= query.size()) {
        std::size_t end = query.find('&', begin);
        if (end == npos) {
            end = query.size();
        }
        const std::string_view pair = query.substr(begin, end - begin);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            if (decodes_to(pair.substr(0, equals), name)) {
                if (equals == npos) {
                    return {Decoded::Status::OK, {}};
                }
                return decode(pair.substr(equals + 1), true);
            }
        }
        begin = end + 1;
    }
    return {};
}

std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name) {
    for (const RequestField& field : request.headers) {
        if (equals_ignoring_case(field.name, name)) {
            return field.value;
        }
    }
    return std::nullopt;
}

HeaderValues::Iterator& HeaderValues::Iterator::operator++() {
    ++at;
    while (at != last && !equals_ignoring_case(at->name, name)) {
        ++at;
    }
    return *this;
}

HeaderValues header_values(const HttpRequest& request, std::string_view name) {
    const RequestField* begin = request.headers.data();
    const RequestField* end = begin + request.headers.size();
    HeaderValues::Iterator first{begin, end, name};
    // Incrementing leaves the current field before it searches, so it is used only when the first
    // field is not itself a match.
    if (begin != end && !equals_ignoring_case(begin->name, name)) {
        ++first;
    }
    return {first};
}

std::optional<std::string> header_list(const HttpRequest& request, std::string_view name) {
    const HeaderValues values = header_values(request, name);
    if (values.empty()) {
        return std::nullopt;
    }
    if (equals_ignoring_case(name, "set-cookie")) {
        return std::string(*values.begin());
    }
    const std::string_view separator = equals_ignoring_case(name, "cookie") ? "; " : ", ";
    std::string list;
    bool first = true;
    for (std::string_view value : values) {
        // A flag rather than list.empty(), since the first value may be empty: "" and "x" give ",
        // x".
        if (!first) {
            list += separator;
        }
        list += value;
        first = false;
    }
    return list;
}

std::string_view peer_address(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    if (origin == nullptr) {
        return {};
    }
    if (origin->io == nullptr) {
        return origin->peer_text;
    }
    return origin->io->peer_text(origin->fd);
}

bool came_over_tls(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    if (origin == nullptr) {
        return false;
    }
    if (origin->io == nullptr) {
        return origin->tls;
    }
    return is_tls(origin->io->transport_of(origin->fd));
}

std::string_view tls_server_name(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    if (origin == nullptr) {
        return {};
    }
    if (origin->io == nullptr) {
        return origin->tls_server_name;
    }
    // The argument is a transport, not a request, so this picks another overload and does not
    // recurse.
    return tls_server_name(origin->io->transport_of(origin->fd));
}

std::uint16_t peer_port(const HttpRequest& request) {
    const RequestOrigin* origin = request.origin;
    if (origin == nullptr) {
        return 0;
    }
    if (origin->io == nullptr) {
        return origin->peer_port;
    }
    return origin->io->peer_port(origin->fd);
}

}  // namespace hs
