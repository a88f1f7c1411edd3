// The event thread's handlers of the conference manager's registration and
// connection events, of the manager's Zcap requests (bind user, unbind user,
// media control, lecture mode), of the local helper server's commands and of
// the device, OS-default-device, camera-suspend and network callbacks.
//
// Every Zcap transaction handed to the logic is the logic's until it is
// answered or closed: each handler below ends it exactly once, whether it
// answers, refuses or does not serve the request.
#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppDeviceReports.h"
#include "AppDeviceSelection.h"
#include "AppInEvent.h"
#include "AppLogicDevices.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppPortal.h"
#include "AppPortalClient.h"
#include "AppSignIn.h"
#include "AppZcapChallenge.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/AppZcapTransaction.h"
#include "Products/Common/ZcapClient/ZcapChallenge.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClientOutEvents.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Turns events delivered to the application logic into state changes, answers to the manager and
// out-events for the page. The four handlers at the end pick a helper by event code. Manager
// events move the subscription status between 0, 1 and 2, where 2 follows a bind-user request that
// was answered; the stored bind response lets a later event return to that status. Device events
// compare the selection before and after the device list is handed to the selection manager, and
// then report the outcome. Fields that other threads read, such as the participant id and the
// display name, are written under the request lock.
constexpr uint32_t kNoDevice = 30;
constexpr int32_t kMessageProtocolVersion = 21;
constexpr int32_t kMessageManagerError = 33;
// The number of bytes passed on from the payload of a client-link command.
constexpr int32_t kLinkRequestSize = 386;
// A DSCP value has six bits, so 63 is the largest.
constexpr int32_t kMaxDscp = 63;
// No device of a kind is chosen: the page is asked to choose one.
constexpr int32_t kOutEventSelectDevice = 600;

bool Started()
{
    return AppLogicRunningStatus_() == 3;
}

// Both flags must be set: the logic's own and the one stored with the saved sign-in. Clearing the
// first alone already sends ServerAddress and ManagerId back to the configuration.
bool GuestLogin(AppLogic* logic)
{
    return logic->guestLogin && logic->savedSignIn.guestLogin;
}

// A field that is filled to its end may have no NUL; strnlen stops at the size of the array
// instead of running past it.
std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// A missing string becomes an empty text, so callers test for emptiness only.
std::string Text(const QelString* s)
{
    return s ? std::string(QelStringGetCStr(s), QelStringGetLength(s)) : std::string();
}

// Reports the status only when it changes nothing else: every status change
// goes through SubscribeEvent, which also tells the page (out-event 400).
void StatusAfterLoss(AppLogic* logic)
{
    // The status steps down rather than straight to 0: from 2 it goes to 1, from 1 or 0 it goes to
    // 0.
    SubscribeEvent(logic, logic->managerSubscriptionStatus == 2 ? 1 : 0);
}

// Wakes a log-in that waits for the manager, leaving its wake reason at 1:
// a reason of 2 would tell it the wait was cancelled, and it would end
// without reporting the sign-in the manager has just completed.
void WakeLinkWait(AppLogic* logic)
{
    AppPortalWakeLoginWait(logic);
}

// Ends a sleeping bind-user monitor: it leaves without reporting a timeout.
void StopBindMonitorWait(AppLogic* logic)
{
    logic->bindMonitorRunning = false;
    int32_t sleeping = 1;
    // Only a monitor that is asleep, in state 1, is moved to state 2 and woken. If the state is
    // something else the exchange fails, the state stays as it is and no wake is sent.
    if (logic->bindMonitorState.compare_exchange_strong(sleeping, 2))
        QelInterruptableSleeperWake(&logic->bindMonitorSleeper);
}

// ------------------------------------------------------------ manager events

void MonitorBindUserFromPortal(AppLogic* logic)
{
    AppLogicStartBindUserMonitor(logic);
}

// Chooses the status by the stored bind response. If there is one, the user is bound already and
// the status becomes 2. If there is none, it becomes 1 and the manager still has to send a
// bind-user request.
void RavoStatusActiveOrRegistered(AppLogic* logic)
{
    if (logic->bindResponse[0] != '\0')
    {
        SubscribeEvent(logic, 2);
    }
    else
    {
        SubscribeEvent(logic, 1);
        // The monitor watches for that bind-user request. It is started only with the portal
        // sign-in in state 1, with the status really at 1 after the call above, and not a second
        // time while one is running.
        if (logic->portalSignInState == 1 && logic->managerSubscriptionStatus == 1 &&
            !logic->bindMonitorRunning)
            MonitorBindUserFromPortal(logic);
    }
    // The wake comes after the status change, so the waiting log-in finds the new status.
    WakeLinkWait(logic);
}

// Takes over what a new registration brings: the connection path and the participant id. It runs
// before RavoStatusActiveOrRegistered, which relies on the bind response having been cleared here.
void RavoRegistered(AppLogic* logic)
{
    const char* fn = "RavoRegistered";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "OnRavoEvent",
                  "Client successfully registered with ZeltoManager");
    const int32_t path = logic->ravoClient ? AppRavoClientGetConnectionPath(logic->ravoClient) : 0;
    // Paths 1 to 4 are kept; other values, and a missing client, are stored as 0.
    logic->managerConnectionType = path >= 1 && path <= 4 ? path : 0;
    // A bind belongs to one registration. With the response cleared, the status goes to 1 until
    // the manager binds the user again.
    logic->bindResponse[0] = '\0';
    QelString id;
    QelStringConstructDefault(&id, logic->allocator);
    const bool given =
        logic->ravoClient && AppRavoClientGetParticipantId(logic->ravoClient, &id) != nullptr;
    const std::string participant = given ? Text(&id) : std::string();
    QelStringDestruct(&id);
    // The participant id is read under this lock when a lecture presenter is compared with it, so
    // it is also replaced under it.
    QelMutexLocker lock(&logic->requestLock);
    // An unchanged id needs no work. If the client gives none, the text is empty and the stored id
    // is emptied as well.
    if (!given || participant != logic->participantId)
    {
        if (logic->state != APP_STATE_IDLE)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                          "Received new participant ID while in non Idle state");
        // Strictly smaller, because the NUL needs a place too. An id that is too long leaves the
        // previous one in force.
        if (participant.size() < sizeof(logic->participantId))
        {
            QelStrLCpy(logic->participantId, participant.c_str(), sizeof(logic->participantId));
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Registered using participant ID %s",
                          logic->participantId);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Participant ID %s too long",
                          participant.c_str());
        }
    }
}

