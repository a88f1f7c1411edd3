// Access-unit decoding: the NAL-unit loop, the choice of layer record and
// layer list (DR entries included), SEI messages, parameter sets and prefix
// NAL units.
#include <cstdlib>
#include <cstring>

#include "QelDecodeSliceSkipInternal.h"
#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

// An SEI unit the decoder takes is one the SEI readers take.
static_assert(QEL_H264_SEI_MAX_BYTES == QEL_H264_DEC_MAX_NAL_BYTES);

namespace
{

// Logs the status text and hands the same status back, so a caller can log and return in one
// expression.
QelH264Status Refuse(QelH264Status status)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", QelH264StatusGetString(status));
    return status;
}

bool RbspHasMore(const QelBitstream* bs)
{
    return QelMoreDataCavlc(bs);
}

// ---- SEI ---------------------------------------------------------------------------

constexpr char kCodecVersionUuid[] = "ZeltoCodecVerNum";

// Skipped unless the uuid is ours and the text holds a ':'.
QelH264Status CodecVersionFromSei(QelH264Decoder* d, QelBitstream* bs, uint32_t size)
{
    // Takes a version number from user data laid out as a uuid followed by text such as "2:...".
    // Text that does not match leaves activeCodecVersion as it was and still counts as success; a
    // version above 3 is the one failure reported from here.
    QelH264UserDataUnregisteredSei sei;
    QelH264UserDataUnregisteredSeiConstructDefault(&sei, d->allocator);
    const uint32_t bits = QelH264UserDataUnregisteredSeiGetRbsp(&sei, bs, size);
    QelH264Status status = QEL_H264_STATUS_Success;
    // The reader must have used exactly the announced size. The comparison covers the 16
    // characters of the array and leaves out its terminating zero, which the bitstream does not
    // carry.
    if (bits == size * 8 && memcmp(sei.uuid, kCodecVersionUuid, 16) == 0)
    {
        const char* text = reinterpret_cast<const char*>(sei.payload);
        // The search is bounded by the payload size because the text need not end in a zero byte;
        // an empty payload is not searched at all.
        const void* colon = sei.size != 0 ? memchr(text, ':', sei.size) : nullptr;
        if (colon != nullptr)
        {
            const size_t length = static_cast<const char*>(colon) - text;
            char value[64];
            // Text before the colon is cut to 63 characters, which leaves room for the zero byte
            // that strtoul needs.
            const size_t n = length < sizeof value - 1 ? length : sizeof value - 1;
            memcpy(value, text, n);
            value[n] = 0;
            QEL_LOG_DEBUG(g_qelH264DecoderLog,
                          "Received unregistered SEI message (id %s, value: %s) from bitstream",
                          kCodecVersionUuid, value);
            // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. Text without
            // a number yields 0, so "abc:" is handled like "0:".
            const unsigned long version = strtoul(value, nullptr, 0);
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "Setting codec version to %d",
                          static_cast<int>(version));
            // Versions 1 to 3 are stored as they are and 0 selects 2. With "3:" the decoder
            // switches to 3; with "4:" the unit is refused and the active version stays.
            if (version > 3)
                status = Refuse(QEL_H264_STATUS_UnsupportedCodecVersion);
            else
                d->activeCodecVersion = version == 0 ? 2 : static_cast<uint32_t>(version);
        }
    }
    // The status is held until here so that the message is destructed on each path, including the
    // refusal.
    QelH264UserDataUnregisteredSeiDestruct(&sei);
    return status;
}

QelH264Status Mismatch(const char* text)
{
    QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", text);
    return QEL_H264_STATUS_InvalidSeiBitstream;
}

