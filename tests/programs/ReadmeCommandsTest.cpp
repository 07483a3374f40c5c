// Every command of the README's shell examples, run as written in a
// scratch directory where `build` is this build tree: headless, commands
// that want a desktop ($DISPLAY) against an Xvfb of the test's own, a
// fixed board display (:5) replaced by a free one.  Each command that runs
// until Ctrl-C is ended that way once it has shown that it works; each
// must end then.  A README command without an entry here, or an entry
// the README no longer has, fails the test.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BoardSession.h"
#include "TestServers.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A file that can't be opened reads as an empty string, so a check polling for a file that doesn't
// exist yet simply fails that round and is tried again.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The shell lines of the README, by section (## heading), with their
// trailing comments taken off.
std::map<std::string, std::vector<std::string>> readmeCommands() {
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(readFile(README_PATH));
    std::string line, section;
    bool inShell = false;
    // The # needs white space before it and white space or the line's end after it, so "prog -x  #
    // note" becomes "prog -x" while a # inside a word stays.
    const std::regex comment(R"(\s+#(\s.*)?$)");
    while (std::getline(in, line)) {
        // Headings count only outside a fence, where a shell comment starting with "## " can't be
        // taken for one. "### " doesn't match, so subsections stay under their section.
        if (line.rfind("## ", 0) == 0 && !inShell) section = line.substr(3);
        if (line.rfind("```", 0) == 0) {
            // A closing fence ends up false through !inShell. A fence of another language also
            // leaves it false, and so does that fence's own closing line, since neither is exactly
            // "```sh".
            inShell = !inShell && line == "```sh";
            continue;
        }
        if (!inShell) continue;
        line = std::regex_replace(line, comment, "");
        // The regex wants white space before the #, so a comment starting in column 0 survives it
        // and is dropped here; an indented one has already become an empty line. Order and repeats
        // are kept, because a section runs its lines in sequence.
        if (!line.empty() && line[0] != '#') sections[section].push_back(line);
    }
    return sections;
}

