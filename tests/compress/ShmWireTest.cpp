// The "ZEL-SHM" client and the shared-memory compressed transfer on the
// wire, against the scripted peer.
#include <gtest/gtest.h>

#include "ScriptedPeer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "XZelShmComp.h"
#include "XZelproto.h"

namespace zeltest {
namespace {

// Codes the scripted peer gives the extension: major opcode, first event, first error. The event
// code has to stay below 128, because the top bit of an event's type byte marks a sent event on
// the wire: 95 travels as 223 when that bit is set.
constexpr ExtensionCodes kZelShm{150, 95, 170};
// MIT-SHM minor opcodes.
enum { X_ShmQueryVersion, X_ShmAttach, X_ShmDetach, X_ShmPutImage, X_ShmGetImage,
       X_ShmCreatePixmap };

int lastError = 0;
// Replaces Xlib's default handler, which would end the process, so a test can provoke an error
// reply and go on to check the call's result. Xlib ignores the return value.
int recordError(Display *, XErrorEvent *e)
{
    lastError = e->error_code;
    return 0;
}

// Each test gets its own fixture object, so the peer's handlers and recorded requests start fresh
// and the exact request counts in the tests hold.
class ShmWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        peer.addExtension(ZELSHM_NAME, kZelShm);
        dpy = peer.openDisplay();
        ASSERT_NE(dpy, nullptr);
        // The handler belongs to the process, not to this display.
        XSetErrorHandler(recordError);
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
        gc = XCreateGC(dpy, win, 0, nullptr);
        // The round trip makes errors from the two create calls arrive now, before lastError is
        // cleared.
        XSync(dpy, False);
        lastError = 0;
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp failed, and dpy is null then.
        if (dpy)
            XCloseDisplay(dpy);
    }
    // Drains first because Xlib buffers its output: without that, requests just issued could be
    // absent from the peer's record.
    std::vector<Request> shm(int minor)
    {
        peer.drain(dpy);
        return peer.all(kZelShm.major, minor);
    }
    // Answers the version query.
    void version(int major, int minor, bool sharedPixmaps, int pixmapFormat = ZPixmap)
    {
        // Captures by value, since the handler runs after version() has returned. It is registered
        // for the whole major opcode, not for the version query alone.
        peer.onRequest(kZelShm.major, [=](const Request &rq) {
            return Reply(rq, sharedPixmaps)
                .u16(uint16_t(major)).u16(uint16_t(minor)).u16(1000).u16(1000)
                .u8(uint8_t(pixmapFormat)).endHeader().done();
        });
    }

    ScriptedPeer peer;
    Display *dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
};

TEST_F(ShmWire, QueriesAndVersionsAreThoseOfZelShm)
{
    ASSERT_TRUE(XShmQueryExtension(dpy));
    EXPECT_EQ(XShmGetEventBase(dpy), kZelShm.firstEvent);

    struct Case {
        int major, minor;
        bool shared;
        // The reply offers ZPixmap in every case, yet the expected format is 0 for 1.0, which is
        // older than 1.1, and for 1.1 without shared pixmaps. The client must weigh version and
        // flag before it believes the format field.
        int format;
    } cases[] = {{1, 0, true, 0}, {1, 1, true, ZPixmap}, {2, 0, true, ZPixmap}, {1, 1, false, 0}};
    for (const Case &c : cases) {
        // Changes the answer on the same connection, so a version remembered from an earlier round
        // would fail the checks.
        version(c.major, c.minor, c.shared);
        EXPECT_EQ(XShmPixmapFormat(dpy), c.format) << c.major << "." << c.minor;
        int major = 0, minor = 0;
        Bool shared = False;
        ASSERT_TRUE(XShmQueryVersion(dpy, &major, &minor, &shared));
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(shared, c.shared ? True : False);
    }
    // Request lengths count 4-byte units, so 1 means the bare header.
    for (const Request &rq : shm(X_ShmQueryVersion))
        EXPECT_EQ(rq.length(), 1);
}

