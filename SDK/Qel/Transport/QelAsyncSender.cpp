// The asynchronous sender: buffering, the writable and blocked steps, and
// the closes.
#include "QelAsyncSender.h"

#include <cstring>

#include "QelTransportInternal.h"

namespace
{

inline QelLogCategory Category()
{
    return QelTransportGetLogCategory();
}

// Sent bytes stay at the front of the buffer until they are erased, and offset counts them: length
// 100 with offset 30 leaves 70 to send. Callers hold the lock.
inline size_t Pending(const QelAsyncSender* as)
{
    return QelStringGetLength(&as->buffer) - as->offset;
}

inline unsigned SocketOf(const QelSocketListener* listener)
{
    return static_cast<unsigned>(QelSocketListenerGetSocket(listener)->handle);
}

// Declared early because SendReady installs it again after a partial send.
void Blocked(QelSocketListener* listener, void* data);

// Closes the sender with a status: the writable callback goes, then the
// owner hears of it. Called without the lock.
void CloseWith(QelAsyncSender* as, QelSocketStatus status)
{
    // The listener is copied under the lock and used after its release, so that the owner's
    // callback can call back into the sender, which takes the lock again.
    QelMutexLock(&as->lock);
    QelSocketListener* listener = as->listener;
    as->congestionStart = QEL_TIME_NEVER;
    QelMutexUnlock(&as->lock);
    if (listener)
        QelSocketListenerSetCallback(listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                     nullptr);
    if (status != QEL_SOCKETSTATUS_OK)
        QEL_LOG_DEBUG(Category(), "Abnormal async sender close: %s", QelSocketStatusToStr(status));
    // Nothing here touches the sender after the callback. Each caller has already set the state to
    // CLOSED, so a CloseNow made inside the callback does not report a second time.
    as->closeCallback(as, status);
}

// Writable: one send of everything buffered.
void SendReady(QelSocketListener* listener, void* data)
{
    auto* as = static_cast<QelAsyncSender*>(data);
    QelMutexLock(&as->lock);
    if (as->state == QEL_ASYNC_SENDER_CLOSED || listener != as->listener)
    {
        // Closed at once, or the listener was replaced: nothing more leaves
        // through this one.
        QelMutexUnlock(&as->lock);
        return;
    }
    if (as->congestionStart != QEL_TIME_NEVER)
    {
        QelTime congested = QelTimeGetCurrentMonotonicTime() - as->congestionStart;
        // Splitting by a million gives milliseconds with six decimals: 2500000 is logged as
        // 2.500000 ms.
        QEL_LOG_INFO(Category(), "Socket congestion cleared after %lld.%06ld ms on socket %u",
                     static_cast<long long>(congested / 1000000),
                     static_cast<long>(congested % 1000000), SocketOf(listener));
        as->congestionStart = QEL_TIME_NEVER;
    }
    const size_t pending = Pending(as);
    size_t sent = 0;
    // The lock stays held across the send, so no append can move the buffer while its bytes are
    // being read.
    QelSocketStatus status =
        QelSocketSend(QelSocketListenerGetSocket(listener),
                      QelStringGetCStr(&as->buffer) + as->offset, pending, 0, &sent);
    if (status == QEL_SOCKETSTATUS_WOULD_BLOCK || status == QEL_SOCKETSTATUS_INTERRUPTED)
    {
        // A writable report that did not hold: try again at the next one.
        QelMutexUnlock(&as->lock);
        return;
    }
    if (status != QEL_SOCKETSTATUS_OK)
    {
        QEL_LOG_DEBUG(Category(), "Send %lu bytes to socket %u failed: %s",
                      static_cast<unsigned long>(pending), SocketOf(listener),
                      QelSocketStatusToStr(status));
        const bool wasClosed = as->state == QEL_ASYNC_SENDER_CLOSED;
        // Set before the lock is released, so that a concurrent Close or CloseNow finds the sender
        // closed and does not report it as well.
        as->state = QEL_ASYNC_SENDER_CLOSED;
        QelMutexUnlock(&as->lock);
        if (!wasClosed)
            CloseWith(as, status);
        return;
    }
    QEL_LOG_SENT(Category(), "Sent %lu bytes (of %lu buffered) on async sender to socket %u",
                 static_cast<unsigned long>(sent), static_cast<unsigned long>(pending),
                 SocketOf(listener));
    // A partial send only moves offset: 30 of 100 bytes sent leaves 70 pending and the writable
    // callback in place.
    as->offset += sent;
    if (Pending(as) == 0)
    {
        QelStringResize(&as->buffer, 0, nullptr);
        as->offset = 0;
        // A Close that found data waiting is completed here, once the last byte has been handed to
        // the socket.
        if (as->state == QEL_ASYNC_SENDER_CLOSING)
        {
            as->state = QEL_ASYNC_SENDER_CLOSED;
            QelMutexUnlock(&as->lock);
            CloseWith(as, QEL_SOCKETSTATUS_OK);
            return;
        }
        // Writable reports are of no use with an empty buffer; the next send finds nothing pending
        // and arms the listener again.
        QelSocketListenerSetCallback(listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                     nullptr);
    }
    else if (!QelSocketListenerSetNegativeCallback(listener, Blocked,
                                                   QEL_SOCKET_LISTENER_CONDITION_WRITABLE, as))
    {
        // Only the congestion report is lost by this failure; the writable callback is still set
        // and goes on draining.
        QEL_LOG_ERROR(Category(),
                      "Error setting negative write callback for async sender on "
                      "socket %u",
                      SocketOf(listener));
    }
    QelMutexUnlock(&as->lock);
}

// Not writable in a cycle while data waits.
void Blocked(QelSocketListener* listener, void* data)
{
    auto* as = static_cast<QelAsyncSender*>(data);
    QelMutexLock(&as->lock);
    // Only the first blocked cycle records the time, so the duration logged later covers the whole
    // congestion.
    if (as->congestionStart == QEL_TIME_NEVER)
    {
        as->congestionStart = QelTimeGetCurrentMonotonicTime();
        QEL_LOG_WARNING(Category(), "Socket %u congested, %lu bytes buffered", SocketOf(listener),
                        static_cast<unsigned long>(Pending(as)));
    }
    // The next writable step sets it again.
    QelSocketListenerSetNegativeCallback(listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                         nullptr);
    QelMutexUnlock(&as->lock);
}

// Sets both callbacks on the listener; logs which one failed.
bool Arm(QelAsyncSender* as, QelSocketListener* listener, const char* prefix)
{
    if (!QelSocketListenerSetCallback(listener, SendReady, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                      as))
    {
        QEL_LOG_ERROR(Category(), "%sSet listener callback failed.", prefix);
        return false;
    }
    if (!QelSocketListenerSetNegativeCallback(listener, Blocked,
                                              QEL_SOCKET_LISTENER_CONDITION_WRITABLE, as))
    {
        QEL_LOG_ERROR(Category(), "%sSet negative listener callback failed.", prefix);
        // Undoes the first step, so that a failed Arm does not leave the writable callback behind.
        QelSocketListenerSetCallback(listener, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                     nullptr);
        return false;
    }
    return true;
}

} // namespace

