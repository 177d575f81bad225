#include <hs/routing/static_files.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <hs/http/request_helpers.h>

#include "base/text.h"
#include "http/date_line.h"

namespace hs {

namespace {

// The directory served, open for the handler's whole life.
struct ServedDirectory {
    ServedDirectory(int descriptor, std::string index_name)
        : fd(descriptor), index(std::move(index_name)) {}
    ServedDirectory(const ServedDirectory&) = delete;
    ServedDirectory& operator=(const ServedDirectory&) = delete;
    ~ServedDirectory() { ::close(fd); }

    int fd = -1;
    std::string index;
};

// An open file that is closed unless handed on.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }

    int fd = -1;
};

// How often an open is tried again when the kernel reports that a rename raced with the
// resolution (EAGAIN from RESOLVE_BENEATH); the directory is then answered 404.
constexpr int kOpenAttempts = 3;

// openat2(2) beneath `directory`: the kernel refuses any step of the resolution that leaves it
// ("..", an absolute path, a symbolic link out of it) and every /proc-style magic link. O_NONBLOCK
// so that a FIFO in the directory cannot hold the thread; it changes nothing for a regular file.
// Returns the descriptor, or -1 with errno set.
int open_beneath(int directory, const char* path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || attempt == kOpenAttempts) {
            return static_cast<int>(fd);
        }
    }
}

void answer_not_found(HttpResponse& response) {
    response.status_code = 404;
    response.body = "Not Found";
    response.content_type = "text/plain";
}

// A file opened for a request, with its status.
struct FoundFile {
    int fd = -1;
    struct stat status {};
};

// The file at `path` beneath `directory`, of any type; nullopt when it cannot be opened there.
std::optional<FoundFile> open_any(int directory, const char* path) {
    const int fd = open_beneath(directory, path);
    if (fd < 0) {
        return std::nullopt;
    }
    FoundFile found{fd, {}};
    if (::fstat(fd, &found.status) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return found;
}

// Opens the regular file the decoded path names, or the index file of the directory it names;
// nullopt for every refusal. `path` becomes the name of the file opened.
std::optional<FoundFile> find_file(const ServedDirectory& served, std::string& path) {
    // The kernel takes a C string: a NUL would cut the path short and open another file.
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::optional<FoundFile> found = open_any(served.fd, path.empty() ? "." : path.c_str());
    if (found && S_ISDIR(found->status.st_mode)) {
        ::close(found->fd);
        if (!path.empty()) {
            path += '/';
        }
        path += served.index;
        found = open_any(served.fd, path.c_str());
    }
    if (found && !S_ISREG(found->status.st_mode)) {
        ::close(found->fd);
        return std::nullopt;
    }
    return found;
}

void append_hex(std::string& out, std::uint64_t value) {
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    out.append(digits.data(), result.ptr);
}

// A strong validator: the same inode, size and modification time to the nanosecond.
std::string entity_tag(const struct stat& status) {
    std::string tag;
    tag.reserve(52);
    tag += '"';
    append_hex(tag, static_cast<std::uint64_t>(status.st_ino));
    tag += '-';
    append_hex(tag, static_cast<std::uint64_t>(status.st_size));
    tag += '-';
    append_hex(tag, static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
    tag += '"';
    return tag;
}

// Last-Modified in IMF-fixdate (RFC 9110 section 5.6.7); empty for a time it cannot write.
std::string http_date(std::int64_t seconds) {
    DateLine date;
    const std::string_view line = date.at(seconds);  // "Date: ...\r\n"
    constexpr std::size_t kPrefix = sizeof "Date: " - 1;
    if (line.size() < kPrefix + 2) {
        return {};
    }
    return std::string(line.substr(kPrefix, line.size() - kPrefix - 2));
}

std::string_view trim_spaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether an If-None-Match list names `tag` by weak comparison (RFC 9110 section 8.8.3.2): the
// opaque tags are equal, whether either is marked W/. "*" matches any file.
bool none_match_hits(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = trim_spaces(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item == "*") {
            return true;
        }
        if (item.starts_with("W/")) {
            item.remove_prefix(2);
        }
        if (item == tag) {
            return true;
        }
    }
    return false;
}

// The month of a three-letter English name (RFC 9110 section 5.6.7), 0 to 11, or -1.
int month_of(const char* name) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 0; month < 12; ++month) {
        if (kMonths[month] == name) {
            return month;
        }
    }
    return -1;
}

// The year of an rfc850-date's two digits: the latest year with those digits that is not more
// than 50 years ahead (RFC 9110 section 5.6.7).
int full_year(int two_digits) {
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    gmtime_r(&now, &today);
    const int this_year = today.tm_year + 1900;
    int year = this_year - this_year % 100 + two_digits;
    if (year > this_year + 50) {
        year -= 100;
    }
    return year;
}

// The fields of an HTTP-date as read, before they are checked.
struct DateFields {
    char weekday[10] = {};
    char month[4] = {};
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int year = 0;
};

