// notes: a small service that keeps short text notes in memory, built on the http_server
// library (namespace hs).
//
//   GET    /health      200 "ok"
//   GET    /slow?ms=N   200 "slept N ms", after a sleep of N ms (1 to 10000) on the handler pool
//   GET    /later?ms=N  200 "waited N ms", answered by a timer after N ms, with no thread held
//                       (a missing, non-decimal or out-of-range ms: 400, with its JSON error)
//   GET    /events?every=MS  200, a text/event-stream of the events "data: N\n\n", N counting
//                       from 1, one every MS milliseconds (10 to 60000, default 1000; else 400)
//   GET    /notes       200, every note as JSON; ?q=TEXT keeps those whose text contains TEXT
//   POST   /notes       201, the new note as JSON; the body (text/plain) is the note's text
//   GET    /notes/:id   200, one note as JSON; 404 when there is none
//   DELETE /notes/:id   204; 404 when there is none
//   GET    /fail        500: the route throws, as a broken handler would
//   OPTIONS any path    204, a CORS preflight: Access-Control-Allow-Methods and -Headers
//   a known path asked with another method
//                       405 with an Allow line, {"error": "METHOD is not allowed on PATH"}
//   GET    /static/*path
//                       with --static DIR, the files beneath DIR (hs::static_files); 404 without
//   anything else       404, {"error": "no route for METHOD PATH"}
//
// Every answer, the server's own refusals included (a note over 4096 bytes is refused 413 before
// it is read), carries "Access-Control-Allow-Origin: *", so that a page of any origin may read
// it, and an X-Request-Id of 16 lower-case hex digits, new for each answer; every error body is a
// JSON object {"error": "..."}. Router hooks do this in one place (install_hooks): one before
// routing answers preflights and checks the token, one on every answer sets the headers and
// turns the server's own plain-text errors into JSON.
//
// Usage: notes [--threads N] [--token T] [--static DIR] [PORT]. Without a port the port comes
// from NOTES_PORT, else it is 8080; 0 lets the kernel choose. --threads sets the handler pool's
// threads (default 4), in each process. With --token T the routes that write (POST, PUT, PATCH,
// DELETE) need "Authorization: Bearer T", and are answered 401 with a WWW-Authenticate line
// otherwise. --static serves the files beneath DIR under /static/ (a directory that cannot be
// opened stops the service at its start, with status 1).
// NOTES_WORKERS=N serves with N worker processes under a master (one call, hs::run_service): a
// worker that dies is replaced, SIGHUP upgrades to the program now installed at the same path,
// SIGQUIT drains. "notes listening on port N" on standard output says the service is ready.
// SIGINT or SIGTERM stops it, with status 0, after "notes stopped".
//
// Since the router answers a wrong method itself, a method a path has no route for is 405 (with
// Allow), no longer the 404 of an unknown path.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <hs/http/later_answer.h>
#include <hs/http/request_helpers.h>
#include <hs/http/stream_answer.h>
#include <hs/routing/router.h>
#include <hs/routing/static_files.h>
#include <hs/processes/service.h>
#include <hs/server/epoll_socket.h>
#include <hs/server/options.h>

namespace {

constexpr std::uint16_t kDefaultPort = 8080;
// A note is a line or a paragraph; the server answers 413 to a longer body before it is read.
constexpr std::uint64_t kMaxNoteBytes = 4096;
// The handler pool's threads unless --threads says otherwise, and the most it may say.
constexpr std::size_t kDefaultThreads = 4;
constexpr std::size_t kMaxThreads = 256;
// The longest wait /slow and /later take.
constexpr std::uint32_t kMaxWaitMs = 10'000;
// The pace of /events unless ?every= says otherwise, and the range it may say.
constexpr std::uint32_t kDefaultEveryMs = 1'000;
constexpr std::uint32_t kMinEveryMs = 10;
constexpr std::uint32_t kMaxEveryMs = 60'000;

// The notes, by id. Ids are never reused, so a deleted note's URL stays gone.
struct NoteStore {
    std::map<std::uint64_t, std::string> notes;
    std::uint64_t next_id = 1;
};

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_note(std::string& out, std::uint64_t id, std::string_view text) {
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"text\":";
    append_json_string(out, text);
    out += '}';
}

void answer_json(hs::HttpResponse& response, int status, std::string body) {
    response.status_code = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    response.body += '\n';
}

void answer_error(hs::HttpResponse& response, int status, std::string_view message) {
    std::string body = "{\"error\":";
    append_json_string(body, message);
    body += '}';
    answer_json(response, status, std::move(body));
}

// The note id in the path, decoded: a positive decimal number, nothing else.
std::optional<std::uint64_t> note_id(const hs::HttpRequest& request) {
    const hs::Decoded decoded = hs::percent_decode(request.params.at("id"));
    if (!decoded) {
        return std::nullopt;
    }
    const std::string& text = decoded.value;
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{} || end != text.data() + text.size() || id == 0) {
        return std::nullopt;
    }
    return id;
}

