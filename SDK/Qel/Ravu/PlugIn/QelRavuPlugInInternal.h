#pragma once
// Shared by the plug-in's own files only.
#include "QelRavu.h"
#include "SDK/Qel/Os/QelLog.h"

QelLogCategory QelRavuSignalingGetLogCategory_();
QelLogCategory QelRavuSessionDialogGetLogCategory_();

// The name of a command body kind in log lines ("sessionInitiate"): its
// selector text without the enumeration prefix.
const char* QelRavuCommandBodyName_(QelInt kind);
