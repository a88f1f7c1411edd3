// The join thread: builds the media object and the local participant for
// one attempt (direct or through a proxy, plain or secured), starts the
// media, asks the router to join its conference and waits on the join
// queue for the participant's answer, the retry timer or a stop. Its result
// goes to the event thread as one internal event. Also the participant's
// callbacks, the join's end on the event thread and the alarms.
#include <cstring>
#include <string>

#include "AppConferenceTransportsInternal.h"
#include "AppConfiguration.h"
#include "AppConnectionPaths.h"
#include "AppFecc.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexEncoderPlugIn.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClientOutEvents.h"

namespace
{

// QelTime counts nanoseconds here. The LL suffix keeps the product in 64 bits, and a six second
// delay is 6000000000, which would not fit in 32.
constexpr QelTime kSecond = 1000LL * 1000 * 1000;
// Works as the "no limit" mark in SetMaxSendReceiveBandWidth(): a profile limit at or above it is
// treated as the default.
constexpr uint32_t kMaxBandwidth = 100000000;

// The alarm type is the index into this table and into cpuAlarmRaised and cpuAlarmLevel, so the
// order must not change. UpdateProxyAlarm() relies on "Using proxy" being entry 13.
const char* const kAlarmTexts[APP_LOGIC_NUM_ALARMS] = {
    "High CPU usage",
    "Encode resolution downsampling due to insuffient TX bandwidth",
    "Encode FPS reduced due to insuffient TX bandwidth",
    "Encode resolution downsampling due to high CPU usage",
    "Encode FPS reduced due to high CPU usage",
    "Decode sources reduced due to insuffient RX bandwidth",
    "Decode sources reduced due to insuffient CPU capability",
    "Decode FPS reduced due to high CPU usage",
    "Decode resolution reduced due to high CPU usage",
    "Decode sources reduced due to high CPU usage",
    "GUI safe mode",
    "DC Powered",
    "Power saver plan",
    "Using proxy",
};

// The participant's user data must be the AppLogic, since the cast is unchecked and the callbacks
// use the result at once.
AppLogic* LogicOf(QelAppParticipantHandle handle)
{
    return static_cast<AppLogic*>(QelAppParticipantGetUserData(handle));
}

// The entry carries no data and only wakes the waiting thread. What happened is in the logic's
// flags, so a caller sets its flag before it pushes.
void Push(QelQueue* queue)
{
    QelQueueTryPush(queue, nullptr);
}

void SendProgress(AppLogic* logic, int32_t code, const char* name)
{
    ZeltoClientOutEventProgress_ progress{};
    progress.numProgressSteps = 6;
    QelStrLCpy(progress.caption, name, sizeof(progress.caption));
    AppLogicSendEvent(logic, code, &progress, sizeof(progress));
}

void SendActionDone(AppLogic* logic)
{
    int32_t record[2] = {200, 0};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ACTION_DONE, record, sizeof(record));
}

// The one byte tells the event thread whether the user cancelled. Every path through RunJoin()
// comes here exactly once, so each attempt yields one end event.
void PostJoinEnd(AppLogic* logic, uint32_t code, bool cancelled)
{
    const uint8_t byte = cancelled ? 1 : 0;
    AppLogicPostInternalEvent(logic, code, &byte, sizeof(byte), "JoinThreadEntry");
}

// ------------------------------------------------------------ participant callbacks

void OnJoinAck(QelAppParticipantHandle handle, void*)
{
    AppLogic* logic = LogicOf(handle);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnJoinAck", "got connect callback");
    QelLocalParticipant* local = QelAppParticipantGetLocalParticipant(handle);
    // Without a configuration the self view policy falls back to 2.
    const uint32_t policy =
        logic->configuration ? AppConfigurationGetSelfViewLoopbackPolicy(logic->configuration) : 2;
    QelLocalParticipantSetSelfViewPolicy(local, static_cast<QelSelfViewPolicy>(policy));
    const int32_t state = logic->state;
    // Asking for zero loudest speakers is how the speaker is muted from the start. JOINED is
    // accepted as well as JOINING, while the wake-up below is for JOINING only.
    if (logic->muteSpeakerOnJoin && (state == APP_STATE_JOINING || state == APP_STATE_JOINED))
        QelLocalParticipantSetNumberOfLoudestSpeakers(local, 0);
    // An acknowledgement that comes in another state must not touch the join queue, because no
    // join thread is waiting for it.
    if (state == APP_STATE_JOINING)
    {
        logic->joinAcknowledged = true;
        Push(&logic->joinQueue);
    }
}

void OnJoinNAck(QelAppParticipantHandle handle, void*)
{
    AppLogic* logic = LogicOf(handle);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnJoinNAck", "got connect failed callback");
    // A refusal only counts while an attempt is running. RunJoin() then either asks for a retry
    // through the proxy or ends the call.
    if (logic->state == APP_STATE_JOINING)
    {
        logic->joinRefused = true;
        Push(&logic->joinQueue);
    }
}

void OnRemoteDisconnect(QelAppParticipantHandle handle, bool flag, void*)
{
    AppLogic* logic = LogicOf(handle);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnRemoteDisconnect", "Got connection failed callback");
    // The state is read once, so all the branches below judge the same value even if another
    // thread changes it meanwhile. The same disconnect means a finished leave, a refused join or a
    // lost conference, depending on that state.
    const int32_t state = logic->state;
    if (state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY)
    {
        // While leaving, a disconnect is as good as the leave's acknowledgement, so the thread
        // waiting on the leave queue can go on.
        logic->leaveAcknowledged = true;
        Push(&logic->leaveQueue);
        return;
    }
    if (state == APP_STATE_JOINING)
    {
        logic->joinRefused = true;
        Push(&logic->joinQueue);
        return;
    }
    // Outside a join or a leave the event thread has to end the conference, and it gets the flag
    // as 1 or 0. If the event is not taken, the user is told only while the running status is 3.
    const int32_t reason = flag ? 1 : 0;
    if (!OnEvent(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_REMOTEDISCONNECT, &reason, sizeof(reason),
                 logic) &&
        AppLogicRunningStatus_() == 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnRemoteDisconnect", "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, 86, nullptr);
    }
}

