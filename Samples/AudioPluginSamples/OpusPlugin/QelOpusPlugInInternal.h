#pragma once
// The Opus plug-in log categories, registered by QelOpusPlugInInit; until
// then nothing is logged under them.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelOpusPlugInLog;
extern QelLogCategory g_qelOpusEncoderPlugInLog;
extern QelLogCategory g_qelOpusDecoderPlugInLog;
