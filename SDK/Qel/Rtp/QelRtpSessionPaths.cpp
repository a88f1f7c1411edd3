// The packet paths of the RTP session: sending RTP for the owner and the
// RTCP its RTCP session builds, receiving datagrams, stream data and ICE
// packets, removing SRTP protection, parsing, and handing each packet to
// the RTCP session and the owner. A packet is RTCP when it arrives on the
// RTCP socket, connection or ICE component 2, RTP otherwise.
#include <cinttypes>
#include <cstring>

#include "QelRtpLogInternal.h"
#include "QelRtpSessionInternal.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Transport/QelSocket.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"

namespace
{

// 28 octets of IPv4 and UDP header, in bits, counted with every packet.
constexpr uint64_t kLowerLayerBits = 224;

char Flag(bool value)
{
    return value ? 'T' : 'F';
}

// The cast relies on `base` being the first member of QelRtpSessionReceiver_, so that both have
// the same address. Moving that member would make every receiver slot read a wrong session
// pointer.
QelRtpSession* SessionOf(QelTransportReceiver* receiver)
{
    return reinterpret_cast<QelRtpSessionReceiver_*>(receiver)->session;
}

// A received packet in a data buffer of its own (transports lend theirs
// only for the call); false when it cannot be allocated.
bool CopyPacket(QelRtpSession* s, const uint8_t* data, size_t length, QelDataBuffer* out)
{
    // A zero-length packet needs no storage, so a null data pointer counts as failure only when
    // there are bytes to copy. On true the caller owns `out` and must destruct it.
    if (QelDataBufferConstruct(out, length, s->allocator) == nullptr ||
        (length != 0 && QelDataBufferGetData(out) == nullptr))
    {
        QEL_LOG_ERROR(g_qelRtpLog, "Unable to allocate receive buffer");
        return false;
    }
    if (length != 0)
        std::memcpy(QelDataBufferGetData(out), data, length);
    // The constructor is given the size to reserve; the valid length is set here, because
    // decryption, parsing and the rate accounting all work from the buffer's length.
    QelDataBufferSetLength(out, length);
    return true;
}

// RFC 3550's validity check of a compound packet: every subpacket version
// 2, the first an SR or RR without padding, and the lengths adding up to the
// datagram exactly.
bool LooksLikeRtcp(const QelDataBuffer* packet)
{
    const uint8_t* p = QelDataBufferGetDataConst(packet);
    const size_t size = QelDataBufferGetLength(packet);
    // The size test comes first because the two octets after it are read unchecked. Mask 0xE0
    // covers the version and the padding bit: 0x81 (version 2, one report) gives 0x80 and passes,
    // while 0xA1 (the same with padding) gives 0xA0 and fails. 200 is SR and 201 is RR.
    if (size < 8 || (p[0] & 0xE0) != 0x80 || (p[1] != 200 && p[1] != 201))
        return false;
    size_t offset = 0;
    while (offset + 4 <= size)
    {
        if ((p[offset] & 0xC0) != 0x80)
            return false;
        // The length field counts 32-bit words less one. An SR without report blocks carries 6, so
        // 4 * 6 + 4 = 28 octets; an SDES carrying 2 adds 12, and the walk ends at 40. A 40-octet
        // datagram passes. With 42 octets the loop stops at 40, and with a length field that is
        // too large the offset overshoots; both fail the final comparison.
        offset += 4 * (size_t(p[offset + 2]) << 8 | p[offset + 3]) + 4;
    }
    return offset == size;
}

// Follows a peer behind a NAT: when a packet from a public IPv4 address
// arrives for a connection that targets a private one, later packets go to
// where the peer's packets come from. Only packets that decrypted (so
// authenticated under SRTP) and parsed may move the path, and only under the
// lock that every send holds, so a forged datagram cannot redirect media.
void LatchLocked(QelRtpSession* s, bool rtcp, const QelTransportAddress* source)
{
    // A null source is how the connection and ICE paths opt out, and it is tested before
    // `transport` is touched. The remote address accessor used below belongs to the UDP transport,
    // so other transports must leave here.
    if (source == nullptr || !QelTransportIsQelUdp_(s->transport))
        return;
    const QelSocketAddress* from = QelTransportAddressGetAddress(source);
    QelTransportConnection* connection = rtcp ? s->rtcpConnection : s->rtpConnection;
    if (from == nullptr || connection == nullptr || QelIpAddressIsV6(&from->ipAddress) ||
        QelIpAddressIsPrivate(&from->ipAddress))
        return;
    QelSocketAddress* remote = QelUdpConnectionGetRemoteSocketAddress_(connection);
    // This makes the move a one-time step: once the target has been replaced by a public address,
    // it is no longer private and later packets cannot move it again. The assignment replaces the
    // whole socket address, so the port follows the peer too.
    if (QelIpAddressIsV6(&remote->ipAddress) || !QelIpAddressIsPrivate(&remote->ipAddress))
        return;
    *remote = *from;
}

// Runs one RTP packet through decryption, rate accounting, parsing, latching and RTCP accounting,
// then calls the owner. Each early exit has to destruct what was built so far and release the
// mutex by hand, because the lock must end before the callback and so is not scoped. The caller
// keeps ownership of `packet`.
void ProcessRtpPacket(QelRtpSession* s, const QelDataBuffer* packet,
                      const QelTransportPacketInfo* receiveContext,
                      const QelTransportAddress* latchSource)
{
    QelMutexLock(&s->mutex);
    QelTime receiveTime = receiveContext ? receiveContext->callbackTime : QEL_TIME_INFINITE;
    // The rate tracker needs a real time, so the clock is read when the transport gave none.
    // Without a tracker the infinite value stays, as nothing else uses it.
    if (s->receiveRateTracker && receiveTime == QEL_TIME_INFINITE)
        receiveTime = QelTimeGetCurrentMonotonicTime();
    QelDataBuffer plain;
    if (s->cryptoSession)
    {
        QelDataBufferConstruct(&plain, 0, s->allocator);
        if (!s->cryptoSession->ops->decryptRtp(s->cryptoSession, packet, &plain, s->allocator))
        {
            QEL_LOG_DEBUG(g_qelRtpLog, "Failure decrypting received RTP");
            // A packet that fails to decrypt still used up link capacity, so it is counted. There
            // is no plain length to go by here, so the tag length is taken off the protected size
            // to come close to what a good packet would count. The comparison keeps the unsigned
            // subtraction from wrapping on a packet shorter than the tag, which then counts as 224
            // bits.
            if (s->receiveRateTracker)
            {
                const QelComponent* rtp =
                    QelConnectionGetComponentByType(&s->connection, QEL_COMPONENT_RTP);
                const uint64_t tagBits = rtp ? QelComponentGetAuthenticationTagLength(rtp) : 0;
                const uint64_t bits = 8 * uint64_t(QelDataBufferGetLength(packet));
                QelRateTrackerUpdateWithTime(
                    s->receiveRateTracker, (bits > tagBits ? bits - tagBits : 0) + kLowerLayerBits,
                    receiveTime);
            }
            QelDataBufferDestruct(&plain);
            QelMutexUnlock(&s->mutex);
            return;
        }
    }
    else
        QelDataBufferConstructCopy(&plain, packet);
    // Counts the decrypted size plus lower-layer headers: 1200 octets give 9600 + 224 = 9824 bits.
    // This happens before parsing, so a malformed packet is counted as well.
    if (s->receiveRateTracker)
        QelRateTrackerUpdateWithTime(s->receiveRateTracker,
                                     8 * uint64_t(QelDataBufferGetLength(&plain)) + kLowerLayerBits,
                                     receiveTime);
    // Deliveries may overlap: each parses into a header of its own.
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, s->allocator);
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, s->allocator);
    if (!QelRtpHeaderFromBuf(&header, &plain, &payload))
    {
        QEL_LOG_DEBUG(g_qelRtpLog, "Malformed RTP");
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        QelDataBufferDestruct(&plain);
        QelMutexUnlock(&s->mutex);
        return;
    }
    // Placed after both the decryption and the parse, since only a packet that passed them may
    // change where media is sent, and before the unlock, since sends read the target under the
    // same mutex.
    LatchLocked(s, false, latchSource);
    QEL_LOG_RECEIVED(g_qelRtpLog,
                     "RTP received {padding=%c extension=%c marker=%c payload=%u seq#=%u "
                     "timestamp=%u ssrc=%u length=%u}",
                     Flag(header.padding), Flag(header.extension), Flag(header.marker),
                     unsigned(header.payloadType), unsigned(header.sequenceNumber),
                     unsigned(header.timestamp), unsigned(header.sourceId),
                     unsigned(QelDataBufferGetLength(packet)));
    // The result does not drop the packet; it is passed to the owner as `rtcpResult`, and the
    // owner decides what to do with it.
    const bool rtcpResult = QelRtcpSessionRtpReceived(&s->rtcp, &header, &payload);
    // The pointer is read while the mutex is held and called after its release. Header, payload
    // and plain data are destructed only once the callback has returned, which is what bounds
    // their validity for the owner.
    QelRtpSessionRtpReceivedCallback callback = s->onRtpReceived;
    QelMutexUnlock(&s->mutex);
    if (callback)
        callback(s, &header, &payload, rtcpResult, receiveContext);
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
    QelDataBufferDestruct(&plain);
}

