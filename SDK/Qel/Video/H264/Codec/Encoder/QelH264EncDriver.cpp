// The frame driver: one picture through every layer of the encoder. Every
// layer's frame type, references and settings are chosen before anything is
// coded (the layers below read what the layers above decided), then the
// frame-level adaptation, the image stage on the worker threads, and the
// layers in SQ order on the slice threads.
#include <algorithm>
#include <cstring>

#include "QelH264EncFrameAdaptInternal.h"
#include "QelH264EncGd.h"
#include "QelH264EncHme.h"
#include "QelH264EncImageInternal.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264Encoder.h"
#include "QelH264EncoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

namespace
{

// The profile_idc that H.264 assigns to Scalable Baseline. FramePicture compares the layer's SPS
// with it to choose between SVC and plain AVC NAL unit types and slice types.
constexpr uint8_t kSvcProfile = 83;

// Percent to Q20, in 32 bits as the rate control's shares are kept.
int32_t Q20(uint32_t percent)
{
    // Multiplying before dividing keeps the precision: 50 percent gives 52428800 / 100 = 524288,
    // half of 1 << 20. The unsigned product fits in 32 bits up to 4095 percent and wraps from 4096
    // on.
    return int32_t(percent * (1u << 20) / 100);
}

// Settings are found by dependencyId, not by the layer's index k, so quality layers of one spatial
// layer share the entry and differ only in its qLyrCfg part. The result is a reference into the
// encoder, not a copy.
QelH264EncSLyrCfg& SCfg(QelH264Encoder* e, const QelH264EncSLyrData* l)
{
    return e->sLyrCfg[l->dependencyId];
}

const QelRateController& RcCfg(QelH264Encoder* e, const QelH264EncSLyrData* l)
{
    return SCfg(e, l).qLyrCfg[l->qualityId].rateController;
}

// True for synthetic content while afr->hfrMode is 0. The short circuit means afr is not read at
// all when the content is not synthetic.
bool AfrLow(const QelH264Encoder* e)
{
    return e->cfg.synthetic && e->afr->hfrMode == 0;
}

// The rate controller's method and, when the configuration changed it, the
// initial QP.
void RcMethodAndInitQp(QelH264Encoder* e, QelH264EncSLyrData* l)
{
    const QelRateController& c = RcCfg(e, l);
    l->rcMethod = c.method;
    l->rc->method = int32_t(c.method);
    // initQp remembers the last configured value applied. Without this test the running frameQp
    // would be thrown back to the initial QP on each call, and both passes call this for a coded
    // frame.
    if (c.qpInit != l->initQp)
    {
        l->initQp = l->initQpCopy = uint8_t(c.qpInit);
        l->rc->qpInit = l->rc->frameQp = int32_t(c.qpInit);
    }
}

// The motion-search settings of temporal layer t; the hierarchical search
// needs the chains only the base layer builds.
void MotionSettings(QelH264EncSLyrData* l, const QelH264EncTLyrCfg& tc, uint32_t numThreads)
{
    // Method 2 is the hierarchical search. A layer without its chains falls back to method 1,
    // whatever the configuration asks for.
    uint32_t method = tc.meCfg.basic.method;
    if (method == 2 && !l->hmeBuilt)
        method = 1;
    // The function pointers are set again only when the method changes, and then in the slice
    // context of every thread. The comparison needs the old l->meMethod, so it must come before
    // the assignment below.
    if (method != l->meMethod)
        for (uint32_t t = 0; t < numThreads; ++t)
            QelMESetFuncPointers(&l->sliceList[t].me, method);
    l->meMethod = method;
    l->meAccuracy = tc.meCfg.basic.accuracyMode;
    l->hmeSparseX = tc.meCfg.hme.sparseX;
    l->hmeSparseY = tc.meCfg.hme.sparseY;
    l->hmeRangeX = tc.meCfg.hme.srX;
    l->hmeRangeY = tc.meCfg.hme.srY;
    l->hmeNumLyrs = tc.meCfg.hme.hmeNumLyrs;
}

// Passes on the hme fields that MotionSettings stored in the layer, so that must have run first.
// On failure the lambda is left alone, and both callers turn false into MemoryAllocationError.
bool HmeParameters(QelH264EncSLyrData* l, uint32_t t)
{
    if (QelMEHmeSetParameters_(l->hme, l->hmeSparseX, l->hmeSparseY, int32_t(l->hmeRangeX),
                               int32_t(l->hmeRangeY), l->hmeNumLyrs) != 0)
        return false;
    QelMEHmeSetLambda_(l->hme, l->rc, t);
    return true;
}

// Computes the input offsets of the layer's macroblocks from the luma size and the input pitches;
// 80 x 45 macroblocks give 1280 x 720. The result holds only as long as l->input keeps these
// pitches, so it has to be redone when they change.
void MbOffsets(QelH264EncSLyrData* l)
{
    QelOffsetsInputSet16x16Blk_(16u * l->mbWidth, 16u * l->mbHeight, l->mb, l->input->pitchY,
                                l->input->pitchC);
}

// ---- steps --------------------------------------------------------------------------------

void GdSettings(QelH264Encoder* e)
{
    const QelH264EncCfg& cfg = e->cfg;
    QelGd* gd = e->gd;
    // Efficient enhancement-layer coding depends on graceful degradation, so the value 1 switches
    // it on even when cfg.gd.on is off.
    gd->on = cfg.efficientEnhLyrCoding == 1 ? 1 : cfg.gd.on;
    QelGdSetLowestTemporalLevel_(gd, cfg.gd.lowestTemporalLevel);
    // With automatic control the configured thresholds are ignored and those already in gd stay in
    // force.
    if (!cfg.gd.automaticParameterControl)
        for (uint32_t t = 0; t < 4; ++t)
        {
            QelGdSetDropOneLevelQpThresh_(gd, t, int32_t(cfg.gd.dropOneLevelQpThresh[t]));
            QelGdSetDropTwoLevelsQpThresh_(gd, t, int32_t(cfg.gd.dropTwoLevelsQpThresh[t]));
            QelGdSetQpLowerThresh_(gd, t, int32_t(cfg.gd.qpLowerThresh[t]));
        }
    const bool s3 = gd->on && cfg.efficientEnhLyrCoding == 1;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        QelRCSetSpecialS3Coding_(e->rc[k], s3);
}

// Frame type, references, rate-control method and motion settings of every
// layer; the frame's temporal index as far as the type tells it.
QelH264Status FirstPass(QelH264Encoder* e, const uint32_t keyFrameRequest[3])
{
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        QelFrameList* fl = l->frameList;
        QelH264EncSLyrCfg& sc = SCfg(e, l);
        // Requests are indexed by dependencyId, so quality layers of one spatial layer see the
        // same request. A null array means no key frame is asked for.
        const uint32_t request = keyFrameRequest != nullptr ? keyFrameRequest[l->dependencyId] : 0;
        uint32_t type = QelGdGetFrameType_(e->gd, request, l->tMode, 4 * e->tl0PeriodFactor[k],
                                           l->frameCounter, l->fps, fl);
        // A forced IDR overrides whatever type was chosen above. EncodeLocked clears the flag
        // after all layers have passed here, so it reaches every layer, and it stays set if this
        // pass fails.
        if (e->forceIdr)
            type = 3;
        l->frameType = int32_t(type);
        l->isI = type == 3;
        l->markAllRef = e->cfg.allRef;
        l->multiRef = e->cfg.multiRefFrames;
        const uint32_t position = QelFrameListGetTLyr_(fl, type);
        // The first frame and intra frames have no earlier pictures to list. The first flag asks
        // for more than the plain list only when the type is 2 and at least two references,
        // short-term and long-term together, exist.
        if (l->frameCounter != 0 && !l->isI)
            QelFrameListBuildEnc_(fl, type == 2 && fl->numShortTerm + fl->numLongTerm > 1,
                                  l->multiRef != 0, position);
        RcMethodAndInitQp(e, l);
        const QelRateController& rcc = RcCfg(e, l);
        l->rc->qpMin = int32_t(rcc.qpMin);
        l->rc->qpMax = int32_t(rcc.qpMax);
        // As the NAL header carries it: position 1 is written as 3.
        const uint8_t t = uint8_t(position == 1 ? 3 : position);
        l->temporalId = t;
        l->nalTemporalId = t;
        // Indexed by the mapped value, so position 1 uses the settings of temporal layer 3.
        MotionSettings(l, sc.tLyrCfg[t], e->numThreads);
        // The 8x8 transform only where the picture parameter sets allow it:
        // a selection turned on after they were made must not make
        // macroblocks the decoder reads with the 4x4 transform.
        l->transform8x8Mode = l->pps->transform_8x8_mode_flag
                                  ? QelH264EncTransform8x8Mode_(e, l->dependencyId, l->numMbs)
                                  : 0;
        QelMbListInit(l->mb, l->numMbs);
        MbOffsets(l);
        // The hierarchical search is set up for inter frames of the base layer only. FrameSettings
        // repeats this once the reconstruction picture is known.
        if (k == 0 && l->meMethod == 2 && !l->isI && !HmeParameters(l, t))
            return QEL_H264_STATUS_MemoryAllocationError;
        if (k == 0)
            for (uint32_t n = e->numThreads, i = 0; i < n; ++i)
            {
                // Regions are handed out in reverse: with four threads, thread 0 searches the
                // region of slice 3 and thread 3 that of slice 0.
                e->threadData[i].hmeStartMb = l->sliceList[n - 1 - i].firstMbInRegion;
                e->threadData[i].hmeEndMb = l->sliceList[n - 1 - i].lastMbInRegion;
            }
    }
    return QEL_H264_STATUS_Success;
}

