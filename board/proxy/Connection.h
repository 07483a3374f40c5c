// One client connection through the proxy: the client's socket, the
// socket to the upstream server, and the framing of both streams.
//
// Client to server: the setup request, then requests.  Each request is
// framed from its length field (BIG-REQUESTS form once the client's
// BigReqEnable has been answered) and either passes through byte for byte,
// is rewritten in place, or is replaced by exactly one placeholder so that
// the client's and the server's sequence numbers stay equal.
// Server to client: the setup reply, then replies, events and errors; the
// placeholders' replies are swallowed and replaced by the proxy's packets.
//
// The connection is also a RequestChannel for the board: while the client
// holds a server grab, the upstream work of its own board requests goes
// into its server stream between its requests (it is held back then).
// The server numbers those requests too; the connection swallows their
// answers and subtracts them from the sequence numbers the client sees.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "wire/ByteBuffer.h"
#include "ProxyConfig.h"
#include "Reactor.h"
#include "core/Extension.h"
#include "core/RequestChannel.h"
#include "wire/ImagePut.h"
#include "wire/Sequence.h"

namespace zelboard {

class Connection : public RequestChannel {
public:
    Connection(Reactor &reactor, const ProxyConfig &config, ExtensionHandler &handler,
               int clientFd, ClientInfo info, std::function<void(Connection *)> onClosed);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects to the upstream server; false (and the client's socket
    // closed) when it cannot.
    bool start(std::string *error);
    // Closes both sockets now (the proxy is shutting down).
    void shutdown();
    uint32_t id() const { return info_.id; }
    bool grabbing() const { return grabbing_; }
    // Told when the client starts or ends a server grab (or closes).
    std::function<void(Connection *, bool grabbing)> onGrab;

    // RequestChannel: requests into the client's server stream.
    bool bigEndian() const override { return info_.bigEndian; }
    bool open() const override {
        return !closed_ && (serverState_ == ServerState::PacketStart ||
                            serverState_ == ServerState::PassRest);
    }
    void send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer = {}) override;
    bool tellClient(uint64_t sequence, std::vector<uint8_t> packet) override;

private:
    // One socket and what flows out of it and into it.
    struct Side {
        explicit Side(const char *sideName) : name(sideName) {}
        const char *name;
        int fd = -1;
        ByteBuffer in;             // read from fd, not yet framed
        ByteBuffer out;            // waiting to be written to fd
        uint64_t emitted = 0;      // bytes ever queued for fd
        uint64_t written = 0;      // bytes ever written to fd
        struct PendingFd {
            uint64_t position;     // send no later than this byte of the stream
            int fd;
        };
        std::deque<PendingFd> fds;  // descriptors to pass on with the stream
        bool connecting = false;
        // While the framing of the other side runs, small pieces gather in
        // `out` and go in one write at its end.
        bool corked = false;
        bool blocked = false;       // a write came short: `out` waits for room
        bool ended = false;         // end of stream read
        bool throttled = false;     // reading paused for backpressure
        size_t needBytes = 0;       // a whole request or packet is wanted
    };

    // A placeholder whose reply the proxy swallows; `work` gives the
    // packets that go to the client in its place.
    struct Placeholder {
        uint64_t sequence;
        std::function<void(Respond)> work;
        bool holdsClient;  // the client's later requests wait for it
    };
    // A request of the board's in the client's server stream.
    struct Injected {
        uint64_t serverSequence;
        bool hasReply;
        OnAnswer onAnswer;
    };

    void onClientEvent(uint32_t events);
    void onServerEvent(uint32_t events);
    void handleClientEvent(uint32_t events);
    void handleServerEvent(uint32_t events);
    template <typename Step>
    void contained(Step &&step);
    bool probe(Side &side);
    bool take(Side &side);
    bool readFrom(Side &side, Side &peer, bool *took = nullptr);
    void emit(Side &dest, const uint8_t *data, size_t size);
    bool writeOut(Side &dest);
    // Ends the cork: what it gathered goes out (false: the connection failed).
    bool uncork(Side &dest);
    ssize_t writeSome(Side &dest, const iovec *iov, int count, size_t size);
    void updateInterest();
    void fail(const std::string &why);
    void finishIfDone();

    // Connection.cpp: the board's side of the stream.
    void answerPlaceholder();
    void deliver(uint64_t sequence, std::vector<Packet> packets, bool holds);
    // The board lets go of the observed request the client waits at.
    void releaseGate();
    // The server has carried out the client's GrabServer.
    void grabGranted();
    void setGrabbing(bool grabbing);
    // Frames the client's input again, outside the client's own events.
    void resumeClient();

