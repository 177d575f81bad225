#include <array>
#include <cstddef>
#include <memory_resource>

#include "http/request_parser.h"
#include "http/response_writer.h"
#include "server/http_server.h"

namespace {

// The connection closes after a bad request: the rest of its byte stream cannot be trusted.
HttpResponse bad_request_response() {
    HttpResponse response;
    response.status_code = 400;
    response.body = "Bad Request";
    response.headers.emplace("Connection", "close");
    return response;
}

void fill_not_found(HttpResponse& response) {
    response.status_code = 404;
    response.body = "Not Found";
    response.content_type = "text/plain";
}

}  // namespace

void HttpServer::process_request(int fd, std::string_view text) {
    // Room for the header map of a typical request; a larger one continues on the heap.
    alignas(std::max_align_t) std::array<std::byte, 4096> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    HttpRequest request(&memory);
    if (!parse_request(text, request)) {
        send_http_response(fd, bad_request_response());
        return;
    }
    HttpResponse response;
    Handler handler = router.match(request.path, request.method, request.params);
    if (handler) {
        handler(request, response);
    } else {
        fill_not_found(response);
    }
    if (!request.keep_alive) {
        response.headers.insert_or_assign("Connection", "close");
    }
    // An answer to HEAD has no body (RFC 9110 section 9.3.2): a client reads none, and bytes
    // sent anyway would be taken for the start of the next answer.
    send_http_response(fd, response, request.method != HttpMethod::HEAD);
}

// Answers are queued per connection and leave together once the read that brought their
// requests is handled; a queue for another connection is sent first.
void HttpServer::send_http_response(int fd, const HttpResponse& response, bool with_body) {
    if (out_fd != fd) {
        flush_out();
        out_fd = fd;
    }
    append_response(out, response, with_body);
    out_closes = out_closes || announces_close(response);
}
