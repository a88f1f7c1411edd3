#pragma once
// The client media log categories, registered by QelClientLogInit.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelClientLog;
extern QelLogCategory g_qelClientSenderLog;
extern QelLogCategory g_qelClientReceiverLog;
extern QelLogCategory g_qelClientBwLog;
extern QelLogCategory g_qelClientBitRateLog;
extern QelLogCategory g_qelClientBitRateDebugLog;

bool QelClientLogInit();
