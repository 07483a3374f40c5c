// Live sources on the board's inputs, with real senders started here: a
// lavfi device, UDP and HTTP streams from an ffmpeg fed numbered pictures,
// a sender that dies and comes back, a listener that never sends, a
// stream whose picture size changes midway, and a capture device where the
// machine has one.  Judged by the pixels liveshow shows, the current-signal
// query and the board's status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "BoardSession.h"
#include "LiveSender.h"
#include "LiveWindow.h"
#include "TestClips.h"

namespace {

namespace fs = std::filesystem;
using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::LiveSender;
using zeltest::SignalQuery;
using Shown = zeltest::LiveWindow;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string inputState(const BoardSession &board, int index) {
    nlohmann::json in = board.status()["inputs"][index];
    return in.value("state", "");
}

// liveshow takes the first input with sync it finds: input 0 must have it
// when it starts.
bool waitUntilLive(const BoardSession &board) {
    return zeltest::waitFor([&] { return inputState(board, 0) == "live"; }, 15000);
}

TEST(LiveInput, ALavfiDeviceMovesAtTheSignalRate) {
    // The picture tells its number, as the test clips do.
    BoardSession board({"--input0",
                        "lavfi:nullsrc=s=160x120:r=30,format=yuv420p,geq=lum='if(lt(Y,H/2),"
                        "if(mod(floor(N/pow(2,floor(X/16))),2),235,16),128)':cb=128:cr=128"});
    ASSERT_TRUE(board.ok());
    Shown shown(board);
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    ASSERT_TRUE(zeltest::waitFor([&] { return shown.number() >= 0; }, 10000))
        << board.status()["inputs"][0].dump();
    std::vector<std::pair<Clock::time_point, int>> seen;
    int wraps = 0, last = -1;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
        int raw = shown.number();
        ASSERT_GE(raw, 0) << "not a picture of the device";
        if (raw < last) {
            ASSERT_GT(last, 1000) << raw << " after " << last;  // only where ten bits wrap
            ++wraps;
        }
        last = raw;
        int n = raw + 1024 * wraps;
        if (seen.empty() || n != seen.back().second) seen.emplace_back(Clock::now(), n);
        usleep(5000);
    }
    ASSERT_GE(seen.size(), 20u) << "the picture hardly moves";
    double seconds = std::chrono::duration<double>(seen.back().first - seen.front().first).count();
    EXPECT_NEAR((seen.back().second - seen.front().second) / seconds, 30.0, 4.0);
    nlohmann::json in = board.status()["inputs"][0];
    EXPECT_EQ(in["source"], "device");
    EXPECT_EQ(in["state"], "live");
    EXPECT_EQ(in["sync"], true);
    EXPECT_EQ(in["size"], nlohmann::json::array({160, 120}));
}

struct StreamCase {
    const char *name;
    bool datagram;
    std::string (*output)(int port);
    std::string (*address)(int port);
};

const StreamCase kStreams[] = {
    {"udp", true,
     // PES packets of stated length: the receiver need not wait for the
     // next one to know a picture is whole.
     [](int p) {
         return "-f mpegts -omit_video_pes_length 0 udp://127.0.0.1:" + std::to_string(p) +
                "?pkt_size=1316";
     },
     [](int p) { return "udp://127.0.0.1:" + std::to_string(p); }},
    {"http", false,
     [](int p) {
         return "-f mpegts -omit_video_pes_length 0 -listen 1 http://127.0.0.1:" +
                std::to_string(p) + "/live.ts";
     },
     [](int p) { return "http://127.0.0.1:" + std::to_string(p) + "/live.ts"; }},
};

class LiveStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LiveStream, ShowsTheSendersPicturesLosesSyncWhenItDiesAndComesBack) {
    const StreamCase &c = GetParam();
    const int port = zeltest::freePort(c.datagram);
    ASSERT_GT(port, 0);
    LiveSender sender(c.output(port));
    ASSERT_TRUE(sender.ok());
    BoardSession board({"--input0", c.address(port)});
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(waitUntilLive(board)) << board.status()["inputs"][0].dump();
    Shown shown(board);
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    ASSERT_TRUE(zeltest::waitFor([&] { return shown.number() >= 0; }, 15000))
        << board.status()["inputs"][0].dump();

