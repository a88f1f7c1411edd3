/*
 * Lets libsrtp run AES counter mode and HMAC-SHA1 on the Qel primitives, through function tables
 * in libsrtp's own record format. Alloc makes one block holding libsrtp's header and the Qel
 * state, and libsrtp hands that block back to later calls as an opaque pointer. A cipher is keyed
 * by context_init and then takes a set_iv before each encrypt; an authenticator is keyed by init
 * and then goes through start, update and compute for a message. Published test vectors hang off
 * the type records for libsrtp's self test, and two atomic counters follow the live blocks of
 * either sort.
 */
#include "SrtpCryptoAdaptersInternal.h"
#include "SrtpPlugInTesting.h"

#include <string.h>

#include <atomic>
#include <cstring>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Security/QelAes.h"
#include "SDK/Qel/Security/QelHmac.h"

namespace
{
constexpr int kSaltLength = 14;
constexpr int kSha1Length = 20;

// Raised at the end of a successful alloc and lowered in dealloc. Relaxed order is enough, since
// the numbers guard no other memory.
std::atomic<int> g_aesIcmReferences{0};
std::atomic<int> g_hmacSha1References{0};

// One block per cipher object: libsrtp's header first, its state pointer
// pointing back at the block.
struct AesIcmState
{
    srtp_cipher_t header;
    QelAesEncKeySched schedule;
    uint8_t salt[QEL_AES_BLOCK_SIZE]; // 14 salt octets, two zero octets
    uint8_t counter[QEL_AES_BLOCK_SIZE];
    // Set by set_iv, cleared by the encrypt that uses it or by a new key.
    bool ivSet;
    // Whether schedule is constructed and so needs a destruct; false again after a failed keying.
    bool haveSchedule;
};

struct HmacSha1State
{
    srtp_auth_t header;
    QelHmacCtx_QelSha1Ctx context;
    // Tells dealloc and a repeated init whether there is a context to destruct; start, update and
    // compute fail while it is false.
    bool haveContext;
};

// Alloc and dealloc both get the allocator here, so a block goes back to where it came from.
QelAllocator* BlockAllocator()
{
    return QelMallocAllocatorGetDefault();
}

// ---------------------------------------------------------------- test vectors
// RFC 3711 Appendix B.2: AES-128 counter mode, key and salt, all-zero index.
const uint8_t kAes128Key[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
// The self test encrypts zeros, so the output is the bare key stream (x XOR 0 is x). 32 octets are
// two AES blocks, which covers the counter's step between blocks as well.
const uint8_t kAes128KeyStream[32] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
// RFC 6188 Section 7.1: AES-256 counter mode.
const uint8_t kAes256Key[46] = {
    0x57, 0xf8, 0x2f, 0xe3, 0x61, 0x3f, 0xd1, 0x70, 0xa8, 0x5e, 0xc9, 0x3c, 0x40, 0xb1, 0xf0, 0x92,
    0x2e, 0xc4, 0xcb, 0x0d, 0xc0, 0x25, 0xb5, 0x82, 0x72, 0x14, 0x7c, 0xc4, 0x38, 0x94, 0x4a, 0x98,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
const uint8_t kAes256KeyStream[32] = {
    0x92, 0xbd, 0xd2, 0x8a, 0x93, 0xc3, 0xf5, 0x25, 0x11, 0xc6, 0x77, 0xd0, 0x8b, 0x55, 0x15, 0xa4,
    0x9d, 0xa7, 0x1b, 0x23, 0x78, 0xa8, 0x54, 0xf6, 0x70, 0x50, 0x75, 0x6d, 0xed, 0x16, 0x5b, 0xac};
const uint8_t kZeros[32] = {};
uint8_t g_zeroIndex[16] = {}; // libsrtp's test record takes a mutable pointer

// Lengths are in octets: 46 is a 32-octet key plus 14 of salt. Defined ahead of the AES-128 case
// because that one links to it as the next in the list.
const srtp_cipher_test_case_t kAes256Case = {
    46, kAes256Key, g_zeroIndex, 32, kZeros, 32, kAes256KeyStream, 0, nullptr, 0, nullptr};
// Head of the list that all three cipher records share. Either key size can be tested through any
// of the records, because alloc goes by the key length and not by the record's id.
const srtp_cipher_test_case_t kAes128Case = {
    30, kAes128Key, g_zeroIndex, 32, kZeros, 32, kAes128KeyStream, 0, nullptr, 0, &kAes256Case};

// RFC 2202 HMAC-SHA1 test case 1.
const uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                              0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t kHmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t kHmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                              0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kHmacCase = {20, kHmacKey, 8, kHmacData, 20, kHmacTag, nullptr};
} // namespace

// ---------------------------------------------------------------- cipher
srtp_err_status_t zelto_aes_icm_alloc(srtp_cipher_t** cipherOut, int keyLength, int)
{
    int algorithm = 0;
    // The key length alone picks the variant: 30 is 16 + 14 and gives AES-128, 46 is 32 + 14 and
    // gives AES-256. A bare AES key length without salt, such as 16, is refused.
    switch (keyLength)
    {
    case 16 + kSaltLength:
        algorithm = SRTP_AES_ICM_128;
        break;
    case 24 + kSaltLength:
        algorithm = SRTP_AES_ICM_192;
        break;
    case 32 + kSaltLength:
        algorithm = SRTP_AES_ICM_256;
        break;
    default:
        return srtp_err_status_bad_param;
    }
    auto* state =
        static_cast<AesIcmState*>(QelAllocatorAllocate(BlockAllocator(), sizeof(AesIcmState)));
    if (state == nullptr)
        return srtp_err_status_alloc_fail;
    // Zeroing makes both flags false, so a dealloc before any keying destructs nothing and an
    // early encrypt is refused.
    std::memset(state, 0, sizeof(*state));
    state->header.type = algorithm == SRTP_AES_ICM_128   ? &zelto_aes_icm
                         : algorithm == SRTP_AES_ICM_192 ? &zelto_aes_icm_192
                                                         : &zelto_aes_icm_256;
    // libsrtp passes this pointer, not the header, to context_init, set_iv and encrypt.
    state->header.state = state;
    state->header.key_len = keyLength;
    state->header.algorithm = algorithm;
    *cipherOut = &state->header;
    g_aesIcmReferences.fetch_add(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_aes_icm_dealloc(srtp_cipher_t* cipher)
{
    auto* state = static_cast<AesIcmState*>(cipher->state);
    // The schedule is destructed before the wipe, while its contents are still intact.
    if (state->haveSchedule)
        QelAesEncKeySchedDestruct(&state->schedule);
    // The block held key material.
    explicit_bzero(state, sizeof(*state));
    QelAllocatorDeallocate(BlockAllocator(), state, sizeof(*state));
    g_aesIcmReferences.fetch_sub(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_aes_icm_context_init(void* opaque, const uint8_t* key)
{
    auto* state = static_cast<AesIcmState*>(opaque);
    // The length was stored by alloc, as none is passed here: 46 - 14 leaves 32 octets of AES key,
    // and the salt starts at key + 32.
    const int aesLength = state->header.key_len - kSaltLength;
    // Keying again reuses the same storage, so the old schedule has to go first.
    if (state->haveSchedule)
        QelAesEncKeySchedDestruct(&state->schedule);
    // The flag follows the result, so after a failure neither encrypt nor dealloc touches the
    // schedule.
    state->haveSchedule =
        QelAesEncKeySchedConstruct(&state->schedule, key, QelSizeT(aesLength)) != nullptr;
    if (!state->haveSchedule)
        return srtp_err_status_bad_param;
    std::memcpy(state->salt, key + aesLength, kSaltLength);
    // set_iv XORs a full block of 16 octets; with zeros here, the last two octets of the IV pass
    // unchanged into the counter.
    state->salt[14] = state->salt[15] = 0;
    // An IV set earlier was mixed with the old salt and must not serve the new key.
    state->ivSet = false;
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_aes_icm_set_iv(void* opaque, uint8_t* iv, srtp_cipher_direction_t)
{
    auto* state = static_cast<AesIcmState*>(opaque);
    // With the all-zero IV and the salt of the test key, the block becomes f0 f1 and so on up to
    // fd, then 00 00.
    for (int i = 0; i < QEL_AES_BLOCK_SIZE; ++i)
        state->counter[i] = iv[i] ^ state->salt[i];
    state->ivSet = true;
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_aes_icm_encrypt(void* opaque, uint8_t* buffer, unsigned int* lengthInOut)
{
    auto* state = static_cast<AesIcmState*>(opaque);
    // An empty buffer uses no key stream: it succeeds even without an IV and leaves one already
    // set in place for the next call.
    if (*lengthInOut == 0)
        return srtp_err_status_ok;
    if (!state->ivSet || !state->haveSchedule)
        return srtp_err_status_bad_param;
    // Cleared before the work, so even a failed encryption uses up the IV and a retry needs a new
    // set_iv.
    state->ivSet = false;
    // Works in place. XOR with the key stream is its own inverse, which is why the type records
    // use this function for decryption too.
    if (!QelAesEncKeySchedEncryptCtr(&state->schedule, state->counter, buffer, buffer,
                                     *lengthInOut))
        return srtp_err_status_cipher_fail;
    return srtp_err_status_ok;
}

// ---------------------------------------------------------------- authentication
srtp_err_status_t zelto_hmac_sha1_alloc(srtp_auth_t** authOut, int keyLength, int tagLength)
{
    // A tag may be cut short but cannot exceed the 20 octets that SHA-1 yields: 10 passes, 21 does
    // not.
    if (tagLength < 0 || tagLength > kSha1Length || keyLength < 0)
        return srtp_err_status_bad_param;
    auto* state =
        static_cast<HmacSha1State*>(QelAllocatorAllocate(BlockAllocator(), sizeof(HmacSha1State)));
    if (state == nullptr)
        return srtp_err_status_alloc_fail;
    std::memset(state, 0, sizeof(*state));
    state->header.type = &zelto_hmac_sha1;
    state->header.state = state;
    state->header.out_len = tagLength;
    state->header.key_len = keyLength;
    // A zero prefix tells libsrtp that this function needs no key stream set aside ahead of the
    // packet's own.
    state->header.prefix_len = 0;
    *authOut = &state->header;
    g_hmacSha1References.fetch_add(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_hmac_sha1_dealloc(srtp_auth_t* auth)
{
    auto* state = static_cast<HmacSha1State*>(auth->state);
    // Destruct needs the context intact, so it comes before the wipe of the whole block.
    if (state->haveContext)
        QelHmacCtx_QelSha1CtxDestruct(&state->context);
    explicit_bzero(state, sizeof(*state));
    QelAllocatorDeallocate(BlockAllocator(), state, sizeof(*state));
    g_hmacSha1References.fetch_sub(1, std::memory_order_relaxed);
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_hmac_sha1_init(void* opaque, const uint8_t* key, int keyLength)
{
    auto* state = static_cast<HmacSha1State*>(opaque);
    if (state->haveContext)
        QelHmacCtx_QelSha1CtxDestruct(&state->context);
    // A negative length fails before the cast to an unsigned size, where -1 would turn into a huge
    // number.
    state->haveContext =
        keyLength >= 0 &&
        QelHmacCtx_QelSha1CtxConstruct(&state->context, key, QelSizeT(keyLength)) != nullptr;
    return state->haveContext ? srtp_err_status_ok : srtp_err_status_bad_param;
}

srtp_err_status_t zelto_hmac_sha1_start(void* opaque)
{
    auto* state = static_cast<HmacSha1State*>(opaque);
    // Begins a new message under the key given to init, so one keying serves many packets.
    if (!state->haveContext || !QelHmacCtx_QelSha1CtxInit(&state->context))
        return srtp_err_status_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_hmac_sha1_update(void* opaque, const uint8_t* message, int length)
{
    auto* state = static_cast<HmacSha1State*>(opaque);
    if (!state->haveContext || length < 0 ||
        !QelHmacCtx_QelSha1CtxUpdate(&state->context, message, QelSizeT(length)))
        return srtp_err_status_bad_param;
    return srtp_err_status_ok;
}

srtp_err_status_t zelto_hmac_sha1_compute(void* opaque, const uint8_t* message, int length,
                                          int tagLength, uint8_t* tagOut)
{
    auto* state = static_cast<HmacSha1State*>(opaque);
    // The last piece of a message may come along with the request for the tag; libsrtp passes an
    // RTP packet's 4-octet rollover counter this way. With length 0 the message pointer is not
    // looked at.
    if (length > 0)
    {
        const srtp_err_status_t status = zelto_hmac_sha1_update(opaque, message, length);
        if (status != srtp_err_status_ok)
            return status;
    }
    // The context is checked here as well, because the update above, which also checks it, is
    // skipped for an empty piece.
    if (!state->haveContext || tagLength < 0 ||
        !QelHmacCtx_QelSha1CtxFinal(&state->context, tagOut, QelSizeT(tagLength)))
        return srtp_err_status_bad_param;
    return srtp_err_status_ok;
}

int SrtpAesIcmGetReferenceCountForTesting()
{
    return g_aesIcmReferences.load(std::memory_order_relaxed);
}

int SrtpHmacSha1GetReferenceCountForTesting()
{
    return g_hmacSha1References.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- type records
#define ZELTO_AES_ICM_TYPE(name, typeId)                                                           \
    const srtp_cipher_type_t name = {zelto_aes_icm_alloc,                                          \
                                     zelto_aes_icm_dealloc,                                        \
                                     zelto_aes_icm_context_init,                                   \
                                     nullptr,                                                      \
                                     zelto_aes_icm_encrypt,                                        \
                                     zelto_aes_icm_encrypt,                                        \
                                     zelto_aes_icm_set_iv,                                         \
                                     nullptr,                                                      \
                                     "aes integer counter mode (Zelto implementation)",            \
                                     &kAes128Case,                                                 \
                                     typeId};
// The three records differ only in their id. One function fills both the encrypt and the decrypt
// slot; the null slots are those for associated data and for reading a tag, which plain counter
// mode does not have.
ZELTO_AES_ICM_TYPE(zelto_aes_icm, SRTP_AES_ICM_128)
ZELTO_AES_ICM_TYPE(zelto_aes_icm_192, SRTP_AES_ICM_192)
ZELTO_AES_ICM_TYPE(zelto_aes_icm_256, SRTP_AES_ICM_256)
#undef ZELTO_AES_ICM_TYPE

const srtp_auth_type_t zelto_hmac_sha1 = {
    zelto_hmac_sha1_alloc,
    zelto_hmac_sha1_dealloc,
    zelto_hmac_sha1_init,
    zelto_hmac_sha1_compute,
    zelto_hmac_sha1_update,
    zelto_hmac_sha1_start,
    "hmac sha-1 authentication function (Zelto implementation)",
    &kHmacCase,
    SRTP_HMAC_SHA1};
