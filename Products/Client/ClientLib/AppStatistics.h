#pragma once
// Conference statistics: the once-a-second statistics thread (CPU load and
// its alarm, the bandwidth alarm, the received video load, the media
// round-trip time, the per-participant receive rates, the statistics log)
// and the helpers that answer the page's statistics requests.
#include <cstddef>
#include <cstdint>
#include <functional>

struct AppLogic;
struct QelApp_;
struct QelClientReceiveStats;
struct QelRemoteParticipant;
struct ZeltoClientParticipantStatistics_;
struct ZeltoClientPrivateRequestGetBandwidthInfo_;
struct ZeltoClientPrivateRequestGetDevices_;
struct ZeltoClientPrivateRequestGetRateShaperInfo_;
struct ZeltoClientPrivateRequestGetVideoFrameRateInfo_;
struct ZeltoClientRect_;
struct ZeltoClientRequestParticipantDetails_;

// The figures kept per remote participant (by URI).
struct StatisticsEntry
{
    uint32_t videoBytes;
    uint32_t audioBytes;
    uint32_t videoKbps;
    uint32_t audioKbps;
};

#define CPU_UTIL_THRESHOLD 90
#define APP_STATISTICS_CPU_HISTORY 30
#define APP_STATISTICS_CPU_SHORT 5

// The CPU history behind the alarm: 30 samples with the running sums of all
// of them and of the last five.
struct AppCpuRollingAverage
{
    uint32_t history[APP_STATISTICS_CPU_HISTORY];
    uint32_t index;
    uint32_t sum;
    uint32_t shortSum;
};

// Adds a sample and returns the average to compare with the threshold:
// the 5-sample average while the alarm is raised (a low one zeroes the
// whole history), else the 30-sample average.
uint32_t GetCpuRollingAverage(AppCpuRollingAverage* average, uint32_t sample, bool alarmRaised);

// One second's measurements with the figures given (CPU percent, media RTT
// in ms); nothing outside a conference. The thread calls it after reading
// the processor times and the sources' statistics.
void StatisticsMeasure(AppLogic* logic, uint32_t cpuUsage, uint32_t rttMs);
// A participant's byte counters of this second: the first sight is stored,
// later ones turn into kbit/s over the second.
bool StatisticsUpdateParticipant(AppLogic* logic, const char* uri, uint32_t videoBytes,
                                 uint32_t audioBytes);
// A copy of the participant's entry; false when none is kept.
bool StatisticsGetParticipant(AppLogic* logic, const char* uri, StatisticsEntry* entry);
// Forgets every entry (statistics stopped).
void StatisticsClear(AppLogic* logic);
// Frees what the statistics hold (the logic goes away).
void AppStatisticsDestroy(AppLogic* logic);

// The request helpers.
void GetVideoFrameRateInfo(QelApp_* media, ZeltoClientPrivateRequestGetVideoFrameRateInfo_* record);
uint32_t GetNumIFrames(QelApp_* media);
uint32_t GetMediaRTT(QelApp_* media);
// Calls visit with the type and the receive statistics of each of the
// participant's sources that has them.
void StatisticsEachSource(const QelRemoteParticipant* participant,
                          const std::function<void(uint32_t, const QelClientReceiveStats&)>& visit);
// FIRs and NACKs received on the local video sources (the last one's).
uint32_t GetNumFirs(QelApp_* media);
uint32_t GetNumNacks(QelApp_* media);
// The session's available and actual rates of video, audio, application
// and all media, kbit/s.
void GetBandwidthInfo(QelApp_* media, ZeltoClientPrivateRequestGetBandwidthInfo_* record);
// The shaper queues of video and application, normal and low priority: the
// largest age of their oldest packet over the last second, the packets
// queued and dropped.
void GetRateShaperInfo(QelApp_* media, ZeltoClientPrivateRequestGetRateShaperInfo_* record);
// A new reference to the remote participant at the index when JOINED with
// a local participant; the caller destructs it.
bool GetParticipantAt(AppLogic* logic, uint32_t index, QelRemoteParticipant* out);
// The participant's URI text, bounded by the buffer; false when none.
bool GetParticipantUriAt(AppLogic* logic, uint32_t index, char* buffer, uint32_t length);
// (0, 0, width, height) of the participant's last video source with a picture.
void GetParticipantVideoResolutionAt(AppLogic* logic, uint32_t index, ZeltoClientRect_* rect);
// Bytes received from the participant's last source of the type.
uint64_t GetParticipantSourceBytesRecvAt(AppLogic* logic, uint32_t sourceType, uint32_t index);
// The sum over the participant's video sources of one receive figure (by
// its offset in the statistics record); 0 when there is no participant.
uint64_t GetParticipantVideoFigureAt(AppLogic* logic, uint32_t index, size_t figureOffset);
// URI, name, the video sources' receive figures and frame, and, while the
// statistics run, the two rates of the statistics map.
void FillRemoteParticipantStatistics(AppLogic* logic, const QelRemoteParticipant* participant,
                                     ZeltoClientParticipantStatistics_* record);
// URI and name of the participant at the index (JOINED only), with the
// far-end camera details when asked; false when there is none.
bool GetParticipantDetailsAt(AppLogic* logic, ZeltoClientRequestParticipantDetails_* details,
                             uint32_t index, bool withCameraControl);
// The camera list with the suspended cameras marked disabled: 0, or
// 0x400000 (record untouched) for any other device type.
uint32_t OnGuiGetDevicesWithState(AppLogic* logic, ZeltoClientPrivateRequestGetDevices_* record);
uint32_t GetNumParticipants(QelApp_* media);
void SetSendMaxKbps(AppLogic* logic, int32_t kbps);
void SetRecvMaxKbps(AppLogic* logic, int32_t kbps);
// The receive limit last given to the renderer, bit/s (-1: the maximum).
int32_t AppStatisticsGetReceiveLimit(AppLogic* logic);
// 'Video Preferences' (3: limited bandwidth).
int32_t AppLogicVideoPreference(AppLogic* logic);
