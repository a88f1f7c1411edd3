// The deinterlacer: the motion test at its thresholds, the row filter at the
// picture's edges, sharing, and an interlaced clip rendered by ffmpeg.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "QelDeinterlacer.h"
#include "QelVideoTestFrames.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

// A picture whose luma comes from a function of (x, y); chroma is a fixed
// pattern so that tests can see it is never touched.
struct Picture
{
    QelYuv420Image image;
    Picture(int w, int h, const std::function<uint8_t(int, int)>& luma)
    {
        EXPECT_TRUE(QelYuv420ImageConstruct(&image, w, h, QelPlanarAllocatorGetDefault(),
                                            QelMallocAllocatorGet()));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                Y(x, y) = luma(x, y);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
            {
                QelYuv420ImageGetStartPixelU(&image)[y * QelYuv420ImageGetPitchU(&image) + x] =
                    uint8_t(x * 7 + y);
                QelYuv420ImageGetStartPixelV(&image)[y * QelYuv420ImageGetPitchV(&image) + x] =
                    uint8_t(x + y * 5);
            }
    }
    Picture(const Picture& other)
    {
        EXPECT_TRUE(QelYuv420ImageConstructCopy(&image, &other.image));
    }
    ~Picture() { QelYuv420ImageDestruct(&image); }
    Picture& operator=(const Picture&) = delete;

    int W() const { return int(QelYuv420ImageGetWidth(&image)); }
    int H() const { return int(QelYuv420ImageGetHeight(&image)); }
    uint8_t& Y(int x, int y) const
    {
        return QelYuv420ImageGetStartPixelY(&image)[y * QelYuv420ImageGetPitchY(&image) + x];
    }
    // Every plane's visible bytes, luma first.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> bytes;
        for (int y = 0; y < H(); ++y)
            for (int x = 0; x < W(); ++x)
                bytes.push_back(Y(x, y));
        for (int y = 0; y < H() / 2; ++y)
            for (int x = 0; x < W() / 2; ++x)
            {
                bytes.push_back(
                    QelYuv420ImageGetStartPixelU(&image)[y * QelYuv420ImageGetPitchU(&image) + x]);
                bytes.push_back(
                    QelYuv420ImageGetStartPixelV(&image)[y * QelYuv420ImageGetPitchV(&image) + x]);
            }
        return bytes;
    }
    // A deep copy with its own planes.
    Picture Clone() const
    {
        return Picture(W(), H(), [this](int x, int y) { return Y(x, y); });
    }
};

uint8_t Noise(int x, int y, int seed)
{
    // Mid-grey noise, far enough from 0 and 255 for +-11 changes.
    return uint8_t(40 + ((x * 73 + y * 151 + seed * 31 + ((x * y) ^ seed)) % 170));
}

class QelDeinterlacerTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        ASSERT_TRUE(QelDeinterlacerConstruct(&d, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        QelDeinterlacerDestruct(&d);
        QelVideoTest::TearDown();
    }
    // Runs a picture through and returns whether any byte changed.
    bool Changes(const Picture& picture)
    {
        const std::vector<uint8_t> before = picture.Bytes();
        Picture frame = picture.Clone();
        EXPECT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &frame.image));
        return frame.Bytes() != before;
    }
    QelDeinterlacer d;
};

TEST_F(QelDeinterlacerTest, FirstFrameSizeChangeAndIdenticalFramePassUnchanged)
{
    Picture a(48, 32, [](int x, int y) { return Noise(x, y, 1); });
    Picture b(48, 32, [](int x, int y) { return Noise(x, y, 2); });
    Picture wide(64, 32, [](int x, int y) { return Noise(x, y, 3); });
    EXPECT_FALSE(Changes(a));    // first frame
    EXPECT_FALSE(Changes(a));    // identical: every block has SAD 0
    EXPECT_FALSE(Changes(wide)); // new size: primes again
    EXPECT_FALSE(Changes(wide));

    // The history holds the processed frame: a moved frame, then its own
    // processed form again, leaves the second unchanged.
    Picture moved = b.Clone();
    EXPECT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &moved.image)); // size change
    Picture back = a.Clone();
    EXPECT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &back.image));
    EXPECT_NE(a.Bytes(), back.Bytes());
    EXPECT_FALSE(Changes(back));
}

