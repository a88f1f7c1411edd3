// The sending side of the RTCP session: when regular reports and early
// feedback packets go out, what they carry, and the feedback requests of
// the media layer (FIR, NACK, the own bandwidth feedback).
//
// Regular reports follow a fixed nominal interval T, randomised to
// [T/2, 3T/2) and snapped to a grid whose step is the time one average
// datagram takes at the session bandwidth (itself randomised); feedback may
// leave at the points of that grid between two regular reports, 5 ms after
// it is asked for at the earliest. There is no scaling by the number of
// members and no reconsideration: the first report goes out at once.
#include <algorithm>

#include "QelRtcpSessionInternal.h"
#include "QelRtpLogInternal.h"

namespace
{

// Requests made within these 5 ms find the timer already armed and share one datagram.
constexpr QelTime kEarlyFeedbackDelay = QelTimeMsecs(5);
// Only the threshold of a log line: nothing is dropped above it and the queue keeps growing.
constexpr size_t kStuckFeedback = 100;
// Below the 31 blocks that the five-bit count of an RTCP report header could hold; further blocks
// go into additional RRs.
constexpr size_t kReportBlocksPerReport = 15;
// Compared with a strict greater-than, so with exactly 64 local members all of them still get an
// SDES chunk.
constexpr size_t kManyLocalMembers = 64;

typedef QelUnordered_QelRtpSourceId__QelRtcpLocalMember LocalMap;
typedef QelUnordered_QelRtpSourceId__QelRtcpRemoteMember RemoteMap;

// Every time in the schedule is on this monotonic clock. A wall-clock time must not be mixed in,
// since a clock adjustment would then stall the timers or make them fire in a burst.
QelTime Now()
{
    return QelTimeGetCurrentMonotonicTime();
}

// Uniform in [x/2, 3x/2): a new draw from the generator each time.
QelTime Step(QelRtcpSession* s, QelTime x)
{
    // Only the upper 16 bits of the draw are used, so r lies in 0..65535.
    const uint32_t r = QelPseudoRandomGeneratorGetUint32(&s->random) >> 16;
    // For x = 100 ms, r = 0 gives 50 ms, r = 32768 gives 100 ms and r = 65535 just under 150 ms.
    // The product is taken in 128 bits because r * x would leave 64 bits for a large x. An x of 0
    // gives 0.
    return x / 2 + static_cast<QelTime>(static_cast<__int128>(r) * x / 65536);
}

// The feedback interval: the average datagram, in bits, at the session
// bandwidth; 0 before anything was sent.
QelTime GetRtcpInterval(QelRtcpSession* s)
{
    // Guards the division below. An interval of 0 makes every grid step 0, which the callers of
    // GridPoint have to allow for.
    if (s->bw == 0)
        return 0;
    // avgRtcpSize counts sixteenths of an octet; adding 8 before the shift rounds to the nearest
    // octet. Example: 1600 is 100 octets or 800 bits, which at 8000 bit/s makes an interval of 100
    // ms.
    const uint64_t bits = uint64_t((uint64_t(s->avgRtcpSize) + 8) >> 4) * 8;
    // The size is at most 2^28 octets, hence 2^31 bits, so the product with 10^9 stays near 2.1 *
    // 10^18 and fits in 64 bits.
    const QelTime interval = static_cast<QelTime>(bits * 1000000000ull / s->bw);
    // Only logged: the long interval is still used, and the grid then spaces the regular reports
    // further apart than the nominal interval, which keeps them within the bandwidth.
    if (interval > s->regularInterval)
        QEL_LOG_WARNING(g_qelRtcpFeedbackLog,
                        "Session %p: RTCP feedback interval %lld.%09ld is greater than regular "
                        "interval %lld.%09ld, avgRtcpBits=%lu, bw=%lu",
                        static_cast<void*>(s), QEL_RTCP_TIME_ARGS_(interval),
                        QEL_RTCP_TIME_ARGS_(s->regularInterval), static_cast<unsigned long>(bits),
                        static_cast<unsigned long>(s->bw));
    return interval;
}

// The first point of a grid starting at start with steps of step(interval)
// that reaches or passes target; *before is the point before it.
QelTime GridPoint(QelRtcpSession* s, QelTime start, QelTime target, QelTime interval,
                  QelTime* before, QelTime* lastStep)
{
    *before = start;
    *lastStep = 0;
    // When start has already reached target, the loop does not run: the result and *before are
    // both start and *lastStep is 0. Both callers rely on this for an interval of 0, where they
    // pass a start no earlier than the target; otherwise steps of 0 would loop forever.
    QelTime point = start;
    // Example: start 0, target 250 and steps of 100, 90 and 120 visit 100, 190 and 310. The result
    // is 310, *before is 190 and *lastStep is 120.
    while (point < target)
    {
        *before = point;
        *lastStep = Step(s, interval);
        point += *lastStep;
    }
    return point;
}

// Run after each packet of either kind, sent or failed, to move nextFeedback to the next slot.
// While slots remain before the regular report it advances along the grid; otherwise it gives up
// the early slot and moves the report itself.
void CalcNextRtcpFeedbackCandidate(QelRtcpSession* s)
{
    const QelTime interval = GetRtcpInterval(s);
    if (s->lastFeedbackCandidate != QEL_TIME_INFINITE && s->nextFeedback < s->lastFeedbackCandidate)
    {
        // Walking from two intervals back, but not from before the last regular report, needs only
        // a few random steps to get past the slot just used.
        QelTime start = s->nextFeedback - 2 * interval;
        if (s->previousRegularRtcp != QEL_TIME_INFINITE)
            start = std::max(start, s->previousRegularRtcp);
        // Example with an interval of 100 ms and a used slot at 1000: the walk starts at 800,
        // steps of 110 and 95 reach 1005, and one more step of 80 gives 1085. The extra step keeps
        // two feedback packets at least half an interval apart.
        QelTime before, step;
        const QelTime point =
            GridPoint(s, start, s->nextFeedback, interval, &before, &step) + Step(s, interval);
        // A slot capped to nextRegular means that no early slot is left:
        // QelRtcpSessionCalcRtcpFeedbackTime_ then refuses, and the requests wait for the report.
        s->nextFeedback = std::min(point, s->nextRegular);
        return;
    }
    // No grid yet, or the slot used was the last before the regular report:
    // the report moves one step later.
    s->lastFeedbackCandidate = s->nextRegular;
    // The feedback packet has used the bandwidth meant for the report, so the report makes room by
    // one randomised step.
    s->nextRegular += Step(s, interval);
    // Equal times close early feedback until the report has gone out.
    s->nextFeedback = s->nextRegular;
    // The regular timer is still set for the old time. Restarting it here, with the mutex held,
    // could wait for a callback that needs the mutex, so the flag tells that callback to restart
    // the timer instead.
    s->regularPostponed = true;
}

// Calls f on each remote member in table order, with the mutex held. f may change the member but
// must not add or remove members, because the loop steps on from the same node afterwards.
void ForEachRemote(QelRtcpSession* s, auto&& f)
{
    RemoteMap* map = &s->remoteMembers;
    for (QelRtcpRemoteMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberBegin(map);
         n != QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberEnd(map); n = QelRtcpNextNode_(n))
        f(&n->value.second);
}

// One FIR subpacket with an entry for every source whose intra picture is
// still wanted.
bool AddOutstandingFirPackets(QelRtcpSession* s)
{
    // Saves the walk over the table and keeps an FIR without entries out of the packet.
    if (s->outstandingFir == 0)
        return true;
    QelRtcpSubpacket fir;
    QelRtcpPsfbFirConstructDefault(&fir.psfb.fir, s->allocator);
    QelRtcpPsfbSetSender(&fir.psfb, s->localReceiver);
    bool ok = true;
    ForEachRemote(s,
                  [&](QelRtcpRemoteMember* member)
                  {
                      // The flag stays set after the entry is written, which is what repeats the
                      // request in later packets until it is cleared or the source falls silent.
                      if (!member->sendingFir)
                          return;
                      QelRtcpPsfbFirEntry entry;
                      // The sequence number is read and not raised here, so that a repeat carries
                      // the number of the request it repeats. By RFC 5104 that is how the media
                      // sender tells a repeat from a new request.
                      QelRtcpPsfbFirEntryConstructFull(&entry, member->ssrc, member->firSequence);
                      // After the first failure ok stays false and the short circuit skips the
                      // remaining entries.
                      ok = ok && QelVector_QelRtcpPsfbFirEntryPushBack(&fir.psfb.fir.fci, &entry);
                  });
    ok = ok && QelVector_QelRtcpSubpacketPushBack(&s->pendingFeedback, &fir);
    // Reached on success and failure alike, so the entries collected so far are released either
    // way.
    QelRtcpSubpacketDestruct(&fir);
    return ok;
}

// The NACK items of every source with pending requests.
bool AddOutstandingNackPackets(QelRtcpSession* s)
{
    // This counts members with requests, not single requests, so a zero here must mean that no
    // member has any. WithNackMember and the regular report keep it so.
    if (s->outstandingNacks == 0)
        return true;
    bool ok = true;
    ForEachRemote(s,
                  [&](QelRtcpRemoteMember* member)
                  {
                      // After a failure the other members are skipped, but items already appended
                      // stay in the queue; the caller decides whether to trim them or send them.
                      if (ok && QelRtcpRemoteMemberHasActiveNacks(member))
                          ok = QelRtcpRemoteMemberAppendNackPackets(member, s->localReceiver,
                                                                    &s->pendingFeedback);
                  });
    return ok;
}

// Moves the queued feedback behind the subpackets built.
bool AppendPendingFeedback(QelRtcpSession* s, size_t built)
{
    // The packet object is reused from one send to the next, so its count is fixed at what was
    // built this time before the feedback is put behind it.
    if (!QelRtcpPacketSetSubpacketCount(&s->packet, built) ||
        !QelRtcpPacketAppendSubpackets(&s->packet, &s->pendingFeedback))
        return false;
    // Cleared only after the append has succeeded: a failure leaves the queue for a later packet,
    // and a success must not send the same feedback twice.
    QelVector_QelRtcpSubpacketClear(&s->pendingFeedback);
    return true;
}

// Forgets the queued feedback added after `kept` entries (after a failed
// build the FIR and NACK requests are added again to the next packet).
void TrimPendingFeedback(QelRtcpSession* s, size_t kept)
{
    // The FIR and NACK requests were added at the back, so the first entries are the ones queued
    // by the owner, and they survive. Example: with 2 kept and a size of 4, indexes 2 and 3 go. If
    // the build failed before anything was added, nothing is erased.
    QelVector_QelRtcpSubpacket* v = &s->pendingFeedback;
    if (QelVector_QelRtcpSubpacketSize(v) > kept)
        QelVector_QelRtcpSubpacketEraseRange(v, v->begin + kept, v->end);
}

// The report part, the sources' report blocks, the other local senders and
// the SDES chunks of a regular packet; silent sources lose their requests
// (remembered in abandoned when someone wants to know).
bool BuildRegularPacket(QelRtcpSession* s, QelVector_QelRtpSourceId* abandoned,
                        size_t* extraSenders, size_t* remoteSenders)
{
    // Without a local receiver there is no source to report as, so the build fails and the caller
    // only reschedules.
    QelRtcpLocalMember* receiver = QelRtcpSessionGetLocalReceiver_(s);
    if (receiver == nullptr)
        return false;
    QelRtcpPacket* packet = &s->packet;
    // The index of the next subpacket and, at the end, the length of the packet. Each Prepare call
    // takes one, so the order of the calls below is the order on the wire.
    size_t count = 0;
    // The report that carries the blocks: the receiver's SR when it sent
    // RTP since its last one, else its RR; more RRs of it when full.
    QelVector_QelRtcpReportBlock* blocks;
    if (receiver->isSender)
    {
        QelRtcpSubpacket* sr = QelRtcpSessionPrepareSubpacket_(s, packet, count++, QEL_RTCP_SR);
        if (sr == nullptr || !QelRtcpLocalMemberPopulateSr(receiver, &sr->sr))
            return false;
        // Points into the packet itself. It is set again right after another report for the
        // receiver is prepared and is not used once the blocks are done.
        blocks = &sr->sr.reportBlocks;
    }
    else
    {
        // Sent even when there is nothing to report on: a compound packet has to begin with an SR
        // or RR (RFC 3550).
        QelRtcpSubpacket* rr = QelRtcpSessionPrepareSubpacket_(s, packet, count++, QEL_RTCP_RR);
        if (rr == nullptr || !QelRtcpLocalMemberPopulateRr(receiver, &rr->rr))
            return false;
        blocks = &rr->rr.reportBlocks;
    }
    bool ok = true;
    // One pass does two jobs: a source heard since the last report gets a report block, while a
    // silent one loses its FIR and NACK requests.
    ForEachRemote(s,
                  [&](QelRtcpRemoteMember* member)
                  {
                      if (!ok)
                          return;
                      if (member->activeSinceReport)
                      {
                          ++*remoteSenders;
                          // The next block opens a new report, so none is opened without need.
                          // Example: 32 active sources fill 15 blocks in the first report, 15 in a
                          // second and 2 in a third.
                          if (QelVector_QelRtcpReportBlockSize(blocks) == kReportBlocksPerReport)
                          {
                              QelRtcpSubpacket* rr =
                                  QelRtcpSessionPrepareSubpacket_(s, packet, count++, QEL_RTCP_RR);
                              if (rr == nullptr)
                              {
                                  ok = false;
                                  return;
                              }
                              // The additional report speaks for the same receiver; a different
                              // source here would attribute the blocks to another member.
                              rr->rr.source = receiver->ssrc;
                              blocks = &rr->rr.reportBlocks;
                          }
                          QelRtcpReportBlock block;
                          QelRtcpReportBlockConstructDefault(&block);
                          QelRtcpRemoteMemberPopulateReportBlock(member, &block);
                          ok = QelVector_QelRtcpReportBlockPushBack(blocks, &block);
                          // Leaves before the code below, so an active source keeps its requests.
                          return;
                      }
                      // From here on the source has been silent since the last report. Asking it
                      // again would only use up bandwidth, so its requests end here.
                      bool dropped = false;
                      if (member->sendingFir)
                      {
                          QelRtcpRemoteMemberStopFir(member);
                          // The counter has to follow the flag by hand. Left too high, it would
                          // keep the feedback timer sending for requests that no longer exist.
                          --s->outstandingFir;
                          dropped = true;
                      }
                      if (QelRtcpRemoteMemberHasActiveNacks(member))
                      {
                          // This bypasses WithNackMember, so the count of members with requests is
                          // lowered here, once per member however many requests it had.
                          QelRtcpRemoteMemberResetNacks(member);
                          --s->outstandingNacks;
                          dropped = true;
                      }
                      // Pushed once even if both kinds were dropped. The owner is told only after
                      // the mutex is released, hence the list. A failed push loses just the
                      // notification; the requests are gone and the report continues.
                      if (dropped && s->feedbackAbandoned != nullptr &&
                          !QelVector_QelRtpSourceIdPushBack(abandoned, &member->ssrc))
                          QEL_LOG_ERROR(g_qelRtcpLog,
                                        "Error pushing source onto abandoned feedback vector");
                  });
    if (!ok)
        return false;

    LocalMap* map = &s->localMembers;
    for (QelRtcpLocalMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(map);
         n != QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(map); n = QelRtcpNextNode_(n))
    {
        QelRtcpLocalMember* member = &n->value.second;
        // The receiver already has its report at the front of the packet.
        if (member == receiver)
            continue;
        if (member->isSender)
        {
            ++*extraSenders;
            QelRtcpSubpacket* sr = QelRtcpSessionPrepareSubpacket_(s, packet, count++, QEL_RTCP_SR);
            if (sr == nullptr || !QelRtcpLocalMemberPopulateSr(member, &sr->sr))
                return false;
        }
        else if (QelRtcpLocalMemberHasProfileSpecificExt(member))
        {
            // A member that sent no RTP needs no report of its own; it gets an RR only to carry
            // its profile-specific extension.
            QelRtcpSubpacket* rr = QelRtcpSessionPrepareSubpacket_(s, packet, count++, QEL_RTCP_RR);
            if (rr == nullptr || !QelRtcpLocalMemberPopulateRr(member, &rr->rr))
                return false;
        }
    }

    // With very many local members only the receiver (and members still
    // marked as senders) describe themselves.
    const bool many = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberSize(map) > kManyLocalMembers;
    QelRtcpSdesChunk chunk;
    QelRtcpSdesChunkConstructDefault(&chunk, s->allocator);
    // This and count are passed by address, so the helper can carry its state from one chunk to
    // the next and start a further subpacket when needed.
    bool open = false;
    for (QelRtcpLocalMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(map);
         ok && n != QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(map);
         n = QelRtcpNextNode_(n))
    {
        const QelRtcpLocalMember* member = &n->value.second;
        if (many && member != receiver && !member->isSender)
            continue;
        // A member that yields no chunk is skipped and is not an error.
        if (QelRtcpLocalMemberPopulateSdesChunk(member, &chunk))
            ok = QelRtcpSessionAddSdesChunk_(s, &count, &open, &chunk);
    }
    // The loop ends through ok rather than by returning, so the chunk is destructed on failure
    // too.
    QelRtcpSdesChunkDestruct(&chunk);
    // Sets the final length, which cuts off subpackets of an earlier, longer packet.
    return ok && QelRtcpPacketSetSubpacketCount(packet, count);
}

} // namespace

