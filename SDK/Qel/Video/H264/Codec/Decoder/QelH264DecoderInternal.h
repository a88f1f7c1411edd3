#pragma once
// Pieces of the decoder shared by its source files.
#include "QelH264Decoder.h"
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelH264DecoderLog;

// One step of a bounded wait on another slice thread, `round` counting from
// 1: a pause of about a microsecond, and every eighth round the core offered
// to another thread that may want it.
void QelH264DecoderBackOff_(uint32_t round);

// Takes the decoder lock. Slice threads hold it for bookkeeping of a few
// microseconds at a time, while a thread that sleeps on it runs again only
// tens to hundreds of microseconds after it is let go: a caller tries it for
// a bounded while (pausing between tries) before it sleeps on it.
void QelH264DecoderLock_(QelH264Decoder* decoder);

// Holds the decoder lock for a scope, taken as QelH264DecoderLock_ takes it.
class QelH264DecoderLocker_
{
  public:
    explicit QelH264DecoderLocker_(QelH264Decoder* decoder) : mutex_(&decoder->mutex)
    {
        QelH264DecoderLock_(decoder);
    }
    ~QelH264DecoderLocker_() { QelMutexUnlock(mutex_); }
    QelH264DecoderLocker_(const QelH264DecoderLocker_&) = delete;
    QelH264DecoderLocker_& operator=(const QelH264DecoderLocker_&) = delete;

  private:
    QelMutex* mutex_;
};

// True while a Decode call holds a slice record. Lock held.
bool QelH264DecoderAnySliceBusy_(const QelH264Decoder* decoder);

// Slice record of a free slot (made on first use) marked busy; NULL when all
// maxThreads slots are busy or a record cannot be made. Lock held.
QelSlice* QelH264DecoderTakeSlice_(QelH264Decoder* decoder);

// Closes DR entry `entry` when its access unit completes: frees the row the
// entry holds (and only that row) and removes the entry, keeping the rows of
// the others. Lock held.
void QelH264DecoderCloseDrEntry_(QelH264Decoder* decoder, uint32_t entry);

// Slice headers: base layer (types 1, 5) and enhancement layers (type 20).
QelH264Status QelGetSliceHeaderAvc(QelH264Sps* spsList, QelH264Pps* ppsList,
                                   QelH264DecSLyrData* layer, QelSlice* slice);
QelH264Status QelGetSliceHeaderSvc(QelH264Sps* subsetSpsList, QelH264Pps* ppsList,
                                   QelH264DecSLyrData* layer, QelSlice* slice);

// Parameter sets, prefix NAL unit and trailing bits.
int32_t QelGetSpsRbspToTheList(QelBitstream* bs, QelH264Sps* list, QelH264Sps** out, bool isSubset);
uint32_t QelGetPpsRbsp(QelBitstream* bs, QelH264Pps* ppsList, QelH264Pps** out);
QelH264Status QelGetPrefixNalUnitRbsp(QelBitstream* bs, QelH264DecSLyrData* layer);
uint32_t QelGetSliceTrailingBits(QelBitstream* bs);
// dec_ref_base_pic_marking: the adaptive flag and up to 16 operations
// (ending after a 0) into the marking record.
void QelGetDecRefBasePicMarking(QelBitstream* bs, QelRefPicCtrl* ctrl);

// CAVLC macroblock layer of macroblock mbAddr (not skipped) into its record
// and the slice's (or the residue picture's) coefficient areas; the number
// of bits read, 0 for an invalid macroblock (the caller's status 33). The
// coefficient areas must hold zeros: only non-zero values are written.
// singleLoop (the slice loop's decoding mode) does not change the parse.
uint32_t QelGetMbDataCavlc(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                           bool singleLoop = false);
// One residual_block_cavlc over scan positions startIdx..idxLast (idxLast 15,
// or 3 for chroma DC) into dst (raster, pitch), nC class 0..4; TotalCoeff to
// *totalCoeff. With interleave8x8, coefficient k goes to 8x8 scan position
// 4k + blk4x4. Bits read, 0 for an invalid code.
uint32_t QelGetResidualBlockCavlc(QelBitstream* bs, int16_t* dst, uint32_t pitch, uint32_t startIdx,
                                  uint32_t idxLast, uint32_t ncClass, uint8_t* totalCoeff,
                                  bool interleave8x8, uint32_t blk4x4);

// ---- slice decoding ----------------------------------------------------------------

// Set-up of a slice (types 1, 5, 20) of layer record `index`: header, record
// and store changes, the start of a new layer picture, RefPicList0 and the
// slice borders. Lock held.
QelH264Status QelGetReadyToDecodeSlice(QelH264Decoder* decoder, QelH264DecSLyrData* layer,
                                       QelSlice* slice, uint32_t index);
// The slice's macroblocks, parsed and reconstructed; the number decoded to
// *mbCount. Runs without the lock, so it reads nothing of the decoder:
// `exclusive` says that no other slice of the picture can be decoding at the
// same time (a decoder with one slice slot). `deblockBehind`: the layer has
// no layer above or below, and the slice deblocks the picture's rows as
// they become final (rows of this and the picture's other slices), leaving
// the post-processing only the rest.
QelH264Status QelDecodeSlice(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                             uint8_t sliceCount, bool exclusive, bool deblockBehind,
                             uint32_t* mbCount);
