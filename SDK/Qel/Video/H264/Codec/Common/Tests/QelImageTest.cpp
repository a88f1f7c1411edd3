// Codec pictures: geometry of the three kinds, allocation failures, the
// marking reset, copies, cropping, padding, difference pictures, exclusive
// planes; and the half-sample planes of every form against the 6-tap filter
// of the standard written out here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelImage.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

// Fixture for the picture tests. Pictures allocate through aligned_, which draws on test_, so a
// failure injected into test_ reaches the picture constructors as well.
class QelImageTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        // aligned_ keeps working on top of test_, so the allocator it wraps has to exist first and
        // outlive every picture built from it.
        QelAlignedAllocatorConstruct(&aligned_, 16, test_.Get());
    }
    QelTestAllocator test_;
    QelAlignedAllocator aligned_;
};

// The result is unsigned, so `to` must not lie before `from`; a negative distance would come out
// as a huge number and fail the comparison.
size_t Offset(const uint8_t* from, const uint8_t* to)
{
    return size_t(to - from);
}

} // namespace

TEST_F(QelImageTest, GeometryOfNormalPictures)
{
    struct Case
    {
        uint32_t width, height;
        uint8_t padded;
        uint32_t pitchY, pitchC;
        size_t lumaBytes;
        uint32_t chromaWidth, chromaHeight;
        size_t lumaStart, chromaStart;
    };
    // A padded picture gets 32 luma samples on every side: 176 + 64 = 240 for the pitch and 144 +
    // 64 = 208 lines. Chroma borders are 16. For odd widths the chroma pitch rounds up while the
    // visible chroma width rounds down: 177 gives pitches 241 and 121 but a chroma width of 88.
    // Without padding the pitch is the width and the visible samples start at offset 0.
    const Case cases[] = {
        {176, 144, 1, 240, 120, 240 * 208, 88, 72, 32 * 240 + 32, 16 * 120 + 16},
        {177, 144, 1, 241, 121, 241 * 208, 88, 72, 32 * 241 + 32, 16 * 121 + 16},
        {176, 144, 0, 176, 88, 176 * 144, 88, 72, 0, 0},
        {33, 17, 0, 33, 17, 33 * 17, 16, 8, 0, 0},
    };
    for (const Case& c : cases)
    {
        QelImage image;
        ASSERT_NE(nullptr, QelImageConstruct(&image, c.width, c.height, 0, c.padded, &aligned_));
        EXPECT_EQ(c.pitchY, image.pitchY) << c.width;
        EXPECT_EQ(c.pitchC, image.pitchC) << c.width;
        EXPECT_EQ(c.lumaBytes, QelPlaneGetBufSize(&image.yuv.y)) << c.width;
        EXPECT_EQ(c.lumaStart, Offset(image.bufY, image.y)) << c.width;
        EXPECT_EQ(c.chromaStart, Offset(image.bufU, image.u)) << c.width;
        EXPECT_EQ(c.chromaStart, Offset(image.bufV, image.v)) << c.width;
        EXPECT_EQ(c.chromaWidth, QelPlaneGetWidth(&image.yuv.u));
        EXPECT_EQ(c.chromaHeight, QelPlaneGetHeight(&image.yuv.v));
        EXPECT_EQ(1, image.output_flag);
        // The fourth constructor argument is 0 here, so no half-sample planes may be allocated.
        EXPECT_EQ(nullptr, image.halfPelBuf[0]);
        QelImageDestruct(&image);
    }
}

