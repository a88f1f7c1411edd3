/*
 * Encrypts and decrypts the RTP and RTCP packets of a session through two libsrtp contexts, one
 * for transmit and one for receive. A factory creates the sessions; both are reached through
 * tables of function pointers whose entries cast the base pointer back and hand the work to shared
 * helpers. The contexts start without streams, so the crypto data of a direction must be set
 * before its packets can be processed. Setting it picks a libsrtp policy, keeps a copy of the key
 * in the session and adds one wildcard stream, from which libsrtp serves each source.
 */
#include <arpa/inet.h>
#include <strings.h>

#include <climits>
#include <cstring>

#include "SrtpPlugIn.h"
#include "SrtpPlugInInternal.h"

namespace
{
// ---------------------------------------------------------------- policies
bool Is(const char* text, const char* expected)
{
    // Null matches nothing, so a description without a method or mode ends up as unsupported. Case
    // is ignored: "aes" is as good as "AES".
    return text != nullptr && strcasecmp(text, expected) == 0;
}

// 128 or 256 for AES counter mode, else 0.
int AesCmKeyBits(const QelEncryptDescription* e)
{
    if (!Is(QelEncryptDescriptionGetMethodCStr(e), "AES") ||
        !Is(QelEncryptDescriptionGetModeCStr(e), "CM"))
        return 0;
    // The length is that of the bare key in bits, without the salt. 192 gives 0 here, so such a
    // suite finds no policy.
    const int32_t bits = QelEncryptDescriptionGetKeyLength(e);
    return bits == 128 || bits == 256 ? bits : 0;
}

// 80 or 32 for HMAC-SHA1 with a 160-bit key, else 0.
int HmacSha1TagBits(const QelAuthDescription* a)
{
    // The names must be "SHA-1" with mode "HMAC"; the key length is checked too, because the
    // policies chosen from the tag length do not take it as a parameter.
    if (!Is(QelAuthDescriptionGetMethodCStr(a), "SHA-1") ||
        !Is(QelAuthDescriptionGetModeCStr(a), "HMAC") || QelAuthDescriptionGetKeyLength(a) != 160)
        return 0;
    const int32_t bits = QelAuthDescriptionGetTagLength(a);
    return bits == 80 || bits == 32 ? bits : 0;
}

// Passing a null pointer for %s is undefined, so the warnings below print an empty string for a
// missing name.
const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

// A null description means that this half is not wanted, while an unsupported one is an error.
// Both give 0 bits, so the chain tests the pointers as well. Example: AES/CM/192 with an 80-bit
// tag gives keyBits 0 and tagBits 80, but the null-cipher branch needs e to be null, so the call
// fails instead of sending in clear.
bool SetCryptoPolicyFromCryptoData(srtp_crypto_policy_t* policy, const QelEncryptDescription* e,
                                   const QelAuthDescription* a)
{
    const int keyBits = e ? AesCmKeyBits(e) : 0;
    const int tagBits = a ? HmacSha1TagBits(a) : 0;
    if (e && a && keyBits == 128 && tagBits == 80)
        srtp_crypto_policy_set_rtp_default(policy);
    else if (e && a && keyBits == 128 && tagBits == 32)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy);
    else if (e && a && keyBits == 256 && tagBits == 80)
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(policy);
    else if (e && a && keyBits == 256 && tagBits == 32)
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(policy);
    else if (e && !a && keyBits == 128)
        srtp_crypto_policy_set_aes_cm_128_null_auth(policy);
    else if (!e && a && tagBits == 80)
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(policy);
    else
    {
        // The descriptions are logged by case, as the getters are called just for those that are
        // present. The policy is left as the caller passed it.
        if (e && a)
            QEL_LOG_WARNING(
                g_srtpPlugInLog,
                "No crypto policy found for crypto data: crypt=%s/%s/%u, auth=%s/%s/%u/%u",
                OrEmpty(QelEncryptDescriptionGetMethodCStr(e)),
                OrEmpty(QelEncryptDescriptionGetModeCStr(e)),
                unsigned(QelEncryptDescriptionGetKeyLength(e)),
                OrEmpty(QelAuthDescriptionGetMethodCStr(a)),
                OrEmpty(QelAuthDescriptionGetModeCStr(a)),
                unsigned(QelAuthDescriptionGetKeyLength(a)),
                unsigned(QelAuthDescriptionGetTagLength(a)));
        else if (e)
            QEL_LOG_WARNING(g_srtpPlugInLog,
                            "No crypto policy found for crypto data: crypt=%s/%s/%u, auth=NULL",
                            OrEmpty(QelEncryptDescriptionGetMethodCStr(e)),
                            OrEmpty(QelEncryptDescriptionGetModeCStr(e)),
                            unsigned(QelEncryptDescriptionGetKeyLength(e)));
        else if (a)
            QEL_LOG_WARNING(g_srtpPlugInLog,
                            "No crypto policy found for crypto data: crypt=NULL, auth=%s/%s/%u/%u",
                            OrEmpty(QelAuthDescriptionGetMethodCStr(a)),
                            OrEmpty(QelAuthDescriptionGetModeCStr(a)),
                            unsigned(QelAuthDescriptionGetKeyLength(a)),
                            unsigned(QelAuthDescriptionGetTagLength(a)));
        else
            QEL_LOG_WARNING(g_srtpPlugInLog,
                            "No crypto policy found for crypto data: crypt=NULL, auth=NULL");
        return false;
    }
    return true;
}

