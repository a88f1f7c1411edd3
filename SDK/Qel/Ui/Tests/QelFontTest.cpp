// Fonts and text runs: the built-in table against its generator and against
// FreeType's rendering of the same DejaVu glyphs, font files written by the
// generator, and the UTF-8 and 16-bit forms of runs against iconv.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "QelFont.h"
#include "QelText.h"
#include "QelWindow.h"

namespace
{

// Checks the built-in glyph table and the font files made from it: the table byte for byte against
// fresh generator output and by area against FreeType, the files by loading good, damaged and
// shortened ones through the font calls. Text runs are converted in both directions and compared
// with iconv. The good font file is generated on first use and shared by the tests of one process,
// while the fixture starts and ends the UI library around each test. The last test replays the
// stored fuzz inputs through the check shared with the fuzz target.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the old content, so one path can serve a row of damaged files. The stream closes on
// return, before a font opens the file.
void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A failing generator is reported with its command line but does not end the test; the checks that
// follow then fail on the absent output.
void RunGenerator(const std::string& args)
{
    const std::string command = std::string(QEL_FONTTABLEGEN) + " " + args;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A file of this process in the build folder (CTest runs the cases of this
// program in parallel processes).
std::string OwnPath(const char* name)
{
    return std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-" + name;
}

// A font file of the built-in glyphs, written once per process and removed
// at its exit.
const std::string& ZefPath()
{
    // Never destroyed: the exit handler still reads it.
    static const std::string* path = []
    {
        auto* p = new std::string(OwnPath("dejavu.zef"));
        RunGenerator("--zef " + *p);
        // The handler calls ZefPath again, which is fine at exit, as the static is set by then. It
        // captures nothing because atexit takes a plain function pointer.
        std::atexit([] { std::remove(ZefPath().c_str()); });
        return p;
    }();
    return *path;
}

// A failed start in SetUp is fatal, so no test body runs without the UI library.
class QelFontTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelUiInitialize()); }
    void TearDown() override { QelUiUninitialize(); }
};

TEST_F(QelFontTest, TheTableMatchesTheGenerator)
{
    const std::string fresh = OwnPath("QelFontTable.cpp");
    RunGenerator("--cpp " + fresh);
    const std::string committed =
        ReadAll(std::string(QEL_TEST_SOURCE_DIR) + "/../QelFontTable.cpp");
    // ReadAll gives an empty string for a file it can't open, so a wrong source path is told apart
    // from a stale table here.
    ASSERT_FALSE(committed.empty());
    // Compared as a bool, so that a mismatch prints the hint below and not two whole source files.
    EXPECT_TRUE(ReadAll(fresh) == committed)
        << "regenerate: fonttablegen --cpp SDK/Qel/Ui/QelFontTable.cpp";
    std::remove(fresh.c_str());
}

TEST_F(QelFontTest, BuiltInFontCoverageAndFixedValues)
{
    size_t codes = 0;
    for (uint32_t code = 0; code < QEL_FONT_TABLE_SIZE; ++code)
        codes += QelFontTableHasGlyph(code);
    // Pins the coverage: a glyph added to or dropped from the table must be matched by a change
    // here.
    EXPECT_EQ(codes, 542u);
    QelFont builtIn;
    ASSERT_NE(QelFontConstruct(&builtIn, nullptr, 0, QelMallocAllocatorGet()), nullptr);
    // The built-in font has no implementation object; its glyphs come straight from the static
    // table.
    EXPECT_EQ(QelFontGetImplConst(&builtIn), nullptr);
    EXPECT_STREQ(QelFontGetTypeface(&builtIn), "System");
    EXPECT_FLOAT_EQ(QelFontGetAscent(&builtIn), 0.842285f);
    EXPECT_FLOAT_EQ(QelFontGetDescent(&builtIn), -0.206299f);
    // 1257 and 1258 sit on either side of an edge of the coverage. 1257 is also the 0x4E9 of the
    // wide string below.
    EXPECT_TRUE(QelFontHasGlyph(&builtIn, 1257));
    EXPECT_FALSE(QelFontHasGlyph(&builtIn, 1258));
    EXPECT_FALSE(QelFontHasGlyph(&builtIn, 8364));
    EXPECT_TRUE(QelFontHasGlyphs(&builtIn, "Zo\xc3\xab \xd0\x96"));
    EXPECT_FALSE(QelFontHasGlyphs(&builtIn, "Zo\xc3"));        // cut sequence
    EXPECT_FALSE(QelFontHasGlyphs(&builtIn, "a\xe2\x82\xac")); // the euro sign
    const uint16_t wide[] = {0x5A, 0x4E9, 0};
    EXPECT_TRUE(QelFontHasGlyphsWide(&builtIn, wide));

    const QelFontGlyph* space = QelFontGetGlyph(&builtIn, 32);
    // A space has an entry with an advance but no outline, unlike a code without an entry, which
    // gets the default glyph.
    EXPECT_EQ(space->outline, nullptr);
    EXPECT_NEAR(space->metrics.advance, 0.223145f, 1e-6f);
    // Without an entry, the hollow rectangle of the default glyph.
    const QelFontGlyph* missing = QelFontGetGlyph(&builtIn, 8364);
    EXPECT_EQ(missing, &glyph_DefaultChar);
    // Six bytes make a triangle, so 48 bytes are eight triangles, two for each side of the hollow
    // rectangle.
    EXPECT_EQ(missing->outlineSize, 48u);
    // Code 5000 has no glyph, so these are the default glyph's metrics.
    const QelFontGlyphMetrics m = QelFontGetGlyphMetrics(&builtIn, 5000);
    EXPECT_NEAR(m.minX, 0.081055f, 1e-6f);
    EXPECT_NEAR(m.maxY, 0.613281f, 1e-6f);
    EXPECT_NEAR(m.advance, 0.515625f, 1e-6f);
    QelFontDestruct(&builtIn);
}

