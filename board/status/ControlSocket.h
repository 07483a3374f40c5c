// The board's control socket: a Unix socket in a directory only the user
// can enter (mode 0700, the socket 0600), which admits only the board's
// own user and root.  A client that connects from an unnamed socket gets
// the board's status as one JSON document and is closed.  A client whose
// socket has a name (an autobound one) sends one command, a JSON array of
// its words and a newline, and gets one line back: "ok WHAT-IS-IN-FORCE"
// or "error WHY".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <map>
#include <string>
#include <vector>

#include "core/Extension.h"

namespace zelboard {

// $XDG_RUNTIME_DIR/zelboard/<N>.sock, else /tmp/zelboard-<uid>/<N>.sock,
// where N is the display number of `display` (":5", "host:5.0", "5").
std::string controlSocketPath(const std::string &display);

class ControlSocket {
public:
    // Carries out a command's words; calls `answer` once, at once or later.
    using Answer = std::function<void(bool ok, const std::string &line)>;
    using Control = std::function<void(std::vector<std::string> words, Answer answer)>;

    static std::unique_ptr<ControlSocket> listen(Services &services, const std::string &path,
                                                 std::function<nlohmann::json()> status,
                                                 Control control, std::string *error);
    ~ControlSocket();

private:
    ControlSocket(Services &services, int fd, std::string path,
                  std::function<nlohmann::json()> status, Control control);
    void accept();
    void sendStatus(int client);
    // A command connection: what it has sent so far.
    struct Pending {
        int fd = -1;
        std::string text;
        Services::TimerId timer = 0;
        bool answering = false;
    };
    void readCommand(const std::shared_ptr<Pending> &pending);
    void finish(const std::shared_ptr<Pending> &pending, const std::string &line);
    Services &services_;
    int fd_;
    std::string path_;
    std::function<nlohmann::json()> status_;
    Control control_;
    std::map<int, std::shared_ptr<Pending>> pending_;
};

// Connects to the socket, reads the document; false and *error when the
// board does not answer.
bool readStatus(const std::string &path, std::string *json, std::string *error);

// Sends a command's words; true with *line what is now in force, false
// with *line why the board refused it (or did not answer).
bool sendControl(const std::string &path, const std::vector<std::string> &words,
                 std::string *line);

}  // namespace zelboard
