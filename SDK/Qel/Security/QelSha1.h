#pragma once
// SHA-1 (FIPS 180) as a streaming context. The compression runs through a
// process-wide slot filled by QelSha1Initialize with the fastest block
// function this processor supports.
#include <cstdint>
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_SHA1_DIGEST_SIZE = 20
};

struct QelSha1Ctx
{
    QelUint64 totalBits;   // message length so far, in bits
    uint32_t state[5];     // H0..H4
    uint8_t buffer[64];    // an incomplete block
    int32_t bufferedCount; // 0..63; -1 once finished or destroyed
};

// Compresses the whole 64-byte blocks at the start of data (length / 64 of
// them) into ctx->state; ignores the total length and the buffer.
typedef void (*QelSha1BlockFn)(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length);

QelSha1Ctx* QelSha1CtxConstruct(QelSha1Ctx* ctx);
QelSha1Ctx* QelSha1CtxConstructCopy(QelSha1Ctx* dst, const QelSha1Ctx* src);
QelSha1Ctx* QelSha1CtxAssign(QelSha1Ctx* dst, const QelSha1Ctx* src);
void QelSha1CtxDestruct(QelSha1Ctx* ctx);
QelBool QelSha1CtxUpdate(QelSha1Ctx* ctx, const void* data, QelSizeT length);
QelBool QelSha1CtxFinal(QelSha1Ctx* ctx, uint8_t* digest);
void QelSha1(const void* data, QelSizeT length, uint8_t* digest);

void QelSha1CtxUpdate_C_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length);
void QelSha1CtxUpdate_SSSE3_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length);
// On the processor's SHA instructions (with SSE4.1 and SSSE3).
void QelSha1CtxUpdate_ShaNi_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length);

QelBool QelSha1Initialize();
void QelSha1Uninitialize();
QelBool QelSha1DoSelfTests();
QelBool QelSha1UsingSsse3();
QelBool QelSha1UsingShaNi();
QelBool QelSha1UsingNeon();
QelBool QelSha1UsingArmCrypt();
