// The renderer's and capturer's callbacks of the logic and the small renderer
// operations around them (tile limit, share events, external share frames,
// overlay label).
#include "AppMediaCallbacks.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "AppConfiguration.h"
#include "AppFecc.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "AppPortal.h"
#include "SDK/Qel/AppFramework/QelAppRendererParticipants.h"
#include "SDK/Qel/AppFramework/QelAppRendererSettings.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Video/Common/QelPlane.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncCfg.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"

namespace
{

// These numbers are passed to RaiseAlarm and ClearAlarm and also index cpuAlarmRaised, so a new
// alarm needs a slot in that array.
constexpr int32_t kAlarmEncodeResolutionBandwidth = 1;
constexpr int32_t kAlarmEncodeFpsBandwidth = 2;
constexpr int32_t kAlarmEncodeResolutionCpu = 3;
constexpr int32_t kAlarmEncodeFpsCpu = 4;
constexpr int32_t kAlarmDecodeBandwidth = 5;
constexpr int32_t kAlarmDecodeCpu = 6;
constexpr int32_t kSixteenTilesFeature = 13;
// The longest URI accepted, without its terminator. Buffers are one byte larger, and a reported
// length of 257 or more means the text did not fit.
constexpr uint32_t kUriMax = 256;
constexpr int32_t kPrivateShareAdded = 200200;
constexpr int32_t kPrivateShareRemoved = 200201;
constexpr int32_t kOutEventShareWindowGone = 2850;

// The registrations in RegisterRendererCallbacks pass no user data, so the pointer the renderer
// hands back must already be the AppLogic. The cast cannot check this.
AppLogic* LogicOf(void* logic)
{
    return static_cast<AppLogic*>(logic);
}

bool Joined(const AppLogic* logic)
{
    return logic->state.load() == APP_STATE_JOINED;
}

// A null text is copied as an empty string, so callers may pass on a name that is not there.
void CopyText(char* out, size_t size, const char* text)
{
    QelStrLCpy(out, text ? text : "", size);
}

// The participant's URI as text; its length (kUriMax + 1 or more: too long).
size_t UriOf(const QelRemoteParticipant* participant, char (&out)[kUriMax + 1])
{
    // The buffer is valid, empty text even when there is no participant or no URI; the length
    // returned is then 0.
    out[0] = 0;
    const QelUri* uri = participant ? QelRemoteParticipantGetUri(participant) : nullptr;
    return uri ? QelUriAsStr(uri, out, sizeof(out)) : 0;
}

// The source's participant is a view without a reference: nothing to release.
size_t SourceUri(const QelRemoteSource* source, char (&out)[kUriMax + 1])
{
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    return UriOf(&participant, out);
}

// Takes the count from a temporary list filled by the renderer. The answer is 0 when there is no
// media or the list cannot be built, so 0 does not prove that nobody is shown.
uint32_t CountShownParticipants(AppLogic* logic)
{
    if (!logic->media)
        return 0;
    QelAppRemoteParticipantList list;
    if (!QelAppRemoteParticipantListConstruct(&list, logic->allocator))
        return 0;
    QelAppRendererGetParticipantList(&logic->media->renderer, &list);
    const uint32_t count = QelAppRemoteParticipantListSize(&list);
    QelAppRemoteParticipantListDestruct(&list);
    return count;
}

void ReportParticipantCount(AppLogic* logic)
{
    // Counted once, so that the private event and the public one below carry the same number even
    // if the roster changes in between.
    const uint32_t count = CountShownParticipants(logic);
    AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANT_CHANGE, &count,
                      sizeof(count));
    ZeltoClientOutEventParticipantCount_ record{static_cast<int32_t>(count)};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT, &record, sizeof(record));
}

bool SixteenTiles(AppLogic* logic)
{
    return LogicIsPortalFeaturesEnabled(logic, kSixteenTilesFeature, false);
}

// An alarm raised at a level while the condition holds, cleared otherwise.
void SetAlarm(AppLogic* logic, int32_t alarm, bool condition, int32_t level)
{
    if (condition)
    {
        // An alarm that is already raised is not raised again, so a call with a different level
        // has no effect until the alarm has been cleared.
        if (!logic->cpuAlarmRaised[alarm])
            RaiseAlarm(logic, alarm, level);
    }
    else if (logic->cpuAlarmRaised[alarm])
        ClearAlarm(logic, alarm);
}

void ClearIfRaised(AppLogic* logic, int32_t alarm)
{
    if (logic->cpuAlarmRaised[alarm])
        ClearAlarm(logic, alarm);
}

// 0, 1 or 2 for a ratio (second x 100 / first) of at most 100, below 200,
// or more; 0 when the first figure is 0.
int32_t RatioLevel(uint32_t first, uint32_t second)
{
    if (first == 0)
        return 0;
    // The product is formed in 64 bits, since a second figure above 42,949,672 times 100 would
    // overflow 32 bits. The division drops fractions: 2 and 3 give 150 and level 1, 1 and 2 give
    // 200 and level 2, and 1000 and 1009 give 100 and level 0.
    const uint64_t ratio = uint64_t(second) * 100 / first;
    return ratio <= 100 ? 0 : ratio < 200 ? 1 : 2;
}

void PostInternal(AppLogic* logic, uint32_t code, const void* payload, uint32_t size,
                  const char* poster)
{
    // While the logic is not running the event is dropped without a log entry.
    if (logic->running.load())
        AppLogicPostInternalEvent(logic, code, payload, size, poster);
}

