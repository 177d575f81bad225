// Prints how this server's framer frames request streams, for tests/fuzz/differential.py to
// compare with other HTTP/1.1 readers. Built on its own, without the project's build, by
// tests/fuzz/differential (with an include tree in which hs/http names the http folder):
//
//   g++ -std=c++20 -O2 -I. -IINCLUDE_TREE http/request_framer.cpp http/request_parser.cpp
//       http/http_types.cpp tests/fuzz/frame_oracle.cpp -o frame_oracle
//
// Input on standard input, until its end: records of a 4-byte little-endian stream length, a
// 4-byte little-endian seed, then the stream's bytes. A record whose length is kFlush has no seed
// and no bytes: it asks for the lines of the records before it to be written out now.
// Output, one line per record:
//
//   END/BODY/CRC ... TERM
//
// One END/BODY/CRC for each complete request, in order: END is the offset in the stream just
// past the request, BODY the length of its body once decoded, CRC the CRC-32 of that body in
// hexadecimal. TERM is R400, R413, R431 or R501 when the framer refuses the request after the
// last one listed, else I followed by how many bytes of an unfinished request the stream ends
// with (I0: it ends between requests, empty lines aside).
//
// The stream is framed by the server's own request stream (http/request_stream.h), once in one
// read, once a byte at a time (streams up to kByteByByteLimit bytes) and three times cut into
// reads at points the seed picks. The verdicts must be the same, and the parser must find each
// request's body where the framer put it; otherwise the line starts with '!' and says what
// differs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hs/http/http_types.h>
#include "http/fixed_answers.h"
#include "http/request_framer.h"
#include "http/request_parser.h"
#include "http/request_stream.h"

