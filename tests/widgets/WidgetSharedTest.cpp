// The helpers the video widgets share that no wire test reaches: the
// debugging dumps of a whole configuration, input side and output side.
#include <gtest/gtest.h>

#include <string>

#include "CapturedOutput.h"
#include "WidgetShared.h"

namespace {

// Two inputs, the first with two signals and a format, the second with
// nothing listed; one output with a signal and two formats.
struct Configuration {
    zel_signal ntsc = {2, 640, 525, 45, 0, 0, 1};
    zel_signal pal = {4, 768, 625, 49, 0, 0, 1};
    zel_signal_list second = {&pal, nullptr};
    zel_signal_list first = {&ntsc, &second};
    zel_format_list yc = {3, nullptr};
    zel_IO_list bare = {2, nullptr, nullptr, nullptr, nullptr};
    zel_IO_list listed = {1, &first, &yc, nullptr, &bare};
    zel_signal_list palOnly = {&pal, nullptr};
    zel_format_list composite = {2, &yc};
    zel_IO_list output = {32, &palOnly, &composite, nullptr, nullptr};
    zel_IO io = {9, &listed, &output};
};

struct DumpCase {
    const char *name;
    void (*dump)(zel_IO *);
    const char *expected;
};

class HardwareListDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HardwareListDump, PrintsEveryEntryAfterItsChannelLine) {
    Configuration c;
    EXPECT_EQ(zeltest::capturedStdout([&] { GetParam().dump(&c.io); }),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    WidgetShared, HardwareListDump,
    ::testing::Values(
        DumpCase{"Inputs", zelwPrintInputHardwareList,
                 "Entered PrintZelHardwareList.\n"
                 "Channel: 1\n"
                 "PrintInputList(): Channel is 1.\n"
                 "Signal standard: 2\tWidth:640\tHeight:525\n"
                 "Signal standard: 4\tWidth:768\tHeight:625\n"
                 "Signal format: 3\n"
                 "Channel: 2\n"
                 "PrintInputList(): Channel is 2.\n"
                 "Exiting PrintZelHardwareList.\n\n"},
        DumpCase{"Outputs", zelwPrintOutputHardwareList,
                 "Entered PrintZelHardwareList.\n"
                 "Channel: 32\n"
                 "PrintOutputList(): Channel is 32.\n"
                 "Signal standard: 4\tWidth:768\tHeight:625\n"
                 "Signal format: 2\n"
                 "Signal format: 3\n"
                 "Exiting (output widget) PrintZelHardwareList.\n\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