// Whether the request's Content-Type is text/plain, with or without parameters (charset=...).
// Media types are compared without letter case (RFC 9110 section 8.3.1).
bool is_plain_text(const hs::HttpRequest& request) {
    const std::optional<std::string_view> type = hs::header_value(request, "Content-Type");
    if (!type) {
        return false;
    }
    const std::string_view media = type->substr(0, type->find(';'));
    constexpr std::string_view kPlain = "text/plain";
    if (media.size() < kPlain.size() || media.find_first_not_of(" \t", kPlain.size()) !=
                                            std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < kPlain.size(); ++i) {
        const char c = media[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kPlain[i]) {
            return false;
        }
    }
    return true;
}

void list_notes(const NoteStore& store, const hs::HttpRequest& request,
                hs::HttpResponse& response) {
    const hs::Decoded query = hs::query_param(request, "q");
    if (query.status == hs::Decoded::Status::BAD_ESCAPE) {
        answer_error(response, 400, "q has a bad percent escape");
        return;
    }
    std::string body = "[";
    for (const auto& [id, text] : store.notes) {
        if (query && text.find(query.value) == std::string::npos) {
            continue;
        }
        if (body.size() > 1) {
            body += ',';
        }
        append_note(body, id, text);
    }
    body += ']';
    answer_json(response, 200, std::move(body));
}

void create_note(NoteStore& store, const hs::HttpRequest& request, hs::HttpResponse& response) {
    if (!is_plain_text(request)) {
        answer_error(response, 415, "a note is sent as text/plain");
        return;
    }
    if (request.body.empty()) {
        answer_error(response, 400, "a note needs some text");
        return;
    }
    const std::uint64_t id = store.next_id++;
    const std::string& text = store.notes.emplace(id, request.body).first->second;
    std::string body;
    append_note(body, id, text);
    answer_json(response, 201, std::move(body));
    response.headers["Location"] = "/notes/" + std::to_string(id);
}

void show_note(const NoteStore& store, const hs::HttpRequest& request,
               hs::HttpResponse& response) {
    const std::optional<std::uint64_t> id = note_id(request);
    if (!id) {
        answer_error(response, 400, "a note id is a positive number");
        return;
    }
    const auto found = store.notes.find(*id);
    if (found == store.notes.end()) {
        answer_error(response, 404, "no note " + std::to_string(*id));
        return;
    }
    std::string body;
    append_note(body, found->first, found->second);
    answer_json(response, 200, std::move(body));
}

void delete_note(NoteStore& store, const hs::HttpRequest& request, hs::HttpResponse& response) {
    const std::optional<std::uint64_t> id = note_id(request);
    if (!id) {
        answer_error(response, 400, "a note id is a positive number");
        return;
    }
    if (store.notes.erase(*id) == 0) {
        answer_error(response, 404, "no note " + std::to_string(*id));
        return;
    }
    response.status_code = 204;
}

// The wait `ms` asks for: decimal, 1 to kMaxWaitMs. Answers 400 otherwise.
std::optional<std::uint32_t> wait_ms(const hs::HttpRequest& request,
                                     hs::HttpResponse& response) {
    const hs::Decoded ms = hs::query_param(request, "ms");
    std::uint32_t value = 0;
    if (ms) {
        const std::string& text = ms.value;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc{} && end == text.data() + text.size() &&
            value >= 1 && value <= kMaxWaitMs) {
            return value;
        }
    }
    answer_error(response, 400, "ms is a whole number of milliseconds, 1 to 10000");
    return std::nullopt;
}

// Blocks its thread, as a handler that waits on a database or a file does: on the pool.
void sleep_then_answer(const hs::HttpRequest& request, hs::HttpResponse& response) {
    const std::optional<std::uint32_t> ms = wait_ms(request, response);
    if (!ms) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    response.body = "slept " + std::to_string(*ms) + " ms";
}

