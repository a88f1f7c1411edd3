// libFuzzer entry point for the proxy answer reader and parser: arbitrary
// bytes split at a point the input chooses, fed as two reads (as the
// transport receives them), every complete answer parsed with every scheme
// allowed (built by scripts/fuzz.sh).
#include <cstdint>
#include <cstring>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyAnswerInternal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsWebProxyInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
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
    return 0;
}