void OnLeaveAck(QelAppParticipantHandle handle, void*)
{
    AppLogic* logic = LogicOf(handle);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnLeaveAck", "got leave completed callback");
    const int32_t state = logic->state;
    if (state == APP_STATE_LEAVING || state == APP_STATE_LEAVING_RETRY)
    {
        logic->leaveAcknowledged = true;
        Push(&logic->leaveQueue);
    }
}

void OnRefer(QelAppParticipantHandle, const char*, void*) {}

// Media that cannot get through counts as a refusal during a join, which lets a direct attempt go
// on to the proxy. Once JOINED, the callback only posts a request, and the event thread does the
// leave and the retry. In other states the failure is just logged.
void OnRtpSessionConnectivityCheckFailed(QelAppParticipantHandle handle, uint32_t, void*)
{
    AppLogic* logic = LogicOf(handle);
    const char* fn = "OnRtpSessionConnectivityCheckFailed";
    const int32_t state = logic->state;
    if (state == APP_STATE_JOINING)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Got RTP session connectivity check failed callback while joining");
        logic->joinRefused = true;
        Push(&logic->joinQueue);
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Got RTP session connectivity check failed callback is state %d", state);
    if (state == APP_STATE_JOINED &&
        !AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_LEAVE_AND_RETRY, nullptr, 0, fn))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Failed to send LEAVE and retry internal request");
}

void OnJoinTimerExpiry(QelTimer*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "OnJoinTimerExpiry", "Join timeout happened");
    // The flag alone does not settle the attempt: RunJoin() looks at an acknowledgement, a cancel
    // and a refusal first, so an answer that arrives together with the timeout wins.
    logic->joinTimedOut = true;
    Push(&logic->joinQueue);
}

QelTimerManager* LoopTimers()
{
    // There may be no socket timer loop, and then the result is NULL, which AppJoinArmTimer()
    // reports as a failed construction.
    QelSocketTimerLoop* loop = QelAppParticipantGetSocketTimerLoop();
    return loop ? QelSocketTimerLoopGetTimerManager(loop) : nullptr;
}

// Arms the join retry timer unless stop closed the timers; false when it
// could not be built or started (messages logged).
bool ArmJoinTimer(AppLogic* logic, QelTime delay, const char* fn)
{
    // A closed timer set counts as success: a stop is then under way, and RunJoin()'s own stop
    // checks end the attempt without an error message to the user.
    return AppJoinArmTimer(logic, &logic->joinRetryTimerRecord, &logic->joinRetryTimer,
                           OnJoinTimerExpiry, delay, fn) != APP_JOIN_TIMER_FAILED;
}

void DisarmJoinTimer(AppLogic* logic)
{
    AppJoinDisarmTimer(logic, &logic->joinRetryTimer);
}

// Runs before StartMedia() selects the devices, so that a camera, speaker or microphone test is
// not still going when the conference takes them.
void StopDeviceTests(AppLogic* logic)
{
    struct Test
    {
        std::atomic<bool>* flag;
        void (*stop)(AppLogic*);
        int32_t kind;
    };
    const Test tests[] = {{&logic->cameraTestRunning, StopCameraTest, 3},
                          {&logic->speakerTestRunning, StopSpeakerTest, 1},
                          {&logic->microphoneTestRunning, StopMicrophoneTest, 2}};
    for (const Test& test : tests)
    {
        // exchange() reads and clears the flag in one step, so a running test is stopped and
        // reported once even if two threads get here together.
        if (!test.flag->exchange(false))
            continue;
        test.stop(logic);
        int32_t record[3] = {test.kind, 2, 1};
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST, record, sizeof(record));
    }
}

void RegisterCodecs(QelAppParticipantHandle handle)
{
    QelAppParticipantRegisterEncoderPlugIn(handle, "RED", QelRedEncoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterDecoderPlugIn(handle, "RED", QelRedDecoderPlugInGetPlugIn(), nullptr);
    QelAppParticipantRegisterEncoderPlugIn(handle, "SPEEX", QelSpeexEncoderPlugInGetPlugIn(),
                                           nullptr);
    QelAppParticipantRegisterDecoderPlugIn(handle, "SPEEX", QelSpeexDecoderPlugInGetPlugIn(),
                                           nullptr);
    // OPUS depends on a global switch, while RED and SPEEX are registered for every participant.
    if (enableOpusAudioCodec)
    {
        QelAppParticipantRegisterEncoderPlugIn(handle, "OPUS", QelOpusEncoderPlugInGetPlugIn(),
                                               nullptr);
        QelAppParticipantRegisterDecoderPlugIn(handle, "OPUS", QelOpusDecoderPlugInGetPlugIn(),
                                               nullptr);
    }
}

// Needs the participant attached to the capturer and the renderer, which SetUpParticipant() does
// earlier in RunJoin().
void StartMedia(AppLogic* logic)
{
    const char* fn = "StartMedia";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "StartMedia Entry");
    QelApp_* media = logic->media;
    const bool microphone = SelectMic(logic);
    // SelectCamera() returns a code rather than a bool, and 30 is the one taken as "no camera".
    const bool camera = SelectCamera(logic) != 30;
    const bool speaker = SelectSpeaker(logic);
    // A missing device does not stop the join. The application gets event 600 and the call goes on
    // with what there is.
    if (!microphone || !camera || !speaker)
        AppLogicSendEvent(logic, 600, nullptr, 0);
    // Video starts only if neither the user nor the server has it off and a camera is really set.
    // The microphone below follows the same rule, while the renderer starts in any case.
    if (!logic->cameraHiddenOnJoin && !logic->serverMutedVideo &&
        QelAppCapturerGetCamera_(&media->capturer))
        QelAppCapturerStartVideo(&media->capturer);
    if (!logic->muteMicrophoneOnJoin && !logic->serverMutedAudio &&
        QelAppCapturerGetMic_(&media->capturer))
        QelAppCapturerStartAudio(&media->capturer);
    QelAppRendererStart(&media->renderer);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "   The renderer is started");
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "StartMedia Exit");
}

