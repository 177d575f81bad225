// Prints the bytes this server writes for answers that handlers set, for
// tests/fuzz/answers_differential.py to read with h11. Built on its own, without the project's
// build, by tests/fuzz/differential (with an include tree in which hs/http names the http
// folder):
//
//   g++ -std=c++20 -O2 -I. -IINCLUDE_TREE http/response_writer.cpp http/request_parser.cpp
//       http/http_types.cpp base/text.cpp tests/fuzz/answer_oracle.cpp -o answer_oracle
//
// Input on standard input, one answer a line, each item in hexadecimal (empty: "-"):
//
//   H|G STATUS TYPE BODY [NAME VALUE]...
//
// H asks for the answer to HEAD, G to GET; STATUS is decimal; NAME VALUE pairs are added to the
// response's headers in order. Output, one line each: "W HEX" with the bytes the writer wrote, or
// "F HEX" with the bytes of the 500 the server sends in their place when the head breaks the
// rules (check_head found a fault), as the dispatch does.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <hs/http/http_types.h>
#include "http/fixed_answers.h"
#include "http/response_writer.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unhex(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text == "-") {
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        text.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        text.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
    }
    return text.empty() ? "-" : text;
}

bool read_response(const std::string& line, bool& to_head, hs::HttpResponse& response) {
    std::istringstream items(line);
    std::string method, status, item, name;
    if (!(items >> method >> status) || (method != "H" && method != "G")) {
        return false;
    }
    to_head = method == "H";
    response.status_code = static_cast<std::int32_t>(std::stol(status));
    if (!(items >> item) || !unhex(item, response.content_type) || !(items >> item) ||
        !unhex(item, response.body)) {
        return false;
    }
    std::string value;
    while (items >> item) {
        std::string value_item;
        if (!unhex(item, name) || !(items >> value_item) || !unhex(value_item, value)) {
            return false;
        }
        response.headers.add(name, value);
    }
    return true;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        bool to_head = false;
        hs::HttpResponse response;
        if (!read_response(line, to_head, response)) {
            std::cout << "! unreadable line\n";
            continue;
        }
        hs::WriteSettings settings;
        settings.with_body = !to_head;
        settings.closes = hs::announces_close(response);
        settings.date_line = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
        std::string out;
        if (const hs::HeadFault fault = hs::append_response(out, response, settings)) {
            out = std::string(hs::kInternalErrorHead) + std::string(hs::kKeepAliveEnd) +
                  (to_head ? std::string() : std::string(hs::kInternalErrorBody));
            std::cout << "F " << hex(out) << '\n';
        } else {
            std::cout << "W " << hex(out) << '\n';
        }
    }
    return 0;
}
