// Slice decoding and picture completion: the set-up of a slice under the
// decoder lock, its macroblock loop without the lock, the slice end that
// completes a layer picture, the post-processing that deblocks, pads and
// stores it, and the recovery that abandons a damaged picture.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "QelCabacDecInternal.h"
#include "QelDecodeMbInternal.h"
#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelDeblock.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelUpsample.h"

namespace
{

constexpr uint32_t kMaxMbsPerPicture = 400000;

// A macroblock's `decoded` once its slice has reconstructed it (1 from its
// claim until then): the samples of a fresh picture a slice claimed but did
// not write are cleared when the picture is left.
constexpr uint8_t kReconstructed = 2;

QelH264Status Refuse(QelH264Status status)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", QelH264StatusGetString(status));
    return status;
}

QelH264Status RefuseWith(QelH264Status status, const char* text)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: %s", QelH264StatusGetString(status), text);
    return status;
}

bool IsIdr(const QelH264DecSLyrData* layer)
{
    return layer->nal_unit_type == 5 || layer->idr_flag;
}

bool InProgress(const QelH264DecSLyrData* layer)
{
    return layer->mbsDecoded < layer->numMbs;
}

// Every layer list: the main one, then the DR rows.
uint32_t AllLists(QelH264Decoder* d, QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES])
{
    uint32_t n = 0;
    lists[n++] = d->sqLyrDataList;
    for (uint32_t r = 0; r < d->maxDRFrames; ++r)
        lists[n++] = d->sqLyrDataRListBuff[r];
    return n;
}

void EndPicturesAbove0(QelH264Decoder* d, QelH264DecSLyrData** list)
{
    for (uint32_t k = 1; k < d->maxSLyrs; ++k)
        list[k]->mbsDecoded = list[k]->numMbs;
}

// A new SPS rebuilt the record: every other list's record of this index
// becomes a copy of it.
QelH264Status CopyIntoOtherLists(QelH264Decoder* d, QelH264DecSLyrData* layer, uint32_t index)
{
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const uint32_t n = AllLists(d, lists);
    for (uint32_t l = 0; l < n; ++l)
    {
        QelH264DecSLyrData* other = lists[l][index];
        if (other == layer)
            continue;
        other->sps = layer->sps;
        if (QelH264DecSLyrDataConstructCopy(other, layer) == nullptr)
        {
            if (l == 0)
                QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: x->sqLyrDataList[%d]",
                              QelH264StatusGetString(QEL_H264_STATUS_MemoryAllocationError),
                              int(index));
            else
                QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: x->sqLyrDataRListBuff[%d][%d]",
                              QelH264StatusGetString(QEL_H264_STATUS_MemoryAllocationError),
                              int(l - 1), int(index));
            return QEL_H264_STATUS_MemoryAllocationError;
        }
    }
    return QEL_H264_STATUS_Success;
}

// A rebuilt record freed its store: records that shared it (the quality
// layers above, in every list) take their lower layer's again at their next
// IDR instead of keeping a dangling pointer.
void ForgetFrameList(QelH264Decoder* d, const QelH264DecSLyrData* layer, const QelFrameList* gone,
                     const QelImage* goneRecon)
{
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const uint32_t n = AllLists(d, lists);
    for (uint32_t l = 0; l < n; ++l)
        for (uint32_t k = 0; k < d->maxSLyrs; ++k)
        {
            QelH264DecSLyrData* r = lists[l][k];
            if (r == layer)
                continue;
            // Their pictures came from that store too.
            if (r->frameList == gone || (goneRecon != nullptr && r->recon == goneRecon))
            {
                r->recon = nullptr;
                r->ilIntraPic = nullptr;
            }
            if (r->frameList == gone)
                r->frameList = nullptr;
        }
}

// The stores the records of one index made themselves (one record owns a
// store, the others of that index share it), with the picture each owner
// last took from its store: rebuilding those records frees them.
struct OwnedStores
{
    QelFrameList* list[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const QelImage* recon[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    uint32_t count;
};

OwnedStores StoresOwnedAt(QelH264Decoder* d, uint32_t index)
{
    OwnedStores owned{};
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const uint32_t n = AllLists(d, lists);
    for (uint32_t l = 0; l < n; ++l)
    {
        const QelH264DecSLyrData* r = lists[l][index];
        if (r->ownsFrameList && r->frameList != nullptr)
        {
            owned.list[owned.count] = r->frameList;
            owned.recon[owned.count++] = r->recon;
        }
    }
    return owned;
}

// Before the stores of `owned` are freed, every other record drops them
// and the pictures taken from them.
void ForgetStores(QelH264Decoder* d, const QelH264DecSLyrData* layer, const OwnedStores& owned)
{
    for (uint32_t i = 0; i < owned.count; ++i)
        ForgetFrameList(d, layer, owned.list[i], owned.recon[i]);
}

// An IDR whose store holds fewer pictures than the SPS asks: a store of the
// right size replaces it in the record of this index of every list.
QelH264Status ReplaceStore(QelH264Decoder* d, QelH264DecSLyrData* layer, uint32_t index)
{
    QelFrameList* fresh = nullptr;
    if (layer->quality_id > 0)
    {
        if (layer->lower == nullptr || layer->lower->frameList == nullptr)
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog,
                          "Trying to process an MGS enhancement layer without its base layer");
            return QEL_H264_STATUS_GeneralError;
        }
        fresh = layer->lower->frameList;
    }
    else
    {
        QelAllocator* a = QelAlignedAllocatorGetBase(layer->allocator);
        fresh = static_cast<QelFrameList*>(QelAllocatorAllocate(a, sizeof(QelFrameList)));
        if (fresh == nullptr)
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: frame list",
                          QelH264StatusGetString(QEL_H264_STATUS_MemoryAllocationError));
            return QEL_H264_STATUS_MemoryAllocationError;
        }
        memset(static_cast<void*>(fresh), 0, sizeof *fresh);
        fresh->tMode = 0;
        fresh->maxFrameNum = 1u << (layer->sps->log2_max_frame_num_minus4 + 4);
        if (QelFrameListConstructDec(fresh, layer->sps->num_ref_frames, layer->widthMb16,
                                     layer->heightMb16, layer->allocator) == nullptr)
        {
            QelAllocatorDeallocate(a, fresh, sizeof *fresh);
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "Failed to construct frame list");
            return QEL_H264_STATUS_GeneralError;
        }
    }
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const uint32_t n = AllLists(d, lists);
    // Every record of this index takes the new store; only the stores they
    // made themselves are freed (a shared one belongs to the layer below).
    const OwnedStores owned = StoresOwnedAt(d, index);
    ForgetStores(d, layer, owned);
    for (uint32_t l = 0; l < n; ++l)
    {
        lists[l][index]->frameList = fresh;
        lists[l][index]->ownsFrameList = 0;
        lists[l][index]->qualityRole = layer->quality_id > 0;
    }
    layer->ownsFrameList = layer->quality_id == 0;
    for (uint32_t i = 0; i < owned.count; ++i)
    {
        if (owned.recon[i] != nullptr && layer->recon == owned.recon[i])
        {
            // The picture in progress lived in the freed store: this slice
            // starts the picture again in the new one.
            layer->recon = nullptr;
            layer->mbsDecoded = layer->numMbs;
        }
        QelFrameListDestruct(owned.list[i]);
        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(layer->allocator), owned.list[i],
                               sizeof *owned.list[i]);
    }
    layer->updatePrevRefFrameNum = 1;
    return QEL_H264_STATUS_Success;
}

