#pragma once

#include <cstdint>

namespace hs {

// What connection I/O knows of a descriptor and reads on every event of it: the transport it is
// on and a few marks. It lives in the descriptor's deadline entry, which every event reads as
// well, so that an event costs one cache line of per-descriptor state, not two: with many
// connections, a descriptor's lines are out of the CPU's caches by its next event.
struct DescriptorLink {
    std::uint8_t transport = 0;  // 1 + its index in the transports tracked; 0: none (closed)
    bool has_record : 1 = false;     // the connection has an I/O record: something is pending
    bool has_state : 1 = false;      // the transport keeps state of this connection
    bool upper_pending : 1 = false;  // the layer above holds something of this connection
    bool upper_waits : 1 = false;    // ... and waits before it takes more (Deadline::ANSWER)
    bool unread_input : 1 = false;   // input may have come while it waited
    bool room_watch : 1 = false;     // ConnectionEvents::writable is wanted
};
static_assert(sizeof(DescriptorLink) == 2, "it fills the room a deadline entry leaves");

}  // namespace hs
