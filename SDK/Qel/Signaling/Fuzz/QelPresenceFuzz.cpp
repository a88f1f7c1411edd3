// libFuzzer entry point for the presence document parser and its conversion
// to and from the presence model (built by scripts/fuzz.sh).
#include "QelPresenceFuzzChecks.h"
#include "QelSignalingInit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = QelSignalingInitialize();
    (void)started;
    if (!signalingtest::CheckPresence(data, size))
        __builtin_trap();
    return 0;
}
