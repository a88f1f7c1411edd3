/*
 * Starts and stops the module's four dependencies by handing one shared table and one shared
 * counter to the table helpers; both calls must keep naming the same pair, or starts and stops no
 * longer balance.
 */
#include "QelVizeInit.h"

#include <iterator>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Vuzu/QelVuzuInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

const QelInitTableEntry kVizeTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelVuzuInitialize, QelVuzuUninitialize},
};
int g_vizeInitCount = 0;

} // namespace

bool QelVizeInitialize()
{
    return QelInitTableInitializeEx(kVizeTable, std::size(kVizeTable), &g_vizeInitCount);
}

void QelVizeUninitialize()
{
    QelInitTableUninitializeEx(kVizeTable, std::size(kVizeTable), &g_vizeInitCount);
}
