// The decode path: STAP-A packets are split and FU-A fragments put back
// together, every NAL unit goes to the H.264 decoder without the state lock,
// the layer structure is learnt from scalability SEI messages, decoded
// packets are released, and a finished frame is displayed (or suppressed)
// and followed by a wakeup that walks the cache again.
#include <cinttypes>
#include <cstring>

#include "QelH264SvcDecoderPlugIn.h"
#include "QelSvcDecoderInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"
#include "SDK/Qel/Xml/QelDataBufferVector.h"

namespace
{
// Times in this file are nanosecond counts, so dividing by this gives whole seconds and the
// remainder fits nine printed digits.
constexpr int64_t kSecond = 1000000000;

// Each record given to the serialize callback begins with one of these codes as four bytes. A
// reader tells from the code alone what follows, so renumbering an entry, or changing what is
// written after it, breaks the reading of recorded streams.
enum ActionCode : uint32_t
{
    kActionDecode = 0,
    kActionGetImage = 1,
    kActionReset = 2,
    kActionDisplay = 3,
    kActionSetLayers = 4,
};

// Calls through the pointer unchecked. SerializeAction and SerializeDecode test the callback for
// null first, and a new caller must do the same.
void Serialize(QelSvcDecoder* d, const void* bytes, uint64_t length)
{
    d->serializeCallback(d, bytes, length);
}

// Writes the code and then the values, four bytes each, with no count in between: get image
// carries one value, set layers two, reset and display none. Setting 3 layers with mode 1
// therefore comes out as the three numbers 4, 3, 1, twelve bytes in all.
void SerializeAction(QelSvcDecoder* d, uint32_t code, const uint32_t* values, int count)
{
    if (d->serializeCallback == nullptr)
        return;
    Serialize(d, &code, sizeof code);
    for (int i = 0; i < count; i++)
        Serialize(d, &values[i], sizeof values[i]);
}

// One decode record is the code (4 bytes), the unit's length (8), the unit itself, four flag
// bytes, two sequence numbers (2 each) and the timestamp (4), so a unit of n bytes takes n + 24.
// Numbers go out in the machine's own byte order.
void SerializeDecode(QelSvcDecoder* d, const QelDataBuffer* nal,
                     const QelSvcDecoderCacheEntry* entry, bool decodeFlag)
{
    if (d->serializeCallback == nullptr)
        return;
    const uint32_t code = kActionDecode;
    const uint64_t length = QelDataBufferGetLength(nal);
    const uint8_t flags[4] = {decodeFlag, entry->isIntra, entry->dLevel, entry->tLevel};
    // Both places hold the entry's own sequence number. For a unit put together from fragments the
    // entry is that of the first fragment.
    const uint16_t seqs[2] = {entry->rtpSeq, entry->rtpSeq};
    Serialize(d, &code, sizeof code);
    Serialize(d, &length, sizeof length);
    Serialize(d, QelDataBufferGetDataConst(nal), length);
    Serialize(d, flags, sizeof flags);
    Serialize(d, seqs, sizeof seqs);
    Serialize(d, &entry->rtpTimestamp, sizeof entry->rtpTimestamp);
}

// The type is the low five bits of the first byte: 0x65 gives 5. An empty unit gives 0, which is
// neither a slice nor a PACSI unit, so the byte is not read when there is none.
uint8_t NalType(const QelDataBuffer* nal)
{
    return QelDataBufferGetLength(nal) == 0 ? 0 : (QelDataBufferGetDataConst(nal)[0] & 0x1F);
}

// Types 1 to 5 are the slices of plain H.264 and 20 is the slice of a scalable layer. Other units,
// such as parameter sets and SEI, may decode successfully but must not change the counts of
// completed layers.
bool IsSliceType(uint8_t type)
{
    return (type >= 1 && type <= 5) || type == 20;
}

// The payload is rebuilt empty straight after it is destroyed, so the entry still holds a
// constructed buffer that can be copied, assigned or destroyed later. The rest of the entry,
// isValid included, stays as it was.
void ReleasePayload(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e)
{
    QelDataBufferDestruct(&e->payload);
    QelDataBufferConstruct(&e->payload, 0, d->allocator);
}

// The layer table from the scalability SEI the decoder kept.
void UpdateLayerInfo(QelSvcDecoder* d)
{
    const QelSvcDecoderCodecOps* ops = QelSvcDecoderCodecOps_();
    const QelH264SvcScalabilityInfoSei* ssei = ops->getScalabilityInfoSei(&d->decoder);
    const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp = ops->getLyrsNotPresentSei(&d->decoder);
    const uint32_t n = QelH264SvcScalabilityInfoSeiGetNumLyrs(ssei);
    // Without usable layer information both counts drop to zero. That alone switches the layer
    // table off: GetDecSLyr then answers -1 for every level, and DecodeNalUnit judges a frame
    // complete by activeLayers instead of the table.
    if (n == 0 || QelH264SvcScalabilityInfoSeiGetLyrCfgConst(ssei, 0) == nullptr)
    {
        d->numTemporalLayers = 0;
        d->totalTl0Layers = 0;
        return;
    }
    // The table is rebuilt from nothing, because a pair's position in its list is the layer index
    // that GetDecSLyr returns. Leftover pairs would shift those indexes.
    for (QelSvcDecoderLayerList& list : d->layerTable)
        list.count = 0;
    d->numTemporalLayers = 0;
    // The (dependency id, quality id) pairs of the base-level layers, in step with tl0LayerInfo:
    // entry i here describes entry i there. Layers announced as not present are kept here too,
    // although they stay out of layerTable.
    uint8_t tl0[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID][2];
    uint32_t tl0Count = 0;
    for (uint32_t i = 0; i < n; i++)
    {
        const QelH264SvcScalabilityInfoSeiLyrCfg* lyrCfg =
            QelH264SvcScalabilityInfoSeiGetLyrCfgConst(ssei, i);
        QEL_ASSERT(lyrCfg != NULL);
        const uint32_t id = QelH264SvcScalabilityInfoSeiLyrCfgGetLyrId(lyrCfg);
        const uint8_t tId = QelH264SvcScalabilityInfoSeiLyrCfgGetTId(lyrCfg);
        const uint8_t dId = QelH264SvcScalabilityInfoSeiLyrCfgGetDId(lyrCfg);
        const uint8_t qId = QelH264SvcScalabilityInfoSeiLyrCfgGetQId(lyrCfg);
        QEL_ASSERT(tId < QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS);
        bool present = true;
        // A missing message means that no layer is absent. The scan stops at
        // QEL_H264_SVC_MAX_LAYERS even when the message claims more.
        const uint32_t absent = lnp == nullptr ? 0 : lnp->num_layers;
        for (uint32_t j = 0; j < absent && j < QEL_H264_SVC_MAX_LAYERS; j++)
            if (lnp->layer_id[j] == id)
                present = false;
        if (present)
        {
            // The highest present temporal id plus one, not a count of distinct levels: ids 0 and
            // 2 give 3, with an empty list for level 1.
            if (d->numTemporalLayers < tId + 1u)
                d->numTemporalLayers = tId + 1u;
            QelSvcDecoderLayerList& list = d->layerTable[tId];
            if (list.count >= QEL_SVC_DECODER_MAX_SLAYERS_PER_TID)
                QEL_LOG_ERROR(
                    g_qelH264SvcDecoderPlugInLog,
                    "Ignoring layer info for layer t=%d d=%d q=%d for source %u: would be "
                    "sLayer %d for tId, only %d sLayers supported per tId.",
                    tId, dId, qId, d->sourceId, static_cast<int>(list.count),
                    QEL_SVC_DECODER_MAX_SLAYERS_PER_TID);
            else
            {
                // Pairs are appended in the order in which the message lists them, so that order
                // decides the layer indexes used everywhere else.
                list.dq[list.count][0] = dId;
                list.dq[list.count][1] = qId;
                list.count++;
            }
        }
        const bool sizeKnown = QelH264SvcScalabilityInfoSeiLyrCfgIsFrmSizeInfoPresent(lyrCfg);
        const bool rateKnown = QelH264SvcScalabilityInfoSeiLyrCfgIsFrmRateInfoPresent(lyrCfg);
        // The message gives sizes in macroblocks of 16 by 16 samples, so 80 by 45 becomes 1280 by
        // 720. Zero stands for unknown, and Deliver relies on that when it compares sizes.
        const uint32_t width =
            sizeKnown ? QelH264SvcScalabilityInfoSeiLyrCfgGetFrmWidthInMbs(lyrCfg) * 16 : 0;
        const uint32_t height =
            sizeKnown ? QelH264SvcScalabilityInfoSeiLyrCfgGetFrmHeightInMbs(lyrCfg) * 16 : 0;
        const uint32_t rate =
            rateKnown
                ? static_cast<uint32_t>(QelH264SvcScalabilityInfoSeiLyrCfgGetAvgFrmRate(lyrCfg))
                : 0;
        // Base-level layers are recorded whether or not they are present, so totalTl0Layers may be
        // larger than layerTable[0].count.
        if (tId == 0)
        {
            if (tl0Count >= QEL_SVC_DECODER_MAX_SLAYERS_PER_TID)
            {
                QEL_LOG_ERROR(
                    g_qelH264SvcDecoderPlugInLog,
                    "Ignoring layer info for layer t=%d d=%d q=%d for source %u: would be "
                    "sLayer %d for tl0 full layer, only %d sLayers supported.",
                    tId, dId, qId, d->sourceId, tl0Count, QEL_SVC_DECODER_MAX_SLAYERS_PER_TID);
                continue;
            }
            tl0[tl0Count][0] = dId;
            tl0[tl0Count][1] = qId;
            d->tl0LayerInfo[tl0Count] = {width, height, rate};
            tl0Count++;
            d->totalTl0Layers = tl0Count;
            continue;
        }
        // A layer of a higher temporal level has no entry of its own. It raises the entry of the
        // base-level layer with the same pair, so 15 frames per second at level 0 and 30 at level
        // 1 give 30. The base-level layer has to come earlier in the message, otherwise nothing
        // matches and the layer is passed over with a log line.
        uint32_t m = 0;
        while (m < tl0Count && !(tl0[m][0] == dId && tl0[m][1] == qId))
            m++;
        if (m == tl0Count)
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "No TL0 SLyr found for tId=%d, dId=%d, qId=%d for source %u", tId, dId,
                         qId, d->sourceId);
            continue;
        }
        QelSvcDecoderTl0LayerInfo& info = d->tl0LayerInfo[m];
        if (sizeKnown)
        {
            info.width = info.width > width ? info.width : width;
            info.height = info.height > height ? info.height : height;
        }
        if (rateKnown)
            info.frameRate = info.frameRate > rate ? info.frameRate : rate;
    }
    // Also covers a message that lists no base-level layer, where the count from the previous
    // message would otherwise survive.
    d->totalTl0Layers = tl0Count;
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                  "Layer info updated from SSEI for source %u: %lu temporal layers, %lu active S "
                  "layers for TL0, %lu total S layers for TL0.",
                  d->sourceId, static_cast<unsigned long>(d->numTemporalLayers),
                  static_cast<unsigned long>(d->layerTable[0].count),
                  static_cast<unsigned long>(d->totalTl0Layers));
}

