// The scheduling walk: after every received packet and every completed
// frame the receive cache is walked in sequence order, and each packet is
// decoded, dropped, requested again or held. Decoding starts with an intra
// frame, a frame is decoded layer by layer, a base-temporal-level frame must
// follow its predecessor, and at most one frame and layer is in flight.
#include <cinttypes>
#include <new>

#include "QelH264SvcDecoderPlugIn.h"
#include "QelSvcDecoderInternal.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"

namespace
{
constexpr uint32_t kAvcStuckDistance = 4;
constexpr uint32_t kTl0CycleVideo = 450000;         // 5 s
constexpr uint32_t kTl0CycleApplication = 10800000; // 120 s
// How long a base-level frame that cannot follow its predecessor waits for
// the retransmission of what is missing before an intra frame is asked for,
// at least (the packet tracker gives up on a missing packet only when its
// window of 1024 packets has passed it, seconds later).
constexpr int64_t kTl0RepairWait = 200000000; // 200 ms
// How long the next frame waits for the missing packets of a base-level
// frame whose layers are not all whole, at least: a retransmission that
// comes once the frame has ended (shown concealed or held) cannot go into it
// any more, and every frame up to the next intra frame builds on it; the
// sender makes at most one intra frame a second on request. Loopback and
// LAN round trips bring a retransmission in well within it; on a longer or
// jittery link the wait follows how long the retransmissions took there
// (RepairWait).
constexpr int64_t kTl0CompletionWait = 100000000; // 100 ms
// A repair is waited for this much longer than the slowest of the newest
// ones took, and never longer than kRepairWaitCap: a picture frozen longer
// than that for a packet that may not come costs more than the intra frame
// the wait tries to spare (it comes within about a round trip and a frame
// once asked for, at most once a second).
constexpr int64_t kRepairMargin = 20000000;   // 20 ms
constexpr int64_t kRepairWaitCap = 300000000; // 300 ms
// How long a frame waits for packets missing before it otherwise, at most.
// Jitter of tens of milliseconds reorders packets of neighbouring frames (at
// 30 fps they are 33 ms apart; 50 +- 20 ms moves a packet by up to 40 ms):
// a frame ended before its packets came is lost, and every frame built on
// it. How long the wait is comes from the spread of the transit times the
// link shows (see ReorderAllowance): none on a steady link.
constexpr int64_t kReorderWait = 50000000; // 50 ms
// Transit times that spread less than this reorder nothing worth a wait.
constexpr int64_t kJitterFloor = 1000000; // 1 ms

enum class Outcome
{
    Continue,
    Stop,
    Dispatch,
};

void ReleasePayload(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e)
{
    QelDataBufferDestruct(&e->payload);
    QelDataBufferConstruct(&e->payload, 0, d->allocator);
}

int32_t IndexInTl0List(const QelSvcDecoder* d, uint8_t dl, uint8_t q)
{
    const QelSvcDecoderLayerList& list = d->layerTable[0];
    for (uint64_t i = 0; i < list.count; i++)
        if (list.dq[i][0] == dl && list.dq[i][1] == q)
            return static_cast<int32_t>(i);
    return -1;
}

// The "Not decoding <tag> packet seq ts length from source" prefix.
#define NOT_DECODING_(level, fmt, ...)                                                             \
    QEL_LOG(level, g_qelH264SvcDecoderPlugInLog,                                                   \
            "Not decoding %c%c packet seq %d ts %lu length %lu from source %u: " fmt, tag.layer,   \
            tag.kind, static_cast<int>(s), static_cast<unsigned long>(e->rtpTimestamp),            \
            static_cast<unsigned long>(QelDataBufferGetLength(&e->payload)), d->sourceId,          \
            ##__VA_ARGS__)
#define NOT_DECODING_DEBUG(fmt, ...) NOT_DECODING_(QEL_LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define NOT_DECODING_INFO(fmt, ...) NOT_DECODING_(QEL_LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)

// Finds the end of a fragmented NAL unit from its start fragment.
bool FindLastFragment(QelSvcDecoder* d, QelSvcDecoderCacheEntry* start, uint16_t* endSeq,
                      uint64_t* nalLength)
{
    const PacketTag tag = TagOf(start);
    uint64_t length = 1;
    for (uint16_t k = start->rtpSeq;; k++)
    {
        const QelSvcDecoderCacheEntry* f = &d->receiveCache[k % QEL_SVC_DECODER_CACHE_SIZE];
        if (SeqLess(d->latestReceivedSeq, k) || !f->isValid || f->rtpSeq != k)
            break;
        // A start bit inside the run is another NAL unit: the one under way
        // lost its end and cannot be put together.
        if (!FragmentMatch(d, start, f, "end") || (k != start->rtpSeq && f->fuStart))
        {
            QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                         "Error searching for last fragment of %c%c slice ts=%lu from source %u "
                         "after seq %d: %s.",
                         tag.layer, tag.kind, static_cast<unsigned long>(start->rtpTimestamp),
                         d->sourceId, start->rtpSeq,
                         start->tLevel == 0 ? "requesting Intra" : "ignoring");
            if (start->tLevel == 0)
                SendFir(d);
            return false;
        }
        const QelSizeT n = QelDataBufferGetLength(&f->payload);
        length += n >= 2 ? n - 2 : 0;
        if (f->fuEnd)
        {
            *endSeq = k;
            *nalLength = length;
            return true;
        }
        if (k == d->latestReceivedSeq)
            break;
    }
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                  "Didn't find last fragment of %c%c slice ts=%lu from source %u after seq %d: "
                  "ignoring",
                  tag.layer, tag.kind, static_cast<unsigned long>(start->rtpTimestamp), d->sourceId,
                  start->rtpSeq);
    return false;
}

