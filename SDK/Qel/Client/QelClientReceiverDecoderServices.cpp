// What the decoder's host services ask of its receiver: decoded frames out
// to the application, the frame and byte counters, intra and retransmission
// requests relayed to the media connection, and the timing of RTP
// timestamps (wall clock from the sender reports, running elapsed time).
#include <cinttypes>
#include <ctime>

#include "QelClientLogInternal.h"
#include "QelClientReceiver.h"
#include "QelClientReceiverInternal.h"
#include "QelDecoderPlugIn.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Os/QelCallerGuard.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

// QelTime values are in nanoseconds here: dividing by this gives whole seconds, and the remainder
// is what the log prints with nine digits.
constexpr int64_t kSecond = 1000000000;
// Stands in when a caller of QelClientReceiverGetElapsedTime passes a clock rate of 0; 90 kHz is
// the usual RTP clock for video.
constexpr uint32_t kDefaultClockRate = 90000;

// The local calendar text of a wall-clock time.
void CalendarText(QelTime time, char (&text)[33])
{
    // Tested before the division below, which would turn the infinite marker into a meaningless
    // date.
    if (time == QEL_TIME_INFINITE)
    {
        snprintf(text, sizeof text, "Unknown");
        return;
    }
    // The fraction of a second is dropped here; LogFrame prints it separately next to this text.
    const time_t seconds = static_cast<time_t>(time / kSecond);
    struct tm local;
    // localtime_r gives NULL for a year it cannot represent, and strftime returns 0 with the
    // buffer contents unspecified when the text does not fit, so both cases overwrite the buffer.
    // An ordinary date takes 19 characters plus the terminator.
    if (localtime_r(&seconds, &local) == NULL ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        snprintf(text, sizeof text, "Invalid time");
}

// Writes one debug line for a frame about to be delivered. Type 1 is read as audio and any other
// value as video, so the caller has to filter out other types first.
void LogFrame(QelClientReceiver* r, QelMediaFrame* frame, uint32_t type)
{
    char format[8] = {0};
    QelMediaFormatToCStr(QelMediaFrameGetFrameFormat(frame), format);
    const QelString* codec = NULL;
    QelTime elapsed = 0, presentation = QEL_TIME_INFINITE;
    int32_t width = 0, height = 0;
    if (type == 1)
    {
        const QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
        codec = QelAudioFrameGetCodecMimeType(audio);
        elapsed = QelAudioFrameGetElapsedTime(audio);
        presentation = QelAudioFrameGetTimeStamp(audio);
    }
    else
    {
        const QelVideoFrame* video = QelVideoFrameCastFromMediaFrame(frame);
        codec = QelVideoFrameGetCodecMimeType(video);
        elapsed = QelVideoFrameGetElapsedTime(video);
        presentation = QelVideoFrameGetTimeStamp(video);
        width = QelVideoFrameGetWidth(video);
        height = QelVideoFrameGetHeight(video);
    }
    char calendar[33];
    CalendarText(presentation, calendar);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const char* codecText = codec != NULL ? QelStringGetCStr(codec) : "";
    // Times are split into seconds and a nine-digit remainder, so 1500000000 prints as
    // 1.500000000.
    if (type == 1)
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Processing received audio frame for source %u: %s frame, from %s decoder, "
                      "elapsed time %lld.%09ld, presentation time %lld.%09ld (%s).  Current "
                      "monotonic time %lld.%09ld.",
                      r->source.id, format, codecText, static_cast<long long>(elapsed / kSecond),
                      static_cast<long>(elapsed % kSecond),
                      static_cast<long long>(presentation / kSecond),
                      static_cast<long>(presentation % kSecond), calendar,
                      static_cast<long long>(now / kSecond), static_cast<long>(now % kSecond));
    else
        QEL_LOG_DEBUG(g_qelClientReceiverLog,
                      "Processing received video frame for source %u: %d x %d %s frame, from %s "
                      "decoder, elapsed time %lld.%09ld, presentation time %lld.%09ld (%s).  "
                      "Current monotonic time %lld.%09ld.",
                      r->source.id, width, height, format, codecText,
                      static_cast<long long>(elapsed / kSecond),
                      static_cast<long>(elapsed % kSecond),
                      static_cast<long long>(presentation / kSecond),
                      static_cast<long>(presentation % kSecond), calendar,
                      static_cast<long long>(now / kSecond), static_cast<long>(now % kSecond));
}

} // namespace

// ---------------------------------------------------------------- delivery and counters

