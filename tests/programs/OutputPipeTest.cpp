// zelboard --output - -- feedshow into a pipe, as a user pipes it into a
// player: a reader that keeps up gets every frame the board produced, at
// the signal's rate; a reader that falls behind gets whole frames with the
// rest dropped, never more than a bounded number of frames held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestServers.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Counts the whole frames of a YUV4MPEG2 stream fed in pieces, checking
// that each begins with its tag, and notes when each one was complete.
class StreamCounter {
public:
    void feed(const char *data, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < n;) {
            if (frameBytes_ == 0) {  // the header
                char c = data[i++];
                header_ += c;
                if (c == '\n') start();
                continue;
            }
            size_t take = std::min(n - i, frameBytes_ - at_);
            for (size_t k = 0; k < take && at_ + k < 6; ++k)
                badTag_ |= data[i + k] != "FRAME\n"[at_ + k];
            at_ += take;
            i += take;
            if (at_ == frameBytes_) {
                at_ = 0;
                completed_.push_back(Clock::now());
            }
        }
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_.size();
    }
    // Frames per second between the completion of frame `from` and the last.
    double rateSince(size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_.size() < from + 2) return 0;
        std::chrono::duration<double> span = completed_.back() - completed_[from];
        return static_cast<double>(completed_.size() - 1 - from) / span.count();
    }
    size_t frameBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frameBytes_;
    }
    bool badTag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return badTag_;
    }
    std::string header() {
        std::lock_guard<std::mutex> lock(mutex_);
        return header_;
    }

private:
    void start() {
        int w = 0, h = 0;
        if (std::sscanf(header_.c_str(), "YUV4MPEG2 W%d H%d", &w, &h) != 2 || w <= 0 || h <= 0) {
            badTag_ = true;
            w = h = 2;
        }
        frameBytes_ = 6 + static_cast<size_t>(w) * h * 3 / 2;
    }
    std::mutex mutex_;
    std::string header_;
    size_t frameBytes_ = 0, at_ = 0;
    bool badTag_ = false;
    std::vector<Clock::time_point> completed_;
};

class OutputPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        char name[] = "/tmp/outputpipe-XXXXXX";
        dir_ = mkdtemp(name);
        int errors = -1;
        ASSERT_TRUE(board.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--nvram",
                                 dir_ + "/nvram.json", "--output", "-", "--", FEEDSHOW_PATH},
                                {}, &stream, -1, &errors));
        std::string line;
        // With the stream on standard output the display line comes on
        // standard error.
        if (zeltest::readLine(errors, line, 20000) && line.rfind(":", 0) == 0) display = line;
        close(errors);  // the board ignores SIGPIPE; what it says later is dropped
        ASSERT_FALSE(display.empty()) << line;
    }
    void TearDown() override {
        board.stop();
        if (stream >= 0) close(stream);
        std::string rm = "rm -rf " + dir_;
        if (!dir_.empty() && std::system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }

    // The output's part of the board's status.
    json output() {
        std::string out;
        if (zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out,
                                20000) != 0)
            return {};
        json s = json::parse(out, nullptr, false);
        return s.is_object() && s.contains("output") ? s["output"] : json{};
    }
    static uint64_t sent(const json &o) { return o.value("framesSent", uint64_t{0}); }
    static uint64_t dropped(const json &o) {
        return o.contains("sinkFramesDropped") && !o["sinkFramesDropped"].empty()
                   ? o["sinkFramesDropped"][0].get<uint64_t>()
                   : 0;
    }

    // Reads what the pipe holds, waiting at most ms for some, at most
    // `limit` bytes; the bytes read, -1 at the end of the stream.
    ssize_t readSome(int ms, size_t limit = 1 << 20) {
        pollfd p{stream, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return 0;
        std::vector<char> buf(std::min<size_t>(limit, 1 << 20));
        ssize_t n = read(stream, buf.data(), buf.size());
        if (n <= 0) return -1;
        counter.feed(buf.data(), static_cast<size_t>(n));
        return n;
    }

    zeltest::Xvfb xvfb{"1280x1024x24"};
    zeltest::ChildProcess board;
    int stream = -1;
    std::string display, dir_;
    StreamCounter counter;
};

