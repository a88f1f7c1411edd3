/*
 * Runs the RTCP side of an RTP session: it tracks local and remote members, feeds sent and
 * received packets into them, and sends compound packets and BYEs. One mutex, supplied by the
 * owner, guards the member tables, the timing state and the scratch packet, prefix and buffer that
 * the send path reuses. Internal functions, mostly with a trailing underscore, expect that mutex
 * to be held. Starting and stopping change the state under the mutex but touch the timers after
 * releasing it. A received datagram updates the members first and then goes to the owner,
 * subpacket by subpacket.
 */
#include "QelRtcpSession.h"

#include <cstring>
#include <new>

#include "QelRtcpSessionInternal.h"
#include "QelRtpLogInternal.h"

namespace
{

// Received packets kept for reuse: more deliveries at once than this only
// cost an allocation.
constexpr size_t kReceivedPoolSize = 4;
// Upper bound of a datagram including packetOverhead. With the initial overhead of 28, 1300 - 28 =
// 1272 octets remain for RTCP.
constexpr size_t kMaxDatagram = 1300;
// Used for the AVP profile in place of the minimum interval that the caller passes.
constexpr QelTime kAvpInterval = QelTimeSecs(5);

typedef QelUnordered_QelRtpSourceId__QelRtcpLocalMember LocalMap;
typedef QelUnordered_QelRtpSourceId__QelRtcpRemoteMember RemoteMap;

// Returns a pointer into the map's own entry, or NULL. It must be called with the mutex held, and
// the pointer must not be used after the member has been erased.
QelRtcpLocalMember* FindLocal(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelRtcpLocalMemberNode_* node =
        QelUnordered_QelRtpSourceId__QelRtcpLocalMemberFind(&s->localMembers, &ssrc);
    return node == QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(&s->localMembers)
               ? nullptr
               : &node->value.second;
}

QelRtcpRemoteMember* FindRemote(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelRtcpRemoteMemberNode_* node =
        QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberFind(&s->remoteMembers, &ssrc);
    return node == QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberEnd(&s->remoteMembers)
               ? nullptr
               : &node->value.second;
}

// Removes a remote member, keeping the outstanding counts in step.
void ForgetRemote(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelRtcpRemoteMember* member = FindRemote(s, ssrc);
    if (member == nullptr)
        return;
    // The two counts are numbers of members, not of requests, so a member takes away at most one
    // from each. If they went out of step, feedback would be armed for nobody or not at all.
    if (member->sendingFir)
        --s->outstandingFir;
    if (QelRtcpRemoteMemberHasActiveNacks(member))
        --s->outstandingNacks;
    // Comes last, because member points into the entry erased here.
    QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberEraseKey(&s->remoteMembers, &ssrc);
}

// The block came from the session's allocator as raw memory, so both parts are destructed by hand
// before it is given back.
void DestroyReceived(QelRtcpSession* s, QelRtcpReceivedPacket_* entry)
{
    QelRtcpPacketDestruct(&entry->packet);
    QelStringDestruct(&entry->bytes);
    QelAllocatorDeallocate(s->allocator, entry, sizeof(*entry));
}

// A received packet for one delivery: an idle one, else a new one.
QelRtcpReceivedPacket_* TakeReceived(QelRtcpSession* s)
{
    if (!QelVector_QelVoidPtrEmpty(&s->received))
    {
        // A reused entry still holds the octets and subpackets of its last delivery; the caller
        // overwrites both before reading them.
        auto* entry = static_cast<QelRtcpReceivedPacket_*>(*QelVector_QelVoidPtrBack(&s->received));
        QelVector_QelVoidPtrPopBack(&s->received);
        return entry;
    }
    void* block = QelAllocatorAllocate(s->allocator, sizeof(QelRtcpReceivedPacket_));
    if (block == nullptr)
        return nullptr;
    // The allocator returns raw storage, so the two parts have to be constructed in place before
    // the entry is handed out.
    auto* entry = static_cast<QelRtcpReceivedPacket_*>(block);
    QelRtcpPacketConstructDefault(&entry->packet, s->allocator);
    QelStringConstructDefault(&entry->bytes, s->allocator);
    return entry;
}

// Takes the entry over in every case: it is kept if the pool has room, and destroyed if four are
// idle already or the push fails. The pool is shared, so the mutex must be held.
void ReturnReceived(QelRtcpSession* s, QelRtcpReceivedPacket_* entry)
{
    QelVoidPtr p = entry;
    if (QelVector_QelVoidPtrSize(&s->received) >= kReceivedPoolSize ||
        !QelVector_QelVoidPtrPushBack(&s->received, &p))
        DestroyReceived(s, entry);
}

// A report block from a peer: about one of our sources, it gives the round
// trip to that peer.
void ReceiverReportReceived(QelRtcpSession* s, QelRtcpRemoteMember* reporter,
                            const QelRtcpReportBlock* block)
{
    // Looked up without adding: a block about a source that is not ours carries nothing to measure
    // and must not create a local member.
    const QelRtcpLocalMember* local = FindLocal(s, block->source);
    if (local == nullptr)
        return;
    const QelTime rtt =
        QelRtcpLocalMemberCalculateRoundTripTime(local, block->lastSrTime, block->delaySinceLastSr);
    // An infinite result means that no round trip could be derived from this block, so the
    // reporter keeps its former value.
    if (rtt != QEL_TIME_INFINITE)
        QelRtcpRemoteMemberUpdateRoundTripTime(reporter, rtt);
}

void ReportBlocksReceived(QelRtcpSession* s, QelRtpSourceId reporterSsrc,
                          const QelVector_QelRtcpReportBlock* blocks)
{
    QelRtcpRemoteMember* reporter = QelRtcpSessionGetOrAddRemoteMember_(s, reporterSsrc);
    if (reporter == nullptr)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't get/add remote member");
        return;
    }
    for (const QelRtcpReportBlock* b = blocks->begin; b != blocks->end; ++b)
        ReceiverReportReceived(s, reporter, b);
}

