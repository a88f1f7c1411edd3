#pragma once
// What the machine is: core counts, clock speed, hardware model texts, CPU
// load ticks, the x86 CPUID facts and feature flags, and the model class of
// Intel processors.
//
// On Linux the facts come from sysconf, /sys/devices/system/cpu,
// /proc/cpuinfo, /proc/stat, /sys/class/dmi/id, uname and the CPUID
// instruction. Tests point the file reads at a fixture root and replace CPUID
// with a hook.
#include <cstdint>
#include "QelTypes.h"

struct QelProcessorTimes
{
    QelUint64 idle;  // cumulative idle ticks
    QelUint64 total; // cumulative ticks of all states
};

enum QelProcessorVendor
{
    QEL_PROCESSOR_VENDOR_OTHER = 0,
    QEL_PROCESSOR_VENDOR_INTEL = 1,
    QEL_PROCESSOR_VENDOR_AMD = 2,
};

enum
{
    QEL_PROCESSOR_ARCH_X86_64 = 2
};

QelBool QelProcessorInitialize();
void QelProcessorUninitialize();

QelUint QelProcessorGetNumPhysicalCores();
QelUint QelProcessorGetNumLogicalCores();
QelUint QelProcessorGetSpeed(); // MHz
QelCStr QelProcessorGetId();    // hardware model text
QelCStr QelProcessorGetName();  // machine text
void QelProcessorGetTimes(QelProcessorTimes* times);

QelProcessorTimes* QelProcessorTimesConstructDefault(QelProcessorTimes* times);
QelProcessorTimes* QelProcessorTimesConstructCopy(QelProcessorTimes* dst,
                                                  const QelProcessorTimes* src);
QelProcessorTimes* QelProcessorTimesAssign(QelProcessorTimes* dst, const QelProcessorTimes* src);
void QelProcessorTimesDestruct(QelProcessorTimes* times);
QelUint QelProcessorTimesCalcAvgUsage(const QelProcessorTimes* previous,
                                      const QelProcessorTimes* current);

QelBool QelProcessorHaveX86CpuId();
QelBool QelProcessorGetX86CpuId(QelUint leaf, QelUint* eax, QelUint* ebx, QelUint* ecx,
                                QelUint* edx);
QelBool QelProcessorGetX86CpuIdIndex(QelUint leaf, QelUint subLeaf, QelUint* eax, QelUint* ebx,
                                     QelUint* ecx, QelUint* edx);
QelUint QelProcessorGetMaxX86CpuIdFunction(QelBool extended);
QelBool QelProcessorGetX86VendorId(char* buffer);             // 13 bytes
QelBool QelProcessorGetX86ProcessorBrandString(char* buffer); // 49 bytes
QelInt QelProcessorGetVendor();
QelUint QelProcessorGetX86FamilyId();
QelUint QelProcessorGetX86ModelId();
QelUint QelProcessorGetX86SteppingId();
QelInt QelProcessorGetModel();

QelBool QelProcessorHasSse();
QelBool QelProcessorHasSse2();
QelBool QelProcessorHasHyperthreading();
QelBool QelProcessorHasSse3();
QelBool QelProcessorHasSsse3();
QelBool QelProcessorHasSse4_1();
QelBool QelProcessorHasSse4_2();
QelBool QelProcessorHasAes();
// AVX2 instructions with the YMM state saved by the operating system.
QelBool QelProcessorHasAvx2();
// AVX2 and the AVX-512 foundation, byte and word, vector-length,
// byte-permute and byte dot-product instructions, with the ZMM state saved
// by the operating system. The saved state is always read from the
// processor, also under a CPUID hook, so no hook can make a processor
// without it run these forms.
QelBool QelProcessorHasAvx512Vnni();

QelBool QelProcessorHasNeon();
QelInt QelProcessorGetArmArchitecture();
QelBool QelProcessorHasArmCrypt();
QelUint QelProcessorGetArmImplementer();
QelUint QelProcessorGetArmVariant();
QelUint QelProcessorGetArmPart();
QelUint QelProcessorGetArmRevision();

QelInt QelProcessorGetArch();
QelCStr QelProcessorModelGetName(QelInt model);
QelCStr QelProcessorArmArchitectureGetName(QelInt arch);
