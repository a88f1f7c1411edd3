// The page's public in-events on the event thread: one table of every code
// with its announcing name and category, its state gate, its record size and
// its handler. The record a handler reads is the queued copy; the dispatch
// has checked that the copy holds the whole record, and every text is read
// bounded by its field.
#include "AppInEventsInternal.h"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppDeviceTests.h"
#include "AppFecc.h"
#include "AppInEvent.h"
#include "AppJoin.h"
#include "AppLogicDevices.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppPortalClient.h"
#include "AppRequestInternal.h"
#include "AppSignIn.h"
#include "AppSounds.h"
#include "AppStatistics.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"
#include "SDK/Qel/Ui/QelFont.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "ZeltoClientOutEvents.h"

namespace
{

// Every public in-event enters through OnInEvent, which looks up the code in kRows and hands the
// row to AppInEventRun. That announces the event, drops a record that is too short, asks GateOpen
// about the call state and then calls the row's handler. Handlers take a local copy of the record,
// end its texts within their fields, and act on the shared AppLogic state or start a portal
// request; many answer with an out-event. Since size and gate are checked before the call, a
// handler may rely on what its row demands and must change together with it. The lookup, run and
// helper functions at the end also serve other tables.
constexpr const char kPublicPrefix[] = "ZELTO_CLIENT_IN_EVENT_";

// Out-event 1100 and 1501: two 32-bit words.
void SendActionDone(AppLogic* logic, int32_t inEvent)
{
    // The first word tells the page which in-event has finished, so one out-event code serves
    // several requests; the second word is zero here. CancelCall, for example, sends its own
    // in-event code followed by 0.
    const int32_t record[2] = {inEvent, 0};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ACTION_DONE, record, sizeof(record));
}

void SendDeviceTest(AppLogic* logic, int32_t device, int32_t action, int32_t result)
{
    // The record is filled by position, so device, action and result must keep the order of the
    // struct's fields. In this file device 1 is the speaker, 2 the microphone and 3 the camera;
    // result 1 means done and 2 means failed or refused.
    ZeltoClientOutEventDeviceTest_ record{device, action, result};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST, &record, sizeof(record));
}

// A portal request on the page's behalf: the record is the full request
// input, zero beyond what the caller filled.
ZeltoClientSoapRequestInput_* NewRequest(uint32_t type)
{
    // The nothrow form yields NULL when memory runs out, so each caller tests the result before
    // filling it. Callers hold it in a unique_ptr, which frees it when the handler returns.
    auto* in = new (std::nothrow) ZeltoClientSoapRequestInput_();
    if (in)
        in->typeRequest = type;
    return in;
}

// Sends a prepared request under the portal, user and password of the current session, read at the
// moment of the call. The caller still owns the request and frees it after this returns, so the
// pointer must not be used beyond the call. A NULL callback is allowed, as ClearRaiseHand shows.
void StartSessionRequest(AppLogic* logic, const ZeltoClientSoapRequestInput_* in,
                         ZeltoClientSoapCallback callback)
{
    AppInEventCredentials credentials;
    AppInEventSessionCredentials(logic, &credentials);
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, in, credentials.portal, credentials.user,
                                            credentials.password, callback);
}

// NULL as long as there is no media object. Callers test the result instead of the media pointer,
// which matters for handlers whose gate checks the call state alone.
QelAppRenderer* Renderer(AppLogic* logic)
{
    return logic->media ? &logic->media->renderer : nullptr;
}

// A handler of another module that takes the record as it stands.
template <typename Record, auto Handler>
void WithRecord(AppLogic* logic, const void* payload, uint32_t size)
{
    // The handler gets the address of a local copy, so it must not keep the pointer after it
    // returns. Making the handler a template argument turns each use into a plain function that
    // fits the table's handler type, so no wrapper has to be written per event.
    const auto record = AppInEventRecord<Record>(payload, size);
    Handler(logic, &record);
}

// ------------------------------------------------------------ calls

void SignIn(AppLogic* logic, const void* payload, uint32_t)
{
    // The size is not passed on, so the sign-in code depends on the row's record size: a shorter
    // payload never gets here.
    LogicSignIn(logic, payload, ZELTO_CLIENT_SIGN_IN_CLIENT);
}

// Unlike LeaveCall, this answers with the action-done event as soon as Cancel returns, whatever
// the call state was, because its row has no gate.
void CancelCall(AppLogic* logic, const void*, uint32_t)
{
    Cancel(logic, 1);
    SendActionDone(logic, ZELTO_CLIENT_IN_EVENT_CANCEL);
}

void LeaveCall(AppLogic* logic, const void*, uint32_t)
{
    Leave(logic);
}

// The row's gate lets this through in the answering state alone, so an answer that arrives after
// the call has moved on is dropped before it gets here.
void Answer(AppLogic* logic, const void*, uint32_t)
{
    RavoAnswer(logic);
}

// Declines only a ringing call; reports 1100 in every state.
void Decline(AppLogic* logic, const void*, uint32_t)
{
    RavoDecline(logic);
}

// ------------------------------------------------------------ self-view, mute, share

void Preview(AppLogic* logic, const void* payload, uint32_t size)
{
    // Mode 0 stops the self-view and modes 1 and 2 start it. The media object is used without a
    // test because the preview gate has already required it, along with ready media and the joined
    // state.
    const char* fn = "Preview";
    const auto record = AppInEventRecord<ZeltoClientInEventPreview_>(payload, size);
    // The unsigned cast lets one comparison catch negative values too: -1 becomes 4294967295,
    // which is above 2 and is therefore lowered to 2, just like a mode of 3.
    uint32_t mode = static_cast<uint32_t>(record.previewMode);
    if (mode > 2)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Illegal preview mode (%u) passed to Preview()",
                         mode);
        mode = 2;
    }
    QelApp_* media = logic->media;
    if (mode == 0)
    {
        QelAppCapturerStopPreview(&media->capturer);
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Self-view stopped");
    }
    else
    {
        // The mode is set on the renderer before the capturer starts to feed it, so the self-view
        // begins in the requested form.
        QelAppRendererSetPreviewMode(&media->renderer, mode);
        QelAppCapturerStartPreview(&media->capturer, &media->renderer);
        if (AppLogicGetRoomSystemMode())
        {
            uint8_t monitor = 0;
            // The monitor choice is the byte at offset 4 of the record, right after the 32-bit
            // mode. It is copied out by offset, so a change to the record's layout has to be
            // followed here. Outside room system mode the byte is ignored.
            std::memcpy(&monitor, reinterpret_cast<const uint8_t*>(&record) + 4, 1);
            QelAppRendererSetPreviewMonitor(&media->renderer, monitor != 0);
        }
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Self-view started");
    }
    // From here on the corrected mode is used, not the one received. A request for mode 7 is
    // stored as 2, saved in the configuration as 2 and reported to the page as 2, so all three
    // agree.
    logic->previewMode = static_cast<int32_t>(mode);
    if (logic->configuration)
        AppConfigurationSetSelfViewPIPStatus(logic->configuration, mode);
    const int32_t status = static_cast<int32_t>(mode);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE, &status, sizeof(status));
}

void MuteIn(AppLogic* logic, const void* payload, uint32_t size)
{
    SetMicrophoneMute(logic, AppInEventRecord<ZeltoClientInEventMute_>(payload, size).willMute);
}

void SetSpeakerMute(AppLogic* logic, const void* payload, uint32_t size)
{
    const bool mute = AppInEventRecord<ZeltoClientInEventMute_>(payload, size).willMute != 0;
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, "SetSpeakerMute", "mute flag is %s",
                     mute ? "true" : "false");
    // The result starts as failure and becomes 0 when there is a media object to act on. Without
    // one speakerMuted keeps its old value, yet the page still gets an answer.
    int32_t result = 1;
    if (logic->media)
    {
        if (mute)
            MuteSpeaker(logic);
        else
            UnmuteSpeaker(logic);
        logic->speakerMuted = mute;
        result = 0;
    }
    // The answer has the flag in byte 0, three zero bytes, and the 32-bit result at offset 4. A
    // mute request without media gives 1, 0, 0, 0 and then the value 1: the flag repeats what was
    // asked, and the result tells whether it happened.
    uint8_t record[8] = {};
    record[0] = mute ? 1 : 0;
    std::memcpy(record + 4, &result, sizeof(result));
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT, record, sizeof(record));
}

void MuteVideo(AppLogic* logic, const void* payload, uint32_t size)
{
    SetVideoPrivacy(logic, AppInEventRecord<ZeltoClientInEventMute_>(payload, size).willMute);
}

void MuteDefaultRendering(AppLogic* logic, const void* payload, uint32_t size)
{
    // Just stores the flag; nothing is started, stopped or reported back to the page from here.
    logic->muteDefaultRendering =
        AppInEventRecord<ZeltoClientInEventMute_>(payload, size).willMute != 0;
}