// Answers after a timer on the loop: nothing blocks and no thread is held meanwhile.
void answer_after_timer(const hs::HttpRequest& request, hs::HttpResponse& response) {
    const std::optional<std::uint32_t> ms = wait_ms(request, response);
    if (!ms) {
        return;
    }
    hs::event_loop_of(request)->add_timer(*ms, [later = hs::answer_later(request), ms]() mutable {
        hs::HttpResponse answer;
        answer.body = "waited " + std::to_string(*ms) + " ms";
        later.give(std::move(answer));
    });
}

// One subscriber of /events: its stream, its timer and its count of events sent.
struct EventFeed {
    hs::StreamAnswer stream;
    hs::TimerId timer = 0;
    std::uint64_t sent = 0;
};

// The pace `every` asks for: decimal, kMinEveryMs to kMaxEveryMs; kDefaultEveryMs without it.
// Answers 400 otherwise.
std::optional<std::uint32_t> every_ms(const hs::HttpRequest& request,
                                      hs::HttpResponse& response) {
    const hs::Decoded every = hs::query_param(request, "every");
    if (every.status == hs::Decoded::Status::MISSING) {
        return kDefaultEveryMs;
    }
    std::uint32_t value = 0;
    if (every) {
        const std::string& text = every.value;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc{} && end == text.data() + text.size() &&
            value >= kMinEveryMs && value <= kMaxEveryMs) {
            return value;
        }
    }
    answer_error(response, 400, "every is a whole number of milliseconds, 10 to 60000");
    return std::nullopt;
}

// Server-Sent Events: each subscriber has a timer of its own on the loop that sends the next
// event. An event the connection has no room for (its reader has stopped reading) waits for the
// next tick; a reader that takes nothing within the send limit is dropped, and its timer goes.
void serve_events(const hs::HttpRequest& request, hs::HttpResponse& response) {
    const std::optional<std::uint32_t> every = every_ms(request, response);
    if (!every) {
        return;
    }
    hs::HttpResponse head;
    head.content_type = "text/event-stream";
    head.headers.add("Cache-Control", "no-cache");
    auto feed = std::make_shared<EventFeed>();
    feed->stream = hs::stream_answer(request, std::move(head));
    hs::EpollSocket* loop = hs::event_loop_of(request);
    feed->timer = loop->add_timer(*every, [feed] {
        const std::string event = "data: " + std::to_string(feed->sent + 1) + "\n\n";
        if (feed->stream.write(event) == hs::StreamOffer::TAKEN) {
            ++feed->sent;
        }
    }, true);
    feed->stream.on_closed([loop, feed] { loop->cancel_timer(feed->timer); });
}

void no_route(const hs::HttpRequest& request, hs::HttpResponse& response) {
    std::string message = "no route for ";
    message += hs::method_name(request.method);
    message += ' ';
    message += request.path;
    answer_error(response, 404, message);
}

// The store must outlive the router: the handlers refer to it.
void register_routes(hs::Router& router, NoteStore& store) {
    router.get("/health", [](const hs::HttpRequest&, hs::HttpResponse& response) {
        response.body = "ok\n";
    });
    router.get("/slow", hs::on_pool(sleep_then_answer));
    router.get("/later", answer_after_timer);
    router.get("/events", serve_events);
    router.get("/notes", [&store](const hs::HttpRequest& request, hs::HttpResponse& response) {
        list_notes(store, request, response);
    });
    router.post("/notes", [&store](const hs::HttpRequest& request, hs::HttpResponse& response) {
        create_note(store, request, response);
    });
    router.get("/notes/:id",
               [&store](const hs::HttpRequest& request, hs::HttpResponse& response) {
                   show_note(store, request, response);
               });
    router.remove("/notes/:id",
                  [&store](const hs::HttpRequest& request, hs::HttpResponse& response) {
                      delete_note(store, request, response);
                  });
    // A path no route has gets the service's own JSON answer; a path asked with a method it has
    // no route for gets the router's 405, made JSON by the answer hook.
    router.fallback = no_route;
}

// What the hooks share, in one process: the token the write routes need (empty: none), and
// where the request ids come from.
struct HookState {
    std::string token;
    std::uint64_t id_base = std::random_device{}() * 0x100000000ull + std::random_device{}();
    std::uint64_t answers = 0;
};

// A new request id: 16 lower-case hex digits. A bijection of the count of answers (the mixing of
// splitmix64), so that no two answers of a process share one; each process starts from a random
// base, so that workers do not either, but for chance.
std::string next_request_id(HookState& state) {
    std::uint64_t x = state.id_base + ++state.answers;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(x));
    return std::string(digits, 16);
}

