#pragma once
// A pull byte source for the XML tokenizer: a read function and its data.
// Read statuses: 0 a byte was stored, 1 no byte now (more may come later),
// 2 end of input. Any other status counts as 1.
//
// A source whose bytes lie in memory also shows them as a window
// [next, end): the tokenizer takes whole runs of text and names from the
// window at once and calls the read function only when the window is empty.
// A read function may refill the window (it stores the first byte and
// leaves the rest there). QelUtf8StreamConstruct leaves the window empty.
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
    const uint8_t* next; // the window: bytes not taken yet
    const uint8_t* end;
};

QelUtf8Stream* QelUtf8StreamConstruct(QelUtf8Stream* stream, QelUtf8StreamReadFn read, void* data);
// The length bytes at `bytes`, then the end of input. The bytes must stay
// in place while the stream is read.
QelUtf8Stream* QelUtf8StreamConstructBuffer(QelUtf8Stream* stream, const void* bytes,
                                            QelSizeT length);
inline int QelUtf8StreamRead(QelUtf8Stream* stream, uint8_t* byte)
{
    if (stream->next != stream->end)
    {
        *byte = *stream->next++;
        return QEL_UTF8_STREAM_OK;
    }
    return stream->read(stream, byte);
}
