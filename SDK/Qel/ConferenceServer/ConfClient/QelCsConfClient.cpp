// The conference client: module, life cycle, the two receive paths, the
// table queries and the item readers, camera and recorder publishing and
// the conference-message senders.
#include "QelCsConfClient.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "QelCsConfClientTesting.h"
#include "SDK/Qel/Client/QelClientInit.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// Each entry pairs a start with its matching stop, in the order in which the layers are listed.
// Initialize and Uninitialize below must be given the same table and the same counter.
const QelInitTableEntry g_initTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelClientInitialize, QelClientUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
    {QelCsConfMsgInitialize, QelCsConfMsgUninitialize},
    {QelCsConfDataInitialize, QelCsConfDataUninitialize},
};
// Counts the initializations in force. Initialize reads it to tell the first call from a repeated
// one.
int g_initCount = 0;
// Stays invalid until the first successful initialization registers the category.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

#define CC_LOG(level, ...) QEL_LOG(level, g_log, __VA_ARGS__)
#define CC_ERROR(...) CC_LOG(QEL_LOG_LEVEL_ERROR, __VA_ARGS__)
#define CC_WARNING(...) CC_LOG(QEL_LOG_LEVEL_WARNING, __VA_ARGS__)
#define CC_INFO(...) CC_LOG(QEL_LOG_LEVEL_INFO, __VA_ARGS__)

// The data ids that choose the receive path in GenericDataReceived and label what is sent. They
// are compared whole and with case, so "confdata" would count as an unknown id.
const char kConfData[] = "ConfData";
const char kConfMsg[] = "ConfMsg";

// ---------------------------------------------------------------- participant operations
const QelUri* RealGetUri(const QelLocalParticipant* participant)
{
    // Access to the local participant goes through a table of functions, so that tests can put
    // their own in its place.
    return QelLocalParticipantGetUri(participant);
}
void RealRelease(QelRemoteParticipant* remote)
{
    QelRemoteParticipantDestruct(remote);
}
// Filled by position, so the order has to follow the struct: URI, send, find, release. Find and
// release belong together, because what the find hands out is what the release takes back.
const QelCsConfClientParticipantOps kRealOps = {
    RealGetUri, QelLocalParticipantSendConferenceGenericData,
    QelLocalParticipantFindRemoteParticipant_, RealRelease};
// Never null: it starts at the real table, and the setter replaces null with that table. Ops()
// dereferences it on the strength of that.
std::atomic<const QelCsConfClientParticipantOps*> g_ops{&kRealOps};

const QelCsConfClientParticipantOps& Ops()
{
    return *g_ops.load();
}

// Owned strings of the operations below, released on every path.
struct Str
{
    // Constructed empty and destructed with the object, so an early return needs no cleanup of its
    // own.
    QelString s;
    Str() { QelStringConstructDefault(&s, QelMallocAllocatorGet()); }
    ~Str() { QelStringDestruct(&s); }
    // Two objects holding the same string would both destruct it, so copying is ruled out.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // NULL text leaves the string empty; false when the copy fails.
    bool Set(const char* text)
    {
        return text == nullptr || QelStringAssignCStr(&s, text) != nullptr;
    }
};

