// A stand-in for the file body until the server sends files itself: the range is read into
// `body` at once, and the descriptor closed.
#include <hs/http/http_types.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace hs {

void set_file_body(HttpResponse& response, int fd, std::uint64_t offset, std::uint64_t length) {
    std::string body(length, '\0');
    std::uint64_t done = 0;
    int error = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, body.data() + done, length - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pread of a file body");
    }
    // A file that ended early gives the bytes it had; the server's version closes the
    // connection instead.
    body.resize(done);
    response.body = std::move(body);
}

}  // namespace hs