// One README command running in a process group of its own, its output
// in files of the scratch directory.
class Command {
public:
    // The index keeps the output files of one directory apart, so each Command there needs its own
    // number. The child never returns from here: it becomes the shell or leaves through _exit,
    // which skips the exit handlers and stdio buffers copied from the test.
    Command(const std::string &script, const std::string &dir, const std::string &desktop,
            int index)
        : out_(dir + "/.out" + std::to_string(index)), err_(dir + "/.err" + std::to_string(index)) {
        pid_ = fork();
        if (pid_ == 0) {
            // The group is set in the child and again in the parent, so it exists whichever of the
            // two runs first. Otherwise an early kill(-pid_) could find no such group. Once the
            // child has called exec the parent's call fails, which does no harm as the child's own
            // has been made by then.
            setpgid(0, 0);
            if (chdir(dir.c_str()) != 0) _exit(126);
            // With no input to read, a program that listens for keys, as ffmpeg does, sees end of
            // file instead of taking the terminal of the test run.
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // This is only the default: a line that starts with its own DISPLAY=:5 still overrides
            // it for that command.
            setenv("DISPLAY", desktop.c_str(), 1);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    // The check of pid_ matters after a failed fork: pid_ is then -1, and kill(-pid_) would go to
    // process 1. The SIGKILL is sent even when the shell has ended in time, since other members of
    // its group can outlive it.
    ~Command() {
        end(SIGINT, 15000);
        // Whatever of the group is still there (a background command).
        if (pid_ > 0) kill(-pid_, SIGKILL);
    }
    bool started() const { return pid_ > 0; }
    // Reaps the shell at most once: done_ remembers the end, because a second waitpid on the same
    // pid would find no child. A death by signal is stored the way a shell reports it, so SIGINT
    // (2) gives 130. Only the shell itself is watched, not the rest of its group.
    bool running() {
        if (done_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !done_;
    }
    // Sends the signal to the group (as Ctrl-C does) and waits at most ms;
    // false when the command did not end.
    bool end(int signal, int ms) {
        // A command that has already ended counts as success and gets no signal. A caller that
        // wants it alive up to this point has to ask running() first.
        if (pid_ <= 0 || !running()) return true;
        // The negative pid reaches both sides of a pipeline, so in "zelboard ... | ffmpeg ..." the
        // two get the signal together, as from a terminal.
        kill(-pid_, signal);
        return zeltest::waitFor([&] { return !running(); }, ms);
    }
    // Waits for the command to end on its own.
    bool wait(int ms) { return zeltest::waitFor([&] { return !running(); }, ms); }
    // Stays -1 until running(), directly or through end() or wait(), has seen the command end.
    int status() const { return status_; }
    // Read afresh at each call, so it also gives the partial output of a command still running.
    // The error output follows the standard output rather than being interleaved with it.
    std::string output() const { return readFile(out_) + readFile(err_); }
    std::string standardOutput() const { return readFile(out_); }
    // The display a board of this command serves, from its display line.
    std::string boardDisplay() const {
        // The newline after the digits is required, so a line caught half written, ":10" of
        // ":101", isn't taken for a display.
        static const std::regex line(R"((^|\n)(:[0-9]+)\n)");
        std::smatch m;
        // Both streams are searched, as the standard output may be carrying the video into a pipe.
        for (const std::string &text : {readFile(out_), readFile(err_)})
            if (std::regex_search(text, m, line)) return m[2];
        return "";
    }

private:
    pid_t pid_ = -1;
    std::string out_, err_;
    bool done_ = false;
    int status_ = -1;
};

// What a check sees.
struct Context {
    // board stays empty until the display is known, either from the command line or from the
    // command's output.
    std::string dir, desktop, board;  // the board: the display of this command's board
    Command *command = nullptr;
    // Filled in by outputSent while the command runs and read by encodedEveryFrame after it has
    // ended, when the board can no longer be asked.
    uint64_t outputFrames = 0;  // frames the board had sent when the command was ready
    // Gives a null value when there is no board yet, when the status command fails or when its
    // output isn't JSON; parse is told not to throw. Checks therefore test is_object() before they
    // look inside.
    json status() const {
        std::string out;
        if (board.empty() ||
            zeltest::runCommand({zeltest::zelboardPath(), "status", board}, board, &out, 20000) != 0)
            return {};
        json s = json::parse(out, nullptr, false);
        return s.is_discarded() ? json{} : s;
    }
};
using Check = std::function<bool(Context &, std::string *why)>;

// Like the other ready checks this is polled, so why is rewritten at each try and a timeout
// reports the last finding.
bool painting(Context &c, std::string *why) {
    uint64_t painted = zeltest::framesPainted(c.status());
    *why = "frames painted: " + std::to_string(painted);
    return painted > 0;
}

// The count is stored even when it is still too low, so what remains in the Context is the one
// that passed: with frames = 90, polls of 60 and then 93 leave 93.
Check outputSent(uint64_t frames) {
    return [frames](Context &c, std::string *why) {
        json s = c.status();
        c.outputFrames = s.is_object() ? s["output"].value("framesSent", uint64_t{0}) : 0;
        *why = "output frames sent: " + std::to_string(c.outputFrames);
        return c.outputFrames >= frames;
    };
}

// Used for boards started without a program of their own, where an answer is all that is asked
// for.
bool answersStatus(Context &c, std::string *why) {
    const bool answers = c.status().is_object();
    *why = (answers ? "status from " : "no status from ") + c.board;
    return answers;
}

// A complete JFIF file: start and end of image.
Check jpegFile(const std::string &name) {
    return [name](Context &c, std::string *why) {
        std::string data = readFile(c.dir + "/" + name);
        *why = name + ": " + std::to_string(data.size()) + " bytes";
        // The size test comes first because data.size() - 2 would wrap around for an empty file.
        // Looking for the end marker as well keeps a file that is still being written from
        // passing.
        return data.size() > 4 && data.compare(0, 3, "\xFF\xD8\xFF") == 0 &&
               data.compare(data.size() - 2, 2, "\xFF\xD9") == 0;
    };
}

// A viewable top-level window of that WM_CLASS class or that name on the
// display.
Check windowOf(const std::string &wmClass, bool onDesktop) {
    // onDesktop picks the display to search: the test's Xvfb for windows that appear on the user's
    // desktop, else the command's board. Each poll opens a connection of its own, and a display
    // that can't be opened yet just means not shown.
    return [wmClass, onDesktop](Context &c, std::string *why) {
        const std::string &display = onDesktop ? c.desktop : c.board;
        *why = "window " + wmClass + " on " + display + ": none";
        Display *dpy = display.empty() ? nullptr : XOpenDisplay(display.c_str());
        if (!dpy) return false;
        bool found = false;
        {
            // A window can go away between XQueryTree and the questions about it, and Xlib's
            // default handler ends the process on such a BadWindow error. The inner block ends the
            // guard while dpy is still open.
            zeltest::VanishingWindows guard(dpy);
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            // Only direct children of the root are looked at. That is enough as long as no window
            // manager moves top-level windows into frames of its own.
            if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
                for (unsigned i = 0; i < n && !found; ++i) {
                    XWindowAttributes a;
                    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable)
                        continue;
                    XClassHint hint{};
                    if (XGetClassHint(dpy, children[i], &hint)) {
                        found = hint.res_class && wmClass == hint.res_class;
                        XFree(hint.res_name);
                        XFree(hint.res_class);
                    }
                    char *title = nullptr;
                    if (XFetchName(dpy, children[i], &title) && title) {
                        found |= wmClass == title;
                        XFree(title);
                    }
                }
                XFree(children);
            }
        }
        XCloseDisplay(dpy);
        if (found) *why = "window " + wmClass + " on " + display + ": shown";
        return found;
    };
}

Check outputContains(std::vector<std::string> texts) {
    return [texts](Context &c, std::string *why) {
        // Error output is left out, so a text that appears only in an error message doesn't count.
        std::string out = c.command->standardOutput();
        *why = "output: " + out;
        for (const std::string &t : texts)
            if (out.find(t) == std::string::npos) return false;
        return true;
    };
}

bool statusDocument(Context &c, std::string *why) {
    json s = json::parse(c.command->standardOutput(), nullptr, false);
    const bool ok = s.is_object() && s.contains("output") && s.contains("inputs");
    *why = ok ? "a status document" : "not a status document: " + c.command->standardOutput();
    return ok;
}

// Frames of a video file, as ffprobe counts them.
int64_t videoFrames(const std::string &path) {
    // -count_frames decodes the stream instead of relying on a count in the container, and csv=p=0
    // prints the bare number that atoll reads. A file ffprobe can't read, such as an mp4 whose
    // index was never written, gives -1.
    std::string out;
    if (zeltest::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                            "", &out, 60000) != 0)
        return -1;
    return std::atoll(out.c_str());
}

