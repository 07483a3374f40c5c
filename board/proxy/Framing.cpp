// The framing of a connection's two streams, step by step: each state of
// the client's stream (Connection::ClientState) and of the server's has
// its step here, and each step returns whether the framing goes on.
#include "Connection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "ProxyPackets.h"
#include "Xauthority.h"
#include "XZelproto.h"
// Last: the X headers' macros.
#include <X11/extensions/bigreqsproto.h>

#include "wire/Layout.h"

namespace zelboard {

namespace {

const char kShmAlias[] = ZELSHM_NAME;
const char kShmName[] = "MIT-SHM";
static_assert(sizeof kShmAlias == sizeof kShmName, "the alias is rewritten in place");

std::vector<uint8_t> getInputFocusRequest(bool big) {
    std::vector<uint8_t> request(wire::request::kHeader);
    makeGetInputFocus(request.data(), big);
    return request;
}

bool nameIs(const uint8_t *p, size_t len, const char *name) {
    return len == std::strlen(name) && std::memcmp(p, name, len) == 0;
}

// Up to `rest` of the `avail` bytes at `scan` join the run that passes;
// once the request or packet is done the framing goes on to `next`.  True
// when it did and more bytes are there.
template <typename State>
bool passRest(uint64_t &rest, size_t avail, size_t &scan, State &state, State next) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, avail));
    scan += n;
    rest -= n;
    if (rest > 0)
        return false;
    state = next;
    return n < avail;
}

}  // namespace

void Connection::flushScanned(Side &from, Side &to, size_t &scan) {
    if (scan == 0)
        return;
    emit(to, from.in.data(), scan);
    from.in.consume(scan);
    scan = 0;
}

bool Connection::wholeAt(Side &side, size_t scan, uint64_t size) {
    if (side.in.size() - scan < size) {
        side.needBytes = scan + static_cast<size_t>(size);
        return false;
    }
    side.needBytes = 0;
    return true;
}

bool Connection::resumeUnless(bool waiting) {
    if (waiting)
        return false;
    clientState_ = ClientState::RequestStart;
    return true;
}

// What the framing sends upstream goes in one write at its end.
void Connection::frameClient() {
    const bool corked = server_.corked;
    server_.corked = true;
    size_t scan = 0;
    while (!closed_ && frameRequest(scan)) {
    }
    // The last run goes out in one write with what the cork gathered.
    server_.corked = corked;
    flushScanned(client_, server_, scan);
    client_.in.shrinkIfIdle(config_.lowWater);  // after a large board request
    if (!corked)
        uncork(server_);
}


// What the client's framing does next, by its state.  False when it
// waits: for more bytes, for the server or for the board.
bool Connection::frameRequest(size_t &scan) {
    switch (clientState_) {
    case ClientState::Setup:
        return frameSetup(scan);
    case ClientState::RequestStart:
    case ClientState::Released:
        return startRequest(scan);
    case ClientState::PassRest:
        return passRest(clientRest_, client_.in.size() - scan, scan, clientState_,
                        ClientState::RequestStart);
    case ClientState::DropRest:
        return dropRest(scan);
    case ClientState::WaitBigRequests:
        return resumeUnless(bigRequestsEnableSequence_ != 0);
    case ClientState::WaitGrab:
        return resumeUnless(grabAsked_ != 0);
    case ClientState::WaitShared:
        return resumeUnless(sharedPutsFull());
    case ClientState::ReceiveShared:
        return receiving_ && receiving_->at == receiving_->total && finishSharedPut();
    case ClientState::Held:
    case ClientState::Gated:
        return false;
    case ClientState::Refused:
        // Nothing of the client's goes upstream any more.
        flushScanned(client_, server_, scan);
        client_.in.consume(client_.in.size());
        return false;
    }
    return false;
}