// Compares field by field rather than with memcmp, so padding in the structure cannot make equal
// policies differ.
bool crypto_policy_equal(const srtp_crypto_policy_t& a, const srtp_crypto_policy_t& b)
{
    return a.cipher_type == b.cipher_type && a.cipher_key_len == b.cipher_key_len &&
           a.auth_type == b.auth_type && a.auth_key_len == b.auth_key_len &&
           a.auth_tag_len == b.auth_tag_len && a.sec_serv == b.sec_serv;
}

// ---------------------------------------------------------------- crypto data
struct Direction
{
    const char* name; // "local" or "remote"
    // The pointers lead into the session, so that a helper working on a Direction changes the
    // session's own policy, key and length even through a const view.
    srtp_policy_t* policy;
    uint8_t** key;
    size_t* keyLength;
    // Copied by value when the view is built, so a view is good only as long as the context it was
    // taken from; they are built afresh for each call.
    srtp_t stream;
    // Selects the wildcard type of the stream and whether repeated sending is allowed.
    bool local;
};

Direction LocalDirection(SrtpSession* s)
{
    return {"local", &s->localPolicy, &s->localKey, &s->localKeyLength, s->transmit, true};
}

Direction RemoteDirection(SrtpSession* s)
{
    return {"remote", &s->remotePolicy, &s->remoteKey, &s->remoteKeyLength, s->receive, false};
}

// The stored buffer holds key and salt back to back, so the total length is compared first; it
// keeps both memcmp calls inside the buffer. Example: with a 16-octet key and a 14-octet salt the
// stored length must be 30, and the salt is compared from offset 16.
bool SameKey(const Direction& d, const QelMasterKey* master)
{
    const size_t keyLength = QelMasterKeyGetKeyLength(master);
    const size_t saltLength = QelMasterKeyGetSaltLength(master);
    return *d.keyLength == keyLength + saltLength &&
           std::memcmp(*d.key, QelMasterKeyGetKey(master), keyLength) == 0 &&
           std::memcmp(*d.key + keyLength, QelMasterKeyGetSalt(master), saltLength) == 0;
}

// Brings a direction back to the unset state: null key, length 0, zeroed policy. Calling it on a
// direction that was never set is harmless, since the null key skips the release.
void ForgetKey(SrtpSession* s, const Direction& d)
{
    if (*d.key)
    {
        // A plain memset just before the release could be optimised away, leaving the key in freed
        // memory. The length must still be intact here, as the wipe and the release both use it.
        explicit_bzero(*d.key, *d.keyLength);
        QelAllocatorDeallocate(s->allocator, *d.key, *d.keyLength);
    }
    *d.key = nullptr;
    *d.keyLength = 0;
    std::memset(d.policy, 0, sizeof(*d.policy));
}

