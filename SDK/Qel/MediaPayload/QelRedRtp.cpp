#include "QelRedRtp.h"

#include <cstring>

#include "QelMediaPayloadLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelRedRtpBlock)

namespace
{

constexpr QelSizeT kRedundantHeaderSize = 4;
constexpr QelSizeT kPrimaryHeaderSize = 1;

bool DataFits(QelSizeT length)
{
    if (length <= QEL_RED_RTP_MAX_BLOCK_SIZE)
        return true;
    QEL_LOG_WARNING(g_qelRedRtpLog, "RED Data size %u exceeds maximum 1024 bytes",
                    static_cast<unsigned>(length));
    return false;
}

} // namespace

// ---------------------------------------------------------------- blocks

QelRedRtpBlock* QelRedRtpBlockConstruct(QelRedRtpBlock* block, uint8_t payloadType,
                                        uint16_t timestampOffset, const QelDataBuffer* data,
                                        QelAllocator* allocator)
{
    if (!DataFits(QelDataBufferGetLength(data)))
        return NULL;
    block->payloadType = payloadType;
    block->timestampOffset = timestampOffset;
    QelDataBufferConstructCopy(&block->data, data);
    block->allocator = allocator;
    return block;
}

QelRedRtpBlock* QelRedRtpBlockConstructDefault(QelRedRtpBlock* block, QelAllocator* allocator)
{
    block->payloadType = 0;
    block->timestampOffset = 0;
    QelDataBufferConstruct(&block->data, 0, allocator);
    block->allocator = allocator;
    return block;
}

QelRedRtpBlock* QelRedRtpBlockConstructCopy(QelRedRtpBlock* block, const QelRedRtpBlock* other)
{
    block->payloadType = other->payloadType;
    block->timestampOffset = other->timestampOffset;
    QelDataBufferConstructCopy(&block->data, &other->data);
    block->allocator = other->allocator;
    return block;
}

QelRedRtpBlock* QelRedRtpBlockAssign(QelRedRtpBlock* block, const QelRedRtpBlock* other)
{
    if (QelDataBufferAssign(&block->data, &other->data) == NULL)
        return NULL;
    block->payloadType = other->payloadType;
    block->timestampOffset = other->timestampOffset;
    block->allocator = other->allocator;
    return block;
}

void QelRedRtpBlockDestruct(QelRedRtpBlock* block)
{
    QelDataBufferDestruct(&block->data);
}

bool QelRedRtpBlockEqual(const QelRedRtpBlock* a, const QelRedRtpBlock* b)
{
    return a->payloadType == b->payloadType && a->timestampOffset == b->timestampOffset &&
           QelDataBufferEqual(&a->data, &b->data);
}

uint8_t QelRedRtpBlockGetPayloadType(const QelRedRtpBlock* block)
{
    return block->payloadType;
}

void QelRedRtpBlockSetPayloadType(QelRedRtpBlock* block, uint8_t payloadType)
{
    block->payloadType = payloadType;
}

uint16_t QelRedRtpBlockGetTimestamp(const QelRedRtpBlock* block)
{
    return block->timestampOffset;
}

QelDataBuffer* QelRedRtpBlockGetData(QelRedRtpBlock* block)
{
    return &block->data;
}

// ---------------------------------------------------------------- payload

QelRedRtp* QelRedRtpConstruct(QelRedRtp* red, QelAllocator* allocator)
{
    red->allocator = allocator;
    QelVector_QelRedRtpBlockConstructDefault(&red->blocks, allocator);
    QelDataBufferConstruct(&red->buffer, 0, allocator);
    return red;
}

QelRedRtp* QelRedRtpConstructCopy(QelRedRtp* red, const QelRedRtp* other)
{
    if (QelVector_QelRedRtpBlockConstructCopy(&red->blocks, &other->blocks) == NULL)
        return NULL;
    red->allocator = other->allocator;
    QelDataBufferConstruct(&red->buffer, 0, other->allocator);
    return red;
}

