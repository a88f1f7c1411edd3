// The spatial filters on hand-made bands: their edge kernels, the pixels
// each keeps, the 5 x 5 strengths and the sharpener's high-pass.
#include <gtest/gtest.h>

#include <vector>

#include "QelSFilter.h"
#include "QelVideoTestSupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

class QelSFilterTest : public QelVideoTest
{
};

TEST_F(QelSFilterTest, ConstantBandsStayConstant)
{
    const uint32_t w = 12, h = 7;
    const Bytes band(w * h, 93);
    Bytes out(band.size(), 0);
    for (uint8_t above : {0, 1})
        for (uint8_t below : {0, 1})
        {
            // With the flags set the band reads the rows beyond it: inside a
            // larger constant plane.
            const Bytes plane(w * (h + 2), 93);
            QelLpf3x3_C_(plane.data() + w, w, w, h, out.data(), w, above, below);
            EXPECT_EQ(band, out);
            QelLpf3x3WholeFrame_C_(plane.data() + w, w, w, h, out.data(), w, above, below);
            EXPECT_EQ(band, out);
        }
    const size_t pitch = w + 4;
    const Bytes padded(pitch * (h + 4), 93);
    for (uint32_t strength = 0; strength <= 10; ++strength)
    {
        QelLpf5x5VariableStrength_C_(padded.data() + 2 * pitch + 2, pitch, w, h, out.data(), w,
                                     nullptr, 1, 1, 1, 1, strength);
        EXPECT_EQ(band, out) << strength;
    }
}

TEST_F(QelSFilterTest, Lpf3x3EdgeKernels)
{
    // Without a row above, first row 0 64 0 over a row of 0: the first row
    // becomes 16 32 16 ((64 + 2) >> 2, (4 x 64 + 4) >> 3).
    const Bytes band = {0, 64, 0, 0, 0, 0};
    Bytes out(6, 9);
    QelLpf3x3_C_(band.data(), 3, 3, 2, out.data(), 3, 0, 0);
    EXPECT_EQ((Bytes{16, 32, 16}), Bytes(out.begin(), out.begin() + 3));
    // One row: copied.
    QelLpf3x3_C_(band.data(), 3, 3, 1, out.data(), 3, 0, 0);
    EXPECT_EQ((Bytes{0, 64, 0}), Bytes(out.begin(), out.begin() + 3));
}

TEST_F(QelSFilterTest, WholeFrameKeepsItsBorder)
{
    const uint32_t w = 9, h = 5;
    const Bytes band = RandomBytes(w * h, 4);
    Bytes out(band.size(), 0);
    QelLpf3x3WholeFrame_C_(band.data(), w, w, h, out.data(), w, 0, 0);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
        {
            const bool border = r == 0 || r + 1 == h || c == 0 || c + 1 == w;
            if (border)
            {
                EXPECT_EQ(band[r * w + c], out[r * w + c]) << r << "," << c;
            }
        }
    EXPECT_NE(Bytes(band.begin() + w + 1, band.begin() + 2 * w - 1),
              Bytes(out.begin() + w + 1, out.begin() + 2 * w - 1));
}

TEST_F(QelSFilterTest, Lpf5x5Strength)
{
    // Strength 10 on a single 255 among 0: the centre keeps 16 / 256 of it,
    // each of its 24 neighbours gets 10 / 256.
    const uint32_t w = 9, h = 9;
    Bytes band(w * h, 0), out(w * h, 7);
    band[4 * w + 4] = 255;
    QelLpf5x5VariableStrength_C_(band.data(), w, w, h, out.data(), w, nullptr, 0, 0, 0, 0, 10);
    for (uint32_t r = 2; r <= 6; ++r)
        for (uint32_t c = 2; c <= 6; ++c)
            EXPECT_EQ(r == 4 && c == 4 ? 16 : 10, out[r * w + c]) << r << "," << c;
    // Without their neighbours the two outer rows and columns are copied.
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1 * w + 4]);
    // Strength 0 copies.
    QelLpf5x5VariableStrength_C_(band.data(), w, w, h, out.data(), w, nullptr, 0, 0, 0, 0, 0);
    EXPECT_EQ(band, out);
}

TEST_F(QelSFilterTest, SharpenRaisesEdgesOfTheLowPass)
{
    const uint32_t w = 7, h = 7;
    Bytes lowPass(w * h);
    // Shift 0 leaves a flat band as it is.
    const Bytes flat(w * h, 120);
    Bytes out(w * h, 0);
    QelSharpen_C_(flat.data(), w, w, h, lowPass.data(), w, out.data(), w, 0);
    EXPECT_EQ(flat, out);
    // A bright pixel is raised (to the clip) and its neighbours lowered.
    Bytes spot(w * h, 100);
    spot[3 * w + 3] = 200;
    QelSharpen_C_(spot.data(), w, w, h, lowPass.data(), w, out.data(), w, 0);
    EXPECT_EQ(255, out[3 * w + 3]);
    EXPECT_LT(out[3 * w + 2], 100);
    EXPECT_LT(out[2 * w + 3], 100);
    // In place gives the same bytes.
    Bytes inPlace = spot;
    QelSharpen_C_(inPlace.data(), w, w, h, lowPass.data(), w, inPlace.data(), w, 0);
    EXPECT_EQ(out, inPlace);
    // Large shifts leave the sign of the high-pass only, never undefined.
    QelSharpen_C_(spot.data(), w, w, h, lowPass.data(), w, out.data(), w, 40);
    EXPECT_EQ(200, out[3 * w + 3]);
    EXPECT_EQ(99, out[3 * w + 2]);
}

} // namespace
