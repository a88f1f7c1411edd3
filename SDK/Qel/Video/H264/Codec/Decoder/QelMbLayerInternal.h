#pragma once
// What the CAVLC and CABAC macroblock layers share: the prediction syntax of
// inter macroblocks (parameterised by how each element is read), the
// partitions and the coefficient destinations.
#include <cstring>

#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace mb_layer
{
inline uint32_t Fail(const char* message)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", message);
    return 0;
}

inline uint8_t Byte(uint32_t v)
{
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

inline bool IsEnhancement(const QelH264DecSLyrData* layer)
{
    return layer->dependency_id != 0 || layer->quality_id != 0;
}
inline bool IsPSlice(const QelSlice* slice)
{
    return slice->slice_type == 0 || slice->slice_type == 10;
}

// Blocks covered by each partition (first block first) and the
// QelDeriveMVP arguments of its first block.
struct Partition
{
    uint8_t quadrant, subBlock, widthStep, count;
    uint8_t blocks[16];
};

inline Partition Whole()
{
    Partition p{0, 0, 1, 16, {}};
    for (uint8_t i = 0; i < 16; ++i)
        p.blocks[i] = i;
    return p;
}
inline Partition Rows(uint32_t index)
{
    Partition p{static_cast<uint8_t>(2 * index), 0, 1, 8, {}};
    for (uint8_t i = 0; i < 8; ++i)
        p.blocks[i] = static_cast<uint8_t>(8 * index + i);
    return p;
}
inline Partition Columns(uint32_t index)
{
    Partition p{static_cast<uint8_t>(index), 0, 1, 8, {}};
    for (uint8_t i = 0; i < 4; ++i)
    {
        p.blocks[i] = static_cast<uint8_t>(4 * index + i);
        p.blocks[4 + i] = static_cast<uint8_t>(4 * index + 8 + i);
    }
    return p;
}
// Sub-macroblock partition `part` of quadrant q for sub_mb_type t.
inline Partition Sub(uint32_t q, uint32_t t, uint32_t part)
{
    const uint8_t b = static_cast<uint8_t>(4 * q);
    switch (t)
    {
    case 0:
        return Partition{uint8_t(q), 0, 1, 4, {b, uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)}};
    case 1:
        return Partition{uint8_t(q),
                         uint8_t(2 * part),
                         1,
                         2,
                         {uint8_t(b + 2 * part), uint8_t(b + 2 * part + 1)}};
    case 2:
        return Partition{
            uint8_t(q), uint8_t(part), 0, 2, {uint8_t(b + part), uint8_t(b + part + 2)}};
    default:
        return Partition{uint8_t(q), uint8_t(part), 0, 1, {uint8_t(b + part)}};
    }
}
inline constexpr uint32_t kSubParts[4] = {1, 2, 2, 4};

// Quadrants each partition of mb_type 0..2 covers.
inline constexpr uint8_t kPartQuadrants[3][2][4] = {
    {{0, 1, 2, 3}, {}},
    {{0, 1}, {2, 3}},
    {{0, 2}, {1, 3}},
};
inline constexpr uint32_t kPartQuadrantCount[3] = {4, 2, 2};

// Predictor and vector of one partition from its mvd; the predictor is the
// base layer's vector when motion prediction from it is on. The mvd goes to
// the partition's first block, or to all its blocks and the mvd cache.
inline void ApplyMotion(QelMb* mb, QelSlice* slice, const Partition& p, uint32_t shape,
                        bool fromBase, const QelMv& mvd, bool mvdEverywhere)
{
    const uint32_t first = p.blocks[0];
    mb->mvd_l0[first] = mvd;
    QelMv mv = mb->mv[first];
    const int32_t ref = mb->ref_idx_l0[first >> 2];
    if (!fromBase)
    {
        if (shape == 0)
            QelDeriveMVP16x16(slice->nbMv, slice->nbRef, ref, &mv);
        else
            QelDeriveMVP(slice->nbMv, slice->nbRef, shape, ref, p.quadrant, p.subBlock, p.widthStep,
                         &mv);
    }
    QelMvAddDiff_(&mv, &mvd);
    if (p.count == 16)
    {
        // The whole macroblock: every block, and the caches' 4 x 4 middle
        // (rows of 4 from entry 7, 6 apart), with fixed-size stores.
        for (QelMv& v : mb->mv)
            v = mv;
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 4; ++c)
                slice->nbMv[7 + 6 * r + c] = mv;
        if (mvdEverywhere)
        {
            for (QelMv& v : mb->mvd_l0)
                v = mvd;
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t c = 0; c < 4; ++c)
                    slice->nbMvd[7 + 6 * r + c] = mvd;
        }
        return;
    }
    for (uint32_t i = 0; i < p.count; ++i)
    {
        mb->mv[p.blocks[i]] = mv;
        slice->nbMv[QelTblMVIdx[p.blocks[i]]] = mv;
        if (mvdEverywhere)
        {
            mb->mvd_l0[p.blocks[i]] = mvd;
            slice->nbMvd[QelTblMVIdx[p.blocks[i]]] = mvd;
        }
    }
}

