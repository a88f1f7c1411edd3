#pragma once
// The RTP module's log categories (QEL_LOG_CATEGORY_INVALID until
// QelRtpLogInit has run, which makes every log call a no-op).
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelRtpLog;
extern QelLogCategory g_qelRtcpLog;
extern QelLogCategory g_qelRtcpFeedbackLog;
extern QelLogCategory g_qelRtpNackLog;
