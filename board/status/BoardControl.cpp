#include "status/BoardControl.h"

#include <cstdio>
#include <memory>

#include "handlers/Dispatcher.h"
#include "handlers/RequestLog.h"

namespace zelboard {
namespace {

std::string standardText(uint32_t code) {
    switch (code) {
    case kStandardNTSC: return "ntsc";
    case kStandardPAL: return "pal";
    case kStandardSECAM: return "secam";
    default: return std::to_string(code);
    }
}

std::string formatText(uint32_t code) {
    switch (code) {
    case kFormatComposite: return "composite";
    case kFormatYC: return "yc";
    case kFormatYUV: return "yuv";
    case kFormatRGB: return "rgb";
    default: return std::to_string(code);
    }
}

}  // namespace

std::string BoardControl::inputInForce(uint32_t channel) const {
    const Input *in = board_.input(channel);
    std::string name = "input" + std::to_string(static_cast<int>(channel) - kChannelInput0);
    if (!in) return name + ": none";
    const SourceDescription &w = in->wiring();
    return name + ": cable " + (in->cablePlugged() ? "in" : "out") + ", source " + w.pattern +
           ", standard " + standardText(w.standard) + ", format " + formatText(w.format) +
           ", loop " + (w.loop ? "on" : "off");
}

void BoardControl::accepted(const ControlCommand &command, const std::string &line) {
    if (!log_) return;
    LogFields fields;
    fields.addText("command", command.text);
    fields.addText("now", line);
    log_->note(0, 0, "Control", fields.text());
}

void BoardControl::run(const std::vector<std::string> &words, Answer answer) {
    ControlCommand command;
    std::string error;
    if (!parseControl(words, &command, &error)) {
        answer(false, error);
        return;
    }
    run(command, std::move(answer));
}

void BoardControl::run(const ControlCommand &command, Answer answer) {
    switch (command.what) {
    case ControlCommand::What::Input:
        board_.changeInput(command.channel, command.change,
                           [this, command, answer](std::string error) {
                               if (!error.empty()) {
                                   answer(false, error);
                                   return;
                               }
                               std::string line = inputInForce(command.channel);
                               accepted(command, line);
                               answer(true, line);
                           });
        return;
    case ControlCommand::What::Fail:
        faults_.fail(command.kind, command.error, command.count);
        break;
    case ControlCommand::What::Delay:
        faults_.delay(command.kind, command.delay);
        break;
    case ControlCommand::What::Clear:
        faults_.clear();
        break;
    }
    std::string line = faults_.summary();
    accepted(command, line);
    answer(true, line);
}

void BoardControl::schedule(std::vector<ScriptStep> steps, std::string scriptName) {
    Services &services = board_.services();
    for (ScriptStep &step : steps) {
        auto command = std::make_shared<ControlCommand>(std::move(step.command));
        services.addTimer(step.at, std::chrono::nanoseconds(0), [this, command, scriptName] {
            run(*command, [command, scriptName](bool ok, const std::string &line) {
                if (!ok)
                    std::fprintf(stderr, "zelboard: %s: %s: %s\n", scriptName.c_str(),
                                 command->text.c_str(), line.c_str());
            });
        });
    }
}

}  // namespace zelboard