// A chunk adds its source as a remote member if it is not known yet. Of the items only the CNAME
// is used here; the owner still sees the others when the subpacket is delivered.
void SdesReceived(QelRtcpSession* s, const QelRtcpSdes* sdes)
{
    for (const QelRtcpSdesChunk* chunk = sdes->chunks.begin; chunk != sdes->chunks.end; ++chunk)
    {
        QelRtcpRemoteMember* member = QelRtcpSessionGetOrAddRemoteMember_(s, chunk->source);
        if (member == nullptr)
        {
            QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't get/add remote member");
            // One source that cannot be added does not stop the remaining chunks from being
            // handled.
            continue;
        }
        for (const QelRtcpSdesItem* item = chunk->items.begin; item != chunk->items.end; ++item)
        {
            if (item->type != QEL_RTCP_SDES_CNAME)
                continue;
            // Receives the former CNAME, so that the warning can show both names after the member
            // has been changed.
            QelString old;
            if (!QelStringConstructDefault(&old, s->allocator))
            {
                QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't construct QelString for old Cname");
                return;
            }
            bool changed = false;
            if (!QelRtcpRemoteMemberSetCname(member, QelStringGetCStr(&item->text), &changed, &old))
                QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't set remote member SDES");
            else if (changed)
                QEL_LOG_WARNING(g_qelRtcpLog,
                                "Remote member %lu changed CNAMEs (was %s, now %s) -- SSRC "
                                "collision?",
                                static_cast<unsigned long>(chunk->source), QelStringGetCStr(&old),
                                QelStringGetCStr(&item->text));
            QelStringDestruct(&old);
        }
    }
}

// Unknown sources are passed over, so the owner is not told about the removal of a source the
// session did not hold, and a source listed twice is reported once. The callback runs with the
// mutex held, after the member is gone.
void ByeReceived(QelRtcpSession* s, const QelRtcpBye* bye)
{
    for (const QelRtpSourceId* ssrc = bye->sources.begin; ssrc != bye->sources.end; ++ssrc)
    {
        if (FindRemote(s, *ssrc) == nullptr)
            continue;
        ForgetRemote(s, *ssrc);
        s->remoteSourceRemoved(s, *ssrc);
    }
}

// Updates the session's own state from one subpacket, under the mutex. Types not listed are
// ignored here, yet they still reach the owner through rtcpReceived.
void ProcessSubpacket(QelRtcpSession* s, QelRtcpSubpacket* sub)
{
    switch (QelRtcpSubpacketGetType(sub))
    {
    case QEL_RTCP_SR:
    {
        QelRtcpRemoteMember* member = QelRtcpSessionGetOrAddRemoteMember_(s, sub->sr.source);
        if (member == nullptr)
        {
            QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't get/add remote member");
            return;
        }
        QelRtcpRemoteMemberUpdateFromSr(member, &sub->sr);
        for (const QelRtcpReportBlock* b = sub->sr.reportBlocks.begin;
             b != sub->sr.reportBlocks.end; ++b)
            ReceiverReportReceived(s, member, b);
        return;
    }
    case QEL_RTCP_RR:
        // An RR without report blocks adds no remote member, so a peer that sends just trivial RRs
        // does not enter the table by them.
        if (!QelVector_QelRtcpReportBlockEmpty(&sub->rr.reportBlocks))
            ReportBlocksReceived(s, sub->rr.source, &sub->rr.reportBlocks);
        return;
    case QEL_RTCP_SDES:
        SdesReceived(s, &sub->sdes);
        return;
    case QEL_RTCP_BYE:
        ByeReceived(s, &sub->bye);
        return;
    default:
        return;
    }
}

// The SDES items of one chunk on the wire: SSRC, items, null octets to a
// multiple of 4.
size_t ChunkLength(const QelRtcpSdesChunk* chunk)
{
    // Must agree with the length the SDES codec computes, since datagram limits are decided with
    // it. A text of 10 octets gives 12, plus the null octet 13, rounded up to 16, so the chunk
    // takes 20.
    size_t items = 0;
    for (const QelRtcpSdesItem* item = chunk->items.begin; item != chunk->items.end; ++item)
        items += 2 + item->text.length;
    return 4 + ((items + 1 + 3) & ~size_t(3));
}

// Builds the prefix of follow-on datagrams: a trivial RR, and with
// withSdes the minimal SDES of the local receiver.
bool BuildPrefix(QelRtcpSession* s, bool withSdes)
{
    // The prefix packet is kept between calls, and its slots are refilled in place: index 0 is the
    // RR, index 1 the SDES.
    if (!QelRtcpSessionBuildTrivialRr_(s, &s->prefix, 0))
        return false;
    if (withSdes)
    {
        // Without a local receiver, or with one that has no CNAME, no such prefix can be built and
        // the follow-on datagram is not sent.
        const QelRtcpLocalMember* receiver = QelRtcpSessionGetLocalReceiver_(s);
        if (receiver == nullptr || !QelRtcpSessionConstructMinimalSdes_(s, &s->prefix, 1, receiver))
            return false;
    }
    // Cuts off an SDES left from an earlier, longer prefix.
    return QelRtcpPacketSetSubpacketCount(&s->prefix, withSdes ? 2 : 1);
}

// An infinite time stands for "not set": after this no earlier send and no planned one is known.
void ResetTiming(QelRtcpSession* s)
{
    s->previousRegularRtcp = QEL_TIME_INFINITE;
    s->nextRegular = QEL_TIME_INFINITE;
    s->lastFeedbackCandidate = QEL_TIME_INFINITE;
    s->nextFeedback = QEL_TIME_INFINITE;
}

// BYE for every local member in BYE state: a trivial RR, their CNAMEs, and
// BYE subpackets of at most 15 sources, each with the reason of its first.
void SendBye(QelRtcpSession* s)
{
    // Uses the session's shared packet, so the mutex must be held and whatever was built in it
    // before is replaced.
    QelRtcpPacket* packet = &s->packet;
    if (!QelRtcpSessionBuildTrivialRr_(s, packet, 0))
        return;
    // Number of subpackets filled so far. The packet can hold more from an earlier send; the trim
    // at the end removes them.
    size_t count = 1;
    bool open = false;
    // One chunk serves all members of the loop; a copy of it goes into the packet, so it is
    // destructed on the early exit as well as after the loop.
    QelRtcpSdesChunk chunk;
    QelRtcpSdesChunkConstructDefault(&chunk, s->allocator);
    LocalMap* map = &s->localMembers;
    for (QelRtcpLocalMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(map);
         n != QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(map); n = QelRtcpNextNode_(n))
    {
        const QelRtcpLocalMember* member = &n->value.second;
        // A member whose chunk cannot be filled is left out of the SDES, but the second loop still
        // lists it in a BYE.
        if (!member->bye || !QelRtcpLocalMemberPopulateMinimalSdesChunk(member, &chunk))
            continue;
        if (!QelRtcpSessionAddSdesChunk_(s, &count, &open, &chunk))
        {
            QelRtcpSdesChunkDestruct(&chunk);
            return;
        }
    }
    QelRtcpSdesChunkDestruct(&chunk);
    // A second pass is needed because the SDES subpackets must all stand before the first BYE.
    QelRtcpBye* bye = nullptr;
    for (QelRtcpLocalMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(map);
         n != QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(map); n = QelRtcpNextNode_(n))
    {
        const QelRtcpLocalMember* member = &n->value.second;
        if (!member->bye)
            continue;
        // With 20 leaving members the first BYE takes 15 and the second 5, and the second carries
        // the reason of the 16th member.
        if (bye == nullptr || QelVector_QelRtpSourceIdSize(&bye->sources) == 15)
        {
            QelRtcpSubpacket* sub = QelRtcpSessionPrepareSubpacket_(s, packet, count, QEL_RTCP_BYE);
            if (sub == nullptr || !QelStringAssign(&sub->bye.reason, &member->byeReason))
                return;
            ++count;
            // Points into the packet, so it is used only until the next subpacket is prepared, and
            // is then set anew.
            bye = &sub->bye;
        }
        if (!QelVector_QelRtpSourceIdPushBack(&bye->sources, &member->ssrc))
            return;
    }
    if (QelRtcpPacketSetSubpacketCount(packet, count))
        QelRtcpSessionSendRtcpPacket_(s);
}

} // namespace