// After Ctrl-C the encoder has (nearly) every frame the board had sent by
// the time the command was ready: a few may be on their way when the
// reader stops, none lost in the pipe before.
Check encodedEveryFrame(const std::string &name) {
    return [name](Context &c, std::string *why) {
        int64_t frames = videoFrames(c.dir + "/" + name);
        *why = name + ": " + std::to_string(frames) + " frames, the board had sent " +
               std::to_string(c.outputFrames);
        // With 120 frames sent, 110 in the file are enough. The count is made signed before the
        // subtraction, which would wrap around for fewer than 10.
        return frames >= static_cast<int64_t>(c.outputFrames) - 10;
    };
}

// Counts the frames of out.y4m by its size, so an earlier command of the section must have left
// that file in the directory.
bool sameFramesAsTheStream(Context &c, std::string *why) {
    std::string y4m = readFile(c.dir + "/out.y4m");
    size_t header = y4m.find('\n') + 1;
    int w = 0, h = 0;
    std::sscanf(y4m.c_str(), "YUV4MPEG2 W%d H%d", &w, &h);
    // A frame is the 6 bytes of "FRAME\n" and a 4:2:0 picture of w * h * 3 / 2 bytes: 640 x 526
    // gives 504960 + 6 = 504966. The division below drops a last frame that was cut short.
    const size_t frameBytes = 6 + static_cast<size_t>(w) * h * 3 / 2;
    const int64_t inStream = w > 0 ? static_cast<int64_t>((y4m.size() - header) / frameBytes) : 0;
    const int64_t encoded = videoFrames(c.dir + "/out.mp4");
    *why = "out.mp4: " + std::to_string(encoded) + " frames of " + std::to_string(inStream);
    return c.command->status() == 0 && inStream > 0 && encoded == inStream;
}

