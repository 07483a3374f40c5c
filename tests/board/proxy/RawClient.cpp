/*
 * A bare X11 client for tests: it builds requests byte by byte in either byte order, sends them
 * over a Unix socket and cuts the incoming stream into packets. After a successful open(), read()
 * and readFor() take packets from the front of in_, which fill() tops up from the socket while
 * collecting passed descriptors in fds_. Sequence numbers are not counted here, so callers must
 * pass the number their request will have.
 */
#include "RawClient.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace proxytest {

namespace {

// Monotonic, so a change of the wall clock cannot stretch or cut a deadline.
long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Appends the low `size` bytes of v: 0x0102 in two bytes becomes 01 02 when big, 02 01 otherwise.
void put(std::vector<uint8_t> &b, uint64_t v, int size, bool big) {
    for (int i = 0; i < size; ++i)
        b.push_back(uint8_t(v >> (big ? 8 * (size - 1 - i) : 8 * i)));
}

}  // namespace

RequestBytes::RequestBytes(bool bigEndian, uint8_t major, uint8_t minor) : big_(bigEndian) {
    b_ = {major, minor, 0, 0};
}
RequestBytes &RequestBytes::u8(uint8_t v) { b_.push_back(v); return *this; }
RequestBytes &RequestBytes::u16(uint16_t v) { put(b_, v, 2, big_); return *this; }
RequestBytes &RequestBytes::u32(uint32_t v) { put(b_, v, 4, big_); return *this; }
RequestBytes &RequestBytes::bytes(const void *data, size_t size) {
    auto p = static_cast<const uint8_t *>(data);
    b_.insert(b_.end(), p, p + size);
    return *this;
}
RequestBytes &RequestBytes::pad() {
    while (b_.size() % 4)
        b_.push_back(0);
    return *this;
}
// The length counts four-byte words, header included, in 16 bits, so this form holds at most 65535
// words; larger requests need finishBig().
std::vector<uint8_t> RequestBytes::finish() {
    pad();
    uint16_t words = uint16_t(b_.size() / 4);
    b_[2] = big_ ? uint8_t(words >> 8) : uint8_t(words);
    b_[3] = big_ ? uint8_t(words) : uint8_t(words >> 8);
    return b_;
}
// The 16-bit length stays 0 and a 32-bit one follows the header. The added 1 counts that extra
// word itself: a 12-byte request becomes 16 bytes with length 4.
std::vector<uint8_t> RequestBytes::finishBig() {
    pad();
    std::vector<uint8_t> out(b_.begin(), b_.begin() + 4);
    out[2] = out[3] = 0;
    put(out, b_.size() / 4 + 1, 4, big_);
    out.insert(out.end(), b_.begin() + 4, b_.end());
    return out;
}

RawClient::~RawClient() { close(); }

// Also closes the descriptors received so far, so those from fds() are valid only until then. The
// resets make a second call harmless.
void RawClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    for (int f : fds_)
        ::close(f);
    fds_.clear();
}

uint16_t RawClient::get16(const std::vector<uint8_t> &p, size_t at) const {
    return big_ ? uint16_t(p[at] << 8 | p[at + 1]) : uint16_t(p[at + 1] << 8 | p[at]);
}
uint32_t RawClient::get32(const std::vector<uint8_t> &p, size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[at + i]) << (big_ ? 24 - 8 * i : 8 * i);
    return v;
}

bool RawClient::open(const std::string &display, bool bigEndian, const std::string &authName,
                     const std::string &authData, std::string *refusal) {
    big_ = bigEndian;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    // The leading zero byte marks an abstract name. Such names have no terminator, so `size` must
    // cover exactly that zero and the path.
    std::memcpy(addr.sun_path + 1, path.data(), path.size());  // abstract name
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), size) != 0)
        return false;
    std::vector<uint8_t> setup = {uint8_t(big_ ? 'B' : 'l'), 0};
    put(setup, 11, 2, big_);
    put(setup, 0, 2, big_);
    put(setup, authName.size(), 2, big_);
    put(setup, authData.size(), 2, big_);
    put(setup, 0, 2, big_);
    // The lengths above are sent unpadded, while each field is padded to four bytes: an 18-byte
    // name after the 12-byte header ends at 30 and is filled to 32.
    for (const std::string *field : {&authName, &authData}) {
        setup.insert(setup.end(), field->begin(), field->end());
        setup.resize((setup.size() + 3) & ~size_t(3));
    }
    if (!send(setup) || !fill(8, 10000))
        return false;
    size_t total = 8 + 4 * size_t(big_ ? in_[6] << 8 | in_[7] : in_[7] << 8 | in_[6]);
    if (!fill(total, 10000))
        return false;
    if (in_[0] != 1) {
        // Only status 0 carries a reason, its length in byte 1; for other statuses `refusal` is
        // left untouched.
        if (refusal && in_[0] == 0)
            refusal->assign(in_.begin() + 8, in_.begin() + 8 + in_[1]);
        return false;
    }
    std::vector<uint8_t> reply(in_.begin(), in_.begin() + long(total));
    in_.erase(in_.begin(), in_.begin() + long(total));
    base_ = get32(reply, 12);
    size_t vendor = get16(reply, 24);
    size_t formats = reply[29];
    // The first screen follows 40 fixed bytes, the padded vendor string and 8 bytes per format: an
    // 18-byte vendor and 7 formats put it at 40 + 20 + 56 = 116.
    size_t screen = 40 + ((vendor + 3) & ~size_t(3)) + 8 * formats;
    root_ = get32(reply, screen);
    return true;
}

