// Reading, answering, creating and closing Zcap transactions.
#include "AppZcapTransaction.h"

#include "AppZcapClientInternal.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZCAPEncoder.h"

namespace
{

// ---------------------------------------------------------------- codes
int32_t MediaTypeCode(const ZCAP20MediaType* value)
{
    // The table is indexed by the schema's media type value, so its order has to follow the
    // schema's enumerators and not the APPZCAP ones. Value 3, for example, gives
    // APPZCAP_MEDIA_RECORDING.
    static const int32_t kCodes[] = {APPZCAP_MEDIA_NONE, APPZCAP_MEDIA_VIDEO,
                                     APPZCAP_MEDIA_APPLICATION, APPZCAP_MEDIA_RECORDING,
                                     APPZCAP_MEDIA_AUDIO};
    // A missing value and one outside 0 to 4 both give APPZCAP_MEDIA_ABSENT, which also keeps the
    // index inside the table. A new table entry needs the upper bound raised with it.
    return value && *value >= 0 && *value <= 4 ? kCodes[*value] : APPZCAP_MEDIA_ABSENT;
}

int32_t MediaSourceCode(const ZCAP20MediaSourceType* value)
{
    // There is no table here: 0 to 2 pass through unchanged, so the public source codes have to
    // keep the same numbers as the schema's values.
    return value && *value >= 0 && *value <= 2 ? *value : APPZCAP_SOURCE_ABSENT;
}

int32_t CommandCode(const ZCAP20MediaControlCommandType* value)
{
    // Indexed by the schema's command value, where opposite commands are not neighbours: 1 is
    // mute, but its counterpart unmute is 5.
    static const int32_t kCodes[] = {APPZCAP_COMMAND_NONE,    APPZCAP_COMMAND_MUTE,
                                     APPZCAP_COMMAND_PAUSE,   APPZCAP_COMMAND_UNPAUSE,
                                     APPZCAP_COMMAND_SILENCE, APPZCAP_COMMAND_UNMUTE};
    return value && *value >= 0 && *value <= 5 ? kCodes[*value] : APPZCAP_COMMAND_ABSENT;
}

int32_t CameraCode(const ZCAP20CameraControlType* value)
{
    static const int32_t kCodes[] = {APPZCAP_CAMERA_NONE,     APPZCAP_CAMERA_TILT_DOWN,
                                     APPZCAP_CAMERA_ZOOM_IN,  APPZCAP_CAMERA_VISCA_COMMAND,
                                     APPZCAP_CAMERA_ZOOM_OUT, APPZCAP_CAMERA_TILT_UP,
                                     APPZCAP_CAMERA_PAN_LEFT, APPZCAP_CAMERA_PAN_RIGHT};
    // Unlike the other code functions, this one has no separate result for a missing value. A
    // caller cannot tell an absent or out-of-range camera control from an explicit 0, since all of
    // them give APPZCAP_CAMERA_NONE.
    return value && *value >= 0 && *value <= 7 ? kCodes[*value] : APPZCAP_CAMERA_NONE;
}

// ---------------------------------------------------------------- bodies
ZCAP20RequestSelection* RequestBody(const AppZcapTransaction_* transaction)
{
    // Null comes back for a null transaction, one without a message and a message that is no
    // request. The helpers below hand this result straight to the selection getters, so those
    // getters have to accept null.
    if (!transaction || !transaction->message)
        return nullptr;
    ZCAP20RequestMessage* request = ZCAP20MessageGetRequest(transaction->message);
    return request ? ZCAP20RequestMessageGetRequestSelection(request) : nullptr;
}

ZCAP20BindUserRequest* BindUser(const AppZcapTransaction_* transaction)
{
    return ZCAP20RequestSelectionGetBindUser(RequestBody(transaction));
}

ZCAP20UserProfileType* UserProfile(const AppZcapTransaction_* transaction)
{
    ZCAP20BindUserRequest* body = BindUser(transaction);
    return body ? ZCAP20BindUserRequestGetUserProfile(body) : nullptr;
}

ZCAP20MediaControlRequest* MediaControl(const AppZcapTransaction_* transaction)
{
    return ZCAP20RequestSelectionGetMediaControl(RequestBody(transaction));
}

ZCAP20MediaChannelType* MediaChannel(const AppZcapTransaction_* transaction, uint32_t index)
{
    ZCAP20MediaControlRequest* body = MediaControl(transaction);
    QelVector_ZCAP20MediaChannelType* channels =
        body ? ZCAP20MediaControlRequestGetMediaChannel(body) : nullptr;
    // The index comes from the caller and is checked here, so the getters built on this need no
    // check of their own. With two channels, index 2 already gives null.
    if (!channels || index >= QelVector_ZCAP20MediaChannelTypeSize(channels))
        return nullptr;
    return QelVector_ZCAP20MediaChannelTypeAt(channels, index);
}

ZCAP20KeypressRequest* Keypress(const AppZcapTransaction_* transaction)
{
    return ZCAP20RequestSelectionGetKeypress(RequestBody(transaction));
}

ZCAP20EventNotifyRequestSelection* Notification(const AppZcapTransaction_* transaction)
{
    // Two levels are unwrapped: the request's choice of body first, then the choice inside the
    // notification that tells an endpoint update from a conference update.
    ZCAP20EventNotifyRequest* body = ZCAP20RequestSelectionGetEventNotify(RequestBody(transaction));
    return body ? ZCAP20EventNotifyRequestGetEventNotifyRequestSelection(body) : nullptr;
}

ZCAP20ConferenceInfoUpdateType* ConferenceInfo(const AppZcapTransaction_* transaction)
{
    return ZCAP20EventNotifyRequestSelectionGetConferenceInfoUpdate(Notification(transaction));
}

ZCAP20LectureModeRequestSelection* Lecture(const AppZcapTransaction_* transaction)
{
    ZCAP20LectureModeRequest* body = ZCAP20RequestSelectionGetLectureMode(RequestBody(transaction));
    return body ? ZCAP20LectureModeRequestGetLectureModeRequestSelection(body) : nullptr;
}

ZCAP20LectureStatusUpdateType* LectureStatus(const AppZcapTransaction_* transaction)
{
    return ZCAP20LectureModeRequestSelectionGetLectureStatusUpdate(Lecture(transaction));
}

const QelXsdSequenceZCAP20JoinToLegacyRequest* JoinToLegacy(const AppZcapTransaction_* transaction)
{
    ZCAP20JoinToLegacyRequest* body =
        ZCAP20RequestSelectionGetJoinToLegacy(RequestBody(transaction));
    // The elements of this request sit in one sequence group, S0, and the getters below read from
    // that group instead of from the request body.
    return body ? ZCAP20JoinToLegacyRequestGetS0(body) : nullptr;
}

ZCAP20IndicationMessage* Indication(const AppZcapTransaction_* transaction)
{
    return transaction && transaction->message ? ZCAP20MessageGetIndication(transaction->message)
                                               : nullptr;
}

ZCAP20CameraCommandType* CameraCommand(const AppZcapTransaction_* transaction)
{
    ZCAP20IndicationMessage* indication = Indication(transaction);
    // The camera command lies three levels down: indication, its selection, then the remote
    // control body. A null at the first or last of these levels ends the walk with null.
    ZCAP20RemoteControlIndication* body =
        indication ? ZCAP20IndicationSelectionGetRemoteControl(
                         ZCAP20IndicationMessageGetIndicationSelection(indication))
                   : nullptr;
    return body ? ZCAP20RemoteControlIndicationGetCameraCommand(body) : nullptr;
}

ZCAP20ResponseMessage* StoredResponse(const AppZcapTransaction_* transaction)
{
    // The response field has two sources: the answer that arrived for a request sent from here, or
    // the one ZCAPBuildResponse stored for a received request. The getters using this helper read
    // either one.
    return transaction && transaction->response ? ZCAP20MessageGetResponse(transaction->response)
                                                : nullptr;
}

// ---------------------------------------------------------------- answering
// Builds the response into the transaction (replacing one built before).
bool ZCAPBuildResponse(AppZcapTransaction_* transaction, int32_t code, const char* reasonText)
{
    QelAllocator* allocator = AppZcapClientGetAllocator(transaction->client);
    auto* message =
        static_cast<ZCAP20Message*>(QelAllocatorAllocate(allocator, sizeof(ZCAP20Message)));
    if (!message)
        return false;
    // The response takes over the transaction's id, which is how the other side matches it to its
    // request. A failed construct leaves no object to destroy, so just the raw memory is given
    // back.
    if (!ZCAPEncoderResponseConstruct(message, transaction->id, code, reasonText, allocator))
    {
        QelAllocatorDeallocate(allocator, message, sizeof(ZCAP20Message));
        return false;
    }
    // The earlier response is freed only after the new one has been constructed, so a failed build
    // leaves the transaction as it was. On the first answer the field is null and the call does
    // nothing.
    AppZcapMessageFree(transaction->response, allocator);
    transaction->response = message;
    return true;
}

// Shared path of all responders: build, add the challenge response if there is one, then queue for
// sending. When it returns false the transaction is still the caller's, who can try again or close
// it.
bool Respond(AppZcapTransaction_* transaction, int32_t code, const char* reasonText,
             const char* challengeResponse = nullptr)
{
    if (!transaction || !transaction->client)
        return false;
    if (!ZCAPBuildResponse(transaction, code, reasonText))
    {
        QEL_LOG_ERROR(AppZcapLog(), "Response build failed");
        return false;
    }
    // Null means the answer carries no challenge response and skips this step; an empty string
    // does not skip it. The value is written into the response just built, so the build has to
    // come first.
    if (challengeResponse &&
        !ZCAPEncoderSetBindUserChallengeResponse(transaction->response, challengeResponse,
                                                 AppZcapClientGetAllocator(transaction->client)))
    {
        QEL_LOG_ERROR(AppZcapLog(), "Failed setting challenge response");
        // The built response stays attached to the transaction but is not queued. Another attempt
        // replaces it, and its memory is released then.
        return false;
    }
    // This only queues the transaction; encoding and sending happen later on the ZCAP thread.
    // After true the transaction is no longer the caller's and must not be touched.
    return AppZcapClientSendResponse(transaction);
}

// ---------------------------------------------------------------- creating
template <typename Build>
AppZcapTransaction_* Create(AppZcapClient_* client, int32_t type, Build build,
                            const char* buildFailure, const char* allocationFailure)
{
    QelAllocator* allocator = AppZcapClientGetAllocator(client);
    // Without an allocator nothing can be built, and the creation ends here without a log line.
    if (!allocator)
        return nullptr;
    auto* message =
        static_cast<ZCAP20Message*>(QelAllocatorAllocate(allocator, sizeof(ZCAP20Message)));
    if (!message)
    {
        QEL_LOG_ERROR(AppZcapLog(), "Allocation failed for request message");
        return nullptr;
    }
    // The builder constructs the message in place in the raw memory and returns false when it
    // could not. No object exists in that case, so the memory is deallocated without destroying a
    // message.
    if (!build(message, allocator))
    {
        QEL_LOG_ERROR(AppZcapLog(), "%s", buildFailure);
        QelAllocatorDeallocate(allocator, message, sizeof(ZCAP20Message));
        return nullptr;
    }
    // The id is 0 because the client gives out the number only when a request or indication is
    // sent; an extension keeps 0.
    AppZcapTransaction_* transaction = AppZcapTransactionAllocate(client, message, 0, type);
    if (!transaction)
    {
        QEL_LOG_ERROR(AppZcapLog(), "%s", allocationFailure);
        // The message is fully constructed by now and no transaction has taken it over, so it must
        // be destroyed as well as freed. The plain deallocation used above would leak what the
        // message holds. The function then returns the null transaction.
        AppZcapMessageFree(message, allocator);
    }
    return transaction;
}

} // namespace