QelH264Status DecodeSei(QelH264Decoder* d, QelBitstream* bs)
{
    // One SEI unit can hold several messages, each a type, a size in bytes and a payload. Except
    // for type 5, a reader must consume exactly size * 8 bits, since the next message is read from
    // where the last one stopped.
    for (;;)
    {
        uint32_t type = 0, size = 0;
        QelH264SeiGetTypeFromBs(bs, &type);
        QelH264SeiGetSizeFromBs(bs, &size);
        const uint64_t start = bs->position;
        const uint64_t end = start + uint64_t(size) * 8;
        switch (type)
        {
        case 5:
        {
            const QelH264Status status = CodecVersionFromSei(d, bs, size);
            if (status != QEL_H264_STATUS_Success)
                return status;
            // The position is set from the announced size, so a foreign uuid or a partly read
            // payload does not shift the messages behind it.
            bs->position = end;
            QelSkipBits(bs, 0);
            break;
        }
        case 24:
        {
            // Releases what an earlier message left in the struct before the reader fills it
            // again.
            QelH264SvcScalabilityInfoSeiDestruct(&d->scalabilityInfoSei);
            const uint32_t bits = QelH264SvcScalabilityInfoSeiGetRbsp(&d->scalabilityInfoSei, bs);
            if (bits == 0 || bits != size * 8)
            {
                QelH264SvcScalabilityInfoSeiDestruct(&d->scalabilityInfoSei);
                // The allocator pointer has to survive the clearing: the struct is reused for the
                // next message of this type and still needs it.
                QelAllocator* keep = d->scalabilityInfoSei.allocator;
                memset(static_cast<void*>(&d->scalabilityInfoSei), 0, sizeof d->scalabilityInfoSei);
                d->scalabilityInfoSei.allocator = keep;
                return Mismatch("Invalid ScalabilityInfo SEI");
            }
            // From here on ChooseLayer looks layers up in this table instead of counting the ones
            // already decoded.
            d->dqTableValid = 1;
            QelH264SvcDqTableCreate(&d->dqTable, &d->scalabilityInfoSei, nullptr);
            // A new layer description starts with no layers marked as absent; a list received
            // earlier belonged to the description just replaced.
            QelH264SvcScalabilityInfoLyrsNotPresentSeiSetNumLyrs(&d->lyrsNotPresentSei, 0);
            break;
        }
        case 28:
        {
            const uint32_t bits =
                QelH264SvcScalabilityInfoLyrsNotPresentSeiGetRbsp(&d->lyrsNotPresentSei, bs);
            if (bits == 0 || bits != size * 8)
            {
                memset(&d->lyrsNotPresentSei, 0, sizeof d->lyrsNotPresentSei);
                return Mismatch("Invalid ScalabilityInfoLyrsNotPresent SEI");
            }
            d->dqTableValid = 1;
            // Rebuilds the table from the stored scalability info together with the list of absent
            // layers, so this message depends on the one of type 24 that came before it.
            QelH264SvcDqTableCreate(&d->dqTable, &d->scalabilityInfoSei, &d->lyrsNotPresentSei);
            break;
        }
        case 30:
        {
            const uint32_t bits = QelH264ScalableNestingSeiGetRbsp(&d->nestingSei, bs);
            if (bits == 0 || bits != size * 8)
            {
                memset(&d->nestingSei, 0, sizeof d->nestingSei);
                return Mismatch("Invalid ScalableNesting SEI");
            }
            break;
        }
        case 34:
            if (QelH264Tl0PicIdxSeiGetRbsp(&d->tl0PicIdxSei, bs) != size * 8)
                return Mismatch("Invalid Tl0PicIdx SEI");
            break;
        default:
            // Messages behind an unknown one in the same unit are not read. QelH264DecoderDecode
            // remembers this status and goes on with the next NAL unit.
            return Refuse(QEL_H264_STATUS_UnsupportedSei);
        }
        if (!RbspHasMore(bs))
            return QEL_H264_STATUS_Success;
    }
}

// ---- layer choice ------------------------------------------------------------------------

enum class Choice
{
    // kLayer lets decoding go on. kDrop makes the Decode call return success without decoding the
    // unit. kFail means the status argument already holds the reason.
    kLayer,
    kDrop,
    kFail,
};