// ------------------------------------------------------------ Zcap requests

// Ends a transaction the handler does not answer.
void CloseUnanswered(AppZcapTransaction_* transaction)
{
    // Accepts a null transaction. Handlers also come here after a failed answer, since the
    // transaction is then still theirs to end.
    if (transaction && !AppZcapClientTransactionClose(transaction))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnZcapEvent",
                      "AppZcapClientTransactionClose() returned error!");
}

// The guest session's values in a guest login, else the configuration's.
std::string ServerAddress(AppLogic* logic)
{
    if (GuestLogin(logic))
        return FieldText(logic->savedSignIn.serverAddress,
                         sizeof(logic->savedSignIn.serverAddress));
    return logic->configuration ? AppConfigurationGetServerAddress(logic->configuration) : "";
}

std::string ManagerId(AppLogic* logic)
{
    if (GuestLogin(logic))
        return FieldText(logic->savedSignIn.vmIdentity, sizeof(logic->savedSignIn.vmIdentity));
    return logic->configuration ? AppConfigurationGetZeltoManagerId(logic->configuration) : "";
}

// Stores each DSCP value the request carries, unless it is out of range.
void StoreDscpValues(AppLogic* logic, AppZcapTransaction_* transaction)
{
    const char* fn = "ZcapBindUserRequest";
    uint32_t values[5] = {}; // signalling, video, audio, data, OAM
    if (!AppZcapBindUserTransactionGetDSCPValues(transaction, values))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No DSCP values are received from portal");
        return;
    }
    AppConfiguration* config = logic->configuration;
    // Ties a received value to its warning text and to the configuration setter it belongs to, so
    // that one loop can treat the five alike.
    struct Value
    {
        uint32_t value;
        const char* warning;
        bool (*store)(AppConfiguration*, uint32_t);
    };
    // The indices differ from the order of the rows: the request delivers signalling first, and
    // here it is stored last.
    const Value order[] = {
        {values[2], "Invalid DSCP value (%d) for audio is ignored",
         AppConfigurationSetAudioIpPrecedence},
        {values[3], "Invalid DSCP value (%d) for data is ignored",
         AppConfigurationSetApplicationIpPrecedence},
        {values[1], "Invalid DSCP value (%d) for video is ignored",
         AppConfigurationSetVideoIpPrecedence},
        {values[4], "Invalid DSCP value (%d) for OAM is ignored",
         AppConfigurationSetOamIpPrecedence},
        {values[0], "Invalid DSCP value (%d) for signaling is ignored",
         AppConfigurationSetSignalingIpPrecedence},
    };
    for (const Value& v : order)
    {
        // Each value is judged by itself: 63 is stored and 64 is ignored with a warning, without
        // affecting the other four. Without a configuration the valid ones are dropped silently.
        if (v.value > kMaxDscp)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, v.warning, static_cast<int>(v.value));
        else if (config)
            v.store(config, v.value);
    }
    // Logs the values as received, including those that were refused above.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "DSCP values are received from portal are Audio = %d Video = %d, Data = %d, "
                  "Signaling = %d & Oam = %d",
                  static_cast<int>(values[2]), static_cast<int>(values[1]),
                  static_cast<int>(values[3]), static_cast<int>(values[0]),
                  static_cast<int>(values[4]));
}

// A request without a limit yields -1, which cannot be confused with a limit of 0.
int32_t BitrateLimit(AppZcapTransaction_* transaction, int32_t source)
{
    const uint32_t* limit =
        AppZcapBindUserTransactionGetBitrateLimit(transaction, source, APPZCAP_MEDIA_NONE);
    return limit ? static_cast<int32_t>(*limit) : -1;
}