// ---------------------------------------------------------------- members

namespace
{

// Finds a member, or inserts a new one built with the default clock rate;
// NULL when the insertion fails.
template <class Member, class Map, class Pair, class Insert>
Member* GetOrAdd(QelRtcpSession* s, Map* map, QelRtpSourceId ssrc, Member* found,
                 Member* (*construct)(Member*, QelRtpSourceId, uint32_t, QelAllocator*),
                 void (*destruct)(Member*),
                 Pair* (*pair)(Pair*, const QelRtpSourceId*, const Member*),
                 void (*pairDestruct)(Pair*), Insert insert)
{
    // The caller has already done the lookup, so a known member costs nothing more here.
    if (found != nullptr)
        return found;
    // The member is built locally, copied into a pair, and the pair is inserted. Both temporaries
    // are destructed on each path, and the result points to the map's entry, not to them.
    Member member;
    construct(&member, ssrc, s->defaultSampleRate, s->allocator);
    Pair p;
    Member* added = nullptr;
    if (pair(&p, &ssrc, &member))
    {
        auto r = insert(map, &p);
        // A null node means that the insertion failed.
        added = r.first ? &r.first->value.second : nullptr;
        pairDestruct(&p);
    }
    destruct(&member);
    return added;
}

} // namespace

// Used where a local source may turn up for the first time: on a sent packet, an SDES item, a
// timestamp or the choice of a receiver.
QelRtcpLocalMember* QelRtcpSessionGetOrAddLocalMember_(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    return GetOrAdd(s, &s->localMembers, ssrc, FindLocal(s, ssrc), QelRtcpLocalMemberConstruct,
                    QelRtcpLocalMemberDestruct, QelPair_QelRtpSourceId__QelRtcpLocalMemberConstruct,
                    QelPair_QelRtpSourceId__QelRtcpLocalMemberDestruct,
                    QelUnordered_QelRtpSourceId__QelRtcpLocalMemberInsert);
}

// Used for sources seen in RTP, SR, SDES and RR with blocks. A later BYE, a clear or a stop
// removes them again.
QelRtcpRemoteMember* QelRtcpSessionGetOrAddRemoteMember_(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    return GetOrAdd(s, &s->remoteMembers, ssrc, FindRemote(s, ssrc), QelRtcpRemoteMemberConstruct,
                    QelRtcpRemoteMemberDestruct,
                    QelPair_QelRtpSourceId__QelRtcpRemoteMemberConstruct,
                    QelPair_QelRtpSourceId__QelRtcpRemoteMemberDestruct,
                    QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberInsert);
}

// Returns the member that speaks for the session in receiver reports. If none has been set, the
// first member in map order is chosen and remembered, so later packets keep the same source.
QelRtcpLocalMember* QelRtcpSessionGetLocalReceiver_(QelRtcpSession* s)
{
    // The flag is cleared when that member leaves, so the lookup is expected to find it.
    if (s->hasLocalReceiver)
        return FindLocal(s, s->localReceiver);
    if (QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEmpty(&s->localMembers))
    {
        QEL_LOG_DEBUG(g_qelRtcpLog, "No local member available to be RTCP reciever");
        return nullptr;
    }
    QelRtcpLocalMember* first =
        &QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(&s->localMembers)->value.second;
    s->localReceiver = first->ssrc;
    s->hasLocalReceiver = true;
    return first;
}

// ---------------------------------------------------------------- building

QelRtcpSubpacket* QelRtcpSessionPrepareSubpacket_(QelRtcpSession* s, QelRtcpPacket* packet,
                                                  size_t index, QelRtcpSubpacketType type)
{
    // index may be at most the current count: a smaller one reuses a slot, an equal one appends a
    // slot, so subpackets have to be prepared in order.
    if (index == QelRtcpPacketGetSubpacketCount(packet))
    {
        // A new slot starts as an empty unknown body, which costs nothing.
        QelRtcpSubpacket empty;
        QelRtcpUnknownConstructDefault(&empty.unknown, s->allocator);
        const bool added = QelRtcpPacketAppendSubpacket(packet, &empty);
        QelRtcpSubpacketDestruct(&empty);
        if (!added)
            return nullptr;
    }
    // Fetched after the append, which may move the subpackets.
    QelRtcpSubpacket* sub = QelRtcpPacketGetSubpacket(packet, index);
    if (sub->type != type)
    {
        // The bodies share one union, so the old body has to be destructed before another is
        // constructed in its place.
        QelRtcpSubpacketDestruct(sub);
        switch (type)
        {
        case QEL_RTCP_SR:
            QelRtcpSrConstructDefault(&sub->sr, s->allocator);
            break;
        case QEL_RTCP_RR:
            QelRtcpRrConstructDefault(&sub->rr, s->allocator);
            break;
        case QEL_RTCP_SDES:
            QelRtcpSdesConstructDefault(&sub->sdes, s->allocator);
            break;
        default:
            // SR, RR, SDES and BYE are the types that can be prepared here.
            QEL_ASSERT(type == QEL_RTCP_BYE);
            QelRtcpByeConstructDefault(&sub->bye, s->allocator);
            break;
        }
        return sub;
    }
    // The same type: emptied, its storage kept.
    switch (type)
    {
    // Everything is cleared because builders set just the fields they need: a trivial RR sets the
    // source alone and would otherwise send old report blocks.
    case QEL_RTCP_SR:
        QelVector_QelRtcpReportBlockClear(&sub->sr.reportBlocks);
        QelStringResize(&sub->sr.profileSpecificExt, 0, nullptr);
        sub->sr.source = 0;
        sub->sr.ntpTimestamp = 0;
        sub->sr.rtpTimestamp = 0;
        sub->sr.senderPacketCount = 0;
        sub->sr.senderOctetCount = 0;
        break;
    case QEL_RTCP_RR:
        QelVector_QelRtcpReportBlockClear(&sub->rr.reportBlocks);
        QelStringResize(&sub->rr.profileSpecificExt, 0, nullptr);
        sub->rr.source = 0;
        break;
    case QEL_RTCP_SDES:
        QelVector_QelRtcpSdesChunkClear(&sub->sdes.chunks);
        break;
    default:
        QelVector_QelRtpSourceIdClear(&sub->bye.sources);
        QelStringResize(&sub->bye.reason, 0, nullptr);
        break;
    }
    return sub;
}

