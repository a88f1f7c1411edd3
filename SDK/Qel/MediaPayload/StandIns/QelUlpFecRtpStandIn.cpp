// Stand-in for the ULP FEC module's initialisation: nothing to start yet.
#include "SDK/Qel/MediaPayload/QelUlpFecRtp.h"

bool QelUlpFecRtpInitialize()
{
    return true;
}
