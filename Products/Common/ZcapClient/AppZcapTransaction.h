/*
 * Gives the owner one opaque transaction type for all Zcap traffic, with functions per message
 * kind. A received request arrives in the client's event callback, is examined through the
 * getters, then answered with the matching responder or just closed. Outgoing messages take two
 * steps: a creator builds the transaction and a sender queues it for the client's own thread. A
 * sent request comes back to the callback as the same pointer, with its response or a timeout, and
 * the owner closes it there. Refused sends leave ownership with the caller, so each boolean result
 * decides who must release the transaction.
 */
#pragma once
// The typed face of the Zcap protocol: reading received requests and
// indications, answering requests, and creating the requests, indications
// and extensions to send. Strings handed out point into the transaction's
// message and live until the transaction is closed. Readers never fail:
// they return the "nothing" value of each operation.
#include <cstdint>

#include "AppZcapClient.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"

// The result code of a response, when building one and when reading one.
enum AppZcapResponse_
{
    APPZCAP_RESPONSE_NONE = 0, // reading only
    APPZCAP_RESPONSE_SUCCESS = 1,
    // From here to 4 the codes have a ReasonCode text, so a failure reply carries more than the
    // bare result.
    APPZCAP_RESPONSE_FAILURE = 2,
    APPZCAP_RESPONSE_UNAUTHORIZED = 3,
    APPZCAP_RESPONSE_INVALID_STATE = 4,
};

// Zero is a real event type here, not a "none" as in the enums below, so a defaulted value passed
// as notifyType selects the FECC endpoint update.
enum AppZcapEventNotifyType_
{
    APPZCAP_EVENT_NOTIFY_FECC_ENDPOINT_UPDATE = 0,
    APPZCAP_EVENT_NOTIFY_CONFERENCE_INFO_UPDATE = 1,
};

// Client codes in place of the wire's enumeration values.
enum AppZcapMediaType_ // 5: absent
{
    APPZCAP_MEDIA_NONE = 0,
    APPZCAP_MEDIA_VIDEO = 1,
    APPZCAP_MEDIA_APPLICATION = 2,
    APPZCAP_MEDIA_AUDIO = 3,
    APPZCAP_MEDIA_RECORDING = 4,
    // Kept apart from NONE so that a missing element is not mistaken for one that states no media.
    APPZCAP_MEDIA_ABSENT = 5,
};
enum AppZcapMediaSource_
{
    APPZCAP_SOURCE_NONE = 0,
    APPZCAP_SOURCE_LOCAL = 1,
    APPZCAP_SOURCE_REMOTE = 2,
    // The absent code differs in each enum (5, 3 and 6), so a result must be compared with the
    // constant of its own enum.
    APPZCAP_SOURCE_ABSENT = 3,
};
enum AppZcapMediaCommand_
{
    APPZCAP_COMMAND_NONE = 0,
    APPZCAP_COMMAND_MUTE = 1,
    APPZCAP_COMMAND_UNMUTE = 2,
    APPZCAP_COMMAND_SILENCE = 3,
    APPZCAP_COMMAND_PAUSE = 4,
    APPZCAP_COMMAND_UNPAUSE = 5,
    APPZCAP_COMMAND_ABSENT = 6,
};
// Has no separate absent code, unlike the media enums above.
enum AppZcapCameraControl_
{
    APPZCAP_CAMERA_NONE = 0,
    APPZCAP_CAMERA_TILT_DOWN = 1,
    APPZCAP_CAMERA_TILT_UP = 2,
    APPZCAP_CAMERA_PAN_LEFT = 3,
    APPZCAP_CAMERA_PAN_RIGHT = 4,
    APPZCAP_CAMERA_ZOOM_IN = 5,
    APPZCAP_CAMERA_ZOOM_OUT = 6,
    APPZCAP_CAMERA_VISCA_COMMAND = 7,
};

// The ReasonCode text written for a result code ("" for 0, 1 and others).
const char* ResponseCodeToReasonCode(int32_t code);

