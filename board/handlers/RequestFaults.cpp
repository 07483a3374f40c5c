#include "handlers/RequestFaults.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "wire/Errors.h"
#include "wire/Layout.h"

namespace zelboard {
namespace {

const struct {
    RequestKind kind;
    const char *name;
} kKinds[] = {
    {RequestKind::Config, "config"},   {RequestKind::Query, "query"},
    {RequestKind::Select, "select"},   {RequestKind::Video, "video"},
    {RequestKind::Values, "values"},   {RequestKind::String, "string"},
    {RequestKind::Compress, "compress"}, {RequestKind::Decompress, "decompress"},
    {RequestKind::Output, "output"},   {RequestKind::Shm, "shm"},
    {RequestKind::Any, "any"},
};

}  // namespace

const char *kindName(RequestKind kind) {
    for (const auto &k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

std::optional<RequestKind> kindNamed(const std::string &name) {
    for (const auto &k : kKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

std::string kindNames() {
    std::string text;
    for (const auto &k : kKinds) text += (text.empty() ? "" : ", ") + std::string(k.name);
    return text;
}

std::optional<RequestKind> kindOfMinor(uint8_t minor) {
    switch (minor) {
    case X_ZelQueryConfig: return RequestKind::Config;
    case X_ZelQueryVideo: return RequestKind::Query;
    case X_ZelVideoInputSelect:
    case X_ZelVideoInput: return RequestKind::Select;
    case X_ZelVideoLive:
    case X_ZelVideoStill:
    case X_ZelVideoScale:
    case X_ZelVideoStop:
    case X_ZelVideoSqueezeLive:
    case X_ZelVideoSqueezeStill:
    case X_ZelVideoFlipLive: return RequestKind::Video;
    case X_ZelVideoValueFactory:
    case X_ZelVideoValueSet:
    case X_ZelVideoValueLoad:
    case X_ZelVideoValueQuery:
    case X_ZelVideoValueSave:
    case X_ZelVideoValueRecall: return RequestKind::Values;
    case X_ZelSetVideoParameterString:
    case X_ZelGetVideoParameterString: return RequestKind::String;
    case X_ZelGetCImage:
    case X_ZelShmGetCImage: return RequestKind::Compress;
    case X_ZelPutCImage:
    case X_ZelShmPutCImage: return RequestKind::Decompress;
    case X_ZelVideoOutput:
    case X_ZelVideoScaleOutput:
    case X_ZelVideoOutputSelect: return RequestKind::Output;
    default: return std::nullopt;
    }
}

void RequestFaults::fail(RequestKind kind, uint8_t code, uint32_t count) {
    if (count == 0)
        fails_.erase(kind);
    else
        fails_[kind] = Fail{code, count};
}

void RequestFaults::delay(RequestKind kind, std::chrono::milliseconds by) {
    if (by.count() <= 0)
        delays_.erase(kind);
    else
        delays_[kind] = by;
}

void RequestFaults::clear() {
    fails_.clear();
    delays_.clear();
}

std::optional<uint8_t> RequestFaults::takeFailure(std::optional<RequestKind> kind) {
    auto it = kind ? fails_.find(*kind) : fails_.end();
    if (it == fails_.end()) it = fails_.find(RequestKind::Any);
    if (it == fails_.end()) return std::nullopt;
    uint8_t code = it->second.code;
    if (--it->second.left == 0) fails_.erase(it);
    return code;
}

std::chrono::milliseconds RequestFaults::delayOf(std::optional<RequestKind> kind) const {
    auto it = kind ? delays_.find(*kind) : delays_.end();
    if (it == delays_.end()) it = delays_.find(RequestKind::Any);
    return it == delays_.end() ? std::chrono::milliseconds(0) : it->second;
}

std::string RequestFaults::summary() const {
    std::string text = "fails:";
    for (const auto &[kind, f] : fails_)
        text += std::string(" ") + kindName(kind) + " " + wire::errorName(f.code) + " " +
                std::to_string(f.left);
    if (fails_.empty()) text += " none";
    text += "; delays:";
    for (const auto &[kind, by] : delays_)
        text += std::string(" ") + kindName(kind) + " " + std::to_string(by.count()) + " ms";
    if (delays_.empty()) text += " none";
    return text;
}

nlohmann::json RequestFaults::status() const {
    nlohmann::json fails = nlohmann::json::array(), delays = nlohmann::json::array();
    for (const auto &[kind, f] : fails_)
        fails.push_back({{"kind", kindName(kind)}, {"error", wire::errorName(f.code)},
                         {"count", f.left}});
    for (const auto &[kind, by] : delays_)
        delays.push_back({{"kind", kindName(kind)}, {"milliseconds", by.count()}});
    return {{"fails", fails}, {"delays", delays}};
}

Action delayedAction(Action action, Services &services, std::chrono::milliseconds by) {
    Action held;
    // The client waits for the answer, as for any request whose work
    // answers later; the others are not held.
    held.placeholder = Placeholder::GetInputFocus;
    auto inner = std::make_shared<Action>(std::move(action));
    held.work = [&services, by, inner](Respond respond) {
        services.addTimer(by, std::chrono::nanoseconds(0), [inner, respond] {
            if (inner->work)
                inner->work(respond);
            else
                respond({});
        });
    };
    return held;
}

}  // namespace zelboard