// Opens or finds the DR entry of this access unit. kDrop: an older access
// unit while every row is taken by a newer one.
Choice ChooseDrEntry(QelH264Decoder* d, uint32_t index, bool idr, uint32_t timestamp,
                     QelH264Status* status)
{
    // An IDR unit of the lowest layer restarts the bookkeeping: earlier entries are forgotten, and
    // this access unit becomes entry 0 in row 0.
    if (idr && index == 0)
    {
        d->drCount = 1;
        d->drCur = 0;
        d->drEntry[0] = timestamp;
        d->drRow[0] = 0;
        memset(d->drRowUsed, 0, sizeof d->drRowUsed);
        d->drRowUsed[0] = 1;
        return Choice::kLayer;
    }
    if (!d->drAu)
        return Choice::kLayer;
    // Later units of an access unit that is already open are matched by timestamp and return to
    // its row.
    for (uint32_t e = 0; e < d->drCount; ++e)
        if (d->drEntry[e] == timestamp)
        {
            d->drCur = e;
            return Choice::kLayer;
        }
    // Entries stay packed in the order they were opened, while rows are taken wherever one is
    // free, so drRow maps one to the other. With entries in rows 0 and 2, a new access unit
    // becomes entry 2 and takes row 1.
    for (uint32_t r = 0; r < d->maxDRFrames; ++r)
        if (!d->drRowUsed[r] && d->drCount < d->maxDRFrames)
        {
            d->drRowUsed[r] = 1;
            d->drEntry[d->drCount] = timestamp;
            d->drRow[d->drCount] = r;
            d->drCur = d->drCount++;
            return Choice::kLayer;
        }
    // With no free row and no open entry there is nothing to take over either.
    if (d->drCount == 0)
    {
        *status = Refuse(QEL_H264_STATUS_CannotConcealAnymore);
        return Choice::kFail;
    }
    // The last entry is the one opened most recently. With open entries 10 and 20 and no free row,
    // timestamp 15 is dropped, while 30 takes over the row that held 20.
    const uint32_t newest = d->drCount - 1;
    if (d->drEntry[newest] > timestamp)
        return Choice::kDrop;
    d->drEntry[newest] = timestamp;
    d->drCur = newest;
    QelH264DecSLyrData** row = d->sqLyrDataRListBuff[d->drRow[newest]];
    for (uint32_t k = 0; k < d->numSLyrsToDecode; ++k)
    {
        // The row changes owner while its old picture may be incomplete. Outstanding row clears
        // are finished first, then the decoded count is raised to the full macroblock count, so
        // that by this count nothing of the old picture is still missing.
        QelFinishRowClears_(row[k]);
        row[k]->mbsDecoded = row[k]->numMbs;
    }
    return Choice::kLayer;
}

// Slices decoding on other threads read the link: a slice of the same
// layer order leaves it as it is.
void SetLower(QelH264DecSLyrData* layer, QelH264DecSLyrData* lower)
{
    if (layer->lower != lower)
        layer->lower = lower;
}