namespace {

constexpr std::uint32_t kFlush = 0xFFFFFFFF;
constexpr std::size_t kByteByByteLimit = 4096;
constexpr int kRandomCuttings = 3;

std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            entries[i] = c;
        }
        return entries;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char byte : bytes) {
        c = table[(c ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

int status_of(std::string_view answer) {
    if (answer == hs::kBadRequestAnswer) return 400;
    if (answer == hs::kContentTooLargeAnswer) return 413;
    if (answer == hs::kHeaderFieldsTooLargeAnswer) return 431;
    if (answer == hs::kNotImplementedAnswer) return 501;
    return 0;  // printed as R0: an answer the framer is not meant to give
}

struct Verdict {
    std::string text;   // the output line, without its line break
    std::string fault;  // what the parser read differently; empty when it agrees
};

// Checks one complete request's text against the parser: its header block must end where the
// framer's does, and a Content-Length body must be as long as the parser's Content-Length.
std::string parser_disagreement(std::string_view text, std::size_t head_length, bool chunked) {
    hs::HttpRequest request(std::pmr::new_delete_resource());
    if (!hs::parse_request(text, request)) {
        return "the parser refuses a request the framer completed";
    }
    if (request.body.size() != text.size() - head_length) {
        return "the parser's body is " + std::to_string(request.body.size()) +
               " bytes, the framer's " + std::to_string(text.size() - head_length);
    }
    if (!chunked && request.content_length != request.body.size()) {
        return "the parser's Content-Length is " + std::to_string(request.content_length) +
               ", the framed body " + std::to_string(request.body.size()) + " bytes";
    }
    return {};
}

// Records what the server's request stream finds: each complete request's end in the stream,
// its decoded body's length and CRC, and a refusal's status.
struct Recorder {
    const hs::RequestStream& stream;
    Verdict& verdict;
    bool refused_one = false;

    bool stopped() const { return refused_one; }
    bool full() const { return false; }
    bool admits_body(std::span<char>, const hs::FrameState&) const { return true; }
    void body_refused(std::string_view) {}
    void interim_continue() {}
    void refused(std::string_view answer, std::string_view) {
        verdict.text += 'R' + std::to_string(status_of(answer));
        refused_one = true;
    }
    void request(std::string_view text, const hs::FrameState& framed, const hs::HeadIndex&,
                 bool) {
        const std::string_view body = text.substr(framed.head_length);
        char entry[64];
        std::snprintf(entry, sizeof entry, "%llu/%zu/%08x ",
                      static_cast<unsigned long long>(stream.taken), body.size(), crc32(body));
        verdict.text += entry;
        if (verdict.fault.empty()) {
            const std::string fault = parser_disagreement(text, framed.head_length, framed.chunked);
            if (!fault.empty()) {
                verdict.fault = "request ending at " + std::to_string(stream.taken) + ": " + fault;
            }
        }
    }
};

// Frames `stream` read in pieces of the lengths in `reads`, which add up to its size, through
// the server's own request stream: a read that finds nothing held is framed where it was read
// (in a buffer of exactly its size, so that a sanitizer build catches a read past its end) and
// only its unfinished tail is kept; a read that finds a held tail is appended to it.
Verdict frame_stream(std::string_view stream, const std::vector<std::size_t>& reads) {
    Verdict verdict;
    hs::RequestStream requests;
    Recorder recorder{requests, verdict};
    std::size_t fed = 0;
    for (std::size_t read : reads) {
        std::unique_ptr<char[]> fresh(new char[read]);
        std::memcpy(fresh.get(), stream.data() + fed, read);
        fed += read;
        requests.feed(std::span<char>(fresh.get(), read), hs::FrameLimits{}, recorder);
        if (recorder.refused_one) {
            return verdict;
        }
    }
    verdict.text += 'I' + std::to_string(stream.size() - requests.taken);
    return verdict;
}

// xorshift64*: the cuts follow from the record's seed alone, so a line can be reproduced.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
};

// Read lengths adding up to `size`: mostly short, at times up to a whole read buffer, so that
// cuts fall inside every kind of line and between requests.
std::vector<std::size_t> random_reads(std::size_t size, Random& random) {
    std::vector<std::size_t> reads;
    const std::size_t longest = 1 + random.below(random.below(4) == 0 ? 4096 : 48);
    for (std::size_t left = size; left > 0;) {
        std::size_t read = std::min(left, 1 + random.below(longest));
        reads.push_back(read);
        left -= read;
    }
    return reads;
}

std::string describe_reads(const std::vector<std::size_t>& reads) {
    std::string text;
    for (std::size_t read : reads) {
        text += (text.empty() ? "" : ",") + std::to_string(read);
    }
    return text;
}

std::string judge(std::string_view stream, std::uint32_t seed) {
    Verdict whole = frame_stream(stream, {stream.size()});
    if (!whole.fault.empty()) {
        return "!parser " + whole.fault + " | " + whole.text;
    }
    std::vector<std::vector<std::size_t>> cuttings;
    if (stream.size() <= kByteByByteLimit) {
        cuttings.emplace_back(stream.size(), 1);
    }
    Random random{0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(seed) << 17 | seed)};
    for (int i = 0; i < kRandomCuttings; ++i) {
        cuttings.push_back(random_reads(stream.size(), random));
    }
    for (const auto& reads : cuttings) {
        Verdict cut = frame_stream(stream, reads);
        if (cut.text != whole.text || !cut.fault.empty()) {
            return "!split in one read: " + whole.text + " | in reads of " +
                   describe_reads(reads) + ": " + cut.text +
                   (cut.fault.empty() ? "" : " (" + cut.fault + ")");
        }
    }
    return whole.text;
}

bool read_exactly(std::FILE* in, void* into, std::size_t size) {
    return std::fread(into, 1, size, in) == size;
}

std::uint32_t little_endian(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

int main() {
    std::string stream;
    std::string out;
    for (;;) {
        unsigned char header[8];
        if (!read_exactly(stdin, header, 4)) {
            break;
        }
        if (little_endian(header) == kFlush) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            out.clear();
            continue;
        }
        if (!read_exactly(stdin, header + 4, 4)) {
            std::fprintf(stderr, "frame_oracle: a record ends early\n");
            return 1;
        }
        stream.resize(little_endian(header));
        if (!read_exactly(stdin, stream.data(), stream.size())) {
            std::fprintf(stderr, "frame_oracle: a record ends early\n");
            return 1;
        }
        out += judge(stream, little_endian(header + 4));
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
