/*
 * Fills a transaction configuration with one of two sets of defaults: one without retransmission
 * or history, and one that builds on it and adds both for datagram transports.
 */
#include "QelTransactionConfig.h"

namespace
{
constexpr QelTime kMs = 1000000;
constexpr QelTime kS = 1000 * kMs;
} // namespace

QelTransactionConfig* QelTransactionConfigConstructReliable(QelTransactionConfig* config)
{
    *config = QelTransactionConfig{};
    config->requestTimeout = 30 * kS;
    config->slowResponseWarningTime = 5 * kS;
    // One second below requestTimeout, so with these defaults the application's limit is the
    // shorter of the two.
    config->appResponseTimeout = 29 * kS;
    config->compactEncoding = true;
    config->sendDelay = 20 * kMs;
    config->maxPacketSize = 4294967295u;
    config->maxTransPerPacket = 16;
    return config;
}

QelTransactionConfig* QelTransactionConfigConstructUnreliable(QelTransactionConfig* config)
{
    // Must come first: it overwrites the whole structure, including maxPacketSize, which is set
    // again below.
    QelTransactionConfigConstructReliable(config);
    config->retransWindow = 20 * kS;
    config->retransTimeoutInit = 2 * kS;
    config->retransTimeoutMin = 20 * kMs;
    config->retransTimeoutMax = 5 * kS;
    config->maxRetransmissions = 3;
    config->historyTime = 30 * kS;
    config->maxPacketSize = 65536;
    return config;
}

QelTransactionConfig* QelTransactionConfigConstructCopy(QelTransactionConfig* config,
                                                        const QelTransactionConfig* other)
{
    *config = *other;
    return config;
}

void QelTransactionConfigDestruct(QelTransactionConfig*) {}