// Binds the user the manager names to this client. The profile is stored first, then the challenge
// response is computed and sent, and only after a successful answer do the status, the page and
// the waiting log-in learn of the bind. A request that arrives without a server address is closed
// unanswered and changes nothing.
void ZcapBindUserRequest(AppLogic* logic, AppZcapTransaction_* transaction)
{
    const char* fn = "ZcapBindUserRequest";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Recieved ZCAP event - BindUser message");
    if (ServerAddress(logic).empty())
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "BindUser request received in signed off state");
        CloseUnanswered(transaction);
        return;
    }
    // The request the monitor was waiting for is here, so the monitor is stopped before the
    // remaining work can let it run into its timeout.
    StopBindMonitorWait(logic);

    const std::string user = Text(AppZcapBindUserTransactionGetUsername(transaction));
    std::string challenge = Text(AppZcapBindUserTransactionGetChallenge(transaction));
    // An empty challenge is replaced by the default, so the response is computed from a text in
    // either case.
    if (challenge.empty())
        challenge = kZcapDefaultChallenge;
    std::string display = Text(AppZcapBindUserTransactionGetDisplayName(transaction));
    // Without a display name the user name is shown.
    if (display.empty())
        display = user;
    {
        // The lock covers only the copy of the display name; the calls that follow run without it.
        QelMutexLocker lock(&logic->requestLock);
        QelStrLCpy(logic->displayName, display.c_str(), sizeof(logic->displayName));
    }
    std::string language = Text(AppZcapBindUserTransactionGetLanguage(transaction));
    // A profile that names no language is treated as English.
    if (language.empty())
        language = "en";
    logic->languageCode = GetLanguageCode(logic, language.c_str());
    logic->bindUserSendLimit = BitrateLimit(transaction, APPZCAP_SOURCE_LOCAL);
    logic->bindUserReceiveLimit = BitrateLimit(transaction, APPZCAP_SOURCE_REMOTE);
    StoreDscpValues(logic, transaction);

    // A guest's name must not replace the configured user id, which is still needed when the
    // signed-in user is reconnected after the guest session.
    if (!GuestLogin(logic) && logic->configuration)
        AppConfigurationSetUserID(logic->configuration, user.c_str());
    QelStrLCpy(logic->boundUser, user.c_str(), sizeof(logic->boundUser));
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "User %s (%s) associated with client", user.c_str(),
                  logic->displayName);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "User profile (language=%s, max-send-bw=%d, max-recv-bw=%d)", language.c_str(),
                  logic->bindUserSendLimit, logic->bindUserReceiveLimit);

    // A room system whose manager is known answers the reversed challenge.
    if (AppLogicGetRoomSystemMode() && !ManagerId(logic).empty() && challenge.size() >= 2)
        std::reverse(challenge.begin(), challenge.end());
    char secret[257];
    AppLogicCurrentPassword(logic, secret, sizeof(secret));
    QelString response, c, m;
    QelStringConstructDefault(&response, logic->allocator);
    // The length is passed along, so the challenge is taken as it is, reversed or not, without a
    // search for its end.
    QelStringConstructCStrLen(&c, challenge.data(), challenge.size(), logic->allocator);
    QelStringConstructCStr(&m, secret, logic->allocator);
    BuildZcapChallengeResponse(logic, &response, &c, &m);
    // The response is kept after it is sent: a non-empty one is how RavoStatusActiveOrRegistered
    // recognises a bound user.
    QelStrLCpy(logic->bindResponse, QelStringGetCStr(&response), sizeof(logic->bindResponse));
    QelStringDestruct(&m);
    QelStringDestruct(&c);
    QelStringDestruct(&response);
    // ZcapUnbindUserRequest reads this flag: with it set, an unbind signs the user out; without
    // it, the unbind is taken as part of a browser sign-in.
    logic->clientInterfaceSignIn = true;

    if (!AppZcapBindUserTransactionRespond(transaction, APPZCAP_RESPONSE_SUCCESS, "",
                                           logic->bindResponse))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed in sending response to BindUser request");
        CloseUnanswered(transaction);
        return;
    }
    // Status 2 is announced only once the manager has its answer.
    SubscribeEvent(logic, 2);
    // State 1 means that no user sign-in is in progress. During one, the signed-in event is left
    // out here.
    if (logic->portalSignInState == 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                      "BindUser request received - sending signed-in out event");
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGNED_IN, nullptr, 0);
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "BindUser request received in user sign-in state");
    }
    if (!GuestLogin(logic))
    {
        const char* token =
            logic->configuration ? AppConfigurationGetAuthToken(logic->configuration) : nullptr;
        // With a token at hand the page is told at once that the portal can be reached. A missing
        // or empty token is requested instead. Guests skip both.
        if (token && *token)
        {
            if (!AppLogicSendEventPortalCommunicationStatus(logic, true))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                              "Failed to send portal communication status after user bond");
        }
        else
        {
            AppLogicInitiateGenerateAuthenticationTokenRequest(logic);
        }
    }
    // The wake is the last step, so a waiting log-in continues with the status and the stored
    // profile already in place.
    WakeLinkWait(logic);
}

// Answers first and acts afterwards, so a failed answer leaves the sign-in untouched. After that
// the user is logged out and the status is 0; the checks that follow decide whether more is to be
// done.
void ZcapUnbindUserRequest(AppLogic* logic, AppZcapTransaction_* transaction)
{
    const char* fn = "ZcapUnbindUserRequest";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Recieved ZCAP event - UnbindUser message");
    if (!AppZcapUnbindUserTransactionRespond(transaction, APPZCAP_RESPONSE_SUCCESS, ""))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed in sending response to UnbindUser request");
        CloseUnanswered(transaction);
        return;
    }
    StopBindMonitorWait(logic);
    Logout(logic);
    SubscribeEvent(logic, 0);
    // A user sign-in is in progress and the unbind is a part of it, so signing out here would
    // cancel that sign-in.
    if (logic->portalSignInState != 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "User unbound by server as part of sign-in thru client interface.");
        return;
    }
    // No bind-user request has marked this sign-in as the client's own. A new bind is expected, so
    // the client stays signed in.
    if (!logic->clientInterfaceSignIn)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "User unbound by server as part of sign-in thru browser interface. Ignoring "
                      "the event and waiting for bindUser.");
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "User unbound by server. Signing out");
    if (GuestLogin(logic))
    {
        // Cleared before the reconnect, so that the server address and the manager id come from
        // the configuration again and no longer from the guest session.
        logic->guestLogin = false;
        LogicReconnectSignedInUser(logic);
    }
    else
    {
        LogicSignOff(logic, false, 4);
    }
}

int32_t MapMediaType(int32_t type)
{
    // The out-event counts the media types from one less than the request does. A type outside the
    // range from video to audio is passed on as 3.
    return type >= APPZCAP_MEDIA_VIDEO && type <= APPZCAP_MEDIA_AUDIO ? type - 1 : 3;
}

int32_t MapMediaSource(int32_t source)
{
    // Shifted by one like the media type; a source that is neither local nor remote becomes 2.
    return source == APPZCAP_SOURCE_LOCAL || source == APPZCAP_SOURCE_REMOTE ? source - 1 : 2;
}

