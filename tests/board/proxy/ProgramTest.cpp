// The zelboard program around the proxy: running a command, starting its
// own Xvfb, ending with its upstream or a signal, and bounded buffering.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "RawClient.h"
#include "TestServers.h"

using proxytest::RawClient;
using proxytest::RequestBytes;

namespace {

bool waitFor(const std::function<bool()> &condition, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A size of /proc/PID/status ("VmRSS", "VmSize") in KiB, -1 when absent.
long statusKb(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field + ":") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

long residentKb(pid_t pid) { return statusKb(pid, "VmRSS"); }

// zelboard as a child whose exit status the test reads.
std::string startBoard(zeltest::ChildProcess &board, const std::string &upstream,
                       const std::vector<std::string> &env = {}) {
    int fd = -1;
    std::string display;
    if (board.start({zeltest::zelboardPath(), "--upstream", upstream}, env, &fd)) {
        zeltest::readLine(fd, display, 20000);
        close(fd);
    }
    return display;
}

}  // namespace

TEST(ProxyProgram, CommandExitStatusIsTheBoards) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    struct Case {
        const char *command;
        int status;
    } cases[] = {
        {"exit 3", 3},
        {"xdpyinfo -queryExtensions | grep -q ZelmoraVideo", 0},
        {"case $DISPLAY in :*) exit 0;; esac; exit 1", 0},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case &c : cases) {
        int status = zeltest::runCommand(
            {zeltest::zelboardPath(), "--upstream", xvfb.display(), "--", "sh", "-c", c.command},
            xvfb.display());
        EXPECT_EQ(status, c.status) << c.command;
    }
}

TEST(ProxyProgram, StartsItsOwnXvfbWithoutUpstream) {
    int status = zeltest::runCommand(
        {"env", "-u", "DISPLAY", zeltest::zelboardPath(), "--screen", "640x480x24", "--", "sh",
         "-c", "xdpyinfo | grep -q '640x480 pixels' && xdpyinfo | grep -q 'depth of root window:    24'"},
        ":0");
    EXPECT_EQ(status, 0);
}

TEST(ProxyProgram, EndsWhenTheUpstreamGoesAway) {
    auto xvfb = std::make_unique<zeltest::Xvfb>();
    ASSERT_TRUE(xvfb->ok());
    zeltest::ChildProcess board;
    std::string display = startBoard(board, xvfb->display());
    ASSERT_FALSE(display.empty());
    RawClient client;
    ASSERT_TRUE(client.open(display, false));
    xvfb.reset();
    EXPECT_TRUE(client.sawEnd(10000)) << "the client's connection stayed open";
    ASSERT_TRUE(waitFor([&] { return !board.running(); }, 10000));
    EXPECT_EQ(board.lastStatus(), 0);
}

TEST(ProxyProgram, SigtermReleasesTheDisplay) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess board;
    std::string display = startBoard(board, xvfb.display());
    ASSERT_FALSE(display.empty());
    RawClient client;
    ASSERT_TRUE(client.open(display, false));
    std::string lock = "/tmp/.X" + display.substr(1) + "-lock";
    EXPECT_EQ(access(lock.c_str(), F_OK), 0);
    const pid_t pid = board.pid();
    kill(pid, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !board.running(); }, 10000));
    EXPECT_EQ(board.lastStatus(), 0);
    EXPECT_TRUE(client.sawEnd(1000));
    // Another board of a parallel test may take the number at once, so
    // only the lock's owner tells whether ours was left behind.
    std::ifstream lockFile(lock);
    long owner = 0;
    lockFile >> owner;
    EXPECT_NE(owner, long(pid)) << "lock file left behind";
}