// Pixel centres of a 64 px em covered by the glyph's triangles, against
// FreeType's unhinted rendering of the same glyph at 64 px.
TEST_F(QelFontTest, EveryGlyphCoversWhatFreeTypeRenders)
{
    FT_Library library;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, QEL_DEJAVU_SANS, 0, &face), 0);
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, 64), 0);
    constexpr int kSize = 256, kOrigin = 96; // canvas from -96 to 160 px on both axes
    int checked = 0;
    for (uint32_t code = 0; code < QEL_FONT_TABLE_SIZE; ++code)
    {
        // Codes without an entry, and glyphs with nothing to draw such as the space, have no area
        // to compare.
        const QelFontGlyph* g = glyphIndex[code];
        if (!g || !g->outline)
            continue;
        ASSERT_EQ(FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_NO_HINTING), 0);
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        std::vector<uint8_t> ours(kSize * kSize), theirs(kSize * kSize);
        for (unsigned row = 0; row < bitmap.rows; ++row)
            for (unsigned col = 0; col < bitmap.width; ++col)
            {
                const int x = face->glyph->bitmap_left + int(col) + kOrigin;
                // FreeType's rows run downwards from bitmap_top, while the canvas has y upwards
                // like the outlines. With a bitmap_top of 47, row 0 covers the pixel from 46 to 47
                // and lands in canvas row 46 + 96 = 142.
                const int y = face->glyph->bitmap_top - 1 - int(row) + kOrigin;
                // A pixel counts as covered from about half coverage, 128 of 255. Rows are pitch
                // bytes apart, which need not equal the width, and pixels off the canvas are
                // dropped.
                if (bitmap.buffer[row * bitmap.pitch + col] >= 128 && x >= 0 && y >= 0 &&
                    x < kSize && y < kSize)
                    theirs[y * kSize + x] = 1;
            }
        const QelFontGlyphMetrics& m = g->metrics;
        for (uint32_t t = 0; t < g->outlineSize; t += 6)
        {
            float px[3], py[3];
            for (int k = 0; k < 3; ++k)
            {
                // Outline bytes are fractions of the glyph's own box: 0 stands for minX and 255
                // for maxX, both in ems, and 64 turns ems into pixels. A minX of 0.081055 thus
                // puts byte 0 at about 5.19 pixels.
                px[k] = (g->outline[t + 2 * k] / 255.0f * (m.maxX - m.minX) + m.minX) * 64;
                py[k] = (g->outline[t + 2 * k + 1] / 255.0f * (m.maxY - m.minY) + m.minY) * 64;
            }
            // Only pixels in the triangle's bounding box are tried, cut to the canvas so that the
            // writes to ours stay in range.
            const int x0 = std::max(0, int(std::floor(std::min({px[0], px[1], px[2]}))) + kOrigin);
            const int x1 =
                std::min(kSize - 1, int(std::ceil(std::max({px[0], px[1], px[2]}))) + kOrigin);
            const int y0 = std::max(0, int(std::floor(std::min({py[0], py[1], py[2]}))) + kOrigin);
            const int y1 =
                std::min(kSize - 1, int(std::ceil(std::max({py[0], py[1], py[2]}))) + kOrigin);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                {
                    // Back from canvas to glyph coordinates, at the middle of the pixel: column 96
                    // has its centre at 0.5.
                    const float cx = x - kOrigin + 0.5f, cy = y - kOrigin + 0.5f;
                    float e[3];
                    for (int k = 0; k < 3; ++k)
                    {
                        const int j = (k + 1) % 3;
                        // The cross product tells on which side of the edge from corner k to the
                        // next one the pixel centre lies.
                        e[k] = (px[j] - px[k]) * (cy - py[k]) - (py[j] - py[k]) * (cx - px[k]);
                    }
                    // Inside means the same side of all three edges. Both signs are accepted, so
                    // the winding of a triangle does not matter, and a centre right on an edge
                    // counts.
                    if ((e[0] >= 0 && e[1] >= 0 && e[2] >= 0) ||
                        (e[0] <= 0 && e[1] <= 0 && e[2] <= 0))
                        ours[y * kSize + x] = 1;
                }
        }
        size_t both = 0, either = 0;
        for (int i = 0; i < kSize * kSize; ++i)
        {
            // The flags are 0 or 1, so these sums count the pixels in both pictures and in at
            // least one.
            both += ours[i] & theirs[i];
            either += ours[i] | theirs[i];
        }
        // Guards the division below against a glyph that covers nothing in either picture.
        ASSERT_GT(either, 0u) << code;
        // Overlap divided by union: 100 shared pixels with 5 extra on each side give 100 / 110,
        // about 0.91, and pass. Extra and missing area count alike.
        EXPECT_GE(double(both) / double(either), 0.9) << "code " << code;
        ++checked;
    }
    // Makes sure the loop did not pass by skipping nearly everything.
    EXPECT_GT(checked, 500);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

