/*
 * Opens, claims and connects the sockets an X display is reached through, and moves bytes with
 * attached descriptors over them. To serve a display, claimDisplay takes the lock file first, then
 * the two Unix sockets, then the optional TCP port, and records them in a DisplayClaim that
 * release() undoes. To reach one, parseDisplayName comes first, then resolveDisplayAddress for a
 * TCP host, then connectToDisplay, and connectResult once a pending connection turns writable.
 * Nothing is remembered between calls: the state lives in the structures and descriptors passed
 * in.
 */
#include "Sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelboard {

namespace {

constexpr int kMaxFdsPerMessage = 64;
constexpr int kX11TcpPortBase = 6000;

// Signal 0 delivers nothing and only tests whether the PID exists. ESRCH alone proves the owner
// gone; EPERM means a live process of another user. A file that cannot be read, is empty or holds
// no positive number counts as still held.
bool lockIsStale(const std::string &path) {
    char text[32] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The last byte stays zero, so strtol finds a terminated string. It also skips the padding: "
    // 42" gives 42.
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    long pid = strtol(text, nullptr, 10);
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// X servers mark a display as taken with /tmp/.X<N>-lock holding their PID
// (ten digits and a newline); honouring it keeps Xvfb -displayfd and us off
// each other's numbers.
bool takeLock(const std::string &path) {
    // The first pass may find a stale lock and remove it, the second then creates its own. If
    // another process gets in between, the second pass meets that lock and gives up unless it is
    // stale too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes creating the file the test itself, so two processes cannot both succeed.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
            char text[16];
            int n = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
            bool ok = write(fd, text, static_cast<size_t>(n)) == n;
            close(fd);
            // A lock without a PID would never be judged stale and would block this display
            // number.
            if (!ok)
                unlink(path.c_str());
            return ok;
        }
        if (errno != EEXIST || !lockIsStale(path))
            return false;
        unlink(path.c_str());
    }
    return false;
}

// The size matters as much as the bytes: an abstract name is all the bytes the size covers, so a
// trailing NUL would become part of it, while a file path counts its NUL. For "/tmp/.X11-unix/X5",
// 17 characters, and sun_path at offset 2, both forms come to 20: 2+1+17 abstract, 2+17+1 as a
// file.
sockaddr_un unixAddress(const std::string &path, bool abstract, socklen_t *size) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;  // abstract names start with a NUL byte
    size_t length = std::min(path.size(), sizeof addr.sun_path - 1 - offset);
    std::memcpy(addr.sun_path + offset, path.data(), length);
    *size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + length +
                                   (abstract ? 0 : 1));
    return addr;
}

// A socket file outlives its server, so its existence proves nothing; only a connection that is
// accepted shows a live listener.
bool someoneListensOn(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size;
    sockaddr_un addr = unixAddress(path, false, &size);
    bool listening = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), size) == 0;
    if (fd >= 0)
        close(fd);
    return listening;
}

// The display's Unix sockets: the abstract name that local clients try
// first, and the file in /tmp/.X11-unix.  Either one in use means the
// display is taken, whatever its lock file says.
bool listenUnix(const std::string &path, int *abstractFd, int *fileFd, std::string *error) {
    *abstractFd = *fileFd = -1;
    for (bool abstract : {true, false}) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        socklen_t size;
        sockaddr_un addr = unixAddress(path, abstract, &size);
        if (!abstract) {
            // The result is not checked: the directory usually exists already, and if it is really
            // absent, bind below reports it.
            mkdir("/tmp/.X11-unix", 01777);
            // This has to come before the unlink, which would take the path away from a live
            // server. The unlink is needed in turn because bind fails on an existing path even
            // when nobody listens there.
            if (someoneListensOn(path)) {
                *error = path + " is in use";
                close(fd);
                break;
            }
            unlink(path.c_str());  // left by a server that is gone
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), size) != 0 || listen(fd, 128) != 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            break;
        }
        (abstract ? *abstractFd : *fileFd) = fd;
    }
    // One socket alone is no success: the one that did open is closed again below.
    if (*abstractFd >= 0 && *fileFd >= 0)
        return true;
    if (*abstractFd >= 0)
        close(*abstractFd);
    if (*fileFd >= 0)
        close(*fileFd);
    *abstractFd = *fileFd = -1;
    return false;
}

