// The board's state as JSON, for `zelboard status` and the control socket.
#include <nlohmann/json.hpp>

#include "model/Board.h"
#include "model/Compositor.h"

namespace zelboard {

using nlohmann::json;

namespace {

// A braced list becomes a JSON object when each element is a pair starting with a string, as here.
// Otherwise it becomes an array, which is why "pan" in status() is a list of two numbers.
json rect(const Rect &r) { return {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

// The numbers are written even when `made` is false; "selected" carries that flag for the reader.
json selection(const ChannelSelection &s) {
    return {{"channel", s.channel}, {"standard", s.standard}, {"format", s.format},
            {"type", s.type}, {"selected", s.made}};
}

// Only the four values that the current colour and the NVRAM sets are both reported with; status()
// adds the gains to the current colour itself.
json values(const ColourValues &v) {
    return {{"saturation", v.saturation}, {"contrast", v.contrast}, {"hue", v.hue},
            {"brightness", v.brightness}};
}

// Drawables listed in full; the rest are only counted, so that the
// document stays small and quick to build whatever clients hold.
constexpr size_t kMostListed = 256;

}  // namespace

json Board::status() const {
    json windows = json::array();
    for (auto &[id, s] : drawables_) {
        if (windows.size() == kMostListed) break;
        json commands = json::array();
        for (auto &c : s->commands.values()) commands.push_back(c);
        json w = {{"drawable", id},
                  {"client", s->client},
                  {"window", s->info.isWindow},
                  {"mode", videoModeName(s->mode)},
                  {"live", s->live},
                  {"input", selection(s->input)},
                  {"source", rect(s->source)},
                  {"destination", rect(s->destination)},
                  {"framesPainted", s->framesPainted},
                  {"framesSent", s->framesSent},
                  {"lastFrame", s->lastFrameNumber},
                  {"framesDropped", s->framesDropped},
                  {"tags", s->tags.values()},
                  {"commands", commands},
                  {"priority", s->priority},
                  {"frameMode", s->frameMode},
                  {"frameStart", s->frameStart},
                  {"dither", {s->ditherLuma, s->ditherChroma}},
                  {"direction", {s->xdir, s->ydir}},
                  {"zoom", s->zoomed ? rect(s->zoom) : json(nullptr)},
                  {"pan", {s->panX, s->panY}}};
        if (s->hasParameterString) w["parameterString"] = s->parameterString;
        if (compositor_) {
            std::vector<int> layers = compositor_->layerChannels(id);
            if (!layers.empty()) w["layers"] = layers;  // the inputs a composed window shows
        }
        windows.push_back(w);
    }
    json clients = json::array();
    for (auto &[id, c] : clients_)
        clients.push_back({{"client", id}, {"input", selection(c.input)},
                           {"output", selection(c.output)}});
    json inputs = json::array();
    for (auto &in : inputs_) {
        json entry = {{"channel", in->channel()},
                      {"source", in->sourceKind()},
                      {"pattern", in->wiring().pattern},
                      {"cable", in->cablePlugged() ? "in" : "out"},
                      {"loop", in->wiring().loop},
                      {"standard", in->wiring().standard},
                      {"format", in->wiring().format},
                      // Sync on the signal it is wired with.
                      {"sync", in->syncs(in->wiring().standard, in->wiring().format)},
                      {"monochrome", in->flags.monochrome},
                      {"inverted", in->flags.inverted},
                      {"config", in->configWord}};
        // A file being played: where it is, pictures decoded and dropped.
        if (in->source()) in->source()->describe(entry);
        inputs.push_back(entry);
    }
    json colour = values(colour_);
    colour["lgain"] = colour_.lgain;
    colour["cgain"] = colour_.cgain;
    json out = {{"selected", selection(output_->selection())},
                {"running", output_->running()},
                {"drawable", output_->drawable()},
                {"screen", rect(output_->screen())},
                {"frame", rect(output_->frame())},
                {"framesSent", output_->framesSent()},
                // Periods with no frame of the signal to repeat yet, periods
                // that repeated the last frame while a read was on its way,
                // and frames a sink's reader did not take.
                {"framesDropped", output_->framesDropped()},
                {"framesRepeated", output_->framesRepeated()},
                {"sinks", output_->sinkNames()},
                {"sinkFramesDropped", output_->sinkFramesDropped()}};
    if (const SignalDescription *sig = output_->signal())
        out["signal"] = {{"standard", sig->standard}, {"width", sig->width},
                         {"height", sig->height}, {"blank", sig->blank}};
    return {{"display", settings_.display},
            {"upstream", services_.upstreamDisplay()},
            {"hardware", description_.hardware},
            {"shm", upstream_ && upstream_->usesShm()},
            {"windows", windows},
            {"records", {{"drawables", drawables_.size()},
                         {"truncated", drawables_.size() > windows.size()},
                         {"watchedWindows", knownWindows_.size()},
                         {"gcs", knownGCs_.size()},
                         {"trackedGCs", compositor_ ? compositor_->trackedGCs() : 0}}},
            {"clients", clients},
            {"inputs", inputs},
            {"colour", colour},
            {"nvram", {{"path", nvram_->path()},
                       {"writes", nvram_->writes()},
                       {"user0", values(nvram_->set(kUser0))},
                       {"user1", values(nvram_->set(kUser1))},
                       {"factory", values(nvram_->set(kFactory))}}},
            {"output", out},
            // Heavy jobs (coding, scaling) queued or running off the event loop.
            {"worker", {{"pending", worker_ ? worker_->pending() : 0}}},
            // Bytes that heavy requests hold, and the requests waiting for theirs.
            {"budget", {{"size", budget_ ? budget_->size() : 0},
                        {"in_use", budget_ ? budget_->inUse() : 0},
                        {"waiting", budget_ ? budget_->waiting() : 0}}}};
}

}  // namespace zelboard
