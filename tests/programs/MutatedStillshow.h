// stillshow of damaged JFIF files on two boards (shared memory, and the
// connection with --no-shm), many programs at once on each: which of them
// showed their file, were refused by the board (and whether djpeg decodes
// the file), could not load it, died or hung, and what the sanitizers
// said.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

struct MutatedRunOptions {
    std::string stillshow;  // the program
    int files = 300;
    uint64_t seed = 2025;
    int parallel = 6;          // programs at once on each board
    int settleMs = 30000;      // how long one program may take
    std::string keepDir;       // where the files of failures are copied, if set
};

struct MutatedRunFigures {
    int files = 0;
    int programs = 0;      // stillshow runs: each file on both boards
    int shown = 0;         // put, and the program took the answer
    int boardRefused = 0;  // of those: the board refused the put (a warning)
    int refusedDecodable = 0;  // of those: files that djpeg decodes
    int notLoaded = 0;     // the loader refused the file (an alert)
    int killed = 0;        // the program ended
    int hung = 0;          // it did none of these in time
    int sanitizerReports = 0;
    bool seedsShown = false;      // every seed file is shown on both boards
    bool boardsServing = false;   // both boards serve at the end
    std::vector<std::string> failures;  // one line each: file, recipe, why

        // "N files, K programs killed, S sanitizer reports" and the rest.
    std::string summary() const;
};

MutatedRunFigures showMutatedFiles(const MutatedRunOptions &options);

}  // namespace zeltest