Outcome CheckTl0Continuity(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, uint16_t s);

} // namespace

// Most requests are answered by a packet that was only reordered, within the
// reorder allowance; the few real retransmissions among them would be
// pushed out of the samples by them, and the wait would fall back to that
// of a LAN between two losses. Only answers slower than any reordering
// count; a repair faster than that is within kTl0CompletionWait anyway.
void NoteRepairAnswered(QelSvcDecoder* d, int64_t took)
{
    if (took <= kReorderWait)
        return;
    d->repairTimes[d->repairCount % QEL_SVC_DECODER_REPAIR_SAMPLES] = took;
    d->repairCount += 1;
}

namespace
{

// How long a missing base-level packet is waited for: as long as the
// slowest of the newest retransmissions took from its request, with a
// margin, within kTl0CompletionWait and kRepairWaitCap.
int64_t RepairWait(const QelSvcDecoder* d)
{
    const uint64_t n = d->repairCount < QEL_SVC_DECODER_REPAIR_SAMPLES
                           ? d->repairCount
                           : QEL_SVC_DECODER_REPAIR_SAMPLES;
    int64_t slowest = 0;
    for (uint64_t i = 0; i < n; i++)
        slowest = d->repairTimes[i] > slowest ? d->repairTimes[i] : slowest;
    const int64_t wait = slowest + kRepairMargin;
    return wait < kTl0CompletionWait ? kTl0CompletionWait
           : wait > kRepairWaitCap   ? kRepairWaitCap
                                     : wait;
}

// Whether the tracker asked for packet seq to be sent again and it has not
// come yet.
bool RepairPending(const QelSvcDecoder* d, uint16_t seq)
{
    const QelSvcDecoderRepairRequest& r = d->repairRequests[seq % QEL_SVC_DECODER_CACHE_SIZE];
    return r.pending && r.rtpSeq == seq;
}

// A base-level packet that failed the continuity check: once the
// retransmission that could have mended the chain is overdue, only an intra
// frame will. Asked once for each such packet, and again each time that
// request is as overdue while the walk still stops there: the receiver
// repeats a request only until an intra packet comes, and an intra frame
// that lost its first packet on the way leaves the walk where it was.
void AskForIntraWhenOverdue(QelSvcDecoder* d, const QelSvcDecoderCacheEntry* e, uint16_t s)
{
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    const int64_t repair = RepairWait(d);
    const int64_t wait = repair > kTl0RepairWait ? repair : kTl0RepairWait;
    if (e->tLevel != 0 || d->avcMode || now - e->receiveTime <= wait ||
        (d->tl0OverdueAsked && d->tl0OverdueSeq == s && now - d->tl0OverdueAskedAt <= wait))
        return;
    d->tl0OverdueAsked = true;
    d->tl0OverdueSeq = s;
    d->tl0OverdueAskedAt = now;
    QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                 "Base-level frame ts %lu (seq %d) of source %u cannot follow frame ts %lu after "
                 "%ld ms.  Requesting Intra.",
                 static_cast<unsigned long>(e->rtpTimestamp), static_cast<int>(s), d->sourceId,
                 static_cast<unsigned long>(d->tl0FrameTimestamp),
                 static_cast<long>((QelTimeGetCurrentMonotonicTime() - e->receiveTime) / 1000000));
    SendFir(d);
}

// Before anything is decoded the walk enters the stream only at the first
// packet of an intra frame. When that packet is lost for good (a stream
// joined after its intra frame began, or a retransmission lost as well),
// every packet after it waits for an intra frame nobody asks for: the
// tracker gives the lost packet up only once its window of 1024 packets has
// passed it, tens of seconds at a low rate. Once the repair is overdue, an
// intra frame is asked for, and again each time as overdue while nothing
// could be decoded yet.
void AskForIntraWhenStartOverdue(QelSvcDecoder* d)
{
    if (d->haveDecoded || d->avcMode)
        return;
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    if (!d->startWaitValid)
    {
        d->startWaitValid = true;
        d->startWaitSince = now;
        return;
    }
    const int64_t repair = RepairWait(d);
    const int64_t wait = repair > kTl0RepairWait ? repair : kTl0RepairWait;
    if (now - d->startWaitSince <= wait)
        return;
    // An intra frame whose start came is being entered: nothing to ask for.
    if (d->intraStartValid)
    {
        const QelSvcDecoderCacheEntry* start =
            &d->receiveCache[d->intraStartSeq % QEL_SVC_DECODER_CACHE_SIZE];
        if (start->isValid && start->rtpSeq == d->intraStartSeq && start->decodeStarted)
            return;
    }
    QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                 "Nothing of source %u could be decoded for %ld ms: no intra frame came whole.  "
                 "Requesting Intra.",
                 d->sourceId, static_cast<long>((now - d->startWaitSince) / 1000000));
    d->startWaitSince = now;
    SendFir(d);
}

