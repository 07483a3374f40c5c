/*
 * Runs child processes by fork and exec and keeps the pid of each in a ChildProcess until it has
 * been waited for. start() sets the pid, reap() polls without blocking, and both reap() and stop()
 * clear it after a successful wait, so later calls do nothing. startXvfb builds on these: the
 * server writes its display number into a pipe, and its error output goes to an in-memory log that
 * is read only on failure.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zelboard {

namespace {

// Monotonic, so setting the system clock neither stretches nor cuts short a deadline.
long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

constexpr int kXvfbStartMs = 20000;

// The last non-empty line written to the file open at fd.
std::string lastLineOf(int fd) {
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    ssize_t n;
    // pread keeps its own position: the file offset is shared with the child that wrote the log
    // and stands at the end of its output.
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
        text.append(chunk, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env, const ChildSetup &setup) {
    if (argv.empty())
        return false;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Our Xvfb and our command end with us, even when we are killed
        // without the chance to stop them.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after the prctl call; a changed parent
        // pid shows that it ended before.
        if (getppid() != parent)
            _exit(127);
        // A blocked mask and ignored signals survive exec, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (setup.ownProcessGroup)
            setpgid(0, 0);
        // Descriptor flags belong to one process: the parent's copy remains close-on-exec.
        if (setup.keepFd >= 0)
            fcntl(setup.keepFd, F_SETFD, 0);
        if (setup.stderrFd >= 0)
            dup2(setup.stderrFd, STDERR_FILENO);
        // putenv keeps the pointer itself, hence a copy that is never freed; exec replaces the
        // memory.
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        execvp(args[0], args.data());
        // start() has already returned true in the parent, so a failed exec shows only as exit
        // status 127 when reaped.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool ChildProcess::reap(int *waitStatus) {
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child still runs and -1 on error; neither changes pid_.
    if (r != pid_)
        return false;
    pid_ = -1;
    if (waitStatus)
        *waitStatus = status;
    return true;
}

// Blocks for up to graceMs, checking every 5 ms; with 0 the SIGKILL follows at once.
void ChildProcess::stop(int graceMs) {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    long deadline = nowMs() + graceMs;
    while (nowMs() < deadline) {
        if (reap(nullptr))
            return;
        usleep(5000);
    }
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// A child ended by SIGTERM (15) gives 143.
int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return 1;
}

bool startXvfb(const std::string &screen, const std::string &authFile, ChildProcess *xvfb,
               std::string *display, std::string *error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset", "-auth", authFile};
    // Xvfb reports every display it finds taken ("server already running");
    // that goes to a file of its own, read only when it does not start.
    int log = memfd_create("xvfb-log", MFD_CLOEXEC);
    ChildSetup setup;
    setup.keepFd = fds[1];
    setup.stderrFd = log;
    setup.ownProcessGroup = true;
    if (!xvfb->start(argv, {}, setup)) {
        close(fds[0]);
        close(fds[1]);
        if (log >= 0) close(log);
        *error = "cannot start Xvfb";
        return false;
    }
    // With the parent's write end closed, read sees end of file if Xvfb exits without reporting a
    // number.
    close(fds[1]);
    std::string number;
    long deadline = nowMs() + kXvfbStartMs;
    for (;;) {
        // One deadline covers the whole number, so each poll gets only the time left.
        long left = deadline - nowMs();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        xvfb->stop();
        *error = "Xvfb did not start (is it installed?)";
        std::string said = lastLineOf(log);
        if (!said.empty()) *error += ": " + said;
        if (log >= 0) close(log);
        return false;
    }
    if (log >= 0) close(log);
    *display = ":" + number;
    return true;
}

}  // namespace zelboard
