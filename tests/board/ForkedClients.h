// Clients of the board in forked children, for tests that must not hang
// when the board fails to serve one: each child reports what it did on a
// pipe, with a CLOCK_MONOTONIC time stamp, and the test waits for the
// reports with deadlines.  Also the board's status straight from its
// control socket.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "TestServers.h"

namespace zeltest::forked {

using nlohmann::json;

inline long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline void sleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// One report of a child: a word, numbers, and when it was written.
struct Event {
    std::string what;
    std::vector<long> values;
    long ms = 0;
};

// Writes "what v1 v2 ... ms" as one line.
inline void say(int fd, const std::string &what, std::initializer_list<long> values = {}) {
    std::string line = what;
    for (long v : values) line += " " + std::to_string(v);
    line += " " + std::to_string(nowMs()) + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0) _exit(4);
        done += static_cast<size_t>(n);
    }
}

// Blocks until the parent sends a byte (or goes away).
inline void awaitGo(int fd) {
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// A function run in a forked child with a pipe each way.  The child ends
// with _exit (no destructor of the test's objects runs twice) and is
// killed by its PID when the object goes, or when the test process dies.
class Forked {
public:
    using Body = std::function<void(int out, int in)>;

    explicit Forked(const Body &body) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            close(up[0]);
            close(down[1]);
            try {
                body(up[1], down[0]);
            } catch (...) {
                _exit(3);
            }
            _exit(0);
        }
        pid_ = pid;
        close(up[1]);
        close(down[0]);
        out_ = up[0];
        in_ = down[1];
    }
    Forked(const Forked &) = delete;
    Forked &operator=(const Forked &) = delete;
    ~Forked() {
        kill();
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
    }

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void go() {
        char c = 'g';
        if (write(in_, &c, 1) != 1) ADD_FAILURE() << "child " << pid_ << " gone";
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Whether the child ended within timeoutMs.
    bool ended(int timeoutMs) {
        long deadline = nowMs() + timeoutMs;
        do {
            int status = 0;
            if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            sleepMs(5);
        } while (nowMs() < deadline);
        return false;
    }

    // The next report, waiting at most timeoutMs; nothing on timeout or
    // when the child is gone.
    std::optional<Event> next(int timeoutMs) {
        std::string line;
        if (!zeltest::readLine(out_, line, timeoutMs)) return std::nullopt;
        std::istringstream words(line);
        Event e;
        words >> e.what;
        long v;
        while (words >> v) e.values.push_back(v);
        if (e.values.empty()) return std::nullopt;
        e.ms = e.values.back();
        e.values.pop_back();
        return e;
    }
    // The next report named `what`, skipping others, before the deadline.
    std::optional<Event> expect(const std::string &what, int timeoutMs) {
        long deadline = nowMs() + timeoutMs;
        for (;;) {
            long left = deadline - nowMs();
            if (left <= 0) return std::nullopt;
            auto e = next(static_cast<int>(left));
            if (!e) return std::nullopt;
            if (e->what == what) return e;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

// The board's status document straight from its control socket, read
// within timeoutMs.
inline std::optional<json> queryStatus(const std::string &display, int timeoutMs) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime && *runtime == '/' ? std::string(runtime) + "/zelboard"
                                                 : "/tmp/zelboard-" + std::to_string(getuid());
    std::string path = dir + "/" + display.substr(display.find(':') + 1) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::copy(path.begin(), path.end(), addr.sun_path);
    long deadline = nowMs() + timeoutMs;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::string text;
    bool complete = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        for (;;) {
            long left = deadline - nowMs();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
            char buf[8192];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            text.append(buf, size_t(n));
        }
    }
    close(fd);
    if (!complete) return std::nullopt;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace zeltest::forked
