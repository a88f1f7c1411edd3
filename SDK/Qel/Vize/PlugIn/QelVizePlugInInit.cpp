#include "QelVizePlugInInit.h"

#include <cstring>
#include <iterator>

#include "QelVize.h"
#include "QelVizePlugInInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStackInit.h"
#include "SDK/Qel/Signaling/QelSignalingInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Vize/QelVizeInit.h"

namespace
{

QelLogCategory g_signaling = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_serverMember = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_serverSubscriber = QEL_LOG_CATEGORY_INVALID;

// Registered on every first initialisation: the log registry goes with the
// operating-system layer's last uninitialise, so an index kept from an
// earlier run would name nothing (registering a known name gives its index).
bool QelVizePlugInLogInitialize()
{
    g_serverMember = QelLogRegisterCategory("QelVizeServerMember", "Vize Server Member");
    g_signaling = QelLogRegisterCategory("QelVizeSignaling", "VIZE Signaling Stack");
    g_serverSubscriber =
        QelLogRegisterCategory("QelVizeServerSubscriber", "VIZE Server Subscriber");
    return true;
}

const QelInitTableEntry kVizePlugInTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVizeInitialize, QelVizeUninitialize},
    {QelSignalingInitialize, QelSignalingUninitialize},
    {QelProtocolStackInitialize, QelProtocolStackUninitialize},
    {QelVizePlugInLogInitialize, nullptr},
};
int g_vizePlugInInitCount = 0;

constexpr char kBodyPrefix[] = "QELCMCPCOMMANDBODY_";

} // namespace

bool QelVizePlugInInitialize()
{
    return QelInitTableInitializeEx(kVizePlugInTable, std::size(kVizePlugInTable),
                                    &g_vizePlugInInitCount);
}

void QelVizePlugInUninitialize()
{
    QelInitTableUninitializeEx(kVizePlugInTable, std::size(kVizePlugInTable),
                               &g_vizePlugInInitCount);
}

QelLogCategory QelVizeSignalingGetLogCategory_()
{
    return g_signaling;
}

QelLogCategory QelVizeServerMemberGetLogCategory_()
{
    return g_serverMember;
}

QelLogCategory QelVizeServerSubscriberGetLogCategory_()
{
    return g_serverSubscriber;
}

const char* QelVizeCommandBodyName_(QelInt selector)
{
    // An unknown selector's text ("Unknown enum") is shorter than the prefix.
    const char* text = QelVizeCommandBodyEnumsToCStr(selector);
    const size_t prefix = sizeof kBodyPrefix - 1;
    return strncmp(text, kBodyPrefix, prefix) == 0 ? text + prefix : text;
}
