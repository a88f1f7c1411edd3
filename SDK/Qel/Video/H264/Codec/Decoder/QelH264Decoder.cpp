// The decoder object: module initialisation, configuration and image
// information records, construction and destruction, layer records and the
// small operations around them.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <emmintrin.h>

#include "QelH264DecFrameInterpolation.h"
#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"
#include "QelH264DecoderTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

// Invalid until QelH264DecoderInit registers the category; every log call in this file goes
// through it.
QelLogCategory g_qelH264DecoderLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

// The decoder's own entry stands last, so the log and the OS layer come up before
// QelH264DecoderInit registers a category and asks for processor features. It has no counterpart
// for shutdown because it acquires nothing that must be given back here.
const QelInitTableEntry g_decoderInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelLogInitialize, QelLogUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVideoCommonInitialize, QelVideoCommonUninitialize},
    {QelH264CodecCommonInitialize, QelH264CodecCommonUninitialize},
    {QelH264DecoderInit, nullptr},
};
constexpr size_t kEntries = sizeof(g_decoderInitTable) / sizeof(g_decoderInitTable[0]);
// Shared by the initialise and uninitialise calls, which both receive its address, so the two must
// always be given the same counter and table.
int g_decoderInitCount = 0;

QelAllocator* Mem(QelH264Decoder* d)
{
    return QelAlignedAllocatorGetBase(&d->alignedAllocator);
}

// Returns zeroed memory or null. The memset stands in for construction, so callers rely on zero
// being a valid empty state of T, as with null pointers and cleared flags.
template <typename T> T* AllocZeroed(QelAllocator* a, size_t count)
{
    auto* p = static_cast<T*>(QelAllocatorAllocate(a, sizeof(T) * count));
    if (p != nullptr)
        memset(static_cast<void*>(p), 0, sizeof(T) * count);
    return p;
}

// Takes the pointer by reference and nulls it, so releasing twice does nothing. The count must be
// the one used for the allocation, because the byte size is passed back to the allocator.
template <typename T> void Free(QelAllocator* a, T*& p, size_t count)
{
    if (p != nullptr)
        QelAllocatorDeallocate(a, p, sizeof(T) * count);
    p = nullptr;
}

// Table E-1 of H.264: sample aspect ratios of aspect_ratio_idc 1..16.
const uint16_t kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                              {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                              {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

} // namespace

// ---- module ------------------------------------------------------------------

bool QelH264DecoderInitialize()
{
    return QelInitTableInitializeEx(g_decoderInitTable, kEntries, &g_decoderInitCount);
}

void QelH264DecoderUninitialize()
{
    QelInitTableUninitializeEx(g_decoderInitTable, kEntries, &g_decoderInitCount);
}

bool QelH264DecoderInit()
{
    // The number may survive from an earlier run of the log module and by now name nothing or
    // another category. Comparing the registered name catches that, and a category that is still
    // good is not registered twice.
    const char* known = QelLogCategoryGetName(g_qelH264DecoderLog);
    if (g_qelH264DecoderLog == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
        strcmp(known, "QelH264Decoder") != 0)
        g_qelH264DecoderLog = QelLogRegisterCategory("QelH264Decoder", "Decoder related log");
    QelH264DecoderKernelsInit_();
    return true;
}

uint8_t QelH264DecoderGetAvcProfileIdc()
{
    // Profile 66 is Baseline; together with constraint flags 0, 1 and 2 set below it announces a
    // stream that also keeps to the limits of those constraint sets.
    return 66;
}
uint8_t QelH264DecoderGetAvcConstraintSet0Flag()
{
    return 1;
}
uint8_t QelH264DecoderGetAvcConstraintSet1Flag()
{
    return 1;
}
uint8_t QelH264DecoderGetAvcConstraintSet2Flag()
{
    return 1;
}
uint8_t QelH264DecoderGetAvcConstraintSet3Flag()
{
    return 0;
}
uint8_t QelH264DecoderGetSvcProfileIdc()
{
    // Profile 83 is Scalable Baseline, the profile of the layers above the AVC base layer.
    return 83;
}
uint8_t QelH264DecoderGetSvcConstraintSet0Flag()
{
    return 1;
}
uint8_t QelH264DecoderGetSvcConstraintSet1Flag()
{
    return 0;
}
uint8_t QelH264DecoderGetSvcConstraintSet2Flag()
{
    return 0;
}
uint8_t QelH264DecoderGetSvcConstraintSet3Flag()
{
    return 0;
}
uint8_t QelH264DecoderGetLevelIdc()
{
    // The level is written as ten times its number, so 50 is level 5.0.
    return 50;
}
uint32_t QelH264DecoderGetCodecVersion()
{
    return 3;
}

// ---- configuration -----------------------------------------------------------------

QelH264DecCfg* QelH264DecCfgConstruct(QelH264DecCfg* cfg)
{
    // A null record is reported and handed back as null, so the result tells the caller whether
    // the defaults were written.
    if (cfg == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return nullptr;
    }
    *cfg = QelH264DecCfg{1, 6, 1, 0, 0, 1};
    return cfg;
}

QelH264DecCfg* QelH264DecCfgConstructCopy(QelH264DecCfg* cfg, const QelH264DecCfg* other)
{
    return QelH264DecCfgAssign(cfg, other);
}

QelH264DecCfg* QelH264DecCfgAssign(QelH264DecCfg* cfg, const QelH264DecCfg* other)
{
    if (cfg == nullptr || other == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return nullptr;
    }
    *cfg = *other;
    return cfg;
}

void QelH264DecCfgDestruct(QelH264DecCfg*) {}

// Generates one null-checked getter per field. Inside the macro __func__ expands to the name of
// the generated function, so the log names the getter that was called. A null record reads as 0,
// which cannot be told from a stored 0.
#define QEL_DEC_CFG_GET(name, type, field)                                                         \
    type QelH264DecCfgGet##name(const QelH264DecCfg* cfg)                                          \
    {                                                                                              \
        if (cfg == nullptr)                                                                        \
        {                                                                                          \
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);                   \
            return 0;                                                                              \
        }                                                                                          \
        return cfg->field;                                                                         \
    }
