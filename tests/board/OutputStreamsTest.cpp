// The board's byte streams to the outside, the YUV4MPEG2 sink and the
// request log, in front of a reader that stops reading: they never block,
// drop what their policy says and keep the stream parseable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "handlers/RequestLog.h"
#include "model/ColourProcessing.h"
#include "model/OutputSinks.h"

using namespace zelboard;

namespace {

// A FIFO in a fresh directory, with our read end open non-blocking: a
// reader that is there but reads only when the test says so.
class Fifo {
public:
    Fifo() {
        char dir[] = "/tmp/outstreams-XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/fifo";
        mkfifo(path_.c_str(), 0600);
    }
    ~Fifo() {
        closeReader();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    bool openReader() {
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return reader_ >= 0;
    }
    void closeReader() {
        if (reader_ >= 0) close(reader_);
        reader_ = -1;
    }
    bool setCapacity(int bytes) { return fcntl(reader_, F_SETPIPE_SZ, bytes) >= bytes; }
    int readFd() const { return reader_; }
    // Everything the FIFO holds now, appended to *out.
    void drain(std::string *out) {
        char buf[65536];
        ssize_t n;
        while ((n = read(reader_, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }

private:
    std::string dir_, path_;
    int reader_ = -1;
};

// Runs work on another thread; true when it finished within ms.  When it
// did not (it blocks on the FIFO), unblock() is called until it finishes so
// that the test fails instead of hanging.
bool finishesWithin(int ms, const std::function<void()> &work,
                    const std::function<void()> &unblock) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unblock();
    return false;
}

// A uniform grey picture whose level names the frame.
RgbImage greyPicture(int width, int height, int index) {
    uint32_t level = static_cast<uint32_t>(20 + 7 * index);
    RgbImage picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(static_cast<size_t>(width) * height, level << 16 | level << 8 | level);
    return picture;
}

uint8_t lumaOf(int index) {
    uint8_t y, cb, cr;
    rgbToYCbCr(greyPicture(1, 1, index).pixels[0], &y, &cb, &cr);
    return y;
}

SignalDescription pal() {
    SignalDescription s;
    s.rateNumerator = 25;
    return s;
}

// Parses a YUV4MPEG2 stream of uniform grey frames: the header must be
// the given one and each frame "FRAME\n" plus exactly its planes.  Returns
// the frame indices (by luma) of the whole frames; a partial frame at the
// end is allowed.
std::vector<int> parseFrames(const std::string &data, const std::string &header, int width,
                             int height, int maxIndex) {
    std::vector<int> indices;
    EXPECT_EQ(data.compare(0, header.size(), header), 0) << data.substr(0, 60);
    size_t planes = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t at = header.size(); at + 6 + planes <= data.size(); at += 6 + planes) {
        EXPECT_EQ(data.compare(at, 6, "FRAME\n"), 0) << "at byte " << at;
        if (data.compare(at, 6, "FRAME\n") != 0) break;
        uint8_t y = static_cast<uint8_t>(data[at + 6]);
        int index = -1;
        for (int i = 0; i <= maxIndex; ++i)
            if (lumaOf(i) == y) index = i;
        EXPECT_GE(index, 0) << "luma " << int(y);
        // The whole luma plane is that frame's: no bytes of another.
        auto luma = data.begin() + static_cast<std::ptrdiff_t>(at + 6);
        EXPECT_EQ(std::count(luma, luma + width * height, static_cast<char>(y)), width * height)
            << "frame " << index;
        indices.push_back(index);
    }
    return indices;
}

// Services that only watch descriptors for writability, run by the test.
class WritableWatches : public Services {
public:
    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds,
                     std::function<void()>) override {
        return 0;
    }
    void cancelTimer(TimerId) override {}
    void watchFd(int, std::function<void()>) override {}
    void unwatchFd(int) override {}
    void watchWritable(int fd, std::function<void()> onWritable) override {
        if (onWritable)
            watches_[fd] = std::move(onWritable);
        else
            watches_.erase(fd);
    }
    const std::string &upstreamDisplay() const override { return display_; }
    uint8_t upstreamMajor(const std::string &) const override { return 0; }
    uint8_t upstreamFirstEvent(const std::string &) const override { return 0; }

    // Runs the callbacks as their descriptors become writable until none
    // is watched; false at the deadline.
    bool runUntilIdle(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!watches_.empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::vector<pollfd> fds;
            for (auto &[fd, cb] : watches_) fds.push_back({fd, POLLOUT, 0});
            poll(fds.data(), fds.size(), 10);
            for (const pollfd &p : fds)
                if (p.revents && watches_.count(p.fd)) {
                    auto cb = watches_[p.fd];
                    cb();
                }
        }
        return true;
    }

private:
    std::map<int, std::function<void()>> watches_;
    std::string display_;
};

struct IgnoreSigpipe {
    IgnoreSigpipe() { old = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() { std::signal(SIGPIPE, old); }
    void (*old)(int);
};

}  // namespace

// A FIFO that nobody has open for reading is refused at once instead of
// holding the board's start-up.
TEST(OutputStreams, FifoWithoutReaderIsRefusedAtOnce) {
    struct Case {
        const char *what;
        std::function<bool(const std::string &, std::string *)> open;
        const char *prefix;
    };
    const Case cases[] = {
        {"y4m", [](const std::string &p, std::string *e) { return makeY4mSink(p, e) != nullptr; },
         "cannot open output "},
        {"log", [](const std::string &p, std::string *e) {
             std::unique_ptr<RequestLog> log(RequestLog::open(p, e));
             return log != nullptr;
         }, "cannot open log "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fifo fifo;
        std::string error;
        bool opened = true;
        ASSERT_TRUE(finishesWithin(5000, [&] { opened = c.open(fifo.path(), &error); },
                                   [&] {
                                       // Let a blocked open through.
                                       fifo.openReader();
                                       fifo.closeReader();
                                   }));
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, c.prefix + fifo.path() + ": no reader on the FIFO");
    }
}

// The reader stops: frames beyond the queue are dropped (the newest ones),
// the frame already begun is finished first, and once the reader reads
// again the stream goes on with whole frames.
TEST(OutputStreams, Y4mSinkDropsNewestFramesWhileTheReaderStalls) {
    Fifo fifo;
    ASSERT_TRUE(fifo.openReader());
    std::string error;
    std::unique_ptr<OutputSink> sink = makeY4mSink(fifo.path(), &error);
    ASSERT_NE(sink, nullptr) << error;
    ASSERT_TRUE(fifo.setCapacity(4096));  // back from the size the sink gave it
    const int w = 64, h = 48;  // a frame is larger than the FIFO
    std::string stream;
    int fed = 0;
    auto feed = [&] { sink->frame(greyPicture(w, h, fed), pal(), false), ++fed; };

    // Stalled: ten frames, nothing read.
    ASSERT_TRUE(finishesWithin(5000, [&] { for (int i = 0; i < 10; ++i) feed(); },
                               [&] { fifo.drain(&stream); }));
    EXPECT_EQ(sink->framesDropped(), 10 - kY4mQueuedFrames);

    // The reader is back with room to spare: every later frame goes out.
    ASSERT_TRUE(fifo.setCapacity(1 << 20));
    for (int i = 0; i < 10; ++i) {
        fifo.drain(&stream);
        feed();
    }
    fifo.drain(&stream);
    EXPECT_EQ(sink->framesDropped(), 10 - kY4mQueuedFrames);

    std::vector<int> indices =
        parseFrames(stream, "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n", w,
                    h, fed);
    std::vector<int> expected;
    for (int i = 0; i < static_cast<int>(kY4mQueuedFrames); ++i) expected.push_back(i);
    for (int i = 10; i < fed; ++i) expected.push_back(i);
    EXPECT_EQ(indices, expected);
}

// A reader that reads as fast as it can gets every frame, each some eight
// times the default pipe: the sink goes on writing whenever the pipe takes
// more, not only when the next frame comes, and stops watching once its
// queue is empty.  The pipe is first enlarged to what the system allows.
TEST(OutputStreams, Y4mSinkKeepsWritingBetweenFramesToAFastReader) {
    int maxPipe = 0;
    if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &maxPipe) != 1) maxPipe = 0;
        std::fclose(f);
    }
    const struct {
        const char *what;
        int capacity;  // 0: as the sink left it
    } cases[] = {{"enlarged pipe", 0}, {"default pipe", 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fifo fifo;
        ASSERT_TRUE(fifo.openReader());
        WritableWatches services;
        std::string error;
        std::unique_ptr<OutputSink> sink = makeY4mSink(fifo.path(), &error, &services);
        ASSERT_NE(sink, nullptr) << error;
        if (c.capacity) {
            ASSERT_TRUE(fifo.setCapacity(c.capacity));
        } else if (maxPipe > 0) {
            EXPECT_EQ(fcntl(fifo.readFd(), F_GETPIPE_SZ), maxPipe);
        }
        std::string stream;
        std::thread reader([&] {
            for (;;) {
                pollfd p{fifo.readFd(), POLLIN, 0};
                poll(&p, 1, 1000);
                size_t before = stream.size();
                fifo.drain(&stream);
                if (stream.size() == before && (p.revents & POLLHUP)) return;
            }
        });
        const int w = 640, h = 526, frames = 20;
        for (int i = 0; i < frames; ++i) {
            sink->frame(greyPicture(w, h, i), pal(), false);
            EXPECT_TRUE(services.runUntilIdle(10000)) << "frame " << i << " still queued";
        }
        EXPECT_EQ(sink->framesDropped(), 0u);
        sink.reset();  // the reader sees the end
        reader.join();
        std::vector<int> expected(frames);
        for (int i = 0; i < frames; ++i) expected[i] = i;
        EXPECT_EQ(parseFrames(stream,
                              "YUV4MPEG2 W640 H526 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n",
                              w, h, frames),
                  expected);
    }
}