// Rule 6: TL0PICIDX and IDRPICID continuity of the base layer.
Outcome CheckTl0Index(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, uint16_t s)
{
    const Outcome o = CheckTl0Continuity(d, e, s);
    if (o == Outcome::Stop)
        AskForIntraWhenOverdue(d, e, s);
    return o;
}

Outcome CheckTl0Continuity(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, uint16_t s)
{
    const PacketTag tag = TagOf(e);
    if (!e->haveIdrIdAndTl0PicIdx || e->isIntra || d->numTemporalLayers == 0 ||
        d->layerTable[0].count == 0 || d->layerTable[0].dq[0][0] != e->dLevel ||
        d->layerTable[0].dq[0][1] != e->qLevel || !d->haveTl0Ids[0])
        return Outcome::Dispatch;
    if (d->targetLayers < 1)
    {
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Not checking TL0 index of %c%c packet seq %d ts %lu length %lu from source "
                      "%u: packet is SLyr %d (%c) when only %d target layers (%d active layers).",
                      tag.layer, tag.kind, s, static_cast<unsigned long>(e->rtpTimestamp),
                      static_cast<unsigned long>(QelDataBufferGetLength(&e->payload)), d->sourceId,
                      0, 'L', d->targetLayers, d->activeLayers);
        return Outcome::Dispatch;
    }
    const Outcome fail = e->tLevel > 0 ? Outcome::Continue : Outcome::Stop;
    if (e->idrPicId != d->tl0IdrPicId[0])
    {
        NOT_DECODING_DEBUG("packet has IDR Pic Id %d when latest %c IDR Pic Id index is %d.",
                           e->idrPicId, 'L', d->tl0IdrPicId[0]);
        return fail;
    }
    if (e->tl0PicIdx != d->tl0PicIdx[0])
    {
        if (e->tl0PicIdx != static_cast<uint8_t>(d->tl0PicIdx[0] + 1) || e->tLevel > 0)
        {
            NOT_DECODING_DEBUG("packet has TL0 index %d when latest %c TL0 index is %d.",
                               e->tl0PicIdx, 'L', d->tl0PicIdx[0]);
            return fail;
        }
        if (!QelH264SvcDecoderPlugInIsMultipleConcealmentEnabled())
        {
            if (d->tl0FrameLayersCompleted < d->targetLayers)
            {
                NOT_DECODING_DEBUG(
                    "previous TL0 frame (index %d) has completed only %d layers (of target %d).",
                    d->tl0PicIdx[0], d->tl0FrameLayersCompleted, d->targetLayers);
                return fail;
            }
        }
        else if (d->tl0FrameLayersCompleted == 0)
        {
            NOT_DECODING_DEBUG("previous TL0 frame (index %d) has not completed its base layer "
                               "(multiple concealment is enabled).",
                               d->tl0PicIdx[0]);
            return fail;
        }
        else if (d->activeLayers < d->targetLayers)
        {
            NOT_DECODING_DEBUG("only %d layers active (of %d target) (multiple concealment is "
                               "enabled).",
                               d->activeLayers, d->targetLayers);
            return fail;
        }
        const uint32_t age = e->rtpTimestamp - d->tl0FrameTimestamp;
        const bool application = d->mediaType == 2;
        const uint32_t limit = application ? kTl0CycleApplication : kTl0CycleVideo;
        if (age > limit)
            QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                            "TL0 sequence cycle?  Previous TL0 frame (index %d) for source %u is "
                            "%lu samples older (%lu vs. %lu) than %c%c packet %d (index %d), "
                            "threshold for %s is %lu samples",
                            d->tl0PicIdx[0], d->sourceId, static_cast<unsigned long>(age),
                            static_cast<unsigned long>(d->tl0FrameTimestamp),
                            static_cast<unsigned long>(e->rtpTimestamp), tag.layer, tag.kind, s,
                            e->tl0PicIdx, application ? "application" : "video",
                            static_cast<unsigned long>(limit));
        return Outcome::Dispatch;
    }
    if (e->tLevel == 0)
    {
        if (e->rtpTimestamp != d->tl0FrameTimestamp)
        {
            NOT_DECODING_INFO("Packet TL0 index %d == current TL0 index, but current TL0 frame "
                              "timestamp is %lu.  Requesting Intra.",
                              e->tl0PicIdx, static_cast<unsigned long>(d->tl0FrameTimestamp));
            SendFir(d);
            return Outcome::Stop;
        }
    }
    else if (d->tl0FrameLayersCompleted == 0)
    {
        NOT_DECODING_DEBUG("previous TL0 frame (index %d) has not completed its base layer.",
                           d->tl0PicIdx[0]);
        return fail;
    }
    return Outcome::Dispatch;
}

// Whether every frame a frame of temporal level `level` may refer to (the
// base-level frame and the frames of the levels between since then)
// completed S layer `sl`: a layer built on one that was lost would be shown
// as garbage. The base layer too: a frame whose base layer lost a slice
// completes no layer, and the decoder conceals it only as far as its own
// picture goes.
bool ReferencesHaveLayer(const QelSvcDecoder* d, uint32_t level, int32_t sl)
{
    if (d->tl0FrameLayersCompleted <= sl)
        return false;
    for (uint32_t u = 1; u < level && u < QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS; u++)
        if (d->cycleHasLevel[u] && d->cycleFewestLayers[u] <= sl)
            return false;
    // The newest frame is entered in the cycle only when the next one
    // starts decoding.
    return !(d->haveDecoded && d->currentFrameTLevel >= 1 && d->currentFrameTLevel < level &&
             d->currentFrameMostLayers <= sl);
}

