#pragma once
// AES (FIPS 197) key schedules, single blocks and counter mode. The portable
// table implementation and the AES-NI one share the schedule form, so a
// schedule built by either works with both.
#include <cstdint>
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_AES_BLOCK_SIZE = 16,
    QEL_AES_MAX_ROUND_KEYS = 15
};

struct QelAesEncKeySched
{
    uint8_t* roundKeys;    // first 16-byte-aligned address in storage
    int32_t roundKeyCount; // 11, 13 or 15; 0 after destruction
    uint8_t storage[QEL_AES_MAX_ROUND_KEYS * 16 + 15];
};

// Round keys of the equivalent inverse cipher.
struct QelAesDecKeySched
{
    uint8_t* roundKeys;
    int32_t roundKeyCount;
    uint8_t storage[QEL_AES_MAX_ROUND_KEYS * 16 + 15];
};

QelAesEncKeySched* QelAesEncKeySchedConstruct(QelAesEncKeySched* sched, const uint8_t* key,
                                              QelSizeT keyLength);
void QelAesEncKeySchedDestruct(QelAesEncKeySched* sched);
QelBool QelAesEncKeySchedEncrypt(const QelAesEncKeySched* sched, const uint8_t* in, uint8_t* out);
QelAesDecKeySched* QelAesDecKeySchedConstruct(QelAesDecKeySched* dsched,
                                              const QelAesEncKeySched* esched);
void QelAesDecKeySchedDestruct(QelAesDecKeySched* dsched);
QelBool QelAesDecKeySchedDecrypt(const QelAesDecKeySched* dsched, const uint8_t* in, uint8_t* out);
// The counter block is a 128-bit big-endian integer incremented after every
// full block; the caller's counter block is left unchanged.
QelBool QelAesEncKeySchedEncryptCtr(const QelAesEncKeySched* sched, const uint8_t* counter,
                                    const uint8_t* in, uint8_t* out, QelSizeT length);

QelBool QelAesInitialize();
void QelAesUninitialize();
QelBool QelAesDoSelfTests();
QelBool QelAesUsingAesNi();
QelBool QelAesUsingArmCrypt();

// The implementation functions behind the slots; tests call each directly.
// Each returns false when the schedule's count is not 11, 13 or 15.
QelAesEncKeySched* QelAesEncKeySchedConstruct_C_(QelAesEncKeySched* sched, const uint8_t* key,
                                                 QelSizeT keyLength);
QelBool QelAesEncrypt_C_(const QelAesEncKeySched* sched, const uint8_t* in, uint8_t* out);
QelAesDecKeySched* QelAesDecKeySchedConstruct_C_(QelAesDecKeySched* dsched,
                                                 const QelAesEncKeySched* esched);
QelBool QelAesDecrypt_C_(const QelAesDecKeySched* dsched, const uint8_t* in, uint8_t* out);
QelBool QelAesEncryptCtr_C_(const QelAesEncKeySched* sched, const uint8_t* counter,
                            const uint8_t* in, uint8_t* out, QelSizeT length);

QelAesEncKeySched* QelAesEncKeySchedConstruct_AesNi_(QelAesEncKeySched* sched, const uint8_t* key,
                                                     QelSizeT keyLength);
QelBool QelAesEncrypt_AesNi_(const QelAesEncKeySched* sched, const uint8_t* in, uint8_t* out);
QelAesDecKeySched* QelAesDecKeySchedConstruct_AesNi_(QelAesDecKeySched* dsched,
                                                     const QelAesEncKeySched* esched);
QelBool QelAesDecrypt_AesNi_(const QelAesDecKeySched* dsched, const uint8_t* in, uint8_t* out);
QelBool QelAesEncryptCtr_AesNi_(const QelAesEncKeySched* sched, const uint8_t* counter,
                                const uint8_t* in, uint8_t* out, QelSizeT length);