// A regular file takes everything at once: nothing is dropped.
TEST(OutputStreams, Y4mSinkToARegularFileKeepsEveryFrame) {
    char dir[] = "/tmp/outstreams-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/out.y4m";
    std::string error;
    std::unique_ptr<OutputSink> sink = makeY4mSink(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    // Every new picture is converted; a repeat is the frame before it
    // again, also after a new one.
    const struct {
        int picture;
        bool repeat;
    } fed[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, false}, {3, false}, {4, false}};
    for (const auto &f : fed) sink->frame(greyPicture(32, 16, f.picture), pal(), f.repeat);
    EXPECT_EQ(sink->framesDropped(), 0u);
    sink.reset();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(parseFrames(data, "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n",
                          32, 16, 7),
              (std::vector<int>{0, 0, 1, 1, 2, 3, 4}));
    EXPECT_EQ(data.size(), 61 + 7 * (6 + 32 * 16 * 3 / 2));
    unlink(path.c_str());
    rmdir(dir);
}

// The planes of a coloured picture of odd size: BT.601 studio range, the
// padding line and column black, chroma from each 2 x 2 block.
TEST(OutputStreams, Y4mSinkPlanesOfAnOddSizedColourPicture) {
    char dir[] = "/tmp/outstreams-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/out.y4m";
    std::string error;
    std::unique_ptr<OutputSink> sink = makeY4mSink(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    RgbImage picture;
    picture.width = 5;
    picture.height = 3;
    picture.pixels.assign(15, 0xFF8040);
    sink->frame(picture, pal(), false);
    sink.reset();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\nFRAME\n";
    ASSERT_EQ(data.size(), header.size() + 6 * 4 * 3 / 2);
    EXPECT_EQ(data.compare(0, header.size(), header), 0);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(data.data()) + header.size();
    const uint8_t *cb = y + 24, *cr = cb + 6;
    // 0xFF8040: Y 152, Cb 81, Cr 188; black: Y 16, Cb and Cr 128.
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 6; ++col)
            EXPECT_EQ(y[row * 6 + col], row < 3 && col < 5 ? 152 : 16) << row << "," << col;
    const uint8_t wholeCb = 81, wholeCr = 188;
    EXPECT_EQ(cb[0], wholeCb);
    EXPECT_EQ(cr[0], wholeCr);
    EXPECT_EQ(cb[1], wholeCb);
    EXPECT_EQ(cr[1], wholeCr);
    // The block of the padding column holds two coloured pixels and two
    // black ones; the last row of blocks has one coloured line.
    for (int at : {2, 3, 4, 5}) {
        EXPECT_GT(cb[at], wholeCb) << at;
        EXPECT_LT(cb[at], 128) << at;
        EXPECT_GT(cr[at], 128) << at;
        EXPECT_LT(cr[at], wholeCr) << at;
    }
    unlink(path.c_str());
    rmdir(dir);
}

