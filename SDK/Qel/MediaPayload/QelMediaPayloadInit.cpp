/*
 * Brings the media payload module up and down through one table that pairs start functions with
 * stop functions, and defines the log category variables used by the module's sources.
 * QelMediaPayloadInitialize and QelMediaPayloadUninitialize hand the same table and counter to the
 * shared table routines. One table entry is QelMediaPayloadLogInit, which fills the category
 * variables from a second table of names and descriptions. Its counterpart leaves them untouched,
 * so a later start can reuse them.
 */
#include "QelMediaPayload.h"

#include <cstring>

#include "QelMediaPayloadLogInternal.h"
#include "QelUlpFecRtp.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelMediaPayloadLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelMediaConnectionLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelDelayDiffTrackerLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAbaLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAbaAlgorithmLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelTfrcLossLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRedRtpLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelEnergyRankerLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelFecLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

// The log entry comes after the OS layer, which provides the log module it registers with. The
// last entry has no stop function, so its second member is NULL.
const QelInitTableEntry g_mediaPayloadInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},         {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize}, {QelRtpInitialize, QelRtpUninitialize},
    {QelMediaPayloadLogInit, QelMediaPayloadLogUninit}, {QelUlpFecRtpInitialize, NULL},
};

// Passed by address to both table calls, so it carries state from a start to the matching stop.
int g_mediaPayloadInitCount = 0;

struct CategoryEntry
{
    // Points at the global itself, so registration through the table updates what the other
    // sources read.
    QelLogCategory* category;
    const char* name;
    const char* description;
};

const CategoryEntry kCategories[] = {
    {&g_qelMediaPayloadLog, "QelMediaPayload", "RTP Payload Formatting"},
    {&g_qelMediaConnectionLog, "QelMediaConnection", "Media Connection Management"},
    {&g_qelDelayDiffTrackerLog, "QelDelayDiffTracker", "Delay Difference Calculation"},
    {&g_qelAbaLog, "QelAba", "Automatic Bandwidth Adjustment Framework"},
    {&g_qelAbaAlgorithmLog, "QelAbaAlgorithm", "Automatic Bandwidth Adjustment Algorithm"},
    {&g_qelTfrcLossLog, "QelTfrcLoss", "TCP-Friendly Rate Control Loss Event Rate Calculation"},
    {&g_qelRedRtpLog, "QelRedRtp", "RED Rtp logging"},
    {&g_qelEnergyRankerLog, "QelEnergyRanker", "Energy Ranker logging"},
    {&g_qelFecLog, "QelFec", "Forward Error Correction"},
};

} // namespace

bool QelMediaPayloadInitialize()
{
    return QelInitTableInitializeEx(g_mediaPayloadInitTable,
                                    sizeof(g_mediaPayloadInitTable) /
                                        sizeof(g_mediaPayloadInitTable[0]),
                                    &g_mediaPayloadInitCount);
}

void QelMediaPayloadUninitialize()
{
    QelInitTableUninitializeEx(g_mediaPayloadInitTable,
                               sizeof(g_mediaPayloadInitTable) / sizeof(g_mediaPayloadInitTable[0]),
                               &g_mediaPayloadInitCount);
}

bool QelMediaPayloadLogInit()
{
    bool all = true;
    for (const CategoryEntry& e : kCategories)
    {
        // Registered once; again only when the log module was restarted
        // meanwhile and no longer knows the stored index.
        const char* known = QelLogCategoryGetName(*e.category);
        // The NULL test has to precede strcmp. Comparing names catches a stored index that now
        // belongs to another category: if the index kept for "QelFec" yields a different name,
        // "QelFec" is registered anew.
        if (*e.category == QEL_LOG_CATEGORY_INVALID || known == NULL || strcmp(known, e.name) != 0)
            *e.category = QelLogRegisterCategory(e.name, e.description);
        // A failure does not end the loop, so the remaining categories are still registered, but
        // the result stays false.
        all = all && *e.category != QEL_LOG_CATEGORY_INVALID;
    }
    return all;
}

// The stored indices are kept on purpose: the next QelMediaPayloadLogInit checks them by name
// before registering again.
void QelMediaPayloadLogUninit() {}
