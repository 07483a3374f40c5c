// The proxy run inside the test process, in front of its own Xvfb, with
// a scripted board: each test says how the board answers its requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "RawClient.h"
#include "TestServers.h"
#include "proxy/Proxy.h"
#include "proxy/Reactor.h"

namespace proxytest {

class ScriptedBoard : public zelboard::ExtensionHandler {
public:
    std::function<zelboard::Action(const zelboard::Request &)> onRequest;
    std::atomic<int> clientsGone{0};

    // Core requests seen as they pass: ChangeProperty, whose value a test
    // reads back byte for byte.
    std::function<Hold(const zelboard::Request &)> onCore;

    zelboard::Action handle(const zelboard::Request &r) override {
        return onRequest ? onRequest(r) : zelboard::Action{};
    }
    std::vector<uint8_t> observedCoreRequests() const override { return {18}; }
    Hold observeCore(const zelboard::Request &r) override { return onCore ? onCore(r) : Hold{}; }
    void clientGone(uint32_t) override { ++clientsGone; }
};

class InProcessProxy {
public:
    explicit InProcessProxy(bool noShm = false);
    ~InProcessProxy();
    bool ok() const { return ok_; }
    std::string display() const { return proxy_.displayName(); }
    const std::string &upstream() const { return xvfb_.display(); }
    uint8_t boardMajor() const { return proxy_.boardMajor(); }
    // The proxy's services, for a board that uses them (on the proxy's
    // thread only).
    zelboard::Services &services() { return proxy_; }
    ScriptedBoard board;

private:
    zeltest::Xvfb xvfb_;
    zelboard::Reactor reactor_;
    zelboard::Proxy proxy_{reactor_};
    std::thread thread_;
    bool ok_ = false;
};

}  // namespace proxytest