// Block (0, 0) of a 32 x 32 picture changes by a pattern; the motion test
// decides whether the block is re-interpolated. The other blocks never are.
TEST_F(QelDeinterlacerTest, MotionTestThresholds)
{
    struct Case
    {
        const char* name;
        std::function<int(int)> delta; // by pixel index 0..255 of the block
        bool moved;
    };
    const std::vector<Case> cases = {
        {"all +10: sums differ by 2560, strict test", [](int) { return 10; }, true},
        {"all +-10: sums equal, SAD 2560", [](int i) { return i % 2 ? -10 : 10; }, true},
        {"four +-11: n = 4, SAD 44", [](int i) { return i < 4 ? (i % 2 ? -11 : 11) : 0; }, false},
        {"five +-11: n = 5", [](int i) { return i < 5 ? (i % 2 ? -11 : 11) : 0; }, true},
        {"sums differ by 266: five +3 exceed the strict threshold",
         [](int i) { return i < 5 ? 3 : (i < 256 ? 1 : 0); }, true},
        {"sums differ by 255: the loose threshold, SAD 255",
         [](int i) { return i < 5 ? 3 : (i < 245 ? 1 : 0); }, false},
        {"SAD 1025: 102 pixels of +-10 and one of +5",
         [](int i) { return i < 102 ? (i % 2 ? -10 : 10) : (i == 102 ? 5 : 0); }, true},
        {"SAD 1020 in 102 pixels of +-10", [](int i) { return i < 102 ? (i % 2 ? -10 : 10) : 0; },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelDeinterlacerDestruct(&d);
        ASSERT_TRUE(QelDeinterlacerConstruct(&d, QelMallocAllocatorGet()));
        Picture base(32, 32, [](int x, int y) { return Noise(x, y, 4); });
        EXPECT_FALSE(Changes(base));
        Picture next(32, 32,
                     [&](int x, int y)
                     {
                         const int delta = x < 16 && y < 16 ? c.delta(y * 16 + x) : 0;
                         return uint8_t(Noise(x, y, 4) + delta);
                     });
        Picture frame = next.Clone();
        ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &frame.image));
        bool blockChanged = false, otherChanged = false;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                (x < 16 && y < 16 ? blockChanged : otherChanged) |= frame.Y(x, y) != next.Y(x, y);
        EXPECT_EQ(c.moved, blockChanged);
        EXPECT_FALSE(otherChanged);
    }
}

// A 16 x 32 picture whose two blocks both moved: the first row copies the
// second, odd rows are (above + 6 x row + below + 4) >> 3 and even rows
// (above + below + 1) >> 1, each with the already filtered row above; the
// picture's last row stays.
TEST_F(QelDeinterlacerTest, RowFilterAtTheEdges)
{
    Picture base(16, 32, [](int, int) { return uint8_t(128); });
    EXPECT_FALSE(Changes(base));
    Picture in(16, 32, [](int x, int y) { return Noise(x, y, 5); });
    Picture out = in.Clone();
    ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &out.image));
    for (int x = 0; x < 16; ++x)
    {
        SCOPED_TRACE(x);
        EXPECT_EQ(in.Y(x, 1), out.Y(x, 0));
        EXPECT_EQ((out.Y(x, 0) + 6 * in.Y(x, 1) + in.Y(x, 2) + 4) >> 3, out.Y(x, 1));
        EXPECT_EQ((out.Y(x, 1) + in.Y(x, 3) + 1) >> 1, out.Y(x, 2));
        EXPECT_EQ((out.Y(x, 14) + 6 * in.Y(x, 15) + in.Y(x, 16) + 4) >> 3, out.Y(x, 15));
        // The first row of the second block row reads the filtered row above.
        EXPECT_EQ((out.Y(x, 15) + in.Y(x, 17) + 1) >> 1, out.Y(x, 16));
        EXPECT_EQ((out.Y(x, 28) + 6 * in.Y(x, 29) + in.Y(x, 30) + 4) >> 3, out.Y(x, 29));
        EXPECT_EQ((out.Y(x, 29) + in.Y(x, 31) + 1) >> 1, out.Y(x, 30));
        EXPECT_EQ(in.Y(x, 31), out.Y(x, 31));
    }
}

