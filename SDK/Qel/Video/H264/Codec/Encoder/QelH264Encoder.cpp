// The encoder module's initialisation, and the encoder object's
// construction and destruction: configuration copies, layer sizes, the
// per-layer records with their parameter sets, the thread count with the
// slice ranges and image bands, and the worker pool.
#include <cstring>
#include <mutex>

#include "QelH264EncGd.h"
#include "QelH264EncHme.h"
#include "QelH264EncoderInternal.h"
#include "QelH264EncMe.h"
#include "QelH264EncRate.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

// Builds an encoder in dependent steps and takes it down again. The configuration copies come
// first, and the macroblock grid derived from them sizes the frame buffers. The layer records
// follow, with their parameter sets, and last the slices, bands and worker pool that divide those
// layers among threads. Each step reads what earlier ones stored in the encoder object, so the
// order is fixed, and release runs from threads back to layers and frame buffers. Flags in the
// object record which steps need undoing. A rebuild repeats the size-dependent steps and keeps the
// configuration, callbacks and degradation state.
QelLogCategory QelLogH264S0RateControl = QEL_LOG_CATEGORY_INVALID;
QelLogCategory QelLogH264EncoderSts = QEL_LOG_CATEGORY_INVALID;
QelLogCategory QelLogH264EncoderSettings = QEL_LOG_CATEGORY_INVALID;
QelLogCategory QelLogH264EncoderAppSharing = QEL_LOG_CATEGORY_INVALID;

namespace
{

// The test generator of first idr_pic_ids (splitmix64); unseeded, the
// process's random source gives them.
std::mutex g_idrSeedMutex;
// Both seed variables are read and written under g_idrSeedMutex, since encoders may be constructed
// on several threads at once.
bool g_idrSeeded = false;
uint64_t g_idrSeedState = 0;

// Returns 32 mixed bits when seeded and only 16 bits otherwise. The caller keeps the low 13, so
// either source fills the range it uses.
uint32_t FirstIdrPicIdBits()
{
    {
        std::lock_guard<std::mutex> lock(g_idrSeedMutex);
        if (g_idrSeeded)
        {
            // The state advances on each seeded call, so encoders built one after another from one
            // seed get differing ids in a repeatable sequence. An encoder configured for the
            // one-bit id never calls this and leaves the sequence where it was.
            uint64_t z = (g_idrSeedState += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return uint32_t(z ^ (z >> 31));
        }
    }
    uint8_t random[2] = {0, 0};
    QelRandomGetBytes(random, sizeof random);
    // The first byte is the high one: 0x12 and 0x34 give 0x1234.
    return (uint32_t(random[0]) << 8) | random[1];
}

// The encoder's own entry stands last because it registers log categories and so needs the log
// entry to have run. It has no undo function.
const QelInitTableEntry g_encoderInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelLogInitialize, QelLogUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVideoCommonInitialize, QelVideoCommonUninitialize},
    {QelH264CodecCommonInitialize, QelH264CodecCommonUninitialize},
    {QelH264EncoderInit, nullptr},
};
constexpr size_t kEntries = sizeof(g_encoderInitTable) / sizeof(g_encoderInitTable[0]);
// Initialise and uninitialise must pass this same counter with the same table, as it is the state
// the two calls share.
int g_encoderInitCount = 0;

// Records are indexed by parameter set id, which is a uint8_t, so 256 of them cover each id that
// can be written.
constexpr uint32_t kPpsRecords = 256;
constexpr uint32_t kBkgHistogramBins = 120;
// A layer with more macroblocks than this is refused with InvalidSize before its own buffers are
// constructed.
constexpr uint32_t kMaxLayerMbs = 400000;
// Below this the 8x8 transform gains too little for its cost.
constexpr uint32_t kMinTransform8x8Mbs = 900;
constexpr uint32_t kSeiLayers = 24;
constexpr uint32_t kPoolQueue = 256;

void Register(QelLogCategory* category, const char* name, const char* description)
{
    // Only a handle that is still invalid is registered, so running the initialisation again does
    // not register a category twice.
    if (*category == QEL_LOG_CATEGORY_INVALID)
        *category = QelLogRegisterCategory(name, description);
}

uint32_t QLyrs(const QelH264EncSLyrCfg& cfg)
{
    // A layer with no quality layer counted still codes its base quality.
    return cfg.numQLyrs == 0 ? 1u : cfg.numQLyrs;
}

// ---- frame-size buffers ---------------------------------------------------------------------

void DestructGen(QelH264Encoder* e)
{
    // Makes a second call harmless: failure paths and the normal teardown may both come through
    // here.
    if (!e->genConstructed)
        return;
    // The free calls take element counts, so the grid must still be the one ConstructGen allocated
    // with. Tear down before LayoutSizes writes a new grid.
    const uint32_t mbs = uint32_t(e->cfg.widthInMbs) * e->cfg.heightInMbs;
    for (QelImage** image : {&e->frameBuf[0], &e->frameBuf[1], &e->edgeImage})
        if (*image != nullptr)
        {
            QelImageDestruct(*image);
            QelH264EncFree_(e->allocator, *image, 1);
        }
    QelH264EncFree_(e->allocator, e->inputImage, 1);
    QelH264EncFree_(e->allocator, e->mbBkgData, mbs);
    QelH264EncFree_(e->allocator, e->bkgHistogram, kBkgHistogramBins);
    QelH264EncFree_(e->allocator, e->pps, kPpsRecords);
    e->genConstructed = 0;
}

