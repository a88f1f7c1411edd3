#pragma once
// QelPrintfBuffer: appends formatted text into a fixed buffer and keeps the
// length the text would have if the buffer were large enough.
#include <cstddef>

#include "SDK/Qel/Os/QelTypes.h"

struct QelPrintfBuffer
{
    char* buffer;
    size_t size;   // bytes of the buffer
    size_t length; // length of the whole text, also when it was cut
};

QelPrintfBuffer* QelPrintfBufferConstruct(QelPrintfBuffer* record, char* buffer, size_t size);
void QelPrintfBufferDestruct(QelPrintfBuffer* record);
void QelPrintfBufferAppendFormatted(QelPrintfBuffer* record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A length >= size means the text was cut (it is still terminated).
size_t QelPrintfBufferGetStringLength(const QelPrintfBuffer* record);
