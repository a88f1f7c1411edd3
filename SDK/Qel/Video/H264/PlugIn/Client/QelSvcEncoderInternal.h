#pragma once
// Shared by the encoder plug-in's files: log categories, the queued frame
// item and the send path's entry points.
#include "QelH264SvcEncoderPlugIn.h"
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelH264SvcEncoderPlugInLog;
extern QelLogCategory g_qelH264SvcEncoderPlugInFrameDropLog;
extern QelLogCategory g_qelH264SvcPaceLog;

// One queued frame.
struct QelSvcEncoderQueueItem
{
    QelYuv420Image image;
    int64_t timestamp;
    int64_t elapsedTime;
    int64_t queuedAt; // monotonic
    uint32_t parNumerator;
    uint32_t parDenominator;
};
void QelSvcEncoderFreeItem_(QelH264SvcEncoderPlugIn* instance, QelSvcEncoderQueueItem* item);

// The encoder thread's age filter for an item queued at queuedAt: updates
// the smoothed age and answers whether to encode it.
bool QelSvcEncoderPassesAgeFilter_(QelH264SvcEncoderPlugIn* instance, QelTime now,
                                   QelTime queuedAt);

// The encoder's callbacks (user data: the instance).
QelDataBuffer* GetOutputBuffer(uint32_t sliceThread, uint32_t* outBudget, void* instance);
void ProcessEncodedBuffer(uint32_t sliceThread, QelDataBuffer* buffer, void* instance);
uint32_t GetActualPacketOverhead(void* instance);