TEST_F(QelFontTest, FontFilesLoadLazilyAndShareOneFont)
{
    QelFont font;
    ASSERT_NE(QelFontConstruct(&font, ZefPath().c_str(), 0, QelMallocAllocatorGet()), nullptr);
    EXPECT_STREQ(QelFontGetTypeface(&font), ZefPath().c_str());
    EXPECT_NEAR(QelFontGetAscent(&font), 0.842285f, 1e-6f);
    EXPECT_NEAR(QelFontGetDescent(&font), -0.206299f, 1e-6f);
    const QelFontImpl* impl = QelFontGetImplConst(&font);
    ASSERT_NE(impl, nullptr);
    // Only the metrics are read at load; the outline on first use.
    const QelFontGlyph* a = impl->pages[0][65];
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->pendingOutline, 0u);
    EXPECT_EQ(a->outline, nullptr);
    // Latin, accented and Cyrillic letters, and the space, whose outline size is 0 and which
    // therefore has no bytes to compare.
    for (uint32_t code : {65u, 233u, 1046u, 32u})
    {
        const QelFontGlyph* loaded = QelFontGetGlyph(&font, code);
        const QelFontGlyph* builtIn = QelFontTableGetGlyph(code);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->pendingOutline, 0u);
        ASSERT_EQ(loaded->outlineSize, builtIn->outlineSize) << code;
        if (loaded->outlineSize)
        {
            EXPECT_EQ(memcmp(loaded->outline, builtIn->outline, loaded->outlineSize), 0);
        }
        EXPECT_EQ(loaded->metrics.advance, builtIn->metrics.advance);
    }
    // No glyph: the default glyph for drawing, but HasGlyph says so.
    EXPECT_FALSE(QelFontHasGlyph(&font, 8364));
    EXPECT_EQ(QelFontGetGlyph(&font, 8364), &impl->defaultGlyph);
    EXPECT_EQ(impl->defaultGlyph.outlineSize, 48u);
    EXPECT_TRUE(QelFontHasGlyph(&font, 1257 + 65536)); // taken as 16 bits

    // The default font: copies share it; the built-in font until it is set.
    QelFont before, after;
    // Constructed before the default is set, this one must stay the built-in font afterwards.
    QelFontConstruct(&before, nullptr, 0, QelMallocAllocatorGet());
    QelFontSetDefault(&font);
    QelFontConstruct(&after, nullptr, 0, QelMallocAllocatorGet());
    EXPECT_FALSE(QelFontEqual(&before, &font));
    EXPECT_TRUE(QelFontEqual(&after, &font));
    // The three holders are font, the default setting and after.
    EXPECT_EQ(QelSharedPtr_QelFontImplUseCount(&font), 3);
    QelText text;
    ASSERT_NE(
        QelTextConstruct(&text, "Hi", nullptr, QelTextColor{1, 2, 3}, QelMallocAllocatorGet()),
        nullptr);
    // The run was constructed with a null font, so it must have picked up the default set above.
    EXPECT_TRUE(QelFontEqual(QelTextGetFont(&text), &font));
    EXPECT_EQ(QelTextGetOpacity(&text), 255);
    QelTextDestruct(&text);
    QelFontDestruct(&before);
    QelFontDestruct(&after);
    QelFontDestruct(&font);
}

