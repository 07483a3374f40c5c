#include "MutatedStillshow.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "BoardSession.h"
#include "MutatedFiles.h"

namespace zeltest {

namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { Pending, Shown, BoardRefused, NotLoaded, Killed, Hung };

// One file to show: a seed file, which must be shown, or a mutated one.
struct Job {
    std::string tag;   // the file's name: seed-NAME or file-INDEX
    std::string name;  // what the report calls it
    FileBytes bytes;
    bool seed = false;
};

// A stillshow under way.
struct Showing {
    Job job;
    std::string file, name;  // the file shown, the program's name
    std::optional<ClientRun> run;
    Clock::time_point started, exposed;
};

// How the compressed bytes travel on each of the two boards.
const char *const kModes[] = {"shared memory", "the connection"};

struct Screen {
    std::unique_ptr<BoardSession> board;
    std::string mode;
    std::vector<std::unique_ptr<Showing>> active;
    size_t next = 0;  // the next job to show
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// The widget's diagnostics line of each put of the picture it holds.
const char *const kPutLines[] = {"Redisplay(): ShmPutCImage: ",
                                 "Redisplay(): non-shared decompress: "};

size_t putsIn(const std::string &output) {
    return count(output, kPutLines[0]) + count(output, kPutLines[1]);
}

// Raises the shell of the program named `name` and sends its widget an
// exposure, as the window system does when a window comes into view.
// Windows of many programs lie on top of each other: one mapped under a
// window created after it never comes into view by itself.
void expose(Display *dpy, const std::string &name) {
    VanishingWindows guard(dpy);  // programs come and go meanwhile
    Window root, parent, *children = nullptr, shell = 0;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
        return;
    for (unsigned i = 0; i < n && !shell; i++) {
        XClassHint hint{};
        if (!XGetClassHint(dpy, children[i], &hint))
            continue;
        if (hint.res_name && name == hint.res_name)
            shell = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children)
        XFree(children);
    Window widget = shell ? firstChild(dpy, shell) : 0;
    if (widget == 0)
        return;
    XRaiseWindow(dpy, shell);
    XClearArea(dpy, widget, 0, 0, 0, 0, True);
}

const char *const kSanitizerWords[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "runtime error:"};

int sanitizerReportsIn(const std::string &text) {
    int n = 0;
    for (const char *word : kSanitizerWords)
        n += int(count(text, word));
    return n;
}

// What a program has come to.  A put line means the picture went to the
// board; a second one (after an exposure of the test's) means the program
// took the board's answer to the first and went on, as it must.  A file
// the loader refused gives an alert and then, at an exposure, the line of
// a widget without a picture.
Outcome judge(Showing &s, Display *upstream, int settleMs) {
    std::string output = s.run->output();
    if (!s.run->running())
        return Outcome::Killed;
    size_t puts = putsIn(output);
    if (puts >= 2)
        return has(output, "could not decompress the JFIF file") ? Outcome::BoardRefused
                                                                 : Outcome::Shown;
    if (puts == 0 && has(output, "JPEG Widget Warning: ") && has(output, "getNewImage is True"))
        return Outcome::NotLoaded;
    auto now = Clock::now();
    if (now - s.exposed > std::chrono::milliseconds(200)) {
        expose(upstream, s.name);
        s.exposed = now;
    }
    if (now - s.started > std::chrono::milliseconds(settleMs))
        return Outcome::Hung;
    return Outcome::Pending;
}

std::string lastLines(const std::string &text, int lines) {
    size_t at = text.size();
    while (lines-- > 0 && at > 0)
        at = text.rfind('\n', at - 1);
    std::string tail = text.substr(at == std::string::npos ? 0 : at);
    for (char &c : tail)
        if (c == '\n')
            c = '|';
    return tail;
}

bool writeBytes(const std::string &path, const FileBytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
    return bool(out);
}

// Sets a sanitizer's options to the given ones with log_path added, and
// puts the old value back at the end.
class SanitizerLog {
public:
    SanitizerLog(const char *variable, const std::string &path) : variable_(variable) {
        const char *old = std::getenv(variable);
        if (old)
            old_ = old;
        std::string value = old_ && !old_->empty() ? *old_ + ":" : "";
        setenv(variable, (value + "log_path=" + path).c_str(), 1);
    }
    ~SanitizerLog() {
        if (old_)
            setenv(variable_, old_->c_str(), 1);
        else
            unsetenv(variable_);
    }

private:
    const char *variable_;
    std::optional<std::string> old_;
};

// Reports the sanitizers wrote into dir (a file per process).
int sanitizerFiles(const std::string &dir, std::vector<std::string> *failures) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::ifstream in(dir + "/" + name);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            int reports = std::max(1, sanitizerReportsIn(text));
            n += reports;
            failures->push_back("sanitizer report " + name + ": " + lastLines(text, 6));
        }
        closedir(d);
    }
    return n;
}

