// Where a save writes, by what the name is: a new file, a file it
// replaces (whose mode and owner it keeps), a symbolic link (which stays
// one), or something that cannot be replaced (a FIFO, a device, a
// descriptor's name), which is written through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>

#include "JFIF.h"
#include "JfifFiles.h"
#include "JpegTestSupport.h"

namespace {

using jfiftest::Bytes;
using jfiftest::TempDir;

constexpr int kW = 64, kH = 48;

int save(const std::string &path, const Bytes &scan)
{
    Bytes data = scan;
    Bytes block = zeltest::tableBlock(100);
    XZelCImage image{kW, kH, int(data.size()), reinterpret_cast<char *>(data.data()), nullptr};
    return jpeg_save_jfif(nullptr, &image, const_cast<char *>(path.c_str()), block.data());
}

Bytes fileFor(const Bytes &scan)
{
    Bytes out = zeltest::jfifHeader(kW, kH, zeltest::tableBlock(100));
    out.insert(out.end(), scan.begin(), scan.end());
    return out;
}

const Bytes kScan = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9};

struct stat statOf(const std::string &path, bool follow = true)
{
    struct stat st {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string linkOf(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

using Names = std::vector<std::string>;

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a save in a child, as user uid of group gid with groups besides
// it when given, with fd as its standard output when given; the child's
// exit status is the save's result + 10.
struct Child {
    std::optional<uid_t> uid;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int stdoutFd = -1;
};

int saveInChild(const Child &c, const std::string &path)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (c.uid && (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 ||
                      setuid(*c.uid) != 0))
            _exit(99);
        if (c.stdoutFd >= 0)
            dup2(c.stdoutFd, 1);
        _exit(save(path, kScan) + 10);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -99;
}

// Saves to names outside the test's own directories run as a user who
// cannot write there, so that a save that replaced the name instead of
// writing through it fails rather than replaces a node in /dev.
Child unprivileged()
{
    Child c;
    if (geteuid() == 0) {
        c.uid = 65534;
        c.gid = 65534;
    }
    return c;
}

TEST(JfifSave, WritesWhereTheNameLeads)
{
    const Bytes expected = fileFor(kScan);
    const Bytes old = {'o', 'l', 'd'};
    // The links start in another file system where there is one (/dev/shm
    // is tmpfs): a temporary file made beside a link rather than beside its
    // target could not be renamed onto the target.
    struct stat shm {};
    TempDir linkDir(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp");
    ASSERT_FALSE(linkDir.path().empty());

    struct Case {
        const char *name;
        std::function<std::string(const TempDir &)> prepare;  // the name saved to
        std::function<void(const TempDir &)> check;
    };
    // A file of mode that the save replaces.
    auto existing = [&](const char *name, mode_t mode) {
        return Case{name,
                    [&, mode](const TempDir &d) {
                        jfiftest::writeFile(d / "f.jpg", old);
                        chmod((d / "f.jpg").c_str(), mode);
                        return d / "f.jpg";
                    },
                    [&, mode](const TempDir &d) {
                        EXPECT_EQ(jfiftest::readFile(d / "f.jpg"), expected);
                        EXPECT_EQ(statOf(d / "f.jpg").st_mode & 07777, mode);
                        EXPECT_EQ(d.entries(), Names{"f.jpg"});
                    }};
    };
    const Case cases[] = {
        {"a new file: mode 0644 less the umask",
         [](const TempDir &d) { return d / "new.jpg"; },
         [&](const TempDir &d) {
             EXPECT_EQ(jfiftest::readFile(d / "new.jpg"), expected);
             EXPECT_EQ(statOf(d / "new.jpg").st_mode & 07777, 0640u);
             EXPECT_EQ(d.entries(), Names{"new.jpg"});
         }},
        existing("an existing 0600 file keeps its mode", 0600),
        existing("an existing 0664 file keeps the bits the umask would take", 0664),
        {"a symbolic link to a file elsewhere stays a link; the file changes",
         [&](const TempDir &d) {
             jfiftest::writeFile(d / "target.jpg", old);
             chmod((d / "target.jpg").c_str(), 0600);
             symlink((d / "target.jpg").c_str(), (linkDir / "link.jpg").c_str());
             return linkDir / "link.jpg";
         },
         [&](const TempDir &d) {
             EXPECT_TRUE(S_ISLNK(statOf(linkDir / "link.jpg", false).st_mode));
             EXPECT_EQ(linkOf(linkDir / "link.jpg"), d / "target.jpg");
             EXPECT_EQ(jfiftest::readFile(d / "target.jpg"), expected);
             EXPECT_EQ(statOf(d / "target.jpg").st_mode & 07777, 0600u);
             EXPECT_EQ(d.entries(), Names{"target.jpg"});
             EXPECT_EQ(linkDir.entries(), Names{"link.jpg"});
             unlink((linkDir / "link.jpg").c_str());
         }},
        {"a chain of relative links, one through a subdirectory's ..",
         [&](const TempDir &d) {
             mkdir((d / "sub").c_str(), 0755);
             jfiftest::writeFile(d / "c.jpg", old);
             symlink("sub/../b.jpg", (d / "a.jpg").c_str());
             symlink("c.jpg", (d / "b.jpg").c_str());
             return d / "a.jpg";
         },
         [&](const TempDir &d) {
             EXPECT_EQ(linkOf(d / "a.jpg"), "sub/../b.jpg");
             EXPECT_EQ(linkOf(d / "b.jpg"), "c.jpg");
             EXPECT_EQ(jfiftest::readFile(d / "c.jpg"), expected);
             EXPECT_EQ(sorted(d.entries()), (Names{"a.jpg", "b.jpg", "c.jpg", "sub"}));
         }},
        {"a dangling link: the file it names is made, as a new one",
         [](const TempDir &d) {
             symlink("made.jpg", (d / "dangling.jpg").c_str());
             return d / "dangling.jpg";
         },
         [&](const TempDir &d) {
             EXPECT_EQ(linkOf(d / "dangling.jpg"), "made.jpg");
             EXPECT_EQ(jfiftest::readFile(d / "made.jpg"), expected);
             EXPECT_EQ(statOf(d / "made.jpg").st_mode & 07777, 0640u);
             EXPECT_EQ(sorted(d.entries()), (Names{"dangling.jpg", "made.jpg"}));
         }},
    };
    mode_t saved = umask(027);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = c.prepare(dir);
        std::string err = jfiftest::captured(2, [&] { EXPECT_EQ(save(path, kScan), 0); });
        EXPECT_EQ(err, "");
        c.check(dir);
    }
    umask(saved);
}

TEST(JfifSave, ABareNameGoesToTheCurrentDirectory)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(save("here.jpg", kScan), 0);
    symlink("there.jpg", "link.jpg");
    EXPECT_EQ(save("link.jpg", kScan), 0);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(jfiftest::readFile(dir / "here.jpg"), fileFor(kScan));
    EXPECT_EQ(jfiftest::readFile(dir / "there.jpg"), fileFor(kScan));
}

TEST(JfifSave, ADanglingLinkIntoNoDirectoryFails)
{
    TempDir dir;
    ASSERT_EQ(symlink("gone/f.jpg", (dir / "link.jpg").c_str()), 0);
    std::string err = jfiftest::captured(2, [&] { EXPECT_EQ(save(dir / "link.jpg", kScan), -1); });
    EXPECT_EQ(err, "Couldn't open jfif file for output: No such file or directory\n");
    EXPECT_EQ(dir.entries(), Names{"link.jpg"});
    EXPECT_EQ(linkOf(dir / "link.jpg"), "gone/f.jpg");
}

// More than a pipe holds, so that the save waits for the reader.
TEST(JfifSave, AFifoIsWrittenThroughToItsReader)
{
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes scan(300000);
    for (size_t i = 0; i < scan.size(); i++)
        scan[i] = uint8_t(i * 7);
    // The reading end is open before the save starts, so that the save's
    // open does not wait; the reader gives up at its deadline.
    int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    Bytes got;
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint8_t buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{r, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(r, buf, sizeof buf);
            if (n == 0)
                break;
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
    });
    int result = save(fifo, scan);
    reader.join();
    close(r);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, fileFor(scan));
    EXPECT_TRUE(S_ISFIFO(statOf(fifo, false).st_mode));
    EXPECT_EQ(dir.entries(), Names{"pipe"});
}

