#pragma once
// The RED plug-in log categories, registered by QelRedPlugInInit; until then
// nothing is logged under them.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelRedPlugInLog;
extern QelLogCategory g_qelRedEncoderPlugInLog;
extern QelLogCategory g_qelRedDecoderPlugInLog;
