// --log FILE: one line per extension request.
//
//   <client> <sequence> <name> [<field>=<value> ...] raw=<hex bytes>
//   [error=<name>]
//
// and, for a request whose work found something worth saying later (data
// that decoded only in part), a second line without raw bytes:
//
//   <client> <sequence> <name> note="<text>"
//
// Each line is handed to the file as it is written so that a test may read
// the file while the board runs.  The board never waits for the file: it
// is opened and written non-blocking.  What a slow reader (a pipe, a FIFO)
// does not take stays in a buffer of kRequestLogBuffer bytes and goes out
// before the next line; a line that does not fit is dropped whole, and
// once there is room again a line "... N lines dropped" takes the place of
// those lost.  A FIFO that nobody reads is refused at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelboard {

constexpr size_t kRequestLogBuffer = 1u << 20;

class RequestLog {
public:
    // Null and *error set when the file cannot be opened.
    static RequestLog *open(const std::string &path, std::string *error);
    ~RequestLog();

    void write(uint32_t client, uint64_t sequence, const char *name, const std::string &fields,
               std::span<const uint8_t> raw, const char *errorName);

    // The later line about a request; `fields` as LogFields has them.
    void note(uint32_t client, uint64_t sequence, const char *name, const std::string &fields);

    // Lines lost since the last "lines dropped" line.
    uint64_t linesDropped() const { return dropped_; }

private:
    explicit RequestLog(int fd) : fd_(fd) {}
    void append(const std::string &line);
    void flush();

    int fd_;
    std::string pending_;  // written from pendingStart_ on
    size_t pendingStart_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace zelboard