// The stored rate is divided by 1000 for a function that takes kilobits: 1500000 becomes 1500. The
// value -1 is passed through untouched, since the integer division would turn it into 0 and so
// into a different setting.
void SetRecvMaxFromMedia(AppLogic* logic)
{
    const int32_t rate = logic->media->maxReceiveRate;
    SetRecvMaxKbps(logic, rate == -1 ? -1 : rate / 1000);
}

void Share(AppLogic* logic, const void* payload, uint32_t size)
{
    // The record picks one of three kinds of share: a nonzero windowId with the desktop type
    // shares a screen, any other nonzero windowId shares a window, and a zero windowId sets up a
    // source for frames supplied by the page. The share gate guarantees the payload, the media
    // object and the joined state.
    const char* fn = "Share";
    const auto record = AppInEventRecord<ZeltoClientInEventShare_>(payload, size);
    QelApp_* media = logic->media;
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Local share: %s", logic->sharing ? "on" : "off");
    APP_IN_EVENT_LOG(
        QEL_LOG_LEVEL_DEBUG, fn, "Local share: %s, window: %x, appShareSourceBuilt: %u",
        logic->sharing ? "on" : "off", record.windowId, media->shareSource != nullptr ? 1u : 0u);
    // A new share replaces the running one, which is stopped first. It is not brought back if the
    // new one then fails to start.
    if (logic->sharing)
        Unshare(logic);
    if (record.windowId != 0 && record.shareType == ZELTO_CLIENT_SHARE_TYPE_DESKTOP)
    {
        // The frame rate is set before the capture starts. Without a configuration it falls back
        // to 2 for a screen and 3 for a window.
        QelAppCapturerSetDesktopShareFps(
            &media->capturer,
            logic->configuration ? AppConfigurationGetDesktopShareFps(logic->configuration) : 2);
        // The host stored the screen's id text (the display number) that the
        // desktop list offered; the screen manager finds the screen by it.
        char id[sizeof(record.desktopId) + 1];
        // The buffer is one character longer than the field, so a text that fills the field
        // completely still has room for its terminator.
        AppInEventText(id, record.desktopId);
        QelString idText;
        if (!QelStringConstructCStr(&idText, id, logic->allocator))
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "QelStringConstructCStr Failed");
            return;
        }
        // The string is needed for the search alone and is destructed right after it, before the
        // result is tested, so that neither the failing nor the successful path has to release it.
        QelScreen* screen = QelScreenManagerFindScreen(&logic->screenManager, &idText);
        QelStringDestruct(&idText);
        // The screen is stored before the capture starts and cleared again on failure, so
        // screenShare does not keep naming a screen that is not being shared. A screen that was
        // not found takes the same failure path, with user message 33.
        logic->screenShare = screen;
        if (screen == nullptr || !QelAppCapturerStartScreenShare(&media->capturer, screen))
        {
            logic->screenShare = nullptr;
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn,
                             "QelAppCapturerStartScreenShare() returned error!");
            AppLogicSendUserMessage(logic, 33, nullptr);
            return;
        }
        // Set only after the capturer has accepted the screen, because the next Share uses this
        // flag to decide whether something must be stopped. The pixel rate per stream is worked
        // out after it, so that it can take the new share into account.
        logic->sharing = true;
        LogicUpdateCpuPixelRatePerStream(logic);
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Local share for screen started");
    }
    else if (record.windowId != 0)
    {
        QelAppCapturerSetWindowShareFps(
            &media->capturer,
            logic->configuration ? AppConfigurationGetWindowShareFps(logic->configuration) : 3);
        QelWindowCapturerWindowId window{record.windowId};
        // For a window the desktopId field carries the text that is handed to the capturer as the
        // window's name, so one field has two meanings depending on the share type.
        char name[sizeof(record.desktopId) + 1];
        AppInEventText(name, record.desktopId);
        if (!QelAppCapturerStartWindowShare(&media->capturer, &window, name))
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn,
                             "QelAppCapturerStartWindowShare() returned error!");
            AppLogicSendUserMessage(logic, 33, nullptr);
            return;
        }
        logic->sharing = true;
        LogicUpdateCpuPixelRatePerStream(logic);
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Local share for application window started");
    }
    else if (media->shareSource == nullptr)
    {
        // Frames come from the page (in-event 602) into a source of our own.
        QelLocalParticipant* local = media->participant
                                         ? QelAppParticipantGetLocalParticipant(&media->participant)
                                         : nullptr;
        auto* source = static_cast<QelLocalSource*>(
            QelAllocatorAllocate(logic->allocator, sizeof(QelLocalSource)));
        // Both the memory and a local participant are needed before the constructor is tried. If
        // either is missing, or construction fails, the branch below releases the bare memory
        // without destructing an object that never came to exist.
        const bool built = source && local &&
                           QelLocalSourceConstruct(source, 2, "Application", logic, local,
                                                   logic->allocator) != nullptr;
        if (!built)
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to share application source");
            if (source)
                QelAllocatorDeallocate(logic->allocator, source, sizeof(QelLocalSource));
            return;
        }
        // The source is added to the participant first and then kept in shareSource. A non-null
        // shareSource makes a later request with a zero windowId skip this setup, so a second
        // source is not created on top of the first.
        QelLocalParticipantAddLocalSource_(local, source);
        media->shareSource = source;
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Local share for external source started");
    }
    // Reached after any successful start, and also when a page-supplied source already existed.
    // Failed starts have returned before this point and leave the receive limit alone. In room
    // system mode the limit is not touched.
    if (!AppLogicGetRoomSystemMode())
        SetRecvMaxFromMedia(logic);
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Share started");
}

void UnshareEvent(AppLogic* logic, const void*, uint32_t)
{
    Unshare(logic);
    SendActionDone(logic, ZELTO_CLIENT_IN_EVENT_UNSHARE);
}

void SendFrame(AppLogic* logic, const void* payload, uint32_t size)
{
    // The row has checked the first 16 bytes alone, so the size goes along and the receiver can
    // compare the pixel data with what that head announces.
    OnGuiSendShareFrame(logic, payload, size);
}

// ------------------------------------------------------------ window and layout

void Resize(AppLogic* logic, const void* payload, uint32_t size)
{
    const auto record = AppInEventRecord<ZeltoClientInEventResize_>(payload, size);
    AppLogicRect rect;
    {
        // Reading the old rectangle, deciding and storing the new one happen under one lock, so no
        // other holder of requestLock sees a half-written rectangle. An all-zero request counts as
        // no rectangle and leaves the stored one as it is.
        QelMutexLocker lock(&logic->requestLock);
        const AppLogicRect old = logic->videoRect;
        const bool wasSet = old.left || old.top || old.right || old.bottom;
        const bool given = record.x || record.y || record.width || record.height;
        // A rectangle that was never set stays unset: the window is not ours.
        if (wasSet && given)
            logic->videoRect = {record.x, record.y,
                                static_cast<int32_t>(int64_t(record.x) + record.width),
                                static_cast<int32_t>(int64_t(record.y) + record.height)};
        rect = logic->videoRect;
    }
    // Called after the lock's scope has ended. The rectangle is therefore read again below instead
    // of using the earlier copy, so that whatever the adjustment stored is what the renderer gets.
    if (logic->sharedVideoMemoryOn)
        LogicAdjustLayoutRectForVirtualCamera(logic);
    // The gate also admits the joining and leaving states. In those the rectangle is just
    // remembered; the renderer's window is moved in the joined state alone.
    if (logic->state == APP_STATE_JOINED)
    {
        {
            QelMutexLocker lock(&logic->requestLock);
            rect = logic->videoRect;
        }
        QelRectangle position{rect.left, rect.top, rect.right, rect.bottom};
        QelAppRendererSetVideoWindowPosition(&logic->media->renderer, &position);
    }
}

void ParticipantsLimit(AppLogic* logic, const void* payload, uint32_t size)
{
    LogicSetParticipantsLimit(
        logic,
        AppInEventRecord<ZeltoClientInEventParticipantsLimit_>(payload, size).maxNumParticipants);
}

void OnGuiLayoutChange(AppLogic* logic, const void* payload, uint32_t size)
{
    AppInEventApplyPreferredLayout(
        logic, AppInEventRecord<ZeltoClientInEventLayout_>(payload, size).numPreferred,
        "OnGuiLayoutChange");
}

// ------------------------------------------------------------ sounds

void SetEchoCancel(AppLogic* logic, const void* payload, uint32_t size)
{
    // The audio setting is applied as a pair, so the flag that this event does not carry is taken
    // from the configuration. Without a configuration it counts as on: enable 0 then gives echo
    // cancellation off and gain control on.
    const bool echo = AppInEventRecord<ZeltoClientInEventEnable_>(payload, size).enable != 0;
    const bool agc =
        logic->configuration ? AppConfigurationAudioAGCEnabled(logic->configuration) : true;
    OnGuiSetAudioSetting(logic, echo, agc);
}