    // The pictures shown are the sender's, in order, and recent: how many
    // pictures the sender had handed on when the window was read, past
    // the one it shows.
    const zeltest::Followed f = zeltest::follow(shown, sender, std::chrono::seconds(3));
    ASSERT_EQ(f.fault, "");
    ASSERT_GE(f.lags.size(), 20u);
    const int64_t median = f.median(), p95 = f.p95();
    std::printf("%s: pictures behind the sender: median %lld, 95th percentile %lld, most %lld\n",
                c.name, static_cast<long long>(median), static_cast<long long>(p95),
                static_cast<long long>(f.most()));
    EXPECT_LE(median, 2) << "the window lags the sender";
    EXPECT_LE(p95, 4) << "the window lags the sender";
    nlohmann::json in = board.status()["inputs"][0];
    EXPECT_EQ(in["source"], "stream");
    EXPECT_EQ(in["codec"], "h264");
    EXPECT_EQ(in["size"], nlohmann::json::array({320, 240}));
    EXPECT_GT(in["picturesReceived"].get<uint64_t>(), 60u);

    zeltest::expectLostAndBack(board, shown, sender);
}

INSTANTIATE_TEST_SUITE_P(Senders, LiveStream, ::testing::ValuesIn(kStreams),
                         [](const auto &info) { return std::string(info.param.name); });

// Accepts connections and never says a word.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<int> held;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) held.push_back(accept(fd_, nullptr, nullptr));
            }
            for (int c : held) close(c);
        });
    }
    ~SilentListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(LiveInput, ASenderThatSaysNothingHoldsUpNothing) {
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(silent.port());
    // Input 1 keeps its pattern: liveshow shows it all along.
    BoardSession board({"--input0", "http://" + at + "/live.ts"});
    ASSERT_TRUE(board.ok()) << "the board did not start";
    Shown shown(board, {"-channel", "2"});
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    ASSERT_GE(board.waitForFrames(5), 5u);
    auto query = std::make_unique<SignalQuery>(board.display());
    EXPECT_EQ(query->syncOk(), 0);
    EXPECT_EQ(inputState(board, 0), "connecting");
    // Past the time a connection may take: the board gives up on it, waits
    // and tries again, answering all along.
    ASSERT_TRUE(zeltest::waitFor(
        [&] { return board.status()["inputs"][0].value("attempt", 0) >= 2; }, 9000));
    EXPECT_NE(inputState(board, 0), "live");
    EXPECT_TRUE(board.serving());
    // Another silent one, put on the input while the board runs.
    std::string out;
    EXPECT_EQ(zeltest::runCommand({zeltest::zelboardPath(), "control", board.display(), "input0",
                                   "source", "rtsp://" + at + "/x"},
                                  board.display(), &out, 2000),
              0)
        << out;
    EXPECT_TRUE(zeltest::waitFor([&] {
        nlohmann::json in = board.status()["inputs"][0];
        return in.value("address", "") == "rtsp://" + at + "/x" && in["state"] == "connecting";
    }))
        << board.status()["inputs"][0].dump();
    EXPECT_EQ(query->syncOk(), 0);
    uint64_t painted = zeltest::framesPainted(board.status());
    EXPECT_GT(board.waitForFrames(painted + 5), painted) << "painting stopped";
    EXPECT_TRUE(board.serving());

    query.reset();  // before its connection goes with the board
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(kill(board.pid(), SIGTERM), 0);
    EXPECT_TRUE(zeltest::waitFor([&] { return !board.running(); }, 2000, 2));
    EXPECT_LE(msSince(asked), 100) << "SIGTERM waited for a connection";
}

