// The JSON answers of the sample application for arbitrary ids and bodies. The input is an id, up
// to the first NUL byte, then the body (an input without a NUL byte is both). Every answer of
// handle_get_user, handle_update_user, handle_delete_user and handle_create_user must be one valid
// JSON object in valid UTF-8, read here by the tests' strict JSON reader, and must carry the id or
// body: exactly when they are valid UTF-8, and with U+FFFD standing in for the bytes that are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sample_routes.h"
#include "fuzz_check.h"
#include "../json_reader.h"

using namespace hs;

namespace {

using test_json::is_valid_utf8;
using test_json::JsonReader;
using test_json::JsonValue;
using test_json::utf8_character_length;

// The body of `response`, checked to be JSON and returned as the object it holds.
JsonValue json_object_of(const HttpResponse& response, std::int32_t status) {
    FUZZ_CHECK(response.status_code == status);
    FUZZ_CHECK(response.content_type == "application/json");
    FUZZ_CHECK(is_valid_utf8(response.body));
    JsonReader reader{response.body};
    JsonValue value;
    FUZZ_CHECK(reader.value(value, 0));
    FUZZ_CHECK(reader.at_end());
    FUZZ_CHECK(value.kind == JsonValue::Kind::OBJECT);
    return value;
}

const JsonValue& member(const JsonValue& object, std::size_t index, std::string_view name,
                    JsonValue::Kind kind) {
    FUZZ_CHECK(index < object.keys.size());
    FUZZ_CHECK(object.keys[index] == name);
    FUZZ_CHECK(object.items[index].kind == kind);
    return object.items[index];
}

// Whether the answer's string carries `text`: unchanged when `text` is valid UTF-8; otherwise
// with at least one U+FFFD where its ill-formed bytes were.
void check_carries(std::string_view decoded, std::string_view text) {
    if (is_valid_utf8(text)) {
        FUZZ_CHECK(decoded == text);
    } else {
        FUZZ_CHECK(decoded.find("\xEF\xBF\xBD") != std::string_view::npos);
    }
}

bool is_plain_integer(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_user_answers(const std::string& id) {
    HttpRequest request;
    request.params.insert_or_assign("id", id);

    HttpResponse got;
    handle_get_user(request, got);
    const JsonValue user = json_object_of(got, 200);
    FUZZ_CHECK(user.keys.size() == 2);
    const JsonValue& name = member(user, 1, "name", JsonValue::Kind::STRING);
    FUZZ_CHECK(name.text.substr(0, 4) == "User");
    const std::string_view named_id = std::string_view(name.text).substr(4);
    check_carries(named_id, id);
    if (is_plain_integer(id)) {
        FUZZ_CHECK(member(user, 0, "id", JsonValue::Kind::NUMBER).text == id);
    } else {
        FUZZ_CHECK(member(user, 0, "id", JsonValue::Kind::STRING).text == named_id);
    }

    using ItemHandler = void (*)(const HttpRequest&, HttpResponse&);
    const std::pair<ItemHandler, std::string_view> message_handlers[] = {
        {&handle_update_user, " updated"},
        {&handle_delete_user, " deleted"},
    };
    for (const auto& [handler, word] : message_handlers) {
        HttpResponse response;
        handler(request, response);
        const JsonValue answer = json_object_of(response, 200);
        FUZZ_CHECK(answer.keys.size() == 1);
        const std::string& message = member(answer, 0, "message", JsonValue::Kind::STRING).text;
        FUZZ_CHECK(message.size() >= 5 + word.size());
        FUZZ_CHECK(message.substr(0, 5) == "User ");
        FUZZ_CHECK(std::string_view(message).substr(message.size() - word.size()) == word);
        check_carries(std::string_view(message).substr(5, message.size() - 5 - word.size()), id);
    }
}

// The excerpt is the body's first 100 bytes, cut earlier only to the start of a well-formed
// character that would straddle the cut.
std::size_t excerpt_length(std::string_view body) {
    constexpr std::size_t kLimit = 100;
    if (body.size() <= kLimit) {
        return body.size();
    }
    std::uint32_t code = 0;
    for (std::size_t start = kLimit - 1; start + 3 >= kLimit; --start) {
        const std::size_t length = utf8_character_length(body, start, code);
        if (length > 0 && start + length > kLimit) {
            return start;
        }
    }
    return kLimit;
}

void check_create_answer(std::string_view body) {
    HttpRequest request;
    request.body = body;
    HttpResponse response;
    handle_create_user(request, response);
    const JsonValue answer = json_object_of(response, 201);
    FUZZ_CHECK(answer.keys.size() == 2);
    FUZZ_CHECK(member(answer, 0, "message", JsonValue::Kind::STRING).text == "User created");
    const std::string& received = member(answer, 1, "received", JsonValue::Kind::STRING).text;
    check_carries(received, body.substr(0, excerpt_length(body)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string id(input.substr(0, nul));
    const std::string_view body = nul == std::string_view::npos ? input : input.substr(nul + 1);
    check_user_answers(id);
    check_create_answer(body);
    return 0;
}
