// The sequence numbers of one X stream, counted in 64 bits as libxcb
// counts them: the last request written, the last request a packet from
// the server has proved done, and the last request that asks for a reply.
//
// A packet carries only the low 16 bits of its request's number.  They are
// widened against the last packet read, which is exact as long as no more
// than 65,535 requests lie between two packets; a stream therefore never
// runs that many requests without one that the server answers (`syncDue`:
// the writer puts a GetInputFocus in the stream then).
#pragma once

#include <cstdint>

namespace zelboard::wire {

class SequenceCounter {
public:
    // The writer sends a request that gets a reply before the stream
    // reaches this many requests without one.
    static constexpr uint64_t kMaxUnanswered = 65534;

    uint64_t sent() const { return sent_; }
    uint64_t read() const { return read_; }

    // Counts one request written (or `count` without replies).
    void sendRequest(bool hasReply) {
        ++sent_;
        if (hasReply)
            lastAnswered_ = sent_;
    }
    void sendRequests(uint64_t count) { sent_ += count; }
    // The last request counted gets a reply after all.
    void lastGetsReply() { lastAnswered_ = sent_; }
    // The last request counted was not sent after all.
    void unsendRequest() { --sent_; }
    // How many requests without a reply may still go before a sync is due.
    uint64_t roomBeforeSync() const {
        uint64_t run = sent_ - lastAnswered_;
        return run >= kMaxUnanswered ? 0 : kMaxUnanswered - run;
    }
    bool syncDue() const { return roomBeforeSync() == 0; }

    // The full number of a packet's 16-bit sequence field, without taking
    // it as read: the first number from the last packet read on (numbers
    // never go back) with those low bits.
    uint64_t widen(uint16_t low) const {
        uint64_t wide = (read_ & ~uint64_t(0xffff)) | low;
        if (wide < read_)
            wide += 0x10000;
        return wide;
    }
    // Widens and takes the packet as read.
    uint64_t readPacket(uint16_t low) {
        read_ = widen(low);
        return read_;
    }
    // A packet already widened by the caller.
    void markRead(uint64_t sequence) {
        if (sequence > read_)
            read_ = sequence;
    }
    // Starts over, as after the connection setup.
    void reset() { sent_ = read_ = lastAnswered_ = 0; }

private:
    uint64_t sent_ = 0;
    uint64_t read_ = 0;
    uint64_t lastAnswered_ = 0;
};

}  // namespace zelboard::wire
