// Stand-in for the encoder module's initialise/uninitialise pair: it brings
// up the video-common module, as the encoder's own init table will.
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"

bool QelH264EncoderInitialize()
{
    return QelVideoCommonInitialize();
}

void QelH264EncoderUninitialize()
{
    QelVideoCommonUninitialize();
}
