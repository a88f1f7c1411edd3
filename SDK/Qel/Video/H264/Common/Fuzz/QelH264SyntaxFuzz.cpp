// libFuzzer entry point for the H.264 syntax readers (built by scripts/fuzz.sh).
#include "H264FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!h264fuzz::CheckSyntax(data, size))
        __builtin_trap();
    return 0;
}