bool writes(hs::HttpMethod method) {
    return method == hs::HttpMethod::POST || method == hs::HttpMethod::PUT ||
           method == hs::HttpMethod::PATCH || method == hs::HttpMethod::DELETE;
}

// Whether `request` carries "Authorization: Bearer TOKEN"; compared in time that does not depend
// on where the first difference is.
bool has_token(const hs::HttpRequest& request, std::string_view token) {
    const std::optional<std::string_view> value = hs::header_value(request, "Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!value || value->size() != kBearer.size() + token.size() ||
        !value->starts_with(kBearer)) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>((*value)[kBearer.size() + i] ^ token[i]);
    }
    return difference == 0;
}

// The JSON error of one of the server's own answers.
std::string own_error_message(const hs::HttpRequest& request, std::int32_t status) {
    switch (status) {
    case 400: return "bad request";
    case 405:
        return std::string(hs::method_name(request.method)) + " is not allowed on " +
               std::string(request.path);
    case 413: return "a note is at most " + std::to_string(kMaxNoteBytes) + " bytes";
    case 431: return "request header fields too large";
    case 500: return "internal error";
    case 501: return "method not implemented";
    case 503: return "service unavailable, try again";
    case 505: return "HTTP version not supported";
    default: return "error " + std::to_string(status);
    }
}

// CORS, request ids, the token and JSON errors, for every answer. `state` must outlive the
// router.
void install_hooks(hs::Router& router, HookState& state) {
    router.before_hooks.push_back([&state](const hs::HttpRequest& request,
                                           hs::HttpResponse& response) {
        if (request.method == hs::HttpMethod::OPTIONS) {
            response.status_code = 204;
            response.content_type.clear();
            response.headers["Access-Control-Allow-Methods"] = "GET, POST, DELETE, OPTIONS";
            response.headers["Access-Control-Allow-Headers"] = "Authorization, Content-Type";
            response.headers["Access-Control-Max-Age"] = "600";
            return hs::BeforeRouting::ANSWERED;
        }
        if (!state.token.empty() && writes(request.method) && !has_token(request, state.token)) {
            const bool sent = hs::header_value(request, "Authorization").has_value();
            answer_error(response, 401, sent ? "the token is wrong" : "a token is needed");
            response.headers["WWW-Authenticate"] =
                sent ? "Bearer realm=\"notes\", error=\"invalid_token\"" : "Bearer realm=\"notes\"";
            return hs::BeforeRouting::ANSWERED;
        }
        return hs::BeforeRouting::GO_ON;
    });
    router.answer_hooks.push_back([&state](const hs::HttpRequest& request,
                                           hs::OutgoingAnswer& answer) {
        answer.headers().insert_or_assign("Access-Control-Allow-Origin", "*");
        answer.headers().insert_or_assign("Access-Control-Expose-Headers", "X-Request-Id");
        answer.headers().insert_or_assign("X-Request-Id", next_request_id(state));
        if (answer.servers_own()) {
            std::string body = "{\"error\":";
            append_json_string(body, own_error_message(request, answer.status()));
            body += "}\n";
            answer.replace_body(std::move(body), "application/json");
        }
    });
}

// A route that always throws: its client gets the 500 of a failed handler.
void register_fail_route(hs::Router& router) {
    router.get("/fail", [](const hs::HttpRequest&, hs::HttpResponse&) {
        throw std::runtime_error("the /fail route always fails");
    });
}