// Needs stateMutex held. The wakeup is counted before it is queued, and ProcessWakeup takes the
// count back at its end. When the pool refuses the task nothing will run to do that, so the count
// is undone here.
void QueueWakeup(QelSvcDecoder* d)
{
    d->packetsPending += 1;
    if (!QelSvcDecoderTryExecute_(d, ProcessWakeup, d))
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Error executing wakeup action in thread pool: queue full?");
        d->packetsPending -= 1;
    }
}

// Splits a time for the format %lld.%09ld: 5000000042 becomes 5 and 42 and prints as 5.000000042.
void LogMonotonic(int64_t now, long long* seconds, long* nanoseconds)
{
    *seconds = static_cast<long long>(now / kSecond);
    *nanoseconds = static_cast<long>(now % kSecond);
}

// Builds the frame information and hands the image to the receiver.
void Deliver(QelSvcDecoder* d, QelYuv420Image* image, const QelH264DecodedImageInfo* info,
             int32_t layer, uint32_t timestamp)
{
    const QelSvcDecoderCodecOps* ops = QelSvcDecoderCodecOps_();
    SerializeAction(d, kActionDisplay, nullptr, 0);
    const int64_t elapsed = QelDecoderGetElapsedTime(&d->baseClass, timestamp);
    QelH264SvcDecoderFrame fi;
    QelH264SvcDecoderFrameConstruct(&fi, d->activeLayers, d->currentFrameTLevel,
                                    QelH264DecodedImageInfoGetConcealed(info) != 0, d->allocator);
    // The full number of layers is reported even when it is above the capacity of the array filled
    // below, so maxLayers must not be used as the bound for reading that array.
    fi.maxLayers = static_cast<int32_t>(d->totalTl0Layers);
    const uint32_t layers = d->totalTl0Layers < QEL_H264_SVC_DECODER_FRAME_MAX_LAYERS
                                ? static_cast<uint32_t>(d->totalTl0Layers)
                                : QEL_H264_SVC_DECODER_FRAME_MAX_LAYERS;
    for (uint32_t i = 0; i < layers; i++)
    {
        QelH264SvcDecoderFrameLayer& l = fi.layers[i];
        const QelSvcDecoderTl0LayerInfo& t = d->tl0LayerInfo[i];
        uint16_t left = 0, right = 0, top = 0, bottom = 0;
        // A layer above the active ones is not being rendered, so its size comes from the
        // scalability message. The same fallback serves when the decoder cannot give the crop
        // offsets.
        if (static_cast<int32_t>(i) >= d->activeLayers ||
            ops->getSLyrCropOffsets(&d->decoder, i, &left, &right, &top, &bottom) !=
                QEL_H264_STATUS_Success)
            l.resolution = {static_cast<int32_t>(t.width), static_cast<int32_t>(t.height)};
        else
        {
            const uint32_t w = ops->getSLyrWidth(&d->decoder, i);
            const uint32_t h = ops->getSLyrHeight(&d->decoder, i);
            // The decoder's size is in whole macroblocks and the crop offsets cut it down to the
            // visible picture: a height of 1088 with 8 cropped at the bottom gives 1080.
            l.resolution = {static_cast<int32_t>(w) - left - right,
                            static_cast<int32_t>(h) - top - bottom};
            l.resolutionPrecise = true;
            // The uncropped size is compared, because the message also counts whole macroblocks. A
            // zero on either side means unknown and is not reported as a mismatch.
            if ((w != t.width || h != t.height) && w != 0 && h != 0 && t.width != 0 &&
                t.height != 0)
                QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                                "Decoder reported source %u layer %d has resolution %d x %d, but "
                                "SSEI reports resolution %d x %d",
                                d->sourceId, i, w, h, t.width, t.height);
        }
        l.fps = t.frameRate;
        l.qp = QelH264DecodedImageInfoGetQp(info, i);
        // Marks layers that are rendered but were not completed. With 3 active layers and 2
        // completed, layer 2 is marked, layers 0 and 1 are not, and neither is a layer from 3 up,
        // which is not rendered.
        l.conceal = static_cast<int32_t>(i) >= d->currentFrameLayersCompleted &&
                    static_cast<int32_t>(i) < d->activeLayers;
    }
    uint16_t sarW = 0, sarH = 0;
    if (ops->vuiGetSampleAspectRatio(&d->decoder, layer, &sarW, &sarH) != QEL_H264_STATUS_Success ||
        sarW == 0 || sarH == 0)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Unable to find pixel aspect ratio in Vui, setting to 1x1");
        // Square samples are assumed both when the call fails and when it succeeds with a zero in
        // the ratio, so the frame is not built with a zero in it.
        sarW = sarH = 1;
    }
    QelVideoFrame frame;
    // When the frame cannot be built nothing is delivered. The image stays with
    // DisplayCurrentFrame, which destroys it in either case.
    if (QelVideoFrameConstruct(&frame, image, sarW, sarH, elapsed,
                               QelDecoderGetNtpTimestamp(&d->baseClass, timestamp),
                               d->allocator) == nullptr)
        return;
    // The frame carries the address of the local fi as a plain integer. It is valid only until
    // this function returns, so a receiver that keeps the layer information has to copy it during
    // QelDecoderFrameReady.
    QelVideoFrameSetCodec(&frame, &d->baseClass.media.codecMimeType,
                          reinterpret_cast<uintptr_t>(&fi));
    QelVideoFrameSetInterpolated(&frame, QelH264DecodedImageInfoGetInterpolated(info) != 0);
    QelVideoFrameSetQuality(
        &frame, QelVideoQualityGetH264VideoQuality(QelH264DecodedImageInfoGetQp(info, layer)));
    QelDecoderFrameReady(&d->baseClass, &frame.base, d->plugInUserData);
    QelVideoFrameDestruct(&frame);
}

