#pragma once
// What the decoder fuzzer checks on arbitrary input, shared with the replay
// test: a whole stream through a decoder as the plug-in drives it gives no
// sanitizer report, only statuses the decoder defines, and images of the
// size of the layer they come from.
//
// Input: one mode byte, then a stream. Mode bit 0: Annex B mode (the stream
// in one Decode call); bit 1: two layers expected instead of one; bit 2:
// four slice records instead of one. Without Annex B mode the stream is
// split at its start codes into NAL units, one per Decode call, and an
// image is fetched after every unit that completes a picture.
#include <cstdint>
#include <cstring>
#include <vector>

#include "QelH264Decoder.h"
#include "QelH264DecoderTesting.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

namespace decfuzz
{
using Bytes = std::vector<uint8_t>;

// Pictures above this many macroblocks (a 352x288 picture has 396) are
// refused, so that inputs exercise the syntax rather than the allocator.
constexpr uint32_t kMaxMbs = 396;

inline std::vector<Bytes> SplitAtStartCodes(const uint8_t* data, size_t size)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        while (end > starts[k] && data[end - 1] == 0)
            --end;
        units.emplace_back(data + starts[k], data + end);
    }
    return units;
}

inline bool StatusKnown(QelH264Status status)
{
    return status <= QEL_H264_STATUS_ResolutionMismatch;
}

// The fetched image of layer `layer` must have that layer's cropped size.
inline bool CheckImage(QelH264Decoder* d, uint32_t layer, const QelYuv420Image* image)
{
    uint16_t l = 0, r = 0, t = 0, b = 0;
    if (QelH264DecoderGetSLyrCropOffsets(d, layer, &l, &r, &t, &b) != QEL_H264_STATUS_Success)
        return true; // the SPS went since the picture was made
    const uint64_t w = QelH264DecoderGetSLyrWidth(d, layer),
                   h = QelH264DecoderGetSLyrHeight(d, layer);
    return QelYuv420ImageGetWidth(image) == w - l - r &&
           QelYuv420ImageGetHeight(image) == h - t - b;
}

inline bool Feed(QelH264Decoder* d, const uint8_t* bytes, size_t size, uint32_t timestamp,
                 uint32_t layers, QelYuv420Image* image)
{
    QelDataBuffer b;
    QelDataBufferConstruct(&b, size + 1, QelMallocAllocatorGetDefault());
    if (size != 0)
        memcpy(b.data, bytes, size);
    b.length = size;
    uint32_t outLayer = 0;
    const QelH264Status status = QelH264DecoderDecode(d, &b, true, timestamp, &outLayer);
    QelDataBufferDestruct(&b);
    if (!StatusKnown(status))
        return false;
    if (outLayer != layers)
        return true;
    bool more = true;
    for (int call = 0; call < 3 && more; ++call)
    {
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        const QelH264Status got = QelH264DecoderGetYuv420Image(d, layers - 1, image, &info, &more);
        if (!StatusKnown(got))
            return false;
        if (got == QEL_H264_STATUS_Success && !CheckImage(d, layers - 1, image))
            return false;
    }
    return true;
}

inline bool CheckDecoder(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    const uint8_t mode = data[0];
    const bool annexB = mode & 1;
    const uint32_t layers = mode & 2 ? 2 : 1;
    QelH264DecoderSetMaxMbsForTesting(kMaxMbs);
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxThreads = mode & 4 ? 4 : 1;
    cfg.maxSLyrs = layers;
    cfg.annexB = annexB ? 1 : 0;
    QelH264Decoder decoder;
    if (QelH264DecoderConstruct(&decoder, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
        return false;
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    bool ok = true;
    if (annexB)
        ok = Feed(&decoder, data + 1, size - 1, 9000, layers, &image);
    else
    {
        uint32_t timestamp = 0;
        for (const Bytes& nal : SplitAtStartCodes(data + 1, size - 1))
        {
            // A first slice (first_mb_in_slice 0) opens an access unit.
            const uint8_t type = nal.empty() ? 0 : nal[0] & 31;
            if ((type == 1 || type == 5) && nal.size() > 1 && (nal[1] & 0x80))
                timestamp += 3000;
            ok = ok && Feed(&decoder, nal.data(), nal.size(), timestamp, layers, &image);
        }
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&decoder);
    QelH264DecoderSetMaxMbsForTesting(0);
    return ok;
}

} // namespace decfuzz
