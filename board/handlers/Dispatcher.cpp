/*
 * Routes a board request by its minor opcode to a registered handler and turns the handler's
 * decoded answer into an Action for the proxy. dispatch() first asks faults_ for a failure to
 * report instead, then serve() logs, decodes and picks the placeholder, and work that must wait
 * runs in the coroutine checkThenRun(). Requests of observed extensions take a separate path
 * through observeRequest(). clients_ ties the paths together: serve() enters a client,
 * clientGone() removes it, and checkThenRun() drops work whose client has left during a wait.
 */
#include "handlers/Dispatcher.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "handlers/RequestLog.h"
#include "model/Board.h"
#include "xconn/XRequests.h"
#include "wire/Layout.h"

namespace zelboard {

void LogFields::add(const char *name, int64_t value) {
    if (!text_.empty()) text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += std::to_string(value);
}

// The buffer takes "0x", up to 16 digits for 64 bits and the terminator, 19 bytes in all.
void LogFields::addHex(const char *name, uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    if (!text_.empty()) text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += buffer;
}

void LogFields::addText(const char *name, const std::string &value) {
    if (!text_.empty()) text_ += ' ';
    text_ += name;
    text_ += "=\"";
    for (char c : value) {
        if (c == '"' || c == '\\') text_ += '\\';
        // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative and
        // pass for a control character. A newline becomes \x0a, so a value cannot split its log
        // line.
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
            text_ += esc;
        } else {
            text_ += c;
        }
    }
    text_ += '"';
}

// Adding a minor opcode again replaces its entry. The name is kept as a pointer, so it must live
// as long as the table; a string literal does.
void Dispatcher::add(uint8_t minor, const char *name, size_t minimumBytes,
                     RequestHandler handler) {
    table_[minor] = Entry{name, minimumBytes, std::move(handler)};
}

const char *Dispatcher::name(uint8_t minor) const {
    auto it = table_.find(minor);
    return it == table_.end() ? "Unknown" : it->second.name;
}

void Dispatcher::observe(const std::string &extension, Observer observer) {
    observers_[extension].push_back(std::move(observer));
}

void Dispatcher::onClientGone(std::function<void(uint32_t)> callback) {
    goneCallbacks_.push_back(std::move(callback));
}

std::vector<std::string> Dispatcher::observedExtensions() const {
    std::vector<std::string> names;
    for (auto &[name, list] : observers_) names.push_back(name);
    return names;
}

void Dispatcher::setObservedMajor(const std::string &extension, uint8_t major) {
    observedMajors_[extension] = major;
}

std::string Dispatcher::extensionOfMajor(uint8_t major) const {
    // An extension the server lacks has major 0, which must not match a request's major.
    for (auto &[name, m] : observedMajors_)
        if (m == major && m != 0) return name;
    return {};
}

std::optional<Action> Dispatcher::observeRequest(const std::string &extension,
                                                const Request &request) {
    const bool attach = extension == "MIT-SHM" && request.minor == X_ShmAttach;
    // An attach chosen to fail returns before the observers run, so they do not learn of a segment
    // the server never attached.
    if (attach) {
        if (std::optional<uint8_t> code = faults_.takeFailure(RequestKind::Shm))
            return errorAction(request, *code, 0, false);
    }
    std::optional<Action> refused;
    // Observers run in the order they were added, and the first refusal ends the loop, so later
    // observers do not see a refused request.
    if (auto it = observers_.find(extension); it != observers_.end())
        for (auto &observer : it->second)
            if ((refused = observer(request))) break;
    std::chrono::milliseconds later = attach ? faults_.delayOf(RequestKind::Shm)
                                             : std::chrono::milliseconds(0);
    if (later.count() == 0) return refused;
    if (refused) return delayedAction(std::move(*refused), board_.services(), later);
    return delayedForward(request, later);
}

