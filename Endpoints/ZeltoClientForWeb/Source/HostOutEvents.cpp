/*
 * Turns the events the client library reports into JSON messages of the form {"code", "params"}
 * and sends them on through ZeltoAgent. The library's callback copies the payload into a queue,
 * and a single worker thread takes the entries in order, finds the table row for the code, writes
 * the record's fields and runs the row's finishing hook. Codes outside the public range go to a
 * private mapper instead, and rows marked as delayed are sent from a short-lived thread a second
 * later. Two mutexes divide the shared state: one guards the queue, the other the delayed sends
 * and their cancel flag. Shutdown needs the sentinel posted first and the join called after it,
 * because the worker waits without a timeout.
 */
#include "HostOutEvents.h"

#include "HostJson.h"
#include "HostLog.h"
#include "HostOutEventsTesting.h"
#include "HostPrivateOutEvent.h"
#include "HostProcess.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "SDK/Qel/Utils/QelBase64.h"
#include "ZeltoAgent.h"

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

// Set to 1 by the ConferenceActive hook and to 0 by ConferenceCleared. It is atomic and has
// external linkage, so threads outside the event worker can read it without a lock.
std::atomic<int32_t> g_ConfStatus{0};

namespace
{

// Null selects OnPrivateOutEvent, the choice OnOutEvent makes when it loads this pointer. It is
// atomic because the setter may run on another thread than the event worker.
std::atomic<HostPrivateOutEventMapper> g_privateMapper{nullptr};

// ---- the queue -----------------------------------------------------------

struct OutEventHandlerArgs
{
    // Event code as the library gave it, or kHostExitSentinel for the entry that ends the worker.
    int32_t event;
    // The entry's own copy of the bytes, since the worker reads them after the callback has
    // returned. Null when size is 0.
    std::unique_ptr<unsigned char[]> payload;
    // Length of payload in bytes. It is 0 whenever payload is null, so the two can be passed on
    // together without a further check.
    uint32_t size;
    void* userData;
};

// Guards OutEventsQueue. It is held just long enough to push, swap or clear, so a callback does
// not wait while an event is being converted or sent.
std::mutex outEventHandler_mutex;
std::condition_variable outEventRecieved;
std::deque<OutEventHandlerArgs> OutEventsQueue;
// Started by HostOutEventsStart and joined by HostOutEventsJoin. Destroying a std::thread that is
// still joinable terminates the process, so the join has to come before static destruction.
std::thread g_outEventThread;

// Takes the entry by value because its payload is a unique_ptr and can only be moved along into
// the queue.
void Enqueue(OutEventHandlerArgs entry)
{
    {
        std::lock_guard<std::mutex> lock(outEventHandler_mutex);
        OutEventsQueue.push_back(std::move(entry));
    }
    // Notifying after the lock is released lets the woken worker take the mutex at once. No wakeup
    // is lost, since the worker tests the queue under the same mutex before it sleeps.
    outEventRecieved.notify_one();
}

// ---- delayed sends ---------------------------------------------------------

struct DelayedSend
{
    // Handle used to join the sender, either when a later delayed send reaps it or in
    // HostOutEventsJoin.
    std::thread thread;
    // Set by the sender as its last access to this object. Once it reads true, a join waits at
    // most for the thread function to return.
    std::atomic<bool> done{false};
};

// Guards g_delayCancel and g_delayed, and is the mutex the waiting senders sleep on.
std::mutex g_delayMutex;
std::condition_variable g_delayWake;
// Once true, waiting senders give up their message and StartDelayedSend starts no new ones. It
// stays true until HostOutEventsStart clears it.
bool g_delayCancel = false;
// A std::list, because each sender holds a pointer to its own element. Adding or erasing other
// elements, or splicing the nodes into another list, leaves that address valid; a vector or a
// deque with erasures would not.
std::list<DelayedSend> g_delayed;

// Body of one delayed sender. It owns its copy of the message, sleeps for the given time and then
// sends, unless the host shuts down first.
void DelayOutEventThread(DelayedSend* self, Json::Value root, int64_t delayMicroseconds,
                         int32_t code)
{
    bool cancelled;
    {
        std::unique_lock<std::mutex> lock(g_delayMutex);
        // With a predicate, wait_for returns the predicate's value: true as soon as the cancel
        // flag is set, false when the full delay has passed. The flag is also tested before
        // sleeping, so a sender that gets here after cancellation returns at once, and a spurious
        // wakeup does not send early.
        cancelled = g_delayWake.wait_for(lock, std::chrono::microseconds(delayMicroseconds),
                                         [] { return g_delayCancel; });
    }
    if (!cancelled)
    {
        HOST_LOG_INFO("DelayOutEventThread Sending outEvent: [%d]", code);
        // Sent after the lock scope has closed, so a slow send does not hold up other senders or
        // StartDelayedSend.
        ZeltoAgent::getInstance().sendMessage(root, "DelayOutEvent");
    }
    // Must remain the last use of self: from here on the element may be joined and erased. It is
    // set for cancelled sends too, so they can be reaped in the same way.
    self->done.store(true);
}

// Starts one thread per delayed message and returns without waiting, so later events are not held
// back. As a result a delayed message can reach the page after events that the library raised
// later than it.
void StartDelayedSend(const Json::Value& root, int32_t code)
{
    std::lock_guard<std::mutex> lock(g_delayMutex);
    // Reap the threads that have finished.
    for (auto it = g_delayed.begin(); it != g_delayed.end();)
    {
        // Only finished senders are joined. Joining one that is still waiting would stall the
        // event worker for the rest of the delay, and would deadlock, since that sender needs
        // g_delayMutex to wake.
        if (it->done.load())
        {
            // Joining under g_delayMutex works here because a sender sets done after it has
            // released that mutex for good. The join must precede the erase, as destroying a
            // joinable thread terminates the process.
            it->thread.join();
            it = g_delayed.erase(it);
        }
        else
        {
            ++it;
        }
    }
    // Tested under the same lock that HostOutEventsJoin holds when it sets the flag and takes the
    // list, so no sender can be added behind its back.
    if (g_delayCancel)
        return;
    // The element is created first so that its final address can be handed to the thread.
    DelayedSend& slot = g_delayed.emplace_back();
    // std::thread copies root into storage of its own, so the caller's value may go away at once.
    // The delay is 1,000,000 microseconds, which is one second. The new thread first blocks on
    // g_delayMutex until this function returns.
    slot.thread = std::thread(DelayOutEventThread, &slot, root, int64_t{1000000}, code);
}

// ---- names -------------------------------------------------------------------

const char* const kUserMessages[] = {
    "ChangesToAudioVideoDevices",                  // 0
    "CannotDetermineLogPath",                      // 1
    "CannotDetermineInstalledPath",                // 2
    "CannotWriteLogFile",                          // 3
    "InitError",                                   // 4
    "InitErrorZeltoSdkBase",                       // 5
    "InitErrorFrameworkLog",                       // 6
    "InitErrorZeltoDesktopLog",                    // 7
    "InitErrorZeltoproxyLog",                      // 8
    "InitErrorSdkClient",                          // 9
    "InitErrorConstructionZdLogic",                // 10
    "InitErrorStartZdLogic",                       // 11
    "InitErrorZdHelperConstruct",                  // 12
    "InitErrorZdHelperStart",                      // 13
    "InitErrorConstructionStringTranslationTable", // 14
    "InitErrorSse2CheckFailed",                    // 15
    "TaskbarIconError",                            // 16
    "ConfStatusHotkey",                            // 17
    "AudioDebugHotkey",                            // 18
    "LogSettingsHotkey",                           // 19
    "AppServerCommError",                          // 20
    "ProtocolVersionError",                        // 21
    "InvaliduserError",                            // 22
    "InvalidmacError",                             // 23
    "UserinconfError",                             // 24
    "InvalidconfError",                            // 25
    "MaxportsError",                               // 26
    "LockedconfError",                             // 27
    "NorouterError",                               // 28
    "ConfmaxusersError",                           // 29
    "MaxdesktopsError",                            // 30
    "OfflinecallerError",                          // 31
    "OfflinecalleeError",                          // 32
    "InternalError",                               // 33
    "StartVideoInternalError",                     // 34
    "StartAudioInternalError",                     // 35
    "ContactUserInternalError",                    // 36
    "UserNoAnswer",                                // 37
    "RouterRejectJoinError",                       // 38
    "OtherPartyHangup",                            // 39
    "NoCamera",                                    // 40
    "NoMicrophone",                                // 41
    "JoinInternalError",                           // 42
    "NoSpeakers",                                  // 43
    "CompleteCallInternalError",                   // 44
    "JoinError",                                   // 45
    "CallerCancelled",                             // 46
    "CalleeDeclined",                              // 47
    "LoggedInElsewhereError",                      // 48
    "NotLoggedInError",                            // 49
    "InCallError",                                 // 50
    "InCallOrConferenceError",                     // 51
    "UnexpectedError",                             // 52
    "CallInternalError",                           // 53
    "SigninInternalError",                         // 54
    "AcceptInternalError",                         // 55
    "IgnoreInternalError",                         // 56
    "RestartVideoInternalError",                   // 57
    "LockInternalError",                           // 58
    "MissingValueFOptionError",                    // 59
    "MissingValueLOptionError",                    // 60
    "MissingValueLsOptionError",                   // 61
    "RangeLsOptionError",                          // 62
    "MissingValueChOptionError",                   // 63
    "RangeChOptionError",                          // 64
    "MissingValueCwOptionError",                   // 65
    "RangeCwOptionError",                          // 66
    "MissingValueLpOptionError",                   // 67
    "RangeLpOptionError",                          // 68
    "MissingValueMdOptionError",                   // 69
    "RangeMdOptionError",                          // 70
    "MissingValuePOptionError",                    // 71
    "MissingValueSOptionError",                    // 72
    "MissingValueUOptionError",                    // 73
    "DirectXDisabledError",                        // 74
    "NoDirectXError",                              // 75
    "NoMacAddrError",                              // 76
    "DisconnectedFromConference",                  // 77
    "ConnectionToServerLost",                      // 78
    "HeartbeatFailed",                             // 79
    "Disconnected",                                // 80
    "HttpResponseCode",                            // 81
    "HttpResponse407",                             // 82
    "InvitationTimedOut",                          // 83
    "ProxyConnectError",                           // 84
    "CouldntResolveProxy",                         // 85
    "QueueInternalError",                          // 86
    "UnknownMessage",                              // 87
    "LoggedOutByServer",                           // 88
    "NetworkConnectivity",                         // 89
    "CallTimedOut",                                // 90
    "WebProxyError",                               // 91
    "UnknownMessage",                              // 92
    "UnknownMessage",                              // 93
    "CheckUpdatesNormalMsg",                       // 94
    "SelectedDeviceLostMsg",                       // 95
    "DeviceSelectionChangedMsg",                   // 96
    "AudioEchoCouplingWarning",                    // 97
    "DiagnosticsReportGenerated",                  // 98
    "TooFrequentStartVideoIgnored",                // 99
    "TooFrequentStopVideoIgnored",                 // 100
    "BadStunServer",                               // 101
    "NoNwInterfaces",                              // 102
    "FailedOpenMediaConnection",                   // 103
    "UnknownMessage",                              // 104
    "NoMessage",                                   // 105
};

constexpr HostEnumName kDeviceTypes[] = {{"AudioOut", ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT},
                                         {"AudioIn", ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN},
                                         {"Video", ZELTO_CLIENT_DEVICE_TYPE_VIDEO},
                                         {"RingTone", ZELTO_CLIENT_DEVICE_TYPE_RING_TONE}};
// Shared by the "deviceType" fields of kDeviceTypeName and kDeviceTest, so a name changed here
// changes in both kinds of event.
constexpr HostEnumTable kDeviceTypeTable = HostEnums(kDeviceTypes, 0);

constexpr HostEnumName kCallStates[] = {{"Idle", 0},    {"Ringing", 1},      {"Calling", 2},
                                        {"Joining", 3}, {"InConference", 4}, {"Disconnecting", 5}};
// Used both for the "callState" field and by HostCallStateText, which keeps the two spellings the
// same. Numbers not in the list are covered by the table's fallback name.
constexpr HostEnumTable kCallStateTable = HostEnums(kCallStates, 0, "Idle");

constexpr HostEnumName kTestActions[] = {{"DeviceTestStart", 1}, {"DeviceTestStop", 2}};
constexpr HostEnumTable kTestActionTable = HostEnums(kTestActions, 0);
constexpr HostEnumName kTestResults[] = {{"DeviceTestSuccess", 1}, {"DeviceTestFailed", 2}};
constexpr HostEnumTable kTestResultTable = HostEnums(kTestResults, 0);

// ---- field rows --------------------------------------------------------------

using SignIn = ZeltoClientOutEventSignIn_;
// The arrays from here on pair a JSON key with a member of one record type. An array must be used
// in kOutEvents with that same record type, because the fields are read at that layout's
// positions. The keys are what the receiver of "params" sees, so respelling one changes the
// message format.
constexpr HostField kSignIn[] = {
    HF_OUT_BOOL("guestLogin", SignIn, guestLogin),
    HF_OUT_BOOL("showDialpad", SignIn, showDialpad),
    HF_OUT_BOOL("showStartmeeting", SignIn, showStartmeeting),
    HF_OUT_I32("signinType", SignIn, signinType),
    HF_OUT_BOOL("signinSecured", SignIn, signinSecured),
};
using DeviceType = ZeltoClientOutEventDeviceType_;
// Writes the device type through kDeviceTypeTable. kDeviceTypeNumber reads the same member of the
// same record but writes it as a plain integer, so DEVICES_CHANGED and DEFAULT_DEVICE_CHANGED
// differ in form under an equal key.
constexpr HostField kDeviceTypeName[] = {
    HF_OUT_ENUM("deviceType", DeviceType, deviceType, HOST_WRITE_ENUM, kDeviceTypeTable),
};
constexpr HostField kDeviceTypeNumber[] = {
    HF_OUT_I32("deviceType", DeviceType, deviceType),
};
using Selection = ZeltoClientOutEventDeviceSelection_;
constexpr HostField kSelection[] = {
    HF_OUT_I32("deviceType", Selection, deviceType),
    HF_OUT_I32("changeType", Selection, changeType),
    HF_OUT_TEXT("prevDeviceName", Selection, prevDeviceName),
    HF_OUT_TEXT("newDeviceName", Selection, newDeviceName),
};
using Progress = ZeltoClientOutEventProgress_;
// Used by the four progress events that carry a record; PROGRESS_STEP has no record and sends null
// params.
constexpr HostField kProgress[] = {
    HF_OUT_U32("numProgressSteps", Progress, numProgressSteps),
    HF_OUT_TEXT("caption", Progress, caption),
};
constexpr HostField kParticipantCount[] = {
    HF_OUT_I32("participantCount", ZeltoClientOutEventParticipantCount_, participantCount),
};
using Source = ZeltoClientOutEventRemoteSource_;
constexpr HostField kSource[] = {
    HF_OUT_I32("sourceType", Source, sourceType),
    HF_OUT_TEXT("participantURI", Source, participantURI),
    HF_OUT_TEXT("displayName", Source, displayName),
    HF_OUT_TEXT("sourceName", Source, sourceName),
};
using Incoming = ZeltoClientOutEventIncomingCall_;
constexpr HostField kIncoming[] = {
    HF_OUT_TEXT("invitingUser", Incoming, invitingUser),
    HF_OUT_BOOL("onCallFlag", Incoming, onCallFlag),
};
constexpr HostField kPreviewMode[] = {
    HF_OUT_I32("previewMode", ZeltoClientOutEventPreviewMode_, previewMode),
};
using Muted = ZeltoClientOutEventMuted_;
// Shared by the five MUTED events. Their params look alike, so the receiver tells microphone,
// speaker, video and server mutes apart by "code" alone.
constexpr HostField kMuted[] = {
    HF_OUT_BOOL("isMuted", Muted, isMuted),
    HF_OUT_U32("errorCode", Muted, errorCode),
};
constexpr HostField kShare[] = {
    HF_OUT_TEXT("URI", ZeltoClientOutEventShare_, URI),
};
using Snap = ZeltoClientOutEventSnapResize_;
constexpr HostField kSnap[] = {
    HF_OUT_U32("width", Snap, width),
    HF_OUT_U32("height", Snap, height),
};
using Limits = ZeltoClientOutEventRendererLimits_;
constexpr HostField kLimits[] = {
    HF_OUT_I32("bandwithLimit", Limits, bandwithLimit),
    HF_OUT_I32("cpuLimit", Limits, cpuLimit),
    HF_OUT_I32("userLimit", Limits, userLimit),
};
using Key = ZeltoClientOutEventKey_;
constexpr HostField kKey[] = {
    HF_OUT_U32("key", Key, key),
    HF_OUT_U32("count", Key, count),
};
using Mouse = ZeltoClientOutEventMouse_;
constexpr HostField kMouse[] = {
    HF_OUT_U32("button", Mouse, button),
    HF_OUT_U32("count", Mouse, count),
    HF_OUT_I32("xPos", Mouse, xPos),
    HF_OUT_I32("yPos", Mouse, yPos),
    HF_OUT_BOOL("shift", Mouse, shift),
    HF_OUT_BOOL("ctrl", Mouse, ctrl),
    HF_OUT_BOOL("alt", Mouse, alt),
    HF_OUT_BOOL("command", Mouse, command),
    HF_OUT_I32("scrollDeltaX", Mouse, scrollDeltaX),
    HF_OUT_I32("scrollDeltaY", Mouse, scrollDeltaY),
    HF_OUT_I32("scrollDeltaZ", Mouse, scrollDeltaZ),
};
// Written out with HF_AT because the handle has a write mode of its own, HOST_WRITE_WINDOW_ID. The
// stated width of 8 bytes has to match the 64-bit field type and the size of the member.
constexpr HostField kNativeWindow[] = {
    HF_AT("window", HOST_FIELD_U64, offsetof(ZeltoClientOutEventNativeWindow_, window), 8,
          HOST_READ_NONE, HOST_WRITE_WINDOW_ID, nullptr, nullptr),
};
constexpr HostField kFeccCount[] = {
    HF_OUT_I32("numberParticipants", ZeltoClientOutEventFeccCount_, numberParticipants),
};
using FeccCommand = ZeltoClientOutEventFeccCommand_;
constexpr HostField kFeccCommand[] = {
    HF_OUT_TEXT("srcParticipantID", FeccCommand, srcParticipantID),
    HF_OUT_I32("cameraCommand", FeccCommand, cameraCommand),
    HF_OUT_TEXT("commandId", FeccCommand, commandId),
    HF_OUT_TEXT("commandData", FeccCommand, commandData),
};
using VideoMode = ZeltoClientOutEventParticipantVideoMode_;
constexpr HostField kVideoMode[] = {
    HF_OUT_TEXT("uri", VideoMode, uri),
    HF_OUT_I32("videoMode", VideoMode, videoMode),
    HF_OUT_BOOL("isSet", VideoMode, isSet),
};
using Recording = ZeltoClientOutEventRecordingStatus_;
constexpr HostField kRecording[] = {
    HF_OUT_I32("eventID", Recording, eventID),
    HF_OUT_BOOL("eventStatus", Recording, eventStatus),
};
using FeccStatus = ZeltoClientOutEventFeccStatus_;
constexpr HostField kFeccStatus[] = {
    HF_OUT_I32("statusCode", FeccStatus, statusCode),
    HF_OUT_TEXT("curFeccUri", FeccStatus, curFeccUri),
};
using Media = ZeltoClientOutEventMediaControl_;
constexpr HostField kMedia[] = {
    HF_OUT_I32("mediaCommand", Media, mediaCommand),
    HF_OUT_I32("mediaType", Media, mediaType),
    HF_OUT_I32("mediaSource", Media, mediaSource),
};
using Login = ZeltoClientOutEventLogin_;
// LogLogin reads "portalUri" and "userName" back from the written answer, so a key renamed here
// has to be renamed there too.
constexpr HostField kLogin[] = {
    HF_OUT_U32("error", Login, error),
    HF_OUT_TEXT("portalUri", Login, portalUri),
    HF_OUT_TEXT("userName", Login, userName),
};
constexpr HostField kLinked[] = {
    HF_OUT_I32("error", ZeltoClientOutEventLinked_, error),
};
using SignedOut = ZeltoClientOutEventSignedOut_;
constexpr HostField kSignedOut[] = {
    HF_OUT_I32("cause", SignedOut, cause),
    HF_OUT_I32("error", SignedOut, error),
    HF_OUT_BOOL("guestLogin", SignedOut, guestLogin),
};
using RoomLink = ZeltoClientOutEventRoomLink_;
// LogRoomLink looks up "serverUri" in the answer under this same key.
constexpr HostField kRoomLink[] = {
    HF_OUT_TEXT("serverUri", RoomLink, serverUri),
    HF_OUT_I32("error", RoomLink, error),
    HF_OUT_I32("state", RoomLink, state),
};
using VersionCheck = ZeltoClientOutEventClientVersionCheck_;
constexpr HostField kVersionCheck[] = {
    HF_OUT_I32("error", VersionCheck, error),
    HF_OUT_TEXT("currentTag", VersionCheck, currentTag),
    HF_OUT_TEXT("installerUri", VersionCheck, installerUri),
};
// The key differs from the member here: "callState" is read from state. HOST_WRITE_ENUM_NAME is
// used where the device fields have HOST_WRITE_ENUM.
constexpr HostField kCallState[] = {
    HF_OUT_ENUM("callState", ZeltoClientOutEventCallState_, state, HOST_WRITE_ENUM_NAME,
                kCallStateTable),
};
using Chat = ZeltoClientOutEventChat_;
constexpr HostField kChat[] = {
    HF_OUT_TEXT("uri", Chat, uri),
    HF_OUT_TEXT("displayName", Chat, displayName),
    HF_OUT_TEXT("message", Chat, message),
};
using Prefix = ZeltoClientOutEventPortalPrefix_;
constexpr HostField kPrefix[] = {
    HF_OUT_I32("result", Prefix, result),
    HF_OUT_TEXT("portalPrefix", Prefix, portalPrefix),
};
using Cpu = ZeltoClientOutEventCpuUsage_;
constexpr HostField kCpu[] = {
    HF_OUT_I32("currentCpuUsageStatus", Cpu, currentCpuUsageStatus),
    HF_OUT_U32("cpuUsageActions.reducedToThirtyFps", Cpu, reducedToThirtyFps),
    HF_OUT_U32("cpuUsageActions.reducedToFifteenFps", Cpu, reducedToFifteenFps),
    HF_OUT_U32("cpuUsageActions.reducedToSevenFps", Cpu, reducedToSevenFps),
    HF_OUT_U32("cpuUsageActions.reducedToThreeFourthResolution", Cpu,
               reducedToThreeFourthResolution),
    HF_OUT_U32("cpuUsageActions.reducedToHalfResolution", Cpu, reducedToHalfResolution),
    HF_OUT_U32("cpuUsageActions.reducedNumberOfDecodeStreams", Cpu, reducedNumberOfDecodeStreams),
    HF_OUT_U32("cpuUsageActions.reducedToHalfEncodeFps", Cpu, reducedToHalfEncodeFps),
    HF_OUT_U32("cpuUsageActions.reducedToThreeFourthEncodeResolution", Cpu,
               reducedToThreeFourthEncodeResolution),
    HF_OUT_U32("cpuUsageActions.reducedToHalfEncodeResolution", Cpu, reducedToHalfEncodeResolution),
};
constexpr HostField kStage[] = {
    HF_OUT_I32("stage", ZeltoClientOutEventLectureModeStage_, stage),
};
constexpr HostField kPresenter[] = {
    HF_OUT_TEXT("uriOfPresenter", ZeltoClientOutEventLecturePresenter_, uriOfPresenter),
};
using Audio = ZeltoClientOutEventAudioFrame_;
// The keys that begin with "frame." describe the samples, and the AudioFrame hook adds the samples
// themselves as "data" in the "frame" object. The same split holds for kVideo and VideoFrame.
constexpr HostField kAudio[] = {
    HF_OUT_TEXT("participantURI", Audio, participantURI),
    HF_OUT_U32("sourceId", Audio, sourceId),
    HF_OUT_U32("viewPriority", Audio, viewPriority),
    HF_OUT_I32("frame.energy", Audio, energy),
    HF_OUT_U32("frame.bps", Audio, bps),
    HF_OUT_U32("frame.samplingRate", Audio, samplingRate),
    HF_OUT_U32("frame.channels", Audio, channels),
    HF_OUT_U32("frame.samples", Audio, samples),
};
using Video = ZeltoClientOutEventVideoFrame_;
constexpr HostField kVideo[] = {
    HF_OUT_TEXT("participantURI", Video, participantURI),
    HF_OUT_I32("mediaType", Video, mediaType),
    HF_OUT_U32("sourceId", Video, sourceId),
    HF_OUT_U32("viewPriority", Video, viewPriority),
    HF_OUT_U32("frame.width", Video, width),
    HF_OUT_U32("frame.height", Video, height),
    HF_OUT_U32("frame.format", Video, format),
    HF_OUT_U32("frame.size", Video, size),
};
using RoomSetting = ZeltoClientOutEventRoomSettingResult_;
constexpr HostField kRoomSetting[] = {
    HF_OUT_U32("requestId", RoomSetting, requestId),
    HF_OUT_I32("roomSettingId", RoomSetting, roomSettingId),
    HF_OUT_I32("result", RoomSetting, result),
};
using DeviceTest = ZeltoClientOutEventDeviceTest_;
// Each of the three members goes through its own table, so the numbers 1 and 2 read as start and
// stop under "action" but as success and failure under "result".
constexpr HostField kDeviceTest[] = {
    HF_OUT_ENUM("deviceType", DeviceTest, deviceType, HOST_WRITE_ENUM, kDeviceTypeTable),
    HF_OUT_ENUM("action", DeviceTest, action, HOST_WRITE_ENUM, kTestActionTable),
    HF_OUT_ENUM("result", DeviceTest, result, HOST_WRITE_ENUM, kTestResultTable),
};
using ControlAll = ZeltoClientOutEventControlAllResult_;
constexpr HostField kControlAll[] = {
    HF_OUT_U32("requestId", ControlAll, requestId),
    HF_OUT_I32("controlCommand", ControlAll, controlCommand),
    HF_OUT_I32("result", ControlAll, result),
};
constexpr HostField kInterfaces[] = {
    HF_OUT_U32("numValidInterfaces", ZeltoClientOutEventNetworkInterfaces_, numValidInterfaces),
};

// ---- hooks ---------------------------------------------------------------------

template <class Record> Record Load(const void* payload)
{
    // Filling an object with memcpy is only defined for trivially copyable types, so a record that
    // gains a member such as std::string fails to compile here.
    static_assert(std::is_trivially_copyable_v<Record>);
    Record record;
    // Copying avoids reading the raw bytes through a cast pointer, which would depend on their
    // alignment. The payload must hold at least sizeof(Record) bytes, as the size is not checked
    // here.
    std::memcpy(&record, payload, sizeof record);
    return record;
}

// Fills params by hand because its row has no field list: the message number becomes a name, and
// the codes become a JSON array.
bool UserMessage(HostJsonCall& call)
{
    auto r = Load<ZeltoClientUserMessageType_>(call.record);
    call.answer["messageType"] = HostUserMessageText(r.messageType);
    // Created as an array up front. The loop appends each slot of the record's code array, zeros
    // included, so the receiver gets a list of constant length.
    Json::Value codes(Json::arrayValue);
    for (uint32_t c : r.messageCode)
        codes.append(Json::UInt(c));
    call.answer["messageCode"] = codes;
    return true;
}

// Logs the library version and adds nothing to the answer, so the event goes out with null params.
bool LogicStarted(HostJsonCall&)
{
    char version[32] = {0};
    ZeltoClientGetVersion(version, sizeof version);
    // Guarantees termination for the %s below even if the library filled all 32 bytes.
    version[sizeof version - 1] = 0;
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED "
                  "ZeltoClient API Version: [%s]",
                  version);
    return true;
}

