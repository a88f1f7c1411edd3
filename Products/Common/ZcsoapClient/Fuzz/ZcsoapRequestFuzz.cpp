// libFuzzer entry point for the request side of the portal binding:
// arbitrary text parsed as a request body, its encoding parsed and encoded
// again (built by scripts/fuzz.sh).
#include "SDK/Qel/Xml/QelXmlParser.h"
#include "ZcsoapFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelXmlInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!zcsoaptest::CheckRequest(data, size, QelMallocAllocatorGet()))
        __builtin_trap();
    return 0;
}
