// What a client of another user may do through a board run by root: the
// server sees the board's credentials on every connection, so the board
// makes the checks the server makes of a direct client itself.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "TestServers.h"

namespace {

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

class ClientAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run a client as another user";
        ASSERT_TRUE(xvfb.ok());
        ASSERT_TRUE(board.ok());
    }

    // Runs the shared-memory client as user nobody against `display`
    // and returns what it printed.
    std::string attachAsNobody(const std::string &display, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", SHM_ATTACH_CLIENT, display};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = zeltest::runCommand(argv, display, &out, 30000);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    zeltest::Xvfb xvfb;
    zeltest::Board board{xvfb.display()};
};

TEST_F(ClientAccess, ShmAttachIsCheckedAgainstTheClientsCredentials) {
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
    const std::vector<std::string> attaches = {a + ":rw", a + ":ro", b + ":rw", b + ":ro",
                                               goneId + ":ro"};
    const std::string direct = attachAsNobody(xvfb.display(), attaches);
    const std::string viaBoard = attachAsNobody(board.display(), attaches);

    // Only the readable segment read-only is granted; every refusal is the
    // server's own BadAccess for MIT-SHM's ShmAttach, at the attach's
    // sequence number.
    std::regex refused("error 10 value 0 major (12[89]|1[3-9][0-9]|2[0-9][0-9]) minor 1 seq 0");
    std::istringstream lines(direct);
    std::vector<std::string> outcomes;
    for (std::string line; std::getline(lines, line);)
        outcomes.push_back(std::regex_match(line, refused) ? "refused" : line);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"refused", "refused", "refused", "ok",
                                                  "refused"}))
        << direct;
    EXPECT_EQ(viaBoard, direct);
}

}  // namespace
