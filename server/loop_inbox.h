#pragma once

// The way into an event loop from other threads: calls queued under a lock, and the loop's
// eventfd written so that its wait ends at once. Shared by the loop and whatever hands calls in,
// so that a call made as the loop goes away is dropped instead of reaching freed memory.

#include <functional>
#include <mutex>
#include <vector>

namespace hs {

struct LoopInbox {
    // Thread-safe. Queues `call` and wakes the loop; false, dropping it, once the inbox is shut.
    bool post(std::function<void()> call);
    // On the loop's thread: the calls queued so far, in order, leaving the queue empty.
    void take(std::vector<std::function<void()>>& calls);
    // Opens the inbox on the loop's eventfd, or shuts it (-1); calls still queued when it is
    // shut are dropped.
    void set_wake_fd(int fd);

private:
    std::mutex lock;
    std::vector<std::function<void()>> queued;
    int wake_fd = -1;  // -1: shut
};

}  // namespace hs
