// The stream framer interface, the packet-stream framer and the RTP stream
// framer.
#include "QelStreamFramer.h"

#include <cstring>

#include "QelStreamFramerInternal.h"

namespace
{

// Turns packets into byte streams and back for two wire formats behind one table of function
// pointers. Sending puts a header before the caller's buffers and hands the array to a callback;
// receiving goes through QelStreamFramerReceive_ with a parse step that consumes bytes and calls
// the packet callback. Progress between calls lives in the framer's receive buffer and its
// remaining count. A reset or destruct made inside a packet callback raises a flag through
// destroyedMarker, and the parser then returns without touching the framer again.
inline QelLogCategory Category()
{
    return QelTransportGetLogCategory();
}

constexpr size_t kStackEntries = 16;

// The buffer array {prefix..., the caller's buffers}: on the stack up to
// kStackEntries entries, else from the allocator.
class FramedBuffers
{
  public:
    FramedBuffers(QelAllocator* allocator, size_t count)
        : m_allocator(allocator), m_count(count), m_entries(m_stack)
    {
        // A failed allocation leaves the entries null, so users must test Entries() before filling
        // it.
        if (count > kStackEntries)
            m_entries = static_cast<struct iovec*>(
                QelAllocatorAllocate(allocator, count * sizeof(struct iovec)));
    }
    ~FramedBuffers()
    {
        // The allocator is given the same byte count as at allocation, which is why the count is
        // kept.
        if (m_entries && m_entries != m_stack)
            QelAllocatorDeallocate(m_allocator, m_entries, m_count * sizeof(struct iovec));
    }
    // A copy's m_entries would point into the other object's stack array, or free the same block
    // twice.
    FramedBuffers(const FramedBuffers&) = delete;
    FramedBuffers& operator=(const FramedBuffers&) = delete;
    struct iovec* Entries() { return m_entries; }

