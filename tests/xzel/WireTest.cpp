/*
 * Runs each test against a scripted peer and builds the replies that peer sends. SetUp() clears
 * the recorded errors, installs the handler and opens the display; a test then makes calls,
 * drains, and reads the requests back through last(). The error list, the test count and the
 * allocation counters are shared by the whole process, so they outlive any one fixture. The reply
 * builders write in the byte order of the request they answer.
 */
#include "WireTest.h"

#include <cstdlib>

namespace xzeltest {

std::vector<WireTest::Error> WireTest::errors;

namespace {

int testsInProcess = 0;
int failAt = 0;
int allocationCalls = 0;

void *failingMalloc(size_t size)
{
    ++allocationCalls;
    // With failAt 3, calls 1 and 2 succeed and every call from the third on returns null.
    return allocationCalls >= failAt ? nullptr : malloc(size);
}

// Recording the error and returning lets the test go on; Xlib's default handler would end the
// process.
int recordError(Display *, XErrorEvent *e)
{
    WireTest::errors.push_back({e->error_code, e->serial, e->request_code});
    return 0;
}

}  // namespace

// Meaningful only once SetUp() has counted the current test; before that the count is one behind.
bool freshProcess() { return testsInProcess == 1; }

FailingAllocation::FailingAllocation(int n)
{
    // The counters are set before the hook goes in, so no allocation is judged by values left from
    // an earlier use.
    failAt = n;
    allocationCalls = 0;
    _XZelMalloc = failingMalloc;
}

// The counters are left alone, so calls() can still be read afterwards, and restoring twice does
// no harm.
void FailingAllocation::restore() { _XZelMalloc = malloc; }

int FailingAllocation::calls() const { return allocationCalls; }

WireTest::WireTest(zeltest::PeerOptions options) : peer(options) {}

void WireTest::SetUp()
{
    ++testsInProcess;
    errors.clear();
    XSetErrorHandler(recordError);
    dpy = peer.openDisplay();
    ASSERT_NE(dpy, nullptr);
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 48, 0, 0, 0);
    gc = XCreateGC(dpy, win, 0, nullptr);
    drain();
}

void WireTest::TearDown()
{
    // TearDown() also runs when SetUp() stopped at a null display, and then there is nothing to
    // free.
    if (dpy) {
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }
    XSetErrorHandler(nullptr);
}

zeltest::Request WireTest::last(int minor)
{
    auto found = peer.videoRequests(minor);
    if (found.empty()) {
        // The failure is recorded without leaving the test, so the caller goes on with an empty
        // request.
        ADD_FAILURE() << "no request with minor opcode " << minor;
        return {};
    }
    return found.back();
}

void WireTest::bind()
{
    XZelVideoStop(dpy, win, gc);
    drain();
}

zeltest::Bytes signalRecord(const zeltest::Request &rq, const SignalRecord &s)
{
    zeltest::Wire w(rq.bigEndian);
    w.u32(s.channel).u32(s.direction).u32(s.standard).u32(s.w).u32(s.h)
        .u32(s.b).u32(s.r).u32(s.interlaced).u32(s.sync_ok);
    return w.take();
}

zeltest::Bytes configReply(const zeltest::Request &rq, uint32_t hardware,
                           const std::vector<FormatRecord> &formats,
                           const std::vector<FormatRecord> &types,
                           const std::vector<SignalRecord> &signals,
                           std::optional<ConfigCounts> counts,
                           std::optional<uint32_t> length)
{
    // Records go out as formats, then types, then signals. Two formats, one type and one signal
    // make 24 + 12 + 36 = 72 bytes, or 18 words.
    zeltest::Wire records(rq.bigEndian);
    for (const auto *list : {&formats, &types})
        for (const FormatRecord &f : *list)
            records.u32(f.channel).u32(f.direction).u32(f.format);
    for (const SignalRecord &s : signals) {
        zeltest::Bytes b = signalRecord(rq, s);
        records.bytes(b.data(), b.size());
    }
    // Given counts replace the true ones without changing the records, so a test can announce more
    // or fewer than it sends.
    ConfigCounts c = counts.value_or(ConfigCounts{uint32_t(formats.size()),
                                                  uint32_t(types.size()),
                                                  uint32_t(signals.size())});
    zeltest::Reply reply(rq);
    reply.u32(hardware).u32(c.nformats).u32(c.ntypes).u32(c.nsignals).endHeader();
    reply.bytes(records.data());
    if (length)
        reply.length(*length);
    return reply.done();
}

}  // namespace xzeltest