// The texts for unauthorized and invalid state are the ones AppZcapTransactionGetResponse compares
// against, so both places have to change together. "None" matches neither comparison there and is
// read back as a plain failure. Success and unknown codes give an empty string, not null.
const char* ResponseCodeToReasonCode(int32_t code)
{
    switch (code)
    {
    case APPZCAP_RESPONSE_FAILURE:
        return "None";
    case APPZCAP_RESPONSE_UNAUTHORIZED:
        return "Unauthorized";
    case APPZCAP_RESPONSE_INVALID_STATE:
        return "Invalid state";
    default:
        return "";
    }
}

// ---------------------------------------------------------------- generic
AppZcapTransactionId AppZcapTransactionGetIdentifier(const AppZcapTransaction_* transaction)
{
    // 0 is ambiguous: it stands for a null transaction, for one not sent yet and for an extension.
    return transaction ? transaction->id : 0;
}

int32_t AppZcapTransactionGetType(const AppZcapTransaction_* transaction)
{
    // -1 lies outside the transaction types, which start at 0, so a null transaction cannot be
    // mistaken for a lecture mode one.
    return transaction ? transaction->type : -1;
}

int32_t AppZcapTransactionGetResponse(const AppZcapTransaction_* transaction)
{
    ZCAP20ResponseMessage* response = StoredResponse(transaction);
    const ZCAP20ResponseCodeType* code =
        response ? ZCAP20ResponseMessageGetResponseCode(response) : nullptr;
    // A missing response, a missing code and a code other than OK or Error all count as no
    // response. A caller that sees APPZCAP_RESPONSE_NONE therefore cannot conclude that nothing
    // arrived.
    if (!code || (*code != ZCAP20RESPONSECODETYPE_OK && *code != ZCAP20RESPONSECODETYPE_Error))
        return APPZCAP_RESPONSE_NONE;
    if (*code == ZCAP20RESPONSECODETYPE_OK)
        return APPZCAP_RESPONSE_SUCCESS;
    // The reason code matters only for Error and refines it. Error with "Unauthorized" gives
    // APPZCAP_RESPONSE_UNAUTHORIZED, while Error with "None", with another text or with no reason
    // ends as APPZCAP_RESPONSE_FAILURE.
    const char* reason = ZCAP20ResponseMessageGetReasonCode(response);
    if (reason && QelStrCmp(reason, "Unauthorized") == 0)
        return APPZCAP_RESPONSE_UNAUTHORIZED;
    if (reason && QelStrCmp(reason, "Invalid state") == 0)
        return APPZCAP_RESPONSE_INVALID_STATE;
    return APPZCAP_RESPONSE_FAILURE;
}