// Marks the conference as running. CONFERENCE_ENDED has no hook in kOutEvents, so in this file it
// is CONFERENCE_CLEARED that sets the status back.
bool ConferenceActive(HostJsonCall&)
{
    g_ConfStatus.store(1);
    return true;
}

bool ConferenceCleared(HostJsonCall&)
{
    g_ConfStatus.store(0);
    return true;
}

// Runs as a finishing hook, after kLogin has been written, and takes its texts from the answer.
// The keys must match kLogin exactly: operator[] on a JSON object adds a null member for a key it
// does not find.
bool LogLogin(HostJsonCall& call)
{
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LOGIN: portal: [%s] "
                  "username: [%s] error: [%d]",
                  call.answer["portalUri"].asCString(), call.answer["userName"].asCString(),
                  static_cast<int>(Load<Login>(call.record).error));
    return true;
}

bool LogLinked(HostJsonCall& call)
{
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_LINKED: error: [%d]",
                  Load<ZeltoClientOutEventLinked_>(call.record).error);
    return true;
}

bool LogSignedIn(HostJsonCall&)
{
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_SIGNED_IN");
    return true;
}

// Normalises guestLogin to 0 or 1 for the log line. The returned true lets the event go on to be
// sent.
bool LogSignedOut(HostJsonCall& call)
{
    auto r = Load<SignedOut>(call.record);
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT: error: "
                  "[%d], cause: [%d], guestLogin: [%d]",
                  r.error, r.cause, static_cast<int>(r.guestLogin != 0));
    return true;
}

