/*
 * Wraps one RTP session with what a media stream needs around it: local and remote connection
 * descriptions, own header extensions on outgoing packets, bit-rate windows and packet counters.
 * Construction puts a master key into the local description, builds the session from that
 * description and then writes the session's actual receive addresses back into it. Connecting
 * picks the transmit extension IDs from the remote description before the session gets its
 * addresses; a send later reads those IDs, assembles the extension body and passes the packet
 * down. localLock covers key, address and ICE updates of the local description and the copies
 * handed out, while the connected flag, the packet counters and the spare send body are handled
 * atomically.
 */
#include "QelMediaConnection.h"

#include <atomic>
#include <cstring>
#include <new>

#include "QelMediaPayloadLogInternal.h"
#include "QelOwnExtensionHeaders.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Rtp/QelRtcpSession.h"

namespace
{

// One second, as QelTime counts nanoseconds here (AddOwnElements divides by 1000 to get
// microseconds). With a window of exactly one second the sum of bits in it can be returned as bits
// per second without a division; another length would need one in both bit-rate getters.
constexpr QelTime kRateWindow = 1000000000;
// Handed to the session at construction. QelMediaConnectionSetRtcpBandwidth can change it later,
// but passes on nothing below the minimum that follows.
constexpr uint32_t kRtcpSessionBandwidth = 25000;
constexpr uint32_t kMinimumRtcpBandwidth = 10000;
// A lower bound rather than a fixed size: ApplyReceiveBuffer raises the session's buffer to it and
// leaves a larger one alone.
constexpr size_t kDefaultReceiveBufferSize = 65536;
// 112 bits, the usual length of an SRTP master salt.
constexpr size_t kSaltLength = 14;
constexpr size_t kActiveDestinationTextSize = 128;
// Largest value that fits 24 bits, 16777215. A larger round-trip time fails the whole send instead
// of being cut to its low bits.
constexpr uint32_t kMaxTfrcRtt = 0xFFFFFF;
// These are the SDES item numbers that RTCP puts on the wire, so they must not be renumbered.
constexpr int kSdesCname = 1;
constexpr int kSdesName = 2;

// The one-byte RTP extension format has four bits for the ID, where 0 means padding and 15 is
// reserved. An ID outside 1 to 14 makes AddOwnElements leave that element out, which is not an
// error.
bool ValidTxId(uint8_t id)
{
    return id >= 1 && id <= 14;
}

const char* SourceTypeName(QelSourceType type)
{
    // Indexed by the enum value, so the order must follow QelSourceType. The cast to unsigned lets
    // one comparison reject both ends: -1 becomes 4294967295 and yields "unknown".
    static const char* const kNames[] = {"video", "audio", "application", "text", "message"};
    return uint32_t(type) < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}

// The list stays part of the connection, so the pointer is good only while that connection and its
// component list are left as they are. It is null when there is no component of this type; the
// constructor and QelMediaConnectionConnect rule that out with HasBothComponents first.
QelVector_QelTransportAddress* AddressListOf(const QelConnection* connection, int32_t type)
{
    const QelComponent* component = QelConnectionGetComponentByType(connection, type);
    // The session only reads the list.
    return component
               ? const_cast<QelVector_QelTransportAddress*>(QelComponentGetAddressList(component))
               : nullptr;
}

// Tests presence only: a component with an empty address list passes as well.
bool HasBothComponents(const QelConnection* connection)
{
    return QelConnectionGetComponentByType(connection, QEL_COMPONENT_RTP) &&
           QelConnectionGetComponentByType(connection, QEL_COMPONENT_RTCP);
}

// Grows the buffer and never shrinks it. With the default of 65536, a session reporting 8192 is
// raised to 65536, while one reporting 262144 keeps its size. If the session cannot tell its size,
// nothing is changed.
void ApplyReceiveBuffer(QelMediaConnection* mc)
{
    size_t size = 0;
    if (QelRtpSessionGetRtpReceiveBufferSize(&mc->rtpSession, &size) &&
        size < mc->rtpReceiveBufferSize)
        QelRtpSessionSetRtpReceiveBufferSize(&mc->rtpSession, mc->rtpReceiveBufferSize);
}

// Whether the remote was reached: written here on the signalling thread,
// read by the send path and set by the receive path on theirs.
void SetConnected(QelMediaConnection* mc, bool connected)
{
    // The field is a plain bool, so any access that can run beside another thread has to go
    // through atomic_ref like this. Relaxed order is enough because the flag publishes no other
    // data; a reader must not conclude from it that other fields are up to date.
    std::atomic_ref<bool>(mc->connected).store(connected, std::memory_order_relaxed);
}

bool Connected(QelMediaConnection* mc)
{
    return std::atomic_ref<bool>(mc->connected).load(std::memory_order_relaxed);
}

// Steps shared by connect and set-destinations: the destinations, then the
// reachability the session reports. False when the session refuses them.
bool SetDestinations(QelMediaConnection* mc, QelVector_QelTransportAddress* rtp,
                     QelVector_QelTransportAddress* rtcp, const QelConnection* remote)
{
    // This can only turn the connected flag on. An accepted but not yet reachable destination
    // leaves the flag as it was, which is why QelMediaConnectionConnect clears it before calling
    // here.
    bool reachable = false;
    if (!QelRtpSessionSetDestinations(&mc->rtpSession, rtp, rtcp, remote, &reachable))
        return false;
    if (reachable)
    {
        SetConnected(mc, true);
        ApplyReceiveBuffer(mc);
    }
    return true;
}

// The own TFRC and session-sequence elements behind the caller's, and the
// body set on the header (or the extension flag cleared when there is none).
// `rtt` and `sequence` are only read when the element is sent.
bool AddOwnElements(QelMediaConnection* mc, QelRtpHeader* header, QelRtpExtensionHeader* body,
                    QelAba* aba, const char* caller)
{
    // The own elements are written after whatever the caller put in the body, TFRC first and the
    // session sequence second. A failure in either one abandons the packet, as the body may then
    // be incomplete.
    const uint8_t tfrcId = mc->txExtensionIds[QEL_OWN_EXTENSION_TFRC];
    if (ValidTxId(tfrcId))
    {
        const uint32_t rtt = aba ? QelAbaGetRtt(aba) : 0;
        // Cut to 32 bits, the microsecond clock wraps about every 71.6 minutes, so a timestamp has
        // meaning only as a difference modulo 2^32. Without an aba neither the clock nor the
        // round-trip time is read and both fields are zero.
        const uint32_t now =
            aba ? uint32_t(QelTimeGetCurrentMonotonicTime() / 1000) : 0; // us, truncated
        QelTfrcExtensionHeader tfrc;
        if (rtt > kMaxTfrcRtt || !QelTfrcExtensionHeaderConstruct(&tfrc, rtt, now))
        {
            QEL_LOG_ERROR(g_qelMediaConnectionLog, "%s: Unable to construct TFRC extension header",
                          caller);
            return false;
        }
        // The result is kept aside so that the element can be destructed once for both outcomes,
        // before the early return.
        const bool added = QelTfrcExtensionHeaderAppendToRtpExtensionHeader(&tfrc, body, tfrcId);
        QelTfrcExtensionHeaderDestruct(&tfrc);
        if (!added)
        {
            QEL_LOG_ERROR(g_qelMediaConnectionLog,
                          "%s: Unable to add TFRC extension header to RTP extension header",
                          caller);
            return false;
        }
    }
    const uint8_t sequenceId = mc->txExtensionIds[QEL_OWN_EXTENSION_SESSION_SEQUENCE];
    if (ValidTxId(sequenceId))
    {
        // The number is drawn only after the ID has proved valid, so a connection that does not
        // send this element uses none up. Once drawn it stays used, even if a later step of the
        // same send fails.
        const uint32_t value = aba ? QelAbaIncrementAndGetSessionSequence(aba) : 0;
        QelSessionSequenceExtensionHeader sequence;
        bool added = QelSessionSequenceExtensionHeaderConstruct(&sequence, value) != nullptr;
        if (added)
        {
            added = QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(&sequence, body,
                                                                                sequenceId);
            QelSessionSequenceExtensionHeaderDestruct(&sequence);
        }
        if (!added)
        {
            QEL_LOG_ERROR(g_qelMediaConnectionLog,
                          "%s: Unable to add session sequence extension header to RTP extension "
                          "header",
                          caller);
            return false;
        }
    }
    // Neither the caller nor this function added anything. The header may have arrived with an
    // extension of its own, so that one is taken off rather than sent along.
    if (QelRtpExtensionHeaderIsEmpty(body))
    {
        QelRtpHeaderRemoveExtension(header);
        return true;
    }
    // From here on the header shares the body's buffer. The body must not be refilled for another
    // packet until the header has been destructed.
    if (!QelRtpHeaderSetExtension(header, QEL_RTP_EXTENSION_PROFILE_ONE_BYTE,
                                  QelRtpExtensionHeaderGetBuffer(body)))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog,
                      "%s: Unable to add RTP extension header to RTP header", caller);
        return false;
    }
    return true;
}

