#include "server/loop_inbox.h"

#include <unistd.h>

#include <cstdint>

namespace hs {

bool LoopInbox::post(std::function<void()> call) {
    std::lock_guard<std::mutex> guard(lock);
    if (wake_fd == -1) {
        return false;
    }
    const bool was_empty = queued.empty();
    queued.push_back(std::move(call));
    has_calls.store(true, std::memory_order_relaxed);
    // The eventfd is written under the lock, so that it cannot be closed meanwhile. Once is
    // enough until the loop takes the queue; a full counter still leaves the wait woken.
    if (was_empty && std::this_thread::get_id() != loop_thread) {
        const std::uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
    }
    return true;
}

void LoopInbox::run_queued() {
    {
        std::lock_guard<std::mutex> guard(lock);
        running.swap(queued);
        has_calls.store(false, std::memory_order_relaxed);
    }
    for (std::function<void()>& call : running) {
        call();
    }
    running.clear();
}

void LoopInbox::set_loop_thread(std::thread::id id) {
    std::lock_guard<std::mutex> guard(lock);
    loop_thread = id;
}

void LoopInbox::set_wake_fd(int fd) {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        wake_fd = fd;
        if (fd == -1) {
            dropped.swap(queued);
        }
    }
    // Destroyed outside the lock: what a dropped call owns may post again as it goes.
}

}  // namespace hs