// ---------------------------------------------------------------- generic
AppZcapTransactionId AppZcapTransactionGetIdentifier(const AppZcapTransaction_* transaction);
// Type numbers differ from event numbers: event 4 goes with type 2 and event 8 with type 6, while
// some delivered requests read as type 0. Choose the readers by the event, not by this value.
int32_t AppZcapTransactionGetType(const AppZcapTransaction_* transaction);
// Gives 0 in the timeout event, because no response was ever attached to the request.
int32_t AppZcapTransactionGetResponse(const AppZcapTransaction_* transaction);
const QelString* AppZcapTransactionGetReason(const AppZcapTransaction_* transaction);
// Normally queues the close to the client's thread. If the full queue refuses it on that very
// thread, the close is done at once and still returns true, since waiting there could never make
// room. Either way the pointer must not be used afterwards.
bool AppZcapTransactionClose(AppZcapTransaction_* transaction);
// The typed closes share one parameter type, so the compiler cannot catch a mismatched kind. Kinds
// with no typed close, such as lecture mode, use the generic one.
bool AppZcapBindUserTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapUnbindUserTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapMediaControlTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapKeypressTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapEventNotifyTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapRemoteControlTransactionClose(AppZcapTransaction_* transaction);
bool AppZcapExtensionMessageTransactionClose(AppZcapTransaction_* transaction);

// ---------------------------------------------------------------- requests read
const QelString* AppZcapBindUserTransactionGetUsername(const AppZcapTransaction_* transaction);
const QelString* AppZcapBindUserTransactionGetChallenge(const AppZcapTransaction_* transaction);
const QelString* AppZcapBindUserTransactionGetDisplayName(const AppZcapTransaction_* transaction);
const QelString* AppZcapBindUserTransactionGetLanguage(const AppZcapTransaction_* transaction);
// Returns a pointer so that a missing limit differs from a limit of 0. Source comes before media
// type and both are plain integers: remote audio is (2, 3), while the swapped (3, 2) would mean an
// absent source and application media.
const uint32_t* AppZcapBindUserTransactionGetBitrateLimit(const AppZcapTransaction_* transaction,
                                                          int32_t source, int32_t mediaType);
// The array parameter is really a pointer, so the compiler does not check that the caller provides
// room for five values.
bool AppZcapBindUserTransactionGetDSCPValues(const AppZcapTransaction_* transaction,
                                             uint32_t out[5]);
// Bounds the index given to the two channel readers below; the command takes no index because one
// command covers the whole list.
uint32_t AppZcapMediaControlTransactionGetChannelListCount(const AppZcapTransaction_* transaction);
int32_t AppZcapMediaControlTransactionGetCommand(const AppZcapTransaction_* transaction);
int32_t AppZcapMediaControlTransactionGetChannelMediaType(const AppZcapTransaction_* transaction,
                                                          uint32_t index);
int32_t
AppZcapMediaControlTransactionGetChannelMediaSourceType(const AppZcapTransaction_* transaction,
                                                        uint32_t index);
bool AppZcapKeypressTransactionGetKeyExtension(const AppZcapTransaction_* transaction);
// A null pointer means no key code, which keeps it distinct from a code of 0.
const uint32_t* AppZcapKeypressTransactionGetKeyCode(const AppZcapTransaction_* transaction);
bool AppZcapEventNotifyTransactionIsFeccEndPointUpdateType(const AppZcapTransaction_* transaction);
bool AppZcapEventNotifyTransactionIsConferenceInfoUpdateType(
    const AppZcapTransaction_* transaction);
const QelVector_QelString*
AppZcapEventNotifyTransactionGetFeccEndpointList(const AppZcapTransaction_* transaction);
// Three outcomes: null, false and true. Test the pointer first, then the value; testing only the
// pointer would take a stated false for true.
const bool* AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeRecording(
    const AppZcapTransaction_* transaction);
const bool* AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeWebcasting(
    const AppZcapTransaction_* transaction);
