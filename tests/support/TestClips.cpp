/*
 * Makes clips with an ffmpeg filter expression and reads the frame number back from a picture.
 * Both functions use columns a tenth of the width, so the two layouts must change together.
 */
#include "TestClips.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace zeltest {

bool makeClip(const std::string &path, const ClipRecipe &recipe, std::string *error) {
    std::string size = std::to_string(recipe.width) + "x" + std::to_string(recipe.height);
    int column = recipe.width / 10;
    // The backslashes keep the filter parser from splitting at the commas. At width 640 a column
    // is 64 pixels; picture 5 has bits 0 and 2 set, so columns 0 and 2 get 235 and the rest 16.
    std::string bits = "if(lt(Y\\,H/2)\\,if(mod(floor(N/pow(2\\,floor(X/" + std::to_string(column) +
                       ")))\\,2)\\,235\\,16)\\,128)";
    std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=" + size +
                          ":r=" + recipe.rate + ":d=" + std::to_string(recipe.seconds) +
                          ",format=yuv420p,geq=lum='" + bits + "':cb=128:cr=128\" " +
                          recipe.codec + " '" + path + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return false;
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    int status = pclose(p);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && error) *error = command + "\n" + output;
    return ok;
}

int clipFrameNumber(const std::function<int(int x, int y)> &luma, int width, int height) {
    int grey = luma(width / 2, height * 3 / 4);
    if (grey < 90 || grey > 170) return -1;
    int column = width / 10, number = 0;
    for (int bit = 0; bit < 10; ++bit)
        if (luma(bit * column + column / 2, height / 4) > 128) number |= 1 << bit;
    return number;
}

}  // namespace zeltest
