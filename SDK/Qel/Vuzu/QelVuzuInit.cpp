/*
 * Brings the module up and down through one counted table of initialise and uninitialise pairs,
 * and keeps the log category that the translation writes its warnings to.
 */
#include "QelVuzuInit.h"

#include <iterator>

#include "QelVuzuInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;

bool LogInitialize()
{
    g_category = QelLogRegisterCategory("QelVuzu", "The capability description of sessions");
    return g_category != QEL_LOG_CATEGORY_INVALID;
}

// The log entry has no uninitialise step, so g_category keeps its value after the last
// uninitialise.
const QelInitTableEntry kVuzuTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {LogInitialize, nullptr},
};
int g_vuzuInitCount = 0;

} // namespace

bool QelVuzuInitialize()
{
    return QelInitTableInitializeEx(kVuzuTable, std::size(kVuzuTable), &g_vuzuInitCount);
}

void QelVuzuUninitialize()
{
    QelInitTableUninitializeEx(kVuzuTable, std::size(kVuzuTable), &g_vuzuInitCount);
}

QelLogCategory QelVuzuGetLogCategory()
{
    return g_category;
}
