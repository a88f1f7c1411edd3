#pragma once
// The visible pixels of an image, for comparing pictures built different ways.
#include <cstring>
#include <vector>

#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelVideoTestSupport.h"
#include "QelYuv420.h"

namespace qel_test
{

struct Picture
{
    uint64_t w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    bool operator==(const Picture& o) const
    {
        return w == o.w && h == o.h && y == o.y && u == o.u && v == o.v;
    }
};

inline std::vector<uint8_t> PlaneBytes(const QelPlane* plane)
{
    std::vector<uint8_t> bytes;
    for (uint64_t r = 0; r < QelPlaneGetHeight(plane); ++r)
    {
        const uint8_t* row = QelPlaneGetStartPixel(plane) + r * QelPlaneGetPitch(plane);
        bytes.insert(bytes.end(), row, row + QelPlaneGetWidth(plane));
    }
    return bytes;
}

inline Picture PictureOf(const QelYuv420Image* image)
{
    return {QelYuv420ImageGetWidth(image), QelYuv420ImageGetHeight(image),
            PlaneBytes(QelYuv420ImageGetYConst(image)), PlaneBytes(QelYuv420ImageGetUConst(image)),
            PlaneBytes(QelYuv420ImageGetVConst(image))};
}

// Takes the image's picture and destructs it.
inline Picture TakePicture(QelYuv420Image* image)
{
    Picture picture = PictureOf(image);
    QelYuv420ImageDestruct(image);
    return picture;
}

// Image tests: a counting allocator and every kernel family at its fastest
// form, as the module's initialisation leaves them.
class QelImageTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelAllocator* planar = QelPlanarAllocatorGetDefault();

    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelPlanarKernelsInit_();
        QelPackedYuvKernelsInit_();
        QelRgbKernelsInit_();
        QelResizeKernelsInit_();
        QelSFilterKernelsInit_();
    }
};

} // namespace qel_test
