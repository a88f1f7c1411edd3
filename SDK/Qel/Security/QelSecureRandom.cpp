/*
 * Produces random bytes from a small secret state, a key and the counter block V. Instantiation
 * joins entropy, nonce and personalization, condenses them to a 32-byte seed with BlockCipherDf
 * and folds that into the state with CtrDrbgUpdate; a reseed does the same with fresh entropy on
 * top of the current state. Each draw encrypts successive values of V and then replaces key and V.
 * A failed draw or reseed wipes the generator, which clears instantiated and makes later calls
 * refuse. QelSecureRandomInitialize must come before any normal-mode construction, since it opens
 * the nonce counter.
 */
#include "QelSecureRandom.h"

#include <cstring>
#include <mutex>

#include "QelSecurity.h"
#include "QelSecurityInternal.h"
#include "QelSecurityTesting.h"

namespace
{

// The nonce counter outlives every generator: it is never reset, so no two
// normal-mode instantiations in one process share a nonce.
std::mutex g_nonceMutex;
bool g_nonceReady = false; // between QelSecureRandomInitialize and Uninitialize
QelUint64 g_nonceCounter = 0;

constexpr uint8_t kDfKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// 16 bytes for the next key followed by 16 for the next V.
constexpr QelSizeT kSeedLength = 32;
// Room for the largest seed input: 125 bytes of entropy, 8 of nonce and 100 of personalization
// make 233.
constexpr QelSizeT kMaxSeedMaterial = 256;
// With the 8-byte header and the 0x80 marker this fills exactly 256 bytes, or 16 cipher blocks, so
// no padding can run past buf.
constexpr QelSizeT kMaxDfInput = 247;

enum class GenerateResult
{
    Ok,
    ReseedRequired,
    Failed
};

// Adds one to a 16-byte big-endian number. The carry moves left only while a byte wraps to 0, so
// ...01 ff becomes ...02 00, and all ff wraps to all zero.
void Increment128(uint8_t* v)
{
    for (int i = 15; i >= 0; --i)
        if (++v[i] != 0)
            break;
}

void WipeGenerator(QelSecureRandomGenerator* gen)
{
    // The key schedule is destructed while its bytes are still intact; the wipe then clears the
    // whole struct, including instantiated and testMode.
    QelAesEncKeySchedDestruct(&gen->key);
    QelSecureWipe_(gen, sizeof(*gen));
}

// Block_Cipher_df of SP 800-90A with AES-128, 32 bytes returned.
bool BlockCipherDf(const uint8_t* input, QelSizeT length, uint8_t* out)
{
    if (length > kMaxDfInput || (input == nullptr && length != 0))
        return false;
    // IV (16 bytes) followed by S = L || N || input || 0x80 || zero padding.
    uint8_t buf[16 + 8 + kMaxDfInput + 1] = {};
    // Rounds header, input and marker up to whole blocks: length 133 gives 142 bytes, padded to
    // 144.
    QelSizeT sLength = (8 + length + 1 + 15) & ~QelSizeT(15);
    QelSizeT total = 16 + sLength;
    uint8_t* s = buf + 16;
    s[0] = uint8_t(length >> 24);
    s[1] = uint8_t(length >> 16);
    s[2] = uint8_t(length >> 8);
    s[3] = uint8_t(length);
    // N, the number of bytes to return, is also a 4-byte big-endian field; s[4] to s[6] stay zero
    // from the initialiser.
    s[7] = uint8_t(kSeedLength);
    if (length)
        memcpy(s + 8, input, length);
    s[8 + length] = 0x80;

    QelAesEncKeySched k;
    uint8_t temp[32] = {};
    uint8_t chain[16];
    bool ok = QelAesEncKeySchedConstruct(&k, kDfKey, sizeof(kDfKey)) != nullptr;
    // Two passes over the same data give 32 bytes; only the counter in the leading block differs,
    // so the two halves come out different.
    for (uint32_t i = 0; ok && i < 2; ++i)
    {
        buf[3] = uint8_t(i); // IV = i as 4 bytes big-endian, zero padded
        memset(chain, 0, sizeof(chain));
        for (QelSizeT off = 0; ok && off < total; off += 16)
        {
            // XOR into the chain, then encrypt: a CBC-MAC whose last block depends on all the
            // input before it.
            for (int j = 0; j < 16; ++j)
                chain[j] ^= buf[off + j];
            ok = QelAesEncKeySchedEncrypt(&k, chain, chain);
        }
        memcpy(temp + 16 * i, chain, 16);
    }
    QelAesEncKeySchedDestruct(&k);
    // The first half of temp becomes a new key and the second half the block to encrypt.
    // Encrypting once gives out[0..15], and encrypting that result again gives out[16..31].
    ok = ok && QelAesEncKeySchedConstruct(&k, temp, 16) != nullptr;
    ok = ok && QelAesEncKeySchedEncrypt(&k, temp + 16, out) &&
         QelAesEncKeySchedEncrypt(&k, out, out + 16);
    QelAesEncKeySchedDestruct(&k);
    QelSecureWipe_(buf, sizeof(buf));
    QelSecureWipe_(temp, sizeof(temp));
    QelSecureWipe_(chain, sizeof(chain));
    // A caller that ignores the result still finds no partly derived seed in out.
    if (!ok)
        QelSecureWipe_(out, kSeedLength);
    return ok;
}

// CTR_DRBG_Update with 32 bytes of provided data.
bool CtrDrbgUpdate(QelSecureRandomGenerator* gen, const uint8_t* provided)
{
    uint8_t temp[32];
    // V is incremented before use, as in the draw loop, so the block last encrypted for output is
    // not encrypted again under the same key.
    Increment128(gen->v);
    // Counter mode XORs the key stream with provided, so an all-zero provided simply yields the
    // key stream as the new key and V.
    bool ok = QelAesEncKeySchedEncryptCtr(&gen->key, gen->v, provided, temp, sizeof(temp));
    // From here the old key is gone. If building the new one fails the generator is unusable, and
    // the callers' failure paths lead to WipeGenerator.
    QelAesEncKeySchedDestruct(&gen->key);
    ok = ok && QelAesEncKeySchedConstruct(&gen->key, temp, 16) != nullptr;
    if (ok)
        memcpy(gen->v, temp + 16, 16);
    QelSecureWipe_(temp, sizeof(temp));
    return ok;
}

// The entropy input: the caller's in test mode (used once), else 125 bytes
// from the entropy source.
bool GetEntropy(QelSecureRandomGenerator* gen, uint8_t* buffer, QelSizeT* length)
{
    if (gen->testMode)
    {
        const uint8_t* e = gen->nextTestEntropy;
        QelSizeT n = gen->nextTestEntropyLength;
        // Cleared before the checks, so even a rejected input cannot be offered twice. The next
        // reseed in test mode fails unless new entropy is set first.
        gen->nextTestEntropy = nullptr;
        gen->nextTestEntropyLength = 0;
        if (e == nullptr || n == 0 || n > QEL_SECURE_RANDOM_ENTROPY_LENGTH)
            return false;
        memcpy(buffer, e, n);
        *length = n;
        return true;
    }
    *length = QEL_SECURE_RANDOM_ENTROPY_LENGTH;
    // A short result counts as failure; the caller never seeds from fewer bytes than it asked for.
    return QelEntropyGenerate(buffer, QEL_SECURE_RANDOM_ENTROPY_LENGTH) ==
           QEL_SECURE_RANDOM_ENTROPY_LENGTH;
}

bool TakeNonce(uint8_t* nonce)
{
    std::lock_guard<std::mutex> lock(g_nonceMutex);
    // Refusing at the maximum keeps the counter from wrapping to 0 and handing out old nonces
    // again.
    if (!g_nonceReady || g_nonceCounter == UINT64_MAX)
        return false;
    QelUint64 n = g_nonceCounter++;
    // Written big-endian: 258 becomes six zero bytes, then 01 02.
    for (int i = 0; i < 8; ++i)
        nonce[i] = uint8_t(n >> (56 - 8 * i));
    return true;
}

// Seeds a generator whose storage the constructors have already zeroed. Any failure wipes it, and
// instantiated is set only after the last step has succeeded. The seed input is laid out as
// entropy, nonce, personalization; changing that order would change the known answers.
bool CtrDrbgInstantiateFunction(QelSecureRandomGenerator* gen, const uint8_t* personalization,
                                QelSizeT personalizationLength, const uint8_t* nonce,
                                QelSizeT nonceLength)
{
    uint8_t material[kMaxSeedMaterial];
    uint8_t seed[kSeedLength];
    QelSizeT entropyLength = 0;
    uint8_t ownNonce[QEL_SECURE_RANDOM_NONCE_LENGTH];
    bool ok = personalizationLength <= QEL_SECURE_RANDOM_MAX_PERSONALIZATION &&
              (personalization != nullptr || personalizationLength == 0);
    ok = ok && GetEntropy(gen, material, &entropyLength);
    if (ok)
    {
        if (gen->testMode)
        {
            // Test mode needs the caller's nonce, so that the output can be reproduced.
            ok = nonce != nullptr && nonceLength <= QEL_SECURE_RANDOM_NONCE_LENGTH;
        }
        else
        {
            // Normal mode refuses a caller's nonce and draws one from the process counter, so two
            // generators differ in their nonce even if their entropy were equal.
            ok = nonce == nullptr && nonceLength == 0 && TakeNonce(ownNonce);
            nonce = ownNonce;
            nonceLength = sizeof(ownNonce);
        }
    }
    QelSizeT materialLength = entropyLength + nonceLength + personalizationLength;
    ok = ok && materialLength <= kMaxSeedMaterial;
    if (ok)
    {
        memcpy(material + entropyLength, nonce, nonceLength);
        if (personalizationLength)
            memcpy(material + entropyLength + nonceLength, personalization, personalizationLength);
        ok = BlockCipherDf(material, materialLength, seed);
    }
    if (ok)
    {
        static constexpr uint8_t kZeroKey[16] = {};
        // Starting from a fixed key and V makes the new state depend on the seed alone, not on
        // what the generator held before.
        QelAesEncKeySchedDestruct(&gen->key);
        memset(gen->v, 0, sizeof(gen->v));
        ok = QelAesEncKeySchedConstruct(&gen->key, kZeroKey, sizeof(kZeroKey)) != nullptr &&
             CtrDrbgUpdate(gen, seed);
    }
    // The secrets on the stack are wiped on success and failure alike, before either return.
    QelSecureWipe_(material, sizeof(material));
    QelSecureWipe_(seed, sizeof(seed));
    QelSecureWipe_(ownNonce, sizeof(ownNonce));
    if (!ok)
    {
        WipeGenerator(gen);
        return false;
    }
    // The counter numbers the next draw, so a freshly seeded generator starts at 1, not 0.
    gen->reseedCounter = 1;
    gen->nextTestEntropy = nullptr;
    gen->nextTestEntropyLength = 0;
    gen->instantiated = true;
    return true;
}

bool ArgumentsOk(const uint8_t* data, QelSizeT length, QelSizeT limit)
{
    return length <= limit && (data != nullptr || length == 0);
}

// Mixes fresh entropy and optional additional input into the existing key and V. Bad arguments
// return false and leave the state alone, while a failure after that point wipes the generator.
// The input is at most 125 + 100 = 225 bytes, within kMaxDfInput. previousBlock is kept, so the
// continuous test also compares across a reseed.
bool CtrDrbgReseedFunction(QelSecureRandomGenerator* gen, const uint8_t* additionalInput,
                           QelSizeT additionalInputLength)
{
    if (!gen->instantiated || !ArgumentsOk(additionalInput, additionalInputLength,
                                           QEL_SECURE_RANDOM_MAX_ADDITIONAL_INPUT))
        return false;
    uint8_t material[kMaxSeedMaterial];
    uint8_t seed[kSeedLength];
    QelSizeT entropyLength = 0;
    bool ok = GetEntropy(gen, material, &entropyLength);
    if (ok)
    {
        if (additionalInputLength)
            memcpy(material + entropyLength, additionalInput, additionalInputLength);
        ok = BlockCipherDf(material, entropyLength + additionalInputLength, seed) &&
             CtrDrbgUpdate(gen, seed);
    }
    QelSecureWipe_(material, sizeof(material));
    QelSecureWipe_(seed, sizeof(seed));
    if (!ok)
    {
        WipeGenerator(gen);
        return false;
    }
    gen->reseedCounter = 1;
    return true;
}

GenerateResult CtrDrbgGenerateAlgorithm(QelSecureRandomGenerator* gen, uint8_t* output,
                                        QelSizeT length, const uint8_t* additionalInput,
                                        QelSizeT additionalInputLength, bool firstDraw)
{
    // Checked before anything changes, so the caller can reseed and repeat the same request. Draws
    // 1 to 100000 pass; the constructor's first draw uses number 1, which leaves 99999 requests
    // until the first reseed.
    if (gen->reseedCounter > QEL_SECURE_RANDOM_RESEED_INTERVAL)
        return GenerateResult::ReseedRequired;
    // The first draw skips the comparison, as there is no earlier block yet. It is accepted only
    // as one full block directly after seeding, so the test cannot be bypassed later.
    if (firstDraw && (length != 16 || gen->reseedCounter != 1))
        return GenerateResult::Failed;
    uint8_t provided[kSeedLength] = {};
    uint8_t block[16];
    bool ok = true;
    // Additional input changes the state before output, and the same derived bytes go into the
    // closing update. Without it, provided stays zero there.
    if (additionalInput != nullptr && additionalInputLength > 0)
        ok = BlockCipherDf(additionalInput, additionalInputLength, provided) &&
             CtrDrbgUpdate(gen, provided);
    QelSizeT done = 0;
    while (ok && done < length)
    {
        Increment128(gen->v);
        ok = QelAesEncKeySchedEncrypt(&gen->key, gen->v, block);
        // Continuous test: two equal successive blocks mean a broken cipher
        // or state; nothing more may come out of this generator.
        if (ok && !firstDraw && memcmp(block, gen->previousBlock, 16) == 0)
            ok = false;
        if (ok)
        {
            memcpy(gen->previousBlock, block, 16);
            // The last block may be cut short: length 40 copies 16, 16 and 8 bytes. previousBlock
            // still keeps the full block, so the next comparison covers all 16 bytes.
            QelSizeT n = length - done < 16 ? length - done : 16;
            memcpy(output + done, block, n);
            done += n;
        }
    }
    // Replaces key and V after the output, so a later look at them does not let this draw be
    // recomputed. It also runs when length is 0.
    ok = ok && CtrDrbgUpdate(gen, provided);
    QelSecureWipe_(provided, sizeof(provided));
    QelSecureWipe_(block, sizeof(block));
    if (!ok)
    {
        // Blocks copied before the failure are withdrawn as well.
        QelSecureWipe_(output, length);
        return GenerateResult::Failed;
    }
    gen->reseedCounter++;
    return GenerateResult::Ok;
}

} // namespace