// Decides the frame-wide background refresh flag, which SecondPass copies into each layer, and the
// spatial filter of the top layer.
void BkgRefreshAndSpatialFilter(QelH264Encoder* e)
{
    QelH264EncSLyrData* top = e->sqLyrData[e->numSQLyrs - 1];
    // Cleared first, so that the early return and small pictures do not keep the value of an
    // earlier frame.
    top->rc->spatialFilterCtrl = 0;
    if (e->cfg.synthetic && e->cfg.autoConfigureSynthetic && AfrLow(e))
    {
        e->bkgRefreshActive = 0;
        return;
    }
    e->bkgRefreshActive = e->cfg.bkgRefresh.qpStep != 0;
    // The filter is for larger pictures: 1280 x 720 has 3600 macroblocks and takes the configured
    // setting, while 640 x 480 has 1200 and stays at 0.
    if (top->numMbs >= 2025)
        top->rc->spatialFilterCtrl = e->cfg.spatialFilter;
}

// The frame is dropped when graceful degradation says so and no layer is
// an intra frame.
bool GdSkip(QelH264Encoder* e)
{
    QelGd* gd = e->gd;
    bool intra = false;
    // One intra layer is enough to keep the whole frame. A forced IDR is therefore not lost here,
    // because isI still records it after EncodeLocked has cleared forceIdr.
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        intra = intra || e->sqLyrData[k]->isI;
    if (!QelGdSkipFrame_(gd) || intra)
    {
        QelGdInstFpsAddFrame_(&gd->instFps, true);
        QelGdSetFrameSkipped_(gd, false);
        return false;
    }
    QelGdInstFpsAddFrame_(&gd->instFps, false);
    QelGdSetFrameSkipped_(gd, true);
    // Under method 3, judged by the top layer, a skipped frame is just counted as pending in each
    // controller. The other methods account for it through the rate-control update below.
    if (e->sqLyrData[e->numSQLyrs - 1]->rcMethod == 3)
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            ++e->rc[k]->pendingFrames;
    else
        QelRCUpdateVbForSkippedFrameGd_(gd, e->sqLyrData, e->numSQLyrs, e->sqLyrRate, e->fps);
    return true;
}

