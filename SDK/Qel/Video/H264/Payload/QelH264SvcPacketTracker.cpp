/*
 * Follows one scalable H.264 RTP stream in a ring of recent sequence numbers and reports through
 * callbacks which lost packets are needed and which no longer are. A received packet fills its
 * slot and gets DQ bounds from its SEIs or a neighbour. The bounds show where temporal-level-0
 * frames start and end, which proves some losses harmless. Then the completed position moves up
 * over what is settled, and only after that are outstanding needed callbacks made. The first
 * packet, or one a whole window ahead, starts from a cleared ring.
 */
#include "QelH264SvcPacketTracker.h"

#include <cstring>

#include "QelH264PayloadLogInternal.h"

QelLogCategory g_qelH264SvcPacketTrackerLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
using Tracker = QelH264SvcPacketTracker;
using Entry = QelH264SvcPacketTrackerEntry;

// These serve both as slot states and as reasons for the not-needed callback. kPurged,
// kTentativePurged and kDestructed are never stored in an entry; kPurged is also the answer for a
// number older than the window.
constexpr int32_t kUnmentioned = QEL_H264_SVC_PACKET_TRACKER_UNMENTIONED;
constexpr int32_t kMissing = QEL_H264_SVC_PACKET_TRACKER_MISSING;
constexpr int32_t kTentativeMissing = QEL_H264_SVC_PACKET_TRACKER_TENTATIVE_MISSING;
constexpr int32_t kReceived = QEL_H264_SVC_PACKET_TRACKER_RECEIVED;
constexpr int32_t kNotNeeded = QEL_H264_SVC_PACKET_TRACKER_NOT_NEEDED;
constexpr int32_t kPurged = QEL_H264_SVC_PACKET_TRACKER_PURGED;
constexpr int32_t kTentativePurged = QEL_H264_SVC_PACKET_TRACKER_TENTATIVE_PURGED;
constexpr int32_t kDestructed = QEL_H264_SVC_PACKET_TRACKER_DESTRUCTED;

// ---- ring arithmetic ------------------------------------------------------------------------
// The window is seen through positions: 0 is the oldest slot (the one after
// lastIdx), maxEntries - 1 the newest (lastIdx). Every walk runs over a range
// of positions, so that none can wrap past either end of the window.

Entry& At(Tracker* t, uint32_t k)
{
    return t->packetEntries[k];
}

// The newest slot is enough to look at: a clear makes every slot unmentioned, and recording a
// packet makes its slot received.
bool IsEmpty(const Tracker* t)
{
    return t->packetEntries[t->lastIdx].state == kUnmentioned;
}

// How far slot k lies behind the newest one.
uint32_t Behind(const Tracker* t, uint32_t k)
{
    // maxEntries is added before the subtraction so that the unsigned value cannot wrap. With 8
    // entries and lastIdx 2, slot 5 lies (2 + 8 - 5) % 8 = 5 behind.
    return (t->lastIdx + t->maxEntries - k) % t->maxEntries;
}

int32_t Pos(const Tracker* t, uint32_t k)
{
    // In the same example slot 5 has position 8 - 1 - 5 = 2, and SlotAt turns that back into (2 +
    // 1 + 2) % 8 = 5. Positions shift when lastIdx moves, so none may be kept across such a move.
    return static_cast<int32_t>(t->maxEntries - 1 - Behind(t, k));
}

uint32_t SlotAt(const Tracker* t, int32_t pos)
{
    return (t->lastIdx + 1 + static_cast<uint32_t>(pos)) % t->maxEntries;
}

uint32_t Next(const Tracker* t, uint32_t k)
{
    return k + 1 == t->maxEntries ? 0 : k + 1;
}

// The slot of the sequence number d after the newest (-maxEntries < d < maxEntries).
uint32_t SlotOf(const Tracker* t, int32_t d)
{
    const int32_t m = static_cast<int32_t>(t->maxEntries);
    // The remainder keeps the sign of d, so m is added to keep the sum from going negative: with 8
    // entries, lastIdx 2 and d = -3 the slot is (2 - 3 + 8) % 8 = 7.
    return static_cast<uint32_t>((static_cast<int32_t>(t->lastIdx) + d % m + m) % m);
}

// Worked out from the newest packet, because the rtpSeq of a slot that was passed over is out of
// date. The cast wraps at 16 bits: 3 behind a newest number of 1 is 65534.
uint16_t SeqOf(const Tracker* t, uint32_t k)
{
    return static_cast<uint16_t>(t->packetEntries[t->lastIdx].rtpSeq - Behind(t, k));
}

