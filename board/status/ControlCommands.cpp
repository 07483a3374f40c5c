#include "status/ControlCommands.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wire/Errors.h"

namespace zelboard {
namespace {

constexpr uint32_t kLongestDelayMs = 3600000;  // an hour

struct Named {
    const char *name;
    uint32_t code;
};
const Named kStandards[] = {{"ntsc", kStandardNTSC}, {"pal", kStandardPAL}, {"secam", kStandardSECAM}};
const Named kFormats[] = {{"composite", kFormatComposite}, {"yc", kFormatYC}, {"yuv", kFormatYUV},
                          {"rgb", kFormatRGB}};

// A whole decimal number in [min, max].
bool number(const std::string &word, uint64_t min, uint64_t max, uint64_t *out) {
    if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    uint64_t value = std::strtoull(word.c_str(), nullptr, 10);
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

template <size_t N>
bool namedOrCode(const Named (&names)[N], const std::string &word, uint32_t *out) {
    for (const Named &n : names)
        if (word == n.name) {
            *out = n.code;
            return true;
        }
    uint64_t code = 0;
    if (!number(word, 0, 0xffffffffu, &code)) return false;
    *out = static_cast<uint32_t>(code);
    return true;
}

bool onOff(const std::string &word, bool *out) {
    if (word != "on" && word != "off") return false;
    *out = word == "on";
    return true;
}

bool parseInput(const std::vector<std::string> &words, ControlCommand *out, std::string *error) {
    out->what = ControlCommand::What::Input;
    out->channel = words[0] == "input0" ? kChannelInput0 : kChannelInput1;
    InputChange &c = out->change;
    if (words.size() < 2) {
        *error = words[0] + " needs a setting: cable, source, standard, format or loop";
        return false;
    }
    for (size_t i = 1; i < words.size(); i += 2) {
        const std::string &setting = words[i];
        if (i + 1 >= words.size()) {
            *error = setting == "cable" || setting == "source" || setting == "standard" ||
                             setting == "format" || setting == "loop"
                         ? setting + " needs a value"
                         : "unknown setting " + setting +
                               " (settings: cable, source, standard, format, loop)";
            return false;
        }
        const std::string &value = words[i + 1];
        auto twice = [&](bool given) {
            if (given) *error = setting + " is given twice";
            return given;
        };
        if (setting == "cable") {
            bool in = value == "in";
            if (twice(c.cable.has_value())) return false;
            if (value != "in" && value != "out") {
                *error = "cable takes in or out, not " + value;
                return false;
            }
            c.cable = in;
        } else if (setting == "source") {
            if (twice(c.source.has_value())) return false;
            c.source = value;
        } else if (setting == "standard" || setting == "format") {
            const bool standard = setting == "standard";
            std::optional<uint32_t> &field = standard ? c.standard : c.format;
            uint32_t code = 0;
            if (twice(field.has_value())) return false;
            if (standard ? !namedOrCode(kStandards, value, &code)
                         : !namedOrCode(kFormats, value, &code)) {
                *error = setting + " takes " +
                         (standard ? "ntsc, pal, secam" : "composite, yc, yuv, rgb") +
                         " or a code, not " + value;
                return false;
            }
            field = code;
        } else if (setting == "loop") {
            bool on = false;
            if (twice(c.loop.has_value())) return false;
            if (!onOff(value, &on)) {
                *error = "loop takes on or off, not " + value;
                return false;
            }
            c.loop = on;
        } else {
            *error = "unknown setting " + setting + " (settings: cable, source, standard, format, loop)";
            return false;
        }
    }
    return true;
}

bool parseKind(const std::string &word, ControlCommand *out, std::string *error) {
    std::optional<RequestKind> kind = kindNamed(word);
    if (!kind) {
        *error = "unknown kind " + word + " (kinds: " + kindNames() + ")";
        return false;
    }
    out->kind = *kind;
    return true;
}

}  // namespace

bool parseControl(const std::vector<std::string> &words, ControlCommand *out, std::string *error) {
    *out = ControlCommand{};
    for (const std::string &w : words) out->text += (out->text.empty() ? "" : " ") + w;
    if (words.empty()) {
        *error = "no command (input0, input1, fail, delay or clear)";
        return false;
    }
    const std::string &verb = words[0];
    if (verb == "input0" || verb == "input1") return parseInput(words, out, error);
    if (verb == "fail") {
        out->what = ControlCommand::What::Fail;
        if (words.size() < 3 || words.size() > 4) {
            *error = "usage: fail KIND ERROR [COUNT]";
            return false;
        }
        if (!parseKind(words[1], out, error)) return false;
        bool known = false;
        for (const wire::ErrorNameEntry &e : wire::kErrorNames)
            if (words[2] == e.name) {
                out->error = e.code;
                known = true;
            }
        if (!known) {
            *error = "unknown error " + words[2] + " (a core X error: BadAlloc, BadValue, BadAccess, "
                     "BadMatch, BadImplementation, BadLength, ...)";
            return false;
        }
        uint64_t count = 1;
        if (words.size() == 4 && !number(words[3], 1, 0xffffffffu, &count)) {
            *error = "COUNT is a whole number of requests from 1, not " + words[3];
            return false;
        }
        out->count = static_cast<uint32_t>(count);
        return true;
    }
    if (verb == "delay") {
        out->what = ControlCommand::What::Delay;
        if (words.size() != 3) {
            *error = "usage: delay KIND MILLISECONDS";
            return false;
        }
        if (!parseKind(words[1], out, error)) return false;
        uint64_t ms = 0;
        if (!number(words[2], 0, kLongestDelayMs, &ms)) {
            *error = "MILLISECONDS is a whole number from 0 to " + std::to_string(kLongestDelayMs) +
                     ", not " + words[2];
            return false;
        }
        out->delay = std::chrono::milliseconds(ms);
        return true;
    }
    if (verb == "clear") {
        out->what = ControlCommand::What::Clear;
        if (words.size() != 1) {
            *error = "clear takes nothing after it";
            return false;
        }
        return true;
    }
    if (verb.rfind("input", 0) == 0)
        *error = "unknown input " + verb + " (the board has input0 and input1)";
    else
        *error = "unknown command " + verb + " (input0, input1, fail, delay or clear)";
    return false;
}

bool parseScript(const std::string &text, const std::string &name, std::vector<ScriptStep> *out,
                 std::string *error) {
    out->clear();
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) continue;
        auto fail = [&](const std::string &why) {
            *error = name + " line " + std::to_string(n) + ": " + why;
            return false;
        };
        const std::string &at = words[0];
        char *end = nullptr;
        errno = 0;
        double seconds = std::strtod(at.c_str(), &end);
        if (at.find_first_not_of("0123456789.") != std::string::npos || *end != '\0' ||
            errno != 0 || !std::isfinite(seconds) || seconds > 86400 * 365.0)
            return fail("\"" + at + "\" is not a time in seconds");
        ScriptStep step;
        step.at = std::chrono::milliseconds(std::llround(seconds * 1000));
        std::string why;
        if (!parseControl({words.begin() + 1, words.end()}, &step.command, &why)) return fail(why);
        out->push_back(std::move(step));
    }
    return true;
}

bool loadScript(const std::string &path, std::vector<ScriptStep> *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the script " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseScript(text.str(), path, out, error);
}

}  // namespace zelboard