QEL_DEC_CFG_GET(MaxThreads, uint32_t, maxThreads)
QEL_DEC_CFG_GET(MaxSLyrs, uint32_t, maxSLyrs)
QEL_DEC_CFG_GET(DecLoopMode, uint32_t, decLoopMode)
QEL_DEC_CFG_GET(AnnexB, uint8_t, annexB)
QEL_DEC_CFG_GET(InterpolationType, uint32_t, interpolationType)
QEL_DEC_CFG_GET(MaxDRFrames, uint32_t, maxDRFrames)
#undef QEL_DEC_CFG_GET

static bool CfgValid(const QelH264DecCfg* cfg, const char* function)
{
    // The caller passes its own __func__, since using it here would log the name of this helper
    // instead of the setter's.
    if (cfg == nullptr)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", function);
    return cfg != nullptr;
}

void QelH264DecCfgSetMaxThreads(QelH264DecCfg* cfg, uint32_t n)
{
    if (!CfgValid(cfg, __func__))
        return;
    // Too large a number is logged and the old value kept, not clamped. Zero passes here and is
    // refused later by QelH264DecoderConstruct, which wants at least one thread.
    if (n > QEL_H264_DEC_MAX_THREADS)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Unsupported number of threads %u", n);
    else
        cfg->maxThreads = n;
}

void QelH264DecCfgSetMaxSLyrs(QelH264DecCfg* cfg, uint32_t n)
{
    if (!CfgValid(cfg, __func__))
        return;
    // As with threads, an excessive count leaves the field unchanged and a count of 0 is caught
    // only at decoder construction.
    if (n > QEL_H264_DEC_MAX_SLYRS)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Unsupported number of DQ layers %u", n);
    else
        cfg->maxSLyrs = n;
}

void QelH264DecCfgSetDecLoopMode(QelH264DecCfg* cfg, uint32_t mode)
{
    if (CfgValid(cfg, __func__))
        cfg->decLoopMode = mode;
}

void QelH264DecCfgSetAnnexB(QelH264DecCfg* cfg, uint8_t annexB)
{
    if (CfgValid(cfg, __func__))
        cfg->annexB = annexB;
}

void QelH264DecCfgSetInterpolationType(QelH264DecCfg* cfg, uint32_t type)
{
    if (CfgValid(cfg, __func__))
        cfg->interpolationType = type;
}

void QelH264DecCfgSetMaxDRFrames(QelH264DecCfg* cfg, uint32_t n)
{
    if (!CfgValid(cfg, __func__))
        return;
    // Unlike the thread and layer setters this one clamps, so a large request ends at the maximum
    // instead of leaving the former value in place.
    if (n > QEL_H264_DEC_MAX_DR_FRAMES)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "Number of maximum DR Frames too large; setting to the maximum possible "
                      "value!");
        n = QEL_H264_DEC_MAX_DR_FRAMES;
    }
    cfg->maxDRFrames = n;
}

// ---- image information -------------------------------------------------------------------

QelH264DecodedImageInfo* QelH264DecodedImageInfoConstruct(QelH264DecodedImageInfo* info,
                                                          uint32_t timestamp, uint8_t interpolated,
                                                          uint8_t concealed, uint8_t display)
{
    if (info == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return nullptr;
    }
    info->timestamp = timestamp;
    info->interpolated = interpolated;
    info->concealed = concealed;
    info->display = display;
    // Quantisers in 8-bit H.264 run from 0 to 51, so 255 cannot be mistaken for a real one and
    // marks a layer whose value has not been set.
    memset(info->qp, 255, sizeof info->qp);
    return info;
}

QelH264DecodedImageInfo* QelH264DecodedImageInfoConstructDefault(QelH264DecodedImageInfo* info)
{
    return QelH264DecodedImageInfoConstruct(info, 0, 0, 0, 1);
}

QelH264DecodedImageInfo* QelH264DecodedImageInfoConstructCopy(QelH264DecodedImageInfo* info,
                                                              const QelH264DecodedImageInfo* other)
{
    return QelH264DecodedImageInfoAssign(info, other);
}

QelH264DecodedImageInfo* QelH264DecodedImageInfoAssign(QelH264DecodedImageInfo* info,
                                                       const QelH264DecodedImageInfo* other)
{
    if (info == nullptr || other == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return nullptr;
    }
    *info = *other;
    return info;
}

void QelH264DecodedImageInfoDestruct(QelH264DecodedImageInfo* info)
{
    // The record owns no memory, so destruction only puts the defaults back and the record can be
    // used again straight away.
    if (info != nullptr)
        QelH264DecodedImageInfoConstructDefault(info);
}

// Generates a setter and a getter for each plain field. A null record makes the setter return a
// general error, while the getter can only return 0. The qp array needs a layer check and so has
// its own pair of functions below.
#define QEL_DEC_INFO_FIELD(name, type, field)                                                      \
    QelH264Status QelH264DecodedImageInfoSet##name(QelH264DecodedImageInfo* info, type value)      \
    {                                                                                              \
        if (info == nullptr)                                                                       \
        {                                                                                          \
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);                   \
            return QEL_H264_STATUS_GeneralError;                                                   \
        }                                                                                          \
        info->field = value;                                                                       \
        return QEL_H264_STATUS_Success;                                                            \
    }                                                                                              \
    type QelH264DecodedImageInfoGet##name(const QelH264DecodedImageInfo* info)                     \
    {                                                                                              \
        if (info == nullptr)                                                                       \
        {                                                                                          \
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);                   \
            return 0;                                                                              \
        }                                                                                          \
        return info->field;                                                                        \
    }
QEL_DEC_INFO_FIELD(Timestamp, uint32_t, timestamp)
QEL_DEC_INFO_FIELD(Interpolated, uint8_t, interpolated)
QEL_DEC_INFO_FIELD(Concealed, uint8_t, concealed)
QEL_DEC_INFO_FIELD(Display, uint8_t, display)
#undef QEL_DEC_INFO_FIELD

QelH264Status QelH264DecodedImageInfoSetQp(QelH264DecodedImageInfo* info, uint32_t layer,
                                           uint8_t qp)
{
    if (info == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return QEL_H264_STATUS_GeneralError;
    }
    // The bound is the size of the array, not the number of layers a particular decoder was
    // configured for.
    if (layer >= QEL_H264_DEC_MAX_SLYRS)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Invalid dependency/quality layer");
        return QEL_H264_STATUS_InvalidSpatialQualityLayer;
    }
    info->qp[layer] = qp;
    return QEL_H264_STATUS_Success;
}

