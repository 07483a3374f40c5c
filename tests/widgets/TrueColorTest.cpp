// The TrueColor visual finder against real servers whose screens offer
// different visual sets: 24 bits is preferred, then deeper, then the first.
#include <gtest/gtest.h>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/Xutil.h>

#include "TestServers.h"
#include "TrueColor.h"

namespace {

struct ScreenCase {
    const char *screen;  // Xvfb -screen argument
    bool composite;      // Composite adds a 32-bit TrueColor visual
    int expectedDepth;
};

// First TrueColor visual of the given depth in the server's own order.
VisualID firstTrueColorOfDepth(Display *dpy, int depth) {
    XVisualInfo tmpl;
    tmpl.screen = DefaultScreen(dpy);
    tmpl.c_class = TrueColor;
    tmpl.depth = depth;
    int n = 0;
    XVisualInfo *list = XGetVisualInfo(
        dpy, VisualScreenMask | VisualClassMask | VisualDepthMask, &tmpl, &n);
    VisualID id = n > 0 ? list[0].visualid : 0;
    if (list)
        XFree(list);
    return id;
}

class TrueColorTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(TrueColorTest, PicksTheVisualByDepthPreference) {
    std::vector<std::string> extra;
    if (!GetParam().composite)
        extra = {"-extension", "Composite"};
    zeltest::Xvfb xvfb(GetParam().screen, extra);
    ASSERT_TRUE(xvfb.ok());

    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    int argc = 0;
    Display *dpy = XtOpenDisplay(app, xvfb.display().c_str(), "truecolor",
                                 "TrueColor", nullptr, 0, &argc, nullptr);
    ASSERT_NE(dpy, nullptr);
    Widget shell = XtVaAppCreateShell("truecolor", "TrueColor",
                                      applicationShellWidgetClass, dpy, NULL);

    XVisualInfo *vi = GetTrueColorVisual(shell);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vi->c_class, TrueColor);
    EXPECT_EQ(vi->depth, GetParam().expectedDepth);
    EXPECT_EQ(vi->visualid, firstTrueColorOfDepth(dpy, GetParam().expectedDepth));

    // A second call replaces the list and finds the same visual again.
    VisualID first = vi->visualid;
    XVisualInfo *again = GetTrueColorVisual(shell);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->visualid, first);

    XtDestroyWidget(shell);
    XtCloseDisplay(dpy);
    XtDestroyApplicationContext(app);
}

INSTANTIATE_TEST_SUITE_P(Screens, TrueColorTest,
                         ::testing::Values(
                             // 24 and 32 offered: the 24-bit one
                             ScreenCase{"320x240x24", true, 24},
                             // 16 and 32: no 24, so the deeper one
                             ScreenCase{"320x240x16", true, 32},
                             // 16 only: the first, whatever its depth
                             ScreenCase{"320x240x16", false, 16},
                             ScreenCase{"320x240x8", false, 8}),
                         [](const auto &info) {
                             std::string name = info.param.screen;
                             name = "screen" + name.substr(name.rfind('x') + 1);
                             return name + (info.param.composite ? "_composite" : "");
                         });

}  // namespace
