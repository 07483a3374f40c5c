// Many clients asking the board for heavy work at once (4096 x 4096 scaled
// copies and compressed gets), the board started under an address-space
// limit: every client gets its answer, the board grows no further than its
// work budget allows and goes on serving; a request larger than the whole
// budget is refused with BadAlloc; and clients that leave while their
// request is being checked leave no state behind.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ForkedClients.h"
#include "TestServers.h"
#include "XZelCompress.h"
#include "XZelVideo.h"

namespace {

using namespace zeltest::forked;

// A board built with a sanitizer (the whole tree is) reserves terabytes of
// address space for its shadow memory and holds freed memory in
// quarantine: it can run under no address-space limit, and its resident
// size is not its own.  There the limit is left off, and said so.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kSide = 4096;
constexpr long kMiB = 1L << 20;

// A field of /proc/PID/status in kB; -1 when the process is gone.
long statusKb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

int lastError = 0;
int recordError(Display *, XErrorEvent *e) {
    lastError = e->error_code;
    return 0;
}

// The heavy requests, each over the whole of a kSide square pixmap; a put
// first gets (before it is told to go) the picture it puts back 1:1, and a
// scaled put scales a 64 x 64 picture up to the side.
enum class Heavy { ScaleCopy, CompressedGet, CompressedPut, ScaledPut };

const char *nameOf(Heavy kind) {
    switch (kind) {
    case Heavy::ScaleCopy: return "scaled copy";
    case Heavy::CompressedGet: return "compressed get";
    case Heavy::CompressedPut: return "compressed put";
    case Heavy::ScaledPut: return "scaled compressed put";
    }
    return "";
}

// The picture a put puts: got from the board before the put is asked for.
XZelCImage *picture = nullptr;

void preparePut(Display *d, Heavy kind, Pixmap source, int side) {
    if (kind != Heavy::CompressedPut && kind != Heavy::ScaledPut) return;
    const unsigned from = kind == Heavy::ScaledPut ? 64 : unsigned(side);
    picture = XZelGetCImage(d, source, DefaultGC(d, DefaultScreen(d)), 0, 0, from, from, from,
                            from);
}

// Sends one request of `kind` from `source` (to `dest` for a copy) of side
// `side`, waits for its answer and returns the X error code, 0 for success.
int ask(Display *d, Heavy kind, Pixmap source, Pixmap dest, int side) {
    lastError = 0;
    GC gc = DefaultGC(d, DefaultScreen(d));
    if (kind == Heavy::ScaleCopy) {
        XZelScaleCopyArea(d, source, dest, gc, 0, 0, side, side, 0, 0, side, side);
    } else if (kind == Heavy::CompressedPut || kind == Heavy::ScaledPut) {
        if (!picture) return -1;
        XZelPutCImage(d, dest, gc, picture, 0, 0, unsigned(picture->width),
                      unsigned(picture->height), 0, 0, unsigned(side), unsigned(side),
                      kind == Heavy::ScaledPut);
    } else {
        XZelCImage *image = XZelGetCImage(d, source, gc, 0, 0, unsigned(side), unsigned(side),
                                          unsigned(side), unsigned(side));
        // Xlib gives a BadAlloc to a request with a reply to no handler:
        // the call just fails.
        if (!image && !lastError) lastError = BadAlloc;
        XZelDestroyCImage(image);
    }
    XSync(d, False);
    return lastError;
}

// Makes two pixmaps of the given side and reports "pixmaps SOURCE DEST";
// then stays connected, keeping them, until killed.
Forked::Body pixmapOwner(const std::string &display, int side) {
    return [=](int out, int) {
        Display *d = XOpenDisplay(display.c_str());
        if (!d) _exit(2);
        Window root = DefaultRootWindow(d);
        Pixmap source = XCreatePixmap(d, root, unsigned(side), unsigned(side), 24);
        Pixmap dest = XCreatePixmap(d, root, unsigned(side), unsigned(side), 24);
        GC gc = XCreateGC(d, source, 0, nullptr);
        XSetForeground(d, gc, 0x336699);
        XFillRectangle(d, source, gc, 0, 0, unsigned(side), unsigned(side));
        XSync(d, False);
        say(out, "pixmaps", {long(source), long(dest)});
        for (;;) pause();
    };
}

// Waits for the parent's go, asks once and reports "answer CODE".
Forked::Body asker(const std::string &display, Heavy kind, Pixmap source, Pixmap dest, int side) {
    return [=](int out, int in) {
        Display *d = XOpenDisplay(display.c_str());
        if (!d) _exit(2);
        XSetErrorHandler(recordError);
        preparePut(d, kind, source, side);
        XSync(d, False);
        say(out, "ready");
        awaitGo(in);
        say(out, "answer", {long(ask(d, kind, source, dest, side))});
        XCloseDisplay(d);
    };
}

class HeavyWorkTest : public ::testing::Test {
protected:
    void TearDown() override {
        children.clear();
        board.stop();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Starts the board with a work budget of budgetMiB, under an
    // address-space limit of asMiB when that is not 0.
    void startBoard(long budgetMiB, long asMiB, const std::vector<std::string> &env = {}) {
        ASSERT_TRUE(xvfb.ok());
        char name[] = "/tmp/board-heavy-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        std::vector<std::string> argv;
        if (asMiB && !kSanitized) argv = {"prlimit", "--as=" + std::to_string(asMiB * kMiB), "--"};
        if (asMiB && kSanitized)
            std::printf("sanitized tree: the board runs without its address-space limit "
                        "(a sanitizer cannot run under one)\n");
        for (const std::string &a :
             {zeltest::zelboardPath(), std::string("--upstream"), xvfb.display(),
              std::string("--nvram"), dir + "/nvram.json", std::string("--work-budget"),
              std::to_string(budgetMiB)})
            argv.push_back(a);
        int fd = -1;
        ASSERT_TRUE(board.start(argv, env, &fd));
        zeltest::readLine(fd, display, 20000);
        close(fd);
        ASSERT_FALSE(display.empty()) << "the board did not start";
    }

    Forked &child(const Forked::Body &body) {
        children.push_back(std::make_unique<Forked>(body));
        EXPECT_TRUE(children.back()->ok());
        return *children.back();
    }

    // A source and a destination pixmap of the given side, owned by a
    // client that stays.
    std::pair<Pixmap, Pixmap> pixmaps(int side) {
        auto e = child(pixmapOwner(display, side)).expect("pixmaps", 20000);
        if (!e) return {0, 0};
        return {Pixmap(e->values.at(0)), Pixmap(e->values.at(1))};
    }

    // The answer of one new client's request, -2 when none came in time.
    int askOnce(Heavy kind, Pixmap source, Pixmap dest, int side) {
        Forked &c = child(asker(display, kind, source, dest, side));
        if (!c.expect("ready", 20000)) return -2;
        c.go();
        auto e = c.expect("answer", 120000);
        return e ? int(e->values.at(0)) : -2;
    }

    zeltest::Xvfb xvfb{"1280x1024x24"};
    zeltest::ChildProcess board;
    std::string display, dir;
    std::vector<std::unique_ptr<Forked>> children;
};

// 16 clients at once, each asking for the whole of a 4096 x 4096 pixmap,
// with a budget that holds one such request at a time (256 MiB), and an
// address space that holds far fewer than 16.
TEST_F(HeavyWorkTest, ManyClientsAtOnceAreServedWithinTheBudget) {
    constexpr int kClients = 16;
    constexpr long kBudgetMiB = 256;
    constexpr long kMarginMiB = 160;  // the board's own pages, the pool's spare buffers
    for (Heavy kind : {Heavy::ScaleCopy, Heavy::CompressedGet, Heavy::CompressedPut}) {
        SCOPED_TRACE(nameOf(kind));
        children.clear();
        board.stop();
        ASSERT_NO_FATAL_FAILURE(startBoard(kBudgetMiB, 900));
        auto [source, dest] = pixmaps(kSide);
        ASSERT_NE(source, 0u);
        // Puts into a drawable the board knows start decoding as they come.
        if (kind == Heavy::CompressedPut) {
            EXPECT_EQ(askOnce(Heavy::ScaledPut, source, dest, 64), 0);
        }
        std::vector<Forked *> askers;
        for (int i = 0; i < kClients; ++i) {
            askers.push_back(&child(asker(display, kind, source, dest, kSide)));
            ASSERT_TRUE(askers.back()->expect("ready", 20000));
        }
        for (Forked *a : askers) a->go();
        int served = 0, refused = 0;
        for (Forked *a : askers) {
            auto e = a->expect("answer", 180000);
            ASSERT_TRUE(e) << "a client got no answer";
            long code = e->values.at(0);
            EXPECT_TRUE(code == 0 || code == BadAlloc) << "answer " << code;
            (code == 0 ? served : refused)++;
        }
        // Each request fits the budget alone: all are served, in turn.
        EXPECT_EQ(served, kClients);
        ASSERT_TRUE(board.running()) << "the board is gone";
        long peakMiB = statusKb(board.pid(), "VmHWM") / 1024;
        std::printf("%s: %d served, %d refused, peak RSS %ld MiB\n", nameOf(kind), served,
                    refused, peakMiB);
        if (!kSanitized) {
            EXPECT_LE(peakMiB, kBudgetMiB + kMarginMiB);
        }
        // It serves a new client, and holds none of the budget any more.
        EXPECT_EQ(askOnce(kind, source, dest, 64), 0);
        auto status = queryStatus(display, 5000);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["budget"]["in_use"], 0);
        EXPECT_EQ((*status)["budget"]["waiting"], 0);
    }
}

// A budget larger than the address space: allocations fail, and each
// failure costs its request, never the board.
TEST_F(HeavyWorkTest, FailedAllocationsCostTheirRequestsOnly) {
    constexpr int kClients = 16;
    if (kSanitized)
        GTEST_SKIP() << "sanitized tree: a sanitized board cannot run under an address-space "
                        "limit, which this test is about";
    ASSERT_NO_FATAL_FAILURE(startBoard(16384, 900));
    auto [source, dest] = pixmaps(kSide);
    ASSERT_NE(source, 0u);
    std::vector<Forked *> askers;
    for (int i = 0; i < kClients; ++i) {
        askers.push_back(&child(asker(display, Heavy::ScaleCopy, source, dest, kSide)));
        ASSERT_TRUE(askers.back()->expect("ready", 20000));
    }
    for (Forked *a : askers) a->go();
    int served = 0;
    for (Forked *a : askers) {
        auto e = a->expect("answer", 180000);
        ASSERT_TRUE(e) << "a client got no answer";
        long code = e->values.at(0);
        // A copy whose buffers could not be had fails as the board's
        // copies fail; one whose work threw is BadImplementation.
        EXPECT_TRUE(code == 0 || code == BadAlloc || code == BadMatch ||
                    code == BadImplementation)
            << "answer " << code;
        served += code == 0;
    }
    std::printf("%d of %d served\n", served, kClients);
    ASSERT_TRUE(board.running()) << "the board is gone";
    EXPECT_EQ(askOnce(Heavy::ScaleCopy, source, dest, 64), 0);
}

// A request larger than the whole budget can never run: BadAlloc at once,
// and the board serves what fits.
TEST_F(HeavyWorkTest, RequestLargerThanTheBudgetIsBadAlloc) {
    ASSERT_NO_FATAL_FAILURE(startBoard(64, 0));
    auto [source, dest] = pixmaps(kSide);
    ASSERT_NE(source, 0u);
    for (Heavy kind : {Heavy::ScaleCopy, Heavy::CompressedGet, Heavy::ScaledPut}) {
        SCOPED_TRACE(nameOf(kind));
        EXPECT_EQ(askOnce(kind, source, dest, kSide), BadAlloc);
        EXPECT_EQ(askOnce(kind, source, dest, 1024), 0);
    }
    EXPECT_TRUE(board.running());
}

// The callbacks of the board's own requests fail (through the board's test
// seam, for the first replies on its connection): each failure costs its
// request only.  The clients waiting get an error, none waits for ever, and
// the board serves the same requests once the failures are over.
TEST_F(HeavyWorkTest, AnAnswerWhoseCallbackThrowsCostsItsRequestOnly) {
    constexpr int kFailures = 6;
    ASSERT_NO_FATAL_FAILURE(
        startBoard(512, 0, {"ZELBOARD_TEST_THROWING_ANSWERS=" + std::to_string(kFailures)}));
    auto [source, dest] = pixmaps(256);
    ASSERT_NE(source, 0u);
    // The first request's replies are the first to fail.
    int code = askOnce(Heavy::ScaleCopy, source, dest, 256);
    EXPECT_NE(code, -2) << "no answer";
    EXPECT_NE(code, 0) << "the failed answers did not reach this request";
    // Requests fail until the failures are used up; then both kinds are
    // served again.
    int failed = 0;
    for (Heavy kind : {Heavy::ScaleCopy, Heavy::CompressedGet})
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, kFailures + 1) << nameOf(kind) << " never served";
            int code = askOnce(kind, source, dest, 256);
            ASSERT_NE(code, -2) << "no answer";
            if (code == 0) break;
            ++failed;
        }
    std::printf("%d more requests failed before both were served\n", failed);
    EXPECT_TRUE(board.running());
}

