#pragma once
// Fixtures of the motion tests: reference pictures built the way the image
// stage builds them (padded planes, half-sample planes from the codec core's
// builder over the border), an input picture, and a layer record with the
// per-column and per-row vector bounds of the layer construction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "QelH264EncSLyrData.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterpolate.h"

namespace qel_enc_test
{

constexpr int kLumaBorder = 32;

// Content generators of (x, y) in picture samples.
using Content = std::function<uint8_t(int x, int y)>;

inline Content RandomContent(uint32_t seed)
{
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](int, int) { return uint8_t((*rng)()); };
}

// A smooth texture with detail at every scale: searches find its shifts
// without ties.
inline Content SmoothContent()
{
    return [](int x, int y)
    {
        const double v = 128 + 70 * std::sin(x * 0.09 + y * 0.03) +
                         45 * std::cos(y * 0.08 - x * 0.02) +
                         8 * std::sin(x * 0.5) * std::cos(y * 0.45);
        return uint8_t(std::clamp(v, 0.0, 255.0));
    };
}

class Picture
{
  public:
    Picture(QelTestAllocator& allocator, uint32_t width, uint32_t height, bool reference)
    {
        QelAlignedAllocatorConstruct(&aligned_, 16, allocator.Get());
        image_ = std::make_unique<QelImage>();
        constructed_ = QelImageConstruct(image_.get(), width, height, reference ? 1 : 0, 1,
                                         &aligned_) != nullptr;
    }
    ~Picture()
    {
        if (constructed_)
            QelImageDestruct(image_.get());
        QelAlignedAllocatorDestruct(&aligned_);
    }
    bool Ok() const { return constructed_; }
    QelImage* Get() { return image_.get(); }

    // Visible luma and chroma from `content` (chroma at half resolution from
    // its own generator), then the borders and, for a reference, the three
    // half-sample planes over everything the filter reaches inside the border.
    void Fill(const Content& luma, const Content& chroma)
    {
        QelImage* im = image_.get();
        for (uint32_t y = 0; y < im->height; ++y)
            for (uint32_t x = 0; x < im->width; ++x)
                im->y[size_t(y) * im->pitchY + x] = luma(int(x), int(y));
        for (uint32_t y = 0; y < im->height / 2; ++y)
            for (uint32_t x = 0; x < im->width / 2; ++x)
            {
                im->u[size_t(y) * im->pitchC + x] = chroma(int(x), int(y));
                im->v[size_t(y) * im->pitchC + x] = uint8_t(255 - chroma(int(x), int(y)));
            }
        QelImagePad(im);
        if (im->halfPel[0] != nullptr)
        {
            // The filter reads 2 samples before and 3 after: planes cover
            // -29 .. size + 28, every place a bounded vector reaches.
            const ptrdiff_t shift = -29 * ptrdiff_t(im->pitchY) - 29;
            std::vector<int16_t> tmp(2 * size_t(im->pitchY));
            QelImageCreateHalfPelImages_AUTO_(
                im->y + shift, im->halfPel[0] + shift, im->halfPel[1] + shift,
                im->halfPel[2] + shift, im->pitchY, im->width + 58, im->height + 58, tmp.data());
            im->halfPelReady = 1;
        }
    }

  private:
    QelAlignedAllocator aligned_{};
    std::unique_ptr<QelImage> image_;
    bool constructed_ = false;
};

// Layer record with the construction's bounds (quarter samples: minimum
// -64 i - 72, maximum 4 size + 8 - 64 i; whole samples -16 i - 8 and
// size + 8 - 16 i) and macroblock records with their offsets.
struct Layer
{
    QelH264EncSLyrData lyr{};
    std::vector<int16_t> bounds[8];
    std::vector<QelMb> mbs;
    std::vector<QelH264EncMbMeInfo> meInfo;
    QelFrameList frameList{};

    Layer(uint32_t width, uint32_t height, uint32_t recPitchY, uint32_t recPitchC,
          uint32_t orgPitchY)
    {
        lyr.width = width;
        lyr.height = height;
        lyr.mbWidth = uint16_t(width / 16);
        lyr.mbHeight = uint16_t(height / 16);
        lyr.numMbs = uint32_t(lyr.mbWidth) * lyr.mbHeight;
        const uint32_t counts[2] = {lyr.mbWidth, lyr.mbHeight};
        const uint32_t sizes[2] = {width, height};
        for (int axis = 0; axis < 2; ++axis)
            for (uint32_t i = 0; i < counts[axis]; ++i)
            {
                const int s = int(sizes[axis]), k = int(i);
                bounds[axis * 4 + 0].push_back(int16_t(-64 * k - 72));
                bounds[axis * 4 + 1].push_back(int16_t(4 * s + 8 - 64 * k));
                bounds[axis * 4 + 2].push_back(int16_t(-16 * k - 8));
                bounds[axis * 4 + 3].push_back(int16_t(s + 8 - 16 * k));
            }
        lyr.mvMinX = bounds[0].data();
        lyr.mvMaxX = bounds[1].data();
        lyr.intMinX = bounds[2].data();
        lyr.intMaxX = bounds[3].data();
        lyr.mvMinY = bounds[4].data();
        lyr.mvMaxY = bounds[5].data();
        lyr.intMinY = bounds[6].data();
        lyr.intMaxY = bounds[7].data();
        mbs.assign(lyr.numMbs, QelMb{});
        meInfo.assign(lyr.numMbs, QelH264EncMbMeInfo{});
        for (uint32_t a = 0; a < lyr.numMbs; ++a)
        {
            const uint32_t x = a % lyr.mbWidth, y = a / lyr.mbWidth;
            mbs[a].inputOffsetY = 16 * (y * orgPitchY + x);
            mbs[a].reconOffsetY = 16 * (y * recPitchY + x);
            mbs[a].reconOffsetC = 8 * (y * recPitchC + x);
        }
        lyr.mb = mbs.data();
        lyr.mbMeInfo = meInfo.data();
        lyr.frameList = &frameList;
    }
};

} // namespace qel_enc_test
