// libFuzzer entry point for the commands and replies documents (built by
// scripts/fuzz.sh); the leading byte picks the document.
#include "QelRavuFuzzChecks.h"
#include "QelRavuInit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = QelRavuInitialize();
    (void)started;
    if (!ravutest::CheckRavu(data, size))
        __builtin_trap();
    return 0;
}
