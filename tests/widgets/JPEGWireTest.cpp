// The JPEG widget against the scripted peer: the requests it sends at
// creation, realisation, exposure and set-values, with and without
// "ZEL-SHM", and the files it saves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xproto.h>
#include <X11/extensions/XShm.h>

#include "JFIF.h"
#include "JPEGP.h"
#include "MakeQ.h"
#include "ScriptedPeer.h"
#include "XZelproto.h"
#include "XtOnPeer.h"

namespace {

using zeltest::Bytes;
using zeltest::Reply;
using zeltest::Request;
using zeltest::ScriptedPeer;
using Clock = std::chrono::steady_clock;

constexpr zeltest::ExtensionCodes kZelShm{150, 95, 170};
enum { ShmQueryVersionMinor = 0, ShmAttachMinor = 1 };

Bytes tableBlock(int factor) {
    unsigned char *block = nullptr;
    int size = MakeQTables(unsigned(factor), &block);
    Bytes out(block, block + size);
    free(block);
    return out;
}

// The data bytes of a request after its 44-byte header.
Bytes payloadOf(const Request &r, size_t n) {
    return Bytes(r.bytes.begin() + sz_xZelImageReq, r.bytes.begin() + sz_xZelImageReq + long(n));
}

std::vector<int> rects(const Request &r) {
    std::vector<int> out;
    for (size_t at = 12; at < 28; at += 2)
        out.push_back(r.i16(at));
    return out;
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class JPEGOnPeer : public zeltest::XtOnPeer {
protected:
    void SetUp() override {
        XtOnPeer::SetUp();
        char dir[] = "/tmp/zel-jpegwire-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
    }
    void TearDown() override {
        XtOnPeer::TearDown();
        std::system(("rm -rf " + tmp).c_str());
    }

    void open(bool withShm) {
        peer = std::make_unique<ScriptedPeer>();
        if (withShm) {
            peer->addExtension(ZELSHM_NAME, kZelShm);
            peer->onRequest(kZelShm.major, [](const Request &rq) {
                if (rq.minor() != ShmQueryVersionMinor)
                    return Bytes();
                return Reply(rq, 1).u16(1).u16(1).u16(0).u16(0).u8(ZPixmap).endHeader().done();
            });
        }
        // Every compression gives the same few bytes.
        peer->onVideo(X_ZelGetCImage, [this](const Request &rq) {
            return Reply(rq, 24).u32(0).u32(uint32_t(payload.size())).endHeader()
                .bytes(payload).zeros((4 - payload.size() % 4) % 4).done();
        });
        peer->onVideo(X_ZelShmGetCImage, [this](const Request &rq) {
            return Reply(rq, 24).u32(0).u32(uint32_t(payload.size())).endHeader().done();
        });
        peer->onVideo(X_ZelPutCImage, [this](const Request &rq) {
            return refusePuts ? zeltest::errorFor(rq, zeltest::BadValueCode) : Bytes();
        });
        peer->onVideo(X_ZelShmPutCImage, [this](const Request &rq) {
            if (refusePuts)
                return zeltest::errorFor(rq, zeltest::BadValueCode);
            return zeltest::Wire(rq.bigEndian)
                .u8(kZelShm.firstEvent).u8(0).u16(uint16_t(rq.sequence)).u32(rq.u32(4))
                .u16(X_ZelShmPutCImage).u8(uint8_t(peer->videoOpcode())).u8(0)
                .u32(rq.u32(36)).u32(rq.u32(40)).zeros(12).take();
        });
        ASSERT_NO_FATAL_FAILURE(connect());
        createShell();
        source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, 0, 0);
    }

    uint64_t create(std::vector<Arg> args = {}) {
        uint64_t before = mark();
        jpeg = XtCreateManagedWidget("jpeg", jpegWidgetClass, shell, args.data(),
                                     Cardinal(args.size()));
        return before;
    }
    uint64_t setValues(std::vector<Arg> args) {
        uint64_t before = mark();
        XtSetValues(jpeg, args.data(), Cardinal(args.size()));
        sync();
        return before;
    }

    // Sends an exposure of the widget window and dispatches it.
    uint64_t expose() {
        uint64_t before = mark();
        EXPECT_TRUE(deliver(exposure(XtWindow(jpeg)), Expose));
        sync();
        return before;
    }

    // Realises the shell; the requests of the widget's realisation: its
    // window (not the shell's), GCs and video requests.
    std::vector<Request> realizeWidget() {
        uint64_t before = realize();
        std::vector<Request> out;
        for (const Request &r : since(before, {X_CreateWindow, X_CreateGC}))
            if (r.major() != X_CreateWindow || r.u32(4) == XtWindow(jpeg))
                out.push_back(r);
        return out;
    }

    JPEGPart &part() { return reinterpret_cast<JPEGWidget>(jpeg)->jpeg; }

    // The next compressions give `bytes`; with shared memory the board
    // would write them into the segment, here the test does.
    void compressionGives(const Bytes &bytes) {
        payload = bytes;
        if (part().useSharedMemory)
            std::copy(bytes.begin(), bytes.end(), part().jpegData->data);
    }

    // Closes the display and the toolkit, for a test that opens them again.
    void closeAll() {
        XtDestroyWidget(shell);
        shell = nullptr;
        XtCloseDisplay(dpy);
        dpy = nullptr;
        XtDestroyApplicationContext(app);
        app = nullptr;
    }

    // A JFIF file of the widget's form holding `bytes` as its scan.
    std::string savedFile(const std::string &name, const Bytes &bytes, int factor = 100,
                          int width = 320, int height = 240) {
        std::string path = tmp + "/" + name;
        XZelCImage image{width, height, int(bytes.size()),
                         reinterpret_cast<char *>(const_cast<unsigned char *>(bytes.data())),
                         nullptr};
        Bytes table = tableBlock(factor);
        EXPECT_EQ(jpeg_save_jfif(nullptr, &image, const_cast<char *>(path.c_str()),
                                 table.data()), 0);
        return path;
    }

    Bytes payload = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    bool refusePuts = false;
    std::string tmp;
    Widget jpeg = nullptr;
    Window source = 0;
};

Arg arg(const char *name, XtArgVal value) { return {const_cast<char *>(name), value}; }

// ------------------------------------------------------- creation, realise

TEST_F(JPEGOnPeer, WithoutShmTheTablesGoToBothGcsAndTheWindowIs640x480) {
    open(false);
    testing::internal::CaptureStdout();
    uint64_t created = create({arg(XtNsourceWin, XtArgVal(source)),
                               arg(XtNdiagnostics, True)});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "JPEG Widget: Called from function Initialize.\n"
                   "=====*Not* using shared memory.\n");
    EXPECT_FALSE(part().useSharedMemory);
    EXPECT_TRUE(since(created).empty());  // nothing for the board yet

