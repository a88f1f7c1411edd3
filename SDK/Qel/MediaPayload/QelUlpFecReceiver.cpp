/*
 * Rebuilds lost media packets of one stream from ULP FEC packets. A sliding window of entries, one
 * slot per sequence number modulo the window size, holds received media packets and, for missing
 * ones, shared pointers to the FEC packets that wait for them. Each media packet that arrives is
 * subtracted from its waiting FEC packets; one that comes down to a single sequence number yields
 * that packet. The rebuilt packet goes to the callback and then back in as if received, so one
 * arrival can set off a chain of recoveries. Media has to arrive first, since it anchors the
 * window.
 */
#include "QelUlpFecReceiver.h"

#include "QelMediaPayloadLogInternal.h"
#include "QelUlpFecRtpInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelUlpFecReceiverEntry)

namespace
{

typedef QelList_QelSharedPtr_QelUlpFecPacket FecList;

inline unsigned long Ssrc(const QelUlpFecReceiver* r)
{
    return static_cast<unsigned long>(r->mediaSsrc);
}

inline QelSizeT WindowSize(const QelUlpFecReceiver* r)
{
    return QelVector_QelUlpFecReceiverEntrySize(&r->map);
}

inline QelUlpFecReceiverEntry* Slot(QelUlpFecReceiver* r, uint16_t seq)
{
    // Needs a window that is not empty, because of the modulo. If the size does not divide 65536,
    // numbers on both sides of the wrap can meet in a slot: with size 48 both 65535 and 15 map to
    // slot 15. The entry's sequenceNumber tells them apart.
    return QelVector_QelUlpFecReceiverEntryAt(&r->map, seq % WindowSize(r));
}

// a comes after b in 16-bit serial arithmetic.
inline bool IsNewer(uint16_t a, uint16_t b)
{
    // For a = 2 and b = 65534, d is 4, so a is newer across the wrap. Equal numbers and a distance
    // of exactly 0x8000 count as not newer.
    const uint16_t d = uint16_t(a - b);
    return d != 0 && d < 0x8000;
}

inline uint16_t Earliest(const QelUlpFecReceiver* r)
{
    // With latest 10 and size 48 this wraps to 65499.
    return uint16_t(r->latestSeqSeen - (WindowSize(r) - 1));
}

// Neither newer than the latest sequence number nor within the window.
inline bool IsOlderThanWindow(const QelUlpFecReceiver* r, uint16_t seq)
{
    // With latest 100 and size 48, 53 is 47 behind and still inside, while 52 is 48 behind and
    // outside.
    return !IsNewer(seq, r->latestSeqSeen) && uint16_t(r->latestSeqSeen - seq) >= WindowSize(r);
}

// Drops the stored packet of an entry; its waiting FEC packets stay.
void DropStoredPacket(QelUlpFecReceiverEntry* e)
{
    // Read before the header is destructed, since both rebuilds below need it.
    QelAllocator* allocator = e->header.allocator;
    QelDataBufferDestruct(&e->payload);
    QelDataBufferConstruct(&e->payload, 0, allocator);
    QelRtpHeaderDestruct(&e->header);
    QelRtpHeaderConstruct(&e->header, allocator);
    e->receivedMedia = 0;
}

void ResetEntry(QelUlpFecReceiverEntry* e)
{
    // Drops only this entry's references; a FEC packet that waits in other entries lives on there.
    // The entry keeps its sequenceNumber, so EntryOf may still find it, but empty.
    QelList_QelSharedPtr_QelUlpFecPacketClear(&e->fecPackets);
    // Without a stored packet header and payload are already empty.
    if (e->receivedMedia)
        DropStoredPacket(e);
}

// The slot of seq when it holds content of seq, else NULL. Never changes
// the window.
QelUlpFecReceiverEntry* EntryOf(QelUlpFecReceiver* r, uint16_t seq)
{
    QelUlpFecReceiverEntry* e = Slot(r, seq);
    return e->sequenceNumber == seq ? e : NULL;
}

bool HoldsPacket(QelUlpFecReceiver* r, uint16_t seq)
{
    const QelUlpFecReceiverEntry* e = EntryOf(r, seq);
    return e != NULL && e->receivedMedia;
}

// Finds the entry of seq, moving the window when seq is newer than any seen
// (and re-anchoring it on seq when seq is older than the window). A slot
// that holds content of another sequence number is reset and given to seq,
// so that a lookup never takes another number's packet or FEC packets for
// those of seq. NULL when the window is empty.
QelUlpFecReceiverEntry* GetEntryForSeq(QelUlpFecReceiver* r, uint16_t seq)
{
    const QelSizeT n = WindowSize(r);
    if (n == 0)
        return NULL;
    // The first number anchors the window, whatever its value.
    if (!r->sawSomething)
    {
        r->latestSeqSeen = seq;
    }
    else if (IsNewer(seq, r->latestSeqSeen))
    {
        // With size 48 and latest 100, number 103 gives a jump of 3 and clears the slots of 101 to
        // 103, which belonged to 53 to 55. Number 200 gives 100, past the whole window, so every
        // slot is cleared.
        const uint16_t jump = uint16_t(seq - r->latestSeqSeen);
        if (jump >= n)
        {
            for (QelSizeT i = 0; i < n; ++i)
                ResetEntry(QelVector_QelUlpFecReceiverEntryAt(&r->map, i));
        }
        else
        {
            for (uint16_t k = 1; k <= jump; ++k)
                ResetEntry(Slot(r, uint16_t(r->latestSeqSeen + k)));
        }
        // Set after the loop, which counts from the former latest number.
        r->latestSeqSeen = seq;
    }
    else if (IsOlderThanWindow(r, seq))
    {
        // Nothing is cleared on this move back; slots with other content are reset one by one when
        // the check below or a later move reaches them.
        r->latestSeqSeen = seq;
    }
    r->sawSomething = 1;
    QelUlpFecReceiverEntry* e = Slot(r, seq);
    if (e->sequenceNumber != seq)
    {
        ResetEntry(e);
        e->sequenceNumber = seq;
    }
    return e;
}

// Matches by address, so a FEC packet that was never put into a list is simply not found. Erase
// returns the next position, hence the loop has no increment of its own.
void RemoveFecPacket(FecList* list, const QelUlpFecPacket* fec)
{
    for (auto it = QelList_QelSharedPtr_QelUlpFecPacketBegin(list);
         it != QelList_QelSharedPtr_QelUlpFecPacketEnd(list);)
    {
        if (QelSharedPtr_QelUlpFecPacketGet(
                QelList_QelSharedPtr_QelUlpFecPacketIteratorContentOf(&it)) == fec)
            it = QelList_QelSharedPtr_QelUlpFecPacketErase(list, it);
        else
            QelList_QelSharedPtr_QelUlpFecPacketIteratorIncrement(&it);
    }
}

// Calls f in order of offset from snBase, wrapping at 16 bits: base 65534 with offset 3 gives 1.
// The mask is read again at each offset, so the walk sees changes that f makes to the FEC packet.
template <class F> void ForEachProtectedSeq(const QelUlpFecPacket* fec, F f)
{
    for (unsigned o = 0; o < QEL_ULP_FEC_PACKET_BITS_IN_LONG_MASK_; ++o)
        if ((fec->snMask & QelUlpFecPacketFecMaskBit_(o)) != 0)
            f(uint16_t(fec->snBase + o));
}

// A waiting FEC packet that can never complete (it protects a packet that
// cannot take part in FEC) leaves every entry.
void DropWaitingFecPacket(QelUlpFecReceiver* r, const QelUlpFecPacket* fec)
{
    // Looks entries up with EntryOf, so this clean-up neither moves the window nor claims a slot.
    ForEachProtectedSeq(fec,
                        [&](uint16_t seq)
                        {
                            if (QelUlpFecReceiverEntry* e = EntryOf(r, seq))
                                RemoveFecPacket(&e->fecPackets, fec);
                        });
}

// Rebuilds the one packet that fec still protects, reports it and stores it. The caller has to
// keep fec alive for the whole call, since the lists may drop their references to it here.
void ProcessRecoveredPacket(QelUlpFecReceiver* r, const QelUlpFecPacket* fec)
{
    QEL_ASSERT(QelUlpFecPacketContainsOneSeq(fec));
    const uint16_t seq = QelUlpFecPacketGetFirstProtectedSeq(fec);
    // Two FEC packets that both come down to one packet while it is being
    // stored (a FEC packet the network duplicated, say) would report it a
    // second time: a packet that is here is never rebuilt.
    if (HoldsPacket(r, seq))
        return;
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, r->allocator);
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, r->allocator);
    if (!QelUlpFecPacketGetRecoveredMediaPacket(fec, r->mediaSsrc, &header, &payload))
    {
        QEL_LOG_WARNING(g_qelFecLog,
                        "Error recovering RTP packet %u from FEC packet in media receiver %p "
                        "(mediaSsrc %lu)",
                        unsigned(seq), static_cast<void*>(r), Ssrc(r));
    }
    else
    {
        QEL_LOG_INFO(g_qelFecLog,
                     "Recovered packet %u from FEC packet in ULP FEC receiver %p (media ssrc %lu).",
                     unsigned(seq), static_cast<void*>(r), Ssrc(r));
        // Taken off before the packet is fed back; otherwise MediaPacketReceived would find this
        // FEC packet waiting and subtract its last media packet from it. A FEC packet straight
        // from FecPacketReceived is in no list yet.
        if (QelUlpFecReceiverEntry* e = EntryOf(r, seq))
            RemoveFecPacket(&e->fecPackets, fec);
        ++r->numPacketsRecovered;
        // The callback runs before the packet is stored, so packets of a chain are reported in the
        // order they are rebuilt: first this one, then those it makes possible.
        if (r->callback != NULL)
            r->callback(r, r->userData, &header, &payload);
        // Enters the same path as a packet from the network, which may come back to this function
        // for another sequence number.
        QelUlpFecReceiverMediaPacketReceived(r, &header, &payload);
    }
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
}

