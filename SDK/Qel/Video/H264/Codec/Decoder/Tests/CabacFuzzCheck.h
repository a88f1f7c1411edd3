#pragma once
// The check the CABAC fuzz target runs (Fuzz/QelH264CabacFuzz.cpp) and the
// replay test repeats on the saved corpus (Fuzz/Corpus): an Annex B stream
// is decoded NAL by NAL, and the slice data of every CABAC slice whose
// header was accepted goes through the CABAC slice loop. The loop must end
// with 0 or 33; ASan and UBSan watch the rest. No test framework here.
#include <cstring>
#include <vector>

#include "QelCabacDecInternal.h"
#include "SliceLoop.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

namespace cabacfuzz
{
// Pictures above 8160 macroblocks (1080p) only spend the fuzzer's time and
// memory on the reference stores the decoder builds for them.
constexpr uint32_t kMaxFuzzMbs = 8160;

inline bool HasLargeSps(const QelH264Decoder& dec)
{
    for (const QelH264Sps* list : {dec.spsList, dec.subsetSpsList})
        for (uint32_t i = 0; i < QEL_H264_DEC_NUM_SPS; ++i)
            if ((list[i].pic_width_in_mbs_minus1 + 1u) *
                    (list[i].pic_height_in_map_units_minus1 + 1u) >
                kMaxFuzzMbs)
                return true;
    return false;
}

inline QelH264Status NoStep(void*, QelH264DecSLyrData*, QelSlice*, uint32_t, bool)
{
    return QEL_H264_STATUS_Success;
}

// False when the loop gave a status other than 0 and 33; the slices that
// parsed cleanly are counted in *clean when given.
inline bool Check(const uint8_t* data, size_t size, int* clean = nullptr)
{
    static const bool initialized = QelH264DecoderInitialize();
    if (!initialized)
        return false;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxThreads = 1;
    cfg.maxSLyrs = 1;
    cfg.maxDRFrames = 1;
    QelH264Decoder dec{};
    if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
        return false;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            starts.push_back(i + 3);
    bool ok = true;
    slice_loop::Picture picture;
    int sliceIndex = 0;
    for (size_t k = 0; k < starts.size() && ok; ++k)
    {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        if (end <= starts[k])
            continue;
        QelDataBuffer b;
        if (QelDataBufferConstruct(&b, end - starts[k] + 1, QelMallocAllocatorGetDefault()) ==
            nullptr)
            break;
        memcpy(b.data, data + starts[k], end - starts[k]);
        b.length = end - starts[k];
        uint32_t outLayer = 0;
        const QelH264Status status = QelH264DecoderDecode(&dec, &b, true, 0, &outLayer);
        QelDataBufferDestruct(&b);
        const uint8_t type = data[starts[k]] & 31;
        if ((type == 7 || type == 15) && HasLargeSps(dec))
            break;
        QelH264DecSLyrData* layer = dec.sqLyrData != nullptr ? dec.sqLyrData[0] : nullptr;
        if (status != QEL_H264_STATUS_Success || (type != 1 && type != 5) || layer == nullptr ||
            layer->pps == nullptr || !layer->pps->entropy_coding_mode_flag ||
            layer->numMbs > kMaxFuzzMbs)
            continue;
        QelSlice* slice = dec.slices[0];
        // Decode went through the slice data: this loop starts where it starts.
        if (slice_loop::RereadSliceHeader(&dec) != QEL_H264_STATUS_Success ||
            slice->first_mb_in_slice >= layer->numMbs)
            continue;
        if (slice->first_mb_in_slice == 0 || picture.sliceOf.size() != layer->numMbs)
        {
            QelMbListInit(layer->mbs, layer->numMbs);
            picture.sliceOf.assign(layer->numMbs, -1);
            picture.qp.assign(layer->numMbs, 0);
        }
        ++sliceIndex;
        for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
            picture.sliceOf[m] = sliceIndex;
        for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
            layer->mbAvailWork[m] = slice_loop::Availability(picture, m, layer->widthInMbs);
        uint32_t count = 0;
        const QelH264Status loop =
            QelDecodeSliceDataCabac_(layer, slice, false, NoStep, nullptr, &count);
        ok = loop == QEL_H264_STATUS_Success || loop == QEL_H264_STATUS_InvalidBitstream;
        if (clean != nullptr && loop == QEL_H264_STATUS_Success)
            ++*clean;
    }
    QelH264DecoderDestruct(&dec);
    return ok;
}
} // namespace cabacfuzz