TEST(ShmWirePlain, AServerWithOnlyMitShmHasNoZelShm)
{
    ScriptedPeer peer;
    peer.addExtension("MIT-SHM", {151, 96, 171});
    Display *dpy = peer.openDisplay();
    ASSERT_NE(dpy, nullptr);
    EXPECT_FALSE(XShmQueryExtension(dpy));
    EXPECT_EQ(XShmGetEventBase(dpy), -1);
    XShmSegmentInfo info{};
    EXPECT_FALSE(XShmAttach(dpy, &info));
    // Has a nonzero size and a segment, as a put returns 0 without either; the refusal below is
    // then due to the absent extension.
    XZelCImage image{8, 8, 10, nullptr, &info};
    EXPECT_EQ(XZelShmPutCImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, 0), &image, 0, 0, 8,
                               8, 0, 0, 8, 8, 0, 1),
              0);
    peer.drain(dpy);
    // Nothing may fall back to MIT-SHM's opcode or to the video extension.
    EXPECT_TRUE(peer.all(151).empty());
    EXPECT_TRUE(peer.videoRequests().empty());
    XCloseDisplay(dpy);
}

TEST_F(ShmWire, AttachTakesAFreshIdentifierEachTimeAndDetachNamesIt)
{
    XShmSegmentInfo info{};
    info.shmid = 4242;
    // Any nonzero value must go out as 1, checked at byte 12 below.
    info.readOnly = 7;
    ASSERT_TRUE(XShmAttach(dpy, &info));
    // Saved because the second attach overwrites shmseg in the same record.
    ShmSeg first = info.shmseg;
    ASSERT_TRUE(XShmAttach(dpy, &info));
    EXPECT_NE(info.shmseg, first);
    XShmDetach(dpy, &info);

    std::vector<Request> attaches = shm(X_ShmAttach);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].u32(4), first);
    EXPECT_EQ(attaches[1].u32(4), info.shmseg);
    EXPECT_EQ(attaches[0].u32(8), 4242u);
    EXPECT_EQ(attaches[0].u8(12), 1);
    std::vector<Request> detaches = shm(X_ShmDetach);
    ASSERT_EQ(detaches.size(), 1u);
    EXPECT_EQ(detaches[0].u32(4), info.shmseg);
}

TEST_F(ShmWire, ImagesCarryTheirOffsetInTheSegment)
{
    // An ordinary array is enough, as only the distance from shmaddr is sent. Being static, it
    // must also never be passed to free().
    static char segment[65536];
    XShmSegmentInfo info{};
    info.shmaddr = segment;
    ASSERT_TRUE(XShmAttach(dpy, &info));
    XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, segment + 4096,
                                    &info, 50, 40);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->bits_per_pixel, 32);
    // 50 pixels of 4 bytes each.
    EXPECT_EQ(image->bytes_per_line, 200);
    EXPECT_EQ(image->red_mask, 0xff0000u);
    XShmPutImage(dpy, win, gc, image, 1, 2, 3, 4, 20, 10, True);
    // Must be in place before XShmGetImage, which waits for a reply. The 8000 is the image's byte
    // count, 200 * 40.
    peer.onRequest(kZelShm.major, [](const Request &rq) {
        return Reply(rq, 24).u32(0x21).u32(8000).endHeader().done();
    });
    EXPECT_TRUE(XShmGetImage(dpy, win, image, 5, 6, AllPlanes));
    Pixmap pixmap = XShmCreatePixmap(dpy, win, segment + 8, &info, 16, 16, 24);

    std::vector<Request> puts = shm(X_ShmPutImage);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].u16(12), 50);  // total width
    EXPECT_EQ(puts[0].u16(14), 40);
    EXPECT_EQ(puts[0].u16(24), 3);   // dst x
    EXPECT_EQ(puts[0].u8(29), ZPixmap);
    EXPECT_EQ(puts[0].u8(30), 1);    // send event
    EXPECT_EQ(puts[0].u32(32), info.shmseg);
    EXPECT_EQ(puts[0].u32(36), 4096u);
    std::vector<Request> gets = shm(X_ShmGetImage);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].u32(28), 4096u);
    std::vector<Request> pixmaps = shm(X_ShmCreatePixmap);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].u32(4), pixmap);
    EXPECT_EQ(pixmaps[0].u32(24), 8u);
    XDestroyImage(image);  // the record only, never the segment
    segment[4096] = 1;
}

