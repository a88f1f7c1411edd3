/*
 * Brings the audio module up and down through a table of paired functions and a counter, and fills
 * the global log category handles. Registration is itself an entry of that table and walks a
 * second table, which ties each handle to its name and description. The handles start invalid and
 * keep their values across an uninitialise, so each run of the registration checks them again.
 */
#include "QelAudioCommonInit.h"

#include <cstring>

#include "QelAudioLogInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelAudioLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioBufferLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioAecLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioOldAgcLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioAutoGainLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioRecordingLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioUtilsLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioBgnTrackerLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelAudioRfftLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

// Registration is listed after the two layers it builds on. It has no counterpart to undo it,
// which is why a handle may be stale when the module is initialised again.
const QelInitTableEntry g_audioCommonInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelAudioCommonInit, NULL},
};

// Shared by initialise and uninitialise, which must pass the same table and counter.
int g_audioCommonInitCount = 0;

struct CategoryEntry
{
    // Points at the global itself, so registering through the table updates the handle that
    // logging code uses.
    QelLogCategory* category;
    const char* name;
    const char* description;
};

const CategoryEntry kCategories[] = {
    {&g_qelAudioLog, "QelAudio", "Common Audio logging"},
    {&g_qelAudioBufferLog, "QelAudioBuffer", "Audio Buffer logging"},
    {&g_qelAudioAecLog, "QelAudioAec", "Acoustic Echo Cancellation Audio logging"},
    {&g_qelAudioOldAgcLog, "QelAudioOldAgc", "Audio auto gain control logging"},
    {&g_qelAudioAutoGainLog, "QelAudioAutoGain", "System audio auto gain control logging"},
    {&g_qelAudioRecordingLog, "QelAudioRecording", "Audio Recording logging"},
    {&g_qelAudioUtilsLog, "QelAudioUtils", "Audio utility functions logging."},
    {&g_qelAudioBgnTrackerLog, "QelAudioBgnTracker", "Audio background noise tracker logging."},
    {&g_qelAudioRfftLog, "QelAudioRfft", "Real fast fourier transform module logging."},
};

} // namespace

bool QelAudioCommonInitialize()
{
    return QelInitTableInitializeEx(
        g_audioCommonInitTable, sizeof(g_audioCommonInitTable) / sizeof(g_audioCommonInitTable[0]),
        &g_audioCommonInitCount);
}

void QelAudioCommonUninitialize()
{
    QelInitTableUninitializeEx(g_audioCommonInitTable,
                               sizeof(g_audioCommonInitTable) / sizeof(g_audioCommonInitTable[0]),
                               &g_audioCommonInitCount);
}

bool QelAudioCommonInit()
{
    for (const CategoryEntry& e : kCategories)
    {
        // Registered once; again only when the log module was restarted
        // meanwhile and no longer knows the stored index.
        const char* known = QelLogCategoryGetName(*e.category);
        // The NULL test has to precede strcmp. Comparing names also catches an index that the
        // restarted log module has since given to a different category.
        if (*e.category == QEL_LOG_CATEGORY_INVALID || known == NULL || strcmp(known, e.name) != 0)
            *e.category = QelLogRegisterCategory(e.name, e.description);
    }
    // Succeeds whatever the registrations returned, so logging does not hold up the rest of the
    // initialisation.
    return true;
}
