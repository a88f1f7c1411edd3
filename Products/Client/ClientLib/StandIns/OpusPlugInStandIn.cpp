// Stand-in for the Opus audio plug-in: init-table entry 1, which tests can make fail.
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"

#include "AppStandInInternal.h"

bool QelOpusPlugInInitialize()
{
    return AppStandInInitEntry(1);
}
void QelOpusPlugInUninitialize()
{
    AppStandInUninitEntry(1);
}
