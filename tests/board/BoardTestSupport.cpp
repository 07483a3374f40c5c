/*
 * Runs a board inside the test process against a private Xvfb, with the test in charge of its
 * timers and descriptor callbacks. BoardHarness starts the server, gives the board a FakeServices
 * to register with, and opens a client connection of its own. A test builds a request with
 * RequestBytes, passes it to send() and gets back the placeholder and answer packets. Callbacks
 * run on the calling thread, and only inside the fire, poll and pump calls, so a wait for the
 * board has to go through pump().
 */
#include <gtest/gtest.h>

#include "BoardTestSupport.h"

#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include "core/Board.h"

namespace boardtest {

FakeServices::FakeServices(std::string display) : display_(std::move(display)) {
    if (Display *dpy = XOpenDisplay(display_.c_str())) {
        int major = 0, event = 0, error = 0;
        // If the display can't be opened or lacks the extension, both codes stay 0, which is also
        // what the lookups return for other names.
        if (XQueryExtension(dpy, "MIT-SHM", &major, &event, &error)) {
            shmMajor_ = static_cast<uint8_t>(major);
            shmEvent_ = static_cast<uint8_t>(event);
        }
        XCloseDisplay(dpy);
    }
}

Services::TimerId FakeServices::addTimer(std::chrono::nanoseconds first,
                                         std::chrono::nanoseconds period,
                                         std::function<void()> callback) {
    TimerId id = next_++;
    timers_[id] = Timer{first, period, std::move(callback)};
    return id;
}

size_t FakeServices::fireImmediate() {
    size_t ran = 0;
    // The entry is erased before its callback runs, and the scan restarts from the beginning,
    // because the callback may add or cancel timers and so invalidate the iterator. A callback
    // that keeps adding immediate timers keeps this loop going.
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.first.count() != 0 || it->second.period.count() != 0) {
            ++it;
            continue;
        }
        auto callback = std::move(it->second.callback);
        timers_.erase(it);
        callback();
        ++ran;
        it = timers_.begin();
    }
    return ran;
}

void FakeServices::fireTimers() {
    // Works from a snapshot of ids: timers added by a callback wait for the next call, and ones
    // cancelled meanwhile are skipped by the lookup.
    std::vector<TimerId> ids;
    for (auto &[id, t] : timers_) ids.push_back(id);
    for (TimerId id : ids) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        // Copied, since a callback that cancels its own timer would otherwise destroy the function
        // being run.
        auto callback = it->second.callback;
        if (it->second.period.count() == 0) timers_.erase(it);
        callback();
    }
}

void FakeServices::pollFds() {
    // Callbacks are collected first and run afterwards, because they may watch or unwatch
    // descriptors and change the maps being walked. A positive poll result also covers hangup and
    // error, so those wake the callback too.
    std::vector<std::function<void()>> ready;
    for (auto &[fd, cb] : writable_) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) > 0) ready.push_back(cb);
    }
    for (auto &[fd, cb] : fds_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) ready.push_back(cb);
    }
    for (auto &cb : ready) cb();
}

bool FakeServices::pump(const std::function<bool()> &done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::vector<pollfd> fds;
        for (auto &[fd, cb] : fds_) fds.push_back({fd, POLLIN, 0});
        for (auto &[fd, cb] : writable_) fds.push_back({fd, POLLOUT, 0});
        // With nothing watched, no callback could run here to change the outcome, so it returns at
        // once. Timers are not fired by this loop.
        if (fds.empty()) return done();
        // The 10 ms limit lets `done` and the deadline be checked again even when no descriptor
        // becomes ready.
        poll(fds.data(), fds.size(), 10);
        pollFds();
    }
    return true;
}

RequestBytes::RequestBytes(bool bigEndian, uint8_t minor, uint32_t drawable, uint32_t gc,
                           uint8_t major)
    : big_(bigEndian) {
    // The two zero bytes hold the place of the length until finish(); drawable and gc follow at
    // offsets 4 and 8, so arguments start at 12.
    data_ = {major, minor, 0, 0};
    u32(drawable);
    u32(gc);
}

RequestBytes &RequestBytes::i16(int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    if (big_) { data_.push_back(uint8_t(u >> 8)); data_.push_back(uint8_t(u)); }
    else { data_.push_back(uint8_t(u)); data_.push_back(uint8_t(u >> 8)); }
    return *this;
}

RequestBytes &RequestBytes::u32(uint32_t v) {
    // For 0x01020304, big-endian shifts of 24, 16, 8, 0 give 01 02 03 04; little-endian gives 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) data_.push_back(uint8_t(v >> (big_ ? 24 - 8 * i : 8 * i)));
    return *this;
}