// The caller's elements as the start of the body, or an empty body.
bool StartBody(QelRtpExtensionHeader* body, const QelDataBuffer* elements, QelAllocator* allocator)
{
    // Used for the dummy headers only; real sends go through TakeSendBody, which reuses a buffer.
    // A null and a zero-length element buffer are treated alike and give an empty body.
    if (elements && QelDataBufferGetLength(elements) > 0)
        return QelRtpExtensionHeaderConstructFromUnpaddedBuffer(body, elements) != nullptr;
    return QelRtpExtensionHeaderConstruct(body, 32, allocator) != nullptr;
}

// An empty body for one send: the connection's own when free (no
// allocation on the steady path), else a new one; the caller's elements
// copied to its start.
QelRtpExtensionHeader* TakeSendBody(QelMediaConnection* mc, QelRtpExtensionHeader* fresh,
                                    const QelDataBuffer* elements)
{
    // The exchange lets at most one sender have the connection's body. A second sender arriving
    // meanwhile gets null and builds its own in fresh, so neither waits. Acquire pairs with the
    // release in ReturnSendBody, which makes the previous user's changes to the buffer visible
    // before it is reused.
    QelRtpExtensionHeader* body = mc->freeSendBody.exchange(nullptr, std::memory_order_acquire);
    if (!body)
    {
        if (!QelRtpExtensionHeaderConstruct(fresh, 32, mc->allocator))
            return nullptr;
        body = fresh;
    }
    // A reused body still holds the elements of the previous packet. Setting length and bit
    // position to zero discards them while the storage is kept for this packet.
    QelDataBuffer* b = &body->buffer;
    QelDataBufferSetLength(b, 0);
    QelDataBufferSetBitPosition(b, 0);
    const QelSizeT length = elements ? QelDataBufferGetLength(elements) : 0;
    if (length > 0)
    {
        // The buffer must be held by this body alone before it is written, since buffers can be
        // shared with a header. The caller's elements are copied in, so the own elements appended
        // later never end up in the caller's buffer.
        if (!QelDataBufferEnsureExclusiveCapacity(b, length, mc->allocator))
        {
            // Whatever was taken has to be given back on failure too. If the connection's body
            // were not stored again, every later send would find null and allocate.
            if (body == fresh)
                QelRtpExtensionHeaderDestruct(fresh);
            else
                mc->freeSendBody.store(body, std::memory_order_release);
            return nullptr;
        }
        QelDataBufferWriteBytes(b, QelDataBufferGetDataConst(elements), length);
    }
    return body;
}

// The address decides which kind of body this is: the connection's own goes back for the next
// send, any other was built in the sender's local storage and is destructed. Call it only after
// the header that shares the buffer is gone, because another sender may take the body at once.
void ReturnSendBody(QelMediaConnection* mc, QelRtpExtensionHeader* body)
{
    if (body == &mc->sendBody)
        mc->freeSendBody.store(body, std::memory_order_release);
    else
        QelRtpExtensionHeaderDestruct(body);
}

} // namespace

// ---------------------------------------------------------------- statistics record

QelMediaConnectionStats* QelMediaConnectionStatsConstruct(QelMediaConnectionStats* stats)
{
    *stats = {};
    // The one field that does not start at zero: until a round-trip time is set, readers see the
    // default, as they do from a newly constructed connection.
    stats->roundTripTime = QEL_MEDIA_CONNECTION_DEFAULT_RTT;
    return stats;
}

QelMediaConnectionStats* QelMediaConnectionStatsConstructCopy(QelMediaConnectionStats* stats,
                                                              const QelMediaConnectionStats* other)
{
    *stats = *other;
    return stats;
}

QelMediaConnectionStats* QelMediaConnectionStatsAssign(QelMediaConnectionStats* stats,
                                                       const QelMediaConnectionStats* other)
{
    *stats = *other;
    return stats;
}

// Zeroes the round-trip time too, unlike construction, so a record must be constructed again
// before it is used as a fresh one.
void QelMediaConnectionStatsDestruct(QelMediaConnectionStats* stats)
{
    *stats = {};
}

// No two records compare equal, not even a record with itself, so a search by value finds nothing.
bool QelMediaConnectionStatsEqual(const QelMediaConnectionStats*, const QelMediaConnectionStats*)
{
    return false;
}

// No record sorts before another, so to an ordering algorithm they are all equivalent.
bool QelMediaConnectionStatsLess(const QelMediaConnectionStats*, const QelMediaConnectionStats*)
{
    return false;
}

uint32_t QelMediaConnectionStatsGetRtpPacketsReceived(const QelMediaConnectionStats* stats)
{
    return stats->rtpPacketsReceived;
}

uint32_t QelMediaConnectionStatsGetRtpPacketsSent(const QelMediaConnectionStats* stats)
{
    return stats->rtpPacketsSent;
}

// Bits per second rather than packets, whatever the name says: QelMediaConnectionGetStats fills
// the field from the receive bit-rate window.
uint64_t QelMediaConnectionStatsGetReceivedRtpPacketRate(const QelMediaConnectionStats* stats)
{
    return stats->receivedRtpPacketRate;
}

// Also bits per second, taken from the send bit-rate window, which includes headers and the IP and
// UDP overhead.
uint64_t QelMediaConnectionStatsGetSentRtpPacketRate(const QelMediaConnectionStats* stats)
{
    return stats->sentRtpPacketRate;
}

uint32_t QelMediaConnectionStatsGetRoundTripTime(const QelMediaConnectionStats* stats)
{
    return stats->roundTripTime;
}

int64_t QelMediaConnectionStatsGetAverageLatency(const QelMediaConnectionStats* stats)
{
    return stats->averageLatency;
}

int64_t QelMediaConnectionStatsGetMaxLatency(const QelMediaConnectionStats* stats)
{
    return stats->maxLatency;
}

// ---------------------------------------------------------------- lifecycle