// Completes the rate-control and quality settings of layer k. It runs only for frames that are
// really coded, after the bitrate calculation and the skip decision.
void SecondPass(QelH264Encoder* e, uint32_t k)
{
    const QelH264EncCfg& cfg = e->cfg;
    QelH264EncSLyrData* l = e->sqLyrData[k];
    QelRC* rc = l->rc;
    l->bkgRefreshQpStep = cfg.bkgRefresh.qpStep;
    l->bkgRefreshMinQp = cfg.bkgRefresh.minQp;
    l->bkgFlatCleanup = cfg.bkgRefresh.flatBkgCleanup;
    // The controller gets both rates: inputFps as delivered and fps as graceful degradation leaves
    // it. The reduced rate is also kept in l->fps, which FirstPass reads when it chooses the type
    // of the next frame.
    const uint32_t gdFps = QelGdGetFrameRate_(e->gd, e->fps);
    rc->inputFps = int32_t(e->fps);
    rc->fps = int32_t(gdFps);
    l->fps = gdFps;
    l->afrLow = AfrLow(e);
    l->bkgRefreshActive = e->bkgRefreshActive;
    // Repeated because the configuration may have been adjusted since the first pass; when qpInit
    // is unchanged, frameQp is left as it is.
    RcMethodAndInitQp(e, l);
    l->targetRate = e->sqLyrRate[l->dependencyId][l->qualityId];
    QelH264EncoderSetQpBounds_(e, k);

    const QelH264EncSLyrCfg& sc = SCfg(e, l);
    const QelH264EncQLyrCfg& qc = sc.qLyrCfg[l->qualityId];
    const QelRateController& rcc = qc.rateController;
    rc->tl2QpDelta = sc.tLyrCfg[2].qpDelta;
    rc->tl3QpDelta = sc.tLyrCfg[3].qpDelta;
    // Entries 0 and 1 share the TL0 percentage, since position 1 is mapped to temporal layer 3 and
    // has no share of its own. A setting of 25 percent becomes 262144.
    rc->newRatio[0] = rc->newRatio[1] = Q20(rcc.tlBitAllocationPercentage[0]);
    rc->newRatio[2] = Q20(rcc.tlBitAllocationPercentage[2]);
    rc->newRatio[3] = Q20(rcc.tlBitAllocationPercentage[3]);
    rc->atbaTl0MaxRatio = Q20(rcc.atbaMaxTl0Percentage);
    rc->atbaOn = rcc.atbaOn;
    l->subjective1On = qc.newBlockQualityEnhancer.enable;
    l->subjective1DeltaQp = int32_t(qc.newBlockQualityEnhancer.qpDelta);
    l->subjective1Param = int32_t(qc.newBlockQualityEnhancer.thresh);
    l->dblkOffsetOn = qc.dblkOffsetEnabled;
    // The walk's period was fitted to the base layer's macroblock count.
    if (k == 0)
        l->iMbRefreshPeriod = e->iMbWalkRefreshPeriod;
    l->iMbWalkRefresh = e->iMbWalkRefresh;
    // While the intra walk is on, the configured threshold gives way to a fixed value: 8 for the
    // top layer, 4 for those below. This must follow the assignment from the configuration above.
    if (l->iMbWalkRefresh)
        l->subjective1Param = k + 1 == e->numSQLyrs ? 8 : 4;
    l->sliceNalCount = 0;
}