// Signed distance from b to a across the 16-bit wrap: from 65535 to 2 it is 3. The sign flips at
// half the number range, so only shorter distances mean anything.
int32_t Diff(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// One number that can be compared with startDq and endDq: did 1 with qid 2 gives 18.
uint8_t DqId(const Entry& e)
{
    return static_cast<uint8_t>(e.did * 16 + e.qid);
}

// The bounds flag comes first because startDq may be left over from an earlier use of the slot.
// The S flag alone is not enough, as on any other layer than startDq it does not open the frame.
bool IsFrameStart(const Entry& e)
{
    return e.hasDqBounds && e.sFlag && DqId(e) == e.startDq;
}

bool IsFrameEnd(const Entry& e)
{
    return e.hasDqBounds && e.eFlag && DqId(e) == e.endDq;
}

// ---- callbacks --------------------------------------------------------------------------------

void CallNeeded(Tracker* t, uint32_t k)
{
    At(t, k).calledNeeded = true;
    t->neededCallback(t, SeqOf(t, k));
}

// Only a packet whose needed callback was made hears that it is not needed.
void CallNotNeeded(Tracker* t, uint32_t k, int32_t reason)
{
    Entry& e = At(t, k);
    if (!e.calledNeeded)
        return;
    // Cleared before the call, so that one needed callback is answered by at most one not-needed
    // callback even if the slot is marked again.
    e.calledNeeded = false;
    t->notNeededCallback(t, SeqOf(t, k), reason);
}

// Dropping pendingNeeded means that a loss proven harmless in the call that found it is never
// reported to the user at all.
void MarkNotNeeded(Tracker* t, uint32_t k)
{
    Entry& e = At(t, k);
    e.state = kNotNeeded;
    e.pendingNeeded = false;
    CallNotNeeded(t, k, kNotNeeded);
}

// ---- clearing and recording ----------------------------------------------------------------

void ClearEntries(Tracker* t, bool callbacks, bool destructing)
{
    if (t->hasSsei)
    {
        QelH264SvcScalabilityInfoSeiDestruct(&t->ssei);
        t->hasSsei = false;
    }
    t->sseiValid = false;
    for (uint32_t k = 0; k < t->maxEntries; ++k)
    {
        Entry& e = At(t, k);
        if (callbacks && (e.state == kMissing || e.state == kTentativeMissing))
            CallNotNeeded(t, k,
                          destructing           ? kDestructed
                          : e.state == kMissing ? kPurged
                                                : kTentativePurged);
        if (e.hasLnpSei)
            QelH264SvcScalabilityInfoLyrsNotPresentSeiDestruct(&e.lnpSei);
        e.hasLnpSei = false;
        e.hasDqBounds = false;
        e.pendingNeeded = false;
        e.calledNeeded = false;
        e.state = kUnmentioned;
    }
    t->hasCompleted = false;
    t->lastCompletedIdx = 0;
    // Reset only after the loop, because the callbacks made there work out their sequence numbers
    // from lastIdx.
    t->lastIdx = 0;
}

bool AddEntry(Tracker* t, uint32_t k, uint16_t seq, const QelH264SvcPacsiHeader& pacsi,
              const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp)
{
    Entry& e = At(t, k);
    if (e.hasLnpSei)
        QelH264SvcScalabilityInfoLyrsNotPresentSeiDestruct(&e.lnpSei);
    // Cleared between releasing the old SEI and copying the new one, so that after a failed copy
    // nobody destructs the old one again.
    e.hasLnpSei = false;
    if (lnp != nullptr)
    {
        if (QelH264SvcScalabilityInfoLyrsNotPresentSeiConstructCopy(&e.lnpSei, lnp) == nullptr)
        {
            QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog, "Error constructing copy of LNP sei");
            return false;
        }
        e.hasLnpSei = true;
    }
    e.state = kReceived;
    e.pendingNeeded = false;
    e.calledNeeded = false;
    e.hasDqBounds = false;
    e.rtpSeq = seq;
    e.tl0PicIdx = pacsi.tl0PicIdx;
    e.idrPicId = pacsi.idrPicId;
    e.sFlag = pacsi.s != 0;
    e.eFlag = pacsi.e != 0;
    e.tid = pacsi.svcHeader.tid;
    e.did = pacsi.svcHeader.did;
    e.qid = pacsi.svcHeader.qid;
    e.idrFlag = pacsi.svcHeader.i != 0;
    return true;
}