uint8_t QelH264DecodedImageInfoGetQp(const QelH264DecodedImageInfo* info, uint32_t layer)
{
    if (info == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder", __func__);
        return 255;
    }
    // A layer out of range reads as 255, the same answer as for a layer whose quantiser was never
    // set.
    return layer < QEL_H264_DEC_MAX_SLYRS ? info->qp[layer] : 255;
}

// ---- layer records -------------------------------------------------------------------

namespace
{

// The residue pictures and the inter-layer picture a layer with an upper
// layer needs.
bool BuildUpperPictures(QelH264DecSLyrData* layer)
{
    QelAllocator* a = QelAlignedAllocatorGetBase(layer->allocator);
    const uint32_t w = layer->widthMb16, h = layer->heightMb16;
    // Each picture is built only if it is not there yet, so the function can be called again after
    // a partial failure or when a layer regains its upper layer. Those already built stay with the
    // record until it is destructed.
    if (layer->resPic == nullptr)
    {
        layer->resPic = AllocZeroed<QelImage>(a, 1);
        if (layer->resPic == nullptr ||
            QelImageConstructResidue(layer->resPic, w, h, 0, layer->allocator) == nullptr)
            return Free(a, layer->resPic, 1), false;
    }
    if (layer->resPic2 == nullptr)
    {
        layer->resPic2 = AllocZeroed<QelImage>(a, 1);
        if (layer->resPic2 == nullptr ||
            QelImageConstructResidue(layer->resPic2, w, h, 0, layer->allocator) == nullptr)
            return Free(a, layer->resPic2, 1), false;
    }
    if (layer->ilPic == nullptr)
    {
        layer->ilPic = AllocZeroed<QelImage>(a, 1);
        if (layer->ilPic == nullptr ||
            QelImageConstruct(layer->ilPic, w, h, 0, 1, layer->allocator) == nullptr)
            return Free(a, layer->ilPic, 1), false;
    }
    return true;
}

void FreePicture(QelAllocator* a, QelImage*& image)
{
    if (image != nullptr)
        QelImageDestruct(image);
    Free(a, image, 1);
}

// Releases with the counts in the record, so numMbs and heightInMbs must still be those of the
// allocation. This is why a record is destructed before new sizes are written into it. Arrays that
// were never built are null and are skipped.
void FreeOwnArrays(QelH264DecSLyrData* layer)
{
    QelAllocator* a = QelAlignedAllocatorGetBase(layer->allocator);
    Free(a, layer->mbs, layer->numMbs);
    Free(a, layer->mbAvail, layer->numMbs);
    Free(a, layer->mbAvailWork, layer->numMbs);
    Free(a, layer->mbSliceMap, layer->numMbs);
    Free(a, layer->rowMbsDone, layer->heightInMbs);
    Free(a, layer->rowRecords, layer->heightInMbs);
    Free(a, layer->rowOwner, layer->heightInMbs);
}

// Pictures, macroblock records and availability bytes of a layer: the part
// every copy has of its own.
bool BuildOwnArrays(QelH264DecSLyrData* layer)
{
    QelAllocator* a = QelAlignedAllocatorGetBase(layer->allocator);
    layer->arraysPending = 0;
    // Only a layer with another above it gets the residue and inter-layer pictures; the top layer
    // saves that memory until QelH264DecoderSetNumSLyrsToDecode puts a layer over it.
    if (layer->upper != nullptr && !BuildUpperPictures(layer))
        return false;
    layer->mbs = AllocZeroed<QelMb>(a, layer->numMbs);
    layer->mbAvail = AllocZeroed<uint8_t>(a, layer->numMbs);
    layer->mbAvailWork = AllocZeroed<uint8_t>(a, layer->numMbs);
    layer->mbSliceMap = AllocZeroed<uint8_t>(a, layer->numMbs);
    layer->rowMbsDone = AllocZeroed<uint16_t>(a, layer->heightInMbs);
    layer->rowRecords = AllocZeroed<uint8_t>(a, layer->heightInMbs);
    layer->rowOwner = AllocZeroed<uint8_t>(a, layer->heightInMbs);
    // All allocations are attempted first and tested together. Releasing the lot leaves null
    // pointers behind, so a later attempt cannot leak what this one obtained.
    if (layer->mbs == nullptr || layer->mbAvail == nullptr || layer->mbAvailWork == nullptr ||
        layer->mbSliceMap == nullptr || layer->rowMbsDone == nullptr ||
        layer->rowRecords == nullptr || layer->rowOwner == nullptr)
    {
        FreeOwnArrays(layer);
        return false;
    }
    // The records start cleared.
    memset(layer->rowRecords, 2, layer->heightInMbs);
    layer->clearReconRows = 0;
    QelNeighborsSet16x16Blk_(layer->widthInMbs, layer->heightInMbs, layer->mbAvail);
    // The offsets are set for rows 64 samples longer than the luma width and 32 longer than the
    // chroma width. For a width of 640 that means 704 and 352, so a change to the padding of the
    // reconstructed pictures must be made here too.
    QelOffsetsReconSet16x16Blk_(layer->widthMb16, layer->heightMb16, layer->mbs,
                                layer->widthMb16 + 64, layer->widthMb16 / 2 + 32);
    return true;
}

void SetSizes(QelH264DecSLyrData* layer, const QelH264Sps* sps)
{
    // The parameter set stores sizes less one: 79 and 44 give 80 by 45 macroblocks, or 1280 by 720
    // samples. A map unit is counted as one macroblock row.
    layer->widthInMbs = static_cast<uint16_t>(sps->pic_width_in_mbs_minus1 + 1);
    layer->heightInMbs = static_cast<uint16_t>(sps->pic_height_in_map_units_minus1 + 1);
    layer->widthMb16 = layer->widthInMbs * 16u;
    layer->heightMb16 = layer->heightInMbs * 16u;
    // The cast comes before the multiplication because two 16-bit values would otherwise be
    // multiplied as signed int, which large sizes can overflow.
    layer->numMbs = uint32_t(layer->widthInMbs) * layer->heightInMbs;
    // A count equal to numMbs means that no picture is under way, which is what
    // QelH264DecoderFrameReset tests before it drops an upper layer's picture.
    layer->mbsDecoded = layer->numMbs;
}

} // namespace