// Gives the slices of all threads the same type, so the picture is wholly inter or wholly intra.
void SetSliceTypes(QelH264Encoder* e, QelH264EncSLyrData* l, uint8_t type)
{
    for (uint32_t t = 0; t < e->numThreads; ++t)
        l->sliceList[t].core.slice_type = type;
}

// The picture the frame is reconstructed into, its references and NAL
// header fields.
QelH264Status FramePicture(QelH264Encoder* e, QelH264EncSLyrData* l)
{
    QelFrameList* fl = l->frameList;
    const bool svc = l->sps->profile_idc == kSvcProfile;
    l->refListState = QelRefPicCtrl{};
    // A frameCounter of 0 leads to the IDR branch even if the first pass chose another type,
    // because there is nothing to predict from yet.
    if (!l->isI && l->frameCounter != 0)
    {
        QelImage* rec =
            QelFrameListGetNewImageEnc(fl, &l->refListState, l->frameCounter, l->frameNum, 1,
                                       uint32_t(l->frameType), l->markAllRef != 0);
        if (rec == nullptr)
            return QEL_H264_STATUS_MissingReferenceFrame;
        // The picture must be attached to the layer before QelInitTLayerIdx, which is given only
        // the layer. The list is built after that call, since rec->tFrameIdx is one of its inputs.
        l->reconPic = rec;
        QelInitTLayerIdx(l);
        const QelH264Status status = QelFrameListBuild_(
            fl, &l->refListState, rec, l->tMode < 2 ? l->frameNum : rec->tFrameIdx, false, false,
            l->tMode > 1, l->frameType == 2 && l->multiRef, l->markAllRef != 0, false);
        if (status != QEL_H264_STATUS_Success)
            return status;
        // temporal_id as written follows the picture's position, also when
        // the frame was turned into a TL0 frame after the first pass.
        const uint32_t position = l->tMode < 2 ? 0 : rec->tFrameIdx % 4;
        l->nalTemporalId = uint8_t(position == 1 ? 3 : position);
        // NAL unit type 20 is the SVC slice extension, used for inter and IDR pictures alike;
        // plain AVC has 1 for non-IDR and 5 for IDR slices.
        l->nalUnitType = svc ? 20 : 1;
        SetSliceTypes(e, l, svc ? 10 : 0);
    }
    else
    {
        // Type and temporal layer are written again, because a frame can arrive here through
        // frameCounter alone with the inter values of the first pass.
        l->isI = 1;
        l->frameType = 3;
        l->temporalId = 0;
        l->nalTemporalId = 0;
        // Two IDR pictures in a row must differ in idr_pic_id. The one-bit form alternates between
        // 0 and 1; the other counts up and wraps from 8191 to 0.
        l->idrPicId =
            uint16_t((e->cfg.idrPicId1BitPrec ? l->idrPicId ^ 1 : l->idrPicId + 1) & 0x1FFF);
        l->frameCounter = 0;
        l->frameNum = 0;
        l->input->frame_num = 0;
        if (e->resetTl0FrameIdxOnIdr)
            l->tl0FrameIdx = l->tl0SinceConversion = 0;
        l->effectiveIdrPicId = l->idrPicId;
        // An IDR picture ends all prediction from earlier pictures, so the list is reset before
        // the new picture is taken from it, not after.
        QelFrameListReset(fl, nullptr);
        QelImage* rec =
            QelFrameListGetNewImageEnc(fl, &l->refListState, 0, 0, 1, 3, l->markAllRef != 0);
        if (rec == nullptr)
            return QEL_H264_STATUS_MissingReferenceFrame;
        l->reconPic = rec;
        l->nalUnitType = svc ? 20 : 5;
        SetSliceTypes(e, l, svc ? 12 : 2);
    }
    // Set from isI after the branches, as the IDR branch may just have changed it.
    l->idrFlag = l->isI;
    l->noInterLayerPredFlag = l->lowerLyr == nullptr;
    return QEL_H264_STATUS_Success;
}

