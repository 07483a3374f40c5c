// Servers for integration tests: an Xvfb on a free display and a board
// emulator in front of it.  Each object owns the process it started and
// stops it by its PID when it goes out of scope, whatever happened.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zeltest {

// A child process started with fork/exec, stopped with SIGTERM (then
// SIGKILL after a grace period) in the destructor.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ~ChildProcess();

    // Starts argv[0] (searched in PATH) with the given extra environment
    // entries ("NAME=value").  When readFd is not null, a pipe is created,
    // its write end becomes the child's descriptor childFd (standard output
    // when childFd is -1) and its read end is returned through *readFd.
    // When stderrFd is not null, the child's standard error goes to a
    // pipe of its own whose read end is returned there.
    bool start(const std::vector<std::string> &argv,
               const std::vector<std::string> &env = {},
               int *readFd = nullptr, int childFd = -1, int *stderrFd = nullptr);
    // Waits for the child and returns its exit status (-1 on signal).
    int wait();
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int lastStatus_ = -1;  // exit status once reaped, -1 for a signal

public:
    // Exit status of a child that running() or wait() found ended.
    int lastStatus() const { return lastStatus_; }
};

// Polls the condition every pollMs until it holds (true) or timeoutMs
// have passed (false, after one last look).
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000, int pollMs = 20);

// Reads one line from fd, waiting at most timeoutMs.  Returns false on
// timeout or end of file.
bool readLine(int fd, std::string &line, int timeoutMs);

// An Xvfb on a display number it chose itself (-displayfd).
class Xvfb {
public:
    // screen: "WIDTHxHEIGHTxDEPTH".  extra: further Xvfb arguments.
    explicit Xvfb(const std::string &screen = "1280x1024x24",
                  const std::vector<std::string> &extra = {});
    bool ok() const { return !display_.empty(); }
    const std::string &display() const { return display_; }  // ":N"
    pid_t pid() const { return proc_.pid(); }

private:
    ChildProcess proc_;
    std::string display_;
};

// A zelboard in front of an upstream display.  The board prints the
// display it serves on its first line of standard output.
class Board {
public:
    Board(const std::string &upstream, const std::vector<std::string> &args = {});
    bool ok() const { return !display_.empty(); }
    const std::string &display() const { return display_; }
    pid_t pid() const { return proc_.pid(); }
    bool running() { return proc_.running(); }
    void stop() { proc_.stop(); }

private:
    ChildProcess proc_;
    std::string display_;
};

// User plus system CPU seconds a process has used so far (0 once it is
// gone).
double cpuSeconds(pid_t pid);
// The same to the nanosecond, from the scheduler's count of each of its
// live threads (threads that have ended are not counted); for short runs,
// where cpuSeconds moves in whole clock ticks.
double liveThreadsCpuSeconds(pid_t pid);

// Path of the zelboard binary of this build tree.
std::string zelboardPath();

// Runs a command to completion with DISPLAY set; returns its exit status
// and collects its standard output.
int runCommand(const std::vector<std::string> &argv, const std::string &display,
               std::string *out = nullptr, int timeoutMs = 60000);

}  // namespace zeltest
