#pragma once
// An H.264 SVC encoder plug-in instance for a video source, as a sender
// creates it (payload type 96, 90 kHz clock), without a sender behind it.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace qeltest
{

// NULL on failure; the caller stops and destroys it through its plug-in.
inline QelEncoder* MakeSvcVideoEncoder()
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelMedia media;
    QelMediaConstruct(&media, 96, "H264-SVC", a);
    QelMediaSetClockRate(&media, 90000);
    QelSource source;
    QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, 7, a);
    QelEncoder* e =
        QelH264SvcEncoderPlugInGetPlugIn()->create(&source, &media, nullptr, nullptr, a);
    QelSourceDestruct(&source);
    QelMediaDestruct(&media);
    return e;
}

} // namespace qeltest
