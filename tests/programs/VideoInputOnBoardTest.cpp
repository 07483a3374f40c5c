// Video files on the board's inputs, seen as a user and a client see
// them: liveshow shows the clip's pictures in order at the clip's rate, a
// clip that does not loop ends in a lost sync that XZelQueryVideo
// reports, and a file that cannot be played stops the board at start-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BoardSession.h"
#include "TestClips.h"
#include "XZelVideo.h"

namespace {

namespace fs = std::filesystem;
using zeltest::BoardSession;
using zeltest::ClientRun;
using Clock = std::chrono::steady_clock;

const std::string kLiveshow = LIVESHOW_PATH;

// Gives each test a fresh temporary directory. TearDown runs even after a fatal failure, and by
// then the objects local to the test body, such as the board, are already destroyed.
class VideoInput : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zel-video-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string clip(const std::string &name, const zeltest::ClipRecipe &recipe) {
        std::string path = (dir_ / name).string(), error;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The path is returned even when ffmpeg failed.
        EXPECT_TRUE(zeltest::makeClip(path, recipe, &error)) << error;
        return path;
    }

    fs::path dir_;
};

TEST_F(VideoInput, LiveshowShowsTheClipInOrderAtItsOwnRate) {
    zeltest::ClipRecipe recipe;
    // 300 stays below the 1024 numbers that ten columns can show, so no number occurs twice in one
    // pass.
    recipe.seconds = 12;  // 300 pictures at 25 per second on the 29.97 Hz input
    std::string path = clip("clip.mp4", recipe);
    BoardSession board({"--input0", path});
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kLiveshow});
    Window shell = board.waitForTopLevel("XVideoIn");
    ASSERT_NE(shell, 0u) << run.output();
    Window w = zeltest::firstChild(board.upstream(), shell);
    ASSERT_GE(board.waitForFrames(2), 2u);

    // Pictures seen over three seconds, with when they were seen.
    struct Seen {
        Clock::time_point at;
        int number;
    };
    std::vector<Seen> seen;
    // Starting at -1 keeps the first picture from being taken for a restart of the clip.
    int wraps = 0, lastRaw = -1;
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
        int width = 0, height = 0;
        std::vector<uint32_t> pixels = board.capture(w, &width, &height);
        ASSERT_EQ(width, 640);
        ASSERT_EQ(height, 480);
        // The clip is grey, so the red channel alone can stand for luma.
        int raw = zeltest::clipFrameNumber(
            [&](int x, int y) { return int((pixels[size_t(y) * width + x] >> 16) & 255); }, width,
            height);
        ASSERT_GE(raw, 0) << "not a picture of the clip";
        if (raw < lastRaw) {
            // Only where the clip starts again (300 pictures a pass).
            ASSERT_GT(lastRaw, 290) << raw << " after " << lastRaw;
            ++wraps;
        }
        lastRaw = raw;
        // Numbers keep rising across a restart: 299 followed by 2 makes wraps 1 and gives 302.
        int number = raw + 300 * wraps;
        // Captures come faster than pictures change, so a picture is kept only when first seen,
        // which puts its time close to the change.
        if (seen.empty() || number != seen.back().number) seen.push_back({Clock::now(), number});
        usleep(5000);
    }
    ASSERT_GE(seen.size(), 10u) << "the picture hardly moves";
    // In order (checked as they came), and at 25 pictures a second.
    double seconds = std::chrono::duration<double>(seen.back().at - seen.front().at).count();
    double rate = (seen.back().number - seen.front().number) / seconds;
    // Pictures 10 to 85 in three seconds would give 25. The tolerance ends at 29, so a clip played
    // at the input's 29.97 Hz fails.
    EXPECT_NEAR(rate, 25.0, 4.0);

    nlohmann::json input = board.status()["inputs"][0];
    EXPECT_EQ(input["source"], "video");
    EXPECT_EQ(input["sync"], true);
    // Three seconds at 25 a second come to about 75 pictures, which leaves some margin.
    EXPECT_GT(input["framesDecoded"].get<uint64_t>(), 50u);
    EXPECT_TRUE(run.running()) << run.output();
}

TEST_F(VideoInput, TheEndOfAClipThatDoesNotLoopIsALostSync) {
    zeltest::ClipRecipe recipe;
    recipe.seconds = 5;
    std::string path = clip("once.mp4", recipe);
    BoardSession board({"--input0", path, "--input0-loop", "off"});
    ASSERT_TRUE(board.ok());
    Display *dpy = XOpenDisplay(board.display().c_str());
    ASSERT_NE(dpy, nullptr);
    // The window is never mapped; it only serves as the drawable that the video requests name.
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 48, 0, 0, 0);
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    XZelVideoInputSelect(dpy, w, gc, 1, 2, 2, 0);
    // Gives 1 for sync, 0 for none and -1 when the query returns nothing. As -1 equals neither
    // expected value, a failed query cannot pass for a lost signal. The caller frees the reply.
    auto sync = [&] {
        zel_signal *signal = XZelQueryVideo(dpy, w, gc);
        if (!signal) return -1;
        int ok = int(signal->sync_ok);
        free(signal);
        return ok;
    };
    // This has to run within the clip's five seconds, so nothing slow should be put before it.
    EXPECT_EQ(sync(), 1) << "no sync while the clip plays";
    // The limit is four times the clip's length, counted from here.
    EXPECT_TRUE(zeltest::waitFor([&] { return sync() == 0; }, 20000))
        << "the signal outlives the clip";
    nlohmann::json input = board.status()["inputs"][0];
    EXPECT_EQ(input["sync"], false);
    EXPECT_EQ(input["ended"], true);
    XCloseDisplay(dpy);
}

TEST_F(VideoInput, AFileThatCannotBePlayedStopsTheBoardAtStartUp) {
    std::string bad = (dir_ / "broken.mp4").string();
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the board starts.
    std::ofstream(bad) << std::string(4000, 'x');
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess proc;
    int fd = -1;
    // Descriptor 2 puts the child's standard error on the pipe, since that is where the message is
    // expected.
    ASSERT_TRUE(proc.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--input1", bad},
                           {}, &fd, 2));
    std::string err, line;
    while (zeltest::readLine(fd, line, 20000)) err += line + "\n";
    close(fd);
    // The pipe is read to its end first; a child blocked on a full pipe would never exit. A death
    // by signal also gives a nonzero value here, so the check of the message below is what settles
    // the reason.
    EXPECT_NE(proc.wait(), 0) << "the board started with an unplayable input";
    EXPECT_NE(err.find("source \"" + bad + "\": cannot read it as video"), std::string::npos)
        << err;
}

}  // namespace
