// snapview, wincapture and stillshow on the board emulator, with the
// compressed bytes in shared memory and (zelboard --no-shm) through the
// connection: what the windows show, and what the saved files decode to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/shm.h>
#include <sys/stat.h>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>

#include "BoardSession.h"
#include "JPEG.h"
#include "XZelproto.h"

namespace {

using zeltest::BoardSession;
using zeltest::ClientRun;
using zeltest::waitFor;

// The three paths come from macros the build must define as string literals. The usage test also
// compares them with the printed text, so a program is started and checked by the same string.
const std::string kSnapview = SNAPVIEW_PATH;
const std::string kWincapture = WINCAPTURE_PATH;
const std::string kStillshow = STILLSHOW_PATH;

using Pixels = std::vector<uint32_t>;  // 0xRRGGBB, row by row
using Bytes = std::vector<unsigned char>;

// Smooth ramps with a few soft-edged blocks: what the JPEG engine keeps
// well at its default quality.
Pixels testPicture(int width, int height) {
    Pixels out;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Both dimensions must be at least 2, since the divisor is width - 1 or height - 1.
            // The integer ramp reaches both ends: at width 320, x = 0 gives 0, x = 160 gives 127
            // and x = 319 gives 255.
            uint32_t r = uint32_t(x * 255 / (width - 1));
            uint32_t g = uint32_t(y * 255 / (height - 1));
            // The product of sine and cosine stays within -1 to 1, so blue stays between 28 and
            // 228 and cannot spill into the green bits when packed.
            uint32_t b = uint32_t(128 + 100 * std::sin(x / 23.0) * std::cos(y / 31.0));
            out.push_back(r << 16 | g << 8 | b);
        }
    return out;
}

void writePpm(const std::string &path, const Pixels &p, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t v : p) {
        // The conversion to char keeps the low eight bits, so no mask is needed: 0x123456 is
        // written as the bytes 12, 34, 56.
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
    // Extraction stops right after the maximum value, and exactly one whitespace byte separates it
    // from the pixels. Skipping whitespace in general would swallow pixel bytes that happen to
    // equal a space or newline.
    in.get();
    Pixels out;
    if (magic != "P6" || maxval != 255 || *width <= 0 || *height <= 0)
        return out;
    // A file that ends early gives an empty result rather than a partial picture, although width
    // and height are already set by then.
    for (long i = 0; i < long(*width) * *height; i++) {
        unsigned char rgb[3];
        if (!in.read(reinterpret_cast<char *>(rgb), 3))
            return {};
        out.push_back(uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]);
    }
    return out;
}

// Peak signal-to-noise ratio in decibels over all three colour components. Pictures of different
// size, or empty ones, score 0 and so fail the tests' limit of 30. That limit allows a mean
// squared error of about 65, roughly 8 levels of 255 per component.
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
    // Identical pictures have no error to divide by, so they get a fixed high score.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Rows [top, bottom) of a picture `width` pixels wide.
Pixels rows(const Pixels &p, int width, int top, int bottom) {
    // The caller must make sure the picture really has `bottom` rows, as nothing is checked here.
    // For width 640, rows 60 to 370 are the elements from 38400 up to 236800.
    return Pixels(p.begin() + long(top) * width, p.begin() + long(bottom) * width);
}

// An empty picture also counts as black, which is why the polling conditions test for emptiness
// first.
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
    // The result of the wait is ignored: on a timeout `found` is still 0, and the callers assert
    // on that. Each round queries the tree afresh, because the shell may not exist or be mapped
    // yet.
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
            // The instance name is compared, not the class, and before the two strings are freed.
            // Xlib allocates both for the caller.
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

// Paints `picture` into window w of the Xvfb behind the board.
void paintPicture(Display *dpy, Window w, const Pixels &picture, int width, int height) {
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
}

// A mapped window of the Xvfb behind the board showing `picture`.
Window showPicture(Display *dpy, const Pixels &picture, int width, int height) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(width),
                                   unsigned(height), 0, 0, 0);
    XSetWindowAttributes a;
    a.override_redirect = True;
    XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &a);
    XMapRaised(dpy, w);
    paintPicture(dpy, w, picture, width, height);
    return w;
}

