// An ordered stream of core X requests to the upstream server, and the
// answers that come back on it.
//
// The board has two kinds: its own connection, on which it paints and
// reads; and a client's own stream, where the proxy inserts the board's
// requests between the client's and renumbers what the server sends back:
// so that the work of a grabbing client's board request is done although
// the server serves no one else, and so that a picture the board puts for
// a client is in order with the client's later requests without waiting
// for the server.  Neither ever blocks: requests are queued, answers arrive
// from the reactor.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zelboard {

struct Answer {
    enum Kind {
        Reply,  // `packet` is the reply
        Error,  // `packet` is the error
        Done,   // a request without a reply was carried out without error
        Lost,   // the stream ended before the request was answered
    };
    Kind kind = Lost;
    std::span<const uint8_t> packet;  // in the channel's byte order
};

class RequestChannel {
public:
    using OnAnswer = std::function<void(const Answer &)>;
    virtual ~RequestChannel() = default;

    // The byte order requests are written in and answers arrive in.
    virtual bool bigEndian() const = 0;
    virtual bool open() const = 0;

    // Queues one whole request (length field set).  `onAnswer`, when
    // given, is called once: with the reply or error of a request that
    // has a reply; with the error, or Done once a later packet shows the
    // server got past it, for one without; with Lost when the stream ends
    // first.  A request without a reply whose outcome matters must be
    // followed by one that has a reply, so that Done comes.
    virtual void send(std::vector<uint8_t> request, bool hasReply, OnAnswer onAnswer = {}) = 0;

    // Gives the client of this stream, now, `packet` (an error, say) for
    // its request `sequence` (the client's numbering), in order with what
    // the stream has given it so far: called from an answer, it lands at
    // that answer's place.  False when the stream has no client (the
    // board's own connection) or it has gone.
    virtual bool tellClient(uint64_t sequence, std::vector<uint8_t> packet) {
        (void)sequence;
        (void)packet;
        return false;
    }
};

}  // namespace zelboard