TEST_F(ShmWire, CompletionEventsConvertBothWays)
{
    // The converters are installed with the display's extension record.
    ASSERT_TRUE(XShmQueryExtension(dpy));
    Wire w(false);
    // Fields add up to the 32 bytes of every core X event. The 0x80 bit must come off the type and
    // appear as send_event instead.
    w.u8(kZelShm.firstEvent | 0x80).u8(0).u16(0).u32(uint32_t(win)).u16(X_ZelShmPutCImage)
        .u8(uint8_t(peer.videoOpcode())).u8(0).u32(0x123).u32(4096).zeros(12);
    peer.sendEvent(w.take());
    XEvent ev;
    XNextEvent(dpy, &ev);
    auto *done = reinterpret_cast<XShmCompletionEvent *>(&ev);
    EXPECT_EQ(done->type, kZelShm.firstEvent);
    EXPECT_TRUE(done->send_event);
    EXPECT_EQ(done->drawable, win);
    EXPECT_EQ(done->minor_code, X_ZelShmPutCImage);
    EXPECT_EQ(done->major_code, peer.videoOpcode());
    EXPECT_EQ(done->shmseg, 0x123u);
    EXPECT_EQ(done->offset, 4096u);

    // Sent on by the client: the event goes out in wire form.
    done->send_event = False;
    XSendEvent(dpy, win, False, 0, &ev);
    peer.drain(dpy);
    auto sends = peer.all(25);  // SendEvent
    ASSERT_EQ(sends.size(), 1u);
    // The event starts at byte 12 of the SendEvent request, so its drawable, at event byte 4, is
    // read at 16, and its offset, at event byte 16, at 28.
    EXPECT_EQ(sends[0].u8(12) & 0x7f, kZelShm.firstEvent);
    EXPECT_EQ(sends[0].u32(16), win);
    EXPECT_EQ(sends[0].u16(20), X_ZelShmPutCImage);
    EXPECT_EQ(sends[0].u32(24), 0x123u);
    EXPECT_EQ(sends[0].u32(28), 4096u);

    char text[64] = "";
    XGetErrorText(dpy, kZelShm.firstError, text, sizeof text);
    EXPECT_STREQ(text, "BadShmSeg");
    // The extension owns a single error code; the next one must not borrow its name.
    XGetErrorText(dpy, kZelShm.firstError + 1, text, sizeof text);
    EXPECT_STRNE(text, "BadShmSeg");
}

TEST_F(ShmWire, TheSegmentIsPrivateToItsOwnerAndGoesAwayWhenFreed)
{
    XZelFreeShmInfo(nullptr);
    XShmSegmentInfo *info = XZelGetShmInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->readOnly);
    shmid_ds ds;
    ASSERT_EQ(shmctl(info->shmid, IPC_STAT, &ds), 0);
    // The mask drops status flags the system may keep in the same field.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    EXPECT_EQ(ds.shm_segsz, size_t(XZEL_SHM_SEGMENT_SIZE));
    info->shmaddr[XZEL_SHM_SEGMENT_SIZE - 1] = 1;  // all of it is mapped
    int id = info->shmid;
    XZelFreeShmInfo(info);
    // Linux still lets a segment marked for removal be attached by id while it is mapped
    // somewhere, so failure here shows it was both unmapped and removed.
    EXPECT_EQ(shmat(id, nullptr, 0), reinterpret_cast<void *>(-1));
}