bool QelMediaConnectionAddMasterKey(QelMediaConnection* mc)
{
    // Draws a random salt and key for the first component that asks for protection and stores them
    // in the local description. This has to run before the session is constructed or started,
    // because both are given that description. If no component asks for protection, it returns
    // true and changes nothing.
    QEL_ASSERT(mc);
    const QelVector_QelComponent* components = QelConnectionGetComponentList(&mc->localConnection);
    for (const QelComponent* c = components->begin; c != components->end; ++c)
    {
        const char* auth = QelComponentGetAuthenticationMethodCStr(c);
        const char* encryption = QelComponentGetEncryptionMethodCStr(c);
        const int32_t keyBits = QelComponentGetEncryptionKeyLength(c);
        // An encryption method counts only together with a non-zero key length. A component with
        // an authentication method and zero key bits still qualifies, and then gets a master key
        // made of the salt and no key bytes.
        const bool authenticated = auth && *auth;
        const bool encrypted = encryption && *encryption && keyBits != 0;
        if (!authenticated && !encrypted)
            continue;
        // Only the first qualifying component: one key protects the session.
        const size_t keyLength = keyBits > 0 ? size_t(keyBits) / 8 : 0;
        uint8_t salt[kSaltLength];
        // Bits are turned into whole bytes, so 128 gives 16, and a zero or negative length gives
        // 0. A null key is therefore an error only when keyLength is not zero, and the checks
        // below test the two together.
        uint8_t* key = keyLength
                           ? static_cast<uint8_t*>(QelAllocatorAllocate(mc->allocator, keyLength))
                           : nullptr;
        bool ok = (keyLength == 0 || key) && QelRandomGetBytes(salt, sizeof salt) &&
                  (keyLength == 0 || QelRandomGetBytes(key, keyLength));
        QelMasterKey masterKey;
        QelSrtp srtp;
        if (ok &&
            QelMasterKeyConstruct(&masterKey, salt, sizeof salt, key, keyLength, mc->allocator))
        {
            if (QelSrtpConstruct(&srtp, mc->allocator))
            {
                // Random bytes and the key objects are prepared before the lock is taken. It is
                // held just for the change to the local description, which other threads may be
                // copying.
                QelMutexLocker lock(&mc->localLock);
                ok = QelSrtpInsertMasterKey(&srtp, &masterKey) &&
                     QelConnectionSetSrtp(&mc->localConnection, &srtp);
                QelSrtpDestruct(&srtp);
            }
            else
                ok = false;
            QelMasterKeyDestruct(&masterKey);
        }
        else
            ok = false;
        if (key)
        {
            // The order matters: once the block is back with the allocator, its key bytes may no
            // longer be touched.
            memset(key, 0, keyLength);
            QelAllocatorDeallocate(mc->allocator, key, keyLength);
        }
        memset(salt, 0, sizeof salt);
        return ok;
    }
    return true;
}

namespace
{

// The session's ICE credentials into the local connection data; the caller
// holds localLock.
bool UpdateLocalIceStateLocked(QelMediaConnection* mc)
{
    const char* ufrag = nullptr;
    const char* password = nullptr;
    bool lite = false;
    // With ICE off this is a failure, not a silent success, so a caller for whom ICE is optional
    // has to ask first, as QelMediaConnectionUpdateConnection_ does. Missing credentials are
    // stored as empty strings.
    if (!QelRtpSessionIsIceEnabled(&mc->rtpSession) ||
        !QelRtpSessionGetLocalIceState(&mc->rtpSession, &ufrag, &password, &lite))
        return false;
    if (!QelConnectionSetUsername(&mc->localConnection, ufrag ? ufrag : "") ||
        !QelConnectionSetPassword(&mc->localConnection, password ? password : ""))
        return false;
    QelConnectionSetLite(&mc->localConnection, lite);
    return true;
}

} // namespace

// Takes localLock itself. Code that already holds the lock calls UpdateLocalIceStateLocked
// directly instead.
bool QelMediaConnectionUpdateLocalIceState(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    QelMutexLocker lock(&mc->localLock);
    return UpdateLocalIceStateLocked(mc);
}

// Replaces the addresses in the local description by those the session really receives on. It
// copies the component list under the lock, asks the session without it, then takes the lock again
// to store the whole list. Nothing else may change the component list between the two locked
// parts, as that change would be overwritten.
bool QelMediaConnectionUpdateConnection_(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    QelVector_QelComponent components;
    bool copied;
    {
        QelMutexLocker lock(&mc->localLock);
        copied = QelVector_QelComponentConstructCopy(
                     &components, QelConnectionGetComponentList(&mc->localConnection)) != nullptr;
    }
    if (!copied)
        return false;
    bool ok = true;
    for (QelComponent* c = components.begin; ok && c != components.end; ++c)
    {
        const QelVector_QelTransportAddress* current = QelComponentGetAddressList(c);
        // A component without addresses asked for none, so it stays empty instead of being given
        // the session's.
        if (!current || current->begin == current->end)
            continue;
        QelVector_QelTransportAddress actual;
        QelVector_QelTransportAddressConstructDefault(&actual, mc->allocator);
        // Every component type other than RTP is treated as RTCP here, so a third type would need
        // a branch of its own.
        const bool got = QelComponentGetType(c) == QEL_COMPONENT_RTP
                             ? QelRtpSessionGetRtpReceiveAddresses(&mc->rtpSession, &actual, true)
                             : QelRtpSessionGetRtcpReceiveAddresses(&mc->rtpSession, &actual, true);
        ok = got && QelComponentSetAddressList(c, &actual);
        QelVector_QelTransportAddressDestruct(&actual);
    }
    QelMutexLocker lock(&mc->localLock);
    // The list is stored only if every component was updated, so a failed query leaves the old
    // description whole. The ICE step comes after the store: if that step fails, false is returned
    // with the new addresses already in place.
    if (ok)
        ok = QelConnectionSetComponentList(&mc->localConnection, &components);
    QelVector_QelComponentDestruct(&components);
    if (ok && QelRtpSessionIsIceEnabled(&mc->rtpSession))
        ok = UpdateLocalIceStateLocked(mc);
    return ok;
}