// Works like the RTP path up to decryption, then leaves parsing to the RTCP session, which reports
// back through QelRtpSessionRtcpReceived_. A packet that does not decrypt is dropped without
// reaching it.
void ProcessRtcpPacket(QelRtpSession* s, const QelDataBuffer* packet,
                       const QelTransportAddress* latchSource)
{
    QelMutexLock(&s->mutex);
    QelDataBuffer plain;
    if (s->cryptoSession)
    {
        QelDataBufferConstruct(&plain, 0, s->allocator);
        if (!s->cryptoSession->ops->decryptRtcp(s->cryptoSession, packet, &plain, s->allocator))
        {
            QEL_LOG_DEBUG(g_qelRtcpLog, "Failure decrypting received RTCP");
            QelDataBufferDestruct(&plain);
            QelMutexUnlock(&s->mutex);
            return;
        }
    }
    else
        QelDataBufferConstructCopy(&plain, packet);
    // The RTCP session parses only after the mutex is released, too late to decide about latching,
    // so the format is checked here. A packet that fails the check merely does not latch; it is
    // still handed on below.
    if (latchSource && LooksLikeRtcp(&plain))
        LatchLocked(s, true, latchSource);
    QelMutexUnlock(&s->mutex);
    QelRtcpSessionRtcpReceived(&s->rtcp, &plain);
    QelDataBufferDestruct(&plain);
    if (QelLogHasListener(QEL_LOG_LEVEL_RECEIVED, g_qelRtcpLog))
    {
        // Splits nanoseconds into seconds and a nine-digit remainder: 5000000123 is shown as
        // 5.000000123. The length logged is that of the packet as received, before decryption.
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        QEL_LOG_RECEIVED(g_qelRtcpLog, "RTCP arrived [%u.%09u] {length=%u}",
                         unsigned(now / 1000000000), unsigned(now % 1000000000),
                         unsigned(QelDataBufferGetLength(packet)));
    }
}