// The request goes to the server that much later, in order with the
// client's others, which wait for it; its error, if any, is the client's.
Action Dispatcher::delayedForward(const Request &request, std::chrono::milliseconds later) {
    Services &services = board_.services();
    Action action;
    // The work runs later, so it takes the client's id, byte order and a copy of the bytes instead
    // of the Request, which holds only a reference and a view.
    action.work = [&services, client = request.client.id, big = request.client.bigEndian,
                   bytes = std::vector<uint8_t>(request.bytes.begin(), request.bytes.end())](
                      Respond respond) {
        // Looked up when the work runs, as the client may have gone during the delay. Respond must
        // still be called once, so the answer is then an empty list.
        RequestChannel *stream = services.clientChannel(client);
        if (!stream || !stream->open()) {
            respond({});
            return;
        }
        auto answered = std::make_shared<bool>(false);
        stream->send(bytes, false, [respond, answered](const Answer &a) {
            if (std::exchange(*answered, true)) return;
            if (a.kind == Answer::Error)
                respond({Packet(a.packet.begin(), a.packet.end())});
            else
                respond({});
        });
        // A request with a reply after it, so that the outcome is known.
        stream->send(xreq::getInputFocus(big), true);
    };
    return delayedAction(std::move(action), services, later);
}

void Dispatcher::clientGone(uint32_t clientId) {
    // Erased before the callbacks run, so that work still waiting in checkThenRun() finds its
    // client gone.
    clients_.erase(clientId);
    for (auto &callback : goneCallbacks_) callback(clientId);
}

Action Dispatcher::dispatch(const Request &request) {
    const std::optional<RequestKind> kind = kindOfMinor(request.minor);
    Action action;
    if (std::optional<uint8_t> code = faults_.takeFailure(kind)) {
        // Refused as the board refuses a request itself, and nothing done.
        if (log_)
            log_->write(request.client.id, request.sequence, name(request.minor), "",
                        request.bytes, errorName(*code));
        action = errorAction(request, *code, 0);
    } else {
        action = serve(request);
    }
    // The delay applies to a failed request as well as to a served one.
    std::chrono::milliseconds later = faults_.delayOf(kind);
    return later.count() > 0 ? delayedAction(std::move(action), board_.services(), later) : action;
}

Action Dispatcher::serve(const Request &request) {
    auto it = table_.find(request.minor);
    LogFields fields;
    // Captures fields by reference, so each line shows what the handler had added by the time it
    // is written.
    auto logLine = [&](const char *name, const char *error) {
        if (log_)
            log_->write(request.client.id, request.sequence, name, fields.text(), request.bytes,
                        error);
    };
    if (it == table_.end()) {
        fields.add("minor", request.minor);
        logLine("Unknown", "BadRequest");
        return errorAction(request, kBadRequest, 0);
    }
    const Entry &entry = it->second;
    clients_.insert(request.client.id);
    if (request.bytes.size() < entry.minimumBytes) {
        logLine(entry.name, "BadLength");
        return errorAction(request, kBadLength, 0);
    }
    Decoded decoded = entry.handler(request, fields);
    if (decoded.immediateError) {
        logLine(entry.name, errorName(decoded.immediateError->first));
        return errorAction(request, decoded.immediateError->first, decoded.immediateError->second);
    }
    logLine(entry.name, nullptr);

    wire::Reader in(request.bytes, request.client.bigEndian);
    // Read at the video requests' offsets whatever the request is; the values count only when the
    // handler sets checkDrawable, and the GC only with checkGC as well.
    uint32_t drawable = in[wire::video::drawable];
    uint32_t gc = in[wire::video::gc];
    bool checkGC = decoded.checkDrawable && decoded.checkGC;
    std::vector<uint32_t> toCheck;
    if (decoded.checkDrawable && !board_.drawableKnown(drawable))
        toCheck.push_back(drawable);
    for (uint32_t other : decoded.otherDrawables)
        if (!board_.drawableKnown(other)) toCheck.push_back(other);

    Action action;
    // A known drawable with an unknown GC needs a check although toCheck is empty; checkThenRun()
    // has a branch of its own for that case.
    bool needsCheck = !toCheck.empty() || (checkGC && !board_.gcKnown(gc));
    // A check waits for the server, so the client's later requests must be held back until the
    // work answers, even if the handler did not ask for order.
    action.placeholder =
        (decoded.ordered || needsCheck) ? Placeholder::GetInputFocus : Placeholder::NoOperation;
    ErrorContext errors = ErrorContext::of(request);
    // With nothing to wait for, the work runs without a coroutine. An exception becomes
    // BadImplementation, and respond stays outside the try so that it is called once.
    if (!needsCheck && !decoded.asyncWork && !decoded.heavyBytes) {
        if (decoded.work)
            action.work = [errors, work = std::move(decoded.work)](Respond respond) {
                std::vector<Packet> packets;
                try {
                    packets = work();
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "zelboard: request %llu: %s\n",
                                 static_cast<unsigned long long>(errors.sequence), e.what());
                    packets = {errors.make(kBadImplementation, 0)};
                }
                respond(std::move(packets));
            };
        return action;
    }
    Checks checks;
    if (needsCheck) {
        checks.drawables = std::move(toCheck);
        checks.headerDrawable = drawable;
        checks.gc = gc;
        checks.checkGC = checkGC;
    }
    checks.client = request.client.id;
    checks.heavyBytes = decoded.heavyBytes;
    action.work = [this, checks, errors, work = std::move(decoded.work),
                   asyncWork = std::move(decoded.asyncWork)](Respond respond) {
        // The coroutine takes its arguments by value, so they outlive this call while it is
        // suspended. If it throws, the second callback answers in place of respond.
        launch<std::vector<Packet>>(
            checkThenRun(checks, errors, work, asyncWork), respond,
            [respond, errors] { respond({errors.make(kBadImplementation, 0)}); });
    };
    return action;
}

