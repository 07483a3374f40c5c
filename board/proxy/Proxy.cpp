/*
 * Runs the display's front door: it learns about the upstream server, claims a display number and
 * turns each accepted socket into a Connection. open() has to succeed before serve(), because
 * serve() reads the probed upstream and the claimed sockets. Both fill in config_, which is handed
 * to each Connection. After that, work arrives through reactor callbacks: accepting clients,
 * noticing the upstream's end, and running descriptor watches and timers for the board. close()
 * undoes it all and also runs from the destructor.
 */
#include "Proxy.h"

#include "wire/Layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelboard {

namespace {
// Exclusive bound of the search in open(), which therefore tries 5 to 999.
constexpr int kLastDisplay = 1000;
}

Proxy::Proxy(Reactor &reactor) : reactor_(reactor) {}

Proxy::~Proxy() { close(); }

// The display is claimed after the upstream steps that can fail, so an unreachable upstream never
// costs a display number. Nothing after the claim returns false.
bool Proxy::open(const ProxyOptions &options, std::string *error) {
    upstreamName_ = options.upstream;
    if (!parseDisplayName(options.upstream, &config_.upstream)) {
        *error = "bad upstream display name '" + options.upstream + "'";
        return false;
    }
    // Once, here: every client's upstream connection goes to the stored
    // addresses, so the reactor never waits for a resolver.
    if (!resolveDisplayAddress(&config_.upstream, error)) {
        *error = "cannot look up the upstream host " + *error;
        return false;
    }
    upstream_ = UpstreamInfo::probe(options.upstream, error);
    if (!upstream_)
        return false;
    config_.boardMajor = upstream_->freeMajor();
    if (const ExtensionCodes *big = upstream_->find("BIG-REQUESTS"))
        config_.bigRequestsMajor = big->major;
    config_.offerShm = !options.noShm && upstream_->find("MIT-SHM") != nullptr;

    // Empty means no TCP listener was asked for. TCP without an address falls back to loopback, so
    // reaching other interfaces takes an explicit address.
    const std::string tcpAddress =
        !options.tcp ? std::string() : options.tcpAddress.empty() ? "127.0.0.1" : options.tcpAddress;
    if (options.displayNumber >= 0) {
        if (!claimDisplay(options.displayNumber, tcpAddress, &claim_, error))
            return false;
    } else {
        // Failed attempts report here, so `error` is written only once the whole range is used up,
        // and then carries the last attempt's reason.
        std::string why;
        int n = kFirstDisplay;
        // The claim is tried before n moves on: with 5 taken and 6 free, the loop stops at n = 6
        // with 6 claimed.
        while (n < kLastDisplay && !claimDisplay(n, tcpAddress, &claim_, &why))
            ++n;
        if (n == kLastDisplay) {
            *error = "no free display number: " + why;
            return false;
        }
    }
    config_.boardUid = geteuid();
    // Has to follow the claim, since a searched-for number is not known earlier.
    config_.clientCookies = cookiesForLocalDisplay(options.clientAuthorities, claim_.number);
    if (!options.boardCookie.empty())
        config_.clientCookies.push_back(options.boardCookie);
    // What the board's own connections present upstream, found the way
    // the client library finds it.
    XauthEntry upstreamAuth;
    if (findCookie(readXauthority(xauthorityPath()), config_.upstream, &upstreamAuth)) {
        config_.upstreamAuthName = upstreamAuth.name;
        config_.upstreamAuthData = upstreamAuth.data;
    }
    // Activity on this descriptor need not mean the end, so connectionEnded() decides.
    reactor_.add(upstream_->watchFd(), EPOLLIN, [this](uint32_t) {
        if (upstream_->connectionEnded())
            upstreamEnded();
    });
    return true;
}

// Reached from the reactor watch or from the owner, whichever notices first. The flag is set
// before onUpstreamGone runs, so a second or nested call returns early. upstream_ itself stays
// until close(), which keeps the extension lookups answering.
void Proxy::upstreamEnded() {
    if (!upstream_ || upstreamGone_)
        return;
    upstreamGone_ = true;
    upstream_->markEnded();
    reactor_.remove(upstream_->watchFd());
    if (onUpstreamGone)
        onUpstreamGone();
}