// A picture wide enough for the sixteen-column path and its tail, of odd
// width: luma of every pixel as rgbToYCbCr gives it; chroma of each 2 x 2
// block of one colour (its neighbours of others) as rgbToYCbCr gives it
// for that colour.  Both halves of the picture are tried: per-pixel noise
// above (luma), blocks below (chroma).
TEST(OutputStreams, Y4mSinkPlanesOfAWidePicture) {
    char dir[] = "/tmp/outstreams-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/out.y4m";
    std::string error;
    std::unique_ptr<OutputSink> sink = makeY4mSink(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    const int w = 85, h = 8, W = 86;
    RgbImage picture;
    picture.width = w;
    picture.height = h;
    picture.pixels.resize(static_cast<size_t>(w) * h);
    uint32_t seed = 4242;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < w; ++col) picture.pixels[static_cast<size_t>(row) * w + col] = next();
    std::vector<uint32_t> blockColour(W / 2);
    for (uint32_t &c : blockColour) c = next();
    for (int row = 4; row < h; ++row)
        for (int col = 0; col < w; ++col)
            picture.pixels[static_cast<size_t>(row) * w + col] = blockColour[col / 2];
    sink->frame(picture, pal(), false);
    sink.reset();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    const size_t header = data.find("FRAME\n") + 6;
    ASSERT_EQ(data.size(), header + W * h * 3 / 2);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(data.data()) + header;
    const uint8_t *cb = y + W * h, *cr = cb + W * h / 4;
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            uint8_t ey, ecb, ecr;
            rgbToYCbCr(picture.pixels[static_cast<size_t>(row) * w + col], &ey, &ecb, &ecr);
            ASSERT_EQ(y[row * W + col], ey) << row << "," << col;
        }
    for (int row = 2; row < 4; ++row)
        for (int col = 0; col < w / 2; ++col) {
            uint8_t ey, ecb, ecr;
            rgbToYCbCr(blockColour[col], &ey, &ecb, &ecr);
            ASSERT_EQ(cb[row * W / 2 + col], ecb) << row << "," << col;
            ASSERT_EQ(cr[row * W / 2 + col], ecr) << row << "," << col;
        }
    unlink(path.c_str());
    rmdir(dir);
}

