// A bare X client for proxy tests: it writes requests byte by byte in
// either byte order and reads replies, events and errors with the
// descriptors that come with them, so tests see exactly what is on the
// wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace proxytest {

// A request in the client's byte order; finish() writes its length.
class RequestBytes {
public:
    RequestBytes(bool bigEndian, uint8_t major, uint8_t minor = 0);
    RequestBytes &u8(uint8_t v);
    RequestBytes &u16(uint16_t v);
    RequestBytes &u32(uint32_t v);
    RequestBytes &bytes(const void *data, size_t size);
    RequestBytes &pad();  // to a multiple of 4
    std::vector<uint8_t> finish();     // 16-bit length
    std::vector<uint8_t> finishBig();  // BIG-REQUESTS form: length 0, then 32 bits

private:
    bool big_;
    std::vector<uint8_t> b_;
};

class RawClient {
public:
    ~RawClient();
    // Connects to ":N" and completes the setup, presenting the given
    // authorization; false on any failure (with the server's reason in
    // *refusal when it refused the setup).
    bool open(const std::string &display, bool bigEndian, const std::string &authName = "",
              const std::string &authData = "", std::string *refusal = nullptr);
    void close();
    bool bigEndian() const { return big_; }
    uint32_t root() const { return root_; }
    uint32_t newId() { return base_ | next_++; }

    bool send(const std::vector<uint8_t> &bytes, int fd = -1);
    // The next reply, event or error (whole), with its descriptors in fds().
    bool read(std::vector<uint8_t> &packet, int timeoutMs = 10000);
    // Reads until a reply or error with this sequence number.
    bool readFor(uint16_t sequence, std::vector<uint8_t> &packet, int timeoutMs = 10000);
    // True when the server side closed (within timeoutMs).
    bool sawEnd(int timeoutMs);
    std::vector<int> &fds() { return fds_; }
    int fd() const { return fd_; }

    uint16_t get16(const std::vector<uint8_t> &p, size_t at) const;
    uint32_t get32(const std::vector<uint8_t> &p, size_t at) const;

    // Convenience round trips.
    uint8_t queryExtension(const std::string &name, uint16_t sequence, bool *present,
                           uint8_t *firstEvent = nullptr);
    // Looks up BIG-REQUESTS and enables it (requests `sequence` and the
    // next); the maximum request length it announces in words, 0 when
    // that failed.
    uint32_t enableBigRequests(uint16_t sequence);

private:
    bool fill(size_t want, int timeoutMs);
    int fd_ = -1;
    bool big_ = false;
    uint32_t root_ = 0, base_ = 0;
    uint32_t next_ = 1;
    std::vector<uint8_t> in_;
    std::vector<int> fds_;
};

}  // namespace proxytest