// Maps a unit's header to a layer index, opens or finds the DR entry and returns the layer record
// with its link to the layer below. Index 0 also starts a new access unit. The decoder lock must
// be held, as counters and lists shared with other calls change here.
Choice ChooseLayer(QelH264Decoder* d, const QelH264NalUnitHeader* h, uint32_t timestamp,
                   uint32_t* outLayer, QelH264DecSLyrData** out, QelH264Status* status)
{
    uint32_t index;
    // The lookup key packs both ids: dependency 1 with quality 2 gives 1 * 16 + 2 = 18. Without a
    // table an enhancement layer is taken to be the next one in order, so its index is the number
    // of layers decoded so far.
    if (d->dqTableValid || (h->dependency_id == 0 && h->quality_id == 0))
        index = static_cast<uint32_t>(QelH264SvcDqTableGetSQLyr(
            &d->dqTable, h->temporal_id, h->dependency_id * 16 + h->quality_id));
    else
        index = d->drAu ? d->numSLyrsDecodedDr : d->numSLyrsDecoded;
    *outLayer = index;
    // The index has already been written to outLayer, so the caller learns which layer was
    // refused. A negative lookup result would become a huge number through the cast and end up
    // here too.
    if (index >= d->numSLyrsToDecode)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s (%u)",
                      QelH264StatusGetString(QEL_H264_STATUS_InvalidSpatialLayer), index);
        *status = QEL_H264_STATUS_InvalidSpatialLayer;
        return Choice::kFail;
    }
    // Units of type 20 signal IDR through the flag in their extended header. For types 1 and 5
    // that header stays zeroed, so there the unit type decides.
    const bool idr = h->nal_unit_type == 5 || h->idr_flag;
    // An IDR unit is handled as a DR access unit even if the caller did not ask for it.
    if (idr)
        d->drAu = 1;
    const Choice dr = ChooseDrEntry(d, index, idr, timestamp, status);
    if (dr != Choice::kLayer)
        return dr;
    QelH264DecSLyrData* layer;
    if (index == 0)
    {
        d->di.timestamp = timestamp;
        if (d->drAu)
        {
            d->sqLyrData = d->sqLyrDataRListBuff[d->drRow[d->drCur]];
            d->drAuStarted = 1;
            d->numSLyrsDecodedDr = 0;
        }
        else
        {
            d->sqLyrData = d->sqLyrDataList;
            d->drAuStarted = 0;
            d->numSLyrsDecoded = 0;
        }
        d->outputDone = 0;
        // Upper layers lose the picture of the previous access unit, so none of them can pass for
        // a layer of this one.
        for (uint32_t k = 1; k < d->maxSLyrs; ++k)
            d->sqLyrData[k]->recon = nullptr;
        layer = d->sqLyrData[0];
        SetLower(layer, nullptr);
    }
    else if (!d->drAu)
    {
        // All layers below must be complete: index 2 needs two decoded layers, and with one it is
        // refused.
        if (d->numSLyrsDecoded < index)
            return *status = Refuse(QEL_H264_STATUS_MissingBaseLayer), Choice::kFail;
        layer = d->sqLyrDataList[index];
        SetLower(layer, d->sqLyrDataList[index - 1]);
        d->di.timestamp = timestamp;
    }
    else
    {
        // The same order is required in DR mode, but against its own counter, since DR and
        // ordinary access units progress separately.
        if (d->numSLyrsDecodedDr < index)
            return *status = Refuse(QEL_H264_STATUS_MissingBaseLayer), Choice::kFail;
        layer = d->sqLyrDataRListBuff[d->drRow[d->drCur]][index];
        if (d->drAuStarted)
            d->di.timestamp = timestamp;
    }
    // Catches an enhancement layer that has no layer under it, for instance one mapped to index 0,
    // whose link was cleared above.
    if ((h->dependency_id != 0 || h->quality_id != 0) && layer->lower == nullptr)
        return *status = Refuse(QEL_H264_STATUS_MissingBaseLayer), Choice::kFail;
    if (!QelH264DecSLyrDataBuildArrays_(layer))
        return *status = Refuse(QEL_H264_STATUS_MemoryAllocationError), Choice::kFail;
    *out = layer;
    return Choice::kLayer;
}

// The copy starts at nal_ref_idc and spans a whole header, so the fields of the layer record from
// there on must keep the order and layout of QelH264NalUnitHeader.
void CopyHeader(QelH264DecSLyrData* layer, const QelH264NalUnitHeader* h)
{
    // Slices of the picture decoding on other threads read these fields:
    // the header of their picture's next slice leaves them as they are.
    if (memcmp(&layer->nal_ref_idc, h, sizeof *h) != 0)
        memcpy(&layer->nal_ref_idc, h, sizeof *h);
}

