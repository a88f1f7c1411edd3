#pragma once
// HMAC-SHA1 (RFC 2104) with output truncated to any length up to 20 bytes.
#include "QelSha1.h"

struct QelHmacCtx_QelSha1Ctx
{
    QelSha1Ctx working; // takes the current message
    QelSha1Ctx inner;   // key block ^ 0x36 absorbed
    QelSha1Ctx outer;   // key block ^ 0x5c absorbed
};

QelHmacCtx_QelSha1Ctx* QelHmacCtx_QelSha1CtxConstruct(QelHmacCtx_QelSha1Ctx* ctx, const void* key,
                                                      QelSizeT keyLength);
QelBool QelHmacCtx_QelSha1CtxInit(QelHmacCtx_QelSha1Ctx* ctx);
QelBool QelHmacCtx_QelSha1CtxUpdate(QelHmacCtx_QelSha1Ctx* ctx, const void* data, QelSizeT length);
QelBool QelHmacCtx_QelSha1CtxFinal(QelHmacCtx_QelSha1Ctx* ctx, uint8_t* out, QelSizeT outLength);
void QelHmacCtx_QelSha1CtxDestruct(QelHmacCtx_QelSha1Ctx* ctx);
QelBool QelHmacSha1DoSelfTests();