const QelString* AppZcapTransactionGetReason(const AppZcapTransaction_* transaction)
{
    ZCAP20ResponseMessage* response = StoredResponse(transaction);
    // The pointer comes from the stored response, which is freed when the transaction is answered
    // again, so copy the text if it is needed longer than that.
    return response ? ZCAP20ResponseMessageGetReasonTextWithString_(response) : nullptr;
}

bool AppZcapTransactionClose(AppZcapTransaction_* transaction)
{
    return AppZcapClientTransactionClose(transaction);
}
// Defines one close function for each kind, all with the same body. The kind is not compared with
// the transaction's type, so the names serve the callers' readability and change nothing in the
// behaviour.
#define APPZCAP_KIND_CLOSE(Kind)                                                                   \
    bool AppZcap##Kind##TransactionClose(AppZcapTransaction_* transaction)                         \
    {                                                                                              \
        return AppZcapClientTransactionClose(transaction);                                         \
    }
// Kinds not listed here, such as lecture mode, can be closed with AppZcapTransactionClose, which
// does the same work.
APPZCAP_KIND_CLOSE(BindUser)
APPZCAP_KIND_CLOSE(UnbindUser)
APPZCAP_KIND_CLOSE(MediaControl)
APPZCAP_KIND_CLOSE(Keypress)
APPZCAP_KIND_CLOSE(EventNotify)
APPZCAP_KIND_CLOSE(RemoteControl)
APPZCAP_KIND_CLOSE(ExtensionMessage)
#undef APPZCAP_KIND_CLOSE