bool LogRoomLink(HostJsonCall& call)
{
    auto r = Load<RoomLink>(call.record);
    HOST_LOG_INFO("OutEventThread: OnOutEvent() ZELTO_CLIENT_OUT_EVENT_ROOM_LINK: state: "
                  "[%d] error: [%d] serverUri: [%s]",
                  r.state, r.error, call.answer["serverUri"].asCString());
    return true;
}

// Builds params by hand as a count and a list of name and flag pairs, since a list of varying
// length has no field row.
bool PortalFeatures(HostJsonCall& call)
{
    auto r = Load<ZeltoClientEventPortalFeatures_>(call.record);
    // The count indexes a fixed array: never beyond its capacity.
    uint32_t count = r.featureCount;
    if (count > ZELTO_CLIENT_PORTAL_FEATURES_MAX)
    {
        HOST_LOG_ERROR("OutEventThread: OnOutEvent() EVENT: [%d] featureCount %u clamped to %d",
                       call.row.code, count, ZELTO_CLIENT_PORTAL_FEATURES_MAX);
        count = ZELTO_CLIENT_PORTAL_FEATURES_MAX;
    }
    // Written after the clamp, so the count sent equals the number of entries in "featureStatus".
    call.answer["featureCount"] = Json::UInt(count);
    // The first append turns the null value into an array. With a count of 2 the receiver gets an
    // array of two objects, with 0 it gets null rather than an empty array.
    Json::Value list; // null when there is no feature
    for (uint32_t i = 0; i < count; ++i)
    {
        Json::Value entry;
        entry["featureName"] = Json::Int(r.features[i].featureName);
        // Any nonzero flag is sent as the number 1, not as a JSON boolean.
        entry["isEnabled"] = Json::Int(r.features[i].isEnabled ? 1 : 0);
        list.append(entry);
    }
    call.answer["featureStatus"] = list;
    return true;
}

