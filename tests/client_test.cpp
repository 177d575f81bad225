// Real clients against the server binary, each in a private network namespace.

#include "e2e_harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr auto kClientTimeout = 30s;

ProgramResult curl(std::vector<std::string> arguments, const std::string& input = "") {
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, input, kClientTimeout);
}

void expect_success(const ProgramResult& result) {
    ASSERT_TRUE(result.status.has_value()) << "did not end in time";
    EXPECT_TRUE(WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0)
        << describe_status(*result.status) << "\nstderr: " << result.err;
}

using CurlTest = RunningServerTest;

// curl streams standard input as a chunked body, announced with "Expect: 100-continue"; the
// server asks for the body at once, and the handler sees the decoded bytes.
TEST_F(CurlTest, ChunkedUploadIsDecoded) {
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = 'y';
    ProgramResult info = curl({"--verbose", "-X", "GET", "-H", "Transfer-Encoding: chunked",
                               "-H", "Expect: 100-continue", "--data-binary", "@-",
                               "http://127.0.0.1:8080/request-info?up"},
                              body);
    ASSERT_NO_FATAL_FAILURE(expect_success(info));
    EXPECT_TRUE(info.out.starts_with("Method: 0\nPath: /request-info\nQuery: up\nHeaders: "))
        << info.out;
    EXPECT_TRUE(info.out.ends_with("\nBody length: 300000\n")) << info.out;
    EXPECT_NE(info.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << info.err;

    ProgramResult created = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
                                  "http://127.0.0.1:8080/users"},
                                 body);
    ASSERT_NO_FATAL_FAILURE(expect_success(created));
    EXPECT_EQ(created.out, R"({"message":"User created","received":")" + body.substr(0, 100) + R"("})");
}

}  // namespace