// Step 16: the send and receive limits of the bind-user profile.
void SetMaxSendReceiveBandWidth(AppLogic* logic)
{
    const char* fn = "SetMaxSendReceiveBandWidth";
    QelApp_* media = logic->media;
    QelLocalParticipant* local = QelAppParticipantGetLocalParticipant(&media->participant);
    // A missing (negative) limit counts as larger than every cap.
    const uint32_t send = static_cast<uint32_t>(logic->bindUserSendLimit);
    // The cast turns a limit of -1 into 4294967295, so the comparisons below need no separate test
    // for "not set".
    const uint32_t receive = static_cast<uint32_t>(logic->bindUserReceiveLimit);
    const bool limited =
        logic->configuration && AppConfigurationGetVideoPreferences(logic->configuration) == 3;
    if (limited)
    {
        // The profile can lower the starting rates but not raise them. With a receive limit of
        // 150000 and no send limit, rx is 150000 and tx is 208000, while the maximums stay at
        // 280000 and 208000.
        const uint32_t rx = receive < 280000 ? receive : 280000;
        const uint32_t tx = send < 208000 ? send : 208000;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Limited bandwidth mode set at client configuration. Setting initial receive "
                      "bitrate to %d, initial send bitrate to %d, maximum send bitrate to %d, max "
                      "recv bitrate to %d",
                      rx, tx, 208000, 280000);
        QelAppRendererResetReceiveBandwidth(&media->renderer, rx);
        QelLocalParticipantSetStartingSendBandwidth(local, tx);
        // Since this runs after SetUpParticipant(), these two maximums replace the ones set there
        // from the profile.
        QelLocalParticipantSetMaxSendBandwidth(local, 208000);
        QelLocalParticipantSetMaxReceiveBandwidth(local, 280000);
        // The media object keeps the starting rates, not the fixed maximums.
        media->maxSendRate = static_cast<int32_t>(tx);
        media->maxReceiveRate = static_cast<int32_t>(rx);
    }
    else if (send < kMaxBandwidth || receive < kMaxBandwidth)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Portal user group configuration has non-default send (%d) and recv (%d) "
                      "bandwidth setting.",
                      logic->bindUserSendLimit, logic->bindUserReceiveLimit);
        // One limit is enough to get here, and the other is cut to kMaxBandwidth. A send limit of
        // 500000 with no receive limit gives tx 500000 and rx 100000000.
        const uint32_t tx = send < kMaxBandwidth ? send : kMaxBandwidth;
        const uint32_t rx = receive < kMaxBandwidth ? receive : kMaxBandwidth;
        media->maxSendRate = static_cast<int32_t>(tx);
        media->maxReceiveRate = static_cast<int32_t>(rx);
        // Only a low send limit needs a lower starting rate. Above 208000 the participant keeps
        // its own start, and the maximum set in SetUpParticipant() still holds.
        if (tx <= 208000)
            QelLocalParticipantSetStartingSendBandwidth(local, tx);
        QelAppRendererResetReceiveBandwidth(&media->renderer, rx);
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Portal user group configuration has default send (%d) and recv (%d) "
                      "bandwidth setting.",
                      kMaxBandwidth, kMaxBandwidth);
        // Reached when neither limit is below kMaxBandwidth, for instance when both are -1. The
        // fields then hold -1 instead of a rate.
        media->maxSendRate = -1;
        media->maxReceiveRate = -1;
        QelAppRendererResetReceiveBandwidth(&media->renderer, kMaxBandwidth);
    }
    QelAppRendererSetUseDefaultPixelRate_(&media->renderer, !LogicDistributedProxies(logic));
}

void UpdateProxyAlarm(AppLogic* logic)
{
    // The alarm is for a call that fell back to the proxy, so a forced proxy does not raise it. A
    // later attempt without the proxy clears it, and the test of cpuAlarmRaised keeps ClearAlarm()
    // from being called for nothing.
    if (logic->joinViaProxy && !logic->forceProxy)
        RaiseAlarm(logic, 13, 1);
    else if (logic->cpuAlarmRaised[13])
        ClearAlarm(logic, 13);
}

// The proxy of this attempt (step 5); empty when none.
struct ProxyChoice
{
    // Room for a host name of 128 characters and the NUL, which matches the length check in
    // ChooseProxy().
    char address[129] = {};
    char port[8] = {};
    // Set only for a direct attempt that has a proxy to fall back on. RunJoin() then arms the
    // retry timer, and a refusal ends in RETRY instead of BAD.
    bool retryAllowed = false;
};

