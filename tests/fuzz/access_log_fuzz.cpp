// Access log lines from arbitrary client bytes. Besides running clean under the sanitizers:
// - append_access_line() writes one line of printable ASCII with exactly one '\n', at its end;
// - the line reads back, by a reader written here from the format's description, into the
//   entry's fields: each client field ends only at its own closing quote (at the first space for
//   the address), every escape in it is \", \\ or \xHH with lower-case digits for a byte that
//   needs one, and unescaped it gives the client's bytes again ("-" for empty, \x2d for "-");
//   the numbers read back as given, and the time as localtime_r gives it, or "[-]" when it fails;
// - the line is the same with or without a time cache, and appending keeps what `out` held;
// - cut_access_line() leaves a line that fits as it is; a longer one becomes a prefix of it that
//   ends where an escape ends, followed by the cut marker, no longer than the limit and at most
//   3 bytes (an escape less one) short of filling it;
// - AccessLog::append() for a stream keeps each line within one write, cut as above.
//
// Input: 24 bytes of numbers (missing bytes read as 0), then the fields:
//   [0] client length   [1..2] request line length (LE)   [3] referer length
//   [4..5] status (LE, signed)   [6..13] body bytes (LE)   [14..15] cut limit less the marker's
//   size (LE)   [16..23] the time (LE, signed)
// then the client, the request line and the referer, each as long as given or what remains, and
// the user agent: all the rest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <hs/logging/access_log.h>
#include "fuzz_check.h"

namespace {

constexpr std::size_t kNumbersSize = 24;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

int hex_value(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Whether the log must write `byte` of a client field as an escape.
bool needs_escape(unsigned char byte, bool escape_space) {
    return byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\' ||
           (escape_space && byte == ' ');
}

// Reads one escaped field from `pos` up to the byte `end`, which only an unescaped byte can be,
// and leaves `pos` on it. Empty when the field is malformed or `end` never comes.
std::optional<std::string> read_field(std::string_view line, std::size_t& pos, char end,
                                      bool escape_space) {
    const std::size_t start = pos;
    std::string text;
    while (pos < line.size() && line[pos] != end) {
        const char c = line[pos];
        if (c == '"' || (c != '\\' && needs_escape(static_cast<unsigned char>(c), escape_space))) {
            return std::nullopt;  // a byte of the field that could end it, or the line
        }
        if (c != '\\') {
            text += c;
            ++pos;
            continue;
        }
        if (pos + 1 < line.size() && (line[pos + 1] == '"' || line[pos + 1] == '\\')) {
            text += line[pos + 1];
            pos += 2;
            continue;
        }
        if (pos + 3 >= line.size() || line[pos + 1] != 'x' || !is_lower_hex(line[pos + 2]) ||
            !is_lower_hex(line[pos + 3])) {
            return std::nullopt;
        }
        const auto byte = static_cast<unsigned char>(hex_value(line[pos + 2]) * 16 +
                                                     hex_value(line[pos + 3]));
        const bool lone_dash = byte == '-' && pos == start && pos + 4 < line.size() &&
                               line[pos + 4] == end;
        if (!lone_dash && (!needs_escape(byte, escape_space) || byte == '"' || byte == '\\')) {
            return std::nullopt;  // escaped needlessly, or not in the form the log uses for it
        }
        text += static_cast<char>(byte);
        pos += 4;
    }
    if (pos == line.size()) {
        return std::nullopt;
    }
    if (line.substr(start, pos - start) == "-") {
        return std::string();
    }
    return text;
}

bool expect(std::string_view line, std::size_t& pos, std::string_view text) {
    if (line.substr(pos, text.size()) != text) {
        return false;
    }
    pos += text.size();
    return true;
}

std::string two_digits(int value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// The time field as the format describes it, worked out here.
std::string expected_time(std::time_t now) {
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return "[-]";
    }
    // At least four characters, a minus sign included: the year as printf's "%04d" writes it.
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    std::string year_text = std::to_string(year);
    year_text.insert(year < 0 ? 1 : 0, year_text.size() < 4 ? 4 - year_text.size() : 0, '0');
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    return "[" + two_digits(local.tm_mday) + "/" + kMonths[local.tm_mon] + "/" +
           year_text + ":" + two_digits(local.tm_hour) + ":" +
           two_digits(local.tm_min) + ":" + two_digits(local.tm_sec) + " " +
           (offset < 0 ? "-" : "+") + two_digits(static_cast<int>(magnitude / 60)) +
           two_digits(static_cast<int>(magnitude % 60)) + "]";
}

void check_printable_line(std::string_view line) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        FUZZ_CHECK(line[i] >= 0x20 && line[i] < 0x7f);
    }
}