long fileSize(const std::string &path) {
    struct stat st;
    // A missing file gives -1, so a wait for a minimum size treats it like one that is still too
    // short.
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

std::string tempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zel-jpegprograms-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

Bytes fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// `picture` as a JFIF file of another encoder (cjpeg, 4:2:2, quality 90)
// in dir; the file's path, or "" when cjpeg failed.
std::string encodedFile(BoardSession &board, const std::string &dir, const Pixels &picture,
                        int width, int height) {
    writePpm(dir + "/picture.ppm", picture, width, height);
    std::string file = dir + "/picture.jpg";
    int status = zeltest::runCommand({"sh", "-c", "cjpeg -sample 2x1 -quality 90 -outfile " +
                                                      file + " " + dir + "/picture.ppm"},
                                     board.display());
    return status == 0 ? file : "";
}

// The picture a JFIF file decodes to with djpeg; empty when it does not.
Pixels decodeFile(BoardSession &board, const std::string &file, int *width, int *height) {
    std::string decoded = file + ".ppm";
    if (zeltest::runCommand({"sh", "-c", "djpeg -pnm -outfile " + decoded + " " + file},
                            board.display()) != 0)
        return {};
    return readPpm(decoded, width, height);
}

// One way of running the board. The name becomes the suffix of the test names, so it may hold only
// letters, digits and underscores; `args` go to the board emulator, and `getMinor` selects the
// compression requests in its log.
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
    // The lambda stores each capture in `shown`, so the picture that ended the wait is the one
    // compared below.
    EXPECT_TRUE(waitFor([&] {
        shown = board.capture(copy, &width, &height);
        return !shown.empty() && !allBlack(shown);
    })) << "the second window stays black";
    Pixels live = board.capture(video);
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    // Equal sizes are required before rows are cut out, as the same row range is applied to both
    // pictures.
    ASSERT_EQ(live.size(), shown.size());
    // The test picture moves only in its counter (top) and box (bottom):
    // the bars and the grey ramp between them are what the copy must match.
    EXPECT_GE(psnr(rows(shown, width, 60, 370), rows(live, width, 60, 370)), 30.0);

    EXPECT_NE(run.output().find("Argument was specified: ::0x12::.\ntheWindow is 0.\n"),
              std::string::npos)
        << run.output();
    auto gets = board.logOf(GetParam().getMinor);
    ASSERT_EQ(gets.size(), 1u) << "one compression, at the first exposure";
    // The source window is read at byte 4 of the logged request; it must be the video window
    // although the argument read as 0.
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

    int width = 0, height = 0;
    Pixels got = decodeFile(board, file, &width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_GE(psnr(got, picture), 30.0);
    EXPECT_FALSE(board.logOf(GetParam().getMinor).empty());
    EXPECT_TRUE(run.running()) << run.output();
    std::system(("rm -rf " + dir).c_str());
}

// The user's resource file reaches the widget of wincapture under the
// class Snapview (the program loads Xlib's locale tables on a thread of its
// own while it connects; the file is parsed with them).
TEST_P(JPEGPrograms, WincaptureTakesTheUsersResourceFile) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    Window source = showPicture(board.upstream(), testPicture(320, 240), 320, 240);
    std::string resources = dir + "/resources";
    std::ofstream(resources) << "Snapview*jpeg.diagnostics: True\n"
                                "Snapview*jpeg.squeezeDest: False\n";

    bool shared = GetParam().getMinor == X_ZelShmGetCImage;
    int putMinor = shared ? X_ZelShmPutCImage : X_ZelPutCImage;
    ClientRun run = board.start({"env", "XENVIRONMENT=" + resources, kWincapture, "-geometry",
                                 "+700+0", std::to_string(source), "320", "240",
                                 dir + "/capture.jpg"});
    ASSERT_TRUE(waitFor([&] { return !board.logOf(putMinor).empty(); })) << run.output();
    std::string expected = std::string("JPEG Widget: Called from function Initialize.\n") +
                           (shared ? "+++++Using Shared Memory.\n"
                                   : "=====*Not* using shared memory.\n");
    EXPECT_NE(run.output().find(expected), std::string::npos) << run.output();
    auto puts = board.logOf(putMinor);
    ASSERT_GE(puts[0].raw.size(), 33u);
    EXPECT_EQ(puts[0].raw[32], 0) << "squeezeDest False: the put's flag";
    EXPECT_TRUE(run.running()) << run.output();
    std::system(("rm -rf " + dir).c_str());
}

