// Processes the board starts and stops itself: its own Xvfb and the
// command given after "--".
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelboard {

// How a child is set up besides its arguments and environment.
struct ChildSetup {
    int keepFd = -1;        // stays open in the child under the same number
    int stderrFd = -1;      // becomes the child's standard error
    // A process group of its own: a Ctrl-C at the terminal then reaches
    // the board and its command but not the Xvfb, which the board stops
    // itself after its clients.
    bool ownProcessGroup = false;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv (searched in PATH) with `env` entries ("NAME=value")
    // added.  The child gets default signal handling and an empty mask.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const ChildSetup &setup = {});
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Reaps the child if it has ended; true then, with its wait status.
    bool reap(int *waitStatus);
    // SIGTERM, then SIGKILL after `graceMs`; reaps it.
    void stop(int graceMs = 3000);

private:
    pid_t pid_ = -1;
};

// An exit status for a wait status: the code, or 128 + the signal.
int exitStatusOf(int waitStatus);

// Starts "Xvfb -displayfd" with one screen ("WxHxD") and the
// authorization file `authFile` and returns its display name (":N") once
// it is ready.  What Xvfb prints while it looks for a free display does
// not reach the user; when it fails to start, its last line is in *error.
bool startXvfb(const std::string &screen, const std::string &authFile, ChildProcess *xvfb,
               std::string *display, std::string *error);

}  // namespace zelboard