TEST_F(QelImageTest, HalfSamplePlanesAndResiduePictures)
{
    QelImage image;
    // With borders the half-sample planes have the luma geometry: a pitch of 64 + 64 = 128 and 32
    // + 64 = 96 lines, hence the 128 * 96 bytes compared below.
    ASSERT_NE(nullptr, QelImageConstruct(&image, 64, 32, 1, 1, &aligned_));
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(nullptr, image.halfPelBuf[i]);
        // Written at construction, borders included.
        EXPECT_EQ(std::vector<uint8_t>(128 * 96),
                  std::vector<uint8_t>(image.halfPelBuf[i], image.halfPelBuf[i] + 128 * 96));
        // The whole plane, borders included, is writable.
        image.halfPelBuf[i][0] = image.halfPelBuf[i][128 * 96 - 1] = 1;
        // halfPel points at the visible origin, 32 lines down and 32 samples in, while halfPelBuf
        // stays at the start of the allocation.
        EXPECT_EQ(size_t(32 * 128 + 32), Offset(image.halfPelBuf[i], image.halfPel[i]));
    }
    QelImageDestruct(&image);
    // No half-sample planes without borders.
    ASSERT_NE(nullptr, QelImageConstruct(&image, 64, 32, 1, 0, &aligned_));
    EXPECT_EQ(nullptr, image.halfPelBuf[0]);
    QelImageDestruct(&image);

    struct Case
    {
        // Selects between four luma sets and one; the constructor also stores it in isRefPic, as
        // checked below.
        uint8_t fourSets;
        int lumaSets;
    };
    for (Case c : {Case{1, 4}, Case{0, 1}})
    {
        QelImage residue;
        ASSERT_NE(nullptr, QelImageConstructResidue(&residue, 64, 32, c.fourSets, &aligned_));
        EXPECT_EQ(1, residue.isResPic);
        EXPECT_EQ(c.fourSets, residue.isRefPic);
        EXPECT_EQ(128u, residue.pitchY);
        EXPECT_EQ(64u, residue.pitchC);
        for (int i = 0; i < 4; ++i)
        {
            // Sets that were not asked for must be null: with fourSets 0, resY[0] is set and
            // resY[1] to resY[3] are not.
            EXPECT_EQ(i < c.lumaSets, residue.resY[i] != nullptr) << i;
            if (residue.resY[i] != nullptr)
            {
                EXPECT_EQ(residue.resBufY[i] + 32 * 128 + 32, residue.resY[i]);
            }
        }
        EXPECT_EQ(residue.resBufU + 16 * 64 + 16, residue.resU);
        // Every sample of the planes is writable: luma rows 0..95, chroma 0..47.
        residue.resY[0][-32 * 128 - 32] = 1;
        // The last luma sample: the index reduces to 63 * 128 + 95 from the visible origin, which
        // is buffer row 63 + 32 = 95 and column 95 + 32 = 127.
        residue.resY[0][(32 + 63) * 128 - 32 + 127 - 32 * 128] = 1;
        // The last chroma sample: row 31 and column 47 from the visible origin, so buffer row 47
        // and column 63 once the border of 16 is added.
        residue.resV[(16 + 15) * 64 + 47] = 1;
        QelImageDestruct(&residue);
    }
}

// Every allocation of each constructor failed in turn: NULL, nothing left.
TEST_F(QelImageTest, EveryAllocationFailureReleasesEverything)
{
    QelImage image;
    // The callback reports whether construction succeeded. On success it must destroy the picture
    // itself, or the planes of the successful round would count as left over.
    ForEachAllocationFailure(test_,
                             [&]
                             {
                                 if (QelImageConstruct(&image, 48, 32, 1, 1, &aligned_) == nullptr)
                                     return false;
                                 QelImageDestruct(&image);
                                 return true;
                             });
    // Both values are run because they allocate different numbers of luma sets, so the points at
    // which an allocation can fail differ.
    for (uint8_t fourSets : {0, 1})
        ForEachAllocationFailure(
            test_,
            [&]
            {
                if (QelImageConstructResidue(&image, 48, 32, fourSets, &aligned_) == nullptr)
                    return false;
                QelImageDestruct(&image);
                return true;
            });
    // A null picture is refused with a null result by both constructors, and accepted by the
    // destructor.
    EXPECT_EQ(nullptr, QelImageConstruct(nullptr, 16, 16, 0, 1, &aligned_));
    EXPECT_EQ(nullptr, QelImageConstructResidue(nullptr, 16, 16, 0, &aligned_));
    QelImageDestruct(nullptr);
}

TEST_F(QelImageTest, ResetKeepsNumbersAndClearsMarking)
{
    QelImage image;
    ASSERT_NE(nullptr, QelImageConstruct(&image, 16, 16, 0, 1, &aligned_));
    // These three numbers must survive the reset. The values are distinct so that a mix-up between
    // the fields would show.
    image.frame_num = 7;
    image.longTermFrameIdx = 2;
    image.tFrameIdx = 3;
    // Pointing the picture at itself merely gives a non-null value for the reset to clear.
    image.refBasePic = &image;
    image.isUsed = image.isRef = image.isBaseRef = image.isLongTerm = image.isNonExisting = 1;
    image.halfPelReady = 1;
    image.output_flag = 0;
    image.y[0] = 99;
    QelImageReset(&image);
    EXPECT_EQ(7u, image.frame_num);
    EXPECT_EQ(2u, image.longTermFrameIdx);
    EXPECT_EQ(3u, image.tFrameIdx);
    EXPECT_EQ(nullptr, image.refBasePic);
    // Summing tests six flags at once: each was set to 1 above, so a single one left standing
    // makes the sum nonzero.
    EXPECT_EQ(0, image.isUsed + image.isRef + image.isBaseRef + image.isLongTerm +
                     image.isNonExisting + image.halfPelReady);
    // The reset puts output_flag back to 1, the value a newly constructed picture has, rather than
    // to 0 like the other flags.
    EXPECT_EQ(1, image.output_flag);
    EXPECT_EQ(99, image.y[0]);
    QelImageDestruct(&image);
}