TEST_F(QelFontTest, DamagedFilesAreRefused)
{
    const std::string good = ReadAll(ZefPath());
    // Makes sure the file is long enough for the bytes patched and the 1000-byte cut below.
    ASSERT_GT(good.size(), 2064u);
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    std::string badMagic = good;
    badMagic[3] = '?';
    std::string version2 = good;
    version2[4] = 2;
    std::string badPage = good;
    // With its three low bytes at 0xFF, this little-endian page offset is at least 16777215, far
    // past the end of the file.
    badPage[16] = '\xff';
    badPage[17] = '\xff';
    badPage[18] = '\xff';
    const Case cases[] = {
        {"magic", badMagic},
        {"version 2", version2},
        {"header cut", good.substr(0, 1000)},
        {"page beyond the end", badPage},
        {"empty", ""},
    };
    const std::string path = OwnPath("damaged.zef");
    for (const Case& c : cases)
    {
        WriteAll(path, c.bytes);
        // A fresh object for each case; a refused construction returns null and nothing is
        // destructed.
        QelFont font;
        EXPECT_EQ(QelFontConstruct(&font, path.c_str(), 0, QelMallocAllocatorGet()), nullptr)
            << c.name;
    }
    QelFont none;
    EXPECT_EQ(QelFontConstruct(&none, "/nonexistent/font.zef", 0, QelMallocAllocatorGet()),
              nullptr);

    // Metrics are signed: -33 file units is -0.008057.
    std::string negative = good;
    // The header holds the offset of the default glyph at byte 12, low byte first. The casts to
    // uint8_t keep a negative char from spreading its sign bits over the higher bytes.
    const uint32_t defaultAt = uint8_t(good[12]) | uint8_t(good[13]) << 8 |
                               uint8_t(good[14]) << 16 | uint32_t(uint8_t(good[15])) << 24;
    // Overwrites the glyph's leading 16-bit minX with 0xFFDF, which is -33. Divided by 4096 that
    // gives -0.008057; read as unsigned it would be about 15.99.
    negative[defaultAt] = char(-33 & 0xff);
    negative[defaultAt + 1] = char(0xff);
    WriteAll(path, negative);
    QelFont font;
    ASSERT_NE(QelFontConstruct(&font, path.c_str(), 0, QelMallocAllocatorGet()), nullptr);
    // 8364 has no glyph in the file, so its metrics come from the patched default glyph.
    EXPECT_NEAR(QelFontGetGlyphMetrics(&font, 8364).minX, -0.008057f, 1e-6f);

    // An outline that can no longer be read: NULL once, then a glyph
    // without triangles.
    const QelFontImpl* impl = QelFontGetImplConst(&font);
    // The outline of 66 has not been asked for yet, so its file offset is still pending. Cutting
    // the file just there, with the font loaded, leaves the metrics in memory but no outline to
    // read.
    const uint32_t pending = impl->pages[0][66]->pendingOutline;
    ASSERT_EQ(truncate(path.c_str(), pending), 0);
    EXPECT_EQ(QelFontGetGlyph(&font, 66), nullptr);
    const QelFontGlyph* again = QelFontGetGlyph(&font, 66);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->outlineSize, 0u);
    QelFontDestruct(&font);
    std::remove(path.c_str());
}

// Converts the whole input in one call. Four output bytes per input byte are ample here: a UTF-16
// unit of two bytes becomes at most three bytes of UTF-8.
std::string Iconv(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, (iconv_t)-1);
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    EXPECT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), size_t(-1));
    iconv_close(cd);
    // dstLeft is what iconv left unused, so this cuts the buffer to the bytes written.
    out.resize(out.size() - dstLeft);
    return out;
}

