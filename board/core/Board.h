// How the program assembles itself: the proxy side parses its own options
// and hands every option it does not know to the board side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Extension.h"

namespace zelboard {

// Options that the board side understands, with their argument if any.
// Returns true when `option` is one of them and sets *takesArgument.
bool isBoardOption(const std::string &option, bool *takesArgument);

// Creates the board from its options (each option followed by its
// argument when it has one).  Returns null and sets *error on bad options
// or an unreadable board description.  `display` is the display name the
// proxy serves (":5"), used to name the board's control socket.
std::unique_ptr<ExtensionHandler> createBoard(Services &services,
                                              const std::vector<std::string> &options,
                                              const std::string &display,
                                              std::string *error);

// Help text for the board options, one option per line.
std::string boardOptionsHelp();

// `zelboard status DISPLAY`: prints the board's state as JSON on standard
// output; returns the process exit status.
int runStatusCommand(const std::string &display);

// `zelboard control DISPLAY WORDS...`: sends the command to the board,
// prints what is now in force, or why it was refused on standard error;
// returns the process exit status.
int runControlCommand(const std::string &display, const std::vector<std::string> &words);

}  // namespace zelboard