// The recorded output shows a picture: the visible lines of its last frame
// (below the 45 blanking lines of NTSC) are neither one colour nor white
// for the most part, as feedshow's own window over the region would be.
bool recordedPicture(Context &c, std::string *why) {
    std::string y4m = readFile(c.dir + "/out.y4m");
    int w = 0, h = 0;
    // The offsets below are fixed to this size, so any other header is refused before they are
    // used.
    if (std::sscanf(y4m.c_str(), "YUV4MPEG2 W%d H%d", &w, &h) != 2 || w != 640 || h != 526) {
        *why = "header: " + y4m.substr(0, 60);
        return false;
    }
    const size_t header = y4m.find('\n') + 1, frameBytes = 6 + 640 * 526 * 3 / 2;
    const size_t frames = (y4m.size() - header) / frameBytes;
    if (frames < 30) {
        *why = std::to_string(frames) + " frames";
        return false;
    }
    // Start of the luma plane of the last complete frame: with 100 frames, 99 whole ones are
    // skipped and then the 6 bytes of the frame's own marker line. The luma comes first in a
    // frame, one byte per pixel, row by row.
    const size_t luma = header + (frames - 1) * frameBytes + 6;
    std::set<int> levels;
    size_t white = 0, pixels = 0;
    // Rows 45 to 524 are 480 lines, which makes 307200 pixels; the last of the 526 rows is not
    // looked at.
    for (int row = 45; row < 525; ++row)
        for (int col = 0; col < 640; ++col, ++pixels) {
            // Where char is signed a bright value such as 235 would read as -21 and never count as
            // white, hence the cast.
            int y = static_cast<uint8_t>(y4m[luma + static_cast<size_t>(row) * 640 + col]);
            levels.insert(y);
            white += y >= 230;
        }
    *why = std::to_string(levels.size()) + " luma levels, " + std::to_string(100 * white / pixels) +
           "% white, " + std::to_string(frames) + " frames";
    // At least 17 different levels rule out a flat area, and white must stay under half, here
    // under 153600 pixels.
    return levels.size() > 16 && white * 2 < pixels;
}

// Input 0 is a live source, in that state with sync ("": in any, a board
// without the device keeps waiting for it).
Check liveInput(const std::string &state) {
    return [state](Context &c, std::string *why) {
        json s = c.status();
        // Indexing a null value creates null elements instead of failing, so a status without
        // inputs comes out as null and is caught by the is_object() test below.
        json input = s.is_object() ? s["inputs"][0] : json{};
        *why = "input 0: " + input.dump();
        if (!input.is_object() || !input.contains("state")) return false;
        // Sync is asked for only together with a named state; with "" it is enough that the input
        // reports some state.
        return state.empty() || (input["state"] == state && input["sync"] == true);
    };
}

// Still running that long after it started.
Check runningFor(int ms) {
    // The start time is shared because std::function may copy the lambda, and the copies must
    // agree on it. It is set at the first poll, so the time counts from there.
    auto started = std::make_shared<Clock::time_point>();
    return [ms, started](Context &c, std::string *why) {
        if (*started == Clock::time_point{}) *started = Clock::now();
        *why = c.command->running() ? "running" : "ended: " + c.command->output();
        return c.command->running() && Clock::now() - *started >= std::chrono::milliseconds(ms);
    };
}