QelRedRtp* QelRedRtpAssign(QelRedRtp* red, const QelRedRtp* other)
{
    if (QelVector_QelRedRtpBlockAssign(&red->blocks, &other->blocks) == NULL)
        return NULL;
    red->allocator = other->allocator;
    return red;
}

void QelRedRtpDestruct(QelRedRtp* red)
{
    QelVector_QelRedRtpBlockDestruct(&red->blocks);
    QelDataBufferDestruct(&red->buffer);
}

void QelRedRtpClearBlocks(QelRedRtp* red)
{
    QelVector_QelRedRtpBlockEraseRange(&red->blocks, red->blocks.begin, red->blocks.end);
}

bool QelRedRtpAddBlock(QelRedRtp* red, uint8_t payloadType, uint16_t timestampOffset,
                       const QelDataBuffer* data)
{
    QelRedRtpBlock block;
    if (QelRedRtpBlockConstruct(&block, payloadType, timestampOffset, data, red->allocator) == NULL)
        return false;
    const bool added = QelVector_QelRedRtpBlockPushBack(&red->blocks, &block);
    QelRedRtpBlockDestruct(&block);
    return added;
}

uint32_t QelRedRtpGetBlockCount(const QelRedRtp* red)
{
    return static_cast<uint32_t>(QelVector_QelRedRtpBlockSize(&red->blocks));
}

QelDataBuffer* QelRedRtpEncodeToBuf(QelRedRtp* red, uint32_t count)
{
    const QelSizeT total = QelVector_QelRedRtpBlockSize(&red->blocks);
    const QelSizeT k = count < total ? count : total;
    const QelRedRtpBlock* first = red->blocks.end - k;

    QelSizeT size = 0;
    for (QelSizeT i = 0; i < k; ++i)
    {
        const QelSizeT length = QelDataBufferGetLength(&first[i].data);
        if (length > QEL_RED_RTP_MAX_BLOCK_SIZE)
        {
            QEL_LOG_WARNING(g_qelRedRtpLog, "RED Payload size %u exceeds 1024 bytes",
                            static_cast<unsigned>(length));
            return NULL;
        }
        const bool primary = i + 1 == k;
        // A redundant block's length field has 10 bits: 1024 would be sent as 0.
        if (!primary && length > QEL_RED_RTP_MAX_REDUNDANT_BLOCK_SIZE)
        {
            QEL_LOG_WARNING(g_qelRedRtpLog, "RED Payload size %u exceeds 1023 bytes",
                            static_cast<unsigned>(length));
            return NULL;
        }
        size += (primary ? kPrimaryHeaderSize : kRedundantHeaderSize) + length;
    }

    // The previous payload may still be held by whoever sent it: new storage then.
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(&red->buffer, size, red->allocator))
        return NULL;
    QelDataBufferSetLength(&red->buffer, 0);
    QelDataBufferSetBitPosition(&red->buffer, 0);
    if (k == 0)
        return &red->buffer;

    for (QelSizeT i = 0; i < k; ++i)
    {
        const QelRedRtpBlock* b = &first[i];
        if (i + 1 < k)
        {
            QelDataBufferWriteBits8(&red->buffer, 1, 1);
            QelDataBufferWriteBits8(&red->buffer, b->payloadType & 0x7F, 7);
            QelDataBufferWriteBits16(&red->buffer, b->timestampOffset & 0x3FFF, 14);
            QelDataBufferWriteBits16(&red->buffer,
                                     static_cast<uint16_t>(QelDataBufferGetLength(&b->data)), 10);
        }
        else
        {
            QelDataBufferWriteBits8(&red->buffer, 0, 1);
            QelDataBufferWriteBits8(&red->buffer, b->payloadType & 0x7F, 7);
        }
    }
    for (QelSizeT i = 0; i < k; ++i)
        QelDataBufferWriteBuffer(&red->buffer, &first[i].data);
    return &red->buffer;
}