// Builds the connection in place and returns null on failure, having undone what it had built. The
// session is given mc itself and the address of localConnection, so the object must not be moved
// afterwards. The strings, the lock and the local description come first because the key and
// address steps work on them.
QelMediaConnection* QelMediaConnectionConstruct(QelMediaConnection* mc,
                                                const QelRtpSessionTemplate* sessionTemplate,
                                                const QelConnection* connection, const char* cname,
                                                const char* name, QelRtpSourceId localReceiverSsrc,
                                                QelIceMultimediaSession* iceSession,
                                                QelRateTracker* receiveRateTracker, void* userData,
                                                QelAllocator* allocator)
{
    QEL_ASSERT(mc);
    // Checked before anything is written to mc, so a refusal leaves nothing to clean up. userData
    // is required, while cname and name may be null and become empty strings.
    if (!connection || !userData || !sessionTemplate || !HasBothComponents(connection))
        return nullptr;
    mc->allocator = allocator;
    if (!QelStringConstructCStr(&mc->cname, cname ? cname : "", allocator))
        return nullptr;
    if (!QelStringConstructCStr(&mc->name, name ? name : "", allocator))
    {
        QelStringDestruct(&mc->cname);
        return nullptr;
    }
    QelStringConstructDefault(&mc->activeDestinationText, allocator);
    if (QelMutexConstruct(&mc->localLock) == nullptr)
    {
        QelStringDestruct(&mc->activeDestinationText);
        QelStringDestruct(&mc->name);
        QelStringDestruct(&mc->cname);
        return nullptr;
    }
    if (!QelConnectionConstructCopy(&mc->localConnection, connection))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "QelConnectionConstructCopy failed");
        QelMutexDestruct(&mc->localLock);
        QelStringDestruct(&mc->activeDestinationText);
        QelStringDestruct(&mc->name);
        QelStringDestruct(&mc->cname);
        return nullptr;
    }
    mc->userData = userData;
    SetConnected(mc, false);
    mc->remoteConnection = nullptr;
    // No own element has a transmit ID until QelMediaConnectionChooseTxRtpExtensions_ assigns one
    // during a connect.
    for (uint8_t& id : mc->txExtensionIds)
        id = QEL_OWN_EXTENSION_ID_NONE;
    mc->enabled = false;
    mc->rtpReceiveBufferSize = kDefaultReceiveBufferSize;
    mc->rtpPacketsReceived.store(0, std::memory_order_relaxed);
    mc->rtpPacketsSent.store(0, std::memory_order_relaxed);
    mc->roundTripTime = QEL_MEDIA_CONNECTION_DEFAULT_RTT;

    // Each flag records that its part was really constructed, so the failure path destructs
    // exactly those. The send body needs no flag because it is the last step: if it fails it does
    // not exist, and if it succeeds nothing can fail after it.
    bool sessionBuilt = false, sendRate = false, receiveRate = false;
    const int32_t stored = QelConnectionGetProfile(connection);
    // The session knows just two choices here: AVPF stays AVPF and any other stored value becomes
    // AVP. The local description keeps the value it was given.
    const int32_t profile = stored == QEL_PROFILE_AVPF ? QEL_PROFILE_AVPF : QEL_PROFILE_AVP;
    // Has to precede the session, which receives localConnection with the key already inside.
    bool ok = QelMediaConnectionAddMasterKey(mc);
    if (ok)
    {
        ok = sessionBuilt =
            QelRtpSessionConstruct(&mc->rtpSession, QelProfileToRtcpSessionProfile(profile),
                                   sessionTemplate, kRtcpSessionBandwidth,
                                   AddressListOf(connection, QEL_COMPONENT_RTP),
                                   AddressListOf(connection, QEL_COMPONENT_RTCP), iceSession,
                                   &mc->localConnection, receiveRateTracker, mc) != nullptr;
    }
    // Possible only once the session exists, since the session is what reports the actual receive
    // addresses.
    ok = ok && QelMediaConnectionUpdateConnection_(mc);
    // SDES items belong to a member, so the receiver SSRC is set before its CNAME and NAME.
    ok = ok && QelRtpSessionSetLocalReceiver(&mc->rtpSession, localReceiverSsrc) &&
         QelRtpSessionSetLocalMemberSdesItem(&mc->rtpSession, localReceiverSsrc, kSdesCname,
                                             QelStringGetCStr(&mc->cname)) &&
         QelRtpSessionSetLocalMemberSdesItem(&mc->rtpSession, localReceiverSsrc, kSdesName,
                                             QelStringGetCStr(&mc->name));
    ok = ok &&
         (sendRate = QelRateTrackerConstruct(&mc->sendBitRate, kRateWindow, allocator) != nullptr);
    ok = ok && (receiveRate = QelRateTrackerConstruct(&mc->receiveBitRate, kRateWindow,
                                                      allocator) != nullptr);
    ok = ok && QelMediaConnectionBindOwnExtensionParsers_(mc);
    ok = ok && QelRtpExtensionHeaderConstruct(&mc->sendBody, 32, allocator) != nullptr;
    if (ok)
    {
        mc->freeSendBody.store(&mc->sendBody, std::memory_order_relaxed);
        return mc;
    }
    // Undoes the completed steps, newest first. A step added above needs its counterpart here and
    // in QelMediaConnectionDestruct.
    if (receiveRate)
        QelRateTrackerDestruct(&mc->receiveBitRate);
    if (sendRate)
        QelRateTrackerDestruct(&mc->sendBitRate);
    if (sessionBuilt)
    {
        QelRtpSessionStop(&mc->rtpSession, nullptr);
        QelRtpSessionDestruct(&mc->rtpSession);
    }
    QelConnectionDestruct(&mc->localConnection);
    QelMutexDestruct(&mc->localLock);
    QelStringDestruct(&mc->activeDestinationText);
    QelStringDestruct(&mc->name);
    QelStringDestruct(&mc->cname);
    return nullptr;
}

// No send or receive may still be running on this connection: the rate trackers, the send body and
// the lock go away directly after the session stops. A sender that had taken the send body would
// be left with a destructed buffer.
void QelMediaConnectionDestruct(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    // The goodbye goes out while the session still has its sockets: stopping
    // closes them, so a BYE asked for afterwards would never leave.
    QelRtpSessionStop(&mc->rtpSession, "Session closed");
    QelRateTrackerDestruct(&mc->sendBitRate);
    QelRateTrackerDestruct(&mc->receiveBitRate);
    QelRtpExtensionHeaderDestruct(&mc->sendBody);
    QelConnectionDestruct(&mc->localConnection);
    QelMutexDestruct(&mc->localLock);
    // Exists only after a connect has stored a remote description. The block came from
    // mc->allocator with this same size, so destructing and deallocating are two separate steps.
    if (mc->remoteConnection)
    {
        QelConnectionDestruct(mc->remoteConnection);
        QelAllocatorDeallocate(mc->allocator, mc->remoteConnection, sizeof(QelConnection));
        mc->remoteConnection = nullptr;
    }
    QelRtpSessionDestruct(&mc->rtpSession);
    QelStringDestruct(&mc->activeDestinationText);
    QelStringDestruct(&mc->name);
    QelStringDestruct(&mc->cname);
    mc->rtpPacketsReceived.store(0, std::memory_order_relaxed);
    mc->rtpPacketsSent.store(0, std::memory_order_relaxed);
    mc->roundTripTime = 0;
    mc->userData = nullptr;
}

// Points the connection at a remote description: ICE credentials first, then the transmit
// extension IDs, then the destinations, and last the stored copy of the description. It works for
// the first connect as well as for later ones. The caller keeps ownership of remote, which is
// needed only during the call.
bool QelMediaConnectionConnect(QelMediaConnection* mc, const QelConnection* remote,
                               bool updateReceiveMedia)
{
    QEL_ASSERT(mc);
    // The cached text describes the previous destination; emptying it makes the next query ask the
    // session again.
    QelStringAssignCStr(&mc->activeDestinationText, "");
    if (QelRtpSessionIsIceEnabled(&mc->rtpSession))
    {
        // A credential that was not set is passed as null, which keeps it distinct from one that
        // was set to an empty string.
        const char* ufrag = remote->usernameSet ? QelConnectionGetUsername(remote) : nullptr;
        const char* password = remote->passwordSet ? QelConnectionGetPassword(remote) : nullptr;
        if (!QelRtpSessionSetRemoteIceState(&mc->rtpSession, ufrag, password,
                                            QelConnectionGetLite(remote)))
            return false;
    }
    // Tested before the connected flag and the extension IDs are touched, so a description lacking
    // RTP or RTCP changes neither.
    if (!HasBothComponents(remote))
        return false;
    const bool wasConnected = Connected(mc);
    SetConnected(mc, false);

    // The transmit IDs come from the offer at hand, also at a reconnect.
    QelConnection* stored = mc->remoteConnection;
    // The chooser takes no description as an argument and works on mc, so the offer is put in
    // place for the length of the call. The old pointer must be back before anything else runs:
    // the code below and the destructor treat remoteConnection as a heap copy owned by mc, which
    // the caller's object is not.
    mc->remoteConnection = const_cast<QelConnection*>(remote);
    QelMediaConnectionChooseTxRtpExtensions_(mc);
    mc->remoteConnection = stored;

    if (!SetDestinations(mc, AddressListOf(remote, QEL_COMPONENT_RTP),
                         AddressListOf(remote, QEL_COMPONENT_RTCP), remote))
    {
        // The session refused the new destinations, so the reachability known before this call is
        // put back.
        SetConnected(mc, wasConnected);
        return false;
    }
    // The first connect allocates the copy and later ones assign into the same block. From this
    // point a false result no longer means that nothing happened, since the session already has
    // the new destinations.
    if (!mc->remoteConnection)
    {
        void* block = QelAllocatorAllocate(mc->allocator, sizeof(QelConnection));
        if (!block)
            return false;
        auto* copy = static_cast<QelConnection*>(block);
        if (!QelConnectionConstructCopy(copy, remote))
        {
            QelAllocatorDeallocate(mc->allocator, block, sizeof(QelConnection));
            return false;
        }
        mc->remoteConnection = copy;
    }
    else if (!QelConnectionAssign(mc->remoteConnection, remote))
        return false;
    if (updateReceiveMedia)
        QelMediaConnectionUpdateReceiveMedia_(mc);
    return true;
}

