/*
 * Starts and stops the processes that integration tests depend on. ChildProcess does the fork,
 * exec and reaping; Xvfb and Board build on it and learn their display from the first line the
 * child writes to a pipe, which also tells that the server is ready. If no usable line comes in
 * time, the child is stopped and the display stays empty, which is how callers see the failure.
 * The waits with a time limit all count against a monotonic clock.
 */
#include "TestServers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zeltest {

namespace {

long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

// The source gives up the PID, so only one object ever signals or reaps the process.
ChildProcess::ChildProcess(ChildProcess &&other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        // The child held so far has to end first, or it would go on running without an owner.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env, int *readFd,
                         int childFd, int *stderrFd) {
    int fds[2] = {-1, -1}, errs[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs started later; a stray copy of a
    // write end would hide the end of file from the reader. The copy that dup2 makes in the child
    // does not carry the flag.
    if (readFd && pipe2(fds, O_CLOEXEC) != 0)
        return false;
    if (stderrFd && pipe2(errs, O_CLOEXEC) != 0) {
        if (readFd) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Own process group, so that a test's ^C does not reach it twice,
        // and ended with the test even when the test is killed (a timeout)
        // and its destructors never run.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent died between fork and prctl, the death signal would never come. A changed
        // parent PID reveals that case.
        if (getppid() != parent)
            _exit(127);
        if (readFd) {
            int target = childFd >= 0 ? childFd : STDOUT_FILENO;
            dup2(fds[1], target);
        }
        if (stderrFd)
            dup2(errs[1], STDERR_FILENO);
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    pid_ = pid;
    if (readFd) {
        // The parent must drop its copy of the write end, or reading would never reach end of
        // file.
        close(fds[1]);
        *readFd = fds[0];
    }
    if (stderrFd) {
        close(errs[1]);
        *stderrFd = errs[0];
    }
    return true;
}

int ChildProcess::wait() {
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it is forgotten at once.
    pid_ = -1;
    lastStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return lastStatus_;
}

// Not a pure query: when the child has ended, this reaps it and records the status that
// lastStatus() returns.
bool ChildProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        lastStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    long deadline = nowMs() + 5000;
    int status = 0;
    while (nowMs() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so that counts as stopped too.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs, int pollMs) {
    long deadline = nowMs() + timeoutMs;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!condition()) {
        if (nowMs() > deadline)
            return condition();
        usleep(static_cast<useconds_t>(pollMs) * 1000);
    }
    return true;
}

// Reads byte by byte, so whatever follows the newline stays in the descriptor for the next call. A
// last line without a newline counts as end of file and returns false.
bool readLine(int fd, std::string &line, int timeoutMs) {
    line.clear();
    long deadline = nowMs() + timeoutMs;
    for (;;) {
        // The remaining time is worked out anew for each byte, so the limit covers the whole line.
        long left = deadline - nowMs();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

Xvfb::Xvfb(const std::string &screen, const std::vector<std::string> &extra) {
    int fd = -1;
    // Xvfb writes the number it chose to descriptor 3, the one passed to start() below; "7"
    // becomes ":7". With -noreset it keeps its state when the last client leaves.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0",
                                     screen, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv, {}, &fd, 3))
        return;
    std::string line;
    if (readLine(fd, line, 20000) && !line.empty())
        display_ = ":" + line;
    close(fd);
    if (display_.empty())
        proc_.stop();
}

std::string zelboardPath() {
    // The environment wins over the path built in at compile time; the bare name is left for
    // execvp to find in PATH.
    if (const char *p = getenv("ZELBOARD"))
        return p;
#ifdef ZELBOARD_PATH
    return ZELBOARD_PATH;
#else
    return "zelboard";
#endif
}

Board::Board(const std::string &upstream, const std::vector<std::string> &args) {
    int fd = -1;
    std::vector<std::string> argv = {zelboardPath(), "--upstream", upstream};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, {}, &fd))
        return;
    std::string line;
    // The line must start with a colon, so other output is not taken for a display name.
    if (readLine(fd, line, 20000) && !line.empty() && line[0] == ':')
        display_ = line;
    close(fd);
    if (display_.empty())
        proc_.stop();
}

int runCommand(const std::vector<std::string> &argv, const std::string &display,
               std::string *out, int timeoutMs) {
    ChildProcess child;
    int fd = -1;
    if (!child.start(argv, {"DISPLAY=" + display}, out ? &fd : nullptr))
        return -1;
    if (out) {
        // The output is drained before the wait for the exit, because a child that fills the pipe
        // would block and never end.
        long deadline = nowMs() + timeoutMs;
        char buf[4096];
        for (;;) {
            long left = deadline - nowMs();
            if (left <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            out->append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    long deadline = nowMs() + timeoutMs;
    while (child.running()) {
        if (nowMs() > deadline) {
            child.stop();
            // A timeout gives the same -1 as a failed start or a death by signal.
            return -1;
        }
        usleep(5000);
    }
    return child.lastStatus();
}

double liveThreadsCpuSeconds(pid_t pid) {
    namespace fs = std::filesystem;
    // With an error code, a process that is already gone yields an empty listing and a total of 0
    // instead of an exception.
    std::error_code ec;
    double total = 0;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        // The first number in schedstat is the thread's time on the CPU in nanoseconds.
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) * 1e-9;
    }
    return total;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) return 0;
    // The fields after the parenthesised command name; utime and stime are
    // the 14th and 15th of the whole line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Counting starts at 3 because the PID and the command name were cut off. The cut is at the
    // last parenthesis, since the name itself may contain spaces and parentheses.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    // Both counts are in clock ticks: 150 + 50 at 100 ticks a second make 2.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zeltest