bool exitedZero(Context &c, std::string *why) {
    *why = "exit status " + std::to_string(c.command->status());
    return c.command->status() == 0;
}

// Selects the branch CommandsWorkAsWritten takes. A Set line is never run by itself but put in
// front of the later scripts of its section.
enum class Kind {
    Set,    // a variable for the lines after it, in the same section
    Run,    // runs to its end
    Serve,  // runs until Ctrl-C: ready, then ended (at once, or at the section's end with &)
    CI,     // run by scripts/test.sh and the continuous integration, not here
    Sender, // a background command that serves no board (a stream's sender): ready, then on
};

// line must equal the README's line character for character once its comment is off, with :5 as
// written there. ready is used for Serve and Sender, after for Run and for a Serve in the
// foreground; a command left in the background never reaches after.
struct Entry {
    const char *line;
    Kind kind;
    Check ready;             // Serve: shows that it works while it runs
    Check after;             // once it has ended
    const char *before = ""; // shell in the scratch directory first
};

const std::vector<Entry> &entries() {
    static const std::vector<Entry> table = {
        {"scripts/run-main.sh", Kind::CI, {}, {}},
        {"scripts/test.sh", Kind::CI, {}, {}},
        {"build/board/zelboard -- build/generic/snapview -xrm '*jpegShell.geometry: +0+484'",
         Kind::Serve, painting, {}},
        {"root=$(xwininfo -root -int | awk '/Window id/ {print $4}')", Kind::Set, {}, {}},
        {"build/board/zelboard --upstream \"$DISPLAY\" -- build/generic/wincapture -geometry "
         "+700+0 \"$root\" 320 240 out.jpg",
         Kind::Serve, jpegFile("out.jpg"), {}},
        {"build/board/zelboard -- build/generic/stillshow out.jpg", Kind::Serve,
         windowOf("Snapview", false), {}},
        {"build/board/zelboard -- build/generic/liveshow -channel 2", Kind::Serve, painting, {}},
        {"build/board/zelboard --upstream \"$DISPLAY\" -- build/generic/liveshow", Kind::Serve,
         painting, {}},
        {"build/board/zelboard --display :5 &", Kind::Serve, answersStatus, {}},
        {"DISPLAY=:5 xdpyinfo -queryExtensions | grep -i zel", Kind::Run, {},
         outputContains({"ZelmoraVideo", "ZEL-SHM"})},
        {"build/board/zelboard status :5", Kind::Run, {}, statusDocument},
        {"build/board/zelboard --output - -- sh -c 'build/generic/liveshow & exec "
         "build/client/xt/example/feedshow -geometry +640+0' | ffmpeg -i - out.mp4",
         Kind::Serve, outputSent(90), encodedEveryFrame("out.mp4")},
        {"xvfb-run -a sh -c 'build/board/zelboard -- build/generic/liveshow'", Kind::Serve,
         painting, {}},
        {"feed='build/generic/liveshow & exec build/client/xt/example/feedshow -geometry "
         "+640+0'",
         Kind::Set, {}, {}},
        {"build/board/zelboard --output out.y4m -- sh -c \"$feed\"", Kind::Serve, outputSent(90),
         recordedPicture},
        {"ffmpeg -i out.y4m out.mp4", Kind::Run, {}, sameFramesAsTheStream},
        {"build/board/zelboard --output-window -- sh -c \"$feed\"", Kind::Serve,
         [](Context &c, std::string *why) {
             // The window is looked for only once the frames have been sent, so why names the step
             // that is still missing.
             return outputSent(30)(c, why) && windowOf("zelboard output", false)(c, why);
         },
         {}},
        {"build/board/zelboard --output - -- sh -c \"$feed\" | ffmpeg -i - out.mp4", Kind::Serve,
         outputSent(90), encodedEveryFrame("out.mp4"), "rm -f out.mp4"},
        {"build/board/zelboard --output - -- sh -c \"$feed\" | ffplay -", Kind::Serve,
         [](Context &c, std::string *why) {
             return outputSent(30)(c, why) && windowOf("ffplay", true)(c, why);
         },
         {}},
        {"build/board/zelboard -- build/client/xt/graphic_overlay/overlaydemo", Kind::Serve,
         painting, {}},
        {"build/board/zelboard --upstream \"$DISPLAY\" -- "
         "build/client/xt/graphic_overlay/overlaydemo -still",
         Kind::Serve, windowOf("XVideo", true), {}},
        {"ffmpeg -f lavfi -i testsrc2=s=640x480:r=25:d=10 -pix_fmt yuv420p clip.mp4", Kind::Run,
         {}, exitedZero},
        {"build/board/zelboard --input0 clip.mp4 -- build/generic/liveshow", Kind::Serve, painting,
         {}},
        {"build/board/zelboard --input1 'frames/%04d.png' -- build/generic/liveshow -channel 2",
         Kind::Serve, painting, {},
         "mkdir -p frames && ffmpeg -v error -f lavfi -i testsrc2=s=320x240:r=25:d=1 "
         "frames/%04d.png"},
        {"build/board/zelboard --display :5 --input0 clip.mp4 &", Kind::Serve, answersStatus, {},
         },
        {"DISPLAY=:5 build/generic/liveshow &", Kind::Serve, painting, {}},
        {"win=$(DISPLAY=:5 xdotool search --sync --class XVideoIn | head -1)", Kind::Set, {}, {}},
        {"DISPLAY=:5 build/generic/wincapture -geometry +0+500 \"$win\" 640 480 frame.jpg",
         Kind::Serve, jpegFile("frame.jpg"), {}},
        {"build/board/zelboard status :5", Kind::Run, {}, statusDocument},
        {"build/board/zelboard --display :5 -- build/generic/liveshow &", Kind::Serve, painting,
         {}},
        {"ffmpeg -v error -re -f lavfi -i testsrc2=s=640x480:r=30 -c:v libx264 -tune zerolatency "
         "-g 30 -f mpegts udp://127.0.0.1:5000 &",
         Kind::Sender, runningFor(2000), {}},
        {"build/board/zelboard --display :5 --input0 udp://127.0.0.1:5000 &", Kind::Serve,
         liveInput("live"), {}},
        {"build/board/zelboard --input0 v4l2:/dev/video0 -- build/generic/liveshow", Kind::Serve,
         liveInput(""), {}},
        {"build/board/zelboard control :5 input0 cable out", Kind::Run, {},
         [](Context &c, std::string *why) {
             // after is called once, without polling, so the board must already report the change
             // when the control command ends. The status comes from the board on :5, which a
             // background line earlier in the section has to have started.
             json input = c.status()["inputs"][0];
             *why = c.command->standardOutput() + input.dump();
             return c.command->status() == 0 &&
                    c.command->standardOutput().find("input0: cable out") == 0 &&
                    input["cable"] == "out" && input["sync"] == false;
         }},
        {"build/board/zelboard control :5 input0 cable in", Kind::Run, {},
         [](Context &c, std::string *why) {
             json input = c.status()["inputs"][0];
             *why = c.command->standardOutput() + input.dump();
             // The counterpart of "cable out": sync has to be back as soon as the command has
             // ended.
             return c.command->status() == 0 && input["cable"] == "in" && input["sync"] == true;
         }},
        // Building by hand: scripts/test.sh builds the trees; tests/install
        // installs one and builds a program with pkg-config.
        {"scripts/install-deps.sh", Kind::CI, {}, {}},
        {"cmake -S . -B build && cmake --build build -j\"$(nproc)\"", Kind::CI, {}, {}},
        {"ctest --test-dir build --output-on-failure -j\"$(nproc)\"", Kind::CI, {}, {}},
        {"cmake --install build --prefix /usr/local", Kind::CI, {}, {}},
        {"cc -o myprog myprog.c $(pkg-config --cflags --libs xzel xzelcomp xzelwidgets)", Kind::CI,
         {}, {}},
        {"PKG_CONFIG_PATH=$P/lib/pkgconfig ...", Kind::CI, {}, {}},
    };
    return table;
}

