// The connection logic on an arbitrary byte stream: cut into reads at points the input chooses, it
// must give the same answers, byte for byte, as in one read, and no input may make a connection
// hold more than its limits allow.
//
// Input layout: a header of kPlanBytes, then the stream.
//   byte 0       bits 0-2: how many read lengths follow (1 to 8), used in turn until the stream
//                ends; bits 3-7 equal to 10101: one region of the stream is repeated (see below),
//                which is rare in random inputs because such long streams are slow to serve
//   bytes 1-8    read lengths: a code c below 128 is c + 1 bytes, above that (c - 127) * 64, so
//                that reads range from one byte to a full read buffer
//   bytes 9-14   three little-endian 16-bit numbers: where the repeated region starts, its length
//                and how many more times it comes, so that a short input can reach the limits
//                (a long header, a body near its maximum, many chunks)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/asan_interface.h>

#include <hs/server/http_server.h>
#include "app/sample_routes.h"
#include "fuzz_check.h"
#include "http/fixed_answers.h"
#include "http/request_framer.h"
#include "server/connection_io.h"
#include "server/server_probe.h"

using namespace hs;

namespace {

constexpr int kFd = 7;
constexpr std::size_t kPlanBytes = 15;
// More reads than this and the read lengths are scaled up, which keeps each run short.
constexpr std::size_t kMaxReads = 4096;

// The server's default limits, which the harness's server has.
constexpr std::size_t kMaxHeaderBlockBytes = FrameLimits{}.max_header_bytes;
constexpr std::uint64_t kMaxBodyBytes = FrameLimits{}.max_body_bytes;
const std::size_t kOutputHighWater = ServerOptions{}.output_high_water;

// The most one incomplete request can make a connection hold: its header block, its body, and the
// longest line the framer may still be looking for the end of (a chunk-size line, or a trailer
// section, which has the header block's limit).
constexpr std::size_t kMaxRequestBytes =
    kMaxHeaderBlockBytes + kMaxBodyBytes + std::max(kMaxChunkLineBytes + 2, kMaxHeaderBlockBytes);
// The largest answer: GET /users/:id writes the id twice, each byte escaped to at most six, and
// the id lies within a header block; the head and the fixed text need far less than 512.
constexpr std::size_t kMaxAnswerBytes = 2 * 6 * kMaxHeaderBlockBytes + 512;
// Long enough that a stream can pass the most one request may make a connection hold.
constexpr std::size_t kMaxStreamBytes = 5 << 18;
static_assert(kMaxStreamBytes > kMaxRequestBytes + kReadChunkBytes);

// The program's options: answers without a Date line, which could change between two runs of the
// same stream and make their bytes differ.
ServerOptions dateless() {
    ServerOptions options;
    options.listen = {ListenAddress{"", 0}};
    options.date_header = false;
    return options;
}

Router& sample_router() {
    static Router router = [] {
        Router r;
        register_sample_routes(r);
        return r;
    }();
    return router;
}

std::uint16_t read_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

struct Plan {
    std::string& stream;  // a buffer kept across runs, so that a long stream is not mapped anew
    std::vector<std::size_t> read_lengths;
};

Plan plan_of(const std::uint8_t* data, std::size_t size, std::string& stream) {
    std::uint8_t header[kPlanBytes] = {};
    const std::size_t header_size = std::min(size, kPlanBytes);
    if (header_size > 0) {
        std::memcpy(header, data, header_size);
    }
    const std::string_view raw(reinterpret_cast<const char*>(data) + header_size,
                               size - header_size);

    Plan plan{stream, {}};
    const std::size_t count = 1 + (header[0] & 7);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t code = header[1 + i];
        plan.read_lengths.push_back(code < 128 ? code + 1u : (code - 127u) * 64u);
    }

    plan.stream.assign(raw);
    if ((header[0] >> 3) == 0x15 && !raw.empty()) {
        const std::size_t start = read_u16(header + 9) % raw.size();
        const std::size_t length = 1 + read_u16(header + 11) % (raw.size() - start);
        const std::size_t repeats =
            std::min<std::size_t>(read_u16(header + 13), (kMaxStreamBytes - raw.size()) / length);
        // The copies of the region are made by doubling what is already copied: a few large
        // copies instead of many small ones.
        const std::size_t end = start + length;
        plan.stream.resize(raw.size() + repeats * length);
        char* out = plan.stream.data();
        std::memcpy(out, raw.data(), end);
        std::size_t copied = 0;
        while (copied < repeats * length) {
            const std::size_t step = std::min(repeats * length - copied, copied + length);
            std::memcpy(out + end + copied, out + start, step);
            copied += step;
        }
        std::memcpy(out + end + copied, raw.data() + end, raw.size() - end);
    }

    std::size_t cycle = 0;
    for (std::size_t length : plan.read_lengths) {
        cycle += length;
    }
    const std::size_t reads = plan.stream.size() / cycle * plan.read_lengths.size();
    if (reads > kMaxReads) {
        const std::size_t scale = (reads + kMaxReads - 1) / kMaxReads;
        for (std::size_t& length : plan.read_lengths) {
            length = std::min(length * scale, kReadChunkBytes);
        }
    }
    return plan;
}

