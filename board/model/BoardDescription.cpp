/*
 * Builds a board description from JSON text or from fixed values, and answers lookups by number in
 * it. load() reads a file whole and hands the text to parse(), which fills a local description and
 * moves it to the caller only once everything has been checked, so a failure leaves the caller's
 * description as it was. The helpers below throw on bad input, and parse() turns that into false
 * and a message. Lookups scan short vectors and return the first match, as a pointer into the
 * vector or null.
 */
#include "model/BoardDescription.h"

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace zelboard {

using nlohmann::json;

// Every standard but NTSC gets 25/1, unknown numbers included. The rate stays a fraction because
// 30000/1001, about 29.97, has no exact decimal form.
void defaultRate(uint32_t standard, uint32_t *numerator, uint32_t *denominator) {
    if (standard == kStandardNTSC) {
        *numerator = 30000;
        *denominator = 1001;
    } else {
        *numerator = 25;
        *denominator = 1;
    }
}

// The pointer is into `signals` and dangles once that vector grows or the description is moved
// from or destroyed. Of two signals with the same standard the first wins.
const SignalDescription *ChannelDescription::signal(uint32_t standard) const {
    for (const SignalDescription &s : signals)
        if (s.standard == standard) return &s;
    return nullptr;
}

// An empty list, which is also what a missing "formats" key gives, has no format at all.
bool ChannelDescription::hasFormat(uint32_t format) const {
    for (uint32_t f : formats)
        if (f == format) return true;
    return false;
}

const ChannelDescription *BoardDescription::channel(uint32_t number) const {
    for (const ChannelDescription &c : channels)
        if (c.channel == number) return &c;
    return nullptr;
}

const SourceDescription *BoardDescription::source(uint32_t channel) const {
    for (const SourceDescription &s : sources)
        if (s.channel == channel) return &s;
    return nullptr;
}

// The same search for callers that change the wiring in place, such as another pattern for an
// input.
SourceDescription *BoardDescription::source(uint32_t channel) {
    for (SourceDescription &s : sources)
        if (s.channel == channel) return &s;
    return nullptr;
}

namespace {

// `r` and `instance` keep their zero defaults, and the rate follows from the standard.
SignalDescription signal(uint32_t standard, uint32_t w, uint32_t h, uint32_t b) {
    SignalDescription s;
    s.standard = standard;
    s.width = w;
    s.height = h;
    s.blank = b;
    defaultRate(standard, &s.rateNumerator, &s.rateDenominator);
    return s;
}

}  // namespace

// Two inputs and one output, put together without parse() and its checks, so values changed here
// must keep to its ranges by hand. Heights include blanking: NTSC shows 525 - 45 = 480 lines, PAL
// 625 - 49 = 576.
BoardDescription BoardDescription::builtIn() {
    BoardDescription d;
    d.hardware = 9;
    const SignalDescription ntsc = signal(kStandardNTSC, 640, 525, 45);
    const SignalDescription pal = signal(kStandardPAL, 768, 625, 49);
    for (uint32_t input : {kChannelInput0, kChannelInput1}) {
        ChannelDescription c;
        c.channel = input;
        c.formats = {kFormatComposite, kFormatYC, kFormatYUV, kFormatRGB};
        c.types = {9};
        c.signals = {ntsc, pal};
        d.channels.push_back(c);
    }
    ChannelDescription out;
    out.channel = kChannelOutput1;
    out.output = true;
    out.formats = {kFormatComposite, kFormatYC};
    out.types = {9};
    out.signals = {ntsc, pal};
    d.channels.push_back(out);
    d.sources = {{kChannelInput0, kStandardNTSC, kFormatComposite, "bars"},
                 {kChannelInput1, kStandardPAL, kFormatYC, "zoneplate"}};
    return d;
}

namespace {

// Every number of the description is a 32-bit word on the wire: a larger
// one is refused rather than cut down to its low bits.
uint32_t word(const json &value, const char *key) {
    // The JSON parser stores non-negative integers as unsigned, so -1, 2.5 and "2" all fail here.
    // An integer too large for 64 bits is stored as floating point and fails here too, not at the
    // range check.
    if (!value.is_number_unsigned())
        throw std::runtime_error(std::string("\"") + key + "\" must be a non-negative integer");
    // Compared in 64 bits before narrowing: 4294967296 would otherwise come out as 0.
    if (value.get<uint64_t>() > UINT32_MAX)
        throw std::runtime_error(std::string("\"") + key + "\" out of range (at most " +
                                 std::to_string(UINT32_MAX) + ")");
    return value.get<uint32_t>();
}

// The fallback stands in only for an absent key; a key that is present but null or of the wrong
// type is still refused. On a value that is not an object find() returns end(), so a required key
// is reported as missing.
uint32_t number(const json &object, const char *key, uint32_t fallback, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) throw std::runtime_error(std::string("missing \"") + key + "\"");
        return fallback;
    }
    return word(*it, key);
}