bool ConstructGen(QelH264Encoder* e)
{
    // Buffers cover the whole macroblock grid, not the visible picture: a single 1920x1080 layer
    // gets 1920x1088.
    const uint32_t w = 16u * e->cfg.widthInMbs, h = 16u * e->cfg.heightInMbs;
    const uint32_t mbs = uint32_t(e->cfg.widthInMbs) * e->cfg.heightInMbs;
    e->genConstructed = 1; // the clean-up frees whatever is set
    bool ok = QelH264EncAllocZeroed_(e->allocator, e->inputImage, 1);
    if (ok)
        QelImageInit(e->inputImage, w, h);
    for (QelImage*& image : e->frameBuf)
    {
        ok = ok && QelH264EncAllocZeroed_(e->allocator, image, 1);
        // Bordered: the spatial filter reads past the block at the picture's
        // edges.
        if (ok && QelImageConstruct(image, w, h, 0, 1, &e->alignedAllocator) == nullptr)
        {
            // The record is freed at once because DestructGen destructs each picture whose pointer
            // is set, and this one was never constructed. That relies on QelH264EncFree_ clearing
            // the pointer.
            QelH264EncFree_(e->allocator, image, 1);
            ok = false;
        }
    }
    // The extra picture exists only when the grid is larger than the input. A single 1280x720
    // layer fills its 80x45 macroblocks exactly and needs none; 1920x1080 leaves 8 rows over and
    // gets one. Users must therefore allow for a null edgeImage.
    if (ok && (e->cfg.width < w || e->cfg.height < h))
    {
        ok = QelH264EncAllocZeroed_(e->allocator, e->edgeImage, 1);
        if (ok && QelImageConstruct(e->edgeImage, w, h, 0, 0, &e->alignedAllocator) == nullptr)
        {
            QelH264EncFree_(e->allocator, e->edgeImage, 1);
            ok = false;
        }
    }
    e->frameBufValid[0] = e->frameBufValid[1] = 0;
    e->cfgChanged = 1;
    ok = ok && QelH264EncAllocZeroed_(e->allocator, e->mbBkgData, mbs) &&
         QelH264EncAllocZeroed_(e->allocator, e->bkgHistogram, kBkgHistogramBins) &&
         QelH264EncAllocZeroed_(e->allocator, e->pps, kPpsRecords);
    // Works on a half-built set because the flag was raised before the first allocation.
    if (!ok)
        DestructGen(e);
    return ok;
}

// ---- graceful degradation and adaptive frame rate --------------------------------------------

bool ConstructGdAfr(QelH264Encoder* e)
{
    // All or nothing: on failure neither record is left behind, which matters because the
    // constructor calls DestructGdAfr only after this has succeeded.
    if (!QelH264EncAllocZeroed_(e->allocator, e->gd, 1))
        return false;
    if (!QelH264EncAllocZeroed_(e->allocator, e->afr, 1))
    {
        QelH264EncFree_(e->allocator, e->gd, 1);
        return false;
    }
    // Sized for the maximum layer count because the layers do not exist yet. The actual count is
    // stored by QelH264EncoderConstructSQLyrs_, so these records can outlive a rebuild with a
    // different number of layers.
    QelGdConstruct_(e->gd, QEL_GD_MAX_SQLYRS);
    QelAfrConstruct_(e->afr, QEL_GD_MAX_SQLYRS);
    return true;
}

void DestructGdAfr(QelH264Encoder* e)
{
    if (e->afr != nullptr)
    {
        QelAfrDestruct_(e->afr);
        QelH264EncFree_(e->allocator, e->afr, 1);
    }
    if (e->gd != nullptr)
    {
        QelGdDestruct_(e->gd);
        QelH264EncFree_(e->allocator, e->gd, 1);
    }
}

// ---- layers ---------------------------------------------------------------------------------

void ReleaseParamSetNals(QelH264Encoder* e, uint32_t k)
{
    // Also reached for layers whose NAL buffers were never built, when an earlier construction
    // step fails.
    QelDataBufferDestruct(&e->spsNal[k]);
    for (QelDataBuffer& b : e->ppsNal[k])
        QelDataBufferDestruct(&b);
}

void DestructLayers(QelH264Encoder* e, uint32_t count)
{
    // The count is a parameter because the first allocation loop can fail before numSQLyrs is set;
    // it then passes k + 1 to include the layer that is only half allocated.
    for (uint32_t k = 0; k < count; ++k)
    {
        ReleaseParamSetNals(e, k);
        if (e->sqLyrData[k] != nullptr)
        {
            QelH264EncSLyrDataDestruct(e->sqLyrData[k]);
            QelH264EncFree_(e->allocator, e->sqLyrData[k], 1);
        }
        // The layer's own rc pointer refers to this same record, so it is freed once, here, after
        // the layer that points to it has been destructed.
        QelH264EncFree_(e->allocator, e->rc[k], 1);
    }
}

void TakeMeSettings(QelH264EncSLyrData* l, const QelH264EncTLyrCfg& t)
{
    // Flattens one temporal layer's motion settings into the layer record. The caller passes
    // temporal layer 0, so the settings of higher temporal layers are not read here.
    const QelBasicMeCfg& b = t.meCfg.basic;
    l->meMethod = b.method;
    l->meAccuracy = b.accuracyMode;
    l->searchRangeX = b.searchRangeX;
    l->searchRangeY = b.searchRangeY;
    l->nonSqrBlkMode = b.nonSqrBlkMode;
    l->earlyExit = b.earlyExit;
    l->earlySkip = b.earlySkip;
    l->searchBg = b.searchBackground;
    l->coeffZero = b.coeffZeroing;
    l->me8x8 = t.meCfg.me8x8;
    l->me4x4 = t.meCfg.me4x4;
    l->hmeSparseX = t.meCfg.hme.sparseX;
    l->hmeSparseY = t.meCfg.hme.sparseY;
    l->hmeRangeX = t.meCfg.hme.srX;
    l->hmeRangeY = t.meCfg.hme.srY;
    l->hmeNumLyrs = t.meCfg.hme.hmeNumLyrs;
    l->iSkipMode = t.iSkipMode;
    l->iCodingMode = t.iCodingMode;
}