// The two callbacks are switched as a pair, so that a share's arrival and its removal follow the
// same rule. The caller must have checked that media exists, as it is used here without a test.
void ShareCallbacks(AppLogic* logic, bool enable)
{
    QelAppRenderer* renderer = &logic->media->renderer;
    QelAppRendererRegisterWindowShareAddedCallback(renderer,
                                                   enable ? ShareAddEvent : ShareAddEventNoAction);
    QelAppRendererRegisterWindowShareRemovedCallback(renderer, enable ? ShareRemEvent
                                                                      : ShareRemEventNoAction);
}

void SaveLectureRestoreInfo(AppLogic* logic)
{
    // Reads the limit currently in force, so LogicSetParticipantsLimit must store a new limit
    // before it calls this function. Without a configuration the preferred layout counts as on.
    const uint32_t tiles = GetNumberOfTiles(logic);
    const bool preferred =
        logic->configuration ? AppConfigurationPreferredLayoutEnabled(logic->configuration) : true;
    logic->lectureModeRestoreInfo[0] = 3;
    logic->lectureModeRestoreInfo[1] = static_cast<int32_t>(tiles);
    logic->lectureModeRestoreInfo[2] = preferred ? 1 : 0;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "SetLectureModeRestoreInfo",
                  "Lecture Mode : Saving :  (%d, %d, %d, %d)", 0, 1, static_cast<int>(tiles),
                  preferred ? 1 : 0);
}

} // namespace

// ------------------------------------------------------------ participant limit

void AppLogicHandleParticipantLimit(AppLogic* logic, uint32_t limit, uint32_t reason,
                                    uint32_t remoteParticipants)
{
    // A limit without a reason changes no alarm and sends no event; the same goes for reasons
    // other than 1 and 2 below.
    if (reason == 0)
        return;
    const uint32_t tiles = GetNumberOfTiles(logic);
    // A limit counts only when it is below both the tile count and the remote count less one.
    // Limit 4 with 9 tiles and 6 remote participants is limiting, as 4 is below 5; with 5
    // participants it is not. The signed 64-bit subtraction gives -1 for no participants, where an
    // unsigned one would wrap to a huge number.
    const bool limited = limit < tiles && int64_t(limit) < int64_t(remoteParticipants) - 1;
    if (reason == 1)
        SetAlarm(logic, kAlarmDecodeCpu, limited, 1);
    else if (reason == 2)
    {
        // Stored before the limits record below is filled, so that event already carries the new
        // value.
        logic->tileLimits[0] = limit;
        SetAlarm(logic, kAlarmDecodeBandwidth, limited, 1);
    }
    else
        return;
    // The event does not promise more tiles than are allowed: a limit of 20 with 9 tiles is sent
    // as 9.
    const uint32_t capped = limit < tiles ? limit : tiles;
    AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_RENDERER_INFO, &capped, sizeof(capped));
    ZeltoClientOutEventRendererLimits_ limits{static_cast<int32_t>(logic->tileLimits[0]),
                                              static_cast<int32_t>(logic->tileLimits[1]),
                                              static_cast<int32_t>(logic->currentTiles)};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_RENDERER_LIMITS, &limits, sizeof(limits));
}

void RenderInfo(QelAppRenderer*, uint32_t kind, const QelAppRendererParticipantLimitParams* limit,
                void* data)
{
    AppLogic* logic = LogicOf(data);
    // Other kinds of renderer information, and a limit report without parameters, are ignored.
    if (kind != 1 || limit == nullptr)
        return;
    AppLogicHandleParticipantLimit(logic, limit->limit, limit->reason,
                                   CountShownParticipants(logic));
}

// ------------------------------------------------------------ participants and sources

void ParticipantChanged(QelAppRenderer*, QelRemoteParticipant*, void* data)
{
    AppLogic* logic = LogicOf(data);
    // Roster changes outside the joined state are not reported to the page.
    if (!Joined(logic))
        return;
    ReportParticipantCount(logic);
}

void ParticipantAdded(QelAppRenderer* renderer, QelRemoteParticipant* participant, void* data)
{
    // An arrival needs nothing beyond the new count, unlike a removal, which may also take away
    // the lecture presenter.
    ParticipantChanged(renderer, participant, data);
}

void ParticipantRemoved(QelAppRenderer*, QelRemoteParticipant* participant, void* data)
{
    AppLogic* logic = LogicOf(data);
    if (!Joined(logic))
        return;
    ReportParticipantCount(logic);
    // The test for an empty presenter is essential: strstr finds an empty string in any text, so
    // without it each removal would look like the presenter leaving.
    if (!logic->lectureMode || logic->lectureModePresenterId[0] == 0)
        return;
    char uri[kUriMax + 1];
    UriOf(participant, uri);
    // The endpoint's own removal is tested first and leaves the presenter as it is. The check for
    // an empty participantId is there for the same strstr reason as above.
    if (logic->participantId[0] && std::strstr(uri, logic->participantId))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ParticipantRemoved",
                      "I am being dropped in lecture mode= %s", uri);
        return;
    }
    if (!std::strstr(uri, logic->lectureModePresenterId))
        return;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ParticipantRemoved", "Presenter is dropped = %s", uri);
    // The change of view is posted as an internal event instead of being carried out inside this
    // renderer callback.
    const int32_t stage = 0;
    PostInternal(logic, APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW, &stage, sizeof(stage),
                 "ParticipantRemoved");
    // Once this is empty, a further removal stops at the check above, so the presenter's departure
    // is reported once.
    logic->lectureModePresenterId[0] = 0;
    // The record stays zeroed, so the page receives an empty URI, meaning that there is no
    // presenter.
    ZeltoClientOutEventLecturePresenter_ presenter{};
    APP_LOGIC_LOG(
        QEL_LOG_LEVEL_DEBUG, "ParticipantRemoved",
        "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED with  presenter = %s",
        presenter.uriOfPresenter);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED, &presenter,
                      sizeof(presenter));
}

