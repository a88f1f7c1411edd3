/*
 * Declares the generator's state, its limits and the calls that work on it. The caller owns the
 * storage: initialise the module, construct, draw or reseed, then destruct, which wipes the state.
 * Once a draw or reseed has failed internally, the generator refuses further work and must be
 * constructed again.
 */
#pragma once
// The secure random generator: a CTR_DRBG on AES-128 with the block-cipher
// derivation function, a continuous output test and a test mode for
// known-answer testing. A generator carries no lock; its owner serialises it.
#include <cstdint>
#include "QelAes.h"

enum
{
    // Longer requests are refused, not split, so a caller needing 1200 bytes makes three calls.
    QEL_SECURE_RANDOM_MAX_REQUEST = 500,
    QEL_SECURE_RANDOM_MAX_PERSONALIZATION = 100,
    QEL_SECURE_RANDOM_MAX_ADDITIONAL_INPUT = 100,
    // Exact size in normal mode, upper limit in test mode.
    QEL_SECURE_RANDOM_ENTROPY_LENGTH = 125,
    QEL_SECURE_RANDOM_NONCE_LENGTH = 8,
    // Counted in draws, not bytes.
    QEL_SECURE_RANDOM_RESEED_INTERVAL = 100000,
};

struct QelSecureRandomGenerator
{
    QelAesEncKeySched key; // K
    uint8_t v[16];         // V
    // 1 after seeding, plus one for each successful draw.
    QelUint64 reseedCounter;
    uint8_t previousBlock[16];      // for the continuous test
    const uint8_t* nextTestEntropy; // test mode only; not copied
    QelUint nextTestEntropyLength;
    // False after a wipe; the draw and reseed calls check it first.
    QelBool instantiated;
    QelBool testMode;
};

QelBool QelSecureRandomInitialize();
void QelSecureRandomUninitialize();
QelBool QelSecureRandomDoSelfTests();

// Returns null on failure, with gen already wiped.
QelSecureRandomGenerator* QelSecureRandomGeneratorConstruct(QelSecureRandomGenerator* gen,
                                                            const uint8_t* personalization,
                                                            QelSizeT personalizationLength);
QelSecureRandomGenerator* QelSecureRandomGeneratorConstructTestMode(
    QelSecureRandomGenerator* gen, const uint8_t* personalization, QelSizeT personalizationLength,
    const uint8_t* nonce, QelSizeT nonceLength, const uint8_t* entropy, QelSizeT entropyLength);
void QelSecureRandomGeneratorDestruct(QelSecureRandomGenerator* gen);
QelBool QelSecureRandomGeneratorReseed(QelSecureRandomGenerator* gen,
                                       const uint8_t* additionalInput,
                                       QelSizeT additionalInputLength);
QelBool QelSecureRandomGeneratorGenerate(QelSecureRandomGenerator* gen, uint8_t* output,
                                         QelSizeT length);
QelBool QelSecureRandomGeneratorGenerateEx(QelSecureRandomGenerator* gen, uint8_t* output,
                                           QelSizeT length, QelBool predictionResistance,
                                           const uint8_t* additionalInput,
                                           QelSizeT additionalInputLength);
// Refused outside test mode; the bytes serve one reseed.
QelBool QelSecureRandomGeneratorSetNextTestModeEntropy(QelSecureRandomGenerator* gen,
                                                       const uint8_t* entropy, QelSizeT length);
QelBool QelSecureRandomGeneratorHadCatastrophicError(const QelSecureRandomGenerator* gen);
