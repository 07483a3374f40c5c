// The board's request dispatcher: a table from minor opcode to handler.
//
// Adding requests: a unit calls Dispatcher::add() for each minor opcode it
// serves, from a registration function that VideoBoard calls once at
// start.  The compressed-image requests (118, 119, 120, 123, 124) come in
// through registerCompressedImageRequests() (CompressedImageRequests.h);
// until board/jpeg/ provides it, a default answers them with BadRequest.
//
// A handler runs on the proxy's thread while the request's bytes are
// valid.  It decodes them (wire::Reader, in the client's byte order), checks
// values, and returns a Decoded:
//   - an immediate error (Decoded::error), or
//   - work to run later, capturing decoded values by copy: the bytes are
//     gone by the time work runs.  The work returns the reply packets
//     (wire::Writer/wire::replyWriter) or errors (errorPacket); work that must
//     wait for the server (reads pixels, paints and waits) is a coroutine
//     instead (asyncWork), which the proxy's thread resumes when the
//     answer has come.
// The dispatcher checks the length against the registered minimum
// (BadLength), logs the request, and proves the header's drawable and GC
// exist before the work runs (BadDrawable, BadGC) unless told not to.
// Work that paints, reads pixels or answers sets `ordered`, so that it
// runs after the server has handled the client's earlier requests, and
// the client's later requests wait until it has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "core/Task.h"
#include "handlers/Errors.h"
#include "handlers/RequestFaults.h"
#include "wire/Bytes.h"

namespace zelboard {

class Board;
class RequestLog;

// Decoded fields of one request, for the request log.
class LogFields {
public:
    void add(const char *name, int64_t value);
    void addHex(const char *name, uint64_t value);
    void addText(const char *name, const std::string &value);
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

struct Decoded {
    using Work = std::function<std::vector<Packet>()>;
    using AsyncWork = std::function<Task<std::vector<Packet>>()>;

    Work work;                 // may be empty: nothing to do beyond the checks
    AsyncWork asyncWork;       // instead of work
    bool ordered = false;      // needs GetInputFocus: paints, reads or answers
    bool checkDrawable = true; // prove the header's drawable exists
    bool checkGC = true;       // ... and its GC
    std::vector<uint32_t> otherDrawables;  // also proven (e.g. a copy's source)
    // Bytes the work's buffers take: after the checks it waits until the
    // board's work budget has them (BadAlloc when it never can).
    uint64_t heavyBytes = 0;

    std::optional<std::pair<uint8_t, uint32_t>> immediateError;  // code, bad value
    static Decoded error(uint8_t code, uint32_t badValue) {
        Decoded d;
        d.immediateError = std::make_pair(code, badValue);
        return d;
    }
};

using RequestHandler = std::function<Decoded(const Request &, LogFields &)>;

class Dispatcher {
public:
    explicit Dispatcher(Board &board, RequestLog *log = nullptr) : board_(board), log_(log) {}

    // Registers (or replaces) the handler of a minor opcode; requests
    // shorter than minimumBytes get BadLength without reaching it.
    void add(uint8_t minor, const char *name, size_t minimumBytes, RequestHandler handler);
    bool has(uint8_t minor) const { return table_.count(minor) != 0; }
    const char *name(uint8_t minor) const;

    // Requests of an upstream extension that a unit wants to see as they
    // pass (for example "MIT-SHM" attach and detach).  An observer may
    // refuse a request with the action to take instead of forwarding it.
    using Observer = std::function<std::optional<Action>(const Request &)>;
    void observe(const std::string &extension, Observer observer);
    // Called when a client has gone, after the board has freed its state.
    void onClientGone(std::function<void(uint32_t clientId)> callback);

    Action dispatch(const Request &request);
    std::vector<std::string> observedExtensions() const;
    // The first refusal of the extension's observers; the ones after it
    // do not see the request, which never reaches the server.
    std::optional<Action> observeRequest(const std::string &extension, const Request &request);
    void clientGone(uint32_t clientId);
    // Which observed extension a major opcode belongs to ("" when none).
    std::string extensionOfMajor(uint8_t major) const;
    void setObservedMajor(const std::string &extension, uint8_t major);

    Board &board() { return board_; }
    RequestLog *log() const { return log_; }  // null without --log
    // Fails and delays armed by the board's user, applied to every request
    // dispatched and to the shared-memory attach.
    RequestFaults &faults() { return faults_; }
    const RequestFaults &faults() const { return faults_; }

private:
    Action serve(const Request &request);
    Action delayedForward(const Request &request, std::chrono::milliseconds later);
    // The drawables and GC to prove before the work runs.
    struct Checks {
        std::vector<uint32_t> drawables;
        uint32_t headerDrawable = 0, gc = 0;
        bool checkGC = false;
        uint32_t client = 0;
        uint64_t heavyBytes = 0;
    };
    Task<std::vector<Packet>> checkThenRun(Checks checks, ErrorContext errors, Decoded::Work work,
                                           Decoded::AsyncWork asyncWork);
    struct Entry {
        const char *name;
        size_t minimumBytes;
        RequestHandler handler;
    };
    Board &board_;
    RequestLog *log_;
    std::map<uint8_t, Entry> table_;
    std::map<std::string, std::vector<Observer>> observers_;
    std::map<std::string, uint8_t> observedMajors_;
    std::vector<std::function<void(uint32_t)>> goneCallbacks_;
    // Clients that have sent a request and not gone: work that waited
    // while its client left has nobody to act for.
    std::set<uint32_t> clients_;
    RequestFaults faults_;
};

}  // namespace zelboard