bool Connection::frameSetup(size_t &scan) {
    const uint8_t *p = client_.in.data() + scan;
    if (client_.in.size() - scan < wire::setup::kClientPrefix)
        return false;
    const uint8_t order = wire::get(p, wire::setup::byteOrder, false);
    if (order != wire::setup::kMsbFirst && order != wire::setup::kLsbFirst) {
        fail("bad byte order in connection setup");
        return false;
    }
    const bool big = info_.bigEndian = order == wire::setup::kMsbFirst;
    const size_t total = wire::setup::kClientPrefix +
                         wire::pad4(wire::get(p, wire::setup::authNameLength, big)) +
                         wire::pad4(wire::get(p, wire::setup::authDataLength, big));
    if (!wholeAt(client_, scan, total))
        return false;
    flushScanned(client_, server_, scan);
    clientState_ = ClientState::RequestStart;
    admitOrRefuse(client_.in.data());
    client_.in.consume(total);
    return clientState_ != ClientState::Refused;
}

void Connection::admitOrRefuse(const uint8_t *p) {
    const bool big = info_.bigEndian;
    const size_t nameLength = wire::get(p, wire::setup::authNameLength, big);
    const size_t dataLength = wire::get(p, wire::setup::authDataLength, big);
    const uint8_t *name = p + wire::setup::kClientPrefix;
    const uint8_t *data = name + wire::pad4(nameLength);
    const bool known = info_.uid != static_cast<uid_t>(-1);
    bool admitted = known && info_.uid == config_.boardUid;
    if (!admitted && nameIs(name, nameLength, kMagicCookie)) {
        for (const std::string &cookie : config_.clientCookies) {
            if (cookie.size() != dataLength)
                continue;
            uint8_t differ = 0;  // every byte is compared, whatever the first differing one
            for (size_t i = 0; i < dataLength; ++i)
                differ |= uint8_t(cookie[i] ^ data[i]);
            admitted = admitted || differ == 0;
        }
    }
    if (admitted)
        forwardSetup(p);
    else
        refuseSetup(p, known);
}

// The client's setup goes upstream with the board's authorization.
void Connection::forwardSetup(const uint8_t *p) {
    const std::string &authName = config_.upstreamAuthName, &authData = config_.upstreamAuthData;
    const size_t nameSize = wire::pad4(authName.size());
    wire::Writer setup(wire::setup::kClientPrefix + nameSize + wire::pad4(authData.size()),
                       info_.bigEndian);
    setup.bytes(0, p, wire::setup::authNameLength.offset)  // byte order and protocol version
        .set(wire::setup::authNameLength, static_cast<uint16_t>(authName.size()))
        .set(wire::setup::authDataLength, static_cast<uint16_t>(authData.size()))
        .bytes(wire::setup::kClientPrefix, authName.data(), authName.size())
        .bytes(wire::setup::kClientPrefix + nameSize, authData.data(), authData.size());
    emit(server_, setup.data(), setup.size());
}

constexpr auto kClientMajorVersion = WIRE_FIELD(xConnClientPrefix, majorVersion);
constexpr auto kClientMinorVersion = WIRE_FIELD(xConnClientPrefix, minorVersion);

// Refused as a server refuses: a failed setup reply with the reason, then
// the end of the connection.  Nothing went upstream.
void Connection::refuseSetup(const uint8_t *p, bool knownUser) {
    const bool big = info_.bigEndian;
    std::string reason = knownUser ? "zelboard: client of user " + std::to_string(info_.uid)
                                   : std::string("zelboard: TCP client");
    reason += " refused: no matching authorization";
    const size_t reasonSize = wire::pad4(reason.size());
    wire::Writer reply(wire::setup::kServerPrefix + reasonSize, big);
    reply.set(wire::setup::status, wire::setup::kFailed)
        .set(wire::setup::reasonLength, static_cast<uint8_t>(reason.size()))
        // the client's protocol version
        .set(wire::setup::majorVersion, wire::get(p, kClientMajorVersion, big))
        .set(wire::setup::minorVersion, wire::get(p, kClientMinorVersion, big))
        .set(wire::setup::length, static_cast<uint16_t>(reasonSize / 4))
        .bytes(wire::setup::kServerPrefix, reason.data(), reason.size());
    emit(client_, reply.data(), reply.size());
    clientState_ = ClientState::Refused;
    server_.ended = true;  // closed once the reply is out
}