enum class Shown
{
    // The frame can be closed: its images were dealt with, or the decoder answered with an error
    // other than busy.
    Done,
    Busy, // the decoder answered 51: keep the frame open
};

// One pass over the images of the current frame.
Shown DisplayCurrentFrame(QelSvcDecoder* d)
{
    const QelSvcDecoderCodecOps* ops = QelSvcDecoderCodecOps_();
    // The topmost active layer is the one fetched. Before an intra picture has set the active
    // layers this falls back to layer 0.
    const int32_t layer = d->activeLayers > 0 ? d->activeLayers - 1 : 0;
    const char level =
        d->currentFrameIsIntra ? 'I' : static_cast<char>('0' + d->currentFrameTLevel);
    // One frame may yield several images, interpolated ones among them, so fetching goes on while
    // the decoder reports more. The flag is cleared before each call, which ends the loop if the
    // call leaves it untouched.
    for (bool more = true; more;)
    {
        more = false;
        QelYuv420Image image;
        if (QelYuv420ImageConstructDefault(&image, d->allocator) == nullptr)
        {
            QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Unable to construct YUV Image object");
            // Answered as busy so that the frame stays open for another try instead of being
            // closed without an image. The image was not built, so there is nothing to destroy.
            return Shown::Busy;
        }
        const uint32_t layerValue = static_cast<uint32_t>(layer);
        SerializeAction(d, kActionGetImage, &layerValue, 1);
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        const QelH264Status status =
            ops->getYuv420Image(&d->decoder, layerValue, &image, &info, &more);
        if (status == QEL_H264_STATUS_DecoderThreadsBusy)
        {
            QelYuv420ImageDestruct(&image);
            return Shown::Busy;
        }
        if (status != QEL_H264_STATUS_Success)
        {
            // A failure is expected when the decoder waits for an intra picture and this is none,
            // or when it waits for a lower level than this frame's: with level 1 needed, a level 2
            // frame is expected to fail and a level 1 frame is not. The difference affects only
            // the log level.
            const bool expected = (d->tLayerNeeded == 8 && !d->currentFrameIsIntra) ||
                                  (d->tLayerNeeded <= 7 && d->tLayerNeeded < d->currentFrameTLevel);
            if (expected)
                QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                             "Decoder error getting image layer %d for TL%d%s frame from source %u "
                             "with timestamp %lu: %s (Err #%d) when TLayer needed is %c",
                             layer, d->currentFrameTLevel, d->currentFrameIsIntra ? " Intra" : "",
                             d->sourceId, static_cast<unsigned long>(d->currentFrameTimestamp),
                             QelH264StatusGetString(status), status,
                             d->tLayerNeeded == 8 ? 'I' : static_cast<char>('0' + d->tLayerNeeded));
            else
                QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                              "Decoder error getting image layer %d for TL%d%s frame from source "
                              "%u with timestamp %lu: %s (Err #%d)",
                              layer, d->currentFrameTLevel, d->currentFrameIsIntra ? " Intra" : "",
                              d->sourceId, static_cast<unsigned long>(d->currentFrameTimestamp),
                              QelH264StatusGetString(status), status);
            QelYuv420ImageDestruct(&image);
            // The frame is closed although it gave no image. If no earlier image of it was
            // handled, currentFrameAccounted is still false, and the start of the next frame
            // counts this one as held.
            return Shown::Done;
        }
        const int64_t now = QelTimeGetCurrentMonotonicTime();
        const uint32_t ts = QelH264DecodedImageInfoGetTimestamp(&info);
        const bool interpolated = QelH264DecodedImageInfoGetInterpolated(&info) != 0;
        const bool concealed = QelH264DecodedImageInfoGetConcealed(&info) != 0;
        // An interpolated image is not the picture that was decoded, so its timestamp and
        // concealment are not held against the current frame.
        if (!interpolated)
        {
            if (ts != d->currentFrameTimestamp)
                QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                                "Decoded image timestamp %lu != frame timestamp %lu for frame from "
                                "source %u",
                                static_cast<unsigned long>(ts),
                                static_cast<unsigned long>(d->currentFrameTimestamp), d->sourceId);
            // The decoder should report concealment exactly when the completed layers differ from
            // the active ones. A disagreement is only logged; the choice below looks at both
            // signs.
            if (concealed != (d->currentFrameLayersCompleted != d->activeLayers))
                QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                                "Decoded image concealment flag %s does not match frames complete "
                                "(%d layers decoded, %d rendered) for frame with timestamp %lu "
                                "from source %u",
                                concealed ? "true" : "false", d->currentFrameLayersCompleted,
                                d->activeLayers,
                                static_cast<unsigned long>(d->currentFrameTimestamp), d->sourceId);
        }
        long long sec = 0;
        long nsec = 0;
        LogMonotonic(now, &sec, &nsec);
        const char* kind = interpolated ? "interpolated " : "";
