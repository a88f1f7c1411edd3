// Triple-DES encipherment of the protected zone through OpenSSL's EVP
// interface, and the HTTP data scrambler.
#include "AppCryptography.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "AppCryptographyInternal.h"
#include "AppMachineInformation.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClientTesting.h"

namespace
{

// DeriveKey fills all 32 bytes, but the cipher takes only the first 24. Key byte i comes from
// character 31 - i, so the key in use rests on characters 31 down to 8 of the id, and the
// initialisation vector on characters 0 to 7.
constexpr size_t kKeyBufferSize = 32;
constexpr size_t kDesKeySize = 24; // what triple DES takes of the key buffer
constexpr size_t kIvSize = 8;
constexpr size_t kCheckSize = 16;
// DeriveKey indexes the id up to character 31, so GetIdentity must refuse anything shorter than
// this.
constexpr size_t kShortIdMin = 32;

// Constants of the key derivation, fixed for the build.
constexpr uint8_t salts[8] = {0x3B, 0xC4, 0x91, 0x0E, 0x7D, 0xA2, 0x56, 0xE9};
constexpr uint8_t minerals[8] = {0x15, 0x8F, 0xD3, 0x62, 0xAC, 0x07, 0x4E, 0xB8};

// The endpoint identity the cipher uses, taken once per process.
struct Identity
{
    std::mutex mutex;
    bool have = false;
    char shortId[48] = {};
    uint8_t machineValue[32] = {};
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so the mutex exists before any caller locks it.
Identity& TheIdentity()
{
    static Identity identity;
    return identity;
}

// The short id (the 40-hex endpoint id) and the first bytes of the same id
// as the per-machine value; false when the id is too short to key with.
bool GetIdentity(char* shortId, uint8_t* iv)
{
    Identity& identity = TheIdentity();
    std::lock_guard<std::mutex> lock(identity.mutex);
    // Only success is cached. When the id can't be had, have stays false and the next call asks
    // for it again.
    if (!identity.have)
    {
        char id[65] = {};
        if (!AppMachineGetEndpointId(id, sizeof(id)) || std::strlen(id) < kShortIdMin)
            return false;
        QelStrLCpy(identity.shortId, id, sizeof(identity.shortId));
        // The length test above guarantees at least 32 characters, so the whole array is filled
        // here.
        std::memcpy(identity.machineValue, id,
                    std::min(sizeof(identity.machineValue), std::strlen(id)));
        identity.have = true;
    }
    std::memcpy(shortId, identity.shortId, sizeof(identity.shortId));
    std::memcpy(iv, identity.machineValue, kIvSize);
    return true;
}

// Byte i from the short id's character 31 - i, i itself and one salt and
// one mineral picked by i.
void DeriveKey(const char* shortId, uint8_t* key)
{
    for (size_t i = 0; i < kKeyBufferSize; ++i)
    {
        // Both table indices wrap modulo 8. For i = 2 the character is shortId[29], the salt is
        // number 13 % 8 = 5 and the mineral number 5 % 8 = 5. Each step keeps only the low byte.
        // Changing any of this makes images already stored undecipherable.
        const uint8_t c = uint8_t(shortId[31 - i]);
        const uint8_t salt = salts[(i * 5 + 3) % 8];
        const uint8_t mineral = minerals[(i * i + 1) % 8];
        key[i] = uint8_t((uint8_t(c ^ salt) + mineral + uint8_t(i)) * 0x9D);
    }
}

// Check values: the runtime's random source, else OpenSSL's.
bool CheckValues(uint8_t* values)
{
    return QelRandomGetBytes(values, kCheckSize) || RAND_bytes(values, int(kCheckSize)) == 1;
}

// Owns the scratch output of one cipher run. The destructor wipes it on every return path, since
// it may hold deciphered credentials, and gives it back the way it was obtained: to the allocator
// with its size, or to free when there is none. OPENSSL_cleanse is used because a plain memset
// before a release may be optimised away.
struct Work
{
    QelAllocator* allocator;
    uint8_t* bytes;
    size_t size;
    ~Work()
    {
        if (bytes == nullptr)
            return;
        OPENSSL_cleanse(bytes, size);
        if (allocator != nullptr)
            QelAllocatorDeallocate(allocator, bytes, size);
        else
            std::free(bytes);
    }
};

} // namespace

void AppCryptographyForgetIdentityForTesting()
{
    Identity& identity = TheIdentity();
    std::lock_guard<std::mutex> lock(identity.mutex);
    // Clearing the flag is enough: the next GetIdentity overwrites both stored values.
    identity.have = false;
}

bool AppCryptographyGetKeyForTesting(uint8_t* key, uint8_t* iv)
{
    char shortId[48];
    uint8_t buffer[kKeyBufferSize];
    if (!GetIdentity(shortId, iv))
        return false;
    DeriveKey(shortId, buffer);
    std::memcpy(key, buffer, kDesKeySize);
    return true;
}

// Runs the cipher into scratch memory and copies the result back only after the final step
// succeeds. Failures up to that point leave *length as it was, though a failed encipherment may
// already have written check values into the buffer.
int32_t AppCryptographyCryptBuffer(uint8_t* buffer, uint32_t* length, uint32_t direction,
                                   QelAllocator* allocator)
{
    const bool encrypt = direction == APP_CRYPTOGRAPHY_ENCRYPT;
    const size_t inLength = *length;
    // bytes starts as null so that the destructor does nothing if the allocation fails.
    Work work = {allocator, nullptr, inLength + APP_CRYPTOGRAPHY_SLACK};
    work.bytes = static_cast<uint8_t*>(
        allocator != nullptr ? QelAllocatorAllocate(allocator, work.size) : std::malloc(work.size));
    if (work.bytes == nullptr)
        return APP_CRYPTOGRAPHY_UPDATE_FAILED;
    char shortId[48];
    uint8_t iv[kIvSize];
    if (!GetIdentity(shortId, iv))
        return APP_CRYPTOGRAPHY_NO_IDENTITY;
    uint8_t key[kKeyBufferSize];
    DeriveKey(shortId, key);
    OPENSSL_cleanse(shortId, sizeof(shortId));

    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int32_t result = APP_CRYPTOGRAPHY_OK;
    int updated = 0, finished = 0;
    if (context == nullptr ||
        EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        result = APP_CRYPTOGRAPHY_UPDATE_FAILED;
    // The context keeps its own key schedule after initialisation, so the local key can be wiped
    // at once, whether or not the initialisation worked.
    OPENSSL_cleanse(key, sizeof(key));
    // Below 32 bytes the two 16-byte check copies would overlap.
    if (result == APP_CRYPTOGRAPHY_OK && inLength < 2 * kCheckSize)
        result = APP_CRYPTOGRAPHY_UPDATE_FAILED;
    if (result == APP_CRYPTOGRAPHY_OK && encrypt)
    {
        uint8_t check[kCheckSize];
        if (!CheckValues(check))
            result = APP_CRYPTOGRAPHY_UPDATE_FAILED;
        else
        {
            // The caller's first and last 16 bytes are overwritten, so they must not carry data.
            std::memcpy(buffer, check, kCheckSize);
            std::memcpy(buffer + inLength - kCheckSize, check, kCheckSize);
        }
    }
    if (result == APP_CRYPTOGRAPHY_OK &&
        EVP_CipherUpdate(context, work.bytes, &updated, buffer, int(inLength)) != 1)
        result = APP_CRYPTOGRAPHY_UPDATE_FAILED;
    // PKCS#7 padding adds a full block when the input is already a multiple of 8: 5664 bytes
    // become 5672. When deciphering, this call verifies the padding and fails if it is malformed.
    if (result == APP_CRYPTOGRAPHY_OK &&
        EVP_CipherFinal_ex(context, work.bytes + updated, &finished) != 1)
        result = APP_CRYPTOGRAPHY_FINAL_FAILED;
    EVP_CIPHER_CTX_free(context);
    if (result != APP_CRYPTOGRAPHY_OK)
        return result;
    const size_t outLength = size_t(updated) + size_t(finished);
    // Enciphering grows the data by at most 8 bytes, which the caller's slack covers.
    std::memcpy(buffer, work.bytes, outLength);
    *length = uint32_t(outLength);
    // A wrong key can yield valid padding by chance, so the two check copies are compared as well.
    // The length test comes first, as unpadding can leave fewer than 32 bytes. On a mismatch the
    // buffer and *length have already been replaced, so callers must go by the result.
    if (!encrypt && (outLength < 2 * kCheckSize ||
                     std::memcmp(buffer, buffer + outLength - kCheckSize, kCheckSize) != 0))
        return APP_CRYPTOGRAPHY_CHECK_MISMATCH;
    return APP_CRYPTOGRAPHY_OK;
}

// ---------------------------------------------------------------- HTTP data

namespace
{

constexpr uint32_t kSeedMultiplier = 0x2F1B;
constexpr uint32_t kSecondMultiplier = 0x6D;
constexpr uint8_t kHttpKeys[11] = {0x5C, 0xE1, 0x37, 0x8A, 0x02, 0xBF,
                                   0x64, 0x19, 0xD8, 0x4B, 0xA6};

// Each digit is bounds-checked separately, so an odd outLength ends with the high digit of its
// last byte.
void PutHex(char* out, uint32_t outLength, uint32_t at, uint8_t byte)
{
    static const char kDigits[] = "0123456789abcdef";
    if (at < outLength)
        out[at] = kDigits[byte >> 4];
    if (at + 1 < outLength)
        out[at + 1] = kDigits[byte & 0x0F];
}

} // namespace

uint32_t AppCryptographyHttpDataStart(uint8_t second, uint32_t outLength, uint32_t dataLength)
{
    // An even position from 8 on where the whole region fits; 8 when none.
    const uint64_t region = 2 * uint64_t(dataLength) + 2;
    // This test also keeps the unsigned subtraction below from wrapping. With outLength 40 and
    // dataLength 3 the region is 8 characters, giving 13 choices; second = 200 picks 200 % 13 = 5,
    // so the region starts at 18 and ends before 26.
    if (outLength < 8 + region)
        return 8;
    const uint64_t choices = (outLength - 8 - region) / 2 + 1;
    return uint32_t(8 + 2 * (second % choices));
}

int32_t AppCryptographyEncodeHttpData(char* out, uint32_t outLength, const uint8_t* data,
                                      uint32_t dataLength)
{
    timeval now;
    gettimeofday(&now, nullptr);
    tm local;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    const uint32_t milliseconds = uint32_t(now.tv_usec / 1000);
    const uint8_t seed = uint8_t(milliseconds * uint32_t(local.tm_sec) * kSeedMultiplier);
    const uint8_t second = uint8_t(milliseconds * kSecondMultiplier);
    PutHex(out, outLength, 0, seed);
    PutHex(out, outLength, 2, second);
    // Four characters or fewer have room for the two header bytes only, clipped by PutHex.
    if (outLength <= 4)
        return 0;
    const uint32_t start = AppCryptographyHttpDataStart(second, outLength, dataLength);
    const uint64_t end = start + 2 * uint64_t(dataLength) + 2;
    uint8_t previous = second, beforePrevious = seed;
    uint32_t keyIndex = 0;
    // Positions advance by two from 4 and start is even, so the region always begins on a byte
    // boundary.
    for (uint32_t at = 4; at < outLength; at += 2)
    {
        uint8_t byte;
        if (at >= start && at < end)
        {
            // Index 0 is the low byte of the data length, masked with the seed alone. It still
            // advances keyIndex, so data[0] uses kHttpKeys[1] and data[10] is the first to use
            // kHttpKeys[0].
            const uint32_t index = (at - start) / 2;
            byte = index == 0 ? uint8_t(dataLength ^ seed)
                              : uint8_t(data[index - 1] ^ seed ^ kHttpKeys[keyIndex]);
            keyIndex = (keyIndex + 1) % 11;
        }
        else
            byte = uint8_t(previous * 31 + beforePrevious * 17 + 0x5B);
        // The filler outside the region is computed from the last two bytes written, region bytes
        // included, so this shift has to run for every byte.
        beforePrevious = previous;
        previous = byte;
        PutHex(out, outLength, at, byte);
    }
    return 0;
}