// The first attempt goes direct and the retry goes through the proxy. With a proxy known, the
// first call gives an empty address and retryAllowed true. The next one, with joinRetry set, gives
// the address, joinViaProxy true and retryAllowed false, so a retry cannot ask for another one.
ProxyChoice ChooseProxy(AppLogic* logic, bool retryDisabled, const char* fn)
{
    ProxyChoice choice;
    // The flag lives in the logic and may still be set from the attempt before, so it is cleared
    // ahead of the early returns.
    logic->joinViaProxy = false;
    if (logic->directRouterJoin)
        return choice;
    // With distributed proxies the router's own host serves as the proxy, on port 443. Otherwise
    // the address comes from the manager's settings.
    if (LogicDistributedProxies(logic))
    {
        QelUri uri;
        if (!QelUriConstructCStr(&uri, logic->routerAddress, logic->allocator))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelUriConstruct failed");
        }
        else
        {
            const char* host = QelUriGetHost(&uri);
            // An overlong host is dropped, not cut, because a shortened name would point to some
            // other host. The address then stays empty and the join runs without a proxy.
            if (host && std::strlen(host) > 128)
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Router hostname %s too long", host);
            else if (host)
            {
                QelStrLCpy(choice.address, host, sizeof(choice.address));
                QelStrLCpy(choice.port, "443", sizeof(choice.port));
            }
            QelUriDestruct(&uri);
        }
    }
    else
    {
        char address[128] = {};
        char port[8] = {};
        char reverse[128] = {};
        char reversePort[8] = {};
        int32_t type = 0;
        GetCurrentZeltoManagerProxyAddress(logic, address, port, reverse, reversePort, &type);
        QelStrLCpy(choice.address, address, sizeof(choice.address));
        QelStrLCpy(choice.port, port, sizeof(choice.port));
    }
    if (choice.address[0] == '\0')
        return choice;
    if (logic->joinRetry)
    {
        logic->joinViaProxy = true;
    }
    else if (logic->forceProxy)
    {
        logic->joinViaProxy = true;
    }
    else
    {
        // Only the knowledge that a proxy exists is kept. The address is emptied again so that
        // RunJoin() skips the web proxy lookup for a direct attempt.
        choice.retryAllowed = !retryDisabled;
        choice.address[0] = '\0';
        choice.port[0] = '\0';
    }
    return choice;
}

bool CreateParticipant(AppLogic* logic, const ProxyChoice& proxy, const AppWpadWebProxyInfo_& web,
                       bool haveWeb)
{
    const char* fn = "JoinThreadEntry";
    QelApp_* media = logic->media;
    AppConfiguration* c = logic->configuration;
    // Without a configuration the media ports range from 50000 to 65535.
    const uint16_t low = static_cast<uint16_t>(c ? AppConfigurationGetMediaLowPort(c) : 50000);
    const uint16_t high = static_cast<uint16_t>(c ? AppConfigurationGetMediaHighPort(c) : 65535);
    const char* name = logic->displayName;
    // An empty participant ID is replaced by the endpoint's ID.
    const char* id = logic->participantId[0] ? logic->participantId : logic->endpointId;
    const char* webHost = haveWeb ? web.host : nullptr;
    const char* webPort = haveWeb ? web.port : nullptr;
    const char* webUser = haveWeb ? web.user : nullptr;
    const char* webPassword = haveWeb ? web.password : nullptr;
    const bool via = logic->joinViaProxy;
    bool ok = false;
    // The user message depends on the route only: 84 for a join through the proxy, 33 for a direct
    // one, whether secured or not.
    int32_t message = via ? 84 : 33;
    if (!media->managerSecured)
    {
        ok = via ? CreateLocalParticipantProxied(logic, id, name, low, high, proxy.address,
                                                 proxy.port, webHost, webPort, webUser, webPassword)
                 : CreateLocalParticipant(logic, id, name, low, high);
        if (!ok)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          via ? "CreateLocalParticipantProxied() returned error!"
                              : "CreateLocalParticipant() returned error!");
    }
    else
    {
        // The factory is built in memory from the logic's allocator, so it has to be destructed
        // and then deallocated by hand with the same size.
        void* memory = QelAllocatorAllocate(logic->allocator, sizeof(SrtpFactory));
        auto* factory =
            memory ? SrtpFactoryConstruct(static_cast<SrtpFactory*>(memory), logic->allocator)
                   : nullptr;
        if (factory == nullptr)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "SrtpFactoryConstruct() returned NULL!");
            // Construction failed, so there is nothing to destruct and only the memory goes back.
            if (memory)
                QelAllocatorDeallocate(logic->allocator, memory, sizeof(SrtpFactory));
        }
        else
        {
            // From here the media object holds the factory. It is set before the participant is
            // created, as the call below gets no factory argument.
            media->srtpFactory = factory;
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Using secured RTP for media transport");
            // Unlike the plain case, one function serves both routes, and a NULL proxy address and
            // port stand for the direct one.
            ok = CreateSecureLocalParticipant(
                logic, id, name, low, high, via ? proxy.address : nullptr,
                via ? proxy.port : nullptr, webHost, webPort, webUser, webPassword);
            if (!ok)
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              via ? "CreateSecureProxiedLocalParticipant() returned error!"
                                  : "CreateSecureLocalParticipant() returned error!");
                SrtpFactoryDestruct(factory);
                QelAllocatorDeallocate(logic->allocator, factory, sizeof(SrtpFactory));
                // The pointer is cleared after the factory is freed, so that a later teardown of
                // the media object does not find a dangling one.
                media->srtpFactory = nullptr;
            }
        }
    }
    if (!ok)
    {
        AppLogicSendUserMessage(logic, message, nullptr);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "CreateQelAppParticipant() returned error!");
    }
    return ok;
}

