// The board side of the program's assembly: its options, the board built
// from them, and the status command.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/Board.h"
#include "handlers/VideoBoard.h"
#include "status/BoardControl.h"
#include "status/ControlSocket.h"

namespace zelboard {
namespace {

constexpr int kUsageError = 2;

// One row of the option table; name is compared whole, so a form such as --log=FILE does not
// match.
struct BoardOption {
    const char *name;
    bool takesArgument;
    const char *help;
};

const BoardOption kOptions[] = {
    {"--board", true, "--board FILE        board description (JSON, see zelboard-board(5))"},
    {"--input0", true, "--input0 SOURCE     source on input 0: bars, zoneplate, gradient, none, a PPM/JPEG\n"
                       "                      picture, a video file, an image sequence (frames/%04d.png), a\n"
                       "                      device (v4l2:/dev/video0, lavfi:GRAPH) or a stream (udp://,\n"
                       "                      rtp://, rtsp://, srt://, http(s)://, rtmp://)"},
    {"--input1", true, "--input1 SOURCE     source on input 1 (same choices)"},
    {"--input0-loop", true, "--input0-loop on|off\n                      a video on input 0 starts again at its end (on) or ends (off)"},
    {"--input1-loop", true, "--input1-loop on|off\n                      the same for input 1"},
    {"--nvram", true, "--nvram FILE        NVRAM file (default $XDG_STATE_HOME/zelboard/nvram.json)"},
    {"--output", true, "--output FILE.y4m   write the video output as YUV4MPEG2 (- for standard output)"},
    {"--output-window", false, "--output-window     show the video output in a window on the upstream display"},
    {"--log", true, "--log FILE          one line per extension request"},
    {"--work-budget", true, "--work-budget MIB   memory that scaled copies and compressed images may take at\n"
                            "                      once, over all clients (default 512)"},
    {"--script", true, "--script FILE       control commands to run while the board runs, one\n"
                       "                      \"SECONDS COMMAND\" a line (see zelboard(1))"},
    {"--paint-no-shm", false, "--paint-no-shm      paint with plain PutImage even when MIT-SHM is there"},
};

}  // namespace

// takesArgument may be null, and is left untouched when the option is unknown.
bool isBoardOption(const std::string &option, bool *takesArgument) {
    for (const BoardOption &o : kOptions)
        if (option == o.name) {
            if (takesArgument) *takesArgument = o.takesArgument;
            return true;
        }
    return false;
}

std::string boardOptionsHelp() {
    std::string text;
    // The two-space indent reaches only the first line of each help text; continuation lines carry
    // their own spaces inside the string.
    for (const BoardOption &o : kOptions) text += std::string("  ") + o.help + "\n";
    return text;
}

std::unique_ptr<ExtensionHandler> createBoard(Services &services,
                                              const std::vector<std::string> &options,
                                              const std::string &display, std::string *error) {
    BoardSettings settings;
    settings.display = display;
    std::string boardFile, logFile, scriptFile;
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string &o = options[i];
        bool takes = false;
        if (!isBoardOption(o, &takes)) {
            *error = "unknown board option " + o;
            return nullptr;
        }
        std::string value;
        if (takes) {
            if (i + 1 >= options.size()) {
                *error = o + " needs an argument";
                return nullptr;
            }
            value = options[++i];
        }
        if (o == "--board") boardFile = value;
        else if (o == "--input0") settings.inputPatterns[0] = value;
        else if (o == "--input1") settings.inputPatterns[1] = value;
        else if (o == "--input0-loop" || o == "--input1-loop") {
            if (value != "on" && value != "off") {
                *error = o + " takes on or off, not " + value;
                return nullptr;
            }
            settings.inputLoops[o == "--input0-loop" ? 0 : 1] = value == "on";
        }
        else if (o == "--nvram") settings.nvramPath = value;
        else if (o == "--output") settings.outputFile = value;
        else if (o == "--output-window") settings.outputWindow = true;
        else if (o == "--log") logFile = value;
        else if (o == "--script") scriptFile = value;
        else if (o == "--paint-no-shm") settings.allowShm = false;
        else if (o == "--work-budget") {
            char *end = nullptr;
            unsigned long long mib = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end || mib == 0 || mib > (uint64_t(1) << 24)) {
                *error = "--work-budget takes a size in MiB, not " + value;
                return nullptr;
            }
            settings.workBudget = uint64_t(mib) << 20;
        }
    }
    std::vector<ScriptStep> script;
    if (!scriptFile.empty() && !loadScript(scriptFile, &script, error)) return nullptr;
    BoardDescription description = BoardDescription::builtIn();
    if (!boardFile.empty() && !BoardDescription::load(boardFile, &description, error))
        return nullptr;
    std::unique_ptr<RequestLog> log;
    if (!logFile.empty()) {
        log.reset(RequestLog::open(logFile, error));
        if (!log) return nullptr;
    }
    auto board = Board::create(services, std::move(description), std::move(settings), error);
    if (!board) return nullptr;
    auto handler = std::make_unique<VideoBoard>(std::move(board), std::move(log));
    // The script's times count from here, the board's start.
    if (!script.empty()) handler->control().schedule(std::move(script), scriptFile);
    std::string why;
    // Without a control socket the board still works; only inspection is lost.
    if (!handler->startControlSocket(display, &why))
        std::fprintf(stderr, "zelboard: no status socket: %s\n", why.c_str());
    return handler;
}

// Finds the board through the same display string that createBoard hands to startControlSocket.
// The result suits a process exit status: 0 once the document was read, 1 otherwise, with the
// message on stderr so that stdout carries only the document.
int runStatusCommand(const std::string &display) {
    std::string text, error;
    if (!readStatus(controlSocketPath(display), &text, &error)) {
        std::fprintf(stderr, "zelboard status: %s\n", error.c_str());
        return 1;
    }
    // Written by length and unchanged; the document already ends with its own newline.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int runControlCommand(const std::string &display, const std::vector<std::string> &words) {
    // A command that does not parse is refused here, without a board.
    ControlCommand command;
    std::string line;
    if (!parseControl(words, &command, &line)) {
        std::fprintf(stderr, "zelboard control: %s\n", line.c_str());
        return kUsageError;
    }
    if (!sendControl(controlSocketPath(display), words, &line)) {
        std::fprintf(stderr, "zelboard control: %s\n", line.c_str());
        return 1;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace zelboard
