/*
 * Drives SRTP crypto sessions through their operation tables, with packets held as plain byte
 * vectors. The fixture starts the plug-in and a factory, keeps the sessions it hands out and
 * destroys them itself at the end. Suites and keys are wrapped in objects that build the SDK
 * structures and release them again. A test sets the crypto data first and then seals or opens
 * packets, where an empty result stands for failure. The packet makers give predictable octets, so
 * results can be compared exactly.
 */
#include "SrtpTestSupport.h"

#include <sys/uio.h>

#include <cstdio>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SrtpPlugInTesting.h"

// Takes digits in pairs and drops an odd last one, so "abc" gives the single octet 0xab.
Bytes Unhex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const Bytes& bytes)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (uint8_t b : bytes)
    {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

const SrtpSuite kAesCm128Sha80 = {"AES", "CM", 128, "SHA-1", "HMAC", 160, 80};

// A null method leaves that description unbuilt and its flag unset, and the destructor then passes
// over it.
SrtpDescriptions::SrtpDescriptions(const SrtpSuite& suite)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    if (suite.encryptMethod)
    {
        haveEncrypt_ = QelEncryptDescriptionConstructCStr(&encrypt_, suite.encryptMethod, a);
        QelEncryptDescriptionSetModeCStr(&encrypt_, suite.encryptMode);
        QelEncryptDescriptionSetKeyLength(&encrypt_, suite.encryptKeyBits);
    }
    if (suite.authMethod)
    {
        haveAuth_ = QelAuthDescriptionConstructCStr(&auth_, suite.authMethod, a);
        QelAuthDescriptionSetModeCStr(&auth_, suite.authMode);
        QelAuthDescriptionSetKeyLength(&auth_, suite.authKeyBits);
        QelAuthDescriptionSetTagLength(&auth_, suite.authTagBits);
    }
}

SrtpDescriptions::~SrtpDescriptions()
{
    if (haveEncrypt_)
        QelEncryptDescriptionDestruct(&encrypt_);
    if (haveAuth_)
        QelAuthDescriptionDestruct(&auth_);
}

// The first keyLength octets are the key and the rest the salt, while the SDK call takes the salt
// first. keyLength must not exceed the size, or the subtraction wraps around. Empty input leaves a
// container without a master key.
SrtpKeys::SrtpKeys(const Bytes& keyAndSalt, size_t keyLength, int32_t window)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelSrtpConstruct(&srtp_, a);
    if (keyAndSalt.empty())
        return;
    QelMasterKey key;
    QelMasterKeyConstruct(&key, keyAndSalt.data() + keyLength, keyAndSalt.size() - keyLength,
                          keyAndSalt.data(), keyLength, a);
    QelMasterKeySetReplayWindowSize(&key, window);
    QelSrtpInsertMasterKey(&srtp_, &key);
    QelMasterKeyDestruct(&key);
}

SrtpKeys::~SrtpKeys()
{
    QelSrtpDestruct(&srtp_);
}

void SrtpTest::SetUp()
{
    ASSERT_TRUE(SrtpPlugInInitialize());
    // Statistics outlive a single test, so they are cleared for expected counts to start from
    // zero.
    SrtpStatsResetForTesting();
    SrtpFactoryConstruct(&factory_, QelMallocAllocatorGetDefault());
}

void SrtpTest::TearDown()
{
    // Sessions go before the factory that made them, and the reference counts are read after both,
    // when a count above 0 means a leaked cipher or authentication object.
    for (QelRtpCryptoSession* s : sessions_)
        factory_.base.ops->destroySession(&factory_.base, s);
    SrtpFactoryDestruct(&factory_);
    EXPECT_EQ(0, SrtpAesIcmGetReferenceCountForTesting());
    EXPECT_EQ(0, SrtpHmacSha1GetReferenceCountForTesting());
    SrtpPlugInUninitialize();
}

