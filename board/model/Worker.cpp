#include "model/Worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zelboard {

Worker::Worker(Services &services) : services_(services) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error("worker: eventfd failed");
    services_.watchFd(wakeFd_, [this] { finishDone(); });
    thread_ = std::thread([this] { loop(); });
}

Worker::~Worker() {
    stop();
    close(wakeFd_);
}

void Worker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wanted_.notify_all();
    if (thread_.joinable()) thread_.join();
    services_.unwatchFd(wakeFd_);
    std::deque<Job> dropped;
    std::deque<std::pair<std::function<void(bool)>, bool>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
        finished.swap(done_);
    }
    for (auto &[done, ok] : finished) done(ok);
    for (auto &job : dropped) job.done(false);
}

size_t Worker::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + running_;
}

Task<bool> Worker::run(std::function<void()> job) {
    // A named awaiter: g++ 12 destroys a temporary one in a co_await twice.
    Awaited<bool> ran([this, job](std::function<void(bool)> done) {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                queue_.push_back({job, std::move(done)});
                queued = true;
            }
        }
        // Told outside the lock, so that the worker does not wake only to
        // wait for it.
        if (queued)
            wanted_.notify_one();
        else
            done(false);
    });
    bool result = co_await ran;
    co_return result;
}

void Worker::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wanted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        bool ok = true;
        try {
            job.work();
        } catch (...) {
            ok = false;  // a picture too big for memory, say: the request fails
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            done_.emplace_back(std::move(job.done), ok);
        }
        uint64_t one = 1;
        ssize_t n = write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

// On the reactor thread: resumes the coroutines whose jobs have run.
void Worker::finishDone() {
    // One read takes the whole count.
    uint64_t count;
    ssize_t n = read(wakeFd_, &count, sizeof count);
    (void)n;
    std::deque<std::pair<std::function<void(bool)>, bool>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished.swap(done_);
    }
    // Each waiter resumes on its own: one that throws costs only itself.
    for (auto &[done, ok] : finished) {
        try {
            done(ok);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "zelboard: worker job: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "zelboard: worker job: unknown exception\n");
        }
    }
}

}  // namespace zelboard