// ---------------------------------------------------------------- timing

void QelRtcpSessionCalcNextRegularRtcpTime_(QelRtcpSession* s)
{
    const QelTime now = Now();
    if (s->previousRegularRtcp == QEL_TIME_INFINITE)
    {
        // The timer set for this time is due immediately. lastFeedbackCandidate is left alone, as
        // there is no grid before the first report.
        s->nextRegular = now;
        QEL_LOG_DEBUG(g_qelRtcpLog,
                      "Session %p: never sent RTCP, scheduling regular packet immediately, "
                      "currentTime=%lld.%09ld",
                      static_cast<void*>(s), QEL_RTCP_TIME_ARGS_(now));
        return;
    }
    const QelTime interval = GetRtcpInterval(s);
    // For a nominal 5 s this draws from 2.5 s up to just under 7.5 s.
    const QelTime randomizedRegular = Step(s, s->regularInterval);
    // Not before now: after a long delay, one report goes out instead of a burst catching up on
    // the missed ones.
    const QelTime cutoff = std::max(s->previousRegularRtcp + randomizedRegular, now);
    // Only the end of the grid matters, so the walk covers at most the last two intervals. With an
    // interval of 0 start equals cutoff, and GridPoint returns it without a step.
    const QelTime start = std::max(cutoff - 2 * interval, s->previousRegularRtcp);
    QelTime before, randomized;
    // Example with the previous report at 0, a draw of 4000 ms and an interval of 100 ms: the walk
    // starts at 3800, and steps of 90 and 120 visit 3890 and 4010. The report is due at 4010 and
    // the last feedback slot is 3890.
    s->nextRegular = GridPoint(s, start, cutoff, interval, &before, &randomized);
    // A feedback packet that uses this slot or a later one makes CalcNextRtcpFeedbackCandidate
    // move the report back by a step.
    s->lastFeedbackCandidate = before;
    QEL_LOG_DEBUG(g_qelRtcpLog,
                  "Session=%p: avgRtcpSize=%lu, bw=%lu, interval=%lld.%09ld, "
                  "randomized=%lld.%09ld, regularInterval=%lld.%09ld, "
                  "randomizedRegular=%lld.%09ld, previousTime=%lld.%09ld, currentTime=%lld.%09ld, "
                  "cutoffTime=%lld.%09ld, nextTime=%lld.%09ld",
                  static_cast<void*>(s), static_cast<unsigned long>((s->avgRtcpSize + 8) >> 4),
                  static_cast<unsigned long>(s->bw), QEL_RTCP_TIME_ARGS_(interval),
                  QEL_RTCP_TIME_ARGS_(randomized), QEL_RTCP_TIME_ARGS_(s->regularInterval),
                  QEL_RTCP_TIME_ARGS_(randomizedRegular),
                  QEL_RTCP_TIME_ARGS_(s->previousRegularRtcp), QEL_RTCP_TIME_ARGS_(now),
                  QEL_RTCP_TIME_ARGS_(cutoff), QEL_RTCP_TIME_ARGS_(s->nextRegular));
}