// The first match wins, so one entry serves its line in whatever section it appears. The pointer
// is into the static table and stays valid.
const Entry *entryFor(const std::string &line) {
    for (const Entry &e : entries())
        if (line == e.line) return &e;
    return nullptr;
}

// A display number nobody uses, for the README's :5.
std::string freeDisplay() {
    // Starting at a number taken from the pid spreads test processes that run side by side over
    // 600 to 899. The step wraps around, 899 giving 600 + 300 % 300 = 600, so 300 tries visit each
    // number once.
    for (int n = 600 + getpid() % 300, tries = 0; tries < 300; ++tries, n = 600 + (n - 599) % 300) {
        struct stat st;
        std::string num = std::to_string(n);
        // Both files have to be absent: a server may have a lock without a socket, or the other
        // way round.
        if (stat(("/tmp/.X11-unix/X" + num).c_str(), &st) != 0 &&
            stat(("/tmp/.X" + num + "-lock").c_str(), &st) != 0)
            return ":" + num;
    }
    // With all 300 taken the README's own number is used.
    return ":5";
}

bool waitUntil(const Check &check, Context &c, std::string *why, int ms) {
    return zeltest::waitFor([&] { return check(c, why); }, ms, 200);
}

TEST(ReadmeCommands, EveryCommandHasAnEntryAndEveryEntryACommand) {
    std::set<std::string> shown;
    for (const auto &[section, lines] : readmeCommands())
        for (const std::string &line : lines) {
            shown.insert(line);
            // EXPECT rather than ASSERT, so that one run lists all the lines that don't match.
            EXPECT_NE(entryFor(line), nullptr) << "README command without a test: " << line;
        }
    // A README that can't be read, or whose fences the parser no longer recognises, would let the
    // loop above pass without looking at anything.
    EXPECT_GT(shown.size(), 20u);
    for (const Entry &e : entries())
        EXPECT_TRUE(shown.count(e.line)) << "no longer in the README: " << e.line;
}

