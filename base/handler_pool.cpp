/*
 * Pool threads take jobs in arrival order from a queue guarded by `lock`, and sleep on `ready`
 * while it is empty. `submit` and `work` both store the queue's length in the atomic `queued`
 * under that lock, which lets `full` answer without taking it. Jobs handed in before `start` wait
 * in the queue.
 */
#include "base/handler_pool.h"

#include <system_error>

namespace hs {

HandlerPool::HandlerPool(std::size_t threads, std::size_t queue_limit)
    : thread_count(threads), queue_limit(queue_limit) {}

HandlerPool::~HandlerPool() {
    {
        // Without the lock, a thread that has just found nothing to do could miss the wake-up, and
        // its join would never return.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    ready.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool HandlerPool::start(std::string& error) {
    try {
        while (threads.size() < thread_count) {
            threads.emplace_back([this] { work(); });
        }
    } catch (const std::system_error& failure) {
        error = std::string("handler pool: ") + failure.what();
        return false;
    }
    return true;
}

void HandlerPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
        queued.store(jobs.size(), std::memory_order_relaxed);
    }
    ready.notify_one();
}

void HandlerPool::work() {
    for (;;) {
        std::function<void()> job;
        bool was_full = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            ready.wait(guard, [this] { return stopping || !jobs.empty(); });
            if (stopping) {
                return;
            }
            // Read before the pop: with a limit of 4, going from 4 jobs to 3 calls `on_room`,
            // going from 3 to 2 does not.
            was_full = jobs.size() >= queue_limit;
            job = std::move(jobs.front());
            jobs.pop_front();
            queued.store(jobs.size(), std::memory_order_relaxed);
        }
        if (was_full && on_room) {
            on_room();
        }
        job();
    }
}

}  // namespace hs
