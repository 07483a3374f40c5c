/*
 * Runs a board in front of a private Xvfb server, starts client programs against it and lets a
 * test see what came of them. Clients and status queries go to the board's display, while windows
 * and pixels are looked up on the Xvfb connection, upstream_. What clients sent is read back from
 * the board's log file, parsed into records whose fields are taken from the raw bytes by offset.
 * The waits poll against a steady clock and return whatever they have at the deadline, so callers
 * must check the result.
 */
#include "BoardSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xutil.h>

namespace zeltest {

namespace {

using Clock = std::chrono::steady_clock;

bool expired(Clock::time_point start, int timeoutMs) {
    return Clock::now() - start > std::chrono::milliseconds(timeoutMs);
}

// Two digits make one byte, so "0a00ff" gives 0x0a, 0x00, 0xff; an odd digit at the end is
// dropped.
std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Whether the display is the board's and not some other server's.
bool boardAnswersVideo(const std::string &display) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return false;
    int major = 0, event = 0, error = 0;
    bool present = XQueryExtension(dpy, "ZelmoraVideo", &major, &event, &error);
    XCloseDisplay(dpy);
    return present;
}

// A field that reaches past the logged bytes reads as 0, the same as a field that holds 0.
int LoggedRequest::field16(size_t at) const {
    if (at + 2 > raw.size())
        return 0;
    // The board runs on the same host as the test: the client's order is
    // the host order.
    int16_t v;
    std::memcpy(&v, raw.data() + at, 2);
    return v;
}

uint32_t LoggedRequest::field32(size_t at) const {
    if (at + 4 > raw.size())
        return 0;
    uint32_t v;
    std::memcpy(&v, raw.data() + at, 4);
    return v;
}

// Reads signed 16-bit values from byte 12 on, at most eight: a 20-byte request gives the four at
// 12, 14, 16 and 18.
std::vector<int> LoggedRequest::args() const {
    std::vector<int> out;
    for (size_t at = 12; at + 2 <= raw.size() && out.size() < 8; at += 2)
        out.push_back(field16(at));
    return out;
}

ClientRun::ClientRun(const std::vector<std::string> &argv, const std::string &display,
                     const std::string &outputPath)
    : outputPath_(outputPath) {
    // "client" becomes the shell's $0 and argv its "$@", so arguments need no quoting. The exec
    // puts the client in the shell's own process, which is the one proc_ started.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" >\"$OUTPUT\" 2>&1",
                                      "client"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    proc_.start(shell, {"DISPLAY=" + display, "OUTPUT=" + outputPath});
}

std::string ClientRun::output() const { return readFile(outputPath_); }

BoardSession::BoardSession(const std::vector<std::string> &boardArgs,
                           const std::string &nvramPath) {
    char tmpl[] = "/tmp/zel-programs-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    // dir_ is set only once the directory exists; the destructor takes an empty dir_ to mean there
    // is nothing to remove.
    dir_ = tmpl;
    log_ = dir_ + "/requests.log";
    nvram_ = nvramPath.empty() ? dir_ + "/nvram.json" : nvramPath;
    if (!xvfb_.ok())
        return;
    std::vector<std::string> args = {"--log", log_, "--nvram", nvram_};
    args.insert(args.end(), boardArgs.begin(), boardArgs.end());
    board_ = std::make_unique<Board>(xvfb_.display(), args);
    upstream_ = XOpenDisplay(xvfb_.display().c_str());
    if (board_->ok())
        answersVideo_ = boardAnswersVideo(board_->display());
}

BoardSession::~BoardSession() {
    if (upstream_)
        XCloseDisplay(upstream_);
    // Members are destroyed after this body, so without the reset the board would outlive the
    // directory that holds its log.
    board_.reset();
    if (!dir_.empty() && !std::getenv("ZEL_KEEP_TEST_FILES"))
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

nlohmann::json BoardSession::status() const {
    std::string out;
    if (runCommand({zelboardPath(), "status", display()}, display(), &out, 10000) != 0)
        return nlohmann::json();
    // Parsing without exceptions yields a discarded value for bad text. That becomes null, as a
    // failed command does, so callers need only test is_object().
    auto j = nlohmann::json::parse(out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

bool BoardSession::serving() const {
    return status().is_object() && boardAnswersVideo(display());
}

// Reads the whole file again on each call. Words other than raw= are skipped, and a line without
// it leaves raw empty, so its fields read as 0.
std::vector<LoggedRequest> BoardSession::log() const {
    std::vector<LoggedRequest> out;
    std::istringstream lines(readFile(log_));
    std::string line;
    while (std::getline(lines, line)) {
        // "CLIENT SEQUENCE NAME fields... raw=HEX [error=NAME]"
        std::istringstream words(line);
        std::string client, word;
        LoggedRequest r;
        words >> client >> r.sequence >> r.name;
        while (words >> word)
            if (word.rfind("raw=", 0) == 0)
                r.raw = fromHex(word.substr(4));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<LoggedRequest> BoardSession::logOf(int minor) const {
    std::vector<LoggedRequest> out;
    for (auto &r : log())
        if (r.minor() == minor)
            out.push_back(r);
    return out;
}

ClientRun BoardSession::start(const std::vector<std::string> &argv) {
    return ClientRun(argv, display(), dir_ + "/client" + std::to_string(++runs_) + ".out");
}

// Looks only at direct children of the Xvfb root, and at least once even with a timeout of 0.
// Returns 0 when no viewable window of the class turned up in time.
Window BoardSession::waitForTopLevel(const std::string &wmClass, int timeoutMs) {
    auto start = Clock::now();
    do {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        VanishingWindows guard(upstream_);
        if (XQueryTree(upstream_, DefaultRootWindow(upstream_), &root, &parent,
                       &children, &n)) {
            for (unsigned i = 0; i < n && !found; i++) {
                XClassHint hint{};
                XWindowAttributes a;
                // A window can go between XQueryTree and the requests about it. Taking here drops
                // what earlier children left, so the take after the last request speaks for this
                // child alone.
                guard.take();
                if (XGetClassHint(upstream_, children[i], &hint)) {
                    bool match = hint.res_class && wmClass == hint.res_class;
                    XFree(hint.res_name);
                    XFree(hint.res_class);
                    if (match && XGetWindowAttributes(upstream_, children[i], &a) &&
                        a.map_state == IsViewable && guard.take() == 0)
                        found = children[i];
                }
            }
            if (children)
                XFree(children);
        }
        if (found)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!expired(start, timeoutMs));
    return 0;
}

// The largest count found at any depth: {"a": {"framesPainted": 3}, "b": [{"framesPainted": 7}]}
// gives 7. Null or a plain value gives 0.
uint64_t framesPainted(const nlohmann::json &j) {
    uint64_t best = 0;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "framesPainted" && it.value().is_number())
                best = std::max(best, it.value().get<uint64_t>());
            else
                best = std::max(best, framesPainted(it.value()));
        }
    } else if (j.is_array()) {
        for (const auto &e : j)
            best = std::max(best, framesPainted(e));
    }
    return best;
}

// Returns the count last seen; one below frames means the time ran out.
uint64_t BoardSession::waitForFrames(uint64_t frames, int timeoutMs) {
    auto start = Clock::now();
    uint64_t seen = 0;
    while ((seen = framesPainted(status())) < frames && !expired(start, timeoutMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return seen;
}

std::vector<uint32_t> BoardSession::capture(Window w, int *width, int *height) {
    XWindowAttributes a;
    std::vector<uint32_t> pixels;
    // The round trip brings in errors of earlier requests before the guard starts.
    XSync(upstream_, False);
    VanishingWindows guard(upstream_);  // a client that ended took it along: no pixels
    if (!XGetWindowAttributes(upstream_, w, &a))
        return pixels;
    XImage *img = XGetImage(upstream_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img)
        return pixels;
    // Rows run from the top, so pixel (x, y) is at y * width + x. The mask keeps 0x00RRGGBB; width
    // and height are set only on success.
    pixels.reserve(size_t(a.width) * a.height);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            pixels.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
    XDestroyImage(img);
    if (width) *width = a.width;
    if (height) *height = a.height;
    return pixels;
}

Window firstChild(Display *dpy, Window parent) {
    Window root, p, *children = nullptr;
    unsigned n = 0;
    Window child = 0;
    VanishingWindows guard(dpy);  // the shell may be gone already
    // XQueryTree lists children from the bottom of the stack up, so this is the lowest one, not
    // the topmost.
    if (XQueryTree(dpy, parent, &root, &p, &children, &n) && n > 0)
        child = children[0];
    if (children)
        XFree(children);
    return child;
}

}  // namespace zeltest
