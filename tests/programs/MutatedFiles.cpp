/*
 * Makes sound JPEG files by drawing pictures and running cjpeg on them, then damages copies of
 * them byte by byte. makeSeedFiles must succeed first, because mutateFile picks its start from
 * that list. mutateFile hands one generator and one byte buffer to each mutateOnce call in turn,
 * so a later mutation works on what the earlier ones left. The outcome hangs on the order and
 * number of draws: adding, dropping or moving one gives other files for the same seed.
 * headerSegments finds the structure for the mutations that need it and for scanStart, which
 * position uses to favour the header.
 */
#include "MutatedFiles.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "TestServers.h"

namespace zeltest {

namespace {

// splitmix64: the same numbers on every machine and library, which the
// distributions of <random> do not promise.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 to n - 1 (0 when n is 0).
    size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }
    // Both ends are included: between(1, 8) is 1 + below(8). low must not exceed high.
    int between(int low, int high) { return low + int(below(size_t(high - low + 1))); }
    uint8_t byte() { return uint8_t(next()); }

private:
    // The whole state of the sequence. Helpers take the generator by reference, since a copy would
    // repeat the same numbers.
    uint64_t state_;
};

// A picture with edges and ramps, as a binary PPM.
void writePicture(const std::string &path, int width, int height) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            bool tile = ((x / 16) + (y / 12)) % 2 == 0;
            out.put(char(tile ? 230 : x * 255 / width));
            out.put(char(y * 255 / height));
            out.put(char(128 + 90 * std::sin(x / 7.0 + y / 11.0)));
        }
}

// A file that cannot be opened reads as empty, which makeSeedFiles catches by its size check.
FileBytes readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return FileBytes(std::istreambuf_iterator<char>(in), {});
}

// The length field counts its own two bytes but not the marker: a body of 26 bytes gets length 28,
// written 0x00 0x1C. The body may hold 65533 bytes at most.
FileBytes segment(uint8_t code, const FileBytes &body) {
    FileBytes s(4 + body.size());
    s[0] = 0xFF;
    s[1] = code;
    s[2] = uint8_t((body.size() + 2) >> 8);
    s[3] = uint8_t(body.size() + 2);
    std::copy(body.begin(), body.end(), s.begin() + 4);
    return s;
}

// An Exif APP1 body with one orientation entry, as cameras write them.
FileBytes exifBody() {
    // II means low byte first. The offset 8 counts from the first I, so it lands on the entry
    // count.
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // TIFF header
            1, 0,                                                   // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,               // orientation 1
            0, 0, 0, 0};                                            // no next IFD
}

// The file with an Exif APP1 and a COM segment after its APP0.
FileBytes withExifAndComment(FileBytes bytes) {
    // SOI and the APP0 marker take two bytes each, then the length follows: with length 16 the new
    // segments go in at 20. Needs at least 6 bytes.
    size_t afterApp0 = 2 + 2 + (size_t(bytes[4]) << 8 | bytes[5]);
    FileBytes extra = segment(0xE1, exifBody());
    std::string text = "a seed of the mutation run";
    FileBytes com = segment(0xFE, FileBytes(text.begin(), text.end()));
    extra.insert(extra.end(), com.begin(), com.end());
    bytes.insert(bytes.begin() + long(afterApp0), extra.begin(), extra.end());
    return bytes;
}

// The length is as the file states it and may reach past the end, so users of the whole segment
// must clamp it.
struct Segment {
    size_t at;      // its 0xFF
    size_t length;  // the length field's value
};

// The segments before the scan, SOS included; stops where the chain of
// lengths breaks.
std::vector<Segment> headerSegments(const FileBytes &b) {
    // The walk starts behind SOI. Even a length of 0 moves it on by 2, so it ends on damaged files
    // too. Each entry has its marker and length bytes inside the file.
    std::vector<Segment> out;
    size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        out.push_back({at, length});
        if (b[at + 1] == 0xDA)
            break;
        at += 2 + length;
    }
    return out;
}

// A position for a change: half of them in the header, where one byte
// matters most, the rest anywhere.
size_t position(Random &r, const FileBytes &b) {
    // Needs a non-empty file; the result is then a valid index. Without an SOS the header counts
    // as the whole file.
    size_t header = std::min(scanStart(b), b.size());
    return r.below(2) == 0 && header > 0 ? r.below(header) : r.below(b.size());
}