// Returns gen when ready or null with the generator wiped. QelSecureRandomInitialize and an open
// entropy source are preconditions, since both the nonce and the entropy are taken here.
QelSecureRandomGenerator* QelSecureRandomGeneratorConstruct(QelSecureRandomGenerator* gen,
                                                            const uint8_t* personalization,
                                                            QelSizeT personalizationLength)
{
    memset(gen, 0, sizeof(*gen));
    if (!CtrDrbgInstantiateFunction(gen, personalization, personalizationLength, nullptr, 0))
        return nullptr;
    // One first draw seeds the continuous test's previous block; its bytes
    // are never handed out.
    uint8_t first[16];
    GenerateResult r = CtrDrbgGenerateAlgorithm(gen, first, sizeof(first), nullptr, 0, true);
    QelSecureWipe_(first, sizeof(first));
    if (r != GenerateResult::Ok)
    {
        WipeGenerator(gen);
        return nullptr;
    }
    return gen;
}

QelSecureRandomGenerator* QelSecureRandomGeneratorConstructTestMode(
    QelSecureRandomGenerator* gen, const uint8_t* personalization, QelSizeT personalizationLength,
    const uint8_t* nonce, QelSizeT nonceLength, const uint8_t* entropy, QelSizeT entropyLength)
{
    memset(gen, 0, sizeof(*gen));
    gen->testMode = true;
    gen->nextTestEntropy = entropy;
    // An oversized length becomes 0, which GetEntropy refuses, so construction fails instead of
    // using a truncated input.
    gen->nextTestEntropyLength =
        QelUint(entropyLength > QEL_SECURE_RANDOM_ENTROPY_LENGTH ? 0 : entropyLength);
    if (!CtrDrbgInstantiateFunction(gen, personalization, personalizationLength, nonce,
                                    nonceLength))
        return nullptr;
    // No first draw is made here, as it would shift the output away from the known answers; the
    // first block is compared with zeros instead.
    memset(gen->previousBlock, 0, sizeof(gen->previousBlock));
    return gen;
}

