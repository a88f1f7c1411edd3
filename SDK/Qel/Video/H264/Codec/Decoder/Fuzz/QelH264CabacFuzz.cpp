// libFuzzer entry point for the CABAC slice loop (built by scripts/fuzz.sh).
#include "CabacFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!cabacfuzz::Check(data, size))
        __builtin_trap();
    return 0;
}