// A reader that reads as fast as it can, in a thread of its own, while the
// test looks at the board's status.
TEST_F(OutputPipe, ReaderThatKeepsUpGetsEveryFrameAtTheSignalRate) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && readSome(100) >= 0) {
        }
    });
    // A few seconds of video.
    json o;
    EXPECT_TRUE(zeltest::waitFor([&] { return sent(o = output()) >= 120; }, 30000, 100))
        << o.dump();
    const uint64_t produced = sent(o), lost = dropped(o);
    // The frames produced so far reach the reader, soon.
    EXPECT_TRUE(zeltest::waitFor([&] { return counter.frames() >= produced; }, 10000))
        << counter.frames() << " of " << produced;
    // Still none dropped, looked at while the reader still reads.
    const uint64_t lostLater = dropped(output());
    stop = true;
    reader.join();
    EXPECT_EQ(lost, 0u) << o.dump();
    EXPECT_EQ(lostLater, 0u);
    EXPECT_FALSE(counter.badTag()) << counter.header();
    EXPECT_EQ(counter.header().rfind("YUV4MPEG2 W640 H526 F30000:1001 ", 0), 0u)
        << counter.header();
    // Frames arrive at 29.97 per second (from the tenth on: the start-up
    // of feedshow is behind them).
    const double rate = counter.rateSince(10);
    std::printf("produced %llu, received %zu, dropped %llu, %.2f frames/s\n",
                static_cast<unsigned long long>(produced), counter.frames(),
                static_cast<unsigned long long>(lost), rate);
    EXPECT_GT(rate, 27.0);
    EXPECT_LT(rate, 33.0);
}

// A reader at a third of the rate: the board drops frames and goes on
// answering, and what it holds back for the reader stays bounded: the
// sink's queue and the pipe, whatever the reader's lag.
TEST_F(OutputPipe, SlowReaderGetsWholeFramesWithBoundedDropping) {
    const int pipeBytes = fcntl(stream, F_GETPIPE_SZ);
    ASSERT_GT(pipeBytes, 0);
    json o;
    size_t frameBytes = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    uint64_t lastSent = 0;
    while (Clock::now() < deadline) {
        // About ten frames a second: a frame's bytes, then a pause.
        frameBytes = counter.frameBytes();
        const size_t want = frameBytes ? frameBytes : 4096;
        const auto until = Clock::now() + std::chrono::milliseconds(100);
        for (size_t got = 0; got < want && Clock::now() < until;) {
            ssize_t n = readSome(20, want - got);
            ASSERT_GE(n, 0) << "the stream ended";
            got += static_cast<size_t>(n);
        }
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (rest.count() > 0) poll(nullptr, 0, static_cast<int>(rest.count()));
        // The board answers with the pipe full.
        o = output();
        ASSERT_TRUE(o.is_object()) << "no status";
        lastSent = sent(o);
        // Held back: produced, neither received nor dropped.  The frame
        // being read counts as held.
        const uint64_t received = counter.frames(), lost = dropped(o);
        ASSERT_GE(lastSent, received + lost) << o.dump();
        const uint64_t held = lastSent - received - lost;
        const uint64_t bound = 3 + (static_cast<uint64_t>(pipeBytes) + frameBytes - 1) /
                                       std::max<size_t>(frameBytes, 1) + 1;
        ASSERT_LE(held, bound) << o.dump();
        if (lastSent >= 90) break;
    }
    EXPECT_GE(lastSent, 90u) << o.dump();
    EXPECT_GT(dropped(o), lastSent / 3) << o.dump();
    EXPECT_GT(counter.frames(), 0u);
    EXPECT_FALSE(counter.badTag());
}

}  // namespace