TEST_F(QelImageTest, ExternalPixelsAndCopies)
{
    QelImage header;
    // Init fills in sizes and pitches without allocating pixels. There is no border, so the
    // pitches are the plain widths, 32 and 16.
    QelImageInit(&header, 32, 16);
    EXPECT_EQ(32u, header.pitchY);
    EXPECT_EQ(16u, header.pitchC);
    EXPECT_EQ(1, header.output_flag);
    std::vector<uint8_t> buffer(32 * 16 * 3 / 2);
    QelImageSetPtrsFromBuffer1(&header, buffer.data());
    // The planes lie back to back: 32 * 16 = 512 bytes of luma, then 16 * 8 = 128 of U, which puts
    // V at 640.
    EXPECT_EQ(buffer.data() + 512, header.u);
    EXPECT_EQ(buffer.data() + 640, header.v);
    // Just the addresses are compared, so overlapping planes do no harm; the three offsets differ
    // to show that each pointer lands in its own field.
    uint8_t* planes[3] = {buffer.data() + 1, buffer.data() + 2, buffer.data() + 3};
    QelImageSetPtrsFromBuffer3(&header, planes);
    EXPECT_EQ(planes[2], header.v);

    QelYuv420Image source;
    ASSERT_NE(nullptr, QelYuv420ImageConstruct(&source, 640, 360, QelPlanarAllocatorGetDefault(),
                                               test_.Get()));
    for (uint32_t r = 0; r < 360; ++r)
        for (uint32_t c = 0; c < 640; ++c)
            QelYuv420ImageGetStartPixelY(&source)[r * QelYuv420ImageGetPitchY(&source) + c] =
                uint8_t(r * 7 + c);
    // Chroma has half the luma lines, 360 / 2 = 180. U and V get different constants so that
    // swapped planes would be noticed.
    memset(QelYuv420ImageGetStartPixelU(&source), 11, QelYuv420ImageGetPitchU(&source) * 180);
    memset(QelYuv420ImageGetStartPixelV(&source), 22, QelYuv420ImageGetPitchV(&source) * 180);

    QelImage picture, other;
    ASSERT_NE(nullptr, QelImageConstruct(&picture, 640, 360, 0, 1, &aligned_));
    // Same width as the source but a different height, which is enough for the copy below to be
    // refused.
    ASSERT_NE(nullptr, QelImageConstruct(&other, 640, 480, 0, 1, &aligned_));
    memset(other.bufY, 5, QelPlaneGetBufSize(&other.yuv.y));
    QelImageCopyPixelsFromYuv420Image(&other, &source); // size mismatch: nothing
    EXPECT_EQ(5, other.y[0]);
    QelImageCopyPixelsFromYuv420Image(&picture, &source);
    // A null source must leave the picture as it was; the checks that follow would see any change.
    QelImageCopyPixelsFromYuv420Image(&picture, nullptr);
    for (uint32_t r = 0; r < 360; r += 37)
        for (uint32_t c = 0; c < 640; c += 13)
            ASSERT_EQ(uint8_t(r * 7 + c), picture.y[r * picture.pitchY + c]);
    // The last visible U sample, row 179 and column 319, shows that the copy reaches the end of
    // the plane across differing pitches.
    EXPECT_EQ(11, picture.u[179 * picture.pitchC + 319]);
    EXPECT_EQ(22, picture.v[0]);

    QelImage view;
    // The header starts at 0 x 0, so the size and pitches it has afterwards must have come from
    // the picture.
    QelImageInit(&view, 0, 0);
    QelImageSetPtrsFromYuv420Image(&view, &picture.yuv);
    EXPECT_EQ(picture.y, view.y);
    EXPECT_EQ(picture.pitchC, view.pitchC);
    QelImage copy;
    QelImageInit(&copy, 0, 0);
    // Pointers, pitches and size pass on through a second header. Both headers refer to the planes
    // of `picture` and are not destructed here, so `picture` has to stay alive while they are
    // used.
    QelImageSetPtrs(&copy, &view);
    EXPECT_EQ(picture.v, copy.v);
    EXPECT_EQ(360u, copy.height);

    // Difference of the luma planes over the output's size.
    QelImage diff;
    // The output is 640 x 360 while `other` has 480 lines, so the output's size limits how many
    // lines are compared.
    ASSERT_NE(nullptr, QelImageConstruct(&diff, 640, 360, 0, 0, &aligned_));
    memset(other.bufY, 200, QelPlaneGetBufSize(&other.yuv.y));
    QelImageCreateDiffPic(&picture, &other, &diff);
    // The sample at (0, 0) of the picture is 0, and the difference is absolute: |0 - 200| = 200.
    EXPECT_EQ(200, diff.y[0]);
    // Row 5, column 9 holds 5 * 7 + 9 = 44, so the expected value is |44 - 200| = 156.
    EXPECT_EQ(abs(int(uint8_t(5 * 7 + 9)) - 200), diff.y[5 * diff.pitchY + 9]);

    QelImageDestruct(&diff);
    QelImageDestruct(&other);
    QelImageDestruct(&picture);
    QelYuv420ImageDestruct(&source);
}