// Installs no callbacks; the first send or a later change of listener does that. The listener may
// be null, in which case data is buffered until one is set. Returns null on failure, with the lock
// destructed again if it had been built.
QelAsyncSender* QelAsyncSenderConstruct(QelAsyncSender* as, QelSocketListener* listener,
                                        QelAsyncSenderCloseCallback closeCallback, void* userData,
                                        QelAllocator* allocator)
{
    std::memset(static_cast<void*>(as), 0, sizeof(*as));
    if (!QelMutexConstruct(&as->lock))
        return nullptr;
    if (!QelStringConstructDefault(&as->buffer, allocator))
    {
        QelMutexDestruct(&as->lock);
        return nullptr;
    }
    as->offset = 0;
    as->state = QEL_ASYNC_SENDER_OPEN;
    as->listener = listener;
    as->closeCallback = closeCallback;
    as->congestionStart = QEL_TIME_NEVER;
    as->userData = userData;
    return as;
}

void QelAsyncSenderDestruct(QelAsyncSender* as)
{
    // A sender not yet closed reports its close from here, so closeCallback can run during
    // destruction, while the lock and buffer still exist.
    QelAsyncSenderCloseNow(as);
    QelStringDestruct(&as->buffer);
    QelMutexDestruct(&as->lock);
}

bool QelAsyncSenderSetSocketListener(QelAsyncSender* as, QelSocketListener* listener)
{
    QelMutexLock(&as->lock);
    QelSocketListener* previous = as->listener;
    QelMutexUnlock(&as->lock);
    if (previous == listener)
        return true;
    // Done with the lock released. A SendReady that is still under way for the old listener either
    // finishes before the swap below or sees that its listener was replaced and returns.
    if (previous)
        QelSocketListenerSetCallback(previous, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                     nullptr);
    QelMutexLocker lock(&as->lock);
    as->listener = listener;
    as->congestionStart = QEL_TIME_NEVER;
    // Waiting data moves to the new listener; with none waiting, the next send arms it. A CLOSING
    // sender is included because it still has to drain.
    if (as->state != QEL_ASYNC_SENDER_CLOSED && Pending(as) > 0 && listener)
        return Arm(as, listener, "");
    return true;
}

