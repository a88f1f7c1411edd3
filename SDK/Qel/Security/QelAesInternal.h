#pragma once
// Shared by the AES sources only.
#include <cstdint>
#include "QelAes.h"

// The round keys live at the first 16-byte boundary inside the record's
// storage. Computed from the record itself, so the address stays right even
// for a record that was copied byte for byte.
template <typename Sched> inline uint8_t* QelAesKeys_(Sched* s)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(s->storage);
    return reinterpret_cast<uint8_t*>((p + 15) & ~uintptr_t(15));
}
template <typename Sched> inline const uint8_t* QelAesKeys_(const Sched* s)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(s->storage);
    return reinterpret_cast<const uint8_t*>((p + 15) & ~uintptr_t(15));
}

inline bool QelAesValidCount_(int32_t n)
{
    return n == 11 || n == 13 || n == 15;
}

// The FIPS 197 key expansion in byte order, shared by both implementations.
bool QelAesExpandKey_(QelAesEncKeySched* sched, const uint8_t* key, QelSizeT keyLength);

// Increments a 16-byte big-endian counter block by one, carrying through all
// 128 bits.
inline void QelAesIncrementCounter_(uint8_t* block)
{
    for (int i = 15; i >= 0; --i)
        if (++block[i] != 0)
            break;
}
