#pragma once
// SRTP crypto plug-in: the RTP session's crypto factory and crypto session
// over libsrtp. A factory makes one SRTP session per RTP session; the session
// turns the negotiated master key and crypto descriptions into libsrtp
// policies (each direction set once, afterwards only confirmed), protects
// outgoing RTP and RTCP in place and removes the protection from incoming
// packets. Process-wide packet and byte counts are logged once a second at
// most in the "SrtpPlugIn" category.
//
// The module initialises libsrtp and puts the system's own AES counter mode
// and HMAC-SHA1 behind it, so every packet runs on those primitives.
#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Rtp/QelRtpSession.h"

// Initialise/uninitialise pair of the SRTP crypto plug-in, an entry of the client
// library's init table (reference counted: the last uninitialise releases).
bool SrtpPlugInInitialize();
void SrtpPlugInUninitialize();

struct SrtpFactory
{
    QelRtpCryptoFactory base; // first member
    QelAllocator* allocator;  // sessions are made from it
};

struct SrtpSession
{
    QelRtpCryptoSession base; // first member
    SrtpFactory* factory;
    srtp_policy_t localPolicy; // zero until set
    srtp_policy_t remotePolicy;
    srtp_t transmit; // protects
    srtp_t receive;  // unprotects
    // Master key followed by its salt, NULL until the direction is set.
    uint8_t* localKey;
    size_t localKeyLength;
    uint8_t* remoteKey;
    size_t remoteKeyLength;
    QelAllocator* allocator;
};

SrtpFactory* SrtpFactoryConstruct(SrtpFactory* factory, QelAllocator* allocator);
void SrtpFactoryDestruct(SrtpFactory* factory);
QelRtpCryptoFactory* SrtpFactoryGetBase(SrtpFactory* factory);
SrtpFactory* QelRtpCryptoFactoryCastToSrtpFactory(QelRtpCryptoFactory* factory);
SrtpSession* QelRtpCryptoSessionCastToSrtpSession(QelRtpCryptoSession* session);

// NULL (after an ERROR) when libsrtp refuses a session or memory runs out.
QelRtpCryptoSession* SrtpFactoryCreateSession(QelRtpCryptoFactory* factory);
void SrtpFactoryDestroySession(QelRtpCryptoFactory* factory, QelRtpCryptoSession* session);

// Sets a direction's protection from the first master key and the RTP and
// RTCP components' descriptions. Once set, a call only confirms the same
// data: a change of key or suite is refused.
bool SrtpSessionSetLocalCryptoData(QelRtpCryptoSession* session, const QelSrtp* srtp,
                                   const QelEncryptDescription* rtpEncrypt,
                                   const QelAuthDescription* rtpAuth,
                                   const QelEncryptDescription* rtcpEncrypt,
                                   const QelAuthDescription* rtcpAuth);
bool SrtpSessionSetRemoteCryptoData(QelRtpCryptoSession* session, const QelSrtp* srtp,
                                    const QelEncryptDescription* rtpEncrypt,
                                    const QelAuthDescription* rtpAuth,
                                    const QelEncryptDescription* rtcpEncrypt,
                                    const QelAuthDescription* rtcpAuth);
// Outbound streams are made by libsrtp on the first packet of a source.
bool SrtpSessionAddLocalSource(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
void SrtpSessionRemoveLocalSource(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
void SrtpSessionRemoveRemoteSource(QelRtpCryptoSession* session, QelRtpSourceId ssrc);
bool SrtpSessionEncryptRtp(QelRtpCryptoSession* session, const struct iovec* buffers,
                           size_t bufferCount, QelDataBuffer* out, QelAllocator* allocator);
bool SrtpSessionEncryptRtcp(QelRtpCryptoSession* session, const uint8_t* data, size_t length,
                            QelDataBuffer* out, QelAllocator* allocator);
bool SrtpSessionDecryptRtp(QelRtpCryptoSession* session, const QelDataBuffer* in,
                           QelDataBuffer* out, QelAllocator* allocator);
bool SrtpSessionDecryptRtcp(QelRtpCryptoSession* session, const QelDataBuffer* in,
                            QelDataBuffer* out, QelAllocator* allocator);

// The text of a libsrtp status code ("unknown libsrtp error" above 24).
const char* SrtpErrorText(int code);