// The first successful call copies the key and adds the stream; a non-null *d.key marks the
// direction as set. After that a call succeeds only if it repeats the same policies and key, and
// it then changes nothing. Each failure of a first call leaves the direction unset, so it can be
// tried again.
bool SetCryptoData(SrtpSession* s, const Direction& d, const QelSrtp* srtp,
                   const QelEncryptDescription* rtpEncrypt, const QelAuthDescription* rtpAuth,
                   const QelEncryptDescription* rtcpEncrypt, const QelAuthDescription* rtcpAuth)
{
    // A peer's answer may describe the suite and leave the keys out.
    if (srtp == nullptr)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "SRTP %s crypto data missing", d.name);
        return false;
    }
    // A peer's signalling may describe SRTP without any master key.
    if (QelSrtpGetMasterKeyListSize(srtp) == 0)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "SRTP %s crypto data holds no master key", d.name);
        return false;
    }
    // Only the first master key of the list is used; further entries are ignored.
    const QelMasterKey* master = QelSrtpGetMasterKeyAtIndex(srtp, 0);

    // The policies are built in locals, so a refused suite does not touch the session's stored
    // policy.
    srtp_crypto_policy_t rtp = {}, rtcp = {};
    if (*d.key)
    {
        // Each direction is set once; later calls may only confirm it.
        const bool chosen = SetCryptoPolicyFromCryptoData(&rtp, rtpEncrypt, rtpAuth) &&
                            SetCryptoPolicyFromCryptoData(&rtcp, rtcpEncrypt, rtcpAuth);
        // The key is compared last, once both policies have been found and match. A suite without
        // a policy also ends here as a change, after its own warning.
        if (chosen && crypto_policy_equal(rtp, d.policy->rtp) &&
            crypto_policy_equal(rtcp, d.policy->rtcp) && SameKey(d, master))
            return true;
        QEL_LOG_ERROR(g_srtpPlugInLog, "SRTP %s crypto data changed mid-session; not supported",
                      d.name);
        return false;
    }

    // RTP and RTCP are chosen separately and may differ, for example a 32-bit tag for RTP beside
    // an 80-bit tag for RTCP. Both must be supported, since one stream carries the two.
    if (!SetCryptoPolicyFromCryptoData(&rtp, rtpEncrypt, rtpAuth) ||
        !SetCryptoPolicyFromCryptoData(&rtcp, rtcpEncrypt, rtcpAuth))
        return false;
    const size_t keyLength = QelMasterKeyGetKeyLength(master);
    const size_t saltLength = QelMasterKeyGetSaltLength(master);
    // libsrtp reads as many key and salt octets as the suite needs, whatever
    // the signalling delivered.
    const size_t needed =
        size_t(rtp.cipher_key_len > rtcp.cipher_key_len ? rtp.cipher_key_len : rtcp.cipher_key_len);
    // cipher_key_len counts key and salt together. AES-256 in counter mode needs 32 + 14 = 46
    // octets, so a 30-octet AES-128 key and salt is refused here rather than read past its end.
    if (keyLength + saltLength < needed)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog,
                      "SRTP %s master key and salt too short (%lu bytes, the suite needs %lu)",
                      d.name, static_cast<unsigned long>(keyLength + saltLength),
                      static_cast<unsigned long>(needed));
        return false;
    }
    // Allocated with the exact length that ForgetKey later hands back to the same allocator.
    auto* key = static_cast<uint8_t*>(QelAllocatorAllocate(s->allocator, keyLength + saltLength));
    if (key == nullptr)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error allocating key and salt for srtp %s crypto data",
                      d.name);
        return false;
    }
    // libsrtp expects the salt directly behind the key in one buffer.
    std::memcpy(key, QelMasterKeyGetKey(master), keyLength);
    std::memcpy(key + keyLength, QelMasterKeyGetSalt(master), saltLength);
    *d.key = key;
    *d.keyLength = keyLength + saltLength;

    srtp_policy_t* policy = d.policy;
    // Zeroes the fields not set below, among them the link to a next policy, which libsrtp would
    // otherwise follow.
    std::memset(policy, 0, sizeof(*policy));
    policy->rtp = rtp;
    policy->rtcp = rtcp;
    // The policy points at the session's buffer and does not own it, which is why ForgetKey clears
    // the two together.
    policy->key = key;
    // A wildcard serves as a template: libsrtp makes the stream of a source when its first packet
    // arrives, so no SSRC has to be known here.
    policy->ssrc.type = d.local ? ssrc_any_outbound : ssrc_any_inbound;
    const int32_t window = QelMasterKeyGetReplayWindowSize(master);
    // 0 stands for "not given" and becomes 1024 packets; another value, such as 128, is passed on
    // unchanged.
    policy->window_size = window == 0 ? 1024 : static_cast<unsigned long>(window);
    // Lets the sender protect the same RTP sequence number again, as a retransmission does;
    // without it libsrtp would report a replay failure.
    policy->allow_repeat_tx = d.local ? 1 : 0;
    const srtp_err_status_t status = srtp_add_stream(d.stream, policy);
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error setting srtp %s crypto data: %s (err #%d)", d.name,
                      SrtpErrorText(status), int(status));
        // Left unset, so that a later call is not taken for a confirmation.
        ForgetKey(s, d);
        return false;
    }
    return true;
}

