// The files the board writes, --output and --log, named in a directory
// where someone else may have planted a link or a file: a link is never
// followed (its target keeps its contents), a new file is the board's
// own, and only files, FIFOs and character devices are written.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "handlers/RequestLog.h"
#include "model/OutputSinks.h"

using namespace zelboard;

namespace {

std::string contentsOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Opener {
    const char *what;
    std::function<bool(const std::string &, std::string *)> open;
    const char *prefix;
    bool keepsContents;  // appends rather than truncates
};

const Opener kOpeners[] = {
    {"output", [](const std::string &p, std::string *e) { return makeY4mSink(p, e) != nullptr; },
     "cannot open output ", false},
    {"log",
     [](const std::string &p, std::string *e) {
         std::unique_ptr<RequestLog> log(RequestLog::open(p, e));
         return log != nullptr;
     },
     "cannot open log ", true},
};

class WrittenFiles : public ::testing::TestWithParam<Opener> {
protected:
    void SetUp() override {
        char name[] = "/tmp/board-written-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        victim = dir + "/victim";
        writeFile(victim, "precious");
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir, victim;
};

}  // namespace

TEST_P(WrittenFiles, ALinkIsRefusedAndItsTargetKeepsItsContents) {
    const Opener &o = GetParam();
    struct Case {
        const char *name;
        std::string target;
    };
    const Case cases[] = {{"to a file", victim}, {"dangling", dir + "/nothing-here"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string link = dir + "/planted";
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        std::string error;
        EXPECT_FALSE(o.open(link, &error));
        EXPECT_EQ(error, o.prefix + link +
                             ": it is a symbolic link (the board does not follow links to files "
                             "it writes)");
        EXPECT_EQ(contentsOf(victim), "precious");
        EXPECT_NE(access((dir + "/nothing-here").c_str(), F_OK), 0) << "the link's target was created";
    }
}

TEST_P(WrittenFiles, ARegularFileIsCreatedOrTakenOver) {
    const Opener &o = GetParam();
    std::string error;
    std::string fresh = dir + "/fresh";
    ASSERT_TRUE(o.open(fresh, &error)) << error;
    struct stat st;
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());

    ASSERT_TRUE(o.open(victim, &error)) << error;
    // The output starts a stream afresh; the log goes on after what is there.
    EXPECT_EQ(contentsOf(victim).rfind("precious", 0) == 0, o.keepsContents) << contentsOf(victim);
}

TEST_P(WrittenFiles, DevicesAndDirectories) {
    const Opener &o = GetParam();
    std::string error;
    EXPECT_TRUE(o.open("/dev/null", &error)) << error;
    EXPECT_FALSE(o.open(dir, &error));
    EXPECT_EQ(error, o.prefix + dir + ": " + std::strerror(EISDIR));
}

INSTANTIATE_TEST_SUITE_P(Both, WrittenFiles, ::testing::ValuesIn(kOpeners),
                         [](const auto &info) { return std::string(info.param.what); });
