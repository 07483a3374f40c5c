// The board's quantisers from the table block MakeQTables gives at a factor.
#pragma once

#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "jpeg/QuantTables.h"

namespace zeltest {

inline zelboard::jpeg::Quantisers quantisersAt(unsigned factor)
{
    std::vector<uint8_t> block = tableBlock(factor);
    zelboard::jpeg::Quantisers q;
    EXPECT_TRUE(zelboard::jpeg::quantisersFromTables(std::span<const uint8_t>(block).subspan(4, 130), q));
    return q;
}

}  // namespace zeltest