// Passes on a packet gathered in the stream record. The latch source is null because data on a
// connection comes without a source address. The receive record is the one of the latest delivery,
// so a packet that came in several pieces carries that of its last piece.
void ProcessCollected(QelRtpSessionStream_* stream)
{
    if (stream->rtcp)
        ProcessRtcpPacket(stream->session, &stream->buffer, nullptr);
    else
        ProcessRtpPacket(stream->session, &stream->buffer, stream->receiveContext, nullptr);
}

bool Append(QelRtpSession* s, QelDataBuffer* buffer, const uint8_t* data, size_t length)
{
    const size_t have = QelDataBufferGetLength(buffer);
    if (!QelDataBufferEnsureExclusiveCapacity(buffer, have + length, s->allocator))
        return false;
    // The write position is counted in bits: with 100 octets already gathered, writing starts at
    // bit 800, directly behind them.
    QelDataBufferSetBitPosition(buffer, 8 * have);
    QelDataBufferWriteBytes(buffer, data, length);
    return true;
}

void Empty(QelDataBuffer* buffer)
{
    QelDataBufferSetLength(buffer, 0);
    QelDataBufferSetBitPosition(buffer, 0);
}

// Called by the framer with pieces of an unframed packet. They gather in the stream's buffer until
// `complete` marks the last one; then the packet is processed and the buffer emptied, so that the
// next packet starts at zero. `target` is the stream record that QelRtpSessionProcessData gave the
// framer.
void RtpSessionProcessFramedData(QelStreamFramer*, const uint8_t* data, size_t length,
                                 bool complete, void*, void* target)
{
    auto* stream = static_cast<QelRtpSessionStream_*>(target);
    if (!Append(stream->session, &stream->buffer, data, length))
    {
        QEL_LOG_ERROR(g_qelRtpLog, "Unable to allocate receive buffer");
        Empty(&stream->buffer);
        return;
    }
    if (!complete)
        return;
    ProcessCollected(stream);
    Empty(&stream->buffer);
}

