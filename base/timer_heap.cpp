#include "base/timer_heap.h"

#include <algorithm>

namespace hs {

namespace {

// Orders the heap so that its front is the earliest place, the earlier added first among equals.
bool later(const auto& a, const auto& b) {
    return a.due_us != b.due_us ? a.due_us > b.due_us : a.id > b.id;
}

constexpr std::uint64_t kMinIntervalUs = 1000;

}  // namespace

TimerId TimerHeap::add(std::uint64_t now_us, std::uint64_t delay_us,
                       std::function<void()> callback, bool repeat) {
    const TimerId id = next_id++;
    Entry entry;
    entry.callback = std::move(callback);
    entry.due_us = now_us + delay_us;
    entry.interval_us = repeat ? std::max(delay_us, kMinIntervalUs) : 0;
    push(Place{entry.due_us, id});
    live.emplace(id, std::move(entry));
    return id;
}

bool TimerHeap::cancel(TimerId id) {
    if (live.erase(id) == 0) {
        return false;
    }
    if (heap.size() > 64 && heap.size() > 2 * live.size()) {
        compact();
    }
    return true;
}

void TimerHeap::push(Place place) {
    heap.push_back(place);
    std::push_heap(heap.begin(), heap.end(), later<Place, Place>);
}

void TimerHeap::pop() {
    std::pop_heap(heap.begin(), heap.end(), later<Place, Place>);
    heap.pop_back();
}

// A place is dead when its timer was cancelled, or fired and came round again with another due
// time.
void TimerHeap::drop_dead_top() {
    while (!heap.empty()) {
        const auto found = live.find(heap.front().id);
        if (found != live.end() && found->second.due_us == heap.front().due_us) {
            return;
        }
        pop();
    }
}

void TimerHeap::compact() {
    std::erase_if(heap, [this](const Place& place) {
        const auto found = live.find(place.id);
        return found == live.end() || found->second.due_us != place.due_us;
    });
    std::make_heap(heap.begin(), heap.end(), later<Place, Place>);
}

int TimerHeap::wait_ms(std::uint64_t now_us) {
    drop_dead_top();
    if (heap.empty()) {
        return -1;
    }
    const std::uint64_t due = heap.front().due_us;
    if (due <= now_us) {
        return 0;
    }
    const std::uint64_t ms = (due - now_us + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

void TimerHeap::fire_due(std::uint64_t now_us) {
    const TimerId added_before = next_id;
    for (;;) {
        drop_dead_top();
        if (heap.empty() || heap.front().due_us > now_us || heap.front().id >= added_before) {
            return;
        }
        const TimerId id = heap.front().id;
        pop();
        Entry& entry = live.at(id);
        if (entry.interval_us == 0) {
            Entry fired = std::move(entry);
            live.erase(id);
            fired.callback();
            continue;
        }
        // Comes round from when it was due, not from when it ran, so that a repeating timer
        // keeps its rate; one that fell more than an interval behind skips what it missed.
        entry.due_us += entry.interval_us;
        if (entry.due_us <= now_us) {
            entry.due_us = now_us + entry.interval_us;
        }
        push(Place{entry.due_us, id});
        // The callback runs from outside the table: it may cancel its own timer, which destroys
        // the entry, and add timers, which may move it.
        std::function<void()> callback = std::move(entry.callback);
        callback();
        const auto still = live.find(id);
        if (still != live.end() && !still->second.callback) {
            still->second.callback = std::move(callback);
        }
    }
}

}  // namespace hs
