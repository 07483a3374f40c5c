// The proxy's framing and sequence bookkeeping, seen from a bare client:
// both byte orders, the board's placeholders, the extension names,
// BIG-REQUESTS, descriptor passing and clients that vanish.
#include <gtest/gtest.h>  // before Xlib, whose None macro it cannot bear

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "InProcessProxy.h"

using namespace proxytest;
using zelboard::Action;
using zelboard::Respond;
using zelboard::Packet;
using zelboard::Placeholder;
using zelboard::Request;

namespace {

constexpr uint8_t kChangeProperty = 18, kGetProperty = 20, kGetInputFocus = 43,
                  kCreateGC = 55, kGetImage = 73, kListExtensions = 99;

std::vector<uint8_t> changeProperty(RawClient &c, uint32_t window, uint32_t atom,
                                    const std::string &value, bool big = false) {
    RequestBytes r(c.bigEndian(), kChangeProperty, 0 /* Replace */);
    r.u32(window).u32(atom).u32(XA_STRING).u8(8).u8(0).u16(0).u32(uint32_t(value.size()));
    r.bytes(value.data(), value.size());
    return big ? r.finishBig() : r.finish();
}

std::vector<uint8_t> getProperty(RawClient &c, uint32_t window, uint32_t atom) {
    return RequestBytes(c.bigEndian(), kGetProperty, 0)
        .u32(window).u32(atom).u32(AnyPropertyType).u32(0).u32(1u << 20).finish();
}

std::vector<uint8_t> getInputFocus(RawClient &c) {
    return RequestBytes(c.bigEndian(), kGetInputFocus).finish();
}

std::vector<std::string> extensionNames(const std::vector<uint8_t> &reply) {
    std::vector<std::string> names;
    size_t at = 32;
    for (int i = 0; i < reply[1]; ++i) {
        names.emplace_back(reinterpret_cast<const char *>(&reply[at + 1]), reply[at]);
        at += 1 + reply[at];
    }
    return names;
}

bool hasProperty(Display *dpy, Atom atom) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1024, False, AnyPropertyType,
                       &type, &format, &items, &after, &data);
    if (data)
        XFree(data);
    return type != 0;  // None
}

bool waitFor(const std::function<bool()> &condition, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A board that answers every request of its own with one reply, `mark`
// in its byte 8.
std::function<Action(const Request &)> answeredWith(uint8_t mark) {
    return [mark](const Request &) {
        return Action{Placeholder::GetInputFocus, [mark](Respond respond) {
            Packet reply(32, 0);
            reply[0] = 1;
            reply[8] = mark;
            respond({reply});
        }};
    };
}

class ByteOrder : public ::testing::TestWithParam<bool> {};

}  // namespace

