// Inputs changed while the board runs: a cable pulled or plugged in, a
// new source, another signal or format on the wire.
#include <string>

#include "model/Board.h"

namespace zelboard {
namespace {

bool playsAFile(const std::string &pattern) {
    return pattern != "bars" && pattern != "zoneplate" && pattern != "gradient" &&
           pattern != "none";
}

std::string inputName(uint32_t channel) {
    return "input" + std::to_string(static_cast<int>(channel) - kChannelInput0);
}

template <typename List>
std::string listed(const List &values) {
    std::string text;
    for (uint32_t v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
    return text;
}

}  // namespace

void Board::changeInput(uint32_t channel, InputChange change,
                        std::function<void(std::string)> done) {
    Input *in = input(channel);
    const ChannelDescription *c = description_.channel(channel);
    if (!in || !c || c->output) {
        done("the board has no " + inputName(channel));
        return;
    }
    if (change.standard && !c->signal(*change.standard)) {
        std::vector<uint32_t> standards;
        for (const SignalDescription &s : c->signals) standards.push_back(s.standard);
        done(inputName(channel) + " has no signal of standard " + std::to_string(*change.standard) +
             " (it has " + listed(standards) + ")");
        return;
    }
    if (change.format && !c->hasFormat(*change.format)) {
        done(inputName(channel) + " has no format " + std::to_string(*change.format) +
             " (it has " + listed(c->formats) + ")");
        return;
    }
    SourceDescription wiring = in->wiring();
    if (change.standard) wiring.standard = *change.standard;
    if (change.format) wiring.format = *change.format;
    if (change.loop) wiring.loop = *change.loop;
    // A file is decoded for one signal and plays with one loop setting:
    // for others it is opened again, and starts at its first picture.
    const bool reopen = change.source ||
                        (playsAFile(wiring.pattern) && (wiring.standard != in->wiring().standard ||
                                                        wiring.loop != in->wiring().loop));
    if (change.source) wiring.pattern = *change.source;
    if (!reopen) {
        applyInputChange(*in, wiring, false, nullptr, change);
        done("");
        return;
    }
    struct Opened {
        std::unique_ptr<Source> source;
        std::string error;
    };
    auto opened = std::make_shared<Opened>();
    auto open = [opened, pattern = wiring.pattern, context = sourceContext(channel, wiring)] {
        opened->source = makeSource(pattern, context, &opened->error);
    };
    auto finish = [this, channel, opened, change, done, pattern = wiring.pattern](bool ran) {
        Input *now = input(channel);
        if (!ran || !now) {
            done("the board stopped before the source was open");
        } else if (!opened->error.empty()) {
            done(opened->error);  // the input keeps the source it had
        } else {
            // Other changes may have come meanwhile: this one goes on top.
            SourceDescription wired = now->wiring();
            if (change.standard) wired.standard = *change.standard;
            if (change.format) wired.format = *change.format;
            if (change.loop) wired.loop = *change.loop;
            wired.pattern = pattern;
            applyInputChange(*now, wired, true, std::move(opened->source), change);
            done("");
        }
    };
    // Opening a file reads and probes it: never on the event loop.
    if (worker_) {
        launch<bool>(worker_->run(open), finish);
    } else {
        open();
        finish(true);
    }
}

void Board::applyInputChange(Input &in, const SourceDescription &wiring, bool newSource,
                             std::unique_ptr<Source> source, const InputChange &change) {
    if (newSource) {
        if (source) source->startAt(frameNumberNow(sourceContext(in.channel(), wiring).signal));
        in.rewire(wiring, std::move(source));
    } else {
        in.setWiring(wiring);
    }
    if (change.cable) in.setCable(*change.cable);
    // The description's wiring is what the configuration query and the
    // clients that select nothing go by.
    if (SourceDescription *described = description_.source(in.channel()))
        *described = wiring;
    else
        description_.sources.push_back(wiring);
}

}  // namespace zelboard
