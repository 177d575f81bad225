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
//   anything else       404, {"error": "no route for METHOD PATH"}
//
// Usage: notes [--threads N] [PORT]. Without a port the port comes from NOTES_PORT, else it is
// 8080; 0 lets the kernel choose. --threads sets the handler pool's threads (default 4), in each
// process. NOTES_WORKERS=N serves with N worker processes under a master (one
// call, hs::run_service): a worker that dies is replaced, SIGHUP upgrades to the program now
// installed at the same path, SIGQUIT drains. "notes listening on port N" on standard output
// says the service is ready. SIGINT or SIGTERM stops it, with status 0, after "notes stopped".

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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hs/http/later_answer.h>
#include <hs/http/request_helpers.h>
#include <hs/http/stream_answer.h>
#include <hs/routing/router.h>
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
    // Every request no route takes gets the service's own JSON answer, a method another route
    // of the path has included (HEAD is still answered from GET).
    router.fallback = no_route;
    router.method_not_allowed = false;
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
    const char* port_text =
        !arguments.empty() ? arguments.front().data() : std::getenv("NOTES_PORT");
    std::optional<std::uint16_t> port = kDefaultPort;
    if (port_text != nullptr) {
        port = parse_port(port_text);
    }
    const std::optional<int> workers = workers_from_environment();
    if (arguments.size() > 1 || !port || !workers || !threads) {
        std::cerr << "usage: notes [--threads N] [PORT]   (or NOTES_PORT=PORT; default "
                  << kDefaultPort << "; --threads 1 to " << kMaxThreads << ", default "
                  << kDefaultThreads << "; NOTES_WORKERS=N for N worker processes)\n";
        return 2;
    }

    service.workers = *workers;
    service.server.listen = {hs::ListenAddress{.host = "", .port = *port}};
    service.server.max_body_bytes = kMaxNoteBytes;
    service.server.handler_threads = *threads;
    // Each process builds its own store and router, after the fork: with workers, a note lives
    // in the worker that took it (a real service would keep its notes in a database).
    service.run = [](const hs::Serve& serve) {
        NoteStore store;
        hs::Router router;
        register_routes(router, store);
        return serve(router);
    };
    service.on_listening = [](const std::vector<hs::ListenAddress>& addresses) {
        std::cout << "notes listening on port " << addresses.front().port << std::endl;
    };
    service.on_stopped = [] { std::cout << "notes stopped" << std::endl; };
    return hs::run_service(service, argc, argv);
}
