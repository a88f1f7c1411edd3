// The layer coder: one macroblock region per thread, each coded as slices
// no larger than the caller's buffers, the regions rebalanced after every
// frame by what they took; the bit accounting, rate control, reference
// store and intra walk refresh of the layer; a dropped enhancement layer
// concealed as one skipped slice; and the current-slice getters that the
// output callbacks use.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "QelH264EncGd.h"
#include "QelH264EncHme.h"
#include "QelH264EncImageInternal.h"
#include "QelH264EncMb.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264EncoderInternal.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelDeblock.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

namespace
{

std::atomic<bool> g_deblockAllForTesting{false};

// Share of the layer (percent) below which the fastest region may still
// grow, by thread count.
constexpr uint32_t kThreadThreTbl[9] = {100, 100, 60, 50, 40, 30, 20, 20, 20};

// Graceful degradation's view of the frame; the slice threads read it too.
bool GdOn(const QelGd* gd)
{
    return gd != nullptr && gd->on != 0;
}

bool GdFrameSkipped(const QelGd* gd)
{
    return gd != nullptr && gd->frameSkipped != 0;
}

bool GdLayerActive(const QelGd* gd, uint32_t k, uint32_t t)
{
    return gd->tlActive[k][t] != 0;
}

uint32_t Position(const QelH264EncSLyrData* l)
{
    return l->reconPic != nullptr ? l->reconPic->tFrameIdx : 0;
}

// A layer with a reference whose half-sample planes the image stage left
// out this frame (a degraded top layer's position-2 pictures) cannot be
// coded against it: it is concealed instead.
bool LacksHalfPelPlanes(const QelH264Encoder* e, const QelH264EncSLyrData* l, uint32_t k)
{
    if (!QelH264EncNeedsHalfPel_(e, k))
        return false;
    const QelFrameList* fl = l->frameList;
    for (uint32_t r = 0; r < fl->numRefIdxL0 && r < QEL_FRAME_LIST_MAX_REFS; ++r)
    {
        const QelImage* ref = fl->refPicList0[r];
        if (ref != nullptr && ref->halfPel[0] != nullptr && !ref->halfPelReady)
            return true;
    }
    return false;
}

bool EvenReference(const QelH264EncSLyrData* l)
{
    return l->nalRefIdc != 0 && Position(l) % 2 == 0;
}

// The encoder keeps its reconstruction filtered where it predicts from it:
// references at even positions, and every picture an upper layer predicts
// intra samples from.
bool KeepsFiltered(const QelH264EncSLyrData* l)
{
    return EvenReference(l) || (l->upperLyr != nullptr && l->pps->constrained_intra_pred_flag == 0);
}

// Plain H.264 has no filter mode 3: the base layer filters each slice
// without its boundaries (mode 2) and never runs the boundary pass.
uint8_t BaseLayerMode(uint8_t mode)
{
    return mode == 3 ? 2 : mode;
}

// A picture the encoder does not keep filtered, filtered as its headers
// say (every edge, slice boundaries included), as a decoder does: only
// with the test switch.
void DeblockAsDecodedForTesting(QelH264EncSLyrData* l)
{
    if (!g_deblockAllForTesting.load())
        return;
    for (uint32_t a = 0; a < l->numMbs; ++a)
        l->mb[a].disable_deblocking_filter_idc = 0;
    QelDeblockFilterSlice(l->reconPic, l->mb, l->availWork, l->mbWidth, 0, l->numMbs - 1,
                          uint32_t(l->sMode));
}

QelH264EncSlice* Regions(QelH264EncSLyrData* l)
{
    return l->sliceList;
}

void RecordSlice(QelH264Encoder* e, QelH264EncSLyrData* l, const QelH264EncSlice* slice,
                 uint32_t first, uint32_t last, uint8_t mode)
{
    QelMutexLock(&e->counterMutex);
    const uint8_t sliceNum = l->sliceNalCount++;
    QelMutexUnlock(&e->counterMutex);
    for (uint32_t a = first; a <= last; ++a)
    {
        QelMb* mb = &l->mb[a];
        mb->sliceIdx = sliceNum;
        mb->disable_deblocking_filter_idc = mode;
        mb->FilterOffsetA = int8_t(2 * slice->core.slice_alpha_c0_offset_div2);
        mb->FilterOffsetB = int8_t(2 * slice->core.slice_beta_offset_div2);
    }
}

void BindBuffer(QelSlice* s, QelDataBuffer* buffer, bool annexB)
{
    QelBitstreamConstruct(&s->bs, QelDataBufferGetData(buffer), QelDataBufferGetCapacity(buffer));
    // Emulation prevention starts after the start code.
    s->bs.epbConvertedPos = annexB ? 4 : 0;
}

uint32_t NalBytes(QelSlice* s)
{
    const QelH264Status status = QelMakeRbsp(&s->bs);
    QEL_ASSERT(status == QEL_H264_STATUS_Success);
    return uint32_t(s->bs.position / 8);
}

void SetLength(QelDataBuffer* buffer, uint32_t bytes)
{
    if (QelDataBufferGetCapacity(buffer) >= bytes)
        QelDataBufferSetLength(buffer, bytes);
}

// Intra walk refresh of the base layer: the macroblocks the next frame
// codes intra, a new start each frame so that every position comes round.
void WalkRefresh(QelH264EncSLyrData* l)
{
    const uint32_t p = l->iMbRefreshPeriod;
    uint32_t pos = (l->numMbs + l->iMbRefreshPos) % p;
    l->iMbRefreshPos = pos;
    for (uint32_t j = 0; j < l->numMbs; ++j)
    {
        if (l->mb[j].mode < 100)
            l->refreshMap[j] = 0;
        else if (j == pos)
        {
            l->refreshMap[j] = 1;
            l->refreshPending[j] = 0;
        }
        else if (l->iMbWalkRefresh && l->refreshPending[j])
        {
            l->refreshMap[j] = 1;
            l->refreshPending[j] = 0;
        }
        else
            l->refreshMap[j] = 0;
        if (j == pos)
            pos += p;
    }
}

} // namespace