// Holds the client's lock for the length of a scope. It guards the conference tables and the two
// message counters. Application callbacks and sends are made outside such scopes, so a callback
// may call the table queries without meeting a lock this thread already holds.
class Locked
{
  public:
    explicit Locked(QelCsConfClient* client) : m_client(client) { QelMutexLock(&client->lock); }
    ~Locked() { QelMutexUnlock(&m_client->lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    QelCsConfClient* m_client;
};

const char* SenderText(const char* sender)
{
    // For log text only. A null sender means that the data came from the conference rather than a
    // member, and the application callbacks receive that null unchanged.
    return sender != nullptr ? sender : "ZeltoRouter";
}

// ---------------------------------------------------------------- ConfData receive
// One kind's change report: its list from the result message, then the slot.
template <class V, class Cb>
void NotifyKind(QelCsConfClient* client, QelCsConfDataParserMessage* result, Cb callback,
                bool (*has)(QelCsConfDataParserMessage*, QelBool*),
                bool (*get)(QelCsConfDataParserMessage*, V**), const char* name,
                const char* changedText)
{
    // Set by the has call below: whether the list is a full table or just the changes. It is
    // passed on to the application as it is.
    QelBool full = false;
    // A kind without a callback, or one that the result message does not mention, is skipped
    // without a log line.
    if (callback == nullptr || !has(result, &full))
        return;
    V* list = nullptr;
    if (!get(result, &list) || list == nullptr)
    {
        CC_WARNING("%s: Update list missing, ignoring.", name);
        return;
    }
    CC_INFO("%s: %s", name, changedText);
    // The list is not released here. ConfDataRecvd destructs the result message once the callbacks
    // have returned, so the application should use the list during the call and copy what it wants
    // to keep.
    callback(client, client->userData, full, list);
}

void ConfDataRecvd(QelCsConfClient* client, const char* data)
{
    // The length is taken with strlen, so the data has to be terminated. The message created here
    // is destroyed on each path below.
    QelCsConfDataParserMessage* message = QelCsConfDataMessageCreateFromXml(data, strlen(data));
    if (message == nullptr)
    {
        CC_WARNING("ConfClientConfDataRecvd: Invalid ConfData message received, ignoring.");
        return;
    }
    // A client only takes in Notify messages. Pub messages, which PublishChange builds, are for
    // sending.
    if (QelCsConfDataMessageGetType(message) != QELCSCONFDATAPARSERMESSAGETYPES_Notify)
    {
        CC_WARNING(
            "ConfClientConfDataRecvd: ConfData message received was not a Notify, ignoring.");
        QelCsConfDataParserMessageDestroy(message);
        return;
    }
    // Collects what the Notify changed, and is what the application gets to see. It must be
    // destructed only if its construction succeeded, which is why the failure branch destroys
    // message alone.
    QelCsConfDataParserMessage result;
    if (QelCsConfDataMessageConstruct(&result, 0, QELCSCONFDATAPARSERMESSAGETYPES_Notify) ==
        nullptr)
    {
        CC_WARNING("ConfClientConfDataRecvd: ConfDataMessageConstruct failed, ignoring Notify.");
        QelCsConfDataParserMessageDestroy(message);
        return;
    }
    QelBool changed = false;
    bool applied;
    {
        // Only the update of the tables runs under the lock. The braces end before the callbacks,
        // which work from result and not from the tables.
        Locked locked(client);
        applied = QelCsConfDataRecvdNotify(&client->confData, message, nullptr, nullptr, &result,
                                           &changed);
    }
    // No longer needed on either outcome, as the changes are now held in result.
    QelCsConfDataParserMessageDestroy(message);
    if (!applied)
    {
        CC_WARNING("ConfClientConfDataRecvd: ConfDataRecvdNotify failed, ignoring Notify.");
        QelCsConfDataParserMessageDestruct(&result);
        return;
    }
    CC_INFO("ConfClientConfDataRecvd update notification processed.");
    // A Notify that was applied but changed nothing raises no callbacks.
    if (changed)
    {
        const QelCsConfClientCallbacks& cb = client->callbacks;
        // The kinds are reported in a fixed order: cameras, recorders, routers, participants. By
        // then all the tables hold the new state, so a camera callback that asks for the
        // participants gets the updated ones.
        NotifyKind(client, &result, cb.cameraListChanged, QelCsConfDataMessageHasCameraTable,
                   QelCsConfDataMessageGetCameraTable, "ConfClientConfDataCameraNotifyApp",
                   "Camera list changed, calling app.");
        NotifyKind(client, &result, cb.recorderListChanged, QelCsConfDataMessageHasRecorderTable,
                   QelCsConfDataMessageGetRecorderTable, "ConfClientConfDataRecorderNotifyApp",
                   "Recording list changed, calling app.");
        NotifyKind(client, &result, cb.routerListChanged, QelCsConfDataMessageHasRouterTable,
                   QelCsConfDataMessageGetRouterTable, "ConfClientConfDataRouterNotifyApp",
                   "Router list changed, calling app.");
        NotifyKind(client, &result, cb.participantListChanged,
                   QelCsConfDataMessageHasParticipantTable, QelCsConfDataMessageGetParticipantTable,
                   "ConfClientConfDataParticipantNotifyApp",
                   "Participant list changed, calling app.");
    }
    QelCsConfDataParserMessageDestruct(&result);
}

// ---------------------------------------------------------------- ConfMsg receive
void CameraControlRecvd(QelCsConfClient* client, QelCsConfMsgParserMessage* message,
                        const char* sender)
{
    const char* from = SenderText(sender);
    // Given a value up front because the warning below prints it even when the getter fails.
    QelCsConfMsgParserCameraCommandType command = 0;
    if (!QelCsConfMsgGetCameraType(message, &command))
    {
        CC_WARNING("ConfClientConfMsgRecvdCameraControl: Invalid camera control message type (%d) "
                   "received from %s, ignoring.",
                   static_cast<int>(command), from);
        return;
    }
    // Points into the message, which ConfMsgRecvd destroys after this function returns. The same
    // holds for the pointers handed to the callbacks below.
    const QelString* cameraId = nullptr;
    if (!QelCsConfMsgGetCameraId(message, &cameraId))
    {
        CC_WARNING("ConfClientConfMsgRecvdCameraControl: CameraId missing from control message "
                   "received from %s, ignoring.",
                   from);
        return;
    }
    const QelCsConfClientCallbacks& cb = client->callbacks;
    switch (command)
    {
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Start:
    {
        // Checked before anything is logged or read: without a callback, a Start is dropped in
        // silence, while Stop and Continue are logged either way.
        if (cb.cameraDefaultControlStart == nullptr)
            return;
        CC_INFO("ConfClientConfMsgRecvdCameraControl: Received Start command from %s.", from);
        const QelCsConfMsgParserCameraPanType* pan = nullptr;
        const QelCsConfMsgParserCameraTiltType* tilt = nullptr;
        const QelCsConfMsgParserCameraZoomType* zoom = nullptr;
        const QelCsConfMsgParserCameraFocusType* focus = nullptr;
        QelUint timeout = 0;
        // The movement values and the timeout are fetched in one call. If it fails nothing is
        // passed on, so the application does not see a partial Start.
        if (!QelCsConfMsgGetCameraStart(message, &pan, &tilt, &zoom, &focus, &timeout))
        {
            CC_WARNING("ConfClientConfMsgRecvdCameraControl: Camera Start message received from "
                       "%s missing required data, ignoring.",
                       from);
            return;
        }
        // The sender goes out as it came in, so it may be null here although the log names a
        // fallback.
        cb.cameraDefaultControlStart(client, client->userData, sender, cameraId, pan, tilt, zoom,
                                     focus, timeout);
        return;
    }
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Stop:
        CC_INFO("ConfClientConfMsgRecvdCameraControl: Received Stop command from %s.", from);
        if (cb.cameraDefaultControlStop != nullptr)
            cb.cameraDefaultControlStop(client, client->userData, sender, cameraId);
        return;
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Continue:
        CC_INFO("ConfClientConfMsgRecvdCameraControl: Received Continue command from %s.", from);
        if (cb.cameraDefaultControlContinue != nullptr)
            cb.cameraDefaultControlContinue(client, client->userData, sender, cameraId);
        return;
    // Known commands with no callback behind them. They are told apart from unknown values so that
    // the log can name them at a lower level.
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Custom:
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_StorePreset:
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_ActivatePreset:
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SourceSwitched:
    case QELCSCONFMSGPARSERCAMERACOMMANDTYPE_SelectSource:
    {
        // Indexed directly by the command value, so the order has to follow the enumeration,
        // including the entries for commands handled above. A new case in this group needs its
        // name added here.
        static const char* const kNames[] = {"Start",          "Stop",           "Custom",
                                             "StorePreset",    "ActivatePreset", "Continue",
                                             "SourceSwitched", "SelectSource"};
        CC_INFO("ConfClientConfMsgRecvdCameraControl: Received %s command from %s, not currently "
                "supported, ignoring.",
                kNames[command], from);
        return;
    }
    default:
        CC_WARNING("ConfClientConfMsgRecvdCameraControl: Unknown Camera Control type (%d) "
                   "received from %s, ignoring.",
                   static_cast<int>(command), from);
        return;
    }
}

void ViscaRecvd(QelCsConfClient* client, QelCsConfMsgParserMessage* message, const char* sender)
{
    const char* from = SenderText(sender);
    const QelString* cameraId = nullptr;
    QelCsConfMsgParserViscaType type = 0;
    const QelDataBuffer* bytes = nullptr;
    // One call yields the camera id, the type and the bytes, all read from the message; if it
    // fails, none of them is used.
    if (!QelCsConfMsgGetVisca(message, &cameraId, &type, &bytes))
    {
        CC_WARNING("ConfClientConfMsgRecvdViscaControl: Invalid Visca control message received "
                   "from %s, ignoring.",
                   from);
        return;
    }
    const QelCsConfClientCallbacks& cb = client->callbacks;
    switch (type)
    {
    case QELCSCONFMSGPARSERVISCATYPE_Command:
        CC_INFO("ConfClientConfMsgRecvdViscaControl: Received Command from %s.", from);
        // The VISCA bytes are passed through without being interpreted here. They are read from
        // the message, so they are good only for the length of the callback.
        if (cb.viscaControlCommand != nullptr)
            cb.viscaControlCommand(client, client->userData, sender, cameraId, bytes);
        return;
    case QELCSCONFMSGPARSERVISCATYPE_Response:
        CC_INFO("ConfClientConfMsgRecvdViscaControl: Received Response from %s.", from);
        if (cb.viscaControlResponse != nullptr)
            cb.viscaControlResponse(client, client->userData, sender, cameraId, bytes);
        return;
    case QELCSCONFMSGPARSERVISCATYPE_Custom:
        CC_INFO("ConfClientConfMsgRecvdViscaControl: Received Custom VISCA from %s, not currently "
                "supported, ignoring.",
                from);
        return;
    default:
        CC_WARNING("ConfClientConfMsgRecvdViscaControl: Unknown VISCA type (%d) received from %s, "
                   "ignoring.",
                   static_cast<int>(type), from);
        return;
    }
}

void ConfMsgRecvd(QelCsConfClient* client, const char* sender, const char* data)
{
    const char* from = SenderText(sender);
    // Owned by this function until the destroy at the end. The helpers only borrow it, which is
    // why they may return at any point.
    QelCsConfMsgParserMessage* message = QelCsConfMsgCreateFromXml(data, strlen(data));
    if (message == nullptr)
    {
        CC_WARNING("ConfClientConfMsgRecvd: Invalid ConfMsg message received, ignoring.");
        return;
    }
    const QelCsConfClientCallbacks& cb = client->callbacks;
    const QelInt kind = QelCsConfMsgGetType(message);
    // Each case leaves with break and not with return, so that the message is destroyed at the
    // single exit below. This path takes no lock, since it does not touch the tables.
    switch (kind)
    {
    // The type is 0 when the message parsed but carries no content.
    case 0:
        CC_WARNING("ConfClientConfMsgRecvd: Empty ConfMsg received from %s, ignoring.", from);
        break;
    case QELCSCONFMSGPARSERMSG_Camera:
        CC_INFO("ConfClientConfMsgRecvd: Camera Control ConfMsg received from %s.", from);
        CameraControlRecvd(client, message, sender);
        break;
    case QELCSCONFMSGPARSERMSG_Visca:
        CC_INFO("ConfClientConfMsgRecvd: VISCA Camera Control ConfMsg received from %s.", from);
        ViscaRecvd(client, message, sender);
        break;
    case QELCSCONFMSGPARSERMSG_TextMsg:
    {
        CC_INFO("ConfClientConfMsgRecvd: Text ConfMsg received from %s.", from);
        const QelString* text = nullptr;
        QelBool broadcast = false;
        // The broadcast flag tells the application whether the text was meant for the whole
        // conference. TextMessageSend sets it when no destination is given.
        if (!QelCsConfMsgGetText(message, &text, &broadcast))
        {
            CC_WARNING("ConfClientConfMsgRecvdText: Invalid Text message received from %s, "
                       "ignoring.",
                       from);
            break;
        }
        CC_INFO("ConfClientConfMsgRecvdText: Received Text message from %s.", from);
        if (cb.textMessageReceived != nullptr)
            cb.textMessageReceived(client, client->userData, sender, text, broadcast);
        break;
    }
    // Recognized, but only logged: no callback is raised for it, although ParticipantBlockMedia
    // below can send one.
    case QELCSCONFMSGPARSERMSG_BlockMedia:
        CC_INFO("ConfClientConfMsgRecvd: BlockMedia ConfMsg received from %s, ignoring.", from);
        break;
    case QELCSCONFMSGPARSERMSG_MediaOff:
    {
        CC_INFO("ConfClientConfMsgRecvd: MediaOff ConfMsg received from %s.", from);
        QelCsConfMsgParserStreamType stream = 0;
        QelBool off = false;
        QelBool broadcast = false;
        // The broadcast flag is fetched along with the rest because the getter yields all three.
        // The callback is given the stream and the off state alone.
        if (!QelCsConfMsgGetMediaOff(message, &stream, &off, &broadcast))
        {
            CC_WARNING("ConfClientConfMsgRecvdMediaOff: Invalid Media Off message received from "
                       "%s, ignoring.",
                       from);
            break;
        }
        CC_INFO("ConfClientConfMsgRecvdMediaOff: Received Media Off message (type=%d, off=%d) "
                "from %s.",
                static_cast<int>(stream), static_cast<int>(off), from);
        if (cb.mediaOff != nullptr)
            cb.mediaOff(client, client->userData, sender, stream, off);
        break;
    }
    case QELCSCONFMSGPARSERMSG_unparsed:
        CC_INFO("ConfClientConfMsgRecvd: Other ConfMsg received from %s, ignoring.", from);
        break;
    default:
        CC_WARNING("ConfClientConfMsgRecvd: Unknown ConfMsg type (%d) received from %s, ignoring.",
                   static_cast<int>(kind), from);
        break;
    }
    QelCsConfMsgParserMessageDestroy(message);
}

// ---------------------------------------------------------------- publishing
// What distinguishes camera from recorder publishing.
template <class V, class Status> struct KindOps
{
    // Goes into log prefixes and into the names of failing calls.
    const char* kind;  // "Camera"
    // Used by the log line of a remove-all, which names no single device.
    const char* lower; // "cameras"
    // This and the status function construct the string in the storage they are given. On null
    // there is nothing to destruct.
    QelString* (*controlString)(QelString*, QelUint, QelAllocator*);
    QelString* (*statusString)(QelString*, Status, QelAllocator*);
    // The eight strings are, in order, alt id, device id, name, type, control, source, status and
    // participant URI. All have the same type, so a swapped pair would compile without complaint.
    bool (*listAdd)(V*, QelCsConfDataParserItemType, const QelString*, const QelString*,
                    const QelString*, const QelString*, const QelString*, const QelString*,
                    const QelString*, const QelString*);
    // The flag marks the list as the full table rather than a set of changes.
    bool (*addTable)(QelCsConfDataParserMessage*, QelBool, const V*);
    void (*destruct)(V*);
};

// Filled by position. The vector and status types fix the template arguments of PublishChange, so
// a camera function cannot end up with a recorder list.
const KindOps<QelVector_QelCsConfDataParserCameraType, QelCsConfDataCameraStatus> kCameraOps = {
    "Camera",
    "cameras",
    QelCsConfClientCameraControlConstructString,
    QelCsConfDataCameraStatusConstructString,
    QelCsConfDataMessageCameraListAdd,
    QelCsConfDataMessageAddCameraTable,
    QelVector_QelCsConfDataParserCameraTypeDestruct};
const KindOps<QelVector_QelCsConfDataParserRecorderType, QelCsConfDataRecorderStatus> kRecorderOps =
    {"Recorder",
     "recorders",
     QelCsConfClientRecorderControlConstructString,
     QelCsConfDataRecorderStatusConstructString,
     QelCsConfDataMessageRecorderListAdd,
     QelCsConfDataMessageAddRecorderTable,
     QelVector_QelCsConfDataParserRecorderTypeDestruct};

// The values index kOpNames in PublishChange, so the two have to keep the same order.
enum class Op
{
    Publish,
    Update,
    Remove,
    RemoveAll,
};

// One publish, update, remove or remove-all. Strings are NULL when not
// given; control and status only when the operation carries them.
template <class V, class Status>
bool PublishChange(QelCsConfClient* client, const KindOps<V, Status>& ops, Op op, QelBool full,
                   const char* id, const char* name, const char* type, const QelUint* control,
                   const char* source, const Status* status)
{
    // Together with the kind this gives a prefix such as "ConfClientCameraPublish". The longest,
    // "ConfClientRecorderRemoveAll", has 27 characters and fits the 64 of the buffer.
    static const char* const kOpNames[] = {"Publish", "Update", "Remove", "RemoveAll"};
    char prefix[64];
    snprintf(prefix, sizeof prefix, "ConfClient%s%s", ops.kind, kOpNames[static_cast<int>(op)]);
    QelAllocator* allocator = QelMallocAllocatorGet();

    // Raw storage until its construct function succeeds. The matching have flag records that
    // moment, and the cleanup objects destruct a string only when its flag is set.
    QelString controlText;
    QelString statusText;
    bool haveControl = false;
    bool haveStatus = false;
    struct Cleanup
    {
        QelString* s;
        bool* have;
        ~Cleanup()
        {
            if (*have)
                QelStringDestruct(s);
        }
    } controlCleanup{&controlText, &haveControl}, statusCleanup{&statusText, &haveStatus};
    // A null pointer means that no control was given, while a pointer to 0 means a control without
    // flags. For a camera the second yields an empty string that is still added to the item.
    if (control != nullptr)
    {
        if (ops.controlString(&controlText, *control, allocator) == nullptr)
        {
            CC_ERROR("%s: ConfClient%sControlConstructString failed.", prefix, ops.kind);
            return false;
        }
        haveControl = true;
    }
    if (status != nullptr)
    {
        if (ops.statusString(&statusText, *status, allocator) == nullptr)
        {
            CC_ERROR("%s: ConfData%sStatusConstructString failed.", prefix, ops.kind);
            return false;
        }
        haveStatus = true;
    }

    V list;
    // The empty vector is set up by hand, since this template has no construct function for V
    // among its operations. All three pointers are equal and null, so it holds nothing.
    list.allocator = allocator;
    list.begin = list.end = list.limit = nullptr;
    // Destructs the list on each way out, including a failed add and the early return on a failed
    // message construction.
    struct ListCleanup
    {
        V* list;
        void (*destruct)(V*);
        ~ListCleanup() { destruct(list); }
    } listCleanup{&list, ops.destruct};
    // A remove-all adds no item. It is expressed by an empty list sent with the full flag, which
    // its callers set.
    if (op != Op::RemoveAll)
    {
        // These strings end with this block, before the table is encoded, so the list add must not
        // be changed to keep pointers to them. An argument that is null becomes an empty string
        // here, but is passed on below as null, which keeps "not given" apart from "given as
        // empty".
        Str idStr, nameStr, typeStr, sourceStr;
        if (!idStr.Set(id) || !nameStr.Set(name) || !typeStr.Set(type) || !sourceStr.Set(source))
        {
            CC_ERROR("%s: ConfDataMessage%sListAdd failed.", prefix, ops.kind);
            return false;
        }
        // Publish, Update and Remove become Add, Change and Remove. RemoveAll does not get here.
        const QelCsConfDataParserItemType infoType =
            op == Op::Publish  ? QELCSCONFDATAPARSERITEMTYPE_Add
            : op == Op::Update ? QELCSCONFDATAPARSERITEMTYPE_Change
                               : QELCSCONFDATAPARSERITEMTYPE_Remove;
        // Each item carries this client's alt id next to the device id. The participant URI goes
        // along with a publish only. Both are set once by Construct, so they are read here without
        // the lock.
        if (!ops.listAdd(
                &list, infoType, &client->altId, &idStr.s, name != nullptr ? &nameStr.s : nullptr,
                type != nullptr ? &typeStr.s : nullptr, haveControl ? &controlText : nullptr,
                source != nullptr ? &sourceStr.s : nullptr, haveStatus ? &statusText : nullptr,
                op == Op::Publish ? &client->participantUri : nullptr))
        {
            CC_ERROR("%s: ConfDataMessage%sListAdd failed.", prefix, ops.kind);
            return false;
        }
    }

    // Taken only after the strings and the list are ready, so a failure up to here uses no number.
    // A failure further down does, and leaves a gap in the sequence. The first message gets number
    // 0.
    QelUint n;
    {
        Locked locked(client);
        n = client->confDataMessageNumber++;
    }
    switch (op)
    {
    case Op::Publish:
        CC_INFO("%s: Publishing %s %s using message number %u.", prefix, ops.kind, id, n);
        break;
    case Op::Update:
        CC_INFO("%s: Updating %s %s using message number %u.", prefix, ops.kind, id, n);
        break;
    case Op::Remove:
        CC_INFO("%s: Removing %s %s using message number %u.", prefix, ops.kind, id, n);
        break;
    case Op::RemoveAll:
        CC_INFO("%s: Removing all %s using message number %u.", prefix, ops.lower, n);
        break;
    }

    QelCsConfDataParserMessage message;
    // Failing here leaves nothing to destruct but the list and the strings, which the cleanup
    // objects see to.
    if (QelCsConfDataMessageConstruct(&message, n, QELCSCONFDATAPARSERMESSAGETYPES_Pub) == nullptr)
    {
        CC_ERROR("%s: ConfDataMessageConstruct failed to create message number %u.", prefix, n);
        return false;
    }
    bool sent = false;
    QelString text;
    // Table, encoding and sending form one chain in which the first failure logs and skips the
    // rest. The message is then destructed in one place whatever happened.
    if (!ops.addTable(&message, full, &list))
        CC_ERROR("%s: ConfDataMessageAdd%sTable failed for message number %u.", prefix, ops.kind,
                 n);
    else if (QelCsConfDataMessageEncodeToXml(&text, &message) == nullptr)
        CC_ERROR("%s: ConfDataMessageEncodeToXml failed for message number %u.", prefix, n);
    else
    {
        // Null for the remote participant: a publish is not addressed to one member. A result of 0
        // means success. The text exists only in this branch, after a successful encoding, so it
        // is destructed here and not after the chain.
        sent = Ops().sendConferenceGenericData(client->localParticipant, nullptr, kConfData,
                                               QelStringGetCStr(&text)) == 0;
        if (!sent)
            CC_ERROR("%s: LocalParticipantSendConferenceGenericData failed for message number %u.",
                     prefix, n);
        QelStringDestruct(&text);
    }
    QelCsConfDataParserMessageDestruct(&message);
    return sent;
}

// ---------------------------------------------------------------- conference messages
// Takes the next ConfMsg number, builds the message with build(storage, n)
// and sends it.
template <class Build>
bool SendConfMsg(QelCsConfClient* client, const char* destination, const char* prefix,
                 const char* builderName, Build build)
{
    // A counter of its own, apart from that of the ConfData messages. The lock covers just the
    // increment, so concurrent senders get different numbers, though their messages may go out in
    // another order.
    QelUint n;
    {
        Locked locked(client);
        n = client->confMsgMessageNumber++;
    }
    QelCsConfMsgParserMessage message;
    // A builder that returns null has constructed nothing, so the message must not be destructed
    // on this path. The number is spent all the same.
    if (build(&message, n) == nullptr)
    {
        CC_ERROR("%s: %s failed for message number %u.", prefix, builderName, n);
        return false;
    }
    const bool sent = QelCsConfClientConfMsgSend(client, destination, &message);
    if (!sent)
        CC_ERROR("%s: ConfClientConfMsgSend failed for message number %u.", prefix, n);
    // The send only reads the message, so it is released here after success and failure alike.
    QelCsConfMsgParserMessageDestruct(&message);
    return sent;
}

// The QelString form of a required text argument.
struct TextArg
{
    // Has to be declared before ok: members are initialized in declaration order, and ok is
    // computed by filling this string.
    Str str;
    // A failed copy is not reported at once. The build function checks this flag and returns null,
    // so the failure takes the same logged path as a failed message construction.
    bool ok;
    explicit TextArg(const char* text) : ok(str.Set(text)) {}
};

// Calls word(start, length) for each run of characters between spaces. The words point into the
// text and are not terminated, so the length has to be respected.
template <class Word> void ForEachWord(const QelString* text, Word word)
{
    const char* p = QelStringGetCStr(text);
    const char* end = p + QelStringGetLength(text);
    while (p < end)
    {
        const char* space = static_cast<const char*>(memchr(p, ' ', end - p));
        const char* stop = space != nullptr ? space : end;
        // Skips the empty words that leading or repeated spaces would give. In "Camera  Visca",
        // with two spaces, the calls are for lengths 6 and 5; the gap at position 7 gives none.
        // The camera reader depends on this, since a length of 0 would match its first comparison.
        if (stop > p)
            word(p, static_cast<size_t>(stop - p));
        // Steps over the space. After the last word this is one past the end, which the loop
        // condition also ends on.
        p = stop + 1;
    }
}

} // namespace

// ---------------------------------------------------------------- module
bool QelCsConfClientInitialize()
{
    // On failure the caller holds no initialization and should not call Uninitialize.
    if (!QelInitTableInitializeEx(g_initTable, std::size(g_initTable), &g_initCount))
        return false;
    // Only the first call goes on to register the log category; later ones just raise the count.
    if (g_initCount > 1)
        return true;
    g_log = QelLogRegisterCategory("QelCsConfClient", "Conference Client");
    return true;
}

void QelCsConfClientUninitialize()
{
    QelInitTableUninitializeEx(g_initTable, std::size(g_initTable), &g_initCount);
}

QelLogCategory QelCsConfClientGetLog()
{
    return g_log;
}

void QelCsConfClientSetParticipantOpsForTesting(const QelCsConfClientParticipantOps* ops)
{
    // Null puts the real functions back. The pointer is kept, not the contents, so a test's table
    // has to outlive its use.
    g_ops.store(ops != nullptr ? ops : &kRealOps);
}

// ---------------------------------------------------------------- life cycle
QelString* QelCsRouterConstructAltIdFromUri(QelString* altId, const QelUri* uri,
                                            QelAllocator* allocator)
{
    // The output is constructed first and destructed again on each later failure, so a null result
    // leaves the caller with nothing to clean up.
    if (QelStringConstructDefault(altId, allocator) == nullptr)
    {
        QEL_LOG_FATAL(g_log, "ConstructAltIdFromUri: StringConstructDefault failed.");
        return nullptr;
    }
    Str authority;
    // A missing URI, a failed read and an empty authority are treated alike. The order matters,
    // because the URI is used only after its null check.
    if (uri == nullptr || QelUriGetAuthorityStr(uri, &authority.s) == nullptr ||
        QelStringGetLength(&authority.s) == 0)
    {
        CC_ERROR("ConstructAltIdFromUri: Uri has no authority.");
        QelStringDestruct(altId);
        return nullptr;
    }
    const char* text = QelStringGetCStr(&authority.s);
    // Cuts at the first colon or at sign: "user@host:5060" gives "user", and "host:5060" gives
    // "host". With neither character the whole authority is taken.
    const size_t length = strcspn(text, ":@");
    if (QelStringAssignCStrLen(altId, text, length) == nullptr)
    {
        QEL_LOG_FATAL(g_log, "ConstructAltIdFromUri: StringConstructDefault failed.");
        QelStringDestruct(altId);
        return nullptr;
    }
    return altId;
}

QelCsConfClient* QelCsConfClientConstruct(QelCsConfClient* client,
                                          QelLocalParticipant* localParticipant,
                                          const QelCsConfClientCallbacks* callbacks, void* userData)
{
    // The storage belongs to the caller. Construct fills it and returns the same pointer, or null.
    if (client == nullptr || localParticipant == nullptr || callbacks == nullptr)
        return nullptr;
    // Needed for both the participant URI and the alt id, so a participant without one is turned
    // down before anything is constructed.
    const QelUri* uri = Ops().getUri(localParticipant);
    if (uri == nullptr)
    {
        CC_ERROR("ConfClientConstruct construct failed - Local Participant does not have a URI.");
        return nullptr;
    }
    if (QelMutexConstruct(&client->lock) == nullptr)
    {
        CC_ERROR("ConfClientConstruct construct failed - MutexConstruct failed.");
        return nullptr;
    }
    // From here on a failure has to undo the steps that went before, in reverse order. A new
    // member needs its release added to each later failure branch and to Destruct.
    if (QelCsConfDataConstruct(&client->confData) == nullptr)
    {
        CC_ERROR("ConfClientConstruct construct failed - ConfDataConstruct failed.");
        QelMutexDestruct(&client->lock);
        return nullptr;
    }
    if (QelStringConstructDefault(&client->participantUri, QelMallocAllocatorGet()) == nullptr ||
        !QelUriAppendToString(uri, &client->participantUri))
    {
        CC_ERROR("ConfClientConstruct construct failed - StringConstructDefault of participantUri "
                 "failed.");
        QelStringDestruct(&client->participantUri);
        QelCsConfDataDestruct(&client->confData);
        QelMutexDestruct(&client->lock);
        return nullptr;
    }
    // This id marks the items that the client publishes, and is also the key by which
    // ParticipantGetLocalInfo finds the client's own row.
    if (QelCsRouterConstructAltIdFromUri(&client->altId, uri, QelMallocAllocatorGet()) == nullptr)
    {
        CC_ERROR("ConfClientConstruct construct failed - ConstructAltIdFromUri failed.");
        QelStringDestruct(&client->participantUri);
        QelCsConfDataDestruct(&client->confData);
        QelMutexDestruct(&client->lock);
        return nullptr;
    }
    // Copied, so the caller's struct need not outlive this call. The local participant is kept as
    // a bare pointer that Destruct does not release, so it has to outlive the client.
    client->callbacks = *callbacks;
    client->localParticipant = localParticipant;
    client->userData = userData;
    client->confDataMessageNumber = 0;
    client->confMsgMessageNumber = 0;
    return client;
}

void QelCsConfClientDestruct(QelCsConfClient* client)
{
    if (client == nullptr)
        return;
    // Releases the members in the reverse order of their construction, the lock last. The lock is
    // not taken, so no other thread may still be using the client, and the storage itself is left
    // to the caller.
    QelStringDestruct(&client->altId);
    QelStringDestruct(&client->participantUri);
    QelCsConfDataDestruct(&client->confData);
    QelMutexDestruct(&client->lock);
}

void QelCsConfClientReset(QelCsConfClient* client)
{
    if (client == nullptr)
        return;
    Locked locked(client);
    // Empties the tables only. The alt id, the callbacks and both message counters stay as they
    // are, and the application is not told of the change.
    QelCsConfDataClear(&client->confData);
}

// ---------------------------------------------------------------- receiving
void QelCsConfClientGenericDataReceived(QelCsConfClient* client,
                                        QelLocalParticipant* localParticipant, const char* sender,
                                        const char* dataId, const char* data, void* relay)
{
    // The sender is not among the required arguments: null is a normal value that stands for the
    // conference itself.
    if (client == nullptr || localParticipant == nullptr || dataId == nullptr || data == nullptr)
    {
        CC_ERROR("ConfClientGenericDataReceived invalid parameter.");
        return;
    }
    if (strcmp(dataId, kConfData) == 0)
    {
        // The tables come from the conference only: a member cannot write them.
        if (sender == nullptr)
            ConfDataRecvd(client, data);
        // Returns whether or not the data was taken, so ConfData from a member is neither applied
        // nor relayed to the application.
        return;
    }
    if (strcmp(dataId, kConfMsg) == 0)
    {
        ConfMsgRecvd(client, sender, data);
        return;
    }
    // Other ids belong to the application. Unlike the remaining callbacks, this one is given the
    // local participant and the relay pointer rather than the client and its user data.
    if (client->callbacks.genericDataReceived != nullptr)
    {
        CC_INFO("ConfClientGenericDataReceived relaying to app unknown message id: %s", dataId);
        client->callbacks.genericDataReceived(localParticipant, sender, dataId, data, relay);
    }
    else
        CC_INFO("ConfClientGenericDataReceived unknown message id: %s", dataId);
}

// ---------------------------------------------------------------- queries
namespace
{
// A copy of one table's items under the client's lock.
template <class V, class Copy> QelSizeT CopyList(QelCsConfClient* client, V* list, Copy copy)
{
    // A missing client or list counts as no items, so the list getters below leave these checks to
    // this function.
    if (client == nullptr || list == nullptr)
        return 0;
    // Held for the whole copy, so a Notify on another thread cannot change the table halfway. The
    // caller then works on its own list without the lock.
    Locked locked(client);
    return copy(&client->confData, list);
}
} // namespace

QelSizeT QelCsConfClientCameraGetList(QelCsConfClient* client,
                                      QelVector_QelCsConfDataParserCameraType* list)
{
    // The lambda names the one thing that differs between the getters: which table is read and
    // with which function.
    return CopyList(client, list,
                    [](QelCsConfData* d, auto* l)
                    { return QelCsConfDataCameraTableGetListAll(&d->cameraData.table, l); });
}

QelSizeT QelCsConfClientRecorderGetList(QelCsConfClient* client,
                                        QelVector_QelCsConfDataParserRecorderType* list)
{
    return CopyList(client, list,
                    [](QelCsConfData* d, auto* l)
                    { return QelCsConfDataRecorderTableGetListAll(&d->recorderData.table, l); });
}

QelSizeT QelCsConfClientParticipantGetList(QelCsConfClient* client,
                                           QelVector_QelCsConfDataParserParticipantType* list)
{
    return CopyList(
        client, list,
        [](QelCsConfData* d, auto* l)
        { return QelCsConfDataParticipantTableGetListAll(&d->participantData.table, l); });
}

QelSizeT QelCsConfClientRouterGetList(QelCsConfClient* client,
                                      QelVector_QelCsConfDataParserRouterType* list)
{
    return CopyList(client, list,
                    [](QelCsConfData* d, auto* l) {
                        return QelCsConfDataRouterTableGetListAll(&d->routerData.table, nullptr, l);
                    });
}

void QelCsConfClientRecorderGetSummary(QelCsConfClient* client, QelBool* recording,
                                       QelBool* webcasting)
{
    // The answers start as false and are written out at the end, so the outputs are set even when
    // the client is null.
    QelBool r = false;
    QelBool w = false;
    if (client != nullptr)
    {
        Locked locked(client);
        // Both counts are read under one lock and so belong to the same state of the table. With
        // two recorders recording and none webcasting the answers are true and false.
        r = client->confData.recorderData.recordingCount != 0;
        w = client->confData.recorderData.webcastingCount != 0;
    }
    if (recording != nullptr)
        *recording = r;
    if (webcasting != nullptr)
        *webcasting = w;
}

void QelCsConfClientParticipantGetLocalInfo(QelCsConfClient* client, QelInt* clearance, QelInt* job,
                                            QelBool* videoBlocked, QelBool* audioBlocked,
                                            QelBool* shareBlocked)
{
    // What the caller gets when the client is null or when the conference has not listed this
    // participant yet: zeros and false.
    QelInt c = 0, j = 0;
    QelBool v = false, a = false, s = false;
    if (client != nullptr)
    {
        Locked locked(client);
        // The row points into the table, so its fields are copied to locals before the lock is
        // released.
        const QelCsConfDataParticipant* p = QelCsConfDataParticipantTableFind(
            &client->confData.participantData.table, &client->altId);
        if (p != nullptr)
            c = p->clearance, j = p->job, v = p->videoBlocked, a = p->audioBlocked,
            s = p->shareBlocked;
    }
    // Each output is optional. They are written after the lock is gone, from values that were all
    // read together.
    if (clearance != nullptr)
        *clearance = c;
    if (job != nullptr)
        *job = j;
    if (videoBlocked != nullptr)
        *videoBlocked = v;
    if (audioBlocked != nullptr)
        *audioBlocked = a;
    if (shareBlocked != nullptr)
        *shareBlocked = s;
}

void QelCsConfClientRouterGetSummary(QelCsConfClient* client, QelBool* videoBlock,
                                     QelBool* audioBlock, QelBool* shareBlock, QelBool* videoOff,
                                     QelBool* audioOff)
{
    // The position in this array is the kind number used for the lookup and for onJoin below, so
    // the order must stay video block, audio block, share block, video off, audio off.
    QelBool* const outputs[QELCSCONFDATA_ONJOIN_KINDS] = {videoBlock, audioBlock, shareBlock,
                                                          videoOff, audioOff};
    for (int kind = 0; kind < QELCSCONFDATA_ONJOIN_KINDS; ++kind)
    {
        // Skips the lookup for an answer that was not asked for.
        if (outputs[kind] == nullptr)
            continue;
        *outputs[kind] = false;
        if (client == nullptr)
            continue;
        // Taken afresh for each kind and held while the router is in use, since the pointer leads
        // into the table.
        Locked locked(client);
        const QelCsConfDataRouter* router =
            QelCsConfDataRouterTableGetRecentOnJoin(&client->confData.routerData.table, kind);
        *outputs[kind] = router != nullptr &&
                         router->onJoin[kind].indication == QELCSCONFDATAPARSERONJOINTYPE_Active;
    }
}

// ---------------------------------------------------------------- control words
QelString* QelCsConfClientCameraControlConstructString(QelString* out, QelUint flags,
                                                       QelAllocator* allocator)
{
    // Flags of 0 give an empty string that is constructed and has to be destructed by the caller.
    if (QelStringConstructDefault(out, allocator) == nullptr)
        return nullptr;
    bool ok = true;
    if (flags != 0)
    {
        // Both flags may be set, giving both words. Once an add has failed, ok keeps the later
        // ones from running.
        if (flags & QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA)
            ok = ok && QelCsConfDataCameraControlAdd(out, "Camera");
        if (flags & QELCSCONFCLIENT_CAMERA_CONTROL_VISCA)
            ok = ok && QelCsConfDataCameraControlAdd(out, "Visca");
        // Reached with nonzero flags of which neither is known, which gives the word "Unknown".
        // Unknown bits next to a known one are left out of the text.
        if ((flags &
             (QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA | QELCSCONFCLIENT_CAMERA_CONTROL_VISCA)) == 0)
            ok = QelCsConfDataCameraControlAdd(out, "Unknown");
    }
    // A partly built string is released here, so null means that there is nothing to destruct.
    if (!ok)
    {
        QelStringDestruct(out);
        return nullptr;
    }
    return out;
}

QelUint QelCsConfClientCameraControlGetFromString(const QelString* control)
{
    QelUint flags = 0;
    if (control == nullptr)
        return 0;
    ForEachWord(control,
                [&flags](const char* word, size_t length)
                {
                    // The comparison runs over the length of the word, so a leading part matches
                    // too: "Cam" counts as the camera word. "Cameras" has 7 letters, fails the
                    // length test and falls through to the unknown case. The length test comes
                    // first and keeps longer words from matching.
                    if (length <= 6 && strncmp(word, "Camera", length) == 0)
                        flags |= QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA;
                    else if (length <= 5 && strncmp(word, "Visca", length) == 0)
                        flags |= QELCSCONFCLIENT_CAMERA_CONTROL_VISCA;
                    else
                        flags |= ~(QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA |
                                   QELCSCONFCLIENT_CAMERA_CONTROL_VISCA);
                });
    return flags;
}

QelString* QelCsConfClientRecorderControlConstructString(QelString* out, QelUint flags,
                                                         QelAllocator* allocator)
{
    if (QelStringConstructDefault(out, allocator) == nullptr)
        return nullptr;
    // There are no named recorder controls here, so nonzero flags become the word "Unknown" and 0
    // becomes an empty string.
    if (flags != 0 && !QelCsConfDataRecorderControlAdd(out, "Unknown"))
    {
        QelStringDestruct(out);
        return nullptr;
    }
    return out;
}

QelUint QelCsConfClientRecorderControlGetFromString(const QelString* control)
{
    // The counterpart of the function above: text of whatever content gives all bits, and null or
    // empty text gives 0. The particular bits do not survive the way through the string, only
    // whether there were some.
    return control != nullptr && QelStringGetLength(control) != 0 ? 0xFFFFFFFFu : 0u;
}

// ---------------------------------------------------------------- item readers
namespace
{
// The control and status words of a camera or recorder item as flags.
template <class V, class Status, class Read>
bool DeviceGetInfo(V* list, QelSizeT index, QelBool* hasControl, QelUint* controlFlags,
                   QelBool* hasStatus, Status* status, Read read,
                   QelUint (*controlFrom)(const QelString*), Status (*statusFrom)(const QelString*))
{
    // These four are written without further checks below, so they are required. The other outputs
    // go straight to the reader of the list.
    if (hasControl == nullptr || controlFlags == nullptr || hasStatus == nullptr ||
        status == nullptr)
        return false;
    QelString* control = nullptr;
    QelString* statusText = nullptr;
    // When the item cannot be read, the four outputs here are left as they were.
    if (!read(list, index, &control, &statusText))
        return false;
    *hasControl = control != nullptr;
    // The flags are written only when the item has a control, and the status likewise. The caller
    // has to look at hasControl and hasStatus before using either value.
    if (control != nullptr)
        *controlFlags = controlFrom(control);
    *hasStatus = statusText != nullptr;
    if (statusText != nullptr)
        *status = statusFrom(statusText);
    return true;
}
} // namespace

bool QelCsConfClientCameraListGetInfo(QelVector_QelCsConfDataParserCameraType* list, QelSizeT index,
                                      QelCsConfDataParserItemType* infoType, QelString** altId,
                                      QelString** cameraId, QelString** cameraName,
                                      QelString** cameraType, QelBool* hasControl,
                                      QelUint* controlFlags, QelString** cameraSource,
                                      QelBool* hasStatus, QelCsConfDataCameraStatus* status,
                                      QelString** participantUri)
{
    // The lambda captures the outputs that need no conversion and passes them through.
    // DeviceGetInfo supplies just the control and status slots, whose text it turns into flags and
    // a status value.
    return DeviceGetInfo(
        list, index, hasControl, controlFlags, hasStatus, status,
        [&](auto* l, QelSizeT i, QelString** control, QelString** statusText)
        {
            return QelCsConfDataMessageCameraListGetInfo(l, i, infoType, altId, cameraId,
                                                         cameraName, cameraType, control,
                                                         cameraSource, statusText, participantUri);
        },
        QelCsConfClientCameraControlGetFromString, QelCsConfDataCameraStatusGetFromString);
}

bool QelCsConfClientRecorderListGetInfo(QelVector_QelCsConfDataParserRecorderType* list,
                                        QelSizeT index, QelCsConfDataParserItemType* infoType,
                                        QelString** altId, QelString** recorderId,
                                        QelString** recorderName, QelString** recorderType,
                                        QelBool* hasControl, QelUint* controlFlags,
                                        QelString** recorderSource, QelBool* hasStatus,
                                        QelCsConfDataRecorderStatus* status,
                                        QelString** participantUri)
{
    // Same arrangement as for cameras. A recorder's control comes back as either 0 or all bits, as
    // its reader knows no single words.
    return DeviceGetInfo(
        list, index, hasControl, controlFlags, hasStatus, status,
        [&](auto* l, QelSizeT i, QelString** control, QelString** statusText)
        {
            return QelCsConfDataMessageRecorderListGetInfo(
                l, i, infoType, altId, recorderId, recorderName, recorderType, control,
                recorderSource, statusText, participantUri);
        },
        QelCsConfClientRecorderControlGetFromString, QelCsConfDataRecorderStatusGetFromString);
}

bool QelCsConfClientParticipantListGetInfo(QelVector_QelCsConfDataParserParticipantType* list,
                                           QelSizeT index, QelCsConfDataParserItemType* infoType,
                                           QelString** altId, QelString** endpointId,
                                           QelString** userId, const QelInt** clientType,
                                           const QelInt** clearance, const QelInt** job,
                                           QelBool** videoBlocked, QelBool** audioBlocked,
                                           QelBool** shareBlocked, QelString** participantUri)
{
    // Passed straight through: a participant item has no control or status text to convert.
    return QelCsConfDataMessageParticipantListGetInfo(
        list, index, infoType, altId, endpointId, userId, clientType, clearance, job, videoBlocked,
        audioBlocked, shareBlocked, participantUri);
}

bool QelCsConfClientRouterListGetInfo(QelVector_QelCsConfDataParserRouterType* list, QelSizeT index,
                                      QelCsConfDataParserItemType* infoType, QelString** routerId,
                                      QelCsConfDataParserOnJoinType** videoBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** audioBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** shareBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** videoOffOnJoin,
                                      QelCsConfDataParserOnJoinType** audioOffOnJoin)
{
    // The list reader also yields an age for each on-join setting. This function does not offer
    // them, so they land in this array and are dropped. Entries 0 to 4 follow the order of the
    // settings.
    QelInt64* ages[QELCSCONFDATA_ONJOIN_KINDS];
    return QelCsConfDataMessageRouterListGetInfo(
        list, index, infoType, routerId, videoBlockOnJoin, &ages[0], audioBlockOnJoin, &ages[1],
        shareBlockOnJoin, &ages[2], videoOffOnJoin, &ages[3], audioOffOnJoin, &ages[4]);
}

// ---------------------------------------------------------------- publishing
bool QelCsConfClientCameraPublish(QelCsConfClient* client, QelBool full, const char* cameraId,
                                  const char* cameraName, const char* cameraType,
                                  QelUint controlFlags, const char* cameraSource,
                                  QelCsConfDataCameraStatus status)
{
    // A publish describes the whole device, so all four strings are required here, while an update
    // needs only the id.
    if (client == nullptr || cameraId == nullptr || cameraName == nullptr ||
        cameraType == nullptr || cameraSource == nullptr)
        return false;
    // The flags and the status are passed by address because PublishChange takes null as "not
    // given". Both are parameters of this call and outlive its use of them.
    return PublishChange(client, kCameraOps, Op::Publish, full, cameraId, cameraName, cameraType,
                         &controlFlags, cameraSource, &status);
}

bool QelCsConfClientCameraUpdate(QelCsConfClient* client, const char* cameraId,
                                 const char* cameraName, const char* cameraType,
                                 const QelUint* controlFlags, const char* cameraSource,
                                 const QelCsConfDataCameraStatus* status)
{
    // Name, type, flags, source and status may each be null, which leaves that field out of the
    // change item. The full flag is false, as an update is always a partial list.
    if (client == nullptr || cameraId == nullptr)
        return false;
    return PublishChange(client, kCameraOps, Op::Update, false, cameraId, cameraName, cameraType,
                         controlFlags, cameraSource, status);
}

bool QelCsConfClientCameraRemove(QelCsConfClient* client, const char* cameraId)
{
    if (client == nullptr || cameraId == nullptr)
        return false;
    // The template arguments are spelled out because the status is a bare nullptr, from which the
    // compiler cannot deduce the Status type.
    return PublishChange<QelVector_QelCsConfDataParserCameraType, QelCsConfDataCameraStatus>(
        client, kCameraOps, Op::Remove, false, cameraId, nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

bool QelCsConfClientCameraRemoveAll(QelCsConfClient* client)
{
    if (client == nullptr)
        return false;
    // The full flag is true here, in contrast to a single remove: together with the empty list it
    // says that the complete set of this client's cameras is now empty.
    return PublishChange<QelVector_QelCsConfDataParserCameraType, QelCsConfDataCameraStatus>(
        client, kCameraOps, Op::RemoveAll, true, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

bool QelCsConfClientRecorderPublish(QelCsConfClient* client, QelBool full, const char* recorderId,
                                    const char* recorderName, const char* recorderType,
                                    QelUint controlFlags, const char* recorderSource,
                                    QelCsConfDataRecorderStatus status)
{
    // The same rule as for cameras: a publish needs all four strings.
    if (client == nullptr || recorderId == nullptr || recorderName == nullptr ||
        recorderType == nullptr || recorderSource == nullptr)
        return false;
    return PublishChange(client, kRecorderOps, Op::Publish, full, recorderId, recorderName,
                         recorderType, &controlFlags, recorderSource, &status);
}

bool QelCsConfClientRecorderUpdate(QelCsConfClient* client, const char* recorderId,
                                   const char* recorderName, const char* recorderType,
                                   const QelUint* controlFlags, const char* recorderSource,
                                   const QelCsConfDataRecorderStatus* status)
{
    // Only the id is needed to name the recorder; null fields are left out of the change.
    if (client == nullptr || recorderId == nullptr)
        return false;
    return PublishChange(client, kRecorderOps, Op::Update, false, recorderId, recorderName,
                         recorderType, controlFlags, recorderSource, status);
}

bool QelCsConfClientRecorderRemove(QelCsConfClient* client, const char* recorderId)
{
    if (client == nullptr || recorderId == nullptr)
        return false;
    // The item sent holds the alt id, the recorder id and the Remove type, with the other fields
    // left out.
    return PublishChange<QelVector_QelCsConfDataParserRecorderType, QelCsConfDataRecorderStatus>(
        client, kRecorderOps, Op::Remove, false, recorderId, nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

bool QelCsConfClientRecorderRemoveAll(QelCsConfClient* client)
{
    if (client == nullptr)
        return false;
    // An empty list with the full flag set, as in CameraRemoveAll.
    return PublishChange<QelVector_QelCsConfDataParserRecorderType, QelCsConfDataRecorderStatus>(
        client, kRecorderOps, Op::RemoveAll, true, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr);
}

// ---------------------------------------------------------------- conference messages
bool QelCsConfClientConfMsgSend(QelCsConfClient* client, const char* destination,
                                const QelCsConfMsgParserMessage* message)
{
    if (client == nullptr || message == nullptr)
        return false;
    // Constructed by the encoder, so from here on each return has to destruct it.
    QelString text;
    if (QelCsConfMsgEncodeToXml(&text, message) == nullptr)
    {
        CC_ERROR("ConfClientConfMsgSend: ConfMsgEncodeToXm failed.");
        return false;
    }
    // Fetched once and used for find, send and release, so that a participant is released by the
    // same table that found it.
    const QelCsConfClientParticipantOps& ops = Ops();
    QelRemoteParticipant remote{nullptr};
    // Stays null when no destination is given, and the send then goes to the conference rather
    // than to one member.
    QelRemoteParticipant* found = nullptr;
    bool sent = false;
    if (destination != nullptr)
    {
        QelUri uri;
        // A destination that cannot be parsed or is not in the conference ends the call. It must
        // not fall through to the send with a null participant, which would turn a private message
        // into one for the whole conference.
        if (QelUriConstructCStr(&uri, destination, QelMallocAllocatorGet()) == nullptr)
        {
            CC_ERROR("ConfClientConfMsgSend: Could not convert destination (%s) to uri.",
                     destination);
            QelStringDestruct(&text);
            return false;
        }
        found = ops.findRemoteParticipant(client->localParticipant, &remote, &uri);
        // Only the lookup needs the URI, so it is released here before the result is checked,
        // which covers both outcomes.
        QelUriDestruct(&uri);
        if (found == nullptr)
        {
            CC_ERROR("ConfClientConfMsgSend: Could not find destination (%s) in conference.",
                     destination);
            QelStringDestruct(&text);
            return false;
        }
    }
    sent = ops.sendConferenceGenericData(client->localParticipant, found, kConfMsg,
                                         QelStringGetCStr(&text)) == 0;
    // Gives back what the find handed out, and only after the send has used it. A message to the
    // whole conference has nothing to give back.
    if (found != nullptr)
        ops.releaseRemoteParticipant(found);
    QelStringDestruct(&text);
    return sent;
}

bool QelCsConfClientCameraDefaultControlStart(QelCsConfClient* client, const char* destination,
                                              const char* cameraId,
                                              const QelCsConfMsgParserCameraPanType* pan,
                                              const QelCsConfMsgParserCameraTiltType* tilt,
                                              const QelCsConfMsgParserCameraZoomType* zoom,
                                              const QelCsConfMsgParserCameraFocusType* focus,
                                              QelUint timeout)
{
    // Camera control is addressed to one member, so the destination is required here, unlike for
    // the text and media messages below. The movement arguments are not checked and go to the
    // message builder as they are.
    if (client == nullptr || destination == nullptr || cameraId == nullptr)
        return false;
    // Lives until this function returns. The build lambda runs inside SendConfMsg, so capturing it
    // by reference is sound.
    TextArg id(cameraId);
    return SendConfMsg(client, destination, "ConfClientCameraDefaultControlStart",
                       "ConfMsgConstructCameraStart",
                       [&](QelCsConfMsgParserMessage* m, QelUint n)
                       {
                           // Null on a failed copy of the id, which SendConfMsg logs as a failed
                           // construction without sending anything.
                           return id.ok ? QelCsConfMsgConstructCameraStart(
                                              m, n, &id.str.s, pan, tilt, zoom, focus, timeout)
                                        : nullptr;
                       });
}

bool QelCsConfClientCameraDefaultControlContinue(QelCsConfClient* client, const char* destination,
                                                 const char* cameraId)
{
    // Continue and Stop carry only the camera id, and like Start they need a destination.
    if (client == nullptr || destination == nullptr || cameraId == nullptr)
        return false;
    TextArg id(cameraId);
    return SendConfMsg(client, destination, "ConfClientCameraDefaultControlContinue",
                       "ConfMsgConstructCameraContinue",
                       [&](QelCsConfMsgParserMessage* m, QelUint n) {
                           return id.ok ? QelCsConfMsgConstructCameraContinue(m, n, &id.str.s)
                                        : nullptr;
                       });
}

bool QelCsConfClientCameraDefaultControlStop(QelCsConfClient* client, const char* destination,
                                             const char* cameraId)
{
    if (client == nullptr || destination == nullptr || cameraId == nullptr)
        return false;
    TextArg id(cameraId);
    // The receiving client hands this message to its cameraDefaultControlStop callback through
    // CameraControlRecvd.
    return SendConfMsg(
        client, destination, "ConfClientCameraDefaultControlStop", "ConfMsgConstructCameraStop",
        [&](QelCsConfMsgParserMessage* m, QelUint n)
        { return id.ok ? QelCsConfMsgConstructCameraStop(m, n, &id.str.s) : nullptr; });
}

namespace
{
bool SendVisca(QelCsConfClient* client, const char* destination, const char* cameraId,
               const QelDataBuffer* bytes, QelCsConfMsgParserViscaType type, const char* prefix)
{
    // Checks for both public VISCA senders, which differ only in the type and the log prefix. The
    // bytes are required as well.
    if (client == nullptr || destination == nullptr || cameraId == nullptr || bytes == nullptr)
        return false;
    TextArg id(cameraId);
    return SendConfMsg(client, destination, prefix, "ConfMsgConstructVisca",
                       [&](QelCsConfMsgParserMessage* m, QelUint n) {
                           return id.ok ? QelCsConfMsgConstructVisca(m, n, &id.str.s, type, bytes)
                                        : nullptr;
                       });
}
} // namespace

bool QelCsConfClientCameraViscaControlCommand(QelCsConfClient* client, const char* destination,
                                              const char* cameraId, const QelDataBuffer* bytes)
{
    // Arrives at the viscaControlCommand callback of the receiving client; the response below
    // arrives at viscaControlResponse.
    return SendVisca(client, destination, cameraId, bytes, QELCSCONFMSGPARSERVISCATYPE_Command,
                     "ConfClientCameraViscaControlCommand");
}

bool QelCsConfClientCameraViscaControlResponse(QelCsConfClient* client, const char* destination,
                                               const char* cameraId, const QelDataBuffer* bytes)
{
    return SendVisca(client, destination, cameraId, bytes, QELCSCONFMSGPARSERVISCATYPE_Response,
                     "ConfClientCameraViscaControlResponse");
}

bool QelCsConfClientTextMessageSend(QelCsConfClient* client, const char* destination,
                                    const QelString* text)
{
    // A null destination is allowed and means the whole conference. The text is already a
    // QelString owned by the caller, so no copy is made here.
    if (client == nullptr || text == nullptr)
        return false;
    return SendConfMsg(client, destination, "ConfClientTextMessageSend", "ConfMsgConstructText",
                       [&](QelCsConfMsgParserMessage* m, QelUint n)
                       { return QelCsConfMsgConstructText(m, n, text, destination == nullptr); });
}

bool QelCsConfClientParticipantBlockMedia(QelCsConfClient* client, const char* destination,
                                          QelCsConfMsgParserStreamType stream, QelBool block)
{
    // Only the client is required: without a destination the request goes to the whole conference
    // and is marked as a broadcast.
    if (client == nullptr)
        return false;
    return SendConfMsg(
        client, destination, "ConfClientParticipantBlockMedia", "ConfMsgConstructBlockMedia",
        [&](QelCsConfMsgParserMessage* m, QelUint n)
        { return QelCsConfMsgConstructBlockMedia(m, n, stream, block, destination == nullptr); });
}

bool QelCsConfClientParticipantMediaOff(QelCsConfClient* client, const char* destination,
                                        QelCsConfMsgParserStreamType stream, QelBool off)
{
    if (client == nullptr)
        return false;
    // The receiving client reports this through its mediaOff callback, with the stream and the off
    // value given here.
    return SendConfMsg(
        client, destination, "ConfClientParticipantMediaOff", "ConfMsgConstructMediaOff",
        [&](QelCsConfMsgParserMessage* m, QelUint n)
        { return QelCsConfMsgConstructMediaOff(m, n, stream, off, destination == nullptr); });
}
