// A board emulator under its own Xvfb for program tests, with its request
// log and NVRAM in a temporary directory, and the means to look at what a
// client made of it: the board's status, its request log, and the pixels
// of a window read from the Xvfb directly (the board does not see it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include "TestServers.h"

namespace zeltest {

// While alive, BadWindow and BadDrawable on any display are counted
// instead of ending the process: top-level windows of other clients may
// be destroyed between the XQueryTree that listed them and the next call
// on them.  Other errors go to the handler that was installed before.
// The destructor syncs the display so that no error of the guarded calls
// reaches the previous handler late.
class VanishingWindows {
public:
    explicit VanishingWindows(Display *dpy) : dpy_(dpy) {
        errors_ = 0;
        previous_ = XSetErrorHandler(handler);
    }
    ~VanishingWindows() {
        XSync(dpy_, False);
        XSetErrorHandler(previous_);
    }
    VanishingWindows(const VanishingWindows &) = delete;
    VanishingWindows &operator=(const VanishingWindows &) = delete;

    // Errors swallowed since the last call.
    int take() {
        int n = errors_;
        errors_ = 0;
        return n;
    }

private:
    static int handler(Display *dpy, XErrorEvent *e) {
        if (e->error_code == BadWindow || e->error_code == BadDrawable) {
            ++errors_;
            return 0;
        }
        return previous_ ? previous_(dpy, e) : 0;
    }
    Display *dpy_;
    static inline int errors_ = 0;
    static inline XErrorHandler previous_ = nullptr;
};

// One extension request as the board logged it.
struct LoggedRequest {
    uint64_t sequence = 0;
    std::string name;
    std::vector<uint8_t> raw;  // the whole request, in the client's order

    int minor() const { return raw.size() > 1 ? raw[1] : -1; }
    // 16-bit signed field at byte offset `at` of the request.
    int field16(size_t at) const;
    uint32_t field32(size_t at) const;
    // The eight INT16 fields after the 12-byte header.
    std::vector<int> args() const;
};

// A client process whose standard output and error go to one file.
class ClientRun {
public:
    ClientRun(const std::vector<std::string> &argv, const std::string &display,
              const std::string &outputPath);
    bool running() { return proc_.running(); }
    int wait() { return proc_.wait(); }
    int lastStatus() const { return proc_.lastStatus(); }
    void stop() { proc_.stop(); }
    pid_t pid() const { return proc_.pid(); }
    std::string output() const;

private:
    ChildProcess proc_;
    std::string outputPath_;
};

class BoardSession {
public:
    explicit BoardSession(const std::vector<std::string> &boardArgs = {},
                          const std::string &nvramPath = "");
    ~BoardSession();
    // The board runs, offers its extension, and the Xvfb behind it is open.
    bool ok() const { return board_ && board_->ok() && answersVideo_ && upstream_ != nullptr; }

    const std::string &display() const { return board_->display(); }
    pid_t pid() const { return board_->pid(); }
    bool running() { return board_->running(); }
    Display *upstream() const { return upstream_; }
    const std::string &dir() const { return dir_; }
    const std::string &nvramPath() const { return nvram_; }

    nlohmann::json status() const;
    // The board still answers its control socket and takes connections
    // that find its extension.
    bool serving() const;
    std::vector<LoggedRequest> log() const;
    std::vector<LoggedRequest> logOf(int minor) const;

    // Starts a client on the board; its output goes to a file in dir().
    ClientRun start(const std::vector<std::string> &argv);

    // The first top-level window of the given WM_CLASS class that is
    // viewable, waiting at most timeoutMs; 0 when there is none.
    Window waitForTopLevel(const std::string &wmClass, int timeoutMs = 10000);
    // Waits until the board reports at least `frames` frames painted into
    // some window.  Returns the largest count seen.
    uint64_t waitForFrames(uint64_t frames, int timeoutMs = 10000);

    // Pixels of a window, 0xRRGGBB per pixel, read from the Xvfb.
    std::vector<uint32_t> capture(Window w, int *width = nullptr,
                                  int *height = nullptr);

private:
    std::string dir_, log_, nvram_;
    Xvfb xvfb_;
    std::unique_ptr<Board> board_;
    Display *upstream_ = nullptr;
    int runs_ = 0;
    bool answersVideo_ = false;
};

// Whether the display is the board's and not some other server's.
bool boardAnswersVideo(const std::string &display);

// The only child of a window (the widget's window under its shell).
Window firstChild(Display *dpy, Window parent);

// Largest framesPainted of the windows in a status document.
uint64_t framesPainted(const nlohmann::json &status);

}  // namespace zeltest
