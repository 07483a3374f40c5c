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
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ByteBuffer.h"
#include "ProxyConfig.h"
#include "Reactor.h"
#include "core/Extension.h"

namespace zelboard {

class Connection {
public:
    Connection(Reactor &reactor, const ProxyConfig &config, ExtensionHandler &handler,
               int clientFd, ClientInfo info, std::function<void(Connection *)> onClosed);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects to the upstream server; false (and the client's socket
    // closed) when it cannot.
    bool start(std::string *error);
    // Closes both sockets now (the proxy is shutting down).
    void shutdown();
    uint32_t id() const { return info_.id; }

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
        bool ended = false;         // end of stream read
        bool throttled = false;     // reading paused for backpressure
        size_t needBytes = 0;       // a whole request or packet is wanted
    };

    // A placeholder whose reply the proxy swallows; `work` gives the
    // packets that go to the client in its place.
    struct Placeholder {
        uint64_t sequence;
        std::function<std::vector<Packet>()> work;
        bool holdsClient;  // the client's later requests wait for it
    };

    void onClientEvent(uint32_t events);
    void onServerEvent(uint32_t events);
    bool readFrom(Side &side, Side &peer);
    void emit(Side &dest, const uint8_t *data, size_t size);
    bool writeOut(Side &dest);
    ssize_t writeSome(Side &dest, const uint8_t *data, size_t size);
    void updateInterest();
    void fail(const std::string &why);
    void finishIfDone();

    void frameClient();
    void frameServer();
    // Each returns false when more bytes are needed; `scan` is the end of
    // the bytes of `in` already framed and due to pass through.
    bool frameRequest(size_t &scan);
    void skipPlainRequests(size_t &scan);
    bool frameServerPacket(size_t &scan);
    void flushScanned(Side &from, Side &to, size_t &scan);
    void replaceWithPlaceholder(size_t requestSize, uint64_t sequence,
                                std::function<std::vector<Packet>()> work, bool holds);
    void answerPlaceholder();
    uint64_t widenSequence(uint16_t sequence);

    Reactor &reactor_;
    const ProxyConfig &config_;
    ExtensionHandler &handler_;
    ClientInfo info_;
    std::function<void(Connection *)> onClosed_;
    Side client_{"client"};
    Side server_{"server"};
    bool closed_ = false;

    // Framing state.
    enum class Phase { Setup, Packets, Raw };
    Phase clientPhase_ = Phase::Setup;
    Phase serverPhase_ = Phase::Setup;
    uint64_t clientPassRemaining_ = 0;  // bytes of the current request still to pass
    uint64_t serverPassRemaining_ = 0;
    uint64_t requestsSent_ = 0;         // the sequence number of the last request
    uint64_t lastSequence_ = 0;         // widened sequence of the last server packet
    bool bigRequests_ = false;
    uint64_t bigRequestsEnableSequence_ = 0;  // its reply still awaited when non-zero
    bool waitingForBigRequests_ = false;      // a length-0 request waits for that reply
    bool held_ = false;                        // a placeholder holds the client back
    std::deque<Placeholder> placeholders_;
    std::deque<uint64_t> listExtensionsSequences_;
};

}  // namespace zelboard
