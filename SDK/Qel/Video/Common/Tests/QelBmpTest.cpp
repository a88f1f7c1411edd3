// The BMP reader: files written by ffmpeg and by the test against the 24-bit
// converter and libyuv, hostile headers, and the fuzzing corpus replayed.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "BmpFuzzChecks.h"
#include "QelImageTestSupport.h"
#include "QelVideoTestFrames.h"
#include "QelVideoTestSupport.h"
#include "QelYuv420Convert.h"

namespace
{

using namespace qel_test;

// Checks the BMP file constructor by building 24-bit files in memory, writing them to a scratch
// directory, reading them back and comparing the planes with what the 24-bit converter makes of
// the same top-down pixels. The ffmpeg fixtures go the other way: their headers are parsed to
// recover the pixels, which are then given to the converter and to libyuv. Damaged headers must
// give NULL from the file constructor, and the same bytes are passed to the fuzz check in memory.
// The last test replays the corpus and the fixtures through that check, whole and cut short.
void Put32(Bytes& b, size_t at, uint32_t value)
{
    // Low byte first, as BMP headers store numbers whatever the host's order: 54 becomes 36 00 00
    // 00 in hex.
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(value >> (8 * i));
}

// A 24-bit file of top-down B G R pixels, rows padded to 4 bytes, stored
// bottom row first unless topDown (negative height).
Bytes MakeBmp(const Bytes& pixels, int32_t w, int32_t h, bool topDown)
{
    // Rounds a row up to a multiple of 4: w 5 needs 15 bytes and gets 16, w 4 needs 12 and stays
    // at 12.
    const size_t pitch = (3 * size_t(w) + 3) & ~size_t(3);
    // The zero fill supplies the row padding and the header fields not set below, such as
    // compression 0 at offset 30.
    Bytes file(54 + pitch * h, 0);
    file[0] = 'B', file[1] = 'M';
    Put32(file, 2, uint32_t(file.size()));
    Put32(file, 10, 54);
    Put32(file, 14, 40);
    Put32(file, 18, uint32_t(w));
    Put32(file, 22, uint32_t(topDown ? -h : h));
    file[26] = 1, file[28] = 24;
    Put32(file, 34, uint32_t(pitch * h));
    // A bottom-up file stores row r at h - 1 - r, so with h 4 the top row lands in the last slot.
    for (int32_t r = 0; r < h; ++r)
        std::copy_n(pixels.begin() + size_t(r) * 3 * w, 3 * size_t(w),
                    file.begin() + 54 + pitch * size_t(topDown ? r : h - 1 - r));
    return file;
}

// The top-down pixels of a bottom-up file as the header describes them.
Bytes PixelsOf(const Bytes& file, int32_t* w, int32_t* h)
{
    // The fields are copied in host order and nothing is checked, so the caller must pass at least
    // the 54 header bytes and a little-endian host is assumed. A negative height would give no
    // pixels, since the loop below would not start.
    memcpy(w, file.data() + 18, 4);
    memcpy(h, file.data() + 22, 4);
    uint32_t offset;
    memcpy(&offset, file.data() + 10, 4);
    const size_t pitch = (3 * size_t(*w) + 3) & ~size_t(3);
    Bytes pixels;
    // Walking from the last stored row to the first puts the top of the picture first. Padding is
    // left out: a 33-pixel row gives 99 bytes of a 100-byte pitch.
    for (int32_t r = *h - 1; r >= 0; --r)
        pixels.insert(pixels.end(), file.begin() + offset + pitch * r,
                      file.begin() + offset + pitch * r + 3 * *w);
    return pixels;
}

// Write puts bytes on disk, Read decodes such a file and Direct converts the bare pixels; Read and
// Direct must agree for a good file.
class QelBmpTest : public QelImageTest
{
  protected:
    const std::string dir = std::string(QEL_TEST_BINARY_DIR) + "/bmp";

