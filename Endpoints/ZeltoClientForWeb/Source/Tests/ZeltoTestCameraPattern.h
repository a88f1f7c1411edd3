#pragma once
// What the test host's virtual camera films: a flat colour per instance,
// far apart in chroma, so that a tile of the conference picture tells
// whose camera it shows after encoding, scaling and decoding.
#include <cstdint>

constexpr int32_t kZeltoTestCameraWidth = 640;
constexpr int32_t kZeltoTestCameraHeight = 360;

struct ZeltoTestCameraYuv
{
    uint8_t y, u, v;
};

// Red, green and blue in limited-range BT.601; any other instance number
// takes them in turn.
inline ZeltoTestCameraYuv ZeltoTestCameraColour(int pattern)
{
    constexpr ZeltoTestCameraYuv kColours[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    const int index = ((pattern % 3) + 3) % 3;
    return kColours[index];
}