// Sets what depends on the final temporal layer and on the reconstruction picture. It therefore
// has to follow FramePicture for the same layer.
QelH264Status FrameSettings(QelH264Encoder* e, uint32_t k)
{
    QelH264EncSLyrData* l = e->sqLyrData[k];
    const QelH264EncSLyrData* low = l->lowerLyr;
    const uint32_t t = l->temporalId;
    l->ilIntraImgCur = l->ilIntraImg;
    if (e->cfg.decLoopMode == 1)
    {
        // Each layer has two picture parameter sets in this mode, the first for temporal layer 0
        // and the second for the rest: layer 1 at temporal layer 2 uses pps[3]. The constrained
        // intra flag must follow the set chosen.
        l->pps = &e->pps[2 * k + (t == 0 ? 0 : 1)];
        l->constrainedIntraPred = l->pps->constrained_intra_pred_flag;
    }
    // Dependency and quality are packed as in SVC: dependency 1 with quality 2 gives 18. Without a
    // lower layer the reference is 240, which no real layer can have, as the three-bit
    // dependency_id keeps values at 127 or below.
    l->dqId = uint8_t(16 * l->dependencyId + l->qualityId);
    l->refDqId = low != nullptr ? uint8_t(16 * low->dependencyId + low->qualityId) : 240;
    // An IDR picture does not advance the TL0 counters. They then stay at 0 if FramePicture has
    // reset them, or go on from their old value.
    if (t == 0 && !l->isI)
    {
        ++l->tl0FrameIdx;
        ++l->tl0SinceConversion;
    }
    const QelH264EncTLyrCfg& tc = SCfg(e, l).tLyrCfg[t];
    l->iSkipMode = tc.iSkipMode;
    l->iCodingMode = tc.iCodingMode;
    // Done again because the IDR branch may have moved the frame to temporal layer 0, whose search
    // settings can differ from those of the first pass.
    MotionSettings(l, tc, e->numThreads);
    l->searchRangeX = tc.meCfg.basic.searchRangeX;
    l->searchRangeY = tc.meCfg.basic.searchRangeY;
    l->nonSqrBlkMode = tc.meCfg.basic.nonSqrBlkMode;
    l->earlyExit = tc.meCfg.basic.earlyExit;
    l->earlySkip = tc.meCfg.basic.earlySkip;
    l->searchBg = tc.meCfg.basic.searchBackground;
    l->coeffZero = tc.meCfg.basic.coeffZeroing;
    l->me8x8 = tc.meCfg.me8x8;
    l->me4x4 = tc.meCfg.me4x4;
    l->pktOverhead = e->packetOverhead[k][t];
    if (k == 0 && l->meMethod == 2 && !l->isI && !HmeParameters(l, l->reconPic->tFrameIdx))
        return QEL_H264_STATUS_MemoryAllocationError;
    return QEL_H264_STATUS_Success;
}