// A source libsrtp never saw a packet of has no stream: not worth an ERROR.
void RemoveSource(srtp_t stream, QelRtpSourceId ssrc, const char* direction)
{
    // libsrtp takes the SSRC in network byte order, as it stands in the packet. On a little-endian
    // machine 0x11223344 is therefore passed as 0x44332211. The wildcard template stays, so a
    // later packet of this source starts a new stream.
    const srtp_err_status_t status = srtp_remove_stream(stream, htonl(ssrc));
    if (status == srtp_err_status_ok)
        return;
    QEL_LOG(status == srtp_err_status_no_ctx ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_ERROR,
            g_srtpPlugInLog, "Error removing %s source %lu: %s (err #%d)", direction,
            static_cast<unsigned long>(ssrc), SrtpErrorText(status), int(status));
}

// ---------------------------------------------------------------- packets
// libsrtp appends its trailer (tag, MKI and for SRTCP the index) behind the
// packet in the same buffer.
constexpr size_t kRtpTrailerRoom = SRTP_MAX_TRAILER_LEN;
// The 4 extra octets are the SRTCP word with the encryption flag and the packet index, which RTP
// packets do not carry.
constexpr size_t kRtcpTrailerRoom = SRTP_MAX_TRAILER_LEN + 4;

// Gathers the pieces into out and lets libsrtp encrypt them there in place. The input stays
// unchanged. out gets its final length only on success, so its content must not be used after
// false.
bool Protect(SrtpSession* s, bool rtcp, const struct iovec* pieces, size_t count,
             QelDataBuffer* out, QelAllocator* allocator)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    const size_t room = rtcp ? kRtcpTrailerRoom : kRtpTrailerRoom;
    // libsrtp counts in int, so packet plus trailer must fit in one. Subtracting room from
    // INT_MAX, instead of adding it to total, keeps the check itself from overflowing.
    if (total > size_t(INT_MAX) - room ||
        !QelDataBufferEnsureExclusiveCapacityNoCopy(out, total + room, allocator))
        return false;
    uint8_t* data = QelDataBufferGetData(out);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // An empty piece may have a null base, which memcpy must not be given even for 0 octets.
        if (pieces[i].iov_len)
            std::memcpy(data + at, pieces[i].iov_base, pieces[i].iov_len);
        at += pieces[i].iov_len;
    }
    // In and out: the packet length goes in, the length with the trailer comes back. A 172-octet
    // RTP packet with an 80-bit tag returns as 182.
    int length = int(total);
    const srtp_err_status_t status = rtcp ? srtp_protect_rtcp(s->transmit, data, &length)
                                          : srtp_protect(s->transmit, data, &length);
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog,
                      rtcp ? "Error encrypting srtcp packet: %s (err #%d)"
                           : "Error encrypting srtp packet: %s (err #%d)",
                      SrtpErrorText(status), int(status));
        return false;
    }
    QelDataBufferSetLength(out, QelSizeT(length));
    // Counts the octets before encryption, so the trailer is left out: 172 in the example above,
    // not 182.
    SrtpStatsCount(rtcp ? SRTP_STATS_RTCP_ENCODED : SRTP_STATS_RTP_ENCODED, total);
    return true;
}