TEST_F(QelImageTest, CroppingNarrowsOnlyTheView)
{
    QelImage image;
    ASSERT_NE(nullptr, QelImageConstruct(&image, 1920, 1088, 0, 1, &aligned_));
    // The offsets are top, bottom, left and right, in chroma samples, so each counts for two luma
    // samples: a bottom offset of 4 removes 8 lines and turns 1088 into 1080.
    QelImageSetFrameCropping_(&image, 0, 4, 0, 0);
    EXPECT_EQ(1920u, QelYuv420ImageGetWidth(&image.yuv));
    EXPECT_EQ(1080u, QelYuv420ImageGetHeight(&image.yuv));
    EXPECT_EQ(960u, QelPlaneGetWidth(&image.yuv.u));
    EXPECT_EQ(540u, QelPlaneGetHeight(&image.yuv.v));
    // The coded height and image.y keep describing the whole picture; the crop shows in image.yuv
    // alone.
    EXPECT_EQ(1088u, image.height);
    EXPECT_EQ(image.y, QelYuv420ImageGetStartPixelY(&image.yuv));
    QelImageSetFrameCropping_(&image, 2, 2, 3, 1);
    // Top 2 and left 3 move the luma start by 4 lines and 6 samples, and the chroma start by 2
    // lines and 3 samples. The width left over is 1920 - 2 * (3 + 1) = 1912.
    EXPECT_EQ(image.y + 4 * image.pitchY + 6, QelYuv420ImageGetStartPixelY(&image.yuv));
    EXPECT_EQ(image.u + 2 * image.pitchC + 3, QelYuv420ImageGetStartPixelU(&image.yuv));
    EXPECT_EQ(1912u, QelYuv420ImageGetWidth(&image.yuv));
    EXPECT_EQ(956u, QelPlaneGetWidth(&image.yuv.v));
    // Offsets that leave nothing (a hostile parameter set): the whole picture.
    for (uint32_t huge : {960u, 65535u, 0x80000000u})
    {
        // Left and right of 960 would remove 3840 of 1920 samples. 0x80000000 tests the
        // arithmetic: doubled, or added to itself, it becomes 0 in 32 bits and would look like no
        // cropping at all.
        QelImageSetFrameCropping_(&image, 0, 0, huge, huge);
        EXPECT_EQ(1920u, QelYuv420ImageGetWidth(&image.yuv)) << huge;
        EXPECT_EQ(1088u, QelYuv420ImageGetHeight(&image.yuv)) << huge;
        // The start is checked besides the size, because a wrapped sum could give the full size
        // and still move the pointer by the huge offset.
        EXPECT_EQ(image.u, QelYuv420ImageGetStartPixelU(&image.yuv)) << huge;
    }
    QelImageDestruct(&image);
}

