// Output images: which picture a caller receives for a layer, the
// concealment of a layer that did not arrive, and the hand-out of
// interpolated pictures.
#include <cstring>

#include "QelDecodeMbInternal.h"
#include "QelH264DecFrameInterpolation.h"
#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"

namespace
{

// The cast keeps a null pointer null, so callers test the result to learn whether the
// interpolation state has been made yet.
QelH264DecFrameInterpolation* Fi(QelH264Decoder* d)
{
    return static_cast<QelH264DecFrameInterpolation*>(d->fi);
}

// Mode 0 gives true and mode 1 gives true until a DR access unit has started; with any other mode
// the result is false. PrepareLayer uses it to refuse lower layers, and ConcealLayers passes it on
// to the macroblock decoder.
bool SingleLoopOutput(const QelH264Decoder* d)
{
    return d->decLoopMode == 0 || (d->decLoopMode == 1 && !d->drAuStarted);
}

// The counterpart in `layer`'s store of the lower layer's first reference.
bool HasCounterpart(const QelH264DecSLyrData* layer, const QelH264DecSLyrData* lower)
{
    // A missing list on either side, or an empty first entry in the lower layer's list, counts as
    // no counterpart, which makes ConcealLayers give up on the layer.
    if (lower->frameList == nullptr || layer->frameList == nullptr ||
        lower->frameList->refPicList0[0] == nullptr)
        return false;
    const QelImage* ref = lower->frameList->refPicList0[0];
    const QelFrameList* list = layer->frameList;
    // Long-term pictures are matched by longTermFrameIdx and short-term ones by frame_num, so the
    // kind of the lower layer's reference decides which list is searched.
    if (ref->isLongTerm)
    {
        for (uint32_t i = 0; i < list->numLongTerm; ++i)
            if (list->longTermList[i]->longTermFrameIdx == ref->longTermFrameIdx)
                return true;
        return false;
    }
    // An entry made only to fill a gap in frame_num has no decoded samples to predict from, so a
    // matching frame_num does not count when isNonExisting is set.
    for (uint32_t i = 0; i < list->numShortTerm; ++i)
        if (list->shortTermList[i]->frame_num == ref->frame_num &&
            !list->shortTermList[i]->isNonExisting)
            return true;
    return false;
}

// A concealed picture of layer i starts from its lower layer's values.
QelH264Status StartConcealedPicture(QelH264DecSLyrData* layer, QelH264DecSLyrData* lower)
{
    // This comes before any state is changed: the steps below index the lower layer's records and
    // pictures by the size relation in sMode, and a mismatch would take them outside those arrays.
    if (!QelInterLayerGeometryValid_(layer, lower))
        return QEL_H264_STATUS_CannotConceal;
    // Must run before the fields below are reset and recon is replaced, because it completes the
    // samples of the picture this record held until now.
    QelFinishRowClears_(layer);
    layer->frame_num = lower->frame_num;
    layer->nal_ref_idc = lower->nal_ref_idc;
    layer->output_flag = lower->output_flag;
    layer->refPicCtrl = lower->refPicCtrl;
    layer->mbsDecoded = 0;
    layer->concealed = layer->ilIntraCopied = layer->ilIntraDeblocked = 0;
    layer->boundariesDeblocked = 0;
    layer->updatePrevRefFrameNum = 1;
    QelFrameList* list = layer->frameList;
    if (list == nullptr)
        return QEL_H264_STATUS_MissingReferenceFrame;
    // Kept to notice that the store changed its number of images while finding a free one; the
    // change is only logged.
    const uint32_t before = list->numImages;
    QelImage* image =
        QelFrameListGetNewImageDec(list, layer->frame_num, layer->nal_ref_idc != 0,
                                   layer->store_ref_base_pic_flag, layer->output_flag);
    if (list->numImages != before)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Image buffer size changed from %u to %u", before,
                      list->numImages);
    if (image == nullptr)
        return QEL_H264_STATUS_MissingReferenceFrame;
    // The image may still be shared with another holder, and writing into it would change that
    // holder's picture. It gets new memory without a copy, as the old samples are not needed for a
    // picture about to be reconstructed.
    if (!QelImageIsExclusive(image))
    {
        QEL_LOG_WARNING(g_qelH264DecoderLog, "Image buffer is not exclusive. Memory being "
                                             "reallocated for reconstructed image.");
        if (!QelImageMakeExclusiveWithoutMemCpy(image))
            return QEL_H264_STATUS_MemoryAllocationError;
    }
    layer->recon = image;
    QelMbListInit(layer->mbs, layer->numMbs);
    memset(layer->rowRecords, 2, layer->heightInMbs);
    // Chooses the picture that intra prediction from the lower layer reads. With inter-layer
    // deblocking off, or no separate picture for it, that is the lower reconstruction itself.
    // Otherwise the intra macroblocks are copied to ilPic and filtered there, so that recon keeps
    // its own samples.
    if (layer->disable_inter_layer_deblocking_filter_idc == 1 || lower->ilPic == nullptr)
        lower->ilIntraPic = lower->recon;
    else
    {
        lower->ilIntraPic = lower->ilPic;
        if (!lower->ilIntraCopied)
            QelCopyIntraMbs_(lower->ilPic, lower->recon, lower->mbs, lower->numMbs);
        // The flag is set along with the filtering, so a later pass neither copies nor filters the
        // same picture again. A concealed lower layer gets the copy but not this filtering.
        if (!lower->concealed && !lower->ilIntraCopied)
        {
            lower->ilIntraCopied = 1;
            QelDeblockFilterSliceIMbs(
                lower->ilPic, lower->mbs, lower->widthInMbs, lower->mbAvailWork, 0,
                lower->numMbs - 1, layer->disable_inter_layer_deblocking_filter_idc,
                int8_t(2 * layer->inter_layer_slice_alpha_c0_offset_div2),
                int8_t(2 * layer->inter_layer_slice_beta_offset_div2), layer->sMode);
        }
    }
    const QelH264Sps* sps = layer->sps;
    // Fills the macroblock records of the whole layer from those below. The scaled offsets count
    // units of two luma samples, so 8 units are one macroblock of 16 samples and the shift by 3
    // gives whole macroblocks: 8 becomes 1, 4 becomes 0.
    const QelH264Status status = QelPredictFromBl_(
        layer->sMode, layer->mbs, nullptr, lower->mbs, nullptr, 0, layer->numMbs,
        sps->seq_scaled_ref_layer_right_offset >> 3, sps->seq_scaled_ref_layer_bottom_offset >> 3,
        layer->widthInMbs, layer->heightInMbs, lower->widthInMbs);
    if (status != QEL_H264_STATUS_Success)
        return status;
    // The working flags start from the layer's own availability, and a map of zeros puts every
    // macroblock in the same slice. ConcealLayers changes the working copy as it goes, so mbAvail
    // itself stays intact.
    memcpy(layer->mbAvailWork, layer->mbAvail, layer->numMbs);
    memset(layer->mbSliceMap, 0, layer->numMbs);
    return QEL_H264_STATUS_Success;
}

