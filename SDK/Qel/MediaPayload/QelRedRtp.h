#pragma once
// The RTP payload for redundant audio (RFC 2198): one packet carries the
// current (primary) coded frame and earlier frames (redundant blocks), each
// with its own payload type and its timestamp offset from the packet's RTP
// timestamp. Headers: 4 bytes per redundant block (F=1, 7-bit payload type,
// 14-bit timestamp offset, 10-bit length), then 1 byte for the primary (F=0,
// payload type); then the blocks' bytes in header order. The primary's length
// is whatever remains.
//
// Block data shares storage with the caller's buffers; nothing is copied on
// add. Log lines go to "QelRedRtp" (registered by the media payload module).
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelVector.h"

// Largest data of one block; a redundant block also has to fit the 10-bit
// length of its header, so it holds at most 1023 bytes.
#define QEL_RED_RTP_MAX_BLOCK_SIZE 1024
#define QEL_RED_RTP_MAX_REDUNDANT_BLOCK_SIZE 1023

struct QelRedRtpBlock
{
    uint8_t payloadType;      // only the low 7 bits travel
    uint16_t timestampOffset; // before the packet's timestamp; only the low 14 bits travel
    QelDataBuffer data;       // shares storage with the buffer it was made from
    QelAllocator* allocator;
};

// NULL (and a WARNING) when data holds more than 1024 bytes.
QelRedRtpBlock* QelRedRtpBlockConstruct(QelRedRtpBlock* block, uint8_t payloadType,
                                        uint16_t timestampOffset, const QelDataBuffer* data,
                                        QelAllocator* allocator);
QelRedRtpBlock* QelRedRtpBlockConstructDefault(QelRedRtpBlock* block, QelAllocator* allocator);
QelRedRtpBlock* QelRedRtpBlockConstructCopy(QelRedRtpBlock* block, const QelRedRtpBlock* other);
QelRedRtpBlock* QelRedRtpBlockAssign(QelRedRtpBlock* block, const QelRedRtpBlock* other);
void QelRedRtpBlockDestruct(QelRedRtpBlock* block);
// Payload type, timestamp offset and data bytes equal.
bool QelRedRtpBlockEqual(const QelRedRtpBlock* a, const QelRedRtpBlock* b);
uint8_t QelRedRtpBlockGetPayloadType(const QelRedRtpBlock* block);
void QelRedRtpBlockSetPayloadType(QelRedRtpBlock* block, uint8_t payloadType);
uint16_t QelRedRtpBlockGetTimestamp(const QelRedRtpBlock* block);
QelDataBuffer* QelRedRtpBlockGetData(QelRedRtpBlock* block);

QEL_VECTOR_DECLARE(QelRedRtpBlock)

struct QelRedRtp
{
    QelAllocator* allocator;
    QelVector_QelRedRtpBlock blocks; // oldest redundant block first, the primary last
    QelDataBuffer buffer;            // the last encoded payload, reused while large enough
};

QelRedRtp* QelRedRtpConstruct(QelRedRtp* red, QelAllocator* allocator);
// The blocks are copied (their data shared); the copy starts with an empty
// buffer, and an assignment keeps the destination's buffer.
QelRedRtp* QelRedRtpConstructCopy(QelRedRtp* red, const QelRedRtp* other);
QelRedRtp* QelRedRtpAssign(QelRedRtp* red, const QelRedRtp* other);
void QelRedRtpDestruct(QelRedRtp* red);

void QelRedRtpClearBlocks(QelRedRtp* red);
// Appends a block sharing data; false when data holds more than 1024 bytes
// or memory runs out.
bool QelRedRtpAddBlock(QelRedRtp* red, uint8_t payloadType, uint16_t timestampOffset,
                       const QelDataBuffer* data);
uint32_t QelRedRtpGetBlockCount(const QelRedRtp* red);

// Encodes the last count blocks (all when there are fewer) into the buffer
// and returns it; NULL when a block is too large for its header or memory
// runs out. The buffer is written only when no one else shares it.
QelDataBuffer* QelRedRtpEncodeToBuf(QelRedRtp* red, uint32_t count);
QelDataBuffer* QelRedRtpGetBuffer(QelRedRtp* red);
// Parses a received payload and appends its blocks (each with its own copy
// of the bytes). False on a malformed payload; the blocks appended before
// the fault stay, so callers clear the list before each decode.
bool QelRedRtpDecodeFromBuf(QelRedRtp* red, const QelDataBuffer* payload);

// By index, below the block count.
uint8_t QelRedRtpGetBlockPayloadType(const QelRedRtp* red, uint32_t index);
void QelRedRtpSetBlockPayloadType(QelRedRtp* red, uint32_t index, uint8_t payloadType);
uint16_t QelRedRtpGetBlockTimestamp(const QelRedRtp* red, uint32_t index);
QelDataBuffer* QelRedRtpGetBlockData(QelRedRtp* red, uint32_t index);
// The first block with that timestamp offset: its payload type (0 when
// none) and its data (NULL when none).
uint8_t QelRedRtpGetBlockPayloadTypeByTimestamp(const QelRedRtp* red, uint16_t offset);
QelDataBuffer* QelRedRtpGetBlockDataByTimestamp(QelRedRtp* red, uint16_t offset);
