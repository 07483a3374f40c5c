// The real zelboard with readers that stop reading: its video output on
// standard output, its request log on a FIFO and its control socket.  None
// of them may keep the board from serving its clients.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestServers.h"
#include "XZelVideo.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string scratchDir() {
    char name[] = "/tmp/board-slow-XXXXXX";
    return mkdtemp(name);
}

// Runs work on another thread; true when it finished within ms.  When it
// did not, unblock() runs until it does, so that a frozen board fails the
// test instead of hanging it.
bool finishesWithin(int ms, const std::function<void()> &work,
                    const std::function<void()> &unblock = [] {}) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unblock();
    return false;
}

// A new client gets through the board: connection setup and a round trip.
bool newClientRoundTrip(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    bool ok = XInternAtom(d, "SLOW_READERS_TEST", False) != 0;
    XCloseDisplay(d);
    return ok;
}

bool statusAnswers(const std::string &display, json *document = nullptr) {
    std::string out;
    if (zeltest::runCommand({zeltest::zelboardPath(), "status", display}, display, &out,
                            20000) != 0)
        return false;
    json parsed = json::parse(out, nullptr, false);
    if (document) *document = parsed;
    return !parsed.is_discarded();
}

// The board's client and status still answer, within ms each.
void expectResponsive(const std::string &display, int ms,
                      const std::function<void()> &unblock = [] {}) {
    bool client = false, status = false;
    EXPECT_TRUE(finishesWithin(ms, [&] { client = newClientRoundTrip(display); }, unblock))
        << "a new client waited";
    EXPECT_TRUE(client);
    EXPECT_TRUE(finishesWithin(ms, [&] { status = statusAnswers(display); }, unblock))
        << "status waited";
    EXPECT_TRUE(status);
}

// zelboard started by the test, its standard output (or error) kept.
struct BoardProcess {
    zeltest::ChildProcess proc;
    int fd = -1;  // the kept stream
    std::string display;
    ~BoardProcess() {
        proc.stop();
        if (fd >= 0) close(fd);
    }
    // Standard output kept.  The display line comes on it, or on standard
    // error when the output stream has standard output to itself.
    bool start(const std::vector<std::string> &args) {
        int errors = -1;
        if (!proc.start(args, {}, &fd, -1, &errors)) return false;
        bool streamOnStdout = false;
        for (size_t i = 0; i + 1 < args.size(); ++i)
            streamOnStdout |= args[i] == "--output" && args[i + 1] == "-";
        std::string line;
        if (zeltest::readLine(streamOnStdout ? errors : fd, line, 20000) && !line.empty() &&
            line[0] == ':')
            display = line;
        close(errors);  // the board ignores SIGPIPE; what it says later is dropped
        return !display.empty();
    }
};

