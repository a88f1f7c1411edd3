// The enhancement-layer macroblock coder: until it is written, the slice
// loop's call into it with its signature. Nothing calls it for a
// single-layer encoder.
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncMb.h"

void QelEncodeMbEl_(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                    uint8_t forceIntra)
{
    (void)sqLyrData;
    (void)slice;
    (void)mbAddr;
    (void)forceIntra;
    QEL_ASSERT(!"enhancement-layer macroblocks are not coded yet");
}