// Prepares an RR without report blocks, the smallest subpacket that may open a compound packet.
// Its source is localReceiver, which is 0 as long as no receiver has been chosen.
QelRtcpSubpacket* QelRtcpSessionBuildTrivialRr_(QelRtcpSession* s, QelRtcpPacket* packet,
                                                size_t index)
{
    QelRtcpSubpacket* sub = QelRtcpSessionPrepareSubpacket_(s, packet, index, QEL_RTCP_RR);
    if (sub != nullptr)
        sub->rr.source = s->localReceiver;
    return sub;
}

QelRtcpSubpacket* QelRtcpSessionConstructMinimalSdes_(QelRtcpSession* s, QelRtcpPacket* packet,
                                                      size_t index,
                                                      const QelRtcpLocalMember* member)
{
    // Checked before the slot is prepared, so this failure leaves the packet as it was.
    if (!QelRtcpLocalMemberHasCname(member))
    {
        QEL_LOG_ERROR(g_qelRtcpFeedbackLog, "Local receiver does not have a CNAME");
        return nullptr;
    }
    QelRtcpSubpacket* sub = QelRtcpSessionPrepareSubpacket_(s, packet, index, QEL_RTCP_SDES);
    if (sub == nullptr)
        return nullptr;
    QelRtcpSdesChunk chunk;
    QelRtcpSdesChunkConstructDefault(&chunk, s->allocator);
    // The chunk is copied into the subpacket, so the local one is destructed in either case. On
    // failure the prepared SDES stays in the packet without it.
    const bool ok = QelRtcpLocalMemberPopulateMinimalSdesChunk(member, &chunk) &&
                    QelVector_QelRtcpSdesChunkPushBack(&sub->sdes.chunks, &chunk);
    QelRtcpSdesChunkDestruct(&chunk);
    return ok ? sub : nullptr;
}

// While open is true, the last filled subpacket, at count - 1, is an SDES that may take more
// chunks. The function closes it when it is full and starts another, and the caller passes the
// same count and flag from call to call.
bool QelRtcpSessionAddSdesChunk_(QelRtcpSession* s, size_t* count, bool* open,
                                 const QelRtcpSdesChunk* chunk)
{
    // An SDES subpacket stays within a datagram beside a trivial RR.
    const size_t room = kMaxDatagram - 8;
    // With an overhead of 28 this is 1300 - 8 - 28 = 1264 octets. An overhead that uses up the
    // room gives 0 instead of wrapping around.
    const size_t limit = s->packetOverhead < room ? room - s->packetOverhead : 0;
    if (*open)
    {
        const QelRtcpSubpacket* sdes = QelRtcpPacketGetSubpacket(&s->packet, *count - 1);
        // The SDES is closed at 15 chunks, or when this chunk would push it past the limit. The
        // size is tested against an open SDES only, so a chunk that is large by itself still gets
        // one of its own.
        if (QelVector_QelRtcpSdesChunkSize(&sdes->sdes.chunks) >= 15 ||
            QelRtcpSubpacketGetNetworkPacketLength(sdes) + ChunkLength(chunk) > limit)
            *open = false;
    }
    if (!*open)
    {
        if (!QelRtcpSessionPrepareSubpacket_(s, &s->packet, *count, QEL_RTCP_SDES))
            return false;
        ++*count;
        *open = true;
    }
    // Looked up again because preparing a slot may have moved the subpackets.
    QelRtcpSubpacket* sdes = QelRtcpPacketGetSubpacket(&s->packet, *count - 1);
    return QelVector_QelRtcpSdesChunkPushBack(&sdes->sdes.chunks, chunk);
}

// Sends the session's packet as one datagram if it fits, otherwise as several, split between
// subpackets. The shared buffer is refilled for each of them, so sendRtcp must be done with it
// when it returns. The callback runs with the mutex held on the BYE path.
bool QelRtcpSessionSendRtcpPacket_(QelRtcpSession* s)
{
    const size_t limit = s->packetOverhead < kMaxDatagram ? kMaxDatagram - s->packetOverhead : 0;
    const size_t count = QelRtcpPacketGetSubpacketCount(&s->packet);
    // Set by each build to the index of the first subpacket that did not go into the datagram.
    size_t next = 0;
    if (!QelRtcpPacketGetPartialNetworkPacket(&s->packet, &s->buffer, 0, limit, nullptr, &next))
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't build network packet for RTCP packet");
        return false;
    }
    s->sendRtcp(s, &s->buffer);
    // The overhead is added for each datagram. A first send of 72 octets with overhead 28 counts
    // 100 and is stored as 1600. If the next counts 164, the average becomes 1600 + 164 - 1608 /
    // 16 = 1664, which is 104 octets.
    uint64_t total = s->buffer.length + s->packetOverhead;
    // 0: no prefix built yet; 1: a trivial RR; 2: a trivial RR and an SDES.
    int prefixShape = 0;
    while (next < count)
    {
        // RFC 3550 wants a compound packet to begin with an SR or RR and to carry a CNAME. A
        // datagram that starts with a report therefore goes out as it is, one that starts with an
        // SDES gets an RR before it, and any other gets an RR and an SDES.
        const int type = QelRtcpPacketGetSubpacket(&s->packet, next)->type;
        const QelRtcpPacket* prefix = nullptr;
        if (type != QEL_RTCP_SR && type != QEL_RTCP_RR)
        {
            const int shape = type == QEL_RTCP_SDES ? 1 : 2;
            // The prefix is built again only when its shape differs from the last one, so a run of
            // BYE datagrams shares a single prefix.
            if (shape != prefixShape && !BuildPrefix(s, shape == 2))
            {
                QEL_LOG_ERROR(g_qelRtcpLog,
                              "Couldn't build prefix subpackets for followon RTCP packet");
                // Datagrams sent before this point are gone, and the average size is not updated
                // for them.
                return false;
            }
            prefixShape = shape;
            prefix = &s->prefix;
        }
        if (!QelRtcpPacketGetPartialNetworkPacket(&s->packet, &s->buffer, next, limit, prefix,
                                                  &next))
        {
            QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't build network packet for followon RTCP packet");
            return false;
        }
        s->sendRtcp(s, &s->buffer);
        total += s->buffer.length + s->packetOverhead;
    }
    // RFC 3550 section 6.3.3 with weight 1/16, kept in sixteenths of an
    // octet; the datagrams of one send count as one compound packet.
    if (s->avgRtcpSize == 0)
        s->avgRtcpSize = static_cast<uint32_t>(total * 16);
    else
        s->avgRtcpSize = static_cast<uint32_t>(s->avgRtcpSize + total - (s->avgRtcpSize + 8) / 16);
    return true;
}