    void SetUp() override
    {
        QelImageTest::SetUp();
        // The result is ignored, since a directory left by an earlier run makes mkdir fail without
        // harm.
        mkdir(dir.c_str(), 0755);
    }
    // Tests reuse the same names, so opening with "wb" matters: it empties the file, and a shorter
    // case keeps no tail of a longer one.
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f)
        {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    }
    // On failure the image is not touched again and an empty picture is returned, so callers must
    // look at ok first.
    Picture Read(const std::string& path, bool* ok)
    {
        QelYuv420Image image;
        *ok = QelYuv420ImageConstructFromFile(&image, path.c_str(), planar, a) != NULL;
        return *ok ? TakePicture(&image) : Picture{};
    }
    Picture Direct(const Bytes& pixels, int32_t w, int32_t h)
    {
        QelYuv420Image image;
        EXPECT_TRUE(QelYuv420ImageConstructFrom24BG(&image, pixels.data(), 3 * w, w, h, planar, a));
        return TakePicture(&image);
    }
};

TEST_F(QelBmpTest, FfmpegFilesEqualTheConverterAndLibyuv)
{
    for (const char* name : {"testsrc2_64x48.bmp", "testsrc2_33x17.bmp"})
    {
        SCOPED_TRACE(name);
        const std::string path = std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name;
        const Bytes file = ReadFile(path);
        // PixelsOf reads fixed offsets unchecked, so a missing or tiny fixture has to stop the
        // test here.
        ASSERT_GT(file.size(), 54u);
        int32_t w, h;
        const Bytes pixels = PixelsOf(file, &w, &h);
        bool ok;
        const Picture got = Read(path, &ok);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(Direct(pixels, w, h) == got);
        // libyuv's RGB24 is B G R in memory.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // libyuv rounds odd chroma sizes up: 33 x 17 gives it 17 x 9 samples, while the image
        // holds 16 x 8.
        Bytes y(size_t(w) * h), u(size_t(cw) * ch), v(size_t(cw) * ch);
        libyuv::RGB24ToI420(pixels.data(), 3 * w, y.data(), w, u.data(), cw, v.data(), cw, w, h);
        int worst = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                worst = std::max(
                    worst, std::abs(int(got.y[size_t(r) * w + c]) - int(y[size_t(r) * w + c])));
        // Compares just the chroma samples both sides have, each side indexed by its own row
        // length.
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c)
            {
                worst = std::max(worst, std::abs(int(got.u[size_t(r) * (w / 2) + c]) -
                                                 int(u[size_t(r) * cw + c])));
                worst = std::max(worst, std::abs(int(got.v[size_t(r) * (w / 2) + c]) -
                                                 int(v[size_t(r) * cw + c])));
            }
        // libyuv may round differently by one step; the comparison with the converter above is
        // exact.
        EXPECT_LE(worst, 1);
    }
}

TEST_F(QelBmpTest, TopDownAndNarrowFiles)
{
    // Widths 1 to 7 go through every row padding from 0 to 3 bytes.
    for (int32_t w = 1; w <= 7; ++w)
        for (int32_t h : {1, 4, 5})
            for (bool topDown : {false, true})
            {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " top-down " << topDown);
                const Bytes pixels = RandomBytes(3 * size_t(w) * h, uint32_t(w * 31 + h));
                bool ok;
                const Picture got = Read(Write("narrow.bmp", MakeBmp(pixels, w, h, topDown)), &ok);
                ASSERT_TRUE(ok);
                EXPECT_TRUE(Direct(pixels, w, h) == got);
            }
    EXPECT_EQ(0u, allocator.LiveBlocks());
}

