// Only the init table lives here: the client library's tests put a
// scripted stand-in of this pair in its place.
#include "QelClientInit.h"

#include "QelClientLogInternal.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/PacketCache/QelPacketCache.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Signaling/QelSignalingInit.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// QelClientLogInit registers its categories with the Os module's log, so its row has to stay
// behind the QelOsInitialize row. It has no uninitialise partner: the category variables keep
// their values, and the next initialise checks them again.
const QelInitTableEntry g_clientInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelRtpInitialize, QelRtpUninitialize},
    {QelSignalingInitialize, QelSignalingUninitialize},
    {QelRateShaperInitialize, QelRateShaperUninitialize},
    {QelMediaPayloadInitialize, QelMediaPayloadUninitialize},
    {QelPacketCacheInitialize, QelPacketCacheUninitialize},
    {QelAudioCommonInitialize, QelAudioCommonUninitialize},
    {QelClientLogInit, nullptr},
};

// Shared by the two functions below, which must always pass it with this same table.
int g_clientInitCount = 0;

} // namespace

// One log category that fails to register is enough to make the last row's function return false.
bool QelClientInitialize()
{
    // The length comes from the array, 10 rows now, so adding a row needs no change here.
    return QelInitTableInitializeEx(g_clientInitTable,
                                    sizeof g_clientInitTable / sizeof g_clientInitTable[0],
                                    &g_clientInitCount);
}

void QelClientUninitialize()
{
    QelInitTableUninitializeEx(g_clientInitTable,
                               sizeof g_clientInitTable / sizeof g_clientInitTable[0],
                               &g_clientInitCount);
}
