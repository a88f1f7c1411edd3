#pragma once
// Bucket counts of the hash maps: 32 primes, roughly doubling.
#include "SDK/Qel/Os/QelTypes.h"

enum
{
    QEL_PRIMES_COUNT = 32
};

extern const QelUint64 qelPrimes[QEL_PRIMES_COUNT];

// The first table entry not less than n; 0 when n is above the last entry.
QelUint64 QelPrimesAtLeast(QelUint64 n);