// Applies one command to each listed channel and tells the page about each in an event of its own.
// An unknown command is closed unanswered before a channel is touched. With an empty channel list
// nothing is applied, and the request is still answered with success.
void ZcapMediaControlRequest(AppLogic* logic, AppZcapTransaction_* transaction)
{
    const char* fn = "ZcapMediaControlRequest";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Recieved ZCAP event - MediaControl message");
    const int32_t command = AppZcapMediaControlTransactionGetCommand(transaction);
    if (command < APPZCAP_COMMAND_MUTE || command > APPZCAP_COMMAND_SILENCE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "ZCAP MediaControl request contained an invalid/unknown command type");
        CloseUnanswered(transaction);
        return;
    }
    const uint32_t channels = AppZcapMediaControlTransactionGetChannelListCount(transaction);
    for (uint32_t i = 0; i < channels; ++i)
    {
        // A fresh zeroed record for each channel, so nothing is carried over from the previous
        // one.
        ZeltoClientOutEventMediaControl_ record{};
        record.mediaCommand = command - 1;
        record.mediaType =
            MapMediaType(AppZcapMediaControlTransactionGetChannelMediaType(transaction, i));
        record.mediaSource =
            MapMediaSource(AppZcapMediaControlTransactionGetChannelMediaSourceType(transaction, i));
        // The command is processed before the page hears of it, and the same record is then sent,
        // as this call left it.
        ProcessMediaCommand(logic, &record);
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL, &record, sizeof(record));
    }
    if (!AppZcapMediaControlTransactionRespond(transaction, APPZCAP_RESPONSE_SUCCESS, ""))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "Failed in sending response to MediaControl request");
        CloseUnanswered(transaction);
    }
}

// Enters lecture mode once and saves the layout that was in use before it.
void ZcapProcessLectureModeStage(AppLogic* logic)
{
    // A repeated request must stop here: the tile count read below would by then be that of the
    // lecture layout and would overwrite the saved one.
    if (logic->lectureMode)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "ZcapProcessLectureModeStage",
                      "Ignoring as We are already in lecture mode");
        return;
    }
    ZeltoClientOutEventLectureModeStage_ stage{3};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE, &stage, sizeof(stage));
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "NotifyLectureModeStage",
                  "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE with  stage = %d",
                  stage.stage);
    const int32_t tiles = static_cast<int32_t>(GetNumberOfTiles(logic));
    // Without a media object or a configuration there is nothing to ask, and the preferred layout
    // is saved as enabled.
    const int32_t preferred =
        logic->media && logic->configuration
            ? (AppConfigurationPreferredLayoutEnabled(logic->configuration) ? 1 : 0)
            : 1;
    logic->lectureModeRestoreInfo[0] = 1;
    logic->lectureModeRestoreInfo[1] = tiles;
    logic->lectureModeRestoreInfo[2] = preferred;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "SetLectureModeRestoreInfo",
                  "Lecture Mode : Saving :  (%d, %d, %d, %d)", 1, 0, tiles, preferred);
    logic->lectureMode = true;
    logic->lectureModeRestorePending = false;
}

// One request can carry a stage, a presenter, a dismissed hand and a mute order, and each part is
// handled separately. Stage 2 skips the stage and presenter part, while the hand and the mute
// order are still looked at. The success answer is sent at the end.
void ZcapLectureModeRequest(AppLogic* logic, AppZcapTransaction_* transaction)
{
    const char* fn = "ZcapLectureModeRequest";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Recieved ZCAP event - LectureMode message");
    const int32_t stage = AppZcapLectureModeGetStage(transaction);
    if (stage != 2)
    {
        if (stage == 0)
            ZcapProcessLectureModeStage(logic);
        const char* presenter = AppZcapLectureModeGetPresenterParticipantId(transaction);
        if (presenter && *presenter)
        {
            // A longer presenter id is cut to the field. The event below sends the stored text,
            // while the comparison with the own id uses the full one.
            QelStrLCpy(logic->lectureModePresenterId, presenter,
                       sizeof(logic->lectureModePresenterId));
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                          "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED with  "
                          "presenter = %s",
                          logic->lectureModePresenterId);
            ZeltoClientOutEventLecturePresenter_ record{};
            // Copies the full width of the record's field, so lectureModePresenterId must be at
            // least that large.
            std::memcpy(record.uriOfPresenter, logic->lectureModePresenterId,
                        sizeof(record.uriOfPresenter));
            AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED, &record,
                              sizeof(record));
        }
        // The posted view is 0 when there is no presenter to show, 1 for another participant, 2
        // when this client presents and 3 on leaving lecture mode.
        int32_t view = 0;
        if (stage == 1)
        {
            view = 3;
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Lecture mode : Coming out of lecture mode visually");
        }
        else if (presenter && *presenter)
        {
            // An empty participant id is in every text: it names nobody.
            QelMutexLocker lock(&logic->requestLock);
            // The own id only has to occur somewhere in the presenter text, so a text with
            // additions around the id still matches.
            const bool self = logic->participantId[0] != '\0' &&
                              std::strstr(presenter, logic->participantId) != nullptr;
            view = self ? 2 : 1;
        }
        // The view change is posted as an internal event instead of being carried out here, and it
        // is dropped when the logic is not fully started.
        if (Started())
            AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW, &view,
                                      sizeof(view), fn);
    }
    // A hand-dismissed notification clears the raised hand on the page.
    if (AppZcapLectureModeGetDismissed(transaction) == 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                      "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_HAND_CLEARED");
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_HAND_CLEARED, nullptr, 0);
    }
    // 2 carries no order. 1 is posted as 1, and other values are posted as 0.
    const int32_t mute = AppZcapLectureModeGetMuteAudio(transaction);
    if (mute != 2 && Started())
    {
        const int32_t value = mute == 1 ? 1 : 0;
        AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS, &value,
                                  sizeof(value), fn);
    }
    if (!AppZcapLectureModeTransactionRespond(transaction, APPZCAP_RESPONSE_SUCCESS, ""))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "Failed in sending response to Lecture mode request");
        CloseUnanswered(transaction);
    }
}

