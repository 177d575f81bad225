#pragma once

// Threads that run jobs handed in from the event loop, so that work which blocks waits there
// and not on the loop. The queue is bounded by its user: `full` says when to hand in no more.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hs {

struct HandlerPool {
    HandlerPool(std::size_t threads, std::size_t queue_limit);
    // Waits for the jobs running; those still queued are destroyed without running.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Starts the threads. False, with `error` naming what failed, when one could not be made.
    bool start(std::string& error);
    // Thread-safe. Queues `job` for the next free thread. A job must not throw.
    void submit(std::function<void()> job);
    // Thread-safe. The queue holds `queue_limit` jobs not started yet.
    bool full() const { return queued.load(std::memory_order_relaxed) >= queue_limit; }

    const std::size_t thread_count;
    const std::size_t queue_limit;
    // Called on a pool thread when a job leaves a full queue.
    std::function<void()> on_room;

private:
    void work();

    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::atomic<std::size_t> queued{0};
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace hs