void QelSecureRandomGeneratorDestruct(QelSecureRandomGenerator* gen)
{
    WipeGenerator(gen);
}

QelBool QelSecureRandomGeneratorReseed(QelSecureRandomGenerator* gen,
                                       const uint8_t* additionalInput,
                                       QelSizeT additionalInputLength)
{
    return CtrDrbgReseedFunction(gen, additionalInput, additionalInputLength);
}

// Draws up to 500 bytes and reseeds by itself when the interval is used up. Rejected arguments
// leave the generator usable, but a failure during the draw or the reseed wipes it for good.
QelBool QelSecureRandomGeneratorGenerate(QelSecureRandomGenerator* gen, uint8_t* output,
                                         QelSizeT length)
{
    if (!gen->instantiated || length > QEL_SECURE_RANDOM_MAX_REQUEST ||
        (output == nullptr && length != 0))
        return false;
    GenerateResult r = CtrDrbgGenerateAlgorithm(gen, output, length, nullptr, 0, false);
    if (r == GenerateResult::ReseedRequired)
    {
        if (!CtrDrbgReseedFunction(gen, nullptr, 0))
            return false;
        // The reseed set the counter back to 1, so this second try cannot ask for another reseed.
        r = CtrDrbgGenerateAlgorithm(gen, output, length, nullptr, 0, false);
    }
    if (r != GenerateResult::Ok)
    {
        WipeGenerator(gen);
        return false;
    }
    return true;
}

