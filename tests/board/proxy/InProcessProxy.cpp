/*
 * Opens the proxy on the Xvfb's display and runs its reactor on a second thread; an early return
 * leaves ok_ false.
 */
#include "InProcessProxy.h"

#include <cstdio>

namespace proxytest {

InProcessProxy::InProcessProxy(bool noShm) {
    if (!xvfb_.ok())
        return;
    zelboard::ProxyOptions options;
    options.upstream = xvfb_.display();
    options.noShm = noShm;
    std::string error;
    if (!proxy_.open(options, &error)) {
        std::fprintf(stderr, "proxy: %s\n", error.c_str());
        return;
    }
    proxy_.serve(board);
    thread_ = std::thread([this] { reactor_.run(); });
    ok_ = true;
}

InProcessProxy::~InProcessProxy() {
    reactor_.quit();
    // No thread was started if the constructor returned early; otherwise the join keeps close()
    // from running beside the reactor.
    if (thread_.joinable())
        thread_.join();
    proxy_.close();
}

}  // namespace proxytest
