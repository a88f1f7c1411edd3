#pragma once
// Shared by the protocol stack's own files.
#include <cstddef>

#include "SDK/Qel/Os/QelLog.h"

// "QelProtocolStack": packets, connections and remote entities.
QelLogCategory QelProtocolStackGetLogCategory_();
// "QelProtocolStackStats": the statistics blocks of the remote entities.
QelLogCategory QelProtocolStackGetStatsLogCategory_();
// "QelProtocolStackRtt": round-trip samples and retransmission timeouts.
QelLogCategory QelProtocolStackGetRttLogCategory_();

struct QelTransactionStatistics;
// Formats a peer's statistics block (a line break first, every line ending
// with one); the text is cut to size - 1 bytes.
void QelTransactionStatisticsFormat(const QelTransactionStatistics* s, const char* uri,
                                    char* buffer, size_t size);
