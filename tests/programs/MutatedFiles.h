// Damaged JFIF files made deterministically from a few sound ones: each
// file of a run is one seed file with one to three mutations, all drawn
// from a random generator seeded with the run's seed and the file's index,
// so that a file that shows a fault can be made again from its number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

using FileBytes = std::vector<uint8_t>;

// A sound file to start from, and what it is.
struct SeedFile {
    std::string name;
    FileBytes bytes;
};

// Four 4:2:2 baseline files of cjpeg, 64 x 48 and 320 x 240, with and
// without an Exif APP1 and a COM segment, one with a restart interval.
// Made in dir; empty when cjpeg failed.
std::vector<SeedFile> makeSeedFiles(const std::string &dir);

// The first byte after the SOS segment, or the size when there is none.
size_t scanStart(const FileBytes &bytes);

struct MutatedFile {
    FileBytes bytes;
    std::string recipe;  // seed name and mutations, for the report
};

// File number `index` of the run with `seed`.
MutatedFile mutateFile(const std::vector<SeedFile> &seeds, uint64_t seed, int index);

}  // namespace zeltest
