// The emulated board as a whole: its description, inputs and their
// sources, colour values and NVRAM, per-client selections, per-drawable
// state with the live painters, and the video output.  It knows nothing of
// requests: the handlers call it with decoded values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/Extension.h"
#include "model/BoardDescription.h"
#include "model/ColourValues.h"
#include "model/DrawableState.h"
#include "model/Inputs.h"
#include "model/Nvram.h"
#include "model/Painter.h"
#include "model/Upstream.h"
#include "model/VideoOutput.h"

namespace zelboard {

struct BoardSettings {
    std::string inputPatterns[2];  // --input0, --input1; empty keeps the description's
    std::string nvramPath;         // empty: Nvram::defaultPath()
    bool allowShm = true;
    std::string outputFile;        // --output FILE.y4m
    bool outputWindow = false;     // --output-window
    std::string display;           // the display the proxy serves, for status
};

// The signal the board reports for a client's selected input.
struct SignalReport {
    uint32_t channel = 0, type = 0, standard = 0, width = 0, height = 0, blank = 0, r = 0;
    uint32_t instance = 0, syncOk = 0;
};

class Board {
public:
    // Null and *error when a source or the upstream cannot be opened.
    static std::unique_ptr<Board> create(Services &services, BoardDescription description,
                                         BoardSettings settings, std::string *error);
    // A board without an upstream server or control socket: requests are
    // decoded and the model updated, nothing is painted (fuzzing, tests).
    static std::unique_ptr<Board> createDetached(Services &services, BoardDescription description,
                                                 const std::string &nvramPath);
    ~Board();

    Services &services() { return services_; }
    Upstream *upstream() { return upstream_.get(); }
    const BoardDescription &description() const { return description_; }

    // Drawables and GCs already proven to exist.  Windows stay known until
    // their DestroyNotify; pixmaps are proven on every request.
    bool drawableKnown(uint32_t drawable) const { return knownWindows_.count(drawable) != 0; }
    bool gcKnown(uint32_t gc) const { return knownGCs_.count(gc) != 0; }
    // Round trip on the board's connection; 0, BadDrawable or BadGC.
    // `gc` 0 checks the drawable alone.
    uint8_t proveTarget(uint32_t client, uint32_t drawable, uint32_t gc);

    // Layout of a drawable (cached for windows); null when it is gone.
    const DrawableInfo *drawableInfo(uint32_t drawable);
    // Paints 0x00RRGGBB pixels at (x, y) of the drawable, and waits until
    // the server has them.  False when the drawable is gone or its layout
    // is not 24/32-bit TrueColor.
    bool putPixels(uint32_t drawable, int x, int y, int w, int h, const uint32_t *rgb, int stride);
    bool readPixels(uint32_t drawable, int x, int y, int w, int h, std::vector<uint32_t> &rgb);

    // State kept for a drawable, created on first use (for `client`).
    DrawableState &drawable(uint32_t client, uint32_t id);
    const DrawableState *findDrawable(uint32_t id) const;

    // Inputs.
    void selectInput(uint32_t client, const ChannelSelection &selection);
    void selectInputChannel(uint32_t client, int channel);
    ChannelSelection inputSelection(uint32_t client) const;
    SignalReport signalReport(uint32_t client) const;
    Input *input(uint32_t channel);

    // Video in a drawable.  Live modes repaint at the signal's rate until
    // stopped or replaced or the window goes; stills paint one frame and
    // return once the server has it.
    void startVideo(uint32_t client, uint32_t drawable, VideoMode mode, Rect source, Rect dest);
    void stopVideo(uint32_t drawable);
    void paintNow(DrawableState &state);
    // A scaled copy between drawables (read, filter, paint).
    bool scaleCopy(uint32_t source, Rect from, uint32_t destination, Rect to);

    // Colour values.
    const ColourValues &colour() const { return colour_; }
    void loadColour(const ColourValues &values) { colour_ = values; }
    bool saveColour(int selector, std::string *error);
    void recallColour(int selector);
    const Nvram &nvram() const { return *nvram_; }

    // "input_config WORD" and the rest of the parameter strings.
    void setParameterString(uint32_t client, uint32_t drawable, const std::string &text);
    std::string parameterString(uint32_t drawable) const;

    // Output.
    void selectOutput(uint32_t client, const ChannelSelection &selection);
    void scaleOutput(uint32_t client, uint32_t drawable, Rect screen, Rect frame);
    void stopOutput() { output_->stop(); }
    VideoOutput &output() { return *output_; }

    void clientGone(uint32_t client);
    nlohmann::json status() const;

    // How many drawables have state, and how many paint live.
    size_t drawableCount() const { return drawables_.size(); }
    size_t liveCount() const;

private:
    Board(Services &services, BoardDescription description, BoardSettings settings);
    bool wireInputs(std::string *error);
    // Handles what the upstream sent (DestroyNotify may free drawable
    // state): called where no DrawableState reference is held.
    void settle();
    void windowGone(uint32_t window);
    void stopPainter(DrawableState &state);
    const SignalSpec *inputSignal(const ChannelSelection &selection) const;
    ChannelSelection defaultInputSelection() const;
    bool describeInto(DrawableState &state);

    Services &services_;
    BoardDescription description_;
    BoardSettings settings_;
    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<Painter> painter_;
    std::vector<std::unique_ptr<Input>> inputs_;
    std::unique_ptr<Nvram> nvram_;
    std::unique_ptr<VideoOutput> output_;
    ColourValues colour_;
    std::map<uint32_t, std::unique_ptr<DrawableState>> drawables_;
    std::set<uint32_t> knownWindows_;
    std::set<uint32_t> knownGCs_;
    struct ClientState {
        ChannelSelection input, output;
    };
    std::map<uint32_t, ClientState> clients_;
    std::vector<uint32_t> black_;  // the picture of an input that does not exist
    std::string lastParameterString_;
    bool hasLastParameterString_ = false;
    uint32_t lastOutputClient_ = 0;
};

}  // namespace zelboard
