// What the board is: its hardware code, its channels with their formats,
// hardware types and signals, and the sources wired to its inputs.
// Read from a JSON file (--board FILE) or the built-in default; the format
// is described in zelboard-board(5).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelboard {

enum : int {
    kChannelOff = 0,
    kChannelInput0 = 1,
    kChannelInput1 = 2,
    kChannelOutput1 = 32,
    kStandardNTSC = 2,
    kStandardPAL = 4,
    kStandardSECAM = 5,
    kFormatComposite = 2,
    kFormatYC = 3,
    kFormatYUV = 4,
    kFormatRGB = 5,
};

struct SignalDescription {
    uint32_t standard = 0;
    uint32_t width = 0;
    uint32_t height = 0;   // lines, blank interval included
    uint32_t blank = 0;    // lines of vertical blanking at the top
    uint32_t r = 0;        // the further signal word, passed through
    uint32_t instance = 0; // carried in the interlaced word
    // Frame rate as a fraction; NTSC 30000/1001, PAL and SECAM 25.
    uint32_t rateNumerator = 0;
    uint32_t rateDenominator = 1;
};

struct ChannelDescription {
    uint32_t channel = 0;
    bool output = false;
    std::vector<uint32_t> formats;
    std::vector<uint32_t> types;  // hardware type codes
    std::vector<SignalDescription> signals;
    const SignalDescription *signal(uint32_t standard) const;
    bool hasFormat(uint32_t format) const;
};

// A source wired to an input: what it shows, and the signal it delivers.
struct SourceDescription {
    uint32_t channel = 0;
    uint32_t standard = 0;
    uint32_t format = 0;
    std::string pattern;  // "bars", "zoneplate", "gradient", "none" or a file
    bool loop = true;     // a video file starts again at its end
};

struct BoardDescription {
    uint32_t hardware = 9;
    std::vector<ChannelDescription> channels;
    std::vector<SourceDescription> sources;

    const ChannelDescription *channel(uint32_t number) const;
    const SourceDescription *source(uint32_t channel) const;
    SourceDescription *source(uint32_t channel);

    static BoardDescription builtIn();
    // Parses the JSON text; false and *error on a malformed description.
    static bool parse(const std::string &json, BoardDescription *out, std::string *error);
    static bool load(const std::string &path, BoardDescription *out, std::string *error);
};

// The frame rate a standard runs at when the description does not say.
void defaultRate(uint32_t standard, uint32_t *numerator, uint32_t *denominator);

}  // namespace zelboard