namespace
{
// Common part of the two source callbacks, with added telling them apart. Video and audio sources
// are reported to the page, and video also updates the privacy list. Other types end without an
// event here, as window shares have callbacks of their own.
void SourceEvent(AppLogic* logic, uint32_t type, QelRemoteSource* source, bool added)
{
    char uri[kUriMax + 1];
    SourceUri(source, uri);
    // The last argument is the inverse of added: true when the video source goes away.
    if (type == QEL_SOURCETYPE_VIDEO)
        AppFeccUpdatePrivacyModeFeccList(logic, uri, !added);
    if (type != QEL_SOURCETYPE_VIDEO && type != QEL_SOURCETYPE_AUDIO)
        return;
    ZeltoClientOutEventRemoteSource_ record{};
    // The page's record has its own numbering, 0 for video and 2 for audio, so the SDK's type must
    // not be copied into it directly.
    record.sourceType = type == QEL_SOURCETYPE_VIDEO ? 0 : 2;
    CopyText(record.participantURI, sizeof(record.participantURI), uri);
    // A view again: releasing it freed the participant under the roster.
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    CopyText(record.displayName, sizeof(record.displayName),
             QelRemoteParticipantGetName(&participant));
    const QelSource* properties = QelRemoteSourceGetProperties(source);
    CopyText(record.sourceName, sizeof(record.sourceName),
             properties ? QelSourceGetNameCStr(properties) : "");
    AppLogicSendEvent(logic,
                      added ? ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_ADDED
                            : ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_REMOVED,
                      &record, sizeof(record));
}
} // namespace

void ParticipantRemoteSourceAddEvent(QelAppRenderer*, uint32_t type, QelRemoteSource* source,
                                     void* data)
{
    SourceEvent(LogicOf(data), type, source, true);
}

void ParticipantRemoteSourceRemovedEvent(QelAppRenderer*, uint32_t type, QelRemoteSource* source,
                                         void* data)
{
    SourceEvent(LogicOf(data), type, source, false);
}

// ------------------------------------------------------------ window shares

bool AppLogicReportShare(AppLogic* logic, const char* uri, bool added, bool noAction)
{
    // Measured again here even though ShareFromSource has checked it, because the memcpy below
    // depends on the limit for any caller. The function returns true only when both events have
    // been handed on.
    const size_t length = std::strlen(uri);
    if (length > kUriMax)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, added ? "ShareAddEvent" : "ShareRemEvent",
                      added ? "ShareAddEvent - URI is too long = %u"
                            : "ShareRemEvent - URI is too long = %u",
                      static_cast<unsigned>(length));
        return false;
    }
    // The endpoint's own share is not announced while share events are off.
    if (noAction && logic->participantId[0] && std::strstr(uri, logic->participantId))
        return false;
    // The private event carries the bare URI, with one byte added so that its terminator goes
    // along.
    AppLogicSendEvent(logic, added ? kPrivateShareAdded : kPrivateShareRemoved, uri,
                      static_cast<uint32_t>(length + 1));
    ZeltoClientOutEventShare_ record{};
    // The terminator is not copied; it comes from the zeroed record, whose URI field must
    // therefore hold at least 257 bytes.
    std::memcpy(record.URI, uri, length);
    AppLogicSendEvent(
        logic, added ? ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED : ZELTO_CLIENT_OUT_EVENT_SHARE_REMOVED,
        &record, sizeof(record));
    return true;
}

namespace
{
// The share callbacks' common part: the URI of the source's participant,
// refused when longer than the record holds.
void ShareFromSource(QelRemoteSource* source, void* data, bool added, bool noAction,
                     const char* name)
{
    char uri[kUriMax + 1];
    const size_t length = SourceUri(source, uri);
    // The length is that of the full URI, so it is checked before the buffer is used. A URI of 256
    // characters passes and one of 257 is refused, as the buffer could hold only part of it.
    if (length > kUriMax)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, name, "%s - URI is too long = %u", name,
                      static_cast<unsigned>(length));
    else
        AppLogicReportShare(LogicOf(data), uri, added, noAction);
}
} // namespace

uint32_t ShareAddEvent(QelAppRenderer*, QelRemoteSource* source, void* data)
{
    ShareFromSource(source, data, true, false, "ShareAddEvent");
    // The answer differs from the 1 of ShareAddEventNoAction, and that is how the renderer tells
    // the two modes apart.
    return 0;
}

void ShareRemEvent(QelAppRenderer*, QelRemoteSource* source, void* data)
{
    ShareFromSource(source, data, false, false, "ShareRemEvent");
}

// The renderer takes no further action on the share.
uint32_t ShareAddEventNoAction(QelAppRenderer*, QelRemoteSource* source, void* data)
{
    ShareFromSource(source, data, true, true, "ShareAddEventNoAction");
    return 1;
}

