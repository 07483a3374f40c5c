// Opens a file the board writes (its video output, its request log) as a
// careful daemon does in a directory others may write to: a symbolic link
// is never followed, a file that is created is created by this open and
// no other (O_EXCL), and only a regular file, a FIFO or a character
// device (a terminal, /dev/null) is taken.  Non-blocking, so that a FIFO without a reader fails at once.
#pragma once

#include <string>

namespace zelboard {

enum class WriteMode { Truncate, Append };

// The descriptor (close-on-exec, non-blocking), or -1 with *why set to
// the reason, in words meant to follow "cannot open ... FILE: ".
int openWrittenFile(const std::string &path, WriteMode mode, std::string *why);

}  // namespace zelboard
