// libFuzzer program for FEC decoding and the FEC receiver (built with
// -DQEL_FUZZ=ON).
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "QelUlpFecFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelMediaPayloadInitialize() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelUlpFecFuzzInput(data, size);
}
