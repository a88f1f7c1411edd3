#pragma once
// What the transport library's own files share.
#include "SDK/Qel/Os/QelLog.h"

// The log categories "QelTransport", "QelSocketEngine" and
// "QelTransportManager" (invalid until the library initialised them, which
// silences logging).
QelLogCategory QelTransportGetLogCategory();
QelLogCategory QelTransportGetSocketEngineLogCategory();
QelLogCategory QelTransportGetManagerLogCategory();
