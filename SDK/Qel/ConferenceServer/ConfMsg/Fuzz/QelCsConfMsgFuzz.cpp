// libFuzzer entry point for ConfMsg: arbitrary text into a message, every
// getter tried on it and the message written back (built by scripts/fuzz.sh).
#include "ConfMsgFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsConfMsgInitialize())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!confmsgtest::CheckConfMsg(data, size))
        __builtin_trap();
    return 0;
}