// ---- DQ bounds
// ------------------------------------------------------------------------------------

bool CalcDqBounds(Tracker* t, uint32_t k)
{
    if (!t->hasSsei)
        return false;
    Entry& e = At(t, k);
    // Built anew for each call from the stored scalability SEI, combined with the LNP SEI of this
    // packet if it has one. Two packets can therefore get different bounds from the same stored
    // SEI.
    QelH264SvcDqTable table;
    if (QelH264SvcDqTableConstruct(&table) == nullptr ||
        QelH264SvcDqTableCreate(&table, &t->ssei, e.hasLnpSei ? &e.lnpSei : nullptr) == nullptr)
    {
        QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog, "Error constructing DQ table");
        return false;
    }
    const int32_t n = static_cast<int32_t>(QelH264SvcDqTableGetNumSLyrs(&table, 0));
    if (n == 0)
    {
        QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog, "Zero TL0 layers");
        return false;
    }
    // The first and the last entry of temporal level 0 become the frame bounds. With a single
    // layer n is 1 and both are the same.
    const int32_t start = QelH264SvcDqTableGetDQId(&table, 0, 0);
    const int32_t end = QelH264SvcDqTableGetDQId(&table, 0, n - 1);
    if (start < 0 || start >= 255 || end < 0 || end >= 255)
    {
        QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog,
                      "Error getting start/end TL0 dq (start = %d, end = %d)",
                      static_cast<int>(static_cast<int8_t>(start)),
                      static_cast<int>(static_cast<int8_t>(end)));
        return false;
    }
    e.startDq = static_cast<uint8_t>(start);
    e.endDq = static_cast<uint8_t>(end);
    e.hasDqBounds = true;
    return true;
}

// Keeps the newest SEI: with one stored from packet 100, that of 98 is dropped and that of 103
// replaces it. Once the source packet has left the window sseiValid is false, and the next SEI is
// taken whatever its number. One on a packet without the IDR flag fails the whole received call.
bool InsertSsei(Tracker* t, uint32_t k, const QelH264SvcScalabilityInfoSei* ssei)
{
    const uint16_t seq = SeqOf(t, k);
    if (!At(t, k).idrFlag)
    {
        QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog, "Received packet %d has SSEI but is not Intra",
                      static_cast<int>(seq));
        return false;
    }
    if (t->hasSsei)
    {
        // The stored one came from this packet or a newer one in the window.
        if (t->sseiValid && Diff(seq, t->sseiSeq) <= 0)
            return true;
        if (QelH264SvcScalabilityInfoSeiAssign(&t->ssei, ssei) == nullptr)
        {
            QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog, "Error assigning copy of ssei");
            return false;
        }
    }
    else
    {
        if (QelH264SvcScalabilityInfoSeiConstructCopy(&t->ssei, ssei) == nullptr)
        {
            QEL_LOG_ERROR(g_qelH264SvcPacketTrackerLog, "Error constructing copy of ssei");
            return false;
        }
    }
    t->hasSsei = true;
    t->sseiValid = true;
    t->sseiSeq = seq;
    return CalcDqBounds(t, k);
}

// The nearest received packet before k, no further back than lastCompletedIdx, decides alone. If
// it has no bounds or its period does not fit, k stays without bounds.
void CopyDqBounds(Tracker* t, uint32_t k)
{
    if (k == t->lastCompletedIdx)
        return;
    const int32_t low = Pos(t, t->lastCompletedIdx);
    for (int32_t pos = Pos(t, k) - 1; pos >= low; --pos)
    {
        const Entry& p = At(t, SlotAt(t, pos));
        if (p.state != kReceived)
            continue;
        Entry& e = At(t, k);
        // tl0PicIdx is an 8-bit counter, hence the cast in the comparison below: 0 follows 255.
        const bool samePeriod = p.tl0PicIdx == e.tl0PicIdx;
        // e opens the next temporal-level-0 access unit.
        const bool nextPeriod = e.tl0PicIdx == static_cast<uint8_t>(p.tl0PicIdx + 1) &&
                                e.tid == 0 && e.sFlag && DqId(e) == p.startDq;
        if (p.hasDqBounds && p.idrPicId == e.idrPicId && (samePeriod || nextPeriod))
        {
            e.startDq = p.startDq;
            e.endDq = p.endDq;
            e.hasDqBounds = true;
        }
        return;
    }
}