// One session that walks through everything a client sees of the board
// extension: the names, a request answered after the server caught up,
// the client held back meanwhile, and a NoOperation stand-in.
TEST_P(ByteOrder, BoardRequestsKeepSequenceNumbersInStep) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    Display *watcher = XOpenDisplay(proxy.upstream().c_str());
    ASSERT_NE(watcher, nullptr);
    bool sawEarlierRequest = false, sawLaterRequest = true;
    std::vector<std::pair<uint64_t, size_t>> seen;  // sequence, size of each board request
    proxy.board.onRequest = [&](const Request &r) {
        seen.emplace_back(r.sequence, r.bytes.size());
        if (r.minor == 2)
            return Action{Placeholder::NoOperation, {}};
        return Action{Placeholder::GetInputFocus, [&, big = r.client.bigEndian](Respond respond) {
            sawEarlierRequest = hasProperty(watcher, XA_WM_NAME);
            sawLaterRequest = hasProperty(watcher, XA_WM_ICON_NAME);
            Packet reply(40, 0);
            reply[0] = 1;
            reply[8] = 0xAB;
            reply[big ? 7 : 4] = 2;  // two more words
            reply[39] = 0xCD;
            respond({reply});
        }};
    };

    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    bool present = false;
    EXPECT_EQ(c.queryExtension("ZelmoraVideo", 1, &present), proxy.boardMajor());
    EXPECT_TRUE(present);
    uint8_t aliasEvent = 0, shmEvent = 0;
    uint8_t alias = c.queryExtension("ZEL-SHM", 2, &present, &aliasEvent);
    EXPECT_TRUE(present);
    uint8_t shm = c.queryExtension("MIT-SHM", 3, &present, &shmEvent);
    EXPECT_TRUE(present);
    EXPECT_EQ(alias, shm);
    EXPECT_EQ(aliasEvent, shmEvent);

    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.send(RequestBytes(c.bigEndian(), kListExtensions).finish()));
    ASSERT_TRUE(c.readFor(4, reply));
    auto names = extensionNames(reply);
    for (const char *name : {"ZelmoraVideo", "ZEL-SHM", "MIT-SHM", "BIG-REQUESTS"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    // 5: before the board request, 6: the board request (answered),
    // 7: after it, 8: a board request with a NoOperation stand-in, 9: a
    // core round trip.  All written at once, as a client's buffer would.
    std::vector<uint8_t> batch = changeProperty(c, c.root(), XA_WM_NAME, "before");
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(RequestBytes(c.bigEndian(), proxy.boardMajor(), 1).u32(c.root()).u32(0).finish());
    append(changeProperty(c, c.root(), XA_WM_ICON_NAME, "after"));
    append(RequestBytes(c.bigEndian(), proxy.boardMajor(), 2).u32(1).u32(2).u32(3).u32(4).finish());
    append(getInputFocus(c));
    ASSERT_TRUE(c.send(batch));

    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(c.get16(reply, 2), 6);
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[8], 0xAB);
    EXPECT_EQ(reply[39], 0xCD);
    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(c.get16(reply, 2), 9);  // 8 had no reply, and no stray one came

    EXPECT_TRUE(sawEarlierRequest) << "the board ran before the server had the earlier request";
    EXPECT_FALSE(sawLaterRequest) << "a later request was not held back";
    EXPECT_TRUE(hasProperty(watcher, XA_WM_ICON_NAME));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<uint64_t, size_t>{6, 12}));
    EXPECT_EQ(seen[1], (std::pair<uint64_t, size_t>{8, 20}));
    XDeleteProperty(watcher, DefaultRootWindow(watcher), XA_WM_NAME);
    XDeleteProperty(watcher, DefaultRootWindow(watcher), XA_WM_ICON_NAME);
    XCloseDisplay(watcher);
}

// While a client holds a server grab, the board's work for that client's
// own request goes into the client's stream: the server answers it there,
// the answer reaches the board and not the client, and the client's later
// replies and errors keep the client's own numbering.
TEST_P(ByteOrder, BoardRequestsOfAGrabbingClientUseItsOwnStream) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    zelboard::Services &services = proxy.services();
    proxy.board.onRequest = [&](const Request &r) {
        uint32_t client = r.client.id;
        bool big = r.client.bigEndian;
        return Action{Placeholder::GetInputFocus, [&services, client, big](Respond respond) {
            zelboard::RequestChannel *channel = services.grabbingClientChannel(client);
            Packet reply(32, 0);
            reply[0] = 1;
            if (!channel) {
                respond({reply});  // byte 8 stays 0: no stream to use
                return;
            }
            // Two requests of the board's: a round trip, then the geometry
            // of window 0, which fails; the error is the board's to read.
            channel->send(RequestBytes(big, 43).finish(), true);
            channel->send(RequestBytes(big, 14).u32(0).finish(), true,
                          [respond, reply](const zelboard::Answer &a) mutable {
                              reply[8] = a.kind == zelboard::Answer::Error ? 0xEE : 0;
                              respond({reply});
                          });
        }};
    };
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    std::vector<uint8_t> reply;
    // 1: the board request without a grab.
    ASSERT_TRUE(c.send(RequestBytes(c.bigEndian(), proxy.boardMajor(), 1).u32(0).u32(0).finish()));
    ASSERT_TRUE(c.readFor(1, reply));
    EXPECT_EQ(reply[8], 0) << "a client without a grab got a stream";
    // 2: GrabServer; 3: the board request, whose injected GetGeometry of
    // window 0 fails upstream; 4: a GetGeometry of window 0 of the
    // client's own; 5: GetInputFocus; 6: UngrabServer; 7: GetInputFocus.
    std::vector<uint8_t> batch = RequestBytes(c.bigEndian(), 36).finish();
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(RequestBytes(c.bigEndian(), proxy.boardMajor(), 1).u32(0).u32(0).finish());
    append(RequestBytes(c.bigEndian(), 14).u32(0).finish());
    append(getInputFocus(c));
    append(RequestBytes(c.bigEndian(), 37).finish());
    append(getInputFocus(c));
    ASSERT_TRUE(c.send(batch));
    ASSERT_TRUE(c.read(reply));
    ASSERT_EQ(reply[0], 1) << "the board's answer comes first";
    EXPECT_EQ(c.get16(reply, 2), 3);
    EXPECT_EQ(reply[8], 0xEE) << "the injected request's error did not reach the board";
    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 0) << "the client's own GetGeometry fails";
    EXPECT_EQ(c.get16(reply, 2), 4);
    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(c.get16(reply, 2), 5);
    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(c.get16(reply, 2), 7);
}