// ---------------------------------------------------------------- requests read
const QelString* AppZcapBindUserTransactionGetUsername(const AppZcapTransaction_* transaction)
{
    ZCAP20BindUserRequest* body = BindUser(transaction);
    return body ? ZCAP20BindUserRequestGetUsernameWithString_(body) : nullptr;
}

const QelString* AppZcapBindUserTransactionGetChallenge(const AppZcapTransaction_* transaction)
{
    ZCAP20BindUserRequest* body = BindUser(transaction);
    return body ? ZCAP20BindUserRequestGetChallengeWithString_(body) : nullptr;
}

const QelString* AppZcapBindUserTransactionGetDisplayName(const AppZcapTransaction_* transaction)
{
    ZCAP20UserProfileType* profile = UserProfile(transaction);
    return profile ? ZCAP20UserProfileTypeGetDisplayNameWithString_(profile) : nullptr;
}

const QelString* AppZcapBindUserTransactionGetLanguage(const AppZcapTransaction_* transaction)
{
    ZCAP20UserProfileType* profile = UserProfile(transaction);
    return profile ? ZCAP20UserProfileTypeGetLanguageWithString_(profile) : nullptr;
}

const uint32_t* AppZcapBindUserTransactionGetBitrateLimit(const AppZcapTransaction_* transaction,
                                                          int32_t source, int32_t mediaType)
{
    ZCAP20UserProfileType* profile = UserProfile(transaction);
    ZCAP20BirrateLimitSet* limits =
        profile ? ZCAP20UserProfileTypeGetBitrateLimits(profile) : nullptr;
    QelVector_ZCAP20BitrateLimitType* entries =
        limits ? ZCAP20BirrateLimitSetGetBitrateLimit(limits) : nullptr;
    // Null here means the request has no profile or the profile has no list of limits; the null
    // after the loop means that no entry matched. Callers see both as no limit given.
    if (!entries)
        return nullptr;
    for (QelSizeT i = 0; i < QelVector_ZCAP20BitrateLimitTypeSize(entries); ++i)
    {
        ZCAP20BitrateLimitType* entry = QelVector_ZCAP20BitrateLimitTypeAt(entries, i);
        ZCAP20MediaChannelType* channel = ZCAP20BitrateLimitTypeGetMediaChannel(entry);
        // Both sides are compared as APPZCAP codes, so source and mediaType must be passed in that
        // form and not as schema values. An entry without a media type becomes
        // APPZCAP_MEDIA_ABSENT and is found only by asking for that code.
        if (MediaSourceCode(ZCAP20MediaChannelTypeGetMediaSource(channel)) == source &&
            MediaTypeCode(ZCAP20MediaChannelTypeGetMediaType(channel)) == mediaType)
            return ZCAP20BitrateLimitTypeGetBitrate(entry); // the first match decides
    }
    return nullptr;
}