// A slice is decoded only against parameter sets that were received and
// accepted: an entry never set or zeroed by a refusal would otherwise be
// taken for a 16x16 picture of default syntax.
QelH264Status CheckParameterSets(const QelH264Decoder* d, const QelH264DecSLyrData* layer,
                                 const QelSlice* slice)
{
    QelBitstream peek = slice->bs;
    uint32_t value = 0;
    QelGetUe32(&peek, &value); // first_mb_in_slice
    QelGetUe32(&peek, &value); // slice_type
    uint8_t ppsId = 0;
    QelGetUe8(&peek, &ppsId);
    if (!d->ppsReceived[ppsId])
        return RefuseWith(QEL_H264_STATUS_UnsupportedPps, "slice names a missing PPS");
    const uint32_t spsId = d->ppsList[ppsId].seq_parameter_set_id & 31;
    const bool svc = layer->dependency_id != 0 || layer->quality_id != 0;
    if (!(svc ? d->subsetSpsReceived : d->spsReceived)[spsId])
        return RefuseWith(QEL_H264_STATUS_UnsupportedSps, "slice names a missing SPS");
    return QEL_H264_STATUS_Success;
}

// The slice header, and what a new or changed SPS asks of the records.
QelH264Status ParseHeader(QelH264Decoder* d, QelH264DecSLyrData* layer, QelSlice* slice,
                          uint32_t index, uint32_t k, bool* wait)
{
    const bool idr = IsIdr(layer);
    memset(&slice->first_mb_in_slice, 0,
           reinterpret_cast<uint8_t*>(&slice->predWeightTable + 1) -
               reinterpret_cast<uint8_t*>(&slice->first_mb_in_slice));
    const QelH264Status sets = CheckParameterSets(d, layer, slice);
    if (sets != QEL_H264_STATUS_Success)
        return sets;
    QelH264Status status;
    if (layer->dependency_id != 0 || layer->quality_id != 0)
        status = QelGetSliceHeaderSvc(d->subsetSpsList, d->ppsList, layer, slice);
    else
        status = QelGetSliceHeaderAvc(d->spsList, d->ppsList, layer, slice);
    if ((status == QEL_H264_STATUS_Success || status == QEL_H264_STATUS_SpsChanged) && idr &&
        slice->slice_type != 2 && slice->slice_type != 12)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: an IDR frame consists of unsupported slice type %d",
                      QelH264StatusGetString(QEL_H264_STATUS_UnsupportedSliceType),
                      int(slice->slice_type));
        return QEL_H264_STATUS_UnsupportedSliceType;
    }
    if (status == QEL_H264_STATUS_SpsChanged)
    {
        if (!idr)
            return Refuse(QEL_H264_STATUS_SpsChangeOnlyAtIdr);
        const QelH264Sps* sps = layer->sps;
        const uint64_t mbs =
            uint64_t(sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1);
        if (mbs > kMaxMbsPerPicture || mbs > QelH264DecoderMaxMbsForTesting_())
            return Refuse(QEL_H264_STATUS_UnsupportedResolution);
        if (d->slicesInFlight > 0)
        {
            *wait = true;
            return QEL_H264_STATUS_Success;
        }
        d->spsChanged = 1;
        // Rebuilding this index's records frees the store one of them made;
        // records that shared that store must not keep it.
        ForgetStores(d, layer, StoresOwnedAt(d, index));
        const QelH264DecSLyrData* built = QelH264DecSLyrDataConstruct(layer, &d->alignedAllocator);
        if (built == nullptr)
            return RefuseWith(QEL_H264_STATUS_MemoryAllocationError, "sLyrData");
        if (layer->width == 0)
            return Refuse(QEL_H264_STATUS_NoInitialParameter);
        status = CopyIntoOtherLists(d, layer, index);
        if (status != QEL_H264_STATUS_Success)
            return status;
        if (k == 0)
        {
            QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
            const uint32_t n = AllLists(d, lists);
            for (uint32_t l = 0; l < n; ++l)
                EndPicturesAbove0(d, lists[l]);
        }
        return QEL_H264_STATUS_Success;
    }
    if (status != QEL_H264_STATUS_Success)
        return status;
    if (layer->width == 0 || slice->first_mb_in_slice >= layer->numMbs)
        return Refuse(QEL_H264_STATUS_InvalidSliceHeader);
    const QelH264Sps* sps = layer->sps;
    if (layer->frameList != nullptr && layer->frameList->numRefFrames >= sps->num_ref_frames)
    {
        layer->frameList->maxFrameNum = 1u << (sps->log2_max_frame_num_minus4 + 4);
        return QEL_H264_STATUS_Success;
    }
    if (!idr)
        return Refuse(QEL_H264_STATUS_SpsChangeOnlyAtIdr);
    // The picture being decoded lives in the old store, and other slices of
    // it may be decoding now: a store can only be replaced between pictures.
    if (InProgress(layer))
        return Refuse(QEL_H264_STATUS_InvalidSliceHeader);
    if (d->slicesInFlight > 0)
    {
        *wait = true;
        return QEL_H264_STATUS_Success;
    }
    return ReplaceStore(d, layer, index);
}

// A layer predicted from the one below: its size must be twice the lower
// layer's once the scaled offsets are taken off.
QelH264Status CheckUpperSize(QelH264Decoder* d, QelH264DecSLyrData* layer, const QelSlice* slice,
                             uint32_t index)
{
    const QelH264DecSLyrData* lower = layer->lower;
    const int64_t w = int64_t(layer->widthMb16) - 2 * (slice->scaled_ref_layer_left_offset +
                                                       slice->scaled_ref_layer_right_offset);
    const int64_t h = int64_t(layer->heightMb16) - 2 * (slice->scaled_ref_layer_top_offset +
                                                        slice->scaled_ref_layer_bottom_offset);
    if (w != 2 * int64_t(lower->widthMb16) || h != 2 * int64_t(lower->heightMb16))
        return Refuse(QEL_H264_STATUS_UnsupportedSpatialScalability);
    // Margins on the right or at the bottom would leave macroblocks whose
    // reference lies outside the lower picture.
    const QelH264Sps* sps = layer->sps;
    if (slice->scaled_ref_layer_right_offset > 0 || slice->scaled_ref_layer_bottom_offset > 0 ||
        sps->seq_scaled_ref_layer_right_offset > 0 || sps->seq_scaled_ref_layer_bottom_offset > 0)
        return RefuseWith(QEL_H264_STATUS_UnsupportedSpatialScalability,
                          "scaled reference layer margin");
    QelResamplingInfo info;
    QelResamplingInfoInit(&info, layer->sps->level_idc, layer->widthMb16, layer->heightMb16,
                          lower->widthMb16, lower->heightMb16,
                          int8_t(uint8_t(layer->sps->chroma_phase_x_plus1_flag) - 1),
                          int8_t(layer->sps->chroma_phase_y_plus1 - 1), 0, 0);
    QelH264DecSLyrData** lists[1 + QEL_H264_DEC_MAX_DR_FRAMES];
    const uint32_t n = AllLists(d, lists);
    for (uint32_t l = 0; l < n; ++l)
    {
        lists[l][index]->sMode = 1;
        lists[l][index]->resampleIntraFn = reinterpret_cast<void*>(QelResampleIntraPixels1To2_);
        lists[l][index]->resamplingInfo = info;
    }
    d->spsChanged = 0;
    return QEL_H264_STATUS_Success;
}