// The layers below `top` are complete (decoded, or concealed by this output
// call) but layer `top` cannot be concealed: they are finished all the same
// (deblocked, padded, stored as references), as an output call for layer
// top - 1 would have, or the next pictures of the layers below would miss
// their reference. The failure stays the output call's status.
QelH264Status FinishBelow(QelH264Decoder* d, uint32_t top, QelH264Status status)
{
    // With top 0 there is nothing below to finish. With top 2, post-processing starts at layer 1
    // and goes on to layer 0 when lower layers are to be processed.
    if (top > 0)
        QelPostProcess_(d->sqLyrData[top - 1], d->decLoopMode == 2 || d->drAu, false,
                        d->drAuStarted != 0);
    return status;
}

// Conceals layers k..L from the layers below, slice record 0 working.
QelH264Status ConcealLayers(QelH264Decoder* d, uint32_t k, uint32_t L)
{
    const bool singleLoop = SingleLoopOutput(d);
    // Borrowing record 0 requires that no Decode call holds a slice; the output call checks this
    // under the lock before it gets here.
    QelSlice* slice = d->slices[0];
    QelH264Status status = QEL_H264_STATUS_Success;
    // Layers go upwards because each one is predicted from the layer below, which may itself have
    // been concealed in the previous round.
    for (uint32_t i = k; i <= L; ++i)
    {
        QelH264DecSLyrData* layer = i < d->maxSLyrs ? d->sqLyrData[i] : nullptr;
        QelH264DecSLyrData* lower = i > 0 ? d->sqLyrData[i - 1] : nullptr;
        if (layer == nullptr || layer->sMode > 1)
            return FinishBelow(d, i, QEL_H264_STATUS_UnsupportedSpatialScalability);
        // Doubling both dimensions gives at most four times the macroblocks: above a layer of 300,
        // up to 1200 are accepted. The 64-bit product cannot wrap.
        if (lower == nullptr || lower->width == 0 || layer->width == 0 ||
            uint64_t(layer->numMbs) > 4 * uint64_t(lower->numMbs) || lower->recon == nullptr)
            return FinishBelow(d, i, QEL_H264_STATUS_CannotConceal);
        // A copied record may still lack its arrays, and the steps below read and write them.
        if (!QelH264DecSLyrDataBuildArrays_(layer))
            return FinishBelow(d, i, QEL_H264_STATUS_MemoryAllocationError);
        layer->nal_ref_idc = lower->nal_ref_idc;
        if (layer->mbsDecoded < layer->numMbs && layer->mbsDecoded == 0 &&
            !HasCounterpart(layer, lower))
            return FinishBelow(d, i, QEL_H264_STATUS_MissingReferenceFrame);
        // A count at or above numMbs means the record still holds a finished picture, so a new one
        // is started. A lower count means a picture in progress, which is kept: with 700 of 1200
        // decoded, the loop below fills in the other 500.
        if (layer->mbsDecoded >= layer->numMbs)
        {
            status = StartConcealedPicture(layer, lower);
            if (status != QEL_H264_STATUS_Success)
                return FinishBelow(d, i, status);
        }
        // For a non-zero quality_id no list is built, and the slice record keeps the one it
        // already has, for instance from the layer concealed just before.
        if (layer->quality_id == 0)
        {
            status = QelFrameListBuild_(layer->frameList, &layer->refPicCtrl, layer->recon,
                                        layer->frame_num, false, d->drAuStarted != 0,
                                        layer->sps->gaps_in_frame_num_value_allowed_flag, false,
                                        false, layer->use_ref_base_pic_flag != 0);
            if (status != QEL_H264_STATUS_Success)
                return FinishBelow(d, i, status);
            // Concealed macroblocks take their reference indices from the lower layer. If that
            // layer and the slice use more than one reference while this layer has just one, an
            // index of 1 would have no picture here.
            if (layer->frameList->numRefIdxL0 == 0 ||
                (slice->num_ref_idx_l0_active_minus1 > 0 && layer->frameList->numRefIdxL0 < 2 &&
                 lower->frameList != nullptr && lower->frameList->numRefIdxL0 > 1))
                return FinishBelow(d, i, QEL_H264_STATUS_MissingReferenceFrame);
            memcpy(slice->refPicList0, layer->frameList->refPicList0,
                   sizeof layer->frameList->refPicList0);
            slice->numRefIdxL0 = layer->frameList->numRefIdxL0;
            slice->numRefIdxL1 = layer->frameList->numRefIdxL1;
        }
        // Tracks runs of decoded macroblocks, so that neighbour flags are updated once at the
        // first missing one after a run: with 0 to 4 decoded and 5 and 6 missing, the update
        // happens at 5 and not at 6.
        bool previousDecoded = false;
        for (uint32_t m = 0; m < layer->numMbs; ++m)
        {
            QelMb* mb = &layer->mbs[m];
            if (mb->decoded)
            {
                previousDecoded = true;
                continue;
            }
            if (previousDecoded)
                QelSliceUpdateNeighborFlags(layer->mbAvailWork, layer->mbSliceMap, m,
                                            layer->widthInMbs, layer->numMbs);
            previousDecoded = false;
            // Marks the macroblock as inferred from the lower layer, since no syntax of its own
            // arrived for it.
            mb->base_mode_flag = 1;
            if (mb->mode > 10)
                mb->residual_prediction_flag = 1;
            QelSliceInit(slice, m, layer->mbAvailWork[m], layer->widthInMbs);
            status = QelDecodeMB(layer, slice, m, singleLoop);
            // In a started DR access unit mbsDecoded is left alone, and the value 2 keeps the
            // deblocking filter from crossing slice boundaries.
            if (d->drAuStarted)
                mb->disable_deblocking_filter_idc = 2;
            else
                ++layer->mbsDecoded;
        }
        // Read again by the output call, which reports it to the caller, and by
        // StartConcealedPicture for the layer above, which then skips the inter-layer filtering.
        layer->concealed = 1;
        if (!d->drAuStarted)
            layer->mbsDecoded = layer->numMbs;
    }
    QelPostProcess_(d->sqLyrData[L], d->decLoopMode == 2 || d->drAu, false, d->drAuStarted != 0);
    return status;
}

