#pragma once
// Join, leave and cleanup, their threads and the conference status.
#include <cstdint>

#include "SDK/Qel/Os/QelTimer.h"

struct AppLogic;
struct QelThread;

bool StartJoin(AppLogic* logic);
void JoinBad(AppLogic* logic);
void EndJoin(AppLogic* logic, bool leave, bool retry);
void Leave(AppLogic* logic);
bool StartLeave(AppLogic* logic);
bool StartCleanup(AppLogic* logic);
void ClearConferenceStatus(AppLogic* logic);
void StopMedia(AppLogic* logic);
void StopStatistics(AppLogic* logic);
void SetConferenceEndReason(AppLogic* logic, int32_t message);
void DestroyQelAppParticipant(AppLogic* logic);
void RaiseAlarm(AppLogic* logic, int32_t type, int32_t level);
void ClearAlarm(AppLogic* logic, int32_t type);
void LogicSetLectureModeViews(AppLogic* logic, const void* command);
void LogicUpdateCpuPixelRatePerStream(AppLogic* logic);
// True when the portal serves distributed proxies (the router's own host
// on port 443 is the proxy).
bool LogicDistributedProxies(AppLogic* logic);

// A pending lecture-mode command is applied when a conference starts.
void ApplyPendingLectureModeCommand(AppLogic* logic, const char* fn);

// The join retry and leave timers, on the framework's socket/timer loop,
// armed under the logic's timer lock unless stop closed it; disarming
// destroys the timer (waiting for a running expiry).
enum
{
    APP_JOIN_TIMER_ARMED = 0,
    APP_JOIN_TIMER_CLOSED = 1,
    APP_JOIN_TIMER_FAILED = 2,      // not built
    APP_JOIN_TIMER_NOT_STARTED = 3, // built (in the slot) but not started
};
int AppJoinArmTimer(AppLogic* logic, QelTimer* record, QelTimer** slot, QelTimerCallback expiry,
                    QelTime delay, const char* fn);
void AppJoinDisarmTimer(AppLogic* logic, QelTimer** slot);

// Stop's part: disarms the join retry and leave timers for good, asks the
// join thread to stop and wakes the join and leave threads, which stop then
// joins through the thread registry.
void AppJoinStopThreads(AppLogic* logic);
// After stop joined every thread: a later start may join again.
void AppJoinThreadsJoined(AppLogic* logic);

void* JoinThreadEntry(QelThread* thread, void* logic);
void* LeaveThreadEntry(QelThread* thread, void* logic);
void* CleanupThreadEntry(QelThread* thread, void* logic);

// The process-wide Opus switch, off at load.
extern bool enableOpusAudioCodec;
void ZeltoClientPrivateControlOpusAudioCodec(bool on);

// The conference transports of one join attempt (kept in the media object).
bool CreateCsTransports(AppLogic* logic, const char* zeltoProxyAddress, const char* zeltoProxyPort,
                        const char* webProxyAddress, const char* webProxyPort,
                        const char* webProxyUser, const char* webProxyPassword,
                        unsigned char zeltoProxyTls);
bool CreateLocalParticipant(AppLogic* logic, const char* participantId, const char* displayName,
                            uint16_t lowPort, uint16_t highPort);
bool CreateLocalParticipantProxied(AppLogic* logic, const char* participantId,
                                   const char* displayName, uint16_t lowPort, uint16_t highPort,
                                   const char* zeltoProxyAddress, const char* zeltoProxyPort,
                                   const char* webProxyAddress, const char* webProxyPort,
                                   const char* webProxyUser, const char* webProxyPassword);
// Secured media: the same with TLS signalling and the SRTP factory.
bool CreateSecureLocalParticipant(AppLogic* logic, const char* participantId,
                                  const char* displayName, uint16_t lowPort, uint16_t highPort,
                                  const char* zeltoProxyAddress, const char* zeltoProxyPort,
                                  const char* webProxyAddress, const char* webProxyPort,
                                  const char* webProxyUser, const char* webProxyPassword);