bool AppZcapBindUserTransactionGetDSCPValues(const AppZcapTransaction_* transaction,
                                             uint32_t out[5])
{
    ZCAP20UserProfileType* profile = UserProfile(transaction);
    ZCAP20DSCPValueSet* values = profile ? ZCAP20UserProfileTypeGetDSCPValues(profile) : nullptr;
    // On false the array is left untouched, so the caller must not read it unless it was filled
    // beforehand.
    if (!values)
        return false;
    out[0] = values->Signaling;
    out[1] = values->MediaVideo;
    out[2] = values->MediaAudio;
    out[3] = values->MediaData;
    out[4] = values->OAM;
    return true;
}

uint32_t AppZcapMediaControlTransactionGetChannelListCount(const AppZcapTransaction_* transaction)
{
    ZCAP20MediaControlRequest* body = MediaControl(transaction);
    QelVector_ZCAP20MediaChannelType* channels =
        body ? ZCAP20MediaControlRequestGetMediaChannel(body) : nullptr;
    // Valid indexes for the two channel getters below run from 0 to this count minus 1. A
    // transaction that is no media control request counts 0, the same as an empty list.
    return channels ? static_cast<uint32_t>(QelVector_ZCAP20MediaChannelTypeSize(channels)) : 0;
}

int32_t AppZcapMediaControlTransactionGetCommand(const AppZcapTransaction_* transaction)
{
    ZCAP20MediaControlRequest* body = MediaControl(transaction);
    // A transaction of another kind reaches CommandCode as null and gives APPZCAP_COMMAND_ABSENT,
    // the same result as a media control request without a command.
    return CommandCode(body ? ZCAP20MediaControlRequestGetCommand(body) : nullptr);
}

int32_t AppZcapMediaControlTransactionGetChannelMediaType(const AppZcapTransaction_* transaction,
                                                          uint32_t index)
{
    ZCAP20MediaChannelType* channel = MediaChannel(transaction, index);
    // An index past the end is no error here: it gives APPZCAP_MEDIA_ABSENT, just like a channel
    // that names no type. Use the count to tell the two apart.
    return MediaTypeCode(channel ? ZCAP20MediaChannelTypeGetMediaType(channel) : nullptr);
}

int32_t
AppZcapMediaControlTransactionGetChannelMediaSourceType(const AppZcapTransaction_* transaction,
                                                        uint32_t index)
{
    ZCAP20MediaChannelType* channel = MediaChannel(transaction, index);
    return MediaSourceCode(channel ? ZCAP20MediaChannelTypeGetMediaSource(channel) : nullptr);
}