TEST_P(JPEGPrograms, StillshowShowsAFileOfAnotherEncoder) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    Pixels picture = testPicture(640, 480);
    std::string file = encodedFile(board, dir, picture, 640, 480);
    ASSERT_FALSE(file.empty());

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

// ------------------------------------------- the JPEG widget in this process

// Mean absolute difference of the colour channels, 0 to 255; 255 when the
// pictures differ in size.
double meanError(const Pixels &a, const Pixels &b) {
    if (a.size() != b.size() || a.empty())
        return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int shift : {0, 8, 16})
            sum += std::abs(double((a[i] >> shift) & 255) - double((b[i] >> shift) & 255));
    return sum / (3.0 * double(a.size()));
}

// The top-left width x height of a picture `stride` pixels wide.
Pixels corner(const Pixels &p, int stride, int width, int height) {
    Pixels out;
    for (int y = 0; y < height; y++)
        out.insert(out.end(), p.begin() + long(y) * stride, p.begin() + long(y) * stride + width);
    return out;
}

// One JPEG widget in a toolkit program of this process on the board,
// compressing the top-left 320 x 240 of a source window at that size.
class JPEGApp {
public:
    static constexpr int kWidth = 320, kHeight = 240;

    JPEGApp(BoardSession &board, Window source, std::vector<Arg> args, int putMinor)
        : board_(board), putMinor_(putMinor) {
        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        int argc = 0;
        dpy_ = XtOpenDisplay(app_, board.display().c_str(), "jpegapp", "JPEGApp", nullptr, 0,
                             &argc, nullptr);
        if (!dpy_)
            return;
        shell_ = XtVaAppCreateShell("jpegapp", "JPEGApp", applicationShellWidgetClass, dpy_,
                                    XtNgeometry, "+400+0", NULL);
        args.push_back({const_cast<char *>(XtNsourceWin), XtArgVal(source)});
        args.push_back({const_cast<char *>(XtNcompressSourceRect), XtArgVal(&rect_)});
        args.push_back({const_cast<char *>(XtNcompressDestRect), XtArgVal(&rect_)});
        jpeg_ = XtCreateManagedWidget("jpeg", jpegWidgetClass, shell_, args.data(),
                                      Cardinal(args.size()));
        XtRealizeWidget(shell_);
    }
    ~JPEGApp() {
        if (shell_)
            XtDestroyWidget(shell_);
        if (dpy_)
            XtCloseDisplay(dpy_);
        XtDestroyApplicationContext(app_);
    }
    bool ok() const { return jpeg_ != nullptr; }
    Widget jpeg() const { return jpeg_; }

    // Handles events until the board has received `puts` puts of the
    // picture and has answered a round trip after them.
    bool waitForPuts(size_t puts) {
        bool done = waitFor([&] {
            while (XtAppPending(app_))
                XtAppProcessEvent(app_, XtIMAll);
            return board_.logOf(putMinor_).size() >= puts;
        });
        XSync(dpy_, False);
        return done;
    }
    size_t puts() const { return board_.logOf(putMinor_).size(); }

