#pragma once
// The payload module's log categories (QEL_LOG_CATEGORY_INVALID until the
// module is initialised, which makes every log call a no-op).
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelH264PayloadLog;
extern QelLogCategory g_qelH264SvcPacketTrackerLog;