// Changes the addresses without a new remote description: the stored one and the transmit IDs
// stay, and the session gets null in its place. The connected flag is not cleared first, so a
// connection that was reached still counts as connected.
bool QelMediaConnectionSetDestinations(QelMediaConnection* mc,
                                       QelVector_QelTransportAddress* rtpAddresses,
                                       QelVector_QelTransportAddress* rtcpAddresses)
{
    QEL_ASSERT(mc);
    QelStringAssignCStr(&mc->activeDestinationText, "");
    return SetDestinations(mc, rtpAddresses, rtcpAddresses, nullptr);
}

// Starts the session again with 1 as the local receiver SSRC, whatever SSRC construction was
// given, and sets CNAME and NAME again for that member. The new master key goes into
// localConnection before the start, which is given that description. The result is that of the
// start alone.
bool QelMediaConnectionReset(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    QelRtpSessionSetLocalReceiver(&mc->rtpSession, 1);
    QelRtpSessionSetLocalMemberSdesItem(&mc->rtpSession, 1, kSdesCname,
                                        QelStringGetCStr(&mc->cname));
    QelRtpSessionSetLocalMemberSdesItem(&mc->rtpSession, 1, kSdesName, QelStringGetCStr(&mc->name));
    QelStringAssignCStr(&mc->activeDestinationText, "");
    QelMediaConnectionAddMasterKey(mc);
    return QelRtpSessionStart(&mc->rtpSession, &mc->localConnection);
}

void QelMediaConnectionStop(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    // Fetched before the stop, while the session can still name its destination. The pointer may
    // lead into activeDestinationText, so that string is emptied only after the log line has used
    // it.
    const char* destination = QelMediaConnectionGetActiveRtpDestinationAsStr(mc);
    mc->enabled = false;
    QelRtpSessionStop(&mc->rtpSession, nullptr);
    QEL_LOG_DEBUG(g_qelMediaConnectionLog, "%s connection to %s has been stopped",
                  QelMediaConnectionGetSourceTypeCStr(mc), destination);
    QelStringAssignCStr(&mc->activeDestinationText, "");
}

// Changes the flag and nothing in the session. QelMediaConnectionSendRtp does not test it, so a
// caller that wants to honour it asks QelMediaConnectionIsEnabled. The early return keeps the log
// to one line for each real change.
void QelMediaConnectionEnable(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    if (mc->enabled)
        return;
    mc->enabled = true;
    QEL_LOG_DEBUG(g_qelMediaConnectionLog, "%s connection to %s has been enabled",
                  QelMediaConnectionGetSourceTypeCStr(mc),
                  QelMediaConnectionGetActiveRtpDestinationAsStr(mc));
}

// Unlike QelMediaConnectionStop this leaves the session running, so enabling again needs no
// restart.
void QelMediaConnectionDisable(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    if (!mc->enabled)
        return;
    mc->enabled = false;
    QEL_LOG_DEBUG(g_qelMediaConnectionLog, "%s connection to %s has been disabled",
                  QelMediaConnectionGetSourceTypeCStr(mc),
                  QelMediaConnectionGetActiveRtpDestinationAsStr(mc));
}

bool QelMediaConnectionIsEnabled(const QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    return mc->enabled;
}

// ---------------------------------------------------------------- sending

uint32_t QelMediaConnectionSendRtp(QelMediaConnection* mc, const QelRtpHeader* header,
                                   const QelDataBuffer* extensionElements,
                                   const QelDataBuffer* payload, QelTime sampleWallClockTime,
                                   int32_t precedence, QelAba* aba,
                                   QelList_QelSharedPtr_QelUlpFecPacket* fecPackets)
{
    // Sends one packet and returns its size including IP and UDP overhead, or 0 if it did not go
    // out. The caller's header is never changed: the extension is put on a local copy, and the
    // original is still needed below to update the FEC packets.
    QEL_ASSERT(mc);
    // Counted before anything can fail, so this is the number of sends attempted and can be higher
    // than the number that left.
    mc->rtpPacketsSent.fetch_add(1, std::memory_order_relaxed);
    QelRtpHeader sent;
    if (!QelRtpHeaderConstructCopy(&sent, header))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to construct local copy of RTP header");
        return 0;
    }
    QelRtpExtensionHeader fresh;
    QelRtpExtensionHeader* body = TakeSendBody(mc, &fresh, extensionElements);
    if (!body)
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to construct local RTP extension header");
        QelRtpHeaderDestruct(&sent);
        return 0;
    }
    uint32_t result = 0;
    if (AddOwnElements(mc, &sent, body, aba, "QelMediaConnectionSendRtp"))
    {
        // A failure here costs only the marking, so it is logged and the packet is still sent.
        if (!QelRtpSessionSetRtpPrecedence(&mc->rtpSession, precedence))
            QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to set RTP precedence");
        // The FEC packets were given the header as it was before the own elements went on. They
        // must learn the final one, so this has to come after AddOwnElements and before the send.
        // An entry that is null or cannot be updated is logged and does not stop the media packet.
        if (fecPackets)
        {
            for (QelList_QelSharedPtr_QelUlpFecPacketIterator it =
                     QelList_QelSharedPtr_QelUlpFecPacketBegin(fecPackets);
                 it != QelList_QelSharedPtr_QelUlpFecPacketEnd(fecPackets);
                 QelList_QelSharedPtr_QelUlpFecPacketIteratorIncrement(&it))
            {
                QelUlpFecPacket* fec = QelSharedPtr_QelUlpFecPacketGet(
                    QelList_QelSharedPtr_QelUlpFecPacketIteratorContentOf(&it));
                if (!fec || !QelUlpFecPacketUpdateMediaHeader(fec, header, &sent))
                    QEL_LOG_WARNING(g_qelMediaConnectionLog,
                                    "Unable to update media header for FEC packet");
            }
        }
        const size_t length = QelDataBufferGetLength(payload);
        if (QelRtpSessionSendRtp(&mc->rtpSession, &sent, QelDataBufferGetDataConst(payload), length,
                                 sampleWallClockTime))
        {
            // For example, a payload of 1000 bytes and an encoded header of 24 give 1024 bytes:
            // the rate window gets 8192 bits plus eight times the overhead constant, and the
            // caller gets 1024 plus that constant. Only packets the session accepted enter the
            // rate.
            const size_t bytes = length + QelRtpHeaderGetEncodedLength(&sent);
            QelRateTrackerUpdateWithTime(
                &mc->sendBitRate, uint64_t(bytes) * 8 + QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD * 8,
                QelTimeGetCurrentMonotonicTime());
            result = uint32_t(bytes + QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD);
        }
    }
    // The header lets go of its share of the body first, so that the body is
    // the connection's alone again for the next send.
    QelRtpHeaderDestruct(&sent);
    ReturnSendBody(mc, body);
    return result;
}