#define NOT_DISPLAYING(fmt, ...)                                                                   \
    QEL_LOG_DEBUG(                                                                                 \
        g_qelH264SvcDecoderPlugInLog,                                                              \
        "Not displaying %slevel %c frame from source %u with timestamp %lu at monotonic "          \
        "time %lld.%09ld: " fmt,                                                                   \
        kind, level, d->sourceId, static_cast<unsigned long>(ts), sec, nsec, ##__VA_ARGS__)
        bool show = true;
        uint64_t rate = UINT64_MAX;
        // From here on the frame's outcome is settled, shown or not, so the next frame's start
        // must not count it as held a second time.
        d->currentFrameAccounted = true;
        if (!QelH264DecodedImageInfoGetDisplay(&info))
        {
            NOT_DISPLAYING("decoded image info has display == false");
            show = false;
        }
        else if (d->mediaType == 2 && d->currentFrameLayersCompleted < d->targetLayers)
        {
            // Media type 2 is measured against targetLayers, the layers the stream offers, while
            // other types are measured against activeLayers. With 2 layers completed, 2 active and
            // 3 as target, an application frame is withheld while a video frame passes this test.
            NOT_DISPLAYING("application frame has concealment (frame has completed %d layers of "
                           "%d)",
                           d->currentFrameLayersCompleted, d->targetLayers);
            show = false;
        }
        else if (!interpolated && d->mediaType != 2 &&
                 (concealed || d->currentFrameLayersCompleted < d->activeLayers))
        {
            // A layer made up from the layers below comes out as smears and
            // blocks across the picture (9-22 dB against the complete
            // decode's, on whole references too), and the frames above it
            // build on it: the last good picture stays until the layer's
            // chain is whole again, as for an application frame.
            NOT_DISPLAYING("frame has concealment (frame has completed %d layers of %d)",
                           d->currentFrameLayersCompleted, d->activeLayers);
            show = false;
            // The count is kept in the decoder's own table and reported to the base class.
            // CountHeldPictures and CountEndedFrameHeld do the same, and the two totals drift
            // apart if one half is left out.
            d->picturesHeld[QEL_PICTURES_HELD_AWAITING_REFERENCES] += 1;
            QelDecoderPicturesHeld(&d->baseClass, QEL_PICTURES_HELD_AWAITING_REFERENCES, 1);
        }
        // INT64_MAX means that the media type has no age limit. It switches off the whole block,
        // including the test for images left over from a timestamp reset.
        const int64_t limit = SvcDisplayAgeLimit(d->mediaType);
        if (show && limit != INT64_MAX)
        {
            // A backward timestamp reset during the decode of an older frame
            // leaves its image after the newest received timestamp: stale.
            if (TsDiff(d->latestReceivedTimestamp, ts) < 0)
            {
                NOT_DISPLAYING("frame is after latest received (%lu vs. %lu) following a "
                               "timestamp reset.",
                               static_cast<unsigned long>(ts),
                               static_cast<unsigned long>(d->latestReceivedTimestamp));
                d->staleImages++;
                show = false;
            }
            else
            {
                // Unsigned subtraction gives the right age across a wrap of the timestamp: latest
                // 100 and image 4294967196 give 200.
                const uint32_t age = d->latestReceivedTimestamp - ts;
                // The limit is turned into RTP clock ticks. Multiplying before dividing keeps
                // fractions of a second: 0.4 s at 90000 gives 36000, where dividing first would
                // give 0.
                const uint64_t samples =
                    static_cast<uint64_t>(limit) * d->clockRate / static_cast<uint64_t>(kSecond);
                if (age > samples)
                {
                    NOT_DISPLAYING("frame is %lu samples older than latest received (%lu vs. %lu), "
                                   "threshold for %s is %lld.%09ld s (%lu samples at %lu samples "
                                   "per sec ).",
                                   static_cast<unsigned long>(age), static_cast<unsigned long>(ts),
                                   static_cast<unsigned long>(d->latestReceivedTimestamp),
                                   d->mediaType == 0 ? "video" : "application",
                                   static_cast<long long>(limit / kSecond),
                                   static_cast<long>(limit % kSecond),
                                   static_cast<unsigned long>(samples),
                                   static_cast<unsigned long>(d->clockRate));
                    show = false;
                }
            }
        }
        // Images already rejected stay out of the clock rate measurement, and so do interpolated
        // ones, whose rate remains UINT64_MAX in the log.
        if (show && !interpolated)
        {
            // The rate is read before this image is recorded in the tracker. Recording happens
            // even if the image is then suppressed for running too fast, so the measurement keeps
            // following the stream.
            rate = QelClockRateTrackerGetRate(&d->clockRateTracker, ts, now);
            QelClockRateTrackerUpdate(&d->clockRateTracker, ts, now);
            if (QelH264SvcDecoderPlugInIsFastForwardSuppressionEnabled())
            {
                const uint32_t threshold =
                    QelH264SvcDecoderPlugInGetFastForwardSuppressionThreshold();
                const uint32_t cutoff = QelH264SvcDecoderPlugInGetFastForwardSuppressionCount();
                // Counts images in a row that ran above the threshold; one at or below it starts
                // over. With a cutoff of 3 the first two fast images are shown, and the third and
                // those after it are withheld until a slower one comes.
                d->fastForwardCount = rate > threshold ? d->fastForwardCount + 1 : 0;
                if (d->fastForwardCount >= cutoff)
                {
                    NOT_DISPLAYING("measured clock rate (currently %lu) has been more than %lu for "
                                   "%lu frames (cutoff is %lu).",
                                   static_cast<unsigned long>(rate),
                                   static_cast<unsigned long>(threshold),
                                   static_cast<unsigned long>(d->fastForwardCount),
                                   static_cast<unsigned long>(cutoff));
                    show = false;
                }
            }
        }
#undef NOT_DISPLAYING
        // An image that is withheld was still decoded, so it is reported to the decoded frame rate
        // here. A shown image goes through Deliver instead.
        if (!show)
            QelDecoderUpdateDecodedFrameRate(&d->baseClass, interpolated);
        else
        {
            Deliver(d, &image, &info, layer, ts);
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "Displaying %slevel %c frame from source %u with timestamp %lu at "
                          "monotonic time %lld.%09ld: %d layers decoded, %d rendered; current "
                          "display clock rate %lu.",
                          kind, level, d->sourceId, static_cast<unsigned long>(ts), sec, nsec,
                          d->currentFrameLayersCompleted, d->activeLayers,
                          static_cast<unsigned long>(interpolated ? UINT64_MAX : rate));
        }
        QelYuv420ImageDestruct(&image);
    }
    return Shown::Done;
}

// Ends the current frame; false when the decoder was busy and the frame
// stays open for the last decode task to try again.
bool EndCurrentFrame(QelSvcDecoder* d)
{
    // Nothing is open, so there is nothing to end. This makes a repeated call for the same frame
    // harmless.
    if (!d->currentFrameHasOutput)
        return true;
    // Slices arrived but no layer was finished, so there is no picture to fetch. The decoder is
    // told to drop the partial frame, and currentFrameAccounted is left alone so that the loss is
    // counted when the next frame starts.
    if (d->currentFrameLayersCompleted < 1)
    {
        SerializeAction(d, kActionReset, nullptr, 0);
        if (QelSvcDecoderCodecOps_()->frameReset(&d->decoder) == QEL_H264_STATUS_DecoderThreadsBusy)
        {
            // DecoderProcessPacket looks at this flag when the last decode task ends and calls
            // this function again.
            d->displayPending = true;
            return false;
        }
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Discarding level %c frame from source %u with timestamp %lu: no complete "
                      "layers.",
                      d->currentFrameIsIntra ? 'I' : static_cast<char>('0' + d->currentFrameTLevel),
                      d->sourceId, static_cast<unsigned long>(d->currentFrameTimestamp));
    }
    else if (DisplayCurrentFrame(d) == Shown::Busy)
    {
        d->displayPending = true;
        return false;
    }
    // The timestamp, currentFrameMostLayers and currentFrameLayersCompletedAtDecode are kept on
    // purpose: DecodeNalUnit still needs them to recognise further units of this frame, spot
    // results that come out of order and bound the frames above it.
    d->displayPending = false;
    d->currentFrameHasOutput = false;
    d->currentFrameLayersCompleted = 0;
    return true;
}

