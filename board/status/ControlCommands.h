// The commands that change the board while it runs, as `zelboard control`
// and the lines of a --script take them:
//
//   input0|input1 SETTING...    cable in|out, source SOURCE,
//                               standard ntsc|pal|secam|CODE,
//                               format composite|yc|yuv|rgb|CODE, loop on|off
//   fail KIND ERROR [COUNT]     the next COUNT requests of KIND get ERROR
//   delay KIND MILLISECONDS     requests of KIND are answered that much later
//   clear                       ends every fail and delay
//
// Parsing only: what a command does is BoardControl's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "handlers/RequestFaults.h"
#include "model/Board.h"

namespace zelboard {

struct ControlCommand {
    enum class What { Input, Fail, Delay, Clear };
    What what = What::Clear;
    uint32_t channel = 0;  // Input: the board's channel number
    InputChange change;    // Input
    RequestKind kind = RequestKind::Any;  // Fail, Delay
    uint8_t error = 0;     // Fail
    uint32_t count = 1;    // Fail
    std::chrono::milliseconds delay{0};  // Delay
    std::string text;      // the command as given, words joined by blanks
};

// False and *error (one line) for a command that does not parse.
bool parseControl(const std::vector<std::string> &words, ControlCommand *out, std::string *error);

// One line of a script: a command and when it runs, after the board's start.
struct ScriptStep {
    std::chrono::milliseconds at{0};
    ControlCommand command;
};

// "SECONDS WORDS-OF-A-COMMAND" per line, "#" to the end of a line a
// comment, blank lines ignored; words are separated by blanks.  False and
// *error naming the line for one that does not parse.
bool parseScript(const std::string &text, const std::string &name, std::vector<ScriptStep> *out,
                 std::string *error);
bool loadScript(const std::string &path, std::vector<ScriptStep> *out, std::string *error);

}  // namespace zelboard
