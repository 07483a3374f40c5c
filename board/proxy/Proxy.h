// The display the board serves: its listening sockets, one Connection per
// client, and the services the board uses (timers, descriptor watches,
// upstream extension codes).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "ProxyConfig.h"
#include "Reactor.h"
#include "Sockets.h"
#include "UpstreamInfo.h"
#include "Xauthority.h"
#include "core/Extension.h"

namespace zelboard {

struct ProxyOptions {
    std::string upstream;     // display name of the upstream server
    int displayNumber = -1;   // -1: the first free one from kFirstDisplay up
    bool tcp = false;         // also listen on TCP port 6000+N
    std::string tcpAddress;   // ... at this address (default: loopback only)
    // The authorization file the board was started with: its cookies for
    // the board's display admit clients, with `boardCookie` (when set).
    std::vector<XauthEntry> clientAuthorities;
    std::string boardCookie;
    bool noShm = false;       // do not offer "ZEL-SHM"
};

class Proxy : public Services {
public:
    static constexpr int kFirstDisplay = 5;

    explicit Proxy(Reactor &reactor);
    ~Proxy() override;

    // Learns the upstream's extensions and claims the display.  Clients
    // are not accepted before serve().
    bool open(const ProxyOptions &options, std::string *error);
    // Starts accepting clients; their board requests go to `handler`.
    void serve(ExtensionHandler &handler);
    // Closes every client and the display's sockets.
    void close();

    std::string displayName() const { return ":" + std::to_string(claim_.number); }
    uint8_t boardMajor() const { return config_.boardMajor; }
    size_t clientCount() const { return connections_.size(); }

    // Called once when the upstream server's connection ends.
    std::function<void()> onUpstreamGone;
    // The upstream is known to be gone (its process ended).
    void upstreamEnded();

    // Services.
    TimerId addTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                     std::function<void()> callback) override;
    void cancelTimer(TimerId id) override;
    void watchFd(int fd, std::function<void()> onReadable) override;
    void unwatchFd(int fd) override;
    void watchWritable(int fd, std::function<void()> onWritable) override;
    RequestChannel *grabbingClientChannel(uint32_t clientId) override;
    RequestChannel *clientChannel(uint32_t clientId) override;
    const std::string &upstreamDisplay() const override { return upstreamName_; }
    uint8_t upstreamMajor(const std::string &extension) const override;
    uint8_t upstreamFirstEvent(const std::string &extension) const override;

private:
    void listen(int listenFd, bool local);
    void accept(int listenFd, bool local);

    Reactor &reactor_;
    std::string upstreamName_;
    std::unique_ptr<UpstreamInfo> upstream_;
    ProxyConfig config_;
    DisplayClaim claim_;
    ExtensionHandler *handler_ = nullptr;
    std::map<Connection *, std::unique_ptr<Connection>> connections_;
    // Descriptors the board watches: what to call when readable, and when
    // writable while that is wanted.
    struct Watched {
        std::function<void()> onReadable, onWritable;
        bool writeOnly = false;  // added by watchWritable alone
    };
    std::map<int, std::shared_ptr<Watched>> watchedFds_;
    Connection *grabbing_ = nullptr;  // the client that holds a server grab
    uint32_t nextClientId_ = 1;
    bool upstreamGone_ = false;
};

}  // namespace zelboard