void QelH264EncoderSetDeblockAllPicturesForTesting(bool on)
{
    g_deblockAllForTesting.store(on);
}

void RunSliceThread(void* threadData)
{
    auto* td = static_cast<QelH264EncThreadData*>(threadData);
    QelH264Encoder* e = td->encoder;
    QelH264EncSLyrData* l = td->sqLyr;
    QelH264EncSlice* slice = td->slice;
    QelSlice& s = slice->core;
    const uint32_t k = td->sqLyrIdx;
    const bool base = k == 0;
    QelInitSliceHeader(l, &s);
    const bool avcIdc3 = e->cfg.avcFilterIdc3 != 0;
    uint8_t mode = l->temporalId == 3 || GdFrameSkipped(e->gd) ? 0 : !base ? 3 : avcIdc3 ? 3 : 2;
    const bool filters = KeepsFiltered(l);
    const uint32_t size = slice->lastMbInRegion - slice->firstMbInRegion;
    slice->unfilteredFrom = slice->lastMbInRegion + 1;
    while (slice->numMbsEncoded <= size)
    {
        const uint32_t first = slice->firstMbInRegion + slice->numMbsEncoded;
        // Later slices of a base-layer region have their upper neighbours
        // in the same region: they may filter across their boundaries.
        if (base && first >= slice->firstMbInRegion + l->mbWidth)
            mode = avcIdc3 ? 3 : 0;
        if (base)
            mode = BaseLayerMode(mode);
        if (slice->numMbsEncoded != 0 && l->lowerLyr != nullptr)
            QelPredictFromBl_(uint32_t(l->sMode), l->mb, l->mbMeInfo, l->lowerLyr->mb,
                              l->lowerLyr->mbMeInfo, first, first + 1, 0, 0, l->mbWidth,
                              l->mbHeight, l->lowerLyr->mbWidth);
        td->isFirstSlice = slice->numMbsEncoded == 0;
        QelMutexLock(&e->counterMutex);
        QelSliceUpdateNeighborFlags(l->availWork, l->codedMap, first, l->mbWidth, l->numMbs);
        QelMutexUnlock(&e->counterMutex);
        uint32_t maxSize = 0;
        QelDataBuffer* buffer = td->getOutputBuffer(td->index, &maxSize, td->userData);
        slice->maxSliceSize = maxSize;
        if (buffer == nullptr)
            break;
        BindBuffer(&s, buffer, td->annexB);
        s.first_mb_in_slice = uint16_t(first);
        // The header carries the mode the picture is filtered with here;
        // a picture not kept filtered says "filter everything" (0).
        slice->deblockMode = mode;
        s.disable_deblocking_filter_idc = filters ? mode : 0;
        uint32_t lastMb = first;
        QelEncodeSlice(e, l, slice, &lastMb, maxSize, td->annexB);
        const uint32_t bytes = NalBytes(&s);
        slice->regionBytes += bytes;
        slice->lastNalBytes = bytes;
        SetLength(buffer, bytes);
        td->isLastSlice = slice->numMbsEncoded > size;
        td->deliverSlice(td->index, buffer, td->userData);
        RecordSlice(e, l, slice, first, lastMb, mode);
        // Filter mode 0 crosses slice boundaries: a slice whose neighbours
        // lie in the region before, which another thread may still be
        // coding, is filtered once every region is coded, and so is the
        // rest of its region after it (raster order, as a decoder filters).
        if (slice->unfilteredFrom > slice->lastMbInRegion && mode == 0 &&
            e->numThreadsCurSLyr >= 2 && slice->firstMbInRegion != 0 &&
            first < slice->firstMbInRegion + l->mbWidth)
            slice->unfilteredFrom = first;
        if (filters && slice->unfilteredFrom > slice->lastMbInRegion)
            QelDeblockFilterSlice(l->reconPic, l->mb, l->availWork, l->mbWidth, first, lastMb,
                                  uint32_t(l->sMode));
        // The intra samples the layer above predicts from are filtered as
        // that layer's slice headers say (its inter-layer offsets), not
        // with this slice's own offsets: a decoder knows only the former.
        const QelH264EncSLyrData* up = l->upperLyr;
        if (up != nullptr && up->interLayerDeblockIdc != 1)
            QelDeblockFilterSliceIMbs(l->ilIntraImgCur, l->mb, l->mbWidth, l->availWork, first,
                                      lastMb, up->interLayerDeblockIdc,
                                      int8_t(2 * up->interLayerAlphaOffset),
                                      int8_t(2 * up->interLayerBetaOffset), uint32_t(l->sMode));
    }
    QelH264EncSLyrData* up = l->upperLyr;
    const bool skipUpper = GdOn(e->gd) && e->cfg.efficientEnhLyrCoding == 1 &&
                           k + 2 == e->numSQLyrs && l->temporalId == 3;
    if (up != nullptr && !skipUpper)
    {
        QelPredictToEl_(uint32_t(up->sMode), l->mb, l->mbMeInfo, up->mb, up->mbMeInfo, l->mbWidth,
                        slice->firstMbInRegion, slice->lastMbInRegion + 1);
        if ((up->rcMethod == 2 || up->rcMethod == 3) && !up->isI)
            QelMECalculateSadOfHmeMvPicEl_(up, slice, l->mbWidth, slice->firstMbInRegion,
                                           slice->lastMbInRegion);
    }
    slice->elapsed = QelTimeGetCurrentMonotonicTime() - slice->startTime;
    QelH264EncoderWorkerDone_(e);
}