// ------------------------------------------------------------ device callbacks

const char* KindText(uint32_t kind)
{
    // A kind that is neither 1 nor 2 is called a camera, including unknown ones.
    return kind == 1 ? "speaker" : kind == 2 ? "microphone" : "camera";
}

// Writes to ok only on failure. The caller sets it to true beforehand.
std::string SelectedName(uint32_t kind, QelAllocator* allocator, bool* ok)
{
    QelString name;
    if (!QelStringConstructDefault(&name, allocator))
    {
        *ok = false;
        return std::string();
    }
    DeviceSelectionManagerGetSelectedDeviceName(kind, &name);
    std::string text = Text(&name);
    QelStringDestruct(&name);
    return text;
}

// The chosen device's name; a failure is logged with the name's role.
std::string Selected(AppLogic* logic, uint32_t kind, const char* role, bool* ok)
{
    bool built = true;
    std::string name = SelectedName(kind, logic->allocator, &built);
    if (!built)
    {
        // The log names the function for the kind that is read, not for the event being handled: a
        // speaker event that fails to read the microphone is logged under the capturer.
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR,
                      kind == 2 ? "AudioCapturerManagerEvent" : "AudioPlaybackManagerEvent",
                      "QelStringConstructDefault() returned error for %s!", role);
        *ok = false;
    }
    return name;
}

// The count in the list is not relied on alone: the loop also stops at the size of the array.
// Names are compared exactly.
bool InList(const ZeltoClientRequestDevices_& list, const std::string& name)
{
    for (uint32_t i = 0; i < list.numDevices && i < ZELTO_CLIENT_DEVICES_MAX; ++i)
        if (FieldText(list.devices[i].deviceName, sizeof(list.devices[i].deviceName)) == name)
            return true;
    return false;
}

int32_t IndexIn(const ZeltoClientRequestDevices_& list, const std::string& name)
{
    for (uint32_t i = 0; i < list.numDevices && i < ZELTO_CLIENT_DEVICES_MAX; ++i)
        if (FieldText(list.devices[i].deviceName, sizeof(list.devices[i].deviceName)) == name)
            return static_cast<int32_t>(i);
    // A name that is not listed gives 30, the same value that marks an empty selection.
    return static_cast<int32_t>(kNoDevice);
}

std::unique_ptr<ZeltoClientRequestDevices_> ReadDevices(AppLogic* logic, uint32_t kind)
{
    auto list = std::make_unique<ZeltoClientRequestDevices_>();
    std::memset(list.get(), 0, sizeof(*list));
    // The kind is entered before the call below, which has no other way to learn which devices are
    // wanted.
    list->deviceType = static_cast<int32_t>(kind);
    GetDevicesFromManager(&logic->devices, list.get());
    // Set after the list is read, so whatever index the read has left is replaced by no device
    // until a caller picks one.
    list->currentIndex = static_cast<int32_t>(kNoDevice);
    return list;
}

bool Added(int32_t event)
{
    return event == 0;
}

// Whether no device of the kind is chosen and the page is to be asked.
bool AskForDevice(AppLogic* logic, uint32_t kind)
{
    // Both a negative index and 30 count as no selection. The page is not asked when the selection
    // method is 1; without a configuration the method counts as 0 and the page is asked.
    const int32_t selected = DeviceSelectionManagerGetSelectedDeviceIndex(kind);
    const uint32_t method =
        logic->configuration ? AppConfigurationGetDeviceSelectionMethod(logic->configuration) : 0;
    return (selected < 0 || selected == static_cast<int32_t>(kNoDevice)) && method != 1;
}

void SendDeviceType(AppLogic* logic, int32_t code, int32_t kind)
{
    ZeltoClientOutEventDeviceType_ record{kind};
    AppLogicSendEvent(logic, code, &record, sizeof(record));
}

