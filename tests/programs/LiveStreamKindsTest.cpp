// The network streams other than UDP and HTTP, each from a real local
// sender started here: RTP (MPEG-TS), SRT (the board calling an ffmpeg
// listener), RTMP (the board the client of an ffmpeg server) and HLS (an
// ffmpeg writing a live playlist that a local web server serves).  The
// window must show the sender's pictures in order and, where the protocol
// allows it, recent ones; a sender that dies must take sync with it and
// bring it back when it returns.  And an HLS playlist naming a local file
// must not get the board to open it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "BoardSession.h"
#include "LiveSender.h"
#include "LiveWindow.h"
#include "TestClips.h"

namespace {

namespace fs = std::filesystem;
using zeltest::BoardSession;
using zeltest::LiveSender;
using zeltest::LiveWindow;

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// A directory of this test's, gone with it.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/zel-kinds-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~TempDir() {
        if (!path.empty() && !std::getenv("ZEL_KEEP_TEST_FILES")) fs::remove_all(path);
    }
    fs::path path;
};

// A web server on a free port serving `dir`; null where python3 is missing.
std::unique_ptr<zeltest::ChildProcess> serve(const fs::path &dir, int *port) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return nullptr;
    *port = zeltest::freePort(false);
    auto server = std::make_unique<zeltest::ChildProcess>();
    // Its log of each request is of no interest.
    if (!server->start({"sh", "-c",
                        "exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(*port) +
                            " --directory '" + dir.string() + "' 2>/dev/null >/dev/null"}))
        return nullptr;
    return server;
}

struct Kind {
    const char *name;
    bool datagram;  // the port the sender or the server takes
    // ffmpeg's output after the encoder, to the port or into the directory.
    std::string (*output)(int port, const fs::path &dir);
    std::string (*address)(int port);
    bool served;  // the directory over HTTP
    // Pictures the window may be behind the sender, the median and the
    // 95th percentile; -1: not judged.
    int mostMedian, mostP95;
    bool restart;  // the sender killed and started again
};
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

const Kind kKinds[] = {
    {"rtp", true,
     [](int p, const fs::path &) {
         return "-f rtp_mpegts -mpegts_muxer_options omit_video_pes_length=0 rtp://" + local(p) + "?pkt_size=1316";
     },
     // ffmpeg's RTP muxer sends a packet only when full: the end of
     // each picture waits at the sender for the next one.
     [](int p) { return "rtp://" + local(p); }, false, 3, 6, true},
    // ffmpeg listens and the board calls, as it does a web or RTMP
    // server.  SRT holds each packet for its latency, 120 ms unless both
    // ends say otherwise: four pictures at 30 Hz.
    {"srt", false,
     [](int p, const fs::path &) {
         return "-f mpegts -omit_video_pes_length 0 srt://" + local(p) + "?mode=listener";
     },
     [](int p) { return "srt://" + local(p); }, false, 7, 9, true},
    {"rtmp", false,
     [](int p, const fs::path &) { return "-f flv -listen 1 rtmp://" + local(p) + "/live/x"; },
     [](int p) { return "rtmp://" + local(p) + "/live/x"; }, false, 2, 4, true},
    // A player of a live playlist starts segments behind its end by
    // design: only order and motion are judged.
    {"hls", false,
     [](int, const fs::path &dir) {
         return "-f hls -hls_time 1 -hls_list_size 5 -hls_flags delete_segments '" +
                (dir / "live.m3u8").string() + "'";
     },
     [](int p) { return "http://" + local(p) + "/live.m3u8"; }, true, -1, -1, false},
};

class StreamKind : public ::testing::TestWithParam<Kind> {};