// The lower layer's intra picture for this layer, and the records preset
// from the lower layer's.
QelH264Status SetUpInterLayer(QelH264DecSLyrData* layer, QelH264DecSLyrData* lower,
                              uint8_t interLayerIdc, int8_t offsetA, int8_t offsetB)
{
    if (!QelInterLayerGeometryValid_(layer, lower))
        return RefuseWith(QEL_H264_STATUS_UnsupportedSpatialScalability,
                          "layer size does not match its reference layer");
    if (layer->sMode == 0)
    {
        // A same-size layer's I_BL macroblocks copy their reference's.
        layer->resampleIntraFn = reinterpret_cast<void*>(QelResampleIntraPixels1To1_);
        lower->ilIntraPic = lower->recon;
    }
    else if (lower->ilPic != nullptr && lower->recon != nullptr)
    {
        lower->ilIntraPic = lower->ilPic;
        if (!lower->ilIntraCopied)
        {
            QelCopyIntraMbs_(lower->ilPic, lower->recon, lower->mbs, lower->numMbs);
            lower->ilIntraCopied = 1;
        }
        if (!lower->ilIntraDeblocked && interLayerIdc != 1)
        {
            QelDeblockFilterSliceIMbs(lower->ilPic, lower->mbs, lower->widthInMbs,
                                      lower->mbAvailWork, 0, lower->numMbs - 1, interLayerIdc,
                                      offsetA, offsetB, layer->sMode);
            lower->ilIntraDeblocked = 1;
        }
    }
    const QelH264Sps* sps = layer->sps;
    return QelPredictFromBl_(layer->sMode, layer->mbs, nullptr, lower->mbs, nullptr, 0,
                             layer->numMbs, sps->seq_scaled_ref_layer_right_offset >> 3,
                             sps->seq_scaled_ref_layer_bottom_offset >> 3, layer->widthInMbs,
                             layer->heightInMbs, lower->widthInMbs);
}

bool InterLayerPredicted(const QelH264DecSLyrData* layer)
{
    return layer->lower != nullptr && !layer->no_inter_layer_pred_flag;
}

// The inter-layer set-up of a layer predicted from the one below, with the
// inter-layer filter values of its slice header.
QelH264Status SetUpInterLayerOf(QelH264DecSLyrData* layer)
{
    if (!InterLayerPredicted(layer))
        return QEL_H264_STATUS_Success;
    return SetUpInterLayer(layer, layer->lower, layer->disable_inter_layer_deblocking_filter_idc,
                           int8_t(2 * layer->inter_layer_slice_alpha_c0_offset_div2),
                           int8_t(2 * layer->inter_layer_slice_beta_offset_div2));
}

void ClearPlane(int16_t* plane, uint32_t pitch, uint32_t width, uint32_t rows)
{
    if (plane == nullptr)
        return;
    for (uint32_t r = 0; r < rows; ++r)
        memset(plane + size_t(r) * pitch, 0, size_t(width) * sizeof(int16_t));
}

void ClearResidue(QelImage* res)
{
    if (res == nullptr)
        return;
    for (uint32_t i = 0; i < 4; ++i)
        ClearPlane(res->resY[i], res->pitchY, res->width, res->height);
    ClearPlane(res->resU, res->pitchC, res->width / 2, res->height / 2);
    ClearPlane(res->resV, res->pitchC, res->width / 2, res->height / 2);
}

// The reconstructed picture of a new layer picture.
QelH264Status TakeRecon(QelH264DecSLyrData* layer)
{
    if (layer->quality_id == 0 || layer->store_ref_base_pic_flag)
    {
        QelFrameList* list = layer->frameList;
        const uint32_t before = list->numImages;
        QelImage* image = QelFrameListGetNewImageDecUncleared(
            list, layer->frame_num, layer->nal_ref_idc != 0,
            layer->quality_id == 0 ? layer->store_ref_base_pic_flag : 0, layer->output_flag);
        if (list->numImages != before)
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "Image buffer size changed from %u to %u", before,
                          list->numImages);
        if (image == nullptr)
            return Refuse(QEL_H264_STATUS_NoFrameListBuffer);
        if (layer->quality_id != 0 && layer->lower != nullptr)
            image->refBasePic = layer->lower->recon;
        if (!QelImageIsExclusive(image))
        {
            QEL_LOG_WARNING(g_qelH264DecoderLog, "Image buffer is not exclusive; memory being "
                                                 "reallocated for reconstructed image");
            if (!QelImageMakeExclusiveWithoutMemCpy(image))
                return Refuse(QEL_H264_STATUS_MemoryAllocationError);
        }
        // The first picture taken from fresh store memory: where slices
        // clear the records of the rows they reach, its samples are not
        // cleared at all (the slices write them), only what no slice wrote
        // once the picture is left (FinishRowClears), instead of this thread
        // clearing (and faulting in) the whole picture under the lock.
        if (image->clearPending && QelSliceDeblocksBehind_(layer))
        {
            image->clearPending = 0;
            layer->clearReconRows = 1;
        }
        QelImageClearPending(image);
        layer->recon = image;
    }
    else
    {
        if (layer->lower == nullptr || layer->lower->recon == nullptr)
            return Refuse(QEL_H264_STATUS_NoFrameListBuffer);
        // A quality layer refines the picture of the layer below in place:
        // one of another size would be written past that picture's end.
        const QelImage* below = layer->lower->recon;
        if (below->width != layer->widthMb16 || below->height != layer->heightMb16)
            return Refuse(QEL_H264_STATUS_UnsupportedSpatialScalability);
        layer->recon = layer->lower->recon;
    }
    return QEL_H264_STATUS_Success;
}

// A fresh store picture is not cleared before it is decoded: the slices
// write every sample of the macroblocks they reconstruct, and padding writes
// the borders. When it is left, whatever no slice wrote is cleared, so that
// no picture of the store holds what the memory held before: the rows no
// slice reached with their borders, the macroblocks of reached rows that
// were not reconstructed (a slice lost or failed within the row) and, unless
// the picture is padded next (`padNext`), the borders of the rows not
// padded yet.
void FinishRowClears(QelH264DecSLyrData* layer, bool padNext)
{
    if (!layer->clearReconRows)
        return;
    // A failing slice abandons the picture while other slices of it may
    // still write its samples, and slices that have ended may still filter
    // and pad its rows: what no slice wrote, and which borders are padded,
    // is known once they have stopped. They stop without the decoder lock,
    // which the caller holds (so no slice starts meanwhile).
    while (__atomic_load_n(&layer->slicesDecoding, __ATOMIC_SEQ_CST) != 0 ||
           __atomic_load_n(&layer->deblockWorkers, __ATOMIC_SEQ_CST) != 0)
        sched_yield();
    layer->clearReconRows = 0;
    QelImage* recon = layer->recon;
    if (recon == nullptr || layer->rowRecords == nullptr)
        return;
    const uint32_t width = layer->widthInMbs;
    for (uint32_t row = 0; row < layer->heightInMbs; ++row)
    {
        if (__atomic_load_n(&layer->rowRecords[row], __ATOMIC_ACQUIRE) != 2)
        {
            QelEnsureRowRecords_(layer, row);
            QelImageClearMbRows(recon, row, row + 1);
            continue;
        }
        if (layer->rowMbsDone == nullptr || layer->rowMbsDone[row] != width)
        {
            const QelMb* mbs = layer->mbs + size_t(row) * width;
            for (uint32_t x = 0; x < width; ++x)
                if (__atomic_load_n(&mbs[x].decoded, __ATOMIC_RELAXED) != kReconstructed)
                    QelImageClearMb(recon, x, row);
        }
        if (!padNext && row >= layer->rowsPadded)
            QelImageClearMbRowBorders(recon, row, row + 1);
    }
}