// Like the plain call, but takes additional input and can force a reseed before the draw. With
// predictionResistance the first pass reseeds and draws. Without it, the first pass draws
// directly; if that reports ReseedRequired, the second pass reseeds with the additional input and
// draws again.
QelBool QelSecureRandomGeneratorGenerateEx(QelSecureRandomGenerator* gen, uint8_t* output,
                                           QelSizeT length, QelBool predictionResistance,
                                           const uint8_t* additionalInput,
                                           QelSizeT additionalInputLength)
{
    if (!gen->instantiated || length > QEL_SECURE_RANDOM_MAX_REQUEST ||
        (output == nullptr && length != 0) ||
        !ArgumentsOk(additionalInput, additionalInputLength,
                     QEL_SECURE_RANDOM_MAX_ADDITIONAL_INPUT))
        return false;
    bool reseedRequired = false;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (predictionResistance || reseedRequired)
        {
            if (!CtrDrbgReseedFunction(gen, additionalInput, additionalInputLength))
                return false;
            // The reseed took the additional input in; it is used up.
            additionalInput = nullptr;
            additionalInputLength = 0;
        }
        GenerateResult r = CtrDrbgGenerateAlgorithm(gen, output, length, additionalInput,
                                                    additionalInputLength, false);
        if (r == GenerateResult::Ok)
            return true;
        // A second request for a reseed right after one was done is treated as a failure.
        if (r == GenerateResult::Failed || reseedRequired)
            break;
        reseedRequired = true;
    }
    WipeGenerator(gen);
    return false;
}

