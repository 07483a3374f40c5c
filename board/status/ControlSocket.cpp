#include "status/ControlSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelboard {
namespace {

std::string displayNumber(const std::string &display) {
    size_t colon = display.rfind(':');
    std::string rest = colon == std::string::npos ? display : display.substr(colon + 1);
    size_t dot = rest.find('.');
    if (dot != std::string::npos) rest = rest.substr(0, dot);
    return rest.empty() ? "0" : rest;
}

// The directory must be ours and closed to others; it is created so.
bool privateDirectory(const std::string &dir, std::string *error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        *error = dir + " is not a private directory of this user";
        return false;
    }
    return true;
}

bool fillAddress(const std::string &path, sockaddr_un *addr, std::string *error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        *error = "control socket path too long: " + path;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string controlSocketPath(const std::string &display) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime && *runtime == '/'
                          ? std::string(runtime) + "/zelboard"
                          : "/tmp/zelboard-" + std::to_string(getuid());
    return dir + "/" + displayNumber(display) + ".sock";
}

std::unique_ptr<ControlSocket> ControlSocket::listen(Services &services, const std::string &path,
                                                     std::function<nlohmann::json()> status,
                                                     std::string *error) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!privateDirectory(dir, error)) return nullptr;
    sockaddr_un addr;
    if (!fillAddress(path, &addr, error)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // A socket left by a board that died is replaced; a live one is not.
    if (access(path.c_str(), F_OK) == 0) {
        std::string ignored, text;
        if (readStatus(path, &text, &ignored)) {
            *error = "another board answers on " + path;
            close(fd);
            return nullptr;
        }
        unlink(path.c_str());
    }
    mode_t old = umask(0177);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    chmod(path.c_str(), 0600);
    return std::unique_ptr<ControlSocket>(new ControlSocket(services, fd, path, std::move(status)));
}

ControlSocket::ControlSocket(Services &services, int fd, std::string path,
                             std::function<nlohmann::json()> status)
    : services_(services), fd_(fd), path_(std::move(path)), status_(std::move(status)) {
    services_.watchFd(fd_, [this] { answer(); });
}

ControlSocket::~ControlSocket() {
    services_.unwatchFd(fd_);
    close(fd_);
    unlink(path_.c_str());
}

// Each reader gets the document in one non-blocking send and is closed at
// once.  The socket's send buffer is made large enough for the whole
// document first; what is sent stays queued for the reader after the close,
// so a reader that never reads costs the board nothing.  Should the
// document still not fit, the reader gets what fitted and then the end of
// the stream: its JSON does not parse, and it may ask again.
void ControlSocket::answer() {
    for (;;) {
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        // Text from clients (parameter strings) need not be UTF-8; each
        // byte that does not fit shows as U+FFFD instead of failing the dump.
        std::string text =
            status_().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        int room = static_cast<int>(std::min<size_t>(text.size() * 2 + 65536, 64u << 20));
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = send(client, text.data() + done, text.size() - done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(client);
    }
}

bool readStatus(const std::string &path, std::string *json, std::string *error) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr, error)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "no board answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    json->clear();
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            *error = "the board did not answer on " + path;
            close(fd);
            return false;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        json->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return !json->empty();
}

}  // namespace zelboard
