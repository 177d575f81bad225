// Answers of handlers that set any status, content type, field names and values and body. The
// input chooses them; a server run in process answers a request (GET or HEAD) with them and then
// a second, fixed request. Checked, with the tests' strict response reader:
// - the bytes are exactly one answer to each request, so nothing a handler sets splits an answer
//   or makes the next one be taken for another;
// - the first answer is the handler's as written (its status, its type, its field lines in
//   order, its body, with the framing lines the server's) when check_head() finds no fault in it,
//   and the fixed 500 when it finds one.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hs/server/http_server.h>
#include "base/text.h"
#include "fuzz_check.h"
#include "http/fixed_answers.h"
#include "http/response_writer.h"
#include "server/server_probe.h"
#include "tests/response_reader.h"

using namespace hs;
using testing_reader::ReadAnswer;
using testing_reader::read_answer;
using testing_reader::trim_spaces;

namespace {

constexpr int kFd = 5;

const char* const kNames[] = {"Content-Length", "content-length", "CONTENT-LENGTH",
                              "Transfer-Encoding", "transfer-encoding", "Connection", "Date",
                              "Set-Cookie", "Location", "X-A", "Content-Type"};
const std::int32_t kStatuses[] = {200, 201, 204, 205, 304, 404, 500, 599, 199, 100, 600, 1000, 0,
                                  -1, 101, 302};

HttpResponse response_from(FuzzedDataProvider& input) {
    HttpResponse response;
    response.status_code = input.ConsumeBool() ? input.PickValueInArray(kStatuses)
                                               : input.ConsumeIntegral<std::int32_t>();
    if (input.ConsumeBool()) {
        response.content_type = input.ConsumeRandomLengthString(40);
    }
    const int fields = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < fields; ++i) {
        std::string name = input.ConsumeBool() ? std::string(input.PickValueInArray(kNames))
                                               : input.ConsumeRandomLengthString(20);
        std::string value = input.ConsumeRandomLengthString(40);
        response.headers.add(std::move(name), std::move(value));
    }
    response.body = input.ConsumeRandomLengthString(200);
    if (input.ConsumeBool()) {
        // A Content-Length that may well be right.
        response.headers.add("Content-Length", std::to_string(response.body.size()));
    }
    return response;
}

bool is_servers(std::string_view name, bool handler_dated) {
    return equals_ignoring_case(name, "content-length") ||
           equals_ignoring_case(name, "connection") ||
           (!handler_dated && equals_ignoring_case(name, "date"));
}

// The first answer is the handler's as written.
void check_as_written(const HttpResponse& response, const ReadAnswer& read, bool to_head) {
    FUZZ_CHECK(read.status == response.status_code);
    std::vector<std::pair<std::string_view, std::string_view>> expected;
    if (!response.content_type.empty()) {
        expected.emplace_back("Content-Type", trim_spaces(response.content_type));
    }
    const bool handler_dated = response.headers.contains("date");
    for (const auto& [name, value] : response.headers) {
        if (!equals_ignoring_case(name, "content-length") &&
            !equals_ignoring_case(name, "connection")) {
            expected.emplace_back(name, trim_spaces(value));
        }
    }
    std::vector<std::pair<std::string_view, std::string_view>> got;
    std::size_t server_dates = 0;
    for (const auto& field : read.fields) {
        if (!is_servers(field.first, handler_dated)) {
            got.push_back(field);
        }
        server_dates += !handler_dated && equals_ignoring_case(field.first, "date") ? 1 : 0;
    }
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(server_dates == (handler_dated ? 0u : 1u));
    std::size_t lengths = 0;
    const std::string_view length = read.value_of("content-length", &lengths);
    const auto given = response.headers.find("content-length");
    if (given != response.headers.end() && (to_head || response.status_code == 304)) {
        FUZZ_CHECK(length == given->second);
    } else if (response.status_code == 204 || response.status_code == 304) {
        FUZZ_CHECK(lengths == 0);
    } else {
        const std::size_t carried = response.status_code == 205 ? 0 : response.body.size();
        FUZZ_CHECK(length == std::to_string(carried));
    }
    const bool carries = !to_head && !has_no_content(response.status_code);
    FUZZ_CHECK(read.body == (carries ? std::string_view(response.body) : std::string_view{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool to_head = input.ConsumeBool();
    const HttpResponse response = response_from(input);

    Router router;
    router.get("/", [&response](const HttpRequest&, HttpResponse& out) { out = response; });
    router.get("/next", [](const HttpRequest&, HttpResponse& out) { out.body = "next"; });
    ServerOptions options;
    options.listen = {ListenAddress{"", 0}};
    HttpServer server(options, router);
    ServerProbe probe(server);
    std::string requests = std::string(to_head ? "HEAD" : "GET") +
                           " / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    probe.feed(kFd, std::span<char>(requests));
    const std::string_view out = probe.queued();

    const ReadAnswer first = read_answer(out, to_head);
    FUZZ_CHECK(first.fault.empty());
    const HeadFault fault = check_head(response, to_head);
    if (fault) {
        FUZZ_CHECK(first.status == 500);
        FUZZ_CHECK(first.fields.size() == 3);
        FUZZ_CHECK(first.body == (to_head ? std::string_view{} : kInternalErrorBody));
    } else {
        check_as_written(response, first, to_head);
    }
    const std::string_view rest = out.substr(first.length);
    if (!fault && announces_close(response)) {
        FUZZ_CHECK(rest.empty() && probe.queued_closes());
        return 0;
    }
    const ReadAnswer second = read_answer(rest);
    FUZZ_CHECK(second.fault.empty());
    FUZZ_CHECK(second.status == 200 && second.body == "next" && second.length == rest.size());
    return 0;
}