TEST_F(QelImageTest, PaddingReplicatesEdgesAndCorners)
{
    // A 16 x 16 plane padded by 32 fills 80 x 80.
    const uint32_t pitch = 80;
    std::vector<uint8_t> plane(pitch * 80, 0);
    // The first visible sample; the 32 lines above it and the 32 samples to its left are border.
    uint8_t* start = plane.data() + 32 * pitch + 32;
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t c = 0; c < 16; ++c)
            start[r * pitch + c] = uint8_t(1 + (r * 16 + c) % 255);
    QelImagePad_(start, pitch, 16, 16, 1, 1, 32);
    // Takes coordinates relative to the visible plane, from -32 to 47, so that border positions
    // read as negative or past 15.
    auto at = [&](int r, int c) { return plane[size_t(r + 32) * pitch + size_t(c + 32)]; };
    EXPECT_EQ(at(0, 0), at(-32, -32));
    EXPECT_EQ(at(0, 15), at(-32, 47));
    EXPECT_EQ(at(15, 0), at(47, -32));
    EXPECT_EQ(at(15, 15), at(47, 47));
    EXPECT_EQ(at(7, 0), at(7, -1));
    EXPECT_EQ(at(0, 9), at(-5, 9));
    EXPECT_EQ(at(15, 9), at(40, 9));
    // The visible values run from 1 to 255 and the plane started as zeros, so a remaining 0 is a
    // border byte that the padding missed.
    for (uint8_t b : plane)
        ASSERT_NE(0, b);

    // A picture: every border sample equals its nearest visible sample.
    QelImage image;
    ASSERT_NE(nullptr, QelImageConstruct(&image, 32, 16, 0, 1, &aligned_));
    // The values wrap at 256, so rows eight apart are equal, but neighbouring rows and columns
    // differ, which exposes a border copied from one line or sample off.
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t c = 0; c < 32; ++c)
            image.y[r * image.pitchY + c] = uint8_t(r * 32 + c);
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 16; ++c)
            image.v[r * image.pitchC + c] = uint8_t(100 + r * 16 + c);
    QelImagePad(&image);
    for (int r = -32; r < 48; ++r)
        for (int c = -32; c < 64; ++c)
        {
            // Clamping gives the nearest visible position: (-5, 40) maps to (0, 31). The pitch is
            // cast to int because a negative row times an unsigned pitch would not stay negative.
            const int nr = std::clamp(r, 0, 15), nc = std::clamp(c, 0, 31);
            ASSERT_EQ(image.y[nr * int(image.pitchY) + nc], image.y[r * int(image.pitchY) + c]);
        }
    // V is 16 x 8 with a border of 16, half the luma figures throughout.
    for (int r = -16; r < 24; ++r)
        for (int c = -16; c < 32; ++c)
            ASSERT_EQ(image.v[std::clamp(r, 0, 7) * int(image.pitchC) + std::clamp(c, 0, 15)],
                      image.v[r * int(image.pitchC) + c]);
    QelImageDestruct(&image);
}

// A picture cleared a macroblock row at a time: one row clears exactly its
// lines with their borders (the top border going with row 0, the bottom one
// with the last row), and rows cleared in any pieces leave every byte of the
// three buffers zero, as one whole clear does; so do the rows' borders with
// each of their macroblocks.
TEST_F(QelImageTest, MacroblockRowClearsCoverTheBuffersOnce)
{
    // The geometry of one plane: its border in lines, and the lines that one macroblock row takes
    // up in it, 16 for luma and 8 for chroma.
    struct Plane
    {
        QelPlane* plane;
        uint32_t pitch, border, lines;
    };
    // 48 is three whole macroblocks; 177 is no multiple of 16 and gives the odd pitches 241 and
    // 121.
    for (const uint32_t width : {48u, 177u})
    {
        QelImage image;
        // This constructor leaves the clearing to the caller, which is the job of the row
        // functions tested here.
        ASSERT_NE(nullptr, QelImageConstructClearLater(&image, width, 64, &aligned_));
        const uint32_t rows = 4;
        const Plane planes[] = {{&image.yuv.y, image.pitchY, 32, 16},
                                {&image.yuv.u, image.pitchC, 16, 8},
                                {&image.yuv.v, image.pitchC, 16, 8}};
        auto fill = [&]
        {
            // The fill covers borders too and is nonzero, so a byte left alone can be told from a
            // cleared one.
            for (const Plane& p : planes)
                memset(QelPlaneGetBuffer(p.plane), 0xa5, QelPlaneGetBufSize(p.plane));
        };
        // Every line's bytes are zero exactly when the line is in the rows.
        auto expectCleared = [&](uint32_t first, uint32_t end)
        {
            // A failing ASSERT in a lambda leaves just the lambda, so the test would carry on with
            // the next range.
            for (const Plane& p : planes)
            {
                const uint8_t* buffer = QelPlaneGetBuffer(p.plane);
                const size_t size = QelPlaneGetBufSize(p.plane);
                // k / pitch below is a line number just when the buffer consists of whole lines.
                ASSERT_EQ(0u, size % p.pitch);
                for (size_t k = 0; k < size; ++k)
                {
                    const size_t line = k / p.pitch;
                    const size_t top = first == 0 ? 0 : p.border + first * p.lines;
                    const size_t bottom = end == rows ? size / p.pitch : p.border + end * p.lines;
                    ASSERT_EQ(line >= top && line < bottom ? 0 : 0xa5, buffer[k])
                        << width << " rows " << first << "-" << end << " line " << line;
                }
            }
        };
        for (uint32_t first = 0; first < rows; ++first)
            for (uint32_t end = first + 1; end <= rows; ++end)
            {
                // Refilled for every range, as zeros from the previous one would hide lines that
                // this one fails to clear.
                fill();
                QelImageClearMbRows(&image, first, end);
                expectCleared(first, end);
            }
        // Pieces in any order, a row more than once, rows past the end.
        fill();
        for (const uint32_t row : {2u, 0u, 2u, 3u, 1u})
            QelImageClearMbRows(&image, row, row + 1);
        QelImageClearMbRows(&image, rows, rows + 3);
        expectCleared(0, rows);
        // The same rows cleared as their borders and each of their
        // macroblocks (a picture of whole macroblocks).
        for (uint32_t first = 0; width % 16 == 0 && first < rows; ++first)
            for (uint32_t end = first + 1; end <= rows; ++end)
            {
                fill();
                // Together the two calls must cover what QelImageClearMbRows covers: this one the
                // borders, QelImageClearMb the visible samples of one macroblock.
                QelImageClearMbRowBorders(&image, first, end);
                for (uint32_t row = first; row < end; ++row)
                    for (uint32_t x = 0; x < width / 16; ++x)
                        QelImageClearMb(&image, x, row);
                expectCleared(first, end);
            }
        QelImageDestruct(&image);
    }
}

