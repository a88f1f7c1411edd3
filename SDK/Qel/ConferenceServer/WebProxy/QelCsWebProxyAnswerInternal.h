#pragma once
// The proxy's answer to a CONNECT request: finding it in the byte stream
// (from "HTTP" up to the first "\r\n\r\n", at most 64 KiB examined) and
// reading it (the status code, the authentication scheme a 407 offers, its
// challenge and the length of its body).
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelString.h"

// Authentication schemes.
enum
{
    QEL_CS_WEBPROXY_SCHEME_UNSET = 0,
    QEL_CS_WEBPROXY_SCHEME_NONE = 1,
    QEL_CS_WEBPROXY_SCHEME_BASIC = 2,
    QEL_CS_WEBPROXY_SCHEME_NTLM = 3,
    QEL_CS_WEBPROXY_SCHEME_NEGOTIATE = 4,
};

// Examined bytes (not counting those that complete "HTTP" or the tail)
// after which the wait for an answer ends.
#define QEL_CS_WEBPROXY_ANSWER_LIMIT 65537

struct QelCsWebProxyAnswerReader
{
    uint32_t headerMatch; // bytes of "HTTP" matched (0..4)
    uint32_t tailMatch;   // bytes of "\r\n\r\n" matched (0..4)
    size_t scanned;
    uint64_t bodyToSkip; // bytes of the previous answer's body still to come
    QelDataBuffer saved; // the answer so far, after "HTTP"
    bool savedInUse;
    QelAllocator* allocator;
};

void QelCsWebProxyAnswerReaderConstruct(QelCsWebProxyAnswerReader* reader, QelAllocator* allocator);
void QelCsWebProxyAnswerReaderDestruct(QelCsWebProxyAnswerReader* reader);
// Starts looking for a new answer (the body to skip is kept).
void QelCsWebProxyAnswerReaderReset(QelCsWebProxyAnswerReader* reader);

enum QelCsWebProxyFeedResult
{
    QEL_CS_WEBPROXY_FEED_MORE,      // every byte taken, the answer is not complete yet
    QEL_CS_WEBPROXY_FEED_COMPLETE,  // *answer constructed; *consumed bytes were used
    QEL_CS_WEBPROXY_FEED_TOO_LARGE, // the limit was reached
    QEL_CS_WEBPROXY_FEED_FAILED,    // no memory
};
QelCsWebProxyFeedResult QelCsWebProxyAnswerFeed(QelCsWebProxyAnswerReader* reader,
                                                const uint8_t* data, size_t length,
                                                size_t* consumed, QelString* answer,
                                                QelLogCategory log);

struct QelCsWebProxyAnswer
{
    int32_t status;      // the three-digit status code
    int32_t scheme;      // for 407: the scheme selected
    QelString challenge; // for 407 with NTLM or Negotiate: the decoded challenge
    uint64_t bodyLength; // Content-Length, 0 when absent
};

// Reads a complete answer: 200, or 407 with a scheme among those allowed
// (and the challenge, constructed in out->challenge). False, logged, for
// any other status, a malformed status line or a 407 offering nothing
// allowed; the challenge is then not constructed.
bool QelCsWebProxyParseAnswer(const QelString* answer, bool basicAllowed, bool ntlmAllowed,
                              bool negotiateAllowed, QelCsWebProxyAnswer* out,
                              QelAllocator* allocator, QelLogCategory log);
