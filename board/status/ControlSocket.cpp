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

// Reads until the other end closes; false when nothing came for
// `timeoutMs`.
bool readToEnd(int fd, int timeoutMs, std::string *text) {
    text->clear();
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text->append(buffer, static_cast<size_t>(n));
    }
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
                                                     Control control, std::string *error) {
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
    return std::unique_ptr<ControlSocket>(new ControlSocket(services, fd, path, std::move(status), std::move(control)));
}

ControlSocket::ControlSocket(Services &services, int fd, std::string path,
                             std::function<nlohmann::json()> status, Control control)
    : services_(services), fd_(fd), path_(std::move(path)), status_(std::move(status)),
      control_(std::move(control)) {
    services_.watchFd(fd_, [this] { accept(); });
}

ControlSocket::~ControlSocket() {
    for (auto &[fd, pending] : pending_) {
        services_.unwatchFd(fd);
        services_.cancelTimer(pending->timer);
        close(fd);
        pending->fd = -1;  // an answer still to come goes nowhere
    }
    services_.unwatchFd(fd_);
    close(fd_);
    unlink(path_.c_str());
}

void ControlSocket::accept() {
    for (;;) {
        sockaddr_un peer{};
        socklen_t peerLength = sizeof peer;
        int client = accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        const bool command = peerLength > sizeof(sa_family_t);
        ucred cred{};
        socklen_t credLength = sizeof cred;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            // The socket's mode keeps others out already; this says so.
            std::string line = "error only the board's own user or root may use its socket\n";
            send(client, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(client);
            continue;
        }
        if (!command) {
            sendStatus(client);
            continue;
        }
        auto pending = std::make_shared<Pending>();
        pending->fd = client;
        pending_[client] = pending;
        // A client that never finishes its command is dropped.
        pending->timer = services_.addTimer(std::chrono::seconds(5), std::chrono::nanoseconds(0),
                                            [this, pending] {
                                                pending->timer = 0;
                                                if (!pending->answering)
                                                    finish(pending, "error the command did not come");
                                            });
        services_.watchFd(client, [this, pending] { readCommand(pending); });
    }
}

void ControlSocket::readCommand(const std::shared_ptr<Pending> &pending) {
    constexpr size_t kLongest = 65536;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pending->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) pending->text.append(buffer, static_cast<size_t>(n));
        if (pending->text.size() > kLongest) {
            finish(pending, "error the command is too long");
            return;
        }
        const size_t newline = pending->text.find('\n');
        if (newline == std::string::npos && n > 0) continue;
        // A whole line, or the end of what the client sends.
        services_.unwatchFd(pending->fd);
        nlohmann::json words =
            nlohmann::json::parse(pending->text.substr(0, newline), nullptr, false);
        std::vector<std::string> list;
        bool wellFormed = words.is_array();
        for (const auto &w : words.is_array() ? words : nlohmann::json::array()) {
            if (!w.is_string()) wellFormed = false;
            else list.push_back(w.get<std::string>());
        }
        if (!wellFormed) {
            finish(pending, "error a malformed command");
            return;
        }
        pending->answering = true;
        std::weak_ptr<Pending> weak = pending;
        control_(std::move(list), [this, weak](bool ok, const std::string &line) {
            if (auto p = weak.lock(); p && p->fd >= 0)
                finish(p, (ok ? "ok " : "error ") + line);
        });
        return;
    }
}

void ControlSocket::finish(const std::shared_ptr<Pending> &pending, const std::string &line) {
    if (pending->fd < 0) return;
    std::string text = line + "\n";
    send(pending->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (pending->timer) services_.cancelTimer(pending->timer);
    services_.unwatchFd(pending->fd);
    close(pending->fd);
    pending_.erase(pending->fd);
    pending->fd = -1;
}

// Each reader gets the document in one non-blocking send and is closed at
// once.  The socket's send buffer is made large enough for the whole
// document first; what is sent stays queued for the reader after the close,
// so a reader that never reads costs the board nothing.  Should the
// document still not fit, the reader gets what fitted and then the end of
// the stream: its JSON does not parse, and it may ask again.
void ControlSocket::sendStatus(int client) {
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

bool readStatus(const std::string &path, std::string *json, std::string *error) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr, error)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "no board answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    bool answered = readToEnd(fd, 5000, json);
    close(fd);
    if (!answered) *error = "the board did not answer on " + path;
    return answered && !json->empty();
}

bool sendControl(const std::string &path, const std::vector<std::string> &words,
                 std::string *line) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr, line)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A name of its own (autobound) tells the board that a command comes.
    sa_family_t family = AF_UNIX;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&family), sizeof family) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *line = "no board answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    std::string text = nlohmann::json(words).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string answer;
    // A new source is opened before the answer comes: that may take a while.
    bool answered = readToEnd(fd, 30000, &answer);
    close(fd);
    if (!answered) {
        *line = "the board did not answer on " + path;
        return false;
    }
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.rfind("ok ", 0) == 0) {
        *line = answer.substr(3);
        return true;
    }
    *line = answer.rfind("error ", 0) == 0 ? answer.substr(6)
                                           : "the board gave no answer on " + path;
    return false;
}

}  // namespace zelboard
