// The cheapest relay this machine allows: the floor for any proxy.
//
// Listens on a display's socket and, for every connection, connects to the
// upstream display and forwards bytes both ways on a thread of its own that
// never sleeps: it reads each side without waiting, writes what it got at
// once, and between bytes only yields the processor (to whatever else
// wants it: on a shared core, the peer it waits for) until it has been
// idle for a while.  No parsing, no event loop, no wake-up on its side of
// any hop while bytes flow.  What a round trip through it costs more than a direct one is
// what two extra socket hops cost here (two reads and two writes, the
// copies in and out of the kernel), and no proxy can do better than that.
//
// usage: spinrelay DISPLAY_NUMBER UPSTREAM_NUMBER
// Prints the display it serves (":N") once it listens; runs until killed.
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// How long the relay spins after the last bytes before it sleeps: longer
// than a round trip's answer takes, so that a client that runs round trips
// back to back never finds it asleep.
constexpr std::chrono::microseconds kSpin{200};

sockaddr_un displaySocket(const std::string &number) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                  number.c_str());
    return address;
}

// Writes all of data, spinning while the peer's buffer is full.
bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Moves what `from` has to `to`: 1 when it moved some, 0 when there was
// nothing, -1 when `from` ended or a side failed.
int forward(int from, int to, std::vector<char> &buffer) {
    ssize_t n = recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0)
        return -1;
    return sendAll(to, buffer.data(), static_cast<size_t>(n)) ? 1 : -1;
}

void relay(int client, std::string upstream) {
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = displaySocket(upstream);
    if (server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        std::vector<char> buffer(256 * 1024);
        auto lastTraffic = Clock::now();
        for (;;) {
            int up = forward(client, server, buffer);
            int down = up < 0 ? -1 : forward(server, client, buffer);
            if (down < 0)
                break;
            if (up > 0 || down > 0) {
                lastTraffic = Clock::now();
            } else if (Clock::now() - lastTraffic < kSpin) {
                sched_yield();
            } else {
                pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                poll(both, 2, -1);
                lastTraffic = Clock::now();
            }
        }
    }
    if (server >= 0)
        close(server);
    close(client);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DISPLAY_NUMBER UPSTREAM_NUMBER\n", argv[0]);
        return 2;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = displaySocket(argv[1]);
    unlink(address.sun_path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        std::fprintf(stderr, "spinrelay: cannot listen on %s: %s\n", address.sun_path,
                     std::strerror(errno));
        return 1;
    }
    std::printf(":%s\n", argv[1]);
    std::fflush(stdout);
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        std::thread(relay, client, std::string(argv[2])).detach();
    }
}