// Finishes config_ before the first listener is registered, so no client is accepted under
// half-built settings. Only the handler's address is kept: it must outlive the clients.
void Proxy::serve(ExtensionHandler &handler) {
    handler_ = &handler;
    for (const auto &name : handler.observedExtensions()) {
        if (const ExtensionCodes *codes = upstream_->find(name))
            config_.observedMajors.set(codes->major);
    }
    // Core requests have majors 0 to 127; from 128 up they belong to extensions, which are matched
    // by name above.
    for (uint8_t major : handler.observedCoreRequests())
        if (major < 128)
            config_.observedCore.set(major);
    for (size_t major = 0; major < 256; ++major)
        config_.inspectedMajors[major] =
            config_.observedMajors.test(major) || config_.observedCore.test(major);
    // From here on come the majors the proxy needs for itself, whether or not the handler observes
    // them.
    config_.inspectedMajors[config_.boardMajor] = true;
    config_.inspectedMajors[X_QueryExtension] = true;
    config_.inspectedMajors[X_ListExtensions] = true;
    config_.inspectedMajors[X_GrabServer] = true;
    config_.inspectedMajors[X_UngrabServer] = true;
    // 0 stands for an absent extension and must not mark entry 0.
    if (config_.bigRequestsMajor)
        config_.inspectedMajors[config_.bigRequestsMajor] = true;
    // Takes both an upstream with MIT-SHM and a handler that lends segments. Otherwise
    // sharedPutBytes stays 0 and PutImage is inspected only if the handler observes it.
    if (const ExtensionCodes *shm = upstream_->find("MIT-SHM"); shm && handler.lendsSegments()) {
        config_.shmMajor = shm->major;
        config_.sharedPutBytes = kSharedPutFrom;
        config_.inspectedMajors[X_PutImage] = true;
    }
    listen(claim_.unixFd, true);
    listen(claim_.abstractFd, true);
    if (claim_.tcpFd >= 0)
        listen(claim_.tcpFd, false);
}

void Proxy::listen(int listenFd, bool local) {
    reactor_.add(listenFd, EPOLLIN, [this, listenFd, local](uint32_t) { accept(listenFd, local); });
}

// Takes waiting clients until accept4 fails. An empty queue or an interrupted call ends the round
// silently.
void Proxy::accept(int listenFd, bool local) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // The pending connection stays readable; without a pause
                // the loop would spin on it.  Try again a little later.
                std::fprintf(stderr, "zelboard: accept: %s; pausing\n", std::strerror(errno));
                reactor_.remove(listenFd);
                addTimer(std::chrono::milliseconds(100), std::chrono::nanoseconds(0),
                         [this, listenFd, local] { listen(listenFd, local); });
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::fprintf(stderr, "zelboard: accept: %s\n", std::strerror(errno));
            }
            return;
        }
        ClientInfo info;
        // The number is spent even if the connection then fails to start, so ids can have gaps.
        info.id = nextClientId_++;
        if (local) {
            ucred cred{};
            socklen_t len = sizeof cred;
            // The kernel supplies these credentials for a Unix socket. If the call fails, info
            // keeps its defaults, as it does for TCP clients.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
                info.pid = cred.pid;
                info.uid = cred.uid;
                info.gid = cred.gid;
            }
        } else {
            // Turns off Nagle's algorithm, which could hold back small packets.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // The closing callback clears grabbing_ before the erase, because the erase destroys the
        // Connection and would leave that pointer dangling. Nothing may use `c` afterwards.
        auto connection = std::make_unique<Connection>(
            reactor_, config_, *handler_, fd, info,
            [this](Connection *c) {
                if (grabbing_ == c)
                    grabbing_ = nullptr;
                connections_.erase(c);
            });
        std::string error;
        // A connection that fails to start never enters the map; it is destroyed here and the loop
        // goes on to the next client.
        if (!connection->start(&error)) {
            std::fprintf(stderr, "zelboard: client %u: upstream: %s\n", info.id, error.c_str());
            continue;
        }
        // A release counts only from the current holder, so one client's ungrab cannot wipe out
        // another's grab.
        connection->onGrab = [this](Connection *c, bool grabbing) {
            if (grabbing)
                grabbing_ = c;
            else if (grabbing_ == c)
                grabbing_ = nullptr;
        };
        // Keyed by the raw pointer, so the callbacks, which receive only that, can find the owning
        // entry.
        Connection *key = connection.get();
        connections_.emplace(key, std::move(connection));
    }
}