QelRtpCryptoSession* SrtpTest::NewSession()
{
    QelRtpCryptoSession* s = factory_.base.ops->createSession(SrtpFactoryGetBase(&factory_));
    if (s)
        sessions_.push_back(s);
    return s;
}

bool SrtpTest::SetBoth(QelRtpCryptoSession* s, const SrtpSuite& suite, const SrtpKeys& keys)
{
    // One suite serves RTP and RTCP alike. When the local side is refused, the remote side is not
    // tried.
    SrtpDescriptions d(suite);
    return s->ops->setLocalCryptoData(s, keys.Get(), d.Encrypt(), d.Auth(), d.Encrypt(),
                                      d.Auth()) &&
           s->ops->setRemoteCryptoData(s, keys.Get(), d.Encrypt(), d.Auth(), d.Encrypt(), d.Auth());
}

Bytes SrtpTest::Protect(QelRtpCryptoSession* s, const Bytes& packet, bool rtcp)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelDataBuffer out;
    QelDataBufferConstruct(&out, 0, a);
    bool ok;
    if (rtcp)
        ok = s->ops->encryptRtcp(s, packet.data(), packet.size(), &out, a);
    else
    {
        // Header and payload as two pieces, as the RTP session hands them over.
        const size_t split = packet.size() < 12 ? packet.size() : 12;
        struct iovec pieces[2] = {
            {const_cast<uint8_t*>(packet.data()), split},
            {const_cast<uint8_t*>(packet.data()) + split, packet.size() - split}};
        ok = s->ops->encryptRtp(s, pieces, 2, &out, a);
    }
    Bytes result;
    if (ok)
        result.assign(QelDataBufferGetData(&out),
                      QelDataBufferGetData(&out) + QelDataBufferGetLength(&out));
    QelDataBufferDestruct(&out);
    return result;
}

Bytes SrtpTest::Unprotect(QelRtpCryptoSession* s, const Bytes& packet, bool rtcp)
{
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelDataBuffer in, out;
    QelDataBufferConstruct(&in, packet.size(), a);
    if (!packet.empty())
        std::copy(packet.begin(), packet.end(), QelDataBufferGetData(&in));
    // Copying through the data pointer does not tell the buffer how much it holds, so the length
    // is set separately.
    QelDataBufferSetLength(&in, packet.size());
    QelDataBufferConstruct(&out, 0, a);
    const bool ok =
        rtcp ? s->ops->decryptRtcp(s, &in, &out, a) : s->ops->decryptRtp(s, &in, &out, a);
    Bytes result;
    if (ok)
        result.assign(QelDataBufferGetData(&out),
                      QelDataBufferGetData(&out) + QelDataBufferGetLength(&out));
    QelDataBufferDestruct(&in);
    QelDataBufferDestruct(&out);
    return result;
}

Bytes MakeRtp(uint16_t sequence, uint32_t ssrc, size_t payloadLength, uint8_t seed)
{
    // Packet 1000 gets timestamp 160000. The header has version 2, payload type 0 and no extras,
    // so the payload starts at octet 12 and counts up from the seed, wrapping after 255.
    const uint32_t timestamp = uint32_t(sequence) * 160;
    Bytes p = {0x80,
               0x00,
               uint8_t(sequence >> 8),
               uint8_t(sequence),
               uint8_t(timestamp >> 24),
               uint8_t(timestamp >> 16),
               uint8_t(timestamp >> 8),
               uint8_t(timestamp),
               uint8_t(ssrc >> 24),
               uint8_t(ssrc >> 16),
               uint8_t(ssrc >> 8),
               uint8_t(ssrc)};
    for (size_t i = 0; i < payloadLength; ++i)
        p.push_back(uint8_t(seed + i));
    return p;
}

Bytes MakeRtcp(uint32_t ssrc)
{
    // A receiver report (type 201) without report blocks. The length field counts 32-bit words
    // less one, so 1 stands for these 8 octets.
    return {
        0x80,         201, 0x00, 0x01, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
        uint8_t(ssrc)};
}
