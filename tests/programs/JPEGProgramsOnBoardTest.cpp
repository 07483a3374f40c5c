// snapview, wincapture and stillshow on the board emulator, with the
// compressed bytes in shared memory and (zelboard --no-shm) through the
// connection: what the windows show, and what the saved files decode to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <X11/Xutil.h>

#include "BoardSession.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::waitFor;

const std::string kSnapview = SNAPVIEW_PATH;
const std::string kWincapture = WINCAPTURE_PATH;
const std::string kStillshow = STILLSHOW_PATH;

using Pixels = std::vector<uint32_t>;  // 0xRRGGBB, row by row

// Smooth ramps with a few soft-edged blocks: what the JPEG engine keeps
// well at its default quality.
Pixels testPicture(int width, int height) {
    Pixels out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t r = uint32_t(x * 255 / (width - 1));
            uint32_t g = uint32_t(y * 255 / (height - 1));
            uint32_t b = uint32_t(128 + 100 * std::sin(x / 23.0) * std::cos(y / 31.0));
            out.push_back(r << 16 | g << 8 | b);
        }
    return out;
}

void writePpm(const std::string &path, const Pixels &p, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t v : p) {
        char rgb[3] = {char(v >> 16), char(v >> 8), char(v)};
        out.write(rgb, 3);
    }
}

// A binary PPM as written by djpeg -pnm; empty when it is not one.
Pixels readPpm(const std::string &path, int *width, int *height) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    in.get();
    Pixels out;
    if (magic != "P6" || maxval != 255 || *width <= 0 || *height <= 0)
        return out;
    for (long i = 0; i < long(*width) * *height; i++) {
        unsigned char rgb[3];
        if (!in.read(reinterpret_cast<char *>(rgb), 3))
            return {};
        out.push_back(uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]);
    }
    return out;
}

double psnr(const Pixels &a, const Pixels &b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int shift : {0, 8, 16}) {
            double d = double((a[i] >> shift) & 255) - double((b[i] >> shift) & 255);
            sum += d * d;
        }
    double mse = sum / (3.0 * double(a.size()));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Rows [top, bottom) of a picture `width` pixels wide.
Pixels rows(const Pixels &p, int width, int top, int bottom) {
    return Pixels(p.begin() + long(top) * width, p.begin() + long(bottom) * width);
}

bool allBlack(const Pixels &p) {
    for (uint32_t v : p)
        if (v != 0)
            return false;
    return true;
}

// The window of the widget under the top-level shell named `name`.
Window widgetUnderShell(BoardSession &board, const std::string &name) {
    Display *dpy = board.upstream();
    Window found = 0;
    waitFor([&] {
        zeltest::VanishingWindows guard(dpy);  // other windows come and go meanwhile
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
            return false;
        for (unsigned i = 0; i < n && !found; i++) {
            XClassHint hint{};
            XWindowAttributes a;
            if (!XGetClassHint(dpy, children[i], &hint))
                continue;
            bool match = hint.res_name && name == hint.res_name;
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (match && XGetWindowAttributes(dpy, children[i], &a) &&
                a.map_state == IsViewable)
                found = zeltest::firstChild(dpy, children[i]);
        }
        if (children)
            XFree(children);
        return found != 0;
    });
    return found;
}

// A mapped window of the Xvfb behind the board showing `picture`.
Window showPicture(Display *dpy, const Pixels &picture, int width, int height) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(width),
                                   unsigned(height), 0, 0, 0);
    XSetWindowAttributes a;
    a.override_redirect = True;
    XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &a);
    XMapRaised(dpy, w);
    XImage *img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, nullptr,
                               unsigned(width), unsigned(height), 32, 0);
    img->data = static_cast<char *>(malloc(size_t(img->bytes_per_line) * height));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            XPutPixel(img, x, y, picture[size_t(y) * width + x]);
    XSync(dpy, False);
    XPutImage(dpy, w, DefaultGC(dpy, 0), img, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XSync(dpy, False);
    XDestroyImage(img);
    return w;
}

long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