// Frame bytes travel as base64 in "frame.data"; a frame whose text could not
// fit the browser's message limit is dropped before it is encoded.
bool FrameData(HostJsonCall& call, size_t bytes)
{
    // Base64 turns each started group of 3 bytes into 4 characters. For 4 bytes, (4 + 2) / 3 is 2
    // groups, which gives 8 characters; for 3 bytes it is 1 group and 4 characters.
    const size_t encoded = (bytes + 2) / 3 * 4;
    // A text exactly as long as the limit is refused too, because the JSON around it also needs
    // room.
    if (encoded >= kHostMaxOutgoingFrame)
    {
        HOST_LOG_ERROR("OutEventThread: OnOutEvent() EVENT: [%d] frame of %zu bytes exceeds the "
                       "message limit, dropped",
                       call.row.code, bytes);
        // False drops the whole event, header fields included, so the receiver does not get a
        // frame without its data.
        return false;
    }
    // One byte longer than the encoded text. The resize below cuts the string at the end pointer
    // the encoder returns, so the spare byte does not reach the JSON.
    std::string text(encoded + 1, '\0');
    // The frame bytes start right behind the fixed header, and recordSize is the sizeof that the
    // OUT macro put into the row. The hooks subtract the sizeof of the same type, so the row's
    // record type and theirs have to stay equal.
    const uint8_t* data = static_cast<const uint8_t*>(call.record) + call.row.recordSize;
    text.resize(static_cast<size_t>(QelBase64Encode(data, bytes, text.data()) - text.data()));
    call.answer["frame"]["data"] = text;
    return true;
}

