// The upstream's TCP address is looked up once, when the proxy opens, and
// every client's upstream connection goes to the stored address.
#include <gtest/gtest.h>  // before Xlib, whose None macro it cannot bear

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestServers.h"
#include "proxy/Proxy.h"
#include "proxy/Reactor.h"
#include "proxy/Sockets.h"

using namespace zelboard;

namespace {

// A TCP listener on 127.0.0.1 at an X display's port (6000+N), N free.
struct DisplayPortListener {
    int fd = -1;
    int number = -1;
    DisplayPortListener() {
        for (int n = 150 + getpid() % 300; n < 1000 && fd < 0; ++n) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(6000 + n));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 8) == 0) {
                fd = s;
                number = n;
            } else {
                close(s);
            }
        }
    }
    ~DisplayPortListener() {
        if (fd >= 0) close(fd);
    }
    // A connection arrives within timeoutMs.
    bool acceptOne(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        close(c);
        return true;
    }
};

bool connectedWithin(int fd, bool inProgress, int timeoutMs) {
    if (!inProgress) return true;
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) == 1 && connectResult(fd) == 0;
}

}  // namespace

TEST(UpstreamAddress, ResolvedOnceToTheDisplayPort) {
    DisplayAddress a;
    ASSERT_TRUE(parseDisplayName("127.0.0.1:42.0", &a));
    EXPECT_TRUE(a.resolved.empty());  // parsing alone looks nothing up
    std::string error;
    ASSERT_TRUE(resolveDisplayAddress(&a, &error)) << error;
    ASSERT_FALSE(a.resolved.empty());
    for (const ResolvedAddress &r : a.resolved) {
        ASSERT_EQ(r.family, AF_INET);
        const auto *in = reinterpret_cast<const sockaddr_in *>(&r.addr);
        EXPECT_EQ(ntohs(in->sin_port), 6042);
        EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
    }
}

TEST(UpstreamAddress, LocalDisplaysNeedNoLookup) {
    for (const char *name : {":3", "unix:3", "/tmp/some/socket:3"}) {
        SCOPED_TRACE(name);
        DisplayAddress a;
        ASSERT_TRUE(parseDisplayName(name, &a));
        std::string error;
        EXPECT_TRUE(resolveDisplayAddress(&a, &error)) << error;
        EXPECT_TRUE(a.resolved.empty());
    }
}

// Once resolved, the host name is no longer consulted: a name that cannot
// be looked up still reaches the stored address, client after client.
TEST(UpstreamAddress, EveryConnectionGoesToTheStoredAddress) {
    DisplayPortListener listener;
    ASSERT_GE(listener.fd, 0);
    DisplayAddress a;
    ASSERT_TRUE(parseDisplayName("127.0.0.1:" + std::to_string(listener.number), &a));
    std::string error;
    ASSERT_TRUE(resolveDisplayAddress(&a, &error)) << error;
    a.host = "no-such-host.invalid";
    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE(client);
        bool inProgress = false;
        int fd = connectToDisplay(a, &inProgress, &error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_TRUE(connectedWithin(fd, inProgress, 5000));
        EXPECT_TRUE(listener.acceptOne(5000));
        close(fd);
    }
}

TEST(UpstreamAddress, UnresolvedTcpAddressIsRefusedWithoutALookup) {
    DisplayAddress a;
    ASSERT_TRUE(parseDisplayName("127.0.0.1:1", &a));
    bool inProgress = true;
    std::string error;
    EXPECT_EQ(connectToDisplay(a, &inProgress, &error), -1);
    EXPECT_FALSE(inProgress);
    EXPECT_NE(error.find("not resolved"), std::string::npos) << error;
}

// The proxy in front of an Xvfb reached over TCP by name: open() stores
// the address and clients get through.
TEST(UpstreamAddress, ProxyServesClientsOfATcpUpstream) {
    zeltest::Xvfb xvfb("640x480x24", {"-listen", "tcp"});
    ASSERT_TRUE(xvfb.ok());
    Reactor reactor;
    Proxy proxy(reactor);
    ProxyOptions options;
    options.upstream = "localhost" + xvfb.display();
    std::string error;
    ASSERT_TRUE(proxy.open(options, &error)) << error;
    struct NoBoard : ExtensionHandler {
        Action handle(const Request &) override { return {}; }
        void clientGone(uint32_t) override {}
    } board;
    proxy.serve(board);
    std::thread thread([&] { reactor.run(); });
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        Display *dpy = XOpenDisplay(proxy.displayName().c_str());
        EXPECT_NE(dpy, nullptr);
        if (!dpy) continue;
        EXPECT_NE(XInternAtom(dpy, "UPSTREAM_ADDRESS_TEST", False), 0u);  // a round trip
        XCloseDisplay(dpy);
    }
    reactor.quit();
    thread.join();
    proxy.close();
}
