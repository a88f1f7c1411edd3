#include "QelSignalingInit.h"

#include <iterator>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

const QelInitTableEntry kSignalingTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
};
int s_signalingInitCount = 0;

} // namespace

bool QelSignalingInitialize()
{
    return QelInitTableInitializeEx(kSignalingTable, std::size(kSignalingTable),
                                    &s_signalingInitCount);
}

void QelSignalingUninitialize()
{
    QelInitTableUninitializeEx(kSignalingTable, std::size(kSignalingTable), &s_signalingInitCount);
}