// Starts a new layer picture (or a concealed one) with its records cleared.
void StartPicture(QelH264DecSLyrData* layer, uint32_t frameNum)
{
    QelFinishRowClears_(layer);
    layer->frame_num = frameNum;
    layer->mbsDecoded = 0;
    layer->concealed = 0;
    layer->updatePrevRefFrameNum = 1;
    layer->ilIntraCopied = layer->ilIntraDeblocked = layer->boundariesDeblocked = 0;
    layer->sliceCount = 0;
    __atomic_store_n(&layer->slicesBegun, uint8_t(0), __ATOMIC_RELAXED);
    // A layer with no layer above or below has its records read only by
    // its own slices (rows they reach) and by the post-processing (which
    // clears the rows no slice reached): the rows are cleared by the slices,
    // in parallel, as they reach them. The others are cleared now.
    if (QelSliceDeblocksBehind_(layer))
        memset(layer->rowRecords, 0, layer->heightInMbs);
    else
    {
        QelMbListInit(layer->mbs, layer->numMbs);
        memset(layer->rowRecords, 2, layer->heightInMbs);
    }
    memset(layer->rowMbsDone, 0, layer->heightInMbs * sizeof *layer->rowMbsDone);
    layer->rowsDeblocked = layer->rowsPadded = 0;
    layer->deblockedWhole = 0;
    // No slice of the layer is in flight here: no thread is at work on it.
    memset(layer->rowOwner, 0, layer->heightInMbs);
    __atomic_store_n(&layer->deblockThreads, uint64_t(0), __ATOMIC_SEQ_CST);
}

void SetUpAvailability(QelH264DecSLyrData* layer)
{
    if (layer->upper != nullptr)
        ClearResidue(layer->resPic);
    memcpy(layer->mbAvailWork, layer->mbAvail, layer->numMbs);
    memset(layer->mbSliceMap, 0, layer->numMbs);
}

void CopyLists(QelSlice* slice, const QelFrameList* list)
{
    memcpy(slice->refPicList0, list->refPicList0, sizeof list->refPicList0);
    memcpy(slice->refPicList0 + QEL_FRAME_LIST_MAX_REFS, list->refPicList1,
           sizeof list->refPicList1);
    slice->numRefIdxL0 = list->numRefIdxL0;
    slice->numRefIdxL1 = list->numRefIdxL1;
}

// Removes `image` from one of a store's reference lists, keeping the order.
void RemoveFrom(QelImage** entries, uint32_t* count, QelImage* image)
{
    for (uint32_t i = 0; i < *count;)
        if (entries[i] == image)
        {
            memmove(entries + i, entries + i + 1, sizeof(QelImage*) * (*count - i - 1));
            entries[--*count] = nullptr;
            QelImageReset(image);
        }
        else
            ++i;
}

void AbandonPicture(QelH264DecSLyrData* layer)
{
    // A completed picture is intact (it may be the reference the next
    // picture needs): only a picture in progress is abandoned.
    if (layer->mbsDecoded >= layer->numMbs)
        return;
    QelFinishRowClears_(layer);
    layer->mbsDecoded = layer->numMbs;
    layer->store_ref_base_pic_flag = 0;
    if (layer->recon == nullptr || layer->frameList == nullptr)
        return;
    QelFrameList* list = layer->frameList;
    RemoveFrom(list->shortTermList, &list->numShortTerm, layer->recon);
    RemoveFrom(list->longTermList, &list->numLongTerm, layer->recon);
}

// The front of deblocking behind the slices is walked by one thread at a
// time (see DeblockReadyRows).
bool TakeDeblockFront(QelH264DecSLyrData* layer)
{
    return __atomic_exchange_n(&layer->deblockBusy, uint8_t(1), __ATOMIC_SEQ_CST) == 0;
}

void ReleaseDeblockFront(QelH264DecSLyrData* layer)
{
    __atomic_store_n(&layer->deblockBusy, uint8_t(0), __ATOMIC_SEQ_CST);
}

void DeblockAndPad(QelH264DecSLyrData* r, bool boundaryPass)
{
    // The rows slices deblocked behind them are marked deblocked and
    // skipped here; the rest follow in picture order. Every slice of the
    // picture has returned by now, so the front is free but for a slice
    // still walking it after a failure elsewhere abandoned the picture.
    while (!TakeDeblockFront(r))
        sched_yield();
    // Rows no slice reached hold cleared records, as the filter expects,
    // and whatever no slice wrote is cleared before the filter reads it.
    FinishRowClears(r, true);
    for (uint32_t row = 0; row < r->heightInMbs; ++row)
        QelEnsureRowRecords_(r, row);
    // The rows filtered behind the slices have every macroblock marked
    // deblocked: looking at their records again (cold in this core's cache,
    // most written by another) costs about as much as a row of filtering.
    const uint32_t first = r->deblockedWhole ? 0 : r->rowsDeblocked * r->widthInMbs;
    QelDeblockFilterSlice(r->recon, r->mbs, r->mbAvailWork, r->widthInMbs, first, r->numMbs - 1,
                          r->sMode);
    r->deblockedWhole = 1;
    __atomic_store_n(&r->rowsDeblocked, r->heightInMbs, __ATOMIC_SEQ_CST);
    const uint32_t padded = r->rowsPadded;
    // Another pass over this picture pads it whole again, as it always did.
    r->rowsPadded = 0;
    ReleaseDeblockFront(r);
    bool whole = padded == 0;
    if (boundaryPass && !r->boundariesDeblocked && r->mbs[0].disable_deblocking_filter_idc == 3)
    {
        QelDeblockFilterSliceBoundaries(r->recon, r->mbs, r->mbAvailWork, r->widthInMbs, r->numMbs,
                                        r->sMode);
        r->boundariesDeblocked = 1;
        whole = true; // padded rows changed
    }
    if (whole)
        QelImagePad(r->recon);
    else
        QelImagePadMbRows(r->recon, padded, r->heightInMbs);
}

// Claims a macroblock for this slice: false when another slice has it.
// Slices of one picture may decode side by side, so the claim is an atomic
// exchange; but a locked exchange waits for every store before it, once per
// macroblock. A decoder with one slice slot never decodes two slices at
// once, and there a plain read and write decide the same.
bool Claim(QelMb* mb, bool exclusive)
{
    if (exclusive)
    {
        if (mb->decoded != 0)
            return false;
        mb->decoded = 1;
        return true;
    }
    return __atomic_exchange_n(&mb->decoded, uint8_t(1), __ATOMIC_ACQ_REL) == 0;
}

void MarkReconstructed(QelMb* mb)
{
    __atomic_store_n(&mb->decoded, kReconstructed, __ATOMIC_RELAXED);
}

void MarkDecoded(QelMb* mb, const QelSlice* slice, uint8_t sliceCount)
{
    mb->disable_deblocking_filter_idc = slice->disable_deblocking_filter_idc;
    mb->FilterOffsetA = int8_t(2 * slice->slice_alpha_c0_offset_div2);
    mb->FilterOffsetB = int8_t(2 * slice->slice_beta_offset_div2);
    mb->sliceIdx = sliceCount;
}

bool RowReconstructed(const QelH264DecSLyrData* layer, uint32_t row)
{
    return row >= layer->heightInMbs ||
           __atomic_load_n(&layer->rowMbsDone[row], __ATOMIC_SEQ_CST) == layer->widthInMbs;
}

bool RowReady(const QelH264DecSLyrData* layer, uint32_t row)
{
    return RowReconstructed(layer, row) && RowReconstructed(layer, row + 1);
}

uint64_t DeblockThreadBit(uint8_t id)
{
    return uint64_t(1) << (id % 64);
}

// Whether a thread other than `self` that is still at work on the picture
// completed `row`: that thread filters it (its samples and records are in
// its cache), unless it leaves first.
bool RowHeldByOther(const QelH264DecSLyrData* layer, uint32_t row, uint8_t self)
{
    const uint8_t owner = __atomic_load_n(&layer->rowOwner[row], __ATOMIC_SEQ_CST);
    return owner != 0 && owner != self &&
           (__atomic_load_n(&layer->deblockThreads, __ATOMIC_SEQ_CST) & DeblockThreadBit(owner)) !=
               0;
}