    void set(std::vector<Arg> args) {
        XtSetValues(jpeg_, args.data(), Cardinal(args.size()));
        XSync(dpy_, False);
    }
    // An exposure of the whole window, as the window system sends one.
    void expose() {
        XClearArea(dpy_, XtWindow(jpeg_), 0, 0, 0, 0, True);
        XFlush(dpy_);
    }
    // The picture in the top-left 320 x 240 of the widget's window.
    Pixels shown() {
        int width = 0, height = 0;
        Pixels all = board_.capture(XtWindow(jpeg_), &width, &height);
        return width < kWidth || height < kHeight ? Pixels() : corner(all, width, kWidth, kHeight);
    }

private:
    BoardSession &board_;
    int putMinor_;
    XRectangle rect_ = {0, 0, kWidth, kHeight};
    XtAppContext app_ = nullptr;
    Display *dpy_ = nullptr;
    Widget shell_ = nullptr, jpeg_ = nullptr;
};

Arg arg(const char *name, XtArgVal value) { return {const_cast<char *>(name), value}; }

struct WidgetMode {
    const char *name;
    std::vector<std::string> args;
    int putMinor;
};

class JPEGWidgetOnBoard : public ::testing::TestWithParam<WidgetMode> {};

// After a qFactor change the held picture is redisplayed with the tables it
// was made with: an exposure shows the same pixels as before the change.
// (With the new tables on the decompressing GC it came out with a mean
// error of 44 to 53 against the source.)  The next compression uses the
// new tables throughout.
TEST_P(JPEGWidgetOnBoard, AQFactorChangeLeavesTheShownPictureRight) {
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    Pixels picture = testPicture(JPEGApp::kWidth, JPEGApp::kHeight);
    Window source = showPicture(board.upstream(), picture, JPEGApp::kWidth, JPEGApp::kHeight);
    JPEGApp app(board, source, {}, GetParam().putMinor);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.waitForPuts(1));

    // From the default 100 to coarser and then to the finest tables.  A
    // picture decoded with its own tables stays within a mean error of 8
    // even at 400 (4.5).
    const double right = 8.0;
    for (int factor : {400, 25}) {
        SCOPED_TRACE(factor);
        Pixels held = app.shown();
        double error = meanError(held, picture);
        EXPECT_LT(error, right);
        size_t before = app.puts();
        app.set({arg(XtNqFactor, factor)});
        app.expose();
        ASSERT_TRUE(app.waitForPuts(before + 1));
        Pixels redrawn = app.shown();
        EXPECT_LT(meanError(redrawn, held), 0.1)
            << "mean error against the source " << error << " before the change, "
            << meanError(redrawn, picture) << " after the exposure";

        app.set({arg(XtNgetNewImage, True)});
        ASSERT_TRUE(app.waitForPuts(before + 2));
        EXPECT_LT(meanError(app.shown(), picture), right);
    }
}

// jfifOutputFile keeps the first picture compressed after the name was
// given: a second compression of a changed source leaves the file alone,
// and setting the name again saves the picture then held.
TEST_P(JPEGWidgetOnBoard, TheOutputFileKeepsTheFirstPicture) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    const int w = JPEGApp::kWidth, h = JPEGApp::kHeight;
    Pixels first = testPicture(w, h), second;
    for (uint32_t v : first)
        second.push_back(0xFFFFFF - v);
    Window source = showPicture(board.upstream(), first, w, h);

    std::string file = dir + "/snapshot.jpg";
    std::string again = file;  // the same name under another pointer
    JPEGApp app(board, source, {arg(XtNjfifOutputFile, XtArgVal(file.c_str()))},
                GetParam().putMinor);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.waitForPuts(1));
    Bytes saved = fileBytes(file);
    ASSERT_GT(saved.size(), 607u);
    int width = 0, height = 0;
    EXPECT_GE(psnr(decodeFile(board, file, &width, &height), first), 30.0);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);

    paintPicture(board.upstream(), source, second, w, h);
    app.set({arg(XtNgetNewImage, True)});
    ASSERT_TRUE(app.waitForPuts(2));
    EXPECT_GE(psnr(app.shown(), second), 30.0) << "the second compression is shown";
    EXPECT_EQ(fileBytes(file), saved) << "the second compression overwrote the file";

    app.set({arg(XtNjfifOutputFile, XtArgVal(again.c_str()))});
    EXPECT_GE(psnr(decodeFile(board, file, &width, &height), second), 30.0);
    std::system(("rm -rf " + dir).c_str());
}