int listenTcp(const std::string &address, int port, std::string *error) {
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    // IPv4 is tried first and IPv6 only when that fails to parse; v4 then selects the family and
    // the address structure used below. Host names are refused, so no lookup happens here.
    bool v4 = inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1;
    if (!v4 && inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) != 1) {
        *error = "bad TCP address '" + address + "'";
        return -1;
    }
    int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("TCP socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    // Without this, bind could fail after a restart while old connections on the port linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = v4 ? bind(fd, reinterpret_cast<sockaddr *>(&a4), sizeof a4)
                : bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6);
    if (rc != 0 || listen(fd, 128) != 0) {
        *error = "TCP port " + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string unixSocketPath(int displayNumber) {
    return "/tmp/.X11-unix/X" + std::to_string(displayNumber);
}

bool parseDisplayName(const std::string &name, DisplayAddress *out) {
    // The last colon separates the number, since an IPv6 host has colons of its own: "::1:0" gives
    // host "::1" and number 0.
    size_t colon = name.rfind(':');
    if (colon == std::string::npos || colon + 1 >= name.size())
        return false;
    DisplayAddress a;
    a.host = name.substr(0, colon);
    if (!a.host.empty() && a.host.back() == ':')
        return false;  // DECnet "host::N" is not served
    char *end = nullptr;
    long number = strtol(name.c_str() + colon + 1, &end, 10);
    // At least one digit is required, and only the end or a dot may follow: "1.0" gives 1, "1x" is
    // refused. What follows the dot, the screen, is not looked at. *out is written only once every
    // check has passed.
    if (end == name.c_str() + colon + 1 || (*end != '\0' && *end != '.') || number < 0)
        return false;
    a.number = static_cast<int>(number);
    // "/run/x:0" gives unixPath "/run/x" and number 0. Emptying host is what makes local() true,
    // so that connectToDisplay takes the Unix branch.
    if (!a.host.empty() && a.host[0] == '/') {  // launchd-style explicit socket path
        a.unixPath = a.host;
        a.host.clear();
    } else if (a.local()) {
        a.unixPath = unixSocketPath(a.number);
    }
    *out = a;
    return true;
}

void setNonBlocking(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void enlargeSocketBuffers(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The returned descriptor is non-blocking and the caller's to close. When several addresses fail
// in turn, *error keeps the last failure reported.
int connectToDisplay(const DisplayAddress &address, bool *inProgress, std::string *error) {
    *inProgress = false;
    if (address.local()) {
        // The abstract name first, as Xlib does: it survives a removed file.
        for (bool abstract : {true, false}) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return -1;
            socklen_t size;
            sockaddr_un addr = unixAddress(address.unixPath, abstract, &size);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), size) == 0)
                return fd;
            if (errno == EAGAIN || errno == EINPROGRESS) {
                *inProgress = true;
                return fd;
            }
            *error = address.unixPath + ": " + std::strerror(errno);
            close(fd);
        }
        return -1;
    }
    if (address.resolved.empty()) {
        *error = address.host + ": the address was not resolved";
        return -1;
    }
    // Addresses are tried in the resolver's order, but only an immediate failure moves on to the
    // next. Once one is in progress the choice is made, and its later failure shows up in
    // connectResult().
    for (const ResolvedAddress &to : address.resolved) {
        int fd = socket(to.family, to.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, to.protocol);
        if (fd < 0)
            continue;
        int one = 1;
        // Small requests go out at once instead of waiting for earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to.addr), to.length) == 0)
            return fd;
        if (errno == EINPROGRESS) {
            *inProgress = true;
            return fd;
        }
        *error = address.host + ": " + std::strerror(errno);
        close(fd);
    }
    return -1;
}

