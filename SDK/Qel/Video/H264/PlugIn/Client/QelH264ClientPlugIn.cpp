/*
 * Starts and stops the modules the plug-in needs by handing one ordered table and one shared count
 * to the init-table helpers. Both calls must use the same pair, since the count records how many
 * starts are still open.
 */
#include "QelH264ClientPlugIn.h"

#include "QelSvcDecoderInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Payload.h"

namespace
{
// Rows start from top to bottom, so a module belongs below the ones it relies on. The log
// categories come last and have no undo step.
const QelInitTableEntry g_clientPlugInInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    // The encoder plug-in's frame-rate trackers.
    {QelRateShaperInitialize, QelRateShaperUninitialize},
    {QelH264EncoderInitialize, QelH264EncoderUninitialize},
    {QelH264DecoderInitialize, QelH264DecoderUninitialize},
    {QelH264PayloadInitialize, QelH264PayloadUninitialize},
    {QelH264ClientPlugInInit, nullptr},
};
constexpr size_t kEntries = sizeof g_clientPlugInInitTable / sizeof g_clientPlugInInitTable[0];
int g_clientPlugInInitCount = 0;
} // namespace

bool QelH264ClientPlugInInitialize()
{
    return QelInitTableInitializeEx(g_clientPlugInInitTable, kEntries, &g_clientPlugInInitCount);
}

void QelH264ClientPlugInUninitialize()
{
    QelInitTableUninitializeEx(g_clientPlugInInitTable, kEntries, &g_clientPlugInInitCount);
}
