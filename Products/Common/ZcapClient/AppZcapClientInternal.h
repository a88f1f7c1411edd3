#pragma once
// The records of the Zcap client and its transactions, shared by the
// client's thread, the transaction operations and the encoder.
#include <atomic>

#include "AppZcapClient.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "ZCAP20.h"

struct ZcapQueueEvent;
typedef AppZcapTransaction_* AppZcapTransactionPtr;
QEL_SCALAR_ELEMENT_DECLARE(AppZcapTransactionId)
QEL_SCALAR_ELEMENT_DECLARE(AppZcapTransactionPtr)
QEL_UNORDERED_DECLARE(AppZcapTransactionId, AppZcapTransactionPtr)

struct AppZcapTransaction_
{
    AppZcapClient_* client;
    AppZcapTransactionId id; // RequestID or IndicationID; 0 until sent, and for extensions
    ZCAP20Message* message;
    int32_t type;
    ZCAP20Message* response;
    QelTimer* timer; // only while a sent request waits for its response
};

struct AppZcapClient_
{
    char channel[16];
    AppZcapEventCallback eventCallback;
    AppZcapSendCallback sendCallback;
    void* userData;
    std::atomic<bool> running;
    QelQueue queue;
    QelThread thread;
    uint32_t lastId;
    QelUnordered_AppZcapTransactionId__AppZcapTransactionPtr map;
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    bool threadConstructed; // the thread object exists and must be destructed
    // Set once Stop has joined the thread and closed what was queued: a
    // transaction handed over before then is closed by its owner at once.
    std::atomic<bool> stopped;
    struct ZcapQueueEvent* leftover; // taken by the thread while stopping, for Stop
};

QelLogCategory AppZcapLog();

// A transaction for a message; NULL when it cannot be allocated.
AppZcapTransaction_* AppZcapTransactionAllocate(AppZcapClient_* client, ZCAP20Message* message,
                                                AppZcapTransactionId id, int32_t type);
// Destroys and frees a message made from the allocator (NULL is nothing).
void AppZcapMessageFree(ZCAP20Message* message, QelAllocator* allocator);
