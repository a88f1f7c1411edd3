#pragma once
// The uplink reallocation: divides what the endpoint may send between its
// media types (audio first, then video and application data by the length of
// the data stream's queue), corrects each stream's encoder target by its own
// queueing delay and sets the shapers' rates, the encoders' targets and the
// RTCP bandwidth of every connection. It runs every 100 ms and after every
// change of the send bandwidth or of the enabled sources.
//
// The arithmetic is a pure function over what the session reports
// (QelBandwidthReallocationDivide), so that it can be checked on its own;
// QelBandwidthReallocationCalculate reads the session, divides and applies.
#include <cstdint>

#include "SDK/Qel/Client/QelClientMediaSession.h"

// What one run reads. Rates are bits per second, delays milliseconds.
struct QelBandwidthReallocationInputs
{
    uint32_t maxSendBandwidth;
    uint32_t availableSendBandwidth;
    uint32_t remoteReceiveBandwidth;
    bool hasConnection[QEL_CLIENT_MEDIA_TYPES];
    uint32_t connectionSlot[QEL_CLIENT_MEDIA_TYPES]; // types on one slot share an RTCP session
    uint64_t sources[QEL_CLIENT_MEDIA_TYPES];        // enabled sources
    uint32_t maxEncode[QEL_CLIENT_MEDIA_TYPES];      // 0 for a type without connection
    uint32_t minimumBitRate[QEL_CLIENT_MEDIA_TYPES]; // the encoders' ranges, summed
    uint32_t maximumBitRate[QEL_CLIENT_MEDIA_TYPES];
    uint32_t applicationQuality; // aggregate encoded quality of the data encoders
    uint32_t videoFrameRate;
    uint32_t videoDelay;       // queueing delay of the video shaper
    uint32_t applicationDelay; // queueing delay of the data shaper
    uint32_t applicationAge;   // age of the data shaper's oldest packet
    uint32_t receiveBitRate[QEL_CLIENT_MEDIA_TYPES];
};

// What one run decides.
struct QelBandwidthReallocationResult
{
    uint32_t budget; // what remained for video and data after audio
    uint32_t alloc[QEL_CLIENT_MEDIA_TYPES];
    uint32_t target[QEL_CLIENT_MEDIA_TYPES];
    uint32_t rtcp[QEL_CLIENT_MEDIA_TYPES];
    // The RTCP session bandwidth given to the type's connection when the
    // type was applied (types sharing a connection add up in order).
    uint32_t sessionBandwidth[QEL_CLIENT_MEDIA_TYPES];
    bool setsDelayThreshold; // the video shaper's threshold changes to videoDelayThreshold
    uint32_t videoDelayThreshold;
    uint32_t videoDelay; // as used: 0 when the video target was not delay-corrected
    uint32_t frameRate;
    uint32_t applicationAge;
};

// The interpolation tables: Percent of 1..100, 0 above 100.
uint32_t QelBandwidthReallocationPercent(uint32_t x);
// The share of a delay (ms): 5 below 20 ms, up to 100 from 1010 ms on.
uint32_t QelBandwidthReallocationDelayPercent(uint32_t delay);

// False when nothing is to change (no budget, or no video, audio or data
// source enabled). previousApplicationDelay is the session's
// reallocationState, read and written.
bool QelBandwidthReallocationDivide(const QelBandwidthReallocationInputs* inputs,
                                    uint64_t* previousApplicationDelay,
                                    QelBandwidthReallocationResult* result);

void QelBandwidthReallocationCalculate(QelClientMediaSession* mediaSession);