void SetUpParticipant(AppLogic* logic)
{
    const char* fn = "JoinThreadEntry";
    QelApp_* media = logic->media;
    // There may be no transports record, in which case both values are logged as false.
    AppConferenceTransports* t = AppConferenceTransportsOf(media);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "viaZeltoProxy = %s   viaWebProxy = %s",
                  t && t->viaZeltoProxy ? "QEL_TRUE" : "QEL_FALSE",
                  t && t->viaWebProxy ? "QEL_TRUE" : "QEL_FALSE");
    QelAppParticipantHandle handle = &media->participant;
    QelLocalParticipant* local = QelAppParticipantGetLocalParticipant(handle);
    QelLocalParticipantSetDecoderCacheSize(local, 20);
    const QelUri* own = QelLocalParticipantGetUri(local);
    if (own)
        QelUriAsStr(own, logic->localUri, sizeof(logic->localUri));
    AppConfiguration* c = logic->configuration;
    QelAppCapturerSetEncoderBaseBaseLayerBwLimit(
        &media->capturer, c ? AppConfigurationGetBaseBaseLayerEncodeBwLimit(c) : 93000);
    QelAppCapturerAttachParticipant_(&media->capturer, handle);
    QelAppRendererAttachParticipant_(&media->renderer, media->participant);
    // The callbacks must be in place before QelAppParticipantJoin() is called, or the router's
    // answer could come with nobody to wake the join thread.
    QelAppParticipantRegisterConnectCallback(handle, OnJoinAck);
    QelAppParticipantRegisterConnectFailedCallback(handle, OnJoinNAck);
    QelAppParticipantRegisterRemoteDisconnectCallback(handle, OnRemoteDisconnect);
    QelAppParticipantRegisterLeaveCompletedCallback(handle, OnLeaveAck);
    QelAppParticipantRegisterReferCallback(handle, OnRefer);
    QelAppParticipantRegisterRtpSessionConnectivityCheckFailedCallback(
        handle, OnRtpSessionConnectivityCheckFailed);
    RegisterCodecs(handle);
    // Bandwidth from the bind-user profile.
    if (logic->bindUserReceiveLimit >= 0)
        QelLocalParticipantSetMaxReceiveBandwidth(
            local, static_cast<uint32_t>(logic->bindUserReceiveLimit) < kMaxBandwidth
                       ? static_cast<uint32_t>(logic->bindUserReceiveLimit)
                       : kMaxBandwidth);
    // A negative limit means that the profile sets none, and the participant keeps its own
    // maximum.
    if (logic->bindUserSendLimit >= 0)
        QelLocalParticipantSetMaxSendBandwidth(local,
                                               static_cast<uint32_t>(logic->bindUserSendLimit));
    AppFeccConfClientInit(logic, local, &media->renderer, LoopTimers());
    if (c)
        QelAppRendererAllowLetterBoxScaling_(&media->renderer,
                                             AppConfigurationLetterBoxScalingAllowed(c));
    ApplyPendingLectureModeCommand(logic, fn);
}

// Step 26-27 and the decision of step 25 that ends badly.
void EndBad(AppLogic* logic, bool joinCalled, bool cancelled)
{
    QelApp_* media = logic->media;
    // The router is told only if QelAppParticipantJoin() succeeded. Before that there is no
    // membership to give up.
    if (joinCalled && media && media->participant)
        QelAppParticipantLeave(&media->participant);
    DisarmJoinTimer(logic);
    if (media && media->participant)
    {
        // With the state at LEAVING, a late refusal or connectivity failure during the teardown is
        // no longer taken for an answer to the join. The old state is put back because the event
        // thread decides by it how to handle the end.
        const int32_t previous = logic->state;
        logic->state = APP_STATE_LEAVING;
        StopMedia(logic);
        logic->state = previous;
        DestroyQelAppParticipant(logic);
    }
    // Posted only after the participant is gone, so that the event thread does not meet one that
    // is still being torn down. The media object stays for the next attempt.
    PostJoinEnd(logic, APP_INTERNALEVENT_JOINTHREADEND_BAD, cancelled);
    SendActionDone(logic);
}

// Checked between the steps of RunJoin(), because a stop only sets a flag and cannot break into a
// step that is running.
bool Stopped(AppLogic* logic)
{
    if (!logic->joinStopRequested)
        return false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "JoinThreadEntry", "Call is abnormally terminated");
    return true;
}

bool Progress(AppLogic* logic, const char* when, bool* cancelled)
{
    // A false result means the attempt must not go on. Only terminateRequested makes it a user's
    // cancel, and cancelled is never set back to false here, so it holds for the rest of the
    // attempt.
    if (UpdateProgress(logic))
        return true;
    if (logic->terminateRequested)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "JoinThreadEntry", "got user cancel %s", when);
        *cancelled = true;
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "JoinThreadEntry", "Call is cancelled %s", when);
    }
    return false;
}

