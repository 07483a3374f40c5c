// overlaydemo on the board emulator, driven as a user drives it: its
// buttons and menu entries are pressed with xdotool through the board, and
// the video window's pixels are read from the Xvfb behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xutil.h>

#include "BoardSession.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::waitFor;
using Clock = std::chrono::steady_clock;

const std::string kOverlaydemo = OVERLAYDEMO_PATH;

// XQueryTree gives the children in stacking order, bottom first, and a null list for a window
// without any. They are copied out so that Xlib's list can be freed here. A failed query gives an
// empty vector, the same as no children.
std::vector<Window> children(Display *dpy, Window w) {
    Window root, parent, *list = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, w, &root, &parent, &list, &n)) {
        out.assign(list, list + n);
        if (list)
            XFree(list);
    }
    return out;
}

// The children of a window in reading order: top to bottom, then left to
// right (the toolkit creates windows in an order of its own).
std::vector<Window> laidOut(Display *dpy, Window w) {
    // The key is (y, x), so the sort goes by row first and by column only among windows with
    // exactly equal y. Windows at (40, 10), (5, 10) and (5, 30), written as x, y, come out as (5,
    // 10), (40, 10), (5, 30).
    std::vector<std::pair<std::pair<int, int>, Window>> placed;
    for (Window c : children(dpy, w)) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy, c, &a);
        placed.push_back({{a.y, a.x}, c});
    }
    std::sort(placed.begin(), placed.end());
    std::vector<Window> out;
    for (const auto &p : placed)
        out.push_back(p.second);
    return out;
}

// A viewable top-level window whose name is `name`, or 0.
Window topLevelNamed(Display *dpy, const std::string &name) {
    zeltest::VanishingWindows guard(dpy);  // other windows come and go meanwhile
    for (Window w : children(dpy, DefaultRootWindow(dpy))) {
        char *found = nullptr;
        XWindowAttributes a;
        // The comparison has to be finished before the name is freed below. A window without a
        // name leaves `found` null and never matches.
        bool match = XFetchName(dpy, w, &found) && found && name == found;
        if (found)
            XFree(found);
        // A popup that was taken down can keep its window and its name, so the name alone does not
        // prove that it is up.
        if (match && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable)
            return w;
    }
    return 0;
}

// The override-redirect window that is viewable (the open menu), or 0.
Window openMenu(Display *dpy) {
    zeltest::VanishingWindows guard(dpy);
    for (Window w : children(dpy, DefaultRootWindow(dpy))) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, w, &a) && a.override_redirect &&
            a.map_state == IsViewable)
            return w;
    }
    return 0;
}