void QelH264EncoderBalanceRegions_(QelH264EncSLyrData* l, uint32_t n)
{
    QelH264EncSlice* r = Regions(l);
    uint32_t slow = 0, fast = 0;
    if (n == 2)
    {
        fast = r[1].elapsed <= r[0].elapsed ? 1 : 0;
        slow = 1 - fast;
    }
    else
        for (uint32_t t = 1; t < n; ++t)
        {
            if (r[t].elapsed > r[slow].elapsed)
                slow = t;
            if (r[t].elapsed < r[fast].elapsed)
                fast = t;
        }
    const uint32_t h = l->mbWidth / 2;
    const uint32_t limit = l->numMbs * kThreadThreTbl[std::min(n, 8u)] / 100;
    if (!(r[slow].elapsed > r[fast].elapsed) ||
        !(r[slow].lastMbInRegion - r[slow].firstMbInRegion > h) ||
        !(r[fast].lastMbInRegion - r[fast].firstMbInRegion + 1 < limit))
        return;
    if (fast < slow)
    {
        r[fast].lastMbInRegion += h;
        for (uint32_t t = fast + 1; t < slow; ++t)
        {
            r[t].firstMbInRegion += h;
            r[t].lastMbInRegion += h;
        }
        r[slow].firstMbInRegion += h;
    }
    else
    {
        r[slow].lastMbInRegion -= h;
        for (uint32_t t = slow + 1; t < fast; ++t)
        {
            r[t].firstMbInRegion -= h;
            r[t].lastMbInRegion -= h;
        }
        r[fast].firstMbInRegion -= h;
    }
}

