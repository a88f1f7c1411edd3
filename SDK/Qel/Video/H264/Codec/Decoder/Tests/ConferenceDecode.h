#pragma once
// A scalable stream decoded as the decoder plug-in drives the decoder: six
// layers allowed, `layers` of them asked for in a decode loop mode, one NAL
// unit per call (the units of layers not asked for are not handed in, as
// the receive path forwards only what it decodes), every access unit under
// a timestamp of its own, and each picture of the top layer asked for taken
// when its layer completes. Used by the conference-stream test and the
// decoder benchmark.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "QelH264Decoder.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

namespace conference_decode
{

using Bytes = std::vector<uint8_t>;

struct Options
{
    uint32_t layers = 2;
    uint32_t loopMode = 1;
    // The units of temporal layer 0 handed in as the ones kept (the
    // plug-in's way: the others then decode in a single loop); else all.
    bool keepTl0Only = true;
};

// The units, each in a buffer of its own (the caller destructs them).
inline std::vector<QelDataBuffer> Buffers(const std::vector<Bytes>& units)
{
    std::vector<QelDataBuffer> buffers(units.size());
    for (size_t i = 0; i < units.size(); ++i)
    {
        QelDataBufferConstruct(&buffers[i], units[i].size(), QelMallocAllocatorGetDefault());
        memcpy(buffers[i].data, units[i].data(), units[i].size());
        buffers[i].length = units[i].size();
    }
    return buffers;
}

// Decodes the units (buffers: the same units, from Buffers) and calls
// picture(status, image) per picture taken; the first status other than
// success (or an unsupported SEI) ends the decoding and is returned.
inline QelH264Status
Decode(const std::vector<Bytes>& units, const std::vector<QelDataBuffer>& buffers, const Options& o,
       const std::function<void(QelH264Status, const QelYuv420Image&)>& picture)
{
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.decLoopMode = 1;
    cfg.maxSLyrs = 6;
    cfg.annexB = 0;
    cfg.maxThreads = 1;
    QelH264Decoder dec{};
    if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
        return QEL_H264_STATUS_MemoryAllocationError;
    QelH264Status status = QelH264DecoderSetNumSLyrsToDecode(&dec, o.layers, o.loopMode);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    uint32_t timestamp = 0;
    uint8_t temporalId = 0;
    for (size_t i = 0; i < units.size() && status == QEL_H264_STATUS_Success; ++i)
    {
        const Bytes& u = units[i];
        const uint8_t type = u[0] & 31;
        if ((type == 14 || type == 20) && u.size() > 3)
            temporalId = u[3] >> 5;
        if (type == 14) // every access unit starts with the base's prefix
            timestamp += 3000;
        if (type == 20 && o.layers == 1)
            continue;
        uint32_t complete = 0;
        const QelH264Status s = QelH264DecoderDecode(
            &dec, &buffers[i], !o.keepTl0Only || temporalId == 0, timestamp, &complete);
        if (s != QEL_H264_STATUS_Success && s != QEL_H264_STATUS_UnsupportedSei)
            status = s;
        else if (complete == o.layers)
        {
            QelH264DecodedImageInfo info;
            QelH264DecodedImageInfoConstructDefault(&info);
            bool more = false;
            picture(QelH264DecoderGetYuv420Image(&dec, o.layers - 1, &image, &info, &more), image);
            QelH264DecodedImageInfoDestruct(&info);
        }
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&dec);
    return status;
}

} // namespace conference_decode