bool QelClientReceiverProcessMedia(QelClientReceiver* r, QelMediaFrame* frame)
{
    // Completes a decoded frame and hands it to the session: audio gets an energy level if it has
    // none, video updates the reported picture size, then the rates are counted. Type 1 is audio
    // and type 0 is video; a frame of another type skips both steps but is still counted and
    // delivered.
    const uint32_t type = QelMediaFrameGetSourceType(frame);
    bool interpolated = false;
    if (type == 1)
    {
        QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
        // A level already present in the frame is kept; the fallbacks below fill in a missing one.
        if (audio != NULL && !QelAudioFrameCheckEnergyPresent(audio))
        {
            // A level that came with the packets is preferred to measuring the samples, and it
            // brings its own speech flag.
            if (QelClientReceiverLoad_(r->energyFromExtension))
            {
                QelAudioFrameSetEnergy(audio,
                                       QelEnergyRankerCandidateGetEnergy(&r->energyCandidate));
                QelAudioFrameSetSpeechDetected(audio, QelClientReceiverLoad_(r->speechDetected));
            }
            else if (QelAudioFrameIsPcm(audio))
            {
                // Without a level from the packets, the volume is measured from the samples, which
                // needs PCM. Audio in another form stays without an energy level.
                const auto* pcm = static_cast<const QelPcmFrame*>(QelAudioFrameGetFrame(audio));
                QelAudioFrameSetEnergy(
                    audio, QelVolumeAdjustGetVolume(QelPcmFrameGetSamplesConst(pcm),
                                                    QelPcmFrameGetNumberOfSamples(pcm),
                                                    QelPcmFrameGetNumberOfChannels(pcm), true));
                // The measurement yields a volume but no speech decision, so the frame is marked
                // as speech whatever its level.
                QelAudioFrameSetSpeechDetected(audio, true);
            }
        }
    }
    else if (type == 0)
    {
        const QelVideoFrame* video = QelVideoFrameCastFromMediaFrame(frame);
        if (video != NULL)
        {
            // The lock covers the size fields and ends with this block, well before the session is
            // called.
            QelMutexLocker lock(&r->mutex);
            r->stats.frameWidth = static_cast<uint64_t>(QelVideoFrameGetWidth(video));
            r->stats.frameHeight = static_cast<uint64_t>(QelVideoFrameGetHeight(video));
            interpolated = QelVideoFrameGetInterpolated(video);
        }
    }
    // The listener test comes first to spare the formatting work when nobody reads debug output,
    // and the type test keeps LogFrame's video branch to real video.
    if ((type == 0 || type == 1) && QelLogHasListener_(QEL_LOG_LEVEL_DEBUG, g_qelClientReceiverLog))
        LogFrame(r, frame, type);
    // One clock reading serves all the trackers, so they place this frame at the same instant.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    // A frame delivered here counts as decoded as well as displayed. Reporting the same frame
    // through QelClientReceiverUpdateDecodedFrameRate too would count it twice.
    QelRateTrackerUpdateWithTime(&r->decodedFrameRate, 1, now);
    QelRateTrackerUpdateWithTime(&r->displayedFrameRate, 1, now);
    // Audio leaves the flag false, so it enters the non-interpolated rates as well.
    if (!interpolated)
    {
        QelRateTrackerUpdateWithTime(&r->decodedNonInterpolatedFrameRate, 1, now);
        QelRateTrackerUpdateWithTime(&r->displayedNonInterpolatedFrameRate, 1, now);
    }
    uint32_t payloadType;
    {
        // Copied under the lock because a decoder switch can change it. The frame is therefore
        // labelled with the payload type current at delivery, which may differ from the one it was
        // decoded from.
        QelMutexLocker lock(&r->mutex);
        payloadType = r->payloadType;
    }
    // Without a session the frame is counted and goes no further, and the result is still true.
    if (r->session != NULL)
        QelClientMediaSessionOnReceivedMedia_(r->session, r->source.id, r->userData, payloadType,
                                              frame);
    return true;
}

// Counts a decoded picture without touching the displayed rates, unlike
// QelClientReceiverProcessMedia.
void QelClientReceiverUpdateDecodedFrameRate(QelClientReceiver* r, bool interpolated)
{
    QelMutexLocker lock(&r->mutex);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    QelRateTrackerUpdateWithTime(&r->decodedFrameRate, 1, now);
    if (!interpolated)
        QelRateTrackerUpdateWithTime(&r->decodedNonInterpolatedFrameRate, 1, now);
}

void QelClientReceiverUpdateCodecSpecificByteStats(QelClientReceiver* r, uint32_t index,
                                                   uint64_t bytes)
{
    // The array has three entries; bytes for a higher index are dropped silently.
    if (index > 2)
        return;
    QelMutexLocker lock(&r->mutex);
    r->stats.codecSpecificBytesReceived[index] += bytes;
}

void QelClientReceiverPacketsLost(QelClientReceiver* r, uint32_t count)
{
    // A relaxed atomic add, so no lock is needed; other code touching this counter must use atomic
    // access too.
    QelClientReceiverAdd_(r->stats.packetsLost, uint64_t{count});
}

