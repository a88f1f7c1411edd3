// libFuzzer entry point for the decoder (built by scripts/fuzz.sh): whole
// streams through Decode and GetYuv420Image (Tests/DecoderFuzzChecks.h).
#include "DecoderFuzzChecks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelH264DecoderInitialize() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!decfuzz::CheckDecoder(data, size))
        __builtin_trap();
    return 0;
}