bool resolveDisplayAddress(DisplayAddress *address, std::string *error) {
    // Emptied first, so that a repeated call replaces the list rather than adding to it.
    address->resolved.clear();
    if (address->local())
        return true;
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // The port is passed as a decimal service name: display 2 becomes "6002".
    std::string port = std::to_string(kX11TcpPortBase + address->number);
    if (int rc = getaddrinfo(address->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *error = address->host + ": " + gai_strerror(rc);
        return false;
    }
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ResolvedAddress r;
        // The address is copied by value, so the entries stay valid after freeaddrinfo below.
        std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
        r.length = ai->ai_addrlen;
        r.family = ai->ai_family;
        r.socktype = ai->ai_socktype;
        r.protocol = ai->ai_protocol;
        address->resolved.push_back(r);
    }
    freeaddrinfo(found);
    if (address->resolved.empty()) {
        *error = address->host + ": no usable address";
        return false;
    }
    return true;
}

// Reading SO_ERROR also clears it, so the outcome of a failed connection can be fetched only once.
int connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

bool isNumericAddress(const std::string &address) {
    // Large enough for either family; the parsed bytes are thrown away.
    in6_addr scratch;
    return inet_pton(AF_INET, address.c_str(), &scratch) == 1 ||
           inet_pton(AF_INET6, address.c_str(), &scratch) == 1;
}

bool claimDisplay(int number, const std::string &tcpAddress, DisplayClaim *claim,
                  std::string *error) {
    // Built up locally and copied to *claim only when everything has succeeded. The descriptors
    // are plain integers, so copies of a claim share them and just one copy may be released.
    DisplayClaim c;
    c.number = number;
    c.lockPath = "/tmp/.X" + std::to_string(number) + "-lock";
    if (!takeLock(c.lockPath)) {
        *error = "display :" + std::to_string(number) + " is in use";
        return false;
    }
    c.socketPath = unixSocketPath(number);
    if (!listenUnix(c.socketPath, &c.abstractFd, &c.unixFd, error)) {
        // The socket path is left alone here, as it may belong to the server found listening on
        // it.
        unlink(c.lockPath.c_str());
        return false;
    }
    if (!tcpAddress.empty()) {
        c.tcpFd = listenTcp(tcpAddress, kX11TcpPortBase + number, error);
        if (c.tcpFd < 0) {
            c.release();
            return false;
        }
    }
    *claim = c;
    return true;
}

void DisplayClaim::release() {
    if (unixFd >= 0) {
        close(unixFd);
        // Tied to unixFd, so that a socket file this claim never bound is not removed.
        unlink(socketPath.c_str());
    }
    if (abstractFd >= 0)
        close(abstractFd);
    if (tcpFd >= 0)
        close(tcpFd);
    if (!lockPath.empty())
        unlink(lockPath.c_str());
    // Resetting makes a second release() do nothing; otherwise it could close reused descriptor
    // numbers or delete a lock someone else has since taken.
    unixFd = abstractFd = tcpFd = -1;
    lockPath.clear();
}

ssize_t receiveWithFds(int fd, void *buf, size_t len, std::vector<int> *fds) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // Received descriptors are marked close-on-exec as they arrive, leaving no moment in which
        // a started program could inherit them. The caller owns them from here on.
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The header is taken off the length first: with a 16-byte header, a cmsg_len of 24 leaves
        // 8 bytes, two descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int *p = reinterpret_cast<const int *>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, p + i, sizeof received);
            fds->push_back(received);
        }
    }
    return n;
}

// May send fewer bytes than asked. On a Unix stream the descriptors travel with the first bytes,
// so after a partial send the rest goes out without them. With no descriptors, msg_control stays
// null and this is a plain send.
ssize_t sendWithFds(int fd, const iovec *iov, int iovCount, const int *fds, size_t fdCount) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovCount);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    if (fdCount > 0) {
        if (fdCount > kMaxFdsPerMessage)
            fdCount = kMaxFdsPerMessage;
        msg.msg_control = control;
        // CMSG_SPACE includes the padding after the data, CMSG_LEN does not: for one descriptor on
        // a 64-bit system, 24 against 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    ssize_t n;
    do {
        // A peer that has closed gives EPIPE instead of a SIGPIPE, and a full buffer gives EAGAIN
        // even on a blocking descriptor.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace zelboard