// A grabbing client runs far past the 16-bit sequence wrap, with the
// board's own requests inserted in its stream along the way: every reply,
// error and event it sees carries the number the server would give it
// directly, that is its own count of requests.
TEST_P(ByteOrder, SequenceNumbersStayInStepPastTheWrapWithBoardRequestsInTheStream) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    zelboard::Services &services = proxy.services();
    int injectedRuns = 0;
    proxy.board.onRequest = [&](const Request &r) {
        uint32_t client = r.client.id;
        bool big = r.client.bigEndian;
        return Action{Placeholder::GetInputFocus, [&, client, big](Respond respond) {
            zelboard::RequestChannel *channel = services.grabbingClientChannel(client);
            Packet reply(32, 0);
            reply[0] = 1;
            reply[8] = 0xB0;  // the board's, not a placeholder's
            if (!channel) {
                respond({reply});
                return;
            }
            ++injectedRuns;
            // Two requests without replies and one with, all the board's.
            channel->send(RequestBytes(big, 127).finish(), false);
            channel->send(RequestBytes(big, 127).u32(0).finish(), false);
            channel->send(RequestBytes(big, kGetInputFocus).finish(), true,
                          [respond, reply](const zelboard::Answer &) mutable { respond({reply}); });
        }};
    };
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    const bool big = c.bigEndian();
    constexpr uint8_t kCreateWindow = 1, kGetGeometry = 14, kGrabServer = 36, kNoOperation = 127;
    constexpr uint8_t kPropertyNotify = 28;
    const uint32_t window = c.newId();
    uint64_t sequence = 0;
    std::vector<uint8_t> batch;
    struct Expected {
        uint64_t sequence;
        uint8_t type;
        bool board;
    };
    std::vector<Expected> expected;
    auto add = [&](const std::vector<uint8_t> &r, int answer = -1, bool board = false) {
        batch.insert(batch.end(), r.begin(), r.end());
        ++sequence;
        if (answer >= 0) expected.push_back({sequence, uint8_t(answer), board});
    };
    // An InputOutput window of the root's depth and visual that reports
    // its property changes.
    add(RequestBytes(big, kCreateWindow, 0).u32(window).u32(c.root()).u16(0).u16(0).u16(8).u16(8)
            .u16(0).u16(1).u32(0).u32(1u << 11).u32(1u << 22).finish());
    add(RequestBytes(big, kGrabServer).finish());
    // Far more than 65,536 requests: runs of NoOperations with, now and
    // then, a board request, an error, an event and a reply of the
    // client's own; twice a run longer than 65,536 with nothing answered.
    const uint32_t atom = XA_WM_NAME;
    for (int i = 0; sequence < 300000; ++i) {
        const int run = i % 40 == 20 ? 70000 : 997;
        for (int k = 0; k < run; ++k) add(RequestBytes(big, kNoOperation).finish());
        if (i % 7 == 0 || run > 997)
            add(RequestBytes(big, proxy.boardMajor(), 1).u32(0).u32(0).finish(), 1, true);
        if (i % 5 == 0) add(RequestBytes(big, kGetGeometry).u32(0).finish(), 0);
        if (i % 11 == 0) add(changeProperty(c, window, atom, "x"), kPropertyNotify);
        add(getInputFocus(c), 1);
        if (batch.size() < (1u << 16) && sequence < 300000) continue;
        ASSERT_TRUE(c.send(batch));
        batch.clear();
        for (const Expected &e : expected) {
            std::vector<uint8_t> packet;
            ASSERT_TRUE(c.read(packet)) << "no packet for request " << e.sequence;
            ASSERT_EQ(packet[0] & 0x7f, e.type) << "for request " << e.sequence;
            ASSERT_EQ(c.get16(packet, 2), uint16_t(e.sequence)) << "request " << e.sequence;
            if (e.board) {
                ASSERT_EQ(packet[8], 0xB0) << "request " << e.sequence << " is the board's";
            }
        }
        expected.clear();
    }
    EXPECT_GT(injectedRuns, 10);
}