void ShareRemEventNoAction(QelAppRenderer*, QelRemoteSource* source, void* data)
{
    ShareFromSource(source, data, false, true, "ShareRemEventNoAction");
}

void EnableShareEvents(AppLogic* logic, bool enable)
{
    // Without media neither the callbacks nor the stored flag change, so the earlier setting stays
    // in force.
    if (!logic->media)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EnableShareEvents",
                      enable ? "Cannot enable Share Events!" : "Cannot disable Share Events!");
        return;
    }
    ShareCallbacks(logic, enable);
    // Kept because RegisterRendererCallbacks reads it to choose the same pair of callbacks when it
    // registers them again.
    logic->shareEventsDisabled = !enable;
}

// ------------------------------------------------------------ window events and snap

void WindowEvent(int32_t event, const void* data, const QelAppRendererEventParams* params,
                 void* user)
{
    AppLogic* logic = LogicOf(user);
    // The data is read as a row of 32-bit integers whose layout depends on the event, so each case
    // that uses it tests for null first.
    const int32_t* f = static_cast<const int32_t*>(data);
    // True only for an event on a source that is a window share. Both places that act on it send
    // the native window event.
    const bool shareItem = params && params->item == 2 && params->source &&
                           QelAppRemoteSourceIsWindowShare(params->source);
    switch (event)
    {
    case 2:
        if (shareItem)
        {
            const int32_t record[2] = {0, 0};
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_NATIVE_WINDOW, record, sizeof(record));
        }
        return;
    case 3:
        if (f)
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_KEY_DOWN, f + 1, 8);
        return;
    case 4:
        if (f)
        {
            const int32_t record[2] = {f[1], 0};
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_KEY_UP, record, sizeof(record));
        }
        return;
    case 5:
    case 6:
    case 7:
        if (!f)
            return;
        // Only event 5 with the value 2 in its third integer, on a window share, changes the video
        // mode. The mouse event below is still sent afterwards.
        if (event == 5 && f[2] == 2 && shareItem && logic->media)
        {
            const int32_t mode = QelAppRendererEventParamsIsMainWindow(params) ? 4 : 1;
            QelAppRendererSetVideoMode(&logic->media->renderer, params->source, mode);
            const int32_t record[2] = {mode, 0};
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_NATIVE_WINDOW, record, sizeof(record));
        }
        // Events 5, 6 and 7 become the first out event plus 0, 1 and 2, so those three codes must
        // stay consecutive. The payload starts after the first integer, and a whole mouse record
        // must be readable there.
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MOUSE_2002 + (event - 5),
                          reinterpret_cast<const uint8_t*>(f + 1),
                          sizeof(ZeltoClientOutEventMouse_));
        return;
    case 9:
        if (f)
        {
            // The values 0, 1 and 2 are kept and anything else becomes 3. The record then takes
            // the integers in a different order, 6, 4 and 5, so the data must hold at least seven
            // of them.
            const int32_t kind = f[0] == 0 ? 0 : f[0] == 1 ? 1 : f[0] == 2 ? 2 : 3;
            const int32_t record[4] = {f[6], f[4], f[5], kind};
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_WINDOW_EVENT, record, sizeof(record));
        }
        return;
    default:
        return;
    }
}

void AppLogicSnapResizeTo(AppLogic* logic, uint32_t width, uint32_t height)
{
    if (logic->sharedVideoMemoryOn)
    {
        // The published picture keeps its size: the renderer goes back to it.
        if (Joined(logic) && logic->media)
        {
            // The renderer is given the stored rectangle again, while no resize event goes to the
            // page and the rectangle keeps its values.
            const QelRectangle rect = {logic->videoRect.left, logic->videoRect.top,
                                       logic->videoRect.right, logic->videoRect.bottom};
            QelAppRendererSetVideoWindowPosition(&logic->media->renderer, &rect);
        }
        return;
    }
    ZeltoClientOutEventSnapResize_ record{width, height};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SNAP_RESIZE, &record, sizeof(record));
    AppLogicRect& r = logic->videoRect;
    // A rectangle of four zeros counts as not set and stays that way, and so does any rectangle
    // when the new size is 0 by 0. Otherwise only right and bottom move: left 100 and top 50 with
    // 640 by 360 give right 740 and bottom 410.
    const bool rectSet = r.left || r.top || r.right || r.bottom;
    if (rectSet && (width || height))
    {
        r.right = r.left + static_cast<int32_t>(width);
        r.bottom = r.top + static_cast<int32_t>(height);
    }
}

void SnapResize(void* data)
{
    AppLogic* logic = LogicOf(data);
    uint32_t width = 0;
    uint32_t height = 0;
    if (logic->media)
    {
        QelAppRenderer* r = &logic->media->renderer;
        // A negative size becomes 0 before the cast, as -1 would otherwise turn into
        // 4,294,967,295.
        width = static_cast<uint32_t>(r->clientWidth > 0 ? r->clientWidth : 0);
        height = static_cast<uint32_t>(r->clientHeight > 0 ? r->clientHeight : 0);
        // The size is passed twice, as a starting value and by address. The call may change it
        // through the addresses, and what it leaves there is reported below.
        QelAppRendererSnapResize(r, &width, &height, width, height, 125, 0, 10000, 10000, 0);
    }
    AppLogicSnapResizeTo(logic, width, height);
}

// ------------------------------------------------------------ CPU usage and audio frames