// Parameter sets of layer k; the writers' status.
QelH264Status MakeParamSets(QelH264Encoder* e, uint32_t k, uint32_t s, uint32_t q)
{
    QelH264EncSLyrData* l = e->sqLyrData[k];
    const QelH264EncSLyrCfg& sc = e->sLyrCfg[s];
    const bool cabac = sc.qLyrCfg[q].ecMode == 1;
    // The profile follows the configured transform selection, while the PPS flag further down
    // follows transform8x8Mode, which also depends on layer size. A 352x288 base layer with the
    // transform selected thus announces profile 100 but leaves the flag off, which that profile
    // permits.
    const uint8_t profile = k > 0 ? 83 : sc.transformSelection != 0 ? 100 : cabac ? 77 : 66;
    const uint32_t refs = QelConvertTLayerModeToNumRefFrames(l->tMode) + (e->cfg.allRef ? 2 : 0);
    QelH264Sps* sps = &e->sps[k];
    QelInitSps(sps, profile, uint8_t(k), cabac, l->width, l->height, l->mbWidth, l->mbHeight,
               uint8_t(refs), double(e->fps));
    if (l->tMode < 2)
        sps->gaps_in_frame_num_value_allowed_flag = false;
    // Comparing the two values, not testing for 1, also keeps 0:0 and 2:2 out of the VUI, as
    // neither says more than square samples would.
    if (e->cfg.sarWidth != e->cfg.sarHeight)
    {
        sps->vui_parameters_present_flag = true;
        sps->vui.aspect_ratio_info_present_flag = true;
        sps->vui.aspect_ratio_idc = 255; // Extended_SAR
        sps->vui.sar_width = e->cfg.sarWidth;
        sps->vui.sar_height = e->cfg.sarHeight;
    }
    e->spsIdx[k] = k;
    const uint8_t ec = cabac ? 1 : 0;
    const bool top = k + 1 == e->numSQLyrs;
    // In this mode a layer owns two consecutive ids: 2k without constrained intra prediction and
    // 2k + 1 with it, except that the top layer has it in neither. Layer 1 of 3 gets ids 2 and 3.
    // In the other modes the id is simply k, and mode 0 turns the constraint on.
    if (e->cfg.decLoopMode == 1)
    {
        QelInitPps(&e->pps[2 * k], uint8_t(2 * k), uint8_t(k), ec, l->initQp, 0);
        QelInitPps(&e->pps[2 * k + 1], uint8_t(2 * k + 1), uint8_t(k), ec, l->initQp, top ? 0 : 1);
        e->lastPpsId[k] = 2 * k + 1;
    }
    else
    {
        QelInitPps(&e->pps[k], uint8_t(k), uint8_t(k), ec, l->initQp,
                   e->cfg.decLoopMode == 0 ? 1 : 0);
        e->lastPpsId[k] = k;
    }
    // Fixed for the life of the layers: a receiver that kept the first sets
    // reads every later slice with them.
    for (uint32_t id = e->cfg.decLoopMode == 1 ? 2 * k : k; id <= e->lastPpsId[k]; ++id)
        e->pps[id].transform_8x8_mode_flag = l->transform8x8Mode != 0;
    // These point into storage owned by the encoder, not the layer. The PPS array comes from
    // ConstructGen, so it must be built before the layers and freed after them. The layer uses its
    // last PPS, the constrained one where a pair differs.
    l->sps = sps;
    l->pps = &e->pps[e->lastPpsId[k]];
    l->constrainedIntraPred = l->pps->constrained_intra_pred_flag;
    return QEL_H264_STATUS_Success;
}

QelH264Status BuildParamSetNals(QelH264Encoder* e, uint32_t k)
{
    // A failure here leaves the buffers built so far in place; the caller's clean-up releases them
    // through DestructLayers.
    if (QelDataBufferConstruct(&e->spsNal[k], 1024, e->allocator) == nullptr)
        return QEL_H264_STATUS_MemoryAllocationError;
    for (QelDataBuffer& b : e->ppsNal[k])
        if (QelDataBufferConstruct(&b, 1024, e->allocator) == nullptr)
            return QEL_H264_STATUS_MemoryAllocationError;
    QelH264Status status = QelH264EncoderGetSeqParamSet(e, k, &e->spsNal[k]);
    if (status != QEL_H264_STATUS_Success)
        return status;
    status = QelH264EncoderGetPicParamSets(e, k, e->ppsNal[k], &e->numPps[k]);
    if (status != QEL_H264_STATUS_Success)
        return status;
    QEL_ASSERT(e->numPps[k] <= QEL_H264_MAX_PPS_PER_SLYR);
    // One more than the PPS count, for the SPS that goes with them.
    e->numParamSetNals[k] = e->numPps[k] + 1;
    return QEL_H264_STATUS_Success;
}

// ---- threads --------------------------------------------------------------------------------

void DestructThreads(QelH264Encoder* e)
{
    // Needs the layers, the grid width and numThreads as they were at allocation: the slice lists
    // hang off the layer records, and the sizes are computed again here. It must therefore run
    // before the layers are destructed or the grid changes.
    const uint32_t top = e->cfg.widthInMbs;
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        if (e->sqLyrData[k] != nullptr)
            QelH264EncFree_(e->allocator, e->sqLyrData[k]->sliceList, e->numThreads);
    // Visits all slots, not just numThreads, since the ones never used hold null pointers from the
    // zeroed encoder.
    for (uint32_t t = 0; t < QEL_H264_ENC_MAX_THREADS; ++t)
    {
        QelH264EncFree_(e->allocator, e->threadData[t].rowBuffer, 16u * top + 96);
        QelH264EncFree_(e->allocator, e->threadData[t].scratch, QEL_H264_ENC_IMAGE_SCRATCH);
    }
    if (e->threadPool != nullptr)
    {
        QelThreadPoolDestruct(e->threadPool);
        QelH264EncFree_(e->allocator, e->threadPool, 1);
    }
    e->threadsConstructed = 0;
}

