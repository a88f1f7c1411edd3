#pragma once
// The security module's life cycle: processor probes, the choice of the AES
// and SHA-1 implementations with their self tests, the entropy source and the
// random generator module. Reference counted; the program image holds one
// reference from load to unload. This module uses no other runtime module
// (no logging, no Os locks), so it can start before anything else.
#include <cstdint>
#include "SDK/Qel/Os/QelTypes.h"

QelBool QelSecurityInitialize();
void QelSecurityUninitialize();
QelBool QelSecurityIsInitialized();
QelBool QelSecurityDoSelfTest();
QelBool QelSecurityRunStaticInitialization();
void QelSecurityRunStaticUninitialization();

QelBool QelSecurityProcessorInitialize();
void QelSecurityProcessorUninitialize();
QelBool QelSecurityProcessorHasSsse3();
QelBool QelSecurityProcessorHasAes();
// The SHA instructions (leaf 7 EBX bit 29) together with the SSE4.1 and
// SSSE3 instructions the SHA-1 block function built on them also uses.
QelBool QelSecurityProcessorHasSha();
QelBool QelSecurityProcessorHasNeon();
QelBool QelSecurityProcessorHasArmCrypt();

// The CPUID instruction's shape: fills regs with EAX, EBX, ECX, EDX.
typedef void (*QelSecurityCpuIdFn)(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);

// Entropy source: time of day, monotonic ticks and the system random device.
QelBool QelEntropyInitialize();
void QelEntropyUninitialize();
QelSizeT QelEntropyGenerate(uint8_t* buffer, QelSizeT length);
