// MD4 and DES come from libcrypto's low-level calls: OpenSSL 3 keeps them
// out of the default EVP provider, and NTLM needs nothing else of them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "QelCsWebProxyNtlm.h"

#include <openssl/des.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstring>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyTesting.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Security/QelMd5.h"

namespace
{

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Covers the fixed fields up to and including the target info descriptor at 40 to 47, so
// ReadChallenge can read its fixed offsets after this one length check.
constexpr size_t kChallengeMinimum = 48;
// The last fixed field, the flags, fills bytes 60 to 63; the payload starts right after it.
constexpr size_t kAuthenticateHeader = 64;
// Three DES blocks of 8 bytes, one for each 7-byte part of a 21-byte hash.
constexpr size_t kResponseLength = 24;
// The LAN Manager hash's fixed plaintext, "KGS!@#$%".
constexpr uint8_t kLmMagic[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};

// Null selects QelRandomGetBytes.
QelCsWebProxyRandomFn g_random = nullptr;

QelLogCategory Log()
{
    return QelCsWebProxyGetLog();
}

bool RandomBytes(void* buffer, size_t length)
{
    if (g_random)
        return g_random(buffer, length);
    return QelRandomGetBytes(buffer, length);
}

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Low half first: 0x00088207 is stored as 07 82 08 00.
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

uint32_t Get32(const uint8_t* p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A security buffer's length, maximum length and offset.
void PutFields(uint8_t* p, uint32_t length, uint32_t offset)
{
    // Length and maximum are equal because the payload is packed without spare room. The offset
    // counts from the start of the message: 24 bytes at 64 become 18 00 18 00 40 00 00 00.
    Put16(p, length);
    Put16(p + 2, length);
    Put32(p + 4, offset);
}

struct Challenge
{
    uint32_t flags;
    uint8_t serverChallenge[8];
};

// Fills *out only on success. The variable-length parts of the message are not followed, so their
// offsets need no bounds check.
bool ReadChallenge(const QelString* message, Challenge* out)
{
    const size_t length = QelStringGetLength(message);
    const auto* p = reinterpret_cast<const uint8_t*>(QelStringGetCStr(message));
    // Refused without a message of its own: QelCsWebProxyParseAnswer delivers an empty challenge
    // when the proxy names just the scheme.
    if (length == 0)
        return false;
    if (length < kChallengeMinimum)
    {
        QEL_LOG_ERROR(Log(), "challenge buffer received size: %d, too small",
                      static_cast<int>(length));
        return false;
    }
    if (std::memcmp(p, kSignature, 7) != 0)
    {
        QEL_LOG_ERROR(Log(), "NTLM signature not found");
        return false;
    }
    // Type 2 is the CHALLENGE; the messages built below are types 1 and 3.
    const uint32_t type = Get32(p + 8);
    if (type != 2)
    {
        QEL_LOG_ERROR(Log(), "invalid msgType %d", static_cast<int>(type));
        return false;
    }
    if (Get16(p + 12) != 0)
        QEL_LOG_DEBUG(Log(), "targetName present in challenge, ignore it");
    if (Get16(p + 40) != 0)
        QEL_LOG_DEBUG(Log(), "targetInfo present in challenge, ignore it");
    out->flags = Get32(p + 20);
    std::memcpy(out->serverChallenge, p + 24, 8);
    return true;
}

// Each byte as one 16-bit little-endian unit; false for an empty text.
bool ToUnicode(const QelString* s, uint8_t* out)
{
    const size_t n = QelStringGetLength(s);
    if (n == 0)
        return false;
    const char* text = QelStringGetCStr(s);
    // Writes 2 * n bytes and cannot check the room itself. NtHash limits the text to 256 bytes,
    // and the AUTHENTICATE builder checks the total size beforehand.
    for (size_t i = 0; i < n; ++i)
    {
        out[2 * i] = static_cast<uint8_t>(text[i]);
        out[2 * i + 1] = 0;
    }
    return true;
}

// NTOWFv1 followed by five zero bytes.
bool NtHash(const QelString* password, uint8_t hash[21])
{
    uint8_t unicode[2 * 256];
    const size_t n = QelStringGetLength(password);
    // The length test has to come first, since ToUnicode would otherwise write past the 512-byte
    // buffer. An empty password fails here as well.
    if (n > 256 || !ToUnicode(password, unicode))
    {
        QEL_LOG_ERROR(Log(), "QelCsWebProxyNtlmGetNTOWFv1 failed");
        return false;
    }
    QelCsWebProxyNtlmMd4(unicode, 2 * n, hash);
    // MD4 yields 16 bytes, but three DES keys take 3 * 7 = 21.
    std::memset(hash + 16, 0, 5);
    return true;
}

// The NT response encrypts a digest of both challenges instead of the server challenge alone, and
// the LM field carries the client challenge.
bool ExtendedResponses(const Challenge& challenge, const QelString* password, uint8_t lm[24],
                       uint8_t nt[24])
{
    uint8_t hash[21];
    if (!NtHash(password, hash))
        return false;
    uint8_t clientChallenge[8] = {};
    if (!RandomBytes(clientChallenge, sizeof(clientChallenge)))
    {
        // A known (all-zero) client challenge would make the answer
        // replayable: no answer is better than that one.
        QEL_LOG_ERROR(Log(), "QelRandomGetBytes failed");
        return false;
    }
    std::memset(lm, 0, kResponseLength);
    // The proxy needs the client challenge to compute the same digest, so it travels in the first
    // 8 bytes of the LM field, with 16 zero bytes after it.
    std::memcpy(lm, clientChallenge, 8);
    uint8_t both[16];
    // The order is part of the protocol: server challenge first, then client challenge. Swapping
    // them gives a digest the proxy will not reproduce.
    std::memcpy(both, challenge.serverChallenge, 8);
    std::memcpy(both + 8, clientChallenge, 8);
    uint8_t digest[16];
    QelMd5(both, sizeof(both), digest);
    // QelDESLEncrypt reads 8 data bytes, so just the first half of the 16-byte digest is used.
    if (!QelDESLEncrypt(digest, nt, hash, 24))
    {
        QEL_LOG_ERROR(Log(), "QelDESLEncrypt failed for NTv1Resp");
        return false;
    }
    return true;
}

// Both responses encrypt the server challenge directly, one under the LAN Manager hash and one
// under the NT hash.
bool PlainResponses(const Challenge& challenge, const QelString* password, uint8_t lm[24],
                    uint8_t nt[24])
{
    const size_t n = QelStringGetLength(password);
    // The LAN Manager hash takes two 7-byte DES keys from the password, which leaves no place for
    // a fifteenth byte.
    if (n > 14)
    {
        QEL_LOG_ERROR(Log(), "password is over 14 bytes long, not supported by NTLM v1 (server "
                             "must support v1 extended to allow longer passwords)");
        return false;
    }
    // Zero-filled so that shorter passwords are padded. The size matches the key length 16 passed
    // below, of which 14 bytes are used.
    uint8_t upper[16] = {};
    for (size_t i = 0; i < n; ++i)
        upper[i] = static_cast<uint8_t>(
            std::toupper(static_cast<unsigned char>(QelStringGetCStr(password)[i])));
    // The two blocks written next fill 16 bytes; the remaining five stay zero and complete the
    // third key.
    uint8_t lmHash[21] = {};
    if (!QelDESLEncrypt(kLmMagic, lmHash, upper, 16))
    {
        QEL_LOG_ERROR(Log(), "QelDESLEncrypt failed for MAGIC");
        return false;
    }
    if (!QelDESLEncrypt(challenge.serverChallenge, lm, lmHash, 24))
    {
        QEL_LOG_ERROR(Log(), "QelDESLEncrypt failed for LMResp");
        return false;
    }
    uint8_t ntHash[21];
    if (!NtHash(password, ntHash))
        return false;
    if (!QelDESLEncrypt(challenge.serverChallenge, nt, ntHash, 24))
    {
        QEL_LOG_ERROR(Log(), "QelDESLEncrypt failed for NTv1Resp");
        return false;
    }
    return true;
}

} // namespace

// Applies to the whole process and is read without a lock, so set it while no other thread builds
// an answer. Null restores the system source.
void QelCsWebProxyNtlmSetRandomForTesting(QelCsWebProxyRandomFn random)
{
    g_random = random;
}

void QelCsWebProxyNtlmMd4(const void* data, size_t length, uint8_t digest[16])
{
    MD4(static_cast<const unsigned char*>(data), length, digest);
}

void QelCreateDESKey(const uint8_t k[7], uint8_t key[8])
{
    key[0] = k[0];
    // The bit that does not fit in one key byte opens the next: k[0] = 0x01 loses its low bit in
    // key[0] and supplies 0x80 here.
    key[1] = static_cast<uint8_t>(k[0] << 7 | k[1] >> 1);
    key[2] = static_cast<uint8_t>(k[1] << 6 | k[2] >> 2);
    key[3] = static_cast<uint8_t>(k[2] << 5 | k[3] >> 3);
    key[4] = static_cast<uint8_t>(k[3] << 4 | k[4] >> 4);
    key[5] = static_cast<uint8_t>(k[4] << 3 | k[5] >> 5);
    key[6] = static_cast<uint8_t>(k[5] << 2 | k[6] >> 6);
    key[7] = static_cast<uint8_t>(k[6] << 1);
    for (int i = 0; i < 8; ++i)
    {
        // The low bit is dropped first, because it may still hold a key bit that the next byte
        // carries. 0x80 has one set bit and stays; 0xC0 has two and becomes 0xC1.
        const uint8_t high = key[i] & 0xFE;
        const bool evenOnes = __builtin_popcount(high) % 2 == 0;
        key[i] = static_cast<uint8_t>(high | (evenOnes ? 1 : 0));
    }
}

bool QelDESLEncrypt(const uint8_t data[8], uint8_t* output, const uint8_t* key, size_t keyLength)
{
    if (!data || !output || !key || (keyLength != 16 && keyLength != 24))
    {
        QEL_LOG_ERROR(Log(), "invalid arg");
        return false;
    }
    const size_t keys = keyLength == 24 ? 3 : 2;
    for (size_t i = 0; i < keys; ++i)
    {
        DES_cblock desKey;
        // Keys start at 0, 7 and 14, so length 24 reads 21 bytes and length 16 reads 14.
        QelCreateDESKey(key + 7 * i, desKey);
        DES_key_schedule schedule;
        // A refused first key returns before any output is written. Later keys go unchecked
        // because padding can make them weak: a LAN Manager password of seven characters or fewer
        // leaves only zeros for the second key.
        if (i == 0)
        {
            if (DES_set_key_checked(&desKey, &schedule) != 0)
            {
                QEL_LOG_ERROR(Log(), "lowkey-2 not strong enough");
                return false;
            }
        }
        else
            DES_set_key_unchecked(&desKey, &schedule);
        DES_cblock in;
        std::memcpy(in, data, 8);
        DES_ecb_encrypt(&in, reinterpret_cast<DES_cblock*>(output + 8 * i), &schedule, DES_ENCRYPT);
    }
    return true;
}

bool QelCsWebProxyNtlmIsAvail()
{
    // The OpenSSL set-up never runs in FIPS mode here.
    return true;
}

bool QelCsWebProxyNtlmConstructNegotiate(QelString* message, QelAllocator* allocator)
{
    if (!message || !allocator)
        return false;
    if (!QelStringConstructDefault(message, allocator))
    {
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructNegotiate: StringConstructDefault failed.");
        return false;
    }
    // Reserves the full message size, so the append below has its room.
    if (!QelStringReserve(message, 32))
    {
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructNegotiate: StringReserve of ntlm negotiation "
                             "buffer failed.");
        QelStringDestruct(message);
        return false;
    }
    uint8_t m[32] = {};
    std::memcpy(m, kSignature, 8);
    Put32(m + 8, 1);
    Put32(m + 12, QEL_CS_NTLM_NEGOTIATE_FLAGS);
    // Both name fields are empty and point at offset 32, the end of the message.
    PutFields(m + 16, 0, 32);
    PutFields(m + 24, 0, 32);
    QelStringAppendCStrLen(message, reinterpret_cast<const char*>(m), sizeof(m));
    return true;
}

