/*
 * Brings up the layers the packet cache stands on, then its own log category, by handing one table
 * and one counter to the shared init table helpers. Start and shutdown must use the same pair.
 */
#include "QelPacketCache.h"

#include "QelPacketCacheLogInternal.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelPacketCacheLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

bool RegisterLogCategory()
{
    g_qelPacketCacheLog = QelLogRegisterCategory("QelPacketCache", "Packet caching and tracking");
    return g_qelPacketCacheLog != QEL_LOG_CATEGORY_INVALID;
}

// The log category comes after the OS layer, whose logging it registers with. It has no shutdown
// step, hence the nullptr.
const QelInitTableEntry g_packetCacheInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelRtpInitialize, QelRtpUninitialize},
    {QelMediaPayloadInitialize, QelMediaPayloadUninitialize},
    {RegisterLogCategory, nullptr},
};

constexpr size_t kEntries = sizeof(g_packetCacheInitTable) / sizeof(g_packetCacheInitTable[0]);

int g_packetCacheInitCount = 0;

} // namespace

bool QelPacketCacheInitialize()
{
    return QelInitTableInitializeEx(g_packetCacheInitTable, kEntries, &g_packetCacheInitCount);
}

void QelPacketCacheUninitialize()
{
    QelInitTableUninitializeEx(g_packetCacheInitTable, kEntries, &g_packetCacheInitCount);
}