QelH264DecSLyrData* QelH264DecSLyrDataConstruct(QelH264DecSLyrData* layer,
                                                QelAlignedAllocator* allocator)
{
    // The caller sets sps, quality_id and the layer links beforehand, as sizes, the frame list and
    // the upper pictures all depend on them.
    if (layer == nullptr || layer->sps == nullptr)
        return nullptr;
    // A width other than 0 marks a record in use. It has to be released now, while its old
    // allocator and old sizes are still in place.
    if (layer->width != 0)
        QelH264DecSLyrDataDestruct(layer);
    layer->allocator = allocator;
    QelAllocator* a = QelAlignedAllocatorGetBase(allocator);
    const QelH264Sps* sps = layer->sps;
    SetSizes(layer, sps);
    // Same size until the slice set-up finds a spatial step: the record may
    // have held a spatial layer before.
    layer->sMode = 0;
    layer->qualityRole = layer->quality_id > 0;
    // Set before the tables are allocated, so that the failure path below releases whichever of
    // them were obtained.
    layer->ownsTables = 1;
    layer->updatePrevRefFrameNum = 1;
    bool ok = BuildOwnArrays(layer);
    // A quality layer refines a picture of the same size and shares the frame list of the layer
    // below, which must therefore be constructed first. Without such a list the construction
    // fails. Ownership stays with the lower layer, so only that one destroys the list.
    if (ok && layer->quality_id > 0)
    {
        layer->frameList = layer->lower != nullptr ? layer->lower->frameList : nullptr;
        ok = layer->frameList != nullptr;
    }
    else if (ok)
    {
        layer->frameList = AllocZeroed<QelFrameList>(a, 1);
        ok = layer->frameList != nullptr;
        if (ok)
        {
            layer->ownsFrameList = 1;
            layer->frameList->tMode = 0;
            // Frame numbers wrap at this power of two: a stored 0 gives 16 and the largest legal
            // value, 12, gives 65536.
            layer->frameList->maxFrameNum = 1u << (sps->log2_max_frame_num_minus4 + 4);
            if (QelFrameListConstructDec(layer->frameList, sps->num_ref_frames, layer->widthMb16,
                                         layer->heightMb16, allocator) == nullptr)
            {
                Free(a, layer->frameList, 1);
                layer->frameList = nullptr;
                // A list whose construction failed must not be destructed later, so both the
                // pointer and the ownership flag are cleared before the common failure path runs.
                layer->ownsFrameList = 0;
                ok = false;
            }
        }
    }
    if (ok)
    {
        layer->mvMinX = AllocZeroed<int16_t>(a, layer->widthInMbs);
        layer->mvMaxX = AllocZeroed<int16_t>(a, layer->widthInMbs);
        layer->mvMinY = AllocZeroed<int16_t>(a, layer->heightInMbs);
        layer->mvMaxY = AllocZeroed<int16_t>(a, layer->heightInMbs);
        ok = layer->mvMinX != nullptr && layer->mvMaxX != nullptr && layer->mvMinY != nullptr &&
             layer->mvMaxY != nullptr;
    }
    if (!ok)
    {
        layer->width = 1; // let Destruct release what was built
        QelH264DecSLyrDataDestruct(layer);
        return nullptr;
    }
    QelMvInitConstraints_(layer->widthMb16, layer->heightMb16, layer->mvMinX, layer->mvMaxX,
                          layer->mvMinY, layer->mvMaxY);
    // The width is written last because other code reads a nonzero value as a usable record.
    layer->width = layer->widthMb16;
    layer->height = layer->heightMb16;
    return layer;
}

QelH264DecSLyrData* QelH264DecSLyrDataConstructCopy(QelH264DecSLyrData* dst,
                                                    const QelH264DecSLyrData* src)
{
    if (dst == nullptr || src == nullptr)
        return nullptr;
    // The destination is emptied first; otherwise its own frame list and tables would be lost when
    // the shared pointers are written over them.
    if (dst->width != 0)
        QelH264DecSLyrDataDestruct(dst);
    if (dst->allocator == nullptr)
        dst->allocator = src->allocator;
    // Copies eleven consecutive bytes starting at nal_ref_idc. The members in that stretch must
    // stay adjacent and in order, and a member added among them changes the count.
    memcpy(&dst->nal_ref_idc, &src->nal_ref_idc, 11);
    dst->sps = src->sps;
    dst->pps = src->pps;
    dst->sMode = src->sMode;
    dst->resampleIntraFn = src->resampleIntraFn;
    dst->widthInMbs = src->widthInMbs;
    dst->heightInMbs = src->heightInMbs;
    dst->widthMb16 = src->widthMb16;
    dst->heightMb16 = src->heightMb16;
    dst->numMbs = src->numMbs;
    dst->mbsDecoded = src->mbsDecoded;
    memcpy(dst->pictureCrop, src->pictureCrop, sizeof dst->pictureCrop);
    dst->pictureCropSet = src->pictureCropSet;
    // The copy borrows the frame list and motion vector tables without owning them. It must not be
    // used after the record that owns them has been destructed, and its own destruction only drops
    // these pointers.
    dst->ownsTables = 0;
    dst->ownsFrameList = 0;
    dst->qualityRole = src->qualityRole;
    dst->updatePrevRefFrameNum = 1;
    // Built on first use: a decoder keeps a list of records per delayed
    // access unit besides its main one, and a stream fills one of them.
    dst->arraysPending = 1;
    dst->frameList = src->frameList;
    dst->mvMinX = src->mvMinX;
    dst->mvMaxX = src->mvMaxX;
    dst->mvMinY = src->mvMinY;
    dst->mvMaxY = src->mvMaxY;
    // The record now counts as constructed although its arrays may be missing, so code that is
    // about to use them has to call QelH264DecSLyrDataBuildArrays_ first. The layer links are not
    // copied, as each list has its own.
    dst->width = src->width;
    dst->height = src->height;
    return dst;
}

// Builds the postponed arrays of the given layer and of those linked below and above it, since
// decoding one layer reads the others. A failure does not stop the walk; the remaining records are
// still tried and the result is false.
bool QelH264DecSLyrDataBuildArrays_(QelH264DecSLyrData* layer)
{
    bool built = true;
    auto build = [&built](QelH264DecSLyrData* r)
    {
        // A width of 0 means that the record has no sizes yet, so there is nothing to allocate for
        // it.
        if (r->arraysPending && r->width != 0 && !BuildOwnArrays(r))
        {
            r->arraysPending = 1; // tried again at the next use
            built = false;
        }
    };
    for (QelH264DecSLyrData* r = layer; r != nullptr; r = r->lower)
        build(r);
    for (QelH264DecSLyrData* r = layer->upper; r != nullptr; r = r->upper)
        build(r);
    return built;
}

