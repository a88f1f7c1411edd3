/*
 * Starts and stops what the session protocol depends on by passing one table of start and stop
 * pairs to the init-table helpers.
 */
#include "QelRavuInit.h"

#include <iterator>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Vuzu/QelVuzuInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

const QelInitTableEntry kRavuTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelVuzuInitialize, QelVuzuUninitialize},
};
// Shared by both functions, so starts and stops must be paired.
int g_ravuInitCount = 0;

} // namespace

bool QelRavuInitialize()
{
    return QelInitTableInitializeEx(kRavuTable, std::size(kRavuTable), &g_ravuInitCount);
}

void QelRavuUninitialize()
{
    QelInitTableUninitializeEx(kRavuTable, std::size(kRavuTable), &g_ravuInitCount);
}