void SetAgc(AppLogic* logic, const void* payload, uint32_t size)
{
    // The mirror image of SetEchoCancel: gain control comes from the record and echo cancellation
    // from the configuration. Passing a fixed value for the other flag would undo the user's
    // earlier choice.
    const bool agc = AppInEventRecord<ZeltoClientInEventEnable_>(payload, size).enable != 0;
    const bool echo =
        logic->configuration ? AppConfigurationEchoCancellationEnabled(logic->configuration) : true;
    OnGuiSetAudioSetting(logic, echo, agc);
}

void DialTone(AppLogic* logic, const void* payload, uint32_t size)
{
    const auto record = AppInEventRecord<ZeltoClientInEventDialTone_>(payload, size);
    // Just the first character of the tone text is played, for the length the record gives;
    // further characters are ignored.
    PlayDialTone(logic, record.tone[0], record.durationMs);
}

void ContinuousDialTone(AppLogic* logic, const void* payload, uint32_t size)
{
    // Plays one tone of fixed length 120, in the unit DialTone uses for durationMs. The matching
    // stop event has no handler in the table, so the tone ends by its own length.
    PlayDialTone(logic, AppInEventRecord<ZeltoClientInEventDtmfTone_>(payload, size).tone[0], 120);
}

// ------------------------------------------------------------ far-end control, framework

void* StartFwThreadEntry(QelThread*, void* logic)
{
    // Adapts the start function to the thread's entry signature. The argument is the AppLogic
    // passed when the worker was started, so it must outlive the thread.
    StartFwThread(static_cast<AppLogic*>(logic));
    return nullptr;
}

void StartFramework(AppLogic* logic, const void*, uint32_t)
{
    // A second request while the worker is still running is dropped without a word, so two workers
    // never share the same thread record.
    if (logic->startFwThread.running)
        return;
    // The worker logs its own failures; their line names the framework start.
    AppLogicStartWorker(logic, &logic->startFwThread, "AppLogicStartFwThread", StartFwThreadEntry);
}

void Monitors(AppLogic* logic, const void* payload, uint32_t size)
{
    // The numbers are normalised, not passed through. With two monitors just the exact pair 1, 0
    // is kept as swapped; anything else, such as 2, 3, becomes 0, 1. Any count other than 2,
    // including 0, becomes one monitor with the zeroed index 0.
    const auto record = AppInEventRecord<ZeltoClientInEventSetMonitors_>(payload, size);
    AppGuiMonitorParams params{};
    if (record.numMonitors == 2)
    {
        params.numMonitors = 2;
        const bool swapped = record.monitors[0] == 1 && record.monitors[1] == 0;
        params.monitors[0] = swapped ? 1 : 0;
        params.monitors[1] = swapped ? 0 : 1;
    }
    else
    {
        params.numMonitors = 1;
    }
    SetMonitors(logic, &params);
}

void SendBandwidth(AppLogic* logic, const void* payload, uint32_t size)
{
    // Both values must be in range, 1 to 7 for the bandwidth and 1 to 3 for the layers, or the
    // request is dropped without log or answer. The layer count is tested but not passed on: 4
    // with 2 layers applies 4, while 4 with 0 layers does nothing.
    const auto record = AppInEventRecord<ZeltoClientInEventSendBandwidth_>(payload, size);
    if (record.sendBandwidth >= 1 && record.sendBandwidth <= 7 && record.layers >= 1 &&
        record.layers <= 3)
        ChangeBandwidths(logic, record.sendBandwidth);
}

// ------------------------------------------------------------ portal login and sign-off

void OnGuiLogIn(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "OnGuiLogIn";
    const auto record = AppInEventRecord<ZeltoClientInEventLogin_>(payload, size);
    // State 1 means that no portal login is under way, and it is the sole state from which one may
    // begin. Two quick login events therefore start one request; the second finds state 2 and is
    // logged and ignored.
    const int32_t state = logic->portalSignInState;
    if (state != 1)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "Tried to log-in when loginState = %i", state);
        return;
    }
    // The previous portal session is signed off before the new names are even looked at, so a
    // login with an empty user name also ends the old session.
    LogicSignOff(logic, 1, 0);
    char portal[sizeof(record.portalUri) + 1];
    char user[sizeof(record.userName) + 1];
    char password[sizeof(record.userPass) + 1];
    AppInEventText(portal, record.portalUri);
    AppInEventText(user, record.userName);
    AppInEventText(password, record.userPass);
    // Login type 4 may go without user name and password; every other type needs both. If one is
    // empty, no request is made and the refusal below answers in place of the portal.
    if (logic->loginType == 4 || (user[0] != '\0' && password[0] != '\0'))
    {
        // State 2 marks the login as under way. From now on OnGuiLogIn refuses another login, and
        // LogInCancel has something to cancel.
        logic->portalSignInState = 2;
        std::unique_ptr<ZeltoClientSoapRequestInput_> in(NewRequest(ZELTO_SOAP_LOG_IN));
        if (!in)
            return;
        std::memcpy(in->portalUri, portal, sizeof(in->portalUri) - 1);
        in->kind = record.reserved; // the login kind
        ZeltoClientSoapInterfaceMakeSoapRequest(logic, in.get(), portal, user, password, nullptr);
        return;
    }
    ZeltoClientOutEventLogin_ login;
    // The whole struct is cleared first, so the bytes behind the short texts and in fields not set
    // here reach the page as zeros and not as leftover stack contents.
    std::memset(&login, 0, sizeof(login));
    login.error = 401;
    AppInEventText(login.portalUri, record.portalUri);
    AppInEventText(login.userName, record.userName);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LOGIN, &login, sizeof(login));
    // A refusal is told in three events, each with error 401: login, linked and signed out, in
    // that order. The state is back at 1 after the first, so a new login event will be accepted.
    logic->portalSignInState = 1;
    const int32_t linked = 401;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LINKED, &linked, sizeof(linked));
    ZeltoClientOutEventSignedOut_ signedOut;
    std::memset(&signedOut, 0, sizeof(signedOut));
    signedOut.error = 401;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT, &signedOut, sizeof(signedOut));
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                     "Attempted Login with zero length username or password");
}

// In state 1 no login is running and the event does nothing. In any other state the portal client
// is asked to cancel.
void LogInCancel(AppLogic* logic, const void*, uint32_t)
{
    if (logic->portalSignInState != 1)
        AppPortalCancelLogin(logic);
}

// The state is put back to 1 whatever it was before, which is what OnGuiLogIn requires before it
// accepts the next login.
void SignOff(AppLogic* logic, const void*, uint32_t)
{
    LogicSignOff(logic, 0, 1);
    logic->portalSignInState = 1;
}

// The older, shorter record is the front part of the extended one. It is copied into a cleared
// extended record, so one function serves both events and sees zeros in the fields that the short
// form does not have. The limit on the copy keeps any surplus bytes out of those fields.
void RoomLink(AppLogic* logic, const void* payload, uint32_t size)
{
    ZeltoClientInEventRoomLinkEx_ copy;
    std::memset(&copy, 0, sizeof(copy));
    std::memcpy(&copy, payload, std::min<uint32_t>(size, ZELTO_CLIENT_IN_EVENT_ROOM_LINK_SIZE));
    OnGuiRoomLinkEx(logic, &copy);
}

void ClientVersionOnServer(AppLogic* logic, const void* payload, uint32_t size)
{
    const auto record = AppInEventRecord<ZeltoClientInEventClientVersion_>(payload, size);
    // The request goes out with empty portal, user and password arguments; the address to ask
    // travels in the request's own portalUri field instead. The session's credentials are not
    // used.
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(NewRequest(ZELTO_SOAP_CLIENT_VERSION_GUEST));
    if (!in)
        return;
    char address[sizeof(in->portalUri)];
    AppInEventText(address, record.portalUri);
    const size_t length = std::strlen(address);
    // "<portal>/services/": the slash and the services path when missing,
    // within the field.
    std::string text(address);
    // The slash has to come before the search, because the search looks for the path with its
    // slash. "portal/services" first becomes "portal/services/" and is then left alone; searched
    // earlier, it would get the path twice. "portal" becomes "portal/" and then
    // "portal/services/". The length test keeps back() from being called on an empty string.
    if (length == 0 || text.back() != '/')
        text += '/';
    if (text.find("services/") == std::string::npos)
        text += "services/";
    // The added text can make the address longer than the field. The bounded print then cuts it
    // off and still ends it with a terminator.
    std::snprintf(in->portalUri, sizeof(in->portalUri), "%s", text.c_str());
    in->clientType = record.clientType;
    in->userInitiated = record.userInitiated;
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, in.get(), "", "", "", nullptr);
}

// ------------------------------------------------------------ offline, freeze, font

