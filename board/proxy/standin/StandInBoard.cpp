// A board that answers nothing: every request of its extension becomes a
// NoOperation upstream.  Linked only while the real board library is not
// part of the tree, so that the proxy can be built and tested on its own.
#include "core/Board.h"

#include <cstdio>

namespace zelboard {

namespace {

class StandInBoard : public ExtensionHandler {
public:
    Action handle(const Request &) override { return {}; }
    void clientGone(uint32_t) override {}
};

}  // namespace

bool isBoardOption(const std::string &, bool *takesArgument) {
    *takesArgument = false;
    return false;
}

std::unique_ptr<ExtensionHandler> createBoard(Services &, const std::vector<std::string> &,
                                              const std::string &, std::string *) {
    return std::make_unique<StandInBoard>();
}

std::string boardOptionsHelp() { return ""; }

int runStatusCommand(const std::string &) {
    std::fprintf(stderr, "zelboard: this build has no board (status unavailable)\n");
    return 1;
}

}  // namespace zelboard
