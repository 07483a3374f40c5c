#include "handlers/RequestLog.h"

#include <cerrno>
#include <cstring>

namespace zelboard {

RequestLog *RequestLog::open(const std::string &path, std::string *error) {
    FILE *file = std::fopen(path.c_str(), "a");
    if (!file) {
        if (error) *error = "cannot open log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return new RequestLog(file);
}

RequestLog::~RequestLog() { std::fclose(file_); }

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
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace zelboard