// Any client's stream takes the board's requests, grab or not.  The work
// answers as soon as its request is in the stream, so the client's next
// request follows at once; an error the board tells the client when the
// server refuses that request reaches the client for the board request,
// at its place: before the reply to the client's next request.
TEST_P(ByteOrder, ARefusalToldFromTheClientsStreamLandsInOrder) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    zelboard::Services &services = proxy.services();
    proxy.board.onRequest = [&](const Request &r) {
        uint32_t client = r.client.id;
        bool big = r.client.bigEndian;
        uint64_t sequence = r.sequence;
        return Action{Placeholder::GetInputFocus, [&services, client, big, sequence](Respond respond) {
            zelboard::RequestChannel *channel = services.clientChannel(client);
            if (!channel) {
                respond({});
                return;
            }
            // The geometry of window 0, which the server refuses.
            channel->send(RequestBytes(big, 14).u32(0).finish(), true,
                          [channel, sequence](const zelboard::Answer &a) {
                              if (a.kind != zelboard::Answer::Error) return;
                              Packet error(32, 0);
                              error[1] = 9;  // BadDrawable
                              channel->tellClient(sequence, error);
                          });
            respond({});
        }};
    };
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    // 1: the board request; 2: GetInputFocus; 3: GetInputFocus.
    std::vector<uint8_t> batch =
        RequestBytes(c.bigEndian(), proxy.boardMajor(), 1).u32(0).u32(0).finish();
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(getInputFocus(c));
    append(getInputFocus(c));
    ASSERT_TRUE(c.send(batch));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 0) << "the refusal did not come first";
    EXPECT_EQ(packet[1], 9);
    EXPECT_EQ(c.get16(packet, 2), 1);
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 2);
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 3);
}

// Length 0 without BIG-REQUESTS cannot be framed: the proxy answers it
// with BadLength in place; with BIG-REQUESTS enabled (its request and a
// big request sent together, before the reply) large requests pass whole.
TEST_P(ByteOrder, LengthsWithAndWithoutBigRequests) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    size_t boardRequestSize = 0;
    proxy.board.onRequest = [&](const Request &r) {
        boardRequestSize = r.bytes.size();
        return Action{};
    };
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    std::vector<uint8_t> packet;

    ASSERT_TRUE(c.send({kChangeProperty, 0, 0, 0}));
    ASSERT_TRUE(c.send(getInputFocus(c)));
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 0);
    EXPECT_EQ(packet[1], 16);  // BadLength
    EXPECT_EQ(c.get16(packet, 2), 1);
    EXPECT_EQ(packet[10], kChangeProperty);
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 2);

    bool present = false;
    uint8_t bigReq = c.queryExtension("BIG-REQUESTS", 3, &present);
    ASSERT_TRUE(present);
    std::string value(300000, 'x');
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = char('a' + i % 26);
    std::vector<uint8_t> batch = RequestBytes(c.bigEndian(), bigReq, 0).finish();  // 4
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(changeProperty(c, c.root(), XA_CUT_BUFFER0, value, true));                 // 5
    append(RequestBytes(c.bigEndian(), proxy.boardMajor(), 11)
               .bytes(std::string(280000, 'b').data(), 280000).finishBig());          // 6
    append(getProperty(c, c.root(), XA_CUT_BUFFER0));                                 // 7
    ASSERT_TRUE(c.send(batch));
    ASSERT_TRUE(c.readFor(4, packet));
    EXPECT_EQ(packet[0], 1);
    ASSERT_TRUE(c.read(packet));
    ASSERT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 7);
    ASSERT_EQ(c.get32(packet, 16), value.size());
    EXPECT_EQ(std::string(packet.begin() + 32, packet.begin() + 32 + long(value.size())), value);
    EXPECT_EQ(boardRequestSize, 280004u);  // seen in the short form
}