// Step 4 of an output call: finishes or conceals layer L.
QelH264Status PrepareLayer(QelH264Decoder* d, uint32_t L, uint32_t k)
{
    // L is the layer asked for and k the number of layers decoded, which is also the index of the
    // first missing layer. The caller has handled k of 0, so at least the base layer is present
    // here.
    if (L >= d->numSLyrsToDecode)
        return QEL_H264_STATUS_InvalidSpatialLayer;
    // Single-loop decoding fully reconstructs only the top layer, so a lower one has no picture to
    // hand out.
    if (L + 1 < d->numSLyrsToDecode && SingleLoopOutput(d))
        return QEL_H264_STATUS_NoBaseImageForSingleLoop;
    if (k > L)
    {
        // Layer L arrived but layers above it did not, so it is finished here as the top one. With
        // three layers to decode, k 2 and L 1 post-process layer 1, while k 3 needs nothing more.
        if (k < d->numSLyrsToDecode)
            QelPostProcess_(d->sqLyrData[L], d->decLoopMode == 2 || d->drAu, false, false);
        return QEL_H264_STATUS_Success;
    }
    if (d->spsChanged)
        return FinishBelow(d, k, QEL_H264_STATUS_CannotConcealSimulcastEnhancement);
    const QelH264DecSLyrData* base = d->sqLyrData[0];
    // An IDR picture refers to no earlier picture, so the missing layers have no references to be
    // concealed from.
    if (base->nal_unit_type == 5 || base->idr_flag)
        return FinishBelow(d, k, QEL_H264_STATUS_CannotConcealIdr);
    return ConcealLayers(d, k, L);
}