// The plain requests pass uncounted one by one; the next one the proxy
// looks at is framed from its header.
bool Connection::startRequest(size_t &scan) {
    syncIfDue(scan);
    skipPlainRequests(scan);
    syncIfDue(scan);
    RequestHeader header;
    if (!readHeader(scan, header))
        return false;
    if (header.badLength) {
        // The request cannot be framed; the server would refuse it the
        // same way.  Its header is dropped and the error takes its place.
        answerBadLength(scan, header, header.headerSize, header.minor);
        return true;
    }
    if (header.bigLengthTooShort)
        return passTooShortBigRequest(scan, header);
    if (header.size / 4 > maxRequestWords_) {
        // Longer than the server takes.  The server would answer BadLength
        // and skip the request's bytes, the connection going on with the
        // next request; so does the proxy, before it keeps any of them.
        // The error's minor opcode is the request's second byte for an
        // extension and 0 for a core request, as the server gives it.
        answerBadLength(scan, header, 0, header.major >= 128 ? header.minor : 0);
        clientState_ = ClientState::DropRest;
        clientRest_ = header.size;
        return true;
    }
    const uint8_t major = header.major;
    // A large put the board does not observe, or one it has let go.
    if (major == X_PutImage && config_.sharedPutBytes != 0 &&
        header.size >= config_.sharedPutBytes &&
        (!config_.observedCore.test(major) || clientState_ == ClientState::Released))
        return putImage(scan, header);
    if (major == config_.boardMajor || major == X_QueryExtension ||
        config_.observedMajors.test(major) || config_.observedCore.test(major))
        return wholeRequest(scan, header);
    return passRequest(scan, header);
}

namespace {

// The end of the run of whole requests from `pos` that need no look (at
// most `room` of them), and their number in *count.  One two-byte load a
// length, in the client's byte order: the loop is a chain of such loads.
template <bool Big>
size_t plainRun(const uint8_t *base, size_t pos, size_t end, uint64_t room,
                const std::array<bool, 256> &inspected, size_t sharedPut, uint64_t *count) {
    constexpr size_t length = wire::request::length.offset, opcode = wire::request::opcode.offset;
    uint64_t n = 0;
    while (n < room && pos + wire::request::kHeader <= end) {
        const uint8_t major = base[pos + opcode];
        uint16_t words;
        std::memcpy(&words, base + pos + length, sizeof words);
        if constexpr (Big == (std::endian::native == std::endian::little))
            words = static_cast<uint16_t>(words >> 8 | words << 8);
        const size_t size = 4 * size_t(words);
        if (size == 0 || size > end - pos)
            break;
        // A put too small to share passes as any plain request.
        if (inspected[major] && !(major == X_PutImage && size < sharedPut))
            break;
        pos += size;
        ++n;
    }
    *count = n;
    return pos;
}

}  // namespace

// The hot loop: a run of whole requests that the proxy has no business
// with (most of them) is only counted.
void Connection::skipPlainRequests(size_t &scan) {
    const uint8_t *base = client_.in.data();
    const size_t end = client_.in.size();
    const uint64_t room = stream_.roomBeforeSync();
    uint64_t count = 0;
    scan = info_.bigEndian ? plainRun<true>(base, scan, end, room, config_.inspectedMajors,
                                            config_.sharedPutBytes, &count)
                           : plainRun<false>(base, scan, end, room, config_.inspectedMajors,
                                             config_.sharedPutBytes, &count);
    stream_.sendRequests(count);
}

void Connection::syncIfDue(size_t &scan) {
    if (!stream_.syncDue() || !open())
        return;
    flushScanned(client_, server_, scan);
    send(getInputFocusRequest(info_.bigEndian), true, {});
}