// Leads to one of four ends: GOOD, BAD, RETRY or TIMEOUT. EndBad() takes down the participant for
// BAD, while the other three leave it in place for the event thread.
void RunJoin(AppLogic* logic)
{
    const char* fn = "JoinThreadEntry";
    bool cancelled = false;
    const bool retryDisabled =
        logic->configuration &&
        AppConfigurationRetryToVRUsingZeltoProxyDisabled(logic->configuration);
    if (Stopped(logic))
        return EndBad(logic, false, false);
    // A retry always means the proxy, so it is given up when the router can be reached over IPv6
    // only, which is family 30 here.
    if (logic->joinRetry && GetDestinationIPFamily(logic->allocator, logic->routerAddress) == 30)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "ZeltoRouter has only IPV6 address. Will not retry using ZeltoProxy");
        return EndBad(logic, false, false);
    }
    StopDeviceTests(logic);
    if (logic->joinRetry)
        SendProgress(logic, ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000, "");
    else
        SendProgress(logic, ZELTO_CLIENT_OUT_EVENT_PROGRESS_900, logic->conferenceId);
    if (Stopped(logic))
        return EndBad(logic, false, false);
    const ProxyChoice proxy = ChooseProxy(logic, retryDisabled, fn);
    if (!Progress(logic, "before CreateQelAppObj()", &cancelled) || Stopped(logic))
        return EndBad(logic, false, cancelled);
    // The media object outlives an attempt and is built only when there is none yet. The
    // participant belongs to one attempt, so the one left from before is destroyed below.
    if (logic->media == nullptr && !CreateQelAppObj(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "CreateQelAppObj() returned error!");
        return EndBad(logic, false, false);
    }
    if (Stopped(logic))
        return EndBad(logic, false, false);
    DestroyQelAppParticipant(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Joining using ID %s with userID of %s and display name %s", logic->participantId,
                  logic->boundUser, logic->displayName);
    AppWpadWebProxyInfo_ web{};
    bool haveWeb = false;
    // The web proxy matters only on the way to the proxy of this attempt. For a direct attempt the
    // address is empty and the lookup is skipped.
    if (proxy.address[0] && !logic->directRouterJoin)
    {
        AppWpadData_ data{};
        // The web proxy is used only if exactly one entry comes back, it is of the proxy type and
        // it names a host. Otherwise CreateParticipant() gets NULL for all four values.
        if (AppLogicCollectWebProxyConfiguration(logic, &data, &web, proxy.address))
            haveWeb = AppWpadGetWebProxy(&data, &web, 1) == 1 &&
                      web.accessType == APP_WPAD_ACCESS_PROXY && web.host[0] != '\0';
    }
    if (!CreateParticipant(logic, proxy, web, haveWeb))
        return EndBad(logic, false, false);
    SetUpParticipant(logic);
    if (Stopped(logic))
        return EndBad(logic, false, false);
    SetMaxSendReceiveBandWidth(logic);
    if (Stopped(logic))
        return EndBad(logic, false, false);
    UpdateProxyAlarm(logic);
    if (Stopped(logic))
        return EndBad(logic, false, false);
    if (!Progress(logic, "after CreateQelAppObj()", &cancelled))
        return EndBad(logic, false, cancelled);
    StartMedia(logic);
    if (!Progress(logic, "after StartMedia()", &cancelled) || Stopped(logic))
        return EndBad(logic, false, cancelled);
    // The flags and the queue are cleared before the timer is armed and the join is sent, since
    // both can set them from other threads. Clearing them later could lose a real answer and leave
    // the thread waiting.
    logic->joinAcknowledged = false;
    logic->joinRefused = false;
    logic->joinTimedOut = false;
    void* item = nullptr;
    // Drops wake-ups left over from an earlier attempt. This may also swallow the entry of a stop,
    // but a stop sets joinStopRequested before it pushes, so the check ahead of the join still
    // sees it.
    while (QelQueueTryPop(&logic->joinQueue, &item) == QEL_QUEUE_POP_STATUS_OK)
    {
    }
    // Only an attempt that can fall back to the proxy gets a time limit of its own. The others
    // wait for an answer, a stop or a failure.
    if (proxy.retryAllowed)
    {
        // The default is 6 seconds, and limited bandwidth mode allows three times the configured
        // value. A setting of 10 becomes 30 seconds, or 30000000000 nanoseconds.
        uint32_t seconds =
            logic->configuration ? AppConfigurationGetJoinRetryTimer(logic->configuration) : 6;
        if (logic->configuration && AppConfigurationGetVideoPreferences(logic->configuration) == 3)
            seconds *= 3;
        if (!ArmJoinTimer(logic, seconds * kSecond, fn))
        {
            AppLogicSendUserMessage(logic, 42, nullptr);
            return EndBad(logic, false, false);
        }
    }
    if (Stopped(logic))
        return EndBad(logic, false, false);
    QelUri router;
    if (!QelUriConstructCStr(&router, logic->routerAddress, logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelUriConstructCStr() returned error!");
        AppLogicSendUserMessage(logic, 42, nullptr);
        return EndBad(logic, false, false);
    }
    // The conference is addressed as the name part of the router's URI.
    QelUriSetName(&router, logic->conferenceId);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "joining conference at selected ZeltoRouter");
    const bool joined = QelAppParticipantJoin(&logic->media->participant, &router);
    QelUriDestruct(&router);
    if (!joined)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "QelAppParticipantJoin failed");
        // A join that could not be sent is handled like a refusal. The blocking wait is skipped,
        // as no callback may ever come to end it.
        logic->joinRefused = true;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "returned from QelAppParticipantJoin()");
    bool counted = false;
    if (!Progress(logic, "after QelAppParticipantJoin()", &cancelled))
    {
        // After a cancel the thread must not block on the queue. The flags that the callbacks have
        // set so far decide how the attempt ends.
        counted = true;
        SendActionDone(logic);
    }
    if (Stopped(logic))
        return EndBad(logic, joined, cancelled);
    if (!logic->joinRefused && !counted)
    {
        // Blocks until a callback, the retry timer or AppJoinStopThreads() pushes an entry. The
        // entry itself is empty, so the flags are read afterwards to learn the cause.
        const QelQueuePopStatus status = QelQueuePop(&logic->joinQueue, &item);
        if (status != QEL_QUEUE_POP_STATUS_OK)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "past QelQueuePop(), queue stopped prematurely!");
            AppLogicSendUserMessage(logic, 42, nullptr);
        }
        if (Stopped(logic))
            return EndBad(logic, joined, cancelled);
        if (!Progress(logic, "after blocking QelQueuePop()", &cancelled))
            SendActionDone(logic);
    }
    // An acknowledged join ends GOOD even when the user cancelled meanwhile:
    // the router holds the call, so the event thread leaves it (the cancelled
    // byte) rather than this thread dropping it without a leave.
    if (logic->joinAcknowledged)
    {
        // Stops the timer before the result is posted, so that it cannot fire into a call that is
        // already up.
        DisarmJoinTimer(logic);
        if (logic->joinRetry && !cancelled)
            logic->conferenceActiveSuppressed = true; // reported as 1204
        PostJoinEnd(logic, APP_INTERNALEVENT_JOINTHREADEND_GOOD, cancelled);
        return;
    }
    // The order of these tests is the order of precedence: a cancel beats a refusal, and a refusal
    // beats a timeout. A cancelled attempt is therefore never retried.
    if (cancelled)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Call request is cancelled by user.");
    }
    else if (logic->joinRefused)
    {
        // A refused direct attempt with a proxy at hand is not a failure yet. No end reason is set
        // and the user sees no message.
        if (proxy.retryAllowed)
        {
            DisarmJoinTimer(logic);
            PostJoinEnd(logic, APP_INTERNALEVENT_JOINTHREADEND_RETRY, false);
            return;
        }
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "JoinNAck() called!");
        // Set before EndBad() posts the end, so that the reason is in place when the event thread
        // handles it.
        SetConferenceEndReason(logic, 38);
    }
    else if (logic->joinTimedOut)
    {
        DisarmJoinTimer(logic);
        PostJoinEnd(logic, APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT, false);
        return;
    }
    else
    {
        // The thread was woken, but no flag says why, for instance because the queue was stopped.
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "past QelQueuePop(), no callbacks!");
        AppLogicSendUserMessage(logic, 42, nullptr);
    }
    EndBad(logic, joined, cancelled);
}

} // namespace

