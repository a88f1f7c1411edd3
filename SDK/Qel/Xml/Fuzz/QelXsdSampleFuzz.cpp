// libFuzzer entry point for the binding runtime on the sample schema
// (built by scripts/fuzz.sh).
#include "XmlFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!xmltest::CheckSample(data, size))
        __builtin_trap();
    return 0;
}
