// Who may connect through a board run by root, and what a client of
// another user may do there: the server sees the board's credentials on
// every connection, so the board makes the checks the server makes of a
// direct client itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <set>

#include <regex>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "TestServers.h"
#include "proxy/Xauthority.h"

namespace {

using zelboard::XauthEntry;

// A shared-memory segment of the test's (root's) with the given mode,
// removed at the end.
struct Segment {
    explicit Segment(int mode) : id(shmget(IPC_PRIVATE, 4096, IPC_CREAT | mode)) {}
    ~Segment() {
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    int id;
};

std::string hex(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

XauthEntry cookieFor(const std::string &display, const std::string &cookie) {
    return {XauthEntry::Local, zelboard::localHostName(), display.substr(1),
            zelboard::kMagicCookie, cookie};
}

// An Xvfb that admits only holders of its cookie, and a board in front of
// it, run by root, whose authorization file holds that cookie for the
// Xvfb and another one for the board's own display.
class ClientAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run a client as another user";
        char pattern[] = "/tmp/zelboard-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::string error;
        ASSERT_TRUE(zelboard::writeXauthority(
            dir + "/xvfb", {{XauthEntry::Wild, "", "", zelboard::kMagicCookie, upstreamCookie}},
            &error))
            << error;
        xvfb = std::make_unique<zeltest::Xvfb>("640x480x24",
                                               std::vector<std::string>{"-auth", dir + "/xvfb"});
        ASSERT_TRUE(xvfb->ok());
    }
    void TearDown() override {
        board.stop();
        xvfb.reset();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // Starts the board (on a display number of its own, so that its
    // authorization file can name it) and returns its display.
    std::string startBoard(const std::vector<std::string> &args = {}) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string display = ":" + std::to_string(300 + (getpid() * 7 + attempt * 13) % 600);
            std::string file = dir + "/board" + display.substr(1), error;
            if (!zelboard::writeXauthority(file, {cookieFor(xvfb->display(), upstreamCookie),
                                                  cookieFor(display, boardCookie)},
                                           &error))
                continue;
            std::vector<std::string> argv = {zeltest::zelboardPath(), "--upstream",
                                             xvfb->display(), "--display", display};
            argv.insert(argv.end(), args.begin(), args.end());
            int fd = -1;
            std::string line;
            if (board.start(argv, {"XAUTHORITY=" + file}, &fd)) {
                zeltest::readLine(fd, line, 20000);
                close(fd);
            }
            if (line == display)
                return display;
            board.stop();
        }
        return {};
    }

    // Runs the shared-memory client as user nobody against `display` and
    // returns what it printed.
    std::string asNobody(const std::string &display, const std::string &cookie,
                         const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", SHM_ATTACH_CLIENT};
        if (!cookie.empty())
            argv.insert(argv.end(), {"--cookie", hex(cookie)});
        argv.push_back(display);
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = zeltest::runCommand(argv, display, &out, 30000);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    std::string dir;
    const std::string upstreamCookie = zelboard::newCookie();
    const std::string boardCookie = zelboard::newCookie();
    std::unique_ptr<zeltest::Xvfb> xvfb;
    zeltest::ChildProcess board;
};

TEST_F(ClientAccess, ShmAttachIsCheckedAgainstTheClientsCredentials) {
    const std::string display = startBoard();
    ASSERT_FALSE(display.empty());
    Segment ownerOnly(0600), readable(0644);
    ASSERT_GE(ownerOnly.id, 0);
    ASSERT_GE(readable.id, 0);
    Segment gone(0600);
    const std::string goneId = std::to_string(gone.id);
    shmctl(gone.id, IPC_RMID, nullptr);
    gone.id = -1;

    const std::string a = std::to_string(ownerOnly.id), b = std::to_string(readable.id);
    // Read-write first: once the server holds a segment read-only, it
    // refuses a read-write attach of it to anyone.
    // Last, attaches one word too long: the server refuses them for their
    // length before it looks at the segment.
    const std::vector<std::string> attaches = {a + ":rw", a + ":ro", b + ":rw", b + ":ro",
                                               goneId + ":ro", goneId + ":ro:long",
                                               b + ":ro:long"};
    const std::string direct = asNobody(xvfb->display(), upstreamCookie, attaches);
    const std::string viaBoard = asNobody(display, boardCookie, attaches);

    // Only the readable segment read-only is granted; every refusal is the
    // server's own BadAccess for MIT-SHM's ShmAttach, at the attach's
    // sequence number.
    std::regex refused("error 10 value 0 major (12[89]|1[3-9][0-9]|2[0-9][0-9]) minor 1 seq 0");
    std::regex badLength("error 16 value 0 major (12[89]|1[3-9][0-9]|2[0-9][0-9]) minor 1 seq 0");
    std::istringstream lines(direct);
    std::vector<std::string> outcomes;
    for (std::string line; std::getline(lines, line);)
        outcomes.push_back(std::regex_match(line, refused)     ? "refused"
                           : std::regex_match(line, badLength) ? "bad length"
                                                               : line);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"connected", "refused", "refused", "refused",
                                                  "ok", "refused", "bad length", "bad length"}))
        << direct;
    EXPECT_EQ(viaBoard, direct);
}