// ---------------------------------------------------------------- life

QelRtcpSession* QelRtcpSessionConstruct(QelRtcpSession* s, int profile, int mode,
                                        QelRtcpSessionSendRtcpCallback sendRtcp,
                                        QelRtcpSessionRtcpReceivedCallback rtcpReceived,
                                        QelRtcpSessionSourceCallback localSourceRemoved,
                                        QelRtcpSessionSourceCallback remoteSourceRemoved,
                                        QelTimerManager* timerManager, QelTime rtcpMinInterval,
                                        uint32_t defaultSampleRate, uint32_t sessionBandwidth,
                                        void* userData, QelMutex* mutex, QelAllocator* allocator)
{
    // The arguments are checked before anything is constructed, so after NULL there is nothing to
    // destruct. No other mode than 1 is accepted, and a sample rate of 0 is refused here as it is
    // in the setter.
    if (mode != 1 || (profile != QEL_RTCP_SESSION_AVP && profile != QEL_RTCP_SESSION_AVPF) ||
        defaultSampleRate == 0)
        return nullptr;
    // The two maps are the steps that can fail, so they come first and only the first map ever has
    // to be undone.
    if (!QelUnordered_QelRtpSourceId__QelRtcpLocalMemberConstruct(
            &s->localMembers, QelRtpSourceIdHash, 7, allocator, allocator))
        return nullptr;
    if (!QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberConstruct(
            &s->remoteMembers, QelRtpSourceIdHash, 7, allocator, allocator))
    {
        QelUnordered_QelRtpSourceId__QelRtcpLocalMemberDestruct(&s->localMembers);
        return nullptr;
    }
    // The mutex and the timer manager stay the caller's: the session keeps the pointers and does
    // not destroy them, so both have to outlive it.
    s->mutex = mutex;
    s->sendRtcp = sendRtcp;
    s->rtcpReceived = rtcpReceived;
    // Not a constructor argument; it stays null until the owner sets it.
    s->feedbackAbandoned = nullptr;
    s->localSourceRemoved = localSourceRemoved;
    s->remoteSourceRemoved = remoteSourceRemoved;
    s->timerManager = timerManager;
    s->defaultSampleRate = defaultSampleRate;
    s->userData = userData;
    s->localReceiver = 0;
    s->bw = sessionBandwidth;
    s->avgRtcpSize = 0;
    s->regularInterval = profile == QEL_RTCP_SESSION_AVP ? kAvpInterval : rtcpMinInterval;
    QelPseudoRandomGeneratorConstruct(&s->random,
                                      static_cast<uint64_t>(QelTimeGetCurrentMonotonicTime()));
    ResetTiming(s);
    QelRtcpPacketConstructDefault(&s->packet, allocator);
    QelVector_QelVoidPtrConstructDefault(&s->received, allocator);
    QelStringConstructDefault(&s->buffer, allocator);
    QelRtcpPacketConstructDefault(&s->prefix, allocator);
    // Octets added to each datagram in size limits and in the average; the owner can change the
    // value later.
    s->packetOverhead = 28;
    QelVector_QelRtcpSubpacketConstructDefault(&s->pendingFeedback, allocator);
    s->profile = profile;
    s->running = false;
    s->hasLocalReceiver = false;
    s->regularPostponed = false;
    s->feedbackArmed = false;
    s->outstandingFir = 0;
    s->outstandingNacks = 0;
    s->allocator = allocator;
    // The timers are given s as their argument and are just constructed here; starting the session
    // arms them.
    QelTimerConstruct(&s->regularTimer, QelRtcpSessionSendRegularRtcp_, s, timerManager);
    QelTimerConstruct(&s->feedbackTimer, QelRtcpSessionSendRtcpFeedback_, s, timerManager);
    return s;
}

// The timers go first, because their callbacks work on the state destroyed below.
void QelRtcpSessionDestruct(QelRtcpSession* s)
{
    QelTimerDestruct(&s->feedbackTimer);
    QelTimerDestruct(&s->regularTimer);
    QelPseudoRandomGeneratorDestruct(&s->random);
    QelUnordered_QelRtpSourceId__QelRtcpLocalMemberDestruct(&s->localMembers);
    QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberDestruct(&s->remoteMembers);
    QelStringDestruct(&s->buffer);
    QelVector_QelRtcpSubpacketDestruct(&s->pendingFeedback);
    QelRtcpPacketDestruct(&s->prefix);
    QelRtcpPacketDestruct(&s->packet);
    // The pool holds idle entries only. One that is out for a delivery is not in it, so no
    // delivery may be running when the session is destructed.
    for (QelVoidPtr* p = s->received.begin; p != s->received.end; ++p)
        DestroyReceived(s, static_cast<QelRtcpReceivedPacket_*>(*p));
    QelVector_QelVoidPtrDestruct(&s->received);
}

