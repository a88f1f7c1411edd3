#pragma once
// Walking the session's senders of one media type.
#include <type_traits>

#include "QelClientMediaSession.h"
#include "QelClientSender.h"

using QelClientSenderNode_ =
    std::remove_pointer_t<QelUnordered_QelRtpSourceId__QelClientSenderPtrIterator>;

// Calls f(sender) for every primary entry of an enabled sender of the type,
// in map order, under sendLock (a sender with a retransmission id is met
// once).
template <typename F>
void QelClientMediaSessionForEachEnabledSender_(QelClientMediaSession* session, uint32_t mediaType,
                                                F f)
{
    QelMutexLocker lock(&session->sendLock);
    QelUnordered_QelRtpSourceId__QelClientSenderPtr* map = &session->senders;
    for (QelClientSenderNode_* node = QelUnordered_QelRtpSourceId__QelClientSenderPtrBegin(map);
         node != QelUnordered_QelRtpSourceId__QelClientSenderPtrEnd(map);
         node = QelListNodeOf_<QelClientSenderNode_>(node->links.next))
    {
        QelClientSender* sender = node->value.second;
        if (static_cast<uint32_t>(sender->source.type) == mediaType &&
            node->value.first == sender->source.id && QelClientSenderIsEnabled(sender))
            f(sender);
    }
}
