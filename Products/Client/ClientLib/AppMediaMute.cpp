// Microphone mute, video privacy and the server's media commands: the
// user's and the server's flags are kept apart and the device stays muted
// while either holds. Also the background image and the room system's send
// bandwidth.
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppMediaControlInternal.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Video/Common/QelPlane.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "ZeltoClientOutEvents.h"

#include <cstring>

namespace
{

// The background image is process-wide, as is the room system's send limit.
QelYuv420Image g_background;
// True only while g_background holds a constructed image; it guards both the destruct in
// SetBackground and the renderer call in ApplyBackgroundImage.
bool g_backgroundExists = false;
// The last rate given to SetMaxSendBandwidth other than 0xFFFFFFFF, kept so that a later call can
// apply it again; 0 until one is given.
uint32_t g_maxSendBandwidth = 0;
constexpr QelTime kMillisecond = 1000000;

void SendFlag(AppLogic* logic, int32_t code, bool flag)
{
    ZeltoClientOutEventMuted_ record{};
    record.isMuted = flag ? 1 : 0;
    AppLogicSendEvent(logic, code, &record, sizeof(record));
}

const char* MuteText(bool flag)
{
    return flag ? "MUTE" : "UNMUTE";
}

const char* MutedText(bool flag)
{
    return flag ? "MUTED" : "UNMUTED";
}

bool HaveCameraAndParticipant(AppLogic* logic)
{
    QelApp_* media = logic->media;
    return media && QelAppCapturerGetCamera_(&media->capturer) &&
           AppLocalParticipant(logic) != nullptr;
}

// The size handed to the allocator when the pixels are freed, so it has to follow the same format
// test as SetBackground. The 64-bit factor comes first, which keeps the whole product in 64 bits:
// 640 x 480 gives 921600 bytes for "24BG" and 1228800 for anything else.
uint64_t BackgroundBytes(const AppGuiImageParams& params)
{
    const uint64_t perPixel = std::strncmp(params.format, "24BG", 4) == 0 ? 3 : 4;
    return perPixel * params.width * params.height;
}

} // namespace

// Goes through the gate: inside a request scope the first call takes the hold, and the objects
// then stay alive until the scope ends. While a change is under way the hold is refused, and
// callers see the same NULL as outside a conference.
QelLocalParticipant* AppLocalParticipant(AppLogic* logic)
{
    QelApp_* media = AppMediaGateMedia(logic);
    if (media == nullptr || media->participant == nullptr)
        return nullptr;
    return QelAppParticipantGetLocalParticipant(&media->participant);
}

// Acts on the device only and leaves the user's and the server's flags to its callers, since both
// kinds of mute end here. Without a microphone it does nothing.
void MicrophoneMute(AppLogic* logic)
{
    if (!HaveMicrophone(logic))
        return;
    QelAppCapturer* capturer = &logic->media->capturer;
    if (capturer->gainControl)
        QelAudioOldAgcSetAudioMuting(capturer->gainControl);
    QelAppCapturerMuteMicrophone(capturer);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "MicrophoneMute", "Microphone is muted");
}

void MicrophoneUnmute(AppLogic* logic)
{
    if (!HaveMicrophone(logic))
        return;
    QelAppCapturer* capturer = &logic->media->capturer;
    if (capturer->gainControl)
        QelAudioOldAgcSetAudioUnmuting(capturer->gainControl);
    QelAppCapturerUnmuteMicrophone(capturer);
    // Capture is started only with both a microphone and a local participant; outside a conference
    // the unmute changes just the device state.
    if (QelAppCapturerGetMic_(capturer) && AppLocalParticipant(logic))
        QelAppCapturerStartAudio(capturer);
    ApplyEchoCancellationAndAutoAdjustGain(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "MicrophoneUnmute", "Microphone is unmuted");
}

// Records and reports the user's wish even when the device must not follow it. Example: with the
// server's mute on, a user unmute leaves the device muted but stores false; when the server later
// unmutes, ApplyServerMute reads that false and opens the microphone.
void SetMicrophoneMute(AppLogic* logic, bool mute)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetMicrophoneMute", "Microphone will be %s",
                  mute ? "muted" : "unmuted");
    if (!logic->serverMutedAudio)
    {
        if (mute)
            MicrophoneMute(logic);
        else
            MicrophoneUnmute(logic);
    }
    logic->muteMicrophoneOnJoin = mute;
    SendFlag(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN, mute);
}

// Does nothing unless joined with a local participant. The callers store their flag regardless, so
// the wish outlives a call that came too early.
void PrivacyOn(AppLogic* logic)
{
    if (AppLocalParticipant(logic) == nullptr || logic->state != APP_STATE_JOINED)
        return;
    LogicStartStopCamera(logic, APP_CAMERA_STOP);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "PrivacyOn", "Privacy mode on");
}

