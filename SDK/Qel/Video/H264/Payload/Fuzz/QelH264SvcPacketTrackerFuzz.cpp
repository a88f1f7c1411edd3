// libFuzzer entry point for the SVC packet tracker (built by scripts/fuzz.sh):
// packet sequences with their PACSI fields and SEIs; the callbacks must
// balance.
#include "PayloadFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool initialized = QelH264PayloadInitialize();
    (void)initialized;
    if (!payloadfuzz::CheckTracker(data, size))
        __builtin_trap();
    return 0;
}
