/*
 * Buffers the bytes of a stream and hands them on as whole STUN messages, one callback per
 * message. DataReceived appends each chunk to pending, takes the size of the message at the head
 * from its header and delivers while a full message is there; the rest waits for the next chunk.
 * Send passes its buffers on as they are. The constructor registers these functions with the base
 * framer and gives the framer itself as user data, which Own turns back into the typed object.
 */
#include "QelStunStreamFramer.h"

#include "QelStunInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

QelStunStreamFramer* Own(QelStreamFramer* base, void* userData)
{
    auto* framer = static_cast<QelStunStreamFramer*>(userData);
    QEL_ASSERT(framer && &framer->base == base);
    return framer;
}

bool DataReceived(QelStreamFramer* base, void* userData, const uint8_t* bytes, size_t length,
                  void* /*reserved*/, QelStreamFramerPacketCallback callback, void* callbackData)
{
    QelStunStreamFramer* framer = Own(base, userData);
    if (length &&
        !QelStringAppendCStrLen(&framer->pending, reinterpret_cast<const char*>(bytes), length))
        return false;
    // Deliveries must not feed the same framer again.
    QEL_ASSERT(framer->runningDestroyed == nullptr);
    bool destroyed = false;
    framer->runningDestroyed = &destroyed;
    size_t offset = 0;
    for (;;)
    {
        const uint8_t* data =
            reinterpret_cast<const uint8_t*>(QelStringGetCStr(&framer->pending)) + offset;
        size_t remaining = QelStringGetLength(&framer->pending) - offset;
        if (remaining == 0)
            break;
        if (framer->expectedLength == 0)
        {
            if (remaining < 4)
                break;
            // The top two bits of every STUN message are zero.
            if (data[0] >= 64)
            {
                QEL_LOG_ERROR(QelLogGetCategoryByName("QelTransport"),
                              "Malformed packet on STUN packet stream");
                framer->runningDestroyed = nullptr;
                return false;
            }
            // The length field in bytes 2 and 3 leaves out the 20-byte header: 00 08 gives 8 + 20
            // = 28 bytes. The size is kept between calls, so a message split over several chunks
            // has its header read once.
            framer->expectedLength = (static_cast<size_t>(data[2]) << 8 | data[3]) + 20;
        }
        if (remaining < framer->expectedLength)
            break;
        size_t messageLength = framer->expectedLength;
        QEL_LOG_RECEIVED(QelStunGetLogCategory(),
                         "Calling callback for complete packet received, %lu bytes",
                         static_cast<unsigned long>(messageLength));
        callback(base, data, messageLength, true, nullptr, callbackData);
        // The callback may have destructed the framer and pending with it, so no member may be
        // touched on this path. That is why the flag lives on the stack.
        if (destroyed)
            return true;
        offset += messageLength;
        framer->expectedLength = 0;
    }
    // Delivered bytes leave pending in one go after the loop, so the remainder moves to the front
    // once and not once per message.
    if (offset)
        QelStringEraseSubstring(&framer->pending, 0, offset);
    framer->runningDestroyed = nullptr;
    return true;
}

bool Send(QelStreamFramer* base, void* userData, const struct iovec* buffers, size_t count,
          bool /*complete*/, QelStreamFramerSendCallback callback, void* sendData)
{
    Own(base, userData);
    return callback(base, buffers, count, sendData);
}

void Reset(QelStreamFramer* base, void* userData)
{
    QelStunStreamFramer* framer = Own(base, userData);
    QelStringEraseSubstring(&framer->pending, 0, QelStringGetLength(&framer->pending));
    framer->expectedLength = 0;
    framer->runningDestroyed = nullptr;
}

} // namespace

QelStunStreamFramer* QelStunStreamFramerConstruct(QelStunStreamFramer* framer,
                                                  QelAllocator* allocator)
{
    if (!framer || !QelStringConstructDefault(&framer->pending, allocator))
        return nullptr;
    QelStreamFramerConstruct(&framer->base, DataReceived, Send, Reset, framer);
    framer->expectedLength = 0;
    framer->runningDestroyed = nullptr;
    return framer;
}

void QelStunStreamFramerDestruct(QelStunStreamFramer* framer)
{
    if (framer->runningDestroyed)
        *framer->runningDestroyed = true;
    QelStringDestruct(&framer->pending);
    QelStreamFramerDestruct(&framer->base);
}

QelStreamFramer* QelStunStreamFramerGetStreamFramer(QelStunStreamFramer* framer)
{
    return &framer->base;
}