// A row's samples are final for the filter once the row and the row below
// are reconstructed: the row below predicts from the unfiltered samples of
// this one, and filtering a row also changes the three lines above it, so
// rows are filtered in picture order. Whoever completes a row walks the
// front as far as it can, up to `limit` (rows from `limit` on are left to
// others) and, for a slice that has ended (`self` not 0), not into rows
// another thread at work completed; a thread that finds the front taken
// goes back to its slice, and the walker looks again after letting go, so a
// row completed meanwhile is not left behind.
// Returns the first row the walk left unfiltered, or kFrontTaken when
// another thread held the front.
constexpr uint32_t kFrontTaken = UINT32_MAX;
uint32_t DeblockReadyRows(QelH264DecSLyrData* layer, uint32_t limit, uint8_t self = 0)
{
    const uint32_t rows = layer->heightInMbs, width = layer->widthInMbs;
    if (limit > rows)
        limit = rows;
    auto mayFilter = [&](uint32_t row) {
        return row < limit && RowReady(layer, row) &&
               (self == 0 || !RowHeldByOther(layer, row, self));
    };
    for (;;)
    {
        if (!TakeDeblockFront(layer))
            return kFrontTaken;
        const uint32_t from = layer->rowsDeblocked;
        uint32_t row = from;
        for (; mayFilter(row); ++row)
            QelDeblockFilterSlice(layer->recon, layer->mbs, layer->mbAvailWork, width, row * width,
                                  row * width + width - 1, layer->sMode);
        __atomic_store_n(&layer->rowsDeblocked, row, __ATOMIC_SEQ_CST);
        // Filtering the next row changes the last three lines of this one.
        const uint32_t final = row == rows ? rows : row - (row > 0);
        if (final > layer->rowsPadded)
        {
            QelImagePadMbRows(layer->recon, layer->rowsPadded, final);
            layer->rowsPadded = final;
        }
        ReleaseDeblockFront(layer);
        if (row != from)
            QelWakeDeblockHelpers_(layer);
        if (!mayFilter(row))
            return row;
    }
}

// Counts a slice's reconstructed macroblocks per picture row, adding them
// to the row's count when the slice leaves the row (or ends): a count
// shared by the slices of the picture, written once per row and slice.
class RowTally
{
  public:
    explicit RowTally(QelH264DecSLyrData* layer, bool on) : layer_(on ? layer : nullptr) {}
    RowTally(const RowTally&) = delete;
    RowTally& operator=(const RowTally&) = delete;
    ~RowTally() { Flush(); }
    void Reconstructed(uint32_t mbAddr)
    {
        if (layer_ == nullptr)
            return;
        if (mbAddr >= rowEnd_)
        {
            Flush();
            row_ = mbAddr / layer_->widthInMbs;
            rowEnd_ = (row_ + 1) * layer_->widthInMbs;
        }
        ++count_;
    }

  private:
    void Flush()
    {
        if (count_ == 0)
            return;
        // Written before the count: whoever sees the row complete sees who
        // completed it (or, for a row two slices share, one of them).
        __atomic_store_n(&layer_->rowOwner[row_], QelDeblockThreadId_(), __ATOMIC_SEQ_CST);
        const uint32_t total =
            __atomic_add_fetch(&layer_->rowMbsDone[row_], uint16_t(count_), __ATOMIC_SEQ_CST);
        count_ = 0;
        if (total != layer_->widthInMbs)
            return;
        // A slice filters no further than its own rows: the rows of a slice
        // below that finished first wait for this one's, and walking them
        // here would load them all on the thread that decodes the slice
        // above (and then, most often, the picture's last slice), while the
        // thread of the slice below, ahead in the picture, takes them at
        // its next row, from its own cache.
        DeblockReadyRows(layer_, row_ + 1);
        // The row may be the one a slice waiting beside the others needs.
        QelWakeDeblockHelpers_(layer_);
    }
    QelH264DecSLyrData* layer_;
    uint32_t row_ = 0, rowEnd_ = 0, count_ = 0;
};

// Whether rows `self` completed wait behind the front (every row from the
// front on is unfiltered).
bool OwnRowsWaiting(const QelH264DecSLyrData* layer, uint32_t front, uint8_t self)
{
    for (uint32_t row = front; row < layer->heightInMbs; ++row)
        if (__atomic_load_n(&layer->rowOwner[row], __ATOMIC_SEQ_CST) == self)
            return true;
    return false;
}

// Sleeps while the front stands at `front`, a slice decodes and the front
// row is not this thread's to filter (or until a wake-up meant for another
// such wait). Whoever changes any of these reads helpersAsleep after the
// change; the count is read here before the conditions, so one of the two
// sees the other.
void SleepWhileFrontStands(QelH264DecSLyrData* layer, uint32_t front, uint8_t self)
{
    std::atomic_ref<uint32_t> wake(layer->helperWake);
    __atomic_add_fetch(&layer->helpersAsleep, uint8_t(1), __ATOMIC_SEQ_CST);
    const uint32_t seen = wake.load(std::memory_order_seq_cst);
    if (__atomic_load_n(&layer->slicesDecoding, __ATOMIC_SEQ_CST) != 0 &&
        __atomic_load_n(&layer->rowsDeblocked, __ATOMIC_SEQ_CST) == front &&
        !(RowReady(layer, front) && !RowHeldByOther(layer, front, self)))
        wake.wait(seen, std::memory_order_seq_cst);
    __atomic_sub_fetch(&layer->helpersAsleep, uint8_t(1), __ATOMIC_SEQ_CST);
}

} // namespace

uint8_t QelDeblockThreadId_()
{
    // Two threads may share a number (or a bit of deblockThreads): that only
    // costs a row filtered on the other core.
    static std::atomic<uint32_t> next{0};
    thread_local uint8_t id = 0;
    if (id == 0)
        id = uint8_t(next.fetch_add(1, std::memory_order_relaxed) % 255 + 1);
    return id;
}

void QelDeblockThreadBegin_(QelH264DecSLyrData* layer)
{
    __atomic_add_fetch(&layer->deblockWorkers, uint8_t(1), __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&layer->deblockThreads, DeblockThreadBit(QelDeblockThreadId_()),
                      __ATOMIC_SEQ_CST);
}

void QelDeblockThreadEnd_(QelH264DecSLyrData* layer)
{
    __atomic_fetch_and(&layer->deblockThreads, ~DeblockThreadBit(QelDeblockThreadId_()),
                       __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&layer->deblockWorkers, uint8_t(1), __ATOMIC_SEQ_CST);
    // Its rows are anyone's now.
    QelWakeDeblockHelpers_(layer);
}

void QelDeblockBesideSlices_(QelH264DecSLyrData* layer)
{
    // A row is filtered fastest by the thread that reconstructed it: on
    // another core every line of its samples and records is fetched from
    // the first (several times the filter's own work). A slice that has
    // ended therefore filters its own rows as the front reaches them, and
    // the rows of threads that have left; the rows of a thread still at
    // work are that thread's. With no row of its own behind the front it
    // has nothing left to do here.
    const uint8_t self = QelDeblockThreadId_();
    // Waiting longer than a row of a heavy slice takes, the thread sleeps:
    // spinning on would take the core from a thread that may need it (a
    // slice thread of this or another decoder).
    constexpr auto kSpin = std::chrono::microseconds(200);
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (uint32_t round = 1;; ++round)
    {
        // Every row count is final once no slice decodes: one more walk
        // takes the rows they completed last.
        if (__atomic_load_n(&layer->slicesDecoding, __ATOMIC_SEQ_CST) == 0)
        {
            DeblockReadyRows(layer, layer->heightInMbs);
            break;
        }
        const uint32_t front = __atomic_load_n(&layer->rowsDeblocked, __ATOMIC_SEQ_CST);
        if (front >= layer->heightInMbs)
            break;
        if (RowReady(layer, front) && !RowHeldByOther(layer, front, self))
        {
            const uint32_t walked = DeblockReadyRows(layer, layer->heightInMbs, self);
            if (walked != front && walked != kFrontTaken)
            {
                until = std::chrono::steady_clock::now() + kSpin;
                continue;
            }
        }
        if (!OwnRowsWaiting(layer, front, self))
            break;
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until)
        {
            SleepWhileFrontStands(layer, front, self);
            until = std::chrono::steady_clock::now() + kSpin;
            round = 0;
        }
        else
            QelH264DecoderBackOff_(round);
    }
}