// Counts what a program came to, stops it, and notes a failure.
void record(Showing &s, Outcome outcome, const std::string &mode, MutatedRunFigures &figures,
            size_t &seedsShown) {
    std::string output = s.run->output();
    int status = s.run->lastStatus();
    s.run->stop();
    figures.sanitizerReports += sanitizerReportsIn(output);
    const std::string where = s.job.name + " on the board through " + mode + ": ";
    if (s.job.seed) {
        if (outcome == Outcome::Shown)
            seedsShown++;
        else
            figures.failures.push_back(where + "the sound file was not shown: " +
                                       lastLines(output, 4));
    } else {
        figures.programs++;
        figures.files += mode == kModes[0];
        figures.shown += outcome == Outcome::Shown || outcome == Outcome::BoardRefused;
        figures.boardRefused += outcome == Outcome::BoardRefused;
        // The board refuses only what libjpeg-turbo cannot decode at all
        // (djpeg's status 1; 2 is a warning).
        if (outcome == Outcome::BoardRefused &&
            runCommand({"djpeg", "-outfile", "/dev/null", s.file}, "") != 1) {
            figures.refusedDecodable++;
            figures.failures.push_back(where + "refused by the board, decoded by djpeg");
        }
        figures.notLoaded += outcome == Outcome::NotLoaded;
        figures.killed += outcome == Outcome::Killed;
        figures.hung += outcome == Outcome::Hung;
        if (outcome == Outcome::Killed)
            figures.failures.push_back(where + "killed, status " + std::to_string(status) +
                                       ": " + lastLines(output, 4));
        if (outcome == Outcome::Hung)
            figures.failures.push_back(where + "hung: " + lastLines(output, 4));
    }
}

}  // namespace

std::string MutatedRunFigures::summary() const {
    std::ostringstream s;
    s << files << " files, " << killed << " programs killed, " << sanitizerReports
      << " sanitizer reports (" << programs << " programs, each file on both boards: " << shown
      << " shown, of them " << boardRefused << " refused by the board (" << refusedDecodable
      << " of these decoded by djpeg); " << notLoaded
      << " not loaded; " << hung << " hung; "
      << (boardsServing ? "boards serving" : "a board stopped serving") << ")";
    return s.str();
}

MutatedRunFigures showMutatedFiles(const MutatedRunOptions &options) {
    MutatedRunFigures figures;
    char tmpl[] = "/tmp/zel-mutated-XXXXXX";
    if (!mkdtemp(tmpl))
        return figures;
    const std::string dir = tmpl, reports = dir + "/sanitizer";
    struct Removal {
        const std::string &dir;
        ~Removal() { std::system(("rm -rf '" + dir + "'").c_str()); }
    } removal{dir};
    std::system(("mkdir -p '" + reports + "'").c_str());

    std::vector<SeedFile> seeds = makeSeedFiles(dir);
    if (seeds.empty()) {
        figures.failures.push_back("cjpeg made no seed files");
        return figures;
    }
    std::vector<Job> jobs;
    for (const SeedFile &s : seeds)
        jobs.push_back({"seed-" + s.name, "seed " + s.name, s.bytes, true});
    for (int i = 0; i < options.files; i++) {
        MutatedFile m = mutateFile(seeds, options.seed, i);
        std::string number = std::to_string(i);
        jobs.push_back({"file-" + number, "file " + number + " (" + m.recipe + ")",
                        std::move(m.bytes)});
    }

    size_t seedsShown = 0;
    {
        SanitizerLog asan("ASAN_OPTIONS", reports + "/asan");
        SanitizerLog ubsan("UBSAN_OPTIONS", reports + "/ubsan");
        Screen screens[2];
        screens[0] = {std::make_unique<BoardSession>(), kModes[0], {}, 0};
        screens[1] = {std::make_unique<BoardSession>(std::vector<std::string>{"--no-shm"}),
                      kModes[1], {}, 0};
        for (Screen &s : screens)
            if (!s.board->ok()) {
                figures.failures.push_back("the board (" + s.mode + ") did not start");
                return figures;
            }

        // Every file goes to both boards, in the same order.
        bool stopped = false;
        auto pending = [&] {
            for (Screen &screen : screens)
                if (!screen.active.empty() || (!stopped && screen.next < jobs.size()))
                    return true;
            return false;
        };
        while (pending()) {
            for (size_t which = 0; which < 2; which++)
                for (Screen &screen = screens[which];
                     !stopped && screen.next < jobs.size() &&
                     int(screen.active.size()) < options.parallel;
                     screen.next++) {
                    auto s = std::make_unique<Showing>();
                    s->job = jobs[screen.next];
                    const std::string tag = s->job.tag + "-" + std::to_string(which);
                    s->file = dir + "/" + tag + ".jpg";
                    writeBytes(s->file, s->job.bytes);
                    s->name = "stillshow-" + tag;
                    s->run.emplace(screen.board->start({options.stillshow, "-name", s->name,
                                                        "-xrm", "*jpeg.diagnostics: True",
                                                        s->file}));
                    s->started = s->exposed = Clock::now();
                    screen.active.push_back(std::move(s));
                }
            for (Screen &screen : screens)
                for (size_t i = 0; i < screen.active.size();) {
                    Showing &s = *screen.active[i];
                    Outcome outcome = judge(s, screen.board->upstream(), options.settleMs);
                    if (outcome == Outcome::Pending) {
                        i++;
                        continue;
                    }
                    if (outcome != Outcome::Killed && !s.run->running())
                        outcome = Outcome::Killed;
                    record(s, outcome, screen.mode, figures, seedsShown);
                    bool failed = outcome == Outcome::Killed || outcome == Outcome::Hung;
                    if (failed && !options.keepDir.empty())
                        std::system(("cp '" + s.file + "' '" + options.keepDir + "'").c_str());
                    unlink(s.file.c_str());
                    if (failed && !screen.board->serving()) {
                        figures.failures.push_back("the board (" + screen.mode +
                                                   ") stopped serving after " + s.job.name);
                        stopped = true;
                    }
                    screen.active.erase(screen.active.begin() + long(i));
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        figures.boardsServing =
            !stopped && screens[0].board->serving() && screens[1].board->serving();
    }
    figures.seedsShown = seedsShown == 2 * seeds.size();
    figures.sanitizerReports += sanitizerFiles(reports, &figures.failures);
    return figures;
}

}  // namespace zeltest