// Only whole blocks are processed; chroma never changes; a picture below one
// block is kept but never touched.
TEST_F(QelDeinterlacerTest, PartialBlocksAndChromaStay)
{
    Picture a(40, 40, [](int x, int y) { return Noise(x, y, 6); });
    Picture b(40, 40, [](int x, int y) { return Noise(y, x, 7); });
    EXPECT_FALSE(Changes(a));
    Picture out = b.Clone();
    ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &out.image));
    int changedInBlocks = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
        {
            if (x >= 32 || y >= 32)
            {
                EXPECT_EQ(b.Y(x, y), out.Y(x, y)) << x << "," << y;
            }
            else
            {
                changedInBlocks += b.Y(x, y) != out.Y(x, y);
            }
        }
    EXPECT_GT(changedInBlocks, 0);
    const std::vector<uint8_t> in = b.Bytes(), got = out.Bytes();
    EXPECT_TRUE(std::equal(in.begin() + 1600, in.end(), got.begin() + 1600)) << "chroma changed";

    Picture small(15, 40, [](int x, int y) { return Noise(x, y, 8); });
    Picture small2(15, 40, [](int x, int y) { return Noise(y, x, 9); });
    EXPECT_FALSE(Changes(small));
    EXPECT_FALSE(Changes(small2));
}

// A frame shared with another holder (a preview) is made exclusive before
// the first write: the holder keeps its pixels. A copy of the deinterlacer
// shares the history but keeps its previous frame when the original runs.
TEST_F(QelDeinterlacerTest, SharersKeepTheirPixels)
{
    Picture a(32, 32, [](int x, int y) { return Noise(x, y, 10); });
    Picture b(32, 32, [](int x, int y) { return Noise(y, x, 11); });
    EXPECT_FALSE(Changes(a));

    QelDeinterlacer copy;
    ASSERT_TRUE(QelDeinterlacerConstructCopy(&copy, &d));

    Picture frame = b.Clone();
    Picture preview(frame); // shares the planes
    const std::vector<uint8_t> original = b.Bytes();
    ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &frame.image));
    EXPECT_NE(original, frame.Bytes());
    EXPECT_EQ(original, preview.Bytes());

    // The copy still compares with a: the same frame gives the same result.
    Picture again = b.Clone();
    ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&copy, &again.image));
    EXPECT_EQ(frame.Bytes(), again.Bytes());

    QelDeinterlacer assigned;
    ASSERT_TRUE(QelDeinterlacerConstruct(&assigned, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelDeinterlacerAssign(&assigned, &d));
    EXPECT_EQ(d.previousIndex, assigned.previousIndex);
    Picture processed = frame.Clone();
    ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&assigned, &processed.image));
    EXPECT_EQ(frame.Bytes(), processed.Bytes()); // compared with its own processed form
    QelDeinterlacerDestruct(&assigned);
    EXPECT_EQ(-1, assigned.previousIndex);
    QelDeinterlacerDestruct(&copy);
}

// ---------------------------------------------------------------- real material

// Mean of |2 x row - above - below| over the odd rows of a block.
double Combing(const std::vector<uint8_t>& y, int w, int bx, int by)
{
    double sum = 0;
    int n = 0;
    for (int r = 1; r < 16; r += 2)
    {
        const int row = by * 16 + r;
        if (row + 1 >= 720)
            break;
        for (int c = 0; c < 16; ++c)
        {
            const int x = bx * 16 + c;
            sum += std::abs(2 * y[row * w + x] - y[(row - 1) * w + x] - y[(row + 1) * w + x]);
            ++n;
        }
    }
    return n ? sum / n : 0;
}

