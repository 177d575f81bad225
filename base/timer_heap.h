#pragma once

// The event loop's timers: a callable, a delay, once or repeating. The earliest is found in
// O(1) and each is added, fired or cancelled in O(log n); a cancelled timer's place in the heap
// is dropped when it comes to the top, or when such places outnumber the live timers.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace hs {

// A timer's handle, to cancel it with; never 0, and never reused in one loop.
using TimerId = std::uint64_t;

struct TimerHeap {
    // Adds a timer due `delay_us` after `now_us`; a repeating one comes round again every
    // `delay_us` (at least 1000) after each time it is due.
    TimerId add(std::uint64_t now_us, std::uint64_t delay_us, std::function<void()> callback,
                bool repeat);
    // Returns false when `id` is not (any more) a pending timer.
    bool cancel(TimerId id);
    bool empty() const { return live.empty(); }
    std::size_t size() const { return live.size(); }
    // Milliseconds until the earliest timer is due, rounded up so that a wait of that length
    // never ends before it; 0 when one is due, -1 when there is none.
    int wait_ms(std::uint64_t now_us);
    // Runs every timer due at `now_us` that was added before this call, earliest first. A
    // callback may add and cancel timers, itself included.
    void fire_due(std::uint64_t now_us);

private:
    struct Entry {
        std::function<void()> callback;
        std::uint64_t due_us = 0;
        std::uint64_t interval_us = 0;  // 0: once
    };
    struct Place {
        std::uint64_t due_us = 0;
        TimerId id = 0;
    };
    void push(Place place);
    void pop();
    void drop_dead_top();
    void compact();

    std::unordered_map<TimerId, Entry> live;
    std::vector<Place> heap;  // min-heap on due_us, then id
    TimerId next_id = 1;
};

}  // namespace hs
