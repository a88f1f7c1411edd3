// What the transport-layer and payload-specific feedback codecs share: the
// common layout, the ABAFB delay and the dispatch by FMT and AFB subtype.
#include "QelRtcpCodecInternal.h"
#include "QelRtpLogInternal.h"
#include "SDK/Qel/Os/QelMemory.h"

// FMT travels in the five-bit count position of the common RTCP header, so it is passed as the
// count. The returned cursor stands just past the two SSRCs, where the caller continues with the
// message's own fields. Null means the header could not be written, and there is then nowhere to
// write the rest.
uint8_t* QelRtcpWriteFeedbackHeader_(QelString* bytes, int pt, int fmt, uint32_t sender,
                                     uint32_t mediaSource, size_t length)
{
    uint8_t* p = QelRtcpWriteSubpacketHeader_(bytes, static_cast<unsigned>(fmt), pt, length);
    if (p == nullptr)
        return nullptr;
    QelWriteUint32(&p, sender);
    QelWriteUint32(&p, mediaSource);
    return p;
}

// Type and FMT are filled in after both reads succeed. On false the sender may already be
// overwritten, so the header has meaning only on true.
bool QelRtcpReadFeedbackHeader_(QelRtcpFeedbackHeader* header, QelRtcpReader_* reader, int pt,
                                int fmt)
{
    if (!reader->Read32(&header->sender) || !reader->Read32(&header->mediaSource))
        return false;
    header->type = pt;
    header->feedbackMessageType = fmt;
    return true;
}

uint32_t QelRtcpAbafbDelay_(bool calculated, uint32_t delay, QelTime timestampTime)
{
    if (!calculated)
        return delay;
    // Wrapping difference: a capture time set to any value must not
    // overflow the subtraction.
    const int64_t elapsed =
        static_cast<int64_t>(static_cast<uint64_t>(QelTimeGetCurrentMonotonicTime()) -
                             static_cast<uint64_t>(timestampTime));
    // Nanoseconds become microseconds: 2,500,000 ns gives 2500. The cast keeps the low 32 bits, so
    // the result wraps after about 71.6 minutes.
    return static_cast<uint32_t>(elapsed / 1000);
}

// ---------------------------------------------------------------- dispatch levels

QelRtcpSubpacket* QelRtcpLevelConstructCopy_(const QelRtcpDispatchLevel_* level,
                                             QelRtcpSubpacket* dst, const QelRtcpSubpacket* src)
{
    // dst is still raw storage here, so the row has to be chosen from src.
    const QelRtcpSubpacketFunctions_* row = QelRtcpLevelRow_(level, src);
    return row->constructCopyAllocator(dst, src, row->getAllocatorWrap(src));
}

QelRtcpSubpacket* QelRtcpLevelAssign_(const QelRtcpDispatchLevel_* level, QelRtcpSubpacket* dst,
                                      const QelRtcpSubpacket* src)
{
    if (dst == src)
        return dst;
    const QelRtcpSubpacketFunctions_* dstRow = QelRtcpLevelRow_(level, dst);
    const QelRtcpSubpacketFunctions_* srcRow = QelRtcpLevelRow_(level, src);
    // Equivalent kinds are assigned in place by one row. Otherwise dst has to be destroyed and
    // rebuilt as the source's kind.
    if (level->equivalent(level->valueOf(dst), level->valueOf(src)))
        return dstRow->assignWrap(dst, src);
    // Fetched before the destructor runs, because dst cannot be asked afterwards. The
    // destination's own allocator takes precedence over the source's.
    QelAllocator* allocator = dstRow->getAllocatorWrap(dst);
    if (allocator == nullptr)
        allocator = srcRow->getAllocatorWrap(src);
    dstRow->destructWrap(dst);
    if (srcRow->constructCopyAllocator(dst, src, allocator))
        return dst;
    // dst was destroyed above and nothing replaced it. Making it empty gives the caller an object
    // that can still be destroyed or assigned.
    level->makeEmpty(dst);
    return nullptr;
}

bool QelRtcpLevelAssignFromBuffer_(const QelRtcpDispatchLevel_* level, QelRtcpSubpacket* sub,
                                   int value, const QelString* bytes, size_t begin, size_t end,
                                   int pt, int count)
{
    const QelRtcpSubpacketFunctions_* row = QelRtcpLevelRow_(level, sub);
    if (level->equivalent(level->valueOf(sub), value))
        return row->assignFromBuffer(sub, bytes, begin, end, pt, count);
    // The compound decoder re-decodes in place only bodies that hold an
    // allocator, so the default one is only the last resort of other callers.
    QelAllocator* allocator = row->getAllocatorWrap(sub);
    if (allocator == nullptr)
        allocator = QelMallocAllocatorGetDefault();
    row->destructWrap(sub);
    // sub has no live kind left to look up, so the row comes from the new value.
    if (level->rowFor(value)->constructFromBuffer(sub, bytes, begin, end, pt, count, allocator))
        return true;
    level->makeEmpty(sub);
    return false;
}

// ---------------------------------------------------------------- unknown bodies

bool QelRtcpUnknownFeedbackConstructible_(const QelRtcpUnknownFeedbackChecks_* checks, int fmt,
                                          const QelString* data)
{
    if (!checks->isUnknown(fmt))
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Type field for unknown feedback is actually a known type");
        return false;
    }
    // RTCP lengths count 32-bit words: 0 or 8 bytes can be expressed, 6 cannot.
    if (data->length % 4 != 0)
    {
        QEL_LOG_ERROR(*checks->lengthCategory, "%s", checks->lengthText);
        return false;
    }
    return QelRtcpUnknownFeedbackFmtValid_(checks, fmt);
}

// A known FMT would make the body's row disagree with its kind: refused too.
bool QelRtcpUnknownFeedbackFmtValid_(const QelRtcpUnknownFeedbackChecks_* checks, int fmt)
{
    // The header gives FMT five bits, hence 0 to 31.
    if (fmt < 0 || fmt > 31)
    {
        QEL_LOG_ERROR(*checks->rangeCategory, "%s", checks->rangeText);
        return false;
    }
    if (!checks->isUnknown(fmt))
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "Type field for unknown feedback is actually a known type");
        return false;
    }
    return true;
}

bool QelRtcpUnknownFeedbackDataValid_(const QelRtcpUnknownFeedbackChecks_* checks,
                                      const QelString* data)
{
    if (data->length % 4 == 0)
        return true;
    QEL_LOG_ERROR(*checks->dataCategory, "%s", checks->dataText);
    return false;
}