// Chooses what the stream must deliver before decoding can recover. An unsupported SEI changes
// nothing, a failed frame above the base level waits for a lower level, and a failed base-level or
// intra frame needs a new intra picture.
void HandleDecodeFailure(QelSvcDecoder* d, const QelSvcDecoderCacheEntry* e, QelSizeT length,
                         uint8_t type, QelH264Status status)
{
    const PacketTag tag = TagOf(e);
    const char* plus = e->packetType == 28 ? "+" : "";
    if (status == QEL_H264_STATUS_UnsupportedSei)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Decode %c%c source %u length %lu RTP seq %u%s ts %lu type %u failed: %s (Err "
                     "#%d).  (Ignored.)",
                     tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length),
                     e->rtpSeq, plus, static_cast<unsigned long>(e->rtpTimestamp), type,
                     QelH264StatusGetString(status), status);
        return;
    }
    // A missing reference above the base level is logged as information rather than as an error.
    const int level = status == QEL_H264_STATUS_MissingReferenceFrame && e->tLevel > 0
                          ? QEL_LOG_LEVEL_INFO
                          : QEL_LOG_LEVEL_ERROR;
    QEL_LOG(level, g_qelH264SvcDecoderPlugInLog,
            "Decode %c%c source %u length %lu RTP seq %u%s ts %lu type %u failed: %s (Err #%d).",
            tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length), e->rtpSeq, plus,
            static_cast<unsigned long>(e->rtpTimestamp), type, QelH264StatusGetString(status),
            status);
    if (!e->isIntra && e->tLevel > 0)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Marking source %u as needing a temporal level %d frame.", d->sourceId,
                     e->tLevel - 1);
        // A failed frame of level 2 sets this to 1, meaning that a frame of level 1 or lower is
        // wanted. No intra picture is requested, because the levels below may still be intact.
        d->tLayerNeeded = e->tLevel - 1u;
    }
    else
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Requesting Intra and marking source %u as needing an I.", d->sourceId);
        // Base-level frames are what the other levels build on, and below them there is only an
        // intra picture to restart from, so 8 is set and the request goes out.
        d->tLayerNeeded = 8;
        SendFir(d);
    }
}
} // namespace

// The layer's index is its position in the list of its temporal level: with the pairs (0,0) and
// (1,0), asking for (1,0) gives 1. The answer is -1 when the level or the pair is not announced,
// and callers must test for it before using it as an array index.
int32_t GetDecSLyr(const QelSvcDecoder* d, uint32_t tId, uint32_t dId, uint32_t qId)
{
    if (tId >= d->numTemporalLayers || tId >= QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS)
        return -1;
    const QelSvcDecoderLayerList& list = d->layerTable[tId];
    for (uint64_t i = 0; i < list.count; i++)
        if (list.dq[i][0] == dId && list.dq[i][1] == qId)
            return static_cast<int32_t>(i);
    return -1;
}

// The result is dropped on purpose. If the decoder is busy, EndCurrentFrame has already set
// displayPending, and the last decode task finishes the job.
void DisplayOrResetCurrentFrame(QelSvcDecoder* d)
{
    EndCurrentFrame(d);
}

// A picture starts decoding: the pictures received before it that never
// started were held (the last good picture stayed on screen for them),
// waiting for an intra picture when this one is the intra picture the
// decoder needed, otherwise for references that never came in time.
// Called again for the same picture it counts nothing.
void CountHeldPictures(QelSvcDecoder* d, uint32_t ts, bool intra)
{
    // The ring keeps 64 timestamps at most. Pictures older than those are not compared and fall on
    // the side before ts.
    const uint64_t kept = d->picturesReceived < QEL_SVC_DECODER_RECENT_PICTURES
                              ? d->picturesReceived
                              : QEL_SVC_DECODER_RECENT_PICTURES;
    uint64_t newer = 0;
    bool found = false;
    for (uint64_t i = 0; i < kept; i++)
    {
        // Walks from the newest picture backwards. Timestamps in the ring rise, so the first one
        // older than ts ends the search, and newer then counts the pictures at or after ts.
        const uint32_t x =
            d->receivedPictures[(d->picturesReceived - 1 - i) % QEL_SVC_DECODER_RECENT_PICTURES];
        if (TsDiff(x, ts) < 0)
            break;
        newer++;
        found = found || x == ts;
    }
    // With 10 pictures received, 6 accounted for and ts belonging to the newest, newer is 1 and
    // before is 9. So 3 pictures were held, and picturesAccounted ends at 10, which takes in the
    // picture now starting.
    const uint64_t before = d->picturesReceived - newer;
    if (before > d->picturesAccounted)
    {
        const uint64_t held = before - d->picturesAccounted;
        // Besides the intra picture itself, a stream that has decoded nothing yet, or one still
        // marked as needing an intra picture, puts the held pictures down to that wait.
        const bool awaitingIntra = intra || !d->haveDecoded || d->tLayerNeeded == 8;
        const QelPicturesHeldReason reason = awaitingIntra ? QEL_PICTURES_HELD_AWAITING_INTRA
                                                           : QEL_PICTURES_HELD_AWAITING_REFERENCES;
        d->picturesHeld[reason] += held;
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Held the last picture of source %u for %llu received pictures before ts %lu "
                     "(%s).",
                     d->sourceId, static_cast<unsigned long long>(held),
                     static_cast<unsigned long>(ts),
                     awaitingIntra ? "awaiting an intra picture" : "awaiting their references");
        QelDecoderPicturesHeld(&d->baseClass, reason, held);
    }
    const uint64_t through = before + (found ? 1 : 0);
    // The total moves forward only. That is why a second call for the same picture, or one for an
    // older picture, adds nothing.
    if (through > d->picturesAccounted)
        d->picturesAccounted = through;
}

namespace
{
// The current frame ends without being shown: its decode failed or it
// completed no layer, and the last good picture stays for it.
void CountEndedFrameHeld(QelSvcDecoder* d)
{
    // Read before the new frame's unit is decoded, since a success would set tLayerNeeded to 9 and
    // lose the reason. CountHeldPictures already took this picture into picturesAccounted when it
    // started, so only the held count grows here.
    const QelPicturesHeldReason reason = d->tLayerNeeded == 8
                                             ? QEL_PICTURES_HELD_AWAITING_INTRA
                                             : QEL_PICTURES_HELD_AWAITING_REFERENCES;
    d->picturesHeld[reason] += 1;
    QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                 "Held the last picture of source %u for the picture with ts %lu (%s).",
                 d->sourceId, static_cast<unsigned long>(d->currentFrameTimestamp),
                 reason == QEL_PICTURES_HELD_AWAITING_INTRA ? "awaiting an intra picture"
                                                            : "awaiting its references");
    QelDecoderPicturesHeld(&d->baseClass, reason, 1);
}
} // namespace