// How long after packet `after` came a packet sent before it may still
// come: a packet is sent no later than the packets after it, so it is due
// by the time the slowest of the newest packets took beyond `after`'s
// transit, with the spread of their transit times to spare (a packet
// may take longer than any of them). Nothing on a link whose transit times
// do not spread, and never more than kReorderWait.
int64_t ReorderAllowance(const QelSvcDecoder* d, const QelSvcDecoderCacheEntry* after)
{
    const uint64_t n = d->transitCount < QEL_SVC_DECODER_TRANSIT_SAMPLES
                           ? d->transitCount
                           : QEL_SVC_DECODER_TRANSIT_SAMPLES;
    // Transit times relative to `after`'s: arrival time minus media time.
    int64_t low = 0, high = 0;
    for (uint64_t i = 0; i < n; i++)
    {
        const int64_t media =
            static_cast<int64_t>(TsDiff(d->transitTimestamp[i], after->rtpTimestamp)) * 1000000000 /
            static_cast<int64_t>(d->clockRate);
        const int64_t transit = d->transitArrival[i] - after->receiveTime - media;
        low = transit < low ? transit : low;
        high = transit > high ? transit : high;
    }
    if (high - low < kJitterFloor)
        return 0;
    const int64_t allowance = high + (high - low);
    return allowance > kReorderWait ? kReorderWait : allowance;
}

// The packet of the open base-level frame, behind the newest decoded one,
// that the tracker asked for again less than the repair wait ago: the
// frame's later slices came and were decoded around it, so that a scan
// from the newest decoded packet on does not see the hole. The scan goes
// back over the frame's packets and the missing ones up to a packet of
// another frame.
bool OpenFrameAwaitsRepair(const QelSvcDecoder* d, uint16_t* gap)
{
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    const int64_t wait = RepairWait(d);
    uint16_t k = d->latestDecodedSeq;
    for (uint32_t n = 0; n < QEL_SVC_DECODER_CACHE_SIZE; n++, k--)
    {
        const QelSvcDecoderCacheEntry* at = &d->receiveCache[k % QEL_SVC_DECODER_CACHE_SIZE];
        if (at->isValid && at->rtpSeq == k)
        {
            if (at->rtpTimestamp != d->currentFrameTimestamp)
                return false;
            continue;
        }
        if (RepairPending(d, k) &&
            now - d->repairRequests[k % QEL_SVC_DECODER_CACHE_SIZE].askedAt <= wait)
        {
            *gap = k;
            return true;
        }
    }
    return false;
}

// Whether packet s (of a frame not yet under way) waits for packets missing
// before it: a packet between the newest decoded one and s is missing, and
// the first packet that came after the missing one came so recently that
// the missing one can still come, late or retransmitted:
// - within the repair wait (RepairWait) when the current frame is an open
//   base-level frame with a layer not yet whole, or when the tracker asked
//   for a missing packet again (it does so for the packets the frames after
//   them build on): a retransmission that comes once the frame has ended
//   cannot go into it any more, and every frame up to the next intra frame
//   builds on it; the same for a packet of the open base-level frame that
//   the decoding went past (OpenFrameAwaitsRepair);
// - otherwise within the reorder allowance of the link.
// An intra frame never waits: it needs nothing before it.
bool AwaitsMissingPackets(const QelSvcDecoder* d, const QelSvcDecoderCacheEntry* e, uint16_t s,
                          uint16_t* gap)
{
    if (e->isIntra || d->avcMode || !d->haveDecoded ||
        SeqAhead(s, d->latestDecodedSeq) >= QEL_SVC_DECODER_CACHE_SIZE)
        return false;
    bool missing = false;
    bool askedFor = false;
    const QelSvcDecoderCacheEntry* firstAfter = nullptr;
    for (uint16_t k = static_cast<uint16_t>(d->latestDecodedSeq + 1);; k++)
    {
        const QelSvcDecoderCacheEntry* at = &d->receiveCache[k % QEL_SVC_DECODER_CACHE_SIZE];
        const bool here = at->isValid && at->rtpSeq == k;
        if (missing && here)
        {
            firstAfter = at;
            break;
        }
        if (!missing && !here)
            *gap = k;
        missing = missing || !here;
        askedFor = askedFor || (!here && RepairPending(d, k));
        if (k == s)
            break;
    }
    const bool baseLevelOpen = d->currentFrameHasOutput && d->currentFrameTLevel == 0 &&
                               d->currentFrameTimestamp == d->tl0FrameTimestamp &&
                               d->currentFrameLayersCompleted < d->activeLayers;
    if (firstAfter != nullptr)
    {
        const int64_t waited = QelTimeGetCurrentMonotonicTime() - firstAfter->receiveTime;
        if (((baseLevelOpen || askedFor) && waited <= RepairWait(d)) ||
            waited < ReorderAllowance(d, firstAfter))
            return true;
    }
    return baseLevelOpen && OpenFrameAwaitsRepair(d, gap);
}

// The walk waits for packet gap (missing) and the ones after it.
void Hold(QelSvcDecoder* d, uint16_t gap)
{
    d->holding = true;
    d->holdSeq = gap;
}