void OnGuiSetOffline(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "OnGuiSetOffline";
    const bool offline = AppInEventRecord<ZeltoClientInEventEnable_>(payload, size).enable != 0;
    // The request and the idle state make four cases: offline in a call ends the call, offline
    // when idle stops the RAVO client, online when idle restarts the connection, and online in any
    // other state just clears the flag.
    const bool idle = logic->state == APP_STATE_IDLE;
    if (offline && !idle)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn,
                         "Set offline - Terminate ongoing call as part of going offline");
        if (logic->media)
            QelAppRendererStop(&logic->media->renderer);
        // The flag is set before Logout, so code that runs as part of the logout already finds the
        // endpoint offline.
        logic->offline = true;
        Logout(logic);
        // Clearing both paths makes the next switch to online choose a path anew. Going offline
        // from idle leaves the path as it is, so that case comes back on the same path.
        logic->connectionPath = 0;
        logic->nextConnectionPath = 0;
    }
    else if (offline)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn,
                         "Set off ine - No active call. RAVO connection will stop as part of "
                         "going offline");
        if (logic->ravoClient)
            AppRavoClientStop(logic->ravoClient);
        logic->offline = true;
    }
    else
    {
        if (idle)
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn,
                             "Set online - Restart RAVO connection as part of going online");
            // Path 0 means none is chosen, as after going offline during a call. One must be
            // picked before the restart, which otherwise would have no path to connect by.
            if (logic->connectionPath == 0)
                SetNextRavoConnectionPath(logic);
            LogicRestartRavo(logic);
        }
        logic->offline = false;
    }
}

void FreezeImage(AppLogic* logic, const void* payload, uint32_t size)
{
    // The row's gate checks the joined state but not the media object, so that is tested here.
    if (logic->media)
        QelAppCapturerEnableFreezeImage_(
            &logic->media->capturer,
            AppInEventRecord<ZeltoClientInEventEnable_>(payload, size).enable != 0);
}

void OnGuiSetFontFile(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "OnGuiSetFontFile";
    const auto record = AppInEventRecord<ZeltoClientInEventFontFile_>(payload, size);
    char path[sizeof(record.path) + 1];
    AppInEventText(path, record.path);
    // An empty path is no request to reset the font: the handler returns before the current font
    // is released.
    if (path[0] == '\0')
        return;
    AppInEventReleaseFont(logic);
    auto* font = static_cast<QelFont*>(QelAllocatorAllocate(logic->allocator, sizeof(QelFont)));
    // When construction fails there is no object to destruct, just memory to give back. The size
    // must match the one allocated, here as well as in AppInEventReleaseFont.
    if (font == nullptr || QelFontConstruct(font, path, 0, logic->allocator) == nullptr)
    {
        if (font)
            QelAllocatorDeallocate(logic->allocator, font, sizeof(QelFont));
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to set system font!");
        return;
    }
    // The pointer and the fontHeld flag are set together, and only after construction has
    // succeeded. AppInEventReleaseFont needs both before it frees anything, so the flag is what
    // records that this font is ours to free.
    logic->systemFont = font;
    logic->fontHeld = true;
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "Successfully set system font to %s", path);
    QelFontSetDefault(font);
}

// ------------------------------------------------------------ chat and names

void GroupChat(AppLogic* logic, const void* payload, uint32_t size)
{
    // The feature switch is asked before the record is read, so nothing is sent while group chat
    // is disabled. The page gets no answer about that, just a log line is written.
    if (!LogicIsPortalFeaturesEnabled(logic, 10, true))
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, "OnGuiGroupChat",
                         "Sending group chat is disabled - so ignoring the request");
        return;
    }
    const auto record = AppInEventRecord<ZeltoClientInEventGroupChat_>(payload, size);
    // The message is copied into a second record so that it ends within its field even if the page
    // filled the field to the last byte. The sender can then treat it as an ordinary C string.
    ZeltoClientInEventGroupChat_ bounded;
    AppInEventText(bounded.message, record.message);
    AppFeccSendBroadcastTextMessage(&bounded);
}

void PrivateChat(AppLogic* logic, const void* payload, uint32_t size)
{
    // Private chat has its own feature number, 9, while group chat uses 10, so one can be disabled
    // and the other still work.
    if (!LogicIsPortalFeaturesEnabled(logic, 9, true))
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, "OnGuiPrivateChat",
                         "Sending private chat is disabled - so ignoring the request");
        return;
    }
    const auto record = AppInEventRecord<ZeltoClientInEventPrivateChat_>(payload, size);
    ZeltoClientInEventPrivateChat_ bounded;
    AppInEventText(bounded.uri, record.uri);
    AppInEventText(bounded.message, record.message);
    AppFeccSendPrivateTextMessage(&bounded);
}

// The renderer's display name of the participant with the record's URI.
void DisplayName(AppLogic* logic, const char* uriText, const char* name)
{
    // Serves both setting and resetting: a name is set, while NULL takes the override away. An
    // empty name is not NULL and is therefore set as an empty text.
    QelAppRenderer* renderer = Renderer(logic);
    if (renderer == nullptr)
        return;
    QelUri uri;
    if (!QelUriConstructCStr(&uri, uriText, logic->allocator))
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, "OnGuiSetDisplayName",
                         "QelUriConstructCStr failed");
        return;
    }
    if (name)
        QelAppRendererSetParticipantDisplayName(renderer, &uri, name);
    else
        QelAppRendererResetParticipantDisplayName(renderer, &uri);
    // Reached by both calls above, so the constructed URI is released exactly once. The early
    // return after a failed construction skips it, as there is nothing to release then.
    QelUriDestruct(&uri);
}

void SetDisplayName(AppLogic* logic, const void* payload, uint32_t size)
{
    const auto record = AppInEventRecord<ZeltoClientInEventSetDisplayName_>(payload, size);
    char uri[sizeof(record.uri) + 1];
    char name[sizeof(record.displayName) + 1];
    AppInEventText(uri, record.uri);
    AppInEventText(name, record.displayName);
    DisplayName(logic, uri, name);
}

void ResetDisplayName(AppLogic* logic, const void* payload, uint32_t size)
{
    const auto record = AppInEventRecord<ZeltoClientInEventResetDisplayName_>(payload, size);
    char uri[sizeof(record.uri) + 1];
    AppInEventText(uri, record.uri);
    DisplayName(logic, uri, nullptr);
}

void ClearRaiseHand(AppLogic* logic, const void* payload, uint32_t size)
{
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(NewRequest(ZELTO_SOAP_RAISE_HAND));
    if (!in)
        return;
    // Any nonzero enable value becomes 1, so the portal sees just 0 or 1. No callback is given, so
    // the outcome is not reported from here.
    in->kind = AppInEventRecord<ZeltoClientInEventEnable_>(payload, size).enable != 0 ? 1 : 0;
    StartSessionRequest(logic, in.get(), nullptr);
}

// The watch, send and renderer-visibility in-events have no function here.
template <const char* Function> void Unsupported(AppLogic*, const void*, uint32_t)
{
    // The function name is a template argument, so each event gets its own handler and its own
    // name in the log without a hand-written function. The rows ask for no record, so a payload of
    // any size leads to this line.
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_ERROR, Function, "Unsupported function");
}
// These have to be named arrays: a template argument may be the address of an array with static
// storage but not a string literal.
constexpr char kStartWatch[] = "OnGuiStartWatch";
constexpr char kStopWatch[] = "OnGuiStopWatch";
constexpr char kDynamicWatch[] = "OnGuiSetDynamicWatch";
constexpr char kStartWatchSelf[] = "OnGuiStartWatchSelfView";
constexpr char kStopWatchSelf[] = "OnGuiStopWatchSelfView";
constexpr char kSetVisible[] = "OnGuiSetVisible";
constexpr char kVideoStart[] = "OnGuiSendVideoStart";
constexpr char kVideoStop[] = "OnGuiSendVideoStop";
constexpr char kVideoFrame[] = "OnGuiSendVideoFrame";
constexpr char kAudioStart[] = "OnGuiSendAudioStart";
constexpr char kAudioStop[] = "OnGuiSendAudioStop";
constexpr char kAudioFrame[] = "OnGuiSendAudioFrame";

// ------------------------------------------------------------ room settings

void SendRoomSettingRefused(AppLogic* logic, const ZeltoClientInEventRoomSettings_& record)
{
    // The request id and the setting come back unchanged, so the page can match the refusal to its
    // request. The value 1025 stands in the place of the result and is the same for every refusal
    // in this handler.
    ZeltoClientOutEventRoomSettingResult_ result{static_cast<uint32_t>(record.requestId),
                                                 record.roomSettingId, 1025};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ROOM_SETTING_RESULT, &result, sizeof(result));
}