bool QelMediaConnectionAddDummyExtensionHeaders(QelMediaConnection* mc, QelRtpHeader* header,
                                                const QelDataBuffer* extensionElements)
{
    // Puts the same kinds of element on the header as a send would, but with zero values: the null
    // aba means that no session sequence number is used up. In contrast to
    // QelMediaConnectionSendRtp it changes the header passed in, which keeps its share of the
    // buffer after the local body is destructed.
    QEL_ASSERT(mc);
    QelRtpExtensionHeader body;
    if (!StartBody(&body, extensionElements, mc->allocator))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "Unable to construct local RTP extension header");
        return false;
    }
    const bool ok =
        AddOwnElements(mc, header, &body, nullptr, "QelMediaConnectionAddDummyExtensionHeaders");
    QelRtpExtensionHeaderDestruct(&body);
    return ok;
}

// The same sum that QelMediaConnectionSendRtp returns on success, so the two have to change
// together. It covers extension elements only if they are already on the header.
uint32_t QelMediaConnectionGetPacketLength(const QelDataBuffer* payload, const QelRtpHeader* header)
{
    return uint32_t(QelDataBufferGetLength(payload) + QelRtpHeaderGetEncodedLength(header) +
                    QEL_MEDIA_CONNECTION_IP_UDP_OVERHEAD);
}

// Packs the arguments of one send so that it can be carried out later. Header, extension, payload
// and FEC list are constructed as copies, but mc is kept as a bare pointer, so the connection has
// to outlive the record. Null means that the block or the header copy failed, and then nothing is
// left behind.
QelMediaConnectionRtpData*
QelMediaConnectionRtpDataCreate(QelMediaConnection* mc, int32_t shaperId,
                                const QelRtpHeader* header, const QelDataBuffer* extension,
                                const QelDataBuffer* payload, uint32_t ssrc,
                                QelTime sampleWallClockTime, int32_t precedence, bool isIntra,
                                const QelList_QelSharedPtr_QelUlpFecPacket* fecPackets,
                                uint16_t sequenceNumber, QelAllocator* allocator)
{
    void* block = QelAllocatorAllocate(allocator, sizeof(QelMediaConnectionRtpData));
    if (!block)
        return nullptr;
    // The block is raw memory in which members are constructed one by one. A member that is
    // skipped must be marked as such, or the destroy function would destruct something that never
    // existed.
    auto* d = static_cast<QelMediaConnectionRtpData*>(block);
    if (!QelRtpHeaderConstructCopy(&d->header, header))
    {
        QelAllocatorDeallocate(allocator, block, sizeof(QelMediaConnectionRtpData));
        return nullptr;
    }
    d->hasExtension = extension != nullptr;
    if (extension)
        QelDataBufferConstructCopy(&d->extension, extension);
    QelDataBufferConstructCopy(&d->payload, payload);
    // Stays true even when copying the list fails, because an empty list is then constructed in
    // its place and has to be destructed like a full one.
    d->hasFecPackets = fecPackets != nullptr;
    if (fecPackets &&
        !QelList_QelSharedPtr_QelUlpFecPacketConstructCopy(&d->fecPackets, fecPackets))
    {
        // Without its protection the packet still goes out.
        QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&d->fecPackets, allocator);
    }
    d->mediaConnection = mc;
    d->shaperId = shaperId;
    d->sequenceNumber = sequenceNumber;
    d->sampleWallClockTime = sampleWallClockTime;
    d->precedence = precedence;
    d->ssrc = ssrc;
    d->isIntra = isIntra;
    // Kept because the block must return to the allocator it came from, which need not be the
    // connection's.
    d->allocator = allocator;
    return d;
}

// Accepts null. The two flags say which optional members were constructed; the allocator is read
// from the record before the record itself is released.
void QelMediaConnectionRtpDataDestroy(QelMediaConnectionRtpData* d)
{
    if (!d)
        return;
    QelRtpHeaderDestruct(&d->header);
    if (d->hasExtension)
        QelDataBufferDestruct(&d->extension);
    QelDataBufferDestruct(&d->payload);
    if (d->hasFecPackets)
        QelList_QelSharedPtr_QelUlpFecPacketDestruct(&d->fecPackets);
    QelAllocatorDeallocate(d->allocator, d, sizeof(*d));
}

// Takes bits, whereas the receive counterpart below takes bytes. The time is the caller's and
// should come from the monotonic clock, which QelMediaConnectionSendRtp uses for the same window.
void QelMediaConnectionUpdateSendBitRate(QelMediaConnection* mc, uint64_t bits, QelTime time)
{
    QelRateTrackerUpdateWithTime(&mc->sendBitRate, bits, time);
}

// Takes bytes and converts them: 1500 bytes add 12000 bits. Multiplying by eight beforehand would
// count the packet eightfold.
void QelMediaConnectionUpdateRecvBitRate(QelMediaConnection* mc, uint64_t bytes, QelTime time)
{
    QelRateTrackerUpdateWithTime(&mc->receiveBitRate, bytes * 8, time);
}

// The bits in the one-second window, which is the rate in bits per second.
uint64_t QelMediaConnectionGetSendBitRate(QelMediaConnection* mc)
{
    return QelRateTrackerGetSum(&mc->sendBitRate);
}

uint64_t QelMediaConnectionGetRecvBitRate(QelMediaConnection* mc)
{
    return QelRateTrackerGetSum(&mc->receiveBitRate);
}