// The wait is over (what was missing came, or will not come in time): the
// packets after the gap become decodable now.
void Unhold(QelSvcDecoder* d)
{
    if (!d->holding)
        return;
    d->holding = false;
    d->unblockedSeq = d->holdSeq;
    d->unblockedAt = QelTimeGetCurrentMonotonicTime();
}

// Rule 10: the frame and layer order of the decoding.
Outcome CheckDQLayer(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, uint16_t s, bool* isLateTl0)
{
    const PacketTag tag = TagOf(e);
    const uint32_t ts = e->rtpTimestamp;
    if (d->numTemporalLayers == 0)
    {
        if (TsDiff(ts, d->currentFrameTimestamp) < 0)
        {
            NOT_DECODING_DEBUG("currently decoding frame with ts %lu.",
                               static_cast<unsigned long>(d->currentFrameTimestamp));
            return Outcome::Continue;
        }
        *isLateTl0 = false;
        return Outcome::Dispatch;
    }
    const int32_t sl = GetDecSLyr(d, e->tLevel, e->dLevel, e->qLevel);
    if (sl >= static_cast<int32_t>(d->maxSLayers))
    {
        NOT_DECODING_DEBUG("S layer is %d when decoder configured to support only %u layers", sl,
                           d->maxSLayers);
        return Outcome::Continue;
    }
    if (!e->isIntra)
    {
        const bool oldTl0 = e->tLevel == 0 && TsDiff(ts, d->tl0FrameTimestamp) <= 0;
        if (sl == -1)
        {
            NOT_DECODING_DEBUG("d=%d q=%d is not a known S Layer for TL %d.%s", e->dLevel,
                               e->qLevel, e->tLevel, oldTl0 ? "  Requesting Intra." : "");
            if (oldTl0)
                SendFir(d);
            return Outcome::Continue;
        }
        if (e->tLevel > 0 && !ReferencesHaveLayer(d, e->tLevel, sl))
        {
            NOT_DECODING_DEBUG("a frame it refers to lacks S layer %d.", sl);
            return Outcome::Continue;
        }
        if (sl >= d->activeLayers)
        {
            const bool fir = oldTl0 && sl >= d->targetLayers;
            NOT_DECODING_DEBUG("S layer %d is not active (%d layers active, %d layers target).%s",
                               sl, d->activeLayers, d->targetLayers,
                               fir ? "  Requesting Intra." : "");
            if (fir)
                SendFir(d);
            return Outcome::Continue;
        }
    }
    if (ts == d->currentFrameTimestamp)
    {
        if (sl != d->currentFrameLayersCompleted)
        {
            NOT_DECODING_DEBUG("currently decoding layer %d (%c).", d->currentFrameLayersCompleted,
                               LayerLetter(static_cast<uint8_t>(d->currentFrameLayersCompleted)));
            return Outcome::Continue;
        }
        *isLateTl0 = false;
    }
    else if (e->tLevel > 0 || ts != d->tl0FrameTimestamp)
    {
        const bool newer = TsDiff(ts, d->currentFrameTimestamp) > 0 ||
                           (e->tLevel == 0 && TsDiff(ts, d->tl0FrameTimestamp) > 0);
        if (sl != 0 || !newer)
        {
            NOT_DECODING_DEBUG("currently decoding frame with ts %lu.",
                               static_cast<unsigned long>(d->currentFrameTimestamp));
            return Outcome::Continue;
        }
        uint16_t gap = 0;
        if (AwaitsMissingPackets(d, e, s, &gap))
        {
            NOT_DECODING_DEBUG("level %d frame ts %lu has completed %d layers of %d; waiting "
                               "for the packets missing before this one.",
                               d->currentFrameTLevel,
                               static_cast<unsigned long>(d->currentFrameTimestamp),
                               d->currentFrameLayersCompleted, d->activeLayers);
            Hold(d, gap);
            return Outcome::Stop;
        }
        Unhold(d);
        *isLateTl0 = false;
    }
    else
    {
        *isLateTl0 = true;
        if (sl != d->tl0FrameLayersCompleted)
        {
            NOT_DECODING_DEBUG("currently decoding %c0.",
                               LayerLetter(static_cast<uint8_t>(d->tl0FrameLayersCompleted)));
            return Outcome::Continue;
        }
    }
    return Outcome::Dispatch;
}