Task<std::vector<Packet>> Dispatcher::checkThenRun(Checks checks, ErrorContext errors,
                                                   Decoded::Work work,
                                                   Decoded::AsyncWork asyncWork) {
    // The header's drawable comes first, with its GC, so that a bad
    // drawable wins over a bad GC as it does in the server.
    if (checks.drawables.empty() && checks.checkGC) {
        uint8_t code = co_await board_.proveTarget(checks.client, checks.headerDrawable, checks.gc);
        if (code) co_return std::vector<Packet>{errors.make(code, code == kBadGC ? checks.gc : checks.headerDrawable)};
    }
    for (uint32_t d : checks.drawables) {
        // The GC is proved together with the header's drawable; the others pass 0. With drawables
        // {D, P}, header D and GC G, the calls are (D, G), then (P, 0). The first error ends the
        // request before its work starts.
        uint32_t withGC = (d == checks.headerDrawable && checks.checkGC) ? checks.gc : 0;
        uint8_t code = co_await board_.proveTarget(checks.client, d, withGC);
        if (code) co_return std::vector<Packet>{errors.make(code, code == kBadGC ? checks.gc : d)};
    }
    WorkBudget::Grant grant;  // held until the work has answered
    if (WorkBudget *budget = board_.workBudget(); budget && checks.heavyBytes) {
        // May suspend until the budget has room. An empty grant means it was not given, and the
        // client gets BadAlloc.
        grant = co_await budget->acquire(checks.heavyBytes);
        if (!grant) co_return std::vector<Packet>{errors.make(kBadAlloc, 0)};
    }
    // The client may have left during the waits above. Its work is skipped, but the empty answer
    // still reaches respond.
    if (!clients_.count(checks.client)) co_return std::vector<Packet>{};
    if (asyncWork) {
        // Awaiting here keeps the grant alive in the coroutine's frame until the asynchronous work
        // has its packets.
        std::vector<Packet> packets = co_await asyncWork();
        co_return packets;
    }
    // A handler may leave both kinds of work empty; the request then ends with no packets.
    co_return work ? work() : std::vector<Packet>{};
}

}  // namespace zelboard