TEST(JfifSave, DevNullStaysTheDevice)
{
    EXPECT_EQ(saveInChild(unprivileged(), "/dev/null"), 0);
    struct stat st = statOf("/dev/null", false);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// /dev/stdout and /proc/self/fd/n name a file through a descriptor: the
// file is written through, so that whoever holds the descriptor sees it.
TEST(JfifSave, ADescriptorsNameWritesTheFileItHolds)
{
    for (bool throughStdout : {true, false}) {
        SCOPED_TRACE(throughStdout ? "/dev/stdout" : "/proc/self/fd/n");
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string out = dir / "out.jpg";
        ASSERT_TRUE(jfiftest::writeFile(out, Bytes(5000, 'x')));
        ASSERT_EQ(chmod(out.c_str(), 0666), 0);
        int fd = open(out.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ino_t inode = statOf(out).st_ino;
        Child child = unprivileged();
        if (throughStdout)
            child.stdoutFd = fd;
        EXPECT_EQ(saveInChild(child, throughStdout ? "/dev/stdout"
                                                   : "/proc/self/fd/" + std::to_string(fd)),
                  0);
        EXPECT_EQ(statOf(out).st_ino, inode);
        EXPECT_EQ(jfiftest::readFile(out), fileFor(kScan));
        struct stat held {};
        ASSERT_EQ(fstat(fd, &held), 0);
        EXPECT_EQ(held.st_size, off_t(fileFor(kScan).size()));
        EXPECT_EQ(dir.entries(), Names{"out.jpg"});
        close(fd);
    }
    EXPECT_TRUE(S_ISLNK(statOf("/dev/stdout", false).st_mode));
}

// Root keeps owner and group; a user who may not give files away becomes
// the owner, keeps the group when it is one of the user's, and otherwise
// drops the group's permissions rather than hand them to its own group.
TEST(JfifSave, TheNewFileKeepsTheOwnerAndGroupAsFarAsItMay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of other users";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "f.jpg";
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } cases[] = {
        {"root", 0, 0, {}, 4242, 4343, 0640},
        {"a user in the file's group", 4444, 4545, {4343}, 4444, 4343, 0640},
        {"a user outside it", 4444, 4545, {}, 4444, 4545, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(jfiftest::writeFile(path, {'o', 'l', 'd'}));
        ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        EXPECT_EQ(saveInChild(Child{c.uid, c.gid, c.groups}, path), 0);
        struct stat st = statOf(path);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(jfiftest::readFile(path), fileFor(kScan));
        EXPECT_EQ(dir.entries(), Names{"f.jpg"});
    }
}

}  // namespace