// The stage with the frame buffers the base picture's position selects:
// the previous filtered frame stays in place while the upper temporal
// layers write into the other one.
void ImageStage(QelH264Encoder* e, const QelYuv420Image* image, uint32_t* prevOut)
{
    // The base layer's position steers the buffers for the whole frame, so its reconPic should be
    // set by now. A null picture counts as position 0.
    const QelImage* basePic = e->sqLyrData[0]->reconPic;
    const uint32_t position = basePic != nullptr ? basePic->tFrameIdx : 0;
    uint32_t prev = e->frameBufSel[0], out = e->frameBufSel[1];
    // Only the local copies are flipped; frameBufSel keeps its values. Positions 1 and 2 change
    // the output buffer, position 3 changes both, and position 0 takes the pair as it is.
    if (position == 1 || position == 2)
        out ^= 1;
    else if (position == 3)
    {
        prev ^= 1;
        out ^= 1;
    }
    for (uint32_t t = 0; t < e->numThreads; ++t)
    {
        QelH264EncThreadData* td = &e->threadData[t];
        td->input = image;
        td->prevBuf = prev;
        td->outBuf = out;
    }
    QelH264EncRunImageStage_(e);
    // The workers' results are merged without locking, which relies on the stage having finished
    // when the call returns. Block counts and SADs add up, while the largest difference is a
    // maximum.
    e->bkgBlockCount = e->sadSum = e->maxBlockValue = 0;
    for (uint32_t t = 0; t < e->numThreads; ++t)
    {
        const QelH264EncThreadData* td = &e->threadData[t];
        e->bkgBlockCount += td->bkgBlockCount;
        e->sadSum += td->sadSum;
        e->maxBlockValue = std::max(e->maxBlockValue, td->maxDiffValue);
    }
    prevOut[0] = prev;
    prevOut[1] = out;
}

// What the next frame may filter against.
void FrameBufValidity(QelH264Encoder* e, const uint32_t prevOut[2])
{
    const uint8_t valid = QelTFilterIsOn(&e->cfg.tFilter) ? 1 : 0;
    // With the temporal filter on, pictures at odd positions leave the flags alone. Even positions
    // mark both buffers valid, and with the filter off both are marked invalid on every coded
    // frame.
    if (valid && e->sqLyrData[0]->reconPic->tFrameIdx % 2 != 0)
        return;
    e->frameBufValid[prevOut[0]] = e->frameBufValid[prevOut[1]] = valid;
}

// Sets the ready flags of the reference planes just before the layer is coded. Half-pel flags
// depend on the layer and the reference; the hierarchical chain is walked through hmeDown to its
// null end, for inter frames of the base layer.
void MarkReferencePlanes(const QelH264Encoder* e, QelH264EncSLyrData* l, uint32_t k)
{
    const QelFrameList* fl = l->frameList;
    for (uint32_t r = 0; r < fl->numRefIdxL0 && r < QEL_FRAME_LIST_MAX_REFS; ++r)
    {
        QelImage* ref = fl->refPicList0[r];
        if (ref == nullptr)
            continue;
        if (QelH264EncNeedsHalfPel_(e, k) && !QelH264EncSkipsHalfPel_(e, k, ref))
            ref->halfPelReady = 1;
        if (k == 0 && l->meMethod == 2 && !l->isI)
            for (QelImage* d = ref->hmeDown; d != nullptr; d = d->hmeDown)
                d->hmeReady = 1;
    }
}

