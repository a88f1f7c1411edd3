// libFuzzer entry point for the font-file reader (built by scripts/fuzz.sh).
#include "QelFontFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!fontfuzz::CheckFontFile(data, size))
        __builtin_trap();
    return 0;
}