// Settles when early feedback may leave, in nextFeedback. False is not an error: it means that no
// slot is left before the regular report, which will carry the requests instead.
bool QelRtcpSessionCalcRtcpFeedbackTime_(QelRtcpSession* s)
{
    const QelTime now = Now();
    // No packet has set a slot yet, so there is no spacing to keep.
    if (s->nextFeedback == QEL_TIME_INFINITE)
    {
        s->nextFeedback = now + kEarlyFeedbackDelay;
        return true;
    }
    if (s->nextFeedback >= s->nextRegular)
        return false;
    // A slot that passed unused is replaced by the early delay: with a slot at 1000 ms and now at
    // 1200, feedback leaves at 1205. A slot still ahead is kept, which preserves the distance to
    // the last packet.
    if (s->nextFeedback < now)
        s->nextFeedback = now + kEarlyFeedbackDelay;
    return true;
}

// True also when no timer is needed: in the AVP profile, with the timer already armed, or with no
// slot before the report. False means only that the timer could not be started. The caller holds
// the mutex.
bool QelRtcpSessionArmFeedback_(QelRtcpSession* s)
{
    // An armed timer is never restarted here: its callback may be waiting
    // for our mutex, and the restart would wait for the callback. Once the
    // callback has taken the mutex it is no longer armed, and a restart
    // waits at most for it to return.
    if (s->profile != QEL_RTCP_SESSION_AVPF || s->feedbackArmed ||
        !QelRtcpSessionCalcRtcpFeedbackTime_(s))
        return true;
    s->feedbackArmed = QelTimerStartAbsolute(&s->feedbackTimer, s->nextFeedback);
    return s->feedbackArmed;
}