// Width and height are those of the window without its border, and x, y is the corner inside the
// border, so the middle of a Box lies within the window.
struct Box {
    int x, y, w, h;  // on the screen
};
Box screenBox(Display *dpy, Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    int x = 0, y = 0;
    Window child;
    // The position in the attributes is relative to the parent window. Translating the window's
    // own origin to the root gives screen coordinates, which the pointer commands need.
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

// The program as the user sees it: the main window's video and buttons.
class Overlaydemo {
public:
    // Starts the program and finds its windows by their place in the tree, as the widgets' windows
    // are not looked up by name. On an unexpected tree it returns early with video_ still 0, so
    // ok() is false. Tests must check ok() before press(), which indexes buttons_ without a check.
    Overlaydemo(BoardSession &board, const std::vector<std::string> &args = {})
        : board_(board), run_(start(board, args)) {
        Display *dpy = board.upstream();
        Window top = board.waitForTopLevel("XVideo");
        if (!top)
            return;
        // shell -> form -> (video, control below it); control -> the six
        // buttons in a row.
        auto form = children(dpy, top);
        if (form.size() != 1)
            return;
        auto inForm = laidOut(dpy, form[0]);
        if (inForm.size() != 2)
            return;
        buttons_ = laidOut(dpy, inForm[1]);
        video_ = inForm[0];
    }
    bool ok() const { return video_ != 0 && buttons_.size() == 6; }
    Window video() const { return video_; }
    ClientRun &run() { return run_; }

    // The values are indexes into buttons_, which laidOut sorted by position, so this order must
    // stay that of the buttons on the screen, from DrawLine at 0 to Quit at 5.
    enum Button { DrawLine, DrawBox, DrawText, SpecialFX, DrawingColor, Quit };

    void press(Button b) { click(screenBox(board_.upstream(), buttons_[size_t(b)])); }

    // Chooses entry `index` (0 RED ... 4 VIDEO IN 2) of the Drawing Color
    // menu: press on the menu button, release on the entry.
    bool chooseColour(int index) {
        Box button = screenBox(board_.upstream(), buttons_[DrawingColor]);
        // The button stays down after this xdotool run ends. The menu has to be found and measured
        // while it is held, and only a later run releases it.
        xdotool("mousemove " + centre(button) + " mousedown 1");
        Window menu = 0;
        if (!waitFor([&] { return (menu = openMenu(board_.upstream())) != 0; }, 5000)) {
            // Without this release the button would stay pressed on the display and spoil every
            // later click.
            xdotool("mouseup 1");
            return false;
        }
        Box m = screenBox(board_.upstream(), menu);
        // The menu is taken as five entries of equal height, and this is the middle of one of
        // them. In a menu 100 pixels high, entry 0 is met at 10 and entry 4 at 90. Multiplying
        // before dividing keeps the integer rounding small.
        int y = m.y + m.h * (2 * index + 1) / 10;
        // The pause lets the program follow the pointer to the entry before the release chooses
        // it.
        xdotool("mousemove " + std::to_string(m.x + m.w / 2) + " " + std::to_string(y) +
                " sleep 0.2 mouseup 1");
        // True means that the menu closed after the release, not that the program took the
        // intended entry. Callers have to see that from the picture.
        return waitFor([&] { return openMenu(board_.upstream()) == 0; }, 5000);
    }

    // Presses effect `index` (0 Clear Screen ... 6 Slider) in the
    // transitions window, opening it first when it is not up.
    bool effect(int index) {
        Window popup = openEffects();
        if (!popup)
            return false;
        // shell -> pane -> (upper, lower); upper -> exclusives -> buttons.
        auto pane = children(board_.upstream(), popup);
        // A missing level gives an empty vector instead of an index out of range, and the
        // emptiness is passed down to the check for seven buttons, which then fails.
        auto areas = pane.empty() ? std::vector<Window>() : laidOut(board_.upstream(), pane[0]);
        auto column = areas.empty() ? std::vector<Window>()
                                    : children(board_.upstream(), areas[0]);
        auto effects = column.empty() ? std::vector<Window>()
                                      : laidOut(board_.upstream(), column[0]);
        if (effects.size() != 7)
            return false;
        click(screenBox(board_.upstream(), effects[size_t(index)]));
        return true;
    }

    // Types into the delay field and confirms with Return.
    bool typeDelay(const std::string &text) {
        Window popup = openEffects();
        if (!popup)
            return false;
        auto pane = children(board_.upstream(), popup);
        auto areas = pane.empty() ? std::vector<Window>() : laidOut(board_.upstream(), pane[0]);
        // The lower area holds the caption, whose inner window has two children in reading order.
        // The second of them is the text field.
        if (areas.size() != 2)
            return false;
        auto caption = children(board_.upstream(), areas[1]);
        auto inCaption = caption.empty() ? std::vector<Window>()
                                         : laidOut(board_.upstream(), caption[0]);
        if (inCaption.size() != 2)
            return false;
        Box field = screenBox(board_.upstream(), inCaption[1]);
        // Pointer in the field (focus follows it), clear, type, confirm.
        xdotool("mousemove " + centre(field) + " click 1 sleep 0.1 key End " +
                "BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace " +
                "type --delay 20 " + text);
        // This is a run of its own because xdotool's `type` takes all the words after it as text.
        // Chained to the line above, "key Return" would be typed into the field.
        xdotool("key Return");
        return true;
    }

    // Blocks until xdotool has ended, so successive calls act in order. The commands go through a
    // shell as they stand, so arguments must be plain words. A failure is recorded, but the test
    // goes on.
    static void xdotool(const std::string &commands, const std::string &display) {
        std::string line = "DISPLAY=" + display + " xdotool " + commands + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
    }
    void xdotool(const std::string &commands) { xdotool(commands, board_.display()); }

private:
    // Static, as it runs in the constructor's initializer list before the other members exist.
    static ClientRun start(BoardSession &board, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kOverlaydemo};
        argv.insert(argv.end(), args.begin(), args.end());
        return board.start(argv);
    }
    static std::string centre(const Box &b) {
        return std::to_string(b.x + b.w / 2) + " " + std::to_string(b.y + b.h / 2);
    }
    void click(const Box &b) { xdotool("mousemove " + centre(b) + " click 1"); }
    // Returns the transitions window, pressing the button only when the window is not up yet.
    // After five seconds without it the result is 0, which both callers turn into false.
    Window openEffects() {
        Window popup = topLevelNamed(board_.upstream(), "SPECIAL F/X");
        if (popup)
            return popup;
        press(SpecialFX);
        waitFor([&] { return (popup = topLevelNamed(board_.upstream(), "SPECIAL F/X")) != 0; },
                5000);
        return popup;
    }

    // Only a reference is kept, so the board must outlive this object. The tests declare the board
    // first, and it is therefore destroyed last.
    BoardSession &board_;
    ClientRun run_;
    std::vector<Window> buttons_;
    Window video_ = 0;
};

