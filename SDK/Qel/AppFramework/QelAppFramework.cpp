// The framework init table: the modules the media framework drives, then
// its own network plumbing and log category.
#include "QelAppFramework.h"

#include <iterator>

#include "QelAppTransport.h"
#include "SDK/Qel/Client/QelClientInit.h"
#include "SDK/Qel/DeviceManager/QelDeviceManager.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuPlugInInit.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264ClientPlugIn.h"

namespace
{

// Lists the modules the media framework depends on as initialise and uninitialise pairs, and hands
// that table to the shared init-table helpers. Both entry points pass the same table and the same
// counter, so a start and its matching stop work on one record of use. An entry with a null second
// member has no uninitialise function.
const QelInitTableEntry g_frameworkInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelUiInitialize, QelUiUninitialize},
    {QelClientInitialize, QelClientUninitialize},
    {QelDeviceManagerInitialize, QelDeviceManagerUninitialize},
    {QelRavuPlugInInitialize, QelRavuPlugInUninitialize},
    {QelH264ClientPlugInInitialize, QelH264ClientPlugInUninitialize},
    {QelAppParticipantInitialize_, QelAppParticipantUninitialize_},
    {QelAppFrameworkLogInit, nullptr},
};

// Shared by both functions below, which must pass this one counter for their calls to balance.
int initCount = 0;

} // namespace

bool QelAppFrameworkInitialize()
{
    return QelInitTableInitializeEx(g_frameworkInitTable, std::size(g_frameworkInitTable),
                                    &initCount);
}

void QelAppFrameworkUninitialize()
{
    QelInitTableUninitializeEx(g_frameworkInitTable, std::size(g_frameworkInitTable), &initCount);
}
