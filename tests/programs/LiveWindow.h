// What the live-input tests look at: liveshow's window on input 0 and the
// picture number it shows, sync_ok as a client asks for it, and how far
// the window follows a LiveSender.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BoardSession.h"
#include "LiveSender.h"

namespace zeltest {

// liveshow on the board, and the window it shows its input in.
struct LiveWindow {
    explicit LiveWindow(BoardSession &b, const std::vector<std::string> &args = {});
    // The picture number the window shows, -1 when it shows none.
    int number();
    // The red level of line y, in the middle of the window.
    int level(int y);
    bool black();

    BoardSession &board;
    ClientRun run;
    Window window = 0;
};

// sync_ok of input 0 as a client of the board asks for it.
class SignalQuery {
public:
    explicit SignalQuery(const std::string &display);
    ~SignalQuery();
    SignalQuery(const SignalQuery &) = delete;
    SignalQuery &operator=(const SignalQuery &) = delete;
    int syncOk();  // -1 when the board does not answer

private:
    Display *dpy_;
    Window w_ = 0;
};

// The window read again and again for `span`, beside what the sender had
// handed on at each look.
struct Followed {
    std::string fault;  // empty, or why the pictures are not the sender's in order
    std::vector<int64_t> lags;  // sorted: pictures the sender was ahead of the window
    int64_t first = -1, last = -1;  // the first and last picture number shown
    int64_t median() const { return lags.empty() ? -1 : lags[lags.size() / 2]; }
    int64_t p95() const { return lags.empty() ? -1 : lags[lags.size() * 95 / 100]; }
    int64_t most() const { return lags.empty() ? -1 : lags.back(); }
};
Followed follow(LiveWindow &shown, const LiveSender &sender, std::chrono::milliseconds span);

// The sender killed: sync_ok 0 within a second of it, the window black;
// started again: sync and its pictures back within 3 s, the board
// untouched (gtest failures otherwise).
void expectLostAndBack(BoardSession &board, LiveWindow &shown, LiveSender &sender);

}  // namespace zeltest