// Pixels lie row by row, so (82, 82) in a picture 640 wide is element 82 * 640 + 82 = 52562.
// Nothing checks the range: x must be below width and y within the capture.
uint32_t at(const std::vector<uint32_t> &pixels, int width, int x, int y) {
    return pixels[size_t(y) * size_t(width) + size_t(x)];
}

// Reads the pixel as 0xRRGGBB. The limits leave room for small changes of colour: 0xff0000 passes,
// while 0xe0e020 fails because its green is 224.
bool reddish(uint32_t p) {
    return ((p >> 16) & 255) > 200 && ((p >> 8) & 255) < 60 && (p & 255) < 60;
}

// Whether the board composes graphics with video: it then reports, for a
// window with video and tagged drawing, the inputs the window shows.
bool boardComposes(const BoardSession &board) {
    nlohmann::json status = board.status();
    if (!status.contains("windows"))
        return false;
    for (const auto &w : status["windows"])
        if (w.contains("layers"))
            return true;
    return false;
}

// A solid picture for an input, as a PPM file.
std::string solidPicture(const std::string &dir, const std::string &name, uint32_t rgb) {
    std::string path = dir + "/" + name + ".ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n64 48\n255\n";
    for (int i = 0; i < 64 * 48; i++) {
        // Each cast keeps the low eight bits of the shifted value, so 0x2040c0 is written as the
        // bytes 20, 40, c0, in the order red, green, blue that PPM wants.
        char p[3] = {char(rgb >> 16), char(rgb >> 8), char(rgb)};
        out.write(p, 3);
    }
    return path;
}

// A board with both inputs wired NTSC composite, as the video widget
// selects them (the first signal and format of the first input).
std::string twoInputBoard(const std::string &dir) {
    std::string path = dir + "/board.json";
    std::ofstream out(path);
    out << R"({ "hardware": 9, "channels": [
  { "channel": 1, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] },
  { "channel": 2, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] },
  { "channel": 32, "output": true, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] } ],
  "sources": [ { "channel": 1, "standard": 2, "format": 2, "pattern": "bars" },
               { "channel": 2, "standard": 2, "format": 2, "pattern": "bars" } ] })";
    // The stream is closed as the function returns, so the file is complete before a board is
    // started with it.
    return path;
}

// Gives each test a directory of its own. The boards are locals of the test bodies, so they are
// gone before TearDown removes the files they were given.
class OverlaydemoOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zel-overlay-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why the template is a writable
        // array. If it fails, dir stays empty and the test body does not run.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// ---------------------------------------------------------------- start-up

struct StartCase {
    // `name` becomes part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char *name;
    std::vector<std::string> args;
    bool live;
};

class StartsAs : public OverlaydemoOnBoard, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartsAs, LiveOrFrozenAsTheOptionsSay) {
    const StartCase &c = GetParam();
    BoardSession board;
    ASSERT_TRUE(board.ok());
    Overlaydemo demo(board, c.args);
    ASSERT_TRUE(demo.ok()) << demo.run().output();
    ASSERT_TRUE(waitFor([&] {
        return !board.logOf(c.live ? X_ZelVideoLive : X_ZelVideoStill).empty();
    })) << "no picture request";
    // This checks both directions: a live start has made a live request, and a still start has
    // made none besides its still request.
    EXPECT_EQ(board.logOf(X_ZelVideoLive).empty(), !c.live);