void QelClientReceiverPacketsConcealed(QelClientReceiver* r, uint32_t count)
{
    QelClientReceiverAdd_(r->stats.packetsConcealed, uint64_t{count});
}

void QelClientReceiverPicturesHeld(QelClientReceiver* r, QelPicturesHeldReason reason,
                                   uint64_t count)
{
    // QEL_PICTURES_HELD_REASONS is also the array's length, so this keeps the index in bounds. A
    // count of 0 returns early and spares the lock.
    if (reason < 0 || reason >= QEL_PICTURES_HELD_REASONS || count == 0)
        return;
    QelMutexLocker lock(&r->mutex);
    r->stats.picturesHeld[reason] += count;
}

QelThreadPool* QelClientReceiverGetCodecThreadPool(QelClientReceiver* r)
{
    return r->session != NULL
               ? static_cast<QelThreadPool*>(QelClientMediaSessionGetCodecThreadPool(r->session))
               : NULL;
}

const QelDecoderPlugIn* QelClientReceiverGetDecoderPlugIn(QelClientReceiver* r,
                                                          uint32_t payloadType, QelMedia* media,
                                                          void** userData)
{
    // The lookup is limited to the source's own media type.
    return r->session != NULL ? QelClientMediaSessionGetDecoderPlugIn(r->session, r->source.type,
                                                                      payloadType, media, userData)
                              : NULL;
}

bool QelClientReceiverGetName(QelClientReceiver* r, QelString* name)
{
    QelMutexLocker lock(&r->mutex);
    return QelStringAssign(name, &r->name) != NULL;
}

// ---------------------------------------------------------------- intra requests

void QelClientReceiverSendFir(QelClientReceiver* r)
{
    // Set under the lock when the request must go through the session's owner, and acted on after
    // the lock is released.
    bool ask = false;
    {
        QelMutexLocker lock(&r->mutex);
        QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
        // A request still pending on the connection absorbs this one: nothing is sent and firsSent
        // does not move, so a decoder may ask repeatedly.
        if (mc != NULL && QelMediaConnectionIsSendingFir(mc, r->source.id))
            return;
        QEL_LOG_INFO(g_qelClientReceiverLog, "Sending Intra request for source %u", r->source.id);
        // The connection sends the request itself if its profile is 2 and the session has no
        // requestIntra callback. An installed callback takes precedence even with profile 2, and a
        // missing connection also leads to the owner.
        if (mc != NULL && QelMediaConnectionGetProfile_(mc) == 2 &&
            (r->session == NULL || r->session->requestIntra == NULL))
            QelMediaConnectionSendFir(mc, r->source.id);
        else
            ask = true;
        ++r->stats.firsSent;
    }
    // The owner is asked with no receiver lock held.
    QelClientMediaSession* session = r->session;
    // The callback runs only if the guard admits it, and each successful enter must be matched by
    // the leave below.
    if (ask && session != NULL && session->requestIntra != NULL &&
        QelCallerGuardEnterCallback(&session->callerGuard))
    {
        session->requestIntra(session, r->source.id);
        QelCallerGuardLeaveCallback(&session->callerGuard);
    }
}

// Withdraws a request pending on the connection. It does not lower firsSent, nor does it tell the
// owner about a request passed through requestIntra.
void QelClientReceiverClearFir(QelClientReceiver* r)
{
    QelMutexLocker lock(&r->mutex);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    if (mc != NULL && QelMediaConnectionIsSendingFir(mc, r->source.id))
    {
        QEL_LOG_INFO(g_qelClientReceiverLog, "Clearing Intra request for source %u", r->source.id);
        QelMediaConnectionClearFir(mc, r->source.id);
    }
}

// ---------------------------------------------------------------- retransmission requests

bool QelClientReceiverSendNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    QelMutexLocker lock(&r->mutex);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // Read before the send, since afterwards a new request could not be told from a repeated one.
    // The lock held across both keeps other requests made under it from slipping in between.
    const bool pending =
        mc != NULL && QelMediaConnectionIsSendingNack(mc, r->source.id, sequenceNumber);
    // A missing connection and a refused request end alike: false, with the counters unchanged.
    if (mc == NULL || !QelMediaConnectionSendNack(mc, r->source.id, sequenceNumber))
    {
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Failure sending NACK request for packet %u of source %u", sequenceNumber,
                     r->source.id);
        return false;
    }
    // Counts every accepted request, while distinctNacksRequested leaves out repeats. Three
    // requests for packet 100 while it stays pending add 3 here and 1 there; once cleared, a new
    // request for it counts as distinct again.
    ++r->stats.nacksSent;
    if (pending)
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Sending repeated NACK request for packet %u of source %u", sequenceNumber,
                     r->source.id);
    else
    {
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Requested new NACK request for packet %u of source %u", sequenceNumber,
                     r->source.id);
        ++r->stats.distinctNacksRequested;
    }
    return true;
}

