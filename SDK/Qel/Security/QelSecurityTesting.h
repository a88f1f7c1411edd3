#pragma once
// Test hooks of the security module: the processor probe, the SHA-1 block
// function and the generator's nonce counter. Never called by product code.
#include "QelSecurity.h"
#include "QelSha1.h"
#include "QelSecureRandom.h"

// Replaces the CPUID instruction for the processor probes (NULL restores the
// real one).
void QelSecuritySetCpuIdHookForTesting(QelSecurityCpuIdFn fn);

// Replaces the SHA-1 block-function slot and returns the previous one, for
// tests that must force one implementation or a broken one.
QelSha1BlockFn QelSha1SetBlockFunctionForTesting(QelSha1BlockFn fn);

// The next nonce a normal-mode instantiation will take.
QelUint64 QelSecureRandomPeekNonceCounterForTesting();
void QelSecureRandomSetNonceCounterForTesting(QelUint64 value);
