#pragma once
// A pull byte source for the XML tokenizer: a read function and its data.
// Read statuses: 0 a byte was stored, 1 no byte now (more may come later),
// 2 end of input. Any other status counts as 1.
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_UTF8_STREAM_OK = 0,
    QEL_UTF8_STREAM_NO_DATA = 1,
    QEL_UTF8_STREAM_END = 2,
};

struct QelUtf8Stream;
typedef int (*QelUtf8StreamReadFn)(QelUtf8Stream* stream, uint8_t* byte);

struct QelUtf8Stream
{
    QelUtf8StreamReadFn read;
    void* data;
};

QelUtf8Stream* QelUtf8StreamConstruct(QelUtf8Stream* stream, QelUtf8StreamReadFn read, void* data);
inline int QelUtf8StreamRead(QelUtf8Stream* stream, uint8_t* byte)
{
    return stream->read(stream, byte);
}