// ---- not-needed ranges --------------------------------------------------------------------------

// Between two received packets a (older) and b of one IDR period no
// temporal-level-0 data can have been sent when a is above level 0 or ends
// its level-0 frame, and b is above level 0 in the same period or starts
// the next level-0 frame: a packet lost there belongs to a higher layer.
void SetRangeNotNeededIfValid(Tracker* t, uint32_t a, uint32_t b)
{
    const int32_t posA = Pos(t, a);
    const int32_t posB = Pos(t, b);
    if (posB - posA <= 1)
        return;
    const Entry& ea = At(t, a);
    const Entry& eb = At(t, b);
    if (ea.idrPicId != eb.idrPicId)
        return;
    // A level-0 packet that does not end its frame may have been followed by more of that frame,
    // so a loss after it could matter.
    if (ea.tid == 0 && !IsFrameEnd(ea))
        return;
    // An equal tl0PicIdx means that no new level-0 frame began between the two. A step of one is
    // fine only if b itself opens that frame.
    const bool sameHigher = eb.tid != 0 && eb.tl0PicIdx == ea.tl0PicIdx;
    const bool nextStart =
        IsFrameStart(eb) && eb.tid == 0 && eb.tl0PicIdx == static_cast<uint8_t>(ea.tl0PicIdx + 1);
    if (!sameHigher && !nextStart)
        return;
    // With a at 10 and b at 13, packets 11 and 12 are marked. A slot marked earlier may be marked
    // again without a second callback, as its calledNeeded is already clear.
    for (int32_t pos = posA + 1; pos < posB; ++pos)
    {
        const uint32_t j = SlotAt(t, pos);
        if (At(t, j).state != kReceived)
            MarkNotNeeded(t, j);
    }
}

void SetNotNeededBackward(Tracker* t, uint32_t k)
{
    // The completed packet can itself be the older end of a range, so low includes it.
    const int32_t low = t->hasCompleted ? Pos(t, t->lastCompletedIdx) : 0;
    for (int32_t pos = Pos(t, k) - 1; pos >= low; --pos)
    {
        const uint32_t a = SlotAt(t, pos);
        // Only the nearest received packet is tried, since losses before it lie between a
        // different pair.
        if (At(t, a).state == kReceived)
        {
            SetRangeNotNeededIfValid(t, a, k);
            return;
        }
    }
}

// Here k is the older end, and the nearest received packet after it the newer one. Both directions
// are needed because a late packet can settle losses on either side.
void SetNotNeededForward(Tracker* t, uint32_t k)
{
    const int32_t newest = static_cast<int32_t>(t->maxEntries) - 1;
    for (int32_t pos = Pos(t, k) + 1; pos <= newest; ++pos)
    {
        const uint32_t b = SlotAt(t, pos);
        if (At(t, b).state == kReceived)
        {
            SetRangeNotNeededIfValid(t, k, b);
            return;
        }
    }
}

// Everything lost before an intra start is of no use any more.
void MarkNotNeededPreIFramePackets(Tracker* t, uint32_t k)
{
    // The completed position is excluded from the walk; without one, -1 lets it run down to
    // position 0.
    const int32_t bound = t->hasCompleted ? Pos(t, t->lastCompletedIdx) : -1;
    for (int32_t pos = Pos(t, k) - 1; pos > bound; --pos)
    {
        const uint32_t j = SlotAt(t, pos);
        const int32_t state = At(t, j).state;
        if (state == kMissing || state == kTentativeMissing)
            MarkNotNeeded(t, j);
    }
}

// ---- forward propagation of DQ bounds
// ------------------------------------------------------------

struct Carry
{
    // The period last passed by the forward walk, and the DQ bounds that hold in it.
    uint16_t idrPicId;
    uint8_t tl0PicIdx;
    uint8_t startDq;
    uint8_t endDq;
};