    // Framing.cpp: the framing of both streams by phase.  Each step
    // returns false when the framing waits (for more bytes, the server or
    // the board); `scan` is the end of the bytes of `in` already framed
    // and due to pass through.
    struct RequestHeader {
        uint8_t major;
        uint8_t minor;
        uint64_t size;      // bytes, the header's included
        size_t headerSize;  // 8 in the big form
        bool badLength;     // no length the server takes
        // A big request whose 32-bit length is 0 (the server ends the
        // connection) or 1 (the server takes its first word as the whole
        // request, refuses it, and reads the next request from its length
        // word on).
        bool bigLengthTooShort;
        uint64_t sequence;  // the request's number in the client's numbering
    };
    class ShortForm;
    void frameClient();
    void frameServer();
    void flushScanned(Side &from, Side &to, size_t &scan);
    // True when `size` bytes from `scan` are in; else they are asked for.
    bool wholeAt(Side &side, size_t scan, uint64_t size);
    // Client to server: the step of the client's state, then each step.
    bool frameRequest(size_t &scan);
    bool frameSetup(size_t &scan);
    // Admits the client's whole setup request at `p` and sends it upstream
    // with the board's authorization, or refuses it.
    void admitOrRefuse(const uint8_t *p);
    void forwardSetup(const uint8_t *p);
    void refuseSetup(const uint8_t *p, bool knownUser);
    bool startRequest(size_t &scan);
    void skipPlainRequests(size_t &scan);
    // Puts a GetInputFocus of the board's in the server stream when the
    // client's requests have run too long without a reply.
    void syncIfDue(size_t &scan);
    // The header and length of the request at `scan` (false: not all in,
    // or the length waits for BIG-REQUESTS).
    bool readHeader(size_t scan, RequestHeader &header);
    void answerBadLength(size_t &scan, const RequestHeader &header, size_t dropped,
                         uint8_t minor);
    bool dropRest(size_t &scan);
    bool passTooShortBigRequest(size_t &scan, RequestHeader &header);
    bool passRequest(size_t &scan, const RequestHeader &header);
    bool askGrab(size_t &scan, const RequestHeader &header);
    bool wholeRequest(size_t &scan, const RequestHeader &header);
    Request request(const RequestHeader &header, std::span<uint8_t> view) const;
    // SharedPuts.cpp: a large core PutImage, from its fixed part on: sent
    // as a put from a segment the board lends, in the request's place, its
    // pixels received straight into the segment; or passed as it is; or
    // left to wait, unframed, until earlier shared puts are read.
    bool putImage(size_t &scan, const RequestHeader &header);
    enum class SharedPut { Taken, Passes, Waits };
    SharedPut sharedPut(size_t &scan, const RequestHeader &header);
    // The segment being filled from the client's input (ReceiveShared).
    uint8_t *receiveInto(size_t *room);
    void received(size_t n);
    bool finishSharedPut();
    // The server got to `serverSequence`: the segments of the shared puts
    // before it go back, and an error of one there becomes the error of
    // the client's PutImage.
    void noteSharedPuts(size_t scan, uint64_t serverSequence);
    // A GetInputFocus of the proxy's behind the shared puts not yet known
    // read: its reply proves them read.  Unless `now`, it waits for more
    // puts to go behind it, at most kSyncAfter.
    void syncSharedPuts(bool now);
    // The segments of every shared put still out go back, unread.
    void dropSharedPuts();
    bool sharedPutsFull() const;
    bool boardRequest(size_t &scan, const RequestHeader &header, ShortForm &form);
    bool queryExtension(size_t &scan, const RequestHeader &header, std::span<uint8_t> view);
    bool observeCore(size_t &scan, const RequestHeader &header, ShortForm &form);
    void carryOut(Action action, size_t &scan, size_t requestSize, uint64_t sequence);
    void replaceWithPlaceholder(size_t requestSize, uint64_t sequence,
                                std::function<void(Respond)> work, bool holds);
    // A wait state ends once `waiting` is false.
    bool resumeUnless(bool waiting);
    // Server to client.
    bool frameServerPacket(size_t &scan);
    bool frameSetupReply(size_t &scan);
    bool startPacket(size_t &scan);
    // Answers the board's own requests in the server stream; true when a
    // packet was taken (or more bytes are needed: *needMore).
    bool answerInjected(size_t &scan, uint64_t sequence, uint64_t size, bool *needMore);
    // Rewrites the packet at `scan` into the client's numbering and gives
    // that number.
    uint64_t toClientNumbering(size_t scan, uint64_t serverSequence);
    bool repliesForTheProxy(uint64_t sequence) const;
    bool takeReply(size_t &scan, uint64_t sequence, uint64_t size);
    void noteAnswer(size_t &scan, uint64_t sequence);
    bool passPacket(uint64_t size);
    // The number of the client's last request, in the client's numbering.
    uint64_t requestsSent() const { return stream_.sent() - injectedTotal_; }