// Dyadic layers: the top layer's macroblock grid halves evenly down to the
// base layer. Sets the stream's grid and every layer's size; 13 when a
// layer above the base is not dyadic.
QelH264Status LayoutSizes(QelH264Encoder* e)
{
    uint32_t dyadic = 0;
    for (uint32_t s = 1; s < e->numSLyrs; ++s)
    {
        if (e->sLyrCfg[s].sMode != 1)
            return QEL_H264_STATUS_InvalidSize;
        ++dyadic;
    }
    // Rounds the grid up to a multiple of 2 to the number of halvings. With three layers the mask
    // is 3, so 1280x720 goes from 80x45 to 80x48 macroblocks, and the lower layers get exactly
    // 40x24 and 20x12.
    const uint32_t mask = (1u << dyadic) - 1;
    e->cfg.widthInMbs = uint16_t(((e->cfg.width + 15) / 16 + mask) & ~mask);
    e->cfg.heightInMbs = uint16_t(((e->cfg.height + 15) / 16 + mask) & ~mask);
    uint32_t w = e->cfg.width, h = e->cfg.height;
    for (int32_t s = int32_t(e->numSLyrs) - 1; s >= 0; --s)
    {
        // Visible sizes are halved separately from the grid and rounded down to even values, which
        // 4:2:0 chroma needs. A width of 1366 gives 1366, then 683 cut to 682, then 341 cut to
        // 340.
        if (s + 1 < int32_t(e->numSLyrs))
        {
            w /= 2;
            h /= 2;
        }
        w &= ~1u;
        h &= ~1u;
        e->sLyrCfg[s].width = w;
        e->sLyrCfg[s].height = h;
    }
    return QEL_H264_STATUS_Success;
}

} // namespace

// ---- module ---------------------------------------------------------------------------------

bool QelH264EncoderInitialize()
{
    return QelInitTableInitializeEx(g_encoderInitTable, kEntries, &g_encoderInitCount);
}

void QelH264EncoderUninitialize()
{
    QelInitTableUninitializeEx(g_encoderInitTable, kEntries, &g_encoderInitCount);
}

bool QelH264EncoderInit()
{
    Register(&QelLogH264S0RateControl, "QelH264S0RateControl",
             "Rate control related log for the enhancement layer (spatial- or SNR-wise) of the "
             "lowest temporal layer");
    Register(&QelLogH264EncoderSts, "QelH264EncoderSts",
             "Background detection, general rate control, and graceful degradation related log");
    Register(&QelLogH264EncoderSettings, "QelH264EncoderSettings", "Encoder settings related log");
    Register(&QelLogH264EncoderAppSharing, "QelH264EncoderAppSharing",
             "App sharing encoder related log");
    return true;
}

// ---- construction steps -----------------------------------------------------------------------

uint32_t QelH264EncTransform8x8Mode_(const QelH264Encoder* e, uint32_t s, uint32_t numMbs)
{
    // Only the top spatial layer may use the 8x8 transform, and only from 900 macroblocks up:
    // 640x480 has 1200 and qualifies, 352x288 has 396 and does not.
    return s + 1 == e->numSLyrs && numMbs >= kMinTransform8x8Mbs ? e->sLyrCfg[s].transformSelection
                                                                 : 0;
}

