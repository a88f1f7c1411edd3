#pragma once
// The visible pixels of an image, for comparing pictures built different ways.
#include <cstring>
#include <vector>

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

} // namespace qel_test