// The PCM bytes are whatever follows the header, up to the payload's end.
bool AudioFrame(HostJsonCall& call)
{
    // Relies on the payload holding at least the whole header: the subtraction is unsigned and
    // would wrap to a huge length otherwise.
    return FrameData(call, call.size - sizeof(Audio));
}

// The frame's own size never reaches past the payload.
bool VideoFrame(HostJsonCall& call)
{
    // Bytes present behind the header. As in AudioFrame, the payload has to be at least as long as
    // the header.
    size_t bytes = call.size - sizeof(Video);
    uint32_t stated = Load<Video>(call.record).size;
    // The smaller of the two lengths wins. With 1000 bytes behind the header, a stated size of 900
    // sends 900 bytes, and a stated size of 5000 sends 1000.
    return FrameData(call, stated < bytes ? stated : bytes);
}

// ---- the rows ------------------------------------------------------------------

#define OUT(code, R, fields, finish)                                                               \
    HOST_JSON_ROW(nullptr, HOST_JSON_OUT_EVENT, 0, code, sizeof(R), fields, nullptr, finish)
// Without a record: "params" stays null.
#define OUT_EMPTY(code, finish)                                                                    \
    HOST_JSON_ROW(nullptr, HOST_JSON_OUT_EVENT, 0, code, 0, HostFields(), nullptr, finish)

