// libFuzzer entry point for the proxy answer reader and parser (built by
// scripts/fuzz.sh); the checks are shared with the corpus replay test.
#include "QelCsWebProxy.h"
#include "WebProxyFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsWebProxyInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    webproxytest::CheckAnswers(data, size);
    return 0;
}
