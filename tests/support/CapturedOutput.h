// What a piece of code prints on standard output, read back through a
// temporary file that stands in for descriptor 1 while it runs.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace zeltest {

inline std::string capturedStdout(const std::function<void()> &body) {
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(file);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    std::fclose(file);
    return text;
}

}  // namespace zeltest