// One row per known public event: its code, the size of its record, the fields to write and an
// optional hook that runs afterwards. USER_MESSAGE and PORTAL_FEATURES have a record but an empty
// field list, as their hooks write everything. A public code without a row is still sent, with
// null params, so an event with data needs a row here for that data to arrive.
constexpr HostJsonType kOutEvents[] = {
    OUT(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, ZeltoClientUserMessageType_, HostFields(),
        UserMessage),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED, LogicStarted),
    OUT(ZELTO_CLIENT_OUT_EVENT_SIGN_IN, SignIn, kSignIn, nullptr),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_MANAGER_STATUS, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED, DeviceType, kDeviceTypeName, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_DEVICE_SELECTION_CHANGED, Selection, kSelection, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_DEFAULT_DEVICE_CHANGED, DeviceType, kDeviceTypeNumber, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PROGRESS_700, Progress, kProgress, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PROGRESS_800, Progress, kProgress, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PROGRESS_900, Progress, kProgress, nullptr),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000, Progress, kProgress, nullptr),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_ACTION_DONE, nullptr),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE, ConferenceActive),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT, ZeltoClientOutEventParticipantCount_,
        kParticipantCount, nullptr),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED, ConferenceCleared),
    OUT(ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_ADDED, Source, kSource, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_REMOVED, Source, kSource, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL, Incoming, kIncoming, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE, ZeltoClientOutEventPreviewMode_, kPreviewMode,
        nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN, Muted, kMuted, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT, Muted, kMuted, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO, Muted, kMuted, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, Muted, kMuted, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO, Muted, kMuted, nullptr),
    // A share shown to the page a second late, once the library has set it up.
    HOST_JSON_ROW(nullptr, HOST_JSON_OUT_EVENT, HOST_JSON_DELAYED,
                  ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED, sizeof(ZeltoClientOutEventShare_), kShare,
                  nullptr, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_SHARE_REMOVED, ZeltoClientOutEventShare_, kShare, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_SNAP_RESIZE, Snap, kSnap, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_RENDERER_LIMITS, Limits, kLimits, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_KEY_DOWN, Key, kKey, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_KEY_UP, Key, kKey, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MOUSE_2002, Mouse, kMouse, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MOUSE_2003, Mouse, kMouse, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MOUSE_2004, Mouse, kMouse, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MOUSE_2005, Mouse, kMouse, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_NATIVE_WINDOW, ZeltoClientOutEventNativeWindow_, kNativeWindow,
        nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_FECC_COUNT, ZeltoClientOutEventFeccCount_, kFeccCount, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_FECC_COMMAND, FeccCommand, kFeccCommand, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_VIDEO_MODE, VideoMode, kVideoMode, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_RECORDING_STATUS, Recording, kRecording, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_FECC_STATUS, FeccStatus, kFeccStatus, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL, Media, kMedia, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_LOGIN, Login, kLogin, LogLogin),
    OUT(ZELTO_CLIENT_OUT_EVENT_LINKED, ZeltoClientOutEventLinked_, kLinked, LogLinked),
    OUT_EMPTY(ZELTO_CLIENT_OUT_EVENT_SIGNED_IN, LogSignedIn),
    OUT(ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT, SignedOut, kSignedOut, LogSignedOut),
    OUT(ZELTO_CLIENT_OUT_EVENT_ROOM_LINK, RoomLink, kRoomLink, LogRoomLink),
    OUT(ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK, VersionCheck, kVersionCheck, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_CALL_STATE, ZeltoClientOutEventCallState_, kCallState, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_GROUP_CHAT, Chat, kChat, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PRIVATE_CHAT, Chat, kChat, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX, Prefix, kPrefix, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_PORTAL_FEATURES, ZeltoClientEventPortalFeatures_, HostFields(),
        PortalFeatures),
    OUT(ZELTO_CLIENT_OUT_EVENT_CPU_USAGE, Cpu, kCpu, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE, ZeltoClientOutEventLectureModeStage_, kStage,
        nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED, ZeltoClientOutEventLecturePresenter_,
        kPresenter, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME, Audio, kAudio, AudioFrame),
    OUT(ZELTO_CLIENT_OUT_EVENT_VIDEO_FRAME, Video, kVideo, VideoFrame),
    OUT(ZELTO_CLIENT_OUT_EVENT_ROOM_SETTING_RESULT, RoomSetting, kRoomSetting, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST, DeviceTest, kDeviceTest, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_CONTROL_ALL_RESULT, ControlAll, kControlAll, nullptr),
    OUT(ZELTO_CLIENT_OUT_EVENT_NETWORK_INTERFACES, ZeltoClientOutEventNetworkInterfaces_,
        kInterfaces, nullptr),
};

} // namespace