// An atomic addition, so packets counted on different threads are not lost. The count is
// independent of the receive bit rate, which has to be updated separately.
void QelMediaConnectionRtpPacketReceived(QelMediaConnection* mc)
{
    mc->rtpPacketsReceived.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- RTCP

bool QelMediaConnectionSendFir(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    // A request already under way for this source counts as success, so a caller may ask
    // repeatedly without starting a second one.
    QEL_ASSERT(mc);
    if (QelRtpSessionIsSendingFir(&mc->rtpSession, ssrc))
    {
        QEL_LOG_DEBUG(g_qelMediaConnectionLog, "mc=%p: Already sending FIR for source %lu",
                      static_cast<void*>(mc), static_cast<unsigned long>(ssrc));
        return true;
    }
    QEL_LOG_INFO(g_qelMediaConnectionLog, "mc=%p: Sending FIR for source %lu",
                 static_cast<void*>(mc), static_cast<unsigned long>(ssrc));
    if (!QelRtpSessionSendFir(&mc->rtpSession, ssrc))
    {
        QEL_LOG_ERROR(g_qelMediaConnectionLog, "mc=%p: Sending FIR for source %lu failed",
                      static_cast<void*>(mc), static_cast<unsigned long>(ssrc));
        return false;
    }
    return true;
}

bool QelMediaConnectionClearFir(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    QEL_ASSERT(mc);
    if (QelRtpSessionClearFir(&mc->rtpSession, ssrc))
        return true;
    QEL_LOG_ERROR(g_qelMediaConnectionLog, "mc=%p: Clearing FIR for source %lu failed",
                  static_cast<void*>(mc), static_cast<unsigned long>(ssrc));
    return false;
}

bool QelMediaConnectionIsSendingFir(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionIsSendingFir(&mc->rtpSession, ssrc);
}

// The NACK calls from here on go straight to the session; this layer keeps no list of its own. The
// sequence numbers are the 16-bit ones of RTP, which wrap from 65535 to 0.
bool QelMediaConnectionSendNacksForSource(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                          uint32_t count)
{
    return QelRtpSessionSendNacksForSource(&mc->rtpSession, ssrc, count);
}

bool QelMediaConnectionSendNack(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t sequence)
{
    return QelRtpSessionSendNack(&mc->rtpSession, ssrc, sequence);
}

bool QelMediaConnectionIsSendingNack(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t sequence)
{
    return QelRtpSessionIsSendingNack(&mc->rtpSession, ssrc, sequence);
}

bool QelMediaConnectionClearNack(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t sequence)
{
    return QelRtpSessionClearNack(&mc->rtpSession, ssrc, sequence);
}

bool QelMediaConnectionClearNacks(QelMediaConnection* mc, QelRtpSourceId ssrc, uint16_t first,
                                  uint16_t last)
{
    return QelRtpSessionClearNacks(&mc->rtpSession, ssrc, first, last);
}

bool QelMediaConnectionClearNacksBefore(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                        uint16_t sequence)
{
    return QelRtpSessionClearNacksBefore(&mc->rtpSession, ssrc, sequence);
}

uint64_t QelMediaConnectionGetNacksTransmitted(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionGetNacksTransmitted(&mc->rtpSession, ssrc);
}

uint32_t QelMediaConnectionGetLossFraction(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionGetLossFraction(&mc->rtpSession, ssrc);
}

bool QelMediaConnectionClearRemoteSource(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionClearRemoteSource(&mc->rtpSession, ssrc);
}

bool QelMediaConnectionSendByeForMember(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                        const char* reason)
{
    QEL_ASSERT(mc);
    QelRtpSourceId receiver = 0;
    // The local receiver gets no BYE while it is the only local member, and the call still reports
    // success. With receiver SSRC 1 and one member, a request for SSRC 1 does nothing; with two
    // members it sends the BYE. The final goodbye is left to the session stop in the destructor.
    if (QelRtpSessionGetLocalReceiver(&mc->rtpSession, &receiver) && receiver == ssrc &&
        QelRtpSessionGetLocalMemberCount(&mc->rtpSession) == 1)
        return true;
    return QelRtpSessionSendByeForMember(&mc->rtpSession, ssrc, reason);
}

bool QelMediaConnectionAssociateTimestamp(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                          uint32_t rtpTimestamp, uint64_t wallClockTime)
{
    return QelRtpSessionAssociateTimestamp(&mc->rtpSession, ssrc, rtpTimestamp, wallClockTime);
}

bool QelMediaConnectionSetLocalMemberSdesItem(QelMediaConnection* mc, QelRtpSourceId ssrc, int type,
                                              const char* text)
{
    return QelRtpSessionSetLocalMemberSdesItem(&mc->rtpSession, ssrc, type, text);
}

bool QelMediaConnectionGetLocalMemberSdesItem(QelMediaConnection* mc, QelRtpSourceId ssrc, int type,
                                              QelString* text)
{
    return QelRtpSessionGetLocalMemberSdesItem(&mc->rtpSession, ssrc, type, text);
}

bool QelMediaConnectionGetRemoteMemberCname(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                            QelString* text)
{
    return QelRtpSessionGetRemoteMemberCname(&mc->rtpSession, ssrc, text);
}

uint32_t QelMediaConnectionGetDefaultSampleRate(QelMediaConnection* mc)
{
    return QelRtpSessionGetDefaultSampleRate(&mc->rtpSession);
}

bool QelMediaConnectionSetDefaultSampleRate(QelMediaConnection* mc, uint32_t rate)
{
    return QelRtpSessionSetDefaultSampleRate(&mc->rtpSession, rate);
}

uint32_t QelMediaConnectionGetLocalMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionGetLocalMemberSampleRate(&mc->rtpSession, ssrc);
}

uint32_t QelMediaConnectionGetRemoteMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc)
{
    return QelRtpSessionGetRemoteMemberSampleRate(&mc->rtpSession, ssrc);
}

bool QelMediaConnectionSetLocalMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                                uint32_t rate)
{
    return QelRtpSessionSetLocalMemberSampleRate(&mc->rtpSession, ssrc, rate);
}

bool QelMediaConnectionSetRemoteMemberSampleRate(QelMediaConnection* mc, QelRtpSourceId ssrc,
                                                 uint32_t rate)
{
    return QelRtpSessionSetRemoteMemberSampleRate(&mc->rtpSession, ssrc, rate);
}

bool QelMediaConnectionSetRtcpPrecedence(QelMediaConnection* mc, int32_t precedence)
{
    return QelRtpSessionSetRtcpPrecedence(&mc->rtpSession, precedence);
}

bool QelMediaConnectionGetRtpDestinations(QelMediaConnection* mc,
                                          QelVector_QelTransportAddress* addresses)
{
    return QelRtpSessionGetRtpDestinations(&mc->rtpSession, addresses);
}

// Uses the same last argument as QelMediaConnectionUpdateConnection_, so both obtain the addresses
// in the same way. The RTCP variant below does likewise.
bool QelMediaConnectionGetRtpReceiveAddresses(QelMediaConnection* mc,
                                              QelVector_QelTransportAddress* addresses)
{
    return QelRtpSessionGetRtpReceiveAddresses(&mc->rtpSession, addresses, true);
}

bool QelMediaConnectionGetRtcpReceiveAddresses(QelMediaConnection* mc,
                                               QelVector_QelTransportAddress* addresses)
{
    return QelRtpSessionGetRtcpReceiveAddresses(&mc->rtpSession, addresses, true);
}

// Raises small values to the minimum and sets no upper limit: 5000 becomes 10000, while 25000
// passes unchanged.
bool QelMediaConnectionSetRtcpBandwidth(QelMediaConnection* mc, uint32_t bitsPerSecond)
{
    QEL_ASSERT(mc);
    return QelRtpSessionSetRtcpBandwidth(&mc->rtpSession, bitsPerSecond <= kMinimumRtcpBandwidth
                                                              ? kMinimumRtcpBandwidth
                                                              : bitsPerSecond);
}

// ---------------------------------------------------------------- queries

QelRtpSession* QelMediaConnectionGetRtpSession(QelMediaConnection* mc)
{
    // The session is embedded in mc, so the pointer ends with the connection and must not be
    // destructed by the caller.
    return &mc->rtpSession;
}

QelAllocator* QelMediaConnectionGetAllocator(const QelMediaConnection* mc)
{
    return mc->allocator;
}

void* QelMediaConnectionGetUserData(const QelMediaConnection* mc)
{
    return mc->userData;
}

QelSourceType QelMediaConnectionGetSourceType(const QelMediaConnection* mc)
{
    return QelConnectionGetSourceType(&mc->localConnection);
}

const char* QelMediaConnectionGetSourceTypeCStr(const QelMediaConnection* mc)
{
    return SourceTypeName(QelMediaConnectionGetSourceType(mc));
}

int32_t QelMediaConnectionGetProfile(const QelMediaConnection* mc)
{
    return QelConnectionGetProfile(&mc->localConnection);
}