// A client whose request the board finds no memory for (its address space
// limited to a little more than it uses) is closed with a message naming
// it; the board and its other clients go on.
TEST(ProxyProgram, ClientOutOfMemoryIsClosedAlone) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess board;
    int out = -1;
    ASSERT_TRUE(board.start({"sh", "-c", "exec \"$0\" --upstream \"$1\" 2>&1",
                             zeltest::zelboardPath(), xvfb.display()},
                            {}, &out));
    std::string display, line;
    ASSERT_TRUE(zeltest::readLine(out, display, 20000));
    long vmKb = statusKb(board.pid(), "VmSize");
    if (vmKb > (16l << 20)) {
        close(out);
        GTEST_SKIP() << "a sanitizer's reservations leave no room for a limit";
    }
    RawClient failing, other;
    ASSERT_TRUE(failing.open(display, false));
    ASSERT_TRUE(other.open(display, false));
    const uint32_t maxWords = failing.enableBigRequests(1);
    std::vector<uint8_t> reply;
    bool present = false;
    uint8_t major = failing.queryExtension("ZelmoraVideo", 3, &present);
    ASSERT_TRUE(present);
    ASSERT_GT(maxWords, 1u << 20) << "the largest request would fit in the limit";

    rlimit old{}, tight{};
    ASSERT_EQ(prlimit(board.pid(), RLIMIT_AS, nullptr, &old), 0);
    tight = old;
    tight.rlim_cur = rlim_t(statusKb(board.pid(), "VmSize") + 4096) * 1024;
    ASSERT_EQ(prlimit(board.pid(), RLIMIT_AS, &tight, nullptr), 0);
    // The board request of the largest length the server allows, in the
    // big form, sent a megabyte at a time: the board keeps room for the
    // whole request once its length is known and more of it comes, which
    // it cannot.  The sending stops when the board closes the connection.
    std::vector<uint8_t> request = {major, 1, 0, 0};
    for (int shift : {0, 8, 16, 24})
        request.push_back(uint8_t(maxWords >> shift));
    request.resize(1 << 20);
    for (uint64_t sent = 0; sent < 4ull * maxWords; sent += request.size()) {
        if (::send(failing.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
            break;
        std::fill(request.begin(), request.begin() + 8, 0);  // the rest is payload
    }
    EXPECT_TRUE(failing.sawEnd(10000)) << "the client was not closed";
    bool told = false;
    while (!told && zeltest::readLine(out, line, 5000))
        told = line.rfind("zelboard: client 1: ", 0) == 0;
    EXPECT_TRUE(told) << "no message names the client";
    ASSERT_EQ(prlimit(board.pid(), RLIMIT_AS, &old, nullptr), 0);
    close(out);

    ASSERT_TRUE(other.send(RequestBytes(false, 43).finish()));
    ASSERT_TRUE(other.readFor(1, reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_TRUE(board.running());
}

namespace {

// Writes `total` bytes of `data` after `header`, over and over, bounded by
// a deadline; false when the connection refused them first.
bool sendStream(RawClient &c, const std::vector<uint8_t> &header, uint64_t total) {
    if (!c.send(header))
        return false;
    std::vector<uint8_t> chunk(1 << 20, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total > 0 && std::chrono::steady_clock::now() < deadline) {
        size_t n = size_t(std::min<uint64_t>(total, chunk.size()));
        ssize_t sent = ::send(c.fd(), chunk.data(), n, MSG_NOSIGNAL);
        if (sent < 0)
            return false;
        total -= uint64_t(sent);
    }
    return total == 0;
}

std::vector<uint8_t> bigHeader(bool bigEndian, uint8_t major, uint8_t minor, uint32_t words) {
    std::vector<uint8_t> h = {major, minor, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        h[4 + i] = uint8_t(words >> (bigEndian ? 24 - 8 * i : 8 * i));
    return h;
}

}  // namespace

// A request longer than the server's maximum is answered as the server
// answers it (the same error packet, and the connection goes on with the
// next request), and its bytes are dropped as they come: a 1 GiB board
// request costs the board no memory.
TEST(ProxyProgram, OverlongRequestsAreRefusedUnread) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess board;
    std::string display = startBoard(board, xvfb.display(),
                                     {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"});
    ASSERT_FALSE(display.empty());
    uint8_t boardMajor = 0, shmMajor = 0;
    {
        RawClient c;
        ASSERT_TRUE(c.open(display, false));
        bool present = false;
        boardMajor = c.queryExtension("ZelmoraVideo", 1, &present);
        ASSERT_TRUE(present);
        shmMajor = c.queryExtension("MIT-SHM", 2, &present);
        ASSERT_TRUE(present);
    }
    // What the client sees of a request one word too long, then a round
    // trip: from the server itself, and through the board.
    struct Seen {
        std::vector<uint8_t> error;
        uint16_t nextSequence = 0;
    };
    auto overlong = [&](const std::string &to, bool bigEndian, uint8_t major) {
        Seen seen;
        RawClient c;
        EXPECT_TRUE(c.open(to, bigEndian));
        uint32_t maxWords = c.enableBigRequests(1);
        EXPECT_GT(maxWords, 0u);
        EXPECT_TRUE(sendStream(c, bigHeader(bigEndian, major, 7, maxWords + 1),
                               4ull * (maxWords + 1) - 8));
        EXPECT_TRUE(c.send(RequestBytes(bigEndian, 43).finish()));
        std::vector<uint8_t> packet;
        if (c.read(packet))
            seen.error = packet;
        if (c.read(packet) && packet[0] == 1)
            seen.nextSequence = c.get16(packet, 2);
        return seen;
    };
    // Through the board and directly: a core request, an extension of
    // the server's, and the board's own extension (compared with the
    // server's extension, the server knowing nothing of the board's).
    struct Case {
        uint8_t proxied, direct;
    } cases[] = {{18 /* ChangeProperty */, 18}, {shmMajor, shmMajor}, {boardMajor, shmMajor}};
    for (bool bigEndian : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.proxied) + (bigEndian ? " MSB first" : " LSB first"));
            Seen direct = overlong(xvfb.display(), bigEndian, c.direct);
            Seen proxied = overlong(display, bigEndian, c.proxied);
            ASSERT_EQ(direct.error.size(), 32u);
            ASSERT_EQ(proxied.error.size(), 32u);
            EXPECT_EQ(direct.error[1], 16);  // BadLength
            // Type, code, sequence number, value and minor opcode; the
            // server leaves the bytes after the major opcode unset.
            EXPECT_EQ(std::vector<uint8_t>(proxied.error.begin(), proxied.error.begin() + 10),
                      std::vector<uint8_t>(direct.error.begin(), direct.error.begin() + 10));
            EXPECT_EQ(proxied.error[10], c.proxied);
            EXPECT_EQ(direct.nextSequence, 4);
            EXPECT_EQ(proxied.nextSequence, direct.nextSequence);
        }
    }

    RawClient flood;
    ASSERT_TRUE(flood.open(display, false));
    ASSERT_GT(flood.enableBigRequests(1), 0u);
    long before = residentKb(board.pid());
    ASSERT_TRUE(sendStream(flood, bigHeader(false, boardMajor, 1, 1u << 28), 384ull << 20));
    std::vector<uint8_t> error;
    ASSERT_TRUE(flood.read(error));
    EXPECT_EQ(error[1], 16);
    long kb = residentKb(board.pid());
    // Collected, the request would take all of the 384 MiB sent.
    EXPECT_LT(kb, before + 64 * 1024) << "from " << before << " KiB";
    EXPECT_TRUE(board.running());
}

// Signals that would end the board on the spot end it as SIGTERM does:
// the display released and, with a command, 128 + the signal.
TEST(ProxyProgram, FatalSignalsEndTheBoardInOrder) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    for (int sig : {SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF}) {
        SCOPED_TRACE(strsignal(sig));
        zeltest::ChildProcess board;
        int fd = -1;
        std::string display;
        ASSERT_TRUE(board.start({zeltest::zelboardPath(), "--upstream", xvfb.display(), "--",
                                 "sleep", "60"},
                                {}, &fd));
        zeltest::readLine(fd, display, 20000);
        close(fd);
        ASSERT_FALSE(display.empty());
        const pid_t pid = board.pid();
        kill(pid, sig);
        ASSERT_TRUE(waitFor([&] { return !board.running(); }, 10000));
        EXPECT_EQ(board.lastStatus(), 128 + sig);
        std::ifstream lockFile("/tmp/.X" + display.substr(1) + "-lock");
        long owner = 0;
        lockFile >> owner;
        EXPECT_NE(owner, long(pid)) << "lock file left behind";
    }
}

// A client that writes round trips and never reads its replies: the board
// stops reading it once the replies pile up, instead of buffering them all.
TEST(ProxyProgram, SlowReaderIsThrottledNotBuffered) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess board;
    // Under AddressSanitizer freed memory would count as resident.
    std::string display = startBoard(board, xvfb.display(),
                                     {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"});
    ASSERT_FALSE(display.empty());
    RawClient client;
    ASSERT_TRUE(client.open(display, false));
    const long before = residentKb(board.pid());
    std::vector<uint8_t> burst;
    for (int i = 0; i < 16384; ++i) {
        auto r = RequestBytes(false, 43).finish();  // GetInputFocus
        burst.insert(burst.end(), r.begin(), r.end());
    }
    size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = ::send(client.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else {
            pollfd p{client.fd(), POLLOUT, 0};
            poll(&p, 1, 50);
        }
    }
    // Each 4-byte request earns a 32-byte reply: unthrottled, the board
    // would hold eight times what was sent (more than 128 MiB).  Throttled,
    // it holds its buffers' high-water marks; what it had before (larger
    // under a sanitizer) does not count.
    ASSERT_GT(sent, size_t(16) << 20);
    long kb = residentKb(board.pid());
    EXPECT_GT(before, 0);
    EXPECT_LT(kb - before, 64 * 1024) << "after " << sent << " bytes of requests, from "
                                      << before << " KiB";
    EXPECT_TRUE(board.running());
}

namespace {

// CPU time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised command name; utime and stime are the
    // 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12)
            utime = std::stol(field);
        if (i == 13)
            stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace

// Out of file descriptors, the board stops accepting for a while instead
// of spinning on the pending connection, and serves again once some are
// free.
TEST(ProxyProgram, OutOfDescriptorsPausesAccepting) {
    zeltest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zeltest::ChildProcess board;
    int fd = -1;
    std::string display;
    ASSERT_TRUE(board.start({"prlimit", "--nofile=48", zeltest::zelboardPath(), "--upstream",
                             xvfb.display()},
                            {}, &fd));
    zeltest::readLine(fd, display, 20000);
    ::close(fd);
    ASSERT_FALSE(display.empty());

    std::vector<std::unique_ptr<RawClient>> clients;
    while (clients.size() < 48) {
        auto client = std::make_unique<RawClient>();
        if (!client->open(display, false))
            break;
        clients.push_back(std::move(client));
    }
    ASSERT_LT(clients.size(), 48u) << "the descriptor limit was never reached";

    long before = cpuTicks(board.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = cpuTicks(board.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the board spun on accept";

    clients.clear();
    RawClient again;
    EXPECT_TRUE(again.open(display, false));
    EXPECT_TRUE(board.running());
}
