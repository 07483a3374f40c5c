// zelboard: an X display that forwards every client to an upstream X
// server and answers the video board's extension itself.
//
//   zelboard [options]                 serve until SIGTERM, SIGINT or the like
//   zelboard [options] -- COMMAND ...  run COMMAND on the board's display
//   zelboard status DISPLAY            print the board's state as JSON
//   zelboard control DISPLAY COMMAND   change the board while it runs
#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/Board.h"
#include "proxy/ChildProcess.h"
#include "proxy/CommandLine.h"
#include "proxy/Proxy.h"
#include "proxy/Reactor.h"
#include "proxy/Xauthority.h"

#ifndef ZELBOARD_VERSION
#define ZELBOARD_VERSION "0"
#endif

namespace {

using namespace zelboard;

constexpr int kUsageError = 2;

void printUsage(FILE *to) {
    std::fprintf(to,
                 "usage: zelboard [options] [-- COMMAND ARGS...]\n"
                 "       zelboard status DISPLAY\n"
                 "       zelboard control DISPLAY input0|input1 SETTING...\n"
                 "             settings: cable in|out, source SOURCE, standard ntsc|pal|secam|CODE,\n"
                 "                       format composite|yc|yuv|rgb|CODE, loop on|off\n"
                 "       zelboard control DISPLAY fail KIND ERROR [COUNT]\n"
                 "       zelboard control DISPLAY delay KIND MILLISECONDS\n"
                 "       zelboard control DISPLAY clear\n"
                 "             KIND: config, query, select, video, values, string, compress,\n"
                 "                   decompress, output, shm, any\n"
                 "options:\n%s%s",
                 proxyOptionsHelp().c_str(), boardOptionsHelp().c_str());
}

// Signals arrive through a descriptor so that the reactor handles them
// between events; children get them unblocked again.  Every signal whose
// default would end the board on the spot (and leave its lock and socket
// files) ends it in order instead, as SIGTERM does.
int blockSignalsIntoFd() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                  SIGPROF, SIGCHLD})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// A directory only the board's user may enter, for the authorization
// files of the board's own Xvfb and of its command; removed with them.
class PrivateDirectory {
public:
    PrivateDirectory(const PrivateDirectory &) = delete;
    PrivateDirectory &operator=(const PrivateDirectory &) = delete;
    PrivateDirectory() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/zelboard-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~PrivateDirectory() {
        for (const std::string &file : files_)
            unlink(file.c_str());
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    // Writes `entries` to a new file `name` in the directory; its path, or
    // empty with *error.
    std::string write(const std::string &name, const std::vector<XauthEntry> &entries,
                      std::string *error) {
        if (path_.empty()) {
            *error = std::string("cannot create a private directory: ") + std::strerror(errno);
            return {};
        }
        std::string file = path_ + "/" + name;
        if (!writeXauthority(file, entries, error))
            return {};
        files_.push_back(file);
        return file;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

XauthEntry cookieEntry(uint16_t family, std::string address, std::string number,
                       std::string cookie) {
    return XauthEntry{family, std::move(address), std::move(number), kMagicCookie,
                      std::move(cookie)};
}

// Whether "--output -" is among the board's options (each option that
// takes a value is followed by it).
bool outputsToStandardOutput(const std::vector<std::string> &boardOptions) {
    for (size_t i = 0; i + 1 < boardOptions.size(); ++i) {
        bool takesValue = false;
        isBoardOption(boardOptions[i], &takesValue);
        if (boardOptions[i] == "--output" && boardOptions[i + 1] == "-") return true;
        if (takesValue) ++i;
    }
    return false;
}

int run(const CommandLine &cl) {
    int signals = blockSignalsIntoFd();
    ProxyOptions options = cl.proxy;
    // The cookies of the file the board was started with admit clients,
    // and so does one of the board's own, which its command gets.
    options.clientAuthorities = readXauthority(xauthorityPath());
    options.boardCookie = newCookie();
    PrivateDirectory privateDirectory;
    ChildProcess xvfb;
    bool ownXvfb = false;
    if (options.upstream.empty()) {
        if (const char *env = std::getenv("DISPLAY"); env && *env) {
            options.upstream = env;
        } else {
            // Its own Xvfb admits only the board: a cookie of its own that
            // the board's connections find through XAUTHORITY.
            std::string error;
            std::string authFile = privateDirectory.write(
                "upstream", {cookieEntry(XauthEntry::Wild, "", "", newCookie())}, &error);
            if (authFile.empty() ||
                !startXvfb(cl.screen, authFile, &xvfb, &options.upstream, &error)) {
                std::fprintf(stderr, "zelboard: %s\n", error.c_str());
                return 1;
            }
            setenv("XAUTHORITY", authFile.c_str(), 1);
            ownXvfb = true;
        }
    }

    Reactor reactor;
    Proxy proxy(reactor);
    std::string error;
    if (!proxy.open(options, &error)) {
        std::fprintf(stderr, "zelboard: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<ExtensionHandler> board =
        createBoard(proxy, cl.boardOptions, proxy.displayName(), &error);
    if (!board) {
        std::fprintf(stderr, "zelboard: %s\n", error.c_str());
        proxy.close();
        return kUsageError;
    }
    // The proxy's connections call the board until they are closed: they
    // go first whichever way this function is left, an exception that
    // escapes the event loop included, and only then the board.
    struct CloseClientsFirst {
        Proxy &proxy;
        ~CloseClientsFirst() { proxy.close(); }
    } closeClientsFirst{proxy};
    proxy.serve(*board);
    // The display line goes to standard output, unless the video output
    // stream does: then it goes to standard error, so that the stream
    // starts with its own header.
    std::FILE *displayLine = outputsToStandardOutput(cl.boardOptions) ? stderr : stdout;
    std::fprintf(displayLine, "%s\n", proxy.displayName().c_str());
    std::fflush(displayLine);

    std::vector<std::string> commandEnv = {"DISPLAY=" + proxy.displayName()};
    if ((ownXvfb && !cl.command.empty()) || options.tcp) {
        // The board's cookie for its display, in a file of its private
        // directory: its command finds it where any client looks, and the
        // board's user can hand it to clients that need it.
        std::string authFile = privateDirectory.write(
            "display",
            {cookieEntry(XauthEntry::Local, localHostName(), proxy.displayName().substr(1),
                         options.boardCookie)},
            &error);
        if (authFile.empty()) {
            std::fprintf(stderr, "zelboard: %s\n", error.c_str());
            proxy.close();
            return 1;
        }
        if (!cl.command.empty()) commandEnv.push_back("XAUTHORITY=" + authFile);
        if (options.tcp)
            std::fprintf(stderr,
                         "zelboard: TCP clients and other users' clients need the board's "
                         "cookie: xauth merge %s\n",
                         authFile.c_str());
    }
    ChildProcess command;
    if (!cl.command.empty() && !command.start(cl.command, commandEnv)) {
        std::fprintf(stderr, "zelboard: cannot start %s\n", cl.command[0].c_str());
        proxy.close();
        return 127;
    }

    int status = 0;
    auto finish = [&](int exitStatus) {
        status = exitStatus;
        reactor.quit();
    };
    proxy.onUpstreamGone = [&] {
        std::fprintf(stderr, "zelboard: the upstream server %s went away\n",
                     options.upstream.c_str());
        finish(cl.command.empty() ? 0 : 1);
    };
    reactor.add(signals, EPOLLIN, [&](uint32_t) {
        signalfd_siginfo info;
        while (read(signals, &info, sizeof info) == sizeof info) {
            int waitStatus = 0;
            if (info.ssi_signo != SIGCHLD) {
                finish(cl.command.empty() ? 0 : 128 + static_cast<int>(info.ssi_signo));
            } else if (command.reap(&waitStatus)) {
                finish(exitStatusOf(waitStatus));
            } else if (xvfb.reap(&waitStatus)) {
                proxy.upstreamEnded();
            } else {
                while (waitpid(-1, &waitStatus, WNOHANG) > 0) {
                    // children of the board side (none expected)
                }
            }
        }
    });
    reactor.run();

    // The command goes before its connections do, so that it never sees
    // its display vanish (Xlib's "X connection broken" and exit 1).
    command.stop();
    proxy.close();   // clients see their connections close
    board.reset();   // after its clients: they tell it that they are gone
    xvfb.stop();
    close(signals);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // One malloc arena: the board is its event loop and one worker, and a
    // second arena's reserved space would let an allocation succeed
    // beyond an address-space limit the main one already keeps.
    mallopt(M_ARENA_MAX, 1);
    CommandLine cl;
    std::string error;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!parseCommandLine(args, &isBoardOption, &cl, &error)) {
        std::fprintf(stderr, "zelboard: %s\n", error.c_str());
        printUsage(stderr);
        return kUsageError;
    }
    if (cl.help) {
        printUsage(stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("zelboard %s\n", ZELBOARD_VERSION);
        return 0;
    }
    if (cl.status)
        return runStatusCommand(cl.statusDisplay);
    if (cl.control)
        return runControlCommand(cl.statusDisplay, cl.controlWords);
    try {
        return run(cl);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelboard: %s\n", e.what());
        return 1;
    }
}