void OnGuiControlConferenceRoomSettings(AppLogic* logic, const void* payload, uint32_t size)
{
    // Room type 2 is the room of the current call and type 1 the user's own default room; setting
    // 1 locks and setting 2 unlocks. Each path either starts a portal request, whose callback
    // handles the response, or sends one refusal. For example, type 2 with setting 1 in the joined
    // state locks the active room, while type 3 is refused at the end.
    const char* fn = "OnGuiControlConferenceRoomSettings";
    const auto record = AppInEventRecord<ZeltoClientInEventRoomSettings_>(payload, size);
    char pin[sizeof(record.moderatorPin) + 1];
    AppInEventText(pin, record.moderatorPin);
    AppInEventCredentials credentials;
    AppInEventSessionCredentials(logic, &credentials);
    if (record.roomType == 2)
    {
        const int32_t state = logic->state;
        // The active room exists only during a call, so outside the joined state there is nothing
        // to lock and the request is refused before the portal is asked.
        if (state != APP_STATE_JOINED)
        {
            APP_IN_EVENT_LOG(
                QEL_LOG_LEVEL_WARNING, fn,
                "Ignoring the request to change currect active room setting received in state = %d",
                state);
            SendRoomSettingRefused(logic, record);
            return;
        }
        if (record.roomSettingId == 2)
            ZeltoClientSoapInterfaceUnlockCurrentActiveRoom(
                logic, pin, record.requestId, credentials.portal, credentials.user,
                credentials.password, AppLogicUnlockRoomResponse);
        else if (record.roomSettingId == 1)
            ZeltoClientSoapInterfaceLockCurrentActiveRoom(
                logic, pin, record.requestId, credentials.portal, credentials.user,
                credentials.password, AppLogicLockRoomResponse);
        else
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                             "Unsupported room setting identification = %d", record.roomSettingId);
            SendRoomSettingRefused(logic, record);
        }
        return;
    }
    if (record.roomType == 1)
    {
        // The default room is addressed by the user's entity id, which is fetched if account data
        // has been saved. The text starts empty, so data that was never saved and a lookup that
        // wrote nothing both end in the refusal below.
        char entity[129] = "";
        if (logic->accountDataSaved)
            AppLogicGetUserEntityId(logic, entity, sizeof(entity));
        if (entity[0] == '\0')
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                             "Ignoring the request to change default room setting because the "
                             "entity ID is unknown");
            SendRoomSettingRefused(logic, record);
        }
        else if (record.roomSettingId == 2)
            ZeltoClientSoapInterfaceUnlockRoom(logic, entity, pin, record.requestId,
                                               credentials.portal, credentials.user,
                                               credentials.password, AppLogicUnlockRoomResponse);
        else if (record.roomSettingId == 1)
            ZeltoClientSoapInterfaceLockRoom(logic, entity, pin, record.requestId,
                                             credentials.portal, credentials.user,
                                             credentials.password, AppLogicLockRoomResponse);
        else
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                             "Unsupported room setting identification = %d", record.roomSettingId);
            SendRoomSettingRefused(logic, record);
        }
        return;
    }
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "Unsupported room type identification = %d",
                     record.roomType);
    SendRoomSettingRefused(logic, record);
}

// ------------------------------------------------------------ device tests

// The camera and microphone tests follow one rule set; only the device, the
// operations and the texts differ.
struct DeviceTestKind
{
    // Tells the page which device the result belongs to; it has no part in choosing the
    // operations.
    int32_t device;
    // A pointer to a member, not to a flag, so the constants below can be built without an
    // AppLogic. DeviceTest applies it to the logic it is given.
    std::atomic<bool> AppLogic::*running;
    bool (*start)(AppLogic*);
    bool (*stop)(AppLogic*);
    const char* function;
    // This text and unknownAction are used as format strings and must hold exactly one %d. The
    // others are printed through "%s" and take no argument.
    const char* badState;
    const char* restart;
    const char* stopFailed;
    const char* notRunning;
    const char* unknownAction;
};

const DeviceTestKind kCameraTest{
    3,
    &AppLogic::cameraTestRunning,
    LogicStartCameraTest,
    LogicStopCameraTest, // blanks the shared video frame too
    "OnGuiPrecallTestCamera",
    "Ignoring the request to test camera. Call state %d is not valid for this action",
    "Request to test camera when camera test is already ongoing. Restarting the current test",
    "Stop camera test failed to stop self-view.",
    "Ignoring the request to stop camera test as the test is not ongoing.",
    "Ignoring the request to test camera. Requested action %d is unknown"};

// Filled by position like the camera's entry, so the functions and texts must follow the order of
// DeviceTestKind. A new field there needs a value in both entries.
const DeviceTestKind kMicrophoneTest{
    2,
    &AppLogic::microphoneTestRunning,
    LogicStartMicrophoneTest,
    LogicStopMicrophoneTest,
    "OnGuiPrecallTestMicrophone",
    "Ignoring the request to test microphone. Call state %d is not valid for this action",
    "Request to test microphone when microphone test is already ongoing. Restarting the current "
    "test",
    "Stop microphone test failed.",
    "Ignoring the request to stop microphone test as the test is not ongoing.",
    "Ignoring the request to test microphone. Requested action %d is unknown"};

// A start needs the idle state, while a stop is accepted in any state as long as the test runs.
// Every path ends in one result event, which repeats the action as received: action 9 is logged as
// unknown and answered with action 9 and result 2.
void DeviceTest(AppLogic* logic, const DeviceTestKind& kind, int32_t action)
{
    const char* fn = kind.function;
    bool ok = false;
    if (action == ZELTO_CLIENT_DEVICE_TEST_START)
    {
        const int32_t state = logic->state;
        if (state != APP_STATE_IDLE)
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, kind.badState, state);
        }
        else
        {
            // A running test is stopped and started again, so a repeated start takes effect with
            // the current devices. The outcome of that stop is not looked at; the result reported
            // is that of the new start.
            if ((logic->*kind.running).load())
            {
                APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "%s", kind.restart);
                kind.stop(logic);
            }
            ok = kind.start(logic);
        }
    }
    else if (action == ZELTO_CLIENT_DEVICE_TEST_STOP)
    {
        if ((logic->*kind.running).load())
        {
            ok = kind.stop(logic);
            if (!ok)
                APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "%s", kind.stopFailed);
        }
        else
        {
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "%s", kind.notRunning);
        }
    }
    else
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, kind.unknownAction, action);
    }
    SendDeviceTest(logic, kind.device, action, ok ? 1 : 2);
}

void PrecallTestCamera(AppLogic* logic, const void* payload, uint32_t size)
{
    DeviceTest(logic, kCameraTest,
               AppInEventRecord<ZeltoClientInEventDeviceTest_>(payload, size).action);
}

void PrecallTestMicrophone(AppLogic* logic, const void* payload, uint32_t size)
{
    DeviceTest(logic, kMicrophoneTest,
               AppInEventRecord<ZeltoClientInEventDeviceTest_>(payload, size).action);
}

void OnGuiPrecallTestSpeakerStart(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "OnGuiPrecallTestSpeakerStart";
    const auto record = AppInEventRecord<ZeltoClientInEventStartPrecallTestSpeaker_>(payload, size);
    const int32_t state = logic->state;
    bool ok = false;
    // Keeps track of who returns the page's sound. It stays true on the paths that never reach
    // LogicStartSpeakerTest, and becomes false once that function has taken over the duty.
    // Returning the sound here as well would hand it back twice.
    bool refused = true;
    if (state != APP_STATE_IDLE)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                         "Ignoring the request to test speaker. Call state %d is not valid for "
                         "this action",
                         state);
    }
    else if (logic->speakerTestRunning)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                         "Request to test speaker when speaker test is already ongoing. Stopping "
                         "the speaker test");
        // Unlike the camera and microphone tests, a second start does not restart the speaker
        // test. It stops the running one and reports result 2, and the new sound goes back
        // unplayed.
        LogicStopSpeakerTest(logic);
    }
    else
    {
        // Hands back an image it refuses itself.
        ok = LogicStartSpeakerTest(logic, &record);
        refused = false;
    }
    // The sound stays the page's until it is handed back: one the test does
    // not play goes back at once, or it would be held until the host exits.
    if (refused && record.data != nullptr)
    {
        ZeltoClientPrivateOutEventSoundEnded_ back{record.data};
        AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, &back, sizeof(back));
    }
    // Sent after the sound has been handed back, so on a refusal the page has its sound again
    // before it learns of the failure.
    SendDeviceTest(logic, 1, ZELTO_CLIENT_DEVICE_TEST_START, ok ? 1 : 2);
}

void OnGuiPrecallTestSpeakerStop(AppLogic* logic, const void*, uint32_t)
{
    const char* fn = "OnGuiPrecallTestSpeakerStop";
    // Stays false when no test is running, so a stray stop is answered with result 2, just like a
    // stop that failed.
    bool ok = false;
    if (logic->speakerTestRunning)
    {
        ok = LogicStopSpeakerTest(logic);
        if (!ok)
            APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn, "Stop speaker test failed.");
    }
    else
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                         "Ignoring the request to stop speaker test as the test is not ongoing.");
    }
    SendDeviceTest(logic, 1, ZELTO_CLIENT_DEVICE_TEST_STOP, ok ? 1 : 2);
}