QelDataBuffer* QelRedRtpGetBuffer(QelRedRtp* red)
{
    return &red->buffer;
}

bool QelRedRtpDecodeFromBuf(QelRedRtp* red, const QelDataBuffer* payload)
{
    const uint8_t* bytes = QelDataBufferGetDataConst(payload);
    const QelSizeT n = QelDataBufferGetLength(payload);
    const QelSizeT firstNew = QelVector_QelRedRtpBlockSize(&red->blocks);

    // Headers. `remaining` counts the bytes neither header nor claimed data.
    QelSizeT position = 0;
    QelSizeT remaining = n;
    bool primarySeen = false;
    while (!primarySeen && remaining >= 2)
    {
        const uint8_t first = bytes[position];
        const uint8_t payloadType = first & 0x7F;
        uint16_t offset = 0;
        QelSizeT length;
        if (first & 0x80)
        {
            if (remaining < kRedundantHeaderSize)
                return false;
            offset = static_cast<uint16_t>((bytes[position + 1] << 6) | (bytes[position + 2] >> 2));
            length =
                static_cast<QelSizeT>(((bytes[position + 2] & 0x03) << 8) | bytes[position + 3]);
            position += kRedundantHeaderSize;
            remaining -= kRedundantHeaderSize;
        }
        else
        {
            position += kPrimaryHeaderSize;
            remaining -= kPrimaryHeaderSize;
            length = remaining;
            primarySeen = true;
        }
        if (length > remaining)
        {
            QEL_LOG_WARNING(g_qelRedRtpLog,
                            "RED Block payload size %u exceeds remaining packet size %u",
                            static_cast<unsigned>(length), static_cast<unsigned>(remaining));
            return false;
        }
        QelDataBuffer data;
        if (QelDataBufferConstruct(&data, length, red->allocator) == NULL)
            return false;
        const bool added = QelRedRtpAddBlock(red, payloadType, offset, &data);
        QelDataBufferDestruct(&data);
        if (!added)
            return false;
        remaining -= length;
    }
    // No primary: either no header with F = 0 or an empty primary (fewer
    // than 2 bytes left when its header was due).
    if (!primarySeen)
        return false;

    // Data, in header order, after the headers.
    for (QelRedRtpBlock* b = red->blocks.begin + firstNew; b != red->blocks.end; ++b)
    {
        const QelSizeT length = QelDataBufferGetCapacity(&b->data);
        if (length != 0)
            memcpy(QelDataBufferGetData(&b->data), bytes + position, length);
        QelDataBufferSetLength(&b->data, length);
        position += length;
    }
    return true;
}

uint8_t QelRedRtpGetBlockPayloadType(const QelRedRtp* red, uint32_t index)
{
    return red->blocks.begin[index].payloadType;
}

void QelRedRtpSetBlockPayloadType(QelRedRtp* red, uint32_t index, uint8_t payloadType)
{
    red->blocks.begin[index].payloadType = payloadType;
}

uint16_t QelRedRtpGetBlockTimestamp(const QelRedRtp* red, uint32_t index)
{
    return red->blocks.begin[index].timestampOffset;
}

QelDataBuffer* QelRedRtpGetBlockData(QelRedRtp* red, uint32_t index)
{
    return &red->blocks.begin[index].data;
}

uint8_t QelRedRtpGetBlockPayloadTypeByTimestamp(const QelRedRtp* red, uint16_t offset)
{
    for (const QelRedRtpBlock* b = red->blocks.begin; b != red->blocks.end; ++b)
        if (b->timestampOffset == offset)
            return b->payloadType;
    return 0;
}

QelDataBuffer* QelRedRtpGetBlockDataByTimestamp(QelRedRtp* red, uint16_t offset)
{
    for (QelRedRtpBlock* b = red->blocks.begin; b != red->blocks.end; ++b)
        if (b->timestampOffset == offset)
            return &b->data;
    return NULL;
}
