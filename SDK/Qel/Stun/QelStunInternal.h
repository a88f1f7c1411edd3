#pragma once
// Shared by the STUN module's own files.
#include "SDK/Qel/Os/QelLog.h"

// The "QelStun" category, registered by the module's initialisation.
QelLogCategory QelStunGetLogCategory();
bool QelStunLogInit();
