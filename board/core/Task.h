// Coroutines for work that waits on the upstream server.
//
// The board never blocks its thread on a round trip: a step that needs an
// answer from the server suspends, and resumes when the answer is read in
// the reactor.  Task<T> is a lazily started coroutine that a caller
// co_awaits; Awaited<T> suspends until a callback-style operation calls
// back; launch() runs a task to its end and hands its result on.
//
// g++ 12 miscompiles a co_await inside the condition of an if (the
// coroutine never starts): await into a local first, then test it.  It
// also destroys twice a temporary awaiter built from a lambda: give
// awaiters a name (PendingAnswer, Awaited) before awaiting them.
#pragma once

#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zelboard {

namespace taskdetail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            std::coroutine_handle<> next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    void return_value(T v) { value = std::move(v); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace taskdetail

template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : taskdetail::Promise<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };

    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        handle_.promise().continuation = caller;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// Awaited<T> waiting(start); co_await waiting: calls start(callback) and
// suspends until the callback is called with the result (at once or later,
// from the reactor).
// Whoever holds the callback must call it exactly once; a service that
// shuts down calls it with a failure value rather than dropping it.
template <typename T>
class Awaited {
public:
    using Callback = std::function<void(T)>;
    explicit Awaited(std::function<void(Callback)> start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting) {
        state_ = std::make_shared<State>();
        std::weak_ptr<State> weak = state_;
        start_([weak, waiting](T value) {
            auto state = weak.lock();
            if (!state || state->done) return;
            state->value = std::move(value);
            state->done = true;
            if (state->suspended) waiting.resume();
        });
        if (state_->done) return false;  // answered at once: no suspension
        state_->suspended = true;
        return true;
    }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        std::optional<T> value;
        bool done = false, suspended = false;
    };
    std::function<void(Callback)> start_;
    std::shared_ptr<State> state_;
};

namespace taskdetail {

// A coroutine that starts at once and frees itself at its end.
struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        // What the caller's own callbacks threw: the task is over either
        // way, and the thread that resumed it goes on.
        void unhandled_exception() { std::fputs("zelboard: a task's callback threw\n", stderr); }
    };
};

template <typename T>
Detached run(Task<T> task, std::function<void(T)> done, std::function<void()> failed) {
    std::optional<T> value;
    try {
        value = co_await std::move(task);
    } catch (...) {
        if (failed) failed();
        co_return;
    }
    if (done) done(std::move(*value));
}

inline Detached runVoid(Task<void> task, std::function<void()> done) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
    if (done) done();
}

}  // namespace taskdetail

// Runs `task` until it ends; `done` gets its result, `failed` is called
// instead when it throws.
template <typename T>
void launch(Task<T> task, std::function<void(T)> done, std::function<void()> failed = {}) {
    taskdetail::run<T>(std::move(task), std::move(done), std::move(failed));
}

inline void launch(Task<void> task, std::function<void()> done = {}) {
    taskdetail::runVoid(std::move(task), std::move(done));
}

}  // namespace zelboard