// The span refers to a constexpr array with static storage, so it stays valid for the life of the
// program.
std::span<const HostJsonType> HostOutEventRows()
{
    return kOutEvents;
}

// The number is the position in kUserMessages, so an entry inserted in the middle would rename all
// that follow. The table covers 0 to 105: 105 gives "NoMessage", while 106 and above give
// "UnknownMessage", the same text that unassigned numbers inside the table have.
const char* HostUserMessageText(uint32_t number)
{
    return number < sizeof kUserMessages / sizeof kUserMessages[0] ? kUserMessages[number]
                                                                   : "UnknownMessage";
}

// State 4 gives "InConference". For a number that is not listed the lookup yields null and the
// table's fallback name is returned instead.
const char* HostCallStateText(int32_t state)
{
    const char* name = HostEnumNameOf(kCallStateTable, state);
    return name ? name : kCallStateTable.fallbackName;
}

// Passing null brings back the default route through OnPrivateOutEvent.
void HostSetPrivateOutEventMapperForTesting(HostPrivateOutEventMapper mapper)
{
    g_privateMapper.store(mapper);
}

// Converts one event and reports what should be done with it, without sending anything itself. It
// is not free of side effects, though, since the hooks write to the log and update g_ConfStatus.
// The root may be sent only for the SEND and DELAY results: for PRIVATE it is left untouched, and
// for DROP it holds no "params".
HostOutEventAction HostOutEventToJson(int32_t event, const void* payload, uint32_t size,
                                      Json::Value& root)
{
    if (event < ZELTO_CLIENT_OUT_EVENT_PUBLIC_FIRST || event > ZELTO_CLIENT_OUT_EVENT_PUBLIC_LAST)
        return HOST_OUT_EVENT_PRIVATE;
    HOST_LOG_INFO("OutEventThread: OnOutEvent() Entering EVENT: [%d]", event);
    root = Json::Value(Json::objectValue);
    root["code"] = event;
    Json::Value params; // null until the first member
    HostOutEventAction action = HOST_OUT_EVENT_SEND;
    // A null row is not an error. The event keeps the SEND action and goes out with its code and
    // null params, so the receiver still learns of codes that have no mapping.
    const HostJsonType* row = HostJsonFindCode(kOutEvents, event);
    if (!row)
        HOST_LOG_INFO("OutEventThread: OnOutEvent() Unknown EVENT: [%d]", event);
    else if (!HostJsonWriteOutEvent(*row, payload, size, params))
        return HOST_OUT_EVENT_DROP;
    else if (row->flags & HOST_JSON_DELAYED)
        action = HOST_OUT_EVENT_DELAY;
    // Set even when params is still null, so a message that is sent has both members.
    root["params"] = params;
    return action;
}

