// The real zelboard in front of an Xvfb: what the board keeps about the
// clients' drawables and GCs lasts as long as they do, one client cannot
// make it hold without bound, and its status stays small and answers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestServers.h"
#include "XZelVideo.h"

#include <X11/Xlibint.h>  // a GC's identifier, to name a freed one
#undef min
#undef max

namespace {

using nlohmann::json;
using zeltest::waitFor;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The X errors of every display of the test, in order.
std::vector<int> xErrors;
int recordError(Display *, XErrorEvent *e) {
    xErrors.push_back(e->error_code);
    return 0;
}

// Resident kilobytes of a process.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// Whether the status lists the drawable's record.
bool listed(const json &s, Window w) {
    for (const json &entry : s["windows"])
        if (entry["drawable"] == w) return true;
    return false;
}

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        char name[] = "/tmp/board-records-XXXXXX";
        dir = mkdtemp(name);
        board = std::make_unique<zeltest::Board>(xvfb.display(),
                                                 std::vector<std::string>{"--nvram", dir + "/nvram.json"});
        ASSERT_TRUE(board->ok());
        previousHandler = XSetErrorHandler(recordError);
        xErrors.clear();
        dpy = open();
    }
    void TearDown() override {
        for (Display *d : displays) XCloseDisplay(d);
        XSetErrorHandler(previousHandler);
    }
    Display *open() {
        Display *d = XOpenDisplay(board->display().c_str());
        EXPECT_NE(d, nullptr);
        if (d) displays.push_back(d);
        return d;
    }
    // The status document; it must come, and whole, within the deadline.
    json status() {
        std::string out;
        EXPECT_EQ(zeltest::runCommand({zeltest::zelboardPath(), "status", board->display()},
                                      board->display(), &out, 20000),
                  0);
        json s = json::parse(out, nullptr, false);
        EXPECT_FALSE(s.is_discarded()) << out.substr(0, 200);
        return s;
    }
    size_t drawables() { return status()["records"]["drawables"].get<size_t>(); }
    Window window(Display *d, Window parent = 0) {
        Window w = XCreateSimpleWindow(d, parent ? parent : DefaultRootWindow(d), 0, 0, 64, 48, 0, 0, 0);
        XMapWindow(d, w);
        XSync(d, False);
        return w;
    }
    // `count` pixmaps, each tagged (which the board records) or, when
    // `stills`, given a still but every tenth, and, when `free`, freed
    // again; the pixmaps kept when not.
    std::vector<Pixmap> namePixmaps(int count, bool free, bool stills = false) {
        std::vector<Pixmap> kept;
        Window root = DefaultRootWindow(dpy);
        for (int i = 0; i < count; ++i) {
            Pixmap p = XCreatePixmap(dpy, root, 4, 4, DefaultDepth(dpy, 0));
            if (stills && i % 10)
                XZelVideoStill(dpy, p, gc(), 0, 0, 0, 0, 4, 4);
            else
                XZelVideoTag(dpy, p, gc(), 5);
            if (free)
                XFreePixmap(dpy, p);
            else
                kept.push_back(p);
            if (i % 500 == 0) XFlush(dpy);
        }
        XSync(dpy, False);
        return kept;
    }
    GC gc() { return DefaultGC(dpy, DefaultScreen(dpy)); }

    zeltest::Xvfb xvfb{"640x480x24"};
    std::string dir;
    std::unique_ptr<zeltest::Board> board;
    std::vector<Display *> displays;
    Display *dpy = nullptr;
    XErrorHandler previousHandler = nullptr;
};

// Pixmaps named in board requests and freed leave nothing behind: the
// board's count of records comes back to where it was, it grows by far
// less than the records would take, and its status answers in full.
TEST_F(Records, FreedPixmapsLeaveNoRecords) {
    namePixmaps(2000, true);  // the allocator's pools warm
    const size_t before = drawables();
    const long residentBefore = residentKiB(board->pid());
    namePixmaps(20000, true);
    EXPECT_TRUE(xErrors.empty());
    const json s = status();
    EXPECT_EQ(s["records"]["drawables"].get<size_t>(), before);
    EXPECT_EQ(s["records"]["truncated"], false);
    const long grown = residentKiB(board->pid()) - residentBefore;
    // 20,000 records kept would be some 50 MB.  A sanitized board holds
    // what it frees in quarantine, so there only the count tells.
    if (!kSanitized) {
        EXPECT_LT(grown, 16 * 1024) << "resident grew by " << grown << " KiB";
    }
    RecordProperty("residentGrowthKiB", std::to_string(grown));
}

