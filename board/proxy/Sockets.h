// Socket plumbing: the display's listening sockets, connections to an
// upstream display, and reads and writes that carry descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace zelboard {

// One address a TCP display was found at.
struct ResolvedAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    int family = 0, socktype = 0, protocol = 0;
};

// Where a display name ("host:N.S", ":N", "unix:N", "/path/to/socket:N")
// lives.  An empty host means the local Unix socket.
struct DisplayAddress {
    std::string host;      // empty or "unix" for the local socket
    std::string unixPath;  // socket path for local displays
    int number = -1;
    // The TCP addresses of host, port 6000+number, filled in once by
    // resolveDisplayAddress(); connections go to these without a lookup.
    std::vector<ResolvedAddress> resolved;
    bool local() const { return host.empty() || host == "unix"; }
};
bool parseDisplayName(const std::string &name, DisplayAddress *out);
// Looks the host of a TCP display up (a local display needs nothing).
// The lookup may block; it belongs to start-up, never to a connection.
bool resolveDisplayAddress(DisplayAddress *address, std::string *error);

std::string unixSocketPath(int displayNumber);

// Starts a non-blocking connection; *inProgress is set when it completes
// later (wait for writability, then connectResult()).  -1 on failure.
// A TCP display is reached at its resolved addresses, never looked up
// here, so that a slow resolver cannot hold a client's connection.
int connectToDisplay(const DisplayAddress &address, bool *inProgress, std::string *error);
// 0 when the pending connection succeeded, else the errno value.
int connectResult(int fd);

// Claims display `number`: its lock file and its Unix socket (and TCP port
// 6000+N at `tcpAddress`, a numeric IPv4 or IPv6 address, unless that is
// empty).  Returns false, nothing left behind, when taken.
struct DisplayClaim {
    int number = -1;
    int unixFd = -1;      // /tmp/.X11-unix/X<N>
    int abstractFd = -1;  // the same name in the abstract namespace
    int tcpFd = -1;
    std::string lockPath, socketPath;
    void release();  // closes and removes what was claimed
};
bool claimDisplay(int number, const std::string &tcpAddress, DisplayClaim *claim,
                  std::string *error);
// Whether `address` is a numeric IPv4 or IPv6 address.
bool isNumericAddress(const std::string &address);

void setNonBlocking(int fd);
// Larger socket buffers let bulk requests and replies cross in fewer
// wake-ups (the kernel caps them at its maximum).
void enlargeSocketBuffers(int fd, int bytes);

// recvmsg into buf; received descriptors are appended to *fds.  Returns
// bytes read, 0 at end of stream, -1 with errno (EAGAIN when nothing).
ssize_t receiveWithFds(int fd, void *buf, size_t len, std::vector<int> *fds);
// sendmsg of the iovecs with the given descriptors attached.
ssize_t sendWithFds(int fd, const iovec *iov, int iovCount, const int *fds, size_t fdCount);

}  // namespace zelboard
