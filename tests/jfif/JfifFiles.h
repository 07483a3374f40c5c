// Files, directories and captured output for the JFIF tests, and a saved
// file split into its segments so that a case can change one of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace jfiftest {

using Bytes = std::vector<uint8_t>;

inline Bytes readFile(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    int c;
    while ((c = fgetc(f)) != EOF)
        out.push_back(uint8_t(c));
    fclose(f);
    return out;
}

inline bool writeFile(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A fresh directory in base, removed with all that is left in it.
class TempDir {
public:
    explicit TempDir(const std::string &base = "/tmp")
    {
        std::string tmpl = base + "/jfiftest-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // Names in the directory, without "." and "..".
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(path_.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

// What fn printed on the descriptor fd (1 or 2).
inline std::string captured(int fd, const std::function<void()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(fd);
    dup2(fileno(tmp), fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string text;
    rewind(tmp);
    int c;
    while ((c = fgetc(tmp)) != EOF)
        text.push_back(char(c));
    fclose(tmp);
    return text;
}

// One marker segment: its code and its body (the bytes after the length).
// Code 0 stands for raw bytes, written as they are.
struct Segment {
    uint8_t code;
    Bytes body;
};

inline Segment segment(uint8_t code, Bytes body) { return Segment{code, std::move(body)}; }

// A file as a list of segments and the bytes after the last one.
struct Parts {
    std::vector<Segment> segments;
    Bytes scan;

    Bytes bytes() const
    {
        Bytes out;
        for (const Segment &s : segments) {
            if (s.code == 0) {
                out.insert(out.end(), s.body.begin(), s.body.end());
                continue;
            }
            out.push_back(0xFF);
            out.push_back(s.code);
            if (s.code == 0xD8)
                continue;
            size_t length = s.body.size() + 2;
            out.push_back(uint8_t(length >> 8));
            out.push_back(uint8_t(length));
            out.insert(out.end(), s.body.begin(), s.body.end());
        }
        out.insert(out.end(), scan.begin(), scan.end());
        return out;
    }
    Segment &find(uint8_t code)
    {
        for (Segment &s : segments)
            if (s.code == code)
                return s;
        abort();
    }
    size_t indexOf(uint8_t code) const
    {
        for (size_t i = 0; i < segments.size(); i++)
            if (segments[i].code == code)
                return i;
        abort();
    }
    void insertBefore(uint8_t code, Segment s)
    {
        segments.insert(segments.begin() + long(indexOf(code)), std::move(s));
    }
    void remove(uint8_t code) { segments.erase(segments.begin() + long(indexOf(code))); }
};

// Splits a file that has only whole segments before its SOS.
inline Parts split(const Bytes &file)
{
    Parts p;
    size_t at = 0;
    while (at + 1 < file.size() && file[at] == 0xFF) {
        uint8_t code = file[at + 1];
        at += 2;
        if (code == 0xD8) {
            p.segments.push_back({code, {}});
            continue;
        }
        size_t length = size_t(file[at] << 8 | file[at + 1]);
        p.segments.push_back({code, Bytes(file.begin() + long(at + 2),
                                          file.begin() + long(at + length))});
        at += length;
        if (code == 0xDA)
            break;
    }
    p.scan.assign(file.begin() + long(at), file.end());
    return p;
}

}  // namespace jfiftest
