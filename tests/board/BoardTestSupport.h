// In-process board for tests: proxy services driven by the test (timers
// fire when the test says so), requests built byte by byte in either byte
// order, and an Xvfb as the board's upstream with a client connection of
// the test's own on it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestServers.h"
#include "core/Extension.h"
#include "handlers/VideoBoard.h"
#include "handlers/Wire.h"

namespace boardtest {

using namespace zelboard;

class FakeServices : public Services {
public:
    explicit FakeServices(std::string display) : display_(std::move(display)) {}

    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds period,
                     std::function<void()> callback) override;
    void cancelTimer(TimerId id) override { timers_.erase(id); }
    void watchFd(int fd, std::function<void()> onReadable) override { fds_[fd] = std::move(onReadable); }
    void unwatchFd(int fd) override { fds_.erase(fd); }
    const std::string &upstreamDisplay() const override { return display_; }
    uint8_t upstreamMajor(const std::string &) const override { return 0; }
    uint8_t upstreamFirstEvent(const std::string &) const override { return 0; }

    // Runs every timer once (as if one period had passed).
    void fireTimers();
    // Runs the callbacks of watched descriptors that are readable now.
    void pollFds();
    size_t timerCount() const { return timers_.size(); }

private:
    struct Timer {
        std::chrono::nanoseconds period;
        std::function<void()> callback;
    };
    std::string display_;
    TimerId next_ = 1;
    std::map<TimerId, Timer> timers_;
    std::map<int, std::function<void()>> fds_;
};

// A request of the board's extension in the given byte order.
class RequestBytes {
public:
    RequestBytes(bool bigEndian, uint8_t minor, uint32_t drawable = 0, uint32_t gc = 0,
                 uint8_t major = 140);
    RequestBytes &i16(int16_t v);
    RequestBytes &u32(uint32_t v);
    RequestBytes &bytes(const std::string &s);  // then padded to 4
    std::vector<uint8_t> finish();              // sets the length field

private:
    bool big_;
    std::vector<uint8_t> data_;
};

// Reads fields of a packet the board produced.
inline uint32_t u32At(const Packet &p, size_t at, bool big) {
    return WireReader(p, big).u32(at);
}
inline uint16_t u16At(const Packet &p, size_t at, bool big) {
    return WireReader(p, big).u16(at);
}

// An Xvfb, a board in front of it (in process), and a client connection.
class BoardHarness {
public:
    explicit BoardHarness(std::vector<std::string> options = {});
    ~BoardHarness();
    bool ok() const { return board_ != nullptr && client_ != nullptr; }
    std::string error;

    Display *client() { return client_; }
    FakeServices &services() { return *services_; }
    VideoBoard &board() { return *board_; }
    Board &model() { return board_->board(); }
    const std::string &nvramPath() const { return nvram_; }
    const std::string &upstreamDisplay() const { return xvfb_->display(); }

    // A mapped window of the client, drawn and synced.
    Window window(int w, int h, int x = 0, int y = 0);
    uint32_t gc() { return static_cast<uint32_t>(XGContextFromGC(DefaultGC(client_, 0))); }

    // Hands a request to the board as the proxy would and runs its work
    // after the client's earlier requests have reached the server.
    struct Outcome {
        Placeholder placeholder;
        std::vector<Packet> packets;
    };
    Outcome send(const std::vector<uint8_t> &bytes, bool bigEndian = false, uint32_t clientId = 1,
                 uint64_t sequence = 7);

    // 0x00RRGGBB pixels of a rectangle of the window, read on the client
    // connection.
    std::vector<uint32_t> pixels(Window w, int x, int y, int width, int height);

private:
    std::unique_ptr<zeltest::Xvfb> xvfb_;
    std::unique_ptr<FakeServices> services_;
    std::unique_ptr<VideoBoard> board_;
    Display *client_ = nullptr;
    std::string nvram_;
};

}  // namespace boardtest
