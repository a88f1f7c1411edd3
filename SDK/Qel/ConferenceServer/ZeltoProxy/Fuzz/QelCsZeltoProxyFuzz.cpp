// libFuzzer entry point for the relay frame readers (built by
// scripts/fuzz.sh); the checks are shared with the corpus replay test.
#include "QelCsZeltoProxy.h"
#include "ZeltoProxyFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsZeltoProxyInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zeltoproxytest::CheckFrames(data, size);
    return 0;
}