bool RawClient::send(const std::vector<uint8_t> &bytes, int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
        iovec iov{const_cast<uint8_t *>(bytes.data() + done), bytes.size() - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // Attached to the first chunk only, so a partial write does not pass the descriptor twice.
        // The caller still owns and closes its own copy.
        if (fd >= 0 && done == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Waits until in_ holds at least `want` bytes, with one deadline across all reads. Surplus bytes
// stay for the next packet, and after a failure the partial ones stay too.
bool RawClient::fill(size_t want, int timeoutMs) {
    long deadline = nowMs() + timeoutMs;
    while (in_.size() < want) {
        long left = deadline - nowMs();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return false;
        uint8_t buf[65536];
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0)
            return false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            // One control message can carry several descriptors; the payload size without its
            // header gives their number.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                fds_.push_back(f);
            }
        }
        in_.insert(in_.end(), buf, buf + n);
    }
    return true;
}

bool RawClient::read(std::vector<uint8_t> &packet, int timeoutMs) {
    if (!fill(32, timeoutMs))
        return false;
    size_t total = 32;
    // Replies and generic events (35, with the SendEvent bit masked off) extend past 32 bytes by a
    // word count at offset 4: a count of 2 gives 40 bytes. Other packets are exactly 32.
    if (in_[0] == 1 || (in_[0] & 0x7f) == 35)
        total += 4 * size_t(get32(in_, 4));
    if (!fill(total, timeoutMs))
        return false;
    packet.assign(in_.begin(), in_.begin() + long(total));
    in_.erase(in_.begin(), in_.begin() + long(total));
    return true;
}

// Drops every packet before the match, so replies must be asked for in order. An error with this
// sequence matches too; callers tell it apart by byte 0. The timeout starts anew for each packet.
bool RawClient::readFor(uint16_t sequence, std::vector<uint8_t> &packet, int timeoutMs) {
    while (read(packet, timeoutMs)) {
        if ((packet[0] == 0 || packet[0] == 1) && get16(packet, 2) == sequence)
            return true;
    }
    return false;
}

bool RawClient::sawEnd(int timeoutMs) {
    long deadline = nowMs() + timeoutMs;
    for (;;) {
        long left = deadline - nowMs();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A reset counts as an end too. Data arriving before it is discarded without passing
        // through in_.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
}

uint8_t RawClient::queryExtension(const std::string &name, uint16_t sequence, bool *present,
                                  uint8_t *firstEvent) {
    send(RequestBytes(big_, 98).u16(uint16_t(name.size())).u16(0)
             .bytes(name.data(), name.size()).finish());
    std::vector<uint8_t> reply;
    if (!readFor(sequence, reply) || reply[0] != 1) {
        *present = false;
        return 0;
    }
    *present = reply[8] != 0;
    if (firstEvent)
        *firstEvent = reply[10];
    return reply[9];
}

// Uses up two sequence numbers, `sequence` for the query and the next for enabling. Returns the
// server's maximum request length in words, or 0 on failure.
uint32_t RawClient::enableBigRequests(uint16_t sequence) {
    bool present = false;
    uint8_t major = queryExtension("BIG-REQUESTS", sequence, &present);
    std::vector<uint8_t> reply;
    if (!present || !send(RequestBytes(big_, major, 0).finish()) ||
        !readFor(uint16_t(sequence + 1), reply))
        return 0;
    return get32(reply, 8);
}

}  // namespace proxytest