TEST_F(QelImageTest, ExclusivePlanes)
{
    QelImage image;
    ASSERT_NE(nullptr, QelImageConstruct(&image, 32, 32, 0, 1, &aligned_));
    image.y[0] = 42;
    EXPECT_TRUE(QelImageIsExclusive(&image));
    QelYuv420Image shared;
    // The copy shares the planes instead of duplicating the samples, which is why the picture
    // stops being exclusive on the next line.
    QelYuv420ImageConstructCopy(&shared, &image.yuv);
    EXPECT_FALSE(QelImageIsExclusive(&image));
    uint8_t* before = image.y;
    // The picture moves to new planes holding the same samples, and the sharer keeps the old ones.
    // Pointers taken earlier, such as `before`, no longer belong to the picture.
    ASSERT_TRUE(QelImageMakeExclusive(&image));
    EXPECT_TRUE(QelImageIsExclusive(&image));
    EXPECT_NE(before, image.y);
    EXPECT_EQ(42, image.y[0]);
    // bufY and y must both be moved to the new plane and keep the border offset between them.
    EXPECT_EQ(image.bufY + 32 * image.pitchY + 32, image.y);
    image.y[0] = 1; // the sharer's samples stay
    EXPECT_EQ(42, QelYuv420ImageGetStartPixelY(&shared)[0]);

    // Shares the picture's new planes, so that the next call again has to allocate.
    QelYuv420ImageAssign(&shared, &image.yuv);
    test_.FailAlways();
    uint8_t* kept = image.y;
    // A failed allocation must leave the picture on its shared planes with its pointers unchanged,
    // so it stays usable and the call can be repeated.
    EXPECT_FALSE(QelImageMakeExclusiveWithoutMemCpy(&image));
    EXPECT_EQ(kept, image.y);
    test_.Heal();
    ASSERT_TRUE(QelImageMakeExclusiveWithoutMemCpy(&image));
    EXPECT_TRUE(QelImageIsExclusive(&image));
    // The pointers cached in the picture must follow the planes in yuv; the samples are not
    // checked after this variant.
    EXPECT_EQ(QelYuv420ImageGetStartPixelU(&image.yuv), image.u);
    QelYuv420ImageDestruct(&shared);
    QelImageDestruct(&image);
}

