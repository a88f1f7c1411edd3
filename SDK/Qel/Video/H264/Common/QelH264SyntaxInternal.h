#pragma once
// Helpers shared by the syntax readers and writers of this folder.
//
// Received NAL units are hostile: a reader works through the bounded bit
// stream and fails when it ran past the data (`dataEnd`, the bytes that hold
// data) or past the buffer; a writer fails when it ran past the buffer.
#include <cstdint>
#include <cstring>

#include "SDK/Qel/Utils/QelBitstream.h"

namespace QelH264Syntax
{
inline uint64_t DataEnd(const QelBitstream* bs)
{
    return bs->dataEnd < bs->size ? bs->dataEnd : bs->size;
}

inline bool ReadOverran(const QelBitstream* bs)
{
    return bs->overrun || bs->position > DataEnd(bs) * 8;
}

// Bits consumed since `start`, or 0 when the read ran past the data.
inline uint32_t ReadResult(const QelBitstream* bs, uint64_t start)
{
    return ReadOverran(bs) ? 0 : static_cast<uint32_t>(bs->position - start);
}

// Bits written since `start`, or 0 when the write ran past the buffer.
inline uint32_t WriteResult(const QelBitstream* bs, uint64_t start)
{
    return bs->overrun ? 0 : static_cast<uint32_t>(bs->position - start);
}

// The syntax records without owned memory are plain values: cleared and
// copied byte for byte (padding included, so that copies compare equal).
template <typename T> T* ClearRecord(T* record)
{
    std::memset(record, 0, sizeof *record);
    return record;
}

template <typename T> T* CopyRecord(T* record, const T* other)
{
    if (record != other)
        std::memcpy(record, other, sizeof *record);
    return record;
}

inline bool GetFlag(QelBitstream* bs)
{
    return QelGetOneBit(bs) != 0;
}
inline void PutFlag(QelBitstream* bs, bool flag)
{
    QelPutBits(bs, flag ? 1 : 0, 1);
}

// A 1 bit, then zero bits up to the byte boundary; nothing when aligned.
inline void PutAlignOneThenZeros(QelBitstream* bs)
{
    if (bs->bitOffset != 0)
        QelPutTrailingBits(bs);
}
} // namespace QelH264Syntax