// A big request whose 32-bit length is too short to hold even its own
// header (0 or 1 words), and the shortest proper one (2 words), each
// followed by a round trip: through the proxy the client sees what the
// server gives it directly, packet for packet, or the same end of the
// connection.
TEST_P(ByteOrder, BigRequestsTooShortForTheirHeaderGetWhatTheServerGives) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    auto outcome = [&](const std::string &display, uint8_t major, uint32_t words) {
        RawClient c;
        if (!c.open(display, GetParam())) return std::string("no connection");
        if (c.enableBigRequests(1) == 0) return std::string("no BIG-REQUESTS");
        // Request 3: the header, a length field of 0, then the 32-bit length.
        std::vector<uint8_t> batch = {major, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            batch.push_back(uint8_t(words >> (c.bigEndian() ? 24 - 8 * i : 8 * i)));
        std::vector<uint8_t> sync = getInputFocus(c);
        batch.insert(batch.end(), sync.begin(), sync.end());
        batch.insert(batch.end(), sync.begin(), sync.end());
        if (!c.send(batch)) return std::string("send failed");
        std::string seen;
        std::vector<uint8_t> packet;
        for (int i = 0; i < 4; ++i) {
            if (!c.read(packet, 3000)) {
                seen += c.sawEnd(100) ? "end" : "nothing";
                break;
            }
            seen += std::to_string(packet[0]) + "/" + std::to_string(packet[1]) + "@" +
                    std::to_string(c.get16(packet, 2)) + " ";
            if (packet[0] == 1 && c.get16(packet, 2) == 5) break;
        }
        return seen;
    };
    for (uint8_t major : {uint8_t(127) /* NoOperation */, uint8_t(kChangeProperty)}) {
        for (uint32_t words : {0u, 1u, 2u}) {
            SCOPED_TRACE("major " + std::to_string(major) + ", length " + std::to_string(words));
            std::string direct = outcome(proxy.upstream(), major, words);
            std::string through = outcome(proxy.display(), major, words);
            EXPECT_EQ(through, direct);
        }
    }
}

// A board request and QueryExtension in the BIG-REQUESTS form are seen
// and answered as in the short form: the board finds every field at its
// short-form offset (the length field reads 0), the extension and the
// alias are found, and a NoOperation stand-in keeps the big form's length.
TEST_P(ByteOrder, BigFormRequestsAreSeenInTheShortForm) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    std::vector<std::vector<uint8_t>> seen;
    proxy.board.onRequest = [&](const Request &r) {
        seen.emplace_back(r.bytes.begin(), r.bytes.end());
        if (r.minor == 2)
            return Action{Placeholder::NoOperation, {}};
        // Like the configuration query: the drawable at offset 4 comes back.
        std::vector<uint8_t> drawable(r.bytes.begin() + 4, r.bytes.begin() + 8);
        return Action{Placeholder::GetInputFocus, [drawable](Respond respond) {
            Packet reply(32, 0);
            reply[0] = 1;
            std::copy(drawable.begin(), drawable.end(), reply.begin() + 8);
            respond({reply});
        }};
    };
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    const bool big = c.bigEndian();
    ASSERT_GT(c.enableBigRequests(1), 0u);
    std::vector<uint8_t> reply;

    auto boardRequest = [&](uint8_t minor) {
        return RequestBytes(big, proxy.boardMajor(), minor).u32(0x01234567).u32(9);
    };
    auto queryExtension = [&](const std::string &name) {
        return RequestBytes(big, 98).u16(uint16_t(name.size())).u16(0).bytes(name.data(),
                                                                            name.size());
    };
    std::vector<uint8_t> batch = boardRequest(1).finish();  // 3
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(boardRequest(1).finishBig());                     // 4
    append(boardRequest(2).finishBig());                     // 5, a NoOperation upstream
    append(getInputFocus(c));                                // 6
    append(queryExtension("ZelmoraVideo").finishBig());      // 7
    append(queryExtension("ZEL-SHM").finishBig());           // 8
    append(queryExtension("MIT-SHM").finish());              // 9
    ASSERT_TRUE(c.send(batch));

    std::vector<uint8_t> shortReply, bigReply;
    ASSERT_TRUE(c.readFor(3, shortReply));
    ASSERT_TRUE(c.readFor(4, bigReply));
    EXPECT_EQ(c.get32(shortReply, 8), 0x01234567u);
    EXPECT_EQ(c.get32(bigReply, 8), 0x01234567u);
    ASSERT_TRUE(c.read(reply));
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(c.get16(reply, 2), 6);
    ASSERT_TRUE(c.readFor(7, reply));
    EXPECT_EQ(reply[8], 1) << "the board's extension was not found";
    EXPECT_EQ(reply[9], proxy.boardMajor());
    std::vector<uint8_t> alias, shm;
    ASSERT_TRUE(c.readFor(8, alias));
    ASSERT_TRUE(c.readFor(9, shm));
    EXPECT_EQ(alias[8], 1);
    EXPECT_EQ(alias[9], shm[9]);

    ASSERT_EQ(seen.size(), 3u);
    std::vector<uint8_t> asShort = seen[0];
    asShort[2] = asShort[3] = 0;
    EXPECT_EQ(seen[1], asShort);
    EXPECT_EQ(seen[2].size(), 12u);
}

