#pragma once
// The checks of the proxy answer fuzz target, shared with the test that
// replays its corpus: the input's first byte chooses where the rest is split
// into two reads; every complete answer is parsed with every scheme allowed.
#include <cstdint>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyAnswerInternal.h"

namespace webproxytest
{

inline void CheckAnswers(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    const size_t split = data[0] % size;
    ++data;
    --size;
    QelCsWebProxyAnswerReader reader;
    QelCsWebProxyAnswerReaderConstruct(&reader, QelMallocAllocatorGet());
    reader.bodyToSkip = split % 7;
    const size_t pieces[2][2] = {{0, split < size ? split : size},
                                 {split < size ? split : size, size}};
    for (const auto& piece : pieces)
    {
        for (size_t at = piece[0]; at < piece[1];)
        {
            size_t used = 0;
            QelString answer;
            const QelCsWebProxyFeedResult r = QelCsWebProxyAnswerFeed(
                &reader, data + at, piece[1] - at, &used, &answer, QelCsWebProxyGetLog());
            if (r != QEL_CS_WEBPROXY_FEED_COMPLETE)
                break;
            if (used == 0 || used > piece[1] - at)
                __builtin_trap();
            at += used;
            QelCsWebProxyAnswer parsed;
            if (QelCsWebProxyParseAnswer(&answer, true, true, true, &parsed,
                                         QelMallocAllocatorGet(), QelCsWebProxyGetLog()) &&
                parsed.status == 407)
                QelStringDestruct(&parsed.challenge);
            QelStringDestruct(&answer);
        }
    }
    QelCsWebProxyAnswerReaderDestruct(&reader);
}

} // namespace webproxytest