// The window of a new size, built apart so that a failure leaves the old one.
bool BuildWindow(QelUlpFecReceiver* r, QelSizeT size, QelVector_QelUlpFecReceiverEntry* out)
{
    // A prototype that the vector copies into each slot; it is destructed whether or not the build
    // worked. On failure callers treat out as not constructed.
    QelUlpFecReceiverEntry empty;
    QelUlpFecReceiverEntryConstructDefault(&empty, r->allocator);
    const bool built =
        QelVector_QelUlpFecReceiverEntryConstructN(out, size, &empty, r->allocator) != NULL;
    QelUlpFecReceiverEntryDestruct(&empty);
    return built;
}

} // namespace

// ---------------------------------------------------------------- entries

QelUlpFecReceiverEntry* QelUlpFecReceiverEntryConstructDefault(QelUlpFecReceiverEntry* entry,
                                                               QelAllocator* allocator)
{
    entry->receivedMedia = 0;
    QelRtpHeaderConstruct(&entry->header, allocator);
    QelDataBufferConstruct(&entry->payload, 0, allocator);
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&entry->fecPackets, allocator);
    // A lookup of number 0 can match an unused entry, which does no harm: receivedMedia is 0 and
    // the list is empty.
    entry->sequenceNumber = 0;
    return entry;
}

