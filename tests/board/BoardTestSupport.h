// In-process board for tests: proxy services driven by the test (timers
// fire when the test says so), requests built byte by byte in either byte
// order, and an Xvfb as the board's upstream with a client connection of
// the test's own on it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "TestServers.h"
#include "core/Extension.h"
#include "core/Task.h"
#include "handlers/VideoBoard.h"
#include "wire/Bytes.h"

namespace boardtest {

using namespace zelboard;

class FakeServices : public Services {
public:
    // Learns the upstream's MIT-SHM codes, as the proxy does.
    explicit FakeServices(std::string display);

    TimerId addTimer(std::chrono::nanoseconds, std::chrono::nanoseconds period,
                     std::function<void()> callback) override;
    void cancelTimer(TimerId id) override { timers_.erase(id); }
    void watchFd(int fd, std::function<void()> onReadable) override { fds_[fd] = std::move(onReadable); }
    void unwatchFd(int fd) override {
        fds_.erase(fd);
        writable_.erase(fd);
    }
    void watchWritable(int fd, std::function<void()> onWritable) override {
        if (onWritable) writable_[fd] = std::move(onWritable);
        else writable_.erase(fd);
    }
    const std::string &upstreamDisplay() const override { return display_; }
    uint8_t upstreamMajor(const std::string &name) const override {
        return name == "MIT-SHM" ? shmMajor_ : 0;
    }
    uint8_t upstreamFirstEvent(const std::string &name) const override {
        return name == "MIT-SHM" ? shmEvent_ : 0;
    }
    // The stream the board gets for any client, when the test gives one.
    RequestChannel *clientStream = nullptr;
    RequestChannel *clientChannel(uint32_t) override { return clientStream; }
    // The board's clocks read a time the test moves on.
    Clock::time_point now() const override { return start_ + advanced_; }
    void advance(std::chrono::nanoseconds by) { advanced_ += by; }

    // Runs every timer once (as if one period had passed).
    void fireTimers();
    // Runs the timers due at once (no delay, no period), and those they
    // add, until there are none; how many ran.
    size_t fireImmediate();
    // Runs the callbacks of watched descriptors that are ready now.
    void pollFds();
    // Runs them as they become ready until `done`; false at the deadline.
    bool pump(const std::function<bool()> &done, int timeoutMs = 10000);
    size_t timerCount() const { return timers_.size(); }

private:
    struct Timer {
        std::chrono::nanoseconds first, period;
        std::function<void()> callback;
    };
    std::string display_;
    TimerId next_ = 1;
    std::map<TimerId, Timer> timers_;
    std::map<int, std::function<void()>> fds_, writable_;
    uint8_t shmMajor_ = 0, shmEvent_ = 0;
    Clock::time_point start_ = Clock::now();
    std::chrono::nanoseconds advanced_{0};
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
    return zelboard::wire::Reader(p, big).u32(at);
}
inline uint16_t u16At(const Packet &p, size_t at, bool big) {
    return zelboard::wire::Reader(p, big).u16(at);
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
    // Waits until the server has carried out what the board sent it.
    void settle();
    // One tick of every clock, and the server through with its frames.
    void tick();
    // Runs a task of the board to its end.
    template <typename T>
    T await(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        launch<T>(std::move(task), [result](T v) { *result = std::move(v); });
        services_->pump([&result] { return result->has_value(); });
        return *result ? std::move(**result) : T{};
    }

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
