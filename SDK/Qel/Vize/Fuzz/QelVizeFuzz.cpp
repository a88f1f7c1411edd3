// libFuzzer entry point for the commands, replies and event-package
// documents (built by scripts/fuzz.sh); the leading byte picks the document.
#include "QelVizeFuzzChecks.h"
#include "SDK/Qel/Vuzu/QelVuzuInit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = QelVuzuInitialize();
    (void)started;
    if (!vizetest::CheckVize(data, size))
        __builtin_trap();
    return 0;
}
