// The static-file handler through a server on an ephemeral port: which paths it serves beneath
// its directory and which it refuses, its conditional answers, byte ranges and HEAD, read back
// from the socket as a client reads them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <hs/routing/router.h>
#include <hs/routing/static_files.h>
#include <hs/server/http_server.h>

#include "loopback.h"
#include "response_reader.h"

using namespace hs;
using hs::testing_reader::ReadAnswer;
using hs::testing_reader::read_answer;

namespace {

// Thu, 02 Jan 2020 03:04:05 GMT: the modification time of every file the tests serve.
constexpr time_t kModified = 1577934245;
// Has to name the same second as kModified: the conditional cases expect 304 for this date and 200
// for one second earlier.
const std::string kModifiedDate = "Thu, 02 Jan 2020 03:04:05 GMT";

// The text of `value` percent-encoded, every byte of it.
std::string encode_all(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        // A plain char may be signed, and a negative value would index outside kHex. '/' is 0x2F
        // and becomes %2F.
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

// A directory tree under /tmp:
//   secret.txt                  beside the served directory, never served
//   www/hello.txt               "hello, world\n"
//   www/digits.bin              "0123456789"
//   www/page.html, www/STYLE.CSS
//   www/sub/index.html          "sub index"
//   www/empty/                  a directory without index.html
//   www/link-in -> hello.txt, www/link-out -> ../secret.txt, www/link-abs -> /.../secret.txt
//   www/fifo                    a named pipe that nobody writes
// and a server that mounts static_files(www) at /static/*path.
struct StaticFiles : testing::Test {
    // The tree comes first, since static_files throws for a directory it can't open, then the
    // route, then the server. A failed ASSERT leaves this method early; the test body is then
    // skipped, but TearDown still runs on whatever was set up.
    void SetUp() override {
        char pattern[] = "/tmp/static-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        www = root + "/www";
        std::filesystem::create_directories(www + "/sub");
        std::filesystem::create_directories(www + "/empty");
        write(root + "/secret.txt", "secret\n");
        write(www + "/hello.txt", "hello, world\n");
        write(www + "/digits.bin", "0123456789");
        write(www + "/page.html", "<p>page</p>");
        write(www + "/STYLE.CSS", "p {}");
        write(www + "/sub/index.html", "sub index");
        std::filesystem::create_symlink("hello.txt", www + "/link-in");
        // Resolved from www, this leads to the real secret.txt, so its 404 comes from a refusal
        // and not from a dangling link.
        std::filesystem::create_symlink("../secret.txt", www + "/link-out");
        std::filesystem::create_symlink(root + "/secret.txt", www + "/link-abs");
        // A plain open for reading blocks on a pipe that nobody writes, so a handler that did this
        // would stall the server's loop and show as a timeout in `exchange`.
        ASSERT_EQ(mkfifo((www + "/fifo").c_str(), 0600), 0);

        router.get("/static/*path", static_files(www));
        ServerOptions options;
        // Port 0 lets the kernel pick a free port, which `exchange` reads from server->port once
        // start has returned.
        options.listen = {ListenAddress{"127.0.0.1", 0}};
        server = std::make_unique<HttpServer>(options, router);
        ASSERT_TRUE(server->start()) << server->start_error;
        loop = std::thread([this] { server->run(); });
    }

    void TearDown() override {
        // The thread is joinable only if SetUp got as far as starting it. stop has to come before
        // join, or join would keep waiting for run to return.
        if (loop.joinable()) {
            server->stop();
            loop.join();
        }
        // The error_code overload keeps a failed clean-up from throwing; an empty root means that
        // mkdtemp failed and nothing was made.
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    void write(const std::string& path, const std::string& content) {
        // The temporary stream is closed at the end of this statement. A time set before that
        // would be undone when the content is flushed.
        std::ofstream(path, std::ios::binary) << content;
        const timespec times[2] = {{kModified, 0}, {kModified, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // Sends `method target` with the extra field lines `fields` (each ended by CR LF) and
    // "Connection: close", and returns every byte the server sent until it closed.
    std::string exchange(const std::string& method, const std::string& target,
                         const std::string& fields = "") {
        const int fd = connect_to(server->port);
        // A server that never finishes its answer makes recv fail after 5 s instead of hanging the
        // test.
        timeval limit{5, 0};
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        const std::string request = method + " " + target +
                                    " HTTP/1.1\r\nHost: test\r\n" + fields +
                                    "Connection: close\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string bytes;
        char buffer[4096];
        // The request's "Connection: close" makes the end of the connection the end of the answer:
        // 0 from recv is that end, a negative value an error or the timeout.
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                EXPECT_EQ(got, 0) << "no end of the answer within 5 s: errno " << errno;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        close(fd);
        return bytes;
    }

    // The one answer that `exchange` brought back; fails when the bytes are not exactly one.
    ReadAnswer ask(const std::string& method, const std::string& target,
                   const std::string& fields = "") {
        // Kept in a member because the answer holds views into it. The next call overwrites it, so
        // a test copies into a std::string what it needs for longer, as with the ETags.
        received = exchange(method, target, fields);
        // A HEAD answer can announce a length with no body behind it, so the reader must be told.
        ReadAnswer answer = read_answer(received, method == "HEAD");
        EXPECT_EQ(answer.fault, "") << received;
        EXPECT_EQ(answer.length, received.size()) << "bytes after the answer:\n" << received;
        return answer;
    }

    std::string root;
    std::string www;
    Router router;
    std::unique_ptr<HttpServer> server;
    std::thread loop;
    std::string received;  // the bytes of the last answer; the views of ReadAnswer point here
};

TEST_F(StaticFiles, ServesWhatLiesBeneathAndRefusesEverythingElse) {
    struct Case {
        std::string target;
        int status;
        std::string body;  // for 404, the server's "Not Found"
    };
    const std::vector<Case> cases = {
        {"/static/hello.txt", 200, "hello, world\n"},
        {"/static/sub/index.html", 200, "sub index"},
        {"/static/sub/", 200, "sub index"},
        {"/static/sub", 200, "sub index"},
        {"/static/sub%2Findex.html", 200, "sub index"},
        {"/static/sub/../hello.txt", 200, "hello, world\n"},
        {"/static/sub/%2e%2e/hello.txt", 200, "hello, world\n"},
        {"/static/sub//index.html", 200, "sub index"},
        {"/static/link-in", 200, "hello, world\n"},
        {"/static/", 404, "Not Found"},
        {"/static", 404, "Not Found"},
        {"/static/empty/", 404, "Not Found"},
        {"/static/missing.txt", 404, "Not Found"},
        {"/static/hello.txt/", 404, "Not Found"},
        {"/static/../secret.txt", 404, "Not Found"},
        {"/static/%2e%2e/secret.txt", 404, "Not Found"},
        {"/static/%2E%2E%2Fsecret.txt", 404, "Not Found"},
        {"/static/sub/..%2f..%2fsecret.txt", 404, "Not Found"},
        {"/static/sub/../../secret.txt", 404, "Not Found"},
        {"/static/" + encode_all(root + "/secret.txt"), 404, "Not Found"},
        {"/static/%2f" + root.substr(1) + "/secret.txt", 404, "Not Found"},
        {"/static//" + root.substr(1) + "/secret.txt", 404, "Not Found"},
        {"/static/hello.txt%00.png", 404, "Not Found"},
        {"/static/%00", 404, "Not Found"},
        {"/static/%zz", 404, "Not Found"},
        {"/static/link-out", 404, "Not Found"},
        {"/static/link-abs", 404, "Not Found"},
        {"/static/fifo", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const ReadAnswer answer = ask("GET", c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.status == 404) {
            EXPECT_EQ(answer.value_of("ETag"), "");
            EXPECT_EQ(answer.value_of("Last-Modified"), "");
        }
    }
}

TEST_F(StaticFiles, ContentTypeComesFromTheExtension) {
    // The extension is matched without regard to case, and a directory takes the type of its
    // index.html. The type follows the name asked for, not the file reached: link-in has no
    // extension, so it is plain bytes though it leads to hello.txt.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/static/hello.txt", "text/plain; charset=utf-8"},
        {"/static/page.html", "text/html; charset=utf-8"},
        {"/static/STYLE.CSS", "text/css; charset=utf-8"},
        {"/static/sub/", "text/html; charset=utf-8"},
        {"/static/digits.bin", "application/octet-stream"},
        {"/static/link-in", "application/octet-stream"},
    };
    for (const auto& [target, type] : cases) {
        SCOPED_TRACE(target);
        const ReadAnswer answer = ask("GET", target);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.value_of("Content-Type"), type);
        EXPECT_EQ(answer.value_of("Accept-Ranges"), "bytes");
        EXPECT_EQ(answer.value_of("Last-Modified"), kModifiedDate);
    }
}

TEST_F(StaticFiles, ConditionalRequests) {
    const std::string tag(ask("GET", "/static/hello.txt").value_of("ETag"));
    ASSERT_EQ(tag.size() > 2 && tag.front() == '"' && tag.back() == '"', true) << tag;
    struct Case {
        std::string fields;
        int status;
    };
    // The file counts as unmodified when its time is not later than the date sent, so 03:04:05
    // gives 304 and 03:04:04 gives 200. A date that does not parse as a whole is ignored and the
    // file is sent. tag.substr(1, tag.size() - 2) strips the two quotes, which leaves no valid tag
    // to match.
    const std::vector<Case> cases = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: W/" + tag + "\r\n", 304},  // weak comparison
        {"If-None-Match: \"other\", " + tag + "\r\n", 304},
        {"If-None-Match: \"other\"\r\nIf-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-None-Match: " + tag.substr(1, tag.size() - 2) + "\r\n", 200},  // unquoted
        {"If-Modified-Since: " + kModifiedDate + "\r\n", 304},
        {"If-Modified-Since: Fri, 03 Jan 2020 00:00:00 GMT\r\n", 304},
        {"If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT\r\n", 200},
        {"If-Modified-Since: Thursday, 02-Jan-20 03:04:05 GMT\r\n", 304},  // RFC 850 form
        {"If-Modified-Since: Thu Jan  2 03:04:05 2020\r\n", 304},          // asctime form
        {"If-Modified-Since: yesterday\r\n", 200},
        {"If-Modified-Since: Thu, 02 Jan 2020 03:04:05 GMT and more\r\n", 200},
        {"If-Modified-Since: Thu, 02 Foo 2020 03:04:05 GMT\r\n", 200},
        {"If-Modified-Since: Thu, 02 Jan 2020 25:04:05 GMT\r\n", 200},
        // If-None-Match decides whenever it is present.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + kModifiedDate + "\r\n", 200},
        {"If-None-Match: " + tag + "\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n",
         304},
    };
    for (const std::string method : {"GET", "HEAD"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(method + "\n" + c.fields);
            const ReadAnswer answer = ask(method, "/static/hello.txt", c.fields);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.value_of("ETag"), tag);
            EXPECT_EQ(answer.value_of("Last-Modified"), kModifiedDate);
            // A 304 leaves out length and type, while a 200 to HEAD still states the 13 bytes that
            // GET would send.
            if (c.status == 304) {
                EXPECT_EQ(answer.value_of("Content-Length"), "");
                EXPECT_EQ(answer.value_of("Content-Type"), "");
            } else {
                EXPECT_EQ(answer.value_of("Content-Length"), "13");
                EXPECT_EQ(answer.body, method == "GET" ? "hello, world\n" : "");
            }
        }
    }
}

TEST_F(StaticFiles, OneRangeIsServedAndOthersGetTheWholeFile) {
    const std::string tag(ask("GET", "/static/digits.bin").value_of("ETag"));
    struct Case {
        std::string fields;
        int status;
        std::string body;
        std::string content_range;
    };
    // Both ends count, so 2-4 is three bytes. -3 asks for the last three: 10 - 3 = 7, hence 7-9;
    // -20 exceeds the file and gives all ten, still as 206. An end past the file is cut to 9. A
    // start at 10 or later, or a suffix of 0, selects nothing and gets 416 with the size. A
    // malformed range, several ranges, another unit or an If-Range that does not match is answered
    // 200.
    const std::vector<Case> cases = {
        {"Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
        {"Range: bytes=0-0\r\n", 206, "0", "bytes 0-0/10"},
        {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
        {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
        {"Range: bytes=-20\r\n", 206, "0123456789", "bytes 0-9/10"},
        {"Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10"},
        {"Range: BYTES = 1-2\r\n", 200, "0123456789", ""},  // no space is allowed before '='
        {"Range: bytes= 1-2 \r\n", 206, "12", "bytes 1-2/10"},
        {"Range: bytes=10-\r\n", 416, "", "bytes */10"},
        {"Range: bytes=10-20\r\n", 416, "", "bytes */10"},
        {"Range: bytes=-0\r\n", 416, "", "bytes */10"},
        {"Range: bytes=0-1,3-4\r\n", 200, "0123456789", ""},
        {"Range: bytes=0-1, 12-\r\n", 200, "0123456789", ""},
        {"Range: bytes=4-2\r\n", 200, "0123456789", ""},
        {"Range: bytes=a-b\r\n", 200, "0123456789", ""},
        {"Range: bytes=\r\n", 200, "0123456789", ""},
        {"Range: items=0-1\r\n", 200, "0123456789", ""},
        {"Range: bytes=2-4\r\nIf-Range: " + tag + "\r\n", 206, "234", "bytes 2-4/10"},
        {"Range: bytes=2-4\r\nIf-Range: " + kModifiedDate + "\r\n", 206, "234", "bytes 2-4/10"},
        {"Range: bytes=2-4\r\nIf-Range: \"other\"\r\n", 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const ReadAnswer answer = ask("GET", "/static/digits.bin", c.fields);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.value_of("Content-Range"), c.content_range);
        // The length is that of the part sent, so 3 for 2-4 and 0 for a 416.
        EXPECT_EQ(answer.value_of("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(answer.value_of("Accept-Ranges"), "bytes");
    }
}

// HEAD has the head of the GET answer, its Content-Length included, and no body; a Range is
// defined for GET alone and ignored.
TEST_F(StaticFiles, HeadSendsTheHeadOfTheWholeFile) {
    const ReadAnswer get = ask("GET", "/static/digits.bin");
    const std::string get_tag(get.value_of("ETag"));
    for (const std::string fields : {"", "Range: bytes=2-4\r\n"}) {
        SCOPED_TRACE(fields);
        const ReadAnswer head = ask("HEAD", "/static/digits.bin", fields);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.value_of("Content-Length"), "10");
        EXPECT_EQ(head.value_of("Content-Type"), "application/octet-stream");
        EXPECT_EQ(head.value_of("ETag"), get_tag);
        EXPECT_EQ(head.value_of("Content-Range"), "");
        EXPECT_EQ(head.body, "");
    }
    EXPECT_EQ(ask("HEAD", "/static/missing").status, 404);
}

// The file is opened anew for each request: a change shows at once, with a new ETag.
TEST_F(StaticFiles, AChangedFileHasANewTag) {
    const std::string before(ask("GET", "/static/hello.txt").value_of("ETag"));
    // Written without the `write` helper, so the modification time moves on from kModified; the
    // size changes too, from 13 bytes to 7.
    std::ofstream(www + "/hello.txt", std::ios::binary) << "changed";
    const ReadAnswer answer = ask("GET", "/static/hello.txt", "If-None-Match: " + before + "\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "changed");
    EXPECT_NE(answer.value_of("ETag"), before);
}

// The iterator itself holds a descriptor while it counts. It does so in each call, so comparing
// two counts is not disturbed.
std::size_t open_descriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Every answer gives back the file it opened, whether it sent the body or not.
TEST_F(StaticFiles, EveryAnswerClosesWhatItOpened) {
    // Client and server share this process, so files the server opens show in the count, beside
    // what SetUp left open.
    const std::size_t before = open_descriptors();
    const std::string tag(ask("GET", "/static/digits.bin").value_of("ETag"));
    // These take different ways out: a partial body, a range that can't be met, a 304 and a HEAD
    // without body, a directory with and without an index, and a pipe.
    EXPECT_EQ(ask("GET", "/static/digits.bin", "Range: bytes=1-2\r\n").status, 206);
    EXPECT_EQ(ask("GET", "/static/digits.bin", "Range: bytes=20-\r\n").status, 416);
    EXPECT_EQ(ask("GET", "/static/digits.bin", "If-None-Match: " + tag + "\r\n").status, 304);
    EXPECT_EQ(ask("HEAD", "/static/digits.bin").status, 200);
    EXPECT_EQ(ask("GET", "/static/sub").status, 200);
    EXPECT_EQ(ask("GET", "/static/empty").status, 404);
    EXPECT_EQ(ask("GET", "/static/fifo").status, 404);
    // The server's loop may close a file just after the client saw the end of its answer.
    std::size_t after = open_descriptors();
    // Waits at most 100 times 10 ms, one second in all, and stops once the counts agree; a leaked
    // descriptor uses up the wait and fails below.
    for (int i = 0; i < 100 && after != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = open_descriptors();
    }
    EXPECT_EQ(after, before);
}

// Needs no server, since the throw comes from building the handler: a wrong directory shows at
// set-up and not at the first request.
TEST(StaticFilesSetUp, ADirectoryThatCannotBeOpenedThrows) {
    EXPECT_THROW(static_files("/nonexistent/directory"), std::system_error);
    EXPECT_THROW(static_files("/dev/null"), std::system_error);  // not a directory
}

}  // namespace