void QelWakeDeblockHelpers_(QelH264DecSLyrData* layer)
{
    if (__atomic_load_n(&layer->helpersAsleep, __ATOMIC_SEQ_CST) == 0)
        return;
    std::atomic_ref<uint32_t> wake(layer->helperWake);
    wake.fetch_add(1, std::memory_order_seq_cst);
    wake.notify_all();
}

namespace
{

// Claims a slice's macroblocks in order, clearing each row's records on the
// way into it. A row once cleared stays so until the next picture starts,
// which waits for this slice: the row is looked at once, not per macroblock.
class MbClaims
{
  public:
    MbClaims(QelH264DecSLyrData* layer, bool exclusive) : layer_(layer), exclusive_(exclusive) {}
    bool Claim(uint32_t mbAddr)
    {
        if (mbAddr >= rowEnd_)
        {
            const uint32_t row = mbAddr / layer_->widthInMbs;
            QelEnsureRowRecords_(layer_, row);
            rowEnd_ = (row + 1) * layer_->widthInMbs;
        }
        return ::Claim(&layer_->mbs[mbAddr], exclusive_);
    }

  private:
    QelH264DecSLyrData* layer_;
    bool exclusive_;
    uint32_t rowEnd_ = 0;
};

// What the CABAC loop's steps are given: the slice's index in its picture,
// how it claims macroblocks, and the row count it keeps.
struct SliceRun
{
    uint8_t sliceCount;
    MbClaims* claims;
    RowTally* rows;
};

// The CABAC loop claims each macroblock before parsing it, as the CAVLC
// loop does, then marks and reconstructs it.
QelH264Status CabacMbClaim(void* context, QelH264DecSLyrData*, QelSlice*, uint32_t mbAddr, bool)
{
    return static_cast<const SliceRun*>(context)->claims->Claim(mbAddr)
               ? QEL_H264_STATUS_Success
               : QEL_H264_STATUS_PossibleDuplicateSlice;
}

QelH264Status CabacMbStep(void* context, QelH264DecSLyrData* layer, QelSlice* slice,
                          uint32_t mbAddr, bool singleLoop)
{
    const auto* run = static_cast<const SliceRun*>(context);
    MarkDecoded(&layer->mbs[mbAddr], slice, run->sliceCount);
    const QelH264Status status = QelDecodeMB(layer, slice, mbAddr, singleLoop);
    if (status == QEL_H264_STATUS_Success)
    {
        MarkReconstructed(&layer->mbs[mbAddr]);
        run->rows->Reconstructed(mbAddr);
    }
    return status;
}

} // namespace

bool QelInterLayerGeometryValid_(const QelH264DecSLyrData* layer, const QelH264DecSLyrData* lower)
{
    if (layer->sMode > 1 || lower->mbs == nullptr || layer->mbs == nullptr)
        return false;
    const uint32_t scale = layer->sMode + 1;
    return layer->widthInMbs == scale * lower->widthInMbs &&
           layer->heightInMbs == scale * lower->heightInMbs;
}

// The DC and coefficient areas lie next to each other (dcU, dcV, dcY, coefY,
// coefU, coefV, with alignment gaps only): they are cleared as one block,
// once per macroblock, rather than by six calls.
static_assert(offsetof(QelSlice, dcV) == offsetof(QelSlice, dcU) + 16 &&
                  offsetof(QelSlice, dcY) == offsetof(QelSlice, dcV) + 16 &&
                  offsetof(QelSlice, coefY) == offsetof(QelSlice, dcY) + sizeof(QelSlice::dcY) &&
                  offsetof(QelSlice, coefU) ==
                      offsetof(QelSlice, coefY) + sizeof(QelSlice::coefY) &&
                  offsetof(QelSlice, coefV) == offsetof(QelSlice, coefU) + sizeof(QelSlice::coefU),
              "the macroblock work areas are one block");
void QelClearMbWorkAreas_(QelSlice* slice)
{
    constexpr size_t kBytes =
        offsetof(QelSlice, coefV) + sizeof(QelSlice::coefV) - offsetof(QelSlice, dcU);
    static_assert(kBytes % 64 == 0);
    uint8_t* first = reinterpret_cast<uint8_t*>(slice) + offsetof(QelSlice, dcU);
    // Fixed 64-byte pieces become plain vector stores (a library call, or a
    // string instruction, costs more at this size).
    for (size_t k = 0; k < kBytes; k += 64)
        memset(first + k, 0, 64);
}

void QelClearMbWorkAreasParts_(QelSlice* slice, uint32_t parts)
{
    if (parts == QEL_MB_AREA_ALL)
        return QelClearMbWorkAreas_(slice);
    // A quadrant is 8 rows of 8 coefficients in the 16-wide luma area.
    for (uint32_t q = 0; q < 4; ++q)
        if (parts >> q & 1)
        {
            int16_t* first = slice->coefY + 8 * 16 * (q >> 1) + 8 * (q & 1);
            for (uint32_t r = 0; r < 8; ++r)
                memset(first + 16 * r, 0, 8 * sizeof(int16_t));
        }
    if (parts & QEL_MB_AREA_CHROMA)
    {
        memset(slice->dcU, 0, sizeof slice->dcU);
        memset(slice->dcV, 0, sizeof slice->dcV);
        memset(slice->coefU, 0, sizeof slice->coefU);
        memset(slice->coefV, 0, sizeof slice->coefV);
    }
}

void QelSetPSkipMb_(QelMb* mb, const QelMv& mv)
{
    mb->mode = QEL_CODEC_MB_P_SKIP;
    mb->mb_type = 9;
    mb->cbp = 0;
    mb->transform_size_8x8_flag = 0;
    mb->residual_prediction_flag = 0;
    memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
    memset(mb->ref_idx_l0, 0, sizeof mb->ref_idx_l0);
    // The vector as one word in all 16 places: a few wide stores, where the
    // loop over the pairs of halves took one store per half.
    uint32_t word;
    memcpy(&word, &mv, sizeof word);
    uint32_t words[16];
    for (uint32_t& w : words)
        w = word;
    static_assert(sizeof words == sizeof mb->mv);
    memcpy(mb->mv, words, sizeof words);
}

