/*
 * Starts and stops the four lower layers through one table and one use count, which both functions
 * hand to the table helpers.
 */
#include "QelSignalingInit.h"

#include <iterator>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

// Each row pairs a start function with the stop function of the same layer.
const QelInitTableEntry kSignalingTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
};
// Shared by both calls, so that starts and stops balance.
int g_signalingInitCount = 0;

} // namespace

bool QelSignalingInitialize()
{
    return QelInitTableInitializeEx(kSignalingTable, std::size(kSignalingTable),
                                    &g_signalingInitCount);
}

void QelSignalingUninitialize()
{
    QelInitTableUninitializeEx(kSignalingTable, std::size(kSignalingTable), &g_signalingInitCount);
}