// Returns false at a bandwidth of 0 and true without any change if the session runs already. The
// state is prepared under the mutex and the timers are armed after its release.
bool QelRtcpSessionStartRtcp(QelRtcpSession* s)
{
    QelMutexLock(s->mutex);
    if (s->bw == 0)
    {
        QEL_LOG_DEBUG(g_qelRtcpLog, "Session %p: session bandwidth == 0, RTCP not started",
                      static_cast<void*>(s));
        QelMutexUnlock(s->mutex);
        return false;
    }
    if (s->running)
    {
        QelMutexUnlock(s->mutex);
        return true;
    }
    s->running = true;
    // Sets nextRegular, which has to happen before the time is logged and copied below.
    QelRtcpSessionCalcNextRegularRtcpTime_(s);
    QEL_LOG_INFO(g_qelRtcpLog, "Session %p: RTCP started, next regular RTCP=%lld.%09ld",
                 static_cast<void*>(s), QEL_RTCP_TIME_ARGS_(s->nextRegular));
    // A feedback timer already armed keeps its time: restarting it could
    // wait for its callback, which waits for the mutex.
    const bool feedback = s->profile == QEL_RTCP_SESSION_AVPF &&
                          (!QelVector_QelRtcpSubpacketEmpty(&s->pendingFeedback) ||
                           s->outstandingFir != 0 || s->outstandingNacks != 0) &&
                          !s->feedbackArmed && QelRtcpSessionCalcRtcpFeedbackTime_(s);
    // Marked while the mutex is still held, so that no other thread arms the timer between the
    // release and the start below.
    if (feedback)
        s->feedbackArmed = true;
    // Copied under the mutex, since another thread may change the session's times once it is
    // released.
    const QelTime regularAt = s->nextRegular;
    const QelTime feedbackAt = s->nextFeedback;
    QelMutexUnlock(s->mutex);
    bool ok = QelTimerStartAbsolute(&s->regularTimer, regularAt);
    if (feedback && !QelTimerStartAbsolute(&s->feedbackTimer, feedbackAt))
    {
        QelMutexLock(s->mutex);
        // The timer did not start, so the mark is taken back; otherwise later feedback would rely
        // on a timer that is not running.
        s->feedbackArmed = false;
        QelMutexUnlock(s->mutex);
        ok = false;
    }
    return ok;
}

// Must be entered with the mutex held and returns with it released, so callers must not unlock
// again. The timers are stopped after the release because a callback of theirs may be waiting for
// the mutex. Local members and pending feedback stay, and the owner is not told about the remote
// members dropped here.
void QelRtcpSessionStopRtcp_(QelRtcpSession* s)
{
    s->running = false;
    QelUnordered_QelRtpSourceId__QelRtcpRemoteMemberClear(&s->remoteMembers);
    // The counts describe the members just cleared, so they have to return to 0 together with
    // them.
    s->outstandingFir = 0;
    s->outstandingNacks = 0;
    ResetTiming(s);
    s->regularPostponed = false;
    s->feedbackArmed = false;
    // 0 means that nothing has been sent, so the next send sets the average instead of blending
    // into an old one.
    s->avgRtcpSize = 0;
    QelMutexUnlock(s->mutex);
    QelTimerStop(&s->feedbackTimer);
    QelTimerStop(&s->regularTimer);
}

bool QelRtcpSessionStopRtcp(QelRtcpSession* s)
{
    QelMutexLock(s->mutex);
    // Both branches release the mutex, the first one inside the called function.
    if (s->running)
        QelRtcpSessionStopRtcp_(s);
    else
        QelMutexUnlock(s->mutex);
    return true;
}

// The bandwidth also works as a switch: a change from 64000 to 0 stops a running session, from 0
// to 64000 starts it, and from 64000 to 32000 just stores the value.
bool QelRtcpSessionSetSessionBandwidth(QelRtcpSession* s, uint32_t bw)
{
    QelMutexLock(s->mutex);
    const uint32_t old = s->bw;
    if (bw == old)
    {
        QelMutexUnlock(s->mutex);
        return true;
    }
    s->bw = bw;
    if (bw == 0 && s->running)
    {
        QEL_LOG_INFO(g_qelRtcpLog,
                     "Stopping RTCP session %p due to bandwidth change, old bw=%lu, new bw=%lu",
                     static_cast<void*>(s), static_cast<unsigned long>(old),
                     static_cast<unsigned long>(bw));
        QelRtcpSessionStopRtcp_(s);
        return true;
    }
    QelMutexUnlock(s->mutex);
    // A session that already had a bandwidth is neither started nor rescheduled by this change.
    if (old != 0)
        return true;
    // Started with the mutex released: arming a timer waits for a callback
    // of it that may be running, and that callback takes the mutex.
    QEL_LOG_INFO(
        g_qelRtcpLog, "Starting RTCP session %p due to bandwidth change, old bw=%lu, new bw=%lu",
        static_cast<void*>(s), static_cast<unsigned long>(old), static_cast<unsigned long>(bw));
    return QelRtcpSessionStartRtcp(s);
}

uint32_t QelRtcpSessionGetSessionBandwidth(QelRtcpSession* s)
{
    QelMutexLocker lock(s->mutex);
    return s->bw;
}

uint32_t QelRtcpSessionGetPacketOverhead(QelRtcpSession* s)
{
    QelMutexLocker lock(s->mutex);
    return s->packetOverhead;
}

// Applies from the next packet on. A value of 1300 or more leaves no room for RTCP, as the limits
// then become 0.
bool QelRtcpSessionSetPacketOverhead(QelRtcpSession* s, uint32_t octets)
{
    QelMutexLocker lock(s->mutex);
    s->packetOverhead = octets;
    return true;
}

bool QelRtcpSessionSetFeedbackAbandonedCallback(QelRtcpSession* s,
                                                QelRtcpSessionSourceCallback callback)
{
    QelMutexLocker lock(s->mutex);
    s->feedbackAbandoned = callback;
    return true;
}

// ---------------------------------------------------------------- inputs

void QelRtcpSessionRtpSent(QelRtcpSession* s, const QelRtpHeader* header,
                           const QelDataBuffer* payload, size_t payloadSize, QelTime captureTime)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpLocalMember* member = QelRtcpSessionGetOrAddLocalMember_(s, header->sourceId);
    // A failed insertion drops this packet from the statistics; the RTP packet itself is not
    // affected.
    if (member == nullptr)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't get/add local member");
        return;
    }
    QelRtcpLocalMemberUpdateFromRtp(member, header, payload, payloadSize, captureTime);
}