// Rule 12: a decode task on the codec pool, or decoding on the spot. False
// when the walk must stop.
bool Dispatch(QelSvcDecoder* d, QelSvcDecoderCacheEntry* e, uint16_t s, bool isLateTl0,
              uint16_t endSeq, uint64_t nalLength)
{
    const PacketTag tag = TagOf(e);
    QelThreadPool* pool = QelDecoderGetCodecThreadPool(&d->baseClass);
    if (pool == nullptr || QelThreadPoolGetNumThreads(pool) == 0)
    {
        e->decodeStarted = true;
        QelSvcDecoderCacheEntry copy;
        QelSvcDecoderCacheEntryConstructCopy(&copy, e);
        const bool ok = DefragmentAndDecode(d, &copy, isLateTl0, endSeq, nalLength);
        QelSvcDecoderCacheEntryDestruct(&copy);
        return ok;
    }
    void* block = QelAllocatorAllocate(d->allocator, sizeof(QelSvcDecoderDecodeTask));
    if (block == nullptr)
        return false;
    auto* task = new (block) QelSvcDecoderDecodeTask;
    task->d = d;
    task->seq = s;
    task->isLateTl0 = isLateTl0;
    task->idrStart = e->isIntra && e->haveLevelInfo && e->havePacsiFlags && e->pacsiStart &&
                     e->dLevel == 0 && e->qLevel == 0;
    task->endSeq = endSeq;
    task->nalLength = nalLength;
    e->decodeStarted = true;
    QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                  "Dispatching %c%c packet RTP seq %d ts %lu from source %u to decoder thread (%lu "
                  "already pending).",
                  tag.layer, tag.kind, s, static_cast<unsigned long>(e->rtpTimestamp), d->sourceId,
                  static_cast<unsigned long>(d->packetsDecoding));
    if (d->packetsDecoding == 0)
    {
        d->decodingTimestamp = e->rtpTimestamp;
        d->decodingDLevel = e->dLevel;
        d->decodingQLevel = e->qLevel;
    }
    if (d->deferredTl0Valid && d->deferredTl0Seq == s)
        d->deferredTl0Valid = false;
    d->packetsDecoding += 1;
    if (task->idrStart)
        d->decodingIdrStart = true;
    if (QelThreadPoolTryExecute(pool, DecoderProcessPacket, task))
        return true;
    QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                    "Unable to dispatch %c%c packet RTP seq %d ts %lu from source %u to decoder "
                    "thread pool -- executing synchronously.",
                    tag.layer, tag.kind, s, static_cast<unsigned long>(e->rtpTimestamp),
                    d->sourceId);
    QelSvcDecoderCacheEntry copy;
    QelSvcDecoderCacheEntryConstructCopy(&copy, e);
    const bool ok = DefragmentAndDecode(d, &copy, isLateTl0, endSeq, nalLength);
    QelSvcDecoderCacheEntryDestruct(&copy);
    d->packetsDecoding -= 1;
    if (task->idrStart)
        d->decodingIdrStart = false;
    QelAllocatorDeallocate(d->allocator, task, sizeof(QelSvcDecoderDecodeTask));
    QelSvcDecoderSignalIdleIfDone_(d);
    return ok;
}

// How long packet s has waited for its decode since it could be decoded:
// from its arrival, or from the end of the wait for packets missing before
// it (it came in time; the age limit is for packets the decoder is too far
// behind to use).
int64_t AgeOf(const QelSvcDecoder* d, const QelSvcDecoderCacheEntry* e, uint16_t s)
{
    int64_t from = e->receiveTime;
    if (SeqLess(d->unblockedSeq, s) && d->unblockedAt > from &&
        SeqAhead(s, d->unblockedSeq) < QEL_SVC_DECODER_CACHE_SIZE)
        from = d->unblockedAt;
    return QelTimeGetCurrentMonotonicTime() - from;
}

