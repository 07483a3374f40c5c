// A relay that puts an X server a fixed distance away: it serves a display
// of its own (lock file /tmp/.X<N>-lock, the abstract socket and the file
// /tmp/.X11-unix/X<N>), connects each client to the real server's Unix
// socket, and forwards the bytes both ways, each chunk released a fixed
// delay after it was read, in the order read.  Descriptors passed with
// SCM_RIGHTS travel with the chunk they came with.  One thread, one ppoll.
//
// Usage: delay_relay UPSTREAM_DISPLAY [delay ms each way, default 10]
// Prints the display it serves (":N") on its first line of standard output
// and runs until SIGTERM or SIGINT.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "proxy/Sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 256 * 1024;
// A direction holding this much stops reading its source until the
// destination has taken some: the sender then feels the destination's pace.
constexpr size_t kMaxQueued = 32 * 1024 * 1024;

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

// Connects to the real server; a local connection completes at once or
// within moments.
int connectUpstream(const zelboard::DisplayAddress &address) {
    bool inProgress = false;
    std::string error;
    int fd = zelboard::connectToDisplay(address, &inProgress, &error);
    if (fd >= 0 && inProgress) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) != 1 || zelboard::connectResult(fd) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    size_t sent = 0;
    std::vector<int> fds;  // go out with the chunk's first byte
};

// Bytes read from one socket, waiting to be written to the other.
struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool sourceClosed = false;
    size_t pollIndex = 0;  // of `from` in this turn's poll set, 0 for none

    bool wantsRead() const { return !sourceClosed && queued < kMaxQueued; }
    bool headDue(Clock::time_point now) const { return !queue.empty() && queue.front().due <= now; }
};

struct Pair {
    Direction up, down;  // client -> server, server -> client
    bool broken = false;
};

void closeFds(std::vector<int> &fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

// Reads what the source has; false when the source has closed or failed.
bool readInto(Direction &d, std::chrono::milliseconds delay) {
    Chunk c;
    c.bytes.resize(kReadSize);
    ssize_t n = zelboard::receiveWithFds(d.from, c.bytes.data(), c.bytes.size(), &c.fds);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) {
        closeFds(c.fds);
        return false;
    }
    c.bytes.resize(static_cast<size_t>(n));
    c.bytes.shrink_to_fit();
    c.due = Clock::now() + delay;
    d.queued += c.bytes.size();
    d.queue.push_back(std::move(c));
    return true;
}

// Writes the chunks that are due; false when the destination has failed.
bool writeDue(Direction &d, Clock::time_point now) {
    while (d.headDue(now)) {
        Chunk &c = d.queue.front();
        iovec iov{c.bytes.data() + c.sent, c.bytes.size() - c.sent};
        ssize_t n = zelboard::sendWithFds(d.to, &iov, 1, c.fds.data(), c.fds.size());
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        closeFds(c.fds);  // the receiver has its own copies now
        c.sent += static_cast<size_t>(n);
        d.queued -= static_cast<size_t>(n);
        if (c.sent < c.bytes.size()) return true;  // the socket is full
        d.queue.pop_front();
    }
    return true;
}

void closePair(Pair &p) {
    for (Direction *d : {&p.up, &p.down})
        for (Chunk &c : d->queue) closeFds(c.fds);
    close(p.up.from);
    close(p.up.to);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: delay_relay UPSTREAM_DISPLAY [delay ms each way]\n");
        return 2;
    }
    const std::string upstream = argv[1];
    const auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 10);

    // The signals are taken only inside ppoll, so a stop is never missed
    // between a look at the flag and the wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zelboard::DisplayAddress upstreamAddress;
    if (!zelboard::parseDisplayName(upstream, &upstreamAddress) || !upstreamAddress.local()) {
        std::fprintf(stderr, "delay_relay: %s is not a local display\n", upstream.c_str());
        return 2;
    }
    zelboard::DisplayClaim claim;
    std::string error;
    for (int n = 40; n < 200 && claim.number < 0; ++n) zelboard::claimDisplay(n, "", &claim, &error);
    if (claim.number < 0) {
        std::fprintf(stderr, "delay_relay: no free display number\n");
        return 1;
    }
    std::printf(":%d\n", claim.number);
    std::fflush(stdout);

    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<pollfd> fds;
    while (!stopRequested) {
        auto now = Clock::now();
        fds.clear();
        fds.push_back({claim.abstractFd, POLLIN, 0});
        fds.push_back({claim.unixFd, POLLIN, 0});
        Clock::time_point nextDue = Clock::time_point::max();
        for (auto &p : pairs) {
            for (Direction *d : {&p->up, &p->down}) {
                d->pollIndex = 0;
                if (d->wantsRead()) {
                    d->pollIndex = fds.size();
                    fds.push_back({d->from, POLLIN, 0});
                }
                // A due chunk waits for room at its destination; one not due
                // yet wakes the loop when it is.
                if (d->headDue(now))
                    fds.push_back({d->to, POLLOUT, 0});
                else if (!d->queue.empty())
                    nextDue = std::min(nextDue, d->queue.front().due);
            }
        }
        timespec timeout{1, 0};
        if (nextDue != Clock::time_point::max()) {
            auto left = std::max(Clock::duration::zero(), nextDue - now);
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        if (ppoll(fds.data(), fds.size(), &timeout, &waitMask) < 0 && errno != EINTR) break;

        // Existing pairs first: the poll set's indices are theirs.
        for (auto &p : pairs) {
            for (Direction *d : {&p->up, &p->down}) {
                if (d->pollIndex == 0 || !(fds[d->pollIndex].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (!readInto(*d, delay)) d->sourceClosed = true;
            }
        }
        for (size_t i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) continue;
            int server = connectUpstream(upstreamAddress);
            if (server < 0) {
                close(client);
                continue;
            }
            auto p = std::make_unique<Pair>();
            p->up.from = p->down.to = client;
            p->up.to = p->down.from = server;
            pairs.push_back(std::move(p));
        }
        now = Clock::now();
        for (auto &p : pairs) {
            for (Direction *d : {&p->up, &p->down})
                if (!writeDue(*d, now)) p->broken = true;
            // A closed source whose bytes have all gone out ends the pair:
            // X connections are not half-closed.
            for (Direction *d : {&p->up, &p->down})
                if (d->sourceClosed && d->queue.empty()) p->broken = true;
        }
        std::erase_if(pairs, [](const std::unique_ptr<Pair> &p) {
            if (p->broken) closePair(*p);
            return p->broken;
        });
    }
    for (auto &p : pairs) closePair(*p);
    claim.release();
    return 0;
}
