#pragma once
// Video pictures checked against a reference made by another road: ffmpeg's
// swscale converts the same planes (BT.601, studio range, bilinear), and the
// test composes its result at the expected rectangle over the background.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace qelui
{

// A smooth test picture: slow waves that are flat at the
// picture's edges (where samplers differ in how they extend a plane).
struct Picture
{
    Picture(uint32_t width, uint32_t height)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        EXPECT_NE(QelYuv420ImageConstruct(&image, width, height, a, a), nullptr);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                QelYuv420ImageGetStartPixelY(&image)[y * QelYuv420ImageGetPitchY(&image) + x] =
                    static_cast<uint8_t>(126 + 80 * std::sin(2 * M_PI * (x + 2 * y) / 500.0));
        for (uint32_t y = 0; y < height / 2; ++y)
            for (uint32_t x = 0; x < width / 2; ++x)
            {
                QelYuv420ImageGetStartPixelU(&image)[y * QelYuv420ImageGetPitchU(&image) + x] =
                    static_cast<uint8_t>(128 + 60 * std::cos(M_PI * 3 * x / (width / 2 - 1)));
                QelYuv420ImageGetStartPixelV(&image)[y * QelYuv420ImageGetPitchV(&image) + x] =
                    static_cast<uint8_t>(128 + 60 * std::cos(M_PI * 2 * y / (height / 2 - 1)));
            }
    }
    ~Picture() { QelYuv420ImageDestruct(&image); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // RGB bytes of the picture as swscale converts it, scaled to width x
    // height when they are given; empty on failure.
    std::vector<uint8_t> Reference(uint32_t width = 0, uint32_t height = 0) const
    {
        const uint32_t w = static_cast<uint32_t>(QelYuv420ImageGetWidth(&image));
        const uint32_t h = static_cast<uint32_t>(QelYuv420ImageGetHeight(&image));
        const std::string base =
            std::string(QEL_TEST_BINARY_DIR) + "/" + std::to_string(getpid()) + "-reference";
        {
            std::ofstream out(base + ".yuv", std::ios::binary);
            auto plane = [&](const uint8_t* p, QelUint64 pitch, uint32_t pw, uint32_t ph)
            {
                for (uint32_t y = 0; y < ph; ++y)
                    out.write(reinterpret_cast<const char*>(p + y * pitch), pw);
            };
            plane(QelYuv420ImageGetStartPixelY(&image), QelYuv420ImageGetPitchY(&image), w, h);
            plane(QelYuv420ImageGetStartPixelU(&image), QelYuv420ImageGetPitchU(&image), w / 2,
                  h / 2);
            plane(QelYuv420ImageGetStartPixelV(&image), QelYuv420ImageGetPitchV(&image), w / 2,
                  h / 2);
        }
        const std::string command =
            "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
            std::to_string(h) + " -i " + base + ".yuv -vf scale=" +
            (width ? "w=" + std::to_string(width) + ":h=" + std::to_string(height) + ":" : "") +
            "flags=bilinear+full_chroma_int+accurate_rnd:in_range=tv:"
            "in_color_matrix=bt601:in_h_chr_pos=128:in_v_chr_pos=128,format=rgb24 -f rawvideo " +
            base + ".rgb";
        std::vector<uint8_t> rgb;
        if (std::system(command.c_str()) == 0)
        {
            std::ifstream in(base + ".rgb", std::ios::binary);
            rgb.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::remove((base + ".yuv").c_str());
        std::remove((base + ".rgb").c_str());
        return rgb;
    }

    QelYuv420Image image;
};

// The shader's constants are rounded (the red offset is 0.8672 where the
// exact one is 0.8742, the blue one 1.0781 where it is 1.0856): up to two
// levels of bias, and a level more from rounding. Mesa must filter the
// planes at full precision for that (QelGlTestSupport.h).
constexpr int kMaxChannelDifference = 3;
// The fixed-function path converts on the CPU, one chroma sample for each
// 2x2 block in 6- and 7-bit fixed point (the kernel is held to libyuv), where
// swscale interpolates the chroma: a level more.
constexpr int kMaxChannelDifferenceCpuConverted = 4;

struct Comparison
{
    double psnr;
    int maxDifference;
};

// Over the RGB channels of two top-down pictures of the same size, the
// first with `channels` bytes a pixel (RGB first).
inline Comparison Compare(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& expectedRgb,
                          int channels = 4)
{
    double squares = 0;
    int worst = 0;
    const size_t pixels = expectedRgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i)
        for (int k = 0; k < 3; ++k)
        {
            const int d = rgba[i * channels + k] - expectedRgb[i * 3 + k];
            squares += d * d;
            worst = std::max(worst, std::abs(d));
        }
    const double mse = squares / (pixels * 3.0);
    return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), worst};
}

// The rgb picture (w x h) at (x, top) on a width x height picture of the
// background colour, top-down RGB.
inline std::vector<uint8_t> ComposeOver(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                        uint32_t x, uint32_t top, uint32_t width, uint32_t height,
                                        std::array<uint8_t, 3> background)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < out.size(); i += 3)
        std::copy(background.begin(), background.end(), &out[i]);
    for (uint32_t row = 0; row < h; ++row)
        std::copy_n(&rgb[row * w * 3], w * 3, &out[((top + row) * width + x) * 3]);
    return out;
}

} // namespace qelui