bool AppZcapKeypressTransactionGetKeyExtension(const AppZcapTransaction_* transaction)
{
    ZCAP20KeypressRequest* body = Keypress(transaction);
    const ZCAP20KeypressExtension* extension =
        body ? ZCAP20KeypressRequestGetKeyExtension(body) : nullptr;
    // Only the value Remote gives true. A missing extension, another value and a transaction of
    // another kind all give false.
    return extension && *extension == ZCAP20KEYPRESSEXTENSION_Remote;
}

const uint32_t* AppZcapKeypressTransactionGetKeyCode(const AppZcapTransaction_* transaction)
{
    ZCAP20KeypressRequest* body = Keypress(transaction);
    // A pointer is returned so that a missing key code, null, stays distinct from a key code of 0.
    return body ? ZCAP20KeypressRequestGetKeyCode(body) : nullptr;
}

bool AppZcapEventNotifyTransactionIsFeccEndPointUpdateType(const AppZcapTransaction_* transaction)
{
    // Only the presence of the element is tested. An update with an empty endpoint list still
    // gives true here, although the list getter below returns null for it.
    return ZCAP20EventNotifyRequestSelectionGetFeccEndpointUpdate(Notification(transaction)) !=
           nullptr;
}

bool AppZcapEventNotifyTransactionIsConferenceInfoUpdateType(const AppZcapTransaction_* transaction)
{
    return ConferenceInfo(transaction) != nullptr;
}

const QelVector_QelString*
AppZcapEventNotifyTransactionGetFeccEndpointList(const AppZcapTransaction_* transaction)
{
    ZCAP20FeccEndpointListType* list =
        ZCAP20EventNotifyRequestSelectionGetFeccEndpointUpdate(Notification(transaction));
    const QelVector_QelString* uris =
        list ? ZCAP20FeccEndpointListTypeGetFeccEndpointUri(list) : nullptr;
    // An empty list is turned into null, so a caller that gets a list can rely on at least one
    // entry.
    return uris && QelVector_QelStringSize(uris) > 0 ? uris : nullptr;
}

const bool* AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeRecording(
    const AppZcapTransaction_* transaction)
{
    ZCAP20ConferenceInfoUpdateType* info = ConferenceInfo(transaction);
    // The result has three states: null when the update does not mention recording, otherwise a
    // pointer to true or false. Testing the pointer alone does not tell whether recording is on.
    return info ? ZCAP20ConferenceInfoUpdateTypeGetRecording(info) : nullptr;
}

const bool* AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeWebcasting(
    const AppZcapTransaction_* transaction)
{
    ZCAP20ConferenceInfoUpdateType* info = ConferenceInfo(transaction);
    return info ? ZCAP20ConferenceInfoUpdateTypeGetWebcasting(info) : nullptr;
}

int32_t AppZcapLectureModeGetStage(const AppZcapTransaction_* transaction)
{
    ZCAP20LectureStatusUpdateType* status = LectureStatus(transaction);
    const QelBool* lecture = status ? ZCAP20LectureStatusUpdateTypeGetLecture(status) : nullptr;
    // The numbers run against the usual boolean sense: lecture true gives 0, false gives 1, and a
    // missing attribute or status gives 2.
    return lecture ? (*lecture ? 0 : 1) : 2;
}

const char* AppZcapLectureModeGetPresenterParticipantId(const AppZcapTransaction_* transaction)
{
    ZCAP20LectureStatusUpdateType* status = LectureStatus(transaction);
    if (!status)
        return nullptr;
    const char* id = ZCAP20LectureStatusUpdateTypeGetPresenterParticipantId(status);
    // Null and the empty string differ on purpose in the result: null means there is no lecture
    // status update at all, an empty string means there is one that names no presenter.
    return id ? id : "";
}

int32_t AppZcapLectureModeGetMuteAudio(const AppZcapTransaction_* transaction)
{
    ZCAP20LectureStatusUpdateType* status = LectureStatus(transaction);
    const QelBool* mute =
        status ? ZCAP20LectureStatusUpdateTypeGetMuteAudioAttribute(status) : nullptr;
    // Same numbering as the stage: 0 is mute, 1 is do not mute, 2 is not stated. A caller that
    // treats the result as a boolean gets it backwards.
    return mute ? (*mute ? 0 : 1) : 2;
}