// The return value speaks about the feedback timer or the member table, not about the packet:
// false means that the member could not be added or the feedback could not be armed.
bool QelRtcpSessionRtpReceived(QelRtcpSession* s, const QelRtpHeader* header,
                               const QelDataBuffer* payload)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpRemoteMember* member = QelRtcpSessionGetOrAddRemoteMember_(s, header->sourceId);
    if (member == nullptr)
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't get/add remote member");
        return false;
    }
    // The state is compared before and after the update, so the count moves only when the member
    // crosses between none and some. Going from one missing packet to three changes nothing; the
    // last one arriving takes 1 away.
    const bool before = QelRtcpRemoteMemberHasActiveNacks(member);
    QelRtcpRemoteMemberUpdateFromRtp(member, header, payload);
    const bool after = QelRtcpRemoteMemberHasActiveNacks(member);
    if (before && !after)
        --s->outstandingNacks;
    else if (!before && after)
        ++s->outstandingNacks;
    // Counts of other members matter too: a packet without loss still arms the feedback while
    // another source is waiting for it.
    if (s->outstandingFir != 0 || s->outstandingNacks != 0)
        return QelRtcpSessionArmFeedback_(s);
    return true;
}

// Each delivery parses into a packet of its own, so that a second datagram
// arriving on another thread cannot overwrite the subpackets the owner is
// still reading after the mutex was released.
void QelRtcpSessionRtcpReceived(QelRtcpSession* s, const QelDataBuffer* datagram)
{
    // The mutex is held for parsing and for the session's own update, released for the callbacks,
    // and taken again to return the entry to the pool.
    QelMutexLock(s->mutex);
    QelRtcpReceivedPacket_* entry = TakeReceived(s);
    if (entry == nullptr ||
        !QelStringAssignCStrLen(&entry->bytes,
                                reinterpret_cast<const char*>(QelDataBufferGetDataConst(datagram)),
                                QelDataBufferGetLength(datagram)))
    {
        QEL_LOG_DEBUG(g_qelRtcpLog, "Couldn't assign RTCP packet string.");
        // The entry may exist even though copying the octets failed; it then has to go back, or it
        // would leak.
        if (entry != nullptr)
            ReturnReceived(s, entry);
        QelMutexUnlock(s->mutex);
        return;
    }
    // A datagram that does not parse is dropped as a whole: no subpacket of it reaches the members
    // or the owner.
    if (!QelRtcpPacketParseNetworkPacket(&entry->packet, &entry->bytes))
    {
        QEL_LOG_DEBUG(g_qelRtcpLog, "RTCP packet failed to parse.");
        ReturnReceived(s, entry);
        QelMutexUnlock(s->mutex);
        return;
    }
    const size_t count = QelRtcpPacketGetSubpacketCount(&entry->packet);
    for (size_t i = 0; i < count; ++i)
        ProcessSubpacket(s, QelRtcpPacketGetSubpacket(&entry->packet, i));
    // Released before the callbacks so that the owner can call session functions that take the
    // mutex.
    QelMutexUnlock(s->mutex);
    for (size_t i = 0; i < count; ++i)
        s->rtcpReceived(s, QelRtcpPacketGetSubpacket(&entry->packet, i));
    // From here on the next delivery may reuse the entry, so the owner must not keep pointers to
    // the subpackets after its callback has returned.
    QelMutexLocker lock(s->mutex);
    ReturnReceived(s, entry);
}

// ---------------------------------------------------------------- members

uint32_t QelRtcpSessionGetDefaultSampleRate(QelRtcpSession* s)
{
    QelMutexLocker lock(s->mutex);
    return s->defaultSampleRate;
}

// Used for members added later; those already in the tables keep their rate and are changed
// through the setters for single members.
bool QelRtcpSessionSetDefaultSampleRate(QelRtcpSession* s, uint32_t rate)
{
    if (rate == 0)
        return false;
    QelMutexLocker lock(s->mutex);
    s->defaultSampleRate = rate;
    return true;
}

// 0 stands for an unknown source, as for the remote variant.
uint32_t QelRtcpSessionGetLocalMemberSampleRate(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpLocalMember* member = FindLocal(s, ssrc);
    return member ? member->sampleRate : 0;
}

uint32_t QelRtcpSessionGetRemoteMemberSampleRate(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = FindRemote(s, ssrc);
    return member ? member->sampleRate : 0;
}

// Does not add a member: for an unknown source it returns false, unlike the SDES and timestamp
// setters, which create the local member.
bool QelRtcpSessionSetLocalMemberSampleRate(QelRtcpSession* s, QelRtpSourceId ssrc, uint32_t rate)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpLocalMember* member = FindLocal(s, ssrc);
    return member != nullptr && QelRtcpLocalMemberSetSampleRate(member, rate);
}

bool QelRtcpSessionSetRemoteMemberSampleRate(QelRtcpSession* s, QelRtpSourceId ssrc, uint32_t rate)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpRemoteMember* member = FindRemote(s, ssrc);
    return member != nullptr && QelRtcpRemoteMemberSetSampleRate(member, rate);
}

// Takes no lock and returns the live entry, so the caller must hold the session's mutex for the
// call and for as long as it uses the pointer. The remote variant follows the same rule.
QelRtcpLocalMember* QelRtcpSessionGetLocalMember(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    return FindLocal(s, ssrc);
}

QelRtcpRemoteMember* QelRtcpSessionGetRemoteMember(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    return FindRemote(s, ssrc);
}

// Adds the local member if needed, so a CNAME can be set before the first RTP packet is sent.
bool QelRtcpSessionSetLocalMemberSdesItem(QelRtcpSession* s, QelRtpSourceId ssrc, int type,
                                          const char* text)
{
    QelMutexLock(s->mutex);
    QelRtcpLocalMember* member = QelRtcpSessionGetOrAddLocalMember_(s, ssrc);
    if (member == nullptr)
    {
        QelMutexUnlock(s->mutex);
        return false;
    }
    QelString old;
    QelStringConstructDefault(&old, s->allocator);
    // Points to the member's present text, which the change below may replace, so a CNAME is
    // copied into old first.
    const char* present = QelRtcpLocalMemberGetSdesItem(member, type);
    if (type == QEL_RTCP_SDES_CNAME && present != nullptr && !QelStringAssignCStr(&old, present))
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Couldn't construct QelString for old Cname");
        QelStringDestruct(&old);
        QelMutexUnlock(s->mutex);
        return false;
    }
    bool changed = false;
    const bool result = QelRtcpLocalMemberSetSdesItem(member, type, text, &changed);
    QelMutexUnlock(s->mutex);
    // Logged after the release, from the copy. A first CNAME has no former value and gives no
    // warning, nor does removing one with a null text.
    if (type == QEL_RTCP_SDES_CNAME && changed && old.length != 0 && text != nullptr)
        QEL_LOG_WARNING(
            g_qelRtcpLog, "RTCP session %p: local source %lu changed CNAME (was %s, now %s)",
            static_cast<void*>(s), static_cast<unsigned long>(ssrc), QelStringGetCStr(&old), text);
    QelStringDestruct(&old);
    return result;
}