    auto requests = realizeWidget();
    std::vector<int> majors;
    for (const Request &r : requests)
        majors.push_back(r.major() == peer->videoOpcode() ? -r.minor() : r.major());
    // Window, compressing GC and its tables, decompressing GC and its tables.
    EXPECT_EQ(majors, (std::vector<int>{X_CreateWindow, X_CreateGC, -X_ZelPutTable,
                                        X_CreateGC, -X_ZelPutTable}));
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].u16(16), 640);
    EXPECT_EQ(requests[0].u16(18), 480);
    EXPECT_EQ(requests[0].u16(22), InputOutput);
    EXPECT_EQ(requests[2].u32(4), source);
    EXPECT_EQ(requests[2].u8(32), 1);  // direction 0: the compressing GC
    EXPECT_EQ(requests[4].u32(4), XtWindow(jpeg));
    EXPECT_EQ(requests[4].u8(32), 0);  // direction 1: the decompressing GC
    for (const Request *r : {&requests[2], &requests[4]})
        EXPECT_EQ(payloadOf(*r, 134), tableBlock(100));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(JPEGOnPeer, WithShmTheSegmentIsAttachedAndPutsWaitForTheirCompletion) {
    open(true);
    testing::internal::CaptureStdout();
    create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNdiagnostics, True)});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("+++++Using Shared Memory.\n"), std::string::npos) << out;
    ASSERT_TRUE(part().useSharedMemory);
    auto attaches = peer->all(kZelShm.major, ShmAttachMinor);
    ASSERT_EQ(attaches.size(), 1u);
    auto *segment = static_cast<XShmSegmentInfo *>(part().jpegData->info);
    EXPECT_EQ(attaches[0].u32(8), uint32_t(segment->shmid));
    realize();
    XSetErrorHandler(recordXError);

    // First exposure: compress into the segment, tag, put, and the
    // completion event is taken off the queue.
    testing::internal::CaptureStdout();
    uint64_t exposed = expose();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(minorsSince(exposed),
              (std::vector<int>{X_ZelShmGetCImage, X_ZelVideoTag, X_ZelShmPutCImage}));
    auto puts = peer->videoRequests(X_ZelShmPutCImage);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].u32(28), payload.size());
    EXPECT_EQ(puts[0].u8(35), 1);  // send-event
    XEvent ev;
    EXPECT_FALSE(XCheckTypedEvent(dpy, kZelShm.firstEvent, &ev));

    // A put the server refuses sends no event: the widget goes on after
    // one round trip instead of polling for ever.
    refusePuts = true;
    auto start = Clock::now();
    uint64_t redrawn = setValues({arg(XtNputNewImage, True)});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(minorsSince(redrawn), (std::vector<int>{X_ZelVideoTag, X_ZelShmPutCImage}));
    EXPECT_EQ(xErrors, (std::vector<int>{BadValue}));
    EXPECT_FALSE(part().putNewImage);
}