// Timer callback that builds and sends one report, then moves the feedback slot and schedules the
// next report. It locks by hand because the abandoned callbacks at the end must run with the mutex
// released.
void QelRtcpSessionSendRegularRtcp_(QelTimer*, void* data)
{
    QelRtcpSession* s = static_cast<QelRtcpSession*>(data);
    QelMutexLock(s->mutex);
    // A packet that used the last slot has moved nextRegular since this timer was set. This call
    // only sets the timer to the new time; clearing the flag lets the next call send.
    if (s->regularPostponed)
    {
        if (!QelTimerStartAbsolute(&s->regularTimer, s->nextRegular))
            QEL_LOG_ERROR(g_qelRtcpLog, "Timer reset failed");
        s->regularPostponed = false;
        QelMutexUnlock(s->mutex);
        return;
    }
    // RTCP can be stopped while this callback waits for the mutex. Returning without a restart
    // lets the timer rest.
    if (!s->running)
    {
        QelMutexUnlock(s->mutex);
        return;
    }
    QelVector_QelRtpSourceId abandoned;
    QelVector_QelRtpSourceIdConstructDefault(&abandoned, s->allocator);
    // The number of entries queued by the owner, taken before any request is added, so a failed
    // build can cut the queue back to exactly these.
    const size_t queued = QelVector_QelRtcpSubpacketSize(&s->pendingFeedback);
    size_t extraSenders = 0, remoteSenders = 0;
    // Read before the build, so the log also counts the requests of silent sources that the build
    // is about to drop.
    const size_t fir = s->outstandingFir, nack = s->outstandingNacks;
    // The order matters: the build first drops the requests of silent sources, and only then are
    // the remaining ones collected. Any failure stops the chain and nothing is sent.
    if (BuildRegularPacket(s, &abandoned, &extraSenders, &remoteSenders) &&
        AddOutstandingFirPackets(s) && AddOutstandingNackPackets(s))
    {
        const size_t built = QelRtcpPacketGetSubpacketCount(&s->packet);
        const size_t pending = QelVector_QelRtcpSubpacketSize(&s->pendingFeedback);
        if (AppendPendingFeedback(s, built))
        {
            QEL_LOG_DEBUG(
                g_qelRtcpLog,
                "Session=%p: Built regular RTCP packet, %lu subpackets: %lu local "
                "members (%lu extra local senders), %lu remote members (%lu remote "
                "senders), %lu outstanding FIR, %lu outstanding NACK, %lu pending "
                "feedback.",
                static_cast<void*>(s),
                static_cast<unsigned long>(QelRtcpPacketGetSubpacketCount(&s->packet)),
                static_cast<unsigned long>(
                    QelUnordered_QelRtpSourceId__QelRtcpLocalMemberSize(&s->localMembers)),
                static_cast<unsigned long>(extraSenders),
                static_cast<unsigned long>(
                    QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberSize(&s->remoteMembers)),
                static_cast<unsigned long>(remoteSenders), static_cast<unsigned long>(fir),
                static_cast<unsigned long>(nack), static_cast<unsigned long>(pending));
            // Calls the owner's sendRtcp with the mutex held. The mutex is recursive, so the owner
            // may queue more feedback from there; the queue has been emptied by then.
            QelRtcpSessionSendRtcpPacket_(s);
        }
        else
        {
            QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't build RTCP packet");
            TrimPendingFeedback(s, queued);
        }
    }
    else
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't build RTCP packet");
        // A chain that failed halfway may have queued some of the requests. Without the trim they
        // would be sent twice next time, since they are collected again from the members.
        TrimPendingFeedback(s, queued);
    }

    // Runs after a failed build as well, so one failure does not stop the schedule. It has to come
    // before previousRegularRtcp changes, because it still works on the grid of the report just
    // handled.
    CalcNextRtcpFeedbackCandidate(s);
    if ((s->outstandingFir != 0 || s->outstandingNacks != 0) && !QelRtcpSessionArmFeedback_(s))
        QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Timer reset failed for feedback");
    // The scheduled time becomes the base, not the time the callback ran, so late callbacks do not
    // add up to a drift. It must be set before the next calculation, which would otherwise take
    // the session as one that never sent.
    s->previousRegularRtcp = s->nextRegular;
    QelRtcpSessionCalcNextRegularRtcpTime_(s);
    // Each report schedules the next; without this restart the reports would end.
    if (!QelTimerStartAbsolute(&s->regularTimer, s->nextRegular))
        QEL_LOG_ERROR(g_qelRtcpLog, "Timer reset failed");
    // Copied under the mutex, since the owner may set another callback once it is released.
    const QelRtcpSessionSourceCallback abandonedCallback = s->feedbackAbandoned;
    QelMutexUnlock(s->mutex);
    if (abandonedCallback != nullptr)
    {
        // The requests are already dropped when the owner hears of it, so it may ask again from
        // inside the callback.
        for (const QelRtpSourceId* ssrc = abandoned.begin; ssrc != abandoned.end; ++ssrc)
            abandonedCallback(s, *ssrc);
    }
    QelVector_QelRtpSourceIdDestruct(&abandoned);
}