// Lets the framer write to a connection: the framer hands back the pointer it was given with the
// send, which is the RTP or RTCP connection.
bool RtpSessionSendFramedData(QelStreamFramer*, const struct iovec* pieces, size_t count,
                              void* connection)
{
    return QelTransportConnectionSendMsg(static_cast<QelTransportConnection*>(connection), pieces,
                                         count);
}

// "%u.%09lu (text)" parts of a sample time for the SENT text.
void SampleTimeText(QelTime sampleTime, char* text, size_t size)
{
    // Every path leaves printable text behind, so the caller can log it without a check. The
    // infinite value must be caught first, as it means an unknown time and not a date.
    if (sampleTime == QEL_TIME_INFINITE)
    {
        snprintf(text, size, "Unknown");
        return;
    }
    QelGregorianTime g;
    if (QelGregorianTimeConstruct(&g, sampleTime) == nullptr)
    {
        snprintf(text, size, "Invalid time");
        return;
    }
    if (QelGregorianTimeGetAsString(&g, text, size) == nullptr)
        snprintf(text, size, "Invalid time");
    QelGregorianTimeDestruct(&g);
}

void LogRtpSent(QelRtpSession* s, const QelRtpHeader* header, size_t length, QelTime sampleTime)
{
    // Stays an empty string when there is no connection to ask, so the log line can still be
    // written.
    char remote[64] = "";
    QelTransportConnection* connection =
        s->useIce ? QelIceMediaStreamGetConnection(&s->iceStream, 1) : s->rtpConnection;
    if (connection)
        QelTransportConnectionGetRemoteAddressStr(connection, remote, sizeof(remote));
    char when[32];
    SampleTimeText(sampleTime, when, sizeof(when));
    // An unknown time is shown as 0.000000000 next to the text "Unknown", instead of the digits of
    // the infinite marker.
    const QelTime shown = sampleTime == QEL_TIME_INFINITE ? 0 : sampleTime;
    QEL_LOG_SENT(g_qelRtpLog,
                 "RTP session %p: RTP sent to %s {padding=%c extension=%c marker=%c payload=%u "
                 "seq#=%u timestamp=%u ssrc=%u length=%u} sampleTime=%llu.%09lu (%s)",
                 static_cast<void*>(s), remote, Flag(header->padding), Flag(header->extension),
                 Flag(header->marker), unsigned(header->payloadType),
                 unsigned(header->sequenceNumber), unsigned(header->timestamp),
                 unsigned(header->sourceId), unsigned(length),
                 static_cast<unsigned long long>(shown / 1000000000),
                 static_cast<unsigned long>(shown % 1000000000), when);
}

} // namespace