TEST_P(StreamKind, ShowsTheSendersPicturesInOrder) {
    const Kind &k = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    int port = -1;
    std::unique_ptr<zeltest::ChildProcess> server;
    if (k.served) {
        server = serve(dir.path, &port);
        if (!server) GTEST_SKIP() << "no python3 to serve the playlist";
    } else {
        port = zeltest::freePort(k.datagram);
    }
    ASSERT_GT(port, 0);
    LiveSender sender(k.output(port, dir.path));
    ASSERT_TRUE(sender.ok());
    BoardSession board({"--input0", k.address(port)});
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(zeltest::waitFor(
        [&] { return board.status()["inputs"][0].value("state", "") == "live"; }, 15000))
        << board.status()["inputs"][0].dump();
    LiveWindow shown(board);
    ASSERT_NE(shown.window, 0u) << shown.run.output();
    ASSERT_TRUE(zeltest::waitFor([&] { return shown.number() >= 0; }, 15000))
        << board.status()["inputs"][0].dump();

    const zeltest::Followed f = zeltest::follow(shown, sender, std::chrono::seconds(4));
    ASSERT_EQ(f.fault, "") << board.status()["inputs"][0].dump();
    ASSERT_GE(f.lags.size(), 20u);
    std::printf("%s: pictures behind the sender: median %lld, 95th percentile %lld, most %lld\n",
                k.name, static_cast<long long>(f.median()), static_cast<long long>(f.p95()),
                static_cast<long long>(f.most()));
    // Four seconds of a 30 Hz sender: most of them shown.
    EXPECT_GE(f.last - f.first, 90) << "the pictures hardly move";
    if (k.mostMedian >= 0) {
        // A sanitized board converts and paints each picture several
        // times slower: one picture more behind.
#if defined(__SANITIZE_ADDRESS__)
        const int slack = 1;
#else
        const int slack = 0;
#endif
        EXPECT_LE(f.median(), k.mostMedian + slack) << "the window lags the sender";
        EXPECT_LE(f.p95(), k.mostP95 + slack) << "the window lags the sender";
    }
    nlohmann::json in = board.status()["inputs"][0];
    EXPECT_EQ(in["state"], "live") << in.dump();
    EXPECT_EQ(in["codec"], "h264");
    EXPECT_EQ(in["size"], nlohmann::json::array({320, 240}));
    // Live all along: one connection.
    EXPECT_EQ(in["connections"], 1) << in.dump();

    if (k.restart) zeltest::expectLostAndBack(board, shown, sender);
}

INSTANTIATE_TEST_SUITE_P(Senders, StreamKind, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// A playlist may name any address for its segments: one naming a local
// file (a sound clip, which would play) is not opened, and the status
// says why.
TEST(StreamKind, AnHlsPlaylistNamingALocalFileIsNotFollowed) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    zeltest::ClipRecipe recipe;
    recipe.width = 320;
    recipe.height = 240;
    recipe.seconds = 2;
    recipe.codec = "-c:v libx264 -pix_fmt yuv420p -g 10 -f mpegts";
    std::string error;
    const fs::path clip = dir.path / "clip.ts";
    ASSERT_TRUE(zeltest::makeClip(clip.string(), recipe, &error)) << error;
    std::ofstream(dir.path / "live.m3u8")
        << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
        << "#EXTINF:2.0,\nfile://" << clip.string() << "\n#EXT-X-ENDLIST\n";
    int port = -1;
    std::unique_ptr<zeltest::ChildProcess> server = serve(dir.path, &port);
    if (!server) GTEST_SKIP() << "no python3 to serve the playlist";
    BoardSession board({"--input0", "http://" + local(port) + "/live.m3u8"});
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            return board.status()["inputs"][0].value("error", "").find("refused to open file://") !=
                   std::string::npos;
        },
        15000))
        << board.status()["inputs"][0].dump();
    nlohmann::json in = board.status()["inputs"][0];
    std::printf("status: %s\n", in.dump().c_str());
    EXPECT_EQ(in["picturesReceived"], 0);
    EXPECT_EQ(in["sync"], false);
    EXPECT_TRUE(board.serving());
}

}  // namespace