  private:
    QelAllocator* m_allocator;
    size_t m_count;
    struct iovec m_stack[kStackEntries];
    struct iovec* m_entries;
};

uint32_t ReadBe32(const uint8_t* p)
{
    // The bytes are widened before the shift, so a first byte of 0x80 or more does not overflow a
    // signed int. The bytes 0, 0, 1, 44 give 300.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// ---------------------------------------------------------------- packet framing

// Reads a fragment header; false (logged) when it is malformed.
bool ReadHeader(const uint8_t* p, bool* partial, uint32_t* length)
{
    // The header is 'Q', 'E', a zero byte, a flag (1 when more fragments follow) and a big-endian
    // 32-bit length. The caller must have a whole header in hand; on failure neither output is
    // written.
    if (p[0] != 'Q' || p[1] != 'E' || p[2] != 0 || p[3] > 1)
    {
        QEL_LOG_ERROR(Category(), "Malformed header on packet stream");
        return false;
    }
    *partial = p[3] == 1;
    *length = ReadBe32(p + 4);
    return true;
}

// Delivers whole packets only, each as one contiguous payload. Nothing of a packet is consumed
// until its last fragment is in, so an unfinished packet is scanned again from its first header on
// the next call. position is the first undelivered byte and becomes *consumed on every return
// except the gone one.
QelStreamFramerParse_ ParseComplete(QelPacketStreamFramer* f, uint8_t* data, size_t size,
                                    size_t* consumed, const bool* gone,
                                    QelStreamFramerPacketCallback callback, void* callbackData)
{
    size_t position = 0;
    for (;;)
    {
        // Scan the fragments of the next packet; stop while any is missing.
        size_t scan = position;
        // 64 bits wide, so that adding 32-bit fragment lengths cannot wrap past the limit check.
        uint64_t total = 0;
        size_t fragments = 0;
        bool partial = true;
        while (partial)
        {
            if (size - scan < QEL_PACKET_STREAM_HEADER_SIZE)
            {
                *consumed = position;
                return QEL_STREAM_FRAMER_PARSED_;
            }
            uint32_t length;
            if (!ReadHeader(data + scan, &partial, &length))
            {
                *consumed = position;
                return QEL_STREAM_FRAMER_MALFORMED_;
            }
            total += length;
            // The limit covers the sum of the fragments and is tested before their payload has
            // arrived. With a limit of 100, fragments of 60 and 50 bytes are refused at the second
            // header, when total reaches 110.
            if (total > f->maxPacketSize)
            {
                QEL_LOG_ERROR(Category(),
                              "Packet on packet stream too large: %llu bytes announced, at most "
                              "%lu",
                              static_cast<unsigned long long>(total),
                              static_cast<unsigned long>(f->maxPacketSize));
                *consumed = position;
                return QEL_STREAM_FRAMER_MALFORMED_;
            }
            // The header check above keeps this subtraction from going below zero, and leaving
            // length on the other side avoids an overflow in scan + length.
            if (size - scan - QEL_PACKET_STREAM_HEADER_SIZE < length)
            {
                *consumed = position;
                return QEL_STREAM_FRAMER_PARSED_;
            }
            scan += QEL_PACKET_STREAM_HEADER_SIZE + length;
            ++fragments;
        }
        // Join the payloads in place behind the first header.
        uint8_t* payload = data + position + QEL_PACKET_STREAM_HEADER_SIZE;
        // Later payloads are moved down over the headers between them. With 8-byte headers and
        // fragments of 3 and 2 bytes at position 0, the first payload stays at 8 to 10 and the
        // second moves from 19 to 11, giving 5 bytes in a row.
        if (fragments > 1)
        {
            size_t header = position;
            uint8_t* end = payload;
            for (size_t i = 0; i < fragments; ++i)
            {
                // The length is read before the move, which may overwrite this very header. The
                // next header stays intact, because the bytes written never reach past the end of
                // the current payload.
                const uint32_t length = ReadBe32(data + header + 4);
                // Source and target can overlap, hence memmove; for the first fragment they are
                // the same address.
                std::memmove(end, data + header + QEL_PACKET_STREAM_HEADER_SIZE, length);
                end += length;
                header += QEL_PACKET_STREAM_HEADER_SIZE + length;
            }
        }
        QEL_LOG_RECEIVED(Category(), "Calling callback for complete packet received, %lu bytes",
                         static_cast<unsigned long>(total));
        // An empty packet is delivered too, with length 0. The payload points into data, not into
        // a copy.
        callback(&f->base, payload, static_cast<size_t>(total), true, nullptr, callbackData);
        // The callback may have reset or destroyed the framer, so the flag is tested before
        // anything else is done with it.
        if (*gone)
            return QEL_STREAM_FRAMER_GONE_;
        position = scan;
    }
}

// Delivers payload bytes as they arrive instead of waiting for whole packets. The place inside a
// fragment is kept in remaining and lastFragment, so one fragment may be spread over several
// calls; just an incomplete header is left unconsumed.
QelStreamFramerParse_ ParsePartial(QelPacketStreamFramer* f, uint8_t* data, size_t size,
                                   size_t* consumed, const bool* gone,
                                   QelStreamFramerPacketCallback callback, void* callbackData)
{
    size_t position = 0;
    while (position < size)
    {
        if (f->remaining == 0)
        {
            if (size - position < QEL_PACKET_STREAM_HEADER_SIZE)
                break;
            bool partial;
            uint32_t length;
            if (!ReadHeader(data + position, &partial, &length))
            {
                *consumed = position;
                return QEL_STREAM_FRAMER_MALFORMED_;
            }
            position += QEL_PACKET_STREAM_HEADER_SIZE;
            f->remaining = length;
            f->lastFragment = !partial;
            // Going round again tests position first, since the data may end right after the
            // header.
            continue;
        }
        const size_t available = size - position;
        const uint32_t n =
            available < f->remaining ? static_cast<uint32_t>(available) : f->remaining;
        // The framer is updated before the callback, which may reset or destroy it. If 4 bytes of
        // a 10-byte last fragment arrive, n is 4, remaining drops to 6 and complete is false; the
        // other 6 then make it true.
        f->remaining -= n;
        const bool complete = f->remaining == 0 && f->lastFragment;
        QEL_LOG_RECEIVED(Category(),
                         "Calling callback for partial packet received, %lu bytes, complete=%s",
                         static_cast<unsigned long>(n), complete ? "TRUE" : "FALSE");
        callback(&f->base, data + position, n, complete, nullptr, callbackData);
        if (*gone)
            return QEL_STREAM_FRAMER_GONE_;
        position += n;
    }
    *consumed = position;
    return QEL_STREAM_FRAMER_PARSED_;
}

bool PacketDataReceived(QelStreamFramer*, void* userData, const uint8_t* bytes, size_t length,
                        void*, QelStreamFramerPacketCallback callback, void* callbackData)
{
    auto* f = static_cast<QelPacketStreamFramer*>(userData);
    return QelStreamFramerReceive_(
        &f->receiveBuffer, &f->destroyedMarker, bytes, length,
        [&](uint8_t* data, size_t size, size_t* consumed, const bool* gone)
        {
            // The lambda captures locals by reference, so it must not outlive this call.
            return f->completeOnly
                       ? ParseComplete(f, data, size, consumed, gone, callback, callbackData)
                       : ParsePartial(f, data, size, consumed, gone, callback, callbackData);
        });
}

// Each call produces one fragment with its own header, so a packet sent in parts needs no storage
// here. The flag byte is 1 until the call that has complete set.
bool PacketSend(QelStreamFramer* framer, void* userData, const struct iovec* buffers, size_t count,
                bool complete, QelStreamFramerSendCallback callback, void* sendData)
{
    auto* f = static_cast<QelPacketStreamFramer*>(userData);
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += buffers[i].iov_len;
    // The length field has 32 bits; a larger total is refused before anything is sent.
    if (total > 0xFFFFFFFFull)
        return false;
    // A complete packet of 300 bytes gets 'Q', 'E', 0, 0, 0, 0, 1, 44.
    uint8_t header[QEL_PACKET_STREAM_HEADER_SIZE] = {'Q',
                                                     'E',
                                                     0,
                                                     static_cast<uint8_t>(complete ? 0 : 1),
                                                     static_cast<uint8_t>(total >> 24),
                                                     static_cast<uint8_t>(total >> 16),
                                                     static_cast<uint8_t>(total >> 8),
                                                     static_cast<uint8_t>(total)};
    FramedBuffers framed(f->receiveBuffer.allocator, count + 1);
    if (!framed.Entries())
        return false;
    framed.Entries()[0] = {header, sizeof(header)};
    for (size_t i = 0; i < count; ++i)
        framed.Entries()[i + 1] = buffers[i];
    // The header and perhaps the array itself are on this stack frame, so the callback must use or
    // copy them before it returns.
    return callback(framer, framed.Entries(), count + 1, sendData);
}

// Stops a running receive call, which then leaves the framer alone.
void StopReceiving(bool** marker)
{
    // Clearing the pointer once the flag is raised makes a second reset or destruct in the same
    // callback skip this step.
    if (*marker)
        **marker = true;
    *marker = nullptr;
}

void PacketReset(QelStreamFramer*, void* userData)
{
    auto* f = static_cast<QelPacketStreamFramer*>(userData);
    // Unparsed bytes and the place in the current fragment are both dropped, so the next byte
    // received is taken as the start of a header. The mode and the size limit stay.
    QelStringResize(&f->receiveBuffer, 0, nullptr);
    f->remaining = 0;
    f->lastFragment = false;
    StopReceiving(&f->destroyedMarker);
}

// ---------------------------------------------------------------- RTP framing

QelStreamFramerParse_ ParseRtp(QelRtpStreamFramer* f, uint8_t* data, size_t size, size_t* consumed,
                               const bool* gone, QelStreamFramerPacketCallback callback,
                               void* callbackData)
{
    // The 2-byte length is consumed on its own and kept in remaining, so a payload may come in a
    // later call than its prefix. Given 0, 5 and three payload bytes, complete-only mode consumes
    // 2 and waits, while the other mode delivers 3 and leaves remaining at 2.
    size_t position = 0;
    while (position < size)
    {
        if (f->remaining == 0)
        {
            if (size - position < 2)
                break;
            f->remaining = static_cast<uint32_t>(data[position]) << 8 | data[position + 1];
            position += 2;
            continue; // a length of 0 delivers nothing
        }
        const size_t available = size - position;
        uint32_t n;
        bool complete;
        if (f->completeOnly)
        {
            // The payload stays unconsumed and remaining keeps the full length, so the next call
            // makes the same test with more data.
            if (available < f->remaining)
                break;
            n = f->remaining;
            complete = true;
            QEL_LOG_RECEIVED(Category(), "Calling callback for complete packet received, %lu bytes",
                             static_cast<unsigned long>(n));
        }
        else
        {
            n = available < f->remaining ? static_cast<uint32_t>(available) : f->remaining;
            // Compared before remaining is lowered below; afterwards the two values would no
            // longer tell whether this piece ends the packet.
            complete = n == f->remaining;
            QEL_LOG_RECEIVED(Category(),
                             "Calling callback for partial packet received, %lu bytes, "
                             "complete=%s",
                             static_cast<unsigned long>(n), complete ? "TRUE" : "FALSE");
        }
        // Lowered before the callback, because the framer may be gone when it returns.
        f->remaining -= n;
        callback(&f->base, data + position, n, complete, nullptr, callbackData);
        if (*gone)
            return QEL_STREAM_FRAMER_GONE_;
        position += n;
    }
    *consumed = position;
    return QEL_STREAM_FRAMER_PARSED_;
}

bool RtpDataReceived(QelStreamFramer*, void* userData, const uint8_t* bytes, size_t length, void*,
                     QelStreamFramerPacketCallback callback, void* callbackData)
{
    auto* f = static_cast<QelRtpStreamFramer*>(userData);
    return QelStreamFramerReceive_(
        &f->receiveBuffer, &f->destroyedMarker, bytes, length,
        [&](uint8_t* data, size_t size, size_t* consumed, const bool* gone)
        { return ParseRtp(f, data, size, consumed, gone, callback, callbackData); });
}

// One length prefix must cover the entire packet, so parts sent with complete false are only
// stored and true is returned without calling the callback. The final part sends the prefix, the
// stored bytes and its own buffers together.
bool RtpSend(QelStreamFramer* framer, void* userData, const struct iovec* buffers, size_t count,
             bool complete, QelStreamFramerSendCallback callback, void* sendData)
{
    auto* f = static_cast<QelRtpStreamFramer*>(userData);
    QelString* accumulation = &f->sendAccumulation;
    if (!complete)
    {
        for (size_t i = 0; i < count; ++i)
            if (!QelStringAppendCStrLen(accumulation, static_cast<const char*>(buffers[i].iov_base),
                                        buffers[i].iov_len))
            {
                // One failed append discards all parts stored so far, so the caller has to begin
                // the packet again.
                QelStringResize(accumulation, 0, nullptr);
                return false;
            }
        return true;
    }
    const size_t accumulated = QelStringGetLength(accumulation);
    uint64_t total = accumulated;
    for (size_t i = 0; i < count; ++i)
        total += buffers[i].iov_len;
    // The limit of the 16-bit prefix applies to stored and new bytes together: 65000 stored and
    // 600 new are refused, and the stored part is dropped.
    if (total > 65535)
    {
        QelStringResize(accumulation, 0, nullptr);
        return false;
    }
    uint8_t prefix[2] = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    // The stored bytes take an entry only if there are some: with them and two caller buffers the
    // array has 4 entries, without them 3.
    const size_t entries = 1 + (accumulated > 0 ? 1 : 0) + count;
    FramedBuffers framed(f->receiveBuffer.allocator, entries);
    // Since nothing was dropped, the caller can repeat this final call with the same buffers.
    if (!framed.Entries())
        return false; // the accumulation is kept
    struct iovec* e = framed.Entries();
    *e++ = {prefix, sizeof(prefix)};
    if (accumulated > 0)
        *e++ = {accumulation->data, accumulated};
    for (size_t i = 0; i < count; ++i)
        *e++ = buffers[i];
    const bool sent = callback(framer, framed.Entries(), entries, sendData);
    // Emptied only after the callback, because an entry points into its data. This happens even
    // when the send failed, so the next packet does not begin with old bytes.
    QelStringResize(accumulation, 0, nullptr);
    return sent;
}

void RtpReset(QelStreamFramer*, void* userData)
{
    auto* f = static_cast<QelRtpStreamFramer*>(userData);
    QelStringResize(&f->receiveBuffer, 0, nullptr);
    // Parts of an unfinished outgoing packet are discarded as well, so the next send starts a new
    // packet.
    QelStringResize(&f->sendAccumulation, 0, nullptr);
    f->remaining = 0;
    StopReceiving(&f->destroyedMarker);
}

} // namespace

// ---------------------------------------------------------------- interface

QelStreamFramer* QelStreamFramerConstruct(QelStreamFramer* framer,
                                          QelStreamFramerDataReceivedFn dataReceived,
                                          QelStreamFramerSendFn send, QelStreamFramerResetFn reset,
                                          void* userData)
{
    // The three functions are called later without a null test, so all must be supplied. userData
    // is handed to each of them unchanged.
    framer->dataReceived = dataReceived;
    framer->send = send;
    framer->reset = reset;
    framer->userData = userData;
    return framer;
}

// The interface holds borrowed pointers only, so there is nothing to release.
void QelStreamFramerDestruct(QelStreamFramer*) {}

bool QelStreamFramerDataReceived(QelStreamFramer* framer, const uint8_t* bytes, size_t length,
                                 void* reserved, QelStreamFramerPacketCallback callback,
                                 void* callbackData)
{
    return framer->dataReceived(framer, framer->userData, bytes, length, reserved, callback,
                                callbackData);
}

bool QelStreamFramerSend(QelStreamFramer* framer, const void* bytes, size_t length, bool complete,
                         QelStreamFramerSendCallback callback, void* sendData)
{
    // iovec has no const form, so the cast is needed; the framers in this file only read the
    // buffers when sending.
    struct iovec buffer = {const_cast<void*>(bytes), length};
    return QelStreamFramerSendMsg(framer, &buffer, 1, complete, callback, sendData);
}

bool QelStreamFramerSendMsg(QelStreamFramer* framer, const struct iovec* buffers, size_t count,
                            bool complete, QelStreamFramerSendCallback callback, void* sendData)
{
    return framer->send(framer, framer->userData, buffers, count, complete, callback, sendData);
}

void QelStreamFramerReset(QelStreamFramer* framer)
{
    framer->reset(framer, framer->userData);
}

// ---------------------------------------------------------------- concrete framers

QelPacketStreamFramer* QelPacketStreamFramerConstruct(QelPacketStreamFramer* f, bool completeOnly,
                                                      QelAllocator* allocator)
{
    // The only step that can fail comes first, so a failure leaves nothing to undo.
    if (!QelStringConstructDefault(&f->receiveBuffer, allocator))
        return nullptr;
    // The framer passes itself as userData, which the functions cast back to the concrete type. It
    // must therefore stay at the same address while in use.
    QelStreamFramerConstruct(&f->base, PacketDataReceived, PacketSend, PacketReset, f);
    f->remaining = 0;
    f->destroyedMarker = nullptr;
    f->lastFragment = false;
    f->completeOnly = completeOnly;
    f->maxPacketSize = QEL_PACKET_STREAM_DEFAULT_MAX_PACKET_SIZE;
    return f;
}

void QelPacketStreamFramerDestruct(QelPacketStreamFramer* f)
{
    // The flag is raised before the buffer is destroyed, so a receive call further up the stack
    // learns that the framer is gone.
    StopReceiving(&f->destroyedMarker);
    QelStringDestruct(&f->receiveBuffer);
    QelStreamFramerDestruct(&f->base);
}

QelStreamFramer* QelPacketStreamFramerGetStreamFramer(QelPacketStreamFramer* f)
{
    return &f->base;
}

void QelPacketStreamFramerSetMaxPacketSize(QelPacketStreamFramer* f, size_t size)
{
    // ParseComplete reads the limit at each fragment header, so a change made inside a packet
    // callback already applies to the next packet of the same call.
    f->maxPacketSize = size;
}

QelRtpStreamFramer* QelRtpStreamFramerConstruct(QelRtpStreamFramer* f, bool completeOnly,
                                                QelAllocator* allocator)
{
    if (!QelStringConstructDefault(&f->receiveBuffer, allocator))
        return nullptr;
    if (!QelStringConstructDefault(&f->sendAccumulation, allocator))
    {
        // Only the first string exists at this point and has to be undone.
        QelStringDestruct(&f->receiveBuffer);
        return nullptr;
    }
    QelStreamFramerConstruct(&f->base, RtpDataReceived, RtpSend, RtpReset, f);
    f->remaining = 0;
    f->destroyedMarker = nullptr;
    f->completeOnly = completeOnly;
    return f;
}

void QelRtpStreamFramerDestruct(QelRtpStreamFramer* f)
{
    // As in the packet framer, a running receive call is told before its buffer goes away.
    StopReceiving(&f->destroyedMarker);
    QelStringDestruct(&f->receiveBuffer);
    QelStringDestruct(&f->sendAccumulation);
    QelStreamFramerDestruct(&f->base);
}

QelStreamFramer* QelRtpStreamFramerGetStreamFramer(QelRtpStreamFramer* f)
{
    // The interface is embedded in the framer, so the pointer is valid only until the framer is
    // destructed.
    return &f->base;
}