// The per-packet rules in their order.
Outcome ApplyRules(QelSvcDecoder* d, uint16_t s, uint16_t* endSeq, uint64_t* nalLength,
                   bool* isLateTl0)
{
    QelSvcDecoderCacheEntry* e = &d->receiveCache[s % QEL_SVC_DECODER_CACHE_SIZE];
    // 1. Missing: the tracker decides about missing SVC packets.
    if (!e->isValid || e->rtpSeq != s)
        return d->avcMode ? Outcome::Stop : Outcome::Continue;
    // 2. Already decoded, released or abandoned.
    if (e->decodeStarted || QelDataBufferGetLength(&e->payload) == 0)
        return Outcome::Continue;
    const PacketTag tag = TagOf(e);
    // A packet of a frame older than the current one (it came late, or it
    // could not be decoded while its frame was current): the frame was shown
    // or held without it. Dropped, and no reason for an intra frame: what
    // its frame lacked was dealt with when the frame ended. A further layer
    // of the last base-level frame is the exception: the frames after it
    // build on it, and the decoder may still take it (rule 10).
    if (d->haveDecoded && TsDiff(e->rtpTimestamp, d->currentFrameTimestamp) < 0 &&
        !(e->tLevel == 0 && e->rtpTimestamp == d->tl0FrameTimestamp && d->numTemporalLayers != 0))
    {
        if (e->arrivedLate)
        {
            d->latePackets += 1;
            NOT_DECODING_INFO("late, the decoder has moved on to frame ts %lu (%llu late "
                              "packets).",
                              static_cast<unsigned long>(d->currentFrameTimestamp),
                              static_cast<unsigned long long>(d->latePackets));
        }
        else
            NOT_DECODING_DEBUG("the decoder has moved on to frame ts %lu.",
                               static_cast<unsigned long>(d->currentFrameTimestamp));
        ReleasePayload(d, e);
        if (d->deferredTl0Valid && d->deferredTl0Seq == s)
            d->deferredTl0Valid = false;
        return Outcome::Continue;
    }
    // 3. A fragmented NAL unit is taken whole from its start fragment.
    *endSeq = s;
    *nalLength = 0;
    if (e->packetType == 28)
    {
        if (!e->fuStart || !FindLastFragment(d, e, endSeq, nalLength))
            return Outcome::Continue;
    }
    // 4.
    const uint32_t ts = e->rtpTimestamp;
    const bool beingDecoded = d->packetsDecoding > 0 && ts == d->decodingTimestamp;
    *isLateTl0 = e->tLevel == 0 && !(ts == d->currentFrameTimestamp && beingDecoded) &&
                 ts == d->tl0FrameTimestamp && d->numTemporalLayers != 0 &&
                 IndexInTl0List(d, e->dLevel, e->qLevel) >= d->tl0FrameLayersCompleted;
    // 5. One frame and layer at a time.
    if (d->packetsDecoding > 0)
    {
        if (ts == d->decodingTimestamp && e->dLevel == d->decodingDLevel &&
            e->qLevel == d->decodingQLevel && !d->decodingIdrStart)
            return Outcome::Dispatch;
        d->walkDeferred = true;
        if (*isLateTl0)
        {
            if (!d->deferredTl0Valid || SeqLess(s, d->deferredTl0Seq))
                d->deferredTl0Seq = s;
            d->deferredTl0Valid = true;
        }
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Not decoding %s%c%c packet seq %d ts %lu length %lu from source %u: %lu "
                      "decode tasks active of frame with ts %lu d=%u q=%u%s.",
                      *isLateTl0 ? "late " : "", tag.layer, tag.kind, s,
                      static_cast<unsigned long>(ts),
                      static_cast<unsigned long>(QelDataBufferGetLength(&e->payload)), d->sourceId,
                      static_cast<unsigned long>(d->packetsDecoding),
                      static_cast<unsigned long>(d->decodingTimestamp), d->decodingDLevel,
                      d->decodingQLevel, d->decodingIdrStart ? " (IDR start)" : "");
        return Outcome::Stop;
    }
    // 6.
    Outcome o = CheckTl0Index(d, e, s);
    if (o != Outcome::Dispatch)
        return o;
    // 7. Late packets of higher temporal levels are useless.
    const bool currentFrame = ts == d->currentFrameTimestamp;
    if (!e->isIntra && e->haveLevelInfo && e->tLevel > 0 &&
        !(currentFrame && d->currentFrameLayersCompleted >= 1))
    {
        const int64_t limit = SvcDecodeAgeLimit(e->tLevel);
        int64_t age = AgeOf(d, e, s);
        uint16_t gap = 0;
        if (age > limit && AwaitsMissingPackets(d, e, s, &gap))
        {
            // Behind packets still missing the packet is not late: it waits.
            Hold(d, gap);
        }
        else if (age > limit && d->holding && SeqLess(d->holdSeq, s))
        {
            // It waited behind packets that will not come in time: it is
            // decodable from now on.
            Unhold(d);
            age = AgeOf(d, e, s);
        }
        if (age > limit && !(d->holding && SeqLess(d->holdSeq, s)))
        {
            NOT_DECODING_INFO("too long since received (%ld ms).",
                              static_cast<long>(age / 1000000));
            if (!currentFrame)
                ReleasePayload(d, e);
            return Outcome::Continue;
        }
    }
    // 8. The temporal level a decode failure asked for.
    if (d->tLayerNeeded != 9)
    {
        const bool pass = (d->tLayerNeeded == 8 && e->isIntra) ||
                          (d->tLayerNeeded <= 7 && e->tLevel <= d->tLayerNeeded);
        if (!pass)
        {
            const bool fir = !e->havePacsiFlags && !d->haveDecoded && !e->isIntra;
            // Awaiting an intra frame, a packet above the base level may be
            // one of the frames after it, come first: kept. The walk starts
            // at the intra frame once it has come, and drops what is older.
            const bool discard = e->tLevel > 0 && d->tLayerNeeded != 8;
            NOT_DECODING_DEBUG("tLayer %c is needed.  %s%s.",
                               d->tLayerNeeded == 8 ? 'I'
                                                    : static_cast<char>('0' + d->tLayerNeeded),
                               discard ? "Discarding" : "Preserving in buffer",
                               fir ? " and requesting Intra" : "");
            if (discard)
                ReleasePayload(d, e);
            if (fir)
                SendFir(d);
            return Outcome::Continue;
        }
    }
    if (!d->haveDecoded)
    {
        // 9. Decoding starts with the base layer of an intra frame.
        if (!(e->isIntra && (!e->haveLevelInfo || (e->dLevel == 0 && e->qLevel == 0))))
        {
            NOT_DECODING_DEBUG("not LI when nothing decoded.");
            return Outcome::Continue;
        }
    }
    else
    {
        // 10.
        o = CheckDQLayer(d, e, s, isLateTl0);
        if (o != Outcome::Dispatch)
            return o;
    }
    // 11. An intra frame is entered at its first packet.
    if (e->isIntra && !(d->haveDecoded && ts == d->tl0FrameTimestamp) && e->havePacsiFlags &&
        !e->pacsiStart)
    {
        NOT_DECODING_DEBUG("packet is not first packet of Intra frame.");
        return Outcome::Stop;
    }
    // Without PACSI the picture's first packet is the one with its first
    // macroblock: a picture entered further on would be shown with its top
    // missing, and every picture after it built on that.
    if (d->avcMode && e->isIntra && !(d->haveDecoded && ts == d->tl0FrameTimestamp) &&
        !e->havePacsiFlags && !e->beginsPicture)
    {
        NOT_DECODING_DEBUG("packet does not begin the Intra frame.");
        return Outcome::Stop;
    }
    return Outcome::Dispatch;
}
} // namespace