// Called by a slice of a layer deblocking behind its slices when it has
// ended while others of the picture still decode and no further slice is
// expected (as many have begun as the layer's last picture had): deblocks
// the rows its thread completed as the front reaches them, and those of
// threads that have left, until none is decoding or no row of its thread
// waits; it sleeps when the front has stood for a while. Lock not held.
void QelDeblockBesideSlices_(QelH264DecSLyrData* layer);
// Wakes the slices sleeping in QelDeblockBesideSlices_ after a row of the
// picture was completed, the front moved, a slice ended or a thread left
// (the change made before the call).
void QelWakeDeblockHelpers_(QelH264DecSLyrData* layer);
// Around a thread's work on a slice of a layer deblocking behind its slices
// (its macroblocks, then any waiting beside the others): while it is at
// work, the rows it completed are left to it. Lock not held.
void QelDeblockThreadBegin_(QelH264DecSLyrData* layer);
// The calling thread's number in rowOwner: 1 to 255, taken on first use.
uint8_t QelDeblockThreadId_();
void QelDeblockThreadEnd_(QelH264DecSLyrData* layer);
// Whether slices of the layer deblock behind them. Lock held.
bool QelSliceDeblocksBehind_(const QelH264DecSLyrData* layer);
// Clears the macroblock records of `row` for the picture in progress unless
// that was done (waiting while another thread does it).
void QelEnsureRowRecords_(QelH264DecSLyrData* layer, uint32_t row);
// Clears what no slice wrote of a fresh store picture whose samples were not
// cleared before decoding (clearReconRows): the rows no slice reached, the
// macroblocks not reconstructed and the borders not padded. A picture left
// unfinished (dropped, abandoned, or followed by the next one) holds defined
// samples all the same.
void QelFinishRowClears_(QelH264DecSLyrData* layer);
// Builds what a copied record left for its first use (arraysPending), for
// `layer` and every record of its list below and above it. False when an
// allocation failed (what was built stays with the record).
bool QelH264DecSLyrDataBuildArrays_(QelH264DecSLyrData* layer);
// Whether macroblock mbAddr of the picture in progress is taken by a slice.
bool QelMbTaken_(QelH264DecSLyrData* layer, uint32_t mbAddr);
// Whether a layer and its reference layer have the sizes its relation says
// (the same, or twice in each direction): the inter-layer steps index the
// reference layer's records and pictures by that relation.
bool QelInterLayerGeometryValid_(const QelH264DecSLyrData* layer, const QelH264DecSLyrData* lower);
// The coefficient areas the parsers write into (only non-zero values).
void QelClearMbWorkAreas_(QelSlice* slice);
// Parts of the coefficient areas: the four 8x8 luma quadrants (bits 0-3,
// as in coded_block_pattern), chroma with its DC (bit 4), and the rest
// (the luma DC).
enum : uint32_t
{
    QEL_MB_AREA_CHROMA = 16,
    QEL_MB_AREA_ALL = 63,
};
// The parts of the coefficient areas macroblock mb may have left values
// in. In a layer without inter-layer relations an inter macroblock reads
// levels into, and transforms in, only the luma quadrants and the chroma
// its coded_block_pattern selects (none for P_Skip or a pattern of 0);
// any other macroblock may have used them all.
inline uint32_t QelMbWorkAreasLeft_(const QelH264DecSLyrData* layer, const QelMb* mb)
{
    if (layer->upper != nullptr || layer->lower != nullptr || mb->mode < QEL_CODEC_MB_FIRST_INTER)
        return QEL_MB_AREA_ALL;
    return (mb->cbp & 15u) | (mb->cbp >> 4 != 0 ? QEL_MB_AREA_CHROMA : 0u);
}
// Clears the parts (QEL_MB_AREA_*) of the coefficient areas: the slice loops
// clear after each macroblock what it may have left.
void QelClearMbWorkAreasParts_(QelSlice* slice, uint32_t parts);
// A skipped macroblock of a P slice: P_Skip with the skip vector in all 16
// blocks, reference 0, nothing coded.
void QelSetPSkipMb_(QelMb* mb, const QelMv& mv);
// Whether the slice's layer decodes in single-loop mode. Lock held.
bool QelSliceSingleLoop_(const QelH264Decoder* decoder, const QelH264DecSLyrData* layer);
// Counts the slice's macroblocks and completes the layer picture when all
// are decoded (*outLayer = index + 1). Lock held.
void QelSliceEnd_(QelH264Decoder* decoder, QelH264DecSLyrData* layer, uint32_t index,
                  uint32_t mbCount, uint32_t* outLayer);
// Finishes a layer picture and walks down its lower layers: deblocking,
// padding and storing as a reference.
void QelPostProcess_(QelH264DecSLyrData* layer, bool processLower, bool ilOnly, bool dsr);
// Abandons the picture in progress of the current access unit. Lock held.
void QelDecoderErrorRecovery(QelH264Decoder* decoder);
// The largest picture (in macroblocks) a new SPS may bring.
uint32_t QelH264DecoderMaxMbsForTesting_();