// One slice: set-up under the lock, macroblocks without it (so slices of
// one picture decode side by side), slice end under the lock again. A
// failure abandons the picture under the lock too: other calls edit the
// same store.
QelH264Status DecodeSliceNal(QelH264Decoder* d, QelH264DecSLyrData* layer, QelSlice* slice,
                             uint32_t index, uint32_t* outLayer)
{
    // Entered with the decoder lock held and left with it held, on failure as well.
    QelH264Status status = QelGetReadyToDecodeSlice(d, layer, slice, index);
    if (status != QEL_H264_STATUS_Success)
    {
        // A duplicate slice says nothing against the picture already in progress, so that picture
        // is not abandoned.
        if (status != QEL_H264_STATUS_PossibleDuplicateSlice)
            QelDecoderErrorRecovery(d);
        return status;
    }
    // Numbered as it begins, under the lock: slices decoding side by side
    // must not share a number, which tells their macroblocks apart where
    // intra upsampling may not cross a slice edge.
    const uint8_t sliceCount = layer->sliceCount++;
    // These choices are made before the lock is released and then stay fixed for the whole slice.
    const bool singleLoop = QelSliceSingleLoop_(d, layer);
    const bool deblockBehind = QelSliceDeblocksBehind_(layer);
    slice->codecVersion = d->activeCodecVersion;
    uint32_t mbCount = 0;
    // Raised before the lock is released, so a thread waiting for slicesDone cannot miss this
    // slice.
    ++d->slicesInFlight;
    // The slice count of the previous picture serves as a forecast for this one; the real number
    // is not known in advance.
    const uint8_t expected = layer->slicesLastPicture;
    // Atomic because slices of the same layer change these counters without holding the lock.
    __atomic_add_fetch(&layer->slicesDecoding, uint8_t(1), __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&layer->slicesBegun, uint8_t(1), __ATOMIC_SEQ_CST);
    QelMutexUnlock(&d->mutex);
    if (deblockBehind)
        QelDeblockThreadBegin_(layer);
    status = slice->slice_skip_flag
                 ? QelDecodeSkippedSlice_(d, layer, slice, singleLoop, sliceCount, &mbCount)
                 : QelDecodeSlice(layer, slice, singleLoop, sliceCount, d->maxThreads == 1,
                                  deblockBehind, &mbCount);
    // Holds the number of slices of this layer still decoding after this one has left. With 4
    // slices expected, 4 begun and 2 still decoding, this thread goes on to filter for them; with
    // 3 begun it does not, as one is likely still to come.
    const uint8_t decoding =
        __atomic_sub_fetch(&layer->slicesDecoding, uint8_t(1), __ATOMIC_SEQ_CST);
    QelWakeDeblockHelpers_(layer);
    // A slice that ends while others decode, when the picture most likely
    // has no slice still to come, filters their rows for them: the threads
    // whose slices end first would otherwise wait for the last while it
    // filters its own rows as well.
    if (deblockBehind && status == QEL_H264_STATUS_Success && decoding > 0 && expected > 1 &&
        __atomic_load_n(&layer->slicesBegun, __ATOMIC_SEQ_CST) >= expected)
        QelDeblockBesideSlices_(layer);
    if (deblockBehind)
        QelDeblockThreadEnd_(layer);
    // The lock guard in QelH264DecoderDecode releases the mutex when its turn ends, so the mutex
    // must be held again before any return.
    QelH264DecoderLock_(d);
    // The last slice to leave wakes whoever waits for the decoder to have no slice in flight.
    if (--d->slicesInFlight == 0)
        QelConditionNotifyAll_(&d->slicesDone);
    if (status != QEL_H264_STATUS_Success)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", QelH264StatusGetString(status));
        if (status != QEL_H264_STATUS_PossibleDuplicateSlice)
            QelDecoderErrorRecovery(d);
        return status;
    }
    QelSliceEnd_(d, layer, index, mbCount, outLayer);
    return QEL_H264_STATUS_Success;
}

} // namespace

// Frees the entry's row and closes the gap in the entry list. Picture data stays in its row; only
// the mapping moves. Closing entry 0 of 10, 20, 30 leaves 20, 30, and a current index of 2 becomes
// 1, so it still names 30. An index out of range is ignored.
void QelH264DecoderCloseDrEntry_(QelH264Decoder* d, uint32_t entry)
{
    if (entry >= d->drCount)
        return;
    d->drRowUsed[d->drRow[entry]] = 0;
    for (uint32_t e = entry; e + 1 < d->drCount; ++e)
    {
        d->drEntry[e] = d->drEntry[e + 1];
        d->drRow[e] = d->drRow[e + 1];
    }
    --d->drCount;
    if (d->drCur > entry)
        --d->drCur;
}

// ---- Decode ------------------------------------------------------------------------------

