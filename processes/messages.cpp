#include "processes/messages.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace hs {

namespace {

constexpr std::string_view kCutMarker = "...\n";

}  // namespace

bool write_message(int fd, std::string_view text) {
    std::string whole(text.substr(0, PIPE_BUF));
    if (text.size() > PIPE_BUF) {
        whole.replace(PIPE_BUF - kCutMarker.size(), kCutMarker.size(), kCutMarker);
    }
    // POLLOUT on a pipe means room for PIPE_BUF bytes; a file or a terminal with room is ready.
    pollfd ready{fd, POLLOUT, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, 0);
    } while (polled == -1 && errno == EINTR);
    if (polled != 1 || (ready.revents & POLLOUT) == 0) {
        return false;
    }
    ssize_t written = -1;
    do {
        written = write(fd, whole.data(), whole.size());
    } while (written == -1 && errno == EINTR);
    return written == static_cast<ssize_t>(whole.size());
}

void report_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)write_message(STDERR_FILENO, text);
}

}  // namespace hs
