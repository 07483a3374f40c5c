// The seam between the proxy (bytes, sockets, sequence numbers) and the
// board (requests, replies, the emulated hardware).
//
// The proxy parses every client's request stream.  A request whose major
// opcode is the board's is handed to ExtensionHandler::handle() and never
// reaches the upstream server; in its place the proxy forwards exactly one
// placeholder, so that the client's and the server's sequence numbers stay
// in lockstep.  A handler never touches a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/RequestChannel.h"

namespace zelboard {

// One client connection as the handlers see it.
struct ClientInfo {
    uint32_t id = 0;            // unique for the life of the board
    bool bigEndian = false;     // the client's byte order ('B' in its setup)
    uint32_t resourceBase = 0;  // from the server's setup reply
    uint32_t resourceMask = 0;
    pid_t pid = -1;             // peer credentials of a Unix socket client,
    uid_t uid = static_cast<uid_t>(-1);  // -1 when not known (TCP)
    gid_t gid = static_cast<gid_t>(-1);
};

// One complete request of a client, length already checked against what
// was received: bytes.size() is the request's length field times 4, so a
// handler may read any byte of it.  A request that came in the
// BIG-REQUESTS form (length field 0, then a 32-bit length) is given in the
// short form: without the 32-bit length word, every field at its
// short-form offset, bytes.size() its length less those 4 bytes, and the
// length field left 0 (a short request's length may not fit in it).
struct Request {
    const ClientInfo &client;
    uint64_t sequence;  // the client's sequence number of this request
    uint8_t major;
    uint8_t minor;      // second byte, the extension's minor opcode
    std::span<const uint8_t> bytes;  // in the client's byte order
};

// A 32-byte-or-longer packet for the client: a reply, an error or an
// event, in the client's byte order.  The proxy writes the sequence
// number (bytes 2..3) itself before sending it.
using Packet = std::vector<uint8_t>;

// What the proxy forwards upstream in place of a board request.
enum class Placeholder {
    // Nothing is owed and nothing must wait: a NoOperation of the
    // request's length goes upstream, the work runs at once and must
    // answer with no packets.
    NoOperation,
    // A GetInputFocus goes upstream; the client's later requests are held
    // back until its reply comes, which proves the server has run all the
    // client's earlier requests.  Then the work runs, the placeholder's
    // reply is swallowed and the packets the work answers with reach the
    // client with this request's sequence number, in order.  The work may
    // answer later (it may wait for the server); only after it has
    // answered does the proxy release the client's later requests.
    GetInputFocus,
    // A GetInputFocus goes upstream and the client's later requests follow
    // it at once.  Its reply is swallowed; the work runs then and must
    // answer at once, and its packets reach the client in the reply's
    // place, with this request's sequence number (an error the board
    // answers in the server's stead, for example).
    Immediate,
};

// Hands the work's packets to the proxy; called exactly once.
using Respond = std::function<void(std::vector<Packet>)>;

struct Action {
    Placeholder placeholder = Placeholder::NoOperation;
    std::function<void(Respond)> work;  // may be empty
};

// Services of the proxy that the board uses.  All callbacks run on the
// proxy's single thread.
class Services {
public:
    using TimerId = uint64_t;
    using Clock = std::chrono::steady_clock;

    virtual ~Services() = default;

    // A timer that first fires after `first` and then every `period`
    // (a zero period fires once).  Cancelling from inside the callback is
    // allowed.
    virtual TimerId addTimer(std::chrono::nanoseconds first,
                             std::chrono::nanoseconds period,
                             std::function<void()> callback) = 0;
    virtual void cancelTimer(TimerId id) = 0;

    // The time the board's clocks read.
    virtual Clock::time_point now() const { return Clock::now(); }

    // Calls onReadable whenever fd becomes readable, until unwatched.
    virtual void watchFd(int fd, std::function<void()> onReadable) = 0;
    virtual void unwatchFd(int fd) = 0;
    // While set, calls onWritable whenever fd can be written (or its
    // reader is gone); an empty function stops that.  A descriptor that
    // watchFd does not watch is watched for writing alone, while set.
    virtual void watchWritable(int fd, std::function<void()> onWritable) {
        (void)fd;
        (void)onWritable;
    }

    // The stream of a client that holds a server grab, null for every
    // other client.  While a client grabs, the server serves no one else,
    // so the upstream work of that client's own board requests goes there.
    virtual RequestChannel *grabbingClientChannel(uint32_t clientId) {
        (void)clientId;
        return nullptr;
    }
    // The client's own server stream, whether or not it grabs; null when
    // the client is gone.  What the board sends there is carried out in
    // order with the client's requests.
    virtual RequestChannel *clientChannel(uint32_t clientId) {
        (void)clientId;
        return nullptr;
    }

    // The upstream X server the board paints on (a display name that
    // XOpenDisplay accepts).
    virtual const std::string &upstreamDisplay() const = 0;

    // Major opcode of an upstream extension, 0 when it has none.
    virtual uint8_t upstreamMajor(const std::string &extension) const = 0;
    // First event code of an upstream extension, 0 when it has none.
    virtual uint8_t upstreamFirstEvent(const std::string &extension) const = 0;
};

// A shared-memory segment the board lends for one put.  The server has
// attached it on the board's own connection and reads it for any client
// that names it, so that a client's large core PutImage can go upstream,
// in its place in the client's stream, as a put from the segment.
struct LentSegment {
    uint32_t shmseg = 0;
    uint8_t *memory = nullptr;
    size_t size = 0;
    // Called once: `read` true when the server has got past the put from
    // the segment, false when that cannot be known (the stream ended).
    std::function<void(bool read)> giveBack;
};

// Implemented by the board.  The proxy owns one and calls it from its
// thread.
class ExtensionHandler {
public:
    virtual ~ExtensionHandler() = default;

    // A request of the board's extension.  The proxy has already answered
    // requests that are too short for the 4-byte header with BadLength.
    virtual Action handle(const Request &request) = 0;

    // Upstream extensions whose requests the board wants to see as they
    // pass through (for example "MIT-SHM", to learn segments).
    virtual std::vector<std::string> observedExtensions() const { return {}; }
    // Called for each request of an observed extension before the proxy
    // forwards it.  Nothing: the request goes upstream unchanged.  An
    // action: the board refuses the request, which never reaches the
    // server; the action is carried out in its place as for handle().
    virtual std::optional<Action> observe(const Request &) { return std::nullopt; }

    // Core requests (by major opcode) that the board wants to see as they
    // pass through: graphics contexts and drawing, for compositing.
    virtual std::vector<uint8_t> observedCoreRequests() const { return {}; }
    // Called for each of those before the proxy forwards it, which it then
    // does unchanged.  An empty result: the request goes on at once.  A
    // wait: the request, and the client's later ones, stay back until the
    // wait calls its argument (exactly once, at once or later); then the
    // request goes on, unchanged and not observed again.
    using Release = std::function<void()>;
    using Hold = std::function<void(Release)>;
    virtual Hold observeCore(const Request &) { return {}; }

    // Whether the board lends segments for clients' large puts (the
    // upstream server is on this host and takes them), and one of at
    // least `bytes` bytes: nothing when none is ready now.
    virtual bool lendsSegments() const { return false; }
    virtual std::optional<LentSegment> lendSegment(size_t bytes) {
        (void)bytes;
        return std::nullopt;
    }

    // The client is gone: its live video stops and its state is freed.
    virtual void clientGone(uint32_t clientId) = 0;
};

}  // namespace zelboard