// Clients that send a request the board checks with the server, and
// leave before the check is answered, leave no state of theirs.
TEST_F(HeavyWorkTest, ClientsGoneDuringTheirCheckLeaveNoState) {
    constexpr int kClients = 100;
    ASSERT_NO_FATAL_FAILURE(startBoard(512, 0));
    auto selectAndLeave = [this](bool stay) {
        return [this, stay](int out, int) {
            Display *d = XOpenDisplay(display.c_str());
            if (!d) _exit(2);
            // A fresh pixmap is proven on the server before the selection.
            Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), 8, 8, 24);
            XZelVideoInputSelect(d, p, DefaultGC(d, DefaultScreen(d)), 1, 2, 2, 0);
            if (!stay) {
                XFlush(d);
                _exit(0);  // the connection closes with the request in flight
            }
            XSync(d, False);
            say(out, "selected");
            for (;;) pause();
        };
    };
    for (int i = 0; i < kClients; ++i) child(selectAndLeave(false));
    for (auto &c : children) EXPECT_TRUE(c->ended(20000));
    // The last client's check goes to the server after all of theirs: once
    // it is answered, theirs are too.
    Forked &last = child(selectAndLeave(true));
    ASSERT_TRUE(last.expect("selected", 20000));
    auto status = queryStatus(display, 5000);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["clients"].size(), 1u) << (*status)["clients"].dump();
}

}  // namespace
