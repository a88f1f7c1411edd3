#pragma once
// Helpers shared by the security sources only.
#include <cstring>
#include "SDK/Qel/Os/QelTypes.h"

// A wipe the compiler may not remove as a dead store.
inline void QelSecureWipe_(void* p, QelSizeT n)
{
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

// True when all n bytes at p are zero.
inline bool QelIsAllZero_(const void* p, QelSizeT n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint8_t acc = 0;
    for (QelSizeT i = 0; i < n; ++i)
        acc |= b[i];
    return acc == 0;
}
