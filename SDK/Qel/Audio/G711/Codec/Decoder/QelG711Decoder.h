#pragma once
// G.711 (ITU-T) expansion to signed 16-bit samples. The decoder keeps one
// output buffer that every call decodes into; it is replaced by fresh storage
// when it is too small or still shared with a frame handed out earlier.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

struct QelG711Decoder
{
    QelAllocator* allocator;
    int16_t muLawTable[256];
    int16_t aLawTable[256];
    QelDataBuffer output; // 1024 bytes at construction
};

QelG711Decoder* QelG711DecoderConstruct(QelG711Decoder* decoder, QelAllocator* allocator);
// Copies the tables and shares the output buffer.
QelG711Decoder* QelG711DecoderConstructCopy(QelG711Decoder* decoder, const QelG711Decoder* other);
QelG711Decoder* QelG711DecoderAssign(QelG711Decoder* decoder, const QelG711Decoder* other);
void QelG711DecoderDestruct(QelG711Decoder* decoder);

// Expands length bytes into the output buffer (its view then holds 2 x length
// bytes) and returns it; NULL when new storage is needed and cannot be had.
QelDataBuffer* QelG711DecoderMuLawDecode(QelG711Decoder* decoder, const uint8_t* bytes,
                                         QelSizeT length);
QelDataBuffer* QelG711DecoderALawDecode(QelG711Decoder* decoder, const uint8_t* bytes,
                                        QelSizeT length);

// The expansion of one byte.
int16_t QelG711MuLawExpand(uint8_t byte);
int16_t QelG711ALawExpand(uint8_t byte);
