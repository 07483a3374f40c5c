/*
 * Keeps three sets of colour values in memory and mirrors them in a JSON file. The constructor
 * starts from factory values and lays the file's sets over them. store() builds the new state in a
 * copy, has write() serialise all three sets, and changes memory only after writeFileAtomically()
 * has succeeded. That last function knows nothing of colour sets and can save any text.
 */
#include "model/Nvram.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zelboard {

using nlohmann::json;

namespace {

// Indexed by NvramSelector, so the order must follow the enum. The names are also the file's keys:
// a renamed set would not be found in existing files and would fall back to factory values.
const char *kSetNames[3] = {"user0", "user1", "factory"};

json toJson(const ColourValues &v) {
    return {{"saturation", v.saturation}, {"contrast", v.contrast}, {"hue", v.hue},
            {"brightness", v.brightness}};
}

// A missing key gives 128, while a value outside 0..255, such as 256, throws; the constructor
// catches that and rejects the whole file.
ColourValues fromJson(const json &j) {
    ColourValues v;
    auto get = [&](const char *key, int fallback) {
        auto it = j.find(key);
        if (it == j.end()) return fallback;
        int value = it->get<int>();
        if (value < 0 || value > 255) throw std::runtime_error(std::string(key) + " out of range");
        return value;
    };
    v.saturation = get("saturation", 128);
    v.contrast = get("contrast", 128);
    v.hue = get("hue", 128);
    v.brightness = get("brightness", 128);
    return v;
}

// Recurses up to the nearest existing parent, then creates downwards. EEXIST counts as success
// because the directory may have appeared since the stat().
bool makeDirectories(const std::string &dir, std::string *error) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return true;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash), error))
        return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string Nvram::defaultPath() {
    const char *state = std::getenv("XDG_STATE_HOME");
    // A relative or empty XDG_STATE_HOME is passed over.
    if (state && *state == '/') return std::string(state) + "/zelboard/nvram.json";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/zelboard/nvram.json";
}

Nvram::Nvram(std::string path, std::string *warning) : path_(std::move(path)) {
    for (auto &set : sets_) set = factoryValues();
    std::ifstream in(path_);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    try {
        json doc = json::parse(text.str());
        for (int i = 0; i < 3; ++i)
            if (doc.contains(kSetNames[i])) sets_[i] = fromJson(doc.at(kSetNames[i]));
    } catch (const std::exception &e) {
        // Sets before the bad one have already been taken over, so all three are reset.
        for (auto &set : sets_) set = factoryValues();
        if (warning) *warning = "NVRAM file " + path_ + " unreadable (" + e.what() + "); using factory values";
    }
}

// The sets in memory are always those of the file: a set that could not
// be written is not kept.
bool Nvram::store(int selector, const ColourValues &values, std::string *error) {
    // The factory set and unknown selectors are refused without a message in *error.
    if (selector != kUser0 && selector != kUser1) return false;
    ColourValues sets[3] = {sets_[0], sets_[1], sets_[2]};
    sets[selector] = values;
    if (!write(sets, error)) return false;
    sets_[selector] = values;
    return true;
}

bool Nvram::write(const ColourValues (&sets)[3], std::string *error) {
    json doc = {{"version", 1}};
    for (int i = 0; i < 3; ++i) doc[kSetNames[i]] = toJson(sets[i]);
    if (!writeFileAtomically(path_, doc.dump(2) + "\n", error)) return false;
    ++writes_;
    return true;
}

bool writeFileAtomically(const std::string &path, const std::string &contents, std::string *error) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash != std::string::npos && !makeDirectories(dir, error)) return false;
    // Anyone who may write the directory could swap or plant names in it
    // (unless the sticky bit keeps them to their own files).
    struct stat dirStat;
    if (::stat(dir.c_str(), &dirStat) != 0) {
        if (error) *error = "cannot look at " + dir + ": " + std::strerror(errno);
        return false;
    }
    if ((dirStat.st_mode & (S_IWGRP | S_IWOTH)) && !(dirStat.st_mode & S_ISVTX)) {
        if (error) *error = "NVRAM directory " + dir + " is writable by others; not saving";
        return false;
    }
    // The file keeps the mode it has; a new one is the owner's only.
    struct stat fileStat;
    mode_t mode = ::stat(path.c_str(), &fileStat) == 0 ? fileStat.st_mode & 07777 : 0600;
    // A name of its own, created afresh (never an existing file or a
    // link planted under a name that could be guessed), mode 0600.
    std::string temp = path + ".XXXXXX";
    // mkostemp() writes the chosen name into temp. The file lies in the target's directory because
    // rename() cannot cross file systems.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    bool created = fd >= 0;
    // Builds the message before close() and unlink() can change errno. fd is set to -1 after a
    // close, so it is not closed twice, while `created` still has the file removed.
    auto fail = [&](const char *what) {
        if (error) *error = std::string(what) + " " + temp + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        if (created) ::unlink(temp.c_str());
        return false;
    };
    if (fd < 0) return fail("cannot create");
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    // The contents must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return fail("cannot sync");
    if (::close(fd) != 0) {
        fd = -1;
        return fail("cannot close");
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename");
    // Syncing the directory makes the rename itself durable. A failure here is not reported, as
    // the new file is already in place.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace zelboard
