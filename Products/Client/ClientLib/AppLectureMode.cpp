// Lecture-mode views, the share stop they and the share controls use, the
// renderer's participant maximum and the per-stream decode budget.
#include <cstring>

#include "AppConfiguration.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppPortal.h"
#include "AppStatistics.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"

namespace
{
// Turns a lecture-mode stage command into renderer limits: how many participants may be shown, how
// many are preferred, and whether a local share has to end first. A command that comes before the
// local participant exists is only noted in lectureModePendingCommand. Stages 2 and 3 take the
// tile and preferred counts back out of lectureModeRestoreInfo. Ending a share also sets the
// receive rate again and recomputes the decode budget, because the budget depends on the sharing
// flag and the kind of share.
constexpr int32_t kSixteenTilesFeature = 13;
constexpr int32_t kLimitedBandwidthPreference = 3;

// Without a configuration the preferred layout counts as enabled, which agrees with the 1 that
// construction puts in lectureModeRestoreInfo[2].
bool PreferredLayout(AppLogic* logic)
{
    return logic->configuration ? AppConfigurationPreferredLayoutEnabled(logic->configuration)
                                : true;
}

// The reported stage is not the command number: command 2 reports 1 and command 3 reports 10,
// while commands 0 and 1 report nothing.
void ReportStage(AppLogic* logic, int32_t stage)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "NotifyLectureModeStage",
                  "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE with  stage = %d", stage);
    ZeltoClientOutEventLectureModeStage_ record{stage};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE, &record, sizeof(record));
}

// Callers go on to use logic->media without a check of their own, so a true result has to mean
// that the media object exists as well.
bool HaveLocalParticipant(AppLogic* logic)
{
    return logic->media && logic->media->participant &&
           QelAppParticipantGetLocalParticipant(&logic->media->participant);
}
} // namespace

// The result is the count after the lecture-mode cut, which may be lower than the one asked for.
uint32_t AppSetMaxParticipants(AppLogic* logic, uint32_t count)
{
    // Counts of 0 and 1 pass unchanged. In lecture mode a 9 becomes 1 with lectureModeSingleView
    // set and 0 without it.
    if (logic->lectureMode && count > 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "AppSetMaxParticipants",
                      "Invalid set max participant in lecture mode  = %d", static_cast<int>(count));
        count = logic->lectureModeSingleView ? 1 : 0;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "AppSetMaxParticipants", "updated set max participant = %d",
                  static_cast<int>(count));
    if (logic->media)
        QelAppRendererSetMaxParticipants(&logic->media->renderer, count);
    return count;
}

void SetLectureModeViews(AppLogic* logic, uint32_t maxParticipants, uint32_t preferred,
                         unsigned char unshare)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetLectureModeViews", "Setting view :  (%d, %d)",
                  static_cast<int>(maxParticipants), static_cast<int>(preferred));
    // Stages 0 and 1 ask for this, so the local share ends before the view shrinks; the restoring
    // stages pass 0 and leave a share running.
    if (unshare)
        Unshare(logic);
    // A restored count of 16 falls to 9 when the portal feature is off. The preferred count is not
    // limited here.
    const uint32_t limit =
        LogicIsPortalFeaturesEnabled(logic, kSixteenTilesFeature, false) ? 16 : 9;
    if (maxParticipants > limit)
    {
        maxParticipants = limit;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SetLectureModeViews",
                      "Setting view readjusted depending on portal support:  (%d, %d)",
                      static_cast<int>(maxParticipants), static_cast<int>(preferred));
    }
    // Stored after the portal limit but before AppSetMaxParticipants may cut it further; stage 3
    // saves this value as the next count to restore.
    logic->currentTiles = maxParticipants;
    AppSetMaxParticipants(logic, maxParticipants);
    if (logic->media)
        QelAppRendererSetNumPreferredParticipants(&logic->media->renderer,
                                                  static_cast<int32_t>(preferred));
}