QelH264Status CodeLayers(QelH264Encoder* e, QelH264EncGetOutputBufferFn getOutputBuffer,
                         QelH264EncDeliverSliceFn deliverSlice, void* userData, uint32_t* bits)
{
    const QelH264EncCfg& cfg = e->cfg;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        const QelImage* rec = l->reconPic;
        MarkReferencePlanes(e, l, k);
        // nal_ref_idc must be 0 for a picture that is not used as a reference. Among the others,
        // intra pictures get the higher priority, 3 against 2.
        l->nalRefIdc = !rec->isRefPic ? 0 : l->isI ? 3 : 2;
        l->reconstruct = 1;
        // Nothing is predicted from the top layer of a non-reference picture, so its
        // reconstruction can be saved. The second case extends this to temporal layer 2 under
        // efficient enhancement coding.
        if (k + 1 == e->numSQLyrs && !cfg.reconstructTopNonRefLyr &&
            (!rec->isRefPic || (e->gd->on && cfg.efficientEnhLyrCoding == 1 && l->temporalId == 2)))
            l->reconstruct = 0;
        // This has the last word over the saving above. Without constrained intra prediction,
        // intra macroblocks may predict from inter neighbours, whose reconstructed samples are
        // then needed even in a non-reference picture.
        if (e->numSLyrs == 1 && !cfg.synthetic && l->pps->constrained_intra_pred_flag == 0)
            l->reconstruct = 1;
        // Per-frame working state, one byte per macroblock: availability starts again from the
        // layer's mask and nothing counts as coded.
        memcpy(l->availWork, l->availMask, l->numMbs);
        memset(l->codedMap, 0, l->numMbs);
        // The image stage has settled where the layer's input lies.
        MbOffsets(l);
        // Each thread's slice carries its own copy of the list. It is taken here, after the
        // scene-change step, so the slices get the list as it stands when coding starts.
        for (uint32_t t = 0; t < e->numThreads; ++t)
            memcpy(l->sliceList[t].core.refPicList0, l->frameList->refPicList0,
                   sizeof l->frameList->refPicList0);
        uint32_t layerBits = 0, overhead = 0;
        const QelH264Status status =
            QelEncodeSQLyr_(e, l, e->gd, getOutputBuffer, deliverSlice, userData, k,
                            cfg.annexB != 0, &layerBits, &overhead);
        // The first failure ends the frame. Layers below it have already been coded, and the bits
        // of the failed layer are not added.
        if (status != QEL_H264_STATUS_Success)
            return status;
        *bits += layerBits + overhead;
    }
    return QEL_H264_STATUS_Success;
}