// Takes "--token T" out of `arguments` into `token`; false when T is missing or not a token68
// (RFC 6750 section 2.1: letters, digits, "-._~+/", then "=" only at the end).
bool take_token_option(std::vector<std::string_view>& arguments, std::string& token) {
    const auto flag = std::find(arguments.begin(), arguments.end(), "--token");
    if (flag == arguments.end()) {
        return true;
    }
    const bool given = flag + 1 != arguments.end();
    const std::string_view text = given ? *(flag + 1) : std::string_view{};
    arguments.erase(flag, std::min(flag + 2, arguments.end()));
    const std::size_t end = text.find_last_not_of('=');
    if (end == std::string_view::npos) {
        return false;  // missing, empty or only "="
    }
    for (std::size_t i = 0; i <= end; ++i) {
        const char c = text[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || std::string_view("-._~+/").find(c) !=
                                                           std::string_view::npos;
        if (!allowed) {
            return false;
        }
    }
    token.assign(text);
    return true;
}

// Takes "--static DIR" out of the arguments into `directory`; false when DIR is missing.
bool take_static_flag(std::vector<std::string_view>& arguments,
                      std::optional<std::string>& directory) {
    const auto flag = std::find(arguments.begin(), arguments.end(), "--static");
    if (flag == arguments.end()) {
        return true;
    }
    const bool has_value = flag + 1 != arguments.end();
    if (has_value) {
        directory = std::string(*(flag + 1));
    }
    arguments.erase(flag, std::min(flag + 2, arguments.end()));
    return has_value;
}

// The handler for --static DIR, made once before any worker starts: the directory is opened
// here, so a wrong one stops the service at its start.
std::optional<hs::Handler> static_handler(const std::optional<std::string>& directory) {
    if (!directory) {
        return hs::Handler{};
    }
    try {
        return hs::static_files(*directory);
    } catch (const std::system_error& error) {
        std::cerr << "notes: --static " << *directory << ": " << error.what() << "\n";
        return std::nullopt;
    }
}

// The port named by `text`: decimal, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

// The handler pool's threads --threads asks for: decimal, 1 to kMaxThreads.
std::optional<std::size_t> parse_threads(std::string_view text) {
    std::size_t threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || threads < 1 ||
        threads > kMaxThreads) {
        return std::nullopt;
    }
    return threads;
}

// The number of worker processes NOTES_WORKERS asks for: 0 (one process) when it is not set.
std::optional<int> workers_from_environment() {
    const char* text = std::getenv("NOTES_WORKERS");
    if (text == nullptr) {
        return 0;
    }
    int workers = 0;
    const std::string_view view = text;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), workers);
    if (view.empty() || error != std::errc{} || end != view.data() + view.size() || workers < 0 ||
        workers > 256) {
        return std::nullopt;
    }
    return workers;
}

}  // namespace

int main(int argc, char** argv) {
    hs::Service service;
    // An upgrade runs the new program with --check added: it checks and serves nothing.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    service.check_only = std::erase(arguments, std::string_view("--check")) > 0;
    std::optional<std::size_t> threads = kDefaultThreads;
    const auto threads_flag = std::find(arguments.begin(), arguments.end(), "--threads");
    if (threads_flag != arguments.end()) {
        threads = threads_flag + 1 == arguments.end() ? std::nullopt
                                                      : parse_threads(*(threads_flag + 1));
        arguments.erase(threads_flag, std::min(threads_flag + 2, arguments.end()));
    }
    std::optional<std::string> static_directory;
    const bool static_flag_whole = take_static_flag(arguments, static_directory);
    std::string token;
    const bool token_ok = take_token_option(arguments, token);
    const char* port_text =
        !arguments.empty() ? arguments.front().data() : std::getenv("NOTES_PORT");
    std::optional<std::uint16_t> port = kDefaultPort;
    if (port_text != nullptr) {
        port = parse_port(port_text);
    }
    const std::optional<int> workers = workers_from_environment();
    if (arguments.size() > 1 || !port || !workers || !threads || !static_flag_whole || !token_ok) {
        std::cerr << "usage: notes [--threads N] [--token T] [--static DIR] [PORT]   (or "
                  << "NOTES_PORT=PORT; default " << kDefaultPort << "; --threads 1 to "
                  << kMaxThreads << ", default " << kDefaultThreads << "; --token: the bearer "
                  << "token the writes need; NOTES_WORKERS=N for N worker processes)\n";
        return 2;
    }
    const std::optional<hs::Handler> static_files = static_handler(static_directory);
    if (!static_files) {
        return 1;
    }

    service.workers = *workers;
    service.server.listen = {hs::ListenAddress{.host = "", .port = *port}};
    service.server.max_body_bytes = kMaxNoteBytes;
    service.server.handler_threads = *threads;
    // Each process builds its own store and router, after the fork: with workers, a note lives
    // in the worker that took it (a real service would keep its notes in a database).
    service.run = [token, static_files = *static_files](const hs::Serve& serve) {
        NoteStore store;
        HookState hooks;
        hooks.token = token;
        hs::Router router;
        register_routes(router, store);
        if (static_files) {
            router.get("/static/*path", static_files);
        }
        register_fail_route(router);
        install_hooks(router, hooks);
        return serve(router);
    };
    service.on_listening = [](const std::vector<hs::ListenAddress>& addresses) {
        std::cout << "notes listening on port " << addresses.front().port << std::endl;
    };
    service.on_stopped = [] { std::cout << "notes stopped" << std::endl; };
    return hs::run_service(service, argc, argv);
}
