// Stand-in for the Speex audio plug-in: init-table entry 2, which tests can make fail.
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"

#include "AppStandInInternal.h"

bool QelSpeexPlugInInitialize()
{
    return AppStandInInitEntry(2);
}
void QelSpeexPlugInUninitialize()
{
    AppStandInUninitEntry(2);
}