// Timer callback for an early packet. The mutex can be held to the end, as no callback here needs
// it released.
void QelRtcpSessionSendRtcpFeedback_(QelTimer* timer, void* data)
{
    QelRtcpSession* s = static_cast<QelRtcpSession*>(data);
    QelMutexLocker lock(s->mutex);
    QEL_ASSERT(s->profile == QEL_RTCP_SESSION_AVPF);
    // Cleared before anything is sent, so that feedback the owner queues from within its send can
    // arm the timer again.
    s->feedbackArmed = false;
    // Possible when a regular report took the queued feedback or the requests were cleared after
    // the timer was armed. The slot is then not used up and nextFeedback stays.
    if (!s->running || (QelVector_QelRtcpSubpacketEmpty(&s->pendingFeedback) &&
                        s->outstandingFir == 0 && s->outstandingNacks == 0))
        return;
    const size_t queued = QelVector_QelRtcpSubpacketSize(&s->pendingFeedback);
    const size_t fir = s->outstandingFir, nack = s->outstandingNacks;
    // Unlike in the regular report, a failure here does not stop the packet: whatever could be
    // added still goes out.
    if (!AddOutstandingFirPackets(s))
        QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Couldn't add outstanding FIR packets");
    if (!AddOutstandingNackPackets(s))
        QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Couldn't add outstanding NACK packets");
    // The minimal compound packet of RFC 4585: the receiver's RR without
    // blocks and its CNAME, then the feedback.
    const size_t pending = QelVector_QelRtcpSubpacketSize(&s->pendingFeedback);
    const QelRtcpLocalMember* receiver = QelRtcpSessionGetLocalReceiver_(s);
    // The RR takes index 0 and the SDES index 1, so the feedback is appended behind 2 subpackets;
    // the three calls depend on this order. Without a local receiver nothing is built.
    if (receiver != nullptr && QelRtcpSessionBuildTrivialRr_(s, &s->packet, 0) &&
        QelRtcpSessionConstructMinimalSdes_(s, &s->packet, 1, receiver) &&
        AppendPendingFeedback(s, 2))
    {
        QEL_LOG_DEBUG(
            g_qelRtcpLog,
            "Session=%p: Built RTCP feedback packet, %lu subpackets: %lu outstanding FIR, "
            "%lu outstanding NACK, %lu pending feedback.",
            static_cast<void*>(s),
            static_cast<unsigned long>(QelRtcpPacketGetSubpacketCount(&s->packet)),
            static_cast<unsigned long>(fir), static_cast<unsigned long>(nack),
            static_cast<unsigned long>(pending));
        QelRtcpSessionSendRtcpPacket_(s);
    }
    else
    {
        QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Couldn't build RTCP packet");
        // The feedback queued by the owner stays for the next packet; the requests are collected
        // again from the members.
        TrimPendingFeedback(s, queued);
    }
    // Done whether or not the packet went out, so a failing build is not retried in a tight loop.
    CalcNextRtcpFeedbackCandidate(s);
    // Feedback queued while the packet went out (the owner's send may ask
    // for more) has armed the timer already.
    if (!s->feedbackArmed && (s->outstandingFir != 0 || s->outstandingNacks != 0) &&
        QelRtcpSessionCalcRtcpFeedbackTime_(s))
    {
        // Requests still open are repeated at the slot just computed. If none is left before the
        // regular report, the timer stays idle and the report repeats them.
        s->feedbackArmed = QelTimerStartAbsolute(timer, s->nextFeedback);
        if (!s->feedbackArmed)
            QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Timer reset failed for feedback");
    }
}