void* JoinThreadEntry(QelThread*, void* data)
{
    RunJoin(static_cast<AppLogic*>(data));
    return nullptr;
}

bool StartJoin(AppLogic* logic)
{
    // One join thread runs at a time. A second request is reported as a success and leaves the
    // running attempt alone.
    if (logic->joinThread.running)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "StartJoin", "join thread already started!");
        return true;
    }
    // Cleared before the thread starts, or a stop request left from earlier would end the new
    // attempt at its first check.
    logic->joinStopRequested = false;
    return AppLogicStartWorker(logic, &logic->joinThread, "AppLogicJoinThread", JoinThreadEntry);
}

void JoinBad(AppLogic* logic)
{
    // The message is sent only when the state has moved on from JOINING. The conference status is
    // cleared either way.
    if (logic->state != APP_STATE_JOINING)
        AppLogicSendUserMessage(logic, 42, nullptr);
    ClearConferenceStatus(logic);
}

// Either leaves the conference or only cleans up, and with retry set the states chosen lead to
// another attempt. While JOINING with a participant, the caller's leave flag decides between the
// two. In other cases the state does: a JOINED conference is left first, anything else goes
// straight to the cleanup.
void EndJoin(AppLogic* logic, bool leave, bool retry)
{
    const char* fn = "EndJoin";
    const bool participant = logic->media && logic->media->participant;
    if (participant && logic->state == APP_STATE_JOINING)
    {
        bool started = false;
        if (leave)
        {
            void* item = nullptr;
            // An old entry in the queue would end the wait for the acknowledgement before the
            // router has answered.
            while (QelQueueTryPop(&logic->leaveQueue, &item) == QEL_QUEUE_POP_STATUS_OK)
            {
            }
            // The state has to change before the leave starts, because OnLeaveAck() and
            // OnRemoteDisconnect() accept an acknowledgement only in one of the leaving states.
            UpdateState(logic, retry ? APP_STATE_LEAVING_RETRY : APP_STATE_LEAVING);
            // Only a final leave waits for the router's answer. A retry goes on at once.
            logic->waitLeaveAcknowledgement = !retry;
            started = StartLeave(logic);
            if (!started)
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartLeave() returned error!");
        }
        else
        {
            UpdateState(logic, retry ? APP_STATE_CLEANUP_RETRY : APP_STATE_CLEANUP);
            started = StartCleanup(logic);
            if (!started)
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartCleanup() returned error!");
        }
        // Without a worker nothing would move the state on, so the user is told and the status is
        // cleared here.
        if (!started)
        {
            AppLogicSendUserMessage(logic, 33, nullptr);
            ClearConferenceStatus(logic);
        }
        return;
    }
    // A conference left this way (its media failed the connectivity checks
    // while JOINED) ends its statistics here, as every other leave does.
    StopStatistics(logic);
    AppLogicSendUserMessage(logic, 33, nullptr);
    if (!retry)
    {
        ClearConferenceStatus(logic);
        return;
    }
    // Must be read before UpdateState() below replaces JOINED.
    const bool inConference = participant && logic->state == APP_STATE_JOINED;
    UpdateState(logic, APP_STATE_LEAVING_RETRY);
    logic->retryOn = true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "isRetryOn is %d", 1);
    // A conference whose media failed its connectivity checks still holds
    // our membership at the router: leave it (without waiting for the
    // answer) before the retry, or the retried call meets its own ghost in
    // the conference and the other members see both.
    if (inConference)
    {
        logic->waitLeaveAcknowledgement = false;
        if (StartLeave(logic))
            return;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartLeave() returned error!");
    }
    // Reached when there was no conference to leave or the leave could not be started. The status
    // is cleared only if the cleanup cannot start either.
    if (!StartCleanup(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "StartCleanup() returned error!");
        ClearConferenceStatus(logic);
    }
}

