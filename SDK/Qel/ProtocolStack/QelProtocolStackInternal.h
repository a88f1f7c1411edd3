#pragma once
// Shared by the protocol stack's own files.
#include "SDK/Qel/Os/QelLog.h"

// "QelProtocolStack": packets, connections and remote entities.
QelLogCategory QelProtocolStackGetLogCategory_();
// "QelProtocolStackStats": the statistics blocks of the remote entities.
QelLogCategory QelProtocolStackGetStatsLogCategory_();
// "QelProtocolStackRtt": round-trip samples and retransmission timeouts.
QelLogCategory QelProtocolStackGetRttLogCategory_();
