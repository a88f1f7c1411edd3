#pragma once
// Test hooks of the SRTP plug-in.
#include <cstdint>

// The eight process-wide counters in their order: RTP packets and bytes
// encoded, RTCP packets and bytes encoded, then the same decoded.
void SrtpStatsGetCountersForTesting(uint64_t counters[8]);
// Zero counters, copy and last-log time as at initialisation.
void SrtpStatsResetForTesting();
// Live cipher and authentication objects of the own adapters.
int SrtpAesIcmGetReferenceCountForTesting();
int SrtpHmacSha1GetReferenceCountForTesting();
