/*
 * Brings up the libraries the protocol stack rests on and registers its three log categories,
 * driven by one table. Initialise and uninitialise work on the same table and the same counter, so
 * their calls have to be paired. The getters hand the registered indices to the rest of the stack;
 * before the first initialisation they return QEL_LOG_CATEGORY_INVALID.
 */
#include "QelProtocolStackInit.h"

#include <iterator>

#include "QelProtocolStackInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_statsCategory = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_rttCategory = QEL_LOG_CATEGORY_INVALID;

// Registered at every initialisation: registering a name again gives its
// index back, and the log forgets its categories when it is shut down, so an
// index kept from an earlier initialisation could name another category.
bool Register(QelLogCategory* index, const char* name, const char* description)
{
    *index = QelLogRegisterCategory(name, description);
    return *index != QEL_LOG_CATEGORY_INVALID;
}

bool LogInitialize()
{
    // The chain stops at the first registration that fails, and the whole entry then counts as
    // failed.
    return Register(&g_category, "QelProtocolStack", "Protocol stack") &&
           Register(&g_statsCategory, "QelProtocolStackStats",
                    "Protocol stack transaction statistics") &&
           Register(&g_rttCategory, "QelProtocolStackRtt",
                    "Protocol stack round-trip time statistics");
}

// LogInitialize needs the log, so it stands after the operating-system services; its nullptr means
// there is nothing to undo.
const QelInitTableEntry kProtocolStackTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {LogInitialize, nullptr},
};
int g_initCount = 0;

} // namespace

bool QelProtocolStackInitialize()
{
    return QelInitTableInitializeEx(kProtocolStackTable, std::size(kProtocolStackTable),
                                    &g_initCount);
}

void QelProtocolStackUninitialize()
{
    QelInitTableUninitializeEx(kProtocolStackTable, std::size(kProtocolStackTable), &g_initCount);
}

QelLogCategory QelProtocolStackGetLogCategory_()
{
    return g_category;
}

QelLogCategory QelProtocolStackGetStatsLogCategory_()
{
    return g_statsCategory;
}

QelLogCategory QelProtocolStackGetRttLogCategory_()
{
    return g_rttCategory;
}
