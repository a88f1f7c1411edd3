/*
 * Brings up the libraries under the server connections as one counted set-up and keeps the log
 * category and the version string that live as long as it does. The table functions change the
 * count; a count of 1 marks the first set-up and the last release, where the string is built and
 * destroyed. The version parser at the end uses none of this state and works at any time.
 */
#include "QelCsUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QelCsOpenSsl.h"
#include "QelCsWatchdog.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// The build tag; the version text is its first 22 characters.
const char g_buildTag[] = "BUILD_SDK_2_1_5_360_03 $";
constexpr size_t kVersionLength = 22;

const QelInitTableEntry g_csUtilsInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsOpenSslInitialize, QelCsOpenSslUninitialize},
    {QelCsWatchdogInitialize, QelCsWatchdogUninitialize},
};
constexpr size_t kTableSize = sizeof(g_csUtilsInitTable) / sizeof(g_csUtilsInitTable[0]);

int g_csUtilsInitCount = 0;
QelLogCategory g_csUtilsCategory = QEL_LOG_CATEGORY_INVALID;
QelString g_csUtilsVersion;

} // namespace

bool QelCsUtilsInitialize()
{
    if (!QelInitTableInitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount))
        return false;
    if (g_csUtilsInitCount == 1)
    {
        g_csUtilsCategory = QelLogRegisterCategory("QelCsUtils", "Conference Server Utils");
        // The copy stops before the blank and the dollar sign that end the tag. If it fails, the
        // table is released again, so the count is back at 0 and a later call starts afresh.
        if (!QelStringConstructCStrLen(&g_csUtilsVersion, g_buildTag, kVersionLength,
                                       QelMallocAllocatorGet()))
        {
            QelInitTableUninitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount);
            return false;
        }
    }
    return true;
}

void QelCsUtilsUninitialize()
{
    // Tested before the release below lowers the count: the last user destroys the string while
    // the libraries are still up.
    if (g_csUtilsInitCount == 1)
        QelStringDestruct(&g_csUtilsVersion);
    QelInitTableUninitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount);
}

QelLogCategory QelCsUtilsGetLog()
{
    return g_csUtilsCategory;
}

const QelString* QelCsUtilsGetVersion()
{
    return &g_csUtilsVersion;
}

bool QelCsVersionStrToNums(const QelString* text, QelUint* first, QelUint* second, QelUint* third,
                           QelUint* fourth)
{
    QelUint* outputs[] = {first, second, third, fourth};
    // Cleared before any test, so even a false return leaves zeros; a NULL output skips that
    // number.
    for (QelUint* output : outputs)
        if (output != nullptr)
            *output = 0;
    if (text == nullptr)
        return false;
    const char* data = QelStringGetCStr(text);
    const size_t length = QelStringGetLength(text);
    if (length == 0 || data[0] == '.')
        return false;
    // A part is converted from its own bytes only, so the conversion stops at
    // the end of the string whether or not a NUL follows it.
    size_t start = 0;
    for (int index = 0; index < 4 && start < length; ++index)
    {
        const char* dot = static_cast<const char*>(std::memchr(data + start, '.', length - start));
        const size_t end = dot != nullptr ? static_cast<size_t>(dot - data) : length;
        // "1..3" stops here with 1, 0, 0, 0, since the second part is empty.
        if (end == start)
            break;
        char part[32];
        // At most 31 characters of a part are read, which leaves room for the NUL.
        const size_t n = std::min(end - start, sizeof part - 1);
        std::memcpy(part, data + start, n);
        part[n] = '\0';
        if (outputs[index] != nullptr)
            *outputs[index] = static_cast<QelUint>(std::strtoul(part, nullptr, 10));
        if (dot == nullptr)
            break;
        start = end + 1;
    }
    return true;
}
