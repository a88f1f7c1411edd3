// libFuzzer entry point for the BMP reader (built by scripts/fuzz.sh).
#include "BmpFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!bmpfuzz::CheckBmp(data, size))
        __builtin_trap();
    return 0;
}