// An absent key gives an empty list, while one bad element refuses the whole description.
std::vector<uint32_t> numbers(const json &object, const char *key) {
    std::vector<uint32_t> out;
    auto it = object.find(key);
    if (it == object.end()) return out;
    if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be an array");
    for (const json &v : *it) out.push_back(word(v, key));
    return out;
}

}  // namespace

bool BoardDescription::parse(const std::string &text, BoardDescription *out, std::string *error) {
    try {
        json doc = json::parse(text);
        if (!doc.is_object()) throw std::runtime_error("the description must be a JSON object");
        BoardDescription d;
        d.hardware = number(doc, "hardware", 9, false);
        // at() throws when "channels" is absent, so the key is required, though its array may be
        // empty.
        for (const json &c : doc.at("channels")) {
            ChannelDescription channel;
            channel.channel = number(c, "channel", 0, true);
            // Without "output" the number decides: 1 and 2 are inputs, 32 and above outputs.
            channel.output = c.value("output", channel.channel >= kChannelOutput1);
            channel.formats = numbers(c, "formats");
            channel.types = numbers(c, "types");
            if (c.contains("signals"))
                for (const json &s : c.at("signals")) {
                    SignalDescription sig;
                    sig.standard = number(s, "standard", 0, true);
                    sig.width = number(s, "width", 0, true);
                    sig.height = number(s, "height", 0, true);
                    sig.blank = number(s, "blank", 0, false);
                    sig.r = number(s, "r", 0, false);
                    sig.instance = number(s, "instance", 0, false);
                    // The default goes in first, so that a "rate" in the text replaces both halves
                    // of it together.
                    defaultRate(sig.standard, &sig.rateNumerator, &sig.rateDenominator);
                    if (s.contains("rate")) {
                        const json &rate = s.at("rate");
                        if (!rate.is_array() || rate.size() != 2)
                            throw std::runtime_error("\"rate\" must be [numerator, denominator]");
                        // word() lets zero through; the rate check below refuses it. That check
                        // multiplies in 64 bits, as 240 times a large denominator overflows 32.
                        // For 30000/1001 it compares 30000 with 240240.
                        sig.rateNumerator = word(rate[0], "rate");
                        sig.rateDenominator = word(rate[1], "rate");
                    }
                    // Blanking has to leave at least one visible line: with height 525, a blank of
                    // 524 passes and 525 does not.
                    if (sig.width == 0 || sig.width > 4096 || sig.height == 0 ||
                        sig.height > 4096 || sig.blank >= sig.height)
                        throw std::runtime_error("signal geometry out of range");
                    // At most 240 frames per second, exactly: 481/2 is too many.
                    if (sig.rateNumerator == 0 || sig.rateDenominator == 0 ||
                        sig.rateNumerator > 240ull * sig.rateDenominator)
                        throw std::runtime_error("signal rate out of range");
                    channel.signals.push_back(sig);
                }
            d.channels.push_back(channel);
        }
        // Optional, unlike the channels: without it source() returns null for every channel.
        if (doc.contains("sources"))
            for (const json &s : doc.at("sources")) {
                SourceDescription src;
                src.channel = number(s, "channel", 0, true);
                src.standard = number(s, "standard", 0, true);
                src.format = number(s, "format", 0, true);
                // Taken as plain text: a pattern name and a file path look alike here, and no file
                // is opened.
                src.pattern = s.value("pattern", std::string("bars"));
                // When the key is absent the member's own default, true, stands. The type is
                // tested first so that the message names the key.
                if (s.contains("loop")) {
                    if (!s.at("loop").is_boolean())
                        throw std::runtime_error("\"loop\" must be true or false");
                    src.loop = s.at("loop").get<bool>();
                }
                d.sources.push_back(src);
            }
        *out = std::move(d);
        return true;
    } catch (const std::exception &e) {
        // Syntax errors and type errors from the JSON library arrive here as well as the errors
        // thrown above. `error` may be null when the caller wants only the result.
        if (error) *error = std::string("board description: ") + e.what();
        return false;
    }
}

bool BoardDescription::load(const std::string &path, BoardDescription *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read board description " + path;
        return false;
    }
    std::stringstream text;
    // An empty file adds nothing to the stream, and parse() then refuses the empty text as a
    // syntax error.
    text << in.rdbuf();
    return parse(text.str(), out, error);
}

}  // namespace zelboard