// Entered and left with stateMutex held, but the lock is dropped around the decoding call. The
// entry passed in must therefore be the caller's own copy and not a cache slot. With isLateTl0 the
// unit belongs to the last base-level frame after a newer frame has begun, so the fields of the
// current frame are left alone.
void DecodeNalUnit(QelSvcDecoder* d, const QelDataBuffer* nal, const QelSvcDecoderCacheEntry* e,
                   bool isLateTl0)
{
    QEL_ASSERT(!(isLateTl0 && e->tLevel != 0));
    const uint32_t ts = e->rtpTimestamp;
    if (!isLateTl0 && (!d->haveDecoded || ts != d->currentFrameTimestamp))
        CountHeldPictures(d, ts, e->isIntra);
    // What the ending frame completed bounds what the frames above its
    // level may decode; a new base-level frame starts the cycle over.
    if (!isLateTl0 && d->haveDecoded && ts != d->currentFrameTimestamp)
    {
        // Keeps the smallest layer count among the level's frames: two level 1 frames that
        // completed 3 and then 2 layers leave 2. The flag tells whether the stored number belongs
        // to this cycle.
        const uint8_t level = d->currentFrameTLevel;
        if (level > 0 && level < QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS &&
            (!d->cycleHasLevel[level] || d->currentFrameMostLayers < d->cycleFewestLayers[level]))
        {
            d->cycleHasLevel[level] = true;
            d->cycleFewestLayers[level] = d->currentFrameMostLayers;
        }
        // Clearing the flags is enough. The old numbers in cycleFewestLayers are overwritten by
        // the first frame of their level that ends in the new cycle.
        if (e->tLevel == 0 && ts != d->tl0FrameTimestamp)
            std::memset(d->cycleHasLevel, 0, sizeof d->cycleHasLevel);
        d->currentFrameMostLayers = 0;
    }
    // 1. Frame boundaries.
    if (d->haveDecoded && d->currentFrameHasOutput && !isLateTl0 &&
        ts != d->currentFrameTimestamp && !EndCurrentFrame(d))
    {
        // The previous picture cannot be fetched while another decode holds
        // the decoder, and this unit replaces it: it is lost.
        d->displayPending = false;
        d->currentFrameHasOutput = false;
        d->currentFrameLayersCompleted = 0;
    }
    if (!isLateTl0)
    {
        if (ts != d->currentFrameTimestamp)
        {
            // This has to follow EndCurrentFrame, which may have accounted for the old frame, and
            // to precede the new timestamp below, because CountEndedFrameHeld logs the old one.
            if (d->haveDecoded && !d->currentFrameAccounted)
                CountEndedFrameHeld(d);
            d->currentFrameAccounted = false;
            d->currentFrameLayersCompleted = 0;
            d->currentFrameLayersCompletedAtDecode = 0;
        }
        d->currentFrameTimestamp = ts;
        d->currentFrameIsIntra = e->isIntra;
        d->currentFrameTLevel = e->tLevel;
    }
    if (e->tLevel == 0)
    {
        // The test needs the old timestamp, so it comes before the assignment. A further layer of
        // the same base-level frame keeps the count reached so far.
        if (ts != d->tl0FrameTimestamp)
            d->tl0FrameLayersCompleted = 0;
        d->tl0FrameTimestamp = ts;
    }
    // 2.
    const uint8_t type = NalType(nal);
    // A PACSI unit describes the packets around it and holds no picture data, so it is not given
    // to the decoder. The frame bookkeeping above has still taken notice of its packet.
    if (type == QEL_H264_NAL_TYPE_PACSI)
        return;
    const bool slice = IsSliceType(type);
    // 3.
    const bool decodeFlag = !e->haveLevelInfo || e->tLevel == 0;
    // Written while the lock is still held. A record takes several callback calls, and those of
    // another task could otherwise land in the middle of it.
    SerializeDecode(d, nal, e, decodeFlag);
    // 5. Decoding runs without the state lock.
    uint32_t layersComplete = 0;
    // Other tasks may start a new frame, end this one or change the layer counts during the call.
    // After the lock is taken again, values of the current frame must be read afresh and compared
    // with ts.
    QelMutexUnlock(&d->stateMutex);
    const QelH264Status status =
        QelSvcDecoderCodecOps_()->decode(&d->decoder, nal, decodeFlag, ts, &layersComplete);
    QelMutexLock(&d->stateMutex);
    const QelSizeT length = QelDataBufferGetLength(nal);
    if (status == QEL_H264_STATUS_PossibleDuplicateSlice && isLateTl0)
    {
        // A further layer of the base-level frame came after the decoder
        // concealed where it goes, when the next frame began: the decoder
        // leaves its pictures as they were. The slice is late, not damage:
        // an intra frame would mend nothing that the frame's end did not
        // already deal with.
        d->latePackets += 1;
        const PacketTag tag = TagOf(e);
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Late %c%c slice source %u length %lu RTP seq %u timestamp %lu: the decoder "
                     "concealed its place when frame ts %lu began (%llu late packets).",
                     tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length),
                     e->rtpSeq, static_cast<unsigned long>(ts),
                     static_cast<unsigned long>(d->currentFrameTimestamp),
                     static_cast<unsigned long long>(d->latePackets));
        return;
    }
    if (status != QEL_H264_STATUS_Success)
    {
        // Nothing below runs for a failed unit: it does not advance latestDecodedSeq, does not
        // give the frame output and does not clear the needed level that was just set.
        HandleDecodeFailure(d, e, length, type, status);
        return;
    }
    const PacketTag tag = TagOf(e);
    const char* plus = e->packetType == 28 ? "+" : "";
    const int32_t complete = static_cast<int32_t>(layersComplete);
    QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                 "Decode %c%c source %u length %lu RTP seq %u%s timestamp %lu type %u succeeded: "
                 "%d layers complete.",
                 tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length), e->rtpSeq,
                 plus, static_cast<unsigned long>(ts), type, complete);
    // Tasks of one frame may finish out of order, so the number moves forward only. A task for
    // packet 100 that ends after the one for packet 101 leaves 101 in place.
    if (!d->haveDecoded || SeqLess(d->latestDecodedSeq, e->rtpSeq))
        d->latestDecodedSeq = e->rtpSeq;
    d->haveDecoded = true;
    // An SEI unit may have brought new layer information. The table is refreshed before the
    // lookups below so that they use the new layout.
    if (type == 6 && !d->avcMode)
        UpdateLayerInfo(d);
    const int32_t sl = GetDecSLyr(d, e->tLevel, e->dLevel, e->qLevel);
    // The number of layers a frame of this level can complete: what the table lists, capped by
    // maxSLayers, so 3 listed with a cap of 2 gives 2. It stays -1 when the level is not in the
    // table.
    int32_t h = -1;
    if (e->tLevel < d->numTemporalLayers)
    {
        const uint64_t count = d->layerTable[e->tLevel].count;
        h = static_cast<int32_t>(count < d->maxSLayers ? count : d->maxSLayers);
    }
    // Races with tasks that finished meanwhile.
    if (isLateTl0 && d->tl0FrameTimestamp == ts && complete < d->tl0FrameLayersCompleted)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Skipping state update following decoding for late %c%c source %u length %lu "
                     "RTP seq %u%s timestamp %lu type %u, due to race: TL0 frame completed %d "
                     "layers, %d layers completed when this decode finished.",
                     tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length),
                     e->rtpSeq, plus, static_cast<unsigned long>(ts), type,
                     d->tl0FrameLayersCompleted, complete);
        // A result that reports fewer layers than already recorded was overtaken by another task.
        // Storing 2 after 3 would make a finished layer look missing.
        return;
    }
    // The comparison uses the count kept at decode time, because EndCurrentFrame sets
    // currentFrameLayersCompleted to zero and an old result would then pass for a new one.
    if (!isLateTl0 && d->currentFrameTimestamp == ts &&
        complete < d->currentFrameLayersCompletedAtDecode)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Skipping state update following decoding for %c%c source %u length %lu RTP "
                     "seq %u%s timestamp %lu type %u, due to race: frame completed %d layers, %d "
                     "layers completed when this decode finished.",
                     tag.layer, tag.kind, d->sourceId, static_cast<unsigned long>(length),
                     e->rtpSeq, plus, static_cast<unsigned long>(ts), type,
                     d->currentFrameLayersCompletedAtDecode, complete);
        return;
    }
    if (!isLateTl0)
    {
        // A successful unit of another kind, such as an SEI, also opens the frame for output, but
        // only slices change the layer counts. A frame that ends with no slice having completed a
        // layer is reset rather than shown.
        d->currentFrameHasOutput = true;
        if (slice)
        {
            d->currentFrameLayersCompleted = complete;
            d->currentFrameLayersCompletedAtDecode = complete;
            // This maximum outlives the closing of the frame. The next frame's start reads it to
            // bound the cycle.
            if (complete > d->currentFrameMostLayers)
                d->currentFrameMostLayers = complete;
        }
    }
    if (e->tLevel == 0)
    {
        // The ids are stored under the layer's decoding index. When the packet carries none, the
        // old ids are marked unknown if this layer is the next one to complete or the base-level
        // frame has changed. Both tests need the count from before this unit, so the update of
        // tl0FrameLayersCompleted must stay below them.
        if (e->haveIdrIdAndTl0PicIdx && sl != -1)
        {
            d->tl0IdrPicId[sl] = e->idrPicId;
            d->tl0PicIdx[sl] = e->tl0PicIdx;
            d->haveTl0Ids[sl] = true;
        }
        else if (sl != -1 && (ts != d->tl0FrameTimestamp || sl == d->tl0FrameLayersCompleted))
            d->haveTl0Ids[sl] = false;
        if (slice)
            d->tl0FrameLayersCompleted = complete;
    }
    // A unit decoded, so 9 is set: nothing is being waited for. Results skipped above as overtaken
    // do not get this far.
    d->tLayerNeeded = 9;
    // Layer counts.
    bool changed = false;
    // An intra frame starts the layers afresh, so the active count follows it up as its slices
    // finish: 1, then 2, then 3 for a frame of three layers.
    if (e->isIntra && slice && complete != 0 && complete != d->activeLayers)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "I frame of source %u has decoded %d layers; setting %d layers active (was "
                      "%d).",
                      d->sourceId, complete, complete, d->activeLayers);
        d->activeLayers = static_cast<int8_t>(complete);
        changed = true;
    }
    if (e->tLevel == 0 && !isLateTl0 && h != -1)
    {
        // A frame that is not intra can only lower the active count, for example from 3 to 2 when
        // the stream now offers 2. Going up again takes an intra frame, since an added layer has
        // no references before that.
        if (!e->isIntra && h < d->activeLayers)
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "TL0 frame of source %u has %d layers; setting %d layers active (was "
                          "%d).",
                          d->sourceId, h, h, d->activeLayers);
            d->activeLayers = static_cast<int8_t>(h);
            changed = true;
        }
        // The target may be lowered by any base-level frame that offers fewer layers, but it is
        // raised only by an intra frame.
        if (h < d->targetLayers || (e->isIntra && h != d->targetLayers))
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "TL0 frame of source %u has %d layers; setting %d layers as target (was "
                          "%d).",
                          d->sourceId, h, h, d->targetLayers);
            d->targetLayers = static_cast<int8_t>(h);
            changed = true;
        }
        // The stream offers more layers than are being decoded. This happens when an intra frame
        // completed 2 of 3 layers: the target is 3, 2 are active, and the next base-level frame
        // asks for another intra picture.
        if (!e->isIntra && d->activeLayers < d->targetLayers)
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "TL0 frame of source %u has %d layers target, %d active: requesting "
                          "Intra.",
                          d->sourceId, d->targetLayers, d->activeLayers);
            SendFir(d);
        }
    }
    // The decoder is told only about changes. A target of zero means that no layer count is known
    // yet, and it is not passed on.
    if (changed && d->targetLayers != 0)
    {
        // Mode 1 goes with all target layers active and mode 2 with fewer. An intra frame that
        // completes 1, 2 and then 3 of 3 layers stays at mode 2 until the last of them brings mode
        // 1.
        const uint32_t mode = d->activeLayers == d->targetLayers ? 1 : 2;
        const uint32_t values[2] = {static_cast<uint32_t>(d->targetLayers), mode};
        SerializeAction(d, kActionSetLayers, values, 2);
        const QelH264Status st = QelSvcDecoderCodecOps_()->setNumSLyrsToDecode(
            &d->decoder, static_cast<uint32_t>(d->targetLayers), mode);
        if (st == QEL_H264_STATUS_Success)
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "Set num dependency layers = (%u, mode %d) (%d active layers) for frame "
                          "ts %lu.",
                          values[0], mode, d->activeLayers, static_cast<unsigned long>(ts));
        else
            QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog,
                          "Set num dependency layers = (%u, mode %d) (%d active layers) for frame "
                          "ts %lu failed: %s (Err #%d).",
                          values[0], mode, d->activeLayers, static_cast<unsigned long>(ts),
                          QelH264StatusGetString(st), st);
    }
    // Frame completion. A slice that completed no layer ends nothing: the
    // picture goes on in the slices behind it (before the first picture,
    // with no layer active yet, zero would otherwise match and each slice
    // would discard the part of the picture decoded so far).
    if (!slice || isLateTl0 || (sl == -1 && d->numTemporalLayers != 0) || complete == 0)
        return;
    // Without a layer table the active count decides. An intra frame must complete all h layers,
    // while another frame stops at the smaller of h and the active count: with h 3 and 2 active it
    // is done at 2, and with h 1 and 3 active it is done at 1.
    bool done;
    if (d->numTemporalLayers == 0)
        done = complete == d->activeLayers;
    else if (e->isIntra)
        done = complete == h;
    else
        done = complete == (d->activeLayers < h ? d->activeLayers : h);
    if (!done)
        return;
    // The wakeup lets packets that were waiting behind this frame be walked. If the decoder was
    // busy it is left to the last decode task, which queues it once the frame has been closed.
    if (EndCurrentFrame(d))
        QueueWakeup(d);
}

