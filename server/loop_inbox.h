#pragma once

// The way into an event loop from other threads: calls queued under a lock, and the loop's
// eventfd written so that its wait ends at once. Shared by the loop and whatever hands calls in,
// so that a call made as the loop goes away is dropped instead of reaching freed memory.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hs {

struct LoopInbox {
    // Thread-safe. Queues `call` and wakes the loop; false, dropping it, once the inbox is shut.
    // On the loop's own thread there is nothing to wake: the loop takes the queue before it
    // waits again.
    bool post(std::function<void()> call);
    // Whether calls are queued; the loop's thread may read it without the lock.
    bool pending() const { return has_calls.load(std::memory_order_relaxed); }
    // The thread that runs the loop from now on.
    void set_loop_thread(std::thread::id id);
    // On the loop's thread: runs the calls queued so far, in order; calls they queue run next
    // time.
    void run_queued();
    // Opens the inbox on the loop's eventfd, or shuts it (-1); calls still queued when it is
    // shut are dropped.
    void set_wake_fd(int fd);

private:
    std::mutex lock;
    std::vector<std::function<void()>> queued;
    std::vector<std::function<void()>> running;  // the loop's; swapped with `queued` to keep room
    std::atomic<bool> has_calls{false};
    std::thread::id loop_thread;
    int wake_fd = -1;  // -1: shut
};

}  // namespace hs
