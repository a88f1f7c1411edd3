// libFuzzer program for QelRtcpPacketParseNetworkPacket (built with
// -DQEL_FUZZ=ON).
#include "QelRtpFuzzTargets.h"
#include "SDK/Qel/Rtp/QelRtp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return QelRtpInitialize() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return QelRtpFuzzRtcpParse(data, size);
}