void PrivacyOff(AppLogic* logic)
{
    if (AppLocalParticipant(logic) == nullptr || logic->state != APP_STATE_JOINED)
        return;
    // Reads the flags as they were before this change, because both callers store the new value
    // only after this call. A flag still set means the camera was stopped and capture has to start
    // again; with both clear there is nothing to restart. If the start fails, the caller still
    // stores and reports its new flag.
    if ((logic->cameraHiddenOnJoin || logic->serverMutedVideo) && !StartVideoCapt(logic))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "PrivacyOff", "Privacy mode off");
}

void SetVideoPrivacy(AppLogic* logic, bool privacy)
{
    const char* fn = "SetVideoPrivacy";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "video mute flag is %s",
                  privacy ? "QEL_TRUE" : "QEL_FALSE");
    // While the server's mute holds, the camera is left alone and only the user's flag changes.
    if (!logic->serverMutedVideo && HaveCameraAndParticipant(logic))
    {
        if (privacy)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "calling PrivacyOn()");
            PrivacyOn(logic);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "calling PrivacyOff()");
            PrivacyOff(logic);
        }
    }
    // Has to stay below the PrivacyOff call, which needs the old value to see that the camera was
    // hidden.
    logic->cameraHiddenOnJoin = privacy;
    SendFlag(logic, ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO, privacy);
}

namespace
{

// The server's mute of one medium: the device follows only while the user
// has not muted it as well; the server's flag is reported either way.
struct ServerMute
{
    const char* function;
    const char* medium; // "audio" or "video"
    // The user's own flag for this medium; it is only read here, never changed by a server mute.
    bool AppLogic::*user;
    std::atomic<bool> AppLogic::*server;
    // Asked before the device is touched; when it says no, the server's flag is still stored and
    // reported.
    bool (*ready)(AppLogic*);
    void (*mute)(AppLogic*);
    void (*unmute)(AppLogic*);
    // The event that reports the server's flag; it also selects the wording of the second log
    // line.
    int32_t code;
};

void ApplyServerMute(AppLogic* logic, const ServerMute& m, bool mute)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, m.function,
                  "server mute/unmute triggered for %s - server mute action is <%s>, with the "
                  "current local mute flag being <%s>",
                  m.medium, MuteText(mute), MutedText(logic->*m.user));
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, m.function,
                  m.code == ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN
                      ? " current server mute flag being <%s>"
                      : " current server mute flag for video is <%s>",
                  MutedText(logic->*m.server));
    // A repeated command leaves the device alone but is still answered with the event below.
    if (mute != logic->*m.server)
    {
        // With the user's mute on, the device is already muted and must stay so. Example: the user
        // mutes, the server mutes and then unmutes; neither server command reaches the device, and
        // the microphone opens only when the user unmutes.
        if (!(logic->*m.user) && m.ready(logic))
            (mute ? m.mute : m.unmute)(logic);
        // Stored after the device call, since PrivacyOff looks at the server's old flag to decide
        // whether to restart capture.
        logic->*m.server = mute;
    }
    SendFlag(logic, m.code, logic->*m.server);
}

bool MediaReady(AppLogic* logic)
{
    return logic->mediaReady;
}

} // namespace

void SetMicrophoneMuteByServer(AppLogic* logic, bool mute)
{
    static const ServerMute kAudio = {"SetMicrophoneMuteByServer",
                                      "audio",
                                      &AppLogic::muteMicrophoneOnJoin,
                                      &AppLogic::serverMutedAudio,
                                      MediaReady,
                                      MicrophoneMute,
                                      MicrophoneUnmute,
                                      ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN};
    ApplyServerMute(logic, kAudio, mute);
}

void SetVideoMuteByServer(AppLogic* logic, bool mute)
{
    static const ServerMute kVideo = {"SetVideoMuteByServer",
                                      "video",
                                      &AppLogic::cameraHiddenOnJoin,
                                      &AppLogic::serverMutedVideo,
                                      HaveCameraAndParticipant,
                                      PrivacyOn,
                                      PrivacyOff,
                                      ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO};
    ApplyServerMute(logic, kVideo, mute);
}

// The data must hold a complete media-control record, as the full record size is copied from it.
void ProcessMediaCommand(AppLogic* logic, const void* data)
{
    const char* fn = "ProcessMediaCommand";
    if (data == nullptr)
        return;
    ZeltoClientOutEventMediaControl_ record;
    std::memcpy(&record, data, sizeof(record));
    const int32_t action = record.mediaCommand;
    const int32_t media = record.mediaType;
    // Type 0 is video and 2 is audio; other types are dropped without a log line, before the
    // command is looked at.
    if (media != 0 && media != 2)
        return;
    const bool video = media == 0;
    switch (action)
    {
    // Command 0 mutes and 1 unmutes through the server's flag, which the user cannot override.
    case 0:
    case 1:
        if (video)
            SetVideoMuteByServer(logic, action == 0);
        else
            SetMicrophoneMuteByServer(logic, action == 0);
        break;
    // Command 2 sets the user's flag instead, so the user can undo it like a mute of their own.
    case 2:
        if (video)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "User controllable video mute requested by server");
            SetVideoPrivacy(logic, true);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Audio silence requested by server");
            SetMicrophoneMute(logic, true);
        }
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unrecognized media command from server");
        break;
    }
}