// Reduces the stored profile to AVPF or AVP with the same rule the constructor applies for the
// session. QelMediaConnectionGetProfile returns the stored value unreduced.
int32_t QelMediaConnectionGetProfile_(const QelMediaConnection* mc)
{
    return QelMediaConnectionGetProfile(mc) == QEL_PROFILE_AVPF ? QEL_PROFILE_AVPF
                                                                : QEL_PROFILE_AVP;
}

// Constructs out, which must therefore not hold a live connection yet, and leaves its destruction
// to the caller. Copying under the lock keeps key, address and ICE updates from showing up half
// done. The cast is needed because locking changes the mutex of a const connection.
QelConnection* QelMediaConnectionGetLocalConnection(const QelMediaConnection* mc,
                                                    QelConnection* out)
{
    QelMutexLocker lock(const_cast<QelMutex*>(&mc->localLock));
    return QelConnectionConstructCopy(out, &mc->localConnection);
}

bool QelMediaConnectionAppendLocalConnection(QelMediaConnection* mc,
                                             QelVector_QelConnection* connections)
{
    QelMutexLocker lock(&mc->localLock);
    return QelVector_QelConnectionPushBack(connections, &mc->localConnection);
}

// Null before a connect has stored a description, and out is then not constructed. No lock is
// taken, so call it on the thread that also calls QelMediaConnectionConnect.
QelConnection* QelMediaConnectionGetRemoteConnection(const QelMediaConnection* mc,
                                                     QelConnection* out)
{
    return mc->remoteConnection ? QelConnectionConstructCopy(out, mc->remoteConnection) : nullptr;
}

// Asks the session directly instead of reading the stored description, so the answer does not
// depend on QelMediaConnectionUpdateLocalIceState having run. With ICE off it returns false and
// leaves the outputs alone.
bool QelMediaConnectionGetLocalUsername(QelMediaConnection* mc, QelString* ufrag,
                                        QelString* password, bool* lite)
{
    const char* u = nullptr;
    const char* p = nullptr;
    if (!QelRtpSessionIsIceEnabled(&mc->rtpSession) ||
        !QelRtpSessionGetLocalIceState(&mc->rtpSession, &u, &p, lite))
        return false;
    return QelStringAssignCStr(ufrag, u ? u : "") && QelStringAssignCStr(password, p ? p : "");
}

QelRtpCryptoSession* QelMediaConnectionGetRtpCryptoSession(QelMediaConnection* mc)
{
    return QelRtpSessionGetRtpCryptoSession(&mc->rtpSession);
}

// After a true result the caller has an address to destruct, as
// QelMediaConnectionGetActiveRtpDestinationAsStr does below.
bool QelMediaConnectionGetActiveRtpDestination(QelMediaConnection* mc, QelTransportAddress* address)
{
    return QelRtpSessionGetActiveRtpDestination(&mc->rtpSession, address);
}

bool QelMediaConnectionGetActiveRtcpDestination(QelMediaConnection* mc,
                                                QelTransportAddress* address)
{
    return QelRtpSessionGetActiveRtcpDestination(&mc->rtpSession, address);
}

bool QelMediaConnectionGetActiveRtpReceiveAddress(QelMediaConnection* mc,
                                                  QelTransportAddress* address)
{
    return QelRtpSessionGetActiveRtpReceiveAddress(&mc->rtpSession, address);
}

bool QelMediaConnectionGetActiveRtcpReceiveAddress(QelMediaConnection* mc,
                                                   QelTransportAddress* address)
{
    return QelRtpSessionGetActiveRtcpReceiveAddress(&mc->rtpSession, address);
}

const char* QelMediaConnectionGetActiveRtpDestinationAsStr(QelMediaConnection* mc)
{
    QEL_ASSERT(mc);
    // The text is built once and reused until a connect, new destinations, a reset or a stop
    // empties it. The returned pointer leads into mc and is good only until then, so copy the text
    // to keep it longer.
    if (QelStringGetLength(&mc->activeDestinationText) > 0)
        return QelStringGetCStr(&mc->activeDestinationText);
    QelTransportAddress address;
    // The word is returned without being stored, so the next call asks the session again and can
    // pick up a destination found in the meantime.
    if (!QelRtpSessionGetActiveRtpDestination(&mc->rtpSession, &address))
        return "unknown";
    char text[kActiveDestinationTextSize] = "";
    QelTransport* transport = QelTransportAddressGetTransport(&address);
    const QelSocketAddress* socketAddress = QelTransportAddressGetAddress(&address);
    // The transport's own formatter has priority, and the plain socket address is the fallback.
    // Either way the text is limited to 127 characters and the terminator. If neither applies, an
    // empty text is stored, which the length test above treats as not cached.
    if (transport && transport->plugIn && transport->plugIn->getAddressAsString)
        transport->plugIn->getAddressAsString(transport, &address, text, sizeof text);
    else if (socketAddress)
    {
        QelString s;
        QelStringConstructDefault(&s, mc->allocator);
        if (QelSocketAddressAppendToString(socketAddress, &s))
            snprintf(text, sizeof text, "%s", QelStringGetCStr(&s));
        QelStringDestruct(&s);
    }
    // Destructed only now, because transport and socketAddress were obtained from it and are used
    // up to this point.
    QelTransportAddressDestruct(&address);
    QelStringAssignCStr(&mc->activeDestinationText, text);
    return QelStringGetCStr(&mc->activeDestinationText);
}

// Only records the wish. It reaches the session the next time destinations are set and reported
// reachable, and then only if the session's buffer is smaller.
void QelMediaConnectionSetRtpReceiveBufferSize(QelMediaConnection* mc, size_t size)
{
    mc->rtpReceiveBufferSize = size;
}

size_t QelMediaConnectionGetRtpReceiveBufferSize(const QelMediaConnection* mc)
{
    return mc->rtpReceiveBufferSize;
}

uint32_t QelMediaConnectionGetRtt(const QelMediaConnection* mc)
{
    return mc->roundTripTime;
}

// Nothing in the connection measures the round-trip time: it holds the last value set here, and
// the default before that and after the statistics are cleared.
void QelMediaConnectionSetRtt(QelMediaConnection* mc, uint32_t rtt)
{
    mc->roundTripTime = rtt;
}

// Each value is read on its own, so under traffic the record is not a snapshot of one instant: a
// packet may already be in the count but not yet in the rate. The two packet rate fields receive
// bit rates.
void QelMediaConnectionGetStats(QelMediaConnection* mc, QelMediaConnectionStats* stats)
{
    QEL_ASSERT(mc);
    stats->rtpPacketsReceived = mc->rtpPacketsReceived.load(std::memory_order_relaxed);
    stats->rtpPacketsSent = mc->rtpPacketsSent.load(std::memory_order_relaxed);
    stats->receivedRtpPacketRate = QelMediaConnectionGetRecvBitRate(mc);
    stats->sentRtpPacketRate = QelMediaConnectionGetSendBitRate(mc);
    stats->roundTripTime = mc->roundTripTime;
    stats->averageLatency = QelRtpSessionGetAvgLatency(&mc->rtpSession);
    stats->maxLatency = QelRtpSessionGetMaxLatency(&mc->rtpSession);
}

// Resets the packet counts and the round-trip time only. The bit-rate windows and the session's
// latency figures carry on, so the next statistics can show zero packets beside a non-zero rate.
void QelMediaConnectionClearStats(QelMediaConnection* mc)
{
    mc->rtpPacketsReceived.store(0, std::memory_order_relaxed);
    mc->rtpPacketsSent.store(0, std::memory_order_relaxed);
    mc->roundTripTime = QEL_MEDIA_CONNECTION_DEFAULT_RTT;
}