uint32_t QelCalculatePacketOverhead_(const QelH264Encoder* e, const QelH264EncSLyrData* l,
                                     uint32_t n)
{
    const QelH264EncSlice* r = l->sliceList;
    QEL_ASSERT(r[0].maxSliceSize != 0);
    int32_t packets = int32_t(n);
    if (e->cfg.tailSliceAggregationOn)
    {
        // The regions' tail slices travel aggregated.
        uint32_t tails = 0;
        for (uint32_t t = 0; t < n; ++t)
            tails += r[t].lastNalBytes;
        packets = int32_t(uint8_t(tails / r[0].maxSliceSize)) + 1;
    }
    return uint32_t((packets - int32_t(n) + int32_t(l->sliceNalCount)) * int32_t(l->pktOverhead));
}

QelH264Status QelConcealSQLyr_(QelH264Encoder* e, QelH264EncSLyrData* l,
                               QelH264EncGetOutputBufferFn getOutputBuffer,
                               QelH264EncDeliverSliceFn deliverSlice, void* userData,
                               uint32_t sqLyrIdx, bool annexB)
{
    QEL_ASSERT(sqLyrIdx != 0);
    QelH264EncSlice* slice = &l->sliceList[0];
    QelSlice& s = slice->core;
    const uint8_t qp = uint8_t(l->rc->frameQp);
    l->qp = qp;
    s.qp = qp;
    QelH264EncThreadData* td = &e->threadData[0];
    td->isFirstSlice = td->isLastSlice = 1;
    td->sqLyr = l;
    td->slice = slice; // what the callbacks' current-slice getters read
    td->sqLyrIdx = sqLyrIdx;
    QelInitSliceHeader(l, &s);
    s.first_mb_in_slice = 0;
    s.slice_qp_delta = int8_t(int(qp) - 26 - l->pps->pic_init_qp_minus26);
    slice->deblockMode = 0;
    s.disable_deblocking_filter_idc = 0;
    s.slice_skip_flag = 1; // the slice loop's concealment road
    // The slice covers the layer; the first thread's region stays as
    // balancing left it for the next coded picture.
    const uint32_t regionFirst = slice->firstMbInRegion, regionLast = slice->lastMbInRegion;
    slice->firstMbInRegion = 0;
    slice->lastMbInRegion = l->numMbs - 1;
    slice->numMbsEncoded = 0;
    slice->qpSum = 0;
    uint32_t maxSize = 0;
    QelDataBuffer* buffer = getOutputBuffer(0, &maxSize, userData);
    slice->maxSliceSize = maxSize;
    if (buffer == nullptr)
    {
        slice->firstMbInRegion = regionFirst;
        slice->lastMbInRegion = regionLast;
        return QEL_H264_STATUS_OutputBufferCallbackMemoryError;
    }
    BindBuffer(&s, buffer, annexB);
    if (l->dblkOffsetOn)
        s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = tblDblkBOffset[qp];
    uint32_t lastMb = 0;
    QelEncodeSlice(e, l, slice, &lastMb, maxSize, annexB);
    const uint32_t bytes = NalBytes(&s);
    slice->regionBytes = bytes;
    slice->lastNalBytes = bytes;
    slice->numMbsEncoded = l->numMbs;
    SetLength(buffer, bytes);
    deliverSlice(0, buffer, userData);
    slice->firstMbInRegion = regionFirst;
    slice->lastMbInRegion = regionLast;
    RecordSlice(e, l, slice, 0, l->numMbs - 1, 0);
    if (EvenReference(l))
        QelDeblockFilterSlice(l->reconPic, l->mb, l->availWork, l->mbWidth, 0, l->numMbs - 1,
                              uint32_t(l->sMode));
    else
        DeblockAsDecodedForTesting(l);
    l->rc->mbQpSum += int32_t(slice->qpSum);
    if (l->nalRefIdc != 0)
        QelAddFrameToDPBEnc(l->frameList, l->reconPic);
    if (EvenReference(l) || (l->upperLyr != nullptr && l->pps->constrained_intra_pred_flag == 0))
        QelImagePad(l->reconPic);
    l->frameCounter++;
    if (l->nalRefIdc != 0)
        l->frameNum = uint16_t(l->frameNum + 1);
    return QEL_H264_STATUS_Success;
}