void QelH264DecSLyrDataDestruct(QelH264DecSLyrData* layer)
{
    // The allocator is set when a list is built, so a record without one never held anything.
    // After the first call the owned pointers are null, which makes a second call harmless.
    if (layer == nullptr || layer->allocator == nullptr)
        return;
    QelAllocator* a = QelAlignedAllocatorGetBase(layer->allocator);
    FreePicture(a, layer->resPic);
    FreePicture(a, layer->resPic2);
    FreePicture(a, layer->ilPic);
    FreeOwnArrays(layer);
    layer->arraysPending = 0;
    // The flags separate the record that built the shared parts from its copies. Dropping these
    // tests would free the same frame list or tables once per copy.
    if (layer->ownsFrameList && layer->frameList != nullptr)
    {
        QelFrameListDestruct(layer->frameList);
        Free(a, layer->frameList, 1);
    }
    if (layer->ownsTables)
    {
        Free(a, layer->mvMinX, layer->widthInMbs);
        Free(a, layer->mvMaxX, layer->widthInMbs);
        Free(a, layer->mvMinY, layer->heightInMbs);
        Free(a, layer->mvMaxY, layer->heightInMbs);
    }
    layer->frameList = nullptr;
    layer->ownsFrameList = 0;
    layer->mvMinX = layer->mvMaxX = layer->mvMinY = layer->mvMaxY = nullptr;
    // These two pictures are not released here; the record merely points at them.
    layer->recon = layer->ilIntraPic = nullptr;
    layer->width = layer->height = 0;
}

// ---- construction ----------------------------------------------------------------------

namespace
{

// How far construction got; teardown undoes the stages reached, newest first.
enum Stage : int
{
    kMutex = 1,
    kAllocator,
    kRecords, // slice 0, layer records, DQ table and SEI records
    kPool,
    kSemaphore,
    kSkipSlice,
};

QelH264DecSLyrData** RowOf(QelH264Decoder* d, uint32_t row)
{
    return d->sqLyrDataRListBuff[row];
}

void FreeList(QelH264Decoder* d, QelH264DecSLyrData** list)
{
    // Copies first: a record built from the SPS owns what the copies share.
    for (uint32_t k = 0; k < d->maxSLyrs; ++k)
    {
        // A list that could only be partly allocated ends in null entries, since the decoder was
        // zeroed at the start of construction.
        if (list[k] == nullptr)
            continue;
        QelH264DecSLyrDataDestruct(list[k]);
        Free(Mem(d), list[k], 1);
    }
}

void Teardown(QelH264Decoder* d, int stage)
{
    // The allocator inside the decoder exists only from kAllocator on, so it must not be asked for
    // at an earlier stage.
    QelAllocator* a = stage >= kAllocator ? Mem(d) : nullptr;
    if (stage >= kSkipSlice && d->skipSlice != nullptr)
    {
        QelSliceDestruct(d->skipSlice);
        Free(a, d->skipSlice, 1);
        QelMutexDestruct(&d->skipMutex);
    }
    if (stage >= kSemaphore)
        QelSemaphoreDestruct_(&d->semThread);
    if (stage >= kPool)
        QelThreadPoolDestruct(&d->threadPool);
    // This stage covers many objects and may be reached half built. Slices, layer records and the
    // interpolation object are therefore tested for null one by one, while maxDRFrames is already
    // set when the stage can first be reported.
    if (stage >= kRecords)
    {
        if (d->fi != nullptr)
        {
            auto* fi = static_cast<QelH264DecFrameInterpolation*>(d->fi);
            QelH264DecFrameInterpolationDestruct_(fi);
            Free(a, fi, 1);
        }
        QelH264SvcScalabilityInfoSeiDestruct(&d->scalabilityInfoSei);
        QelH264SvcDqTableDestruct(&d->dqTable);
        // The rows of delayed records go before the main list, so that borrowers of a frame list
        // or table are gone before its owner.
        for (uint32_t r = 0; r < d->maxDRFrames; ++r)
            FreeList(d, RowOf(d, r));
        FreeList(d, d->sqLyrDataList);
        for (QelSlice*& slice : d->slices)
        {
            if (slice == nullptr)
                continue;
            QelSliceDestruct(slice);
            Free(a, slice, 1);
        }
        QelH264DecodedImageInfoConstructDefault(&d->di);
    }
    // Everything above returned its memory through this allocator, so it can only go after all of
    // it.
    if (stage >= kAllocator)
        QelAlignedAllocatorDestruct(&d->alignedAllocator);
    if (stage >= kMutex)
    {
        // The caller must hold the mutex whenever it passes kMutex or later. It is unlocked here
        // because a locked mutex must not be destroyed, and the condition tied to it goes first.
        QelMutexUnlock(&d->mutex);
        QelConditionDestruct_(&d->slicesDone);
        QelMutexDestruct(&d->mutex);
    }
}

QelH264Decoder* Fail(QelH264Decoder* d, int stage, const char* text)
{
    if (text != nullptr)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", text);
    Teardown(d, stage);
    return nullptr;
}

QelSlice* NewSlice(QelH264Decoder* d)
{
    auto* slice = static_cast<QelSlice*>(QelAllocatorAllocate(Mem(d), sizeof(QelSlice)));
    if (slice == nullptr)
        return nullptr;
    if (QelSliceConstruct(slice, Mem(d)) == nullptr)
    {
        QelSliceDestruct(slice);
        QelAllocatorDeallocate(Mem(d), slice, sizeof(QelSlice));
        return nullptr;
    }
    return slice;
}

// Allocates one record per layer and then links them. On failure the records already made stay in
// the list for Teardown to release, and no links have been written.
bool BuildList(QelH264Decoder* d, QelH264DecSLyrData** list)
{
    for (uint32_t k = 0; k < d->maxSLyrs; ++k)
    {
        list[k] = AllocZeroed<QelH264DecSLyrData>(Mem(d), 1);
        if (list[k] == nullptr)
            return false;
        list[k]->allocator = &d->alignedAllocator;
    }
    // A second pass is needed because upper points to a record that the first pass had not yet
    // allocated when it reached the one below.
    for (uint32_t k = 0; k < d->maxSLyrs; ++k)
    {
        list[k]->lower = k > 0 ? list[k - 1] : nullptr;
        list[k]->upper = k + 1 < d->maxSLyrs ? list[k + 1] : nullptr;
    }
    return true;
}

} // namespace