    int width = 0, height = 0;
    auto first = board.capture(demo.video(), &width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    if (c.live) {
        EXPECT_TRUE(waitFor([&] { return board.capture(demo.video()) != first; }))
            << "the picture does not move";
    } else {
        // The frozen frame is a picture, and it stays.
        ASSERT_TRUE(waitFor([&] {
            // `first` is captured anew on each try, because an early capture may precede the
            // picture. More than eight different colours rule out a blank window, and the capture
            // that passes is the reference for the comparison below.
            first = board.capture(demo.video());
            return std::set<uint32_t>(first.begin(), first.end()).size() > 8;
        })) << "no frozen picture";
        // The count so far plus five lets the signal run on for several frames, so that a picture
        // still following it would have changed.
        board.waitForFrames(board.waitForFrames(0) + 5, 2000);
        EXPECT_EQ(board.capture(demo.video()), first) << "the frozen picture moves";
    }
    EXPECT_TRUE(demo.run().running()) << demo.run().output();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartsAs,
                         ::testing::Values(StartCase{"Default", {}, true},
                                           StartCase{"Live", {"-live"}, true},
                                           StartCase{"Still", {"-still"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OverlaydemoOnBoard, QuitSaysByeAndEndsWith0) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    Overlaydemo demo(board);
    ASSERT_TRUE(demo.ok()) << demo.run().output();
    demo.press(Overlaydemo::Quit);
    ASSERT_TRUE(waitFor([&] { return !demo.run().running(); }));
    EXPECT_EQ(demo.run().lastStatus(), 0);
    EXPECT_NE(demo.run().output().find("bye \n"), std::string::npos) << demo.run().output();
}

TEST_F(OverlaydemoOnBoard, ABoardWithoutInputsEndsWithAMessage) {
    std::string path = dir + "/board.json";
    // The stream is a temporary that closes at the end of this statement, before the board reads
    // the file. The only channel listed is an output.
    std::ofstream(path) << R"({ "hardware": 9, "channels": [
  { "channel": 32, "output": true, "formats": [2], "types": [9],
    "signals": [ { "standard": 2, "width": 640, "height": 525, "blank": 45 } ] } ],
  "sources": [] })";
    BoardSession board({"--board", path});
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kOverlaydemo});
    ASSERT_TRUE(waitFor([&] { return !run.running(); }));
    // An exit status keeps eight bits, so a program that ends with -1 is seen as 255.
    EXPECT_EQ(run.lastStatus(), 255);
    EXPECT_NE(run.output().find("overlaydemo: the video board lists no input"),
              std::string::npos)
        << run.output();
}

// ------------------------------------------------------- the step delay

struct DelayCase {
    const char *name;
    std::string typed;
    // The typed number counts microseconds. 250000 gives 8 * 0.25 = 2.0 s and 300000 gives 2.4 s,
    // each with a lower bound 0.1 s below. A field that kept all of 3000009 would take 24 s and
    // miss the upper bound. For "abc", 1.5 s allows less than 0.19 s a step.
    double atLeast, below;  // seconds a Checkers run takes (8 waits)
};