QelH264Status QelH264DecoderDecode(QelH264Decoder* d, const QelDataBuffer* data, bool drAu,
                                   uint32_t timestamp, uint32_t* outLayer)
{
    // Gives the code below a valid place to write when the caller does not want the layer index.
    uint32_t ignored = 0;
    if (outLayer == nullptr)
        outLayer = &ignored;
    // A null buffer is treated as an empty one.
    const uint64_t length = data != nullptr ? data->length : 0;
    if (length > QEL_H264_DEC_MAX_NAL_BYTES)
        return Refuse(QEL_H264_STATUS_BitstreamTooLarge);
    QelBitstream in;
    QelBitstreamConstruct(&in, length != 0 ? data->data : nullptr, length);
    // An SEI message the decoder does not act on is reported (the caller
    // ignores the status) but must not cost the units behind it in the same
    // buffer: in Annex B mode those are the access unit's slices.
    QelH264Status ignoredSei = QEL_H264_STATUS_Success;
    // Each turn handles one NAL unit and takes the lock anew, so calls on other threads can get in
    // between units.
    for (;;)
    {
        QelH264DecoderLocker_ lock(d);
        // Stored under the lock: other calls read it while choosing layers.
        d->drAu = drAu ? 1 : 0;
        QelSlice* slice = QelH264DecoderTakeSlice_(d);
        if (slice == nullptr)
            return QEL_H264_STATUS_DecoderThreadsBusy;
        // The record goes back to idle on every way out of this turn.
        struct Release
        {
            // Declared after the lock guard and therefore destroyed before it: the record is
            // marked free while the mutex is still held.
            QelSlice* slice;
            ~Release() { slice->isFree = 1; }
        } release{slice};

        // The slice's own buffer must be large enough before QelGetNalUnit writes the unit's
        // payload into it.
        if (!QelSliceMatchBufferSize(slice, &in))
            // A unit too large for any slice buffer is too large a
            // bitstream; otherwise the buffer could not grow.
            return Refuse(in.size + QEL_H264_DEC_RBSP_PADDING > QEL_H264_DEC_MAX_NAL_BYTES
                              ? QEL_H264_STATUS_BitstreamTooLarge
                              : QEL_H264_STATUS_DataBufferSizeTooSmall);
        // Zeroed so that units without an extended header count as dependency 0, quality 0 and not
        // IDR, which ChooseLayer relies on.
        QelH264NalUnitHeader h{};
        bool more = false;
        QelH264Status status =
            QelGetNalUnit(&in, &slice->bs, &h.nal_ref_idc, &h.nal_unit_type, &more, d->annexB != 0);
        if (status != QEL_H264_STATUS_Success)
            return Refuse(status);
        QelBitstream* bs = &slice->bs;
        const uint64_t rbsp = bs->dataEnd;
        if (rbsp + QEL_H264_DEC_RBSP_PADDING >= QEL_H264_DEC_MAX_NAL_BYTES + 1 ||
            rbsp + QEL_H264_DEC_RBSP_PADDING > bs->size)
            return Refuse(QEL_H264_STATUS_BitstreamTooLarge);
        // Reads past the payload then meet known bytes instead of remains of an earlier unit. Each
        // padding byte has a set bit, so the zero prefix of an Exp-Golomb code that runs into the
        // padding soon ends.
        memset(bs->data + rbsp, 0x01, QEL_H264_DEC_RBSP_PADDING);
        const uint8_t type = h.nal_unit_type;
        // Prefix units and enhancement-layer slices carry an extended header, which must be read
        // before the layer can be chosen.
        if (type == 14 || type == 20)
        {
            status = QelGetNalUnitHeaderSvc(bs, &h);
            if (status != QEL_H264_STATUS_Success)
                return Refuse(status);
        }
        *outLayer = 0;
        QelH264DecSLyrData* layer = nullptr;
        if (type == 1 || type == 5 || type == 14 || type == 20)
        {
            const Choice choice = ChooseLayer(d, &h, timestamp, outLayer, &layer, &status);
            // Dropping ends the call with success, and units behind this one in the buffer are not
            // looked at either.
            if (choice == Choice::kDrop)
                return QEL_H264_STATUS_Success;
            if (choice == Choice::kFail)
                return status;
        }
        switch (type)
        {
        // Type 0 is unspecified and types 2 to 4 are data partitions; none of them is decoded, and
        // the status ends the call.
        case 0:
        case 2:
        case 3:
        case 4:
            status = Refuse(QEL_H264_STATUS_UnsupportedNalType);
            break;
        case 1:
        case 5:
        case 20:
            if (type == 20)
                CopyHeader(layer, &h);
            else
            {
                // A base-layer slice has no extended header, so just these two fields are written
                // and those set by a prefix unit stay in force.
                layer->nal_ref_idc = h.nal_ref_idc;
                layer->nal_unit_type = type;
                // Without a prefix NAL unit nothing else describes this
                // slice: an IDR flag left from an earlier slice must not
                // make a non-IDR slice read IDR syntax.
                if (!d->prefixNalSeen)
                {
                    layer->output_flag = 1;
                    layer->idr_flag = type == 5 ? 1 : 0;
                }
                else if (type == 5)
                    layer->idr_flag = 1;
            }
            // A prefix unit describes the one slice that follows it, so the mark is cleared before
            // that slice is decoded, whatever the outcome.
            d->prefixNalSeen = 0;
            status = DecodeSliceNal(d, layer, slice, *outLayer, outLayer);
            break;
        case 6:
            status = DecodeSei(d, bs);
            break;
        case 7:
        case 15:
        {
            QelH264Sps* sps = nullptr;
            QelH264Sps* list = type == 7 ? d->spsList : d->subsetSpsList;
            uint8_t* received = type == 7 ? d->spsReceived : d->subsetSpsReceived;
            // A negative result means the id was out of range and no slot was chosen; 0 means the
            // slot was chosen but its contents could not be read.
            const bool ok = QelGetSpsRbspToTheList(bs, list, &sps, type == 15) > 0;
            if (!ok)
            {
                // A failed read may have left the slot half filled. It is cleared and marked as
                // not received, so an earlier set with the same id is gone as well.
                if (sps != nullptr)
                    memset(static_cast<void*>(sps), 0, sizeof *sps);
                status = QEL_H264_STATUS_UnsupportedSps;
            }
            if (sps != nullptr)
                received[sps - list] = ok ? 1 : 0;
            break;
        }
        case 8:
        {
            QelH264Pps* pps = nullptr;
            const bool ok = QelGetPpsRbsp(bs, d->ppsList, &pps) != 0;
            if (!ok)
            {
                if (pps != nullptr)
                    memset(pps, 0, sizeof *pps);
                status = QEL_H264_STATUS_UnsupportedPps;
            }
            // The offset in the list is the parameter set's id. A failed read withdraws the id,
            // even if a good set was stored there before.
            if (pps != nullptr)
                d->ppsReceived[pps - d->ppsList] = ok ? 1 : 0;
            break;
        }
        case 14:
            // The header goes in first because the prefix payload is parsed according to
            // nal_ref_idc and idr_flag of the layer record.
            CopyHeader(layer, &h);
            status = QelGetPrefixNalUnitRbsp(bs, layer);
            d->prefixNalSeen = 1;
            break;
        // Other unit types, such as access unit delimiters, are passed over without an error.
        default:
            break;
        }
        if (status == QEL_H264_STATUS_UnsupportedSei)
            ignoredSei = status;
        else if (status != QEL_H264_STATUS_Success)
            return status;
        if (!more)
            return ignoredSei;
    }
}

