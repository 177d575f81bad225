#include "server/deadlines.h"

#include "base/check.h"

namespace hs {

namespace {

std::size_t index_of(Deadline kind) {
    return static_cast<std::size_t>(kind);
}

// Takes `fd` off its list. Inlined in set() as well: every request moves its connection to the
// tail of its list.
[[gnu::always_inline]] inline void take_off_list(DeadlineLists& lists, int fd) {
    auto& entries = lists.entries;
    auto& heads = lists.heads;
    auto& tails = lists.tails;
    auto slot = static_cast<std::size_t>(fd);
    if (slot >= entries.size() || entries[slot].kind == Deadline::NONE) {
        return;
    }
    DeadlineEntry& entry = entries[slot];
    std::size_t list = index_of(entry.kind);
    // The neighbours on the list point back at this entry, and the ends of the list are its own.
    HS_CHECK(entry.prev == -1 ? heads[list] == fd
                              : entries[static_cast<std::size_t>(entry.prev)].next == fd);
    HS_CHECK(entry.next == -1 ? tails[list] == fd
                              : entries[static_cast<std::size_t>(entry.next)].prev == fd);
    if (entry.prev == -1) {
        heads[list] = entry.next;
    } else {
        entries[static_cast<std::size_t>(entry.prev)].next = entry.next;
    }
    if (entry.next == -1) {
        tails[list] = entry.prev;
    } else {
        entries[static_cast<std::size_t>(entry.next)].prev = entry.prev;
    }
    entry.prev = -1;
    entry.next = -1;
    entry.stamp = 0;
    entry.kind = Deadline::NONE;  // the link stays: it is connection I/O's
}

}  // namespace

void DeadlineLists::clear(int fd) {
    take_off_list(*this, fd);
}

void DeadlineLists::set(int fd, Deadline kind, std::uint32_t now) {
    take_off_list(*this, fd);
    if (kind == Deadline::NONE) {
        return;
    }
    auto slot = static_cast<std::size_t>(fd);
    if (slot >= entries.size()) {
        entries.resize(slot + 1);
    }
    std::size_t list = index_of(kind);
    DeadlineEntry& entry = entries[slot];
    // Stamps on a list never go back in time: the head is always the first to expire.
    HS_CHECK(tails[list] == -1 ||
             static_cast<std::int32_t>(now - entries[static_cast<std::size_t>(tails[list])].stamp) >= 0);
    entry.kind = kind;
    entry.stamp = now;
    entry.prev = tails[list];
    entry.next = -1;
    if (tails[list] == -1) {
        heads[list] = fd;
    } else {
        entries[static_cast<std::size_t>(tails[list])].next = fd;
    }
    tails[list] = fd;
}

void DeadlineLists::keep(int fd, Deadline kind, std::uint32_t now) {
    if (kind_of(fd) != kind) {
        set(fd, kind, now);
    }
}

int DeadlineLists::next_expiry_ms(std::uint32_t now) const {
    int earliest = -1;
    for (std::size_t list = 1; list < kTimedDeadlineKinds; ++list) {
        if (heads[list] == -1) {
            continue;
        }
        const DeadlineEntry& entry = entries[static_cast<std::size_t>(heads[list])];
        std::uint32_t elapsed = now - entry.stamp;
        std::uint32_t duration = durations[list];
        int left = elapsed >= duration ? 0 : static_cast<int>(duration - elapsed);
        if (earliest == -1 || left < earliest) {
            earliest = left;
        }
    }
    return earliest;
}

int DeadlineLists::pop_expired(std::uint32_t now, Deadline* kind) {
    for (std::size_t list = 1; list < kTimedDeadlineKinds; ++list) {
        int fd = heads[list];
        if (fd != -1 && now - entries[static_cast<std::size_t>(fd)].stamp >= durations[list]) {
            if (kind != nullptr) {
                *kind = entries[static_cast<std::size_t>(fd)].kind;
            }
            clear(fd);
            return fd;
        }
    }
    return -1;
}

}  // namespace hs