// The widget's own requests at creation (the attributes of a source window
// that is gone, an attach the server refuses) end in its warning and in
// the fall-back to the connection, each after one round trip; an error of
// a request the application sent before still reaches the application.
TEST_F(JPEGOnPeer, CreationKeepsItsOwnErrorsAndPassesOnEarlierOnes) {
    open(true);
    constexpr uint8_t kBadWindow = 3, kBadPixmap = 4, kBadAccess = 10;
    peer->onRequest(X_GetWindowAttributes, [](const Request &rq) {
        return zeltest::errorFor(rq, kBadWindow, rq.u32(4));
    });
    peer->onRequest(X_FreePixmap, [](const Request &rq) {
        return zeltest::errorFor(rq, kBadPixmap, rq.u32(4));
    });
    peer->onRequest(kZelShm.major, [](const Request &rq) {
        if (rq.minor() == ShmAttachMinor)
            return zeltest::errorFor(rq, kBadAccess);
        return Reply(rq, 1).u16(1).u16(1).u16(0).u16(0).u8(ZPixmap).endHeader().done();
    });
    XSetErrorHandler(recordXError);
    XFreePixmap(dpy, 0x1234);  // not flushed: its error comes during creation
    uint64_t before = create({arg(XtNsourceWin, XtArgVal(source))});
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "JPEG Widget: Could not get information about the source window.\n"}));
    EXPECT_FALSE(part().useSharedMemory);
    EXPECT_EQ(part().jpegData, nullptr);
    EXPECT_EQ(xErrors, (std::vector<int>{kBadPixmap}));
    EXPECT_EQ(XSetErrorHandler(recordXError), recordXError);
    // The attach's synchronisation is the only one.
    EXPECT_EQ(since(before, {X_GetInputFocus}).size(), 1u);
}

