// libFuzzer program for the one-byte header-extension parser (built with
// -DQEL_FUZZ=ON).
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "QelRtpExtensionHeaderFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelMediaPayloadInitialize() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelRtpExtensionHeaderFuzzInput(data, size);
}
