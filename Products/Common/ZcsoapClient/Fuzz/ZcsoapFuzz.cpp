// libFuzzer entry point for the portal binding: arbitrary text parsed as a
// test document holding a fault, a detail, a room mode or entities, and as a
// reply envelope; what arrived is read, and the encoding parsed and encoded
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
    if (!zcsoaptest::CheckDocument(data, size, QelMallocAllocatorGet()) ||
        !zcsoaptest::CheckReply(data, size, QelMallocAllocatorGet()))
        __builtin_trap();
    return 0;
}