// Whether `text` (of `size` bytes) is wholly "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
bool read_fixdate(const char* text, int size, DateFields& f) {
    int used = -1;
    return std::sscanf(text, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", f.weekday,
                       &f.day, f.month, &f.year, &f.hour, &f.minute, &f.second, &used) == 7 &&
           used == size;
}

// Whether it is wholly "Sunday, 06-Nov-94 08:49:37 GMT" (the obsolete rfc850-date).
bool read_rfc850_date(const char* text, int size, DateFields& f) {
    int used = -1;
    if (std::sscanf(text, "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", f.weekday, &f.day,
                    f.month, &f.year, &f.hour, &f.minute, &f.second, &used) != 7 ||
        used != size) {
        return false;
    }
    f.year = full_year(f.year);
    return true;
}

// Whether it is wholly "Sun Nov  6 08:49:37 1994" (the obsolete asctime-date).
bool read_asctime_date(const char* text, int size, DateFields& f) {
    int used = -1;
    return std::sscanf(text, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", f.weekday, f.month,
                       &f.day, &f.hour, &f.minute, &f.second, &f.year, &used) == 7 &&
           used == size;
}

// An HTTP-date in any of its three forms (RFC 9110 section 5.6.7), as seconds since the epoch.
// Read without the locale, whose month names may not be English.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    const std::string value(trim_spaces(text));
    const int size = static_cast<int>(value.size());
    DateFields f;
    if (!read_fixdate(value.c_str(), size, f) && !read_rfc850_date(value.c_str(), size, f) &&
        !read_asctime_date(value.c_str(), size, f)) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_mon = month_of(f.month);
    parts.tm_mday = f.day;
    parts.tm_hour = f.hour;
    parts.tm_min = f.minute;
    parts.tm_sec = f.second;
    parts.tm_year = f.year - 1900;
    if (parts.tm_mon < 0 || f.day < 1 || f.day > 31 || f.hour < 0 || f.hour > 23 ||
        f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 60 || f.year < 1900) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(::timegm(&parts));
}

// Whether the conditional headers let a 304 answer stand in for the file (RFC 9110 section
// 13.2.2, steps 3 and 4): If-None-Match decides when present, and If-Modified-Since only without
// it.
bool not_modified(const HttpRequest& request, std::string_view tag, std::int64_t modified) {
    const HeaderValues lists = header_values(request, "If-None-Match");
    if (!lists.empty()) {
        for (const std::string_view list : lists) {
            if (none_match_hits(list, tag)) {
                return true;
            }
        }
        return false;
    }
    const std::optional<std::string_view> since = header_value(request, "If-Modified-Since");
    if (!since) {
        return false;
    }
    const std::optional<std::int64_t> date = parse_http_date(*since);
    return date && modified <= *date;
}

// One byte range, both ends included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// What a Range field asks of a file.
struct RangeAsk {
    enum class Kind : std::uint8_t { WHOLE, PART, UNSATISFIABLE };
    Kind kind = Kind::WHOLE;
    ByteRange range;
};

// One range of a Range field, for a file of `size` bytes (RFC 9110 section 14.1.1):
// "first-last", "first-" or "-suffix". nullopt when it is malformed, which makes the whole field
// ignored.
std::optional<RangeAsk> parse_one_range(std::string_view range, std::uint64_t size) {
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view first_text = range.substr(0, dash);
    const std::string_view last_text = range.substr(dash + 1);
    RangeAsk ask{RangeAsk::Kind::PART, {}};
    if (first_text.empty()) {
        const std::optional<std::uint64_t> suffix = decimal_value(last_text);
        if (!suffix) {
            return std::nullopt;
        }
        if (*suffix == 0 || size == 0) {
            return RangeAsk{RangeAsk::Kind::UNSATISFIABLE, {}};
        }
        ask.range = {*suffix >= size ? 0 : size - *suffix, size - 1};
        return ask;
    }
    const std::optional<std::uint64_t> first = decimal_value(first_text);
    if (!first) {
        return std::nullopt;
    }
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const std::optional<std::uint64_t> asked_last = decimal_value(last_text);
        if (!asked_last || *asked_last < *first) {
            return std::nullopt;
        }
        last = std::min(last, *asked_last);
    }
    if (*first >= size) {
        return RangeAsk{RangeAsk::Kind::UNSATISFIABLE, {}};
    }
    ask.range = {*first, last};
    return ask;
}

// The Range field of a GET (RFC 9110 section 14.2): one range is served as asked; several,
// another unit or a malformed field serve the whole file.
RangeAsk parse_range(std::string_view field, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    field = trim_spaces(field);
    if (field.size() < kUnit.size() ||
        !equals_ignoring_case(field.substr(0, kUnit.size()), kUnit)) {
        return {};
    }
    field.remove_prefix(kUnit.size());
    std::optional<std::string_view> only;
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        const std::string_view range = trim_spaces(field.substr(0, comma));
        field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
        if (range.empty()) {
            continue;
        }
        if (only) {
            return {};
        }
        only = range;
    }
    if (!only) {
        return {};
    }
    return parse_one_range(*only, size).value_or(RangeAsk{});
}

