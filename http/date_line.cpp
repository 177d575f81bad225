/*
 * Builds the Date line in a buffer inside DateLine and reuses it while the second stays the same.
 * The views returned point into that buffer, so a call for another second changes the text under
 * an earlier view.
 */
#include "http/date_line.h"

#include <ctime>

namespace hs {

namespace {

void put_two_digits(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string_view DateLine::at(std::int64_t seconds) {
    if (seconds == second) {
        return {text.data(), size};
    }
    // IMF-fixdate, in English whatever the locale.
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The template has room for exactly four year digits.
    if (gmtime_r(&time, &parts) == nullptr || parts.tm_year + 1900 > 9999 ||
        parts.tm_year + 1900 < 0) {
        // Forgets the cached second along with the text; otherwise a later call for that second
        // would match and get an empty line.
        second = -1;
        size = 0;
        return {};
    }
    constexpr std::string_view kLine = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // The template supplies the punctuation, "GMT" and line break, 37 bytes in all; only names and
    // digits are overwritten below, at fixed offsets.
    kLine.copy(text.data(), kLine.size());
    char* at = text.data();
    kDays[parts.tm_wday].copy(at + 6, 3);
    put_two_digits(at + 11, parts.tm_mday);
    kMonths[parts.tm_mon].copy(at + 14, 3);
    const int year = parts.tm_year + 1900;
    // The year goes in as two pairs: 1994 gives 19 and 94.
    put_two_digits(at + 18, year / 100);
    put_two_digits(at + 20, year % 100);
    put_two_digits(at + 23, parts.tm_hour);
    put_two_digits(at + 26, parts.tm_min);
    put_two_digits(at + 29, parts.tm_sec);
    second = seconds;
    size = kLine.size();
    return {text.data(), size};
}

std::string_view DateLine::now() {
    timespec clock{};
    // The coarse clock is read without a system call; a second's precision is all Date needs.
    if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) {
        return {};
    }
    return at(clock.tv_sec);
}

}  // namespace hs
