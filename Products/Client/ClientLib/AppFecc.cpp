// Far-end camera control, chat and conference information: the process-wide
// FECC record, the Zcap channel "ConfInfoUpdate", the conference client's
// callbacks, the FECC list and the GUI's commands and requests.
#include "AppFecc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AppConfiguration.h"
#include "AppFeccTesting.h"
#include "Products/Common/ZcapClient/AppZcapTransaction.h"
#include "SDK/Qel/AppFramework/QelAppRendererParticipants.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClient.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// ---------------------------------------------------------------- constants
const char kFeccDataId[] = "Camera";
// Used in both directions: zcapSend sends under this id when replyPath is 2, and
// GeneralConferenceDataCb hands data received under it, in any letter case, to the Zcap client.
const char kRecordingDataId[] = "Recording";
const char kMultiIdToken[] = "SID:";
const char kCameraId[] = "camera";
constexpr uint32_t kFeccMax = ZELTO_CLIENT_FECC_MAX;
constexpr QelUint kStartTimeout = 330;
// A VISCA buffer is 256 bytes: the command id starts at byte 0 and the command data at byte 128.
// The sending side copies at most 127 bytes into each half of a zeroed buffer, so both halves end
// in a zero byte.
constexpr uint32_t kViscaBytes = 256;
constexpr uint32_t kViscaHalf = 128;

// GUI camera codes to the Zcap client's camera-control codes, searched in
// this order.
struct CtrlCmd
{
    int32_t gui;
    int32_t zcap;
};
// Read in both directions: by zcap code for an incoming remote control and by gui code for an
// outgoing one. GUI code 8, the VISCA response, has no row, so it can be sent through the
// conference client but not through Zcap.
constexpr CtrlCmd ctrlCmds[] = {
    {0, APPZCAP_CAMERA_PAN_RIGHT},     {1, APPZCAP_CAMERA_PAN_LEFT}, {2, APPZCAP_CAMERA_TILT_UP},
    {3, APPZCAP_CAMERA_TILT_DOWN},     {4, APPZCAP_CAMERA_ZOOM_IN},  {5, APPZCAP_CAMERA_ZOOM_OUT},
    {7, APPZCAP_CAMERA_VISCA_COMMAND},
};
// Indexed directly by the GUI's mode, so the order is part of the interface: mode 2 gives
// PREFERRED. AppFeccSetParticipantVideoMode checks the range 0 to 4 before indexing, and that
// check must change together with this table.
constexpr int32_t rendererVideoModes[] = {
    QEL_APP_VIDEO_MODE_HIDDEN, QEL_APP_VIDEO_MODE_NORMAL, QEL_APP_VIDEO_MODE_PREFERRED,
    QEL_APP_VIDEO_MODE_PREFERRED_SECOND, QEL_APP_VIDEO_MODE_FLOATING};

// ---------------------------------------------------------------- state
struct FeccRecord
{
    // Set by AppFeccConfClientInit and cleared by the uninit, but not by Detach. The participant
    // map functions ask for this flag rather than Attached(), so they still run after a detach.
    bool valid;
    // Tells which side delivered the latest camera list: true after a Zcap endpoint update, false
    // after the conference client's list change. AppFeccSendCameraControl picks the way a command
    // is sent by it.
    bool zcapFecc;
    int32_t replyPath; // 1 participant data "Camera", 2 conference data "Recording"
    AppLogic* logic;
    QelLocalParticipant* localParticipant; // NULL while detached
    QelAppRenderer* renderer;              // NULL while detached
    QelCsConfClient confClient;
    // True while confClient holds a constructed object. Each destruct of it tests this flag first,
    // and the flag must be cleared along with the destruct or the object would be destructed
    // twice.
    bool confClientConstructed;
};

// The last state reported to the GUI or read from the recorder summary. New reports are compared
// with it, so that repeated reports of the same state raise no events.
struct ConferenceUpdateInformation
{
    bool webcasting;
    bool recording;
};

// Two parallel arrays of which the first count entries are valid. An index refers to the same
// participant in both, so sorting has to move the URI and the privacy flag together.
struct FeccParticipantList
{
    uint32_t count;
    char uri[kFeccMax][257];
    // True when the participant has no video source, so its camera is left out of the count sent
    // to the GUI.
    bool privacy[kFeccMax];
};

// The participant under control, by URI rather than by list index, because the list is rebuilt and
// reordered on each update while the control should survive it.
struct FeccControlState
{
    int32_t active;
    char uri[257];
};

// One mutex for the record, the list, the control state and the conference
// information. Recursive: the conference client calls back into this module
// on the thread that handed it data under the mutex.
std::recursive_mutex g_mutex;
// Its address is handed as user data to the Zcap client, the conference client and the data
// callback, so it must stay one static object whose fields are changed in place.
FeccRecord logicPlus;
// Created by the first successful init and kept over later inits and detaches until
// AppFeccEventSubscribeNotifyUninit. It can therefore exist while no participant is attached,
// which is why zcapSend checks Attached() itself.
AppZcapClient_* zcapClient = nullptr;
ConferenceUpdateInformation g_confInfo;
FeccParticipantList g_feccList;
FeccControlState g_control;

// Registered on the first log call rather than at start-up. It is atomic because some log calls,
// such as the first ones in zcapSend and feccInfoCb, run before the mutex is taken.
std::atomic<QelLogCategory> g_log{QEL_LOG_CATEGORY_INVALID};
QelLogCategory Log()
{
    QelLogCategory category = g_log.load();
    if (category == QEL_LOG_CATEGORY_INVALID)
    {
        category = QelLogRegisterCategory("AppFecc", "Far-end camera control");
        g_log.store(category);
    }
    return category;
}
// The do/while makes the macro a single statement, so it can stand in an if/else without braces,
// as ConferenceInfoUpdate uses it. Nothing is logged when the category could not be registered.
#define FECC_LOG(level, ...)                                                                       \
    do                                                                                             \
    {                                                                                              \
        const QelLogCategory category_ = Log();                                                    \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)
#define FECC_ERROR(...) FECC_LOG(QEL_LOG_LEVEL_ERROR, __VA_ARGS__)
#define FECC_WARNING(...) FECC_LOG(QEL_LOG_LEVEL_WARNING, __VA_ARGS__)
#define FECC_INFO(...) FECC_LOG(QEL_LOG_LEVEL_INFO, __VA_ARGS__)
#define FECC_DEBUG(...) FECC_LOG(QEL_LOG_LEVEL_DEBUG, __VA_ARGS__)

typedef std::lock_guard<std::recursive_mutex> Guard;

// ---------------------------------------------------------------- participant operations
void RegisterReceiver(QelLocalParticipant* participant,
                      QelLocalParticipantGenericDataReceivedCallback receiver)
{
    QelLocalParticipantRegisterGenericDataReceivedCallback(participant, receiver);
}
const AppFeccParticipantOps kRealOps = {QelLocalParticipantRegisterGenericDataCallback,
                                        RegisterReceiver, QelLocalParticipantSendGenericData,
                                        QelLocalParticipantSendConferenceGenericData};
// Calls on the local participant for data go through this table, so a test can replace them. The
// table passed in must outlive its use, since just the pointer is stored.
std::atomic<const AppFeccParticipantOps*> g_ops{&kRealOps};
const AppFeccParticipantOps& Ops()
{
    return *g_ops.load();
}

