// Real X clients that no one here wrote work through zelboard exactly as
// they do directly against the same Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "TestServers.h"

namespace {

// Runs stock X programs twice, once with the display of a private Xvfb and once with that of a
// board in front of it, and compares what they print and how they exit. A test builds its own
// Servers and must see ok() before running anything. Both displays lead to the same Xvfb, so a
// root colour set directly shows through the board too. Members initialise in declaration order
// and board is built from xvfb.display(), so xvfb must stay first.
struct Servers {
    zeltest::Xvfb xvfb{"1024x768x24"};
    zeltest::Board board{xvfb.display()};
    bool ok() const { return xvfb.ok() && board.ok(); }
};

std::string shell(const std::string &command, const std::string &display, int *status = nullptr) {
    std::string out;
    int rc = zeltest::runCommand({"sh", "-c", command}, display, &out, 60000);
    if (status)
        *status = rc;
    return out;
}

// xdpyinfo's extension names, and everything else it printed except the
// display's name.
void splitXdpyinfo(const std::string &text, std::vector<std::string> *extensions,
                   std::string *rest) {
    std::istringstream in(text);
    std::string line;
    bool inList = false;
    while (std::getline(in, line)) {
        // The count line goes to neither output: the board lists two more extensions, so the
        // numbers would differ.
        if (line.rfind("number of extensions:", 0) == 0) {
            inList = true;
            continue;
        }
        if (inList && line.rfind("    ", 0) == 0) {
            extensions->push_back(line.substr(4));
            continue;
        }
        // The first unindented line ends the list, so indented lines further down land in rest and
        // are not taken for extension names.
        inList = false;
        if (line.rfind("name of display:", 0) != 0)
            *rest += line + "\n";
    }
}

}  // namespace

TEST(ProxyRealClients, XdpyinfoListsBothNamesAndOtherwiseAgrees) {
    Servers s;
    ASSERT_TRUE(s.ok());
    std::vector<std::string> direct, viaBoard;
    std::string directRest, boardRest;
    splitXdpyinfo(shell("xdpyinfo", s.xvfb.display()), &direct, &directRest);
    splitXdpyinfo(shell("xdpyinfo", s.board.display()), &viaBoard, &boardRest);
    ASSERT_FALSE(direct.empty());
    // The sorted lists are compared whole, so the board must add exactly these two names, once
    // each, and drop none.
    direct.push_back("ZEL-SHM");
    direct.push_back("ZelmoraVideo");
    std::sort(direct.begin(), direct.end());
    std::sort(viaBoard.begin(), viaBoard.end());
    EXPECT_EQ(viaBoard, direct);
    EXPECT_EQ(boardRest, directRest);
}

// Commands whose whole output must be the same either way.
TEST(ProxyRealClients, SameOutputDirectAndThroughTheBoard) {
    Servers s;
    ASSERT_TRUE(s.ok());
    int status = -1;
    shell("xsetroot -solid '#336699'", s.xvfb.display(), &status);
    ASSERT_EQ(status, 0);
    const char *commands[] = {
        "xdotool getdisplaygeometry",
        "xdotool mousemove 17 23 sleep 0.1 getmouselocation --shell",
        "import -window root -crop 64x48+10+10 -depth 8 rgb:- | od -An -tx1 | sort | uniq -c",
        "xprop -root -len 0 | sort",
    };
    for (const char *command : commands) {
        int directStatus = -1, boardStatus = -1;
        std::string direct = shell(command, s.xvfb.display(), &directStatus);
        std::string viaBoard = shell(command, s.board.display(), &boardStatus);
        EXPECT_EQ(directStatus, 0) << command;
        EXPECT_EQ(boardStatus, 0) << command;
        // Two empty outputs would compare equal, and a pipeline's status is that of its last
        // command, so a failed import would still exit 0.
        EXPECT_FALSE(direct.empty()) << command;
        EXPECT_EQ(viaBoard, direct) << command;
    }
    // The root really has the colour (import read pixels, not nothing).
    EXPECT_NE(shell(commands[2], s.board.display()).find("33 66 99"), std::string::npos);
}

// An Athena program maps its window through the board (found directly on
// the upstream) and ends normally.
TEST(ProxyRealClients, AthenaProgramRuns) {
    Servers s;
    ASSERT_TRUE(s.ok());
    zeltest::ChildProcess message;
    ASSERT_TRUE(message.start({"xmessage", "-title", "zelproxytest", "-timeout", "2", "hello"},
                              {"DISPLAY=" + s.board.display()}));
    // The search runs while xmessage is still up. --sync waits for the window to appear, and
    // timeout turns an endless wait into a nonzero status.
    int status = -1;
    std::string found = shell("timeout 10 xdotool search --sync --name zelproxytest",
                              s.xvfb.display(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(message.wait(), 0);
}

TEST(ProxyRealClients, X11perfRuns) {
    Servers s;
    ASSERT_TRUE(s.ok());
    int status = -1;
    std::string out = shell("x11perf -repeat 1 -time 1 -noop -rect10 -getimage10",
                            s.board.display(), &status);
    EXPECT_EQ(status, 0);
    size_t results = 0;
    // Stepping one past a match keeps find() from returning it again; the three workloads,
    // repeated once, should give three result lines.
    for (size_t at = 0; (at = out.find("reps @", at)) != std::string::npos; ++at)
        ++results;
    EXPECT_EQ(results, 3u) << out;
}
