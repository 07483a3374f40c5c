// stillshow of damaged JFIF files on the board: none of the programs ends
// or hangs, neither board stops serving, no sanitizer speaks, and the
// board refuses only files that djpeg cannot decode either.  The
// files are seeded mutations of a few sound ones (MutatedFiles.h); the
// number of files, the seed and the programs at once on each board come
// from ZEL_MUTATED_FILES, ZEL_MUTATION_SEED and ZEL_MUTATED_PARALLEL when
// they are set (tests/programs/mutated-stillshow.sh runs 3000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "MutatedStillshow.h"

namespace {

int fromEnvironment(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

TEST(MutatedFiles, NoStillshowEndsOrHangsAndTheBoardsServeOn) {
    zeltest::MutatedRunOptions options;
    options.stillshow = STILLSHOW_PATH;
    options.files = fromEnvironment("ZEL_MUTATED_FILES", 300);
    options.seed = uint64_t(fromEnvironment("ZEL_MUTATION_SEED", 2025));
    options.parallel = fromEnvironment("ZEL_MUTATED_PARALLEL", options.parallel);
    if (const char *keep = std::getenv("ZEL_MUTATED_KEEP"))
        options.keepDir = keep;
    zeltest::MutatedRunFigures figures = zeltest::showMutatedFiles(options);
    std::cout << figures.summary() << "\n";
    for (const std::string &failure : figures.failures)
        std::cout << "  " << failure << "\n";

    EXPECT_TRUE(figures.seedsShown);
    EXPECT_EQ(figures.files, options.files);
    EXPECT_EQ(figures.killed, 0);
    EXPECT_EQ(figures.hung, 0);
    EXPECT_EQ(figures.sanitizerReports, 0);
    EXPECT_EQ(figures.refusedDecodable, 0);
    EXPECT_TRUE(figures.boardsServing);
    // The run reaches every part of the path: files the loader refuses,
    // pictures the board shows, and damage the board cannot decode at all.
    EXPECT_GT(figures.notLoaded, options.files / 10);
    EXPECT_GT(figures.shown - figures.boardRefused, options.files / 10);
    EXPECT_GT(figures.boardRefused, 0);
}

}  // namespace
