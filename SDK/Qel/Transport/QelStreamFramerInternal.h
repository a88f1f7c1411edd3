#pragma once
// The receiving steps both framers share: append the bytes, parse with the
// running call's flag in the destroyed marker, erase what was consumed.
#include <cstddef>
#include <cstdint>

#include "QelTransportInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelString.h"

enum QelStreamFramerParse_
{
    QEL_STREAM_FRAMER_PARSED_,    // *consumed bytes used up
    QEL_STREAM_FRAMER_MALFORMED_, // the stream is broken (logged)
    QEL_STREAM_FRAMER_GONE_,      // the callback destroyed or reset the framer
};

// parse(data, size, &consumed, &flag) delivers what the buffered bytes hold;
// after every callback it returns QEL_STREAM_FRAMER_GONE_ when the flag is
// set. Bytes delivered before a malformed header are erased as well, so
// that nothing is delivered twice.
template <class Parse>
bool QelStreamFramerReceive_(QelString* buffer, bool** marker, const uint8_t* bytes, size_t length,
                             Parse parse)
{
    if (!QelStringAppendCStrLen(buffer, reinterpret_cast<const char*>(bytes), length))
        return false;
    QEL_ASSERT(*marker == nullptr); // never re-entered from its own callback
    bool gone = false;
    *marker = &gone;
    size_t consumed = 0;
    QelStreamFramerParse_ result = parse(reinterpret_cast<uint8_t*>(buffer->data),
                                         QelStringGetLength(buffer), &consumed, &gone);
    if (result == QEL_STREAM_FRAMER_GONE_)
        return true;
    *marker = nullptr;
    if (consumed > 0)
        QelStringEraseSubstring(buffer, 0, consumed);
    return result == QEL_STREAM_FRAMER_PARSED_;
}