QelH264Status QelEncodeSQLyr_(QelH264Encoder* e, QelH264EncSLyrData* l, QelGd* gd,
                              QelH264EncGetOutputBufferFn getOutputBuffer,
                              QelH264EncDeliverSliceFn deliverSlice, void* userData,
                              uint32_t sqLyrIdx, bool annexB, uint32_t* bits, uint32_t* overhead)
{
    const uint32_t k = sqLyrIdx, n = e->numThreads;
    const uint32_t d = l->dependencyId, t = l->temporalId;
    QelRC* rc = l->rc;
    *bits = 0;
    e->numThreadsCurSLyr = n;
    rc->bps = int32_t(l->targetRate * 1000);
    bool coded = true;
    if (GdOn(gd))
    {
        if (GdFrameSkipped(gd))
            coded = false;
        else if (!GdLayerActive(gd, k, t))
            coded = l->lowerLyr != nullptr && l->lowerLyr->qp >= 38 && !LacksHalfPelPlanes(e, l, k);
    }
    if (coded)
    {
        QelRCGetFrameQP(rc, l, gd, d, Position(l));
        l->qp = uint8_t(rc->frameQp);
        rc->mbQpSum = 0;
        if (GdOn(gd))
            QelGdCalculateNextLevel_(gd, k, t, rc);
    }
    if (!coded)
    {
        for (uint32_t r = 0; r < n; ++r)
            l->sliceList[r].numMbsEncoded = l->sliceList[r].regionBytes = 0;
        e->numThreadsCurSLyr = 1;
        const QelH264Status status =
            QelConcealSQLyr_(e, l, getOutputBuffer, deliverSlice, userData, k, annexB);
        *bits = 8 * l->sliceList[0].regionBytes;
        // Method 3 only counts the frame; the others budget it again and
        // drain the layers' buffers for the concealment.
        if (l->rcMethod != 3)
        {
            QelRCCalculateTargetFrameBits_(rc, gd, k);
            QelGdUpdateRcForSkippedEnhLyr_(gd, e->sqLyrData, e->numSQLyrs, k, t);
        }
        return status;
    }
    // Intra pictures take the plain intra coding mode; set here, before the
    // slice threads read it.
    if (l->sliceList[0].core.slice_type % 10 == 2)
        l->iCodingMode = 0;
    for (uint32_t r = 0; r < n; ++r)
    {
        QelH264EncSlice* slice = &l->sliceList[r];
        slice->numMbsEncoded = slice->regionBytes = slice->qpSum = slice->residualBits = 0;
        slice->lastNalBytes = 0;
        QelH264EncThreadData* td = &e->threadData[r];
        td->isFirstSlice = 1;
        td->isLastSlice = 0;
        td->sqLyr = l;
        td->slice = slice;
        td->annexB = annexB;
        td->sqLyrIdx = k;
        td->getOutputBuffer = getOutputBuffer;
        td->deliverSlice = deliverSlice;
        td->userData = userData;
        slice->startTime = QelTimeGetCurrentMonotonicTime();
    }
    QelH264EncoderDispatch_(e, RunSliceThread);
    for (uint32_t r = 0; r < n; ++r)
    {
        const QelH264EncSlice& slice = l->sliceList[r];
        if (slice.numMbsEncoded != slice.lastMbInRegion - slice.firstMbInRegion + 1)
            return QEL_H264_STATUS_OutputBufferCallbackMemoryError;
    }
    // What the threads left unfiltered, region after region.
    if (KeepsFiltered(l))
        for (uint32_t r = 0; r < n; ++r)
        {
            const QelH264EncSlice& region = l->sliceList[r];
            if (region.unfilteredFrom <= region.lastMbInRegion)
                QelDeblockFilterSlice(l->reconPic, l->mb, l->availWork, l->mbWidth,
                                      region.unfilteredFrom, region.lastMbInRegion,
                                      uint32_t(l->sMode));
        }
    uint32_t bytes = 0, residual = 0;
    for (uint32_t r = 0; r < n; ++r)
    {
        bytes += l->sliceList[r].regionBytes;
        residual += l->sliceList[r].residualBits;
        rc->mbQpSum += int32_t(l->sliceList[r].qpSum);
    }
    // The threads finish in any order: ranges move only after the sums.
    if (n >= 2)
        QelH264EncoderBalanceRegions_(l, n);
    *bits = 8 * bytes;
    *overhead = e->packetOverheadCb != nullptr ? e->packetOverheadCb(userData)
                                               : QelCalculatePacketOverhead_(e, l, n);
    QelRCUpdateFrame(rc, l, gd, d, Position(l), int32_t(*bits), int32_t(residual),
                     int32_t(*overhead));
    const bool filtered = KeepsFiltered(l);
    if (l->nalRefIdc != 0)
        QelAddFrameToDPBEnc(l->frameList, l->reconPic);
    if (filtered && l->sliceList[n - 1].deblockMode == 3)
        QelDeblockFilterSliceBoundaries(l->reconPic, l->mb, l->availWork, l->mbWidth, l->numMbs,
                                        uint32_t(l->sMode));
    if (!filtered)
        DeblockAsDecodedForTesting(l);
    if ((l->nalRefIdc != 0 && t != 3) ||
        (l->upperLyr != nullptr && l->pps->constrained_intra_pred_flag == 0))
        QelImagePad(l->reconPic);
    l->frameCounter++;
    if (l->nalRefIdc != 0)
        l->frameNum = uint16_t(l->frameNum + 1);
    if (k == 0 && t == 0 && l->iMbRefreshPeriod != 0)
        WalkRefresh(l);
    return QEL_H264_STATUS_Success;
}