// Hands the bounds of k on to newer received packets until one already has its own or the stream
// stops adding up. False means a contradiction with no loss since k, or bounds that could not be
// calculated from a packet's SEIs; the received call then fails as well.
bool SetDqBoundsForward(Tracker* t, uint32_t k)
{
    const Entry& ek = At(t, k);
    Carry c{ek.idrPicId, ek.tl0PicIdx, ek.startDq, ek.endDq};
    bool gap = false;
    const int32_t newest = static_cast<int32_t>(t->maxEntries) - 1;
    for (int32_t pos = Pos(t, k) + 1; pos <= newest; ++pos)
    {
        const uint32_t j = SlotAt(t, pos);
        Entry& e = At(t, j);
        if (e.state == kMissing || e.state == kTentativeMissing)
        {
            // Stays set for the rest of the walk, so one loss after k excuses every later
            // contradiction. Not-needed slots do not count as a gap.
            gap = true;
            continue;
        }
        if (e.state != kReceived)
            continue;
        const int seq = SeqOf(t, j);
        bool newPicture = false;
        char inconsistency = 0;
        // With idrPicId 3 and tl0PicIdx 7 carried, a packet with 3 and 8 at temporal level 0 opens
        // a new picture, and one with 3 and 9 is case B. A different idrPicId without the IDR flag
        // is case C.
        if (e.idrPicId == c.idrPicId)
        {
            if (e.tl0PicIdx == c.tl0PicIdx)
                ;
            else if (e.tl0PicIdx == static_cast<uint8_t>(c.tl0PicIdx + 1))
            {
                newPicture = true;
                if (e.tid != 0)
                    inconsistency = 'A';
            }
            else
                inconsistency = 'B';
        }
        else
        {
            newPicture = true;
            if (!e.idrFlag)
                inconsistency = 'C';
        }
        // A new picture may inherit the carried bounds only if its first packet starts layer
        // startDq. A packet with an LNP SEI is exempt, as its bounds are calculated below.
        if (inconsistency == 0 && newPicture && !e.hasDqBounds && !e.hasLnpSei)
        {
            if (!e.sFlag)
                inconsistency = 'D';
            else if (DqId(e) != c.startDq)
                inconsistency = 'E';
        }
        if (inconsistency != 0)
        {
            // After a loss the stream may well have changed in between.
            if (gap)
                return true;
            switch (inconsistency)
            {
            case 'A':
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Packet %d has tl0 %d incremented from previous tl0 %d, but is t "
                              "layer %d with no missing packets.",
                              seq, e.tl0PicIdx, c.tl0PicIdx, e.tid);
                break;
            case 'B':
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Packet %d has tl0 %d when previous tl0 was %d with no missing "
                              "packets.",
                              seq, e.tl0PicIdx, c.tl0PicIdx);
                break;
            case 'C':
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Non-Intra packet %d has idr pic id %d when previous idr pic id was "
                              "%d with no missing packets.",
                              seq, e.idrPicId, c.idrPicId);
                break;
            case 'D':
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Packet %d is first with tl0 %d / idr %d, but is not start with no "
                              "missing packets",
                              seq, e.tl0PicIdx, e.idrPicId);
                break;
            default:
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Packet %d is first with tl0 %d / idr %d, but its d/q layers %d/%d "
                              "do not match startDq 0x%02x with no missing packets",
                              seq, e.tl0PicIdx, e.idrPicId, e.did, e.qid, c.startDq);
                break;
            }
            return false;
        }
        // The walk ends here so that bounds carried from an older packet do not overwrite these.
        if (e.hasDqBounds)
            return true;
        if (e.hasLnpSei)
        {
            if (!CalcDqBounds(t, j))
                return false;
            c.startDq = e.startDq;
            c.endDq = e.endDq;
        }
        else
        {
            // A packet of the carried period, or the first of the next one,
            // takes the carried bounds.
            e.startDq = c.startDq;
            e.endDq = c.endDq;
            e.hasDqBounds = true;
            // With bounds set, a level-0 packet may turn out to start or end its frame, which can
            // settle the losses next to it.
            if (e.tid == 0)
            {
                if (IsFrameStart(e))
                    SetNotNeededBackward(t, j);
                if (IsFrameEnd(e))
                    SetNotNeededForward(t, j);
            }
        }
        // The next packet is compared with this one and not with k, so the bounds can travel over
        // several pictures.
        c.idrPicId = e.idrPicId;
        c.tl0PicIdx = e.tl0PicIdx;
    }
    return true;
}

// ---- the completed position and the needed callbacks -------------------------------------------