// Copies the text into the caller's string while the mutex is held. False covers an unknown
// member, an item that is not set and a failed copy.
bool QelRtcpSessionGetLocalMemberSdesItem(QelRtcpSession* s, QelRtpSourceId ssrc, int type,
                                          QelString* out)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpLocalMember* member = FindLocal(s, ssrc);
    const char* text = member ? QelRtcpLocalMemberGetSdesItem(member, type) : nullptr;
    return text != nullptr && QelStringAssignCStr(out, text) != nullptr;
}

bool QelRtcpSessionGetRemoteMemberCname(QelRtcpSession* s, QelRtpSourceId ssrc, QelString* out)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpRemoteMember* member = FindRemote(s, ssrc);
    return member != nullptr && QelStringAssign(out, &member->cname) != nullptr;
}

// Works on known local members only; append is handed on to the member, which applies it to its
// stored extension.
bool QelRtcpSessionSetLocalMemberProfileSpecificExt(QelRtcpSession* s, QelRtpSourceId ssrc,
                                                    const QelString* ext, bool append)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpLocalMember* member = FindLocal(s, ssrc);
    return member != nullptr && QelRtcpLocalMemberSetProfileSpecificExt(member, ext, append);
}

bool QelRtcpSessionSetLocalMemberProfileSpecificExtCStrLen(QelRtcpSession* s, QelRtpSourceId ssrc,
                                                           const char* bytes, size_t length,
                                                           bool append)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpLocalMember* member = FindLocal(s, ssrc);
    return member != nullptr &&
           QelRtcpLocalMemberSetProfileSpecificExtCStrLen(member, bytes, length, append);
}

// Ties an RTP timestamp to an NTP time for one local source, adding the source if it is new.
bool QelRtcpSessionAssociateTimestamp(QelRtcpSession* s, QelRtpSourceId ssrc, uint32_t rtpTimestamp,
                                      uint64_t ntp)
{
    QelMutexLocker lock(s->mutex);
    QelRtcpLocalMember* member = QelRtcpSessionGetOrAddLocalMember_(s, ssrc);
    if (member == nullptr)
        return false;
    QelRtcpLocalMemberAssociateTimestamp(member, rtpTimestamp, ntp);
    return true;
}

// The member is added first, so that the remembered receiver is one the table really holds.
bool QelRtcpSessionSetLocalReceiver(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    if (QelRtcpSessionGetOrAddLocalMember_(s, ssrc) == nullptr)
        return false;
    s->localReceiver = ssrc;
    s->hasLocalReceiver = true;
    return true;
}

// May change the session: if no receiver has been set, asking for it chooses one and keeps it.
// False means that there is no local member.
bool QelRtcpSessionGetLocalReceiver(QelRtcpSession* s, QelRtpSourceId* out)
{
    QelMutexLocker lock(s->mutex);
    const QelRtcpLocalMember* receiver = QelRtcpSessionGetLocalReceiver_(s);
    if (receiver == nullptr)
        return false;
    *out = receiver->ssrc;
    return true;
}

size_t QelRtcpSessionGetLocalMemberCount(QelRtcpSession* s)
{
    QelMutexLocker lock(s->mutex);
    return QelUnordered_QelRtpSourceId__QelRtcpLocalMemberSize(&s->localMembers);
}

// The order matters: the member is marked, the BYE is sent while it is still in the table, and
// only then is it removed. If the session is not running, no BYE goes out but the removal takes
// place all the same.
bool QelRtcpSessionSendByeForMember(QelRtcpSession* s, QelRtpSourceId ssrc, const char* reason)
{
    QelMutexLock(s->mutex);
    QelRtcpLocalMember* member = FindLocal(s, ssrc);
    if (member == nullptr || !QelRtcpLocalMemberSetByeState(member, reason))
    {
        QelMutexUnlock(s->mutex);
        return false;
    }
    if (s->running)
        SendBye(s);
    // Done after the BYE, whose RR uses localReceiver as its source. With the flag cleared, the
    // next request for a receiver picks one of the remaining members.
    if (s->hasLocalReceiver && s->localReceiver == ssrc)
    {
        s->hasLocalReceiver = false;
        s->localReceiver = 0;
    }
    QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEraseKey(&s->localMembers, &ssrc);
    // Called with the mutex held, after the member has left the table.
    s->localSourceRemoved(s, ssrc);
    // Without local members there is nobody to report for, so the session stops and has to be
    // started again later. That branch also releases the mutex.
    if (QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEmpty(&s->localMembers))
        QelRtcpSessionStopRtcp_(s);
    else
        QelMutexUnlock(s->mutex);
    return true;
}

// Marks all members first, so that a single compound packet can carry all the BYEs. It returns
// false if there is no local member, and unlike the function for one member it does not call
// localSourceRemoved.
bool QelRtcpSessionSendByeForAllMembers(QelRtcpSession* s, const char* reason)
{
    QelMutexLock(s->mutex);
    LocalMap* map = &s->localMembers;
    if (QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEmpty(map))
    {
        QelMutexUnlock(s->mutex);
        return false;
    }
    for (QelRtcpLocalMemberNode_* n = QelUnordered_QelRtpSourceId__QelRtcpLocalMemberBegin(map);
         n != QelUnordered_QelRtpSourceId__QelRtcpLocalMemberEnd(map); n = QelRtcpNextNode_(n))
    {
        if (!QelRtcpLocalMemberSetByeState(&n->value.second, reason))
        {
            QelMutexUnlock(s->mutex);
            return false;
        }
    }
    if (s->running)
        SendBye(s);
    // Reset after the BYE has gone out, because its RR and any prefix of a follow-on datagram are
    // built from the receiver.
    s->hasLocalReceiver = false;
    s->localReceiver = 0;
    QelUnordered_QelRtpSourceId__QelRtcpLocalMemberClear(map);
    // Also releases the mutex, so there is no unlock here.
    QelRtcpSessionStopRtcp_(s);
    return true;
}

// An unknown source counts as success, but the callback is made only for one that was really
// removed, with the mutex held.
bool QelRtcpSessionClearRemoteSource(QelRtcpSession* s, QelRtpSourceId ssrc)
{
    QelMutexLocker lock(s->mutex);
    if (FindRemote(s, ssrc) != nullptr)
    {
        ForgetRemote(s, ssrc);
        s->remoteSourceRemoved(s, ssrc);
    }
    return true;
}
