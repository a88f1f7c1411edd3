// The plug-in module's log categories. Kept apart from the init table so
// that the application framework can register them without linking the
// codec modules the table starts.
#include <cstring>

#include "QelH264ClientPlugIn.h"
#include "QelSvcDecoderInternal.h"
#include "QelSvcEncoderInternal.h"

QelLogCategory g_qelH264SvcDecoderPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelH264SvcDecoderPlugInNackLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelH264SvcPaceLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelH264SvcEncoderPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelH264SvcEncoderPlugInFrameDropLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
QelLogCategory g_matcherStatsLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_matcherDropLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_bitRateLog = QEL_LOG_CATEGORY_INVALID;

struct CategoryRow
{
    QelLogCategory* handle;
    const char* name;
    const char* description;
};

const CategoryRow kCategories[] = {
    {&g_qelH264SvcPaceLog, "QelH264SvcPace", "PACE for H264 SVC encoder"},
    {&g_qelH264SvcEncoderPlugInLog, "QelH264SvcEncoderPlugIn",
     "Plug-in for encoding H.264 SVC Video"},
    {&g_matcherStatsLog, "QelH264SvcMatcherStats", "Overall statistics for H.264 Matcher"},
    {&g_matcherDropLog, "QelH264SvcMatcherDrop", "Statistics on packets dropped by H.264 Matcher"},
    {&g_bitRateLog, "QelH264SvcBitRate", "Average encoded bit rate"},
    {&g_qelH264SvcDecoderPlugInLog, "QelH264SvcDecoderPlugIn",
     "Plug-in for decoding H.264 SVC Video"},
    {&g_qelH264SvcDecoderPlugInNackLog, "QelH264SvcDecoderPlugInNack",
     "NACK messages send by the plug-in for decoding H.264 SVC Video"},
    {&g_qelH264SvcEncoderPlugInFrameDropLog, "QelH264SvcEncoderPlugInFrameDrop",
     "Monitoring frame dropped in the H.264 SVC Video"},
};
} // namespace

bool QelH264ClientPlugInInit()
{
    // A handle also counts as unset once the log module has been shut down
    // and no longer knows it by that name.
    for (const CategoryRow& row : kCategories)
    {
        const char* known = QelLogCategoryGetName(*row.handle);
        if (*row.handle == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
            strcmp(known, row.name) != 0)
            *row.handle = QelLogRegisterCategory(row.name, row.description);
    }
    return true;
}
