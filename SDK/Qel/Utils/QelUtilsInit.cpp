#include "QelUtilsInit.h"

#include "SDK/Qel/Os/QelInit.h"
#include "QelMotionProfile.h"
#include "QelStdLib.h"

namespace
{

// The build tag the SDK version is read from.
const char kSdkBuildTag[] = "$Name: BUILD_SDK_2_1_5_360_03 $";

QelVersion g_sdkVersion = {0};

const QelInitTableEntry g_utilsInitTable[] = {
    {QelUtilsInitialize_, QelUtilsUninitialize_},
    {QelMotionProfileInitialize_, QelMotionProfileUninitialize_},
};

int g_utilsInitCount = 0;

} // namespace

bool QelUtilsInitialize()
{
    return QelInitTableInitializeEx(g_utilsInitTable,
                                    sizeof(g_utilsInitTable) / sizeof(g_utilsInitTable[0]),
                                    &g_utilsInitCount);
}

void QelUtilsUninitialize()
{
    QelInitTableUninitializeEx(g_utilsInitTable,
                               sizeof(g_utilsInitTable) / sizeof(g_utilsInitTable[0]),
                               &g_utilsInitCount);
}

QelVersion QelUtilsGetVersion()
{
    return g_sdkVersion;
}

bool QelUtilsInitialize_()
{
    // Parsing cuts the text in place, so it works on a copy of the tag.
    char tag[64];
    QelStrLCpy(tag, kSdkBuildTag, sizeof(tag));
    QelVersionConstructFromTag(&g_sdkVersion, tag);
    return true;
}

void QelUtilsUninitialize_()
{
    QelVersionDestruct(&g_sdkVersion);
}
