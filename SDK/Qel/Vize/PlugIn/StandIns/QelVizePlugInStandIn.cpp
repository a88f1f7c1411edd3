// Stand-in for the conference membership plug-in's initialisation: counts
// the nested calls and starts the protocol module beneath it, as the real
// table does, so that an init table that lists it balances.
#include "SDK/Qel/Vize/PlugIn/QelVizePlugInInit.h"
#include "SDK/Qel/Vize/QelVizeInit.h"

bool QelVizePlugInInitialize()
{
    return QelVizeInitialize();
}

void QelVizePlugInUninitialize()
{
    QelVizeUninitialize();
}