// Tags: 7 on an exposure, 3 on the first redisplay the widget starts itself
// after one, nothing on the next.
TEST_F(JPEGOnPeer, ExposureTagsSevenAndTheNextOwnRedisplayTagsThree) {
    open(false);
    XRectangle wide = {0, 0, 2000, 300};
    create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNcompressSourceRect, XtArgVal(&wide))});
    realize();

    uint64_t exposed = expose();
    auto requests = since(exposed);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].minor(), X_ZelGetCImage);
    EXPECT_EQ(requests[0].u32(4), source);
    // The source rectangle is clamped in place; the compressed size is the
    // default 640 x 480.
    EXPECT_EQ(rects(requests[0]), (std::vector<int>{0, 0, 1024, 300, 0, 0, 640, 480}));
    EXPECT_EQ(wide.width, 1024);
    EXPECT_EQ(wide.height, 300);
    EXPECT_EQ(requests[1].minor(), X_ZelVideoTag);
    EXPECT_EQ(requests[1].i16(12), 7);
    EXPECT_EQ(requests[2].minor(), X_ZelPutCImage);
    EXPECT_EQ(requests[2].u32(4), XtWindow(jpeg));
    EXPECT_EQ(rects(requests[2]), (std::vector<int>{0, 0, 640, 480, 0, 0, 640, 480}));
    EXPECT_EQ(requests[2].u8(32), 1);  // squeezeDest
    EXPECT_EQ(payloadOf(requests[2], payload.size()), payload);

    uint64_t first = setValues({arg(XtNputNewImage, True)});
    auto again = since(first);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].minor(), X_ZelVideoTag);
    EXPECT_EQ(again[0].i16(12), 3);
    EXPECT_EQ(again[1].minor(), X_ZelPutCImage);
    uint64_t second = setValues({arg(XtNputNewImage, True)});
    EXPECT_EQ(minorsSince(second), (std::vector<int>{X_ZelPutCImage}));
}

// One set-values with a new source window and a new qFactor: the new
// compressing GC gets the old tables, then the new ones; the widget
// compresses from the new source, and the decompressing GC gets the new
// tables with that compression, before the picture is shown.
TEST_F(JPEGOnPeer, SetValuesNewGcThenTablesThenCompression) {
    open(false);
    create({arg(XtNsourceWin, XtArgVal(source))});
    realize();
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
    uint64_t before = setValues({arg(XtNsourceWin, XtArgVal(other)), arg(XtNqFactor, 50)});

    auto requests = since(before, {X_CreateGC, X_FreeGC});
    std::vector<int> kinds;
    for (const Request &r : requests)
        kinds.push_back(r.major() == peer->videoOpcode() ? -r.minor() : r.major());
    EXPECT_EQ(kinds, (std::vector<int>{X_FreeGC, X_CreateGC, -X_ZelPutTable, -X_ZelPutTable,
                                       -X_ZelGetCImage, -X_ZelPutTable, -X_ZelPutCImage}));
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[1].u32(8), other);
    EXPECT_EQ(requests[2].u32(4), other);
    EXPECT_EQ(payloadOf(requests[2], 134), tableBlock(100));
    EXPECT_EQ(requests[3].u32(4), other);
    EXPECT_EQ(requests[3].u8(32), 1);
    EXPECT_EQ(payloadOf(requests[3], 134), tableBlock(50));
    EXPECT_EQ(requests[4].u32(4), other);
    EXPECT_EQ(requests[5].u32(4), XtWindow(jpeg));
    EXPECT_EQ(requests[5].u8(32), 0);
    EXPECT_EQ(payloadOf(requests[5], 134), tableBlock(50));
    EXPECT_FALSE(part().getNewImage);
}

TEST_F(JPEGOnPeer, QFactorOutsideTwentyFiveToThousandIsRefused) {
    open(false);
    create({arg(XtNsourceWin, XtArgVal(source))});
    realize();
    expose();  // the first compression, so that set-values only sends a table
    const char *refusal = "JPEG Widget: qFactor must be between 25 and 1000.\n"
                          "\tRestoring original values.";
    struct Case {
        int factor;
        bool accepted;
    } cases[] = {{24, false}, {25, true}, {1000, true}, {1001, false}};
    for (const Case &c : cases) {
        warnings.clear();
        int before = part().qFactor;
        uint64_t mark = setValues({arg(XtNqFactor, c.factor)});
        auto tables = since(mark);
        if (c.accepted) {
            EXPECT_TRUE(warnings.empty()) << c.factor;
            EXPECT_EQ(part().qFactor, c.factor);
            // The compressing GC only; the decompressing one keeps the
            // tables of the picture held.
            ASSERT_EQ(tables.size(), 1u) << c.factor;
            EXPECT_EQ(tables[0].u32(4), source) << c.factor;
            EXPECT_EQ(payloadOf(tables[0], 134), tableBlock(c.factor)) << c.factor;
            EXPECT_EQ(Bytes(part().qTable, part().qTable + 134), tableBlock(c.factor));
        } else {
            EXPECT_EQ(warnings, (std::vector<std::string>{refusal})) << c.factor;
            EXPECT_EQ(part().qFactor, before);
            EXPECT_TRUE(tables.empty()) << c.factor;
        }
    }
}