QelH264Status QelH264EncoderConstructSQLyrs_(QelH264Encoder* e)
{
    const uint32_t numSLyrs = e->numSLyrs;
    uint32_t k = 0;
    QelH264Status status = QEL_H264_STATUS_Success;
    // Map the flat layer index k back to its spatial and quality index, because the later loops
    // run over k alone.
    uint32_t layerS[QEL_H264_ENC_MAX_SQLYRS], layerQ[QEL_H264_ENC_MAX_SQLYRS];
    for (uint32_t s = 0; s < numSLyrs; ++s)
        for (uint32_t q = 0; q < QLyrs(e->sLyrCfg[s]); ++q, ++k)
        {
            layerS[k] = s;
            layerQ[k] = q;
            if (!QelH264EncAllocZeroed_(e->allocator, e->sqLyrData[k], 1) ||
                !QelH264EncAllocZeroed_(e->allocator, e->rc[k], 1))
            {
                DestructLayers(e, k + 1);
                return QEL_H264_STATUS_MemoryAllocationError;
            }
            QelH264EncSLyrData* l = e->sqLyrData[k];
            l->hmeBuilt = 0;
            l->sMode = q == 0 ? int32_t(e->sLyrCfg[s].sMode) : 0;
            l->tMode = e->sLyrCfg[s].tMode;
            e->tl0PeriodFactor[k] = 1;
        }
    // Set only after each record is allocated, since fail below releases this many layers. The
    // degradation record keeps its own copy, which has to match.
    e->numSQLyrs = k;
    e->gd->numSQLyrs = k;
    for (k = 0; k < e->numSQLyrs; ++k)
    {
        e->sqLyrData[k]->lowerLyr = k > 0 ? e->sqLyrData[k - 1] : nullptr;
        e->sqLyrData[k]->upperLyr = k + 1 < e->numSQLyrs ? e->sqLyrData[k + 1] : nullptr;
    }
    e->bkgBlockCount = e->sadSum = e->maxBlockValue = 0;
    // Drawn once, before the loop, so all layers start from the same idr_pic_id. The mask keeps a
    // drawn value within 0..8191.
    const uint16_t idrPicId =
        e->cfg.idrPicId1BitPrec ? uint16_t(1) : uint16_t(FirstIdrPicIdBits() & 0x1FFF);
    // Frees every layer, including those the descending loop has not reached. As sqLyrsConstructed
    // is still 0 at that point, a later QelH264EncoderDestructSQLyrs_ does nothing and the layers
    // are not released twice.
    const auto fail = [&](QelH264Status st)
    {
        DestructLayers(e, e->numSQLyrs);
        return st;
    };
    // Runs from the top down because each layer takes half the grid of the one above it: 68 rows
    // become 34, then 17.
    for (int32_t kk = int32_t(e->numSQLyrs) - 1; kk >= 0; --kk)
    {
        k = uint32_t(kk);
        const uint32_t s = layerS[k], q = layerQ[k];
        const QelH264EncSLyrCfg& sc = e->sLyrCfg[s];
        QelH264EncSLyrData* l = e->sqLyrData[k];
        l->idrPicId = l->effectiveIdrPicId = idrPicId;
        l->frameNum = 0;
        l->frameCounter = 0;
        l->fps = e->fps;
        l->interLayerDeblockIdc = k > 0 && l->sMode != 0 ? 2 : 1;
        l->interLayerAlphaOffset = l->interLayerBetaOffset = 0;
        if (k + 1 < e->numSQLyrs)
        {
            QelH264EncSLyrData* up = l->upperLyr;
            if (up->tMode != l->tMode)
                return fail(QEL_H264_STATUS_TemporalModeMismatch);
            // Halving the grid is only right for a 2:1 step. A quality layer above the first of
            // its spatial layer carries sMode 0, so it also ends here with InvalidSize.
            if (up->sMode != 1)
                return fail(QEL_H264_STATUS_InvalidSize);
            // The lower layer sets this on the upper one, as it is the upper layer that predicts
            // from upsampled pixels.
            up->intraUpsampleFn = QelResampleIntraPixels1To2_;
            l->mbWidth = uint16_t(up->mbWidth / 2);
            l->mbHeight = uint16_t(up->mbHeight / 2);
        }
        else
        {
            l->mbWidth = e->cfg.widthInMbs;
            l->mbHeight = e->cfg.heightInMbs;
        }
        l->width = sc.width;
        l->height = sc.height;
        l->numMbs = uint32_t(l->mbWidth) * l->mbHeight;
        l->nominalRate = QelGetNominalBitrate(l->width, l->height, e->fps, 1);
        l->maxRate = QelGetMaxBitrate(l->width, l->height, e->fps, 1);
        if (l->numMbs > kMaxLayerMbs)
            return fail(QEL_H264_STATUS_InvalidSize);
        const QelRateController& rcCfg = sc.qLyrCfg[q].rateController;
        // The QP and the transform mode must be set before MakeParamSets, which writes both into
        // the picture parameter sets.
        l->initQp = l->initQpCopy = uint8_t(rcCfg.qpInit);
        l->rcMethod = rcCfg.method;
        l->transform8x8Mode = QelH264EncTransform8x8Mode_(e, s, l->numMbs);
        MakeParamSets(e, k, s, q);
        TakeMeSettings(l, sc.tLyrCfg[0]);
        // Needs the SPS that MakeParamSets has just filled. A log2_max_frame_num_minus4 of 4 gives
        // 1 << 8, or 256 frame numbers.
        const uint32_t maxFrameNum = 1u << (l->sps->log2_max_frame_num_minus4 + 4);
        if (QelH264EncSLyrDataConstruct(l, maxFrameNum, &e->alignedAllocator) == nullptr)
            return fail(QEL_H264_STATUS_MemoryAllocationError);
        l->dependencyId = uint8_t(s);
        l->qualityId = uint8_t(q);
        if (l->upperLyr != nullptr)
            l->upperLyr->dsInput = nullptr;
        l->rc = e->rc[k];
        if (QelRCConstruct(l->rc, l, int32_t(k), int32_t(e->numSQLyrs)) == nullptr)
            return fail(QEL_H264_STATUS_MemoryAllocationError);
        // Hierarchical search data is built for the base layer only, and only for motion method 2.
        // hmeBuilt records that it exists.
        if (k == 0 && l->meMethod == 2)
        {
            if (!QelH264EncSLyrDataHmeConstruct(l))
                return fail(QEL_H264_STATUS_MemoryAllocationError);
            l->hmeBuilt = 1;
        }
    }
    // A second pass, now from the bottom up: it reads the finished size, ids and input of the
    // lower layer, which the first pass had not yet filled in when it handled the upper one.
    const uint32_t topWidth = 16u * e->cfg.widthInMbs;
    for (k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        const QelH264EncSLyrData* low = l->lowerLyr;
        bool ok = true;
        // Only a layer as wide as the padded grid shares the encoder's input image. At 1920 wide
        // the two agree; at 1366 the grid is 1376 wide, so even the top layer gets an image of its
        // own.
        if (l->width == topWidth)
        {
            l->inputMode = 0;
            l->input = e->inputImage;
        }
        else if (low != nullptr && low->width == l->width && low->height == l->height)
        {
            l->inputMode = 3;
            l->input = low->input;
        }
        else
            ok = QelH264EncSLyrDataOwnInputImageConstruct(l);
        if (ok && k > 0)
        {
            // Packs the reference layer as dependency id times 16 plus quality id: a layer above
            // spatial layer 1 refers to 16.
            l->refDqId = uint8_t(16 * low->dependencyId + low->qualityId);
            QelResamplingInfoInit(&l->resamplingInfo, l->sps->level_idc, 16u * l->mbWidth,
                                  16u * l->mbHeight, 16u * low->mbWidth, 16u * low->mbHeight, 0, 0,
                                  0, 0);
        }
        if (ok && k == 0)
            ok = QelH264EncSLyrDataDsInputImageConstruct(l);
        if (!ok)
            return fail(QEL_H264_STATUS_MemoryAllocationError);
        status = BuildParamSetNals(e, k);
        if (status != QEL_H264_STATUS_Success)
            return fail(status);
    }
    // The period passes through the setter with the base layer's size, and the result is stored in
    // both places. On a rebuild the previous period is what goes in.
    e->iMbWalkRefreshPeriod =
        QelH264EncSLyrDataSetIMbRefreshPeriod_(e->sqLyrData[0]->numMbs, e->iMbWalkRefreshPeriod);
    e->sqLyrData[0]->iMbRefreshPeriod = e->iMbWalkRefreshPeriod;
    e->cfgChanged = 1;
    e->sqLyrsConstructed = 1;
    return QEL_H264_STATUS_Success;
}

