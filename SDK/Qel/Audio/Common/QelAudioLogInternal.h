#pragma once
// The audio log categories, registered by QelAudioCommonInit; until then they
// hold QEL_LOG_CATEGORY_INVALID and nothing is logged under them.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelAudioLog;
extern QelLogCategory g_qelAudioBufferLog;
extern QelLogCategory g_qelAudioAecLog;
extern QelLogCategory g_qelAudioOldAgcLog;
extern QelLogCategory g_qelAudioAutoGainLog;
extern QelLogCategory g_qelAudioRecordingLog;
extern QelLogCategory g_qelAudioUtilsLog;
extern QelLogCategory g_qelAudioBgnTrackerLog;
extern QelLogCategory g_qelAudioRfftLog;
