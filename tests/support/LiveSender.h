// A live stream for tests and benchmarks: an ffmpeg encoder fed raw
// pictures by a thread of this process at a steady rate, each picture
// telling its number as TestClips' pictures do (ten columns, white for a
// set bit, over mid grey), so that whoever shows the stream can be read
// and compared with what was sent when.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

class LiveSender {
public:
    using Clock = std::chrono::steady_clock;
    // `output`: ffmpeg's output options and address, after the H.264
    // encoder's, e.g. "-f mpegts udp://127.0.0.1:5000?pkt_size=1316".
    LiveSender(const std::string &output, int width = 320, int height = 240, int rate = 30);
    ~LiveSender();  // kill()
    LiveSender(const LiveSender &) = delete;
    LiveSender &operator=(const LiveSender &) = delete;

    bool ok() const { return pid_ > 0; }
    // Sends pictures (again) from number 0: starts ffmpeg and the feeding thread.
    bool start();
    // Ends ffmpeg at once (SIGKILL), as a sender that dies.
    void kill();
    pid_t pid() const { return pid_; }
    // The number of the newest picture handed to the encoder by `t`, -1
    // before the first.
    int64_t sentBy(Clock::time_point t) const;
    int rate() const { return rate_; }

private:
    void feed(int fd);
    std::string output_;
    int width_, height_, rate_;
    pid_t pid_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> sent_;  // when each number was written
};

// A port of 127.0.0.1 free just now, of a UDP (datagram) or TCP socket.
int freePort(bool datagram);

}  // namespace zeltest