void QelH264EncoderDestructSQLyrs_(QelH264Encoder* e)
{
    if (!e->sqLyrsConstructed)
        return;
    DestructLayers(e, e->numSQLyrs);
    e->sqLyrsConstructed = 0;
}

QelH264Status QelH264EncoderConstructMaxThreads_(QelH264Encoder* e)
{
    if (e->cfg.maxThreads > QEL_H264_ENC_MAX_THREADS)
        return QEL_H264_STATUS_InvalidValue;
    const QelH264EncSLyrData* base = e->sqLyrData[0];
    // Zero configured threads means one, and there are never more threads than macroblock rows in
    // the base layer, so each slice holds at least one row.
    uint32_t n = e->cfg.maxThreads == 0 ? 1 : e->cfg.maxThreads;
    while (n > base->mbHeight && n > 1)
        --n;
    // Band height in chroma rows: even, and every thread keeps some rows.
    const uint32_t c = 8u * base->mbHeight;
    uint32_t b = 0;
    for (;;)
    {
        // Rounding up to even can leave the last thread nothing, and then one thread is dropped.
        // With 15 macroblock rows c is 120: 13 threads give 9, raised to 10, and twelve bands
        // already use up all 120 rows. With 12 threads b is 10 and the last band keeps 10 rows.
        b = c / n;
        b += b & 1;
        if (n > 1 && b * (n - 1) >= c)
        {
            --n;
            continue;
        }
        break;
    }
    // The band heights below are doubled for each layer, which holds only when every layer is
    // twice the size of the one beneath.
    for (uint32_t k = 1; k < e->numSQLyrs; ++k)
        if (e->sqLyrData[k]->sMode != 1)
            return QEL_H264_STATUS_InvalidSize;
    // Final from here on: the slice lists are allocated with this count and DestructThreads frees
    // them with it.
    e->numThreads = n;
    e->threadsConstructed = 1; // the clean-up frees whatever is set
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        QelH264EncSLyrData* l = e->sqLyrData[k];
        if (!QelH264EncAllocZeroed_(e->allocator, l->sliceList, n))
            return QEL_H264_STATUS_MemoryAllocationError;
        // Slices are whole macroblock rows and the last takes the remainder. For 20x17 macroblocks
        // and 4 threads, slices start at 0, 80, 160 and 240, and the last runs to 339, five rows
        // instead of four.
        const uint32_t rowsPerSlice = l->mbHeight / n;
        for (uint32_t t = 0; t < n; ++t)
        {
            QelH264EncSlice* slice = &l->sliceList[t];
            slice->firstMbInRegion = t * l->mbWidth * rowsPerSlice;
            slice->lastMbInRegion =
                t + 1 < n ? (t + 1) * l->mbWidth * rowsPerSlice - 1 : l->numMbs - 1;
            QelMESetFuncPointers(&slice->me, l->meMethod);
        }
    }
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    const uint32_t topMbWidth = e->cfg.widthInMbs;
    for (uint32_t t = 0; t < n; ++t)
    {
        QelH264EncThreadData* td = &e->threadData[t];
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            // Unlike the slices, these shares need not end at a row boundary: 340 macroblocks over
            // 4 threads give 0-84, 85-169 and so on, with any remainder in the last share.
            const uint32_t share = l->numMbs / n;
            td->bandStartMb[k] = t * share;
            td->bandEndMb[k] = t + 1 < n ? (t + 1) * share - 1 : l->numMbs - 1;
            // With 17 base rows and 3 threads b is 46: the base bands have 46, 46 and 44 chroma
            // rows, and layer 1 has 92, 92 and 88.
            td->bandHeight[k] = b << k;
            const uint32_t chromaRows = 8u * l->mbHeight;
            td->bandRows[k] = t + 1 < n ? b << k : chromaRows - t * (b << k);
        }
        const uint32_t baseRows = 16u * base->mbHeight;
        td->hmeBandHeight[0] = b;
        // Exact because b is even, so the bands of the two search levels cover matching areas. In
        // the same example this level has 23, 23 and 22 rows.
        td->hmeBandHeight[1] = b / 2;
        td->hmeBandRows[0] = t + 1 < n ? b : baseRows / 2 - t * b;
        td->hmeBandRows[1] = t + 1 < n ? b / 2 : baseRows / 4 - t * (b / 2);
        // The threads take the base layer's slices in reverse order.
        td->hmeStartMb = base->sliceList[n - 1 - t].firstMbInRegion;
        td->hmeEndMb = base->sliceList[n - 1 - t].lastMbInRegion;
        td->priority = priority;
        td->index = t;
        td->encoder = e;
        td->hasAbove = t != 0;
        td->hasBelow = t + 1 != n;
        // Sized from the top layer's width, so one set of buffers per thread is wide enough for
        // the lower layers too.
        if (!QelH264EncAllocZeroed_(e->allocator, td->rowBuffer, 16u * topMbWidth + 96) ||
            !QelH264EncAllocZeroed_(e->allocator, td->scratch, QEL_H264_ENC_IMAGE_SCRATCH))
            return QEL_H264_STATUS_MemoryAllocationError;
    }
    // With a single thread no pool is made and threadPool stays null.
    if (n >= 2)
    {
        const int32_t poolPriority = e->cfg.synthetic ? QelThreadGetPriorityMin() : priority;
        if (!QelH264EncAllocZeroed_(e->allocator, e->threadPool, 1))
            return QEL_H264_STATUS_MemoryAllocationError;
        if (QelThreadPoolConstruct(e->threadPool, "Codec thread", poolPriority, 0, n, kPoolQueue,
                                   e->allocator) == nullptr)
        {
            // Freed here because DestructThreads would otherwise destruct a pool that was never
            // constructed.
            QelH264EncFree_(e->allocator, e->threadPool, 1);
            return QEL_H264_STATUS_MemoryAllocationError;
        }
    }
    return QEL_H264_STATUS_Success;
}