// Releases the payload of a packet whose decode has ended; stateMutex must be held. A later
// fragment is accepted without decodeStarted, a first or single packet is not.
void MarkPacketDecoded(QelSvcDecoder* d, uint16_t seq, bool subsequentFragment)
{
    QelSvcDecoderCacheEntry* slot = &d->receiveCache[seq % QEL_SVC_DECODER_CACHE_SIZE];
    // While the decode ran unlocked, peer input may have moved the cache on
    // or put a fresh copy of this sequence number in the slot: only the
    // packet that was handed to the decode is marked.
    if (!slot->isValid || slot->rtpSeq != seq || !(slot->decodeStarted || subsequentFragment))
        return;
    const PacketTag tag = TagOf(slot);
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog, "Marked %c%c (rtp seq %d) decoded for source %u",
                  tag.layer, tag.kind, seq, d->sourceId);
    ReleasePayload(d, slot);
    if (slot->isIntra && slot->havePacsiFlags && slot->pacsiStart && slot->dLevel == 0)
    {
        // An IDR start makes everything older useless.
        const uint16_t start =
            static_cast<uint16_t>(d->latestReceivedSeq - QEL_SVC_DECODER_CACHE_SIZE);
        // The purge runs only if seq lies within the last 1024 numbers up to the newest one
        // received. Outside that window the loop from start to seq could run round most of the
        // 65536 sequence numbers. With 5000 as the newest, start is 3976, and an intra start at
        // 4990 purges 3976 to 4989.
        if (!SeqLess(d->latestReceivedSeq, seq) && !SeqLess(seq, start))
        {
            QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                          "source %u: purging cache entries in range [%d, %d).", d->sourceId, start,
                          seq);
            for (uint16_t s = start; s != seq; s++)
            {
                QelSvcDecoderCacheEntry* e = &d->receiveCache[s % QEL_SVC_DECODER_CACHE_SIZE];
                // Slots are shared by numbers 1024 apart, so the stored number is checked before
                // the payload goes. The entry stays valid and loses only its data.
                if (e->isValid && e->rtpSeq == s)
                    ReleasePayload(d, e);
            }
        }
    }
    slot->decodeStarted = false;
}