const uint16_t kSides[] = {0, 1, 2, 7, 8, 15, 16, 17, 255, 1024, 4095, 4096, 4097, 8192, 65535};

// Changes b in place and returns the text for the recipe. Where the wanted structure is missing, b
// stays as it was and the text says so.
std::string mutateOnce(Random &r, FileBytes &b) {
    if (b.empty())
        return "empty";
    switch (r.below(10)) {
    case 0: {  // flip one bit in each of 1 to 8 bytes
        int n = r.between(1, 8);
        size_t first = position(r, b);
        // Positions may repeat, and the same bit flipped twice is back as it was.
        for (int i = 0; i < n; i++)
            b[i == 0 ? first : position(r, b)] ^= uint8_t(1u << r.below(8));
        return "flip " + std::to_string(n) + " from " + std::to_string(first);
    }
    case 1: {  // overwrite 1 to 8 bytes in a row
        size_t at = position(r, b);
        int n = r.between(1, 8);
        // Stops at the end of the file, so fewer bytes than the recipe names may change.
        for (int i = 0; i < n && at + size_t(i) < b.size(); i++)
            b[at + size_t(i)] = r.byte();
        return "overwrite " + std::to_string(n) + " at " + std::to_string(at);
    }
    case 2: {  // insert 1 to 8 bytes
        size_t at = position(r, b);
        int n = r.between(1, 8);
        FileBytes extra;
        // At least a quarter of the bytes are 0xFF on average, the byte that opens a marker.
        for (int i = 0; i < n; i++)
            extra.push_back(r.below(4) == 0 ? 0xFF : r.byte());
        b.insert(b.begin() + long(at), extra.begin(), extra.end());
        return "insert " + std::to_string(n) + " at " + std::to_string(at);
    }
    case 3: {  // delete 1 to 8 bytes
        size_t at = position(r, b);
        size_t n = std::min(size_t(r.between(1, 8)), b.size() - at);
        b.erase(b.begin() + long(at), b.begin() + long(at + n));
        return "delete " + std::to_string(n) + " at " + std::to_string(at);
    }
    case 4: {  // cut the file short
        size_t at = position(r, b);
        // Position 0 leaves an empty file, on which later mutations do nothing.
        b.resize(at);
        return "truncate at " + std::to_string(at);
    }
    case 5: {  // another length for a header segment
        auto segments = headerSegments(b);
        if (segments.empty())
            return "no segment";
        const Segment &s = segments[r.below(segments.size())];
        const long was = long(s.length);
        // All entries are drawn before one is picked. Results outside 16 bits wrap: 16 - 20
        // becomes 65532.
        const long choices[] = {0, 1, 2, 3, was - 1, was + 1, was - r.between(2, 70),
                                was + r.between(2, 70), 0x7FFF, 0x8000, 0xFFFF,
                                long(r.below(0x10000))};
        uint16_t length = uint16_t(choices[r.below(std::size(choices))]);
        b[s.at + 2] = uint8_t(length >> 8);
        b[s.at + 3] = uint8_t(length);
        return "length " + std::to_string(length) + " of the segment at " + std::to_string(s.at);
    }
    case 6: {  // another frame size
        for (const Segment &s : headerSegments(b))
            if (b[s.at + 1] == 0xC0 && s.at + 9 <= b.size()) {
                // Both sides are drawn even if one is then put back from the file, height at
                // offset 5 and width at 7.
                uint16_t height = kSides[r.below(std::size(kSides))];
                uint16_t width = kSides[r.below(std::size(kSides))];
                if (r.below(3) == 0) {  // keep one side as it was
                    if (r.below(2))
                        height = uint16_t(b[s.at + 5] << 8 | b[s.at + 6]);
                    else
                        width = uint16_t(b[s.at + 7] << 8 | b[s.at + 8]);
                }
                b[s.at + 5] = uint8_t(height >> 8);
                b[s.at + 6] = uint8_t(height);
                b[s.at + 7] = uint8_t(width >> 8);
                b[s.at + 8] = uint8_t(width);
                return "frame " + std::to_string(width) + " x " + std::to_string(height);
            }
        return "no frame";
    }
    case 7: {  // another marker code for a header segment
        auto segments = headerSegments(b);
        if (segments.empty())
            return "no segment";
        const Segment &s = segments[r.below(segments.size())];
        // Half of the draws stay within 0xC0 to 0xFF, the others take any byte.
        uint8_t code = r.below(2) ? uint8_t(0xC0 + r.below(64)) : r.byte();
        b[s.at + 1] = code;
        return "marker " + std::to_string(code) + " at " + std::to_string(s.at);
    }
    case 9: {  // bytes after the end, up to more than a shared segment holds
        const size_t sizes[] = {16, 4096, 65536, 200000, 262144, 400000};
        size_t n = sizes[r.below(std::size(sizes))];
        uint8_t fill = r.byte();
        bool random = r.below(2);
        for (size_t i = 0; i < n; i++)
            b.push_back(random ? r.byte() : fill);
        return "append " + std::to_string(n);
    }
    // Reached by a draw of 8, the one value without a case.
    default: {  // a header segment dropped or doubled
        auto segments = headerSegments(b);
        if (segments.empty())
            return "no segment";
        const Segment &s = segments[r.below(segments.size())];
        size_t end = std::min(b.size(), s.at + 2 + s.length);
        // Copied first, because a vector cannot insert a range of its own elements.
        FileBytes copy(b.begin() + long(s.at), b.begin() + long(end));
        if (r.below(2)) {
            b.erase(b.begin() + long(s.at), b.begin() + long(end));
            return "drop the segment at " + std::to_string(s.at);
        }
        b.insert(b.begin() + long(s.at), copy.begin(), copy.end());
        return "double the segment at " + std::to_string(s.at);
    }
    }
}

}  // namespace

