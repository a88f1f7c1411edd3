/*
 * Runs the Y, U and V samples of a picture through one digest, in that order, and returns it as 32
 * lowercase hex digits to compare as a string.
 */
#pragma once
// The MD5 of a picture's visible samples, plane by plane and row by row, as
// ffmpeg's framemd5 hashes an I420 frame.
#include <cstdint>
#include <cstdio>
#include <string>

#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace qeltest
{
inline std::string PictureMd5(const QelYuv420Image* image)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    const uint64_t w = QelYuv420ImageGetWidth(image);
    const uint64_t h = QelYuv420ImageGetHeight(image);
    const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(image),
                                QelYuv420ImageGetStartPixelU(image),
                                QelYuv420ImageGetStartPixelV(image)};
    const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(image), QelYuv420ImageGetPitchU(image),
                                 QelYuv420ImageGetPitchV(image)};
    for (int p = 0; p < 3; p++)
    {
        // Chroma planes are half size each way: 176x144 hashes 25344 + 2 * 6336 = 38016 bytes.
        const uint64_t pw = p == 0 ? w : w / 2;
        const uint64_t ph = p == 0 ? h : h / 2;
        // Stepping by pitch but hashing only pw bytes keeps row padding out of the digest.
        for (uint64_t y = 0; y < ph; y++)
            QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], pw);
    }
    uint8_t digest[16];
    QelMd5CtxFinal(&ctx, digest);
    QelMd5CtxDestruct(&ctx);
    char text[33];
    // Each write's terminator is overwritten by the next pair; the last lands in text[32].
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}
} // namespace qeltest