// Turns one cached packet, or a run of fragments from e->rtpSeq to endSeq, into NAL units for
// DecodeNalUnit and then marks the packets. It returns false only when a STAP-A packet does not
// parse or the reassembly buffer cannot be made.
bool DefragmentAndDecode(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, bool isLateTl0,
                         uint16_t endSeq, uint64_t nalLength)
{
    const PacketTag tag = TagOf(e);
    if (e->packetType == 24)
    {
        QelVector_QelDataBuffer nals;
        QelVector_QelDataBufferConstructDefault(&nals, d->allocator);
        if (!QelH264RtpPacketParseStapA(&e->payload, &nals))
        {
            QEL_LOG_ERROR(g_qelH264SvcDecoderPlugInLog, "Error re-parsing STAP-A RTP packet");
            QelVector_QelDataBufferDestruct(&nals);
            return false;
        }
        const QelSizeT count = QelVector_QelDataBufferSize(&nals);
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Decoding %ld aggregated %c%c NAL units in RTP packet %d ts %lu from source "
                      "%u.",
                      static_cast<long>(count), tag.layer, tag.kind, e->rtpSeq,
                      static_cast<unsigned long>(e->rtpTimestamp), d->sourceId);
        // The units of the packet share its timestamp, level and flags. The packet is marked once,
        // after the last of them.
        for (QelSizeT i = 0; i < count; i++)
            DecodeNalUnit(d, QelVector_QelDataBufferAtConst(&nals, i), e, isLateTl0);
        QelVector_QelDataBufferDestruct(&nals);
        MarkPacketDecoded(d, e->rtpSeq, false);
        return true;
    }
    if (e->packetType != 28)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Decoding single %c%c NAL unit in RTP packet %d ts %lu from source %u.",
                      tag.layer, tag.kind, e->rtpSeq, static_cast<unsigned long>(e->rtpTimestamp),
                      d->sourceId);
        DecodeNalUnit(d, &e->payload, e, isLateTl0);
        MarkPacketDecoded(d, e->rtpSeq, false);
        return true;
    }
    QelDataBuffer nal;
    // The caller worked out nalLength beforehand. The buffer does not grow, so this fixes the
    // largest unit that can be put together here.
    if (QelDataBufferConstruct(&nal, nalLength, d->allocator) == nullptr)
        return false;
    bool complete = false;
    // The counter is 16 bits wide and wraps from 65535 to 0. Since 65536 is a multiple of the
    // cache size the slots follow on without a gap, from 1023 to 0.
    for (uint16_t k = e->rtpSeq;; k++)
    {
        const QelSvcDecoderCacheEntry* f = &d->receiveCache[k % QEL_SVC_DECODER_CACHE_SIZE];
        if (!f->isValid || f->rtpSeq != k)
            break;
        QelDataBuffer fragment;
        QelDataBufferConstruct(&fragment, 0, d->allocator);
        bool start = false, end = false;
        uint8_t header = 0;
        const bool parsed = QelH264RtpPacketParseFuA(&f->payload, &fragment, &start, &end, &header);
        // The start mark must be on the first packet and on no other, and the end mark on endSeq
        // alone. The two comparisons below enforce this for each fragment.
        const bool first = k == e->rtpSeq;
        const bool last = k == endSeq;
        // The fragments were checked when the walk found the run; whatever
        // changed since (a released payload, a fresh packet in a slot) ends
        // the reassembly rather than the process.
        if (!parsed || start != first || end != last)
        {
            QelDataBufferDestruct(&fragment);
            break;
        }
        // The first fragment needs one byte more for the unit's header, which fragments do not
        // carry as such. Pieces of 1000, 1000 and 500 bytes therefore need a buffer of 2501.
        const QelSizeT need = QelDataBufferGetLength(&fragment) + (first ? 1 : 0);
        if (need > QelDataBufferGetRemainingWritableByteCount(&nal))
        {
            QEL_LOG_INFO(
                g_qelH264SvcDecoderPlugInLog,
                "Fragmented NAL unit in seq=%d-%d ts=%lu from source %u is %s %lu bytes: "
                "too big for reassembly buffer with size %lu.",
                e->rtpSeq, endSeq, static_cast<unsigned long>(e->rtpTimestamp), d->sourceId,
                last ? "==" : ">=", static_cast<unsigned long>(QelDataBufferGetLength(&nal) + need),
                static_cast<unsigned long>(nalLength));
            QelDataBufferDestruct(&fragment);
            break;
        }
        // The parser rebuilds the original header byte from the fragment. It is written once,
        // ahead of the data, since the later pieces simply continue the same unit.
        if (first)
            QelDataBufferWriteBits8(&nal, header, 8);
        QelDataBufferWriteBuffer(&nal, &fragment);
        QelDataBufferDestruct(&fragment);
        if (last)
        {
            complete = true;
            break;
        }
    }
    if (complete)
    {
        // Back to the start, so that the unit is read from its header byte.
        QelDataBufferSetBitPosition(&nal, 0);
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Decoding fragmented %c%c NAL unit in RTP packets %d - %d ts %lu from source "
                      "%u.",
                      tag.layer, tag.kind, e->rtpSeq, endSeq,
                      static_cast<unsigned long>(e->rtpTimestamp), d->sourceId);
        DecodeNalUnit(d, &nal, e, isLateTl0);
        // The end is tested after marking, because endSeq belongs to the run and may be smaller
        // than the first number: a run from 65534 to 1 marks four packets.
        for (uint16_t k = e->rtpSeq;; k++)
        {
            MarkPacketDecoded(d, k, k != e->rtpSeq);
            if (k == endSeq)
                break;
        }
    }
    QelDataBufferDestruct(&nal);
    return true;
}

// The body of a decode task on the pool. It owns the task object and frees it at the end. Even
// when there is nothing to decode it runs through the counting below, because whoever waits for
// the tasks depends on that.
void DecoderProcessPacket(void* argument)
{
    auto* task = static_cast<QelSvcDecoderDecodeTask*>(argument);
    QelSvcDecoder* d = task->d;
    QelMutexLock(&d->stateMutex);
    if (!d->destructing)
    {
        QelSvcDecoderCacheEntry* slot = &d->receiveCache[task->seq % QEL_SVC_DECODER_CACHE_SIZE];
        // Between queueing and running, the slot may have been given to a newer packet. The task
        // then decodes nothing.
        if (slot->isValid && slot->rtpSeq == task->seq)
        {
            QelSvcDecoderCacheEntry copy;
            // DecodeNalUnit drops the lock, and the slot may be refilled meanwhile. The copy keeps
            // the fields and the payload steady for the whole decode.
            QelSvcDecoderCacheEntryConstructCopy(&copy, slot);
            DefragmentAndDecode(d, &copy, task->isLateTl0, task->endSeq, task->nalLength);
            QelSvcDecoderCacheEntryDestruct(&copy);
        }
    }
    QEL_ASSERT(d->packetsDecoding != 0);
    // Done on every path, including shutdown and a replaced slot. Without it the count would stay
    // above zero and the retry below would not come.
    d->packetsDecoding -= 1;
    if (task->idrStart)
        d->decodingIdrStart = false;
    // The output that met a busy decoder is tried again by the last task,
    // and packets held back behind the tasks are walked again.
    if (d->packetsDecoding == 0 && !d->destructing)
    {
        bool wake = d->walkDeferred;
        d->walkDeferred = false;
        // EndCurrentFrame clears displayPending when it succeeds. If the decoder is still busy the
        // flag stays set for the last of a later group of tasks.
        if (d->displayPending && EndCurrentFrame(d))
            wake = true;
        // Queued before the idle check below, so the new wakeup is already counted in
        // packetsPending when that check runs.
        if (wake)
            QueueWakeup(d);
    }
    // Once idle is signalled the decoder may go away: nothing of it is read
    // after the unlock.
    QelAllocator* allocator = d->allocator;
    QelSvcDecoderSignalIdleIfDone_(d);
    QelMutexUnlock(&d->stateMutex);
    QelAllocatorDeallocate(allocator, task, sizeof(QelSvcDecoderDecodeTask));
}

// Walks the cache without a new packet, on behalf of QueueWakeup. Until something has been decoded
// there is no position to walk on from, so only the count is settled.
void ProcessWakeup(void* decoder)
{
    auto* d = static_cast<QelSvcDecoder*>(decoder);
    QelMutexLock(&d->stateMutex);
    if (d->haveDecoded)
        ProcessCachedPackets(d, nullptr, 0, false);
    // Taken back after the walk, so the wakeup counts as pending work for as long as it uses the
    // decoder. As in DecoderProcessPacket, nothing of the decoder may be touched after the unlock.
    d->packetsPending -= 1;
    QelSvcDecoderSignalIdleIfDone_(d);
    QelMutexUnlock(&d->stateMutex);
}