QelH264Decoder* QelH264DecoderConstruct(QelH264Decoder* d, const QelH264DecCfg* cfg,
                                        QelAllocator* allocator)
{
    if (d == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Decoder construct: invalid decoder pointer");
        return nullptr;
    }
    // Teardown and QelH264DecoderTakeSlice_ read null pointers as not built, so the whole object
    // must be cleared before anything can fail.
    memset(static_cast<void*>(d), 0, sizeof *d);
    if (QelMutexConstruct(&d->mutex) == nullptr)
        return Fail(d, 0, "Decoder construct: constructing decoder mutex");
    if (QelConditionConstruct_(&d->slicesDone, &d->mutex) == nullptr)
    {
        // The mutex is destroyed by hand here: stage kMutex would also unlock a mutex that is not
        // locked and destruct a condition that was not made.
        QelMutexDestruct(&d->mutex);
        return Fail(d, 0, "Decoder construct: constructing decoder condition");
    }
    QelMutexLock(&d->mutex);
    // These checks run with the mutex already locked, because Teardown at stage kMutex unlocks it.
    if (cfg == nullptr || cfg->maxThreads < 1 || cfg->maxThreads > QEL_H264_DEC_MAX_THREADS)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Decoder construct: invalid number of threads (%u)",
                      cfg != nullptr ? cfg->maxThreads : 0u);
        return Fail(d, kMutex, nullptr);
    }
    if (cfg->maxSLyrs < 1 || cfg->maxSLyrs > QEL_H264_DEC_MAX_SLYRS)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Decoder construct: invalid number of DQ layers (%u)",
                      cfg->maxSLyrs);
        return Fail(d, kMutex, nullptr);
    }
    // An IDR always opens a DR entry, so at least one row must exist.
    if (cfg->maxDRFrames < 1 || cfg->maxDRFrames > QEL_H264_DEC_MAX_DR_FRAMES)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Decoder construct: invalid number of DR frames (%u)",
                      cfg->maxDRFrames);
        return Fail(d, kMutex, nullptr);
    }
    d->maxThreads = cfg->maxThreads;
    d->maxSLyrs = cfg->maxSLyrs;
    // With a single layer the configured mode is ignored and 2 is used; the setting counts only
    // from two layers on.
    d->decLoopMode = cfg->maxSLyrs == 1 ? 2 : cfg->decLoopMode;
    d->annexB = cfg->annexB;
    d->interpolationType = cfg->interpolationType;
    d->maxDRFrames = cfg->maxDRFrames;
    d->numSLyrsToDecode = cfg->maxSLyrs;
    d->activeCodecVersion = 2;
    d->allocator = allocator;

    if (allocator == nullptr ||
        QelAlignedAllocatorConstruct(&d->alignedAllocator, 16, allocator) == nullptr)
        return Fail(d, kMutex, "Decoder construct: constructing aligned allocator");
    // Only the first slice is built up front; QelH264DecoderTakeSlice_ adds the others when they
    // are first needed. From here on failures report kRecords even though that stage is
    // incomplete, which Teardown allows for.
    d->slices[0] = NewSlice(d);
    if (d->slices[0] == nullptr)
        return Fail(d, kRecords, "Decoder construct: allocating memory");
    if (!BuildList(d, d->sqLyrDataList))
        return Fail(d, kRecords, "Decoder construct: allocating memory");
    d->drCount = 0;
    for (uint32_t r = 0; r < d->maxDRFrames; ++r)
        if (!BuildList(d, RowOf(d, r)))
            return Fail(d, kRecords, "Decoder construct: allocating memory");
    d->dqTableValid = 0;
    if (QelH264SvcDqTableConstruct(&d->dqTable) == nullptr)
        return Fail(d, kRecords, "Decoder construct: constructing DQ table");
    d->scalabilityInfoSei.allocator = Mem(d);
    // The current list is the main one at first. QelH264DecoderFrameReset and the geometry
    // functions go through this pointer and not through sqLyrDataList.
    d->sqLyrData = d->sqLyrDataList;
    QelH264DecodedImageInfoConstructDefault(&d->di);
    d->fi = nullptr;
    d->prefixNalSeen = 0;
    d->interpolatedOut = 0;

    // Midway between the lowest and highest priority the platform reports: a range of 1 to 99
    // gives 50.
    const int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    if (QelThreadPoolConstruct(&d->threadPool, "decoder thread", priority, 0, 2, 256, Mem(d)) ==
        nullptr)
    {
        QEL_LOG_ERROR(g_qelH264DecoderLog, "Error constructing Threadpool");
        return Fail(d, kRecords, "Decoder construct: constructing thread pool");
    }
    if (QelSemaphoreConstruct_(&d->semThread, 0) == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264DecoderLog, "Error constructing semThread");
        return Fail(d, kPool, "Decoder construct: constructing thread pool");
    }
    d->skipJob = QelH264DecSkipJob{d, nullptr, nullptr, 0, QEL_H264_STATUS_Success, 0};
    if (QelMutexConstruct(&d->skipMutex) == nullptr)
        return Fail(d, kSemaphore, "Decoder construct: constructing skipped-slice mutex");
    d->skipSlice = NewSlice(d);
    if (d->skipSlice == nullptr)
    {
        // Teardown destroys this mutex only together with an existing skipSlice, so on this path
        // it has to be done here.
        QelMutexDestruct(&d->skipMutex);
        return Fail(d, kSemaphore, "Decoder construct: allocating memory");
    }
    QelMutexUnlock(&d->mutex);
    return d;
}

void QelH264DecoderDestruct(QelH264Decoder* d)
{
    if (d == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Decoder destruct: invalid decoder pointer");
        return;
    }
    // Teardown unlocks the mutex before destroying it, so it must be locked first, just as it is
    // during construction.
    QelMutexLock(&d->mutex);
    Teardown(d, kSkipSlice);
}

// ---- operations --------------------------------------------------------------------------

uint32_t QelH264DecoderGetMaxSLyrs(const QelH264Decoder* d)
{
    return d != nullptr ? d->maxSLyrs : 0;
}