    Reactor &reactor_;
    const ProxyConfig &config_;
    ExtensionHandler &handler_;
    ClientInfo info_;
    std::function<void(Connection *)> onClosed_;
    Side client_{"client"};
    Side server_{"server"};
    bool closed_ = false;

    // What the framing of the client's stream waits for: one state at a
    // time, always at the start of a request unless passing or dropping
    // one.  client_.needBytes tells how much of the input a state that
    // takes whole requests wants.
    enum class ClientState {
        Setup,            // the setup request
        RequestStart,     // the next request's header (and all of it, when read whole)
        PassRest,         // clientRest_ more bytes of the current request pass
        DropRest,         // clientRest_ more bytes of an over-long request are dropped
        WaitBigRequests,  // a length-0 request waits for the answer to BigReqEnable
        WaitGrab,         // a request read whole waits until the client's grab is known
        WaitShared,       // a large put waits until earlier shared puts are read
        ReceiveShared,    // a large put's pixels are read into its segment
        Held,             // a placeholder holds the client back until the board answers
        Gated,            // an observed request waits until the board lets it go
        Released,         // that request was let go: it is framed again, unobserved
        Refused,          // the setup was refused: the client's input is dropped
    };
    // The server's stream: its setup reply, then packets.
    enum class ServerState {
        Setup,
        PacketStart,  // the next packet's header
        PassRest,     // serverRest_ more bytes of the current packet pass
        Raw,          // the setup was refused: what follows passes unread
    };
    ClientState clientState_ = ClientState::Setup;
    ServerState serverState_ = ServerState::Setup;
    uint64_t clientRest_ = 0;  // bytes of the current request still to pass or drop
    uint64_t serverRest_ = 0;  // bytes of the current packet still to pass
    // The longest request the server takes, in 4-byte units: from its
    // setup reply, then from its answer to BigReqEnable.
    uint64_t maxRequestWords_ = 0xffff;
    // The server stream's numbering: the client's requests and the
    // board's among them.
    wire::SequenceCounter stream_;
    // Facts of the stream that hold across requests, whatever state the
    // framing is in: kept beside it, not in it.
    bool bigRequests_ = false;                 // length 0 means a 32-bit length follows
    uint64_t bigRequestsEnableSequence_ = 0;  // its reply still awaited when non-zero
    bool grabbing_ = false;                    // the server has granted the client's grab
    uint64_t grabAsked_ = 0;   // server number of a GrabServer not yet known carried out
    bool holding_ = false;     // the board's observation of a request is running (a call)
    std::deque<Injected> injected_;            // the board's requests not yet answered
    uint64_t injectedTotal_ = 0;               // the board's requests ever sent on the stream
    uint64_t injectedPassed_ = 0;              // of them, those the server has got past
    // Cleared when the connection closes: answers that come later find it gone.
    std::shared_ptr<Connection *> self_ = std::make_shared<Connection *>(this);
    std::deque<Placeholder> placeholders_;
    // The server's image formats, from its setup reply.
    wire::PixmapFormats formats_;
    // The shared puts the server is not yet known to have read, by server
    // number, the bytes of their segments, and a proxy's sync behind them.
    struct SharedPutOut {
        uint64_t serverSequence;
        uint32_t gc;  // the put's, the value of a BadMatch it gets
        size_t bytes;
        std::function<void(bool read)> giveBack;
    };
    std::deque<SharedPutOut> sharedPuts_;
    // The put whose pixels are coming: its segment, and how far it is filled.
    struct Receiving {
        wire::ShmPut put;
        LentSegment segment;
        size_t at = 0, total = 0;
    };
    std::optional<Receiving> receiving_;
    uint64_t syncTimer_ = 0;  // a sync due soon, when non-zero
    size_t sharedBytes_ = 0;
    size_t unsyncedBytes_ = 0;  // of them, put since the last sync
    int sharedSyncs_ = 0;       // syncs on their way
    std::deque<uint64_t> listExtensionsSequences_;
};

}  // namespace zelboard