void QelEnsureRowRecords_(QelH264DecSLyrData* layer, uint32_t row)
{
    uint8_t* state = &layer->rowRecords[row];
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 2)
        return;
    uint8_t expected = 0;
    if (__atomic_compare_exchange_n(state, &expected, uint8_t(1), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
    {
        QelMbListInit(layer->mbs + size_t(row) * layer->widthInMbs, layer->widthInMbs);
        __atomic_store_n(state, uint8_t(2), __ATOMIC_RELEASE);
        return;
    }
    // Another slice clears the row (a few microseconds).
    while (__atomic_load_n(state, __ATOMIC_ACQUIRE) != 2)
        sched_yield();
}

void QelFinishRowClears_(QelH264DecSLyrData* layer)
{
    FinishRowClears(layer, false);
}

bool QelMbTaken_(QelH264DecSLyrData* layer, uint32_t mbAddr)
{
    // A row not cleared yet holds the last picture's records: nothing of
    // this picture took its macroblocks.
    return __atomic_load_n(&layer->rowRecords[mbAddr / layer->widthInMbs], __ATOMIC_ACQUIRE) == 2 &&
           __atomic_load_n(&layer->mbs[mbAddr].decoded, __ATOMIC_ACQUIRE) != 0;
}

bool QelSliceDeblocksBehind_(const QelH264DecSLyrData* layer)
{
    // A layer above predicts from this one's unfiltered samples, and a
    // layer with one below may be concealed from it: both keep deblocking
    // for the finished picture.
    return layer->upper == nullptr && layer->lower == nullptr && layer->rowMbsDone != nullptr;
}

bool QelSliceSingleLoop_(const QelH264Decoder* d, const QelH264DecSLyrData* layer)
{
    if (!(d->decLoopMode == 0 || (d->decLoopMode == 1 && !d->drAu)))
        return false;
    const QelH264Pps* pps = layer->lower != nullptr ? layer->lower->pps : layer->pps;
    return pps != nullptr && pps->constrained_intra_pred_flag && !layer->store_ref_base_pic_flag;
}

namespace
{

// The set-up of QelGetReadyToDecodeSlice; `wait` set (nothing changed yet
// but the header fields) when the slice would start a picture or rebuild a
// record while other slices decode.
QelH264Status GetReady(QelH264Decoder* d, QelH264DecSLyrData* layer, QelSlice* slice,
                       uint32_t index, bool* wait)
{
    const uint32_t k = d->drAu ? d->numSLyrsDecodedDr : d->numSLyrsDecoded;
    const bool idr = IsIdr(layer);
    layer->idr_flag = idr ? 1 : 0;
    if (!InProgress(layer) && d->slicesInFlight > 0)
    {
        *wait = true;
        return QEL_H264_STATUS_Success;
    }
    if (idr && layer->quality_id == 0 && layer->width != 0 && !InProgress(layer) &&
        layer->frameList != nullptr)
        QelFrameListReset(layer->frameList, nullptr);
    QelH264Status status = ParseHeader(d, layer, slice, index, k, wait);
    if (status != QEL_H264_STATUS_Success || *wait)
        return status;
    // Quality layers have their lower layer's size by definition: they pass
    // the size check as they are. The dyadic check is for spatial layers.
    // Left set, the mark would refuse every later concealment of a missing
    // layer as a simulcast one (59).
    if (d->spsChanged && InterLayerPredicted(layer))
    {
        if (layer->quality_id != 0)
            d->spsChanged = 0;
        else if ((status = CheckUpperSize(d, layer, slice, index)) != QEL_H264_STATUS_Success)
            return status;
    }
    if (slice->first_mb_in_slice >= layer->numMbs)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "%s: first_mb_in_slice is greater than total number of MBs",
                      QelH264StatusGetString(QEL_H264_STATUS_InvalidSliceHeader));
        return QEL_H264_STATUS_InvalidSliceHeader;
    }
    const bool continued = InProgress(layer) && layer->frame_num == slice->frame_num;
    // A slice starting on a macroblock another slice holds, or where a slice
    // of this picture already started (it may not have claimed it yet),
    // repeats it: its borders must not be entered while that slice decodes.
    if (continued && (QelMbTaken_(layer, slice->first_mb_in_slice) ||
                      layer->mbSliceMap[slice->first_mb_in_slice] != 0))
        return Refuse(QEL_H264_STATUS_PossibleDuplicateSlice);
    if (continued)
    {
        if (layer->mbsDecoded == 0 && layer->concealed)
        {
            status = SetUpInterLayerOf(layer);
            if (status != QEL_H264_STATUS_Success)
                return Refuse(status);
            layer->concealed = 0;
        }
    }
    else
    {
        if (d->slicesInFlight > 0)
        {
            *wait = true;
            return QEL_H264_STATUS_Success;
        }
        StartPicture(layer, slice->frame_num);
        if (idr && layer->frameList != nullptr)
        {
            const QelH264Sps* sps = layer->sps;
            QelImageSetFrameCroppingForEntireImageBuffers_(
                layer->frameList, sps->frame_crop_top_offset, sps->frame_crop_bottom_offset,
                sps->frame_crop_left_offset, sps->frame_crop_right_offset);
            layer->pictureCrop[0] = sps->frame_crop_left_offset;
            layer->pictureCrop[1] = sps->frame_crop_right_offset;
            layer->pictureCrop[2] = sps->frame_crop_top_offset;
            layer->pictureCrop[3] = sps->frame_crop_bottom_offset;
            layer->pictureCropSet = 1;
        }
        if (k == 0)
        {
            if (d->drAu)
                for (uint32_t i = 0; i < d->maxSLyrs; ++i)
                    if (d->sqLyrData[i]->frameList != nullptr)
                        QelFrameListDSRMarkSavedSRUnused(d->sqLyrData[i]->frameList);
            EndPicturesAbove0(d, d->sqLyrData);
        }
        status = SetUpInterLayerOf(layer);
        if (status != QEL_H264_STATUS_Success)
            return Refuse(status);
        status = TakeRecon(layer);
        if (status != QEL_H264_STATUS_Success)
            return status;
        SetUpAvailability(layer);
    }
    QelH264Status gapStatus = QEL_H264_STATUS_Success;
    const bool pSlice = slice->slice_type == 0 || slice->slice_type == 10;
    if (pSlice && layer->quality_id == 0)
    {
        layer->refPicCtrl.num_ref_idx_l0_active_minus1 = slice->num_ref_idx_l0_active_minus1;
        status = QelFrameListBuild_(layer->frameList, &layer->refPicCtrl, layer->recon,
                                    layer->frame_num, false, d->drAu != 0,
                                    layer->sps->gaps_in_frame_num_value_allowed_flag, false, false,
                                    layer->use_ref_base_pic_flag != 0);
        if (status != QEL_H264_STATUS_Success)
            return Refuse(status);
        if (d->drAu && !d->drAuStarted)
        {
            status = QelFrameListDSRBuildListForDSR(layer->frameList,
                                                    slice->num_ref_idx_l0_active_minus1, 0);
            if (status != QEL_H264_STATUS_Success)
            {
                QEL_LOG_DEBUG(g_qelH264DecoderLog, "In delayed SR decoding, frame list is corrupt");
                return status;
            }
        }
    }
    else if (!pSlice && (slice->slice_type == 2 || layer->quality_id == 0) && !idr)
        // An IDR empties the store: no frame is missing before it.
        gapStatus = QelFrameListProcessGapInFrameNum_(layer->frameList, layer->recon, nullptr);
    CopyLists(slice, layer->frameList);
    QelSliceUpdateNeighborFlags(layer->mbAvailWork, layer->mbSliceMap, slice->first_mb_in_slice,
                                layer->widthInMbs, layer->numMbs);
    if (gapStatus != QEL_H264_STATUS_Success)
        return Refuse(gapStatus);
    return QEL_H264_STATUS_Success;
}

} // namespace

QelH264Status QelGetReadyToDecodeSlice(QelH264Decoder* d, QelH264DecSLyrData* layer,
                                       QelSlice* slice, uint32_t index)
{
    const QelBitstream start = slice->bs;
    for (;;)
    {
        bool wait = false;
        const QelH264Status status = GetReady(d, layer, slice, index, &wait);
        if (!wait)
            return status;
        // The slices in flight finish under the lock: give it up until they
        // have, then read the header again (the records may have changed).
        while (d->slicesInFlight > 0)
            QelConditionWait_(&d->slicesDone);
        slice->bs = start;
    }
}