// ------------------------------------------------------------ conference control, portal service

struct ControlCommand
{
    // Written to the log when the command is accepted; it is not sent anywhere.
    const char* text;
    uint32_t type;
    // Goes into the request's kind field. It tells apart commands that share a request type, such
    // as mute with 1 and unmute with 0.
    int32_t flag;
};
// The position is the command number minus one. Command 3 is the entry at index 2, the server
// unmute with flag 0. An entry put in the middle would shift the meaning of all later commands, so
// additions belong at the end, together with the upper limit in the range check.
constexpr ControlCommand kControlCommands[] = {
    {"Request received from application to drop all participants from conference",
     ZELTO_SOAP_DROP_ALL, 0},
    {"Request received from application to server mute all participants of conference",
     ZELTO_SOAP_CONTROL_AUDIO_ALL, 1},
    {"Request received from application to server unmute all participants of conference",
     ZELTO_SOAP_CONTROL_AUDIO_ALL, 0},
    {"Request received from application to client mute (silence) all participants of conference",
     ZELTO_SOAP_SILENCE_AUDIO_ALL, 0},
    {"Request received from application to trun on server privacy for all participants of "
     "conference",
     ZELTO_SOAP_CONTROL_PRIVACY_ALL, 1},
    {"Request received from application to trun off server privacy for all participants of "
     "conference",
     ZELTO_SOAP_CONTROL_PRIVACY_ALL, 0},
    {"Request received from application to turn on user controllable privacy for all "
     "participants of conference",
     ZELTO_SOAP_PRIVACY_ON_ALL, 0},
};

void OnGuiConferenceControlAllParticipants(AppLogic* logic, const void* payload, uint32_t size)
{
    const char* fn = "OnGuiConferenceControlAllParticipants";
    const auto record = AppInEventRecord<ZeltoClientInEventConferenceControl_>(payload, size);
    // This check protects the table lookup below: the seven entries cover commands 1 to 7, and 0
    // would give the index -1. An unknown command is answered with 1001 and its own request id,
    // and nothing goes to the portal.
    if (record.command < 1 || record.command > 7)
    {
        APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, fn,
                         "Ignoring unknown control command (%d) is in control meeting request.",
                         record.command);
        ZeltoClientOutEventControlAllResult_ result{static_cast<uint32_t>(record.requestId),
                                                    record.command, 1001};
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONTROL_ALL_RESULT, &result,
                          sizeof(result));
        return;
    }
    const ControlCommand& command = kControlCommands[record.command - 1];
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_INFO, fn, "%s", command.text);
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(NewRequest(command.type));
    if (!in)
        return;
    in->requestId = record.requestId;
    in->kind = command.flag;
    // 16 characters of the conference id are used; the second text is the
    // moderator's PIN, as much of it as the request carries.
    char conferenceId[17];
    // Seventeen bytes hold the 16 characters in use and the terminator; a longer id is cut. The
    // whole buffer is then copied, so the terminator arrives with the text.
    AppInEventText(conferenceId, record.conferenceId);
    std::memcpy(in->conferenceId, conferenceId, sizeof(conferenceId));
    AppInEventText(in->moderatorPin, record.moderatorPin);
    StartSessionRequest(logic, in.get(), AppLogicConferenceControlAllParticipantsResponse);
}

void PortalService(AppLogic* logic, const void* payload, uint32_t size)
{
    // The type is still 0 because the next step clears the whole request and fills it from the
    // payload. The real type can be set only after that, or it would be overwritten.
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(NewRequest(0));
    if (!in)
        return;
    AppInEventPortalRequestInput(in.get(), payload, size);
    int32_t function = 0;
    // The payload begins with the page's function number, which is mapped to the internal request
    // type. Copying the bytes avoids any demand on the payload's alignment.
    std::memcpy(&function, payload, sizeof(function));
    const int32_t type = GetPrivateFuncForPortalService(function);
    in->typeRequest = static_cast<uint32_t>(type);
    StartSessionRequest(logic, in.get(), AppLogicPortalServiceResponse);
    // The first test is a call that must happen for every request, so it has to stay on the left:
    // behind the type comparison it would be skipped for all other types. An outgoing call is
    // begun only when it returns true and the type is one of the three that lead to a call.
    if (LogicHandleSoapRequestForConference(logic, in.get()) &&
        (type == ZELTO_SOAP_JOIN_CONFERENCE || type == ZELTO_SOAP_DIRECT_CALL ||
         type == ZELTO_SOAP_DIRECT_CALL_BY_NAME))
        LogicHandleOutGoingCallRequest(logic);
}

void DisableShareEvents(AppLogic* logic, const void*, uint32_t)
{
    EnableShareEvents(logic, false);
}

void EnableShareEventsEvent(AppLogic* logic, const void*, uint32_t)
{
    EnableShareEvents(logic, true);
}

void SelectSpeaker(AppLogic*, const void*, uint32_t)
{
    APP_IN_EVENT_LOG(QEL_LOG_LEVEL_WARNING, "OnEventSelectSpeaker",
                     "OnEventSelectSpeaker not available for this platform");
}

// ------------------------------------------------------------ the table

constexpr int kInfo = QEL_LOG_LEVEL_INFO;
// Events of this category are announced in the log under "AppEvents", and those of kApp under
// "App". With kNone the announcing line is left out, but a record that is too short is still
// logged.
constexpr AppInEventCategory kEvents = APP_IN_EVENT_LOG_EVENTS;
constexpr AppInEventCategory kApp = APP_IN_EVENT_LOG_APP;
constexpr AppInEventCategory kNone = APP_IN_EVENT_LOG_NONE;
constexpr AppInEventGate kAny = APP_IN_EVENT_GATE_NONE;
// Checks the call state and nothing else. A handler behind this gate that needs the media object
// has to test for it itself.
constexpr AppInEventGate kJoined = APP_IN_EVENT_GATE_JOINED;

// The logged name is made from the same token as the constant, so the two cannot drift apart.
// These rows announce at info level; a row that needs another level is written out in full.
#define IN_ROW(code, category, gate, record, handler)                                              \
    {                                                                                              \
        ZELTO_CLIENT_IN_EVENT_##code, #code, category, kInfo, gate, record, handler                \
    }
// A row with no handler and a record size of 0: the event is announced and then nothing more
// happens. It also keeps the code from being reported as unknown.
#define IN_LOG(code, category)                                                                     \
    {                                                                                              \
        ZELTO_CLIENT_IN_EVENT_##code, #code, category, kInfo, kAny, 0, nullptr                     \
    }

