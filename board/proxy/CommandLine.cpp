#include "CommandLine.h"

#include <cstdlib>

namespace zelboard {

namespace {

bool parseDisplayNumber(const std::string &text, int *number) {
    std::string digits = text[0] == ':' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *number = std::atoi(digits.c_str());
    return true;
}

bool validScreen(const std::string &s) {
    int w, h, d;
    char tail;
    return std::sscanf(s.c_str(), "%dx%dx%d%c", &w, &h, &d, &tail) == 3 && w > 0 && h > 0 &&
           d > 0;
}

}  // namespace

bool parseCommandLine(const std::vector<std::string> &args, BoardOptionTest isBoardOption,
                      CommandLine *out, std::string *error) {
    CommandLine cl;
    size_t i = 0;
    if (!args.empty() && args[0] == "status") {
        if (args.size() != 2) {
            *error = "usage: zelboard status DISPLAY";
            return false;
        }
        cl.status = true;
        cl.statusDisplay = args[1];
        *out = cl;
        return true;
    }
    if (!args.empty() && args[0] == "control") {
        if (args.size() < 3) {
            *error = "usage: zelboard control DISPLAY COMMAND...";
            return false;
        }
        cl.control = true;
        cl.statusDisplay = args[1];
        cl.controlWords.assign(args.begin() + 2, args.end());
        *out = cl;
        return true;
    }
    for (; i < args.size(); ++i) {
        std::string option = args[i];
        if (option == "--") {
            cl.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (cl.command.empty()) {
                *error = "no command after --";
                return false;
            }
            break;
        }
        std::string value;
        bool hasInlineValue = false;
        if (size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            hasInlineValue = true;
        }
        auto argument = [&](std::string *v) {
            if (hasInlineValue) {
                *v = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                *error = option + " needs an argument";
                return false;
            }
            *v = args[++i];
            return true;
        };
        bool boardTakesArgument = false;
        bool boardOption = isBoardOption && isBoardOption(option, &boardTakesArgument);
        if (option == "-h" || option == "--help") {
            cl.help = true;
        } else if (option == "--version") {
            cl.version = true;
        } else if (option == "--display") {
            std::string v;
            if (!argument(&v))
                return false;
            if (!parseDisplayNumber(v, &cl.proxy.displayNumber)) {
                *error = "bad display '" + v + "' (expected :N)";
                return false;
            }
        } else if (option == "--upstream") {
            if (!argument(&cl.proxy.upstream))
                return false;
        } else if (option == "--screen") {
            if (!argument(&cl.screen))
                return false;
            if (!validScreen(cl.screen)) {
                *error = "bad screen '" + cl.screen + "' (expected WIDTHxHEIGHTxDEPTH)";
                return false;
            }
        } else if (option == "--tcp" || option == "--tcp-address") {
            // --tcp alone listens on loopback; --tcp=ADDR and
            // --tcp-address ADDR at that address.
            cl.proxy.tcp = true;
            if (option == "--tcp-address" || hasInlineValue) {
                if (!argument(&cl.proxy.tcpAddress))
                    return false;
                if (!isNumericAddress(cl.proxy.tcpAddress)) {
                    *error = "bad TCP address '" + cl.proxy.tcpAddress +
                             "' (expected a numeric IPv4 or IPv6 address)";
                    return false;
                }
            }
        } else if (option == "--no-shm") {
            cl.proxy.noShm = true;
            if (boardOption)  // the board may paint without shared memory too
                cl.boardOptions.push_back(option);
        } else if (boardOption) {
            cl.boardOptions.push_back(option);
            if (boardTakesArgument) {
                std::string v;
                if (!argument(&v))
                    return false;
                cl.boardOptions.push_back(v);
            } else if (hasInlineValue) {
                *error = option + " takes no argument";
                return false;
            }
        } else {
            *error = "unknown option '" + args[i] + "'";
            return false;
        }
    }
    *out = cl;
    return true;
}

std::string proxyOptionsHelp() {
    return "  --display :N        serve display N (default: the first free from :5)\n"
           "  --upstream DISPLAY  the X server to forward to (default: $DISPLAY, else an\n"
           "                      Xvfb started and stopped by the board)\n"
           "  --screen WxHxD      screen of that Xvfb (default 1280x1024x24)\n"
           "  --tcp[=ADDR]        also listen on TCP port 6000+N, at ADDR (default:\n"
           "                      127.0.0.1 only)\n"
           "  --tcp-address ADDR  the same as --tcp=ADDR\n"
           "  --no-shm            do not offer ZEL-SHM\n"
           "  -h, --help          this text\n"
           "  --version           the version\n";
}

}  // namespace zelboard
