// The RAVO module: its init table, the protocol version every message
// carries and the compatibility mode for older managers.
#include "QelCsRavo.h"

#include <cstring>
#include <iterator>

#include "QelCsRavoInternal.h"
#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"
#include "SDK/Qel/ConferenceServer/ContactMgr/QelCsContactMgr.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace
{

// The modules RAVO stands on, each paired with its undo. The same table and count go to both the
// initialise and the uninitialise call, so the two cover the same set.
const QelInitTableEntry g_ravoInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
    {QelCsConnMgrInitialize, QelCsConnMgrUninitialize},
    {QelCsContactMgrInitialize, QelCsContactMgrUninitialize},
};
// Starts at 0. A count of 1 at uninitialise means the last user is leaving, which is when the
// module drops its own state.
int g_ravoInitCount = 0;

QelLogCategory g_ravoLog = QEL_LOG_CATEGORY_INVALID;
// Written only by initialisation and the two version setters, which run
// before any message is built or read (see the header).
QelString g_ravoVersion;
QelUint g_ravoVersionNums[4];
QelUint g_ravoMode = QELCSRAVO_MODE_CURRENT;

// Makes `text` the current version with its numbers.
bool SetVersion(const char* text)
{
    // Text first, then the numbers read back from the stored copy: a failed assignment leaves the
    // old numbers in place.
    if (QelStringAssignCStr(&g_ravoVersion, text) == nullptr)
        return false;
    QelCsRavoVersionStrToNums(&g_ravoVersion, &g_ravoVersionNums[0], &g_ravoVersionNums[1],
                              &g_ravoVersionNums[2], &g_ravoVersionNums[3]);
    return true;
}

} // namespace

bool QelCsRavoInitialize()
{
    if (!QelInitTableInitializeEx(g_ravoInitTable, std::size(g_ravoInitTable), &g_ravoInitCount))
        return false;
    // Above 1, an earlier call has already set up the state below. Running on would construct the
    // version string again over a live one and reset a mode chosen since.
    if (g_ravoInitCount > 1)
        return true;
    g_ravoLog = QelLogRegisterCategory("QelCsRavo", "Conference Server RAVO");
    g_ravoMode = QELCSRAVO_MODE_CURRENT;
    if (QelStringConstructDefault(&g_ravoVersion, QelCsRavoAllocator_()) == nullptr ||
        !SetVersion(QELCSRAVO_VERSION))
    {
        QelStringDestruct(&g_ravoVersion);
        // The count was taken at the top, so it is given back here; otherwise the next initialise
        // would see more than 1 and skip the setup.
        QelInitTableUninitializeEx(g_ravoInitTable, std::size(g_ravoInitTable), &g_ravoInitCount);
        return false;
    }
    return true;
}

void QelCsRavoUninitialize()
{
    if (g_ravoInitCount <= 0)
        return;
    if (g_ravoInitCount == 1)
    {
        // Last user: the module's own string goes before the modules under it are released.
        QelStringDestruct(&g_ravoVersion);
        std::memset(g_ravoVersionNums, 0, sizeof g_ravoVersionNums);
        g_ravoMode = QELCSRAVO_MODE_CURRENT;
    }
    QelInitTableUninitializeEx(g_ravoInitTable, std::size(g_ravoInitTable), &g_ravoInitCount);
}

QelLogCategory QelCsRavoGetLog()
{
    return g_ravoLog;
}

const char* QelCsRavoGetVersion()
{
    // Points into the module's own string, so use it before the next version change or
    // uninitialise.
    return QelStringGetCStr(&g_ravoVersion);
}

const QelString* QelCsRavoGetVersionStr()
{
    return &g_ravoVersion;
}

void QelCsRavoGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth)
{
    QelUint* outputs[] = {first, second, third, fourth};
    // A NULL output is skipped, so a caller can ask for just some of the four numbers.
    for (int i = 0; i < 4; ++i)
        if (outputs[i] != nullptr)
            *outputs[i] = g_ravoVersionNums[i];
}

bool QelCsRavoVersionStrToNums(const QelString* text, QelUint* first, QelUint* second,
                               QelUint* third, QelUint* fourth)
{
    return QelCsVersionStrToNums(text, first, second, third, fourth);
}

bool QelCsRavoVersionCheck(const QelString* text)
{
    QelUint first = 0, second = 0;
    if (!QelCsRavoVersionStrToNums(text, &first, &second, nullptr, nullptr))
        return false;
    // Only the first two numbers decide: with 1.6.2 in force, a text whose numbers start 1 and 6
    // matches whatever its third number is.
    return first == g_ravoVersionNums[0] && second == g_ravoVersionNums[1];
}

namespace
{

const char* ModeVersion(QelUint mode)
{
    switch (mode)
    {
    case QELCSRAVO_MODE_CURRENT:
        return QELCSRAVO_VERSION;
    case QELCSRAVO_MODE_1_05:
        return "1.05";
    case QELCSRAVO_MODE_1_06:
        return "1.06";
    default:
        return nullptr;
    }
}

} // namespace

bool QelCsRavoSetCompatibilityMode(QelUint mode)
{
    // Asking for the mode already in force succeeds at once and leaves the version text untouched.
    if (mode == g_ravoMode)
        return true;
    const char* version = ModeVersion(mode);
    if (version == nullptr || !SetVersion(version))
        return false;
    // Recorded only once the version is in place, so an unknown mode or a failed assignment keeps
    // the old mode.
    g_ravoMode = mode;
    QEL_LOG_WARNING(g_ravoLog, "RAVO compatibility mode set to %u.", mode);
    return true;
}

QelUint QelCsRavoGetCompatibilityMode()
{
    return g_ravoMode;
}

// Only the version text changes: used to pose as a 1.06 endpoint while
// keeping the current rules. Mode 204's text is not offered.
bool QelCsRavoOverrideVersionStr(QelUint mode)
{
    if (mode != QELCSRAVO_MODE_CURRENT && mode != QELCSRAVO_MODE_1_06)
        return false;
    if (!SetVersion(ModeVersion(mode)))
        return false;
    QEL_LOG_WARNING(g_ravoLog, "RAVO version string override: %u", mode);
    return true;
}