bool UpdateLastCompleted(Tracker* t, uint32_t k)
{
    // Moves up to the last received packet before the first loss: with 10 completed, 11 not
    // needed, 12 received with bounds and 13 missing, the result is 12. Not-needed slots are
    // stepped over but never become the completed position.
    if (t->hasCompleted)
    {
        const int32_t newest = static_cast<int32_t>(t->maxEntries) - 1;
        for (int32_t pos = Pos(t, t->lastCompletedIdx) + 1; pos <= newest; ++pos)
        {
            const uint32_t j = SlotAt(t, pos);
            const Entry& e = At(t, j);
            if (e.state == kReceived && e.hasDqBounds)
                t->lastCompletedIdx = j;
            else if (e.state == kNotNeeded)
                continue;
            else if (e.state == kMissing)
                return true;
            else if (e.state == kReceived)
            {
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Received packet %d with no earlier missing packets does not have "
                              "bounding DQ info",
                              static_cast<int>(SeqOf(t, j)));
                return false;
            }
            else
            {
                // Every slot after the completed position has been passed by
                // the newest packet, so none can be unmentioned or
                // tentative. Should one be, the stream gets the benefit of
                // the doubt of an intra request rather than a stop.
                QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                              "Packet %d after the completed position is in state %d",
                              static_cast<int>(SeqOf(t, j)), static_cast<int>(e.state));
                return false;
            }
        }
        return true;
    }
    // Without a completed position it marks the earliest received packet.
    // A packet further back than that one takes its place; a packet cannot
    // lie behind the newest one when the two are the same.
    if (Behind(t, k) > Behind(t, t->lastCompletedIdx))
        t->lastCompletedIdx = k;
    // Without a completed position the stream still waits for an intra start from before this
    // point. That can only arrive in a slot still missing, so the result turns false when none is
    // left.
    if (t->lastCompletedIdx != t->lastIdx)
    {
        for (int32_t pos = Pos(t, t->lastCompletedIdx); pos >= 0; --pos)
        {
            const int32_t state = At(t, SlotAt(t, pos)).state;
            if (state == kMissing || state == kTentativeMissing)
                return true;
        }
    }
    QEL_LOG_DEBUG(g_qelH264SvcPacketTrackerLog,
                  "No space for missing or tentative-missing packet found before earliest "
                  "received packet %d when no completed packets",
                  static_cast<int>(SeqOf(t, t->lastCompletedIdx)));
    return false;
}

void MakeNeededCallbacks(Tracker* t)
{
    // Called after the not-needed marking, which has cleared pendingNeeded on harmless losses. The
    // newest slot is left out because it holds a received packet.
    const int32_t newest = static_cast<int32_t>(t->maxEntries) - 1;
    for (int32_t pos = Pos(t, t->lastCompletedIdx); pos < newest; ++pos)
    {
        const uint32_t j = SlotAt(t, pos);
        Entry& e = At(t, j);
        if (e.pendingNeeded)
        {
            e.pendingNeeded = false;
            CallNeeded(t, j);
        }
    }
}

// ---- receiving
// ----------------------------------------------------------------------------------------

bool AddFirstPacket(Tracker* t, uint16_t seq, const QelH264SvcPacsiHeader& pacsi,
                    const QelH264SvcScalabilityInfoSei* ssei,
                    const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp)
{
    const uint32_t k = t->lastIdx;
    if (!AddEntry(t, k, seq, pacsi, lnp))
        return false;
    if (ssei != nullptr && !InsertSsei(t, k, ssei))
        return false;
    // AddEntry cleared the bounds, so a frame start is recognised only if a scalability SEI came
    // with this very packet. An intra packet without one is treated as the middle of a stream.
    if (pacsi.svcHeader.i != 0 && IsFrameStart(At(t, k)))
    {
        t->hasCompleted = true;
        t->lastCompletedIdx = k;
        MarkNotNeededPreIFramePackets(t, k);
        return true;
    }
    // The stream began in the middle: every earlier number in the window may
    // be needed to complete the picture. (A first packet always finds the
    // tracker cleared, with the completed position on its own slot.)
    for (int32_t pos = Pos(t, k) - 1; pos >= 0; --pos)
    {
        // These callbacks are made at once, not through pendingNeeded. With 8 entries and a first
        // packet 100 they go out for 99 down to 93.
        const uint32_t j = SlotAt(t, pos);
        At(t, j).state = kTentativeMissing;
        CallNeeded(t, j);
    }
    return true;
}