// A client that names far more pixmaps than its share (tags and stills)
// and frees none holds no more than its share; its live video is not
// what it loses,
// the status lists a bounded part and says so, and the client is still
// served.
TEST_F(Records, AClientAtItsShareKeepsBeingServed) {
    Window w = window(dpy);
    XZelVideoLive(dpy, w, gc(), 0, 0, 0, 0, 64, 48);
    XSync(dpy, False);
    std::vector<Pixmap> kept = namePixmaps(6000, false, true);
    EXPECT_TRUE(xErrors.empty());
    json s = status();
    const size_t held = s["records"]["drawables"].get<size_t>();
    EXPECT_LE(held, 4096u);
    EXPECT_GT(held, 4000u);
    EXPECT_EQ(s["records"]["truncated"], true);
    EXPECT_LE(s["windows"].size(), 256u);
    ASSERT_TRUE(listed(s, w)) << "the live window lost its record";
    const std::string mode = s["windows"][0]["mode"];
    EXPECT_EQ(mode, "live");
    // Served still: a new pixmap's tag, and a request with a reply.
    Pixmap newest = XCreatePixmap(dpy, w, 4, 4, DefaultDepth(dpy, 0));
    XZelVideoTag(dpy, newest, gc(), 5);
    zel_signal *signal = XZelQueryVideo(dpy, w, gc());
    EXPECT_NE(signal, nullptr);
    free(signal);
    EXPECT_TRUE(xErrors.empty());
    // Freeing them all gives every record back.
    for (Pixmap p : kept) XFreePixmap(dpy, p);
    XFreePixmap(dpy, newest);
    XSync(dpy, False);
    EXPECT_EQ(drawables(), 1u);
}

// A window's record goes when the window does: destroyed by the client
// that named it, by another client, or with its parent.
TEST_F(Records, DestroyedWindowsLeaveNoRecords) {
    Display *other = open();
    ASSERT_NE(other, nullptr);
    const size_t before = drawables();
    Window own = window(dpy);
    Window theirs = window(other);
    Window parent = window(dpy);
    Window child = window(dpy, parent);
    for (Window w : {own, theirs, child}) XZelVideoTag(dpy, w, gc(), 5);
    XSync(dpy, False);
    json s = status();
    for (Window w : {own, theirs, child}) EXPECT_TRUE(listed(s, w)) << w;

    XDestroyWindow(dpy, own);
    XSync(dpy, False);
    EXPECT_FALSE(listed(status(), own)) << "destroyed by the client that named it";

    XDestroyWindow(other, theirs);
    XSync(other, False);
    EXPECT_TRUE(waitFor([&] { return !listed(status(), theirs); }))
        << "destroyed by its own client";

    XDestroyWindow(dpy, parent);
    XSync(dpy, False);
    EXPECT_TRUE(waitFor([&] { return drawables() == before; })) << "destroyed with its parent";
    EXPECT_TRUE(xErrors.empty());
}

// A GC freed is no longer taken for one: a board request that names it
// gets BadGC, as the server would answer.
TEST_F(Records, AFreedGCIsRefused) {
    Window w = window(dpy);
    GC made = XCreateGC(dpy, w, 0, nullptr);
    XZelVideoTag(dpy, w, made, 5);
    XSync(dpy, False);
    ASSERT_TRUE(xErrors.empty());
    GContext id = XGContextFromGC(made);
    XFreeGC(dpy, made);
    // Xlib has no GC for the freed identifier any more: a request with it
    // written by hand.
    GC stale = XCreateGC(dpy, w, 0, nullptr);
    GContext kept = stale->gid;
    stale->gid = id;
    XZelVideoTag(dpy, w, stale, 5);
    XSync(dpy, False);
    stale->gid = kept;
    XFreeGC(dpy, stale);
    XSync(dpy, False);
    EXPECT_EQ(xErrors, std::vector<int>{BadGC});
}

}  // namespace