bool Connection::readHeader(size_t scan, RequestHeader &header) {
    const size_t avail = client_.in.size() - scan;
    const uint8_t *p = client_.in.data() + scan;
    const bool big = info_.bigEndian;
    if (avail < wire::request::kHeader)
        return false;
    header.major = wire::get(p, wire::request::opcode, big);
    header.minor = wire::get(p, wire::request::data, big);
    header.size = 4ull * wire::get(p, wire::request::length, big);
    header.headerSize = wire::request::kHeader;
    header.badLength = false;
    header.bigLengthTooShort = false;
    if (header.size == 0) {
        if (bigRequests_) {
            if (avail < wire::request::bigLength.end())
                return false;
            header.size = 4ull * wire::get(p, wire::request::bigLength, big);
            header.headerSize = wire::request::bigLength.end();
            header.bigLengthTooShort = header.size < header.headerSize;
        } else if (bigRequestsEnableSequence_ != 0) {
            // Whether this is a big request depends on the answer to the
            // client's BigReqEnable, still on its way.
            clientState_ = ClientState::WaitBigRequests;
            return false;
        } else {
            header.badLength = true;
        }
    }
    header.sequence = requestsSent() + 1;
    return true;
}

// Framed as the server frames it, and left to the server (the board
// answers its own requests as a server would).
bool Connection::passTooShortBigRequest(size_t &scan, RequestHeader &header) {
    if (header.size == 0) {
        // The server ends the connection; nothing after it is a request.
        scan += header.headerSize;
        flushScanned(client_, server_, scan);
        if (header.major == config_.boardMajor)
            server_.ended = true;
        clientState_ = ClientState::Refused;
        return false;
    }
    header.size = wire::request::kHeader;
    if (header.major == config_.boardMajor) {
        answerBadLength(scan, header, static_cast<size_t>(header.size), header.minor);
        return true;
    }
    stream_.sendRequest(false);
    clientState_ = ClientState::PassRest;
    clientRest_ = header.size;
    return true;
}

// The first `dropped` bytes of the request are dropped; a BadLength
// error goes to the client in its place.
void Connection::answerBadLength(size_t &scan, const RequestHeader &header, size_t dropped,
                                 uint8_t minor) {
    flushScanned(client_, server_, scan);
    stream_.sendRequest(true);
    clientState_ = ClientState::RequestStart;
    Packet error = makeError(info_.bigEndian, wire::kBadLength, header.major, minor, 0);
    replaceWithPlaceholder(dropped, header.sequence,
                           [error](Respond respond) { respond({error}); }, false);
}

// The rest of a refused request: dropped as it comes, never kept.
bool Connection::dropRest(size_t &scan) {
    flushScanned(client_, server_, scan);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(clientRest_, client_.in.size()));
    client_.in.consume(n);
    clientRest_ -= n;
    if (clientRest_ > 0)
        return false;
    clientState_ = ClientState::RequestStart;
    return client_.in.size() > 0;
}

// A request that passes as it comes, the proxy noting what it asks for.
bool Connection::passRequest(size_t &scan, const RequestHeader &header) {
    const uint8_t major = header.major;
    if (major == X_GrabServer && !grabbing_ && grabAsked_ == 0)
        return askGrab(scan, header);
    stream_.sendRequest(major == X_ListExtensions);
    if (major == X_ListExtensions) {
        listExtensionsSequences_.push_back(header.sequence);
    } else if (major == X_UngrabServer) {
        grabAsked_ = 0;
        setGrabbing(false);
    } else if (major == config_.bigRequestsMajor && config_.bigRequestsMajor != 0 &&
               header.minor == X_BigReqEnable) {
        bigRequestsEnableSequence_ = header.sequence;
    }
    clientState_ = ClientState::PassRest;
    clientRest_ = header.size;
    return true;
}

