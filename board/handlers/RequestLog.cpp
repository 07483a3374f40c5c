#include "handlers/RequestLog.h"

#include "model/WrittenFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelboard {

RequestLog *RequestLog::open(const std::string &path, std::string *error) {
    std::string why;
    int fd = openWrittenFile(path, WriteMode::Append, &why);
    if (fd < 0) {
        if (error) *error = "cannot open log " + path + ": " + why;
        return nullptr;
    }
    return new RequestLog(fd);
}

RequestLog::~RequestLog() {
    flush();
    close(fd_);
}

void RequestLog::write(uint32_t client, uint64_t sequence, const char *name,
                       const std::string &fields, std::span<const uint8_t> raw,
                       const char *errorName) {
    std::string line = std::to_string(client) + " " + std::to_string(sequence) + " " + name;
    if (!fields.empty()) line += " " + fields;
    line += " raw=";
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : raw) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    if (errorName) line += std::string(" error=") + errorName;
    line += '\n';
    append(line);
}

void RequestLog::note(uint32_t client, uint64_t sequence, const char *name,
                      const std::string &fields) {
    append(std::to_string(client) + " " + std::to_string(sequence) + " " + name + " " + fields +
           "\n");
}

void RequestLog::append(const std::string &line) {
    flush();
    size_t held = pending_.size() - pendingStart_;
    if (dropped_ > 0) {
        std::string notice = "... " + std::to_string(dropped_) + " lines dropped\n";
        if (held + notice.size() + line.size() > kRequestLogBuffer) {
            ++dropped_;
            return;
        }
        pending_ += notice;
        dropped_ = 0;
    } else if (held + line.size() > kRequestLogBuffer) {
        ++dropped_;
        return;
    }
    pending_ += line;
    flush();
}

// Writes what the file takes now; the rest waits for the next line.
void RequestLog::flush() {
    while (pendingStart_ < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + pendingStart_, pending_.size() - pendingStart_);
        if (n < 0 && errno == EINTR) continue;
        // Would block, or the reader went away (EPIPE; a new reader of a
        // FIFO gets the lines from here on): keep them for later.
        if (n <= 0) break;
        pendingStart_ += static_cast<size_t>(n);
    }
    if (pendingStart_ == pending_.size()) {
        pending_.clear();
        pendingStart_ = 0;
    } else if (pendingStart_ > kRequestLogBuffer / 2) {
        pending_.erase(0, pendingStart_);
        pendingStart_ = 0;
    }
}

}  // namespace zelboard