bool QelCsWebProxyNtlmConstructAuthenticate(QelString* message, const QelString* challengeText,
                                            const QelString* userName, const QelString* password,
                                            const QelString* domain, QelAllocator* allocator)
{
    if (!message || !challengeText || !userName || !password || !domain || !allocator)
        return false;
    Challenge challenge;
    if (!ReadChallenge(challengeText, &challenge))
    {
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructAuthenticate: ProxyNtlmGetChallenge failed.");
        return false;
    }
    // Names whose 16-bit form does not fit would leave fields pointing past
    // the end of the message: refuse them before building anything.
    const size_t domainBytes = 2 * QelStringGetLength(domain);
    const size_t userBytes = 2 * QelStringGetLength(userName);
    // With domain "CORP" and user "alice" this is 64 + 48 + 8 + 10 = 130. The 1092-byte limit
    // leaves 980 bytes for both names, or 490 characters together.
    const size_t total = kAuthenticateHeader + 2 * kResponseLength + domainBytes + userBytes;
    if (total > QEL_CS_NTLM_MAX_MESSAGE_SIZE)
    {
        QEL_LOG_ERROR(Log(), "couldn't add %d bytes payload",
                      static_cast<int>(domainBytes + userBytes));
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructAuthenticate: ProxyNtlmBuildAuthenticate "
                             "failed.");
        return false;
    }
    uint8_t lm[kResponseLength];
    uint8_t nt[kResponseLength];
    // The proxy's flags choose the method. The plain one refuses passwords over 14 bytes, the
    // extended one accepts up to 256.
    const bool extended = (challenge.flags & QEL_CS_NTLM_EXTENDED_SESSION_SECURITY) != 0;
    const bool responses = extended ? ExtendedResponses(challenge, password, lm, nt)
                                    : PlainResponses(challenge, password, lm, nt);
    if (!responses)
    {
        QEL_LOG_ERROR(Log(), extended ? "QelCsWebProxyNtlmGetV1ExtendedResp failed"
                                      : "QelCsWebProxyNtlmGetLMV1Resp failed");
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructAuthenticate: ProxyNtlmBuildAuthenticate "
                             "failed.");
        return false;
    }
    uint8_t m[QEL_CS_NTLM_MAX_MESSAGE_SIZE] = {};
    std::memcpy(m, kSignature, 8);
    Put32(m + 8, 3);
    Put32(m + 60, QEL_CS_NTLM_AUTHENTICATE_FLAGS);
    // Marks the next free payload byte and must advance after each part. For "CORP" and "alice"
    // the parts start at 64, 88, 112 and 120, and the message ends at 130.
    size_t at = kAuthenticateHeader;
    PutFields(m + 12, kResponseLength, static_cast<uint32_t>(at));
    std::memcpy(m + at, lm, kResponseLength);
    at += kResponseLength;
    PutFields(m + 20, kResponseLength, static_cast<uint32_t>(at));
    std::memcpy(m + at, nt, kResponseLength);
    at += kResponseLength;
    // An empty domain writes nothing, but its field still gets a valid offset.
    if (ToUnicode(domain, m + at))
    {
        PutFields(m + 28, static_cast<uint32_t>(domainBytes), static_cast<uint32_t>(at));
        at += domainBytes;
    }
    else
        PutFields(m + 28, 0, static_cast<uint32_t>(at));
    // An empty user name is logged and does not stop the message; its field keeps the zeros from
    // the initialiser.
    if (ToUnicode(userName, m + at))
    {
        PutFields(m + 36, static_cast<uint32_t>(userBytes), static_cast<uint32_t>(at));
        at += userBytes;
    }
    else
        QEL_LOG_ERROR(Log(), "QelStrToUnicode failed");
    // The workstation and session key fields are empty and point at the end of the payload.
    PutFields(m + 44, 0, static_cast<uint32_t>(at));
    PutFields(m + 52, 0, static_cast<uint32_t>(at));

    // Constructed only now, so the failures above leave nothing for the caller to destruct.
    if (!QelStringConstructDefault(message, allocator))
    {
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructAuthenticate: StringConstructDefault failed.");
        return false;
    }
    // The length is passed explicitly because the message contains zero bytes.
    if (!QelStringReserve(message, at) ||
        !QelStringAppendCStrLen(message, reinterpret_cast<const char*>(m), at))
    {
        QEL_LOG_ERROR(Log(), "WebProxyNtlmConstructAuthenticate: StringReserve of ntlm "
                             "authetication buffer failed.");
        QelStringDestruct(message);
        return false;
    }
    QEL_LOG_DEBUG(Log(), "added %d bytes lmResp", static_cast<int>(kResponseLength));
    QEL_LOG_DEBUG(Log(), "added %d bytes ntResp", static_cast<int>(kResponseLength));
    QEL_LOG_DEBUG(Log(), "added %d bytes domain", static_cast<int>(domainBytes));
    QEL_LOG_DEBUG(Log(), "added %d bytes user", static_cast<int>(userBytes));
    return true;
}