// After a qFactor change the held picture is still decoded with the tables
// it was made with, and saved with them; the decompressing GC gets the new
// tables together with the next compression.
TEST_F(JPEGOnPeer, TheDecompressingGcGetsNewTablesWithTheNextCompression) {
    open(false);
    create({arg(XtNsourceWin, XtArgVal(source))});
    realize();
    expose();
    setValues({arg(XtNqFactor, 50)});
    setValues({arg(XtNqFactor, 200)});

    uint64_t exposed = expose();
    EXPECT_EQ(minorsSince(exposed), (std::vector<int>{X_ZelVideoTag, X_ZelPutCImage}));
    std::string held = tmp + "/held.jpg";
    setValues({arg(XtNjfifOutputFile, XtArgVal(held.c_str()))});
    EXPECT_EQ(readFile(held), readFile(savedFile("at100.jpg", payload, 100, 640, 480)));

    uint64_t compressed = setValues({arg(XtNgetNewImage, True)});
    auto requests = since(compressed);
    std::vector<int> minors;
    for (const Request &r : requests)
        minors.push_back(r.minor());
    EXPECT_EQ(minors, (std::vector<int>{X_ZelGetCImage, X_ZelPutTable, X_ZelVideoTag,
                                        X_ZelPutCImage}));
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].u32(4), XtWindow(jpeg));
    EXPECT_EQ(requests[1].u8(32), 0);  // the decompressing GC
    EXPECT_EQ(payloadOf(requests[1], 134), tableBlock(200));

    exposed = expose();
    EXPECT_EQ(minorsSince(exposed), (std::vector<int>{X_ZelVideoTag, X_ZelPutCImage}));
}

// A set-values before realisation keeps the first compression pending.
TEST_F(JPEGOnPeer, SetValuesBeforeRealisationLeavesTheFirstCompressionPending) {
    open(false);
    create({arg(XtNsourceWin, XtArgVal(source))});
    setValues({arg(XtNqFactor, 200)});
    EXPECT_TRUE(part().getNewImage);
    realize();
    uint64_t exposed = expose();
    EXPECT_EQ(minorsSince(exposed),
              (std::vector<int>{X_ZelGetCImage, X_ZelVideoTag, X_ZelPutCImage}));
}