bool FragmentMatch(QelSvcDecoder* d, const QelSvcDecoderCacheEntry* reference,
                   const QelSvcDecoderCacheEntry* candidate, const char* direction)
{
    if (candidate->packetType != 28)
    {
        QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                        "Found packet seq=%d ts=%lu from source %u with non-fragment type %s when "
                        "searching for fragmentation unit %s for seq=%d.",
                        candidate->rtpSeq, static_cast<unsigned long>(candidate->rtpTimestamp),
                        d->sourceId, QelH264RtpPacketTypeGetString(candidate->packetType),
                        direction, reference->rtpSeq);
        return false;
    }
    const bool levels =
        !reference->haveLevelInfo || !candidate->haveLevelInfo ||
        (reference->tLevel == candidate->tLevel && reference->dLevel == candidate->dLevel &&
         reference->qLevel == candidate->qLevel);
    if (reference->isIntra == candidate->isIntra && levels &&
        reference->rtpTimestamp == candidate->rtpTimestamp)
    {
        if (QelDataBufferGetLength(&candidate->payload) != 0)
            return true;
        const PacketTag tag = TagOf(candidate);
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Found %c%c packet seq=%d ts=%lu from source %u with no cached data when "
                     "searching for fragmentation unit %s for seq=%d.",
                     tag.layer, tag.kind, candidate->rtpSeq,
                     static_cast<unsigned long>(candidate->rtpTimestamp), d->sourceId, direction,
                     reference->rtpSeq);
        return false;
    }
    const PacketTag ct = TagOf(candidate);
    const PacketTag rt = TagOf(reference);
    QEL_LOG_WARNING(g_qelH264SvcDecoderPlugInLog,
                    "Found %c%c packet seq=%d ts=%lu not matching %c%c packet seq=%d ts=%lu from "
                    "source %u when searching for fragmentation unit %s.",
                    ct.layer, ct.kind, candidate->rtpSeq,
                    static_cast<unsigned long>(candidate->rtpTimestamp), rt.layer, rt.kind,
                    reference->rtpSeq, static_cast<unsigned long>(reference->rtpTimestamp),
                    d->sourceId, direction);
    return false;
}

void ProcessCachedPackets(QelSvcDecoder* d, QelSvcDecoderCacheEntry* entry, uint16_t startSeq,
                          bool haveStart)
{
    if (haveStart)
        AskForIntraWhenStartOverdue(d);
    if (!haveStart && !d->haveDecoded)
        return;
    uint16_t start;
    if (d->packetsDecoding > 0 && entry != nullptr && haveStart &&
        entry->rtpTimestamp == d->decodingTimestamp && entry->dLevel == d->decodingDLevel &&
        entry->qLevel == d->decodingQLevel)
        start = startSeq;
    else
    {
        const uint16_t next = static_cast<uint16_t>(d->latestDecodedSeq + 1);
        if (haveStart)
            start = d->haveDecoded && SeqLess(next, startSeq) ? next : startSeq;
        else
            start = next;
        if (d->deferredTl0Valid && SeqLess(d->deferredTl0Seq, start))
            start = d->deferredTl0Seq;
    }
    if (d->intraStartValid && SeqLess(start, d->intraStartSeq))
        start = d->intraStartSeq;
    if (SeqLess(d->latestReceivedSeq, start) || !d->haveLatestReceived)
        return;
    if (SeqAhead(d->latestReceivedSeq, start) >= QEL_SVC_DECODER_CACHE_SIZE)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "StartSeq - MaxSeq range is greater than cache size (start=%d, max=%d, "
                     "size=%lu) for source %u.  Requesting Intra and marking decoder as needing "
                     "an I.",
                     start, d->latestReceivedSeq,
                     static_cast<unsigned long>(QEL_SVC_DECODER_CACHE_SIZE), d->sourceId);
        SendFir(d);
        d->tLayerNeeded = 8;
    }
    if (entry != nullptr)
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Received RTP packet seq %d from source %u; processing packets from %d to "
                      "%d.",
                      entry->rtpSeq, d->sourceId, start, d->latestReceivedSeq);
    else
        QEL_LOG_DEBUG(g_qelH264SvcDecoderPlugInLog,
                      "Received decoder wakeup signal for source %u; processing packets from %d "
                      "to %d.",
                      d->sourceId, start, d->latestReceivedSeq);
    uint16_t s = start;
    bool stopped = false;
    for (;; s++)
    {
        uint16_t endSeq = s;
        uint64_t nalLength = 0;
        bool isLateTl0 = false;
        const Outcome o = ApplyRules(d, s, &endSeq, &nalLength, &isLateTl0);
        if (o == Outcome::Stop || (o == Outcome::Dispatch &&
                                   !Dispatch(d, &d->receiveCache[s % QEL_SVC_DECODER_CACHE_SIZE], s,
                                             isLateTl0, endSeq, nalLength)))
        {
            stopped = true;
            break;
        }
        // The decode may have released the lock: the cache may have moved on.
        if (!d->haveLatestReceived || !SeqLess(s, d->latestReceivedSeq))
            break;
    }
    if (stopped && d->avcMode && SeqAhead(d->latestReceivedSeq, s) > kAvcStuckDistance)
    {
        QEL_LOG_INFO(g_qelH264SvcDecoderPlugInLog,
                     "Seq %d failed/missing, more than %d from latest seq %d for AVC source %u.  "
                     "Requesting Intra.",
                     s, kAvcStuckDistance, d->latestReceivedSeq, d->sourceId);
        SendFir(d);
    }
}