// The grab is the client's once the server has carried the request out,
// not when it passes: the server queues it while another client holds a
// grab.  A GetInputFocus right behind it tells when.
bool Connection::askGrab(size_t &scan, const RequestHeader &header) {
    if (!wholeAt(client_, scan, header.size))
        return false;
    stream_.sendRequest(false);
    grabAsked_ = stream_.sent();
    clientState_ = ClientState::RequestStart;
    scan += static_cast<size_t>(header.size);
    flushScanned(client_, server_, scan);
    std::weak_ptr<Connection *> weak = self_;
    send(getInputFocusRequest(info_.bigEndian), true, [weak](const Answer &a) {
        auto self = weak.lock();
        if (self && *self && a.kind == Answer::Reply)
            (*self)->grabGranted();
    });
    return true;
}

// The board, the extension queries and the observers see a big request
// in the short form, every field at its short-form offset: the 4-byte
// header is copied over the 32-bit length word, whose length field stays
// 0 (the view's size is the length).  What goes on upstream gets its
// length word back first (restore).
class Connection::ShortForm {
public:
    ShortForm(uint8_t *request, size_t size, size_t headerSize)
        : request_(request), bigForm_(headerSize > wire::request::kHeader) {
        view_ = {request, size};
        if (bigForm_) {
            std::memcpy(lengthWord_, request + kWord, sizeof lengthWord_);
            std::memcpy(request + kWord, request, wire::request::kHeader);
            view_ = {request + kWord, size - kWord};
        }
    }
    std::span<uint8_t> view() const { return view_; }
    void restore() {
        if (bigForm_)
            std::memcpy(request_ + kWord, lengthWord_, sizeof lengthWord_);
    }

private:
    static constexpr size_t kWord = wire::request::bigLength.offset;
    static_assert(wire::request::kHeader == sizeof(uint32_t), "the header fills the length word");
    uint8_t *request_;
    bool bigForm_;
    std::span<uint8_t> view_;
    uint8_t lengthWord_[sizeof(uint32_t)] = {};
};

// A request the proxy reads whole: the board's, an extension query, or
// one the board observes.
bool Connection::wholeRequest(size_t &scan, const RequestHeader &header) {
    if (grabAsked_ != 0 && !closed_) {
        // Whether the board's work goes into this stream or its own
        // connection depends on whether the grab was granted.
        clientState_ = ClientState::WaitGrab;
        return false;
    }
    if (!wholeAt(client_, scan, header.size))
        return false;
    stream_.sendRequest(false);
    const bool released = clientState_ == ClientState::Released;
    clientState_ = ClientState::RequestStart;
    const uint8_t major = header.major;
    ShortForm form(client_.in.data() + scan, static_cast<size_t>(header.size), header.headerSize);
    if (major == config_.boardMajor)
        return boardRequest(scan, header, form);
    if (major == X_QueryExtension) {
        if (queryExtension(scan, header, form.view()))
            return true;
    } else if (config_.observedMajors.test(major)) {
        std::optional<Action> refused = handler_.observe(request(header, form.view()));
        if (refused) {
            form.restore();
            carryOut(std::move(*refused), scan, static_cast<size_t>(header.size), header.sequence);
            return true;
        }
    } else if (config_.observedCore.test(major) && !released) {
        return observeCore(scan, header, form);
    }
    form.restore();
    scan += static_cast<size_t>(header.size);
    return true;
}

Request Connection::request(const RequestHeader &header, std::span<uint8_t> view) const {
    return Request{info_, header.sequence, header.major, header.minor, {view.data(), view.size()}};
}