// The parameter is the text of a README heading after "## ".
class ReadmeSection : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadmeSection, CommandsWorkAsWritten) {
    // A heading the README doesn't have gives an empty list, which the next line turns into a
    // failure. The list is copied because the map is a temporary.
    const std::vector<std::string> lines = readmeCommands()[GetParam()];
    ASSERT_FALSE(lines.empty());
    for (const char *tool : {"ffmpeg", "ffprobe", "ffplay", "xvfb-run", "xdotool", "xwininfo",
                             "xdpyinfo"}) {
        std::string which = std::string("command -v ") + tool + " >/dev/null";
        if (std::system(which.c_str()) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // Declared before the commands, so it is destroyed after them: even when an ASSERT leaves
    // early, they are ended while their desktop is still there.
    zeltest::Xvfb desktop("1280x1024x24");
    ASSERT_TRUE(desktop.ok());
    // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
    char name[] = "/tmp/readme-XXXXXX";
    const std::string dir = mkdtemp(name);
    // Lets the paths starting with build/ work unchanged from the scratch directory.
    ASSERT_EQ(symlink(BUILD_DIR, (dir + "/build").c_str()), 0);
    const std::string board5 = freeDisplay();
    const std::regex five(R"((^|[\s=]):5\b)");
    // Every command gets a shell of its own, so an assignment wouldn't carry over. The lines are
    // repeated in front of each later script instead, and a $(...) in them is evaluated anew each
    // time.
    std::string variables;  // the Set lines so far
    std::vector<std::unique_ptr<Command>> background;
    int index = 0;
    for (const std::string &written : lines) {
        // Looked up as written, before :5 is replaced, since that is how the table spells it.
        const Entry *e = entryFor(written);
        ASSERT_NE(e, nullptr) << written;
        if (e->kind == Kind::CI) continue;
        SCOPED_TRACE(written);
        std::string line = std::regex_replace(written, five, "$1" + board5);
        if (e->kind == Kind::Set) {
            variables += line + "\n";
            continue;
        }
        if (*e->before) {
            Command before(e->before, dir, desktop.display(), ++index);
            ASSERT_TRUE(before.wait(60000) && before.status() == 0) << before.output();
        }
        // The & is taken off and the command simply left running. With it the shell would end at
        // once and look finished, and a non-interactive shell starts background jobs with SIGINT
        // ignored, so Ctrl-C couldn't end them.
        const bool inBackground = line.size() > 2 && line.compare(line.size() - 2, 2, " &") == 0;
        if (inBackground) line.resize(line.size() - 2);
        auto command = std::make_unique<Command>(variables + line, dir, desktop.display(), ++index);
        ASSERT_TRUE(command->started());
        Context c{dir, desktop.display(), "", command.get()};
        // A line that names the display, such as "DISPLAY=:612 build/generic/liveshow", needs no
        // display line in its output; for the others the board is found in the Serve branch.
        c.board = line.find(board5) != std::string::npos ? board5 : "";
        std::string why;
        if (e->kind == Kind::Run) {
            // Only the end is required here; the exit status is left to the entry's after.
            ASSERT_TRUE(command->wait(60000)) << "did not end: " << command->output();
        } else if (e->kind == Kind::Sender) {
            EXPECT_TRUE(inBackground) << "a sender runs in the background";
            EXPECT_TRUE(waitUntil(e->ready, c, &why, 30000)) << why << "\n" << command->output();
            background.push_back(std::move(command));
            continue;
        } else {
            // Also stops waiting when the command has ended, so an early failure doesn't use up
            // the 30 seconds; the checks that follow then report it.
            EXPECT_TRUE(zeltest::waitFor([&] {
                if (c.board.empty()) c.board = command->boardDisplay();
                return !c.board.empty() || !command->running();
            }, 30000)) << command->output();
            // Taken once the display is known, so the time printed is that from the display line
            // to ready, not from the launch.
            const auto started = Clock::now();
            EXPECT_TRUE(waitUntil(e->ready, c, &why, 30000)) << why << "\n" << command->output();
            std::printf("%s\n    on %s, %s after %.1f s\n", written.c_str(), c.board.c_str(),
                        why.c_str(),
                        std::chrono::duration<double>(Clock::now() - started).count());
            // Needed before end(), which would accept a command that had stopped by itself.
            EXPECT_TRUE(command->running()) << command->output();
            if (inBackground) {
                background.push_back(std::move(command));
                continue;
            }
            // Ended before after is called, because output files such as an mp4 are completed only
            // when their writer exits.
            EXPECT_TRUE(command->end(SIGINT, 20000)) << "Ctrl-C did not end it";
        }
        if (e->after) {
            EXPECT_TRUE(e->after(c, &why)) << why << "\n" << command->output();
            std::printf("%s\n    then %s\n", written.c_str(), why.c_str());
        }
    }
    // Ended in the order they were started. A program that goes down with its board before its own
    // turn counts as ended.
    for (auto &command : background) {
        EXPECT_TRUE(command->end(SIGINT, 20000)) << command->output();
    }
    // The destructors kill what is left of the groups, which must happen before the directory is
    // removed or a survivor could still be writing there.
    background.clear();
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// The strings must equal the README's headings. A new section with commands has to be added here
// to be run; the test above only asks for entries.
INSTANTIATE_TEST_SUITE_P(, ReadmeSection,
                         ::testing::Values("The two commands", "Watching the video output",
                                           "Graphics over live video: overlaydemo",
                                           "Real video on the inputs",
                                           "Live inputs: cameras and network streams",
                                           "Controlling the board"),
                         [](const auto &info) {
                             // GoogleTest allows no spaces or punctuation in these names, so
                             // "Controlling the board" becomes "Controllingtheboard".
                             std::string name;
                             for (char ch : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

}  // namespace
