// What compositing costs a drawing that it leaves alone: the board, in
// process, is shown drawing requests as the proxy shows them; it asks the
// server for nothing and holds nothing back, unless a GC tagged 5 or 2
// draws into a window with live video.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BoardTestSupport.h"
#include "XZelproto.h"
#include "model/Compositor.h"

namespace boardtest {
namespace {

std::vector<uint8_t> fillRectangle(uint32_t drawable, uint32_t gc) {
    zelboard::wire::Writer w(20, false);
    w.u8(0, 70);  // PolyFillRectangle
    w.u16(2, 5);
    w.u32(4, drawable);
    w.u32(8, gc);
    w.u16(16, 40);
    w.u16(18, 40);
    return w.take();
}

TEST(Compositor, DrawingItLeavesAloneCostsNoRequest) {
    struct Case {
        const char *what;
        int32_t tag;  // 0: none
        bool live;
        bool composed;
    };
    const Case cases[] = {
        {"untagged GC, window without video", 0, false, false},
        {"untagged GC, live window", 0, true, false},
        {"GC tagged 3, live window", 3, true, false},
        {"GC tagged 5, window without video", 5, false, false},
        {"GC tagged 5, live window", 5, true, true},
        {"GC tagged 2, live window", 2, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardHarness h;
        ASSERT_TRUE(h.ok()) << h.error;
        Window w = h.window(320, 240);
        GC drawing = XCreateGC(h.client(), w, 0, nullptr);
        XSync(h.client(), False);
        uint32_t gc = static_cast<uint32_t>(XGContextFromGC(drawing));
        if (c.live) {
            RequestBytes live(false, X_ZelVideoLive, w, h.gc());
            for (int16_t a : {0, 45, 0, 0, 0, 0, 320, 240}) live.i16(a);
            h.send(live.finish());
            h.tick();
        }
        if (c.tag) h.send(RequestBytes(false, X_ZelVideoTag, w, gc).u32(static_cast<uint32_t>(c.tag)).finish());
        h.settle();

        ClientInfo client;
        client.id = 1;
        std::vector<uint8_t> bytes = fillRectangle(static_cast<uint32_t>(w), gc);
        const std::vector<uint8_t> sent = bytes;
        uint64_t before = h.model().upstream()->requestsSent();
        ExtensionHandler::Hold hold =
            h.board().observeCore(Request{client, 9, bytes[0], bytes[1], bytes});
        uint64_t asked = h.model().upstream()->requestsSent() - before;
        EXPECT_FALSE(hold) << "nothing is in flight after settle()";
        EXPECT_EQ(bytes, sent);
        EXPECT_EQ(asked > 0, c.composed) << asked << " requests";
        EXPECT_EQ(h.model().compositor()->layerChannels(static_cast<uint32_t>(w)).empty(), !c.composed);
        XFreeGC(h.client(), drawing);
    }
}

}  // namespace
}  // namespace boardtest
