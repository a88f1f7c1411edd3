#pragma once
// Shared by the Speex encoder and decoder plug-ins: the log categories
// (registered by QelSpeexPlugInInit; until then nothing is logged under
// them) and the mode of a clock rate.
#include <speex/speex.h>

#include <cstdint>

#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelSpeexPlugInLog;
extern QelLogCategory g_qelSpeexEncoderPlugInLog;
extern QelLogCategory g_qelSpeexDecoderPlugInLog;

// Ultra-wideband above 16000 Hz, wideband from 8001 Hz, narrowband from 1 Hz;
// NULL for 0.
inline const SpeexMode* QelSpeexPlugInModeForClockRate(uint32_t clockRate)
{
    if (clockRate > 16000)
        return &speex_uwb_mode;
    if (clockRate > 8000)
        return &speex_wb_mode;
    return clockRate > 0 ? &speex_nb_mode : nullptr;
}