QelH264Status QelH264EncoderSetGdHighestSpatialLevel_(QelH264Encoder* encoder, uint32_t sqLyr,
                                                      uint32_t level)
{
    if (level > 2 || sqLyr >= encoder->numSQLyrs)
        return QEL_H264_STATUS_InvalidValue;
    QelGdSetHighestSpatialLevel_(encoder->gd, sqLyr, level);
    return QEL_H264_STATUS_Success;
}

void QelH264EncoderSelectInvTrans4x4_(QelH264Encoder* encoder, bool noErr)
{
    // The choice lives in each slice's function table, so this has to run after the slice lists
    // exist and again whenever they are rebuilt. The stored flag lets QelH264EncoderBuildLayers_
    // repeat it.
    for (uint32_t k = 0; k < encoder->numSQLyrs; ++k)
        for (uint32_t t = 0; t < encoder->numThreads; ++t)
            QelSliceSetInvTrans4x4Fn(&encoder->sqLyrData[k]->sliceList[t].core, !noErr);
    encoder->invTrans4x4NoErr = noErr ? 1 : 0;
}

QelH264Encoder* QelH264EncoderUseInvTrans4x4WithNoErr(QelH264Encoder* encoder)
{
    QelH264EncoderSelectInvTrans4x4_(encoder, true);
    return encoder;
}

// ---- construction and destruction -----------------------------------------------------------

QelH264Encoder* QelH264EncoderConstruct(QelH264Encoder* encoder, const QelH264EncCfg* encCfg,
                                        const QelH264EncSLyrCfg* const* sLyrCfgs,
                                        QelAllocator* allocator)
{
    if (encoder == nullptr)
        return nullptr;
    // The clean-up code depends on this: flags that read 0 and pointers that read null mark what
    // has not been built. Storage holding a live encoder must be destructed first, or its
    // resources are lost.
    memset(static_cast<void*>(encoder), 0, sizeof *encoder);
    QelH264Encoder* e = encoder;
    e->constructionStatus = QEL_H264_STATUS_MemoryAllocationError;
    if (!QelH264EncoderSyncConstruct_(e))
        return nullptr;
    QelMutexLock(&e->mutex);
    e->constructionStatus = QEL_H264_STATUS_Success;
    bool aligned = false, cfgCopied = false, gdBuilt = false;
    uint32_t layersCopied = 0;
    // Common exit for failures after the mutex is taken. The local flags cover steps that have no
    // flag in the encoder. The mutex is unlocked before the synchronisation objects go, and the
    // caller keeps ownership of the encoder's memory.
    const auto failWith = [&](int32_t status) -> QelH264Encoder*
    {
        if (status >= 0)
            e->constructionStatus = status;
        // Reverse order: threads, layers, GD and AFR, frame buffers,
        // configuration copies, aligned allocator.
        if (e->threadsConstructed)
        {
            DestructThreads(e);
            QelH264EncoderDestructSQLyrs_(e);
        }
        if (gdBuilt)
            DestructGdAfr(e);
        DestructGen(e);
        for (uint32_t s = 0; s < layersCopied; ++s)
            QelH264EncSLyrCfgDestruct(&e->sLyrCfg[s]);
        if (cfgCopied)
            QelH264EncCfgDestruct(&e->cfg);
        if (aligned)
            QelAlignedAllocatorDestruct(&e->alignedAllocator);
        e->genConstructed = e->sqLyrsConstructed = e->threadsConstructed = 0;
        QelMutexUnlock(&e->mutex);
        QelH264EncoderSyncDestruct_(e);
        return nullptr;
    };
    if (QelAlignedAllocatorConstruct(&e->alignedAllocator, 16, allocator) == nullptr)
        return failWith(-1);
    aligned = true;
    e->allocator = QelAlignedAllocatorGetBase(&e->alignedAllocator);
    if (encCfg == nullptr || QelH264EncCfgConstructCopy(&e->cfg, encCfg) == nullptr)
        return failWith(-1);
    cfgCopied = true;
    // The list ends at the first null entry or at the maximum layer count, whichever comes first,
    // so a full list needs no terminator.
    for (uint32_t s = 0; sLyrCfgs != nullptr && s < QEL_H264_ENC_MAX_SLYRS && sLyrCfgs[s]; ++s)
    {
        if (sLyrCfgs[s]->numQLyrs > QEL_H264_ENC_MAX_QLYRS)
            return failWith(QEL_H264_STATUS_InvalidQualityLayer);
        e->sqLyrRate[s][0] = e->sqLyrRate[s][1] = 200;
        if (QelH264EncSLyrCfgConstructCopy(&e->sLyrCfg[s], sLyrCfgs[s]) == nullptr)
            return failWith(-1);
        // Counted only after a successful copy, so failWith never destructs a configuration that
        // was not made.
        layersCopied = s + 1;
    }
    e->numSLyrs = layersCopied;
    if (e->numSLyrs == 0)
        return failWith(QEL_H264_STATUS_MemoryAllocationError);
    e->rate = 600;
    e->iMbWalkRefreshPeriod = 0;
    e->iMbWalkRefresh = 0;
    // Must precede ConstructGen, which sizes its buffers from the grid computed here.
    const QelH264Status sizes = LayoutSizes(e);
    if (sizes != QEL_H264_STATUS_Success)
        return failWith(sizes);
    e->fps = e->fpsSetting = 30;
    e->rateSetting = e->rate;
    e->numThreads = e->cfg.maxThreads;
    memset(e->sps, 0, sizeof e->sps);
    if (!ConstructGen(e))
        return failWith(QEL_H264_STATUS_MemoryAllocationError);
    e->bkgRefreshActive = 0;
    e->frameBufSel[0] = e->frameBufSel[1] = 0;
    e->packetOverheadCb = nullptr;
    for (auto& row : e->packetOverhead)
        for (uint32_t& v : row)
            v = 416;
    if (!ConstructGdAfr(e))
        return failWith(QEL_H264_STATUS_MemoryAllocationError);
    gdBuilt = true;
    QelH264Status status = QelH264EncoderConstructSQLyrs_(e);
    if (status != QEL_H264_STATUS_Success)
        return failWith(status);
    status = QelH264EncoderConstructMaxThreads_(e);
    if (status != QEL_H264_STATUS_Success)
    {
        // The thread step can return before it raises its own flag. Raising it here makes failWith
        // release the layers too, since it frees threads and layers under this one flag.
        e->threadsConstructed = 1;
        return failWith(status);
    }
    QelH264EncoderUseInvTrans4x4WithNoErr(e);
    if (QelH264SvcScalabilityInfoSeiConstruct(&e->scalabilityInfoSei, kSeiLayers, allocator) ==
        nullptr)
    {
        e->threadsConstructed = 1;
        return failWith(QEL_H264_STATUS_MemoryAllocationError);
    }
    e->forceIdr = 1;
    e->resetTl0FrameIdxOnIdr = 1;
    // The index is valid because at least one layer exists by now, so the returned status needs no
    // check.
    QelH264EncoderSetGdHighestSpatialLevel_(e, e->numSQLyrs - 1, 0);
    e->constructionStatus = QEL_H264_STATUS_Success;
    QelMutexUnlock(&e->mutex);
    return e;
}