int32_t OnCpuUsageChangeEvent(QelAppRenderer*, const QelAppCpuUsageImpactInfo* info, void* data)
{
    // Runs under the renderer's CPU lock: answer at once, touch no renderer
    // or capturer lock, leave the work to the event thread.
    AppLogic* logic = LogicOf(data);
    // The initial step is the answer whenever nothing will be done: no information, no step
    // requested, the logic not in running status 3, or a post that failed. The requested action is
    // returned only once its event has been posted.
    if (info == nullptr || info->action == QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL ||
        AppLogicRunningStatus_() != 3)
        return QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL;
    if (!AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_CPU_USAGE_IMPACT, info, sizeof(*info),
                                   "AppLogicSendEventCpuUsageImpact"))
        return QEL_APP_CPU_ACTION_DECODE_STEP_INITIAL;
    return static_cast<int32_t>(info->action);
}

bool AppLogicReportAudioFrame(AppLogic* logic, const char* uri, uint32_t sourceId,
                              uint32_t participantNumber, int32_t energy, uint32_t bitsPerSample,
                              uint32_t sampleRate, uint32_t channels, uint32_t samples,
                              const void* data, uint32_t dataSize)
{
    // Worked out in 64 bits so that large figures from the caller cannot wrap to a matching size.
    // Two channels of 480 samples at 16 bits give 1920 bytes. An empty frame passes even with null
    // data.
    const uint64_t expected = uint64_t(channels) * samples * bitsPerSample / 8;
    if (expected != dataSize || (dataSize && data == nullptr))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReceivedAcquiredAudioFrame",
                      "Size mismatch in audio frame");
        return false;
    }
    // The head and the PCM bytes share one block, because an event carries a single pointer and
    // size; the audio starts directly after the head.
    const uint32_t total = static_cast<uint32_t>(sizeof(ZeltoClientOutEventAudioFrame_) + dataSize);
    auto* record = static_cast<uint8_t*>(QelAllocatorAllocate(logic->allocator, total));
    if (record == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReceivedAcquiredAudioFrame",
                      "QelAllocatorAllocate failed");
        return false;
    }
    // Zeroed first, so a field not set below goes out as 0.
    ZeltoClientOutEventAudioFrame_ head{};
    CopyText(head.participantURI, sizeof(head.participantURI), uri);
    head.sourceId = sourceId;
    head.viewPriority = participantNumber;
    head.energy = energy;
    head.bps = bitsPerSample;
    head.samplingRate = sampleRate;
    head.channels = channels;
    head.samples = samples;
    std::memcpy(record, &head, sizeof(head));
    if (dataSize)
        std::memcpy(record + sizeof(head), data, dataSize);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME, record, total);
    // The block is freed as soon as the send returns, so AppLogicSendEvent must not keep the
    // pointer. The size given back is the one that was allocated.
    QelAllocatorDeallocate(logic->allocator, record, total);
    return true;
}

// Hands a received PCM frame of a remote audio source to the page (2810).
void ReceivedAcquiredAudioFrame(QelAppRenderer*, QelRemoteSource* source, QelMediaFrame* frame,
                                void* data)
{
    AppLogic* logic = LogicOf(data);
    // Checked before the cast to an audio frame below, which makes sense only for an audio source.
    if (QelRemoteSourceGetType(source) != QEL_SOURCETYPE_AUDIO)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReceivedAcquiredAudioFrame",
                      "Bad media type in frame callback");
        return;
    }
    QelAudioFrame* audio = QelAudioFrameCastFromMediaFrame(frame);
    if (!audio || !QelAudioFrameIsPcm(audio))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReceivedAcquiredAudioFrame",
                      "Non-PCM audio frame format");
        return;
    }
    auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(audio));
    QelDataBuffer* samples = pcm ? QelPcmFrameGetSamplesDataBuffer(pcm) : nullptr;
    if (!samples)
        return;
    // The frame counts its samples over all channels; the page's record
    // counts them per channel, so that channels x samples x bits / 8 is the
    // number of PCM bytes that follow.
    const uint32_t channels = QelPcmFrameGetNumberOfChannels(pcm);
    const uint32_t all = QelPcmFrameGetNumberOfSamples(pcm);
    // The test for no channels comes first, as the remainder would otherwise divide by zero. 960
    // samples over two channels give 480 each, while 961 cannot be shared out evenly and are
    // refused.
    if (channels == 0 || all % channels != 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ReceivedAcquiredAudioFrame",
                      "Size mismatch in audio frame");
        return;
    }
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    char uri[257] = "";
    // A URI that does not fit is emptied, not cut, so the page is not given a wrong address. The
    // frame itself is still sent.
    if (const QelUri* u = participant.impl ? QelRemoteParticipantGetUri(&participant) : nullptr)
        if (QelUriAsStr(u, uri, sizeof uri) >= sizeof uri)
            uri[0] = '\0';
    // A participant without an implementation counts as 0, and a negative index is raised to 0 in
    // the call below before it becomes unsigned.
    const int32_t number = participant.impl ? QelRemoteParticipantGetUserIndex_(&participant) : 0;
    AppLogicReportAudioFrame(
        logic, uri, QelRemoteSourceGetId(source), static_cast<uint32_t>(number < 0 ? 0 : number),
        QelAudioFrameGetEnergy(audio), QelPcmFrameGetBitsPerSample(pcm),
        QelPcmFrameGetSampleFrequency(pcm), channels, all / channels, QelDataBufferGetData(samples),
        static_cast<uint32_t>(QelDataBufferGetLength(samples)));
}

