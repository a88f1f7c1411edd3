// libFuzzer entry point for the payload readers (built by scripts/fuzz.sh):
// classes, STAP-A split and iterator, FU-A, the intra test, PACSI and the
// layer information.
#include "PayloadFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool initialized = QelH264PayloadInitialize();
    (void)initialized;
    if (!payloadfuzz::CheckPayload(data, size))
        __builtin_trap();
    return 0;
}