TEST_F(ClientAccess, SetupIsAdmittedByUserOrCookie) {
    const std::string display = startBoard();
    ASSERT_FALSE(display.empty());
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string refused = "refused: zelboard: client of user " +
                                std::to_string(nobody->pw_uid) +
                                " refused: no matching authorization\n";
    // Every admitted client reaches an Xvfb that admits only its cookie:
    // the board presents its own authorization upstream.
    struct Case {
        const char *what;
        bool nobody;
        std::string cookie;
        std::string expected;
    } cases[] = {
        {"another user without a cookie", true, "", refused},
        {"another user with a wrong cookie", true, std::string(16, 'x'), refused},
        {"another user with the upstream's cookie", true, upstreamCookie, refused},
        {"another user with the board display's cookie", true, boardCookie, "connected\n"},
        {"the board's user without a cookie", false, "", "connected\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        if (c.nobody) {
            out = asNobody(display, c.cookie);
        } else {
            EXPECT_EQ(zeltest::runCommand({SHM_ATTACH_CLIENT, display}, display, &out), 0);
        }
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST_F(ClientAccess, RefusedEvenWhenTheUpstreamAdmitsTheBoardsUser) {
    ASSERT_EQ(zeltest::runCommand({"env", "XAUTHORITY=" + dir + "/xvfb", "xhost",
                                   "+si:localuser:root"},
                                  xvfb->display()),
              0);
    const std::string display = startBoard();
    ASSERT_FALSE(display.empty());
    EXPECT_EQ(asNobody(display, "").rfind("refused: zelboard: client of user ", 0), 0u);
}

// The command of a board with its own Xvfb finds the board's cookie in
// its XAUTHORITY and lends it to a client of another user; without it
// that client is refused.
TEST_F(ClientAccess, CommandOfTheBoardsOwnXvfbGetsTheBoardsCookie) {
    const std::string client = std::string("setpriv --reuid=nobody --regid=nogroup "
                                           "--clear-groups ") + SHM_ATTACH_CLIENT;
    std::string out;
    int status = zeltest::runCommand(
        {"env", "-u", "DISPLAY", zeltest::zelboardPath(), "--screen", "640x480x24", "--", "sh",
         "-c",
         "cookie=$(xauth -f \"$XAUTHORITY\" list \"$DISPLAY\" | awk '{print $3}'); " + client +
             " --cookie \"$cookie\" $DISPLAY && " + client + " $DISPLAY"},
        ":0", &out);
    EXPECT_EQ(status, 0) << out;
    // The board's display comes first, then what the two clients printed.
    const std::string clients = out.substr(out.find('\n') + 1);
    EXPECT_EQ(clients.substr(0, clients.find("user ")), "connected\nrefused: zelboard: client of ")
        << out;
}

// The local addresses that listen on TCP port `port`.
std::set<std::string> listeners(int port) {
    std::set<std::string> found;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.find(':');
            if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                found.insert(local.substr(0, colon));
        }
    }
    return found;
}

TEST_F(ClientAccess, TcpListensOnLoopbackUnlessGivenAnAddress) {
    const struct {
        std::vector<std::string> args;
        const char *address;  // as /proc/net/tcp shows it
    } cases[] = {
        {{"--tcp"}, "0100007F"},
        {{"--tcp=0.0.0.0"}, "00000000"},
        {{"--tcp-address", "127.0.0.1"}, "0100007F"},
    };
    for (const auto &c : cases) {
        const std::string display = startBoard(c.args);
        ASSERT_FALSE(display.empty()) << c.args[0];
        EXPECT_EQ(listeners(6000 + std::stoi(display.substr(1))),
                  std::set<std::string>{c.address})
            << c.args[0];
        board.stop();
    }
}

}  // namespace
