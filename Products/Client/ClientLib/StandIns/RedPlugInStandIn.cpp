// Stand-in for the redundant-audio (RED) plug-in: init-table entry 3, which tests can make fail.
#include "Samples/AudioPluginSamples/RedPlugin/QelRedPlugIn.h"

#include "AppStandInInternal.h"

bool QelRedPlugInInitialize()
{
    return AppStandInInitEntry(3);
}
void QelRedPlugInUninitialize()
{
    AppStandInUninitEntry(3);
}