// The newest packet moved on to slot k: the slots it passed are reused.
void UpdateLastEntry(Tracker* t, uint32_t k, int32_t d)
{
    // No slot has this index, so the comparison in the loop never matches when the SEI's packet is
    // not in the window.
    uint32_t sseiSlot = t->maxEntries; // none
    if (t->hasSsei && t->sseiValid)
    {
        const int32_t ds = Diff(t->sseiSeq, SeqOf(t, t->lastIdx));
        if (ds <= 0 && -ds < static_cast<int32_t>(t->maxEntries))
            sseiSlot = SlotOf(t, ds);
    }
    // lastIdx still names the old newest packet, so the callbacks carry the numbers the slots are
    // about to lose. With 8 entries, newest 100 and d = 3, the slots of 95, 94 and 93 are given up
    // in that order and then stand for 103, 102 and 101.
    for (int32_t step = d; step >= 1; --step)
    {
        const uint32_t g = SlotOf(t, step);
        Entry& e = At(t, g);
        if (t->hasCompleted && g == t->lastCompletedIdx)
        {
            // The completed position leaves the window.
            t->hasCompleted = false;
            // The slot after the new newest one is the oldest, so walks starting from
            // lastCompletedIdx now cover the whole window.
            t->lastCompletedIdx = Next(t, k);
        }
        if (e.state == kTentativeMissing)
            CallNotNeeded(t, g, kTentativePurged);
        else if (e.state == kMissing)
            CallNotNeeded(t, g, kPurged);
        // Only the number of the SEI's packet stops being comparable; the SEI itself stays in use
        // for calculating bounds.
        if (g == sseiSlot)
            t->sseiValid = false;
        e.calledNeeded = false;
        e.hasDqBounds = false;
        if (g != k)
        {
            e.state = kMissing;
            // Only noted here. The callback waits until the new packet has had its chance to prove
            // the loss harmless.
            e.pendingNeeded = true;
        }
    }
    t->lastIdx = k;
}
} // namespace

bool QelH264SvcPacketTrackerInit()
{
    g_qelH264SvcPacketTrackerLog = QelLogRegisterCategory(
        "QelH264SvcPacketTracker",
        "State of received and non-received packets in an H.264 SVC RTP stream");
    return g_qelH264SvcPacketTrackerLog != QEL_LOG_CATEGORY_INVALID;
}

void QelH264SvcPacketTrackerUninit() {}

QelH264SvcPacketTracker*
QelH264SvcPacketTrackerConstruct(QelH264SvcPacketTracker* tracker, uint32_t maxEntries,
                                 QelH264SvcPacketTrackerNeededCallback neededCallback,
                                 QelH264SvcPacketTrackerNotNeededCallback notNeededCallback,
                                 void* userData, QelAllocator* allocator)
{
    // A window of no entries has no slot for the newest packet.
    if (maxEntries == 0 || maxEntries > QEL_H264_SVC_PACKET_TRACKER_MAX_ENTRIES)
        return nullptr;
    const QelSizeT bytes = sizeof(Entry) * maxEntries;
    auto* entries = static_cast<Entry*>(QelAllocatorAllocate(allocator, bytes));
    if (entries == nullptr)
        return nullptr;
    // Zeroed before ClearEntries runs, because that reads hasSsei and hasLnpSei to decide what to
    // destruct.
    std::memset(entries, 0, bytes);
    std::memset(tracker, 0, sizeof *tracker);
    tracker->packetEntries = entries;
    tracker->maxEntries = maxEntries;
    tracker->neededCallback = neededCallback;
    tracker->notNeededCallback = notNeededCallback;
    tracker->userData = userData;
    tracker->allocator = allocator;
    ClearEntries(tracker, false, false);
    return tracker;
}

// Losses the user was told are needed are reported as kDestructed before the entries are freed, so
// the callback and its user data must still be valid. To be called once for each successful
// construct.
void QelH264SvcPacketTrackerDestruct(QelH264SvcPacketTracker* tracker)
{
    ClearEntries(tracker, true, true);
    QelAllocatorDeallocate(tracker->allocator, tracker->packetEntries,
                           sizeof(QelH264SvcPacketTrackerEntry) * tracker->maxEntries);
    tracker->packetEntries = nullptr;
}