void SetDisplay(QelH264DecodedImageInfo* info, uint8_t display)
{
    if (info == nullptr)
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder",
                      "QelH264DecodedImageInfoSetDisplay");
    else
        info->display = display;
}

} // namespace

// The first call for an access unit prepares the layer and may feed the interpolation; later calls
// skip that and fetch what is left. Interpolated pictures come out first with *morePending true,
// then the final picture with it false, so a caller repeats the call while it is true.
QelH264Status QelH264DecoderGetYuv420Image(QelH264Decoder* d, uint32_t L, QelYuv420Image* image,
                                           QelH264DecodedImageInfo* info, bool* morePending)
{
    // Held for the whole call, since concealment and recovery change layer records and stores that
    // slice threads also use. While a slice is busy the call returns at once and leaves
    // *morePending unwritten.
    QelMutexLocker lock(&d->mutex);
    if (QelH264DecoderAnySliceBusy_(d))
        return QEL_H264_STATUS_DecoderThreadsBusy;
    bool ignored = false;
    if (morePending == nullptr)
        morePending = &ignored;
    *morePending = false;
    const uint32_t k = d->drAuStarted ? d->numSLyrsDecodedDr : d->numSLyrsDecoded;
    QelH264Status status = QEL_H264_STATUS_Success;
    // Once output is done, another call succeeds only if the previous one handed out an
    // interpolated picture, because the final picture is then still due.
    if (k == 0 || d->outputDone)
        status = d->interpolatedOut ? QEL_H264_STATUS_Success : QEL_H264_STATUS_NoDecodedImage;
    else
    {
        status = PrepareLayer(d, L, k);
        if (status == QEL_H264_STATUS_Success)
        {
            const QelH264DecSLyrData* layer = d->sqLyrData[L];
            d->di.concealed = layer->concealed;
            if (d->interpolationType != 0)
            {
                // The interpolation state is made on the first output that needs it. If allocation
                // or construction fails, fi stays null and the picture is handed out without
                // interpolation; the next prepared output tries again.
                if (d->fi == nullptr)
                {
                    auto* fi = static_cast<QelH264DecFrameInterpolation*>(
                        QelAllocatorAllocate(QelAlignedAllocatorGetBase(&d->alignedAllocator),
                                             sizeof(QelH264DecFrameInterpolation)));
                    if (fi != nullptr &&
                        QelH264DecFrameInterpolationConstruct_(
                            fi, QelAlignedAllocatorGetBase(&d->alignedAllocator)) == nullptr)
                    {
                        QelAllocatorDeallocate(QelAlignedAllocatorGetBase(&d->alignedAllocator), fi,
                                               sizeof *fi);
                        fi = nullptr;
                    }
                    d->fi = fi;
                }
                if (Fi(d) != nullptr && layer->recon != nullptr)
                {
                    // A picture not meant for output is not fed to the interpolation, and the
                    // previous image is reset so that none is interpolated across it.
                    if (layer->recon->output_flag)
                        QelH264DecFrameInterpolationInterpolate_(Fi(d), &layer->recon->yuv, &d->di);
                    else
                        QelH264DecFrameInterpolationResetPreviousImage_(Fi(d));
                }
            }
            else if (Fi(d) != nullptr)
                QelH264DecFrameInterpolationResetPreviousImage_(Fi(d));
        }
        // Set after a failed preparation too, so concealment is not run twice for one access unit.
        d->outputDone = 1;
    }
    // Returned ahead of the common failure path below, so this status does not abandon the picture
    // in progress.
    if (status == QEL_H264_STATUS_NoBaseImageForSingleLoop)
        return status;
    const bool interpolating = d->interpolationType != 0 && Fi(d) != nullptr;
    if (status == QEL_H264_STATUS_Success)
    {
        // Returns early, leaving interpolatedOut set; that flag lets the next call pass the
        // outputDone test above.
        if (interpolating && Fi(d)->numReady > 0)
        {
            QelH264DecFrameInterpolationGetInterpolatedImage_(Fi(d), image, info);
            if (info != nullptr)
            {
                info->concealed = d->di.concealed;
                info->display = 1;
            }
            d->interpolatedOut = 1;
            *morePending = true;
            return QEL_H264_STATUS_Success;
        }
        if (interpolating && Fi(d)->prevValid)
        {
            QelYuv420ImageAssign(image, &Fi(d)->prevFrame);
            if (info == nullptr)
                QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder",
                              "QelH264DecodedImageInfoAssign");
            else
                *info = Fi(d)->prevInfo;
            SetDisplay(info, 1);
            // The held frame is expected to belong to the current access unit. A differing
            // timestamp is only logged, and the frame is still handed out.
            if (d->di.timestamp != Fi(d)->prevInfo.timestamp)
                QEL_LOG_WARNING(g_qelH264DecoderLog,
                                "output prev image x->di ts = %d, x->fi->prevFrame ts = %d",
                                int(d->di.timestamp), int(Fi(d)->prevInfo.timestamp));
        }
        else
        {
            // L is checked again because a call after outputDone has not gone through
            // PrepareLayer.
            const QelImage* recon = L < d->maxSLyrs ? d->sqLyrData[L]->recon : nullptr;
            if (recon == nullptr)
                status = QEL_H264_STATUS_DecodedImageBufferReset;
            else
            {
                QelYuv420ImageAssign(image, &recon->yuv);
                if (info == nullptr)
                    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s: Invalid decoder",
                                  "QelH264DecodedImageInfoAssign");
                else
                    *info = d->di;
                SetDisplay(info, recon->output_flag);
            }
        }
    }
    if (status != QEL_H264_STATUS_Success)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", QelH264StatusGetString(status));
        QelDecoderErrorRecovery(d);
        return status;
    }
    // A concealed picture built on a coarsely quantised lower layer is still handed out but marked
    // as not for display: with L 1, a qp of 42 in layer 0 clears the flag and 39 leaves it.
    if (info != nullptr && info->concealed && L > 0 && d->sqLyrData[L - 1]->qp >= 40)
        info->display = 0;
    // Ends the sequence for this access unit: with outputDone set and this cleared, a further call
    // reports that there is no decoded image.
    d->interpolatedOut = 0;
    *morePending = false;
    return QEL_H264_STATUS_Success;
}

// Hands out layer L of the newest DR entry, without concealment or post-processing.
QelH264Status QelH264DecoderGetRYuv420Image(QelH264Decoder* d, uint32_t L, QelYuv420Image* image)
{
    if (L >= d->numSLyrsToDecode)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog,
                      "DQ layer (%u) is greater than that is supported by the decoder (%u)", L,
                      d->numSLyrsToDecode - 1);
        return QEL_H264_STATUS_InvalidSpatialLayer;
    }
    // Also keeps drCount - 1 below from going under zero.
    if (d->drCount == 0)
        return QEL_H264_STATUS_NoDecodedImage;
    // The entry number is not the row number: closing an entry leaves the others in their rows, so
    // drRow gives the row that the last entry holds.
    const QelImage* recon = d->sqLyrDataRListBuff[d->drRow[d->drCount - 1]][L]->recon;
    if (recon == nullptr)
        return QEL_H264_STATUS_NoDecodedImage;
    QelYuv420ImageAssign(image, &recon->yuv);
    return QEL_H264_STATUS_Success;
}
