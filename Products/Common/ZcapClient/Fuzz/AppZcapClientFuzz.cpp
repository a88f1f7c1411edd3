// libFuzzer entry point for the Zcap client's receive path: arbitrary bytes
// as a received document, through parsing and dispatch into every reader of
// the transaction handed out, then answered or closed (built by
// scripts/fuzz.sh).
#include "ZcapFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!zcapfuzz::Feed(data, size))
        __builtin_trap();
    return 0;
}