// ---------------------------------------------------------------- sending

bool QelRtpSessionSendRtp(QelRtpSession* s, const QelRtpHeader* header, const void* payloadData,
                          size_t payloadLength, QelTime sampleTime)
{
    // QelRtpHeaderToBuf is given no buffer size, so the length has to be checked before it writes
    // to the stack buffer. The limit fits 12 + 15 * 4 = 72 octets of header and CSRCs plus 4 more.
    QEL_ASSERT(QelRtpHeaderGetEncodedLength(header) <= QEL_RTP_SESSION_HEADER_BUFFER_SIZE);
    uint8_t encoded[QEL_RTP_SESSION_HEADER_BUFFER_SIZE];
    // The encoder returns the position behind the last octet written, so the difference is the
    // header length, 12 for a header without CSRCs and extension.
    const size_t headerLength = size_t(QelRtpHeaderToBuf(header, encoded) - encoded);
    // Header and payload stay separate pieces, so that an unprotected send needs no joined copy.
    // The cast is needed only because iovec has no const base pointer.
    struct iovec pieces[2] = {{encoded, headerLength},
                              {const_cast<void*>(payloadData), payloadLength}};
    size_t count = 2;

    QelMutexLocker lock(&s->mutex);
    QelDataBuffer protectedPacket;
    // Records whether `protectedPacket` was constructed, and so whether the exits further down
    // must destruct it.
    bool isProtected = false;
    if (QelRtpCryptoSession* crypto = s->cryptoSession)
    {
        // The crypto session must know a source before it encrypts for it. Being a local member of
        // the RTCP session serves as the mark that this was done; QelRtpSessionLocalSourceRemoved_
        // is the opposite step, so a source that was removed and sends again is added again.
        if (QelRtcpSessionGetLocalMember(&s->rtcp, header->sourceId) == nullptr)
            crypto->ops->addLocalSource(crypto, header->sourceId);
        QelDataBufferConstruct(&protectedPacket, 0, s->allocator);
        // A packet that cannot be protected is given up here, before the RTCP accounting, and is
        // never sent in the clear.
        if (!crypto->ops->encryptRtp(crypto, pieces, 2, &protectedPacket, s->allocator))
        {
            QEL_LOG_ERROR(g_qelRtpLog,
                          "Unable to encrypt RTP packet seq %u ssrc %lu in RTP session %p",
                          unsigned(header->sequenceNumber),
                          static_cast<unsigned long>(header->sourceId), static_cast<void*>(s));
            QelDataBufferDestruct(&protectedPacket);
            return false;
        }
        isProtected = true;
        // From here the single piece points into `protectedPacket`, which must therefore stay
        // alive until the send has returned.
        pieces[0] = {QelDataBufferGetData(&protectedPacket),
                     QelDataBufferGetLength(&protectedPacket)};
        count = 1;
    }
    // The accounting takes the unprotected payload length, so what SRTP adds is not counted. It
    // comes before the send and does not depend on its result.
    QelRtcpSessionRtpSent(&s->rtcp, header, nullptr, payloadLength, sampleTime);
    // An infinite creation time means unknown and would distort the average and maximum. The
    // creation time has to come from the monotonic clock for the difference to make sense.
    if (header->creationTime != QEL_TIME_INFINITE)
        QelLatencyStatsPushBack(&s->latencyStats,
                                QelTimeGetCurrentMonotonicTime() - header->creationTime);

    bool sent = false;
    if (s->useIce)
        sent = QelIceMediaStreamSendMsg(&s->iceStream, 1, pieces, count);
    else if (s->rtpConnection == nullptr)
    {
        // A missing connection is reported only through the return value; onNetworkError is kept
        // for sends that the transport was asked to make and refused.
        QEL_LOG_DEBUG(g_qelRtpLog, "Unable to send RTP: no connection");
        if (isProtected)
            QelDataBufferDestruct(&protectedPacket);
        return false;
    }
    else if (s->rtpStream->hasFramer)
        sent = QelStreamFramerSendMsg(&s->rtpStream->framer.base, pieces, count, true,
                                      RtpSessionSendFramedData, s->rtpConnection);
    else
        sent = QelTransportConnectionSendMsg(s->rtpConnection, pieces, count);

    if (sent)
    {
        // The listener test spares each packet the formatting of address and date when nobody
        // reads them. The length logged is header plus payload before protection: 12 + 160 gives
        // 172.
        if (QelLogHasListener(QEL_LOG_LEVEL_SENT, g_qelRtpLog))
            LogRtpSent(s, header, headerLength + payloadLength, sampleTime);
    }
    else
    {
        QEL_LOG_DEBUG(g_qelRtpLog, "Error sending to RTP socket: %s",
                      QelSocketStatusToStr(QEL_RTP_SESSION_SEND_ERROR_STATUS));
        if (s->onNetworkError)
            s->onNetworkError(s, QEL_RTP_SESSION_SEND_ERROR_STATUS, false, true);
    }
    if (isProtected)
        QelDataBufferDestruct(&protectedPacket);
    return sent;
}