TEST(LiveInput, APictureOfAnotherSizeMidwayIsLetterboxed) {
    char name[] = "/tmp/zel-live-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dir = name;
    // 4:3 for six seconds, then 8:3 (bars above and below).  The first
    // part outlasts the board's, the stream's and liveshow's start, even
    // in the sanitizer tree.
    zeltest::ClipRecipe recipe;
    recipe.rate = "30";
    recipe.codec = "-c:v libx264 -pix_fmt yuv420p -g 10 -f mpegts";
    recipe.width = 320;
    recipe.height = 240;
    recipe.seconds = 6;
    std::string error;
    ASSERT_TRUE(zeltest::makeClip((dir / "a.ts").string(), recipe, &error)) << error;
    recipe.height = 120;
    recipe.seconds = 20;
    ASSERT_TRUE(zeltest::makeClip((dir / "b.ts").string(), recipe, &error)) << error;
    std::ofstream(dir / "list.txt") << "file 'a.ts'\nfile 'b.ts'\n";
    const int port = zeltest::freePort(true);
    zeltest::ChildProcess sender;
    ASSERT_TRUE(sender.start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "concat", "-safe",
                              "0", "-i", (dir / "list.txt").string(), "-c", "copy", "-f", "mpegts",
                              "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}));
    BoardSession board({"--input0", "udp://127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(waitUntilLive(board)) << board.status()["inputs"][0].dump();
    Shown shown(board);
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    auto grey = [](int v) { return v > 90 && v < 170; };
    // Lines 20 and 460 of the 480: the picture's own (its grey lower half
    // at 460), then bars.
    EXPECT_TRUE(zeltest::waitFor([&] { return shown.number() >= 0 && grey(shown.level(460)); }, 3000))
        << "not the whole picture";
    EXPECT_TRUE(zeltest::waitFor(
        [&] { return shown.level(20) < 24 && shown.level(460) < 24 && grey(shown.level(300)); },
        15000))
        << board.status()["inputs"][0].dump();
    EXPECT_EQ(board.status()["inputs"][0]["sync"], true);
    EXPECT_TRUE(board.serving());
    EXPECT_TRUE(shown.run.running()) << shown.run.output();
    fs::remove_all(dir);
}

TEST(LiveInput, ACaptureDeviceWhereTheMachineHasOne) {
    if (!fs::exists("/dev/video0")) GTEST_SKIP() << "no /dev/video0 on this machine";
    BoardSession board({"--input0", "v4l2:/dev/video0"});
    ASSERT_TRUE(board.ok());
    Shown shown(board);
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    EXPECT_TRUE(zeltest::waitFor([&] { return inputState(board, 0) == "live"; }, 10000))
        << board.status()["inputs"][0].dump();
    EXPECT_EQ(board.status()["inputs"][0]["source"], "device");
    EXPECT_GE(board.waitForFrames(10), 10u);
}

TEST(LiveInput, NamesTheBoardCannotOpenAreRefused) {
    struct Case {
        const char *source, *says;
    } cases[] = {
        {"ftp://127.0.0.1/clip.ts", "reads udp, rtp, rtsp, srt, http, https and rtmp streams"},
        {"file:///etc/hostname", "not file://"},
    };
    for (const Case &c : cases) {
        zeltest::Xvfb xvfb;
        ASSERT_TRUE(xvfb.ok());
        zeltest::ChildProcess proc;
        int fd = -1;
        ASSERT_TRUE(proc.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--input0",
                                c.source},
                               {}, &fd, 2));
        std::string err, line;
        while (zeltest::readLine(fd, line, 20000)) err += line + "\n";
        close(fd);
        EXPECT_NE(proc.wait(), 0) << c.source;
        EXPECT_NE(err.find(std::string("source \"") + c.source + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

TEST(LiveInput, AStreamClaimingAnAbsurdPictureSizeIsRefused) {
    BoardSession board({"--input0", "lavfi:nullsrc=s=9000x8000:r=1"});
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            return board.status()["inputs"][0].value("error", "").find("larger than the board takes") !=
                   std::string::npos;
        },
        10000))
        << board.status()["inputs"][0].dump();
    nlohmann::json in = board.status()["inputs"][0];
    EXPECT_EQ(in["sync"], false);
    EXPECT_EQ(in["picturesReceived"], 0);
    EXPECT_TRUE(board.serving());
}

}  // namespace
