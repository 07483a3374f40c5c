// Carries out the control commands on the board: input settings through
// the model, fails and delays in the dispatcher's table.  Every accepted
// command is answered with what is now in force and goes to the request
// log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "status/ControlCommands.h"

namespace zelboard {

class RequestLog;

class BoardControl {
public:
    BoardControl(Board &board, RequestFaults &faults, RequestLog *log)
        : board_(board), faults_(faults), log_(log) {}

    // `answer` gets (true, what is now in force) or (false, why nothing
    // changed), at once or once a new source is open.
    using Answer = std::function<void(bool ok, const std::string &line)>;
    void run(const ControlCommand &command, Answer answer);
    // Parses the words and runs them.
    void run(const std::vector<std::string> &words, Answer answer);

    // Runs each step at its time from now; a step that fails is reported
    // on standard error.
    void schedule(std::vector<ScriptStep> steps, std::string scriptName);

    // The input's settings as one line.
    std::string inputInForce(uint32_t channel) const;

private:
    void accepted(const ControlCommand &command, const std::string &line);

    Board &board_;
    RequestFaults &faults_;
    RequestLog *log_;
};

}  // namespace zelboard