TEST(OutputStreams, Y4mSinkWhoseReaderLeftStopsWriting) {
    IgnoreSigpipe ignore;
    Fifo fifo;
    ASSERT_TRUE(fifo.openReader());
    std::string error;
    std::unique_ptr<OutputSink> sink = makeY4mSink(fifo.path(), &error);
    ASSERT_NE(sink, nullptr) << error;
    sink->frame(greyPicture(16, 16, 0), pal(), false);
    fifo.closeReader();
    for (int i = 1; i <= 4; ++i) sink->frame(greyPicture(16, 16, i), pal(), false);
    EXPECT_EQ(sink->framesDropped(), 4u);
}

// A log whose reader stalls: lines go to a bounded buffer, whole lines
// are dropped when it is full, and when room comes back a line says how
// many were lost, exactly where they were lost.
TEST(OutputStreams, RequestLogDropsWholeLinesAndSaysHowMany) {
    Fifo fifo;
    ASSERT_TRUE(fifo.openReader());
    std::string error;
    std::unique_ptr<RequestLog> log(RequestLog::open(fifo.path(), &error));
    ASSERT_NE(log, nullptr) << error;
    const uint8_t raw[16] = {0x8c, 0x66, 4, 0, 5, 0, 0x40, 0, 4, 0, 0x40, 0, 2, 0, 0, 0};
    uint64_t written = 0;
    auto line = [&] { log->write(3, ++written, "VideoTag", "type=2", raw, nullptr); };
    std::string text;

    // Stalled: well over the buffer's worth of lines.
    size_t lineSize = std::string("3 00000 VideoTag type=2 raw=\n").size() + 32;
    uint64_t stalled = 2 * kRequestLogBuffer / lineSize;
    ASSERT_TRUE(finishesWithin(10000, [&] { for (uint64_t i = 0; i < stalled; ++i) line(); },
                               [&] { fifo.drain(&text); }));
    EXPECT_GT(log->linesDropped(), 0u);

    // The reader is back: lines go out until the last one written is seen.
    ASSERT_TRUE(fifo.setCapacity(1 << 20));
    for (int round = 0; round < 1000; ++round) {
        fifo.drain(&text);
        line();
        fifo.drain(&text);
        if (text.size() > 0 && text.find(" " + std::to_string(written) + " VideoTag") !=
                                   std::string::npos)
            break;
    }
    EXPECT_EQ(log->linesDropped(), 0u);

    std::istringstream lines(text);
    std::string l;
    uint64_t expectNext = 1, kept = 0, lost = 0, notices = 0;
    uint64_t pendingLoss = 0;
    const std::string tail = " VideoTag type=2 raw=8c660400050040000400400002000000";
    while (std::getline(lines, l)) {
        unsigned long long n = 0, seq = 0;
        char rest[128] = {};
        if (std::sscanf(l.c_str(), "... %llu lines dropped%127s", &n, rest) == 1) {
            ++notices;
            lost += n;
            pendingLoss += n;
            continue;
        }
        ASSERT_EQ(std::sscanf(l.c_str(), "3 %llu", &seq), 1) << l;
        ASSERT_EQ(l, "3 " + std::to_string(seq) + tail);
        // Any gap is exactly the lines the notice before it counted.
        ASSERT_EQ(seq, expectNext + pendingLoss) << l;
        pendingLoss = 0;
        expectNext = seq + 1;
        ++kept;
    }
    EXPECT_EQ(expectNext, written + 1);
    EXPECT_EQ(kept + lost, written);
    EXPECT_GE(notices, 1u);
    EXPECT_GT(lost, 0u);
}