int32_t AppZcapLectureModeGetStage(const AppZcapTransaction_* transaction);
const char* AppZcapLectureModeGetPresenterParticipantId(const AppZcapTransaction_* transaction);
int32_t AppZcapLectureModeGetMuteAudio(const AppZcapTransaction_* transaction);
int32_t AppZcapLectureModeGetDismissed(const AppZcapTransaction_* transaction);
// These strings end with the transaction, so copy any that are needed after the close.
const char* AppZcapJoinToLegacyGetToken(const AppZcapTransaction_* transaction);
const char* AppZcapJoinToLegacyGetPrefix(const AppZcapTransaction_* transaction);
const char* AppZcapJoinToLegacyGetFromUserName(const AppZcapTransaction_* transaction);
const char* AppZcapJoinToLegacyGetFromExtNumber(const AppZcapTransaction_* transaction);
const char* AppZcapJoinToLegacyGetToExtension(const AppZcapTransaction_* transaction);
const char* AppZcapJoinToLegacyGetEndpointGuid(const AppZcapTransaction_* transaction);

// ---------------------------------------------------------------- indications read
const char* AppZcapRemoteControlTransactionGetSourceUri(const AppZcapTransaction_* transaction);
int32_t AppZcapRemoteControlTransactionGetCameraControl(const AppZcapTransaction_* transaction);
const char*
AppZcapRemoteControlTransactionGetCameraCommandId(const AppZcapTransaction_* transaction);
const char*
AppZcapRemoteControlTransactionGetCameraCommandData(const AppZcapTransaction_* transaction);

// Appends every stored element of a received extension, in order.
bool AppZcapExtensionMessageTransactionGetMessage(const AppZcapTransaction_* transaction,
                                                  QelString* output);

// ---------------------------------------------------------------- responders
// Each builds the response into the transaction and queues it; after
// sending, the client closes the transaction. On false the transaction is
// still the caller's to close.
bool AppZcapBindUserTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                       const char* reasonText, const char* challengeResponse);
bool AppZcapUnbindUserTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                         const char* reasonText);
bool AppZcapMediaControlTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                           const char* reasonText);
bool AppZcapLectureModeTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                          const char* reasonText);
bool AppZcapKeypressTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                       const char* reasonText);
// The queue is tried three times, 10 ms apart. Called from the callback with a full queue this
// must fail, as only the blocked thread could empty it; closing the transaction then also frees
// the unsent response.
bool AppZcapEventNotifyTransactionRespond(AppZcapTransaction_* transaction, int32_t code,
                                          const char* reasonText);

// ---------------------------------------------------------------- creators and senders
AppZcapTransaction_* AppZcapPublishCapabilitiesTransactionCreate(AppZcapClient_* client,
                                                                 const char* cameraIdentifier);
// After the send a 10-second timer starts. Exactly one event follows, response or timeout, and a
// response arriving after the timeout is dropped.
bool AppZcapPublishCapabilitiesTransactionRequest(AppZcapTransaction_* transaction);
AppZcapTransaction_* AppZcapEventSubscribeTransactionCreate(AppZcapClient_* client,
                                                            int32_t notifyType, bool subscribe);
// The response is matched by number: a request sent with RequestID 1 is completed by a response
// carrying RequestID 1. Stop frees requests still waiting, without an event.
bool AppZcapEventSubscribeTransactionRequest(AppZcapTransaction_* transaction);
// The command id and data may be null, as for a plain tilt.
AppZcapTransaction_*
AppZcapRemoteControlTransactionCreate(AppZcapClient_* client, const char* sourceUri,
                                      const char* destinationUri, int32_t cameraControl,
                                      const char* commandId, const char* commandData);
// Indications draw from the same counter as requests, so one sent after request 1 carries
// IndicationID 2. No response is awaited.
bool AppZcapRemoteControlTransactionIndicate(AppZcapTransaction_* transaction);
// The text is inserted as markup, not escaped: "<x/>" goes out as an x element inside Extension.
AppZcapTransaction_* AppZcapExtensionMessageTransactionCreate(AppZcapClient_* client,
                                                              const char* text);
// Before Start this returns false, and neither Stop nor destroying the client frees the refused
// transaction.
bool AppZcapExtensionMessageTransactionSend(AppZcapTransaction_* transaction);