// ---------------------------------------------------------------- feedback operations

namespace
{

// For logs only. It asks the timer itself, so it can differ from feedbackArmed while the callback
// is running.
const char* PendingText(QelRtcpSession* s)
{
    return QelTimerPending(&s->feedbackTimer) ? "is" : "is not";
}

// The common path for single feedback messages. The caller holds the mutex and has checked the
// profile.
bool DoSendFeedbackPacket(QelRtcpSession* s, const QelRtcpSubpacket* sub)
{
    const size_t pending = QelVector_QelRtcpSubpacketSize(&s->pendingFeedback);
    // The count is taken before the push, so the first warning comes with 101 entries waiting and
    // the 102nd being added.
    if (pending > kStuckFeedback)
        QEL_LOG_WARNING(g_qelRtcpFeedbackLog,
                        "Session %p: %lu pending RTCP feedback packets.  RTCP feedback stuck?",
                        static_cast<void*>(s), static_cast<unsigned long>(pending));
    QEL_LOG_DEBUG(g_qelRtcpFeedbackLog,
                  "Session %p: feedback timer %s pending, %lu pending feedback packets, %lu "
                  "outstanding FIR requests, %lu members with outstanding NACK requests, "
                  "now=%lld.%09ld, nextFeedback=%lld.%09ld, nextRegular=%lld.%09ld",
                  static_cast<void*>(s), PendingText(s), static_cast<unsigned long>(pending),
                  static_cast<unsigned long>(s->outstandingFir),
                  static_cast<unsigned long>(s->outstandingNacks), QEL_RTCP_TIME_ARGS_(Now()),
                  QEL_RTCP_TIME_ARGS_(s->nextFeedback), QEL_RTCP_TIME_ARGS_(s->nextRegular));
    if (!QelVector_QelRtcpSubpacketPushBack(&s->pendingFeedback, sub))
        return false;
    // If the timer cannot be started the result is false, yet the message stays queued and leaves
    // with the next packet.
    return QelRtcpSessionArmFeedback_(s);
}

// The queued PSFB AFB message of that subtype, if any.
QelRtcpSubpacket* PendingAfb(QelRtcpSession* s, int afbType)
{
    // The type and the message type are tested before the subtype, because they tell which part of
    // the subpacket holds valid data. The pointer returned is good only until the queue changes.
    for (QelRtcpSubpacket* sub = s->pendingFeedback.begin; sub != s->pendingFeedback.end; ++sub)
    {
        if (sub->type == QEL_RTCP_PSFB &&
            sub->psfb.header.feedbackMessageType == QEL_RTCP_PSFB_AFB &&
            sub->psfb.afb.afb.afbType == afbType)
            return sub;
    }
    return nullptr;
}

// A newer AFB message of a kind already queued replaces the queued one.
bool QueueOrMergeAfb(QelRtcpSession* s, const QelRtcpSubpacket* sub, int afbType)
{
    QelRtcpSubpacket* queued = PendingAfb(s, afbType);
    // The new message takes the place of the old one in the queue, and the timer is left as it is.
    if (queued != nullptr)
        return QelRtcpSubpacketAssign(queued, sub) != nullptr;
    return DoSendFeedbackPacket(s, sub);
}

// Runs f(member) on a known remote member with the NACK counts kept in step;
// false for an unknown source.
template <class F> bool WithNackMember(QelRtcpSession* s, QelRtpSourceId ssrc, F f)
{
    // Looks the source up without adding it. The caller holds the mutex.
    QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    if (member == nullptr)
        return false;
    // Comparing before and after lets f add or clear any number of requests. Example: clearing 2
    // of 3 leaves the count alone, and clearing the last one lowers it by 1.
    const bool before = QelRtcpRemoteMemberHasActiveNacks(member);
    const bool result = f(member, before);
    // Evaluated even when f reports failure, since f may have changed the requests before it
    // failed.
    const bool after = QelRtcpRemoteMemberHasActiveNacks(member);
    if (before && !after)
        --s->outstandingNacks;
    else if (!before && after)
        ++s->outstandingNacks;
    return result;
}

} // namespace

