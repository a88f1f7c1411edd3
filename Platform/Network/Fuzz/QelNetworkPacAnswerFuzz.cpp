// libFuzzer entry point for the reading of FindProxyForURL answers (built by
// scripts/fuzz.sh).
#include "PacFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!pacfuzz::FeedAnswer(data, size))
        __builtin_trap();
    return 0;
}