// Copies the packet into out and decrypts it there, so in keeps the protected octets. The plain
// packet is not longer than the protected one, so the input length is enough capacity.
bool Unprotect(SrtpSession* s, bool rtcp, const QelDataBuffer* in, QelDataBuffer* out,
               QelAllocator* allocator)
{
    const size_t length = QelDataBufferGetLength(in);
    if (length > size_t(INT_MAX) ||
        !QelDataBufferEnsureExclusiveCapacityNoCopy(out, length, allocator))
        return false;
    uint8_t* data = QelDataBufferGetData(out);
    if (length)
        std::memcpy(data, QelDataBufferGetDataConst(in), length);
    // Set before the checks, so after a failure out can still carry the input's length; the return
    // value decides whether the content counts.
    QelDataBufferSetLength(out, length);
    // The fixed header, 12 octets for RTP and 8 for RTCP, plus the tag of the remote policy. An
    // 80-bit tag gives 22 and 18. Before the remote crypto data is set the policy is zero and the
    // header alone counts.
    const unsigned minimum = rtcp ? unsigned(s->remotePolicy.rtcp.auth_tag_len) + 8
                                  : unsigned(s->remotePolicy.rtp.auth_tag_len) + 12;
    if (length < minimum)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog,
                      rtcp ? "Error decrypting srtcp packet: too short (%lu bytes, min is %u)"
                           : "Error decrypting srtp packet: too short (%lu bytes, min is %u)",
                      static_cast<unsigned long>(length), minimum);
        return false;
    }
    int unprotected = int(length);
    const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(s->receive, data, &unprotected)
                                          : srtp_unprotect(s->receive, data, &unprotected);
    if (status != srtp_err_status_ok)
    {
        // A repeated or reordered RTP packet is an everyday event.
        if (!rtcp && status == srtp_err_status_replay_fail)
            QEL_LOG_DEBUG(g_srtpPlugInLog, "Normal error decrypting srtp packet: %s (err #%d)",
                          SrtpErrorText(status), int(status));
        else
            QEL_LOG_ERROR(g_srtpPlugInLog,
                          rtcp ? "Error decrypting srtcp packet: %s (err #%d)"
                               : "Error decrypting srtp packet: %s (err #%d)",
                          SrtpErrorText(status), int(status));
        return false;
    }
    // Shrinks out to the plain packet, without the trailer.
    QelDataBufferSetLength(out, QelSizeT(unprotected));
    // Counts the octets as received, trailer included, unlike the encrypting side.
    SrtpStatsCount(rtcp ? SRTP_STATS_RTCP_DECODED : SRTP_STATS_RTP_DECODED, length);
    return true;
}

// The factory owns nothing that needs releasing, and its memory stays with whoever provided it.
void SrtpFactoryDestructCb(QelRtpCryptoFactory*) {}

// Filled by position, so the order must follow the members of QelRtpCryptoFactoryOps.
const QelRtpCryptoFactoryOps g_factoryOps = {
    SrtpFactoryDestructCb,
    SrtpFactoryCreateSession,
    SrtpFactoryDestroySession,
};

// Also by position. Several entries share a signature, for example the two that set crypto data,
// so swapping them would compile and mix up the directions.
const QelRtpCryptoSessionOps g_sessionOps = {
    SrtpSessionSetLocalCryptoData, SrtpSessionSetRemoteCryptoData, SrtpSessionAddLocalSource,
    SrtpSessionRemoveLocalSource,  SrtpSessionRemoveRemoteSource,  SrtpSessionEncryptRtp,
    SrtpSessionEncryptRtcp,        SrtpSessionDecryptRtp,          SrtpSessionDecryptRtcp,
};
} // namespace

// ---------------------------------------------------------------- factory
SrtpFactory* SrtpFactoryConstruct(SrtpFactory* factory, QelAllocator* allocator)
{
    // Initialises storage the caller provides and returns the same pointer. The allocator is kept
    // as a pointer and must outlive the factory and its sessions.
    factory->base.ops = &g_factoryOps;
    factory->allocator = allocator;
    return factory;
}

void SrtpFactoryDestruct(SrtpFactory* factory)
{
    factory->base.ops->destruct(&factory->base);
}

QelRtpCryptoFactory* SrtpFactoryGetBase(SrtpFactory* factory)
{
    return &factory->base;
}

SrtpFactory* QelRtpCryptoFactoryCastToSrtpFactory(QelRtpCryptoFactory* factory)
{
    // Valid only while base lies at the very start of SrtpFactory; the same holds for SrtpSession
    // below.
    return reinterpret_cast<SrtpFactory*>(factory);
}

SrtpSession* QelRtpCryptoSessionCastToSrtpSession(QelRtpCryptoSession* session)
{
    return reinterpret_cast<SrtpSession*>(session);
}

// Returns null on failure, with everything acquired so far released again. The session comes
// without keys: both contexts are created with no policy and get their stream when the crypto data
// is set.
QelRtpCryptoSession* SrtpFactoryCreateSession(QelRtpCryptoFactory* base)
{
    SrtpFactory* factory = QelRtpCryptoFactoryCastToSrtpFactory(base);
    auto* s =
        static_cast<SrtpSession*>(QelAllocatorAllocate(factory->allocator, sizeof(SrtpSession)));
    if (s == nullptr)
        return nullptr;
    // The zeroes matter: a null key is what marks a direction as not yet set.
    std::memset(s, 0, sizeof(*s));
    s->base.ops = &g_sessionOps;
    s->factory = factory;
    s->allocator = factory->allocator;
    srtp_err_status_t status = srtp_create(&s->transmit, nullptr);
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error creating srtp tx session: %s (err #%d)",
                      SrtpErrorText(status), int(status));
        QelAllocatorDeallocate(s->allocator, s, sizeof(*s));
        return nullptr;
    }
    status = srtp_create(&s->receive, nullptr);
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error creating srtp rx session: %s (err #%d)",
                      SrtpErrorText(status), int(status));
        // The transmit context already exists here and has to go before the memory that holds its
        // handle.
        srtp_dealloc(s->transmit);
        QelAllocatorDeallocate(s->allocator, s, sizeof(*s));
        return nullptr;
    }
    return &s->base;
}

