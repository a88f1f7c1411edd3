#pragma once
// MD5 (RFC 1321) as a streaming context. Used by the NTLM proxy
// authentication; never for anything that needs collision resistance.
#include <cstdint>
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_MD5_DIGEST_SIZE = 16
};

struct QelMd5Ctx
{
    QelUint64 totalBits;   // message length so far, in bits
    uint32_t state[4];     // A, B, C, D
    uint8_t buffer[64];    // an incomplete block
    int32_t bufferedCount; // 0..63; -1 once finished or destroyed
};

QelMd5Ctx* QelMd5CtxConstruct(QelMd5Ctx* ctx);
QelMd5Ctx* QelMd5CtxConstructCopy(QelMd5Ctx* dst, const QelMd5Ctx* src);
QelMd5Ctx* QelMd5CtxAssign(QelMd5Ctx* dst, const QelMd5Ctx* src);
void QelMd5CtxDestruct(QelMd5Ctx* ctx);
QelBool QelMd5CtxUpdate(QelMd5Ctx* ctx, const void* data, QelSizeT length);
QelBool QelMd5CtxFinal(QelMd5Ctx* ctx, uint8_t* digest);
void QelMd5(const void* data, QelSizeT length, uint8_t* digest);

// The compression over the whole 64-byte blocks at the start of data; touches
// only the state words.
void QelMd5CtxUpdate_(QelMd5Ctx* ctx, const uint8_t* data, QelSizeT length);
