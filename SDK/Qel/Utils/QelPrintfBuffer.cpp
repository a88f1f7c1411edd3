// Appends formatted text into a fixed buffer, keeping the uncut length.
#include "QelPrintfBuffer.h"

#include <cstdarg>

#include "QelStdLib.h"

QelPrintfBuffer* QelPrintfBufferConstruct(QelPrintfBuffer* record, char* buffer, size_t size)
{
    record->buffer = buffer;
    record->size = size;
    record->length = 0;
    // With size 0 there is no byte for the terminator, so the buffer is not touched.
    if (size > 0)
        buffer[0] = '\0';
    return record;
}

void QelPrintfBufferDestruct(QelPrintfBuffer* /*record*/) {}

void QelPrintfBufferAppendFormatted(QelPrintfBuffer* record, const char* format, ...)
{
    // Once the text is cut, length can exceed size, and a bare subtraction would wrap to a huge
    // value. With size 8 and length 5 the room is 3.
    size_t room = record->length < record->size ? record->size - record->length : 0;
    va_list args;
    va_start(args, format);
    // Adds the uncut length of the new text, so measuring goes on with a null buffer when no room
    // is left.
    record->length +=
        QelVSNPrintf(room ? record->buffer + record->length : nullptr, room, format, args);
    va_end(args);
}

size_t QelPrintfBufferGetStringLength(const QelPrintfBuffer* record)
{
    return record->length;
}
