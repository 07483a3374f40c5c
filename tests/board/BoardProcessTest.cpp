// The zelboard program as a user starts it from a shell: what reaches its
// standard output and error, and how it ends on the signals a terminal
// sends.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using zeltest::waitFor;

// zelboard started in a process group of its own (as a shell starts a
// job), with its standard output and error collected.  Stopped by its
// process group when the test is left.
class BoardProcess {
public:
    BoardProcess(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {zeltest::zelboardPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (const std::string &e : env) putenv(strdup(e.c_str()));
            std::vector<char *> cargs;
            for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~BoardProcess() {
        if (pid_ > 0 && !ended_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outFd_);
        close(errFd_);
    }
    // Collects what has come on both streams, waiting at most timeoutMs
    // for `until` to hold.
    bool collect(const std::function<bool()> &until, int timeoutMs) {
        return waitFor([&] {
            drain();
            return until();
        }, timeoutMs);
    }
    void signalGroup(int sig) { kill(-pid_, sig); }
    void signalBoard(int sig) { kill(pid_, sig); }
    // The exit status once it has ended (-1 for a signal, -2 on timeout).
    int waitForExit(int timeoutMs) {
        int status = 0;
        bool done = waitFor([&] {
            drain();
            return waitpid(pid_, &status, WNOHANG) == pid_;
        }, timeoutMs);
        if (!done) return -2;
        ended_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The display, once the board has printed it on `fromStderr`'s stream.
    std::string display(bool onStderr, int timeoutMs = 20000) {
        const std::string &text = onStderr ? err : out;
        collect([&] { return text.find('\n') != std::string::npos; }, timeoutMs);
        return text.substr(0, text.find('\n'));
    }

    std::string out, err;

private:
    void drain() {
        for (auto [fd, text] : {std::pair{outFd_, &out}, std::pair{errFd_, &err}}) {
            char chunk[4096];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                text->append(chunk, static_cast<size_t>(n));
            }
        }
    }
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool ended_ = false;
};

// A client that holds its connection open until it is ended.
const std::vector<std::string> kWaitingClient = {"xeyes"};

TEST(BoardProcess, StreamOnStandardOutputStartsWithItsOwnHeader) {
    zeltest::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    BoardProcess board({"--upstream", xvfb.display(), "--output", "-"});
    const std::string display = board.display(true);
    ASSERT_EQ(display.rfind(":", 0), 0u) << "stderr: " << board.err;
    // Nothing but the stream may come on standard output.
    Display *dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    board.signalBoard(SIGTERM);
    EXPECT_EQ(board.waitForExit(10000), 0);
    EXPECT_EQ(board.out.find(display), std::string::npos) << board.out.substr(0, 80);
    if (!board.out.empty()) {
        EXPECT_EQ(board.out.rfind("YUV4MPEG2 ", 0), 0u);
    }
}

// A board with its own Xvfb ends as its man page says whichever way the
// signal comes, its command never sees the display break under it, and
// Xvfb's display probing says nothing.
TEST(BoardProcess, SignalsEndItQuietlyWithTheDocumentedStatus) {
    // An Xvfb of the test's own holds one display, so that the board's
    // Xvfb finds at least one taken when it picks its own.
    zeltest::Xvfb taken("320x240x24");
    ASSERT_TRUE(taken.ok());
    const struct {
        const char *what;
        bool withCommand;
        bool toGroup;  // as a Ctrl-C at the terminal: the whole job
        int signal;
        int status;
    } cases[] = {
        {"Ctrl-C with a command", true, true, SIGINT, 128 + SIGINT},
        {"SIGTERM to the board with a command", true, false, SIGTERM, 128 + SIGTERM},
        {"Ctrl-C without a command", false, true, SIGINT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--screen", "320x240x24"};
        if (c.withCommand) {
            args.push_back("--");
            args.insert(args.end(), kWaitingClient.begin(), kWaitingClient.end());
        }
        BoardProcess board(args, {"DISPLAY="});
        const std::string display = board.display(false);
        ASSERT_EQ(display.rfind(":", 0), 0u) << board.err;
        if (c.withCommand) {
            // The command is up once it has a window on the board.
            Display *dpy = XOpenDisplay(display.c_str());
            ASSERT_NE(dpy, nullptr) << board.err;
            EXPECT_TRUE(waitFor([&] {
                Window root, parent, *children = nullptr;
                unsigned n = 0;
                XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
                if (children) XFree(children);
                return n > 0;
            }, 20000));
            XCloseDisplay(dpy);
        }
        if (c.toGroup) board.signalGroup(c.signal);
        else board.signalBoard(c.signal);
        EXPECT_EQ(board.waitForExit(15000), c.status) << board.err;
        EXPECT_EQ(board.err, "");
    }
}

// The cookie (16 bytes) of the first entry `xauth` lists in `file`.
std::string cookieIn(const std::string &file) {
    std::string listed;
    zeltest::runCommand({"xauth", "-f", file, "list"}, ":0", &listed);
    std::string hex = listed.substr(0, listed.find('\n'));
    hex = hex.substr(hex.rfind(' ') + 1);
    std::string cookie;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        cookie.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return cookie;
}

// A board with its own Xvfb that listens on TCP admits a TCP client only
// with the cookie it names on standard error.
TEST(BoardProcess, TcpClientsNeedTheCookieTheBoardNames) {
    BoardProcess board({"--screen", "320x240x24", "--tcp"}, {"DISPLAY="});
    const std::string display = board.display(false);
    ASSERT_EQ(display.rfind(":", 0), 0u) << board.err;
    const std::string said = "xauth merge ";
    ASSERT_TRUE(board.collect([&] { return board.err.find('\n') != std::string::npos; }, 10000));
    size_t at = board.err.find(said);
    ASSERT_NE(at, std::string::npos) << board.err;
    const std::string file = board.err.substr(at + said.size(),
                                              board.err.find('\n', at) - at - said.size());
    const std::string cookie = cookieIn(file);
    ASSERT_EQ(cookie.size(), 16u) << file;

    const std::string overTcp = "127.0.0.1" + display;
    setenv("XAUTHORITY", "/dev/null", 1);
    Display *without = XOpenDisplay(overTcp.c_str());
    EXPECT_EQ(without, nullptr);
    if (without) XCloseDisplay(without);
    char name[] = "MIT-MAGIC-COOKIE-1";
    XSetAuthorization(name, sizeof name - 1, const_cast<char *>(cookie.data()),
                      static_cast<int>(cookie.size()));
    Display *with = XOpenDisplay(overTcp.c_str());
    XSetAuthorization(nullptr, 0, nullptr, 0);
    unsetenv("XAUTHORITY");
    ASSERT_NE(with, nullptr);
    XSync(with, False);
    XCloseDisplay(with);
}

// A picture the board cannot paint is said, not left black.
TEST(BoardProcess, SaysWhyAWindowIsNotPainted) {
    zeltest::Xvfb xvfb("640x480x8");
    ASSERT_TRUE(xvfb.ok());
    BoardProcess board({"--upstream", xvfb.display()});
    const std::string display = board.display(false);
    ASSERT_EQ(display.rfind(":", 0), 0u) << board.err;
    Display *dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 48, 0, 0, 0);
    XMapWindow(dpy, w);
    XZelVideoLive(dpy, w, DefaultGC(dpy, DefaultScreen(dpy)), 0, 0, 0, 0, 64, 48);
    XSync(dpy, False);
    EXPECT_TRUE(board.collect([&] { return board.err.find("is not painted") != std::string::npos; },
                              10000))
        << board.err;
    EXPECT_NE(board.err.find("depth 8"), std::string::npos) << board.err;
    XCloseDisplay(dpy);
}

}  // namespace