bool QelRtcpSessionSendFeedback(QelRtcpSession* s, const QelRtcpSubpacket* subpacket)
{
    QelMutexLocker lock(s->mutex);
    // In the AVP profile the short circuit refuses the message before it is queued.
    return s->profile == QEL_RTCP_SESSION_AVPF && DoSendFeedbackPacket(s, subpacket);
}

bool QelRtcpSessionSendAbaFeedback(QelRtcpSession* s, uint32_t timestamp, uint32_t delay,
                                   uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate,
                                   int32_t averageDelayDifference,
                                   uint32_t averageArrivalDifference)
{
    QelMutexLocker lock(s->mutex);
    if (s->profile != QEL_RTCP_SESSION_AVPF)
        return false;
    QEL_LOG_DEBUG(g_qelRtcpFeedbackLog,
                  "Session %p: sending ABAFB ts:%lu delay:%lu rate:%lu loss:%lu aba rate:%lu avg "
                  "dd:%ld avg_arrival_diff:%lu",
                  static_cast<void*>(s), static_cast<unsigned long>(timestamp),
                  static_cast<unsigned long>(delay), static_cast<unsigned long>(dataRate),
                  static_cast<unsigned long>(lossRate), static_cast<unsigned long>(abaDataRate),
                  static_cast<long>(averageDelayDifference),
                  static_cast<unsigned long>(averageArrivalDifference));
    QelRtcpSubpacket sub;
    // A delay of 0 stands for "not known yet": the current time is stored instead, and the delay
    // is worked out from it later. The signed difference keeps its bits in the cast, so -5 becomes
    // 4294967291.
    if (delay != 0)
        QelRtcpPsfbAfbAbafbConstructFull(
            &sub.psfb.afb.abafb, s->localReceiver, timestamp, delay, dataRate, lossRate,
            abaDataRate, static_cast<uint32_t>(averageDelayDifference), averageArrivalDifference);
    else
        QelRtcpPsfbAfbAbafbConstructWithCalculatedDelay(
            &sub.psfb.afb.abafb, s->localReceiver, timestamp, Now(), dataRate, lossRate,
            abaDataRate, static_cast<uint32_t>(averageDelayDifference), averageArrivalDifference);
    // Replacing a queued message also replaces its stored time, so the waiting time counts from
    // the newest measurement.
    return QueueOrMergeAfb(s, &sub, QEL_RTCP_PSFB_AFB_ABAFB);
}

bool QelRtcpSessionSendOldAbaFeedback(QelRtcpSession* s, uint32_t timestamp, uint32_t delay,
                                      uint32_t dataRate, uint32_t lossRate, uint32_t abaDataRate)
{
    QelMutexLocker lock(s->mutex);
    if (s->profile != QEL_RTCP_SESSION_AVPF)
        return false;
    QEL_LOG_DEBUG(g_qelRtcpFeedbackLog,
                  "Session %p: sending Old ABAFB ts:%lu delay:%lu rate:%lu loss:%lu",
                  static_cast<void*>(s), static_cast<unsigned long>(timestamp),
                  static_cast<unsigned long>(delay), static_cast<unsigned long>(dataRate),
                  static_cast<unsigned long>(lossRate));
    QelRtcpSubpacket sub;
    if (delay != 0)
        QelRtcpRtpfbAbafbConstructFull(&sub.rtpfb.abafb, s->localReceiver, timestamp, delay,
                                       dataRate, lossRate, abaDataRate);
    else
        QelRtcpRtpfbAbafbConstructWithCalculatedDelay(&sub.rtpfb.abafb, s->localReceiver, timestamp,
                                                      Now(), dataRate, lossRate, abaDataRate);
    // Queued without merging, because PendingAfb looks only at PSFB messages. Several of these can
    // therefore wait in the queue together.
    return DoSendFeedbackPacket(s, &sub);
}

bool QelRtcpSessionSendAvailableLinkBitrate(QelRtcpSession* s, uint32_t bitrate)
{
    QelMutexLocker lock(s->mutex);
    if (s->profile != QEL_RTCP_SESSION_AVPF)
        return false;
    QEL_LOG_DEBUG(g_qelRtcpFeedbackLog, "Session %p: sending ALBR br:%lu", static_cast<void*>(s),
                  static_cast<unsigned long>(bitrate));
    QelRtcpSubpacket sub;
    QelRtcpPsfbAfbAlbrConstructFull(&sub.psfb.afb.albr, s->localReceiver, bitrate);
    // The subtype keeps the two kinds apart: a bitrate message replaces only an earlier bitrate
    // message and leaves a waiting ABAFB alone.
    return QueueOrMergeAfb(s, &sub, QEL_RTCP_PSFB_AFB_ALBR);
}

bool QelRtcpSessionSendFir(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    if (s->profile != QEL_RTCP_SESSION_AVPF)
        return false;
    QEL_LOG_DEBUG(g_qelRtcpFeedbackLog,
                  "Session %p: sending FIR for source %lu, feedback timer %s pending, %lu pending "
                  "feedback packets, %lu outstanding FIR requests, %lu members with outstanding "
                  "NACK requests, nextFeedback=%lld.%09ld",
                  static_cast<void*>(s), static_cast<unsigned long>(ssrc), PendingText(s),
                  static_cast<unsigned long>(QelVector_QelRtcpSubpacketSize(&s->pendingFeedback)),
                  static_cast<unsigned long>(s->outstandingFir),
                  static_cast<unsigned long>(s->outstandingNacks),
                  QEL_RTCP_TIME_ARGS_(s->nextFeedback));
    // An unknown source is added, so an intra picture can be requested before any of its RTP has
    // been seen.
    QelRtcpRemoteMember* member = QelRtcpSessionGetOrAddRemoteMember_(s, ssrc);
    if (member == nullptr)
        return false;
    // Must be tested before the request is started. Counting a renewal again would leave the
    // counter above 0 after a single clear.
    if (!member->sendingFir)
        ++s->outstandingFir;
    QelRtcpRemoteMemberStartFir(member);
    // Nothing is queued here: the subpacket is built from the members' flags when a packet goes
    // out, so a request cleared in time is not sent at all.
    return QelRtcpSessionArmFeedback_(s);
}

