#pragma once

#include <cstddef>

namespace hs {

// The most all connections of a process may hold in buffered input and output, and what they
// hold: each part of a connection that holds bytes (its input, its output) counts the room of
// its buffers here, and brings the count up to date whenever that room changes.
struct MemoryBudget {
    std::size_t limit = 0;
    std::size_t held = 0;

    // Moves the count of one holder from what it had charged to `room`.
    void recharge(std::size_t& charged, std::size_t room) {
        held = held - charged + room;
        charged = room;
    }
    // Whether `more` bytes fit beside what is held.
    bool fits(std::size_t more) const { return held + more <= limit; }
};

}  // namespace hs