void QelH264EncoderDestruct(QelH264Encoder* encoder)
{
    if (encoder == nullptr)
        return;
    QelH264Encoder* e = encoder;
    // Waits for a call that still holds the mutex. No new call may start on this encoder, because
    // the mutex itself is destroyed at the end.
    QelMutexLock(&e->mutex);
    if (e->threadsConstructed)
        DestructThreads(e);
    QelH264EncoderDestructSQLyrs_(e);
    DestructGen(e);
    QelH264SvcScalabilityInfoSeiDestruct(&e->scalabilityInfoSei);
    DestructGdAfr(e);
    e->packetOverheadCb = nullptr;
    for (uint32_t s = 0; s < e->numSLyrs; ++s)
        QelH264EncSLyrCfgDestruct(&e->sLyrCfg[s]);
    QelH264EncCfgDestruct(&e->cfg);
    // Comes after the layers and pictures, whose buffers were allocated through it.
    QelAlignedAllocatorDestruct(&e->alignedAllocator);
    QelMutexUnlock(&e->mutex);
    QelH264EncoderSyncDestruct_(e);
}

QelH264Status QelH264EncoderRegisterGdCallback(QelH264Encoder* encoder,
                                               QelH264EncGdCallback callback, void* userData)
{
    // The encode call reads the callback under the mutex.
    QelMutexLock(&encoder->mutex);
    encoder->gd->gdCallback = callback;
    encoder->gd->gdUserData = userData;
    QelMutexUnlock(&encoder->mutex);
    return QEL_H264_STATUS_Success;
}

// ---- rebuild ----------------------------------------------------------------------------------

void QelH264EncoderTearDownLayers_(QelH264Encoder* e)
{
    // Leaves the configuration, degradation records, scalability SEI and mutex alone, so the
    // encoder can be built again. The flags let it run on a partly built encoder. Neither this nor
    // the build function takes the mutex.
    if (e->threadsConstructed)
        DestructThreads(e);
    QelH264EncoderDestructSQLyrs_(e);
    DestructGen(e);
}

QelH264Status QelH264EncoderBuildLayers_(QelH264Encoder* e)
{
    // The old layers must be torn down before this call, because it overwrites the grid and thread
    // count that their release depends on.
    QelH264Status status = LayoutSizes(e);
    if (status != QEL_H264_STATUS_Success)
        return status;
    e->numThreads = e->cfg.maxThreads;
    // A failure here needs no teardown, as ConstructGen cleans up after itself and nothing else
    // has been built yet.
    if (!ConstructGen(e))
        return QEL_H264_STATUS_MemoryAllocationError;
    e->bkgRefreshActive = 0;
    e->frameBufSel[0] = e->frameBufSel[1] = 0;
    status = QelH264EncoderConstructSQLyrs_(e);
    if (status == QEL_H264_STATUS_Success)
    {
        status = QelH264EncoderConstructMaxThreads_(e);
        e->threadsConstructed = 1; // whatever the step built is released below
    }
    if (status != QEL_H264_STATUS_Success)
    {
        // If the layer step failed it has already freed its layers, so this then releases just the
        // frame buffers.
        QelH264EncoderTearDownLayers_(e);
        return status;
    }
    // The new slice lists start without the earlier choice, so the stored one is applied again.
    QelH264EncoderSelectInvTrans4x4_(e, e->invTrans4x4NoErr != 0);
    return QEL_H264_STATUS_Success;
}

void QelH264EncoderSeedIdrPicIdForTesting(uint64_t seed)
{
    std::lock_guard<std::mutex> lock(g_idrSeedMutex);
    // Seeding again with the same value restarts the same sequence of ids.
    g_idrSeeded = true;
    g_idrSeedState = seed;
}

void QelH264EncoderUseRandomIdrPicId()
{
    std::lock_guard<std::mutex> lock(g_idrSeedMutex);
    // Encoders constructed or rebuilt after this draw from the random source again; ids already
    // given out do not change.
    g_idrSeeded = false;
}