std::string tempDir() {
    char dir[] = "/tmp/zel-jpegprograms-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

struct BoardMode {
    const char *name;
    std::vector<std::string> args;
    int getMinor;  // how the compressed bytes travel
};

class JPEGPrograms : public ::testing::TestWithParam<BoardMode> {};

TEST_P(JPEGPrograms, SnapviewShowsTheCompressedCopyOfTheVideo) {
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    // 0x12 reads as 0: the video window is the source.
    ClientRun run = board.start({kSnapview, "-xrm", "*jpegShell.geometry: +0+500", "0x12"});
    Window video = widgetUnderShell(board, "snapview");
    Window copy = widgetUnderShell(board, "jpegShell");
    ASSERT_NE(video, 0u) << run.output();
    ASSERT_NE(copy, 0u) << run.output();

    int width = 0, height = 0;
    Pixels shown;
    EXPECT_TRUE(waitFor([&] {
        shown = board.capture(copy, &width, &height);
        return !shown.empty() && !allBlack(shown);
    })) << "the second window stays black";
    Pixels live = board.capture(video);
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    ASSERT_EQ(live.size(), shown.size());
    // The test picture moves only in its counter (top) and box (bottom):
    // the bars and the grey ramp between them are what the copy must match.
    EXPECT_GE(psnr(rows(shown, width, 60, 370), rows(live, width, 60, 370)), 30.0);

    EXPECT_NE(run.output().find("Argument was specified: ::0x12::.\ntheWindow is 0.\n"),
              std::string::npos)
        << run.output();
    auto gets = board.logOf(GetParam().getMinor);
    ASSERT_EQ(gets.size(), 1u) << "one compression, at the first exposure";
    EXPECT_EQ(gets[0].field32(4), uint32_t(video));
    EXPECT_TRUE(run.running()) << run.output();
}

TEST_P(JPEGPrograms, WincaptureWritesAFileThatDecodesToTheCapturedRectangle) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    Pixels picture = testPicture(320, 240);
    Window source = showPicture(board.upstream(), picture, 320, 240);

    std::string file = dir + "/capture.jpg";
    ClientRun run = board.start({kWincapture, "-geometry", "+700+0", std::to_string(source),
                                 "320", "240", file});
    ASSERT_TRUE(waitFor([&] { return fileSize(file) > 607; })) << run.output();
    EXPECT_NE(run.output().find("Argument was specified: ::" + std::to_string(source) + "::."),
              std::string::npos)
        << run.output();

    std::string decoded = dir + "/capture.ppm";
    ASSERT_EQ(zeltest::runCommand({"sh", "-c", "djpeg -pnm -outfile " + decoded + " " + file},
                                  board.display()),
              0);
    int width = 0, height = 0;
    Pixels got = readPpm(decoded, &width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_GE(psnr(got, picture), 30.0);
    EXPECT_FALSE(board.logOf(GetParam().getMinor).empty());
    EXPECT_TRUE(run.running()) << run.output();
    std::system(("rm -rf " + dir).c_str());
}

TEST_P(JPEGPrograms, StillshowShowsAFileOfAnotherEncoder) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    Pixels picture = testPicture(640, 480);
    writePpm(dir + "/picture.ppm", picture, 640, 480);
    std::string file = dir + "/picture.jpg";
    ASSERT_EQ(zeltest::runCommand({"sh", "-c", "cjpeg -sample 2x1 -quality 90 -outfile " +
                                                   file + " " + dir + "/picture.ppm"},
                                  board.display()),
              0);

    ClientRun run = board.start({kStillshow, file});
    Window w = widgetUnderShell(board, "stillshow");
    ASSERT_NE(w, 0u) << run.output();
    int width = 0, height = 0;
    Pixels shown;
    EXPECT_TRUE(waitFor([&] {
        shown = board.capture(w, &width, &height);
        return !shown.empty() && !allBlack(shown);
    })) << run.output();
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_GE(psnr(shown, picture), 30.0);
    EXPECT_TRUE(board.logOf(X_ZelGetCImage).empty());
    EXPECT_TRUE(board.logOf(X_ZelShmGetCImage).empty());
    EXPECT_TRUE(run.running()) << run.output();
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, JPEGPrograms,
    ::testing::Values(BoardMode{"SharedMemory", {}, X_ZelShmGetCImage},
                      BoardMode{"Connection", {"--no-shm"}, X_ZelGetCImage}),
    [](const auto &info) { return std::string(info.param.name); });

// Missing arguments: the usage line on standard output and status 255.
TEST(JPEGProgramsUsage, MissingArgumentsPrintTheUsageAndExit255) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    struct Case {
        std::vector<std::string> argv;
        std::string usage;
    } cases[] = {
        {{kWincapture, "123", "320", "240"},
         "Usage: " + kWincapture + " windowID width height outputFileName.\n"},
        {{kStillshow}, "Usage: " + kStillshow + " <fileName>.\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(zeltest::runCommand(c.argv, board.display(), &out), 255) << c.argv[0];
        EXPECT_EQ(out, c.usage);
    }
}