TEST_F(QelBmpTest, TruncatedAndHostileHeadersGiveNull)
{
    const Bytes pixels = RandomBytes(3 * 8 * 6, 3);
    // 6 rows of 24 bytes after the 54-byte header make a file of 198 bytes, the value of all
    // below.
    const Bytes good = MakeBmp(pixels, 8, 6, false);
    struct Case
    {
        const char* what;
        size_t at; // patch offset, or SIZE_MAX for none
        uint32_t value;
        size_t keep; // bytes of the file kept
    };
    const size_t all = good.size();
    // The size cases miss by little: 7 rows need 168 bytes and the data has 144, and a width of 9
    // raises the pitch to 28, again 168.
    const Case cases[] = {
        {"short header", SIZE_MAX, 0, 53},
        {"header only", SIZE_MAX, 0, 54},
        {"wrong signature", 0, 'X' | ('M' << 8), all},
        {"32 bits per pixel", 28, 32, all},
        {"compressed", 30, 1, all},
        {"width 0", 18, 0, all},
        {"negative width", 18, uint32_t(-8), all},
        {"height 0", 22, 0, all},
        {"width above 16384", 18, 16385, all},
        {"height below -16384", 22, uint32_t(-16385), all},
        {"height INT_MIN", 22, 0x80000000u, all},
        {"data offset past the file", 10, uint32_t(all + 1), all},
        {"image size past the file", 34, uint32_t(all), all},
        {"short data (truncated file)", SIZE_MAX, 0, all - 1},
        {"data shorter than the rows", 34, 24 * 6 - 1, all},
        {"tall header, small data", 22, 7, all},
        {"wide header, small data", 18, 9, all},
        {"no image size, file size below offset", 34, 0, all},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes file(good.begin(), good.begin() + c.keep);
        if (c.at != SIZE_MAX)
        {
            // These two fields are 2 bytes long; Put32 would run on into the file size at 2 or the
            // compression at 30.
            if (c.at == 28 || c.at == 0)
                file[c.at] = uint8_t(c.value), file[c.at + 1] = uint8_t(c.value >> 8);
            else
                Put32(file, c.at, c.value);
        }
        // This case needs a second patch, found by its text, so both strings must stay equal. With
        // a file size of 40 and an offset of 54 no data length can be worked out.
        if (std::string(c.what) == "no image size, file size below offset")
            Put32(file, 2, 40);
        bool ok;
        Read(Write("hostile.bmp", file), &ok);
        EXPECT_FALSE(ok);
        // True means that the check's own conditions held, not that the file was accepted: the
        // good fixtures expect it too.
        EXPECT_TRUE(bmpfuzz::CheckBmp(file.data(), file.size()));
    }
    bool ok;
    Read(dir + "/missing.bmp", &ok);
    EXPECT_FALSE(ok);
    // No image size: the length is the file size minus the offset.
    Bytes sizeless = good;
    // Here that is 198 - 54 = 144 bytes, exactly the six rows.
    Put32(sizeless, 34, 0);
    const Picture got = Read(Write("sizeless.bmp", sizeless), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(Direct(pixels, 8, 6) == got);
    // Allocation failures give NULL with nothing left.
    const std::string path = Write("good.bmp", good);
    ForEachAllocationFailure(
        allocator,
        [&]
        {
            QelYuv420Image image;
            if (!QelYuv420ImageConstructFromFile(&image, path.c_str(), planar, a))
                return false;
            QelYuv420ImageDestruct(&image);
            return true;
        });
}

// Lists a directory in sorted order, because readdir promises none and failures should come in the
// same order on each run. Dot entries and names containing ".sh" are skipped, and a directory that
// cannot be opened gives an empty list.
std::vector<std::string> Files(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str()))
    {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name).find(".sh") == std::string::npos)
                names.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every saved fuzzing input (seeds and fixed crashes) and the fixtures, with
// each one cut short at a few lengths.
TEST_F(QelBmpTest, FuzzCorpusReplays)
{
    std::vector<std::string> inputs = Files(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus");
    // Without this an empty or misplaced corpus would pass with nothing replayed.
    ASSERT_FALSE(inputs.empty());
    for (const std::string& f : Files(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures"))
        inputs.push_back(f);
    for (const std::string& name : inputs)
    {
        SCOPED_TRACE(name);
        const Bytes bytes = ReadFile(name);
        // 54 leaves the bare header and 60 adds six bytes of pixels; std::min keeps both within
        // inputs that are shorter.
        for (size_t keep : {bytes.size(), bytes.size() / 2, size_t(60), size_t(54)})
            EXPECT_TRUE(bmpfuzz::CheckBmp(bytes.data(), std::min(keep, bytes.size())));
    }
}

} // namespace