void WritePgm(const std::string& path, const uint8_t* y, int w, int h)
{
    if (FILE* f = fopen(path.c_str(), "wb"))
    {
        fprintf(f, "P5\n%d %d\n255\n", w, h);
        fwrite(y, 1, size_t(w) * h, f);
        fclose(f);
    }
}

// ffmpeg's testsrc2 interlaced (top field of one frame, bottom field of the
// next): still blocks come out byte-identical, moved blocks less combed. The
// before and after pictures are left beside ffmpeg's yadif output in
// <build>/deinterlace for a look.
TEST_F(QelDeinterlacerTest, InterlacedClipFromFfmpeg)
{
    constexpr int w = 1280, h = 720, frames = 6;
    const std::string dir = std::string(QEL_TEST_BINARY_DIR) + "/deinterlace";
    mkdir(dir.c_str(), 0755);
    const std::string raw = dir + "/interlaced.yuv";
    const std::string source =
        "-f lavfi -i testsrc2=size=1280x720:rate=30 -vf tinterlace=interleave_top";
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + source + " -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + raw +
                                " && ffmpeg -nostdin -loglevel error -y " + source +
                                ",yadif,format=gray -frames:v " + std::to_string(frames) + " " +
                                dir + "/yadif_%d.pgm";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    const qel_test::Bytes clip = qel_test::ReadFile(raw);
    const size_t frameBytes = size_t(w) * h * 3 / 2;
    ASSERT_EQ(frameBytes * frames, clip.size());

    std::vector<uint8_t> previousIn, previousOut;
    int stillBlocks = 0, movedBlocks = 0;
    double combingBefore = 0, combingAfter = 0;
    for (int f = 0; f < frames; ++f)
    {
        const uint8_t* src = clip.data() + f * frameBytes;
        QelYuv420Image image;
        ASSERT_TRUE(QelYuv420ImageConstructFromBuffers(
            &image, src, w, src + w * h, w / 2, src + w * h * 5 / 4, w / 2, w, h,
            QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet()));
        ASSERT_TRUE(QelDeinterlacerDeinterlaceYuv420Image(&d, &image));
        std::vector<uint8_t> in(src, src + w * h), out(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            memcpy(&out[y * w],
                   QelYuv420ImageGetStartPixelY(&image) + y * QelYuv420ImageGetPitchY(&image), w);
        QelYuv420ImageDestruct(&image);
        if (f == 0)
        {
            EXPECT_EQ(in, out);
        }
        else
        {
            for (int by = 0; by < h / 16; ++by)
                for (int bx = 0; bx < w / 16; ++bx)
                {
                    bool stillIn = true, untouchedBefore = true, same = true;
                    for (int r = 0; r < 16; ++r)
                    {
                        const size_t o = size_t(by * 16 + r) * w + bx * 16;
                        stillIn &= !memcmp(&in[o], &previousIn[o], 16);
                        untouchedBefore &= !memcmp(&previousIn[o], &previousOut[o], 16);
                        same &= !memcmp(&in[o], &out[o], 16);
                    }
                    if (stillIn && untouchedBefore)
                    {
                        ++stillBlocks;
                        EXPECT_TRUE(same) << "still block " << bx << "," << by << " changed";
                    }
                    else if (!same)
                    {
                        ++movedBlocks;
                        combingBefore += Combing(in, w, bx, by);
                        combingAfter += Combing(out, w, bx, by);
                    }
                }
        }
        if (f == frames - 1)
        {
            WritePgm(dir + "/before.pgm", in.data(), w, h);
            WritePgm(dir + "/after.pgm", out.data(), w, h);
        }
        previousIn = in;
        previousOut = out;
    }
    EXPECT_GT(stillBlocks, 1000);
    ASSERT_GT(movedBlocks, 100);
    printf("still blocks %d, moved blocks %d, combing %.2f -> %.2f\n", stillBlocks, movedBlocks,
           combingBefore / movedBlocks, combingAfter / movedBlocks);
    EXPECT_LT(combingAfter, 0.5 * combingBefore);
}

} // namespace
