// libFuzzer entry point for PAC script evaluation: arbitrary bytes as the
// script, run within a small time and memory limit (built by
// scripts/fuzz.sh).
#include "PacFuzzInput.h"
#include "SDK/Qel/Os/QelInit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = QelOsInitialize();
    (void)initialised;
    if (!pacfuzz::FeedScript(data, size))
        __builtin_trap();
    return 0;
}