bool Connection::boardRequest(size_t &scan, const RequestHeader &header, ShortForm &form) {
    Action action;
    try {
        action = handler_.handle(request(header, form.view()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelboard: request %llu of client %u: %s\n",
                     static_cast<unsigned long long>(header.sequence), info_.id, e.what());
        Packet error =
            makeError(info_.bigEndian, wire::kBadImplementation, header.major, header.minor, 0);
        action = Action{zelboard::Placeholder::GetInputFocus,
                        [error](Respond respond) { respond({error}); }};
    }
    // What goes upstream (a NoOperation stand-in) has the big form's
    // length.
    form.restore();
    carryOut(std::move(action), scan, static_cast<size_t>(header.size), header.sequence);
    return true;
}

// The board's extension is answered here; the shared-memory alias is
// asked upstream under its real name.  True when the request was taken.
bool Connection::queryExtension(size_t &scan, const RequestHeader &header,
                                std::span<uint8_t> view) {
    constexpr size_t fixed = sizeof(xQueryExtensionReq);  // the name follows
    if (view.size() < fixed)
        return false;
    const size_t nameLength =
        wire::get(view.data(), WIRE_FIELD(xQueryExtensionReq, nbytes), info_.bigEndian);
    uint8_t *name = view.data() + fixed;
    if (fixed + nameLength > view.size())
        return false;
    if (nameIs(name, nameLength, ZELVIDEO_NAME)) {
        flushScanned(client_, server_, scan);
        Packet reply = makeQueryExtensionReply(info_.bigEndian, true, config_.boardMajor, 0, 0);
        replaceWithPlaceholder(static_cast<size_t>(header.size), header.sequence,
                               [reply](Respond respond) { respond({reply}); }, false);
        return true;
    }
    if (config_.offerShm && nameIs(name, nameLength, kShmAlias))
        std::memcpy(name, kShmName, nameLength);
    return false;
}

bool Connection::observeCore(size_t &scan, const RequestHeader &header, ShortForm &form) {
    ExtensionHandler::Hold hold = handler_.observeCore(request(header, form.view()));
    form.restore();
    if (!hold) {
        scan += static_cast<size_t>(header.size);
        return true;
    }
    // The request stays where it is, unframed, until the board lets it
    // go; then it is framed again and passes unobserved.
    stream_.unsendRequest();
    flushScanned(client_, server_, scan);
    clientState_ = ClientState::Gated;
    holding_ = true;
    std::weak_ptr<Connection *> weak = self_;
    hold([weak] {
        auto self = weak.lock();
        if (self && *self)
            (*self)->releaseGate();
    });
    holding_ = false;
    return clientState_ != ClientState::Gated;  // released at once: frame it again now
}

// The request at `scan` does not go upstream: the action's placeholder
// takes its place.
void Connection::carryOut(Action action, size_t &scan, size_t requestSize, uint64_t sequence) {
    if (action.placeholder != zelboard::Placeholder::NoOperation) {
        flushScanned(client_, server_, scan);
        replaceWithPlaceholder(requestSize, sequence, std::move(action.work),
                               action.placeholder == zelboard::Placeholder::GetInputFocus);
        return;
    }
    // A NoOperation of the same length: only the opcode changes.
    wire::set(client_.in.data() + scan, wire::request::opcode, X_NoOperation, info_.bigEndian);
    scan += requestSize;
    if (action.work)
        action.work([](std::vector<Packet> stray) {
            if (!stray.empty())
                std::fprintf(stderr, "zelboard: %zu packets of a NoOperation request dropped\n",
                             stray.size());
        });
}

// Replaces the request at `scan` (size bytes) by a 4-byte GetInputFocus.
void Connection::replaceWithPlaceholder(size_t requestSize, uint64_t sequence,
                                        std::function<void(Respond)> work, bool holds) {
    uint8_t placeholder[wire::request::kHeader];
    makeGetInputFocus(placeholder, info_.bigEndian);
    emit(server_, placeholder, sizeof placeholder);
    client_.in.consume(requestSize);
    stream_.lastGetsReply();
    placeholders_.push_back({sequence, std::move(work), holds});
    if (holds)
        clientState_ = ClientState::Held;
}

void Connection::frameServer() {
    size_t scan = 0;
    while (!closed_ && frameServerPacket(scan)) {
    }
    flushScanned(server_, client_, scan);
    server_.in.shrinkIfIdle(config_.lowWater);
}

// What the server's framing does next, by its state.
bool Connection::frameServerPacket(size_t &scan) {
    switch (serverState_) {
    case ServerState::Setup:
        return frameSetupReply(scan);
    case ServerState::PacketStart:
        return startPacket(scan);
    case ServerState::PassRest:
        return passRest(serverRest_, server_.in.size() - scan, scan, serverState_,
                        ServerState::PacketStart);
    case ServerState::Raw:
        scan = server_.in.size();
        return false;
    }
    return false;
}

bool Connection::frameSetupReply(size_t &scan) {
    const uint8_t *p = server_.in.data() + scan;
    const bool big = info_.bigEndian;
    if (server_.in.size() - scan < wire::setup::kServerPrefix)
        return false;
    const size_t total =
        wire::setup::kServerPrefix + 4 * size_t(wire::get(p, wire::setup::length, big));
    if (!wholeAt(server_, scan, total))
        return false;
    if (wire::get(p, wire::setup::status, big) == wire::setup::kSuccess &&
        total >= wire::setup::resourceMask.end()) {
        info_.resourceBase = wire::get(p, wire::setup::resourceBase, big);
        info_.resourceMask = wire::get(p, wire::setup::resourceMask, big);
        if (total >= wire::setup::maxRequestLength.end())
            maxRequestWords_ = wire::get(p, wire::setup::maxRequestLength, big);
        formats_ = wire::readPixmapFormats({p, total}, big);
        serverState_ = ServerState::PacketStart;
    } else {
        serverState_ = ServerState::Raw;  // refused: the server closes next
    }
    scan += total;
    return true;
}

// A reply, event or error from its header: the board's own answers are
// taken out, the numbers put in the client's numbering, the replies the
// proxy answers itself swallowed; the rest passes.
bool Connection::startPacket(size_t &scan) {
    if (server_.in.size() - scan < wire::kPacketSize)
        return false;
    const uint8_t *p = server_.in.data() + scan;
    const bool big = info_.bigEndian;
    // Errors and events have their type and sequence number where a reply has.
    const uint8_t type = wire::get(p, wire::reply::type, big);
    const uint8_t code = type & static_cast<uint8_t>(~wire::event::kSentBit);
    uint64_t size = wire::kPacketSize;
    if (type == X_Reply || code == GenericEvent)
        size += 4ull * wire::get(p, wire::reply::length, big);
    if (code == KeymapNotify && type != X_Reply && type != X_Error)
        return passPacket(size);  // the one packet without a sequence number
    const uint64_t serverSequence = stream_.widen(wire::get(p, wire::reply::sequence, big));
    if (!sharedPuts_.empty())
        noteSharedPuts(scan, serverSequence);
    if (!injected_.empty()) {
        bool needMore = false;
        if (answerInjected(scan, serverSequence, size, &needMore))
            return !needMore;
    }
    stream_.markRead(serverSequence);
    if (grabAsked_ != 0 && serverSequence >= grabAsked_) {
        // Any packet this late proves the grab.  What came before goes to
        // the client ahead of what the board now answers.
        flushScanned(server_, client_, scan);
        grabGranted();
        if (closed_)
            return false;
    }
    const uint64_t sequence = toClientNumbering(scan, serverSequence);
    if (type == X_Reply && repliesForTheProxy(sequence))
        return takeReply(scan, sequence, size);
    noteAnswer(scan, sequence);
    return passPacket(size);
}

// The board's requests that the server has got past are answered: a
// reply or error of theirs is taken out of the stream, a request without
// a reply is done once a later packet comes.
bool Connection::answerInjected(size_t &scan, uint64_t sequence, uint64_t size, bool *needMore) {
    *needMore = false;
    if (injected_.empty())
        return false;
    const uint8_t type = wire::get(server_.in.data() + scan, wire::reply::type, info_.bigEndian);
    const uint64_t first = injected_.front().serverSequence;
    const bool itsAnswer = first == sequence && (type == X_Reply || type == X_Error);
    if (first > sequence || (first == sequence && !itsAnswer))
        return false;
    if (itsAnswer && server_.in.size() - scan < size) {
        server_.needBytes = scan + static_cast<size_t>(size);
        *needMore = true;
        return true;
    }
    server_.needBytes = 0;
    // What came before goes to the client first: the answer's work may
    // send packets of its own.
    flushScanned(server_, client_, scan);
    Injected entry = std::move(injected_.front());
    injected_.pop_front();
    ++injectedPassed_;
    if (!itsAnswer) {
        if (entry.onAnswer)
            entry.onAnswer(Answer{entry.hasReply ? Answer::Lost : Answer::Done, {}});
        return true;
    }
    std::vector<uint8_t> packet(server_.in.data(), server_.in.data() + size);
    server_.in.consume(static_cast<size_t>(size));
    stream_.markRead(sequence);
    if (entry.onAnswer)
        entry.onAnswer(Answer{type == X_Error ? Answer::Error : Answer::Reply, packet});
    return true;
}

// The client sees its own numbering: the board's requests the server has
// counted so far are not the client's.
uint64_t Connection::toClientNumbering(size_t scan, uint64_t serverSequence) {
    uint64_t counted = injectedPassed_;
    if (!injected_.empty() && injected_.front().serverSequence == serverSequence)
        ++counted;  // an event sent while the server ran the board's request
    const uint64_t sequence = serverSequence - counted;
    if (counted)
        wire::set(server_.in.data() + scan, wire::reply::sequence, static_cast<uint16_t>(sequence),
                  info_.bigEndian);
    return sequence;
}

bool Connection::repliesForTheProxy(uint64_t sequence) const {
    return (!placeholders_.empty() && placeholders_.front().sequence == sequence) ||
           (!listExtensionsSequences_.empty() && listExtensionsSequences_.front() == sequence);
}

// A placeholder's reply is swallowed for the board's answer; the list of
// extensions gets the board's names.
bool Connection::takeReply(size_t &scan, uint64_t sequence, uint64_t size) {
    if (!wholeAt(server_, scan, size))
        return false;
    flushScanned(server_, client_, scan);
    ByteBuffer &in = server_.in;
    if (!placeholders_.empty() && placeholders_.front().sequence == sequence) {
        in.consume(static_cast<size_t>(size));
        answerPlaceholder();
        return true;
    }
    std::vector<std::string> extra{ZELVIDEO_NAME};
    if (config_.offerShm)
        extra.push_back(kShmAlias);
    Packet reply =
        makeListExtensionsReply(in.data(), static_cast<size_t>(size), info_.bigEndian, extra);
    in.consume(static_cast<size_t>(size));
    listExtensionsSequences_.pop_front();
    emit(client_, reply.data(), reply.size());
    return true;
}

// What a passing reply or error tells of the client's BIG-REQUESTS and
// ListExtensions; a request waiting for the former is framed now.
void Connection::noteAnswer(size_t &scan, uint64_t sequence) {
    const uint8_t *p = server_.in.data() + scan;
    const uint8_t type = wire::get(p, wire::reply::type, info_.bigEndian);
    if (type == X_Reply && bigRequestsEnableSequence_ == sequence) {
        bigRequests_ = true;
        bigRequestsEnableSequence_ = 0;
        maxRequestWords_ =
            wire::get(p, WIRE_FIELD(xBigReqEnableReply, max_request_size), info_.bigEndian);
    } else if (type == X_Error) {
        if (!listExtensionsSequences_.empty() && listExtensionsSequences_.front() == sequence)
            listExtensionsSequences_.pop_front();
        if (bigRequestsEnableSequence_ == sequence)
            bigRequestsEnableSequence_ = 0;
    }
    if (clientState_ == ClientState::WaitBigRequests && bigRequestsEnableSequence_ == 0) {
        clientState_ = ClientState::RequestStart;
        flushScanned(server_, client_, scan);
        frameClient();
    }
}

bool Connection::passPacket(uint64_t size) {
    serverState_ = ServerState::PassRest;
    serverRest_ = size;
    return true;
}

}  // namespace zelboard