// Microphone (2) and speaker (1) lists changed.
void AudioManagerEvent(AppLogic* logic, uint32_t kind, const void* payload)
{
    const char* fn = kind == 2 ? "AudioCapturerManagerEvent" : "AudioPlaybackManagerEvent";
    AppDeviceEventRecord record{};
    // The payload is an untyped run of bytes; copying it into a local record avoids relying on its
    // alignment.
    std::memcpy(&record, payload, sizeof(record));
    const std::string name = FieldText(record.name, sizeof(record.name));
    auto list = ReadDevices(logic, kind);
    // The four names are the selection manager's before and after the change.
    bool ok = true;
    const std::string oldMic = Selected(logic, 2, "oldMic", &ok);
    const std::string oldSpk = Selected(logic, 1, "oldSpk", &ok);
    if (ok)
    {
        bool keep = false;
        // Only after a removal can the old selection be worth keeping. On an addition keep stays
        // false and the selection manager decides.
        if (!Added(record.event))
        {
            // The list of the changed kind has been read already, so only the other one is
            // fetched. The pointer left null here is the one that the two lines below do not
            // dereference.
            auto speakers = kind == 1 ? nullptr : ReadDevices(logic, 1);
            auto microphones = kind == 2 ? nullptr : ReadDevices(logic, 2);
            const auto& spk = kind == 1 ? *list : *speakers;
            const auto& mic = kind == 2 ? *list : *microphones;
            // The selection stays only if both chosen devices are still listed and neither is the
            // virtual device. If an unused microphone is unplugged, the chosen pair stays; if the
            // chosen speaker is unplugged, a new choice is made.
            keep = InList(spk, oldSpk) && InList(mic, oldMic) &&
                   oldSpk != DEVICE_SELECTION_VIRTUAL_DEVICE_NAME &&
                   oldMic != DEVICE_SELECTION_VIRTUAL_DEVICE_NAME;
            if (keep)
                list->currentIndex = IndexIn(*list, kind == 2 ? oldMic : oldSpk);
        }
        // 0 is an addition and 1 a removal; other codes are logged and do not reach the selection
        // manager.
        if (record.event == 0 || record.event == 1)
        {
            if (DeviceSelectionManagerSetNewDeviceList(logic->allocator, list.get(), keep, false,
                                                       Added(record.event), true, false,
                                                       record.manager))
            {
                bool named = true;
                const std::string newMic = Selected(logic, 2, "newMic", &named);
                const std::string newSpk = Selected(logic, 1, "newSpk", &named);
                // Both names are compared, not only the one of the changed kind, because a new
                // microphone list may also lead to another speaker. An unchanged pair leaves the
                // echo cancellation setting alone.
                if (named && (newMic != oldMic || newSpk != oldSpk))
                    LogicUpdateEchoCancellationSetting(logic, false);
            }
            else
            {
                const char* text =
                    kind == 2
                        ? (Added(record.event)
                               ? "Failed to report microphone %s addition to device selection "
                                 "manager."
                               : "Failed to report microphone %s removal to device selection "
                                 "manager.")
                        : (Added(record.event)
                               ? "Failed to report speaker %s addition to device selection "
                                 "manager."
                               : "Failed to report speaker %s removal to device selection "
                                 "manager.");
                APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, text, name.c_str());
            }
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                          kind == 2 ? "Audio Capturer Manager event %u is not handled."
                                    : "Audio Playback Manager event %u is not handled.",
                          static_cast<unsigned>(record.event));
        }
    }
    UpdateAudioDevicesAndDebugDialogSetting(&logic->devices, kind);
    // The report depends on the direction. A removal is reported with the device's name and
    // whether it was in use. An addition is first matched with an earlier removal, and only if
    // that does not settle it does the page get the general change event.
    if (!Added(record.event))
    {
        ReportDeviceChangeAndSelectionChange(logic, static_cast<int32_t>(kind), name.c_str(),
                                             record.inUse != 0);
    }
    else if (!UpdateDeviceRemovedDataWithDeviceAddedBack(logic, static_cast<int32_t>(kind),
                                                         name.c_str()))
    {
        SendDeviceType(logic, ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED, static_cast<int32_t>(kind));
        if (AskForDevice(logic, kind))
            AppLogicSendEvent(logic, kOutEventSelectDevice, nullptr, 0);
        LogicReportKioskDeviceStateChange(logic, static_cast<int32_t>(kind), 0, name.c_str());
    }
    if (record.inUse)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "%s used for call is lost", name.c_str());
    // Comes last, after the reports above have been made from the state before the refresh.
    LogicRefreshLocalDeviceList(&logic->devices, kind);
}

void RestartPreviewAfterLoss(AppLogic* logic, uint32_t camera)
{
    // The preview starts again only if another camera was found, the preview is on and a media
    // object exists.
    if (camera != kNoDevice && logic->previewMode != 0 && logic->media)
        QelAppCapturerStartPreview(&logic->media->capturer, &logic->media->renderer);
}

// Cameras added or removed (event 0 or 1), or suspended (state 0) or
// unsuspended (state 1): the same road with its own texts.
void CameraListChanged(AppLogic* logic, const char* fn, bool added, const std::string& name,
                       bool inUse, QelDeviceManagerHandle* manager, const char* failure,
                       bool handled, uint32_t code, bool reportAlways)
{
    auto list = ReadDevices(logic, 3);
    bool ok = true;
    const std::string oldCamera = SelectedName(3, logic->allocator, &ok);
    bool keep = false;
    // Unlike audio, only one device matters here: after a removal the selection stays if the
    // chosen camera is still listed.
    if (!added && ok && InList(*list, oldCamera))
    {
        keep = true;
        list->currentIndex = IndexIn(*list, oldCamera);
    }
    // An unknown code is logged and skips the selection manager. A failed report is only logged,
    // and the steps below run in both cases.
    if (!handled)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Video Capturer Manager event %u is not handled.",
                      code);
    else if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, list.get(), keep, false,
                                                     added, true, false, manager))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, failure, name.c_str());
    SelectCamera(logic);
    const uint32_t camera = SelectCamera(logic);
    const bool method1 =
        logic->configuration && AppConfigurationGetDeviceSelectionMethod(logic->configuration) == 1;
    // A suspended or resumed camera takes this branch: the page always gets the change event and
    // is asked to choose only if a resumed camera still leaves no selection. Added and removed
    // cameras go through the two branches below, as audio devices do.
    if (reportAlways)
    {
        SendDeviceType(logic, ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED, 3);
        if (added && camera == kNoDevice && !method1)
            AppLogicSendEvent(logic, kOutEventSelectDevice, nullptr, 0);
    }
    else if (!added)
    {
        ReportDeviceChangeAndSelectionChange(logic, 3, name.c_str(), inUse);
    }
    else if (!UpdateDeviceRemovedDataWithDeviceAddedBack(logic, 3, name.c_str()))
    {
        SendDeviceType(logic, ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED, 3);
        if (camera == kNoDevice && !method1)
            AppLogicSendEvent(logic, kOutEventSelectDevice, nullptr, 0);
        LogicReportKioskDeviceStateChange(logic, 3, 0, name.c_str());
    }
    if (inUse)
    {
        // Written after the new camera was chosen, so the preview restarted below can already use
        // it.
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "%s used for call is lost", name.c_str());
        RestartPreviewAfterLoss(logic, camera);
    }
    // On the suspend path the kiosk report is made in both directions; on the other path it
    // belongs to the addition above.
    if (reportAlways)
        LogicReportKioskDeviceStateChange(logic, 3, 0, name.c_str());
    LogicRefreshLocalDeviceList(&logic->devices, 3);
}