// Refused changes: a warning each, and the old value stays.
TEST_F(JPEGOnPeer, RefusedChangesWarnAndKeepTheOldValue) {
    open(false);
    Window elsewhere = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
    create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNdestWin, XtArgVal(elsewhere))});
    realize();
    EXPECT_EQ(jpeg->core.depth, 0u);  // its own window is InputOnly

    struct Case {
        const char *resource;
        XtArgVal value;
        std::string warning;
    } cases[] = {
        {XtNdestWin, XtArgVal(XtWindow(jpeg)),
         "JPEG Widget: the display window \"destWin\" was       created as an InputOnly "
         "window and cannot be used for displaying\n      JPEG images."},
        {XtNuseSharedMemory, True,
         "JPEG Widget: useSharedMemory is a read-only resource. Restoring original value."},
        {XtNcompressSourceRect, 0,
         "JPEG Widget: compressSourceRect must point to an XRectangle.\n\t\tUsing "
         "currently-stored value."},
        {XtNcompressDestRect, 0,
         "JPEG Widget: compressDestRect must point to an XRectangle.\n\t\tUsing "
         "currently-stored value."},
        {XtNdisplaySourceRect, 0,
         "JPEG Widget: displaySourceRect must point to an XRectangle.\n\t\tUsing "
         "currently-stored value."},
        {XtNdisplayDestRect, 0,
         "JPEG Widget: displayDestRect must point to an XRectangle.\n\t\tUsing "
         "currently-stored value."},
    };
    for (const Case &c : cases) {
        warnings.clear();
        XtArgVal before = 0;
        XtVaGetValues(jpeg, c.resource, &before, NULL);
        setValues({arg(c.resource, c.value)});
        XtArgVal after = 0;
        XtVaGetValues(jpeg, c.resource, &after, NULL);
        EXPECT_EQ(warnings, (std::vector<std::string>{c.warning})) << c.resource;
        if (std::string(c.resource) == XtNuseSharedMemory)
            EXPECT_FALSE(part().useSharedMemory);
        else
            EXPECT_EQ(after, before) << c.resource;
    }

    // No image is held yet; a NULL one is refused even so.
    warnings.clear();
    XZelCImage image{8, 8, 3, nullptr, nullptr};
    part().jpegData = &image;
    setValues({arg(XtNjpegData, 0)});
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "JPEG Widget: Tried to point to a NULL JPEG image.\n"
                            "\tUsing currently-stored image data."}));
    EXPECT_EQ(part().jpegData, &image);
    part().jpegData = nullptr;
}

// A screen without a TrueColor visual: the widget warns, its own window
// is InputOnly and nothing is decompressed into it, but it still
// compresses and saves.
TEST_F(JPEGOnPeer, WithoutTrueColorItWarnsAndShowsNothing) {
    open(false);
    Screen *screen = DefaultScreenOfDisplay(dpy);
    for (int d = 0; d < screen->ndepths; d++)
        for (int v = 0; v < screen->depths[d].nvisuals; v++)
            screen->depths[d].visuals[v].c_class = PseudoColor;
    std::string saved = tmp + "/capture.jpg";
    create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNjfifOutputFile, XtArgVal(saved.c_str()))});
    auto requests = realizeWidget();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("TrueColor"), std::string::npos) << warnings[0];
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].major(), X_CreateWindow);
    EXPECT_EQ(requests[0].u16(22), InputOnly);
    // The compressing GC only: there is no window to decompress into.
    EXPECT_EQ(requests.size(), 3u);

    uint64_t exposed = expose();
    EXPECT_EQ(minorsSince(exposed), (std::vector<int>{X_ZelGetCImage}));
    EXPECT_EQ(readFile(saved).size(), size_t(JFIF_HEADER_SIZE) + payload.size());
}

// ------------------------------------------------------------------ files

// The output file is written once for each name: not while the widget
// holds only an empty shared-memory image, then after the first
// compression, and never again by later ones.  A new name saves the held
// picture at once, or the one that a compression in the same set-values
// makes.
TEST_F(JPEGOnPeer, TheOutputFileIsWrittenOnceForEachName) {
    const Bytes pictures[] = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                              {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29},
                              {0x31, 0x32, 0x33, 0x34, 0x35}};
    auto scanOf = [](const std::string &path) {
        Bytes file = readFile(path);
        return file.size() < size_t(JFIF_HEADER_SIZE)
                   ? Bytes()
                   : Bytes(file.begin() + JFIF_HEADER_SIZE, file.end());
    };
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "connection");
        open(shm);
        std::string prefix = tmp + (shm ? "/shm" : "/x");
        std::string first = prefix + "1.jpg", second = prefix + "2.jpg",
                    third = prefix + "3.jpg";
        create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNjfifOutputFile, XtArgVal(first.c_str()))});
        EXPECT_EQ(part().useSharedMemory, shm ? True : False);
        EXPECT_NE(access(first.c_str(), F_OK), 0) << "written before any compression";

        realize();
        compressionGives(pictures[0]);
        expose();
        Bytes file = readFile(first);
        ASSERT_EQ(file.size(), size_t(JFIF_HEADER_SIZE) + pictures[0].size());
        EXPECT_EQ(scanOf(first), pictures[0]);
        EXPECT_EQ(file[25] << 8 | file[26], 480);
        EXPECT_EQ(file[27] << 8 | file[28], 640);

        compressionGives(pictures[1]);
        setValues({arg(XtNgetNewImage, True)});
        EXPECT_EQ(readFile(first), file) << "a later compression overwrote the file";

        setValues({arg(XtNjfifOutputFile, XtArgVal(second.c_str()))});
        EXPECT_EQ(scanOf(second), pictures[1]);

        compressionGives(pictures[2]);
        setValues({arg(XtNjfifOutputFile, XtArgVal(third.c_str())), arg(XtNgetNewImage, True)});
        EXPECT_EQ(scanOf(third), pictures[2]);
        EXPECT_EQ(scanOf(second), pictures[1]);
        EXPECT_EQ(readFile(first), file);
        closeAll();
    }
}