QelBool QelSecureRandomGeneratorSetNextTestModeEntropy(QelSecureRandomGenerator* gen,
                                                       const uint8_t* entropy, QelSizeT length)
{
    if (!gen->testMode || length > QEL_SECURE_RANDOM_ENTROPY_LENGTH)
        return false;
    // Only the pointer is stored, so the bytes must stay valid until the next reseed reads them.
    gen->nextTestEntropy = entropy;
    gen->nextTestEntropyLength = QelUint(length);
    return true;
}

// Reports that the generator cannot be used. It is also true after a normal destruct, because the
// wipe clears instantiated.
QelBool QelSecureRandomGeneratorHadCatastrophicError(const QelSecureRandomGenerator* gen)
{
    return !gen->instantiated;
}

// ---- Self test --------------------------------------------------------------

namespace
{

// One test vector. A length of 0 means that input is passed as null, and returned is the output of
// the second draw.
struct DrbgAnswer
{
    bool predictionResistance;
    uint8_t entropy[32];
    uint8_t nonce[8];
    QelSizeT personalizationLength;
    uint8_t personalization[32];
    QelSizeT additionalInputLength;
    uint8_t additionalInput1[32];
    uint8_t additionalInput2[32];
    uint8_t reseedEntropy1[32];
    uint8_t reseedEntropy2[32];
    uint8_t returned[32];
};

// The expected outputs come from an independent CTR_DRBG (AES-128,
// derivation function) fed the same inputs.
#include "QelSecureRandomKatInternal.h"

// Replays one vector in test mode: construct, then two 32-byte draws with entropy queued before
// each. The queued entropy is read only when the vector asks for prediction resistance. The second
// draw overwrites the first, but depends on the state it left behind, so comparing only the second
// checks both.
bool DoDrbgKnownAnswerTest(const DrbgAnswer& a)
{
    QelSecureRandomGenerator gen;
    uint8_t out[32] = {};
    const uint8_t* pers = a.personalizationLength ? a.personalization : nullptr;
    const uint8_t* add1 = a.additionalInputLength ? a.additionalInput1 : nullptr;
    const uint8_t* add2 = a.additionalInputLength ? a.additionalInput2 : nullptr;
    bool ok = QelSecureRandomGeneratorConstructTestMode(&gen, pers, a.personalizationLength,
                                                        a.nonce, sizeof(a.nonce), a.entropy,
                                                        sizeof(a.entropy)) != nullptr;
    ok = ok && QelSecureRandomGeneratorSetNextTestModeEntropy(&gen, a.reseedEntropy1, 32) &&
         QelSecureRandomGeneratorGenerateEx(&gen, out, 32, a.predictionResistance, add1,
                                            a.additionalInputLength);
    ok = ok && QelSecureRandomGeneratorSetNextTestModeEntropy(&gen, a.reseedEntropy2, 32) &&
         QelSecureRandomGeneratorGenerateEx(&gen, out, 32, a.predictionResistance, add2,
                                            a.additionalInputLength);
    ok = ok && memcmp(out, a.returned, 32) == 0;
    QelSecureRandomGeneratorDestruct(&gen);
    // Also proves that destruction leaves no byte of key or state behind.
    ok = ok && QelIsAllZero_(&gen, sizeof(gen));
    QelSecureWipe_(out, sizeof(out));
    return ok;
}

} // namespace