void VideoCapturerManagerEvent(AppLogic* logic, const void* payload)
{
    AppDeviceEventRecord record{};
    std::memcpy(&record, payload, sizeof(record));
    const bool added = record.event == 0;
    // The final false selects the reports for added and removed devices, and codes other than 0
    // and 1 are passed as not handled.
    CameraListChanged(
        logic, "VideoCapturerManagerEvent", added, FieldText(record.name, sizeof(record.name)),
        record.inUse != 0, record.manager,
        added ? "Failed to report camera %s addition to device selection manager."
              : "Failed to report camera %s removal to device selection manager.",
        record.event == 0 || record.event == 1, static_cast<uint32_t>(record.event), false);
}

void ZeltoClientHandleVideoDeviceStateChangeEvent(AppLogic* logic, const void* payload)
{
    AppCameraStateRecord record{};
    std::memcpy(&record, payload, sizeof(record));
    // A resumed camera is treated like an added one and a suspended camera like a removed one.
    const bool unsuspended = record.state == 1;
    // The manager is taken from the logic's own devices for kind 3 rather than from the payload,
    // and the final true selects the reports for state changes.
    CameraListChanged(
        logic, "ZeltoClientHandleVideoDeviceStateChangeEvent", unsuspended,
        FieldText(record.name, sizeof(record.name)), record.inUse != 0,
        static_cast<QelDeviceManagerHandle*>(AppDeviceLogicManagerOf(&logic->devices, 3)),
        unsuspended ? "Failed to report camera %s unsuspended to device selection manager."
                    : "Failed to report camera %s suspended to device selection manager.",
        record.state == 0 || record.state == 1, static_cast<uint32_t>(record.state), true);
}

void ZeltoClientHandleOSDefaultDeviceChangeEvent(AppLogic* logic, const void* payload)
{
    const char* fn = "ZeltoClientHandleOSDefaultDeviceChangeEvent";
    AppOsDefaultDeviceRecord record{};
    std::memcpy(&record, payload, sizeof(record));
    const uint32_t kind = static_cast<uint32_t>(record.type);
    bool ok = true;
    // A selection of the virtual device follows the system's default, so only then does the change
    // affect what the client uses.
    const bool following =
        SelectedName(kind, logic->allocator, &ok) == DEVICE_SELECTION_VIRTUAL_DEVICE_NAME;
    // Has to be read before the update in the next line, because the check further down compares
    // the setting before and after.
    const bool echoBefore = DeviceSelectionManagerEchoCancellationEnabled();
    LogicUpdateEchoCancellationSetting(logic, following);
    const AppDeviceLogicCallbacks& dialog = logic->devices.callbacks;
    // Cameras are left out: only a speaker or a microphone is selected anew here.
    if (logic->media && (kind == 1 || kind == 2))
    {
        if (kind == 1)
            SelectSpeaker(logic);
        else
            SelectMic(logic);
        const uint32_t index = LogicSelectDevice(logic, kind);
        auto hand =
            kind == 1 ? dialog.audioDebugDialogSetPlayback : dialog.audioDebugDialogSetCapturer;
        // The index is handed to the debug dialog only if the callback is set and the dialog
        // exists at this moment.
        if (hand && dialog.audioDebugDialogExists && dialog.audioDebugDialogExists(dialog.context))
            hand(dialog.context, index);
    }
    // The reset is for a joined conference in which echo cancellation was on before the change and
    // still is; when it was switched on or off just now, nothing is reset here. The media and
    // participant pointers are checked before the participant is asked.
    if (logic->state == APP_STATE_JOINED && echoBefore &&
        DeviceSelectionManagerEchoCancellationEnabled() && HaveMicrophone(logic) && logic->media &&
        logic->media->participant && QelAppParticipantIsAesOn(&logic->media->participant))
        QelAppParticipantResetAes(&logic->media->participant);
    // Only a client that follows the default has a different microphone now, so only then is the
    // volume applied again.
    if (kind == 2 && following)
        ApplyMicrophoneVolumeToDevice(logic, false);
    SendDeviceType(logic, ZELTO_CLIENT_OUT_EVENT_DEFAULT_DEVICE_CHANGED, record.type);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Sending OS devices changed report for %s",
                  KindText(kind));
}

void ZeltoClientHandleNetworkInterfaceChangeEvent(AppLogic* logic)
{
    const char* fn = "ZeltoClientHandleNetworkInterfaceChangeEvent";
    // Nothing further is done unless the refresh reports success.
    if (!RefreshStoredValidIpAddress(logic))
        return;
    const int32_t state = logic->state;
    // During a call the connection is left alone: the change is logged, and networkChanged is not
    // cleared.
    if (state != APP_STATE_IDLE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Network interface changed when call fsm is in state = %d.", state);
        return;
    }
    logic->networkChanged = false;
    const int32_t status = logic->managerSubscriptionStatus;
    // Status 0 has no working registration to renew, so only 1 and 2 lead to a reset.
    if (status == 1 || status == 2)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Network interface changed when call fsm is idle and endpoint status = %d. "
                      "Reset RAVO connection & refresh Portal communication",
                      status);
        LogicResetRavo(logic);
    }
}

} // namespace

// ------------------------------------------------------------ handlers

void OnRavoEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    // Several codes share a status but differ in what they do with the bind response, and that
    // decides how the next active event ends.
    const char* fn = "OnRavoEvent";
    switch (code)
    {
    case APP_RAVO_EVENT_ERROR:
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "RAVO Error reported");
        SubscribeEvent(logic, 0);
        // Without a payload the reason stays 0 and the general manager error, 33, is shown. Only
        // reason 2 leads to the protocol version message, 21.
        int32_t reason = 0;
        if (payload)
            std::memcpy(&reason, payload, sizeof(reason));
        AppLogicSendUserMessage(logic, reason == 2 ? kMessageProtocolVersion : kMessageManagerError,
                                nullptr);
        break;
    }
    case APP_RAVO_EVENT_REGISTERED:
        // The order matters: this call clears the bind response, so the next one sets status 1.
        // The other way round, an old response would give status 2 for a registration that has no
        // bound user.
        RavoRegistered(logic);
        RavoStatusActiveOrRegistered(logic);
        break;
    // No new registration took place, so a stored bind response is still there and the status can
    // go straight to 2.
    case 8:
        RavoStatusActiveOrRegistered(logic);
        break;
    case APP_RAVO_EVENT_UNREGISTERED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Client unregistered from ZeltoManager");
        logic->managerConnectionType = 0;
        // The registration is gone and the bind with it; the next registration starts with an
        // unbound user.
        logic->bindResponse[0] = '\0';
        SubscribeEvent(logic, 0);
        break;
    // Unlike an unregistration this keeps the bind response, so a following code 8 takes the
    // status from 0 back to 2.
    case 7:
        SubscribeEvent(logic, 0);
        break;
    case APP_RAVO_EVENT_COMMS_LOST:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Lost connection with ZeltoManager");
        StatusAfterLoss(logic);
        break;
    case APP_RAVO_EVENT_CONTACT_LOST:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Network connectivity could not be established");
        StatusAfterLoss(logic);
        break;
    case APP_RAVO_EVENT_CONNECT_FAILED:
        LogicRavoConnectionFailed(logic);
        break;
    case APP_RAVO_EVENT_RESET:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Connection ZeltoManger has problem - reset request received. Retrying");
        // The status is lowered before the reset begins, so the old value is not in force while
        // the connection is rebuilt.
        StatusAfterLoss(logic);
        LogicResetRavo(logic);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unexpected RAVO event");
        break;
    }
}

// Passes the transaction on together with the duty to end it; after the call it must not be used
// here.
void OnZcapEvent(AppLogic* logic, uint32_t code, AppZcapTransaction_* transaction)
{
    switch (code)
    {
    case APPZCAP_EVENT_REQUEST_BINDUSER:
        ZcapBindUserRequest(logic, transaction);
        break;
    case APPZCAP_EVENT_REQUEST_UNBINDUSER:
        ZcapUnbindUserRequest(logic, transaction);
        break;
    case APPZCAP_EVENT_REQUEST_MEDIACONTROL:
        ZcapMediaControlRequest(logic, transaction);
        break;
    case APPZCAP_EVENT_REQUEST_LECTUREMODE:
        ZcapLectureModeRequest(logic, transaction);
        break;
    default:
        // Served nowhere else: the transaction still ends here.
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnZcapEvent", "Received unknown ZCAP event");
        CloseUnanswered(transaction);
        break;
    }
}

void OnHelperEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    const char* fn = "OnHelperEvent";
    switch (code)
    {
    case APP_HELPEREVENT_SIGNIN:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received browser signin - APP_HELPEREVENT_SIGNIN");
        if (logic->portalSignInState == 1)
        {
            // State 11 marks a sign-in in progress while LogicSignIn runs, so code that tests for
            // state 1 holds back. Afterwards the state returns to 1, whatever the outcome.
            logic->portalSignInState = 11;
            LogicSignIn(logic, payload, 2);
            logic->portalSignInState = 1;
        }
        else
        {
            // A second sign-in is dropped, not queued; the browser's request has to be made again.
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Received browser signin is ignored while user signin (state = %d) is "
                          "in progress",
                          logic->portalSignInState.load());
        }
        break;
    case APP_HELPEREVENT_CLIENT_LINK:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received APP_HELPEREVENT_CLIENT_LINK");
        // The size is fixed, so the payload must provide at least 386 bytes. A command without a
        // payload is ignored.
        if (payload)
            AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_LINK_REQUEST, payload,
                                     kLinkRequestSize);
        break;
    case APP_HELPEREVENT_QUIT:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received APP_HELPEREVENT_QUIT");
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_HELPER_QUIT, nullptr, 0);
        break;
    // A ping and an echo need nothing from the logic and are only logged.
    case APP_HELPEREVENT_PING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received APP_HELPEREVENT_PING");
        break;
    case APP_HELPEREVENT_ECHO:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received APP_HELPEREVENT_ECHO");
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Got an unhandled AppHelperEvent!");
        break;
    }
}

void OnCallbackEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    const char* fn = "OnCallbackEvent";
    // The network code is the highest one known here. Larger codes are turned away before the name
    // lookup and the switch.
    if (code > APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Got an unhandled AppCallbackEvent!");
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Received %s", AppLogicCallbackEventName(code));
    // Device records are posted by the logic's own callbacks; a record
    // missing where one is due is dropped.
    const bool needsRecord = code >= APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER &&
                             code <= APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE;
    // The device handlers below copy their record from the payload without a check of their own,
    // so a null must be stopped here. The network event lies outside the range and may come
    // without a record.
    if (needsRecord && payload == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Callback event %u carries no record",
                      static_cast<unsigned>(code));
        return;
    }
    switch (code)
    {
    case APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER:
        AudioManagerEvent(logic, 2, payload);
        break;
    case APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER:
        AudioManagerEvent(logic, 1, payload);
        break;
    case APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER:
        VideoCapturerManagerEvent(logic, payload);
        break;
    case APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED:
        ZeltoClientHandleOSDefaultDeviceChangeEvent(logic, payload);
        break;
    case APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE:
        ZeltoClientHandleVideoDeviceStateChangeEvent(logic, payload);
        break;
    case APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER:
        ZeltoClientHandleNetworkInterfaceChangeEvent(logic);
        break;
    default:
        break;
    }
}
