// Where the request lands in the output buffer: copied behind the others,
// after writing the buffer out when the header does not fit, or through
// the send path when only the header fits.  The wire bytes are the same.
#include "WireTest.h"

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace xzeltest {
namespace {

class Buffer : public WireTest {
protected:
    // Leaves exactly `left` bytes free in the output buffer, with one
    // NoOperation request filling the rest.
    void leave(size_t left)
    {
        XFlush(dpy);
        LockDisplay(dpy);
        size_t room = size_t(dpy->bufmax - dpy->bufptr);
        _XGetRequest(dpy, X_NoOperation, room - left);
        UnlockDisplay(dpy);
        ASSERT_EQ(size_t(dpy->bufmax - dpy->bufptr), left);
    }
    size_t used() const { return size_t(dpy->bufptr - dpy->buffer); }
};

TEST_F(Buffer, SameBytesWhetherCopiedSentOrWrittenAfterAFlush)
{
    bind();
    std::vector<zeltest::Bytes> wire;
    struct Case {
        size_t left;
        size_t usedAfter;  // 28: alone in a fresh buffer; 0: sent at once
    };
    size_t bufferSize = size_t(dpy->bufmax - dpy->buffer);
    for (Case c : {Case{64, bufferSize - 64 + 28}, Case{8, 28}, Case{20, 0}}) {
        leave(c.left);
        XZelVideoLive(dpy, win, gc, 1, 2, 3, 4, 5, 6);
        EXPECT_EQ(used(), c.usedAfter) << c.left << " bytes left";
        drain();
        wire.push_back(last(X_ZelVideoLive).bytes);
    }
    EXPECT_EQ(wire[0].size(), 28u);
    EXPECT_EQ(wire[1], wire[0]);
    EXPECT_EQ(wire[2], wire[0]);
}

TEST_F(Buffer, StringLargerThanTheRoomLeftGoesThroughTheSendPath)
{
    bind();
    leave(16);
    XZelSetVideoParameterString(dpy, win, gc, "0123456789");
    EXPECT_EQ(used(), 0u);
    drain();
    zeltest::Request rq = last(X_ZelSetVideoParameterString);
    EXPECT_EQ(rq.length(), 6);
    EXPECT_EQ(rq.text(12, 11), std::string("0123456789") + '\0');
}

}  // namespace
}  // namespace xzeltest