// The body of the encode call, to be entered with the encoder's mutex held. It returns from many
// places and leaves the unlocking to its caller.
QelH264Status EncodeLocked(QelH264Encoder* e, const uint32_t keyFrameRequest[3],
                           const QelYuv420Image* image, QelH264EncGetOutputBufferFn getOutputBuffer,
                           QelH264EncDeliverSliceFn deliverSlice, void* userData,
                           int64_t frameAgeNs)
{
    QelH264EncCfg& cfg = e->cfg;
    if (!e->genConstructed || !e->sqLyrsConstructed || !e->threadsConstructed)
    {
        QEL_LOG_ERROR(QelLogH264EncoderSts, "Error! Encoder not constructed/configured correctly.");
        return QEL_H264_STATUS_GeneralError;
    }
    // Taken before the size check, so that the image is measured against the settings now in
    // force.
    QelH264EncoderTakeRuntimeSettings_(e);
    const uint32_t width = image != nullptr ? uint32_t(QelYuv420ImageGetWidth(image)) : 0;
    const uint32_t height = image != nullptr ? uint32_t(QelYuv420ImageGetHeight(image)) : 0;
    // A larger image passes, but falling short in either dimension is refused: with 1280 x 720
    // configured, 1920 x 1080 is accepted and 1280 x 719 is not. A null image counts as 0 x 0.
    if (width < cfg.width || height < cfg.height)
    {
        QEL_LOG_WARNING(QelLogH264EncoderSts,
                        "Encoder not configured to encode the input resolution (%d x %d), "
                        "configured to encode %d x %d",
                        int(width), int(height), int(cfg.width), int(cfg.height));
        return QEL_H264_STATUS_ResolutionMismatch;
    }
    GdSettings(e);
    e->numThreadsCurSLyr = e->numThreads;
    QelH264Status status = FirstPass(e, keyFrameRequest);
    if (status != QEL_H264_STATUS_Success)
        return status;
    e->forceIdr = 0;
    // The returned value is dropped on purpose; the skip decision is made by GdSkip below.
    if (cfg.synthetic && cfg.autoConfigureSynthetic)
        (void)QelAfrGetSkipFrame_(e->afr, e->fps, cfg.afr.lowFps);
    BkgRefreshAndSpatialFilter(e);
    if (cfg.synthetic)
        QelH264EncoderWindowSharingAdjust_(e);
    QelH264EncoderCalculateBitrate_(e);
    uint32_t bits = 0;
    // For a skipped frame all picture work is passed over, bits stays 0 and the steps after this
    // block still run.
    if (!GdSkip(e))
    {
        QelH264EncoderSetComputeMode_(e, frameAgeNs);
        // All layers are finished here before the image stage starts, because that stage reads the
        // base layer's reconPic.
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            SecondPass(e, k);
            status = FramePicture(e, e->sqLyrData[k]);
            if (status == QEL_H264_STATUS_Success)
                status = FrameSettings(e, k);
            if (status != QEL_H264_STATUS_Success)
                return status;
        }
        QelH264EncPadInputEdges_(e, image);
        uint32_t prevOut[2];
        ImageStage(e, image, prevOut);
        if (cfg.synthetic)
        {
            // Uses the totals ImageStage has just merged: background blocks go with the top
            // layer's macroblock count, the SAD sum with the base layer's.
            if (cfg.autoConfigureSynthetic)
                QelAfrUpdateFpsMode_(e->afr, e->bkgBlockCount,
                                     e->sqLyrData[e->numSQLyrs - 1]->numMbs, e->sadSum,
                                     e->sqLyrData[0]->numMbs, e->fps, e->maxBlockValue);
            // Detection follows the image stage and comes before coding, so its outcome can still
            // affect this frame.
            status = QelH264EncoderProcessSceneChange(e, QelVideoSceneChangeDetection(e));
            if (status != QEL_H264_STATUS_Success)
                return status;
        }
        QelImagePreprocess_(e);
        FrameBufValidity(e, prevOut);
        status = CodeLayers(e, getOutputBuffer, deliverSlice, userData, &bits);
        if (status != QEL_H264_STATUS_Success)
            return status;
    }
    if (cfg.synthetic)
        QEL_LOG_INFO(QelLogH264EncoderAppSharing,
                     "Assigned Rate = %d, TId = %u, QP = %u, Bits Produced = %u kbits",
                     int(e->rate), unsigned(e->sqLyrData[0]->temporalId),
                     unsigned(e->rc[e->numSQLyrs - 1]->frameQp), unsigned(bits / 1000));
    // Reached for coded and skipped frames alike, but not after an error, since those return
    // earlier.
    QelGdResolutionChangeUpdate_(e->gd, e, e->sqLyrData[0]->temporalId);
    if (e->cfgChanged && !cfg.synthetic)
        QelH264EncoderOutputSettings_(e);
    return QEL_H264_STATUS_Success;
}

} // namespace

QelH264Status QelH264EncoderEncodeFromYuv420Image(QelH264Encoder* encoder,
                                                  const uint32_t frameTypeRequests[3],
                                                  const QelYuv420Image* image,
                                                  QelH264EncGetOutputBufferFn getOutputBuffer,
                                                  QelH264EncDeliverSliceFn processEncodedBuffer,
                                                  void* userData, uint32_t, void*, int64_t age)
{
    // Checked before locking, as the mutex lies inside the encoder.
    if (encoder == nullptr)
        return QEL_H264_STATUS_InvalidCodec;
    QelMutexLock(&encoder->mutex);
    // The single call between lock and unlock ensures that each return path of EncodeLocked
    // releases the mutex. Both callbacks are passed down while it is held.
    const QelH264Status status = EncodeLocked(encoder, frameTypeRequests, image, getOutputBuffer,
                                              processEncodedBuffer, userData, age);
    QelMutexUnlock(&encoder->mutex);
    return status;
}
