// Faults armed by the board's user while it runs: the next requests of a
// kind are refused with an error, or every request of a kind is answered
// later.  The dispatcher asks before it serves a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/Extension.h"

namespace zelboard {

enum class RequestKind {
    Config,      // configuration query
    Query,       // current-signal query
    Select,      // input selection
    Video,       // live, still, stop and the scaled forms
    Values,      // colour values and their NVRAM operations
    String,      // parameter strings
    Compress,    // compressed gets
    Decompress,  // compressed puts
    Output,      // output selection and scaling
    Shm,         // the shared-memory attach the board answers
    Any,
};

const char *kindName(RequestKind kind);
std::optional<RequestKind> kindNamed(const std::string &name);
// "config, query, ..., any", for messages.
std::string kindNames();
// The kind of a request of the board's extension; nothing for those of
// no kind but `any`.
std::optional<RequestKind> kindOfMinor(uint8_t minor);

class RequestFaults {
public:
    // The next `count` requests of `kind` get the error `code`.
    void fail(RequestKind kind, uint8_t code, uint32_t count);
    // Requests of `kind` are answered that much later; zero ends it.
    void delay(RequestKind kind, std::chrono::milliseconds by);
    void clear();

    // The error a request of `kind` (nothing: of no kind) gets now, counted
    // off; a fail of its own kind goes before one of `any`.
    std::optional<uint8_t> takeFailure(std::optional<RequestKind> kind);
    // How much later it is answered (its own kind's delay, else `any`'s).
    std::chrono::milliseconds delayOf(std::optional<RequestKind> kind) const;

    // What is in force, as one line and for the status.
    std::string summary() const;
    nlohmann::json status() const;

private:
    struct Fail {
        uint8_t code;
        uint32_t left;
    };
    std::map<RequestKind, Fail> fails_;
    std::map<RequestKind, std::chrono::milliseconds> delays_;
};

// `action` carried out `by` later: the client's later requests wait for
// it, every other client goes on.
Action delayedAction(Action action, Services &services, std::chrono::milliseconds by);

}  // namespace zelboard
