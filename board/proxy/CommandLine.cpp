#include "CommandLine.h"

#include <cstdlib>

namespace zelboard {

namespace {

// Takes ":7" and "7" alike; the digit test turns down an empty number and forms with a screen
// suffix such as ":0.1".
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
    // The trailing %c catches leftovers: "800x600x24" converts three items, "800x600x24x" four and
    // "800x600" two, so only the first passes.
    return std::sscanf(s.c_str(), "%dx%dx%d%c", &w, &h, &d, &tail) == 3 && w > 0 && h > 0 &&
           d > 0;
}

// One option of the command line and its value, given inline
// (--option=value) or as the next argument.
struct OptionReader {
    const std::vector<std::string> &args;
    size_t &i;
    std::string option;
    std::string value;
    bool hasInlineValue = false;

    OptionReader(const std::vector<std::string> &all, size_t &at)
        : args(all), i(at), option(all[at]) {
        if (size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            hasInlineValue = true;
        }
    }
    bool argument(std::string *v, std::string *error) {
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
    }
};

// The options the board side takes, passed on untouched.
bool takeBoardOption(OptionReader &r, bool takesArgument, CommandLine &cl, std::string *error) {
    cl.boardOptions.push_back(r.option);
    if (takesArgument) {
        std::string v;
        if (!r.argument(&v, error))
            return false;
        cl.boardOptions.push_back(v);
    } else if (r.hasInlineValue) {
        *error = r.option + " takes no argument";
        return false;
    }
    return true;
}

bool takeOption(OptionReader &r, BoardOptionTest isBoardOption, CommandLine &cl,
                std::string *error) {
    const std::string &option = r.option;
    bool boardTakesArgument = false;
    bool boardOption = isBoardOption && isBoardOption(option, &boardTakesArgument);
    if (option == "-h" || option == "--help") {
        cl.help = true;
    } else if (option == "--version") {
        cl.version = true;
    } else if (option == "--display") {
        std::string v;
        if (!r.argument(&v, error))
            return false;
        if (!parseDisplayNumber(v, &cl.proxy.displayNumber)) {
            *error = "bad display '" + v + "' (expected :N)";
            return false;
        }
    } else if (option == "--upstream") {
        return r.argument(&cl.proxy.upstream, error);
    } else if (option == "--screen") {
        if (!r.argument(&cl.screen, error))
            return false;
        if (!validScreen(cl.screen)) {
            *error = "bad screen '" + cl.screen + "' (expected WIDTHxHEIGHTxDEPTH)";
            return false;
        }
    } else if (option == "--tcp" || option == "--tcp-address") {
        // --tcp alone listens on loopback; --tcp=ADDR and
        // --tcp-address ADDR at that address.
        cl.proxy.tcp = true;
        if (option == "--tcp-address" || r.hasInlineValue) {
            if (!r.argument(&cl.proxy.tcpAddress, error))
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
        return takeBoardOption(r, boardTakesArgument, cl, error);
    } else {
        *error = "unknown option '" + r.args[r.i] + "'";
        return false;
    }
    return true;
}

}  // namespace

bool parseCommandLine(const std::vector<std::string> &args, BoardOptionTest isBoardOption,
                      CommandLine *out, std::string *error) {
    CommandLine cl;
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
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            cl.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (cl.command.empty()) {
                *error = "no command after --";
                return false;
            }
            break;
        }
        OptionReader reader(args, i);
        if (!takeOption(reader, isBoardOption, cl, error))
            return false;
    }
    *out = cl;
    return true;
}

// Plain text that nothing ties to the parser: a change to an option or a default has to be
// repeated here. The board's own options are not listed.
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