void SrtpFactoryDestroySession(QelRtpCryptoFactory*, QelRtpCryptoSession* session)
{
    SrtpSession* s = QelRtpCryptoSessionCastToSrtpSession(session);
    // The contexts go before the key buffers. The views built afterwards hold a released stream
    // handle, but ForgetKey does not touch it. The session's memory comes last, since the views
    // point into it.
    srtp_dealloc(s->receive);
    srtp_dealloc(s->transmit);
    ForgetKey(s, LocalDirection(s));
    ForgetKey(s, RemoteDirection(s));
    QelAllocatorDeallocate(s->allocator, s, sizeof(*s));
}

// ---------------------------------------------------------------- session
bool SrtpSessionSetLocalCryptoData(QelRtpCryptoSession* session, const QelSrtp* srtp,
                                   const QelEncryptDescription* rtpEncrypt,
                                   const QelAuthDescription* rtpAuth,
                                   const QelEncryptDescription* rtcpEncrypt,
                                   const QelAuthDescription* rtcpAuth)
{
    SrtpSession* s = QelRtpCryptoSessionCastToSrtpSession(session);
    return SetCryptoData(s, LocalDirection(s), srtp, rtpEncrypt, rtpAuth, rtcpEncrypt, rtcpAuth);
}

bool SrtpSessionSetRemoteCryptoData(QelRtpCryptoSession* session, const QelSrtp* srtp,
                                    const QelEncryptDescription* rtpEncrypt,
                                    const QelAuthDescription* rtpAuth,
                                    const QelEncryptDescription* rtcpEncrypt,
                                    const QelAuthDescription* rtcpAuth)
{
    SrtpSession* s = QelRtpCryptoSessionCastToSrtpSession(session);
    return SetCryptoData(s, RemoteDirection(s), srtp, rtpEncrypt, rtpAuth, rtcpEncrypt, rtcpAuth);
}

bool SrtpSessionAddLocalSource(QelRtpCryptoSession*, QelRtpSourceId)
{
    // Nothing to prepare: the wildcard outbound stream takes in a new source with its first
    // packet.
    return true;
}

void SrtpSessionRemoveLocalSource(QelRtpCryptoSession* session, QelRtpSourceId ssrc)
{
    RemoveSource(QelRtpCryptoSessionCastToSrtpSession(session)->transmit, ssrc, "local");
}

void SrtpSessionRemoveRemoteSource(QelRtpCryptoSession* session, QelRtpSourceId ssrc)
{
    RemoveSource(QelRtpCryptoSessionCastToSrtpSession(session)->receive, ssrc, "remote");
}

bool SrtpSessionEncryptRtp(QelRtpCryptoSession* session, const struct iovec* buffers,
                           size_t bufferCount, QelDataBuffer* out, QelAllocator* allocator)
{
    return Protect(QelRtpCryptoSessionCastToSrtpSession(session), false, buffers, bufferCount, out,
                   allocator);
}

bool SrtpSessionEncryptRtcp(QelRtpCryptoSession* session, const uint8_t* data, size_t length,
                            QelDataBuffer* out, QelAllocator* allocator)
{
    // The cast only satisfies iovec, whose base is not const; Protect reads from the piece and
    // encrypts its own copy.
    const struct iovec piece = {const_cast<uint8_t*>(data), length};
    return Protect(QelRtpCryptoSessionCastToSrtpSession(session), true, &piece, 1, out, allocator);
}

bool SrtpSessionDecryptRtp(QelRtpCryptoSession* session, const QelDataBuffer* in,
                           QelDataBuffer* out, QelAllocator* allocator)
{
    return Unprotect(QelRtpCryptoSessionCastToSrtpSession(session), false, in, out, allocator);
}

bool SrtpSessionDecryptRtcp(QelRtpCryptoSession* session, const QelDataBuffer* in,
                            QelDataBuffer* out, QelAllocator* allocator)
{
    return Unprotect(QelRtpCryptoSessionCastToSrtpSession(session), true, in, out, allocator);
}