// The lookup takes the first row with a matching code, so a second row for the same code would
// never run. The record size is the promise the handler builds on. A size of 0 switches the check
// off, and the payload may then be NULL, so such a handler must not read it.
const AppInEventRow kRows[] = {
    IN_ROW(SIGN_IN, kEvents, kAny, sizeof(ZeltoClientInEventSignIn_), SignIn),
    IN_ROW(CANCEL, kEvents, kAny, 0, CancelCall),
    IN_ROW(LEAVE, kEvents, kAny, 0, LeaveCall),
    IN_ROW(ANSWER, kEvents, APP_IN_EVENT_GATE_ANSWERING, 0, Answer),
    IN_ROW(DECLINE, kEvents, kAny, 0, Decline),
    IN_ROW(PREVIEW, kEvents, APP_IN_EVENT_GATE_PREVIEW, sizeof(ZeltoClientInEventPreview_),
           Preview),
    IN_ROW(MUTE_AUDIO_IN, kEvents, kAny, sizeof(ZeltoClientInEventMute_), MuteIn),
    {ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, "MUTE_AUDIO_OUT", kEvents, QEL_LOG_LEVEL_DEBUG, kAny,
     sizeof(ZeltoClientInEventMute_), SetSpeakerMute},
    IN_ROW(MUTE_VIDEO, kEvents, kAny, sizeof(ZeltoClientInEventMute_), MuteVideo),
    IN_ROW(MUTE_DEFAULT_RENDERING, kEvents, kAny, sizeof(ZeltoClientInEventMute_),
           MuteDefaultRendering),
    IN_ROW(SHARE, kEvents, APP_IN_EVENT_GATE_SHARE, sizeof(ZeltoClientInEventShare_), Share),
    IN_ROW(UNSHARE, kEvents, kAny, 0, UnshareEvent),
    // The frame's own head (size, format); its pixels are checked against it.
    IN_ROW(SEND_FRAME, kEvents, kAny, 16, SendFrame),
    IN_LOG(SETUP_CAMERA, kEvents),
    IN_ROW(RESIZE, kEvents, APP_IN_EVENT_GATE_RESIZE, sizeof(ZeltoClientInEventResize_), Resize),
    IN_ROW(PARTICIPANTS_LIMIT, kEvents, kAny, sizeof(ZeltoClientInEventParticipantsLimit_),
           ParticipantsLimit),
    IN_ROW(LAYOUT, kEvents, APP_IN_EVENT_GATE_MEDIA_JOINED, sizeof(ZeltoClientInEventLayout_),
           OnGuiLayoutChange),
    IN_ROW(PLAY_SOUND, kEvents, kJoined, sizeof(ZeltoClientInEventPlaySound_),
           (WithRecord<ZeltoClientInEventPlaySound_, OnGuiPlaySound>)),
    IN_ROW(PLAY_RINGTONE, kEvents, kAny, sizeof(ZeltoClientInEventPlaySound_),
           (WithRecord<ZeltoClientInEventPlaySound_, OnGuiPlayRingtone>)),
    IN_ROW(PLAY_CALLING_TONE, kEvents, kAny, sizeof(ZeltoClientInEventPlaySound_),
           (WithRecord<ZeltoClientInEventPlaySound_, OnGuiPlayCallingtone>)),
    IN_LOG(SET_ECHO_DETECT, kEvents),
    IN_ROW(SET_ECHO_CANCEL, kEvents, kAny, sizeof(ZeltoClientInEventEnable_), SetEchoCancel),
    IN_ROW(SET_AUDIO_AGC, kEvents, kAny, sizeof(ZeltoClientInEventEnable_), SetAgc),
    IN_ROW(PLAY_DIAL_TONE, kApp, kAny, sizeof(ZeltoClientInEventDialTone_), DialTone),
    IN_ROW(START_PLAYING_CONTINUOUS_DIAL_TONE, kApp, kAny, sizeof(ZeltoClientInEventDtmfTone_),
           ContinuousDialTone),
    IN_LOG(STOP_PLAYING_CONTINUOUS_DIAL_TONE, kApp),
    IN_ROW(CONTROL_CAMERA, kApp, kJoined, sizeof(ZeltoClientInEventControlCamera_),
           (WithRecord<ZeltoClientInEventControlCamera_, AppFeccSendCameraControl>)),
    IN_ROW(
        SET_PARTICIPANT_VIDEO_MODE, kApp, kJoined,
        sizeof(ZeltoClientInEventSetParticipantVideoMode_),
        (WithRecord<ZeltoClientInEventSetParticipantVideoMode_, AppFeccSetParticipantVideoMode>)),
    IN_ROW(START_FRAMEWORK, kApp, kAny, 0, StartFramework),
    IN_ROW(SET_MONITORS, kApp, kAny, sizeof(ZeltoClientInEventSetMonitors_), Monitors),
    IN_ROW(SET_SEND_BANDWIDTH, kApp, kAny, sizeof(ZeltoClientInEventSendBandwidth_), SendBandwidth),
    IN_LOG(RAW_FRAME, kApp),
    IN_ROW(LOGIN, kEvents, kAny, sizeof(ZeltoClientInEventLogin_), OnGuiLogIn),
    IN_ROW(LOGIN_CANCEL, kEvents, kAny, 0, LogInCancel),
    IN_ROW(SIGNOFF, kEvents, kAny, 0, SignOff),
    IN_ROW(ROOM_LINK, kEvents, kAny, ZELTO_CLIENT_IN_EVENT_ROOM_LINK_SIZE, RoomLink),
    IN_ROW(CLIENT_VERSION_ON_SERVER, kEvents, kAny, sizeof(ZeltoClientInEventClientVersion_),
           ClientVersionOnServer),
    IN_ROW(ROOM_LINK_EX, kEvents, kAny, sizeof(ZeltoClientInEventRoomLinkEx_),
           (WithRecord<ZeltoClientInEventRoomLinkEx_, OnGuiRoomLinkEx>)),
    IN_ROW(SET_OFFLINE, kEvents, kAny, sizeof(ZeltoClientInEventEnable_), OnGuiSetOffline),
    IN_ROW(SET_FREEZE_IMAGE, kEvents, kJoined, sizeof(ZeltoClientInEventEnable_), FreezeImage),
    IN_LOG(SET_ORIENTATION, kEvents),
    // 1704 is no in-event of ours and passes without a word; the font is set
    // without an announcing line.
    {1704, "", kNone, kInfo, kAny, 0, nullptr},
    {ZELTO_CLIENT_IN_EVENT_SET_FONT_FILE, "SET_FONT_FILE", kNone, kInfo, kAny,
     sizeof(ZeltoClientInEventFontFile_), OnGuiSetFontFile},
    IN_LOG(ENABLE_STATUS_BAR, kEvents),
    IN_LOG(ENABLE_BUTTON_BAR, kEvents),
    IN_LOG(TOGGLE_VIDEO_DOCK, kEvents),
    IN_LOG(TOGGLE_APPLICATION_DOCK, kEvents),
    {1804, "", kNone, kInfo, kAny, 0, nullptr},
    {1805, "", kNone, kInfo, kAny, 0, nullptr},
    IN_LOG(RENDERER_SHOW_ICON, kEvents),
    IN_ROW(GROUP_CHAT, kEvents, kJoined, sizeof(ZeltoClientInEventGroupChat_), GroupChat),
    IN_ROW(PRIVATE_CHAT, kEvents, kJoined, sizeof(ZeltoClientInEventPrivateChat_), PrivateChat),
    IN_ROW(SET_DISPLAY_NAME, kEvents, kJoined, sizeof(ZeltoClientInEventSetDisplayName_),
           SetDisplayName),
    IN_ROW(RESET_DISPLAY_NAME, kEvents, kJoined, sizeof(ZeltoClientInEventResetDisplayName_),
           ResetDisplayName),
    IN_ROW(LECTURE_CLEAR_RAISE_HAND, kEvents, kAny, sizeof(ZeltoClientInEventEnable_),
           ClearRaiseHand),
    IN_ROW(START_WATCH_VIDEO_SOURCE, kEvents, kAny, 0, Unsupported<kStartWatch>),
    IN_ROW(STOP_WATCH_VIDEO_SOURCE, kEvents, kAny, 0, Unsupported<kStopWatch>),
    IN_ROW(SET_DYNAMIC_WATCH_VIDEO_SOURCE, kEvents, kAny, 0, Unsupported<kDynamicWatch>),
    IN_ROW(START_WATCH_SELF_VIEW, kEvents, kAny, 0, Unsupported<kStartWatchSelf>),
    IN_ROW(STOP_WATCH_SELF_VIEW, kEvents, kAny, 0, Unsupported<kStopWatchSelf>),
    IN_ROW(SET_RENDERER_VISIBLE, kEvents, kAny, 0, Unsupported<kSetVisible>),
    IN_LOG(START_ACQUIRE_AUDIO, kEvents),
    IN_LOG(STOP_ACQUIRE_AUDIO, kEvents),
    IN_ROW(START_VIDEO_SEND, kEvents, kAny, 0, Unsupported<kVideoStart>),
    IN_ROW(STOP_VIDEO_SEND, kEvents, kAny, 0, Unsupported<kVideoStop>),
    IN_ROW(SEND_VIDEO_FRAME, kEvents, kAny, 0, Unsupported<kVideoFrame>),
    IN_ROW(START_AUDIO_SEND, kEvents, kAny, 0, Unsupported<kAudioStart>),
    IN_ROW(STOP_AUDIO_SEND, kEvents, kAny, 0, Unsupported<kAudioStop>),
    IN_ROW(SEND_AUDIO_FRAME, kEvents, kAny, 0, Unsupported<kAudioFrame>),
    IN_ROW(CONTROL_CONFERENCE_ROOM_SETTINGS, kEvents, kAny, sizeof(ZeltoClientInEventRoomSettings_),
           OnGuiControlConferenceRoomSettings),
    IN_ROW(PRECALL_TEST_CAMERA, kEvents, kAny, sizeof(ZeltoClientInEventDeviceTest_),
           PrecallTestCamera),
    IN_ROW(PRECALL_TEST_MICROPHONE, kEvents, kAny, sizeof(ZeltoClientInEventDeviceTest_),
           PrecallTestMicrophone),
    IN_ROW(START_PRECALL_TEST_SPEAKER, kEvents, kAny,
           sizeof(ZeltoClientInEventStartPrecallTestSpeaker_), OnGuiPrecallTestSpeakerStart),
    IN_ROW(STOP_PRECALL_TEST_SPEAKER, kEvents, kAny, 0, OnGuiPrecallTestSpeakerStop),
    IN_ROW(CONFERENCE_CONTROL_ALL_PARTICIPANTS, kEvents, kAny,
           sizeof(ZeltoClientInEventConferenceControl_), OnGuiConferenceControlAllParticipants),
    IN_ROW(PORTAL_SERVICE, kEvents, kAny, sizeof(ZeltoClientInEventPortalService_), PortalService),
    IN_ROW(DISABLE_SHARE_EVENTS, kEvents, kAny, 0, DisableShareEvents),
    IN_ROW(ENABLE_SHARE_EVENTS, kEvents, kAny, 0, EnableShareEventsEvent),
    IN_ROW(SELECT_SPEAKER, kEvents, kAny, 0, SelectSpeaker),
};

