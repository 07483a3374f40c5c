#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "ProxyPackets.h"
#include "Sockets.h"
// Last: the X headers' macros.
#include "wire/Layout.h"

namespace zelboard {

namespace {

constexpr size_t kMaxFdsPerWrite = 64;
// Pieces up to this size wait for the cork; larger ones go at once.
constexpr size_t kCorkedPiece = 4096;

}  // namespace

Connection::Connection(Reactor &reactor, const ProxyConfig &config, ExtensionHandler &handler,
                       int clientFd, ClientInfo info, std::function<void(Connection *)> onClosed)
    : reactor_(reactor), config_(config), handler_(handler), info_(info),
      onClosed_(std::move(onClosed)) {
    client_.fd = clientFd;
}

Connection::~Connection() {
    shutdown();
    *self_ = nullptr;
}

bool Connection::start(std::string *error) {
    bool inProgress = false;
    server_.fd = connectToDisplay(config_.upstream, &inProgress, error);
    if (server_.fd < 0) {
        close(client_.fd);
        client_.fd = -1;
        closed_ = true;
        return false;
    }
    server_.connecting = inProgress;
    enlargeSocketBuffers(server_.fd, static_cast<int>(config_.socketBuffer));
    enlargeSocketBuffers(client_.fd, static_cast<int>(config_.socketBuffer));
    reactor_.add(client_.fd, EPOLLIN, [this](uint32_t ev) { onClientEvent(ev); },
                 [this] { return probe(client_); });
    reactor_.add(server_.fd, inProgress ? EPOLLOUT : EPOLLIN,
                 [this](uint32_t ev) { onServerEvent(ev); }, [this] { return probe(server_); });
    return true;
}

void Connection::shutdown() {
    for (Side *side : {&client_, &server_}) {
        if (side->fd >= 0) {
            reactor_.remove(side->fd);
            close(side->fd);
            side->fd = -1;
        }
        for (auto &p : side->fds)
            close(p.fd);
        side->fds.clear();
    }
    if (!closed_) {
        closed_ = true;
        setGrabbing(false);  // the server ends a grab with its client
        // The board's requests in this stream get no answer now.
        std::deque<Injected> lost = std::move(injected_);
        injected_.clear();
        for (Injected &i : lost)
            if (i.onAnswer)
                i.onAnswer(Answer{Answer::Lost, {}});
        dropSharedPuts();
        if (syncTimer_ != 0)
            reactor_.cancelTimer(syncTimer_);
        syncTimer_ = 0;
        handler_.clientGone(info_.id);
    }
}

void Connection::setGrabbing(bool grabbing) {
    if (grabbing_ == grabbing)
        return;
    grabbing_ = grabbing;
    if (onGrab)
        onGrab(this, grabbing);
}

void Connection::send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer) {
    // Only between whole requests of the client's, which is where its
    // held work runs.
    if (!open() || clientState_ == ClientState::PassRest ||
        request.size() < wire::request::kHeader) {
        if (onAnswer)
            onAnswer(Answer{Answer::Lost, {}});
        return;
    }
    ++injectedTotal_;
    stream_.sendRequest(hasReply);
    injected_.push_back({stream_.sent(), hasReply, std::move(onAnswer)});
    emit(server_, request.data(), request.size());
    updateInterest();
}

bool Connection::tellClient(uint64_t sequence, std::vector<uint8_t> packet) {
    if (closed_ || clientState_ == ClientState::Setup)
        return false;
    std::vector<Packet> packets;
    packets.push_back(std::move(packet));
    deliver(sequence, std::move(packets), false);
    if (!closed_)
        updateInterest();
    return !closed_;
}

void Connection::fail(const std::string &why) {
    if (closed_)
        return;
    if (!why.empty())
        std::fprintf(stderr, "zelboard: client %u: %s\n", info_.id, why.c_str());
    shutdown();
    reactor_.defer([cb = onClosed_, self = this] { cb(self); });
}

// A side whose peer has ended is closed once everything owed to it has
// been written, so that a client's last requests still reach the server
// and the server's last replies still reach the client.  What is left of
// a client's input then (a partial request) can never be completed.
void Connection::finishIfDone() {
    if (closed_)
        return;
    // A client that waits at an observed request goes once it has passed.
    bool clientDone = client_.ended && server_.out.empty() && clientState_ != ClientState::Gated &&
                      clientState_ != ClientState::WaitShared;
    bool serverDone = server_.ended && client_.out.empty();
    if (clientDone || serverDone)
        fail("");
}

