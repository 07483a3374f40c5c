// A thread for the board's CPU-heavy work (JPEG coding, scaling large
// pictures), so that one client's big picture never holds up the others.
//
// A job runs on the worker thread and touches only what it was given;
// the coroutine that waits for it is resumed on the reactor thread, woken
// through an eventfd, so every structure of the board is still touched by
// that thread alone.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/Extension.h"
#include "core/Task.h"

namespace zelboard {

class Worker {
public:
    explicit Worker(Services &services);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs `job` on the worker thread; true once it has run, false when
    // it threw or the worker was stopped first.
    Task<bool> run(std::function<void()> job);
    // Finishes the job that runs, drops the queued ones (their waiters
    // hear false) and ends the thread.  Called before the jobs' owners go.
    void stop();
    // Jobs queued or running.
    size_t pending() const;

private:
    struct Job {
        std::function<void()> work;
        std::function<void(bool)> done;
    };
    void loop();
    void finishDone();

    Services &services_;
    int wakeFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<Job> queue_;                        // to run
    // Run (and whether without an exception), waiting to be resumed.
    std::deque<std::pair<std::function<void(bool)>, bool>> done_;
    size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace zelboard
