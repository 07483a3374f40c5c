// Set-values of the XVideoIn widget in a small Xt program on the board:
// colour changes reach the picture, NVRAM save and recall go through the
// board's NVRAM file, read-only resources come back with their warnings.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "BoardSession.h"
#include "XVideoIn.h"

namespace {

using zeltest::BoardSession;

// Global because an Xt warning handler gets the message alone, with no pointer through which an
// object could be passed.
std::vector<std::string> warnings;

void recordWarning(String message) { warnings.emplace_back(message); }

// One Xt program with one video widget on the board's display.
class VideoApp {
public:
    // If the display cannot be opened, the constructor returns with dpy_, shell_ and video_ still
    // null, so ok() is false. The warning handler goes in first, so that warnings raised while
    // opening the display or creating the widget are recorded too.
    explicit VideoApp(const std::string &display) {
        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        XtAppSetWarningHandler(app_, recordWarning);
        int argc = 0;
        dpy_ = XtOpenDisplay(app_, display.c_str(), "setvalues", "SetValues",
                             nullptr, 0, &argc, nullptr);
        if (!dpy_)
            return;
        shell_ = XtVaAppCreateShell("setvalues", "SetValues",
                                    applicationShellWidgetClass, dpy_, NULL);
        video_ = XtVaCreateManagedWidget("videoIn", xVideoInWidgetClass, shell_,
                                         NULL);
        // The windows exist only once the shell is realized, and meanLuma() needs one for
        // XtWindow(). The pump then handles the mapping and the first exposures.
        XtRealizeWidget(shell_);
        pump(300);
    }
    // The order matters: destroying the widgets still needs the display connection, and the
    // display belongs to the application context. A half-built object skips the steps it never
    // reached.
    ~VideoApp() {
        if (shell_)
            XtDestroyWidget(shell_);
        if (dpy_)
            XtCloseDisplay(dpy_);
        XtDestroyApplicationContext(app_);
    }
    bool ok() const { return video_ != nullptr; }
    Widget video() const { return video_; }