int32_t AppZcapLectureModeGetDismissed(const AppZcapTransaction_* transaction)
{
    // 0 means that a user status update is present, whatever it contains. A lecture status update,
    // and a request of another kind, gives 1.
    return ZCAP20LectureModeRequestSelectionGetUserStatusUpdate(Lecture(transaction)) ? 0 : 1;
}

// Generates one getter for each element, and the argument must be spelled exactly as in the
// generated schema getter because it is pasted into both names. Join requests share the
// transaction type of lecture mode, so the type does not tell them apart; for a lecture mode
// request these getters return null.
#define APPZCAP_JOIN_TO_LEGACY_GET(Element)                                                        \
    const char* AppZcapJoinToLegacyGet##Element(const AppZcapTransaction_* transaction)            \
    {                                                                                              \
        const QelXsdSequenceZCAP20JoinToLegacyRequest* group = JoinToLegacy(transaction);          \
        return group ? QelXsdSequenceZCAP20JoinToLegacyRequestGet##Element(group) : nullptr;       \
    }
APPZCAP_JOIN_TO_LEGACY_GET(Token)
APPZCAP_JOIN_TO_LEGACY_GET(Prefix)
APPZCAP_JOIN_TO_LEGACY_GET(FromUserName)
APPZCAP_JOIN_TO_LEGACY_GET(FromExtNumber)
APPZCAP_JOIN_TO_LEGACY_GET(ToExtension)
APPZCAP_JOIN_TO_LEGACY_GET(EndpointGuid)
#undef APPZCAP_JOIN_TO_LEGACY_GET

// ---------------------------------------------------------------- indications read
const char* AppZcapRemoteControlTransactionGetSourceUri(const AppZcapTransaction_* transaction)
{
    ZCAP20IndicationMessage* indication = Indication(transaction);
    // The source address belongs to the indication itself and not to the camera command, so it can
    // be read even when the command is missing.
    return indication ? ZCAP20IndicationMessageGetSourceUri(indication) : nullptr;
}

int32_t AppZcapRemoteControlTransactionGetCameraControl(const AppZcapTransaction_* transaction)
{
    ZCAP20CameraCommandType* command = CameraCommand(transaction);
    // With no camera command the result is APPZCAP_CAMERA_NONE, so the value alone does not prove
    // that a command was present.
    return CameraCode(command ? ZCAP20CameraCommandTypeGetCameraContol(command) : nullptr);
}

const char*
AppZcapRemoteControlTransactionGetCameraCommandId(const AppZcapTransaction_* transaction)
{
    ZCAP20CameraCommandType* command = CameraCommand(transaction);
    return command ? ZCAP20CameraCommandTypeGetCameraCommandId(command) : nullptr;
}

const char*
AppZcapRemoteControlTransactionGetCameraCommandData(const AppZcapTransaction_* transaction)
{
    ZCAP20CameraCommandType* command = CameraCommand(transaction);
    return command ? ZCAP20CameraCommandTypeGetCameraCommandData(command) : nullptr;
}

bool AppZcapExtensionMessageTransactionGetMessage(const AppZcapTransaction_* transaction,
                                                  QelString* output)
{
    ZCAP20ExtensionMessage* extension = transaction && transaction->message
                                            ? ZCAP20MessageGetExtension(transaction->message)
                                            : nullptr;
    const QelVector_QelString* content =
        extension ? ZCAP20ExtensionMessageGetUnparsed(extension) : nullptr;
    // An extension without content is reported as false, so true means that at least one piece was
    // appended.
    if (!output || !content || QelVector_QelStringSize(content) == 0)
        return false;
    // The pieces are appended in order to what output already holds: "ab" and "cd" added to "x"
    // give "xabcd". Pass an empty string to get the message alone. If an append fails, the pieces
    // added before it stay in output.
    for (QelSizeT i = 0; i < QelVector_QelStringSize(content); ++i)
        if (!QelStringAppend(output, QelVector_QelStringAtConst(content, i)))
            return false;
    return true;
}

// ---------------------------------------------------------------- responders
bool AppZcapBindUserTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                       const char* reasonText, const char* challengeResponse)
{
    // Null becomes an empty string, because Respond skips the challenge step on null. A bind
    // answer therefore goes through that step whatever its code, even when there is no challenge
    // response to give.
    return Respond(transaction, code, reasonText, challengeResponse ? challengeResponse : "");
}