TEST_F(ShmWire, SharedMemoryGetAndPutNameTheSegmentAndOffset)
{
    XShmSegmentInfo *info = XZelGetShmInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(XShmAttach(dpy, info));
    XZelCImage *image = XZelShmCreateCImage(dpy, info->shmaddr + 4096, info, 0, 160, 120);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->info, info);

    // The second word of the reply, 1234, becomes image->size; the dimensions stay those of the
    // image, not of the 320 x 240 source.
    peer.onVideo(X_ZelShmGetCImage, [](const Request &rq) {
        return Reply(rq, 24).u32(0).u32(1234).endHeader().done();
    });
    EXPECT_EQ(XZelShmGetCImage(dpy, win, gc, image, 10, 20, 320, 240), 1);
    EXPECT_EQ(image->size, 1234);
    EXPECT_EQ(image->width, 160);
    EXPECT_EQ(image->height, 120);
    // Read before the refused get below, which would add a second request.
    auto gets = peer.videoRequests(X_ZelShmGetCImage);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].length(), 11);
    EXPECT_EQ(gets[0].u16(16), 320);
    EXPECT_EQ(gets[0].u16(24), 160);
    EXPECT_EQ(gets[0].u16(26), 120);
    EXPECT_EQ(gets[0].u32(36), info->shmseg);
    EXPECT_EQ(gets[0].u32(40), 4096u);

    // A refused get leaves the size as it was.
    peer.onVideo(X_ZelShmGetCImage, [](const Request &rq) { return errorFor(rq, BadValueCode); });
    EXPECT_EQ(XZelShmGetCImage(dpy, win, gc, image, 0, 0, 8, 8), 0);
    EXPECT_EQ(image->size, 1234);

    // Moves the data to the segment's start, so the put must send offset 0 where the get sent
    // 4096.
    image->data = info->shmaddr;
    EXPECT_EQ(XZelShmPutCImage(dpy, win, gc, image, 0, 0, 160, 120, 5, 6, 320, 240, 1, 1), 1);
    // A zero size, like a missing segment below, is refused before anything is sent: only the
    // first of the three puts reaches the peer.
    image->size = 0;
    EXPECT_EQ(XZelShmPutCImage(dpy, win, gc, image, 0, 0, 160, 120, 5, 6, 320, 240, 1, 1), 0);
    XZelCImage noSegment{8, 8, 10, info->shmaddr, nullptr};
    EXPECT_EQ(XZelShmGetCImage(dpy, win, gc, &noSegment, 0, 0, 8, 8), 0);
    EXPECT_EQ(XZelShmPutCImage(dpy, win, gc, &noSegment, 0, 0, 8, 8, 0, 0, 8, 8, 0, 1), 0);

    peer.drain(dpy);
    auto puts = peer.videoRequests(X_ZelShmPutCImage);
    ASSERT_EQ(puts.size(), 1u);
    // 11 units of 4 bytes, the 44 bytes checked next.
    EXPECT_EQ(puts[0].length(), 11);
    EXPECT_EQ(puts[0].size(), 44u);
    EXPECT_EQ(puts[0].u32(28), 1234u);
    EXPECT_EQ(puts[0].u8(32), 1);
    EXPECT_EQ(puts[0].u8(35), 1);
    EXPECT_EQ(puts[0].u16(20), 5);
    EXPECT_EQ(puts[0].u16(26), 240);
    EXPECT_EQ(puts[0].u32(36), info->shmseg);
    EXPECT_EQ(puts[0].u32(40), 0u);

    // Releases the image record alone. The detach follows while info still holds the shmseg it has
    // to name, and the segment goes last.
    free(image);
    XShmDetach(dpy, info);
    XZelFreeShmInfo(info);
}

}  // namespace
}  // namespace zeltest