TEST_F(QelFontTest, TextFormsAgreeWithIconv)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> length(0, 40), unit(1, 0xFFFF - 0x800);
    QelText text;
    ASSERT_NE(QelTextConstruct(&text, "", nullptr, QelTextColor{}, QelMallocAllocatorGet()),
              nullptr);
    for (int i = 0; i < 300; ++i)
    {
        // Characters of the basic plane outside the surrogates.
        std::vector<uint16_t> chars(length(rng));
        for (uint16_t& c : chars)
        {
            int v = unit(rng);
            // Values from 0xD800 up are moved past the surrogates: 0xD800 becomes 0xE000 and the
            // largest, 0xF7FF, becomes 0xFFFF. Zero is never drawn, as it would end the text
            // early.
            c = static_cast<uint16_t>(v >= 0xD800 ? v + 0x800 : v);
        }
        // Takes the units as raw bytes and calls them UTF-16LE below, which holds on a
        // little-endian host.
        const std::string utf16(reinterpret_cast<const char*>(chars.data()), chars.size() * 2);
        const std::string utf8 = Iconv("UTF-8", "UTF-16LE", utf16);
        // Added only after the bytes for iconv were taken, so the terminator is not converted.
        // From here the text length is chars.size() - 1.
        chars.push_back(0);

        // One direction: only the 16-bit form is set, and the UTF-8 form must be derived from it
        // when asked for.
        QelTextSetDecodedText(&text, chars.data());
        EXPECT_EQ(std::string(QelTextGetText(&text)), utf8);
        EXPECT_EQ(QelTextGetTextLength(&text), utf8.size());

        // The other direction: the UTF-8 text replaces the run, and the 16-bit form must come back
        // unit for unit, with its terminator.
        QelTextSetText(&text, utf8.c_str());
        const uint16_t* decoded = QelTextGetDecodedText(&text);
        ASSERT_EQ(QelTextGetDecodedTextLength(&text), chars.size() - 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), utf16.size()), utf16);
        EXPECT_EQ(decoded[chars.size() - 1], 0);
    }

    const uint16_t zoe[] = {0x5A, 0x6F, 0xEB, 0};
    QelTextSetDecodedText(&text, zoe);
    EXPECT_STREQ(QelTextGetText(&text), "\x5a\x6f\xc3\xab");
    // An invalid sequence decodes to an empty text.
    QelTextSetText(&text, "ab\xff");
    // The valid "ab" in front of the bad byte is not kept as a partial result.
    EXPECT_EQ(QelTextGetDecodedTextLength(&text), 0u);
    QelTextSetTextFormatted(&text, "%d-%s", 7, "x");
    EXPECT_STREQ(QelTextGetText(&text), "7-x");

    // A copy of a run whose UTF-8 form is stale starts with an empty UTF-8
    // form and a valid decoded form.
    QelTextSetDecodedText(&text, zoe);
    // Any non-null pointer would do; it is there to show that a copy does not take over the user
    // data.
    QelTextSetUserData(&text, &text);
    QelText copy;
    ASSERT_NE(QelTextConstructCopy(&copy, &text), nullptr);
    // The flags are read from the fields, before QelTextGetText below derives the UTF-8 form of
    // the copy.
    EXPECT_EQ(copy.textValid, 0);
    EXPECT_EQ(copy.decodedValid, 1);
    EXPECT_EQ(QelStringGetLength(&copy.text), 0u);
    EXPECT_EQ(QelTextGetUserData(&copy), nullptr);
    EXPECT_STREQ(QelTextGetText(&copy), "\x5a\x6f\xc3\xab");
    QelTextDestruct(&copy);
    QelTextDestruct(&text);
}

} // namespace

#include <filesystem>

#include "QelFontFuzzChecks.h"

namespace
{

// The fuzz target's corpus (and any crash kept there) is replayed here.
TEST_F(QelFontTest, FuzzCorpusReplays)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Font"))
    {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = ReadAll(entry.path());
        // A refused file passes as well; the check fails on an outline that is not whole triangles
        // or when its temporary file can't be written.
        EXPECT_TRUE(
            fontfuzz::CheckFontFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << entry.path();
        ++files;
    }
    // An empty corpus folder would otherwise pass without testing anything.
    EXPECT_GT(files, 0u);
    const std::string bytes = ReadAll(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Font/small.zef");
    const std::string path = OwnPath("small.zef");
    WriteAll(path, bytes);
    QelFont font;
    ASSERT_NE(QelFontConstruct(&font, path.c_str(), 0, QelMallocAllocatorGet()), nullptr);
    EXPECT_TRUE(QelFontHasGlyph(&font, 'A'));
    // This small font has one triangle for 'A', metrics without an outline for 'B', and no entry
    // for 'C', which falls back to the default glyph.
    EXPECT_EQ(QelFontGetGlyph(&font, 'A')->outlineSize, 6u);
    EXPECT_EQ(QelFontGetGlyph(&font, 'B')->outline, nullptr);
    EXPECT_NEAR(QelFontGetGlyphMetrics(&font, 'B').minX, -0.008057f, 1e-6f);
    EXPECT_EQ(QelFontGetGlyph(&font, 'C'), &QelFontGetImplConst(&font)->defaultGlyph);
    QelFontDestruct(&font);
    std::remove(path.c_str());
}

} // namespace