// These kinds leave out the challenge argument, so Respond skips that step for them. The body does
// not look at the kind: the answer is built from the transaction's id, the code and the text
// alone.
#define APPZCAP_RESPOND(Kind)                                                                      \
    bool AppZcap##Kind##TransactionRespond(AppZcapTransaction_* transaction, int32_t code,         \
                                           const char* reasonText)                                 \
    {                                                                                              \
        return Respond(transaction, code, reasonText);                                             \
    }
APPZCAP_RESPOND(UnbindUser)
APPZCAP_RESPOND(MediaControl)
APPZCAP_RESPOND(LectureMode)
APPZCAP_RESPOND(Keypress)
APPZCAP_RESPOND(EventNotify)
#undef APPZCAP_RESPOND

// ---------------------------------------------------------------- creators and senders
AppZcapTransaction_* AppZcapPublishCapabilitiesTransactionCreate(AppZcapClient_* client,
                                                                 const char* cameraIdentifier)
{
    // The lambda captures by reference, which holds because Create runs it before returning and
    // does not keep it. The encoder signals failure with null, turned into the bool that Create
    // expects.
    return Create(
        client, APPZCAP_TRANSACTION_PUBLISHCAPABILITIES,
        [&](ZCAP20Message* message, QelAllocator* allocator)
        {
            return ZCAPEncoderPublishCapabilitiesRequestConstruct(message, cameraIdentifier,
                                                                  allocator) != nullptr;
        },
        "Error building publish capabilties request",
        "Allocation failed for publish capabilties transaction");
}

bool AppZcapPublishCapabilitiesTransactionRequest(AppZcapTransaction_* transaction)
{
    // After true the client keeps the transaction until its response or its timeout is delivered
    // through the event callback. After false the caller still owns it and has to close it.
    return AppZcapClientSendRequest(transaction);
}

AppZcapTransaction_* AppZcapEventSubscribeTransactionCreate(AppZcapClient_* client,
                                                            int32_t notifyType, bool subscribe)
{
    return Create(
        client, APPZCAP_TRANSACTION_EVENTSUBSCRIBE,
        [&](ZCAP20Message* message, QelAllocator* allocator)
        {
            return ZCAPEncoderEventSubscribeRequestConstruct(message, notifyType, subscribe,
                                                             allocator) != nullptr;
        },
        "Error building event subscribe request",
        "Allocation failed for event subscribe transaction");
}

bool AppZcapEventSubscribeTransactionRequest(AppZcapTransaction_* transaction)
{
    return AppZcapClientSendRequest(transaction);
}

AppZcapTransaction_*
AppZcapRemoteControlTransactionCreate(AppZcapClient_* client, const char* sourceUri,
                                      const char* destinationUri, int32_t cameraControl,
                                      const char* commandId, const char* commandData)
{
    // Received and outgoing remote control indications share this transaction type, so the type
    // does not tell the direction.
    return Create(
        client, APPZCAP_TRANSACTION_REMOTECONTROL,
        [&](ZCAP20Message* message, QelAllocator* allocator)
        {
            return ZCAPEncoderRemoteControlIndicationConstruct(message, sourceUri, destinationUri,
                                                               cameraControl, commandId,
                                                               commandData, allocator) != nullptr;
        },
        "Error building remote control request",
        "Allocation failed for remote control transaction");
}

bool AppZcapRemoteControlTransactionIndicate(AppZcapTransaction_* transaction)
{
    // An indication is numbered like a request when it is sent, but it is not kept waiting, so no
    // response or timeout event follows for it.
    return AppZcapClientSendIndication(transaction);
}

AppZcapTransaction_* AppZcapExtensionMessageTransactionCreate(AppZcapClient_* client,
                                                              const char* text)
{
    // The sending type differs from APPZCAP_TRANSACTION_EXTENSION, which marks a received
    // extension, so here the type does show the direction.
    return Create(
        client, APPZCAP_TRANSACTION_EXTENSION_SEND,
        [&](ZCAP20Message* message, QelAllocator* allocator)
        { return ZCAPEncoderExtensionMessageConstruct(message, text, allocator) != nullptr; },
        "Error building extension message", "Allocation failed for extension message transaction");
}

bool AppZcapExtensionMessageTransactionSend(AppZcapTransaction_* transaction)
{
    // Extensions carry no number, so the identifier still reads 0 after sending and cannot be used
    // to follow this message.
    return AppZcapClientSendExtension(transaction);
}