bool QelRtcpSessionIsSendingFir(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    return member != nullptr && member->sendingFir;
}

// Returns true in every case, also for an unknown source or one without a request, so it can be
// called for each intra picture that arrives.
bool QelRtcpSessionClearFir(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    if (member != nullptr && member->sendingFir)
    {
        QEL_LOG_DEBUG(g_qelRtcpFeedbackLog, "Session %p: Got Intra, stopping FIR for source %lu",
                      static_cast<void*>(s), static_cast<unsigned long>(ssrc));
        // An armed timer is left running; if nothing else is waiting, its callback returns without
        // sending.
        QelRtcpRemoteMemberStopFir(member);
        --s->outstandingFir;
    }
    else
    {
        QEL_LOG_DEBUG(g_qelRtcpFeedbackLog, "Session %p: Got Intra, no FIR pending for source %lu",
                      static_cast<void*>(s), static_cast<unsigned long>(ssrc));
    }
    return true;
}

bool QelRtcpSessionSendNacksForSource(QelRtcpSession* s, QelRtpSourceId ssrc, size_t windowSize)
{
    QelMutexLocker lock(s->mutex);
    if (s->profile != QEL_RTCP_SESSION_AVPF)
        return false;
    // The wrapper matters here as well: if the change of window ends the last active request of
    // the source, the session count drops with it.
    return WithNackMember(s, ssrc,
                          [&](QelRtcpRemoteMember* member, bool)
                          { return QelRtcpRemoteMemberNackPackets(member, windowSize); });
}

// The request leaves with the next packet of either kind; it schedules
// nothing by itself.
bool QelRtcpSessionSendNack(QelRtcpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    QelMutexLocker lock(s->mutex);
    return WithNackMember(
        s, ssrc,
        [&](QelRtcpRemoteMember* member, bool)
        {
            QEL_LOG_DEBUG(g_qelRtpNackLog, "Session %p: Sending NACKs for source %lu packet %d",
                          static_cast<void*>(s), static_cast<unsigned long>(ssrc), int(seq));
            // The first active request of a source raises outstandingNacks, and that is what makes
            // both timer callbacks visit the member.
            return QelRtcpRemoteMemberSendNack(member, seq);
        });
}

bool QelRtcpSessionIsSendingNack(QelRtcpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    // An unknown source counts as not being asked.
    return member != nullptr && QelRtcpRemoteMemberIsSendingNack(member, seq);
}

namespace
{

// The clearing operations: without active requests only a log.
template <class Clear> bool ClearNacks(QelRtcpSession* s, QelRtpSourceId ssrc, Clear clear)
{
    // Taken here once for all three clearing operations, so clear runs with the mutex held.
    QelMutexLocker lock(s->mutex);
    return WithNackMember(s, ssrc,
                          [&](QelRtcpRemoteMember* member, bool active)
                          {
                              // Having nothing to clear counts as success; only an unknown source,
                              // or a failure of clear itself, gives false.
                              if (!active)
                              {
                                  QEL_LOG_DEBUG(
                                      g_qelRtpNackLog, "Session %p: No active NACKs for source %lu",
                                      static_cast<void*>(s), static_cast<unsigned long>(ssrc));
                                  return true;
                              }
                              return clear(member);
                          });
}

} // namespace

bool QelRtcpSessionClearNack(QelRtcpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return ClearNacks(
        s, ssrc,
        [&](QelRtcpRemoteMember* member)
        {
            QEL_LOG_DEBUG(g_qelRtpNackLog, "Session %p: Clearing NACKs for source %lu packet %d",
                          static_cast<void*>(s), static_cast<unsigned long>(ssrc), int(seq));
            return QelRtcpRemoteMemberClearNack(member, seq);
        });
}

bool QelRtcpSessionClearNacks(QelRtcpSession* s, QelRtpSourceId ssrc, uint16_t first, uint16_t last)
{
    return ClearNacks(s, ssrc,
                      [&](QelRtcpRemoteMember* member)
                      {
                          QEL_LOG_DEBUG(g_qelRtpNackLog,
                                        "Session %p: Clearing NACKs for source %lu packets "
                                        "[%d-%d)",
                                        static_cast<void*>(s), static_cast<unsigned long>(ssrc),
                                        int(first), int(last));
                          // The bounds are passed on unchecked. Sequence numbers wrap at 65536, so
                          // a last that is numerically smaller than first can be valid, as in
                          // 65534 to 2.
                          return QelRtcpRemoteMemberClearNacks(member, first, last);
                      });
}

bool QelRtcpSessionClearNacksBefore(QelRtcpSession* s, QelRtpSourceId ssrc, uint16_t seq)
{
    return ClearNacks(s, ssrc,
                      [&](QelRtcpRemoteMember* member)
                      {
                          QEL_LOG_DEBUG(g_qelRtpNackLog,
                                        "Session %p: Clearing NACKs for source %lu packets "
                                        "before %d",
                                        static_cast<void*>(s), static_cast<unsigned long>(ssrc),
                                        int(seq));
                          return QelRtcpRemoteMemberClearNacksBefore(member, seq);
                      });
}

uint64_t QelRtcpSessionGetNacksTransmitted(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    // 0 stands both for an unknown source and for a known one without any transmitted requests, so
    // the two cannot be told apart here.
    return member ? QelRtcpRemoteMemberGetNacksTransmitted(member) : 0;
}

uint32_t QelRtcpSessionGetLossFraction(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = QelRtcpSessionGetRemoteMember(s, ssrc);
    // As a 0.32 fixed-point value, a loss of one quarter reads 1073741824, which is 2^30.
    return member ? QelRtcpRemoteMemberGetLossFraction(member) : 0;
}
