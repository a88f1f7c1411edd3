#pragma once
// Shared by the protocol stack's own files.
#include "SDK/Qel/Os/QelLog.h"

// "QelProtocolStack": packets, connections and remote entities.
QelLogCategory QelProtocolStackGetLogCategory_();
