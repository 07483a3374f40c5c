/*
 * Builds ffmpeg command lines, runs them through the shell and turns the results into clips,
 * pixels or an error text. makeClip() draws the frame number as ten columns that clipFrameNumber()
 * reads back, so both must keep the same column width, bit order and grey lower half. Paths stand
 * in single quotes in the command, so a path must not hold one itself.
 */
#include "TestClips.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace zeltest {
namespace {

// Runs a shell command; its standard output into *output, false when it
// fails.
bool run(const std::string &command, std::string *output) {
    FILE *p = popen(command.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runFfmpeg(const std::string &arguments, std::string *error) {
    // Standard error joins the captured output, so that *error can carry ffmpeg's own messages.
    std::string command = "ffmpeg -nostdin -v error -y " + arguments + " 2>&1", output;
    bool ok = run(command, &output);
    if (!ok && error) *error = command + "\n" + output;
    return ok;
}

}  // namespace

bool makeClip(const std::string &path, const ClipRecipe &recipe, std::string *error) {
    std::string size = std::to_string(recipe.width) + "x" + std::to_string(recipe.height);
    int column = recipe.width / 10;
    // Frame 5 at width 640 has columns of 64: X=130 is in column 2 and floor(5/4) is odd, so 235;
    // X=70 is in column 1 and floor(5/2) is even, so 16. The commas are escaped to keep the filter
    // graph from splitting there.
    std::string bits = "if(lt(Y\\,H/2)\\,if(mod(floor(N/pow(2\\,floor(X/" + std::to_string(column) +
                       ")))\\,2)\\,235\\,16)\\,128)";
    return runFfmpeg("-f lavfi -i \"nullsrc=s=" + size + ":r=" + recipe.rate +
                         ":d=" + std::to_string(recipe.seconds) + ",format=yuv420p,geq=lum='" +
                         bits + "':cb=128:cr=128\" " + recipe.codec + " '" + path + "'",
                     error);
}

bool makeColourBands(const std::string &path, const std::vector<uint32_t> &colours,
                     const ClipRecipe &recipe, std::string *error) {
    // One flat source a band, side by side.
    std::string graph, inputs;
    int n = static_cast<int>(colours.size());
    for (int k = 0; k < n; ++k) {
        char colour[16];
        std::snprintf(colour, sizeof colour, "0x%06X", colours[k] & 0xffffffu);
        // Differences of rounded-down edges add up to the full width: 640 over three bands gives
        // 213, 213 and 214.
        int w = (k + 1) * recipe.width / n - k * recipe.width / n;
        graph += std::string("color=c=") + colour + ":s=" + std::to_string(w) + "x" +
                 std::to_string(recipe.height) + ":r=" + recipe.rate +
                 ":d=" + std::to_string(recipe.seconds) + ",format=rgb24[b" + std::to_string(k) +
                 "];";
        inputs += "[b" + std::to_string(k) + "]";
    }
    graph += inputs + "hstack=inputs=" + std::to_string(n) + "[out0]";
    // On one thread: tests that judge timing run alongside.
    return runFfmpeg("-filter_threads 1 -f lavfi -i \"" + graph + "\" -threads 1 " + recipe.codec +
                         " '" + path + "'",
                     error);
}

std::vector<uint32_t> ffmpegPicture(const std::string &path, int width, int height,
                                    const std::string &options, std::string *error) {
    std::string command = "ffmpeg -nostdin -v error -threads 1 -i '" + path + "' " + options +
                          " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null",
                raw;
    std::vector<uint32_t> pixels;
    // A successful run with the wrong byte count is refused too; 320x240 needs 230400.
    if (!run(command, &raw) || raw.size() != static_cast<size_t>(width) * height * 3) {
        if (error) *error = command + ": " + std::to_string(raw.size()) + " bytes";
        return pixels;
    }
    // char may be signed, so each byte goes through uint8_t first; 0xFF could otherwise widen to
    // all ones and spill over the other channels.
    for (size_t i = 0; i < raw.size(); i += 3)
        pixels.push_back(uint32_t(uint8_t(raw[i])) << 16 | uint32_t(uint8_t(raw[i + 1])) << 8 |
                         uint8_t(raw[i + 2]));
    return pixels;
}

int clipFrameNumber(const std::function<int(int x, int y)> &luma, int width, int height) {
    int grey = luma(width / 2, height * 3 / 4);
    if (grey < 90 || grey > 170) return -1;
    int column = width / 10, number = 0;
    // Column centres lie farthest from edges blurred by coding. White in columns 0 and 2 gives 1 +
    // 4 = 5; frame 1024 reads as 0 again.
    for (int bit = 0; bit < 10; ++bit)
        if (luma(bit * column + column / 2, height / 4) > 128) number |= 1 << bit;
    return number;
}

}  // namespace zeltest