// The steps checked for failure come first, so at most the header has to be undone.
QelUlpFecReceiverEntry* QelUlpFecReceiverEntryConstructCopy(QelUlpFecReceiverEntry* entry,
                                                            const QelUlpFecReceiverEntry* other)
{
    if (QelRtpHeaderConstructCopy(&entry->header, &other->header) == NULL)
        return NULL;
    if (QelList_QelSharedPtr_QelUlpFecPacketConstructCopy(&entry->fecPackets, &other->fecPackets) ==
        NULL)
    {
        QelRtpHeaderDestruct(&entry->header);
        return NULL;
    }
    QelDataBufferConstructCopy(&entry->payload, &other->payload);
    entry->receivedMedia = other->receivedMedia;
    entry->sequenceNumber = other->sequenceNumber;
    return entry;
}

// A failure can leave the entry partly assigned, with its flag and number unchanged; the caller
// has to discard or reset it.
QelUlpFecReceiverEntry* QelUlpFecReceiverEntryAssign(QelUlpFecReceiverEntry* entry,
                                                     const QelUlpFecReceiverEntry* other)
{
    if (entry == other)
        return entry;
    if (QelRtpHeaderAssign(&entry->header, &other->header) == NULL ||
        QelList_QelSharedPtr_QelUlpFecPacketAssign(&entry->fecPackets, &other->fecPackets) ==
            NULL ||
        QelDataBufferAssign(&entry->payload, &other->payload) == NULL)
        return NULL;
    entry->receivedMedia = other->receivedMedia;
    entry->sequenceNumber = other->sequenceNumber;
    return entry;
}