// The board refusing the put of a loaded file is a widget warning, not an
// error for the application's handler; only that put waits for the
// server's answer.  The put of a compressed picture goes out as before,
// and its errors reach the application.
TEST_F(JPEGOnPeer, ARefusedPutOfALoadedFileIsAWarning) {
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "connection");
        open(shm);
        std::string path = savedFile(shm ? "shm.jpg" : "x.jpg", payload);
        create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNjfifInputFile, XtArgVal(path.c_str()))});
        realize();
        XSetErrorHandler(recordXError);
        refusePuts = true;
        int put = shm ? X_ZelShmPutCImage : X_ZelPutCImage;

        uint64_t exposed = expose();
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "JPEG Widget: the board could not decompress the JFIF file \"" +
                                path + "\"."}));
        EXPECT_TRUE(xErrors.empty());
        auto requests = since(exposed, {X_GetInputFocus});
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].minor(), put);
        EXPECT_EQ(requests[2].major(), X_GetInputFocus);  // one round trip
        EXPECT_EQ(XSetErrorHandler(recordXError), recordXError);

        warnings.clear();
        uint64_t compressed = setValues({arg(XtNgetNewImage, True)});
        std::vector<int> kinds;
        for (const Request &r : since(compressed, {X_GetInputFocus}))
            kinds.push_back(r.major() == peer->videoOpcode() ? -r.minor() : r.major());
        if (shm)  // the wait for the completion event
            EXPECT_EQ(kinds, (std::vector<int>{-X_ZelShmGetCImage, -X_ZelVideoTag, -put,
                                               X_GetInputFocus}));
        else
            EXPECT_EQ(kinds, (std::vector<int>{-X_ZelGetCImage, -X_ZelVideoTag, -put}));
        XSync(dpy, False);  // the error of the unsynchronised put comes in
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(xErrors, (std::vector<int>{BadValue}));
        xErrors.clear();
        refusePuts = false;
        closeAll();
    }
}

// Created with a file that loads, the widget shows it at the first
// exposure without compressing.
TEST_F(JPEGOnPeer, AnInputFileIsShownWithoutCompressing) {
    open(false);
    std::string path = savedFile("in.jpg", payload);

    create({arg(XtNsourceWin, XtArgVal(source)), arg(XtNjfifInputFile, XtArgVal(path.c_str()))});
    EXPECT_FALSE(part().getNewImage);
    realize();
    uint64_t exposed = expose();
    auto requests = since(exposed);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].minor(), X_ZelVideoTag);
    EXPECT_EQ(requests[1].minor(), X_ZelPutCImage);
    // The picture's own size is the source; the window is 640 x 480.
    EXPECT_EQ(rects(requests[1]), (std::vector<int>{0, 0, 320, 240, 0, 0, 640, 480}));
    // The board receives the rebuilt form: tables first, the scan bytes last.
    Bytes sent = payloadOf(requests[1], size_t(part().jpegData->size));
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 2), (Bytes{0xFF, 0xDB}));
    EXPECT_EQ(Bytes(sent.end() - long(payload.size()), sent.end()), payload);
}

}  // namespace
