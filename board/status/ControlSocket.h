// The board's control socket: a Unix socket in a directory only the user
// can enter (mode 0700, the socket 0600).  Every connection gets the
// board's status as one JSON document and is closed.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/Extension.h"

namespace zelboard {

// $XDG_RUNTIME_DIR/zelboard/<N>.sock, else /tmp/zelboard-<uid>/<N>.sock,
// where N is the display number of `display` (":5", "host:5.0", "5").
std::string controlSocketPath(const std::string &display);

class ControlSocket {
public:
    static std::unique_ptr<ControlSocket> listen(Services &services, const std::string &path,
                                                 std::function<nlohmann::json()> status,
                                                 std::string *error);
    ~ControlSocket();

private:
    ControlSocket(Services &services, int fd, std::string path,
                  std::function<nlohmann::json()> status);
    void answer();
    Services &services_;
    int fd_;
    std::string path_;
    std::function<nlohmann::json()> status_;
};

// Connects to the socket, reads the document; false and *error when the
// board does not answer.
bool readStatus(const std::string &path, std::string *json, std::string *error);

}  // namespace zelboard
