/*
 * Decodes G.711 mu-law and A-law bytes to 16-bit samples through two 256-entry tables that are
 * filled once at construction. Both decode entry points share one routine and differ in the table
 * they pass. The result goes into an output buffer that belongs to the decoder and is reused from
 * call to call, unless someone else still shares its storage.
 */
#include "QelG711Decoder.h"

#include <cstring>

namespace
{

constexpr QelSizeT kInitialOutputBytes = 1024;

QelDataBuffer* Decode(QelG711Decoder* decoder, const int16_t* table, const uint8_t* bytes,
                      QelSizeT length)
{
    QelDataBuffer* out = &decoder->output;
    // Each input byte becomes one 16-bit sample, so the output takes two bytes per input byte.
    const QelSizeT need = 2 * length;
    // Fresh storage also when a frame handed out earlier still shares the old
    // one: writing into it would change samples a consumer is holding.
    if (QelDataBufferGetCapacity(out) < need || !QelDataBufferIsExclusive(out))
    {
        QelDataBuffer fresh;
        // The new buffer is obtained before the old one is released, so a failed allocation
        // returns NULL with the decoder's output intact.
        if (QelDataBufferConstruct(&fresh, need, decoder->allocator) == NULL)
            return NULL;
        QelDataBufferDestruct(out);
        *out = fresh;
    }
    int16_t* samples = reinterpret_cast<int16_t*>(QelDataBufferGetData(out));
    for (QelSizeT i = 0; i < length; ++i)
        samples[i] = table[bytes[i]];
    QelDataBufferSetLength(out, need);
    // A reused buffer may have been partly read, so reading has to start from the front again.
    QelDataBufferSetBitPosition(out, 0);
    return out;
}

} // namespace

int16_t QelG711MuLawExpand(uint8_t byte)
{
    // The bits are inverted for the magnitude, but the sign is tested on the byte as received.
    // 0xFF gives 0x84 - 0x84 = 0, and 0x00 gives 132 - (252 << 7) = -32124.
    const int u = ~byte & 0xFF;
    const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((byte & 0x80) ? t - 0x84 : 0x84 - t);
}

int16_t QelG711ALawExpand(uint8_t byte)
{
    // The mask leaves the top bit alone, so the sign can be read from `byte` later. 0xD5 becomes
    // 0x80, segment 0 with mantissa 0, and yields 8, the smallest positive output.
    const int v = byte ^ 0x55;
    const int mantissa = v & 0x0F;
    const int segment = (v & 0x70) >> 4;
    int t;
    if (segment == 0)
        t = (mantissa << 4) + 8;
    else if (segment == 1)
        t = (mantissa << 4) + 0x108;
    else
        t = ((mantissa << 4) + 0x108) << (segment - 1);
    return static_cast<int16_t>((byte & 0x80) ? t : -t);
}

QelG711Decoder* QelG711DecoderConstruct(QelG711Decoder* decoder, QelAllocator* allocator)
{
    decoder->allocator = allocator;
    for (int b = 0; b < 256; ++b)
    {
        decoder->muLawTable[b] = QelG711MuLawExpand(static_cast<uint8_t>(b));
        decoder->aLawTable[b] = QelG711ALawExpand(static_cast<uint8_t>(b));
    }
    if (QelDataBufferConstruct(&decoder->output, kInitialOutputBytes, allocator) == NULL)
        return NULL;
    return decoder;
}

QelG711Decoder* QelG711DecoderConstructCopy(QelG711Decoder* decoder, const QelG711Decoder* other)
{
    decoder->allocator = other->allocator;
    memcpy(decoder->muLawTable, other->muLawTable, sizeof(decoder->muLawTable));
    memcpy(decoder->aLawTable, other->aLawTable, sizeof(decoder->aLawTable));
    QelDataBufferConstructCopy(&decoder->output, &other->output);
    return decoder;
}

QelG711Decoder* QelG711DecoderAssign(QelG711Decoder* decoder, const QelG711Decoder* other)
{
    if (decoder == other)
        return decoder;
    // The one step here that can fail comes first, so on NULL the allocator and tables are still
    // the old ones.
    if (QelDataBufferAssign(&decoder->output, &other->output) == NULL)
        return NULL;
    decoder->allocator = other->allocator;
    memcpy(decoder->muLawTable, other->muLawTable, sizeof(decoder->muLawTable));
    memcpy(decoder->aLawTable, other->aLawTable, sizeof(decoder->aLawTable));
    return decoder;
}

void QelG711DecoderDestruct(QelG711Decoder* decoder)
{
    // The tables are arrays inside the struct, so the output buffer is what needs releasing.
    QelDataBufferDestruct(&decoder->output);
}

// The returned buffer remains the decoder's own, and a later decode may refill it. NULL means that
// fresh storage could not be obtained.
QelDataBuffer* QelG711DecoderMuLawDecode(QelG711Decoder* decoder, const uint8_t* bytes,
                                         QelSizeT length)
{
    return Decode(decoder, decoder->muLawTable, bytes, length);
}

QelDataBuffer* QelG711DecoderALawDecode(QelG711Decoder* decoder, const uint8_t* bytes,
                                        QelSizeT length)
{
    return Decode(decoder, decoder->aLawTable, bytes, length);
}