// ---- parameter sets ------------------------------------------------------------------------

int32_t QelGetSpsRbspToTheList(QelBitstream* bs, QelH264Sps* list, QelH264Sps** out, bool isSubset)
{
    *out = nullptr;
    // The id decides which slot to fill but follows 24 bits of profile, constraint flags and
    // level. It is read through a copy, so the real reader still starts at the beginning.
    QelBitstream peek = *bs;
    QelSkipBits(&peek, 24);
    uint32_t id = 0;
    QelGetUe32(&peek, &id);
    if (id >= QEL_H264_DEC_NUM_SPS)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Invalid SPS ID");
        return -1;
    }
    *out = &list[id];
    uint32_t bits = 0;
    const QelH264SpsStatus status = QelGetSpsRbsp(bs, *out, isSubset, &bits);
    if (status != QEL_H264_SPS_STATUS_Ok)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s", QelH264SpsStatusGetString(status));
        return 0;
    }
    return static_cast<int32_t>(bits);
}

namespace
{
// Limits the offset to -12 to 12. The value is read as 32 bits and clamped before it is narrowed:
// 300 becomes 12, whereas narrowing first would have made it 44.
int8_t GetChromaQpOffset(QelBitstream* bs)
{
    int32_t offset = 0;
    QelGetSe32(bs, &offset);
    return static_cast<int8_t>(offset < -12 ? -12 : offset > 12 ? 12 : offset);
}
} // namespace