QelH264Status QelH264DecoderSetNumSLyrsToDecode(QelH264Decoder* d, uint32_t n, uint32_t mode)
{
    QelMutexLocker lock(&d->mutex);
    // At least one layer is always decoded, and the records made at construction set the upper
    // limit.
    if (n == 0 || n > d->maxSLyrs)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s (%u)",
                      QelH264StatusGetString(QEL_H264_STATUS_InvalidSpatialLayer), n);
        return QEL_H264_STATUS_InvalidSpatialLayer;
    }
    d->decLoopMode = mode;
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    uint32_t numLists = 0;
    // The main list and each delayed row hold records of their own, so a new layer count has to be
    // carried into all of them.
    lists[numLists++] = d->sqLyrDataList;
    for (uint32_t r = 0; r < d->maxDRFrames; ++r)
        lists[numLists++] = RowOf(d, r);
    // Records that gain an upper layer need the pictures of one; records not
    // built yet get them when they are built.
    for (uint32_t l = 0; l < numLists; ++l)
        for (uint32_t k = d->numSLyrsToDecode - 1; k + 1 < n; ++k)
        {
            QelH264DecSLyrData* layer = lists[l][k];
            if (layer->width != 0 && !layer->arraysPending && !BuildUpperPictures(layer))
                return QEL_H264_STATUS_MemoryAllocationError;
        }
    for (uint32_t l = 0; l < numLists; ++l)
        for (uint32_t k = 0; k < d->maxSLyrs; ++k)
            lists[l][k]->upper = k + 1 < n ? lists[l][k + 1] : nullptr;
    d->numSLyrsToDecode = n;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelH264DecoderSetInterpolationType(QelH264Decoder* d, uint32_t type)
{
    QelMutexLocker lock(&d->mutex);
    d->interpolationType = type;
    return QEL_H264_STATUS_Success;
}

uint32_t QelH264DecoderGetInterpolationType(QelH264Decoder* d)
{
    QelMutexLocker lock(&d->mutex);
    return d->interpolationType;
}

bool QelH264DecoderAnySliceBusy_(const QelH264Decoder* d)
{
    // An empty slot was never used and counts as free. Callers should hold the decoder's mutex, as
    // a slice can be taken or released at any moment otherwise.
    for (uint32_t i = 0; i < d->maxThreads; ++i)
        if (d->slices[i] != nullptr && !d->slices[i]->isFree)
            return true;
    return false;
}

static void DropPicture(QelH264DecSLyrData* layer)
{
    // Outstanding row clears are finished first, then the picture is made to look complete, so
    // that the next one does not find it under way.
    QelFinishRowClears_(layer);
    layer->mbsDecoded = layer->numMbs;
    layer->store_ref_base_pic_flag = 0;
    if (layer->recon != nullptr)
        QelImageReset(layer->recon);
}

QelH264Status QelH264DecoderFrameReset(QelH264Decoder* d)
{
    // The counts change under the lock, so they are read under it.
    QelMutexLocker lock(&d->mutex);
    const uint32_t k = d->drAu ? d->numSLyrsDecodedDr : d->numSLyrsDecoded;
    // A slice in progress is still writing to these pictures, so nothing is dropped until all
    // slices are free; the caller has to try again later.
    if (QelH264DecoderAnySliceBusy_(d))
        return QEL_H264_STATUS_DecoderThreadsBusy;
    QelH264DecSLyrData** list = d->sqLyrData;
    // The base layer is dropped whether or not its picture was complete, whereas the layers above
    // must pass the tests in the loop below.
    if (list[0]->width != 0)
        DropPicture(list[0]);
    // The upper bound is inclusive. With k = 2, layers 1 and 2 are examined, so a picture begun
    // just above the counted layers is reached too.
    for (uint32_t i = 1; i < d->maxSLyrs && i <= k; ++i)
    {
        QelH264DecSLyrData* layer = list[i];
        // An upper picture is dropped only when it is unfinished and carries the frame number of
        // the layer below. A different number means that it belongs to another access unit.
        if (layer->width != 0 && layer->mbsDecoded < layer->numMbs &&
            layer->frame_num == list[i - 1]->frame_num)
            DropPicture(layer);
    }
    if (d->drAuStarted)
        d->numSLyrsDecodedDr = 0;
    else
        d->numSLyrsDecoded = 0;
    d->outputDone = 0;
    return QEL_H264_STATUS_Success;
}

static const QelH264DecSLyrData* GeometryLayer(const QelH264Decoder* d, uint32_t layer)
{
    // Layers above the number being decoded are refused even though their records exist, as
    // nothing keeps them up to date.
    if (layer >= d->numSLyrsToDecode)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "DQ layer (%u) is greater than that is supported by the decoder (%u)", layer,
                      d->numSLyrsToDecode - 1);
        return nullptr;
    }
    return d->sqLyrData[layer];
}

uint32_t QelH264DecoderGetSLyrWidth(const QelH264Decoder* d, uint32_t layer)
{
    const QelH264DecSLyrData* l = GeometryLayer(d, layer);
    // The coded width in whole macroblocks, before cropping. A result of 0 means either a layer
    // out of range or a record that has not been constructed yet.
    return l != nullptr ? l->widthMb16 : 0;
}

uint32_t QelH264DecoderGetSLyrHeight(const QelH264Decoder* d, uint32_t layer)
{
    const QelH264DecSLyrData* l = GeometryLayer(d, layer);
    return l != nullptr ? l->heightMb16 : 0;
}

// Tells an invalid layer from one that has no parameter set yet, and writes the output only on
// success.
static QelH264Status LayerSps(const QelH264Decoder* d, uint32_t layer, const QelH264Sps** sps)
{
    const QelH264DecSLyrData* l = GeometryLayer(d, layer);
    if (l == nullptr)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    if (l->sps == nullptr)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "No SPS is available for the dependency layer (%u)",
                      layer);
        return QEL_H264_STATUS_SpsNotAssignedYet;
    }
    *sps = l->sps;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelH264DecoderGetSLyrCropOffsets(const QelH264Decoder* d, uint32_t layer,
                                               uint16_t* left, uint16_t* right, uint16_t* top,
                                               uint16_t* bottom)
{
    const QelH264Sps* sps = nullptr;
    const QelH264Status status = LayerSps(d, layer, &sps);
    if (status != QEL_H264_STATUS_Success)
        return status;
    // Once pictures exist, their cropping: the stored parameter set may have
    // been replaced since (by one never used, or not yet used) and the
    // output must be cut as it was made.
    const QelH264DecSLyrData* l = GeometryLayer(d, layer);
    const uint16_t crop[4] = {sps->frame_crop_left_offset, sps->frame_crop_right_offset,
                              sps->frame_crop_top_offset, sps->frame_crop_bottom_offset};
    // Cropping is stored in units of two luma samples for 4:2:0 frames, hence the doubling below.
    // A 1080-line picture is coded as 1088 lines, and a stored bottom offset of 4 becomes 8.
    const uint16_t* c = l->pictureCropSet ? l->pictureCrop : crop;
    *left = static_cast<uint16_t>(2 * c[0]);
    *right = static_cast<uint16_t>(2 * c[1]);
    *top = static_cast<uint16_t>(2 * c[2]);
    *bottom = static_cast<uint16_t>(2 * c[3]);
    return QEL_H264_STATUS_Success;
}

