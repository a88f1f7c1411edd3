#pragma once
// QelAsyncSender: the send side of a stream connection. It accepts any
// amount of outgoing bytes at once (up to 10 MiB waiting), keeps them in one
// buffer and writes them to the non-blocking socket whenever the socket
// engine reports the socket writable: one send per writable event, which
// may take fewer bytes than offered. Nothing is written by Send itself.
//
// It notices congestion (the socket stays unwritable while data waits) and
// logs it, once when it begins and once when it clears. A graceful close
// sends what is buffered first; the close callback runs exactly once, on the
// first transition to closed, with the socket status (OK for an orderly
// close) and never with the sender's lock held.
//
// Any thread may send, close or set the listener; the writable and blocked
// steps run on the engine's thread.
#include <sys/uio.h>

#include <cstddef>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocket.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Utils/QelString.h"

enum
{
    QEL_ASYNC_SENDER_OPEN = 0,
    QEL_ASYNC_SENDER_CLOSING = 1, // graceful close requested, buffer still draining
    QEL_ASYNC_SENDER_CLOSED = 2,
};

// Bytes that may wait in a sender (0xA00000).
#define QEL_ASYNC_SENDER_MAX_BUFFER_SIZE 10485760u

struct QelAsyncSender;
typedef void (*QelAsyncSenderCloseCallback)(QelAsyncSender* sender, QelSocketStatus status);

struct QelAsyncSender
{
    QelMutex lock;    // recursive; guards everything below
    QelString buffer; // bytes from offset on wait to be written, oldest first
    size_t offset;    // bytes at the front already written
    int state;
    QelSocketListener* listener; // NULL while the socket is not usable yet
    QelAsyncSenderCloseCallback closeCallback;
    QelTime congestionStart; // QEL_TIME_NEVER: no congestion
    void* userData;
};

QelAsyncSender* QelAsyncSenderConstruct(QelAsyncSender* sender, QelSocketListener* listener,
                                        QelAsyncSenderCloseCallback closeCallback, void* userData,
                                        QelAllocator* allocator);
// Closes at once (the close callback runs if it has not yet), then frees.
void QelAsyncSenderDestruct(QelAsyncSender* sender);
// Sets or replaces the listener; waiting bytes leave once it is set.
bool QelAsyncSenderSetSocketListener(QelAsyncSender* sender, QelSocketListener* listener);
// False when the sender is not open, the bytes would bring the buffer above
// 10 MiB, or it cannot grow; nothing is taken then.
bool QelAsyncSenderSend(QelAsyncSender* sender, const void* bytes, size_t length);
bool QelAsyncSenderSendMsg(QelAsyncSender* sender, const struct iovec* buffers, size_t count);
// Graceful: the close callback follows the last buffered byte.
void QelAsyncSenderClose(QelAsyncSender* sender);
// Immediate: buffered bytes are dropped.
void QelAsyncSenderCloseNow(QelAsyncSender* sender);
void* QelAsyncSenderGetUserData(QelAsyncSender* sender);
