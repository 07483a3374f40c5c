// Core requests that the board observes on their way: they reach the
// server unchanged, observed once, and one the board holds goes only when
// the board lets it go, the client's later requests behind it.
#include <gtest/gtest.h>  // before Xlib, whose None macro it cannot bear

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <string>

#include "InProcessProxy.h"

using namespace proxytest;

namespace {

constexpr uint8_t kChangeProperty = 18, kGetProperty = 20;

std::string propertyOf(Display *dpy, Atom atom) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1024, False, AnyPropertyType, &type,
                       &format, &items, &after, &data);
    std::string value = data ? std::string(reinterpret_cast<char *>(data), items) : "";
    if (data) XFree(data);
    return value;
}

class ObservedRequests : public ::testing::TestWithParam<std::tuple<bool, int>> {};

// Parameters: the client's byte order, and how long the board holds the
// request (-1: not at all, 0: it lets go inside the observation).
TEST_P(ObservedRequests, PassUnchangedAfterTheBoardLetsThemGo) {
    const auto [big, holdMs] = GetParam();
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    Display *watcher = XOpenDisplay(proxy.upstream().c_str());
    ASSERT_NE(watcher, nullptr);
    std::atomic<int> observed{0};
    std::atomic<bool> upstreamHadItWhileHeld{false};
    zelboard::Services &services = proxy.services();
    proxy.board.onCore = [&](const zelboard::Request &r) -> zelboard::ExtensionHandler::Hold {
        ++observed;
        EXPECT_EQ(r.major, kChangeProperty);
        if (holdMs < 0) return {};
        return [&, ms = holdMs](zelboard::ExtensionHandler::Release release) {
            if (ms == 0) {
                release();
                return;
            }
            services.addTimer(std::chrono::milliseconds(ms), std::chrono::nanoseconds(0),
                              [&, release] {
                                  upstreamHadItWhileHeld = !propertyOf(watcher, XA_WM_NAME).empty();
                                  release();
                              });
        };
    };

    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), big));
    // Every byte value, so that any change on the way would show.
    std::string value;
    for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
    RequestBytes change(big, kChangeProperty, 0 /* Replace */);
    change.u32(c.root()).u32(XA_WM_NAME).u32(XA_STRING).u8(8).u8(0).u16(0);
    change.u32(static_cast<uint32_t>(value.size())).bytes(value.data(), value.size());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(change.finish()));
    ASSERT_TRUE(c.send(RequestBytes(big, kGetProperty, 0)
                           .u32(c.root()).u32(XA_WM_NAME).u32(AnyPropertyType).u32(0).u32(1024)
                           .finish()));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.readFor(2, reply));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply[0], 1);
    EXPECT_EQ(c.get32(reply, 16), value.size());
    EXPECT_EQ(std::string(reply.begin() + 32, reply.begin() + 32 + 256), value);
    EXPECT_EQ(propertyOf(watcher, XA_WM_NAME), value);
    EXPECT_EQ(observed, 1);
    if (holdMs > 0) {
        EXPECT_FALSE(upstreamHadItWhileHeld);
        EXPECT_GE(waited, std::chrono::milliseconds(holdMs));
    }
    XCloseDisplay(watcher);
}

INSTANTIATE_TEST_SUITE_P(, ObservedRequests,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(-1, 0, 200)));

}  // namespace