void QelUlpFecReceiverEntryDestruct(QelUlpFecReceiverEntry* entry)
{
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&entry->fecPackets);
    QelDataBufferDestruct(&entry->payload);
    QelRtpHeaderDestruct(&entry->header);
}

bool QelUlpFecReceiverEntryEqual(const QelUlpFecReceiverEntry*, const QelUlpFecReceiverEntry*)
{
    // Nothing is compared: a call goes straight to the assertion handler.
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}

// ---------------------------------------------------------------- receiver

QelUlpFecReceiver* QelUlpFecReceiverConstruct(QelUlpFecReceiver* receiver, uint32_t mediaSsrc,
                                              QelSizeT windowSize,
                                              QelUlpFecReceiverRecoveredPacketCallback callback,
                                              void* userData, QelAllocator* allocator)
{
    // Set first, because BuildWindow takes the allocator from the receiver.
    receiver->allocator = allocator;
    // Size 0 is a valid window that turns recovery off: media packets are then accepted without
    // being stored and FEC packets are refused.
    if (!BuildWindow(receiver, windowSize, &receiver->map))
        return NULL;
    receiver->sawSomething = 0;
    receiver->latestSeqSeen = 0;
    receiver->mediaSsrc = mediaSsrc;
    receiver->callback = callback;
    receiver->userData = userData;
    receiver->numPacketsRecovered = 0;
    return receiver;
}

void QelUlpFecReceiverDestruct(QelUlpFecReceiver* receiver)
{
    QelVector_QelUlpFecReceiverEntryDestruct(&receiver->map);
}

bool QelUlpFecReceiverReset(QelUlpFecReceiver* receiver)
{
    // Size, SSRC and callback stay. The next media packet anchors the window anew.
    for (QelSizeT i = 0; i < WindowSize(receiver); ++i)
        ResetEntry(QelVector_QelUlpFecReceiverEntryAt(&receiver->map, i));
    receiver->sawSomething = 0;
    receiver->latestSeqSeen = 0;
    receiver->numPacketsRecovered = 0;
    return true;
}

uint64_t QelUlpFecReceiverGetNumPacketsRecovered(const QelUlpFecReceiver* receiver)
{
    return receiver->numPacketsRecovered;
}

// Moves the newest entries into a separately built window and swaps it in at the end, so a failure
// at any step leaves the receiver as it was.
bool QelUlpFecReceiverSetFecWindow(QelUlpFecReceiver* receiver, QelSizeT size)
{
    const QelSizeT old = WindowSize(receiver);
    if (size == old)
        return true;
    QEL_LOG_DEBUG(g_qelFecLog,
                  "Resizing ULP FEC Receiver %p, old size = %lu, new size = %lu, sawSomething = "
                  "%s, latestSeqSeen = %d",
                  static_cast<void*>(receiver), static_cast<unsigned long>(old),
                  static_cast<unsigned long>(size), receiver->sawSomething ? "true" : "false",
                  int(receiver->latestSeqSeen));
    QelVector_QelUlpFecReceiverEntry fresh;
    if (!BuildWindow(receiver, size, &fresh))
        return false;
    if (size != 0 && receiver->sawSomething)
    {
        // The packets of the last sequence numbers that fit keep their place.
        const QelSizeT keep = old < size ? old : size;
        // Going from 48 to 16 with latest 100 keeps 100 down to 85, and 85 moves from slot 37 to
        // slot 5. Waiting FEC packets go along through the copied lists.
        for (QelSizeT k = 0; k < keep; ++k)
        {
            const uint16_t seq = uint16_t(receiver->latestSeqSeen - k);
            const QelUlpFecReceiverEntry* from = EntryOf(receiver, seq);
            // The slot belongs to another number, so there is nothing of seq to keep.
            if (from == NULL)
                continue;
            if (QelUlpFecReceiverEntryAssign(QelVector_QelUlpFecReceiverEntryAt(&fresh, seq % size),
                                             from) == NULL)
            {
                QelVector_QelUlpFecReceiverEntryDestruct(&fresh);
                return false;
            }
        }
    }
    else
    {
        // An empty window, or one that has seen nothing, has no anchor; the next media packet sets
        // it.
        receiver->sawSomething = 0;
    }
    // The former window ends up in fresh and is released with it.
    QelVector_QelUlpFecReceiverEntrySwap(&receiver->map, &fresh);
    QelVector_QelUlpFecReceiverEntryDestruct(&fresh);
    return true;
}

