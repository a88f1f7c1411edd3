// libFuzzer entry point for the packet parser behind a stack connection
// (built by scripts/fuzz.sh).
#include "QelStackConnectionFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!pstacktest::CheckStackConnection(data, size))
        __builtin_trap();
    return 0;
}