// Prediction syntax of an inter macroblock (mb_type 0..4). Reader supplies
// SubMbType(), MotionPredictionFlag(), RefIdx(maxRef, quadrant) and
// Mvd(partition) and says with kMvdEverywhere where mvds are kept.
template <typename Reader>
bool ReadInter(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, Reader& reader)
{
    const uint32_t type = mb->mb_type;
    const bool enh = IsEnhancement(layer);
    const bool eightByEight = type >= 3;
    const uint32_t parts = eightByEight ? 4 : (type == 0 ? 1 : 2);
    auto quadrantsOf = [&](uint32_t part, uint8_t* out) -> uint32_t
    {
        if (eightByEight)
        {
            out[0] = static_cast<uint8_t>(part);
            return 1;
        }
        memcpy(out, kPartQuadrants[type][part], 4);
        return kPartQuadrantCount[type];
    };
    if (eightByEight)
        for (uint8_t& s : mb->sub_mb_type)
            s = Byte(reader.SubMbType());

    uint8_t fromBase[4] = {0, 0, 0, 0};
    for (uint32_t part = 0; part < parts; ++part)
    {
        uint8_t flag = 0;
        if (enh)
            flag = slice->adaptive_motion_prediction_flag
                       ? static_cast<uint8_t>(reader.MotionPredictionFlag())
                       : slice->default_motion_prediction_flag;
        uint8_t q[4];
        const uint32_t n = quadrantsOf(part, q);
        for (uint32_t i = 0; i < n; ++i)
            mb->motion_prediction_flag_l0[q[i]] = flag;
        fromBase[part] = flag;
    }

    const uint32_t maxRef = slice->num_ref_idx_l0_active_minus1;
    for (uint32_t part = 0; part < parts; ++part)
    {
        uint8_t q[4];
        const uint32_t n = quadrantsOf(part, q);
        int32_t ref = mb->ref_idx_l0[q[0]];
        if (!fromBase[part])
        {
            ref = 0;
            if (maxRef != 0 && type != 4)
            {
                const uint32_t v = reader.RefIdx(maxRef, q[0]);
                // A larger index names no picture of list 0; in a signed byte
                // 128..255 would even pass for an intra mark.
                if (v > maxRef)
                    return Fail("Invalid ref_idx_l0 value") != 0;
                ref = static_cast<int32_t>(v);
            }
        }
        for (uint32_t i = 0; i < n; ++i)
        {
            mb->ref_idx_l0[q[i]] = static_cast<int8_t>(ref);
            slice->nbRef[QelTblRefIdx[q[i]]] = static_cast<int16_t>(ref);
            slice->nbRefCabac[QelTblRefIdx[q[i]]] = static_cast<int16_t>(fromBase[part] ? 0 : ref);
        }
    }

    memset(mb->mvd_l0, 0, sizeof mb->mvd_l0);
    if (!eightByEight)
    {
        for (uint32_t part = 0; part < parts; ++part)
        {
            const Partition p = type == 0 ? Whole() : (type == 1 ? Rows(part) : Columns(part));
            ApplyMotion(mb, slice, p, type == 0 ? 0 : type, fromBase[part] != 0, reader.Mvd(p),
                        Reader::kMvdEverywhere);
        }
        return true;
    }
    for (uint32_t q = 0; q < 4; ++q)
    {
        const uint32_t t = mb->sub_mb_type[q];
        if (t > 3)
            return Fail("Invalid sub_mb_type value") != 0;
        for (uint32_t part = 0; part < kSubParts[t]; ++part)
        {
            const Partition p = Sub(q, t, part);
            ApplyMotion(mb, slice, p, QEL_MVP_SHAPE_SUB, fromBase[q] != 0, reader.Mvd(p),
                        Reader::kMvdEverywhere);
        }
    }
    return true;
}

// I_PCM: alignment to the byte boundary, then the 384 samples into the
// slice's coefficient areas.
inline void ReadPcmSamples(QelSlice* slice, QelMb* mb)
{
    QelBitstream* bs = &slice->bs;
    mb->mode = QEL_CODEC_MB_IPCM;
    QelSkipBits(bs, (8 - static_cast<uint32_t>(bs->bitOffset)) & 7);
    for (int16_t& s : slice->coefY)
        s = static_cast<int16_t>(QelGetBits(bs, 8));
    for (int16_t& s : slice->coefU)
        s = static_cast<int16_t>(QelGetBits(bs, 8));
    for (int16_t& s : slice->coefV)
        s = static_cast<int16_t>(QelGetBits(bs, 8));
}

// Where a macroblock's luma and chroma coefficients go.
struct Destinations
{
    int16_t* y;
    int16_t* u;
    int16_t* v;
    uint32_t pitchY;
    uint32_t pitchC;
};

inline Destinations DestinationsOf(QelH264DecSLyrData* layer, QelSlice* slice)
{
    if (layer->upper != nullptr && layer->resPic != nullptr)
    {
        const QelImage* r = layer->resPic;
        const uint32_t pitchY = r->pitchY, pitchC = r->pitchC;
        return Destinations{r->resY[0] + 16 * (slice->mbY * pitchY + slice->mbX),
                            r->resU + 8 * (slice->mbY * pitchC + slice->mbX),
                            r->resV + 8 * (slice->mbY * pitchC + slice->mbX), pitchY, pitchC};
    }
    return Destinations{slice->coefY, slice->coefU, slice->coefV, 16, 8};
}
} // namespace mb_layer