// KeymapNotify is the one event without a sequence number: its bytes 2
// and 3 are key bits.  Here they read as a number far ahead of the
// stream; they come through as sent, and the board's answer that follows
// still finds its place.
TEST_P(ByteOrder, KeymapNotifyCarriesKeyBitsWhereOthersCarryTheirNumber) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.board.onRequest = answeredWith(0x5A);
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), GetParam()));
    const bool big = c.bigEndian();
    const uint32_t window = c.newId();
    std::vector<uint8_t> batch = RequestBytes(big, 1 /* CreateWindow */, 0)
                                     .u32(window).u32(c.root()).u16(0).u16(0).u16(10).u16(10)
                                     .u16(0).u16(1 /* InputOutput */).u32(0).u32(0).finish();  // 1
    uint8_t keys[32];
    for (int i = 0; i < 32; ++i) keys[i] = uint8_t(0x80 | i);
    keys[0] = 11;  // KeymapNotify
    // SendEvent to the window, no mask: to the window's creator, this client.
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    append(RequestBytes(big, 25, 0).u32(window).u32(0).bytes(keys, sizeof keys).finish());  // 2
    append(RequestBytes(big, proxy.boardMajor(), 1).u32(0).u32(0).finish());              // 3
    ASSERT_TRUE(c.send(batch));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(c.read(packet));
    ASSERT_EQ(packet[0], 11 | 0x80) << "not the sent KeymapNotify";
    EXPECT_TRUE(std::equal(keys + 1, keys + 32, packet.begin() + 1)) << "its key bits changed";
    ASSERT_TRUE(c.read(packet));
    ASSERT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 3);
    EXPECT_EQ(packet[8], 0x5A) << "the board's answer lost its place";
}

INSTANTIATE_TEST_SUITE_P(Proxy, ByteOrder, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "MsbFirst" : "LsbFirst"; });

TEST(Proxy, NoShmHidesTheAliasOnly) {
    InProcessProxy proxy(/*noShm=*/true);
    ASSERT_TRUE(proxy.ok());
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), false));
    bool present = true;
    c.queryExtension("ZEL-SHM", 1, &present);
    EXPECT_FALSE(present);
    c.queryExtension("MIT-SHM", 2, &present);
    EXPECT_TRUE(present);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.send(RequestBytes(false, kListExtensions).finish()));
    ASSERT_TRUE(c.readFor(3, reply));
    auto names = extensionNames(reply);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZEL-SHM"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ZelmoraVideo"), 1);
}

// A Generic Event longer than 32 bytes (Present's CompleteNotify) does not
// throw the framing off: the board's answer after it still finds its place.
TEST(Proxy, GenericEventsAreFramedByTheirLength) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.board.onRequest = answeredWith(0x5A);
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), false));
    bool present = false;
    uint8_t presentMajor = c.queryExtension("Present", 1, &present);
    if (!present)
        GTEST_SKIP() << "no Present extension upstream";
    std::vector<uint8_t> packet;
    ASSERT_TRUE(c.send(RequestBytes(false, presentMajor, 0).u32(1).u32(2).finish()));
    ASSERT_TRUE(c.readFor(2, packet));
    const uint32_t eventId = c.newId();
    ASSERT_TRUE(c.send(RequestBytes(false, presentMajor, 3)  // SelectInput: complete events
                           .u32(eventId).u32(c.root()).u32(2).finish()));
    ASSERT_TRUE(c.send(RequestBytes(false, presentMajor, 2)  // NotifyMSC, due at once
                           .u32(c.root()).u32(77).u32(0)
                           .u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).finish()));
    // The proxy's parser has to step over the event to find the
    // placeholder's reply that follows it.
    bool sawGeneric = false;
    while (!sawGeneric && c.read(packet, 3000))
        sawGeneric = (packet[0] & 0x7f) == 35;
    ASSERT_TRUE(sawGeneric);
    EXPECT_GT(packet.size(), 32u);
    ASSERT_TRUE(c.send(RequestBytes(false, proxy.boardMajor(), 5).u32(0).u32(0).finish()));
    ASSERT_TRUE(c.read(packet));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(c.get16(packet, 2), 5);
    EXPECT_EQ(packet[8], 0x5A);
}

