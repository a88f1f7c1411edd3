// Stand-in for the SRTP crypto plug-in: init-table entry 8, which tests can make fail.
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"

#include "AppStandInInternal.h"

bool SrtpPlugInInitialize()
{
    return AppStandInInitEntry(8);
}
void SrtpPlugInUninitialize()
{
    AppStandInUninitEntry(8);
}
