/*
 * Holds the ascending table of bucket counts and picks the smallest entry that covers a request.
 */
#include "QelPrimes.h"

const QelUint64 qelPrimes[QEL_PRIMES_COUNT] = {
    2,        3,        7,         17,        31,        61,         127,        257,
    509,      1021,     2053,      4093,      8191,      16381,      32771,      65537,
    131071,   262147,   524287,    1048573,   2097143,   4194301,    8388617,    16777213,
    33554467, 67108859, 134217757, 268435459, 536870909, 1073741827, 2147483647, 4294967291u,
};

QelUint64 QelPrimesAtLeast(QelUint64 n)
{
    // The first hit is the smallest because the table ascends: 100 gives 127, and so does 127
    // itself.
    for (QelUint64 prime : qelPrimes)
        if (prime >= n)
            return prime;
    return 0;
}