#undef IN_ROW
#undef IN_LOG

bool GateOpen(AppLogic* logic, AppInEventGate gate, const void* payload)
{
    // Read once, so the comparisons within a gate all judge the same state even if another thread
    // changes it meanwhile.
    const int32_t state = logic->state;
    switch (gate)
    {
    case APP_IN_EVENT_GATE_NONE:
        return true;
    case APP_IN_EVENT_GATE_JOINED:
        return state == APP_STATE_JOINED;
    case APP_IN_EVENT_GATE_MEDIA_JOINED:
        // Besides the joined state this asks for a media object, so a handler behind it may use
        // logic->media without a test.
        return logic->media && state == APP_STATE_JOINED;
    case APP_IN_EVENT_GATE_PREVIEW:
        // The strictest media gate: the media object must exist and also be marked ready before a
        // self-view can be started or stopped.
        return logic->media && logic->mediaReady && state == APP_STATE_JOINED;
    case APP_IN_EVENT_GATE_SHARE:
        // Asks for the payload as well, although a row with a record size has already had a NULL
        // payload dropped.
        return payload && logic->media && state == APP_STATE_JOINED;
    case APP_IN_EVENT_GATE_RESIZE:
        // Wider than the others, so that a new window size sent while a call is being set up or
        // ended is not lost. The handler decides what to do in each of these states.
        return logic->media && (state == APP_STATE_JOINING || state == APP_STATE_JOINED ||
                                state == APP_STATE_LEAVING);
    case APP_IN_EVENT_GATE_ANSWERING:
        return state == APP_STATE_ANSWERING;
    }
    // Reached by a gate value that has no case above. Such a row stays shut, so a forgotten case
    // shows up as an event that never runs.
    return false;
}

} // namespace

// ------------------------------------------------------------ shared with the private table

void AppInEventSessionCredentials(AppLogic* logic, AppInEventCredentials* out)
{
    // The three texts are read one after the other from the logic's current values, each limited
    // to its field. They describe the session in force now, so take them fresh for each request
    // and do not store them.
    AppLogicCurrentPortalAddress(logic, out->portal, sizeof(out->portal));
    AppLogicCurrentUser(logic, out->user, sizeof(out->user));
    AppLogicCurrentPassword(logic, out->password, sizeof(out->password));
}

// The count is in effect a switch. 0 turns the preferred layout off; 1 turns it on; 4 is logged as
// invalid but then treated like 1, so the configuration is enabled and the renderer gets 1. A
// missing configuration or renderer is skipped, and the other one is still updated.
void AppInEventApplyPreferredLayout(AppLogic* logic, uint32_t preferred, const char* fn)
{
    if (preferred > 1)
        APP_IN_EVENT_LOG(
            QEL_LOG_LEVEL_INFO, fn,
            "Invalid request to change layout with number of preferred participants = %u",
            preferred);
    if (logic->configuration)
    {
        if (preferred != 0)
            AppConfigurationEnablePreferredLayout(logic->configuration);
        else
            AppConfigurationDisablePreferredLayout(logic->configuration);
    }
    if (QelAppRenderer* renderer = Renderer(logic))
        QelAppRendererSetNumPreferredParticipants(renderer, preferred != 0 ? 1 : 0);
}

void AppInEventPortalRequestInput(ZeltoClientSoapRequestInput_* in, const void* payload,
                                  uint32_t size)
{
    std::memset(static_cast<void*>(in), 0, sizeof(*in));
    // Copies no more than the payload holds and no more than the request has room for. A shorter
    // record leaves the rest zero from the clearing above, and surplus bytes of a longer one are
    // ignored.
    std::memcpy(static_cast<void*>(in), payload, std::min<size_t>(size, sizeof(*in)));
    // Every text the page filled may fill its field: end each within it.
    in->portalUri[sizeof(in->portalUri) - 1] = '\0';
    in->roomKey[sizeof(in->roomKey) - 1] = '\0';
    in->guestName[sizeof(in->guestName) - 1] = '\0';
    in->pin[sizeof(in->pin) - 1] = '\0';
    // A record longer than the short form can fill further texts as well, so these are ended too.
    if (size > sizeof(ZeltoClientPrivateInEventZcsoap_))
    {
        char* texts[] = {in->entityId,     in->displayName,   in->conferenceId, in->roomId,
                         in->moderatorPin, in->reference,     in->text,         in->address,
                         in->extension,    in->participantId, in->name,         in->password,
                         in->downloadUrl};
        // The two lists run in parallel: width i belongs to text i, so a new field must be added
        // at the same place in both. The widths are taken from the fields themselves, since sizeof
        // on an entry of texts would give the size of a pointer.
        const size_t widths[] = {
            sizeof(in->entityId),      sizeof(in->displayName),  sizeof(in->conferenceId),
            sizeof(in->roomId),        sizeof(in->moderatorPin), sizeof(in->reference),
            sizeof(in->text),          sizeof(in->address),      sizeof(in->extension),
            sizeof(in->participantId), sizeof(in->name),         sizeof(in->password),
            sizeof(in->downloadUrl)};
        for (size_t i = 0; i < sizeof(widths) / sizeof(widths[0]); ++i)
            texts[i][widths[i] - 1] = '\0';
        // A wide text, ended by element and not by byte, which is why it is not part of the loop
        // above.
        in->downloadPathW[255] = 0;
    }
}

// Does nothing unless a font is set and held, so it may be called at any time and twice in a row.
// The font is destructed before its memory goes back, and both marks are cleared so that no later
// call sees the freed font.
void AppInEventReleaseFont(AppLogic* logic)
{
    if (!logic->fontHeld || logic->systemFont == nullptr)
        return;
    auto* font = static_cast<QelFont*>(logic->systemFont);
    QelFontDestruct(font);
    QelAllocatorDeallocate(logic->allocator, font, sizeof(QelFont));
    logic->systemFont = nullptr;
    logic->fontHeld = false;
}

// The order is announce, check the size, ask the gate, call. An event stopped by its gate
// therefore shows up in the log as received, with no line saying that it was ignored.
void AppInEventRun(AppLogic* logic, const AppInEventRow* row, const char* prefix,
                   const void* payload, uint32_t size)
{
    if (row->category != APP_IN_EVENT_LOG_NONE)
        AppRequestLog(row->category == APP_IN_EVENT_LOG_APP ? "App" : "AppEvents", row->level,
                      "OnInEvent", "Received %s%s", prefix, row->name);
    // Just too little is refused: a row that needs 16 bytes drops 12 but accepts 20. A NULL
    // payload counts as 0 bytes whatever size came with it.
    if (row->size != 0 && (payload == nullptr || size < row->size))
    {
        // A record shorter than its code's would be read past its end.
        AppRequestLog("AppEvents", QEL_LOG_LEVEL_WARNING, "OnInEvent",
                      "Dropped %s%s: %u bytes given, its record needs %u", prefix, row->name,
                      payload ? size : 0u, row->size);
        return;
    }
    // The gate is asked after the size check, and a row without a handler never reaches the gate.
    if (row->handler && GateOpen(logic, row->gate, payload))
        row->handler(logic, payload, size);
}

// A plain search from the front, so the rows need no particular order. NULL means that the code is
// not in this table.
const AppInEventRow* AppInEventFindIn(const AppInEventRow* rows, size_t count, uint32_t code)
{
    for (size_t i = 0; i < count; ++i)
        if (rows[i].code == code)
            return &rows[i];
    return nullptr;
}

// Works on whichever table it is given; the prefix and the text for unknown codes come from the
// caller, so the log shows which set of events was meant. A code without a row is logged and
// otherwise ignored.
void AppInEventDispatch(AppLogic* logic, const AppInEventRow* rows, size_t count,
                        const char* prefix, const char* unknown, uint32_t code, const void* payload,
                        uint32_t size)
{
    if (const AppInEventRow* row = AppInEventFindIn(rows, count, code))
    {
        AppInEventRun(logic, row, prefix, payload, size);
        return;
    }
    AppRequestLog("AppEvents", QEL_LOG_LEVEL_WARNING, "OnInEvent", "%s", unknown);
}

// The row returned belongs to the static table: it stays valid for the life of the program and
// must not be freed. A code that is not listed gives NULL.
const AppInEventRow* AppInEventFindRow(uint32_t code)
{
    return AppInEventFindIn(kRows, std::size(kRows), code);
}

const AppInEventRow* AppInEventGetRows(size_t* count)
{
    *count = std::size(kRows);
    // Hands out the table itself and not a copy. The count is the number of rows, including those
    // that merely log and those that pass silently.
    return kRows;
}

void OnInEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size)
{
    // The count is taken from the array, so a new row in the table is found without any change
    // here.
    AppInEventDispatch(logic, kRows, std::size(kRows), kPublicPrefix,
                       "Received unknown public in event!", code, payload, size);
}