// Replies below, about and above the size of one read (which the proxy
// passes on whole, or streams) come through intact and in order, with a
// board reply among them: the same bytes as straight from the server.
TEST(Proxy, RepliesOfEverySizeArriveWholeAndInOrder) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.board.onRequest = answeredWith(0x77);
    RawClient direct, c;
    ASSERT_TRUE(direct.open(proxy.upstream(), false));
    ASSERT_TRUE(c.open(proxy.display(), false));
    const uint16_t sides[] = {8, 100, 256, 300};  // 256 B, 40 kB, 256 kB + 32, 360 kB
    auto getImage = [](RawClient &to, uint16_t side) {
        return RequestBytes(false, kGetImage, 2 /* ZPixmap */)
            .u32(to.root()).u16(0).u16(0).u16(side).u16(side).u32(~0u).finish();
    };
    std::vector<uint8_t> batch;
    auto append = [&](const std::vector<uint8_t> &r) { batch.insert(batch.end(), r.begin(), r.end()); };
    for (uint16_t side : sides) {
        append(getImage(c, side));
        append(RequestBytes(false, proxy.boardMajor(), 1).u32(0).u32(0).finish());
    }
    ASSERT_TRUE(c.send(batch));
    uint16_t sequence = 0;
    for (uint16_t side : sides) {
        SCOPED_TRACE(testing::Message() << side << " x " << side);
        std::vector<uint8_t> expected, reply;
        ASSERT_TRUE(direct.send(getImage(direct, side)));
        ASSERT_TRUE(direct.readFor(++sequence, expected));
        ASSERT_EQ(expected[0], 1) << "GetImage failed upstream";
        ASSERT_TRUE(c.read(reply));
        EXPECT_EQ(c.get16(reply, 2), 2 * sequence - 1);
        ASSERT_EQ(reply.size(), expected.size());
        EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), expected.begin() + 4));
        ASSERT_TRUE(c.read(reply));
        EXPECT_EQ(c.get16(reply, 2), 2 * sequence);
        EXPECT_EQ(reply[8], 0x77);
    }
}

// Descriptors cross the proxy both ways: a segment the client attaches by
// descriptor (client to server) is drawn from, and a segment the server
// creates (server to client) is read into.
TEST(Proxy, PassesDescriptorsBothWays) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), false));
    bool present = false;
    uint8_t shm = c.queryExtension("MIT-SHM", 1, &present);
    ASSERT_TRUE(present);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.send(RequestBytes(false, shm, 0).finish()));
    ASSERT_TRUE(c.readFor(2, reply));
    if (c.get16(reply, 8) < 1 || (c.get16(reply, 8) == 1 && c.get16(reply, 10) < 2))
        GTEST_SKIP() << "upstream MIT-SHM has no descriptor passing";

    constexpr int w = 16, h = 8;
    constexpr size_t bytes = w * h * 4;
    int memfd = memfd_create("proxytest", 0);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(ftruncate(memfd, bytes), 0);
    auto *pixels = static_cast<uint32_t *>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    for (int i = 0; i < w * h; ++i)
        pixels[i] = 0x00102030u + uint32_t(i) * 0x010203u;

    uint32_t seg = c.newId(), gc = c.newId(), seg2 = c.newId();
    ASSERT_TRUE(c.send(RequestBytes(false, shm, 6).u32(seg).u8(1).u8(0).u16(0).finish(), memfd));
    close(memfd);
    ASSERT_TRUE(c.send(RequestBytes(false, kCreateGC).u32(gc).u32(c.root()).u32(0).finish()));
    ASSERT_TRUE(c.send(RequestBytes(false, shm, 3)  // PutImage from the segment
                           .u32(c.root()).u32(gc).u16(w).u16(h).u16(0).u16(0).u16(w).u16(h)
                           .u16(5).u16(7).u8(24).u8(2 /* ZPixmap */).u8(0).u8(0)
                           .u32(seg).u32(0).finish()));
    ASSERT_TRUE(c.send(RequestBytes(false, kGetImage, 2)
                           .u32(c.root()).u16(5).u16(7).u16(w).u16(h).u32(~0u).finish()));
    ASSERT_TRUE(c.readFor(6, reply));
    ASSERT_EQ(reply[0], 1) << "GetImage failed";
    ASSERT_GE(reply.size(), 32 + bytes);
    for (int i = 0; i < w * h; ++i) {
        uint32_t got;
        std::memcpy(&got, &reply[32 + 4 * size_t(i)], 4);
        ASSERT_EQ(got & 0xffffff, pixels[i]) << "pixel " << i;
    }

    ASSERT_TRUE(c.send(RequestBytes(false, shm, 7).u32(seg2).u32(bytes).u8(0).u8(0).u16(0).finish()));
    ASSERT_TRUE(c.readFor(7, reply));
    ASSERT_EQ(reply[0], 1);
    ASSERT_EQ(reply[1], 1) << "one descriptor announced";
    ASSERT_EQ(c.fds().size(), 1u) << "the descriptor did not come through";
    auto *mapped = static_cast<uint32_t *>(
        mmap(nullptr, bytes, PROT_READ, MAP_SHARED, c.fds()[0], 0));
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_TRUE(c.send(RequestBytes(false, shm, 4)  // GetImage into the server's segment
                           .u32(c.root()).u16(5).u16(7).u16(w).u16(h).u32(~0u)
                           .u8(2).u8(0).u16(0).u32(seg2).u32(0).finish()));
    ASSERT_TRUE(c.readFor(8, reply));
    ASSERT_EQ(reply[0], 1);
    for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(mapped[i] & 0xffffff, pixels[i]) << "pixel " << i;
    munmap(mapped, bytes);
    munmap(pixels, bytes);
}