// An exception out of a client's event handling (its framing, the board's
// handler or work, running out of memory for its bytes) ends that client
// only: it is closed as if it had gone, the others carry on.
template <typename Step>
void Connection::contained(Step &&step) {
    try {
        step();
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

void Connection::onClientEvent(uint32_t events) {
    contained([&] { handleClientEvent(events); });
}

void Connection::onServerEvent(uint32_t events) {
    contained([&] { handleServerEvent(events); });
}

void Connection::handleClientEvent(uint32_t events) {
    if (events & EPOLLOUT) {
        if (!writeOut(client_))
            return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (!readFrom(client_, server_))
            return;
        frameClient();
    }
    if (!closed_) {
        updateInterest();
        finishIfDone();
    }
}

void Connection::handleServerEvent(uint32_t events) {
    if (server_.connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            return;
        if (int err = connectResult(server_.fd); err != 0) {
            fail(std::string("upstream: ") + std::strerror(err));
            return;
        }
        server_.connecting = false;
    }
    if (events & EPOLLOUT) {
        if (!writeOut(server_))
            return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (!readFrom(server_, client_))
            return;
        frameServer();
    }
    if (!closed_) {
        updateInterest();
        finishIfDone();
    }
}

// The busy poll looks for the answer on `side` itself.  The rest of a
// packet still due from the other side (the server writes a reply's data
// after its header) is taken on the way, so that it follows what went
// ahead at once.  True when `side` had input.
bool Connection::probe(Side &side) {
    Side &other = &side == &client_ ? server_ : client_;
    size_t receiving = 0;
    const uint64_t rest = &other == &client_
                              ? (clientState_ == ClientState::PassRest ? clientRest_
                                 : receiveInto(&receiving)      ? receiving
                                                                : 0)
                              : (serverState_ == ServerState::PassRest ? serverRest_ : 0);
    if (rest > 0 || other.needBytes > other.in.size())
        take(other);
    return take(side);
}

// Reads and frames what `side` has, as on an event; true when there was
// anything.
bool Connection::take(Side &side) {
    bool took = false;
    if (closed_ || side.connecting || side.ended || side.throttled ||
        side.in.size() >= std::max(config_.highWater, side.needBytes))
        return false;  // not being read (see updateInterest)
    contained([&] {
        Side &peer = &side == &client_ ? server_ : client_;
        if (!readFrom(side, peer, &took) || !took)
            return;
        if (&side == &client_)
            frameClient();
        else
            frameServer();
        if (!closed_) {
            updateInterest();
            finishIfDone();
        }
    });
    return took;
}

// Reads what is there (bounded, so that one busy client does not starve
// the others); descriptors are queued for the peer at the stream position
// of the bytes they came with.  False when the connection was closed;
// *took tells whether there was anything (bytes, the end, an error).
bool Connection::readFrom(Side &side, Side &peer, bool *took) {
    size_t budget = 4 * config_.readChunk;
    std::vector<int> fds;
    while (budget > 0 && !side.ended) {
        // A large put's pixels go straight into its segment.
        size_t room = 0;
        uint8_t *into = &side == &client_ ? receiveInto(&room) : nullptr;
        const bool toSegment = into != nullptr;
        if (!toSegment) {
            size_t want = std::max(config_.readChunk, side.needBytes > side.in.size()
                                                          ? side.needBytes - side.in.size()
                                                          : size_t(0));
            side.in.reserveFree(want);
            room = side.in.freeSpace();
            into = side.in.writePtr();
        }
        fds.clear();
        ssize_t n = receiveWithFds(side.fd, into, room, &fds);
        for (int fd : fds)
            peer.fds.push_back({peer.emitted, fd});
        if (took && (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)))
            *took = true;
        if (n > 0) {
            if (toSegment)
                received(static_cast<size_t>(n));
            else
                side.in.commit(static_cast<size_t>(n));
            budget -= std::min(budget, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < room)
                break;  // drained
            continue;
        }
        if (n == 0) {
            side.ended = true;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno == ECONNRESET) {
            side.ended = true;
            break;
        }
        fail(std::string(side.name) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

ssize_t Connection::writeSome(Side &dest, const iovec *iov, int count, size_t size) {
    int fds[kMaxFdsPerWrite];
    size_t fdCount = 0;
    for (auto &p : dest.fds) {
        if (p.position >= dest.written + size || fdCount == kMaxFdsPerWrite)
            break;
        fds[fdCount++] = p.fd;
    }
    ssize_t n = sendWithFds(dest.fd, iov, count, fdCount ? fds : nullptr, fdCount);
    if (n > 0) {
        reactor_.awaitAnswer(dest.fd);
        dest.written += static_cast<uint64_t>(n);
        for (size_t i = 0; i < fdCount; ++i) {
            close(dest.fds.front().fd);
            dest.fds.pop_front();
        }
    }
    dest.blocked = n < 0 || static_cast<size_t>(n) < size;
    return n;
}

void Connection::emit(Side &dest, const uint8_t *data, size_t size) {
    if (closed_ || size == 0)
        return;
    dest.emitted += size;
    if (dest.blocked || dest.connecting || (dest.corked && size <= kCorkedPiece)) {
        dest.out.append(data, size);
        return;
    }
    // Straight from the reader's buffer to the socket, behind what the
    // cork gathered: the common case copies nothing.
    iovec iov[2];
    int count = 0;
    const size_t held = dest.out.size();
    if (held > 0)
        iov[count++] = {dest.out.data(), held};
    iov[count++] = {const_cast<uint8_t *>(data), size};
    ssize_t n = writeSome(dest, iov, count, held + size);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        fail(std::string(dest.name) + ": " + std::strerror(errno));
        return;
    }
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    const size_t fromHeld = std::min(done, held);
    dest.out.consume(fromHeld);
    done -= fromHeld;
    if (done < size)
        dest.out.append(data + done, size - done);
}

bool Connection::writeOut(Side &dest) {
    while (!dest.out.empty()) {
        iovec iov{dest.out.data(), dest.out.size()};
        ssize_t n = writeSome(dest, &iov, 1, dest.out.size());
        if (n > 0) {
            dest.out.consume(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        fail(std::string(dest.name) + ": " + std::strerror(errno));
        return false;
    }
    dest.blocked = false;
    dest.out.shrinkIfIdle(config_.lowWater);
    return true;
}

bool Connection::uncork(Side &dest) {
    dest.corked = false;
    if (dest.blocked || dest.connecting || dest.out.empty() || closed_)
        return true;
    return writeOut(dest);
}

void Connection::updateInterest() {
    if (closed_)
        return;
    auto throttle = [&](Side &reader, Side &writer) {
        if (writer.out.size() >= config_.highWater)
            reader.throttled = true;
        else if (writer.out.size() <= config_.lowWater)
            reader.throttled = false;
        bool inputFull = reader.in.size() >= std::max(config_.highWater, reader.needBytes);
        uint32_t interest = 0;
        if (!reader.ended && !reader.throttled && !inputFull)
            interest |= EPOLLIN;
        if ((!reader.out.empty() && !reader.corked) || reader.connecting)
            interest |= EPOLLOUT;
        reactor_.modify(reader.fd, interest);
    };
    throttle(client_, server_);
    throttle(server_, client_);
}

// What the client's framing waited for has come, outside the client's
// own events (the board's timers and descriptors, the server's answers).
void Connection::resumeClient() {
    contained([this] {
        frameClient();
        if (!closed_) {
            updateInterest();
            finishIfDone();
        }
    });
}

void Connection::releaseGate() {
    if (clientState_ != ClientState::Gated || closed_)
        return;
    clientState_ = ClientState::Released;
    if (holding_)
        return;  // inside the observation: the framing loop goes on by itself
    resumeClient();
}


void Connection::grabGranted() {
    if (grabAsked_ == 0 || closed_)
        return;
    grabAsked_ = 0;
    setGrabbing(true);
    if (clientState_ == ClientState::WaitGrab)
        resumeClient();
}

void Connection::answerPlaceholder() {
    Placeholder placeholder = std::move(placeholders_.front());
    placeholders_.pop_front();
    uint64_t sequence = placeholder.sequence;
    bool holds = placeholder.holdsClient;
    if (!placeholder.work) {
        deliver(sequence, {}, holds);
        return;
    }
    // The work may answer at once or when the server has answered it.
    std::weak_ptr<Connection *> weak = self_;
    auto answered = std::make_shared<bool>(false);
    placeholder.work([weak, answered, sequence, holds](std::vector<Packet> packets) {
        auto self = weak.lock();
        if (!self || !*self || *answered)
            return;
        *answered = true;
        (*self)->deliver(sequence, std::move(packets), holds);
    });
}

void Connection::deliver(uint64_t sequence, std::vector<Packet> packets, bool holds) {
    if (closed_)
        return;
    for (Packet &packet : packets) {
        if (!packetIsWellFormed(packet, info_.bigEndian)) {
            std::fprintf(stderr, "zelboard: malformed packet of %zu bytes dropped\n",
                         packet.size());
            continue;
        }
        wire::set(packet.data(), wire::reply::sequence, static_cast<uint16_t>(sequence),
                  info_.bigEndian);
        emit(client_, packet.data(), packet.size());
    }
    if (!holds)
        return;
    const bool stillHeld = std::any_of(placeholders_.begin(), placeholders_.end(),
                                       [](const Placeholder &p) { return p.holdsClient; });
    if (clientState_ == ClientState::Held && !stillHeld) {
        clientState_ = ClientState::RequestStart;
        // The held requests may go now; this may run from the board's
        // timers or descriptors, outside this client's events.
        resumeClient();
    }
}


}  // namespace zelboard