// Writes no length of its own. Padding counts from the start of the request: 5 characters after
// the 12-byte header make 17 bytes, padded to 20.
RequestBytes &RequestBytes::bytes(const std::string &s) {
    data_.insert(data_.end(), s.begin(), s.end());
    while (data_.size() % 4) data_.push_back(0);
    return *this;
}

std::vector<uint8_t> RequestBytes::finish() {
    while (data_.size() % 4) data_.push_back(0);
    // The length counts 4-byte words, header included: 20 bytes give 5, stored as 00 05 big-endian
    // or 05 00 little-endian.
    uint16_t words = static_cast<uint16_t>(data_.size() / 4);
    data_[2] = big_ ? uint8_t(words >> 8) : uint8_t(words);
    data_[3] = big_ ? uint8_t(words) : uint8_t(words >> 8);
    return data_;
}

BoardHarness::BoardHarness(std::vector<std::string> options) {
    xvfb_ = std::make_unique<zeltest::Xvfb>("1024x768x24");
    if (!xvfb_->ok()) {
        error = "no Xvfb";
        return;
    }
    char dir[] = "/tmp/boardtest-XXXXXX";
    nvram_ = std::string(mkdtemp(dir)) + "/nvram.json";
    bool hasNvram = false;
    // A caller's own "--nvram" wins, but nvramPath() still returns the temporary path made here.
    for (auto &o : options) hasNvram |= o == "--nvram";
    if (!hasNvram) {
        options.push_back("--nvram");
        options.push_back(nvram_);
    }
    services_ = std::make_unique<FakeServices>(xvfb_->display());
    // The display number comes from the process id, so that test processes running together rarely
    // share one: pid 91234 gives 900 + 1234 = 2134.
    std::unique_ptr<ExtensionHandler> handler =
        createBoard(*services_, options, ":" + std::to_string(900 + getpid() % 90000), &error);
    // A null handler stays null through the cast, so ok() reports the failure.
    board_.reset(static_cast<VideoBoard *>(handler.release()));
    client_ = XOpenDisplay(xvfb_->display().c_str());
}

BoardHarness::~BoardHarness() {
    // The board goes first, while the services it refers to and the server still exist; the
    // remaining members are then destroyed in reverse order of declaration, Xvfb last.
    board_.reset();
    if (client_) XCloseDisplay(client_);
}

Window BoardHarness::window(int w, int h, int x, int y) {
    Window win = XCreateSimpleWindow(client_, DefaultRootWindow(client_), x, y,
                                     static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0,
                                     0x202020);
    XMapWindow(client_, win);
    // The board talks to the server on another connection, so the window must exist there before a
    // request names it.
    XSync(client_, False);
    return win;
}

BoardHarness::Outcome BoardHarness::send(const std::vector<uint8_t> &bytes, bool bigEndian,
                                         uint32_t clientId, uint64_t sequence) {
    ClientInfo info;
    info.id = clientId;
    info.bigEndian = bigEndian;
    // Opcode and minor are read straight from the bytes, so at least two are required.
    Request request{info, sequence, bytes[0], bytes[1], bytes};
    Action action = board_->handle(request);
    Outcome out{action.placeholder, {}};
    // The proxy's GetInputFocus: the client's earlier requests are done.
    XSync(client_, False);
    if (action.work) {
        // Shared with the answer, which may come after a failed wait.
        auto answer = std::make_shared<std::optional<std::vector<Packet>>>();
        action.work([answer](std::vector<Packet> packets) { *answer = std::move(packets); });
        if (!services_->pump([&] { return answer->has_value(); }))
            ADD_FAILURE() << "the board did not answer the request";
        else
            out.packets = std::move(**answer);
    }
    // Waits even when there was no work, so that a following pixels() sees what the board drew.
    settle();
    return out;
}

void BoardHarness::settle() {
    Upstream *upstream = model().upstream();
    if (!upstream || !upstream->alive()) return;
    // Shared with the callback, which may still run after the wait has timed out.
    auto reached = std::make_shared<bool>(false);
    upstream->fence([reached](bool) { *reached = true; });
    if (!services_->pump([&] { return *reached; }))
        ADD_FAILURE() << "the upstream server did not answer";
}

// Does not move the fake clock; a test that needs now() to change calls advance() itself.
void BoardHarness::tick() {
    services_->fireTimers();
    // The frames of the tick are painted in steps, each a timer of its own.
    services_->fireImmediate();
    settle();
}

std::vector<uint32_t> BoardHarness::pixels(Window w, int x, int y, int width, int height) {
    XImage *image = XGetImage(client_, w, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    // An empty result means the read failed. Otherwise pixels are stored row by row: in a width of
    // 100, column 5 of row 2 is at index 205.
    if (!image) return out;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            out.push_back(static_cast<uint32_t>(XGetPixel(image, col, row)) & 0xffffff);
    XDestroyImage(image);
    return out;
}

}  // namespace boardtest