// ------------------------------------------------------------ capturer

void CaptureInfo(QelAppCapturer* capturer, QelAppCapturerInfo kind, const void* data, void* user)
{
    AppLogic* logic = LogicOf(user);
    if (kind == QEL_APP_CAPTURER_INFO_WINDOW_GONE)
    {
        // The event has no payload; its code alone tells the page that the shared window has gone.
        AppLogicSendEvent(logic, kOutEventShareWindowGone, nullptr, 0);
        logic->sharing = false;
        return;
    }
    if (kind == QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE && data != nullptr)
    {
        const auto* c = static_cast<const QelAppCapturerVideoCaptureChangeParams*>(data);
        // A new capture size is only stored here; it sends no event and touches no alarm.
        logic->captureWidth = c->captureWidth;
        logic->captureHeight = c->captureHeight;
        return;
    }
    if (kind != QEL_APP_CAPTURER_INFO_VIDEO_ENCODE || data == nullptr)
        return;
    const auto* p = static_cast<const QelAppCapturerVideoEncodeChangeParams*>(data);
    // Equal factors mean the encode size is not cut, so only the frame rate alarms can be raised
    // here. Bandwidth is tested first: when both have halved the rate, only the bandwidth alarm is
    // raised.
    if (p->upsampleFactor == p->downsampleFactor)
    {
        if (p->bandwidthHalved)
            SetAlarm(logic, kAlarmEncodeFpsBandwidth, true, 1);
        else if (p->cpuHalved)
            SetAlarm(logic, kAlarmEncodeFpsCpu, true, 2);
        else
        {
            ClearIfRaised(logic, kAlarmEncodeFpsBandwidth);
            ClearIfRaised(logic, kAlarmEncodeFpsCpu);
            ClearIfRaised(logic, kAlarmEncodeResolutionBandwidth);
        }
        return;
    }
    // How far the encode size is cut decides the alarm's level: a quarter
    // of the pixels or less is level 2, a cut at all level 1.
    const uint32_t modes = capturer ? QelAppCapturerDownsamplingModes_(capturer) : 0;
    // Factors 2 and 3 give a ratio of 150 and level 1; 1 and 2 give 200 and level 2, as half of
    // each side is a quarter of the pixels.
    const int32_t level = RatioLevel(p->upsampleFactor, p->downsampleFactor);
    if (modes & 2)
    {
        SetAlarm(logic, kAlarmEncodeResolutionBandwidth, true, level);
        ClearIfRaised(logic, kAlarmEncodeFpsBandwidth);
    }
    else
        ClearIfRaised(logic, kAlarmEncodeResolutionBandwidth);
    if (modes & 1)
    {
        SetAlarm(logic, kAlarmEncodeResolutionCpu, true, level);
        ClearIfRaised(logic, 0);
    }
    else
        ClearIfRaised(logic, kAlarmEncodeResolutionCpu);
}

void EncoderCallback(QelAppCapturer*, QelEncoder* encoder, bool isWindowShare, void* user)
{
    AppLogic* logic = LogicOf(user);
    const bool roomSystem = AppLogicGetRoomSystemMode();
    if (roomSystem)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "EncoderCallback", "isWindowShare %d",
                      isWindowShare ? 1 : 0);
    // An encoder that is not an H.264 SVC plug-in is left with the settings it has.
    QelH264SvcEncoderPlugIn* plugIn =
        encoder ? QelEncoderCastToH264SvcEncoderPlugIn(encoder) : nullptr;
    if (plugIn == nullptr)
        return;
    if (!isWindowShare)
    {
        // An x86 brand string has at most 48 characters, which leaves one byte for the terminator.
        // The zeroed buffer keeps the search below valid if nothing is written.
        char brand[49] = {};
        QelProcessorGetX86ProcessorBrandString(brand);
        const uint32_t cores = QelProcessorGetNumLogicalCores();
        // More than four logical cores give 5 threads. Exactly four give 5 only when the brand
        // contains "i7"; otherwise the encoder gets 2. A window share's encoder does not come here
        // and keeps its thread count.
        const uint32_t threads = cores > 4 || (cores == 4 && std::strstr(brand, "i7")) ? 5 : 2;
        const uint32_t before = QelH264SvcEncoderPlugInGetMaxThreads(plugIn);
        if (before != threads)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "EncoderCallback", "Encode threads: %u -> %u", before,
                          threads);
            QelH264SvcEncoderPlugInSetMaxThreads(plugIn, threads);
        }
    }
    QelH264EncCfg cfg;
    if (!QelH264EncCfgConstructDefault(&cfg))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EncoderCallback",
                      "QelH264EncCfgConstructDefault() returned error");
        return;
    }
    // The configuration is read back whole and only the decode loop
    // changes; the encoder keeps its spatial layers, at most two outside
    // room-system mode.
    constexpr uint32_t kLayers = QEL_H264_ENC_MAX_SLYRS;
    // With three layers the encoder keeps two, or all three in room-system mode. The second limit
    // keeps the count within the arrays below, whatever the encoder reports.
    uint32_t layers = QelH264SvcEncoderPlugInGetNumSLyrs(plugIn);
    if (!roomSystem && layers > 2)
        layers = 2;
    if (layers > kLayers)
        layers = kLayers;
    QelH264EncSLyrCfg current[kLayers];
    // The encoder reads the list up to its NULL (one past the last layer).
    QelH264EncSLyrCfg* pointers[kLayers + 1] = {};
    // All entries are constructed, not just those in use, because the read below receives the
    // whole array without a count and the clean-up at the end goes through all of it.
    for (uint32_t i = 0; i < kLayers; ++i)
    {
        if (!QelH264EncSLyrCfgConstructDefault(&current[i]))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EncoderCallback",
                          "QelH264EncSLyrCfgConstructDefault() returned error");
            // Only the entries before the failed one were constructed, so only those may be
            // destroyed.
            for (uint32_t k = 0; k < i; ++k)
                QelH264EncSLyrCfgDestruct(&current[k]);
            QelH264EncCfgDestruct(&cfg);
            return;
        }
        // Entries beyond the layers in use keep a null pointer, which ends the list at the right
        // place.
        if (i < layers)
            pointers[i] = &current[i];
    }
    // Both parts are read before anything is written. If either read fails the encoder keeps its
    // configuration, since writing back would replace its real settings with the defaults
    // constructed above.
    if (!QelH264SvcEncoderPlugInGetEncCfg(plugIn, &cfg) ||
        !QelH264SvcEncoderPlugInGetSLyrCfg(plugIn, current))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EncoderCallback",
                      "QelH264SvcEncoderPlugInGetSLyrCfg() returned error");
    else if (QelH264EncCfgSetDecLoopMode(&cfg, 1) == QelH264Status(0) &&
             QelH264SvcEncoderPlugInSetParams(plugIn, &cfg, pointers))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "EncoderCallback", "Set encodeer succeeded");
        // Only the encoder for camera video is announced to the event thread, and only after its
        // parameters have been accepted.
        if (!isWindowShare)
            PostInternal(logic, APP_INTERNALEVENT_VIDEO_ENCODER_CREATED, nullptr, 0,
                         "EncoderCallback");
    }
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EncoderCallback",
                      "QelH264SvcEncoderPlugInSetParams() returned error");
    // Success and failure both reach this point, so the branches above must not return early.
    for (QelH264EncSLyrCfg& layer : current)
        QelH264EncSLyrCfgDestruct(&layer);
    QelH264EncCfgDestruct(&cfg);
}