// ---------------------------------------------------------------- helpers
// Copies text of at most limit bytes, ending at its first NUL, into an
// array, always terminated: received and GUI texts carry no guarantee of a
// terminator within their field.
template <size_t N> void CopyText(char (&out)[N], const char* text, size_t limit = N - 1)
{
    if (text == nullptr)
    {
        out[0] = '\0';
        return;
    }
    // The smaller of limit and N - 1 bounds the scan, so neither the source nor the array is
    // overrun. With N 128 and limit 127 at most 127 bytes are copied, and a larger limit is cut to
    // N - 1.
    const size_t length = strnlen(text, limit < N - 1 ? limit : N - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

// A field of a GUI record as a terminated string.
template <size_t N> std::string Field(const char (&field)[N])
{
    // Reads at most N bytes, so a field filled to its last byte without a terminator yields a
    // string of N characters instead of a read into the next field.
    return std::string(field, strnlen(field, N));
}

// True when uri names the local participant: the local URI occurs in it
// followed by the end, ";", "?" or ">" (so "sip:a@h" is not "sip:a@h2").
bool IsSelf(const char* uri)
{
    const AppLogic* logic = logicPlus.logic;
    if (uri == nullptr || logic == nullptr)
        return false;
    const size_t length = strnlen(logic->localUri, sizeof logic->localUri);
    // An empty text occurs at every position of any other, so without this check the search below
    // would reach the end of the URI and take every participant for the local one.
    if (length == 0)
        return false;
    const std::string local(logic->localUri, length);
    // A hit with the wrong next character does not end the search, which goes on one byte further,
    // because a later occurrence may still end properly.
    for (const char* p = strstr(uri, local.c_str()); p != nullptr; p = strstr(p + 1, local.c_str()))
    {
        const char next = p[length];
        if (next == '\0' || next == ';' || next == '?' || next == '>')
            return true;
    }
    return false;
}

// The condition for using the participant: initialised, not uninitialised and not detached. It
// says nothing about the conference client or the Zcap client, which callers test separately.
bool Attached()
{
    return logicPlus.valid && logicPlus.localParticipant != nullptr;
}

bool InCall()
{
    return logicPlus.logic != nullptr && (logicPlus.logic->state == APP_STATE_JOINING ||
                                          logicPlus.logic->state == APP_STATE_JOINED);
}

template <class Payload> void Emit(int32_t code, const Payload& payload)
{
    // Calls the GUI's callback directly, with the mutex held by this module's callers. The payload
    // is a local of the caller, so the pointer is good just for the duration of the call.
    AppLogic* logic = logicPlus.logic;
    if (logic != nullptr && logic->callback != nullptr)
        logic->callback(code, &payload, sizeof payload, logic->callbackData);
}

// limit bounds the read of both command texts. Visca passes pointers into a raw buffer, where the
// terminator is not guaranteed, while the source URI is read up to the size of its own field.
void EmitCommand(const char* source, int32_t command, const char* commandId,
                 const char* commandData, size_t limit = 127)
{
    ZeltoClientOutEventFeccCommand_ out{};
    CopyText(out.srcParticipantID, source);
    out.cameraCommand = command;
    CopyText(out.commandId, commandId, limit);
    CopyText(out.commandData, commandData, limit);
    Emit(ZELTO_CLIENT_OUT_EVENT_FECC_COMMAND, out);
}

// Event id 1 reports recording and 0 webcasting, and status says whether it is now on.
void EmitRecording(int32_t eventId, bool status)
{
    ZeltoClientOutEventRecordingStatus_ out{};
    out.eventID = eventId;
    out.eventStatus = status;
    Emit(ZELTO_CLIENT_OUT_EVENT_RECORDING_STATUS, out);
}

// Status 0 is sent when the controlled participant has dropped out of the list, and 1 from the
// privacy update. Callers emit before ClearControl, since uri usually points into g_control
// itself.
void EmitFeccStatus(int32_t statusCode, const char* uri)
{
    ZeltoClientOutEventFeccStatus_ out{};
    out.statusCode = statusCode;
    CopyText(out.curFeccUri, uri);
    Emit(ZELTO_CLIENT_OUT_EVENT_FECC_STATUS, out);
}

void ClearControl()
{
    g_control.active = 0;
    g_control.uri[0] = '\0';
}

// Counts the cameras that can be controlled: not the local participant and not in privacy mode.
// Three remote entries with one of them private give 2. Nothing is sent unless the call is joining
// or joined.
void EmitControllableCount()
{
    if (!InCall())
        return;
    ZeltoClientOutEventFeccCount_ out{};
    for (uint32_t i = 0; i < g_feccList.count; ++i)
        if (!IsSelf(g_feccList.uri[i]) && !g_feccList.privacy[i])
            ++out.numberParticipants;
    Emit(ZELTO_CLIENT_OUT_EVENT_FECC_COUNT, out);
}

// The participant an application handle refers to, as the client's handle
// (no reference taken: valid while the application handle is).
QelRemoteParticipant View(const QelAppRemoteParticipant* p)
{
    return QelRemoteParticipant{p->participant};
}

// The renderer's remote participants, fetched on demand.
class RemoteList
{
  public:
    // Starts with an empty list, fetching nothing yet. The allocator is fixed here so that each
    // later refresh uses the same one as long as the object lives.
    RemoteList()
    {
        allocator_ =
            logicPlus.logic != nullptr ? logicPlus.logic->allocator : QelMallocAllocatorGet();
        constructed_ = QelAppRemoteParticipantListConstruct(&list_, allocator_) != nullptr;
    }
    ~RemoteList()
    {
        if (constructed_)
            QelAppRemoteParticipantListDestruct(&list_);
    }
    RemoteList(const RemoteList&) = delete;
    RemoteList& operator=(const RemoteList&) = delete;

    void Refresh()
    {
        // The old list is destructed and a new one filled, so pointers returned by an earlier Find
        // are invalid after this. Without a renderer, as after a detach, the list stays empty.
        if (constructed_)
            QelAppRemoteParticipantListDestruct(&list_);
        constructed_ = QelAppRemoteParticipantListConstruct(&list_, allocator_) != nullptr;
        if (constructed_ && logicPlus.renderer != nullptr)
            QelAppRendererGetParticipantList(logicPlus.renderer, &list_);
    }
    // getRemoteParticipant: the first whose URI text equals uri.
    QelAppRemoteParticipant* Find(const char* uri, bool refresh)
    {
        // The local participant is not looked up, and a refresh asked for is skipped too. Callers
        // get null, just as for an unknown URI.
        if (IsSelf(uri))
        {
            FECC_DEBUG("Found self in %s", uri);
            return nullptr;
        }
        if (refresh)
            Refresh();
        const uint32_t size = constructed_ ? QelAppRemoteParticipantListSize(&list_) : 0;
        for (uint32_t i = 0; i < size; ++i)
        {
            QelAppRemoteParticipant* p = QelAppRemoteParticipantListAt(&list_, i);
            char text[512];
            const QelUri* pUri = QelAppRemoteParticipantGetUri(p);
            // A text that needs 512 bytes or more would be cut off in the buffer, so such a
            // participant is passed over rather than compared by a shortened URI.
            if (pUri != nullptr && QelUriAsStr(pUri, text, sizeof text) < sizeof text &&
                strcmp(text, uri) == 0)
                return p;
        }
        FECC_DEBUG("Could not find %s in list of %lu", uri, static_cast<unsigned long>(size));
        return nullptr;
    }

  private:
    QelAllocator* allocator_;
    bool constructed_;
    QelAppRemoteParticipantList list_;
};

int32_t UserIndex(const QelAppRemoteParticipant* p)
{
    const QelRemoteParticipant view = View(p);
    return QelRemoteParticipantGetUserIndex_(&view);
}

// The participant's first video source; false when it has none.
bool FirstVideoSource(const QelAppRemoteParticipant* participant, QelAppRemoteSource* out)
{
    // The view borrows the participant while sources is a list of our own, destructed below on all
    // paths. A source built into out must be destructed by the caller, which is needed only when
    // this returns true.
    const QelRemoteParticipant view = View(participant);
    QelVector_QelRemoteSource sources{QelMallocAllocatorGet(), nullptr, nullptr, nullptr};
    bool found = false;
    if (QelRemoteParticipantGetSources(&view, &sources))
        for (QelRemoteSource* s = sources.begin; s != sources.end && !found; ++s)
            if (s->impl != nullptr && s->impl->source.type == QEL_SOURCETYPE_VIDEO)
                found = out == nullptr || QelAppRemoteSourceConstruct_(out, s) != nullptr;
    QelVector_QelRemoteSourceDestruct(&sources);
    return found;
}

// ---------------------------------------------------------------- the FECC list
void ProcessFeccList(const std::vector<std::string>& uris)
{
    // Rebuilds the list in three steps: fill it from the URIs, sort it, then compare it with the
    // control state. found runs parallel to the list and holds the renderer's participants during
    // this call.
    g_feccList.count = 0;
    RemoteList remotes;
    QelAppRemoteParticipant* found[kFeccMax] = {};
    for (const std::string& uri : uris)
    {
        if (g_feccList.count == kFeccMax)
            break;
        // Skipped before an index is taken, so the list has no gaps: with the local participant
        // first, the second URI gets index 0.
        if (IsSelf(uri.c_str()))
            continue;
        const uint32_t i = g_feccList.count;
        CopyText(g_feccList.uri[i], uri.c_str());
        // The list is fetched once, for the first entry. Another refresh would destruct it and
        // leave the pointers already in found dangling, and the sort below still reads them.
        found[i] = remotes.Find(g_feccList.uri[i], i == 0);
        if (found[i] != nullptr)
            g_feccList.privacy[i] = !FirstVideoSource(found[i], nullptr);
        else
        {
            // An unknown participant is kept and counted as controllable.
            // AppFeccOnGuiGetFeccListRequest looks it up again and corrects the flag once the
            // participant is known.
            g_feccList.privacy[i] = false;
            FECC_DEBUG("Failed to get details of remote participant of FECC Participant with URI "
                       "= %s",
                       g_feccList.uri[i]);
        }
        ++g_feccList.count;
        FECC_DEBUG("fecc part: %s", g_feccList.uri[i]);
    }
    // Order by user index; entries without a participant keep their places.
    for (uint32_t i = 0; i < g_feccList.count; ++i)
    {
        if (found[i] == nullptr)
            continue;
        // Swaps whenever a later entry has a smaller user index. Indices 5, unknown, 2 become 2,
        // unknown, 5. URI, privacy and found are swapped together, because the following
        // comparisons read found.
        for (uint32_t j = i + 1; j < g_feccList.count; ++j)
        {
            if (found[j] == nullptr || UserIndex(found[j]) >= UserIndex(found[i]))
                continue;
            char uri[257];
            memcpy(uri, g_feccList.uri[i], sizeof uri);
            memcpy(g_feccList.uri[i], g_feccList.uri[j], sizeof uri);
            memcpy(g_feccList.uri[j], uri, sizeof uri);
            std::swap(g_feccList.privacy[i], g_feccList.privacy[j]);
            std::swap(found[i], found[j]);
        }
    }
    // Control ends when its participant is no longer listed. The status event goes out first
    // because ClearControl empties the URI it reports. A participant still listed keeps control,
    // whatever its new position.
    if (g_control.active)
    {
        bool listed = false;
        for (uint32_t i = 0; i < g_feccList.count && !listed; ++i)
            listed = strcmp(g_feccList.uri[i], g_control.uri) == 0;
        if (!listed)
        {
            EmitFeccStatus(0, g_control.uri);
            ClearControl();
        }
    }
    EmitControllableCount();
}

// ---------------------------------------------------------------- conference information
void ConferenceInfoUpdate(AppZcapTransaction_* transaction)
{
    FECC_DEBUG("ConferenceInfoUpdate event received");
    // A null pointer means that the update says nothing about that item, which differs from false:
    // null leaves the stored state alone, and false can turn it off.
    const bool* w = AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeWebcasting(transaction);
    const bool* r = AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeRecording(transaction);
    if (w != nullptr && *w)
    {
        // Webcasting implies recording, so both are set and both events are sent, even when
        // recording was already on. From both off, an update with webcasting true gives event 1
        // on, then event 0 on.
        if (!g_confInfo.webcasting)
        {
            FECC_DEBUG("ConferenceInfoUpdate - Webcast is ON. Hence recording is also ON");
            g_confInfo.webcasting = true;
            g_confInfo.recording = true;
            EmitRecording(1, true);
            EmitRecording(0, true);
        }
        else
            FECC_DEBUG("ConferenceInfoUpdate - Webcast was ON before and no status change "
                       "identified");
        // While webcasting is on, the recording value of the same update is not looked at, as it
        // could otherwise switch off the recording state that the webcast implies.
        return;
    }
    if (w != nullptr)
    {
        if (g_confInfo.webcasting)
        {
            FECC_DEBUG("ConferenceInfoUpdate - Webcast is OFF");
            g_confInfo.webcasting = false;
            EmitRecording(0, false);
        }
        else
            FECC_DEBUG("ConferenceInfoUpdate - Webcast was OFF before and no status change "
                       "identified");
    }
    // Reached with webcasting off or not mentioned. Turning webcasting off leaves recording as it
    // was, so recording ends only when the update carries its own value of false.
    if (r == nullptr)
        return;
    if (*r && !g_confInfo.recording)
    {
        FECC_DEBUG("ConferenceInfoUpdate - Recording is ON");
        g_confInfo.recording = true;
        EmitRecording(1, true);
    }
    else if (*r)
        FECC_DEBUG("ConferenceInfoUpdate - Recording is ON before and no status change identified");
    else if (g_confInfo.recording)
    {
        FECC_DEBUG("ConferenceInfoUpdate - Recording is OFF");
        g_confInfo.recording = false;
        EmitRecording(1, false);
    }
    else
        FECC_DEBUG(
            "ConferenceInfoUpdate - Recording is OFF before and no status change identified");
}

// ---------------------------------------------------------------- Zcap callbacks
void CloseTransaction(AppZcapTransaction_* transaction)
{
    if (transaction != nullptr)
        AppZcapClientTransactionClose(transaction);
}

void RespondOk(AppZcapTransaction_* transaction)
{
    // A response that cannot be queued leaves the transaction with us.
    if (!AppZcapEventNotifyTransactionRespond(transaction, APPZCAP_RESPONSE_SUCCESS, ""))
        CloseTransaction(transaction);
}

// The Zcap client's event callback. It holds the mutex throughout, and each case has to end the
// transaction exactly once, by CloseTransaction or by RespondOk.
void zcapEvent(AppZcapEventType_ event, AppZcapTransaction_* transaction, void*)
{
    Guard guard(g_mutex);
    FECC_DEBUG("ZCAP Event: %i", static_cast<int>(event));
    switch (event)
    {
    case APPZCAP_EVENT_TRANSACTION_TIMEOUT:
        FECC_WARNING("Transaction %d timed out\n",
                     static_cast<int>(AppZcapTransactionGetIdentifier(transaction)));
        CloseTransaction(transaction);
        return;
    case APPZCAP_EVENT_REQUEST_EVENTNOTIFY:
        if (AppZcapEventNotifyTransactionIsFeccEndPointUpdateType(transaction))
        {
            // Set even when the list is empty or no participant is attached: from now on camera
            // commands go out as Zcap remote control until the conference client reports a list of
            // its own.
            logicPlus.zcapFecc = true;
            std::vector<std::string> uris;
            if (const QelVector_QelString* list =
                    AppZcapEventNotifyTransactionGetFeccEndpointList(transaction))
                for (const QelString* s = list->begin; s != list->end; ++s)
                    uris.emplace_back(QelStringGetCStr(s), QelStringGetLength(s));
            if (uris.empty())
                FECC_INFO("Event APPZCAP_EVENT_REQUEST_EVENTNOTIFY received with no controllable "
                          "camera");
            // An empty list is processed as well. It clears the old entries, ends a control that
            // is active and reports a count of 0 during a call.
            if (Attached())
                ProcessFeccList(uris);
            // zcapSend chooses the channel by replyPath, so it has to be set before the response
            // is queued. Endpoint updates are answered as participant data.
            logicPlus.replyPath = 1;
            RespondOk(transaction);
        }
        else if (AppZcapEventNotifyTransactionIsConferenceInfoUpdateType(transaction))
        {
            ConferenceInfoUpdate(transaction);
            // Conference information is answered as conference data under the "Recording" id, so
            // the path is switched before the response. It stays at 2 until another place sets it
            // back to 1.
            logicPlus.replyPath = 2;
            RespondOk(transaction);
        }
        else
        {
            FECC_INFO("Received unexpected event %d", static_cast<int>(event));
            CloseTransaction(transaction);
        }
        return;
    case APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE:
        FECC_DEBUG("Received APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE event");
        CloseTransaction(transaction);
        return;
    case APPZCAP_EVENT_RESPONSE_PUBLISHCAPABILITIES:
        FECC_DEBUG("Received APPZCAP_EVENT_RESPONSE_PUBLISHCAPABILITIES event");
        CloseTransaction(transaction);
        return;
    case APPZCAP_EVENT_INDICATION_REMOTECONTROL:
    {
        const int32_t control = AppZcapRemoteControlTransactionGetCameraControl(transaction);
        const char* source = AppZcapRemoteControlTransactionGetSourceUri(transaction);
        const char* commandId = AppZcapRemoteControlTransactionGetCameraCommandId(transaction);
        const char* commandData = AppZcapRemoteControlTransactionGetCameraCommandData(transaction);
        if (source == nullptr || *source == '\0')
            FECC_ERROR("Remote Control Indication is missing a parameter");
        else if (Attached())
        {
            // Translates the Zcap code back to the GUI's code. A code without a row is dropped
            // silently, and the transaction is closed below in either case.
            for (const CtrlCmd& row : ctrlCmds)
                if (row.zcap == control)
                {
                    EmitCommand(source, row.gui, commandId, commandData);
                    break;
                }
        }
        CloseTransaction(transaction);
        return;
    }
    default:
        // Whatever else a peer sends on this channel is not ours to answer,
        // but it is ours to release.
        FECC_INFO("Received unexpected event %d", static_cast<int>(event));
        CloseTransaction(transaction);
        return;
    }
}

// The Zcap client's way out: it passes finished message bytes to the channel named by replyPath.
// False tells the client that the message was not sent, which includes the time after a detach.
bool zcapSend(const uint8_t* bytes, size_t length, void*, AppZcapTransaction_*)
{
    FECC_DEBUG("Send: %.*s", static_cast<int>(length), reinterpret_cast<const char*>(bytes));
    Guard guard(g_mutex);
    if (!Attached())
    {
        FECC_ERROR("AppFecc zcapSend request is ignored: LogicPlus is not valid");
        return false;
    }
    // Any non-zero result counts as failure, so this initial value covers an unknown replyPath,
    // where no send takes place.
    int32_t result = 3;
    if (logicPlus.replyPath == 2)
    {
        // The conference call takes a C string without a length, and the bytes are not promised to
        // end in a zero, so a terminated copy is made. The participant data call below is given
        // the length and needs no copy.
        const std::string text(reinterpret_cast<const char*>(bytes), length);
        result = Ops().sendConferenceGenericData(logicPlus.localParticipant, nullptr,
                                                 kRecordingDataId, text.c_str());
    }
    else if (logicPlus.replyPath == 1)
        result = Ops().sendGenericData(logicPlus.localParticipant, kFeccDataId,
                                       reinterpret_cast<const char*>(bytes),
                                       static_cast<uint32_t>(length));
    else
        FECC_ERROR("ZcapSend: dataId %d is unknown", static_cast<int>(logicPlus.replyPath));
    if (result != 0)
    {
        FECC_INFO("FeccEndPointUpdate subscribe ZCAP message send required for 2.1.4 backward "
                  "compatibility failed(%d) - server might be of newer version",
                  static_cast<int>(result));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- participant data
bool feccInfoCb(const char*, const void* data, uint32_t size, void*, void*)
{
    FECC_DEBUG("FECC Info Rcvd: %.*s (%u bytes)", static_cast<int>(size),
               static_cast<const char*>(data), size);
    Guard guard(g_mutex);
    // The other half of the "Camera" channel: messages go to the Zcap client, which may call
    // zcapEvent and zcapSend on this same thread. They lock the mutex again, which works because
    // it is recursive.
    if (Attached() && zcapClient != nullptr && data != nullptr)
        AppZcapClientReceivedMessage(zcapClient, static_cast<const uint8_t*>(data), size);
    return true;
}

void GeneralConferenceDataCb(QelLocalParticipant* participant, const char* sender,
                             const char* dataId, const char* data, void* userData)
{
    Guard guard(g_mutex);
    // Also refuses data from a participant that was replaced in the meantime, whose callback may
    // have been waiting for the mutex while an init changed the record.
    if (!Attached() || participant != logicPlus.localParticipant)
    {
        FECC_ERROR("logicPlus is invalid, data: %s", data != nullptr ? data : "");
        return;
    }
    if (dataId == nullptr || data == nullptr)
        return;
    FECC_DEBUG("General Conf data: %s", data);
    // Data under the "Recording" id is a Zcap message and ends here. Data with another id belongs
    // to the conference client, which parses it and calls back into the functions below.
    if (QelStrCaseCmp(dataId, kRecordingDataId) == 0)
    {
        if (zcapClient != nullptr)
            AppZcapClientReceivedMessage(zcapClient, reinterpret_cast<const uint8_t*>(data),
                                         strlen(data));
        return;
    }
    if (logicPlus.confClientConstructed)
        QelCsConfClientGenericDataReceived(&logicPlus.confClient, participant, sender, dataId, data,
                                           userData);
}

// ---------------------------------------------------------------- conference client callbacks
void CameraListChanged(QelCsConfClient*, void*, QelBool, QelVector_QelCsConfDataParserCameraType*)
{
    Guard guard(g_mutex);
    if (!Attached())
    {
        FECC_ERROR("camera list change while logicPlus is invalid");
        return;
    }
    QelVector_QelCsConfDataParserCameraType cameras{QelMallocAllocatorGet(), nullptr, nullptr,
                                                    nullptr};
    // Reads the client's current list instead of the arguments of the callback, so the result is
    // the complete list and not a change to it.
    const QelSizeT count = QelCsConfClientCameraGetList(&logicPlus.confClient, &cameras);
    // The conference client knows cameras now, so commands go through it from here on, until a
    // Zcap endpoint update arrives.
    logicPlus.zcapFecc = false;
    std::vector<std::string> uris;
    for (QelSizeT i = 0; i < count; ++i)
    {
        QelCsConfDataParserItemType infoType;
        QelString *altId, *cameraId, *name, *type, *source, *uri = nullptr;
        QelBool hasControl, hasStatus;
        QelUint control;
        QelCsConfDataCameraStatus status;
        if (QelCsConfClientCameraListGetInfo(&cameras, i, &infoType, &altId, &cameraId, &name,
                                             &type, &hasControl, &control, &source, &hasStatus,
                                             &status, &uri) &&
            uri != nullptr)
            uris.emplace_back(QelStringGetCStr(uri), QelStringGetLength(uri));
    }
    QelVector_QelCsConfDataParserCameraTypeDestruct(&cameras);
    ProcessFeccList(uris);
}

void CameraDefaultControlStart(QelCsConfClient*, void*, const char* sender, const QelString*,
                               const QelCsConfMsgParserCameraPanType* pan,
                               const QelCsConfMsgParserCameraTiltType* tilt,
                               const QelCsConfMsgParserCameraZoomType* zoom,
                               const QelCsConfMsgParserCameraFocusType*, QelUint)
{
    // The GUI takes one code per event, so a later test overrides an earlier one: zoom wins over
    // tilt and tilt over pan. A command with pan right and tilt up gives 2, and one with focus
    // alone stays at -1 and is dropped.
    int32_t code = -1;
    if (pan != nullptr && *pan == QELCSCONFMSGPARSERCAMERAPANTYPE_Right)
        code = 0;
    else if (pan != nullptr && *pan == QELCSCONFMSGPARSERCAMERAPANTYPE_Left)
        code = 1;
    if (tilt != nullptr && *tilt == QELCSCONFMSGPARSERCAMERATILTTYPE_Up)
        code = 2;
    else if (tilt != nullptr && *tilt == QELCSCONFMSGPARSERCAMERATILTTYPE_Down)
        code = 3;
    if (zoom != nullptr && *zoom == QELCSCONFMSGPARSERCAMERAZOOMTYPE_In)
        code = 4;
    else if (zoom != nullptr && *zoom == QELCSCONFMSGPARSERCAMERAZOOMTYPE_Out)
        code = 5;
    if (code < 0)
        return;
    Guard guard(g_mutex);
    if (Attached())
        EmitCommand(sender, code, "", "");
}

// Shared by command and response, which differ in the GUI code. lengthText is a format string and
// must contain exactly one %lu.
void Visca(const char* sender, const QelDataBuffer* bytes, int32_t code, const char* lengthText)
{
    const QelSizeT length = bytes != nullptr ? QelDataBufferGetLength(bytes) : 0;
    // The exact length is required because the halves are addressed by fixed offsets below. A
    // missing buffer counts as length 0 and is refused here too.
    if (length != kViscaBytes)
    {
        FECC_ERROR(lengthText, static_cast<unsigned long>(length));
        return;
    }
    const char* data = reinterpret_cast<const char*>(QelDataBufferGetDataConst(bytes));
    Guard guard(g_mutex);
    // The first half is the command id and the second, from byte 128, the command data. Each is
    // read up to 127 bytes or its first zero byte.
    if (Attached())
        EmitCommand(sender, code, data, data + kViscaHalf, kViscaHalf - 1);
}

void CameraViscaControlCommand(QelCsConfClient*, void*, const char* sender, const QelString*,
                               const QelDataBuffer* bytes)
{
    Visca(sender, bytes, 7, "invalid visca command len: %lu");
}

void CameraViscaControlResponse(QelCsConfClient*, void*, const char* sender, const QelString*,
                                const QelDataBuffer* bytes)
{
    // GUI code 8 marks a response, so the GUI can tell it from the command, which is 7.
    Visca(sender, bytes, 8, "invalid visca response len: %lu");
}

void RecorderListChanged(QelCsConfClient*, void*, QelBool,
                         QelVector_QelCsConfDataParserRecorderType*)
{
    Guard guard(g_mutex);
    // The old state is kept for the comparison below. The new one is stored even while detached,
    // without events, so AppFeccOnGuiGetGeneralConferenceInfoRequest still answers with it.
    const ConferenceUpdateInformation before = g_confInfo;
    QelBool recording = false, webcasting = false;
    if (logicPlus.confClientConstructed)
        QelCsConfClientRecorderGetSummary(&logicPlus.confClient, &recording, &webcasting);
    g_confInfo.recording = recording;
    g_confInfo.webcasting = webcasting;
    FECC_DEBUG("recording: %u, webcast: %u", static_cast<unsigned>(recording),
               static_cast<unsigned>(webcasting));
    if (!Attached())
        return;
    if (before.recording != g_confInfo.recording)
        EmitRecording(1, g_confInfo.recording);
    if (before.webcasting != g_confInfo.webcasting)
        EmitRecording(0, g_confInfo.webcasting);
}

// The display name of a remote participant (at most 127 characters); "" when
// it cannot be found.
void GetRemoteParticipantNameFromUri(const char* uri, char (&name)[128])
{
    name[0] = '\0';
    RemoteList remotes;
    // This lookup refreshes the list, since somebody who has just joined may send a message. It
    // does not find the local participant, so a private message from oneself keeps an empty
    // display name.
    QelAppRemoteParticipant* p = remotes.Find(uri, true);
    if (p == nullptr)
    {
        FECC_ERROR("Failed to find remote participant for %s.", uri);
        return;
    }
    const char* text = QelAppRemoteParticipantGetName(p);
    if (text == nullptr || *text == '\0')
    {
        FECC_ERROR("Failed to find name of remote participant %s.", uri);
        return;
    }
    CopyText(name, text);
}

void TextMessageReceived(QelCsConfClient*, void*, const char* sender, const QelString* text,
                         QelBool broadcast)
{
    const char* kind = broadcast ? "broadcast" : "private";
    if (sender == nullptr || *sender == '\0' || text == nullptr || QelStringGetLength(text) == 0)
    {
        FECC_INFO("Ignoring invalid text message");
        return;
    }
    Guard guard(g_mutex);
    if (!Attached())
    {
        FECC_INFO("Ignoring %s text message received before client is ready", kind);
        return;
    }
    // A broadcast comes back to its sender and would show up twice. Private messages are not
    // filtered, so one sent to oneself is delivered.
    if (broadcast && IsSelf(sender))
    {
        FECC_DEBUG("Ignoring the broadcast text message received loop backed to itself");
        return;
    }
    ZeltoClientOutEventChat_ out{};
    // May leave the display name empty. The event is sent all the same, and its URI still tells
    // the GUI who wrote.
    GetRemoteParticipantNameFromUri(sender, out.displayName);
    FECC_DEBUG("Received %s text message from %s", kind,
               out.displayName[0] != '\0' ? out.displayName : sender);
    CopyText(out.uri, sender);
    CopyText(out.message, QelStringGetCStr(text));
    Emit(broadcast ? ZELTO_CLIENT_OUT_EVENT_GROUP_CHAT : ZELTO_CLIENT_OUT_EVENT_PRIVATE_CHAT, out);
}

QelCsConfClientCallbacks MakeCallbacks(bool controller)
{
    QelCsConfClientCallbacks callbacks{};
    // The camera list is followed only as a controller. Commands, VISCA traffic, recorder changes
    // and chat are handled in either role; callbacks left out stay null.
    if (controller)
        callbacks.cameraListChanged = CameraListChanged;
    callbacks.cameraDefaultControlStart = CameraDefaultControlStart;
    callbacks.viscaControlCommand = CameraViscaControlCommand;
    callbacks.viscaControlResponse = CameraViscaControlResponse;
    callbacks.recorderListChanged = RecorderListChanged;
    callbacks.textMessageReceived = TextMessageReceived;
    return callbacks;
}

// Takes the record off the participant: no receiver of ours stays registered
// and nothing reaches the participant or the renderer any more.
void Detach()
{
    // The receivers are removed first, while the participant pointer is still there to name them.
    // A repeated call skips this part, and the rest does no harm when done twice.
    if (logicPlus.localParticipant != nullptr)
    {
        Ops().registerConferenceDataReceiver(logicPlus.localParticipant, nullptr);
        Ops().registerGenericDataCallback(logicPlus.localParticipant, kFeccDataId, nullptr,
                                          nullptr);
    }
    // From here Attached() is false. The conference client and the Zcap client are left alone, so
    // the uninit or a later init has to deal with them.
    logicPlus.localParticipant = nullptr;
    logicPlus.renderer = nullptr;
    ClearControl();
}

// Common part of both chats: a null destination sends to everyone. limit is the size of the
// message field less one, so a message without a terminator is cut there.
bool SendText(const char* destination, const char* message, size_t limit, const char* kind)
{
    Guard guard(g_mutex);
    if (!Attached() || !logicPlus.confClientConstructed)
    {
        FECC_INFO("Ignoring %s chat message - logicPlus is invalid", kind);
        return false;
    }
    QelString text;
    if (QelStringConstructCStrLen(&text, message, strnlen(message, limit),
                                  QelMallocAllocatorGet()) == nullptr)
    {
        FECC_INFO("Ignoring %s chat message - failed to construct QelString", kind);
        return false;
    }
    const bool sent = QelCsConfClientTextMessageSend(&logicPlus.confClient, destination, &text);
    // The text is ours and is released whether or not the send worked, so the result is kept in
    // sent before this.
    QelStringDestruct(&text);
    if (!sent)
        FECC_INFO("Failed to send %s text message", kind);
    return sent;
}

} // namespace

// ---------------------------------------------------------------- test hooks
void AppFeccSetParticipantOpsForTesting(const AppFeccParticipantOps* ops)
{
    // Null restores the real calls. The table should be changed while nothing is registered,
    // because Detach removes receivers through the table in force at that moment.
    g_ops.store(ops != nullptr ? ops : &kRealOps);
}

AppZcapClient_* AppFeccGetZcapClientForTesting()
{
    Guard guard(g_mutex);
    return zcapClient;
}

// ---------------------------------------------------------------- life cycle
void AppFeccConfClientInit(AppLogic* logic, QelLocalParticipant* participant,
                           QelAppRenderer* renderer, QelTimerManager* timerManager)
{
    if (logic == nullptr || participant == nullptr)
        return;
    Guard guard(g_mutex);
    // A different participant replaces the old one, whose receivers must be taken off before the
    // pointer is overwritten. A repeated init with the same participant keeps its registrations
    // and renews them below.
    if (logicPlus.localParticipant != nullptr && logicPlus.localParticipant != participant)
        Detach();
    logicPlus.logic = logic;
    logicPlus.localParticipant = participant;
    logicPlus.renderer = renderer;
    logicPlus.valid = true;
    logicPlus.replyPath = 1;
    FECC_DEBUG("First time lp: %08lx",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(participant)));
    // List, control state and conference information belong to the previous conference and start
    // empty. No events are sent for this.
    g_feccList.count = 0;
    ClearControl();
    g_confInfo = {};

    // The client is created once and serves later participants too, because zcapSend reads the
    // current participant from the record. The timer manager and allocator of the first call
    // therefore stay in use.
    if (zcapClient == nullptr)
    {
        zcapClient = AppZcapClientCreate("ConfInfoUpdate", zcapEvent, zcapSend, &logicPlus,
                                         timerManager, logic->allocator);
        if (zcapClient == nullptr)
        {
            FECC_ERROR("Failed to create ZcapClient");
            if (logicPlus.confClientConstructed)
                QelCsConfClientDestruct(&logicPlus.confClient);
            // Without a Zcap client nothing of the module may work, so the record goes back to its
            // initial state, after the conference client it may still hold was destructed.
            logicPlus = FeccRecord{};
            return;
        }
        AppZcapClientStart(zcapClient);
    }

    // The conference client is tied to its participant, so it is rebuilt on each init, even for
    // the same one. This also picks up a changed controller setting through MakeCallbacks.
    if (logicPlus.confClientConstructed)
    {
        QelCsConfClientDestruct(&logicPlus.confClient);
        logicPlus.confClientConstructed = false;
    }
    const QelCsConfClientCallbacks callbacks =
        MakeCallbacks(AppConfigurationGetFeccController(logic->configuration) != 0);
    if (QelCsConfClientConstruct(&logicPlus.confClient, participant, &callbacks, &logicPlus) !=
        nullptr)
    {
        logicPlus.confClientConstructed = true;
        // Registered only after the client exists, since this receiver feeds it. Without the
        // client, conference data is not received, though the "Camera" channel below still works.
        Ops().registerConferenceDataReceiver(participant, GeneralConferenceDataCb);
    }
    else
        FECC_ERROR("Failed to construct ConfClient");

    FECC_DEBUG("Registering for FECC Data - QelLocalParticipantRegisterGenericDataCallback");
    if (!Ops().registerGenericDataCallback(participant, kFeccDataId, feccInfoCb, &logicPlus))
        FECC_ERROR("Registration for FECC ZCAP events failed");
}

void AppFeccSubscribeNotifyFeccEvent()
{
    Guard guard(g_mutex);
    // The requests below are sent by zcapSend, which must use participant data for them, whatever
    // path the last conference information left behind.
    logicPlus.replyPath = 1;
    if (!Attached() || zcapClient == nullptr)
        return;
    AppConfiguration* configuration = logicPlus.logic->configuration;
    // In the endpoint role the camera is announced twice, through the conference client and
    // through Zcap, so that peers on either path can learn of it. A failure of one does not stop
    // the other.
    if (AppConfigurationGetFeccEndpoint(configuration) != 0)
    {
        if (!logicPlus.confClientConstructed ||
            !QelCsConfClientCameraPublish(
                &logicPlus.confClient, true, kCameraId, "ZeltoRoom Camera", "unknown",
                QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA | QELCSCONFCLIENT_CAMERA_CONTROL_VISCA, "",
                QELCSCONFDATA_CAMERA_STATUS_READY))
            FECC_ERROR("Failed to publish camera");
        if (AppZcapTransaction_* t =
                AppZcapPublishCapabilitiesTransactionCreate(zcapClient, "ZeltoRoom Camera"))
            if (!AppZcapPublishCapabilitiesTransactionRequest(t))
                CloseTransaction(t);
    }
    // The two roles are independent, so a client can be endpoint and controller at once. This
    // subscription is what makes the endpoint updates arrive in zcapEvent.
    if (AppConfigurationGetFeccController(configuration) != 0)
    {
        AppZcapTransaction_* t = AppZcapEventSubscribeTransactionCreate(
            zcapClient, APPZCAP_EVENT_NOTIFY_FECC_ENDPOINT_UPDATE, true);
        if (t == nullptr)
            FECC_ERROR("Failed to subscribe FECC ZCAP event notifications - create transaction "
                       "failed");
        else if (!AppZcapEventSubscribeTransactionRequest(t))
        {
            FECC_ERROR("Failed to subscribe FECC ZCAP event notifications - send failed");
            CloseTransaction(t);
        }
    }
}

void AppFeccConfClientDetach(AppLogic*)
{
    Guard guard(g_mutex);
    Detach();
}

void AppFeccEventSubscribeNotifyUninit()
{
    AppZcapClient_* client = nullptr;
    {
        Guard guard(g_mutex);
        // Detach needs the participant and comes before the conference client is destructed, so
        // that no more data is routed to that client while it goes away.
        Detach();
        if (logicPlus.valid)
        {
            logicPlus.valid = false;
            if (logicPlus.confClientConstructed)
                QelCsConfClientDestruct(&logicPlus.confClient);
            logicPlus.confClientConstructed = false;
        }
        // The pointer is moved to a local under the mutex, so other threads see no client from now
        // on and just this call stops and destroys it. A second uninit finds null and does nothing
        // more.
        client = zcapClient;
        zcapClient = nullptr;
        g_confInfo = {};
    }
    // The Zcap thread may be waiting for the mutex: stop it without holding it.
    if (client != nullptr)
    {
        AppZcapClientStop(client);
        AppZcapClientDestroy(client);
    }
}

// ---------------------------------------------------------------- GUI commands
bool AppFeccSendCameraControl(AppLogic* logic, const ZeltoClientInEventControlCamera_* event)
{
    Guard guard(g_mutex);
    // Sends a camera command in one of three ways: back to the own GUI, as Zcap remote control or
    // through the conference client. True means the command was accepted, not that it arrived, as
    // failed sends are only logged or closed.
    if (!Attached() || event == nullptr)
    {
        FECC_WARNING("send cmd will invalid");
        return false;
    }
    if (logic == nullptr || logic->media == nullptr || logic->state != APP_STATE_JOINED)
    {
        FECC_ERROR("AppFeccSendCameraControl is not allowed in current state of ZeltoClient!");
        return false;
    }
    const std::string uri = Field(event->uri);
    const std::string commandId = Field(event->commandId);
    const std::string commandData = Field(event->commandData);
    // A command aimed at the local camera does not travel: it is handed to the GUI as though it
    // had been received from outside.
    if (IsSelf(uri.c_str()))
    {
        EmitCommand(uri.c_str(), event->cameraCommand, commandId.c_str(), commandData.c_str());
        return true;
    }
    if (logicPlus.zcapFecc)
    {
        // The GUI code must have a row in ctrlCmds on this path. Code 4 becomes zoom in, while 8
        // has none and is refused.
        const CtrlCmd* row = nullptr;
        for (const CtrlCmd& r : ctrlCmds)
            if (r.gui == event->cameraCommand)
            {
                row = &r;
                break;
            }
        if (row == nullptr)
        {
            FECC_ERROR("Bad command: %i to participantID %s",
                       static_cast<int>(event->cameraCommand), uri.c_str());
            return false;
        }
        // Id and data are passed on for VISCA alone, and empty ones as null. For pan, tilt and
        // zoom both are null, even if the GUI filled them in.
        const bool visca = row->gui == 7;
        // An earlier conference information update may have left the path at 2, which would send
        // this command as conference data to the wrong receiver.
        logicPlus.replyPath = 1;
        AppZcapTransaction_* t = AppZcapRemoteControlTransactionCreate(
            zcapClient, logic->localUri, uri.c_str(), row->zcap,
            visca && !commandId.empty() ? commandId.c_str() : nullptr,
            visca && !commandData.empty() ? commandData.c_str() : nullptr);
        if (t != nullptr && !AppZcapRemoteControlTransactionIndicate(t))
            CloseTransaction(t);
        return true;
    }
    if (!logicPlus.confClientConstructed)
        return false;
    switch (event->cameraCommand)
    {
    case 7:
    case 8:
    {
        QelDataBuffer buffer;
        if (QelDataBufferConstruct(&buffer, kViscaBytes, logic->allocator) == nullptr ||
            !QelDataBufferSetLength(&buffer, kViscaBytes))
        {
            FECC_ERROR("failed to create DataBuffer");
            return false;
        }
        // The buffer is zeroed first, so unused bytes are 0. Copying at most 127 bytes per half
        // leaves bytes 127 and 255 zero, which gives Visca at the other end a terminator for both
        // texts.
        uint8_t* bytes = QelDataBufferGetData(&buffer);
        memset(bytes, 0, kViscaBytes);
        memcpy(bytes, commandId.data(), std::min<size_t>(commandId.size(), kViscaHalf - 1));
        memcpy(bytes + kViscaHalf, commandData.data(),
               std::min<size_t>(commandData.size(), kViscaHalf - 1));
        if (event->cameraCommand == 7)
        {
            if (!QelCsConfClientCameraViscaControlCommand(&logicPlus.confClient, uri.c_str(),
                                                          kCameraId, &buffer))
                FECC_ERROR("failed to send visca passthrough command");
        }
        else if (!QelCsConfClientCameraViscaControlResponse(&logicPlus.confClient, uri.c_str(),
                                                            kCameraId, &buffer))
            FECC_ERROR("failed to send visca passthrough response");
        QelDataBufferDestruct(&buffer);
        return true;
    }
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    {
        const QelCsConfMsgParserCameraPanType pans[] = {QELCSCONFMSGPARSERCAMERAPANTYPE_Right,
                                                        QELCSCONFMSGPARSERCAMERAPANTYPE_Left};
        const QelCsConfMsgParserCameraTiltType tilts[] = {QELCSCONFMSGPARSERCAMERATILTTYPE_Up,
                                                          QELCSCONFMSGPARSERCAMERATILTTYPE_Down};
        const QelCsConfMsgParserCameraZoomType zooms[] = {QELCSCONFMSGPARSERCAMERAZOOMTYPE_In,
                                                          QELCSCONFMSGPARSERCAMERAZOOMTYPE_Out};
        // The code picks one table and an offset into it: 3 gives tilts[1], down, with pan and
        // zoom null. The case labels limit c to 0 to 5, which keeps each index within its two
        // entries.
        const int32_t c = event->cameraCommand;
        // Without a URI the command goes to the participant last put under control by
        // AppFeccSetParticipantVideoMode. Nothing here checks for an active control, so the
        // destination may be empty.
        const char* destination = uri.empty() ? g_control.uri : uri.c_str();
        if (!QelCsConfClientCameraDefaultControlStart(
                &logicPlus.confClient, destination, kCameraId, c < 2 ? &pans[c] : nullptr,
                c == 2 || c == 3 ? &tilts[c - 2] : nullptr, c >= 4 ? &zooms[c - 4] : nullptr,
                nullptr, kStartTimeout))
            FECC_ERROR("failed to send start command");
        return true;
    }
    default:
        FECC_WARNING("invalid cmd: %i", static_cast<int>(event->cameraCommand));
        return false;
    }
}

bool AppFeccSetParticipantVideoMode(AppLogic*,
                                    const ZeltoClientInEventSetParticipantVideoMode_* event)
{
    if (event == nullptr)
        return false;
    Guard guard(g_mutex);
    const std::string uri = Field(event->uri);
    // The field named reserved carries the action: 100 pins the video and 0 sets its mode. Another
    // value is logged, fails and still produces the event below.
    const int32_t action = event->reserved;
    const int32_t mode = event->mode;
    bool result = false;
    RemoteList remotes;
    QelAppRemoteParticipant* participant = Attached() ? remotes.Find(uri.c_str(), true) : nullptr;
    QelAppRemoteSource source{};
    // A participant can be found only if the list was filled from a renderer, so renderer is not
    // null inside this block. The mode range protects the table index and applies to pinning as
    // well.
    if (participant != nullptr && mode >= 0 && mode <= 4 && FirstVideoSource(participant, &source))
    {
        if (action == 100)
            result = QelAppRendererPinVideo(logicPlus.renderer, &source);
        else if (action == 0)
        {
            QelAppRendererSetVideoMode(logicPlus.renderer, &source, rendererVideoModes[mode]);
            result = true;
        }
        else
            FECC_WARNING("Unknown action type %d", static_cast<int>(action));
        // FirstVideoSource constructed the source for us, so it is released here after any action,
        // including an unknown one.
        QelAppRemoteSourceDestruct(&source);
    }
    if (!result)
        FECC_DEBUG("Failed to set video mode of %s to %i", uri.c_str(), static_cast<int>(mode));
    if (action != 100)
    {
        // Mode 2, the preferred video, also selects the participant for camera control. Any other
        // mode ends control even if it could not be set, whereas a failed mode 2 leaves the
        // previous control in place. Pinning does not touch it.
        if (mode == 2 && result)
        {
            g_control.active = 1;
            CopyText(g_control.uri, uri.c_str());
        }
        else if (mode != 2)
            ClearControl();
    }
    // The event is sent on success and on failure, with isSet telling them apart, so the GUI gets
    // an answer for each valid request.
    ZeltoClientOutEventParticipantVideoMode_ out{};
    CopyText(out.uri, uri.c_str());
    out.videoMode = mode;
    out.isSet = result;
    Emit(ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_VIDEO_MODE, out);
    return result;
}

bool AppFeccSendBroadcastTextMessage(const ZeltoClientInEventGroupChat_* event)
{
    if (event == nullptr)
    {
        FECC_INFO("Ignoring invalid broadcast chat message");
        return false;
    }
    return SendText(nullptr, event->message, sizeof event->message - 1, "broadcast");
}

bool AppFeccSendPrivateTextMessage(const ZeltoClientInEventPrivateChat_* event)
{
    if (event == nullptr)
    {
        FECC_INFO("Ignoring private invalid chat message");
        return false;
    }
    const std::string uri = Field(event->uri);
    return SendText(uri.c_str(), event->message, sizeof event->message - 1, "private");
}

// ---------------------------------------------------------------- GUI requests
int32_t AppFeccOnGuiGetFeccListRequest(AppLogic* logic, ZeltoClientRequestFeccList_* request,
                                       uint32_t size)
{
    // Returns 2 for a bad record, 1 in a wrong state and 0 for a filled record. The size is
    // compared exactly, since the whole record is cleared below.
    if (request == nullptr || size != sizeof(ZeltoClientRequestFeccList_))
    {
        FECC_ERROR("AppFeccOnGuiGetFeccListRequest:Parameter size is invalid!");
        return 2;
    }
    if (logic == nullptr || AppMediaGateMedia(logic) == nullptr || logic->state != APP_STATE_JOINED)
    {
        FECC_ERROR("AppFeccOnGuiGetFeccListRequest is not allowed in current state of "
                   "ZeltoClient!");
        return 1;
    }
    Guard guard(g_mutex);
    memset(request, 0, sizeof *request);
    // kFeccMax lies one past the last possible index and means that no listed participant is under
    // control. In lecture mode or while detached the empty list with this value is a valid answer.
    request->feccParticipantIndex = kFeccMax;
    if (logic->lectureMode || !Attached())
        return 0;
    // n counts the entries written and i those read. They drift apart when an entry is skipped:
    // with the first one unknown, list entry 1 lands in request entry 0.
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_feccList.count; ++i)
    {
        if (IsSelf(g_feccList.uri[i]))
            continue;
        RemoteList remotes;
        QelAppRemoteParticipant* p = remotes.Find(g_feccList.uri[i], true);
        // Participants that the renderer does not know, or that have no name yet, are left out of
        // the answer but stay in g_feccList and can appear in a later request.
        if (p == nullptr)
            continue;
        const char* name = QelAppRemoteParticipantGetName(p);
        if (name == nullptr || *name == '\0')
            continue;
        CopyText(request->uri[n], g_feccList.uri[i]);
        CopyText(request->name[n], name);
        request->privacyMode[n] = g_feccList.privacy[i];
        // The stored flag can be out of date, for instance when the participant was unknown as the
        // list was built. The actual state is written to both the stored list and the answer,
        // without a count event.
        const bool actual = !FirstVideoSource(p, nullptr);
        if (actual != g_feccList.privacy[i])
        {
            FECC_INFO("Invalid privacy mode for fecc participant %s. Local = %u and actual = %u",
                      g_feccList.uri[i], static_cast<unsigned>(g_feccList.privacy[i]),
                      static_cast<unsigned>(actual));
            g_feccList.privacy[i] = actual;
            request->privacyMode[n] = actual;
        }
        // Must be n and not i, as the GUI uses it as an index into the arrays of the answer.
        if (g_control.active && strcmp(g_control.uri, g_feccList.uri[i]) == 0)
            request->feccParticipantIndex = n;
        ++n;
    }
    request->numberParticipants = n;
    return 0;
}

int32_t AppFeccOnGuiGetGeneralConferenceInfoRequest(AppLogic*,
                                                    ZeltoClientRequestConferenceInfo_* request,
                                                    uint32_t size)
{
    if (request == nullptr || size != sizeof(ZeltoClientRequestConferenceInfo_))
    {
        FECC_ERROR("AppFeccOnGuiGetGeneralConferenceDataRequest:Parameter size is invalid!");
        return 2;
    }
    Guard guard(g_mutex);
    // Answers from the stored state without asking the server, so it also works while detached.
    // Both values are false after an init or uninit.
    request->recording = g_confInfo.recording;
    request->webcasting = g_confInfo.webcasting;
    return 0;
}

void AppFeccUpdatePrivacyModeFeccList(AppLogic*, const char* uri, bool privacy)
{
    if (uri == nullptr)
        return;
    Guard guard(g_mutex);
    uint32_t i = 0;
    while (i < g_feccList.count && strcmp(g_feccList.uri[i], uri) != 0)
        ++i;
    // A URI that is not in the list changes nothing and raises no event. The comparison is exact,
    // so the caller has to pass the text in the form in which it was listed.
    if (i == g_feccList.count)
        return;
    g_feccList.privacy[i] = privacy;
    if (g_control.active && strcmp(g_control.uri, uri) == 0)
    {
        EmitFeccStatus(1, g_control.uri);
        ClearControl();
    }
    // A changed flag can change the number of controllable cameras. The count is sent on each call
    // for a listed participant, even if the flag already had that value.
    EmitControllableCount();
}

void AppFeccClearFeccControlState(AppLogic*)
{
    Guard guard(g_mutex);
    if (g_control.active)
        ClearControl();
}

// ---------------------------------------------------------------- participant map
namespace
{
void ClearParticipantMap(AppLogic* logic)
{
    QelUnordered_QelString__QelPropertyClear(&logic->participantsByUserId);
    QelUnordered_QelString__QelIntClear(&logic->participantsByUri);
    // The vector is destructed and then set to an empty one with the same allocator, because
    // BuildParticipantMap hands it on as a valid list to fill. The callers hold logic->lock.
    QelVector_QelCsConfDataParserParticipantTypeDestruct(&logic->participantList);
    logic->participantList = {logic->allocator, nullptr, nullptr, nullptr};
}

// Under the FECC mutex.
void BuildParticipantMap(AppLogic* logic)
{
    // The order is the FECC mutex first and then logic->lock. Taking them the other way round
    // elsewhere could deadlock with this function.
    QelMutexLocker locker(&logic->lock);
    // Both maps and the list are cleared together, since participantsByUri stores positions in the
    // list. If the fetch fails they all stay empty, which makes the next
    // AppFeccFillParticipantsDetailsFromUri try again.
    ClearParticipantMap(logic);
    if (QelCsConfClientParticipantGetList(&logicPlus.confClient, &logic->participantList) == 0)
    {
        FECC_WARNING("UpdateParticipantMap - QelCsConfClientParticipantGetList error");
        return;
    }
    const QelSizeT count =
        static_cast<QelSizeT>(logic->participantList.end - logic->participantList.begin);
    FECC_INFO("UpdateParticipantMap - participant number =  %lu",
              static_cast<unsigned long>(count));
    for (QelSizeT i = 0; i < count; ++i)
    {
        QelCsConfDataParserItemType infoType;
        QelString *altId, *endpointId, *userId = nullptr, *participantUri = nullptr;
        const QelInt *clientType, *clearance, *job;
        QelBool *videoBlocked, *audioBlocked, *shareBlocked;
        if (!QelCsConfClientParticipantListGetInfo(
                &logic->participantList, i, &infoType, &altId, &endpointId, &userId, &clientType,
                &clearance, &job, &videoBlocked, &audioBlocked, &shareBlocked, &participantUri))
        {
            FECC_WARNING("UpdateParticipantMap - QelCsConfClientParticipantListGetInfo error");
            // A participant that cannot be read is skipped, but the others keep their positions,
            // because the map stores i and not a count of inserted entries.
            continue;
        }
        const char* user = userId != nullptr ? QelStringGetCStr(userId) : "";
        const char* uri = participantUri != nullptr ? QelStringGetCStr(participantUri) : "";
        QelPair_QelString__QelProperty byUser;
        if (QelStringConstructCStr(&byUser.first, user, logic->allocator) != nullptr)
        {
            // The property carries the user id as its name and the URI as its value.
            // GetParticipantUri later returns that value.
            if (QelPropertyConstructCStr(&byUser.second, user, uri, logic->allocator) != nullptr)
            {
                QelUnordered_QelString__QelPropertyInsert(&logic->participantsByUserId, &byUser);
                // Destructed right after the insert, so the map has to hold its own copies. Each
                // object is destructed only if its construction succeeded, which is why the blocks
                // are nested.
                QelPropertyDestruct(&byUser.second);
            }
            QelStringDestruct(&byUser.first);
        }
        QelPair_QelString__QelInt byUri;
        if (QelStringConstructCStr(&byUri.first, uri, logic->allocator) != nullptr)
        {
            // The position in participantList, by which the details are read later. It stays right
            // only as long as list and map are rebuilt together under logic->lock.
            byUri.second = static_cast<QelInt>(i);
            QelUnordered_QelString__QelIntInsert(&logic->participantsByUri, &byUri);
            QelStringDestruct(&byUri.first);
        }
    }
}

bool FeatureEnabled(AppLogic* logic)
{
    return LogicIsPortalFeaturesEnabled(logic, APP_LOGIC_FEATURE_ROUTER_PARTICIPANT_INFORMATION,
                                        false);
}

// Splits a "SID:" user id at its colons: the second part is the first id,
// the third the second.
void FillIds(const char* userId, ZeltoClientRequestParticipantDetails_* details)
{
    char text[129];
    // Works on a copy of at most 128 characters, so a longer user id is cut before it is split.
    CopyText(text, userId, 128);
    details->id1[0] = details->id2[0] = '\0';
    // An id without the token is taken whole as the first id, and the second stays empty, even if
    // the text contains other colons.
    if (strstr(text, kMultiIdToken) == nullptr)
    {
        CopyText(details->id1, text);
        return;
    }
    // "SID:12:34" gives the parts "SID", "12" and "34", so id1 is "12" and id2 is "34". With
    // "SID:12" there is no third part and id2 stays empty. Further parts are ignored.
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = text;; ++p)
    {
        // The terminator closes a part just as a colon does, so the last part is stored before the
        // loop ends.
        if (*p == ':' || *p == '\0')
        {
            parts.push_back(part);
            part.clear();
            if (*p == '\0')
                break;
        }
        else
            part += *p;
    }
    if (parts.size() > 1)
        CopyText(details->id1, parts[1].c_str());
    if (parts.size() > 2)
        CopyText(details->id2, parts[2].c_str());
}
} // namespace