// All or nothing: one failure gives an empty list. The order of the recipes matters, as mutateFile
// picks by index.
std::vector<SeedFile> makeSeedFiles(const std::string &dir) {
    struct Recipe {
        std::string name;
        int width, height, quality;
        std::string options;
        bool exif;
    } recipes[] = {
        {"64x48", 64, 48, 90, "", false},
        {"64x48-exif-com", 64, 48, 50, "", true},
        {"320x240", 320, 240, 75, "", false},
        {"320x240-exif-com-restart", 320, 240, 90, "-restart 2", true},
    };
    std::vector<SeedFile> seeds;
    for (const Recipe &r : recipes) {
        std::string ppm = dir + "/" + r.name + ".ppm", jpg = dir + "/" + r.name + ".jpg";
        writePicture(ppm, r.width, r.height);
        // The shell splits options such as "-restart 2" into words. It would split the paths too,
        // so dir must hold no spaces or shell characters.
        std::string command = "cjpeg -sample 2x1 -quality " + std::to_string(r.quality) + " " +
                              r.options + " -outfile " + jpg + " " + ppm;
        if (runCommand({"sh", "-c", command}, "") != 0)
            return {};
        FileBytes bytes = readBytes(jpg);
        if (bytes.size() < 6)
            return {};
        seeds.push_back({r.name, r.exif ? withExifAndComment(bytes) : bytes});
    }
    return seeds;
}

size_t scanStart(const FileBytes &bytes) {
    // The walk ends at an SOS, so only the last segment can be one.
    auto segments = headerSegments(bytes);
    if (segments.empty() || bytes[segments.back().at + 1] != 0xDA)
        return bytes.size();
    return std::min(bytes.size(), segments.back().at + 2 + segments.back().length);
}

MutatedFile mutateFile(const std::vector<SeedFile> &seeds, uint64_t seed, int index) {
    // The odd multiplier gives each index its own starting state under one seed.
    Random r(seed ^ (uint64_t(index) * 0xD1B54A32D192ED03ULL));
    const SeedFile &from = seeds[r.below(seeds.size())];
    MutatedFile out{from.bytes, from.name};
    size_t roll = r.below(10);
    // Six in ten files get one mutation, three get two and one gets three.
    int mutations = roll < 6 ? 1 : roll < 9 ? 2 : 3;
    for (int i = 0; i < mutations; i++)
        out.recipe += (i == 0 ? ": " : "; ") + mutateOnce(r, out.bytes);
    return out;
}

}  // namespace zeltest