// The board's work that throws, whether it runs as the request arrives
// (a NoOperation stand-in) or once the server has answered the
// placeholder, ends that client only: it sees its connection close, the
// board hears it is gone, and another client is served as before.
TEST(Proxy, AnExceptionEndsOnlyItsClient) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.board.onRequest = [](const Request &r) {
        auto boom = [](Respond) { throw std::runtime_error("the board's work failed"); };
        return Action{r.minor == 1 ? Placeholder::NoOperation : Placeholder::GetInputFocus, boom};
    };
    RawClient other;
    ASSERT_TRUE(other.open(proxy.display(), false));
    std::vector<uint8_t> reply;
    uint16_t sequence = 0;
    for (uint8_t minor : {1, 2}) {
        SCOPED_TRACE(int(minor));
        int goneBefore = proxy.board.clientsGone;
        RawClient failing;
        ASSERT_TRUE(failing.open(proxy.display(), minor == 2));
        ASSERT_TRUE(failing.send(
            RequestBytes(failing.bigEndian(), proxy.boardMajor(), minor).u32(0).finish()));
        EXPECT_TRUE(failing.sawEnd(5000)) << "the failing client was not closed";
        EXPECT_TRUE(waitFor([&] { return proxy.board.clientsGone == goneBefore + 1; }));
        ASSERT_TRUE(other.send(getInputFocus(other)));
        ASSERT_TRUE(other.readFor(++sequence, reply));
        EXPECT_EQ(reply[0], 1);
    }
}

// A client that goes away in the middle of a request, or while the board
// holds it back, is forgotten; other clients carry on.
TEST(Proxy, ClientsThatVanishMidRequest) {
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.ok());
    proxy.board.onRequest = [](const Request &) {
        return Action{Placeholder::GetInputFocus, [](Respond respond) { respond({}); }};
    };
    {
        RawClient a;
        ASSERT_TRUE(a.open(proxy.display(), false));
        std::vector<uint8_t> big = changeProperty(a, a.root(), XA_WM_NAME, std::string(400, 'q'));
        big.resize(40);
        ASSERT_TRUE(a.send(big));
    }
    {
        RawClient b;
        ASSERT_TRUE(b.open(proxy.display(), true));
        std::vector<uint8_t> held = RequestBytes(true, proxy.boardMajor(), 12).u32(0).u32(0).finish();
        std::vector<uint8_t> partial = RequestBytes(true, proxy.boardMajor(), 12).u32(0).u32(0).u32(0).finish();
        partial.resize(6);
        held.insert(held.end(), partial.begin(), partial.end());
        ASSERT_TRUE(b.send(held));
    }
    EXPECT_TRUE(waitFor([&] { return proxy.board.clientsGone == 2; }));
    RawClient c;
    ASSERT_TRUE(c.open(proxy.display(), false));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c.send(getInputFocus(c)));
    ASSERT_TRUE(c.readFor(1, reply));
    EXPECT_EQ(reply[0], 1);
}