QelH264Status QelH264DecoderVuiGetSampleAspectRatio(const QelH264Decoder* d, uint32_t layer,
                                                    uint16_t* sarWidth, uint16_t* sarHeight)
{
    const QelH264Sps* sps = nullptr;
    const QelH264Status status = LayerSps(d, layer, &sps);
    if (status != QEL_H264_STATUS_Success)
        return status;
    *sarWidth = *sarHeight = 0;
    const uint8_t idc = sps->vui.aspect_ratio_idc;
    // Codes 1 to 16 index the table, so 14 gives 4:3, and 255 says that the stream carries the
    // ratio itself. Code 0 and the reserved ones leave 0:0, which callers should read as
    // unspecified; the call still succeeds.
    if (idc >= 1 && idc <= 16)
    {
        *sarWidth = kSar[idc][0];
        *sarHeight = kSar[idc][1];
    }
    else if (idc == 255)
    {
        *sarWidth = sps->vui.sar_width;
        *sarHeight = sps->vui.sar_height;
    }
    return QEL_H264_STATUS_Success;
}

static void SetInvTrans(QelH264Decoder* d, bool swapped)
{
    for (QelSlice* slice : d->slices)
        if (slice != nullptr)
            QelSliceSetInvTrans4x4Fn(slice, swapped);
    // The slice for skipped pictures lives outside the slices array, so it has to be switched
    // separately to use the same transform as the rest.
    if (d->skipSlice != nullptr)
        QelSliceSetInvTrans4x4Fn(d->skipSlice, swapped);
}

void QelH264DecoderUseInvTrans4x4WithErr(QelH264Decoder* d)
{
    SetInvTrans(d, true);
}

void QelH264DecoderUseInvTrans4x4WithNoErr(QelH264Decoder* d)
{
    SetInvTrans(d, false);
}

uint32_t QelH264DecoderGetActiveCodecVersion(const QelH264Decoder* d)
{
    return d->activeCodecVersion;
}

bool QelH264DecoderSetActiveCodecVersion(QelH264Decoder* d, uint32_t version)
{
    // Versions 0 to 3 are accepted, 3 being the one QelH264DecoderGetCodecVersion reports. A
    // refused version leaves the current one in force.
    if (version > 3)
        return false;
    d->activeCodecVersion = version;
    return true;
}

const QelH264SvcScalabilityInfoSei* QelH264DecoderGetScalabilityInfoSei(const QelH264Decoder* d)
{
    return &d->scalabilityInfoSei;
}

const QelH264SvcScalabilityInfoLyrsNotPresentSei*
QelH264DecoderGetLyrsNotPresentSei(const QelH264Decoder* d)
{
    return &d->lyrsNotPresentSei;
}

// Finds the lowest free slot, building its slice on first use, and marks it taken. Testing and
// clearing isFree are separate steps, so calls must be serialised by the decoder's mutex. Null
// means either that all maxThreads slices are busy or that memory ran out.
QelSlice* QelH264DecoderTakeSlice_(QelH264Decoder* d)
{
    for (uint32_t i = 0; i < d->maxThreads; ++i)
    {
        if (d->slices[i] == nullptr)
        {
            d->slices[i] = NewSlice(d);
            if (d->slices[i] == nullptr)
                return nullptr;
        }
        if (d->slices[i]->isFree)
        {
            d->slices[i]->isFree = 0;
            return d->slices[i];
        }
    }
    return nullptr;
}

bool QelH264DecoderHoldSliceForTesting(QelH264Decoder* d, uint32_t index, bool busy)
{
    QelMutexLocker lock(&d->mutex);
    if (index >= d->maxThreads)
        return false;
    // The slot may never have been used, so the slice is built here to have something to mark.
    if (d->slices[index] == nullptr)
        d->slices[index] = NewSlice(d);
    if (d->slices[index] == nullptr)
        return false;
    d->slices[index]->isFree = busy ? 0 : 1;
    return true;
}

void QelH264DecoderBackOff_(uint32_t round)
{
    // Seven rounds in eight spend 16 pause instructions on the core; every eighth gives the
    // processor to another thread, which matters when the lock holder is waiting for this very
    // core.
    if (round % 8 == 0)
        std::this_thread::yield();
    else
        for (int k = 0; k < 16; ++k)
            _mm_pause();
}

void QelH264DecoderLock_(QelH264Decoder* d)
{
    // Spinning longer than the longest usual hold (a picture's last rows
    // filtered and padded, and the picture stored, by the slice that ends
    // it) only burns the core: after that the caller sleeps.
    constexpr auto kSpin = std::chrono::microseconds(60);
    // The wrapper's inner handle is used directly for the non-blocking attempts. All paths,
    // including the blocking call at the end, take the same mutex.
    pthread_mutex_t* mutex = &d->mutex.mutex;
    if (pthread_mutex_trylock(mutex) == 0)
        return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    // Starts at 1 so that the first waits are short pauses; round 0 would yield at once.
    for (uint32_t round = 1;; ++round)
    {
        // The pause keeps a stream of attempts off the holder's cache line.
        QelH264DecoderBackOff_(round);
        if (pthread_mutex_trylock(mutex) == 0)
            return;
        // The time is checked after the attempt, so at least one more try is made however late the
        // thread resumes. The steady clock keeps changes of the system time from stretching the
        // wait.
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    QelMutexLock(&d->mutex);
}

namespace
{
std::atomic<uint32_t> g_maxMbsForTesting{0};
} // namespace

void QelH264DecoderSetMaxMbsForTesting(uint32_t maxMbs)
{
    g_maxMbsForTesting = maxMbs;
}

uint32_t QelH264DecoderMaxMbsForTesting_()
{
    const uint32_t cap = g_maxMbsForTesting.load();
    // Zero stands for no cap and is turned into the largest value, so callers can compare a
    // macroblock count with the result without a special case.
    return cap != 0 ? cap : UINT32_MAX;
}