uint32_t QelGetPpsRbsp(QelBitstream* bs, QelH264Pps* ppsList, QelH264Pps** out)
{
    // Success returns the number of bits read from this position, trailing bits included, and 0
    // stands for failure.
    const uint64_t start = bs->position;
    uint8_t id = 0;
    QelGetUe8(bs, &id);
    QelH264Pps* pps = &ppsList[id];
    *out = pps;
    // The slot is cleared before parsing, so fields the bitstream leaves out read as 0 and nothing
    // of an earlier set with this id remains.
    memset(pps, 0, sizeof *pps);
    pps->pic_parameter_set_id = id;
    uint32_t spsId = 0;
    QelGetUe32(bs, &spsId);
    if (spsId >= QEL_H264_DEC_NUM_SPS)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Invalid SPS ID");
        return 0;
    }
    pps->seq_parameter_set_id = static_cast<uint8_t>(spsId);
    pps->entropy_coding_mode_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    pps->bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    QelGetUe8(bs, &pps->num_slice_groups_minus1);
    // A single slice group is supported, so the slice group map that would follow here is not
    // parsed.
    if (pps->num_slice_groups_minus1 != 0)
    {
        QEL_LOG_DEBUG(g_qelH264DecoderLog, "Unsupported number of slice groups");
        return 0;
    }
    QelGetUe8(bs, &pps->num_ref_idx_l0_default_active_minus1);
    QelGetUe8(bs, &pps->num_ref_idx_l1_default_active_minus1);
    pps->weighted_pred_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    pps->weighted_bipred_idc = static_cast<uint8_t>(QelGetBits(bs, 2));
    QelGetSe8(bs, &pps->pic_init_qp_minus26);
    // Read to move past the field; the value is not kept.
    int8_t qs = 0;
    QelGetSe8(bs, &qs);
    pps->chroma_qp_index_offset = GetChromaQpOffset(bs);
    // Cr shares Cb's offset unless the optional part below brings one of its own.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
    pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    pps->constrained_intra_pred_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    pps->redundant_pic_cnt_present_flag = static_cast<uint8_t>(QelGetOneBit(bs));
    // The fields from here on are optional. If the payload ends first, the transform flag stays 0.
    if (QelMoreDataCavlc(bs))
    {
        pps->transform_8x8_mode_flag = static_cast<uint8_t>(QelGetOneBit(bs));
        pps->pic_scaling_matrix_present_flag = static_cast<uint8_t>(QelGetOneBit(bs));
        if (pps->pic_scaling_matrix_present_flag)
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog, "%s",
                          QelH264StatusGetString(QEL_H264_STATUS_UnsupportedPps));
            return 0;
        }
        // Cr's own offset; kept in range like Cb's so Cr's QP stays valid.
        pps->second_chroma_qp_index_offset = GetChromaQpOffset(bs);
    }
    // A truncated set shows up as a position beyond the payload: with 10 bytes of data, position
    // 83 exceeds 80 and the set is refused.
    if (bs->position > bs->dataEnd * 8)
        return 0;
    QelGetSliceTrailingBits(bs);
    return static_cast<uint32_t>(bs->position - start);
}

QelH264Status QelGetPrefixNalUnitRbsp(QelBitstream* bs, QelH264DecSLyrData* layer)
{
    // Cleared first because a unit with nal_ref_idc 0 does not carry the flag, and the value of an
    // earlier prefix must not last.
    layer->store_ref_base_pic_flag = 0;
    if (layer->nal_ref_idc != 0)
    {
        layer->store_ref_base_pic_flag = static_cast<uint8_t>(QelGetOneBit(bs));
        QelRefPicCtrl* c = &layer->refPicCtrl;
        // Marking commands are present just when a base picture is stored or used for reference
        // and the picture is not IDR. Both use_ref_base_pic_flag and idr_flag come from the header
        // copied beforehand.
        if ((layer->store_ref_base_pic_flag || layer->use_ref_base_pic_flag) && !layer->idr_flag)
        {
            QelGetDecRefBasePicMarking(bs, c);
        }
        if (QelGetOneBit(bs))
        {
            QEL_LOG_DEBUG(g_qelH264DecoderLog,
                          "Decoding of prefix_nal_unit_additional_extension_flag is not supported");
            return QEL_H264_STATUS_PrefixNalExtensionUnsupported;
        }
    }
    QelGetAlignBits(bs, 8);
    return QEL_H264_STATUS_Success;
}

uint32_t QelGetSliceTrailingBits(QelBitstream* bs)
{
    return QelGetTrailingBits(bs);
}
