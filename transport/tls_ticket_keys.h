#pragma once

// The keys that encrypt TLS session tickets (RFC 5077; the tickets of TLS 1.3 too), so that a
// client resumes its session without a full handshake. The store is plain memory that several
// processes may map: a master makes it before it forks, its workers read it, and it alone writes
// it, so that a ticket one worker issued opens on every other. Readers take no lock: a sequence
// count tells them that a rotation wrote while they read, and they read again.
//
// Every kTicketKeyRotationSeconds a new key becomes the current one, which encrypts new tickets;
// the one before still opens tickets (whose sessions get a new ticket), for one more period. A
// ticket is declared to live no longer than one period (the session timeout), so that none
// outlives the keys that open it, and a stolen key opens at most two periods of sessions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hs {

inline constexpr std::uint32_t kTicketKeyRotationSeconds = 3600;

// One key: its name, sent in the clear in each ticket it made, then the keys of AES-256-CBC and
// HMAC-SHA256 that protect the ticket.
struct TicketKey {
    unsigned char name[16] = {};
    unsigned char aes[32] = {};
    unsigned char hmac[32] = {};
};
inline constexpr std::size_t kTicketKeyWords = sizeof(TicketKey) / sizeof(std::uint64_t);
static_assert(sizeof(TicketKey) % sizeof(std::uint64_t) == 0);

struct TlsTicketKeys {
    // Odd while a rotation writes.
    std::atomic<std::uint32_t> sequence{0};
    // [0] the current key, [1] the one before it.
    std::atomic<std::uint64_t> words[2][kTicketKeyWords] = {};
    // CLOCK_MONOTONIC seconds of the last rotation (the clock is the machine's, so a process
    // that takes over the store after an exec goes on from it).
    std::atomic<std::uint64_t> rotated_at{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared between processes");

// Makes a new current key from random bytes; the current one becomes the one before. Called by
// the store's one writer. False, changing nothing, when no random bytes could be had.
bool rotate_ticket_keys(TlsTicketKeys& keys);
// The current key and the one before it, as one rotation left them.
void read_ticket_keys(const TlsTicketKeys& keys, TicketKey& current, TicketKey& previous);
// Seconds until the next rotation is due (0: now).
std::uint64_t seconds_until_rotation(const TlsTicketKeys& keys);

// A store in a memory file that a child inherits by fork, and a new program by exec (the
// descriptor is not closed on exec): made with a first key, or, with `fd` >= 0, the store an
// earlier program left in that descriptor. Null, with the cause in `error`, on failure.
TlsTicketKeys* map_shared_ticket_keys(int& fd, std::string& error);

}  // namespace hs