// Clients go first, while the reactor and handler are still in place. Descriptors leave the
// reactor before the claim is released, so it is not left watching numbers that were given up.
void Proxy::close() {
    grabbing_ = nullptr;
    connections_.clear();  // each closes its sockets and tells the handler
    for (auto &[fd, _] : watchedFds_)
        reactor_.remove(fd);
    watchedFds_.clear();
    if (claim_.unixFd >= 0)
        reactor_.remove(claim_.unixFd);
    if (claim_.abstractFd >= 0)
        reactor_.remove(claim_.abstractFd);
    if (claim_.tcpFd >= 0)
        reactor_.remove(claim_.tcpFd);
    claim_.release();
    if (upstream_) {
        reactor_.remove(upstream_->watchFd());
        upstream_.reset();
    }
}

Services::TimerId Proxy::addTimer(std::chrono::nanoseconds first,
                                  std::chrono::nanoseconds period,
                                  std::function<void()> callback) {
    return reactor_.addTimer(first, period, std::move(callback));
}

void Proxy::cancelTimer(TimerId id) { reactor_.cancelTimer(id); }

// Replaces any earlier watch on the descriptor, including its writable callback.
void Proxy::watchFd(int fd, std::function<void()> onReadable) {
    reactor_.remove(fd);
    auto watched = std::make_shared<Watched>();
    watched->onReadable = std::move(onReadable);
    // The lambda and watchedFds_ share one Watched, so watchWritable() can change the callbacks
    // without registering again. Hang-ups and errors go to the reader.
    reactor_.add(fd, EPOLLIN, [watched](uint32_t events) {
        // Each callback is held while it runs: it may unwatch the fd.
        if ((events & EPOLLOUT) && watched->onWritable) {
            auto onWritable = watched->onWritable;
            onWritable();
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && watched->onReadable) {
            auto onReadable = watched->onReadable;
            onReadable();
        }
    });
    watchedFds_[fd] = std::move(watched);
}

void Proxy::watchWritable(int fd, std::function<void()> onWritable) {
    auto it = watchedFds_.find(fd);
    if (it == watchedFds_.end()) {
        // A descriptor that is only written to, watched while it is set.
        // The end of its reader (an error or hang-up) is news for the
        // writer too.
        if (!onWritable)
            return;
        auto watched = std::make_shared<Watched>();
        watched->onWritable = std::move(onWritable);
        watched->writeOnly = true;
        reactor_.add(fd, EPOLLOUT, [watched](uint32_t events) {
            // epoll reports errors and hang-ups even though only EPOLLOUT was requested.
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && watched->onWritable) {
                auto callback = watched->onWritable;
                callback();
            }
        });
        watchedFds_[fd] = std::move(watched);
        return;
    }
    // With no reader and no writer left, the watch has nothing to wait for.
    if (it->second->writeOnly && !onWritable) {
        unwatchFd(fd);
        return;
    }
    it->second->onWritable = std::move(onWritable);
    // EPOLLOUT is requested only while a callback wants it: a socket with buffer space is nearly
    // always writable and would keep waking the loop.
    reactor_.modify(fd, it->second->onWritable ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

// The erase count guards the reactor, so a descriptor not watched through here, such as a
// listener, is left alone.
void Proxy::unwatchFd(int fd) {
    if (watchedFds_.erase(fd))
        reactor_.remove(fd);
}

// Null unless this very client holds the grab and is still open.
RequestChannel *Proxy::grabbingClientChannel(uint32_t clientId) {
    return grabbing_ && grabbing_->id() == clientId && grabbing_->open() ? grabbing_ : nullptr;
}

// Scans linearly, since the map is ordered by pointer and not by id.
RequestChannel *Proxy::clientChannel(uint32_t clientId) {
    for (auto &[connection, owned] : connections_)
        if (connection->id() == clientId && connection->open())
            return connection;
    return nullptr;
}

// 0 means absent, or no upstream after close(); it cannot be mistaken for an extension's major, as
// those start at 128.
uint8_t Proxy::upstreamMajor(const std::string &extension) const {
    const ExtensionCodes *codes = upstream_ ? upstream_->find(extension) : nullptr;
    return codes ? codes->major : 0;
}

// 0 is ambiguous here: an extension without events also has first event 0.
uint8_t Proxy::upstreamFirstEvent(const std::string &extension) const {
    const ExtensionCodes *codes = upstream_ ? upstream_->find(extension) : nullptr;
    return codes ? codes->firstEvent : 0;
}

}  // namespace zelboard
