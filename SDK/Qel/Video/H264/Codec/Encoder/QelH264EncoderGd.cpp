// The encoder-level graceful-degradation operations, in a unit of their own
// so that a program linking the GD state does not link them.
#include "QelH264EncGd.h"

QelH264Status QelH264EncoderSetGdCallback(QelH264Encoder* encoder, QelH264EncGdCallback callback,
                                          void* userData)
{
    if (!encoder || !encoder->gd)
        return QEL_H264_STATUS_InvalidCodec;
    QelMutexLocker lock(&encoder->mutex);
    encoder->gd->gdCallback = callback;
    encoder->gd->gdUserData = userData;
    return QEL_H264_STATUS_Success;
}

bool QelH264EncoderIsFrameSkipped(QelH264Encoder* encoder)
{
    return QelGdIsFrameSkipped_(encoder->gd);
}

uint32_t QelH264EncoderGetEncodedFps(QelH264Encoder* encoder)
{
    return QelGdGetEncodedFps_(encoder->gd, encoder->fps);
}
