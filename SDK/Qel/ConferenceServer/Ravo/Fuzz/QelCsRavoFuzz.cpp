// libFuzzer entry point for the RAVO reader: arbitrary text into a message,
// every getter, and the encoding of the root (built by scripts/fuzz.sh).
#include "RavoFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsRavoInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!ravotest::CheckRavo(data, size))
        __builtin_trap();
    return 0;
}