// A file that cannot be read: one line on standard error, the program
// stays up with an empty window.
TEST(JPEGProgramsBadInput, StillshowOfAMissingFileSaysWhyAndShowsNothing) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    ClientRun run = board.start({kStillshow, "/nonexistent/picture.jpg"});
    Window w = widgetUnderShell(board, "stillshow");
    ASSERT_NE(w, 0u) << run.output();
    EXPECT_TRUE(waitFor([&] {
        return run.output().find("Couldn't open JFIF file for input") != std::string::npos;
    })) << run.output();
    EXPECT_NE(run.output().find("No such file or directory"), std::string::npos) << run.output();
    EXPECT_TRUE(allBlack(board.capture(w)));
    EXPECT_TRUE(board.logOf(X_ZelPutCImage).empty());
    EXPECT_TRUE(board.logOf(X_ZelShmPutCImage).empty());
    EXPECT_TRUE(run.running()) << run.output();
}

// A file cut in the middle of its scan, as a transfer that broke off
// leaves it: the board decodes what is there as djpeg does (the rows the
// data lacks grey), says so in its request log, and stillshow stays up.
namespace damaged {

std::string readText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The log's note on the put of `name`, or "".
std::string noteOf(const std::string &log, const std::string &name) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(" " + name + " note=\"") != std::string::npos)
            return line;
    return "";
}

TEST(JPEGProgramsDamagedFile, StillshowShowsTheTopOfATruncatedFileAsDjpegDoes) {
    for (const BoardMode &mode : {BoardMode{"SharedMemory", {}, X_ZelShmPutCImage},
                                  BoardMode{"Connection", {"--no-shm"}, X_ZelPutCImage}}) {
        SCOPED_TRACE(mode.name);
        const std::string put = mode.getMinor == X_ZelShmPutCImage ? "ShmPutCImage" : "PutCImage";
        std::string dir = tempDir();
        ASSERT_FALSE(dir.empty());
        BoardSession board(mode.args);
        ASSERT_TRUE(board.ok());
        Pixels picture = testPicture(640, 480);
        writePpm(dir + "/picture.ppm", picture, 640, 480);
        std::string whole = dir + "/whole.jpg", file = dir + "/cut.jpg";
        ASSERT_EQ(zeltest::runCommand({"sh", "-c", "cjpeg -sample 2x1 -quality 90 -outfile " +
                                                       whole + " " + dir + "/picture.ppm"},
                                      board.display()),
                  0);
        std::string bytes = readText(whole);
        size_t sos = bytes.find("\xff\xda");
        ASSERT_NE(sos, std::string::npos);
        size_t scan = sos + 2 + (size_t(uint8_t(bytes[sos + 2])) << 8 | uint8_t(bytes[sos + 3]));
        std::ofstream(file, std::ios::binary) << bytes.substr(0, scan + (bytes.size() - scan) / 2);

        // djpeg decodes it with a warning (status 2).
        std::string djpegOut = dir + "/cut.ppm";
        ASSERT_EQ(zeltest::runCommand({"sh", "-c", "djpeg -pnm -outfile " + djpegOut + " " + file +
                                                       " 2>/dev/null"},
                                      board.display()),
                  2);
        int width = 0, height = 0;
        Pixels byDjpeg = readPpm(djpegOut, &width, &height);
        ASSERT_EQ(byDjpeg.size(), size_t(640 * 480));

        ClientRun run = board.start({kStillshow, file});
        Window w = widgetUnderShell(board, "stillshow");
        ASSERT_NE(w, 0u) << run.output();
        Pixels shown;
        EXPECT_TRUE(waitFor([&] {
            shown = board.capture(w, &width, &height);
            return shown == byDjpeg;
        })) << run.output();

        std::string note;
        ASSERT_TRUE(waitFor([&] {
            note = noteOf(readText(board.dir() + "/requests.log"), put);
            return !note.empty();
        })) << readText(board.dir() + "/requests.log");
        const std::string said = "data truncated, decoded as far as it goes: damage found in row ";
        size_t at = note.find(said);
        ASSERT_NE(at, std::string::npos) << note;
        int row = std::atoi(note.c_str() + at + said.size());
        EXPECT_NE(note.find(" of 480, grey from there on (Premature end of JPEG file)"),
                  std::string::npos)
            << note;
        // The top of the picture is there, the rows below the damaged one grey.
        ASSERT_GT(row, 100);
        ASSERT_LT(row, 400);
        EXPECT_GE(psnr(rows(shown, 640, 0, row), rows(picture, 640, 0, row)), 30.0);
        Pixels rest = rows(shown, 640, row + 8, 480);
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint32_t p) { return p == 0x808080; }));

        auto puts = board.logOf(mode.getMinor);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(readText(board.dir() + "/requests.log").find("error="), std::string::npos);
        EXPECT_TRUE(run.running()) << run.output();
        std::system(("rm -rf " + dir).c_str());
    }
}

}  // namespace damaged

}  // namespace
