// --log FILE: one line per extension request.
//
//   <client> <sequence> <name> [<field>=<value> ...] raw=<hex bytes>
//   [error=<name>]
//
// Lines are flushed as they are written so that a test may read the file
// while the board runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zelboard {

class RequestLog {
public:
    // Null and *error set when the file cannot be opened.
    static RequestLog *open(const std::string &path, std::string *error);
    ~RequestLog();

    void write(uint32_t client, uint64_t sequence, const char *name, const std::string &fields,
               std::span<const uint8_t> raw, const char *errorName);

private:
    explicit RequestLog(FILE *file) : file_(file) {}
    FILE *file_;
};

}  // namespace zelboard