namespace
{

// The RTCP path's send of one datagram; the lock is held.
bool SendRtcpDatagram(QelRtpSession* s, const void* data, size_t length)
{
    // In own-socket mode the caller must have made sure that `rtcpConnection` is not null, since
    // both the connection and its record are used unchecked; both callers do so. ICE mode needs no
    // such check here.
    if (s->useIce)
        return QelIceMediaStreamSend(&s->iceStream, 2, data, length);
    if (s->rtcpStream->hasFramer)
        return QelStreamFramerSend(&s->rtcpStream->framer.base, data, length, true,
                                   RtpSessionSendFramedData, s->rtcpConnection);
    return QelTransportConnectionSend(s->rtcpConnection, data, length);
}

} // namespace

// Sends a compound packet the RTCP session has built. `data` and `length` first describe the
// caller's string and are switched to the protected copy when there is a crypto session, so the
// code below treats both cases alike. Without a return value, failures show only in the log and,
// for a refused send, in onNetworkError.
void QelRtpSessionSendRtcp_(QelRtcpSession* rtcpSession, const QelString* packet)
{
    auto* s = static_cast<QelRtpSession*>(QelRtcpSessionGetUserData(rtcpSession));
    const void* data = QelStringGetCStr(packet);
    size_t length = QelStringGetLength(packet);
    QelDataBuffer protectedPacket;
    bool isProtected = false;
    if (QelRtpCryptoSession* crypto = s->cryptoSession)
    {
        QelDataBufferConstruct(&protectedPacket, 0, s->allocator);
        if (!crypto->ops->encryptRtcp(crypto, static_cast<const uint8_t*>(data), length,
                                      &protectedPacket, s->allocator))
        {
            QEL_LOG_ERROR(g_qelRtcpLog, "Unable to encrypt RTCP packet in RTP session %p",
                          static_cast<void*>(s));
            QelDataBufferDestruct(&protectedPacket);
            // As with RTP, a packet that cannot be encrypted is dropped and not sent unprotected.
            return;
        }
        isProtected = true;
        data = QelDataBufferGetData(&protectedPacket);
        length = QelDataBufferGetLength(&protectedPacket);
    }
    // Only logged, without onNetworkError. Control still falls through to the end, where the
    // protected copy is destructed.
    if (!s->useIce && s->rtcpConnection == nullptr)
        QEL_LOG_ERROR(g_qelRtcpLog, "SendRtcp invoked when RTCP destination is unspecified.");
    else if (SendRtcpDatagram(s, data, length))
    {
        if (QelLogHasListener(QEL_LOG_LEVEL_SENT, g_qelRtcpLog))
        {
            char remote[64] = "";
            QelTransportConnection* connection =
                s->useIce ? QelIceMediaStreamGetConnection(&s->iceStream, 2) : s->rtcpConnection;
            if (connection)
                QelTransportConnectionGetRemoteAddressStr(connection, remote, sizeof(remote));
            const QelTime now = QelTimeGetCurrentMonotonicTime();
            QEL_LOG_SENT(g_qelRtcpLog, "RTCP sent [%u.%09u] to %s {length=%u}",
                         unsigned(now / 1000000000), unsigned(now % 1000000000), remote,
                         unsigned(length));
        }
    }
    else
    {
        QEL_LOG_ERROR(g_qelRtcpLog, "RTP session %p: error sending to RTCP socket",
                      static_cast<void*>(s));
        if (s->onNetworkError)
            s->onNetworkError(s, QEL_RTP_SESSION_SEND_ERROR_STATUS, true, true);
    }
    if (isProtected)
        QelDataBufferDestruct(&protectedPacket);
}