class DelayField : public OverlaydemoOnBoard,
                   public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayField, SetsTheWaitOfEachTransitionStep) {
    const DelayCase &c = GetParam();
    BoardSession board;
    ASSERT_TRUE(board.ok());
    Overlaydemo demo(board);
    ASSERT_TRUE(demo.ok()) << demo.run().output();
    ASSERT_TRUE(demo.typeDelay(c.typed));
    // Checkers blocks the program for its 8 waits; quit is handled after.
    auto start = Clock::now();
    // typeDelay has already opened the transitions window, so the measured time does not include
    // waiting for it. It does include the xdotool clicks and the program's exit, which the upper
    // bounds must leave room for.
    ASSERT_TRUE(demo.effect(5));
    demo.press(Overlaydemo::Quit);
    ASSERT_TRUE(waitFor([&] { return !demo.run().running(); }, 20000));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayField,
    ::testing::Values(DelayCase{"QuarterSecond", "250000", 1.9, 10.0},
                      // six characters at most: 3000009 is 300000
                      DelayCase{"SixCharacters", "3000009", 2.3, 10.0},
                      DelayCase{"NotANumber", "abc", 0.0, 1.5}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------- graphics over video (composing)

TEST_F(OverlaydemoOnBoard, ARedBoxStaysRedWhileTheVideoAroundItMoves) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    Overlaydemo demo(board);
    ASSERT_TRUE(demo.ok()) << demo.run().output();
    ASSERT_GE(board.waitForFrames(2), 2u);
    demo.press(Overlaydemo::DrawBox);  // red, 64 x 64 at (50, 50)
    ASSERT_TRUE(waitFor([&] { return !board.logOf(X_ZelVideoTag).empty(); }));
    ASSERT_TRUE(waitFor([&] { return boardComposes(board); }, 3000))
        << "the board does not compose the drawing with the video (no \"layers\" in its status)";

    int width = 0;
    std::vector<uint32_t> before;
    ASSERT_TRUE(waitFor([&] {
        // The box covers 50 to 113 both ways, so (82, 82) is its middle. `before` ends as a
        // capture with the box already drawn, and the later comparison therefore sees the video's
        // changes, not the drawing's.
        before = board.capture(demo.video(), &width);
        return reddish(at(before, width, 82, 82));
    })) << "the box is not red";
    uint64_t frames = board.waitForFrames(0);
    board.waitForFrames(frames + 10);
    auto after = board.capture(demo.video());
    // The first and last points lie one pixel inside opposite corners of the box, so a box that is
    // only partly kept is noticed too.
    for (auto [x, y] : {std::pair{51, 51}, {82, 82}, {112, 112}})
        EXPECT_TRUE(reddish(at(after, width, x, y))) << x << "," << y;
    // Around the box the video moved (the frame counter and the block).
    bool moved = false;
    // Every second pixel in each direction is enough to find movement. The excluded square, 48 to
    // 116, is slightly larger than the box, so its edges cannot count as moving video.
    for (int y = 0; y < 480 && !moved; y += 2)
        for (int x = 0; x < 640 && !moved; x += 2)
            if ((x < 48 || x > 116 || y < 48 || y > 116) &&
                at(before, width, x, y) != at(after, width, x, y))
                moved = true;
    EXPECT_TRUE(moved) << "the video around the box does not move";
}

TEST_F(OverlaydemoOnBoard, VideoIn2ThenWipeDownShowsInput2) {
    std::string board1 = twoInputBoard(dir);
    // The two inputs get plain colours far apart, so a few pixels tell which one is shown. The
    // picture given as --input0 is the one the messages below call input 1.
    BoardSession board({"--board", board1, "--input0", solidPicture(dir, "blue", 0x2040c0),
                        "--input1", solidPicture(dir, "yellow", 0xe0e020)});
    ASSERT_TRUE(board.ok());
    Overlaydemo demo(board);
    ASSERT_TRUE(demo.ok()) << demo.run().output();
    ASSERT_GE(board.waitForFrames(2), 2u);
    int width = 0;
    auto close = [](uint32_t p, uint32_t q) {
        // Compares red, green and blue separately and allows each to be off by 24. The two
        // pictures differ by 192, 160 and 160, so neither can pass for the other. The casts to int
        // matter, as an unsigned difference would wrap around instead of going negative.
        for (int shift : {0, 8, 16})
            if (std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)) > 24)
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor([&] {
        auto p = board.capture(demo.video(), &width);
        return close(at(p, width, 320, 240), 0x2040c0);
    })) << "input 1 is not shown";

    // The colour is chosen before the effect, as the wipe is to draw with it. Entry 4 makes the
    // drawing show the second input instead of a plain colour.
    ASSERT_TRUE(demo.chooseColour(4)) << "the Drawing Color menu did not open";
    ASSERT_TRUE(demo.effect(1));  // Wipe Down
    ASSERT_TRUE(waitFor([&] { return boardComposes(board); }, 3000))
        << "the board does not compose the drawing with the video (no \"layers\" in its status)";
    ASSERT_TRUE(waitFor([&] {
        auto p = board.capture(demo.video(), &width);
        // The points lie near the top left, in the middle and near the bottom right, and all must
        // match in one capture. A wipe that is only partly done therefore does not pass, and the
        // wait goes on.
        for (auto [x, y] : {std::pair{5, 5}, {320, 240}, {600, 470}})
            if (!close(at(p, width, x, y), 0xe0e020))
                return false;
        return true;
    }, 15000)) << "the wiped area does not show input 2";
}

}  // namespace
