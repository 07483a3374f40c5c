// Drives the request decoder with arbitrary bytes: every handler's
// decoding, length checks and error paths, in both byte orders, and the
// model behind them on a board without an upstream server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdlib.h>
#include <string>
#include <vector>

#include "handlers/Dispatcher.h"
#include "handlers/VideoBoard.h"
#include "model/Board.h"

namespace {

using namespace zelboard;

struct NullServices : Services {
    std::string display = ":0";
    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds, std::function<void()>) override { return 1; }
    void cancelTimer(TimerId) override {}
    void watchFd(int, std::function<void()>) override {}
    void unwatchFd(int) override {}
    const std::string &upstreamDisplay() const override { return display; }
    uint8_t upstreamMajor(const std::string &) const override { return 0; }
    uint8_t upstreamFirstEvent(const std::string &) const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static NullServices services;
    static char dir[] = "/tmp/board-fuzz-XXXXXX";
    static std::unique_ptr<Board> board =
        Board::createDetached(services, BoardDescription::builtIn(), std::string(mkdtemp(dir)) + "/nvram.json");
    static std::unique_ptr<Dispatcher> dispatcher = [] {
        auto d = std::make_unique<Dispatcher>(*board);
        registerAllRequests(*d, *board);
        return d;
    }();
    if (size < 5) return 0;
    ClientInfo client;
    client.bigEndian = data[0] & 1;
    // The proxy hands over whole requests of a multiple of 4 bytes, at
    // least the 4-byte header.
    std::vector<uint8_t> bytes(data + 1, data + 1 + ((size - 1) & ~size_t(3)));
    if (bytes.size() < 4) return 0;
    Request request{client, 1, bytes[0], bytes[1], bytes};
    Action action = dispatcher->dispatch(request);
    // Without an upstream every drawable passes, so the work runs as far
    // as the model goes; replies and errors must be whole packets.
    if (action.work)
        action.work([](std::vector<Packet> packets) {
            for (const Packet &p : packets)
                if (p.size() < 32 || p.size() % 4) __builtin_trap();
        });
    return 0;
}