QelBool QelSecureRandomDoSelfTests()
{
    for (const DrbgAnswer& a : kDrbgAnswers)
        if (!DoDrbgKnownAnswerTest(a))
            return false;
    return true;
}

QelBool QelSecureRandomInitialize()
{
    {
        // The inner scope releases the mutex before the tests: QelSecureRandomUninitialize locks
        // it again on failure, and std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(g_nonceMutex);
        g_nonceReady = true;
    }
    if (!QelSecureRandomDoSelfTests())
    {
        QelSecureRandomUninitialize();
        return false;
    }
    return true;
}

// Stops new nonces but keeps the counter, so a later initialise continues with unused values.
// Generators that already exist are not touched.
void QelSecureRandomUninitialize()
{
    std::lock_guard<std::mutex> lock(g_nonceMutex);
    g_nonceReady = false;
}

QelUint64 QelSecureRandomPeekNonceCounterForTesting()
{
    std::lock_guard<std::mutex> lock(g_nonceMutex);
    return g_nonceCounter;
}

// Setting UINT64_MAX lets a test reach the refusal in TakeNonce.
void QelSecureRandomSetNonceCounterForTesting(QelUint64 value)
{
    std::lock_guard<std::mutex> lock(g_nonceMutex);
    g_nonceCounter = value;
}