// ---- current slice --------------------------------------------------------------------------

namespace
{

const QelH264EncThreadData* Thread(const QelH264Encoder* e, uint32_t n)
{
    return e != nullptr && n < e->numThreads ? &e->threadData[n] : nullptr;
}

const QelH264EncSLyrData* Layer(const QelH264Encoder* e, uint32_t k)
{
    return e != nullptr && k < QEL_H264_ENC_MAX_SQLYRS ? e->sqLyrData[k] : nullptr;
}

} // namespace

bool QelH264EncoderCurrentSliceIsFirstSlice(QelH264Encoder* encoder, uint32_t sliceThread)
{
    const QelH264EncThreadData* td = Thread(encoder, sliceThread);
    return td != nullptr && td->isFirstSlice != 0;
}

bool QelH264EncoderCurrentSliceIsLastSlice(QelH264Encoder* encoder, uint32_t sliceThread)
{
    const QelH264EncThreadData* td = Thread(encoder, sliceThread);
    return td != nullptr && td->isLastSlice != 0;
}

uint32_t QelH264EncoderCurrentSliceGetSQLyr(QelH264Encoder* encoder, uint32_t sliceThread)
{
    const QelH264EncThreadData* td = Thread(encoder, sliceThread);
    return td != nullptr ? td->sqLyrIdx : 0;
}

uint32_t QelH264EncoderCurrentSliceGetDependencyId(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->dependencyId : 0;
}

uint32_t QelH264EncoderCurrentSliceGetQualityId(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->qualityId : 0;
}

uint32_t QelH264EncoderCurrentSliceGetTemporalId(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->temporalId : 0;
}

bool QelH264EncoderCurrentSliceIsI(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr && l->isI != 0;
}

uint8_t QelH264EncoderCurrentSliceGetTL0FrameIdx(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->tl0FrameIdx : 0;
}

uint16_t QelH264EncoderCurrentSliceGetEffectiveIdrPicId(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->effectiveIdrPicId : 0;
}

uint32_t QelH264EncoderCurrentSliceGetQp(QelH264Encoder* encoder, uint32_t k)
{
    const QelH264EncSLyrData* l = Layer(encoder, k);
    return l != nullptr ? l->qp : 0;
}