// Skips the crypto session, and a failure is told only by the return value, without
// onNetworkError. Taking the mutex keeps the connection from being detached during the send.
bool QelRtpSessionSendRawRtcp(QelRtpSession* s, const void* data, size_t length)
{
    QelMutexLocker lock(&s->mutex);
    if (!s->useIce && s->rtcpConnection == nullptr)
        return false;
    return SendRtcpDatagram(s, data, length);
}

void QelRtpSessionRtcpReceived_(QelRtcpSession* rtcpSession, QelRtcpSubpacket* subpacket)
{
    auto* s = static_cast<QelRtpSession*>(QelRtcpSessionGetUserData(rtcpSession));
    if (s->onRtcpReceived)
        s->onRtcpReceived(s, subpacket);
}

// Keeps the crypto session in step with the RTCP session's members. Without it the crypto session
// would hold on to sources that no longer send.
void QelRtpSessionLocalSourceRemoved_(QelRtcpSession* rtcpSession, QelRtpSourceId ssrc)
{
    auto* s = static_cast<QelRtpSession*>(QelRtcpSessionGetUserData(rtcpSession));
    if (s->cryptoSession)
        s->cryptoSession->ops->removeLocalSource(s->cryptoSession, ssrc);
}

// The crypto interface has no call that adds a remote source, only this removal, so forgetting one
// has no counterpart in this session's code.
void QelRtpSessionRemoteSourceRemoved_(QelRtcpSession* rtcpSession, QelRtpSourceId ssrc)
{
    auto* s = static_cast<QelRtpSession*>(QelRtcpSessionGetUserData(rtcpSession));
    if (s->cryptoSession)
        s->cryptoSession->ops->removeRemoteSource(s->cryptoSession, ssrc);
}

// ---------------------------------------------------------------- receiving

void QelRtpSessionProcessPacket(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                const uint8_t* data, size_t length, QelTransport*,
                                const QelTransportAddress* source,
                                const QelTransportPacketInfo* receiveContext)
{
    // Datagrams arrive here with their source address, which makes this the one path that can
    // latch. The socket alone decides the kind: whatever did not come in on the RTCP socket is
    // treated as RTP.
    QelRtpSession* s = SessionOf(receiver);
    QEL_ASSERT(!s->useIce);
    QelDataBuffer packet;
    if (!CopyPacket(s, data, length, &packet))
        return;
    if (socket == s->rtcpSocket)
        ProcessRtcpPacket(s, &packet, source);
    else
        ProcessRtpPacket(s, &packet, receiveContext, source);
    QelDataBufferDestruct(&packet);
}

