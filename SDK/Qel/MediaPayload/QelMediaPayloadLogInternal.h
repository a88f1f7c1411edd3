/*
 * Gives the module's sources access to the category variables defined in QelMediaPayloadInit.cpp,
 * which hold QEL_LOG_CATEGORY_INVALID until they are registered.
 */
#pragma once
// The media payload log categories, registered by QelMediaPayloadLogInit.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelMediaPayloadLog;
extern QelLogCategory g_qelMediaConnectionLog;
extern QelLogCategory g_qelDelayDiffTrackerLog;
extern QelLogCategory g_qelAbaLog;
extern QelLogCategory g_qelAbaAlgorithmLog;
extern QelLogCategory g_qelTfrcLossLog;
extern QelLogCategory g_qelRedRtpLog;
extern QelLogCategory g_qelEnergyRankerLog;
extern QelLogCategory g_qelFecLog;
