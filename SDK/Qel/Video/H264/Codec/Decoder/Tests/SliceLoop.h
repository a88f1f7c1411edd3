#pragma once
// The parse-only slice data loop that the CAVLC stream tests and the decoder
// benchmark share until slice decoding lands, and the Annex B splitting of
// the clips they read. No test framework here: the benchmark includes it.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace slice_loop
{
using Bytes = std::vector<uint8_t>;

inline std::vector<Bytes> SplitAnnexB(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= all.size(); ++i)
        if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : all.size();
        while (end > starts[k] && all[end - 1] == 0)
            --end;
        units.emplace_back(all.begin() + long(starts[k]), all.begin() + long(end));
    }
    return units;
}

inline constexpr int kInvalidBitstream = 33;

inline uint32_t BlkIdx(uint32_t column, uint32_t row)
{
    return (row >> 1) * 8 + (column >> 1) * 4 + (row & 1) * 2 + (column & 1);
}

// One decoded picture as the parse-only slice loop leaves it.
struct Picture
{
    std::vector<QelMb> mbs;
    std::vector<int> qp;
    std::vector<int> sliceOf;
};

// Availability of a macroblock's neighbours inside its own slice.
inline uint8_t Availability(const Picture& p, uint32_t mb, uint32_t width)
{
    const int self = p.sliceOf[mb];
    const uint32_t x = mb % width, y = mb / width;
    auto same = [&](uint32_t m) { return p.sliceOf[m] == self; };
    uint8_t bits = 0;
    if (x > 0 && same(mb - 1))
        bits |= QEL_NB_A;
    if (y > 0 && same(mb - width))
        bits |= QEL_NB_B;
    if (y > 0 && x + 1 < width && same(mb - width + 1))
        bits |= QEL_NB_C;
    if (y > 0 && x > 0 && same(mb - width - 1))
        bits |= QEL_NB_D;
    return bits;
}

// The slice data loop until slice decoding lands: skipped runs get their
// P_Skip vectors, coded macroblocks go through the CAVLC parser; onMb (when
// given) sees each macroblock right after, with its availability. 0 when
// the slice ends exactly at its stop bit, else 33.
inline int ParseSliceData(QelH264DecSLyrData* layer, QelSlice* slice, Picture& p, int sliceIndex,
                          const std::function<bool(uint32_t, uint8_t)>& onMb = {})
{
    QelBitstream* bs = &slice->bs;
    const uint32_t width = layer->widthInMbs, count = layer->numMbs;
    const bool pSlice = slice->slice_type == 0;
    uint32_t mb = slice->first_mb_in_slice;
    for (bool more = true; more;)
    {
        if (pSlice)
        {
            uint32_t run = 0;
            QelGetUe32(bs, &run);
            if (run > count - mb || QelBitstreamHasOverrun(bs))
                return kInvalidBitstream;
            for (; run > 0; --run, ++mb)
            {
                p.sliceOf[mb] = sliceIndex;
                const uint8_t bits = Availability(p, mb, width);
                QelInitNeighborMbCavlc(&layer->mbs[mb], bits, width, slice->nbMv, slice->nbRef);
                QelMv mv;
                QelDeriveSkipMV(slice->nbMv, slice->nbRef, bits, &mv);
                QelSetPSkipMb_(&layer->mbs[mb], mv);
                p.qp[mb] = slice->qp;
                if (onMb && !onMb(mb, bits))
                    return kInvalidBitstream;
                more = QelMoreDataCavlc(bs);
            }
            if (!more)
                break;
        }
        if (mb >= count)
            return kInvalidBitstream;
        p.sliceOf[mb] = sliceIndex;
        const uint8_t bits = Availability(p, mb, width);
        QelSliceInit(slice, mb, bits, width);
        QelInitNeighborMbCavlc(&layer->mbs[mb], bits, width, slice->nbMv, slice->nbRef);
        QelClearMbWorkAreas_(slice);
        if (QelGetMbDataCavlc(layer, slice, mb) == 0)
            return kInvalidBitstream;
        // FFmpeg reports QP 0 for I_PCM macroblocks (their deblocking QP).
        p.qp[mb] = layer->mbs[mb].mode == QEL_CODEC_MB_IPCM ? 0 : slice->qp;
        if (onMb && !onMb(mb, bits))
            return kInvalidBitstream;
        ++mb;
        more = QelMoreDataCavlc(bs);
    }
    // The stop bit is the last one bit of the RBSP.
    const uint64_t end = bs->dataEnd;
    if (end == 0 || bs->data[end - 1] == 0)
        return kInvalidBitstream;
    const uint64_t stopBit = end * 8 - 1 - static_cast<uint64_t>(__builtin_ctz(bs->data[end - 1]));
    return bs->position == stopBit ? 0 : kInvalidBitstream;
}

// Decode read the last slice through its data: its header read again over
// the RBSP leaves the reader where the data starts.
inline QelH264Status RereadSliceHeader(QelH264Decoder* dec)
{
    QelSlice* slice = dec->slices[0];
    slice->bs.position = slice->bs.byteIndex = 0;
    slice->bs.bitOffset = 0;
    slice->bs.overrun = false;
    return QelGetSliceHeaderAvc(dec->spsList, dec->ppsList, dec->sqLyrData[0], slice);
}

} // namespace slice_loop