void LogicSetLectureModeViews(AppLogic* logic, const void* command)
{
    if (command == nullptr)
        return;
    int32_t stage = 0;
    // Copying the bytes puts no alignment demand on the command, which must hold at least four of
    // them.
    std::memcpy(&stage, command, sizeof(stage));
    if (!HaveLocalParticipant(logic))
    {
        // Applied by the join once the participant exists.
        logic->lectureModePendingCommand = stage;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicSetLectureModeViews",
                      "Postponing Setting view with value : (%d)", stage);
        // lectureModeStage keeps its old value here, since no view has changed yet.
        return;
    }
    // Slot 1 holds the tile count and slot 2 the preferred count; stage 3 writes both again after
    // using them.
    const uint32_t savedTiles = static_cast<uint32_t>(logic->lectureModeRestoreInfo[1]);
    const uint32_t savedPreferred = static_cast<uint32_t>(logic->lectureModeRestoreInfo[2]);
    switch (stage)
    {
    case 0:
        SetLectureModeViews(logic, 0, 1, 1);
        break;
    case 1:
        SetLectureModeViews(logic, 1, 1, 1);
        break;
    case 2:
        // Cleared before the views are set, or AppSetMaxParticipants would still apply the lecture
        // limit and cut a restored 9 to 1 or 0.
        logic->lectureMode = false;
        logic->lectureModeRestorePending = true;
        SetLectureModeViews(logic, savedTiles, savedPreferred, 0);
        ReportStage(logic, 1);
        break;
    case 3:
    {
        logic->lectureMode = false;
        // Stage 2 leaves this flag set; stage 3 completes the restore and clears it.
        logic->lectureModeRestorePending = false;
        SetLectureModeViews(logic, savedTiles, savedPreferred, 0);
        logic->lectureModeThird = false;
        ReportStage(logic, 10);
        const bool preferred = PreferredLayout(logic);
        logic->lectureModeRestoreInfo[0] = 3;
        // currentTiles has just been through the portal limit, so a saved 16 that was cut to 9 is
        // stored as 9 from now on.
        logic->lectureModeRestoreInfo[1] = static_cast<int32_t>(logic->currentTiles);
        logic->lectureModeRestoreInfo[2] = preferred ? 1 : 0;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "SetLectureModeRestoreInfo",
                      "Lecture Mode : Saving :  (%d, %d, %d, %d)", 0, 0,
                      static_cast<int>(logic->currentTiles), preferred ? 1 : 0);
        break;
    }
    // An unknown stage changes no view but is still recorded below.
    default:
        break;
    }
    logic->lectureModeStage = stage;
    logic->lectureModePendingCommand = stage;
}

// Picks the kind of share in a fixed order: an external source first, then the screen, then a
// window. The window stop is the fallback, so it is also called when nothing is shared.
void Unshare(AppLogic* logic)
{
    QelApp_* media = logic->media;
    if (!media || logic->state.load() != APP_STATE_JOINED)
    {
        logic->screenShare = nullptr;
        return;
    }
    if (media->shareSource)
    {
        auto* source = static_cast<QelLocalSource*>(media->shareSource);
        QelLocalParticipant* local = media->participant
                                         ? QelAppParticipantGetLocalParticipant(&media->participant)
                                         : nullptr;
        // The participant has to let go of the source before it is destructed, or it would keep a
        // pointer to a dead object.
        if (local)
            QelLocalParticipantRemoveLocalSource_(local, source);
        QelLocalSourceDestruct(source);
        QelAllocatorDeallocate(logic->allocator, source, sizeof(*source));
        // Cleared so that a second call does not free the same source again.
        media->shareSource = nullptr;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "Unshare", "Connected external share stopped");
    }
    else if (logic->sharing && logic->screenShare)
    {
        QelAppCapturerStopScreenShare(&media->capturer);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "Unshare", "Screen share stopped");
    }
    else
    {
        QelAppCapturerStopWindowShare(&media->capturer);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "Unshare", "Application window share stopped");
    }
    logic->screenShare = nullptr;
    // The stored rate is divided by 1000 for this call, so 2000000 becomes 2000; zero or a
    // negative rate is passed on as -1.
    SetRecvMaxKbps(logic, media->maxReceiveRate > 0 ? media->maxReceiveRate / 1000 : -1);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "Unshare", "Share stopped");
    // Cleared only after the branches above have read it, and before the budget update below,
    // which must already see the share as ended.
    logic->sharing = false;
    LogicUpdateCpuPixelRatePerStream(logic);
}

void LogicUpdateCpuPixelRatePerStream(AppLogic* logic)
{
    if (!HaveLocalParticipant(logic))
        return;
    QelAppCapturerVideoEncodeChangeParams params{};
    QelAppCapturerGetVideoEncodeChangeParams(&logic->media->capturer, &params);
    // Pixels per second of the encoder: 1280 x 720 at 30 gives 27648000. If one factor is 0 the
    // product is 0, and the renderer keeps its earlier budget.
    const uint32_t rate = params.encodeWidth * params.encodeHeight * params.encodeRate;
    if (rate == 0)
        return;
    const bool limited = AppLogicVideoPreference(logic) == kLimitedBandwidthPreference;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicUpdateCpuPixelRatePerStream",
                  "Recalculating number of decode streams based on encode pixel rate: (%d) and "
                  "limited BW = %d",
                  static_cast<int>(rate), limited ? 1 : 0);
    // While sharing, a set screenShare means a screen share and a null one a window or external
    // share, so the two flags passed below tell the kinds apart.
    const bool sharing = logic->sharing;
    QelAppRendererRecalculateCpuPixelRatePerStream(&logic->media->renderer, rate, limited,
                                                   sharing && logic->screenShare,
                                                   sharing && !logic->screenShare);
}