void ApplyBackgroundImage(AppLogic* logic)
{
    if (g_backgroundExists && logic->mediaReady && AppMediaGateMedia(logic))
        QelAppRendererSetBackgroundImage(&AppMediaGateMedia(logic)->renderer, &g_background, 2);
}

// Rebuilds the process-wide image from the parameters and applies it. With freePixels false the
// pixels stay, so the call can be repeated; missing pixels or a zero size just remove the image.
void SetBackground(AppLogic* logic, AppGuiImageParams* params, bool freePixels)
{
    if (g_backgroundExists)
        QelYuv420ImageDestruct(&g_background);
    // Cleared before the rebuild, so that a skipped or failed construction leaves no image marked
    // as present.
    g_backgroundExists = false;
    if (params->pixels && params->width > 0 && params->height > 0)
    {
        const bool rgb24 = std::strncmp(params->format, "24BG", 4) == 0;
        const int32_t width = static_cast<int32_t>(params->width);
        const int32_t height = static_cast<int32_t>(params->height);
        // The argument after the pixels is the row length in bytes: a width of 640 gives 1920 for
        // "24BG" and 2560 for ARGB.
        QelYuv420Image* built =
            rgb24 ? QelYuv420ImageConstructFrom24BG(&g_background, params->pixels, 3 * width, width,
                                                    height, QelPlanarAllocatorGetDefault(),
                                                    logic->allocator)
                  : QelYuv420ImageConstructFromARGB(&g_background, params->pixels, 4 * width, width,
                                                    height, QelPlanarAllocatorGetDefault(),
                                                    logic->allocator);
        g_backgroundExists = built != nullptr;
    }
    if (freePixels && params->pixels)
    {
        QelAllocatorDeallocate(logic->allocator, params->pixels, BackgroundBytes(*params));
        // Cleared so that a later call neither reads nor frees the released pixels.
        params->pixels = nullptr;
    }
    ApplyBackgroundImage(logic);
}

void* SetBackgroundThreadEntry(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetBackgroundThreadEntry",
                  "Set background for conference window");
    // A join builds the renderer meanwhile: keep applying for two seconds.
    for (int i = 0; i < 10; ++i)
    {
        // Keeps the pixels, because the next round and the final call below convert them again.
        SetBackground(logic, &logic->backgroundParams, false);
        const int32_t state = logic->state;
        if (!(state == APP_STATE_JOINING || state == APP_STATE_JOINED || logic->terminateRequested))
            break;
        QelThreadSleep(200 * kMillisecond);
    }
    // The last pass applies the image once more and releases the pixels, before the end of the
    // thread is announced.
    SetBackground(logic, &logic->backgroundParams, true);
    if (!OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_SETBACKGROUNDTHREADEND, nullptr, 0,
                 logic) &&
        AppLogicRunningStatus_() == 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "SetBackgroundThreadEntry", "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, 86, nullptr);
    }
    return nullptr;
}

void SetMaxSendBandwidth(AppLogic* logic, uint32_t rate, bool)
{
    if (!AppLogicGetRoomSystemMode())
        return;
    // 0xFFFFFFFF stands for "no new rate": the stored one is applied again.
    if (rate != 0xFFFFFFFFu)
        g_maxSendBandwidth = rate;
    rate = g_maxSendBandwidth;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetMaxSendBandwidth", "SetMaxSendBandwidth: %u", rate);
    // The participant gets a fixed limit whatever the rate; the rate takes effect through the
    // video cap below, which is set even without a participant.
    if (QelLocalParticipant* local = AppLocalParticipant(logic))
        QelLocalParticipantSetMaxSendBandwidth(local, 10485760);
    const uint32_t video = AppVideoSendCapForBandwidth(rate);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetMaxSendBandwidth", "SetMaxVideoSendBitRate: %u", video);
    if (logic->media)
        QelAppCapturerSetMaxVideoSendBitRate_(&logic->media->capturer, video);
}

uint32_t AppVideoSendCapForBandwidth(uint32_t rate)
{
    // The audio and signalling overhead kept out of the video budget.
    const uint32_t overhead = rate <= 524288 ? 46080 : 73728;
    // The comparison keeps the unsigned subtraction from wrapping. Examples: 524288 gives 478208,
    // 524289 gives 450561 because the larger overhead applies, and 40000 gives 0.
    return rate > overhead ? rate - overhead : 0;
}