// ------------------------------------------------------------ registration

void RegisterRendererCallbacks(AppLogic* logic)
{
    // Without media nothing is registered, so this has to be called again once a renderer exists.
    if (!logic->media)
        return;
    QelAppRenderer* r = &logic->media->renderer;
    QelAppRendererRegisterSnapResizeCallback(r, SnapResize);
    QelAppRendererRegisterParticipantAddedCallback(r, ParticipantAdded);
    QelAppRendererRegisterParticipantRemovedCallback(r, ParticipantRemoved);
    QelAppRendererRegisterEventCallback(r, WindowEvent);
    QelAppRendererRegisterParticipantRemoteSourceAddCallback(r, ParticipantRemoteSourceAddEvent);
    QelAppRendererRegisterParticipantRemoteSourceRemovedCallback(
        r, ParticipantRemoteSourceRemovedEvent);
    QelAppRendererRegisterCpuUsageChangeCallback(r, OnCpuUsageChangeEvent);
    QelAppRendererRegisterAudioFrameCallback(r, ReceivedAcquiredAudioFrame);
    // Chosen from the stored flag, so share events that were turned off stay off when the
    // callbacks are registered again.
    ShareCallbacks(logic, !logic->shareEventsDisabled);
}

// ------------------------------------------------------------ tiles, share frames, label

uint32_t GetNumberOfTiles(AppLogic* logic)
{
    // The cap is applied on reading as well as on storing, as the feature may change in between: a
    // stored 16 reads as 9 once sixteen tiles are no longer enabled.
    const uint32_t cap = SixteenTiles(logic) ? 16 : 9;
    const uint32_t limit = logic->tileLimits[2];
    return limit < cap ? limit : cap;
}

void LogicSetParticipantsLimit(AppLogic* logic, uint32_t limit)
{
    const uint32_t cap = SixteenTiles(logic) ? 16 : 9;
    // Stored first, because GetNumberOfTiles reads this slot both for the renderer below and for
    // the restore information.
    logic->tileLimits[2] = limit < cap ? limit : cap;
    // A limit set during lecture mode is not written to the configuration, so the number saved
    // there stays as it was before the lecture.
    if (!logic->lectureMode && logic->configuration)
        AppConfigurationSetNumberOfTiles(logic->configuration, logic->tileLimits[2]);
    if (logic->media)
        AppSetMaxParticipants(logic, GetNumberOfTiles(logic));
    if (logic->lectureModeRestorePending)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "LogicSetParticipantsLimit",
                      "Updating layout to save when we come out of lecture mode");
        // The limit has been stored by now, so the layout to go back to has the new tile count and
        // not the one from before.
        SaveLectureRestoreInfo(logic);
        logic->lectureMode = false;
    }
}

void OnGuiSetParticipantsLimit(AppLogic* logic, const void* record)
{
    int32_t limit = 0;
    // Copied because the record comes as raw bytes with no promised alignment. It must hold at
    // least four bytes, as its size is not passed in.
    std::memcpy(&limit, record, sizeof(limit));
    // A negative limit becomes 0. Cast directly it would be a huge number, which the cap would
    // turn into the largest layout.
    LogicSetParticipantsLimit(logic, limit < 0 ? 0 : static_cast<uint32_t>(limit));
}