// What a connection may hold after a read of `read_size` bytes: one incomplete request, and when
// answers have reached the high water, the requests of that read held back behind it. Answers
// stop being added once they pass the high water, so they end at most one answer past it.
void check_bounds(const ServerProbe& probe, std::size_t read_size) {
    FUZZ_CHECK(probe.queued().size() < kOutputHighWater + kMaxAnswerBytes);
    const std::string_view held = probe.input_held(kFd);
    FUZZ_CHECK(held.size() <= kMaxRequestBytes + read_size);
    // A header block that has not ended within its limit has been refused.
    if (probe.state(kFd) != ConnectionState::HELD && held.size() >= kMaxHeaderBlockBytes) {
        FUZZ_CHECK(held.find("\r\n\r\n") != std::string_view::npos);
    }
    FUZZ_CHECK(probe.output_waiting(kFd) == 0);  // nothing is ever sent in this harness
}

struct Answers {
    std::string out;
    bool closes = false;
};

// A heap block of exactly the read's size, so that a read past its end is caught; receive()
// decodes chunked bodies in place, so every read gets a copy of its own.
std::unique_ptr<char[]> copy_of(std::string_view bytes) {
    std::unique_ptr<char[]> copy(new char[std::max<std::size_t>(bytes.size(), 1)]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// A long read goes to the end of one block kept for all runs, the bytes before it poisoned, so that
// a read outside it is caught on either side without mapping a large block on every run.
constexpr std::size_t kLongRead = 64 * 1024;

char* long_read_copy(std::string_view bytes) {
    static const std::unique_ptr<char[]> block(new char[kMaxStreamBytes]);
    ASAN_UNPOISON_MEMORY_REGION(block.get(), kMaxStreamBytes);
    char* at = block.get() + kMaxStreamBytes - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    ASAN_POISON_MEMORY_REGION(block.get(), kMaxStreamBytes - bytes.size());
    return at;
}

Answers serve_in_one_read(std::string_view stream) {
    HttpServer server{dateless(), sample_router()};
    ServerProbe probe{server};
    std::unique_ptr<char[]> short_copy;
    char* bytes = nullptr;
    if (stream.size() > kLongRead) {
        bytes = long_read_copy(stream);
    } else {
        short_copy = copy_of(stream);
        bytes = short_copy.get();
    }
    probe.feed(kFd, std::span<char>(bytes, stream.size()));
    check_bounds(probe, stream.size());
    return {std::string(probe.queued()), probe.queued_closes()};
}

Answers serve_in_reads(std::string_view stream, const std::vector<std::size_t>& read_lengths) {
    HttpServer server{dateless(), sample_router()};
    ServerProbe probe{server};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < stream.size(); ++i) {
        const std::size_t length =
            std::min(read_lengths[i % read_lengths.size()], stream.size() - pos);
        auto bytes = copy_of(stream.substr(pos, length));
        const std::size_t out_before = probe.queued().size();
        probe.feed(kFd, std::span<char>(bytes.get(), length));
        pos += length;
        if (out_before >= kOutputHighWater) {
            FUZZ_CHECK(probe.queued().size() == out_before);
        }
        check_bounds(probe, length);
        // After a closing answer the server takes no more requests, and while answers wait at the
        // high water it reads nothing more until the client takes them, which this harness never
        // does.
        if (probe.queued_closes() || probe.state(kFd) == ConnectionState::HELD) {
            break;
        }
    }
    return {std::string(probe.queued()), probe.queued_closes()};
}

// A "100 Continue" goes out only while a body is still missing, so it depends on where the reads
// end; everything else must not.
std::string without_continues(std::string out) {
    for (std::size_t at = out.find(kContinueAnswer); at != std::string::npos;
         at = out.find(kContinueAnswer, at)) {
        out.erase(at, kContinueAnswer.size());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string stream;
    const Plan plan = plan_of(data, size, stream);
    const Answers whole = serve_in_one_read(plan.stream);
    const Answers pieces = serve_in_reads(plan.stream, plan.read_lengths);

    const std::string whole_final = without_continues(whole.out);
    const std::string pieces_final = without_continues(pieces.out);
    const bool had_continues =
        whole_final.size() != whole.out.size() || pieces_final.size() != pieces.out.size();
    const bool reached_high_water =
        whole.out.size() >= kOutputHighWater || pieces.out.size() >= kOutputHighWater;
    if (had_continues && reached_high_water) {
        // The interim answers count toward the high water, so serving may stop some whole answers
        // earlier in one run than in the other; up to there the answers agree.
        const std::size_t common = std::min(whole_final.size(), pieces_final.size());
        FUZZ_CHECK(whole_final.compare(0, common, pieces_final, 0, common) == 0);
        if (whole_final.size() == pieces_final.size()) {
            FUZZ_CHECK(whole.closes == pieces.closes);
        }
    } else {
        FUZZ_CHECK(whole_final == pieces_final);
        FUZZ_CHECK(whole.closes == pieces.closes);
    }
    return 0;
}
