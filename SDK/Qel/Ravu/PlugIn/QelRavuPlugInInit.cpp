#include "QelRavuPlugInInit.h"

#include <cstring>
#include <iterator>

#include "SDK/Qel/Ravu/QelRavuInit.h"
#include "QelRavuPlugInInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStackInit.h"
#include "SDK/Qel/Signaling/QelSignalingInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Vize/PlugIn/QelVizePlugInInit.h"
#include "SDK/Qel/Vize/QelVizeInit.h"

namespace
{

QelLogCategory g_signaling = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_sessionDialog = QEL_LOG_CATEGORY_INVALID;

// Registered on every first initialisation: the log registry goes with the
// operating-system layer's last uninitialise, so an index kept from an
// earlier run would name nothing (registering a known name gives its index).
bool QelRavuSignalingStackInitializeLog_()
{
    g_signaling = QelLogRegisterCategory("QelRavuSignaling", "RAVU Signaling Stack");
    g_sessionDialog = QelLogRegisterCategory("QelRavuSessionDialog", "RAVU Session Dialog");
    return true;
}

const QelInitTableEntry kRavuPlugInTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelSignalingInitialize, QelSignalingUninitialize},
    {QelVizeInitialize, QelVizeUninitialize},
    {QelVizePlugInInitialize, QelVizePlugInUninitialize},
    {QelRavuInitialize, QelRavuUninitialize},
    {QelProtocolStackInitialize, QelProtocolStackUninitialize},
    {QelRavuSignalingStackInitializeLog_, nullptr},
};
int g_ravuPlugInInitCount = 0;

constexpr char kBodyPrefix[] = "QELSCIPCOMMANDBODY_";

} // namespace

bool QelRavuPlugInInitialize()
{
    return QelInitTableInitializeEx(kRavuPlugInTable, std::size(kRavuPlugInTable),
                                    &g_ravuPlugInInitCount);
}

void QelRavuPlugInUninitialize()
{
    QelInitTableUninitializeEx(kRavuPlugInTable, std::size(kRavuPlugInTable),
                               &g_ravuPlugInInitCount);
}

QelLogCategory QelRavuSignalingGetLogCategory_()
{
    return g_signaling;
}

QelLogCategory QelRavuSessionDialogGetLogCategory_()
{
    return g_sessionDialog;
}

const char* QelRavuCommandBodyName_(QelInt kind)
{
    // An unknown kind's text ("Unknown enum") is shorter than the prefix.
    const char* text = QelRavuCommandBodyEnumsToCStr(kind);
    const size_t prefix = sizeof kBodyPrefix - 1;
    return strncmp(text, kBodyPrefix, prefix) == 0 ? text + prefix : text;
}
