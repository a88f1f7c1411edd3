// libFuzzer entry point for ConfData: arbitrary text into a message, applied
// to camera and recorder data as Notify and Publish and to a whole table set
// as Notify, the tables walked and the results encoded (built by
// scripts/fuzz.sh).
#include "ConfDataFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsConfDataInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!confdatatest::CheckConfData(data, size))
        __builtin_trap();
    return 0;
}