// Stores the packet, then subtracts it from the FEC packets that waited for it, rebuilding
// whatever that completes. The result is false only when the packet cannot be stored; trouble with
// single FEC packets is just logged.
bool QelUlpFecReceiverMediaPacketReceived(QelUlpFecReceiver* receiver, const QelRtpHeader* header,
                                          const QelDataBuffer* payload)
{
    QelUlpFecReceiver* r = receiver;
    const uint16_t seq = header->sequenceNumber;
    QelUlpFecReceiverEntry* e = GetEntryForSeq(r, seq);
    // With recovery turned off there is nothing to store, which is not an error.
    if (e == NULL)
        return true;
    // A foreign SSRC is only logged; the packet is processed like any other.
    if (header->sourceId != r->mediaSsrc)
        QEL_LOG_WARNING(g_qelFecLog,
                        "Media receiver %p has mediaSsrc %lu, but media packet (seq %u) has ssrc "
                        "%lu",
                        static_cast<void*>(r), Ssrc(r), unsigned(seq),
                        static_cast<unsigned long>(header->sourceId));
    // Also met when a packet arrives late from the network after it has been rebuilt.
    if (e->receivedMedia)
    {
        QEL_LOG_INFO(g_qelFecLog,
                     "Media receiver %p (mediaSsrc %lu): received duplicate media packet seq=%u",
                     static_cast<void*>(r), Ssrc(r), unsigned(seq));
        return true;
    }
    if (QelRtpHeaderAssign(&e->header, header) == NULL ||
        QelDataBufferAssign(&e->payload, payload) == NULL)
    {
        // One of the two assignments may have worked; this brings the entry back to empty. The
        // waiting FEC packets stay for another try.
        DropStoredPacket(e);
        return false;
    }
    e->receivedMedia = 1;

    // The waiting FEC packets leave the entry before anything is rebuilt, so
    // that rebuilds fed back in never see them here again.
    FecList waiting;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&waiting, r->allocator);
    QelList_QelSharedPtr_QelUlpFecPacketSwap(&waiting, &e->fecPackets);
    const bool protectable = QelUlpFecMediaPacketIsProtectable_(header, payload);
    for (auto it = QelList_QelSharedPtr_QelUlpFecPacketBegin(&waiting);
         it != QelList_QelSharedPtr_QelUlpFecPacketEnd(&waiting);
         QelList_QelSharedPtr_QelUlpFecPacketIteratorIncrement(&it))
    {
        QelUlpFecPacket* fec = QelSharedPtr_QelUlpFecPacketGet(
            QelList_QelSharedPtr_QelUlpFecPacketIteratorContentOf(&it));
        if (!protectable)
        {
            QEL_LOG_DEBUG(g_qelFecLog,
                          "Media receiver %p (mediaSsrc %lu): media packet seq=%u cannot take "
                          "part in FEC; dropping a FEC packet waiting for it",
                          static_cast<void*>(r), Ssrc(r), unsigned(seq));
            // The waiting list still holds a reference, so fec stays valid while the entries drop
            // theirs.
            DropWaitingFecPacket(r, fec);
            continue;
        }
        if (!QelUlpFecPacketSubtractMediaPacket(fec, header, payload))
        {
            QEL_LOG_ERROR(g_qelFecLog,
                          "Media receiver %p (mediaSsrc %lu): error subtracting media packet "
                          "seq=%u from FEC packet",
                          static_cast<void*>(r), Ssrc(r), unsigned(seq));
            continue;
        }
        QEL_LOG_DEBUG(g_qelFecLog,
                      "Media receiver %p (mediaSsrc %lu): subtracted media packet seq=%u from "
                      "FEC packet",
                      static_cast<void*>(r), Ssrc(r), unsigned(seq));
        // Say a FEC packet covers 10, 11 and 12 and 10 was there when it came. It waits in the
        // entries of 11 and 12; when 11 arrives, only 12 is left and is rebuilt here.
        if (QelUlpFecPacketContainsOneSeq(fec))
            ProcessRecoveredPacket(r, fec);
    }
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&waiting);
    return true;
}

