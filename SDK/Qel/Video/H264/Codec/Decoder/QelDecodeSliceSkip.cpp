// Skipped enhancement slices: every macroblock is inferred from the
// reference layer (base mode, no levels of its own) and reconstructed. The
// slice's range is decoded in two halves at once, the second on the
// decoder's pool.
#include <atomic>
#include <cstring>

#include "QelDecodeMbInternal.h"
#include "QelDecodeSliceSkipInternal.h"
#include "QelH264DecoderInternal.h"
#include "QelH264DecoderTesting.h"

namespace
{

std::atomic<bool> g_skipJobsQueued{true};

bool Claim(QelMb* mb)
{
    return __atomic_exchange_n(&mb->decoded, uint8_t(1), __ATOMIC_ACQ_REL) == 0;
}

void RunSliceSkipThread(void* argument)
{
    auto* job = static_cast<QelH264DecSkipJob*>(argument);
    job->status =
        QelDecodeSliceSkip_(job->layer, job->slice, job->singleLoop != 0, job->sliceCount);
    QelSemaphoreRelease_(&job->decoder->semThread);
}

// Where the second half starts: a macroblock row that is a multiple of four,
// nearest the middle of the range, so that the two halves never share a
// macroblock of a reference layer up to two spatial steps below (the
// reference layers' residue pictures are written per such macroblock). With
// no such row inside the range the pool takes all of it.
uint32_t SplitPoint(uint32_t first, uint32_t last, uint32_t width)
{
    const uint32_t mid = first + (last - first + 1) / 2;
    const uint32_t rows[2] = {mid / width / 4 * 4, (mid / width / 4 + 1) * 4};
    uint32_t best = first;
    uint64_t bestDistance = UINT64_MAX;
    for (const uint32_t row : rows)
    {
        const uint64_t at = uint64_t(row) * width;
        if (at <= first || at > last)
            continue;
        const uint64_t distance = at > mid ? at - mid : mid - at;
        if (distance < bestDistance)
            best = uint32_t(at), bestDistance = distance;
    }
    return best;
}

} // namespace

bool QelH264DecoderSkipJobsQueued_()
{
    return g_skipJobsQueued.load(std::memory_order_relaxed);
}

void QelH264DecoderSetSkipJobsQueuedForTesting(bool queued)
{
    g_skipJobsQueued.store(queued, std::memory_order_relaxed);
}

QelH264Status QelDecodeBaseModeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                                  bool singleLoop)
{
    QelMb* mb = &layer->mbs[mbAddr];
    QelClearMbWorkAreas_(slice);
    memset(slice->dcYScaled, 0, sizeof slice->dcYScaled);
    memset(slice->dcUVScaled, 0, sizeof slice->dcUVScaled);
    mb->base_mode_flag = 1;
    mb->residual_prediction_flag = mb->mode > QEL_CODEC_MB_I_BL ? 1 : 0;
    // An I_BL macroblock under level prediction would need prediction modes
    // of its own, which nothing in a skipped slice gives.
    if (mb->mode <= QEL_CODEC_MB_I_BL && layer->tcoeff_level_prediction_flag)
        return QEL_H264_STATUS_UnsupportedMbMode;
    return QelDecodeMB(layer, slice, mbAddr, singleLoop);
}

QelH264Status QelDecodeSliceSkip_(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                                  uint8_t sliceCount)
{
    const uint32_t first = slice->first_mb_in_slice;
    const uint32_t last = first + slice->num_mbs_in_slice_minus1;
    const uint32_t width = layer->widthInMbs;
    for (uint32_t i = first; i <= last && i >= first; ++i)
    {
        QelMb* mb = &layer->mbs[i];
        if (!Claim(mb))
            return QEL_H264_STATUS_PossibleDuplicateSlice;
        QelSliceInit(slice, i, QelNeighborFlagsLoad(layer->mbAvailWork, i), width);
        mb->disable_deblocking_filter_idc = slice->disable_deblocking_filter_idc;
        mb->FilterOffsetA = int8_t(2 * slice->slice_alpha_c0_offset_div2);
        mb->FilterOffsetB = int8_t(2 * slice->slice_beta_offset_div2);
        mb->sliceIdx = sliceCount;
        const QelH264Status status = QelDecodeBaseModeMB(layer, slice, i, singleLoop);
        if (status != QEL_H264_STATUS_Success)
            return status;
    }
    slice->mbsLeft = last - first + 1;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelDecodeSkippedSlice_(QelH264Decoder* d, QelH264DecSLyrData* layer, QelSlice* slice,
                                     bool singleLoop, uint8_t sliceCount, uint32_t* mbCount)
{
    *mbCount = 0;
    if (layer->lower == nullptr || layer->no_inter_layer_pred_flag)
        return QEL_H264_STATUS_UnsupportedMbMode; // nothing to infer from
    const uint64_t first = slice->first_mb_in_slice;
    const uint64_t last = first + slice->num_mbs_in_slice_minus1;
    if (last >= layer->numMbs)
        return QEL_H264_STATUS_InvalidSliceHeader;
    const uint32_t split = SplitPoint(uint32_t(first), uint32_t(last), layer->widthInMbs);

    QelMutexLock(&d->skipMutex);
    QelSlice* other = d->skipSlice;
    memcpy(&other->first_mb_in_slice, &slice->first_mb_in_slice,
           reinterpret_cast<uint8_t*>(&slice->predWeightTable + 1) -
               reinterpret_cast<uint8_t*>(&slice->first_mb_in_slice));
    memcpy(other->refPicList0, slice->refPicList0, sizeof slice->refPicList0);
    other->numRefIdxL0 = slice->numRefIdxL0;
    other->numRefIdxL1 = slice->numRefIdxL1;
    other->codecVersion = slice->codecVersion;
    other->qp = slice->qp; // the macroblocks' QP, which deblocking reads
    other->first_mb_in_slice = split;
    other->num_mbs_in_slice_minus1 = uint32_t(last) - split;
    other->mbsLeft = 0;
    d->skipJob = QelH264DecSkipJob{
        d, layer, other, uint8_t(singleLoop), QEL_H264_STATUS_Success, sliceCount};

    const bool queued = QelH264DecoderSkipJobsQueued_() &&
                        QelThreadPoolExecute(&d->threadPool, RunSliceSkipThread, &d->skipJob);
    QelH264Status status = QEL_H264_STATUS_Success;
    slice->mbsLeft = 0;
    if (split > first)
    {
        slice->num_mbs_in_slice_minus1 = split - uint32_t(first) - 1;
        status = QelDecodeSliceSkip_(layer, slice, singleLoop, sliceCount);
    }
    if (queued)
        QelSemaphoreAcquire_(&d->semThread);
    else
        // The pool refused the job: its half is decoded here.
        d->skipJob.status = QelDecodeSliceSkip_(layer, other, singleLoop, sliceCount);
    slice->num_mbs_in_slice_minus1 = uint32_t(last - first);
    const uint32_t n = slice->mbsLeft + other->mbsLeft;
    if (status == QEL_H264_STATUS_Success)
        status = d->skipJob.status;
    QelMutexUnlock(&d->skipMutex);
    if (status == QEL_H264_STATUS_Success && n != last - first + 1)
        QEL_LOG_WARNING(g_qelH264DecoderLog, "Multithreading skipped slice failed");
    slice->mbsLeft = n;
    QelGetSliceTrailingBits(&slice->bs);
    *mbCount = n;
    return status;
}