// Carries out the action chosen by HostOutEventToJson. The payload is only borrowed for the call:
// the delayed path keeps a copy of the JSON, not of the payload.
void OnOutEvent(int32_t event, const void* payload, uint32_t size)
{
    Json::Value root;
    switch (HostOutEventToJson(event, payload, size, root))
    {
    case HOST_OUT_EVENT_SEND:
        ZeltoAgent::getInstance().sendMessage(root, "OnOutEvent");
        break;
    case HOST_OUT_EVENT_DELAY:
        StartDelayedSend(root, event);
        break;
    case HOST_OUT_EVENT_DROP:
        break;
    case HOST_OUT_EVENT_PRIVATE:
        // The pointer is loaded once into a local, so the mapper that was tested is the one called
        // even if the setter runs in between.
        if (HostPrivateOutEventMapper mapper = g_privateMapper.load())
            mapper(event, payload, size);
        else
            OnPrivateOutEvent(event, payload, size);
        break;
    }
}

// Entry point for the library's events. It only copies and queues, so the library's thread does
// not wait for JSON conversion or for the browser channel.
void ZeltoClientCallback(int32_t event, const void* data, uint32_t size, void* userData)
{
    // While the host is exiting, new events are turned away here. Any that slipped into the queue
    // before are dropped with the worker's last batch or cleared by HostOutEventsJoin.
    if (g_Debug.load() == -2)
    {
        HOST_LOG_INFO("ZeltoClientCallback() Received EVENT: [%d] while exiting, skipped.", event);
        return;
    }
    // A null pointer with a nonzero size is treated as an event without data, which keeps the
    // memcpy below from reading it.
    if (!data)
        size = 0;
    OutEventHandlerArgs entry{event, nullptr, size, userData};
    if (size)
    {
        // The nothrow form turns a failed allocation into a null pointer, so a large frame that
        // cannot be copied costs that one event instead of throwing into the library.
        entry.payload.reset(new (std::nothrow) unsigned char[size]);
        if (!entry.payload)
        {
            HOST_LOG_ERROR("ZeltoClientCallback() EVENT: [%d] cannot copy %u bytes, dropped", event,
                           size);
            return;
        }
        std::memcpy(entry.payload.get(), data, size);
    }
    Enqueue(std::move(entry));
    // Uses the event parameter, as entry has been moved from. The worker may already have handled
    // the event by the time this line is logged.
    HOST_LOG_INFO("ZeltoClientCallback() Received and Queued EVENT: [%d]", event);
}

// Worker loop: it waits for entries, takes all that are queued and handles them in the order they
// came, until it meets the sentinel.
static void OnOutEventHandler()
{
    // Linux allows 16 bytes for a thread name including the terminator. This one has 14
    // characters, so it fits; a name over 15 would be refused and not set.
    pthread_setname_np(pthread_self(), "OutEventThread");
    HOST_LOG_INFO("OutEventThread: STARTED");
    for (;;)
    {
        std::deque<OutEventHandlerArgs> batch;
        {
            std::unique_lock<std::mutex> lock(outEventHandler_mutex);
            outEventRecieved.wait(lock, [] { return !OutEventsQueue.empty(); });
            // Swapping with the empty batch takes all entries in one short step. The lock is then
            // released, and callbacks can queue more while this batch is processed.
            batch.swap(OutEventsQueue);
        }
        for (OutEventHandlerArgs& entry : batch)
        {
            // Tested before OnOutEvent, so the sentinel is not converted or sent. Entries queued
            // ahead of it have been handled by now.
            if (entry.event == kHostExitSentinel)
            {
                HOST_LOG_INFO("OutEventThread: EXIT InputThread Exit (Mac)");
                HOST_LOG_INFO("OutEventThread: EXIT");
                return; // the rest of the batch is dropped with it
            }
            // An exception that left the thread function would terminate the process. Caught here,
            // it costs the event at hand, and the loop goes on with the next one.
            try
            {
                OnOutEvent(entry.event, entry.payload.get(), entry.size);
            }
            catch (...)
            {
                HOST_LOG_ERROR("OutEventThread: Error while processing EVENT: [%i]", entry.event);
            }
            // Frees the bytes right after use. Otherwise the payloads of a long batch, frames
            // among them, would stay in memory until its last entry was done.
            entry.payload.reset();
        }
    }
}

// Clears the cancel flag before the worker exists, because a previous HostOutEventsJoin leaves it
// set and delayed events would then be discarded. Events queued before this call are kept and
// handled once the worker runs. Call it again only after a join: assigning to a joinable
// std::thread terminates the process.
void HostOutEventsStart()
{
    {
        std::lock_guard<std::mutex> lock(g_delayMutex);
        g_delayCancel = false;
    }
    g_outEventThread = std::thread(OnOutEventHandler);
}

// Asks the worker to stop by way of the queue itself, so events queued earlier are still
// delivered. It returns at once; HostOutEventsJoin does the waiting.
void HostPostOutEventSentinel()
{
    Enqueue(OutEventHandlerArgs{kHostExitSentinel, nullptr, 0, nullptr});
}

// Ends the event side in a fixed order: the worker first, then the leftover queue, then the
// delayed senders. Without a sentinel posted beforehand the first join would not return. Delayed
// messages that are still waiting are discarded, not sent early.
void HostOutEventsJoin()
{
    // The worker is the thread that calls OnOutEvent in this file, so once it has ended it starts
    // no more delayed sends. The joinable test allows a call when the worker was never started or
    // has already been joined.
    if (g_outEventThread.joinable())
        g_outEventThread.join();
    {
        std::lock_guard<std::mutex> lock(outEventHandler_mutex);
        // Removes what was queued behind the sentinel, so that a later start does not deliver
        // stale events.
        OutEventsQueue.clear();
    }
    std::list<DelayedSend> delayed;
    {
        std::lock_guard<std::mutex> lock(g_delayMutex);
        g_delayCancel = true;
        // Moves the senders out under the lock so that they can be joined without it. A waiting
        // sender must take g_delayMutex again to leave wait_for, so joining with the lock held
        // would deadlock. Splicing keeps the nodes in place, and the pointers held by the threads
        // stay valid.
        delayed.splice(delayed.end(), g_delayed);
    }
    // Wakes all waiting senders so that shutdown does not sit through their remaining delay. One
    // that is already past its wait finishes its send, and the join below waits for it.
    g_delayWake.notify_all();
    for (DelayedSend& d : delayed)
        d.thread.join();
}
