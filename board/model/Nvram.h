// The board's non-volatile memory: two user sets and the factory set of
// colour values, kept in a JSON file.  Every change is written to a
// temporary file in the same directory, flushed to disk and renamed over
// the old one, so the file is always either the old or the new state.
#pragma once

#include <string>

#include "model/ColourValues.h"

namespace zelboard {

enum NvramSelector : int { kUser0 = 0, kUser1 = 1, kFactory = 2 };

class Nvram {
public:
    // The default path: $XDG_STATE_HOME/zelboard/nvram.json, else
    // ~/.local/state/zelboard/nvram.json.
    static std::string defaultPath();

    // Reads `path`; a missing file gives factory values everywhere.  A
    // file that cannot be parsed is left alone (and reported through
    // *warning); the board starts from factory values and overwrites it
    // only at the next save.
    explicit Nvram(std::string path, std::string *warning = nullptr);

    const ColourValues &set(int selector) const { return sets_[selector]; }
    // Stores a user set and writes the file; false and *error when the
    // file could not be written, and the set is left as the file has it.
    bool store(int selector, const ColourValues &values, std::string *error);
    const std::string &path() const { return path_; }
    int writes() const { return writes_; }

    static ColourValues factoryValues() { return ColourValues{}; }

private:
    bool write(const ColourValues (&sets)[3], std::string *error);
    std::string path_;
    ColourValues sets_[3];
    int writes_ = 0;
};

// Writes `contents` to `path` atomically (temporary file, fsync, rename,
// fsync of the directory), creating missing directories with mode 0700.
// The temporary file is a new one with a name of its own; a directory
// that others may write (without the sticky bit) is refused.
bool writeFileAtomically(const std::string &path, const std::string &contents, std::string *error);

}  // namespace zelboard