uint64_t AppLogicShareFrameBytes(uint32_t format, uint32_t width, uint32_t height)
{
    // 0 means refused. The bound on each side keeps the largest result at 16384 x 16384 x 4, or
    // 1,073,741,824 bytes.
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return 0;
    const uint64_t pixels = uint64_t(width) * height;
    // The 4:2:0 formats hold one colour sample for each block of two by two pixels, so odd sizes
    // are refused; the packed 4:2:2 formats follow the same rule here. A 1280 by 720 picture needs
    // 1,382,400 bytes as I420, 1,843,200 as YUY2 and 3,686,400 as RGBA.
    const bool even = width % 2 == 0 && height % 2 == 0;
    switch (format)
    {
    case QEL_MEDIAFORMAT_FOURCC('I', '4', '2', '0'):
    case QEL_MEDIAFORMAT_FOURCC('Y', 'V', '1', '2'):
    case QEL_MEDIAFORMAT_FOURCC('N', 'V', '1', '2'):
    case QEL_MEDIAFORMAT_FOURCC('N', 'V', '2', '1'):
        return even ? pixels * 3 / 2 : 0;
    case QEL_MEDIAFORMAT_FOURCC('Y', 'U', 'Y', '2'):
    case QEL_MEDIAFORMAT_FOURCC('Y', 'U', 'Y', 'V'):
    case QEL_MEDIAFORMAT_FOURCC('U', 'Y', 'V', 'Y'):
    case QEL_MEDIAFORMAT_FOURCC('2', 'v', 'u', 'y'):
        return even ? pixels * 2 : 0;
    case QEL_MEDIAFORMAT_FOURCC('R', 'G', 'B', 'A'):
    case QEL_MEDIAFORMAT_FOURCC('B', 'G', 'R', 'A'):
    case QEL_MEDIAFORMAT_FOURCC('A', 'R', 'G', 'B'):
    case QEL_MEDIAFORMAT_FOURCC('A', 'B', 'G', 'R'):
        return pixels * 4;
    default:
        return 0;
    }
}

bool OnGuiSendShareFrame(AppLogic* logic, const void* record, uint32_t size)
{
    constexpr uint32_t kHead = 16;
    // A record shorter than its head must stop here, since the subtraction of kHead below is
    // unsigned and would wrap to a very large number.
    if (record == nullptr || size < kHead)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSendShareFrame", "Share frame refused: %u bytes",
                      size);
        return false;
    }
    // The head takes four integers, of which the first three are used; the pixels start after the
    // fourth.
    uint32_t head[4];
    std::memcpy(head, record, sizeof(head));
    const uint32_t width = head[0];
    const uint32_t height = head[1];
    const uint32_t format = head[2];
    const uint64_t needed = AppLogicShareFrameBytes(format, width, height);
    // The page states the size and format: data shorter than they imply
    // would be read past its end.
    if (needed == 0 || needed > size - kHead)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSendShareFrame",
                      "Share frame refused: %ux%u format 0x%08x needs %llu bytes, %u given", width,
                      height, format, static_cast<unsigned long long>(needed), size - kHead);
        return false;
    }
    // Without an active share source a valid frame is dropped and the caller gets false, with no
    // log entry.
    if (!logic->media || !logic->media->shareSource)
        return false;
    const uint8_t* pixels = static_cast<const uint8_t*>(record) + kHead;
    QelMediaFormat mediaFormat;
    if (!QelMediaFormatConstruct(&mediaFormat, format))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSendShareFrame", "QelMediaFormatConstruct failed");
        return false;
    }
    QelYuv420Image image;
    if (!QelYuv420ImageConstructUsingMediaFormat(
            &image, &mediaFormat, pixels, static_cast<int32_t>(width), static_cast<int32_t>(width),
            static_cast<int32_t>(height), QelPlanarAllocatorGetDefault(), logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSendShareFrame",
                      "QelYuv420ImageConstructUsingMediaFormat failed");
        QelMediaFormatDestruct(&mediaFormat);
        return false;
    }
    // The format is needed only to construct the image, so it is released here, and in the failure
    // branch above, before the frame is made.
    QelMediaFormatDestruct(&mediaFormat);
    QelVideoFrame frame;
    // The frame is stamped with the present moment on both clocks, as the page's record supplies
    // no time that is used here.
    if (!QelVideoFrameConstruct(&frame, &image, 1, 1, QelTimeGetCurrentMonotonicTime(),
                                QelTimeGetCurrentWallTime(), logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnGuiSendShareFrame", "QelVideoFrameConstruct failed");
        QelYuv420ImageDestruct(&image);
        return false;
    }
    QelLocalSourceSendFrameEx(static_cast<QelLocalSource*>(logic->media->shareSource),
                              QelVideoFrameGetBase(&frame));
    // Released in the reverse order of construction, because the frame was built from the image.
    QelVideoFrameDestruct(&frame);
    QelYuv420ImageDestruct(&image);
    return true;
}

void AppLogicSetOverlayLabelInfo(AppLogic* logic, const char* text)
{
    // Without media there is no renderer to label, so the call does nothing.
    if (!AppMediaGateMedia(logic))
        return;
    // The three parts of each colour are equal, which gives near-white text on a dark grey
    // background whatever order the renderer reads them in.
    const uint8_t textColour[3] = {250, 250, 250};
    const uint8_t background[3] = {50, 50, 50};
    QelAppRendererSetOverlayLabels(&AppMediaGateMedia(logic)->renderer, text, textColour,
                                   background);
}