void check_field(std::string_view line, std::size_t& pos, char end, bool escape_space,
                 std::string_view expected) {
    const std::optional<std::string> field = read_field(line, pos, end, escape_space);
    FUZZ_CHECK(field.has_value());
    FUZZ_CHECK(*field == expected);
}

void check_line(std::string_view line, const hs::AccessLogEntry& entry, std::time_t now) {
    check_printable_line(line);
    std::size_t pos = 0;
    check_field(line, pos, ' ', true, entry.client);
    FUZZ_CHECK(expect(line, pos, " - - "));
    FUZZ_CHECK(expect(line, pos, expected_time(now)));
    FUZZ_CHECK(expect(line, pos, " \""));
    check_field(line, pos, '"', false, entry.request_line);
    FUZZ_CHECK(expect(line, pos, "\" " + std::to_string(entry.status) + " " +
                                     std::to_string(entry.body_bytes) + " \""));
    check_field(line, pos, '"', false, entry.referer);
    FUZZ_CHECK(expect(line, pos, "\" \""));
    check_field(line, pos, '"', false, entry.user_agent);
    FUZZ_CHECK(expect(line, pos, "\"\n"));
    FUZZ_CHECK(pos == line.size());
}

// Whether `offset` of a formatted line falls between two escapes or plain bytes, not inside an
// escape. check_line has shown that every backslash of the line begins an escape.
bool ends_an_escape(std::string_view line, std::size_t offset) {
    std::size_t pos = 0;
    while (pos < offset) {
        pos += line[pos] != '\\' ? 1 : line[pos + 1] == 'x' ? 4 : 2;
    }
    return pos == offset;
}

void check_cut(const std::string& line, std::size_t limit) {
    std::string cut = line;
    hs::cut_access_line(cut, limit);
    if (line.size() <= limit) {
        FUZZ_CHECK(cut == line);
        return;
    }
    const std::string_view marker = hs::kAccessLogCutMarker;
    FUZZ_CHECK(cut.size() <= limit);
    FUZZ_CHECK(cut.size() >= marker.size());
    FUZZ_CHECK(std::string_view(cut).substr(cut.size() - marker.size()) == marker);
    check_printable_line(cut);
    FUZZ_CHECK(std::count(cut.begin(), cut.end(), '\n') == 1);
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - marker.size());
    FUZZ_CHECK(std::string_view(line).substr(0, kept.size()) == kept);
    FUZZ_CHECK(ends_an_escape(line, kept.size()));
    const std::size_t room = limit - marker.size();
    FUZZ_CHECK(kept.size() + 3 >= room);
}

// A log writing to a stream cuts each line to one write as it buffers it. Nothing is written:
// the log has no descriptor, and its buffer is emptied before it goes.
void check_stream_append(const hs::AccessLogEntry& entry, std::time_t now,
                         const std::string& line) {
    hs::AccessLog log;
    log.sink = hs::AccessLogSink::STREAM;
    log.append(entry, now, 0);
    std::string expected = line;
    hs::cut_access_line(expected, hs::kAccessLogStreamWriteBytes);
    FUZZ_CHECK(log.buffer == expected);
    log.buffer.clear();
    log.sink = hs::AccessLogSink::NONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t numbers[kNumbersSize] = {};
    std::memcpy(numbers, data, std::min(size, kNumbersSize));
    const std::size_t client_length = numbers[0];
    const std::size_t request_line_length = little_endian(numbers + 1, 2);
    const std::size_t referer_length = numbers[3];
    const auto status = static_cast<std::int16_t>(little_endian(numbers + 4, 2));
    const std::uint64_t body_bytes = little_endian(numbers + 6, 8);
    const std::size_t limit = hs::kAccessLogCutMarker.size() + little_endian(numbers + 14, 2);
    const auto now = static_cast<std::time_t>(little_endian(numbers + 16, 8));

    // libFuzzer's buffer holds exactly `size` bytes and the user agent runs to its end, so a read
    // past a field is caught.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    rest.remove_prefix(std::min(size, kNumbersSize));
    auto take = [&rest](std::size_t length) {
        const std::string_view field = rest.substr(0, length);
        rest.remove_prefix(field.size());
        return field;
    };
    hs::AccessLogEntry entry;
    entry.client = take(client_length);
    entry.request_line = take(request_line_length);
    entry.referer = take(referer_length);
    entry.user_agent = rest;
    entry.status = status;
    entry.body_bytes = body_bytes;

    std::string line;
    hs::append_access_line(line, entry, now);
    check_line(line, entry, now);

    const std::string before = "kept\n";
    std::string out = before;
    hs::LogTimeCache cache;
    hs::append_access_line(out, entry, now, cache);
    hs::append_access_line(out, entry, now, cache);
    FUZZ_CHECK(out == before + line + line);

    check_cut(line, limit);
    check_stream_append(entry, now, line);
    return 0;
}