// Takes stream data or pieces of a packet for one of the two connections. False is returned only
// on the path that has detached the connection and handed it over for destruction; data for an
// unknown connection is logged and dropped with true.
bool QelRtpSessionProcessData(QelTransportReceiver* receiver, QelTransportConnection* connection,
                              void*, const uint8_t* data, size_t length, uint8_t complete,
                              const QelTransportPacketInfo* receiveContext)
{
    QelRtpSession* s = SessionOf(receiver);
    QEL_ASSERT(!s->useIce);
    QelMutexLock(&s->mutex);
    QelRtpSessionStream_* stream = connection == s->rtpConnection    ? s->rtpStream
                                   : connection == s->rtcpConnection ? s->rtcpStream
                                                                     : nullptr;
    if (stream == nullptr)
    {
        QEL_LOG_WARNING(g_qelRtpLog,
                        "Data received for RTP session %p on transport connection %p that is "
                        "neither RTP connection %p nor RTCP connection %p",
                        static_cast<void*>(s), static_cast<void*>(connection),
                        static_cast<void*>(s->rtpConnection),
                        static_cast<void*>(s->rtcpConnection));
        QelMutexUnlock(&s->mutex);
        return true;
    }
    // The transport serialises the deliveries of one connection, and the
    // connection (with its record) is destroyed only once they have ended:
    // the record is used without the lock, which the packet paths take and
    // release around the owner's callbacks.
    QelMutexUnlock(&s->mutex);
    // The pointer is valid only during this delivery and is replaced at the start of each one. It
    // is kept in the record because RtpSessionProcessFramedData gets no receive record from the
    // framer.
    stream->receiveContext = receiveContext;
    if (stream->hasFramer)
    {
        if (QelStreamFramerDataReceived(&stream->framer.base, data, length, nullptr,
                                        RtpSessionProcessFramedData, stream))
            return true;
        // A framer that failed keeps the bad bytes and can never deliver
        // again: the stream is closed, so that the peer notices and the
        // session can take a new one.
        QEL_LOG_ERROR(g_qelRtpLog, "Error unframing %s data on RTP session %p",
                      stream->rtcp ? "RTCP" : "RTP", static_cast<void*>(s));
        QelMutexLock(&s->mutex);
        // The mutex was free while the framer ran, so the connection may have been detached by
        // then. The lookup under the lock then matches nothing, and the destroy step ignores the
        // NULLs. Destruction waits until the mutex is released, because the transport may have to
        // wait for deliveries that need it.
        QelRtpSessionDetached_ detached = QelRtpSessionDetachConnection_(s, connection);
        QelMutexUnlock(&s->mutex);
        QelRtpSessionDestroyDetached_(s, detached);
        return false;
    }
    if (!Append(s, &stream->buffer, data, length))
    {
        QEL_LOG_ERROR(g_qelRtpLog, "Unable to allocate receive buffer");
        Empty(&stream->buffer);
        return true;
    }
    // Without a framer the transport marks where a packet ends. Until then the pieces only gather
    // in the record's buffer, and it is emptied after processing so that the next packet does not
    // continue this one.
    if (complete)
    {
        ProcessCollected(stream);
        QelDataBufferMakeExclusive(&stream->buffer);
        Empty(&stream->buffer);
    }
    return true;
}

void QelRtpSessionOnIcePacketReceived(QelIceMediaStream* stream, unsigned long component,
                                      const uint8_t* data, size_t length,
                                      const QelTransportPacketInfo* receiveContext)
{
    auto* s = static_cast<QelRtpSession*>(QelIceMediaStreamGetUserData(stream));
    QEL_ASSERT(s->useIce);
    QelDataBuffer packet;
    if (!CopyPacket(s, data, length, &packet))
        return;
    // Both calls pass a null latch source: ICE chooses the path itself through its checks, so a
    // received packet must not redirect it.
    if (component == 2)
        ProcessRtcpPacket(s, &packet, nullptr);
    else
        ProcessRtpPacket(s, &packet, receiveContext, nullptr);
    QelDataBufferDestruct(&packet);
}