QelH264Status QelDecodeSlice(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                             uint8_t sliceCount, bool exclusive, bool deblockBehind,
                             uint32_t* mbCount)
{
    RowTally rows(layer, deblockBehind);
    const uint32_t first = slice->first_mb_in_slice;
    uint32_t mbAddr = first;
    *mbCount = 0;
    if (slice->slice_skip_flag)
        // Skipped slices carry no slice data: QelDecodeSkippedSlice_.
        return Refuse(QEL_H264_STATUS_UnsupportedMbMode);
    if (layer->pps->entropy_coding_mode_flag)
    {
        MbClaims claims(layer, exclusive);
        SliceRun run{sliceCount, &claims, &rows};
        const QelH264Status status = QelDecodeSliceDataCabac_(layer, slice, singleLoop, CabacMbStep,
                                                              &run, mbCount, CabacMbClaim);
        return status == QEL_H264_STATUS_Success ? status : Refuse(status);
    }
    QelBitstream* bs = &slice->bs;
    const uint32_t numMbs = layer->numMbs, width = layer->widthInMbs;
    const bool pSlice = slice->slice_type == 0 || slice->slice_type == 10;
    QelH264Status status = QEL_H264_STATUS_Success;
    auto finish = [&](QelMb* mb)
    {
        MarkDecoded(mb, slice, sliceCount);
        status = QelDecodeMB(layer, slice, mbAddr, singleLoop);
        if (status != QEL_H264_STATUS_Success)
            return false;
        MarkReconstructed(mb);
        rows.Reconstructed(mbAddr++);
        return true;
    };
    MbClaims claims(layer, exclusive);
    // Unknown at the slice's start (an earlier slice may have stopped
    // inside a macroblock); skipped macroblocks leave the areas alone.
    uint32_t leftParts = QEL_MB_AREA_ALL;
    for (bool more = true; more && mbAddr < numMbs;)
    {
        if (leftParts != 0)
            QelClearMbWorkAreasParts_(slice, leftParts);
        leftParts = 0;
        if (pSlice)
        {
            uint32_t run = 0;
            QelGetUe32(bs, &run);
            if (run > numMbs - mbAddr || QelBitstreamHasOverrun(bs))
                return *mbCount = mbAddr - first, Refuse(QEL_H264_STATUS_InvalidBitstream);
            for (; run > 0; --run)
            {
                QelMb* mb = &layer->mbs[mbAddr];
                if (!claims.Claim(mbAddr))
                    return *mbCount = mbAddr - first,
                           Refuse(QEL_H264_STATUS_PossibleDuplicateSlice);
                const uint8_t bits = QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr);
                QelSliceInit(slice, mbAddr, bits, width);
                QelMv mv;
                QelDeriveSkipMVFromNeighbours(mb, bits, width, &mv);
                QelSetPSkipMb_(mb, mv);
                if (!finish(mb))
                    return *mbCount = mbAddr - first, Refuse(status);
            }
            more = QelMoreDataCavlc(bs);
            if (!more || mbAddr >= numMbs)
                break;
        }
        QelMb* mb = &layer->mbs[mbAddr];
        if (!claims.Claim(mbAddr))
            return *mbCount = mbAddr - first, Refuse(QEL_H264_STATUS_PossibleDuplicateSlice);
        const uint8_t bits = QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr);
        QelSliceInit(slice, mbAddr, bits, width);
        QelInitNeighborMbCavlc(mb, bits, width, slice->nbMv, slice->nbRef);
        if (QelGetMbDataCavlc(layer, slice, mbAddr, singleLoop) == 0)
            return *mbCount = mbAddr - first, Refuse(QEL_H264_STATUS_InvalidBitstream);
        if (!finish(mb))
            return *mbCount = mbAddr - first, Refuse(status);
        leftParts = QelMbWorkAreasLeft_(layer, mb);
        more = QelMoreDataCavlc(bs);
    }
    QelGetSliceTrailingBits(bs);
    *mbCount = mbAddr - first;
    return QEL_H264_STATUS_Success;
}

void QelSliceEnd_(QelH264Decoder* d, QelH264DecSLyrData* layer, uint32_t index, uint32_t mbCount,
                  uint32_t* outLayer)
{
    layer->mbsDecoded += mbCount;
    if (layer->mbsDecoded < layer->numMbs)
        return;
    layer->mbsDecoded = layer->numMbs;
    layer->slicesLastPicture = layer->sliceCount;
    QelEnsureRowRecords_(layer, 0);
    d->di.qp[index] = layer->mbs[0].qpY;
    *outLayer = index + 1;
    d->interpolatedOut = 0;
    layer->concealed = 0;
    if (d->drAu)
        d->numSLyrsDecodedDr = index + 1;
    else
        d->numSLyrsDecoded = index + 1;
    const bool top = index + 1 == d->numSLyrsToDecode;
    if (top && !d->drAu)
        QelPostProcess_(layer, d->decLoopMode == 2, false, false);
    else if (top && d->drAuStarted)
        QelPostProcess_(layer, true, false, false);
    else if (d->drAu && !d->drAuStarted)
        QelPostProcess_(layer, true, layer->idr_flag == 0, false);
    if (d->drAu && top)
        QelH264DecoderCloseDrEntry_(d, d->drCur);
}

void QelPostProcess_(QelH264DecSLyrData* layer, bool processLower, bool ilOnly, bool dsr)
{
    // dsr is asked for concealed pictures: a record below them that was
    // decoded is finished and stored as its slices would have left it, or
    // its first reference would be dropped at the next DR access unit while
    // its next picture still predicts from it.
    const bool concealedDsr = dsr;
    for (QelH264DecSLyrData* r = layer; r != nullptr;)
    {
        if (r->recon == nullptr || r->width == 0)
            break;
        dsr = concealedDsr && r->concealed;
        if (r->upper == nullptr || processLower)
        {
            if (ilOnly && r->upper != nullptr && !r->ilIntraCopied && r->ilPic != nullptr)
            {
                QelCopyIntraMbs_(r->ilPic, r->recon, r->mbs, r->numMbs);
                r->ilIntraPic = r->ilPic;
                r->ilIntraCopied = 1;
            }
            if (r->upper == nullptr || r->mbsDecoded == 0 || r->mbsDecoded == r->numMbs)
                DeblockAndPad(r, !dsr);
        }
        QelH264DecSLyrData* b = r;
        while (b->quality_id > 0 && b->lower != nullptr)
            b = b->lower;
        if (r->recon->isRefPic && !ilOnly)
        {
            if (r->store_ref_base_pic_flag && b->recon != nullptr)
            {
                if (b != r)
                    DeblockAndPad(b, true);
                QelAddFrameToDPBDec(b->frameList, &b->refPicCtrl, b->recon,
                                    b->updatePrevRefFrameNum, dsr, true);
                b->updatePrevRefFrameNum = 0;
            }
            QelAddFrameToDPBDec(r->frameList, &r->refPicCtrl, r->recon, r->updatePrevRefFrameNum,
                                dsr, false);
            r->updatePrevRefFrameNum = 0;
        }
        r = b->lower;
    }
}

void QelDecoderErrorRecovery(QelH264Decoder* d)
{
    const uint32_t k = d->drAu ? d->numSLyrsDecodedDr : d->numSLyrsDecoded;
    QelH264DecSLyrData** list = d->sqLyrData;
    if (k >= d->maxSLyrs)
        for (uint32_t i = 0; i < d->maxSLyrs; ++i)
            AbandonPicture(list[i]);
    else
        AbandonPicture(list[k]);
}