void SetConferenceEndReason(AppLogic* logic, int32_t message)
{
    // The value 105 means that no reason is set yet, so the first reason wins. After RunJoin() has
    // stored 38, a later call changes nothing until the field is back at 105.
    if (logic->pendingEndReason != 105)
        return;
    if (logic->state == APP_STATE_IDLE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "SetConferenceEndReason", "in idle state!");
        return;
    }
    logic->pendingEndReason = message;
}

void RaiseAlarm(AppLogic* logic, int32_t type, int32_t level)
{
    // An alarm that is already up is left as it is, so raising it again neither sends events nor
    // changes its level.
    if (type < 0 || type >= APP_LOGIC_NUM_ALARMS || logic->cpuAlarmRaised[type])
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "RaiseAlarm", "%s alarm raised", kAlarmTexts[type]);
    logic->cpuAlarmRaised[type] = true;
    logic->cpuAlarmLevel[type] = level;
    // Neither event has a payload, so the receiver learns that an alarm was raised but not which
    // one.
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED, nullptr, 0);
    AppLogicSendPrivateEvent(logic, 200300, nullptr, 0);
}

void ClearAlarm(AppLogic* logic, int32_t type)
{
    if (type < 0 || type >= APP_LOGIC_NUM_ALARMS || !logic->cpuAlarmRaised[type])
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "ClearAlarm", "%s alarm cleared", kAlarmTexts[type]);
    logic->cpuAlarmRaised[type] = false;
    logic->cpuAlarmLevel[type] = 0;
    // The cleared events are sent only when the last alarm goes. With alarms 0 and 13 up, clearing
    // 13 sends nothing, and clearing 0 after that sends both events.
    for (bool raised : logic->cpuAlarmRaised)
        if (raised)
            return;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED, nullptr, 0);
    AppLogicSendPrivateEvent(logic, 200301, nullptr, 0);
}

void ApplyPendingLectureModeCommand(AppLogic* logic, const char* fn)
{
    // A pending command of 3 stands for none.
    if (logic->lectureMode && logic->lectureModePendingCommand != 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Pending lecture mode command found :  (%d)",
                      logic->lectureModePendingCommand.load());
        // The pending command is atomic, so a plain copy is passed by pointer.
        int32_t command = logic->lectureModePendingCommand;
        LogicSetLectureModeViews(logic, &command);
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No pending lecture mode command");
    }
}

bool LogicDistributedProxies(AppLogic* logic)
{
    if (!logic->configuration)
        return false;
    // An unknown version counts as not distributed. "2.1.4" gives false, "3.0.1" gives true and an
    // empty text gives false.
    const std::string version = AppConfigurationGetPortalVersion(logic->configuration);
    return !version.empty() && version.find("2.1.") == std::string::npos;
}

// The timer is built in place in record, and slot points to it for as long as it exists. An
// earlier timer in the same record must be disarmed first.
int AppJoinArmTimer(AppLogic* logic, QelTimer* record, QelTimer** slot, QelTimerCallback expiry,
                    QelTime delay, const char* fn)
{
    std::lock_guard<std::mutex> lock(logic->joinTimerLock);
    // Tested under the same lock that AppJoinStopThreads() holds to close the timers, so no timer
    // can be armed behind its back.
    if (logic->joinTimersClosed)
        return APP_JOIN_TIMER_CLOSED;
    QelTimerManager* timers = LoopTimers();
    if (timers == nullptr || !QelTimerConstruct(record, expiry, logic, timers))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelTimerConstruct() returned error!");
        return APP_JOIN_TIMER_FAILED;
    }
    *slot = record;
    // The slot is already set at this point, so a timer that was built but did not start is still
    // destructed by AppJoinDisarmTimer() or by a stop.
    if (!QelTimerStart(record, delay))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelTimerStart() returned QEL_FALSE!");
        return APP_JOIN_TIMER_NOT_STARTED;
    }
    return APP_JOIN_TIMER_ARMED;
}

void AppJoinDisarmTimer(AppLogic* logic, QelTimer** slot)
{
    std::lock_guard<std::mutex> lock(logic->joinTimerLock);
    // An empty slot is fine, so callers may disarm without knowing whether a timer was armed or a
    // stop has already taken it. The lock makes sure that only one of them destructs it.
    if (*slot == nullptr)
        return;
    QelTimerDestruct(*slot);
    *slot = nullptr;
}

// Asks the join and leave threads to end but does not wait for them. The timers go first and stay
// closed until AppJoinThreadsJoined() opens them again.
void AppJoinStopThreads(AppLogic* logic)
{
    {
        std::lock_guard<std::mutex> lock(logic->joinTimerLock);
        logic->joinTimersClosed = true;
        if (logic->joinRetryTimer)
            QelTimerDestruct(logic->joinRetryTimer);
        logic->joinRetryTimer = nullptr;
        if (logic->leaveTimer)
            QelTimerDestruct(logic->leaveTimer);
        logic->leaveTimer = nullptr;
    }
    // An entry wakes a thread blocked on its queue; one left over is drained
    // by the next join or leave before it waits.
    logic->joinStopRequested = true;
    // Pushed after the flag is set, so a thread woken by this entry finds the stop request.
    QelQueueTryPush(&logic->joinQueue, nullptr);
    QelQueueTryPush(&logic->leaveQueue, nullptr);
}

// To be called only once the threads have ended. Earlier, a thread still running could miss the
// stop or arm a new timer.
void AppJoinThreadsJoined(AppLogic* logic)
{
    std::lock_guard<std::mutex> lock(logic->joinTimerLock);
    logic->joinTimersClosed = false;
    logic->joinStopRequested = false;
}