// A file whose header the widget accepts but whose scan the board cannot
// decode: the refused put is a warning of the widget, and stillshow stays
// up (Xlib's default error handler used to end it).
TEST_P(JPEGWidgetOnBoard, StillshowOfAScanTheBoardRefusesWarnsAndStaysUp) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board(GetParam().args);
    ASSERT_TRUE(board.ok());
    std::string file = encodedFile(board, dir, testPicture(640, 480), 640, 480);
    ASSERT_FALSE(file.empty());
    // A start-of-image marker where the scan's entropy-coded bytes begin:
    // the board decodes damaged scans as far as they go, but this is no
    // scan at all.
    Bytes bytes = fileBytes(file);
    ASSERT_GT(bytes.size(), 4000u);
    size_t sos = 2;
    while (sos + 4 < bytes.size() && !(bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA))
        sos += 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
    ASSERT_LT(sos + 4, bytes.size()) << "no SOS in the file";
    const size_t scan = sos + 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
    bytes[scan] = 0xFF;
    bytes[scan + 1] = 0xD8;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 long(bytes.size()));

    ClientRun run = board.start({kStillshow, file});
    Window w = widgetUnderShell(board, "stillshow");
    ASSERT_NE(w, 0u) << run.output();
    std::string warning =
        "JPEG Widget: the board could not decompress the JFIF file \"" + file + "\".";
    EXPECT_TRUE(waitFor([&] { return run.output().find(warning) != std::string::npos; }))
        << run.output();
    EXPECT_FALSE(board.logOf(GetParam().putMinor).empty());
    EXPECT_TRUE(allBlack(board.capture(w)));
    EXPECT_TRUE(run.running()) << run.output();
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, JPEGWidgetOnBoard,
    ::testing::Values(WidgetMode{"SharedMemory", {}, X_ZelShmPutCImage},
                      WidgetMode{"Connection", {"--no-shm"}, X_ZelPutCImage}),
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
    // The first case passes three of the four arguments and the second passes none. The output
    // must equal the usage line exactly, so any additional text fails too.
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
    // The window can appear before the message has been written, so the text is polled for rather
    // than read once.
    EXPECT_TRUE(waitFor([&] {
        return run.output().find("Couldn't open JFIF file for input") != std::string::npos;
    })) << run.output();
    EXPECT_NE(run.output().find("No such file or directory"), std::string::npos) << run.output();
    EXPECT_TRUE(allBlack(board.capture(w)));
    // Either transfer could carry a picture to the board, so both put requests must be absent from
    // the log.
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

// The System V segments a process has attached, from its memory map (the
// inode of a SYSV mapping is the segment's identifier).
std::vector<int> attachedSegments(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<int> ids;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/SYSV") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        long inode = 0;
        fields >> range >> perms >> offset >> device >> inode;
        ids.push_back(int(inode));
    }
    return ids;
}

// A program killed while its widget holds its segment leaves no segment
// behind: the system has few of them, and each is 256 KiB.
TEST(JPEGProgramsKilled, LeaveNoSharedMemorySegmentBehind) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    BoardSession board;
    ASSERT_TRUE(board.ok());
    std::string file = encodedFile(board, dir, testPicture(320, 240), 320, 240);
    ASSERT_FALSE(file.empty());
    ClientRun run = board.start({kStillshow, file});
    ASSERT_NE(widgetUnderShell(board, "stillshow"), 0u) << run.output();
    std::vector<int> segments = attachedSegments(run.pid());
    ASSERT_EQ(segments.size(), 1u) << "stillshow uses one segment";
    kill(run.pid(), SIGKILL);
    shmid_ds ds;
    EXPECT_TRUE(waitFor([&] { return shmctl(segments[0], IPC_STAT, &ds) != 0; }))
        << "segment " << segments[0] << " outlived its program";
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
