// The program's command line: the proxy's own options, the board's
// options (passed on untouched), and the command after "--".
#pragma once

#include <string>
#include <vector>

#include "Proxy.h"

namespace zelboard {

struct CommandLine {
    ProxyOptions proxy;          // upstream left empty when not given
    std::string screen = "1280x1024x24";  // for the Xvfb the board starts itself
    std::vector<std::string> boardOptions;
    std::vector<std::string> command;
    bool help = false;
    bool version = false;
    std::string statusDisplay;   // "zelboard status DISPLAY", "zelboard control DISPLAY ..."
    bool status = false;
    bool control = false;
    std::vector<std::string> controlWords;  // the command after DISPLAY
};

// `isBoardOption` tells which other options the board side takes.
using BoardOptionTest = bool (*)(const std::string &option, bool *takesArgument);
bool parseCommandLine(const std::vector<std::string> &args, BoardOptionTest isBoardOption,
                      CommandLine *out, std::string *error);

std::string proxyOptionsHelp();

}  // namespace zelboard
