#pragma once
// The thirteen parameters that turn the one transaction machine into the
// behaviour for reliable transports and tunnels (no retransmission, no
// acknowledgement, no history) or for datagram transports. The stack copies
// a configuration per transport or tunnel registration. Times are monotonic
// nanoseconds.
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"

struct QelTransactionConfig
{
    QelTime retransWindow;           // resends are scheduled only this long after the first send
    QelTime requestTimeout;          // an unanswered request ends this long after its creation
    QelTime slowResponseWarningTime; // slower responses are logged as a WARNING
    QelTime retransTimeoutInit;      // round-trip estimate before any measurement
    QelTime retransTimeoutMin;       // bounds of one retransmission timeout
    QelTime retransTimeoutMax;
    uint32_t maxRetransmissions; // resends after the first send; not 0: responses are acked
    QelTime appResponseTimeout;  // how long the application may take to answer a request
    QelTime historyTime;         // how long after its arrival a request's response is kept
    bool compactEncoding;        // short tags for the items
    QelTime sendDelay;           // how long a packet waits for further items
    uint64_t maxPacketSize;      // largest packet text in bytes
    uint64_t maxTransPerPacket;  // most transactions in one packet
};

QelTransactionConfig* QelTransactionConfigConstructReliable(QelTransactionConfig* config);
QelTransactionConfig* QelTransactionConfigConstructUnreliable(QelTransactionConfig* config);
QelTransactionConfig* QelTransactionConfigConstructCopy(QelTransactionConfig* config,
                                                        const QelTransactionConfig* other);
void QelTransactionConfigDestruct(QelTransactionConfig* config);

#define QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(Name, field, Type)                                   \
    inline void QelTransactionConfigSet##Name(QelTransactionConfig* config, Type value)            \
    {                                                                                              \
        config->field = value;                                                                     \
    }                                                                                              \
    inline Type QelTransactionConfigGet##Name(const QelTransactionConfig* config)                  \
    {                                                                                              \
        return config->field;                                                                      \
    }

QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(RetransWindow, retransWindow, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(RequestTimeout, requestTimeout, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(SlowResponseWarningTime, slowResponseWarningTime, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(RetransTimeoutInit, retransTimeoutInit, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(RetransTimeoutMin, retransTimeoutMin, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(RetransTimeoutMax, retransTimeoutMax, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(MaxRetransmissions, maxRetransmissions, uint32_t)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(AppResponseTimeout, appResponseTimeout, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(HistoryTime, historyTime, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(CompactEncoding, compactEncoding, bool)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(SendDelay, sendDelay, QelTime)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(MaxPacketSize, maxPacketSize, uint64_t)
QEL_TRANSACTION_CONFIG_FIELD_DECLARE_(MaxTransPerPacket, maxTransPerPacket, uint64_t)