void UpdateParticipantMap(AppLogic* logic)
{
    if (logic == nullptr || !FeatureEnabled(logic))
        return;
    Guard guard(g_mutex);
    // Asks for valid and the conference client, not for Attached(), because the list comes from
    // that client and needs neither participant nor renderer.
    if (!logicPlus.valid || !logicPlus.confClientConstructed)
    {
        FECC_WARNING("UpdateParticipantMap can not be done now");
        return;
    }
    BuildParticipantMap(logic);
}

void AppFeccFillParticipantsDetailsFromUri(const char* uri,
                                           ZeltoClientRequestParticipantDetails_* details,
                                           int32_t mode)
{
    if (uri == nullptr || details == nullptr)
        return;
    Guard guard(g_mutex);
    AppLogic* logic = logicPlus.logic;
    if (!logicPlus.valid || !logicPlus.confClientConstructed || logic == nullptr)
    {
        FECC_WARNING("AppFeccFillParticipantsDetailsFromUri can not be done now");
        return;
    }
    if (!FeatureEnabled(logic))
        return;
    // Filled on demand: the map is built here if no update has come yet. The lock is released in
    // between because BuildParticipantMap takes it itself, so emptiness is tested again below.
    bool empty;
    {
        QelMutexLocker locker(&logic->lock);
        empty = QelUnordered_QelString__QelIntEmpty(&logic->participantsByUri);
    }
    if (empty)
        BuildParticipantMap(logic);
    // Prepared under the lock but posted after it, so that AppLogicOnGuiEvent does not run with
    // logic->lock held.
    ZeltoClientInEventSetDisplayName_ rename{};
    bool postRename = false;
    {
        QelMutexLocker locker(&logic->lock);
        if (QelUnordered_QelString__QelIntEmpty(&logic->participantsByUri))
        {
            FECC_WARNING("AppFeccFillParticipantsDetailsFromUri returns as no map ready");
            return;
        }
        QelString key;
        if (QelStringConstructCStr(&key, uri, logic->allocator) == nullptr)
            return;
        auto* node = QelUnordered_QelString__QelIntFind(&logic->participantsByUri, &key);
        QelStringDestruct(&key);
        // A URI that is not in the map leaves the record as the caller passed it, so the caller
        // has to set defaults beforehand.
        if (node == QelUnordered_QelString__QelIntEnd(&logic->participantsByUri))
            return;
        QelCsConfDataParserItemType infoType;
        QelString *altId, *endpointId, *userId = nullptr, *participantUri;
        const QelInt *clientType = nullptr, *clearance = nullptr, *job;
        QelBool *videoBlocked = nullptr, *audioBlocked = nullptr, *shareBlocked = nullptr;
        // The stored position leads back to the full entry in the list. Optional values come back
        // as null pointers and are read as none or false below.
        if (!QelCsConfClientParticipantListGetInfo(
                &logic->participantList, static_cast<QelSizeT>(node->value.second), &infoType,
                &altId, &endpointId, &userId, &clientType, &clearance, &job, &videoBlocked,
                &audioBlocked, &shareBlocked, &participantUri))
        {
            FECC_WARNING("FillParticipantsDetailsFromUri - QelCsConfClientParticipantListGetInfo "
                         "error");
            return;
        }
        FillIds(userId != nullptr ? QelStringGetCStr(userId) : "", details);
        const QelInt type =
            clientType != nullptr ? *clientType : QelCsConfDataMessageClientTypeNone;
        // Code 1 is the guest class. Recorder and legacy clients have codes of their own, 2 and 3,
        // only in mode 1; in other modes they count as 1, so a recorder gives 2 or 1 depending on
        // the caller.
        if (type == QelCsConfDataMessageClientTypeGuest ||
            type == QelCsConfDataMessageClientTypeControl)
            details->clientCode = 1;
        else if (type == QelCsConfDataMessageClientTypeRecorder)
            details->clientCode = mode == 1 ? 2 : 1;
        else if (type == QelCsConfDataMessageClientTypeLegacy)
            details->clientCode = mode == 1 ? 3 : 1;
        else
            details->clientCode = 0;
        const QelInt rights =
            clearance != nullptr ? *clearance : QelCsConfDataMessageClearanceeNone;
        // Owner, admin and moderator become 1, 2 and 3. A missing or other clearance gives 0, so a
        // smaller number does not simply mean fewer rights.
        details->clearance = rights == QelCsConfDataMessageClearanceOwner       ? 1
                             : rights == QelCsConfDataMessageClearanceAdmin     ? 2
                             : rights == QelCsConfDataMessageClearanceModerator ? 3
                                                                                : 0;
        details->videoBlocked = videoBlocked != nullptr && *videoBlocked;
        details->audioBlocked = audioBlocked != nullptr && *audioBlocked;
        details->shareBlocked = shareBlocked != nullptr && *shareBlocked;
        const std::string tag = Field(logic->guestTag);
        const std::string name = Field(details->name);
        if (logic->guestTagOn && details->clientCode == 1 && name.compare(0, tag.size(), tag) != 0)
        {
            CopyText(rename.uri, Field(details->uri).c_str());
            snprintf(rename.displayName, sizeof rename.displayName, "%s %s", name.c_str(),
                     tag.c_str());
            postRename = true;
        }
    }
    if (postRename)
        AppLogicOnGuiEvent(ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME, &rename, sizeof rename, logic);
}

const char* GetParticipantUri(AppLogic* logic, const char* userId)
{
    if (logic == nullptr || userId == nullptr)
        return nullptr;
    // Takes only logic->lock and not the FECC mutex, and it does not build the map: an empty map
    // gives null, as does an unknown user id.
    QelMutexLocker locker(&logic->lock);
    QelString key;
    if (QelStringConstructCStr(&key, userId, logic->allocator) == nullptr)
        return nullptr;
    const auto* node =
        QelUnordered_QelString__QelPropertyFindConst(&logic->participantsByUserId, &key);
    QelStringDestruct(&key);
    if (node == QelUnordered_QelString__QelPropertyEndConst(&logic->participantsByUserId))
        return nullptr;
    return QelStringGetCStr(&node->value.second.value);
}

void AppFeccFillParticipantsUri(void*) {}