// The order is fixed: record the packet, find its bounds, judge the losses around it, move the
// completed position, make the needed callbacks. An early false skips those callbacks, but
// pendingNeeded stays set, so a later call can still make them.
bool QelH264SvcPacketTrackerPacketReceived(QelH264SvcPacketTracker* t, uint16_t seq,
                                           const QelH264SvcPacsi* pacsi,
                                           const QelH264SvcScalabilityInfoSei* ssei,
                                           const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp,
                                           bool* ignore)
{
    *ignore = false;
    const QelH264SvcPacsiHeader& header = pacsi->pacsiHeader;
    if (IsEmpty(t))
        return AddFirstPacket(t, seq, header, ssei, lnp);
    const int32_t m = static_cast<int32_t>(t->maxEntries);
    // With 8 entries and newest 100, packets 93 to 99 fall inside the window and 92 is ignored as
    // too old. 101 to 107 move the window on, and 108 starts it afresh.
    const int32_t d = Diff(seq, SeqOf(t, t->lastIdx));
    if (d < 0 && -d >= m)
    {
        *ignore = true;
        return true;
    }
    if (d >= m)
    {
        // A jump of a whole window: start again from this packet.
        ClearEntries(t, true, false);
        return AddFirstPacket(t, seq, header, ssei, lnp);
    }
    const uint32_t k = SlotOf(t, d);
    Entry& e = At(t, k);
    if (d < 0 && e.state == kNotNeeded)
    {
        // Its not-needed callback was made when it was proven unnecessary.
        if (!AddEntry(t, k, seq, header, lnp))
            return false;
        CopyDqBounds(t, k);
        return true;
    }
    // The number is compared as well, since a slot about to be reused can hold a packet from one
    // window earlier: with 8 entries and newest 100, packet 103 lands on the slot of 95.
    if (e.state == kReceived && e.rtpSeq == seq)
    {
        *ignore = true;
        return true;
    }
    // Has to come before AddEntry, which clears calledNeeded and would silence this callback.
    if (d < 0)
        CallNotNeeded(t, k, kReceived);
    if (d > 0)
        UpdateLastEntry(t, k, d);
    if (!AddEntry(t, k, seq, header, lnp))
        return false;

    bool ok = true;
    // The packet's own SEIs come before a neighbour's bounds. An LNP SEI is of no use without a
    // stored scalability SEI, so in that case copying is tried.
    if (ssei != nullptr)
        ok = InsertSsei(t, k, ssei);
    else if (lnp != nullptr && t->hasSsei)
        ok = CalcDqBounds(t, k);
    else
        CopyDqBounds(t, k);
    if (!ok)
        return false;
    // A late packet can bring the bounds that newer packets, already received, were waiting for.
    if (e.tid == 0 && e.hasDqBounds && !SetDqBoundsForward(t, k))
        return false;

    // Only an intra start beyond the completed position counts; a late one from before it must not
    // move the position back.
    if (e.idrFlag && IsFrameStart(e) &&
        (!t->hasCompleted || Pos(t, k) > Pos(t, t->lastCompletedIdx)))
    {
        MarkNotNeededPreIFramePackets(t, k);
        if (!t->hasCompleted && k != t->lastIdx)
        {
            // They follow the intra picture and are wanted; their needed
            // callback was made when they became tentative.
            for (int32_t pos = Pos(t, k) + 1; pos < m - 1; ++pos)
            {
                Entry& later = At(t, SlotAt(t, pos));
                if (later.state == kTentativeMissing)
                    later.state = kMissing;
            }
        }
        t->hasCompleted = true;
        t->lastCompletedIdx = k;
    }
    SetNotNeededBackward(t, k);
    SetNotNeededForward(t, k);
    // Runs before the callbacks, which start from the position it sets. They are made even when
    // its result is false.
    const bool result = UpdateLastCompleted(t, k);
    MakeNeededCallbacks(t);
    return result;
}

int32_t QelH264SvcPacketTrackerGetPacketState(const QelH264SvcPacketTracker* t, uint16_t seq)
{
    // With 8 entries and newest 100, number 101 is unmentioned, 92 is purged, and 93 to 100 report
    // the state of their slots.
    if (IsEmpty(t))
        return kUnmentioned;
    const int32_t d = Diff(seq, SeqOf(t, t->lastIdx));
    if (d > 0)
        return kUnmentioned;
    if (-d >= static_cast<int32_t>(t->maxEntries))
        return kPurged;
    return t->packetEntries[SlotOf(t, d)].state;
}

void* QelH264SvcPacketTrackerGetUserData(const QelH264SvcPacketTracker* tracker)
{
    return tracker->userData;
}