// ---------------------------------------------------------------- half-sample planes
namespace
{

uint8_t Clip(int64_t v)
{
    return uint8_t(std::clamp<int64_t>(v, 0, 255));
}

// The weights add up to 32, so one pass is scaled back by a shift of 5 and two passes, 32 * 32 =
// 1024, by a shift of 10. 64-bit arithmetic keeps the reference free of overflow.
int64_t Tap(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f)
{
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

// A luma plane with a 32-sample border of content on every side.
struct HalfPelFixture
{
    uint32_t width, height, pitch;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> planes[3];
    std::vector<int16_t> tmp;

    // luma and tmp are sized from pitch, which works because pitch is declared before them:
    // members are initialised in declaration order, whatever order the list has.
    HalfPelFixture(uint32_t w, uint32_t h)
        : width(w), height(h), pitch(w + 64), luma(pitch * (h + 64)), tmp(2 * pitch)
    {
        // The output planes have no border. The 0xCD marker makes writes past the width visible
        // when whole planes are compared.
        for (auto& p : planes)
            p.assign(size_t(pitch) * h, 0xCD);
    }
    uint8_t* Start() { return luma.data() + 32 * pitch + 32; }
    // Accepts coordinates from -32 up to 31 past the last column or row, so the filter's reach of
    // two samples before and three after stays inside the border.
    uint8_t Sample(int x, int y) const { return luma[size_t(y + 32) * pitch + size_t(x + 32)]; }

    // 8.4.2.2.1: b from the row, h from the column, j from the intermediate
    // column values h1 of the six neighbouring columns.
    void Expected(int x, int y, uint8_t out[3]) const
    {
        auto s = [&](int dx, int dy) { return int64_t(Sample(x + dx, y + dy)); };
        const int64_t b1 = Tap(s(-2, 0), s(-1, 0), s(0, 0), s(1, 0), s(2, 0), s(3, 0));
        auto h1 = [&](int dx)
        { return Tap(s(dx, -2), s(dx, -1), s(dx, 0), s(dx, 1), s(dx, 2), s(dx, 3)); };
        // The intermediates go in unrounded and unclipped; rounding happens once, at the end, with
        // 512 and a shift of 10.
        const int64_t j1 = Tap(h1(-2), h1(-1), h1(0), h1(1), h1(2), h1(3));
        out[0] = Clip((b1 + 16) >> 5);
        out[1] = Clip((h1(0) + 16) >> 5);
        out[2] = Clip((j1 + 512) >> 10);
    }

    void Run(QelHalfPelFn kernel)
    {
        // The output order matches Expected: plane 0 is b, plane 1 is h and plane 2 is j. The
        // scratch buffer holds two pitches of 16-bit values.
        kernel(Start(), planes[0].data(), planes[1].data(), planes[2].data(), pitch, width, height,
               tmp.data());
    }
};

struct Content
{
    const char* name;
    uint8_t (*sample)(int x, int y, std::mt19937& rng);
};

// Order and names matter: the centre-plane test picks entry 2, and the filter test recognises the
// flat entry by its first letter, so no other name may start with f.
const Content kContents[] = {
    {"random", [](int, int, std::mt19937& rng) { return uint8_t(rng()); }},
    {"flat", [](int, int, std::mt19937&) { return uint8_t(77); }},
    // Columns and rows in the pattern 255 0 255: vertical intermediates of
    // 10710 and -2550 side by side, where 16-bit centre sums wrap.
    {"alternating extremes",
     [](int x, int y, std::mt19937&)
     {
         // Adding 3 before the second remainder keeps negative coordinates in the pattern: -2 % 3
         // is -2 in C++, which becomes 1.
         const bool column = ((x % 3) + 3) % 3 == 1, row = ((y % 3) + 3) % 3 == 1;
         return uint8_t(column != row ? 0 : 255);
     }},
    {"extreme noise", [](int, int, std::mt19937& rng) { return uint8_t(rng() & 1 ? 255 : 0); }},
};

} // namespace

// The vector forms this processor runs.
std::vector<std::pair<const char*, QelHalfPelFn>> VectorHalfPelForms()
{
    std::vector<std::pair<const char*, QelHalfPelFn>> forms{
        {"SSE2", QelImageCreateHalfPelImages_SSE2_}};
    // The AVX2 form may run just where the processor reports it, as its instructions would fault
    // elsewhere. SSE2 belongs to the x86-64 baseline and needs no query.
    if (QelProcessorHasAvx2())
        forms.emplace_back("AVX2", QelImageCreateHalfPelImages_AVX2_);
    return forms;
}

TEST_F(QelImageTest, HalfSamplePlanesOfEveryFormMatchTheFilter)
{
    struct Size
    {
        uint32_t width, height;
    };
    // Widths below, at and between whole vector steps: the last step of a
    // row that is no multiple of them covers columns an earlier one wrote.
    for (const Content& content : kContents)
        for (Size size : {Size{16, 8}, Size{64, 24}, Size{21, 5}, Size{8, 1}, Size{15, 3},
                          Size{40, 4}, Size{57, 3}})
        {
            HalfPelFixture plain(size.width, size.height);
            // The fixed seed gives the same samples on each run, so a failure can be repeated.
            std::mt19937 rng(5);
            for (int y = -32; y < int(size.height) + 32; ++y)
                for (int x = -32; x < int(size.width) + 32; ++x)
                    plain.luma[size_t(y + 32) * plain.pitch + size_t(x + 32)] =
                        content.sample(x, y, rng);
            plain.Run(QelImageCreateHalfPelImages_C_);
            for (const auto& [name, kernel] : VectorHalfPelForms())
            {
                HalfPelFixture vector(size.width, size.height);
                vector.luma = plain.luma;
                vector.Run(kernel);
                // Whole planes are compared, including the columns past the width, so both forms
                // must leave the same bytes there too.
                for (int p = 0; p < 3; ++p)
                    ASSERT_EQ(plain.planes[p], vector.planes[p])
                        << name << " " << content.name << " plane " << p << " width " << size.width;
            }
            for (uint32_t y = 0; y < size.height; ++y)
                for (uint32_t x = 0; x < size.width; ++x)
                {
                    // The plain form is held against the standard's formula sample by sample. With
                    // the vector forms equal to it, they are covered as well.
                    uint8_t expected[3];
                    plain.Expected(int(x), int(y), expected);
                    for (int p = 0; p < 3; ++p)
                        ASSERT_EQ(expected[p], plain.planes[p][y * plain.pitch + x])
                            << content.name << " plane " << p << " at " << x << "," << y;
                }
            if (content.name[0] == 'f')
            {
                // On flat content every filter returns its input: (32 * 77 + 16) >> 5 = 77, and
                // (1024 * 77 + 512) >> 10 = 77.
                for (auto& plane : plain.planes)
                    EXPECT_EQ(77, plane[0]);
            }
        }
}

// The centre of intermediates 10710, -2550, 10710, 10710, -2550, 10710 is 255
// in both forms (a 16-bit centre sum would give 201).
TEST_F(QelImageTest, CentrePlaneDoesNotWrapOnExtremeColumns)
{
    HalfPelFixture plain(16, 6), vector(16, 6);
    std::mt19937 rng(1);
    for (int y = -32; y < 38; ++y)
        for (int x = -32; x < 48; ++x)
            plain.luma[size_t(y + 32) * plain.pitch + size_t(x + 32)] =
                kContents[2].sample(x, y, rng);
    plain.Run(QelImageCreateHalfPelImages_C_);
    // Row 2: rows 0..5 read 255 0 255 255 0 255 in a column of class 0;
    // column 2: columns 0..5 hold the classes A B A A B A.
    const size_t at = 2 * plain.pitch + 2;
    // The exact centre sum is 42 * 10710 + 10 * 2550 = 475320; (475320 + 512) >> 10 = 464, which
    // clips to 255.
    EXPECT_EQ(255, plain.planes[2][at]);
    for (const auto& [name, kernel] : VectorHalfPelForms())
    {
        vector.luma = plain.luma;
        vector.Run(kernel);
        EXPECT_EQ(255, vector.planes[2][at]) << name;
    }
}

TEST_F(QelImageTest, SingleSampleHelpersAndDispatch)
{
    const uint8_t row[6] = {255, 0, 255, 255, 0, 255};
    // The pointer names the third of the six samples, as the filter reads from two before to three
    // after. 255 * (1 + 20 + 20 + 1) = 10710 comes back unrounded.
    EXPECT_EQ(10710, QelHorzHalfPelFilter(row + 2));
    uint8_t column[6 * 4];
    // The inverted row, one value every 4 bytes: 0 255 0 0 255 0 gives -2 * 5 * 255 = -2550. The
    // bytes between are not set, so the filter must step by the pitch.
    for (int k = 0; k < 6; ++k)
        column[k * 4] = uint8_t(255 - row[k]);
    EXPECT_EQ(-2550, QelVertHalfPelFilter(column + 2 * 4, 4));
    const int16_t tmp[6] = {10710, -2550, 10710, 10710, -2550, 10710};
    // The sum is 475320, far outside 16 bits, although the inputs are 16-bit values.
    EXPECT_EQ(10710 + 5 * 2550 + 20 * 10710 * 2 + 5 * 2550 + 10710, QelHorzHalfPelFilter2(tmp + 2));

    // Before selection the pointer holds the plain form; after it the vector
    // form on x86-64, the plain form where the processor offers nothing.
    ImageCreateHalfPelImagesFn = QelImageCreateHalfPelImages_C_;
    QelProcessorSetCpuIdHookForTesting(FakeProcessor::CpuId);
    // No feature bits at all, so the selection has to settle on the plain form.
    FakeProcessor::edx = 0;
    QelHalfPelKernelsInit_();
    EXPECT_EQ(&QelImageCreateHalfPelImages_C_, ImageCreateHalfPelImagesFn.load());
    // Bits 25 and 26 of EDX are how CPUID reports SSE and SSE2.
    FakeProcessor::edx = (1u << 25) | (1u << 26);
    QelHalfPelKernelsInit_();
    EXPECT_EQ(&QelImageCreateHalfPelImages_SSE2_, ImageCreateHalfPelImagesFn.load());
    // Takes the fake processor out again so that later queries see the real one.
    QelProcessorSetCpuIdHookForTesting(nullptr);
    HalfPelFixture fixture(16, 4);
    fixture.Run(QelImageCreateHalfPelImages_AUTO_);
    // The fixture's luma is all zeros and its planes start as 0xCD, so a 0 here shows that the
    // dispatching entry really ran a kernel.
    EXPECT_EQ(0, fixture.planes[2][0]);
}