    // Handles events for a while, so that exposures run and the board
    // paints a few frames.
    void pump(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            while (XtAppPending(app_))
                XtAppProcessEvent(app_, XtIMAll);
            // Handlers may have queued requests, and nothing in this loop is sure to send them
            // before the sleep.
            XFlush(dpy_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Only for resources of int size: XtVaGetValues writes as many bytes as the resource has, so a
    // Boolean or Dimension needs a variable of its own type.
    int intResource(const char *name) {
        int value = 0;
        XtVaGetValues(video_, name, &value, NULL);
        return value;
    }

    // Mean luma of the window, read back through the board.
    double meanLuma() {
        XSync(dpy_, False);
        XImage *img = XGetImage(dpy_, XtWindow(video_), 0, 0, 640, 480, AllPlanes,
                                ZPixmap);
        if (!img)
            return -1;
        double sum = 0;
        // Every fourth pixel both ways gives 160 x 120 = 19200 samples, the divisor below. A new
        // step or size must change that divisor as well.
        for (int y = 0; y < 480; y += 4)
            for (int x = 0; x < 640; x += 4) {
                unsigned long p = XGetPixel(img, x, y);
                // Red is in bits 16 to 23, green in 8 to 15, blue in 0 to 7. The weights add up to
                // 1, so a white pixel counts as 255.
                sum += 0.299 * ((p >> 16) & 255) + 0.587 * ((p >> 8) & 255) + 0.114 * (p & 255);
            }
        XDestroyImage(img);
        return sum / (160.0 * 120.0);
    }

private:
    XtAppContext app_ = nullptr;
    Display *dpy_ = nullptr;
    Widget shell_ = nullptr, video_ = nullptr;
};

nlohmann::json readJson(const std::string &path) {
    // Parsing without exceptions turns a missing or malformed file into a null value. Indexing
    // that yields more nulls, so the comparisons in the test fail with a message instead of
    // throwing.
    std::ifstream in(path);
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

TEST(SetValuesOnBoard, BrightnessChangeReachesThePicture) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    VideoApp app(board.display());
    ASSERT_TRUE(app.ok());
    double neutral = app.meanLuma();
    // The picture must be bright enough to leave room for the drop of more than 20 expected below.
    ASSERT_GT(neutral, 20);

    XtVaSetValues(app.video(), XtNbrightness, 40, NULL);
    app.pump(400);
    double darker = app.meanLuma();
    EXPECT_LT(darker, neutral - 20) << "neutral " << neutral << ", darker " << darker;

    // 128 is the value a new widget starts with, so the mean should come back close to the first
    // measurement.
    XtVaSetValues(app.video(), XtNbrightness, 128, NULL);
    app.pump(400);
    EXPECT_NEAR(app.meanLuma(), neutral, 8);
}

TEST(SetValuesOnBoard, SaveAndRecallRoundTripThroughTheNvramFile) {
    char dir[] = "/tmp/zel-nvram-XXXXXX";
    // mkdtemp replaces the X's in place, so dir is a writable array and its name is good only
    // after this call.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string nvram = std::string(dir) + "/nvram.json";
    {
        BoardSession board({}, nvram);
        ASSERT_TRUE(board.ok());
        VideoApp app(board.display());
        ASSERT_TRUE(app.ok());

        XtVaSetValues(app.video(), XtNbrightness, 61, XtNcontrast, 93, NULL);
        // The save resource works as a command: setting it stores the current colours under the
        // given set, and it then reads back as -1.
        XtVaSetValues(app.video(), XtNsaveColorSettings, USER_1, NULL);
        EXPECT_EQ(app.intResource(XtNsaveColorSettings), -1);
        // Leaves the board time to take the request and write the file before the test reads it.
        app.pump(200);
        nlohmann::json stored = readJson(nvram);
        EXPECT_EQ(stored["user1"]["brightness"], 61) << stored.dump();
        EXPECT_EQ(stored["user1"]["contrast"], 93) << stored.dump();
        // The other set keeps its default, which shows that the save touched only the chosen one.
        EXPECT_EQ(stored["user0"]["brightness"], 128) << stored.dump();

        // Change the values, then recall: the resources read the saved set.
        XtVaSetValues(app.video(), XtNbrightness, 200, XtNcontrast, 10, NULL);
        // The values are now 200 and 10, so 61 and 93 below can come only from the saved set.
        XtVaSetValues(app.video(), XtNrestoreColorSettings, USER_1, NULL);
        EXPECT_EQ(app.intResource(XtNrestoreColorSettings), -1);
        EXPECT_EQ(app.intResource(XtNbrightness), 61);
        EXPECT_EQ(app.intResource(XtNcontrast), 93);
    }
    {
        // A new board on the same file still has the set.
        BoardSession board({}, nvram);
        ASSERT_TRUE(board.ok());
        VideoApp app(board.display());
        ASSERT_TRUE(app.ok());
        // A new widget starts from the default and not from the saved 61; the set applies only
        // when it is recalled.
        EXPECT_EQ(app.intResource(XtNbrightness), 128);
        XtVaSetValues(app.video(), XtNrestoreColorSettings, USER_1, NULL);
        EXPECT_EQ(app.intResource(XtNbrightness), 61);
        EXPECT_EQ(app.intResource(XtNcontrast), 93);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(SetValuesOnBoard, ReadOnlyResourcesAreRestoredWithWarnings) {
    BoardSession board;
    ASSERT_TRUE(board.ok());
    VideoApp app(board.display());
    ASSERT_TRUE(app.ok());
    // Drops whatever was recorded while the widget was being created, since the list is compared
    // as a whole.
    warnings.clear();

    XtVaSetValues(app.video(), XtNsync, False, XtNsignalWidth, 100,
                  XtNhardwareType, 3, NULL);
    std::vector<std::string> expected = {
        "XVideoIn Widget: \"hardwareType\" is a read-only resource.",
        "XVideoIn Widget: \"sync\" is a read-only resource.",
        "XVideoIn Widget: \"signalWidth\" is a read-only resource.",
    };
    // The order counts too: hardwareType comes first although the call above names it last.
    EXPECT_EQ(warnings, expected);
    // Each variable has its resource's own type and starts from a value that the checks below
    // reject, so a query that wrote nothing would fail.
    Boolean sync = False;
    Dimension signalWidth = 0;
    int hardwareType = 0;
    XtVaGetValues(app.video(), XtNsync, &sync, XtNsignalWidth, &signalWidth,
                  XtNhardwareType, &hardwareType, NULL);
    EXPECT_TRUE(sync);
    EXPECT_EQ(signalWidth, 640);
    EXPECT_EQ(hardwareType, 9);
}

}  // namespace
