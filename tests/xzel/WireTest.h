// Shared set-up of the library's wire tests: a scripted peer with
// "ZelmoraVideo" at opcode 140, a display on it, a window and a GC, and
// helpers that read back the last request of a minor opcode.
#pragma once

#include <gtest/gtest.h>

#include "ScriptedPeer.h"
#include "XZelVideo.h"
#include "XZelproto.h"

#include <cstddef>
#include <optional>
#include <vector>

extern "C" {
// The library's allocator (private to it; replaced here to make an
// allocation fail).
extern void *(*_XZelMalloc)(size_t size);
}

namespace xzeltest {

constexpr int kOpcode = 140;

// Tests that depend on what the library keeps for the life of the process
// (the opcode binding, the configuration records) need a process of their
// own; CTest runs every test in its own process.  Run directly, the
// binary skips them after the first test.
bool freshProcess();
#define REQUIRE_FRESH_PROCESS()                                              \
    if (!::xzeltest::freshProcess())                                          \
    GTEST_SKIP() << "needs a process of its own (run it through ctest)"

// Makes allocation number `n` (counting from 1 from now) and every later
// one fail until restore() or destruction.
class FailingAllocation {
public:
    explicit FailingAllocation(int n);
    ~FailingAllocation() { restore(); }
    void restore();
    int calls() const;  // allocations attempted since construction
};

class WireTest : public ::testing::Test {
public:
    // X errors the application's handler saw during the test.
    struct Error {
        int code;
        unsigned long serial;
        int major;
    };
    static std::vector<Error> errors;

protected:
    explicit WireTest(zeltest::PeerOptions options = {});
    void SetUp() override;
    void TearDown() override;

    // Flushes and waits until the peer has read every request sent.
    void drain() { ASSERT_TRUE(peer.drain(dpy)); }
    // The last "ZelmoraVideo" request of this minor opcode, after drain().
    zeltest::Request last(int minor);
    // Makes one request so that the binding is done before a test counts.
    void bind();

    zeltest::ScriptedPeer peer;
    Display *dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
};

// Bytes of one configuration record set, in the client's byte order.
struct FormatRecord {
    uint32_t channel, direction, format;
};
struct SignalRecord {
    uint32_t channel, direction, standard, w, h, b, r, interlaced, sync_ok;
};
struct ConfigCounts {
    uint32_t nformats, ntypes, nsignals;
};
// A configuration reply with these records; the counts and the length
// follow the records unless given.
zeltest::Bytes configReply(const zeltest::Request &rq, uint32_t hardware,
                           const std::vector<FormatRecord> &formats,
                           const std::vector<FormatRecord> &types,
                           const std::vector<SignalRecord> &signals,
                           std::optional<ConfigCounts> counts = {},
                           std::optional<uint32_t> length = {});
// The bytes of one signal record.
zeltest::Bytes signalRecord(const zeltest::Request &rq, const SignalRecord &s);

}  // namespace xzeltest