bool QelAsyncSenderSend(QelAsyncSender* as, const void* bytes, size_t length)
{
    struct iovec buffer = {const_cast<void*>(bytes), length};
    return QelAsyncSenderSendMsg(as, &buffer, 1);
}

bool QelAsyncSenderSendMsg(QelAsyncSender* as, const struct iovec* buffers, size_t count)
{
    QelMutexLocker lock(&as->lock);
    if (as->state != QEL_ASYNC_SENDER_OPEN)
        return false;
    const size_t old = Pending(as);
    size_t added = 0;
    for (size_t i = 0; i < count; ++i)
        added += buffers[i].iov_len;
    const size_t total = old + added;
    // The second test catches wraparound of old + added. The limit applies to unsent bytes; the
    // sent front is not counted.
    if (total > QEL_ASYNC_SENDER_MAX_BUFFER_SIZE || total < old)
    {
        QEL_LOG_ERROR(Category(),
                      "Send failed. Send buffer for async sender %p full: requested send capacity "
                      "%lu (%lu old + %lu new) > max buffer size %lu.",
                      static_cast<void*>(as), static_cast<unsigned long>(total),
                      static_cast<unsigned long>(old), static_cast<unsigned long>(added),
                      static_cast<unsigned long>(QEL_ASYNC_SENDER_MAX_BUFFER_SIZE));
        return false;
    }
    // Written bytes leave the front once they are at least half of the
    // buffer, so that erasing costs no more than the appends did.
    if (as->offset > 0 && as->offset >= QelStringGetLength(&as->buffer) / 2)
    {
        QelStringEraseSubstring(&as->buffer, 0, as->offset);
        as->offset = 0;
    }
    // With 30 of 100 bytes sent, the front stays, as 30 is less than 50. Adding 50 bytes then
    // makes total 120 and needed 150.
    const size_t needed = as->offset + total;
    // Reserving the full size before the first append lets a failure refuse the message with none
    // of it in the buffer.
    if (needed > as->buffer.capacity && !QelStringReserve(&as->buffer, needed))
    {
        QEL_LOG_ERROR(Category(),
                      "Send failed. String reserve for async sender %p buffer capacity %lu "
                      "failed.",
                      static_cast<void*>(as), static_cast<unsigned long>(needed));
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        QelStringAppendCStrLen(&as->buffer, static_cast<const char*>(buffers[i].iov_base),
                               buffers[i].iov_len);
    // Older pending bytes had the callbacks set when they were queued or when the listener
    // changed. Without a listener, QelAsyncSenderSetSocketListener arms later.
    if (old > 0 || !as->listener)
        return true;
    if (!Arm(as, as->listener, "Send failed. "))
    {
        // Nothing was pending before this call, so clearing the buffer drops only the message
        // being refused.
        QelStringResize(&as->buffer, 0, nullptr);
        as->offset = 0;
        return false;
    }
    return true;
}

void QelAsyncSenderClose(QelAsyncSender* as)
{
    QelMutexLock(&as->lock);
    if (as->state != QEL_ASYNC_SENDER_OPEN)
    {
        QelMutexUnlock(&as->lock);
        return;
    }
    if (Pending(as) == 0)
    {
        as->state = QEL_ASYNC_SENDER_CLOSED;
        QelMutexUnlock(&as->lock);
        CloseWith(as, QEL_SOCKETSTATUS_OK);
        return;
    }
    // Further sends are refused from now on, while SendReady empties the buffer and then reports
    // the close.
    as->state = QEL_ASYNC_SENDER_CLOSING;
    QelMutexUnlock(&as->lock);
}

void QelAsyncSenderCloseNow(QelAsyncSender* as)
{
    QelMutexLock(&as->lock);
    const bool wasClosed = as->state == QEL_ASYNC_SENDER_CLOSED;
    as->state = QEL_ASYNC_SENDER_CLOSED;
    // Unsent data is discarded, yet the owner is told QEL_SOCKETSTATUS_OK. On a sender that was
    // already closed it hears nothing more.
    QelStringResize(&as->buffer, 0, nullptr);
    as->offset = 0;
    QelMutexUnlock(&as->lock);
    if (!wasClosed)
        CloseWith(as, QEL_SOCKETSTATUS_OK);
}

void* QelAsyncSenderGetUserData(QelAsyncSender* as)
{
    return as->userData;
}
