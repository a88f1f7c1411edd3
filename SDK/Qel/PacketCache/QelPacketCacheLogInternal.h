#pragma once
// The "QelPacketCache" log category (QEL_LOG_CATEGORY_INVALID until the
// module is initialised, which makes every log call a no-op).
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelPacketCacheLog;
