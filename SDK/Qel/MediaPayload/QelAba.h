#pragma once
// Automatic bandwidth adjustment (ABA) of one media session, in both
// directions at once. As a receiver it watches every packet carrying the own
// TFRC element, feeds the delay and loss trackers and, at most once per
// round-trip time (and at once after a new loss event), asks its owner to
// send feedback recommending a rate. As a sender it turns the remote
// receiver's feedback into its send bandwidth, and it hands out the session
// sequence numbers and the round-trip time that every sent packet carries.
//
// Threads: a recursive mutex serialises every operation; the feedback
// callback runs after the mutex is released, so the owner may take its own
// locks there.
#include <cstdint>

#include "QelAbaAlgorithm.h"
#include "QelDelayDiffTracker.h"
#include "QelLossEventTracker.h"
#include "QelOwnExtensionHeaders.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Rtp/QelRtcpPsfb.h"
#include "SDK/Qel/Rtp/QelRtcpRtpfb.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelString.h"

// Feedback types: how the owner sends the feedback.
enum
{
    QEL_ABA_FEEDBACK_OLD = 0,   // transport-layer feedback, format 30
    QEL_ABA_FEEDBACK_ABAFB = 1, // payload-specific AFB ABAFB
    QEL_ABA_FEEDBACK_ALBR = 2,  // available link bit rate
};

#define QEL_ABA_RATE_UNKNOWN 0xFFFFFFFFu

// context, send timestamp (us) of the triggering packet, delay (always 0:
// the RTCP session computes the holding time), measured receive rate, loss
// event rate, recommended rate, average delay difference (us), average
// arrival difference (us), feedback type.
typedef void (*QelAbaFeedbackCallback)(void* context, uint32_t timestamp, uint32_t delay,
                                       uint32_t receiveRate, uint32_t lossEventRate,
                                       uint32_t abaDataRate, int32_t averageDelayDifference,
                                       uint32_t averageArrivalDifference, int32_t feedbackType);

struct QelAba
{
    QelAllocator* allocator;
    QelMutex mutex;
    uint32_t sendBandwidth;
    uint32_t receiveBandwidth;
    bool enabledOnSend;
    bool enabledOnReceive;
    QelTime lastFeedbackTime;
    uint32_t sendLossEventRate;
    int32_t averageDelayDifference; // us, reported by the remote receiver
    QelDelayDiffTracker delayDiffTracker;
    QelAbaAlgorithm receiveAlgorithm;
    QelAbaAlgorithm sendAlgorithm;
    uint32_t rtt; // us, at most 0xFFFFFF
    uint32_t sessionSequence;
    bool feedbackSent;
    QelLossEventTracker lossEventTracker;
    int32_t lastTransit; // us
    uint32_t jitter;     // 1/16 us
    QelTime firstPacketTime;
    bool startupPeriod;
    int32_t feedbackType;
    bool useReceiverProvidedBandwidth;
    QelString name;
    QelAbaFeedbackCallback feedbackCallback;
    void* callbackContext;
};

QelAba* QelAbaConstruct(QelAba* aba, QelAbaFeedbackCallback feedbackCallback, const char* name,
                        void* callbackContext, QelAllocator* allocator);
void QelAbaDestruct(QelAba* aba);
bool QelAbaReset(QelAba* aba);

// One received packet with the own TFRC element. sessionSequence may be
// NULL, receiveInfo too. receiveDataRate: the session's total receive rate.
void QelAbaRtpPacketReceived(QelAba* aba, const QelTfrcExtensionHeader* tfrc,
                             const uint32_t* sessionSequence, QelTime receiveTime,
                             uint32_t receiveDataRate, const QelTransportPacketInfo* receiveInfo);
bool QelAbaFeedbackReceived(QelAba* aba, const QelRtcpPsfbAfbAbafb* feedback);
bool QelAbaOldFeedbackReceived(QelAba* aba, const QelRtcpRtpfbAbafb* feedback);

// -1 while that direction is disabled.
uint32_t QelAbaGetSendBandwidth(QelAba* aba);
uint32_t QelAbaGetReceiveBandwidth(QelAba* aba);
void QelAbaSetSendBandwidth(QelAba* aba, uint32_t rate);

uint32_t QelAbaGetRtt(QelAba* aba);
uint32_t QelAbaGetSendLossEventRate(QelAba* aba);
uint32_t QelAbaGetReceiveLossEventRate(QelAba* aba);
int32_t QelAbaGetAverageDelayDifference(QelAba* aba);
int32_t QelAbaSendAlgoGetAverageDelayDifference(QelAba* aba);
int64_t QelAbaSendAlgoGetAvgLongTermBandwidth(QelAba* aba);
uint32_t QelAbaSendAlgoGetHardCap(QelAba* aba);
uint32_t QelAbaSendAlgoGetSoftCap(QelAba* aba);
uint32_t QelAbaGetReceiveJitter(QelAba* aba); // us
uint64_t QelAbaGetPacketsReceived(QelAba* aba);
uint64_t QelAbaGetPacketsExpected(QelAba* aba);

bool QelAbaIsEnabledOnSend(QelAba* aba);
bool QelAbaIsEnabledOnReceive(QelAba* aba);
bool QelAbaEnableOnSend(QelAba* aba);
bool QelAbaEnableOnReceive(QelAba* aba);
bool QelAbaDisableOnSend(QelAba* aba);
bool QelAbaDisableOnReceive(QelAba* aba);
bool QelAbaSetFeedbackType(QelAba* aba, int32_t type);
bool QelAbaUseReceiverProvidedBandwidth(QelAba* aba);
// The next 24-bit session sequence number (wraps from 0xFFFFFF to 0).
uint32_t QelAbaIncrementAndGetSessionSequence(QelAba* aba);