// Decodes the FEC packet, subtracts the media packets already here, and then either rebuilds the
// last missing one or leaves the FEC packet waiting with each missing number. A FEC packet of no
// use, too old or with nothing missing, counts as handled and returns true.
bool QelUlpFecReceiverFecPacketReceived(QelUlpFecReceiver* receiver,
                                        const QelDataBuffer* fecPayload)
{
    QelUlpFecReceiver* r = receiver;
    // Checked before any slot lookup, which divides by the window size.
    if (WindowSize(r) == 0)
        return false;
    QelUlpFecPacket fec;
    if (QelUlpFecPacketConstructFromPayload(&fec, fecPayload) == NULL)
    {
        QEL_LOG_ERROR(g_qelFecLog,
                      "Error decoding ULP FEC packet for ULP FEC receiver %p (media ssrc %lu)",
                      static_cast<void*>(r), Ssrc(r));
        return false;
    }
    // The packet is owned here until it moves into a shared pointer.
    struct Owner
    {
        // Destructs the packet on each early return, until the pointer is cleared further down.
        QelUlpFecPacket* fec;
        ~Owner()
        {
            if (fec != NULL)
                QelUlpFecPacketDestruct(fec);
        }
    } owner{&fec};

    if (!QelUlpFecPacketContainsAnySeq(&fec))
    {
        QEL_LOG_ERROR(g_qelFecLog,
                      "ULP FEC packet for ULP FEC receiver %p (media ssrc %lu) protects no "
                      "packets!",
                      static_cast<void*>(r), Ssrc(r));
        return false;
    }
    // Without an anchor there is no telling which numbers belong to the window, so the FEC packet
    // is let go.
    if (!r->sawSomething)
        return true;

    // Taken before any subtraction, so the log lines below name the range as received.
    const uint16_t first = QelUlpFecPacketGetFirstProtectedSeq(&fec);
    const uint16_t last = QelUlpFecPacketGetLastProtectedSeq(&fec);
    auto outOfWindow = [&]()
    {
        QEL_LOG_INFO(g_qelFecLog,
                     "Ignoring ULP FEC packet protecting seqs %u - %u.  ULP FEC receiver %p "
                     "(media ssrc %lu) has earliest seq %u.",
                     unsigned(first), unsigned(last), static_cast<void*>(r), Ssrc(r),
                     unsigned(Earliest(r)));
        return true;
    };
    if (IsOlderThanWindow(r, last))
        return outOfWindow();
    // A FEC packet may be ahead of the media, so the window moves to its last number before the
    // first is judged. With size 10, latest 100 and a FEC packet for 98 to 110, the window becomes
    // 101 to 110 and 98 is too old. The check above keeps this lookup from moving the window back.
    GetEntryForSeq(r, last);
    if (IsOlderThanWindow(r, first))
        return outOfWindow();

    // One pass answers both questions before fec is changed: whether nothing is missing, and
    // whether the packets here can all be subtracted.
    bool all = true, protectable = true;
    ForEachProtectedSeq(&fec,
                        [&](uint16_t seq)
                        {
                            if (!HoldsPacket(r, seq))
                                all = false;
                            else if (const QelUlpFecReceiverEntry* e = EntryOf(r, seq))
                                protectable = protectable && QelUlpFecMediaPacketIsProtectable_(
                                                                 &e->header, &e->payload);
                        });
    if (all)
    {
        QEL_LOG_DEBUG(g_qelFecLog,
                      "Ignoring ULP FEC packet protecting seqs %u - %u.  Already have all "
                      "protected packets in ULP FEC receiver %p (media ssrc %lu).",
                      unsigned(first), unsigned(last), static_cast<void*>(r), Ssrc(r));
        return true;
    }
    if (!protectable)
    {
        // Such a packet is never XORed out, so this FEC packet cannot rebuild
        // anything.
        QEL_LOG_INFO(g_qelFecLog,
                     "Ignoring ULP FEC packet protecting seqs %u - %u.  It protects a packet "
                     "that cannot take part in FEC in ULP FEC receiver %p (media ssrc %lu).",
                     unsigned(first), unsigned(last), static_cast<void*>(r), Ssrc(r));
        return true;
    }

    bool subtracted = true;
    ForEachProtectedSeq(&fec,
                        [&](uint16_t seq)
                        {
                            // After a failure the rest of the walk does nothing; missing numbers
                            // stay in the mask.
                            if (!subtracted || !HoldsPacket(r, seq))
                                return;
                            const QelUlpFecReceiverEntry* e = EntryOf(r, seq);
                            if (!QelUlpFecPacketSubtractMediaPacket(&fec, &e->header, &e->payload))
                            {
                                QEL_LOG_ERROR(g_qelFecLog,
                                              "Media receiver %p (mediaSsrc %lu): error "
                                              "subtracting media packet seq=%u from FEC packet",
                                              static_cast<void*>(r), Ssrc(r), unsigned(seq));
                                subtracted = false;
                            }
                        });
    if (!subtracted)
        return false;
    // At least one number was missing, so one or more remain. A single one is rebuilt at once,
    // with fec still local.
    if (QelUlpFecPacketContainsOneSeq(&fec))
    {
        ProcessRecoveredPacket(r, &fec);
        return true;
    }

    QEL_LOG_DEBUG(g_qelFecLog,
                  "Media receiver %p (mediaSsrc %lu): FEC packet protecting packets %d - %d "
                  "could not recover any media packets (multiple source packets lost)",
                  static_cast<void*>(r), Ssrc(r), int(first), int(last));
    auto* shared =
        static_cast<QelUlpFecPacket*>(QelAllocatorAllocate(r->allocator, sizeof(QelUlpFecPacket)));
    QelSharedPtr_QelUlpFecPacket pointer;
    // The pointer is made while the storage is still unfilled, so on failure the storage is only
    // given back; the decoded packet still belongs to owner.
    if (shared == NULL ||
        QelSharedPtr_QelUlpFecPacketConstruct(&pointer, shared, r->allocator) == NULL)
    {
        if (shared != NULL)
            QelAllocatorDeallocate(r->allocator, shared, sizeof(QelUlpFecPacket));
        QEL_LOG_ERROR(g_qelFecLog,
                      "Error constructing shared pointer to ULP FEC packet for ULP FEC receiver "
                      "%p (media ssrc %lu)",
                      static_cast<void*>(r), Ssrc(r));
        return false;
    }
    // The record holds no pointer into itself: it moves by copy.
    *shared = fec;
    // The contents now belong to the shared record; destructing fec as well would release them
    // twice.
    owner.fec = NULL;

    bool appended = true;
    ForEachProtectedSeq(shared,
                        [&](uint16_t seq)
                        {
                            // The missing numbers get their slots here, which may reset a slot
                            // that held another number. The window is not empty, so the result is
                            // not NULL.
                            QelUlpFecReceiverEntry* entry = GetEntryForSeq(r, seq);
                            QEL_ASSERT(!entry->receivedMedia);
                            // The append stands before the && so that it runs for each number even
                            // after one has failed.
                            appended = QelList_QelSharedPtr_QelUlpFecPacketPushBack(
                                           &entry->fecPackets, &pointer) &&
                                       appended;
                        });
    // Gives up the local reference; from here on the entries keep the FEC packet alive.
    QelSharedPtr_QelUlpFecPacketDestruct(&pointer);
    return appended;
}
