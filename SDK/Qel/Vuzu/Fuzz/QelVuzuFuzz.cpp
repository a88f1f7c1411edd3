// libFuzzer entry point for the capability-description parser and its
// translation to and from the signalling model (built by scripts/fuzz.sh).
#include "QelVuzuFuzzChecks.h"
#include "QelVuzuInit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = QelVuzuInitialize();
    (void)started;
    if (!vuzutest::CheckVuzu(data, size))
        __builtin_trap();
    return 0;
}
