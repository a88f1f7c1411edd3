#pragma once
// The STUN stream framer: cuts a stream (TCP, TLS) into whole STUN messages
// by the length in each message's header, and passes outgoing messages
// through unchanged (STUN needs no framing bytes). Complete messages only.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelStunStreamFramer
{
    QelStreamFramer base;
    QelString pending;      // received bytes not yet delivered
    size_t expectedLength;  // size of the message at the head, 0 while unknown
    bool* runningDestroyed; // the destroyed flag of the running delivery, or NULL
};

QelStunStreamFramer* QelStunStreamFramerConstruct(QelStunStreamFramer* framer,
                                                  QelAllocator* allocator);
// May be called from inside a delivery of this framer: the delivering call
// then returns at once.
void QelStunStreamFramerDestruct(QelStunStreamFramer* framer);
QelStreamFramer* QelStunStreamFramerGetStreamFramer(QelStunStreamFramer* framer);