std::vector<std::string> boardArgs(const std::string &upstream, const std::string &dir,
                                   std::vector<std::string> extra) {
    std::vector<std::string> args = {zeltest::zelboardPath(), "--upstream", upstream, "--nvram",
                                     dir + "/nvram.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Reads what fd holds now (non-blocking), appending to *out.
void readAvailable(int fd, std::string *out) {
    char buf[1 << 16];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
    }
}

class SlowReaders : public ::testing::Test {
protected:
    zeltest::Xvfb xvfb{"1024x768x24"};
    std::string dir = scratchDir();
};

// The stream's reader stops: the board keeps serving; when it reads again
// the stream goes on with whole frames after a valid header.
TEST_F(SlowReaders, StalledOutputPipeDoesNotStopTheBoard) {
    ASSERT_TRUE(xvfb.ok());
    BoardProcess board;
    ASSERT_TRUE(board.start(boardArgs(xvfb.display(), dir, {"--output", "-"})));
    Display *dpy = XOpenDisplay(board.display.c_str());
    ASSERT_NE(dpy, nullptr);
    GC gc = DefaultGC(dpy, 0);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(dpy, w);
    XZelVideoLive(dpy, w, gc, 0, 45, 0, 0, 320, 240);
    XZelVideoOutputSelect(dpy, w, gc, 32, 4, 2, 4);
    XZelVideoScaleOutput(dpy, w, gc, 0, 0, 320, 240, 0, 49, 768, 576);
    XFlush(dpy);  // no round trip: a board stuck on its output must fail, not hang, the test

    // Nobody reads: the pipe (64 KiB) is full after the first frame.
    std::string stream;
    auto resume = [&] { readAvailable(board.fd, &stream); };
    json s;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    bool sent = false;
    while (!sent && Clock::now() < deadline) {
        ASSERT_TRUE(finishesWithin(5000, [&] { statusAnswers(board.display, &s); }, resume));
        sent = s.is_object() && s.contains("output") && s["output"].value("framesSent", 0) >= 10;
    }
    ASSERT_TRUE(sent) << s.dump();
    expectResponsive(board.display, 5000, resume);

    // The reader is back: the stream goes on, frame after whole frame.
    const size_t frameBytes = 6 + 768 * 626 * 3 / 2;
    const std::string header = "YUV4MPEG2 W768 H626 F25:1 ";
    deadline = Clock::now() + std::chrono::seconds(30);
    size_t frames = 0;
    while (frames < 12 && Clock::now() < deadline) {
        pollfd p{board.fd, POLLIN, 0};
        poll(&p, 1, 100);
        readAvailable(board.fd, &stream);
        size_t start = stream.find('\n') + 1;
        if (start == 0 || stream.size() < start) continue;
        frames = (stream.size() - start) / frameBytes;
    }
    ASSERT_GE(frames, 12u);
    ASSERT_EQ(stream.compare(0, header.size(), header), 0) << stream.substr(0, 60);
    size_t start = stream.find('\n') + 1;
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(stream.compare(start + i * frameBytes, 6, "FRAME\n"), 0) << "frame " << i;
    XCloseDisplay(dpy);
}

TEST_F(SlowReaders, LogOnAFifoWithoutReaderFailsAtStartUp) {
    ASSERT_TRUE(xvfb.ok());
    std::string fifo = dir + "/log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zeltest::ChildProcess proc;
    int err = -1;
    ASSERT_TRUE(proc.start(boardArgs(xvfb.display(), dir, {"--log", fifo}), {}, &err, 2));
    std::string line, all;
    while (zeltest::readLine(err, line, 10000)) all += line + "\n";
    close(err);
    // The end of its standard error came within the deadline: it exited.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (proc.running() && Clock::now() < deadline) poll(nullptr, 0, 10);
    ASSERT_FALSE(proc.running()) << all;
    EXPECT_NE(proc.lastStatus(), 0);
    EXPECT_NE(all.find("cannot open log " + fifo + ": no reader on the FIFO"), std::string::npos)
        << all;
}

// The log's reader is there but does not read: clients go on, and once
// it reads again it gets whole lines up to the latest request.
TEST_F(SlowReaders, StalledLogReaderDoesNotStopClients) {
    ASSERT_TRUE(xvfb.ok());
    std::string fifo = dir + "/log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string log;
    auto resume = [&] { readAvailable(reader, &log); };
    zeltest::Board board(xvfb.display(), {"--nvram", dir + "/nvram.json", "--log", fifo});
    ASSERT_TRUE(board.ok());
    Display *dpy = XOpenDisplay(board.display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    // Some hundreds of kilobytes of log lines against a 64 KiB pipe.
    const int tags = 5000;
    EXPECT_TRUE(finishesWithin(20000, [&] {
        for (int i = 1; i <= tags; ++i) XZelVideoTag(dpy, w, DefaultGC(dpy, 0), i);
        XSync(dpy, False);
    }, resume)) << "the board stopped for its log";
    expectResponsive(board.display(), 5000, resume);

    // Reading again: held lines go out with each new one, so requests
    // keep coming until the latest one's line is there.  Every line is
    // whole and none is lost (the buffer never filled).
    int sent = tags;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    auto seen = [&] {
        return log.find(" type=" + std::to_string(sent) + " ") != std::string::npos;
    };
    while (!seen() && Clock::now() < deadline) {
        resume();
        XZelVideoTag(dpy, w, DefaultGC(dpy, 0), ++sent);
        XSync(dpy, False);
        resume();
    }
    ASSERT_TRUE(seen()) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    std::string line;
    int next = 1;
    while (std::getline(lines, line)) {
        ASSERT_NE(line.find(" VideoTag drawable="), std::string::npos) << line;
        ASSERT_NE(line.find(" type=" + std::to_string(next) + " raw="), std::string::npos)
            << line;
        ++next;
    }
    EXPECT_EQ(next, sent + 1);
    XCloseDisplay(dpy);
    close(reader);
}

// Readers of the control socket that never read cost the board nothing,
// even with a document larger than a socket's default buffer; each of
// them still finds the whole document when it reads at last.
TEST_F(SlowReaders, StatusReadersThatNeverReadCostNothing) {
    ASSERT_TRUE(xvfb.ok());
    zeltest::Board board(xvfb.display(), {"--nvram", dir + "/nvram.json"});
    ASSERT_TRUE(board.ok());
    Display *dpy = XOpenDisplay(board.display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    std::string big(240000, 'p');
    XZelSetVideoParameterString(dpy, w, DefaultGC(dpy, 0), big.c_str());
    XSync(dpy, False);
    json s;
    ASSERT_TRUE(statusAnswers(board.display(), &s));
    ASSERT_EQ(s["windows"][0]["parameterString"].get<std::string>().size(), big.size());

    std::string path = (getenv("XDG_RUNTIME_DIR") && *getenv("XDG_RUNTIME_DIR") == '/'
                            ? std::string(getenv("XDG_RUNTIME_DIR")) + "/zelboard"
                            : "/tmp/zelboard-" + std::to_string(getuid())) +
                       "/" + board.display().substr(1) + ".sock";
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
        idle.push_back(fd);
    }
    auto before = Clock::now();
    expectResponsive(board.display(), 3000);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    for (int fd : idle) {
        std::string text;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        json doc = json::parse(text, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << text.size() << " bytes";
        EXPECT_EQ(doc["windows"][0]["parameterString"].get<std::string>().size(), big.size());
        close(fd);
    }
    XCloseDisplay(dpy);
}

}  // namespace
