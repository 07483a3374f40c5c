// A board emulator under Xvfb with one connection to it, and the windows
// and pixels that integration tests draw and read back on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "TestServers.h"

namespace zeltest {

// Xvfb with zelboard in front of it and one connection to the board,
// whose X errors are recorded rather than fatal.  dpy stays null when
// either server did not start.
class BoardOnXvfb {
public:
    // screen: Xvfb's "WIDTHxHEIGHTxDEPTH".
    explicit BoardOnXvfb(const std::string &screen);
    ~BoardOnXvfb();
    BoardOnXvfb(const BoardOnXvfb &) = delete;
    BoardOnXvfb &operator=(const BoardOnXvfb &) = delete;

    // The error codes of the X errors on any display of the process, in
    // order, since a test last cleared them.
    static std::vector<int> errorCodes;

    Xvfb xvfb;
    Board board;
    Display *dpy = nullptr;
};

// A test suite on one BoardOnXvfb, started before its first test (the
// slow part) and stopped after its last.  A suite calls startServers from
// its SetUpTestSuite and, in its SetUp, this SetUp first.
class BoardScreenTest : public ::testing::Test {
protected:
    static void startServers(const std::string &screen);
    static void TearDownTestSuite();
    // Fails fatally without a board; else takes its display into dpy and
    // clears the recorded errors.
    void SetUp() override;

    static BoardOnXvfb *servers;
    static std::vector<int> &errorCodes;  // BoardOnXvfb::errorCodes
    Display *dpy = nullptr;
};

// A w x h override-redirect window with a black background at (x, y) on
// the root, mapped with `map` and exposed before it returns.
Window exposedWindow(Display *dpy, int x, int y, int w, int h,
                     int (*map)(Display *, Window) = XMapWindow);

// Writes a w x h picture of 0x00RRGGBB pixels into a 24-bit drawable
// through gc and waits until the server has it.
void putPixels(Display *dpy, Drawable d, GC gc, const std::vector<uint32_t> &px, int w,
               int h);

// A screenshot of the w x h region at the drawable's origin, 0x00RRGGBB.
std::vector<uint32_t> pixelsOf(Display *dpy, Drawable d, int w, int h);

}  // namespace zeltest
