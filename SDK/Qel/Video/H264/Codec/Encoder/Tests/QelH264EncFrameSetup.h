#pragma once
// What the frame driver does around the layer coder for one layer, until
// the driver lands: the frame type's picture and reference lists from the
// frame list, the NAL header fields, the macroblock records and the slice
// types before QelEncodeSQLyr_; the half-sample planes of a reference
// picture after it, and the inputs of the layers below the top one (2x2
// means of the layer above), as the image stage will make them.
#include <cstring>
#include <vector>

#include "QelH264EncMe.h"
#include "QelH264Encoder.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

namespace qel_enc_test
{

// False when the frame list has no picture or refuses the lists.
inline bool BeginLayerFrame(QelH264Encoder* e, QelH264EncSLyrData* l, bool idr, bool markAllRef)
{
    const uint32_t type = idr ? 3 : 0;
    QelFrameList* fl = l->frameList;
    if (idr)
    {
        QelFrameListReset(fl, nullptr);
        l->idrPicId = uint16_t((l->idrPicId + 1) & 0x1FFF);
        l->effectiveIdrPicId = l->idrPicId;
        l->frameNum = 0;
        l->frameCounter = 0;
    }
    l->frameType = int32_t(type);
    l->isI = idr;
    l->refListState = QelRefPicCtrl{};
    const uint32_t position = QelFrameListGetTLyr_(fl, type);
    QelImage* rec = QelFrameListGetNewImageEnc(fl, &l->refListState, position, l->frameNum, 1, type,
                                               markAllRef);
    if (rec == nullptr)
        return false;
    l->reconPic = rec;
    QelInitTLayerIdx(l);
    // temporal_id as written: the pattern position, 1 written as 3.
    l->nalTemporalId = uint8_t(idr || l->tMode < 2 ? 0 : position == 1 ? 3 : position);
    if (!idr && QelFrameListBuild_(fl, &l->refListState, rec, l->tMode < 2 ? l->frameNum : position,
                                   false, false, l->tMode > 1, false, markAllRef,
                                   false) != QEL_H264_STATUS_Success)
        return false;
    // The temporal layer's intra settings.
    const QelH264EncTLyrCfg& tCfg = e->sLyrCfg[l->dependencyId].tLyrCfg[l->temporalId];
    l->iSkipMode = tCfg.iSkipMode;
    l->iCodingMode = tCfg.iCodingMode;
    l->nalRefIdc = rec->isRefPic ? (idr ? 3 : 2) : 0;
    const bool upper = l->lowerLyr != nullptr;
    l->nalUnitType = upper ? 20 : idr ? 5 : 1;
    l->idrFlag = idr;
    QelMbListInit(l->mb, l->numMbs);
    QelOffsetsInputSet16x16Blk_(16u * l->mbWidth, 16u * l->mbHeight, l->mb, l->input->pitchY,
                                l->input->pitchC);
    memcpy(l->availWork, l->availMask, l->numMbs);
    memset(l->codedMap, 0, l->numMbs);
    l->sliceNalCount = 0;
    for (uint32_t t = 0; t < e->numThreads; ++t)
    {
        QelSlice& s = l->sliceList[t].core;
        s.slice_type = uint8_t((idr ? 2 : 0) + (upper ? 10 : 0));
        for (uint32_t q = 0; q < QEL_FRAME_LIST_MAX_REFS; ++q)
            s.refPicList0[q] = fl->refPicList0[q];
    }
    return true;
}

// The inputs of the layers below the top one, each the 2x2 mean of the
// one above; layers of their own input only.
inline void MakeLowerInputs(QelH264Encoder* e)
{
    for (uint32_t k = e->numSQLyrs - 1; k-- > 0;)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        if (l->input == l->upperLyr->input)
            continue;
        const QelImage* up = l->upperLyr->input;
        QelImage* in = l->input;
        const uint8_t* ups[3] = {up->y, up->u, up->v};
        uint8_t* downs[3] = {in->y, in->u, in->v};
        const uint32_t w = 16u * l->mbWidth, h = 16u * l->mbHeight;
        for (int p = 0; p < 3; ++p)
        {
            const size_t upPitch = p ? up->pitchC : up->pitchY;
            const size_t pitch = p ? in->pitchC : in->pitchY;
            for (uint32_t y = 0; y < (p ? h / 2 : h); ++y)
                for (uint32_t x = 0; x < (p ? w / 2 : w); ++x)
                {
                    const uint8_t* s = ups[p] + 2 * y * upPitch + 2 * x;
                    downs[p][y * pitch + x] =
                        uint8_t((s[0] + s[1] + s[upPitch] + s[upPitch + 1] + 2) / 4);
                }
        }
    }
}

inline void EndLayerFrame(QelImage* rec)
{
    if (!rec->isRefPic)
        return;
    // Planes over -29 .. size + 28, every place a bounded vector reaches.
    const ptrdiff_t shift = -29 * ptrdiff_t(rec->pitchY) - 29;
    std::vector<int16_t> tmp(2 * size_t(rec->pitchY));
    QelImageCreateHalfPelImages_AUTO_(rec->y + shift, rec->halfPel[0] + shift,
                                      rec->halfPel[1] + shift, rec->halfPel[2] + shift, rec->pitchY,
                                      rec->width + 58, rec->height + 58, tmp.data());
    rec->halfPelReady = 1;
}

} // namespace qel_enc_test
