/*
 * Hands the init-table helpers one table of initialize and uninitialize pairs for the utilities,
 * the OS layer and both parsers, together with one counter that the two entry points below share.
 */
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "QelXmlParser.h"
#include "QelXsdParser.h"

namespace
{

const QelInitTableEntry kXmlTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlParserInitialize, QelXmlParserUninitialize},
    {QelXsdParserInitialize, QelXsdParserUninitialize},
};
int g_xmlInitCount = 0;

} // namespace

bool QelXmlInitialize()
{
    return QelInitTableInitializeEx(kXmlTable, sizeof kXmlTable / sizeof kXmlTable[0],
                                    &g_xmlInitCount);
}

void QelXmlUninitialize()
{
    QelInitTableUninitializeEx(kXmlTable, sizeof kXmlTable / sizeof kXmlTable[0], &g_xmlInitCount);
}
