#include "model/WrittenFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelboard {
namespace {

constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

std::string reasonOf(int err, const std::string &path) {
    struct stat st;
    if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "it is a symbolic link (the board does not follow links to files it writes)";
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return "no reader on the FIFO";
    return std::strerror(err);
}

}  // namespace

int openWrittenFile(const std::string &path, WriteMode mode, std::string *why) {
    const int flags = kFlags | (mode == WriteMode::Append ? O_APPEND : 0);
    int fd = -1;
    // An existing file is opened as it is; a missing one is created by
    // this open alone.  Between the two another may appear: once more.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *why = reasonOf(errno, path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Character devices are terminals and the like of /dev/null.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        *why = "not a regular file, a FIFO or a terminal";
        ::close(fd);
        return -1;
    }
    // Truncated only now that it is known to be a file of the board's to
    // write, never what a name pointed at.
    if (mode == WriteMode::Truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zelboard