bool QelClientReceiverClearNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    QelMutexLocker lock(&r->mutex);
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // Read before the clear, which would erase the answer; it selects the log text and does not
    // affect the result.
    const bool pending =
        mc != NULL && QelMediaConnectionIsSendingNack(mc, r->source.id, sequenceNumber);
    if (mc == NULL || !QelMediaConnectionClearNack(mc, r->source.id, sequenceNumber))
    {
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "Failure clearing NACK request for packet %u of source %u", sequenceNumber,
                     r->source.id);
        return false;
    }
    if (pending)
        QEL_LOG_INFO(g_qelClientReceiverLog, "Cleared NACK request for packet %u of source %u",
                     sequenceNumber, r->source.id);
    else
        QEL_LOG_INFO(g_qelClientReceiverLog,
                     "No request pending when clearing NACK request for packet %u of source %u "
                     "(already received?)",
                     sequenceNumber, r->source.id);
    // True means the connection accepted the clear, even if no request was pending.
    return true;
}

bool QelClientReceiverIsSendingNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    QelMediaConnection* mc = QelClientReceiverGetConnection_(r);
    // No connection reads as nothing pending.
    return mc != NULL && QelMediaConnectionIsSendingNack(mc, r->source.id, sequenceNumber);
}

// ---------------------------------------------------------------- timing

int64_t QelClientReceiverGetNtpTimestamp(QelClientReceiver* r, uint32_t rtpTimestamp)
{
    const QelTime reportTime = QelClientReceiverLoad_(r->senderReportTime);
    if (reportTime == QEL_TIME_INFINITE)
        return QEL_TIME_INFINITE;
    const uint32_t clockRate = QelClientReceiverGetSampleRate(r);
    // Guards the division below.
    if (clockRate == 0)
        return QEL_TIME_INFINITE;
    // The unsigned difference wraps modulo 2^32 and the cast makes it signed, so the distance
    // survives a timestamp wrap: report 4294967000 and timestamp 704 give 1000 ticks. A timestamp
    // older than the report gives a negative distance and an earlier time.
    const int32_t ticks =
        static_cast<int32_t>(rtpTimestamp - QelClientReceiverLoad_(r->senderReportRtpTimestamp));
    // Multiplying first keeps the fraction, and 2^31 ticks times 10^9 still fits in 64 bits. At
    // 90000 Hz, 45000 ticks land 500000000 ns after the report.
    return reportTime + static_cast<int64_t>(ticks) * kSecond / static_cast<int64_t>(clockRate);
}

// Keeps a running sum: each call adds the distance from the previous call's timestamp, so a query
// changes the state and the order of calls matters. The first call returns 0 and sets the starting
// point.
int64_t QelClientReceiverGetElapsedTime(QelClientReceiver* r, uint32_t rtpTimestamp,
                                        uint32_t clockRate)
{
    if (clockRate == 0)
    {
        QEL_LOG_WARNING(g_qelClientReceiverLog,
                        "Clock rate is 0 in calculation of elapsed time for RTP timestamp %lu for "
                        "source %u",
                        static_cast<unsigned long>(rtpTimestamp), r->source.id);
        clockRate = kDefaultClockRate;
    }
    QelTime elapsed = QelClientReceiverLoad_(r->elapsedTime);
    if (elapsed == QEL_TIME_INFINITE)
        elapsed = 0;
    else
    {
        // Signed distance as in QelClientReceiverGetNtpTimestamp, so an ordinary wrap already
        // appears as a small step forward, and what the test below catches is a jump too large for
        // the signed range.
        const int64_t d =
            static_cast<int32_t>(rtpTimestamp - QelClientReceiverLoad_(r->lastElapsedRtpTimestamp));
        // At 90000 Hz, 3000 ticks add 33333333 ns. A step back of up to two seconds is subtracted,
        // so the result can decrease for frames out of order. A step of -270000 ticks subtracts 3
        // s here, then gains 2^32 ticks, about 47721.859 s, below.
        elapsed += d * kSecond / static_cast<int64_t>(clockRate);
        // A step back of more than two seconds is the 32-bit timestamp
        // wrapping forward.
        if (d < -2 * static_cast<int64_t>(clockRate))
            elapsed += static_cast<int64_t>((uint64_t{1} << 32) * uint64_t{kSecond} / clockRate);
    }
    // The new base is this timestamp, not the highest one seen. After a small step back the next
    // difference is larger by the same amount, so timestamps 10000, 7000 and 13000 still sum to
    // 3000 ticks.
    QelClientReceiverStore_(r->lastElapsedRtpTimestamp, rtpTimestamp);
    QelClientReceiverStore_(r->elapsedTime, elapsed);
    return elapsed;
}
