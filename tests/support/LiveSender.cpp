/*
 * Pipes numbered grey pictures into an ffmpeg child and notes when each one went in. start() ends
 * any earlier run, forks the encoder and gives the pipe's write end to a thread in feed(), which
 * closes it. sentBy() turns a moment into a picture number from those times, guarded by mutex_.
 * pid_ and thread_ have no lock, so start() and kill() must not overlap.
 */
#include "LiveSender.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace zeltest {

LiveSender::LiveSender(const std::string &output, int width, int height, int rate)
    : output_(output), width_(width), height_(height), rate_(rate) {
    start();
}

LiveSender::~LiveSender() { kill(); }

bool LiveSender::start() {
    kill();
    // Ignored process-wide, so that writing to a dead encoder fails in feed() instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::ostringstream command;
    // The shell's exec makes pid_ ffmpeg itself, so SIGKILL reaches the encoder.
    command << "exec ffmpeg -nostats -v error -f rawvideo -pix_fmt gray -s " << width_ << "x"
            << height_ << " -r " << rate_
            << " -i pipe:0 -c:v libx264 -preset ultrafast -tune zerolatency -g " << rate_ / 3
            << " -threads 1 -pix_fmt yuv420p " << output_;
    const std::string script = command.str();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    if (pid_ < 0) {
        close(fds[1]);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }
    stopping_ = false;
    thread_ = std::thread([this, fd = fds[1]] { feed(fd); });
    return true;
}

// The child must die before the join: feed() may be blocked writing to a full pipe, and losing the
// last read end frees it.
void LiveSender::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void LiveSender::feed(int fd) {
    std::vector<uint8_t> picture(static_cast<size_t>(width_) * height_);
    const int column = width_ / 10;
    const Clock::time_point start = Clock::now();
    for (int64_t n = 0; !stopping_; ++n) {
        // Each deadline counts from start, so delays do not add up: at rate 30, picture 3 is due
        // after 100000000 ns.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1000000000 / rate_));
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                picture[size_t(y) * width_ + x] =
                    y >= height_ / 2 ? 128 : ((n >> std::min(9, x / column)) & 1) ? 235 : 16;
        size_t done = 0;
        while (done < picture.size()) {
            ssize_t w = write(fd, picture.data() + done, picture.size() - done);
            if (w <= 0) {
                close(fd);
                return;
            }
            done += static_cast<size_t>(w);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Clock::now());
    }
    close(fd);
}

int64_t LiveSender::sentBy(Clock::time_point t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Three times at or before t give 3 - 1 = 2; none gives -1.
    return std::upper_bound(sent_.begin(), sent_.end(), t) - sent_.begin() - 1;
}

int freePort(bool datagram) {
    int s = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    // The zeroed sin_port lets the kernel pick a port, which getsockname reads back; -1 stays if
    // either call fails.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace zeltest
