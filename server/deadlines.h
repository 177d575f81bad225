#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Time limits on connections, in milliseconds. Expiry closes the connection silently: browsers
// open connections they never use, and an answer to a client that does not read is lost anyway.
// A header block must be complete within this time of its first byte.
inline constexpr std::uint32_t kHeaderTimeoutMs = 10'000;
// A body must progress: at most this long between two reads that bring bytes of it.
inline constexpr std::uint32_t kBodyTimeoutMs = 10'000;
// Output must progress: at most this long between two writes that move bytes.
inline constexpr std::uint32_t kOutputTimeoutMs = 10'000;
// A keep-alive connection with nothing pending is closed after this long.
inline constexpr std::uint32_t kIdleTimeoutMs = 60'000;
// After a closing answer, the peer has this long to close its side before the server does.
inline constexpr std::uint32_t kLingerTimeoutMs = 10'000;

enum class Deadline : std::uint8_t { NONE, IDLE, HEADER, BODY, OUTPUT, LINGER };
inline constexpr std::size_t kDeadlineKinds = 6;

// The duration of each kind of deadline, by its enumerator.
inline constexpr std::array<std::uint32_t, kDeadlineKinds> kDeadlineMs = {
    0, kIdleTimeoutMs, kHeaderTimeoutMs, kBodyTimeoutMs, kOutputTimeoutMs, kLingerTimeoutMs};

// One entry per descriptor: its place in the list of its kind and when it was stamped.
struct DeadlineEntry {
    std::int32_t prev = -1;
    std::int32_t next = -1;
    std::uint32_t stamp = 0;
    Deadline kind = Deadline::NONE;
};

// One list per kind of deadline, each ordered by stamp: all entries of a list share one duration,
// so an entry stamped now goes to the tail and the first to expire is always at the head. Every
// update is O(1) and nothing is allocated once the table covers the highest descriptor. Times
// are milliseconds of a clock that may wrap: only differences of less than 2^31 are compared.
struct DeadlineLists {
    // Puts `fd` at the tail of the list of `kind`, stamped `now`.
    void set(int fd, Deadline kind, std::uint32_t now);
    // The same, but a descriptor already on the list of `kind` keeps its place and stamp.
    void keep(int fd, Deadline kind, std::uint32_t now);
    // Takes `fd` off its list.
    void clear(int fd);
    Deadline kind_of(int fd) const;
    // Milliseconds until the earliest deadline (0 when one has passed), or -1 when none is set.
    int next_expiry_ms(std::uint32_t now) const;
    // A descriptor whose deadline has passed, taken off its list; -1 when there is none.
    int pop_expired(std::uint32_t now);

    std::vector<DeadlineEntry> entries;  // by descriptor
    std::array<std::int32_t, kDeadlineKinds> heads = {-1, -1, -1, -1, -1, -1};
    std::array<std::int32_t, kDeadlineKinds> tails = {-1, -1, -1, -1, -1, -1};
};
