/*
 * Groups outgoing media packets, taken in sending order, under FEC packets. At most one FEC packet
 * is open at a time, in currentFecPacket; ProcessPacket adds each protectable media packet to it
 * and opens a new one when needed. The open packet moves to the caller's completed list when the
 * caller ends the group or when it cannot take the next sequence number. The lists hold shared
 * pointers, so an entry in protectingOut refers to a FEC packet that may still take in further
 * media packets.
 */
#include "QelUlpFecRtp.h"
#include "QelUlpFecRtpInternal.h"

namespace
{

// Hands the current FEC packet over to the completed list.
bool Complete(QelUlpFecInOrderSender* sender, QelList_QelSharedPtr_QelUlpFecPacket* completedOut)
{
    // The pointer is let go only after the list has it, so a failed append keeps the FEC packet
    // open.
    if (!QelList_QelSharedPtr_QelUlpFecPacketPushBack(completedOut, &sender->currentFecPacket))
        return false;
    QelSharedPtr_QelUlpFecPacketReset(&sender->currentFecPacket);
    return true;
}

bool StartFecPacket(QelUlpFecInOrderSender* sender)
{
    auto* fec = static_cast<QelUlpFecPacket*>(
        QelAllocatorAllocate(sender->allocator, sizeof(QelUlpFecPacket)));
    if (fec == NULL)
        return false;
    QelUlpFecPacketConstruct(fec, sender->allocator);
    QelSharedPtr_QelUlpFecPacket fresh;
    // Without a shared pointer nothing else owns the new packet, so it is taken down by hand.
    if (QelSharedPtr_QelUlpFecPacketConstruct(&fresh, fec, sender->allocator) == NULL)
    {
        QelUlpFecPacketDestruct(fec);
        QelAllocatorDeallocate(sender->allocator, fec, sizeof(QelUlpFecPacket));
        return false;
    }
    // The swap leaves the former pointer in fresh, which then releases it.
    QelSharedPtr_QelUlpFecPacketSwap(&sender->currentFecPacket, &fresh);
    QelSharedPtr_QelUlpFecPacketDestruct(&fresh);
    return true;
}

} // namespace

QelUlpFecInOrderSender* QelUlpFecInOrderSenderConstruct(QelUlpFecInOrderSender* sender,
                                                        QelAllocator* allocator)
{
    QelSharedPtr_QelUlpFecPacketConstructDefault(&sender->currentFecPacket);
    sender->allocator = allocator;
    return sender;
}

void QelUlpFecInOrderSenderDestruct(QelUlpFecInOrderSender* sender)
{
    QelSharedPtr_QelUlpFecPacketDestruct(&sender->currentFecPacket);
}

bool QelUlpFecInOrderSenderProcessPacket(QelUlpFecInOrderSender* sender, const QelRtpHeader* header,
                                         const QelDataBuffer* payload, bool endOfGroup,
                                         QelList_QelSharedPtr_QelUlpFecPacket* protectingOut,
                                         QelList_QelSharedPtr_QelUlpFecPacket* completedOut)
{
    QelUlpFecPacket* current = QelSharedPtr_QelUlpFecPacketGet(&sender->currentFecPacket);
    if (!QelUlpFecMediaPacketIsProtectable_(header, payload))
    {
        // Sent unprotected; the group still ends where the caller says.
        return !(endOfGroup && current != NULL) || Complete(sender, completedOut);
    }
    // The FEC packet cannot cover this number, so it is completed as it stands and the media
    // packet starts the next one.
    if (current != NULL && !QelUlpFecPacketCanAddSeq(current, header->sequenceNumber))
    {
        if (!Complete(sender, completedOut))
            return false;
        current = NULL;
    }
    if (current == NULL)
    {
        if (!StartFecPacket(sender))
            return false;
        current = QelSharedPtr_QelUlpFecPacketGet(&sender->currentFecPacket);
    }
    // The media packet's own list first, so that a failed protection can
    // take the entry back and leave both as they were.
    if (protectingOut != NULL &&
        !QelList_QelSharedPtr_QelUlpFecPacketPushBack(protectingOut, &sender->currentFecPacket))
        return false;
    if (!QelUlpFecPacketAddMediaPacket(current, header, payload))
    {
        if (protectingOut != NULL)
            QelList_QelSharedPtr_QelUlpFecPacketPopBack(protectingOut);
        return false;
    }
    // Completion comes after the addition, so the group's last packet is protected too.
    return !endOfGroup || Complete(sender, completedOut);
}