// The range a GET asks for, after If-Range (RFC 9110 section 13.1.5): a validator other than the
// file's present ETag or Last-Modified asks for the whole file.
RangeAsk range_asked(const HttpRequest& request, std::uint64_t size, std::string_view tag,
                     std::string_view modified) {
    if (request.method != HttpMethod::GET) {
        return {};
    }
    const std::optional<std::string_view> field = header_value(request, "Range");
    if (!field) {
        return {};
    }
    if (const std::optional<std::string_view> if_range = header_value(request, "If-Range")) {
        const std::string_view validator = trim_spaces(*if_range);
        if (validator != tag && (modified.empty() || validator != modified)) {
            return {};
        }
    }
    return parse_range(*field, size);
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
    std::string text = "bytes ";
    text += std::to_string(range.first);
    text += '-';
    text += std::to_string(range.last);
    text += '/';
    text += std::to_string(size);
    return text;
}

void serve_file(const HttpRequest& request, HttpResponse& response, FoundFile found,
                std::string_view name) {
    OpenFile file(found.fd);
    const auto size = static_cast<std::uint64_t>(found.status.st_size);
    const std::int64_t modified_seconds = found.status.st_mtim.tv_sec;
    std::string tag = entity_tag(found.status);
    std::string modified = http_date(modified_seconds);

    response.body.clear();
    if (not_modified(request, tag, modified_seconds)) {
        // A 304 carries the validators a 200 would have (RFC 9110 section 15.4.5), no body and,
        // by the server's rule, no Content-Length.
        response.status_code = 304;
        response.content_type.clear();
        response.headers.add("ETag", std::move(tag));
        if (!modified.empty()) {
            response.headers.add("Last-Modified", std::move(modified));
        }
        return;
    }

    const RangeAsk ask = range_asked(request, size, tag, modified);
    response.content_type = std::string(content_type_for(name));
    response.headers.add("Accept-Ranges", "bytes");
    response.headers.add("ETag", std::move(tag));
    if (!modified.empty()) {
        response.headers.add("Last-Modified", std::move(modified));
    }
    if (ask.kind == RangeAsk::Kind::UNSATISFIABLE) {
        response.status_code = 416;
        response.content_type.clear();
        response.headers.add("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    response.status_code = 200;
    if (ask.kind == RangeAsk::Kind::PART) {
        response.status_code = 206;
        offset = ask.range.first;
        length = ask.range.last - ask.range.first + 1;
        response.headers.add("Content-Range", content_range(ask.range, size));
    }
    if (request.method == HttpMethod::HEAD) {
        // The head of the GET answer without its body: the length is given, the file not read.
        response.headers.add("Content-Length", std::to_string(length));
        return;
    }
    set_file_body(response, file.release(), offset, length);
}

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// The types a browser needs right to render a page and run its scripts, and the common formats
// of the files beside them.
constexpr ContentType kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
};

void serve(const ServedDirectory& served, const HttpRequest& request, HttpResponse& response) {
    if (request.method != HttpMethod::GET && request.method != HttpMethod::HEAD) {
        response.status_code = 405;
        response.body.clear();
        response.headers.add("Allow", "GET, HEAD");
        return;
    }
    // The wildcard is a pattern's last segment, so its capture is the last one.
    if (request.params.empty()) {
        answer_not_found(response);
        return;
    }
    Decoded path = percent_decode((request.params.end() - 1)->value);
    if (!path) {
        answer_not_found(response);
        return;
    }
    std::optional<FoundFile> found = find_file(served, path.value);
    if (!found) {
        answer_not_found(response);
        return;
    }
    serve_file(request, response, *found, path.value);
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    const std::size_t slash = file_name.rfind('/');
    if (slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    const std::size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        const std::string_view extension = file_name.substr(dot + 1);
        for (const ContentType& known : kContentTypes) {
            if (equals_ignoring_case(extension, known.extension)) {
                return known.type;
            }
        }
    }
    return "application/octet-stream";
}

Handler static_files(const std::string& directory, StaticFileOptions options) {
    const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "static files: cannot open the directory " + directory);
    }
    auto served = std::make_shared<const ServedDirectory>(fd, std::move(options.index));
    // A kernel without openat2 would leave no safe way to resolve a path: refuse at once rather
    // than serve nothing, or serve by checks of strings.
    const int probe = open_beneath(fd, ".");
    if (probe < 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(),
                                error == ENOSYS
                                    ? "static files: this kernel has no openat2 (Linux 5.6)"
                                    : "static files: cannot open the directory " + directory);
    }
    ::close(probe);
    return [served](const HttpRequest& request, HttpResponse& response) {
        serve(*served, request, response);
    };
}

}  // namespace hs
