#pragma once
// Module state shared by the plug-in's sources: its log category, the init
// table's functions and the process-wide statistics.
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_srtpPlugInLog;

bool SrtpPlugInLogInit();
bool SrtpStatsInit();
void SrtpStatsUninit();
bool SrtpPlugInsInit();
void SrtpPlugInsUninit();
bool LibSrtpInit();
void LibSrtpUninit();

enum SrtpStatsKind
{
    SRTP_STATS_RTP_ENCODED,
    SRTP_STATS_RTCP_ENCODED,
    SRTP_STATS_RTP_DECODED,
    SRTP_STATS_RTCP_DECODED,
};

// Counts one packet of that kind and its bytes, then writes the statistics
// line when one is due (after the statistics lock is released).
void SrtpStatsCount(SrtpStatsKind kind, uint64_t bytes);
