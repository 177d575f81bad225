#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "server/descriptor_link.h"

namespace hs {

// Kinds of time limit on a connection. Expiry closes the connection silently: browsers open
// connections they never use, and an answer to a client that does not read is lost anyway. The
// one exception is ANSWER, an answer the layer above waits for, which that layer answers itself.
// STREAM, an answer whose body the layer above is still producing with nothing waiting to be
// sent, is a list of its own that never expires: between pieces a stream is not idle.
enum class Deadline : std::uint8_t { NONE, IDLE, HEADER, BODY, OUTPUT, LINGER, ANSWER, STREAM };
inline constexpr std::size_t kDeadlineKinds = 8;
// The kinds that expire: every kind before STREAM.
inline constexpr std::size_t kTimedDeadlineKinds = 7;

// The duration of each kind of deadline in milliseconds, by its enumerator (NONE's is unused).
using DeadlineDurations = std::array<std::uint32_t, kDeadlineKinds>;

// One entry per descriptor: its place in the list of its kind and when it was stamped, and the
// link connection I/O keeps beside them (the lists never read or write it).
struct DeadlineEntry {
    std::int32_t prev = -1;
    std::int32_t next = -1;
    std::uint32_t stamp = 0;
    Deadline kind = Deadline::NONE;
    DescriptorLink link;
};
static_assert(sizeof(DeadlineEntry) == 16, "four entries to a cache line");

// One list per kind of deadline, each ordered by stamp: all entries of a list share one duration,
// so an entry stamped now goes to the tail and the first to expire is always at the head. Every
// update is O(1) and nothing is allocated once the table covers the highest descriptor. Times
// are milliseconds of a clock that may wrap: only differences of less than 2^31 are compared.
struct DeadlineLists {
    DeadlineLists() = default;
    explicit DeadlineLists(const DeadlineDurations& durations) : durations(durations) {}

    // Puts `fd` at the tail of the list of `kind`, stamped `now`.
    void set(int fd, Deadline kind, std::uint32_t now);
    // The same, but a descriptor already on the list of `kind` keeps its place and stamp.
    void keep(int fd, Deadline kind, std::uint32_t now);
    // Takes `fd` off its list.
    void clear(int fd);
    Deadline kind_of(int fd) const;
    // The descriptor at the head of the list of `kind` (stamped first), and the one after `fd` on
    // its list; -1 when there is none.
    int first_of(Deadline kind) const { return heads[static_cast<std::size_t>(kind)]; }
    int after(int fd) const { return entries[static_cast<std::size_t>(fd)].next; }
    // Milliseconds until the earliest deadline (0 when one has passed), or -1 when none is set.
    int next_expiry_ms(std::uint32_t now) const;
    // A descriptor whose deadline has passed, taken off its list; -1 when there is none. With
    // `kind`, the kind of the deadline that passed is stored there.
    int pop_expired(std::uint32_t now, Deadline* kind = nullptr);

    DeadlineDurations durations{};
    std::vector<DeadlineEntry> entries;  // by descriptor
    std::array<std::int32_t, kDeadlineKinds> heads = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::int32_t, kDeadlineKinds> tails = {-1, -1, -1, -1, -1, -1, -1, -1};
};

inline Deadline DeadlineLists::kind_of(int fd) const {
    auto slot = static_cast<std::size_t>(fd);
    return slot < entries.size() ? entries[slot].kind : Deadline::NONE;
}

}  // namespace hs
