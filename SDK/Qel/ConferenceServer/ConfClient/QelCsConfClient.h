#pragma once
// The conference client: the endpoint's side of the conference data
// service. It lives on the local participant of a conference and uses the
// participant's conference generic data as its only transport: "ConfData"
// carries the replicated conference tables (cameras, recorders,
// participants, routers), "ConfMsg" the point-to-point conference messages
// (camera control, VISCA, text, block media, media off).
//
// Received Notify messages from the conference update the client's replica
// of the tables, and every applied change goes to the application; received
// conference messages are decoded and handed to the application. The
// application publishes the endpoint's cameras and recorders and sends
// conference messages through the client.
//
// The client has no thread: one recursive lock guards the tables and the
// two message numbers; the application is always called after that lock is
// released, so its callbacks may query the client. The client does not
// register itself with the participant: its owner routes the participant's
// conference generic data to QelCsConfClientGenericDataReceived.
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfData.h"
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfDataTables.h"
#include "SDK/Qel/ConferenceServer/ConfMsg/QelCsConfMsg.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelLocalParticipant;
struct QelCsConfClient;

// Camera control flags (the CameraControl word list of a published camera).
enum : QelUint
{
    QELCSCONFCLIENT_CAMERA_CONTROL_CAMERA = 1,
    QELCSCONFCLIENT_CAMERA_CONTROL_VISCA = 2,
};

// The application's entry points, in slot order. "sender" is the sender's
// URI text, NULL when the message came from the conference itself; the lists
// are valid during the call only. A NULL slot is skipped.
typedef void (*QelCsConfClientGenericDataReceivedCallback)(QelLocalParticipant* participant,
                                                           const char* sender, const char* dataId,
                                                           const char* data, void* relay);
typedef void (*QelCsConfClientCameraListChangedCallback)(
    QelCsConfClient* client, void* userData, QelBool full,
    QelVector_QelCsConfDataParserCameraType* list);
typedef void (*QelCsConfClientCameraDefaultControlStartCallback)(
    QelCsConfClient* client, void* userData, const char* sender, const QelString* cameraId,
    const QelCsConfMsgParserCameraPanType* pan, const QelCsConfMsgParserCameraTiltType* tilt,
    const QelCsConfMsgParserCameraZoomType* zoom, const QelCsConfMsgParserCameraFocusType* focus,
    QelUint timeout);
typedef void (*QelCsConfClientCameraDefaultControlCallback)(QelCsConfClient* client, void* userData,
                                                            const char* sender,
                                                            const QelString* cameraId);
typedef void (*QelCsConfClientViscaCallback)(QelCsConfClient* client, void* userData,
                                             const char* sender, const QelString* cameraId,
                                             const QelDataBuffer* bytes);
typedef void (*QelCsConfClientRecorderListChangedCallback)(
    QelCsConfClient* client, void* userData, QelBool full,
    QelVector_QelCsConfDataParserRecorderType* list);
typedef void (*QelCsConfClientTextMessageReceivedCallback)(QelCsConfClient* client, void* userData,
                                                           const char* sender,
                                                           const QelString* text,
                                                           QelBool broadcast);
typedef void (*QelCsConfClientParticipantListChangedCallback)(
    QelCsConfClient* client, void* userData, QelBool full,
    QelVector_QelCsConfDataParserParticipantType* list);
typedef void (*QelCsConfClientRouterListChangedCallback)(
    QelCsConfClient* client, void* userData, QelBool full,
    QelVector_QelCsConfDataParserRouterType* list);
typedef void (*QelCsConfClientMediaOffCallback)(QelCsConfClient* client, void* userData,
                                                const char* sender,
                                                QelCsConfMsgParserStreamType stream, QelBool off);

struct QelCsConfClientCallbacks
{
    QelCsConfClientGenericDataReceivedCallback genericDataReceived;
    QelCsConfClientCameraListChangedCallback cameraListChanged;
    QelCsConfClientCameraDefaultControlStartCallback cameraDefaultControlStart;
    QelCsConfClientCameraDefaultControlCallback cameraDefaultControlContinue;
    QelCsConfClientCameraDefaultControlCallback cameraDefaultControlStop;
    QelCsConfClientViscaCallback viscaControlCommand;
    QelCsConfClientViscaCallback viscaControlResponse;
    QelCsConfClientRecorderListChangedCallback recorderListChanged;
    QelCsConfClientTextMessageReceivedCallback textMessageReceived;
    QelCsConfClientParticipantListChangedCallback participantListChanged;
    QelCsConfClientRouterListChangedCallback routerListChanged;
    QelCsConfClientMediaOffCallback mediaOff;
};

struct QelCsConfClient
{
    QelMutex lock; // recursive: guards the tables and the two message numbers
    QelLocalParticipant* localParticipant;
    QelString participantUri;
    QelString altId;
    QelCsConfData confData;
    QelUint confDataMessageNumber;
    QelUint confMsgMessageNumber;
    QelCsConfClientCallbacks callbacks;
    void* userData;
};

// ---------------------------------------------------------------- module
// Initialise/uninitialise pair of the conference client, an entry of the client
// library's init table (reference counted: the last uninitialise releases).
bool QelCsConfClientInitialize();
void QelCsConfClientUninitialize();
QelLogCategory QelCsConfClientGetLog();

// ---------------------------------------------------------------- life cycle
QelCsConfClient* QelCsConfClientConstruct(QelCsConfClient* client,
                                          QelLocalParticipant* localParticipant,
                                          const QelCsConfClientCallbacks* callbacks,
                                          void* userData);
void QelCsConfClientDestruct(QelCsConfClient* client);
void QelCsConfClientReset(QelCsConfClient* client);

// The alternate id of an endpoint: the authority of its URI up to its first
// colon or at sign (the user, else the host).
QelString* QelCsRouterConstructAltIdFromUri(QelString* altId, const QelUri* uri,
                                            QelAllocator* allocator);

// ---------------------------------------------------------------- receiving
void QelCsConfClientGenericDataReceived(QelCsConfClient* client,
                                        QelLocalParticipant* localParticipant, const char* sender,
                                        const char* dataId, const char* data, void* relay);

// ---------------------------------------------------------------- queries
// Copies owned by the caller (vectors constructed empty by the caller).
QelSizeT QelCsConfClientCameraGetList(QelCsConfClient* client,
                                      QelVector_QelCsConfDataParserCameraType* list);
QelSizeT QelCsConfClientRecorderGetList(QelCsConfClient* client,
                                        QelVector_QelCsConfDataParserRecorderType* list);
QelSizeT QelCsConfClientParticipantGetList(QelCsConfClient* client,
                                           QelVector_QelCsConfDataParserParticipantType* list);
QelSizeT QelCsConfClientRouterGetList(QelCsConfClient* client,
                                      QelVector_QelCsConfDataParserRouterType* list);
void QelCsConfClientRecorderGetSummary(QelCsConfClient* client, QelBool* recording,
                                       QelBool* webcasting);
void QelCsConfClientParticipantGetLocalInfo(QelCsConfClient* client, QelInt* clearance, QelInt* job,
                                            QelBool* videoBlocked, QelBool* audioBlocked,
                                            QelBool* shareBlocked);
void QelCsConfClientRouterGetSummary(QelCsConfClient* client, QelBool* videoBlock,
                                     QelBool* audioBlock, QelBool* shareBlock, QelBool* videoOff,
                                     QelBool* audioOff);

// ---------------------------------------------------------------- control words
QelString* QelCsConfClientCameraControlConstructString(QelString* out, QelUint flags,
                                                       QelAllocator* allocator);
QelUint QelCsConfClientCameraControlGetFromString(const QelString* control);
QelString* QelCsConfClientRecorderControlConstructString(QelString* out, QelUint flags,
                                                         QelAllocator* allocator);
QelUint QelCsConfClientRecorderControlGetFromString(const QelString* control);

// ---------------------------------------------------------------- item readers
bool QelCsConfClientCameraListGetInfo(QelVector_QelCsConfDataParserCameraType* list, QelSizeT index,
                                      QelCsConfDataParserItemType* infoType, QelString** altId,
                                      QelString** cameraId, QelString** cameraName,
                                      QelString** cameraType, QelBool* hasControl,
                                      QelUint* controlFlags, QelString** cameraSource,
                                      QelBool* hasStatus, QelCsConfDataCameraStatus* status,
                                      QelString** participantUri);
bool QelCsConfClientRecorderListGetInfo(QelVector_QelCsConfDataParserRecorderType* list,
                                        QelSizeT index, QelCsConfDataParserItemType* infoType,
                                        QelString** altId, QelString** recorderId,
                                        QelString** recorderName, QelString** recorderType,
                                        QelBool* hasControl, QelUint* controlFlags,
                                        QelString** recorderSource, QelBool* hasStatus,
                                        QelCsConfDataRecorderStatus* status,
                                        QelString** participantUri);
bool QelCsConfClientParticipantListGetInfo(QelVector_QelCsConfDataParserParticipantType* list,
                                           QelSizeT index, QelCsConfDataParserItemType* infoType,
                                           QelString** altId, QelString** endpointId,
                                           QelString** userId, const QelInt** clientType,
                                           const QelInt** clearance, const QelInt** job,
                                           QelBool** videoBlocked, QelBool** audioBlocked,
                                           QelBool** shareBlocked, QelString** participantUri);
bool QelCsConfClientRouterListGetInfo(QelVector_QelCsConfDataParserRouterType* list, QelSizeT index,
                                      QelCsConfDataParserItemType* infoType, QelString** routerId,
                                      QelCsConfDataParserOnJoinType** videoBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** audioBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** shareBlockOnJoin,
                                      QelCsConfDataParserOnJoinType** videoOffOnJoin,
                                      QelCsConfDataParserOnJoinType** audioOffOnJoin);

// ---------------------------------------------------------------- publishing
// Each is true when the ConfData message was handed to the participant.
bool QelCsConfClientCameraPublish(QelCsConfClient* client, QelBool full, const char* cameraId,
                                  const char* cameraName, const char* cameraType,
                                  QelUint controlFlags, const char* cameraSource,
                                  QelCsConfDataCameraStatus status);
bool QelCsConfClientCameraUpdate(QelCsConfClient* client, const char* cameraId,
                                 const char* cameraName, const char* cameraType,
                                 const QelUint* controlFlags, const char* cameraSource,
                                 const QelCsConfDataCameraStatus* status);
bool QelCsConfClientCameraRemove(QelCsConfClient* client, const char* cameraId);
bool QelCsConfClientCameraRemoveAll(QelCsConfClient* client);
bool QelCsConfClientRecorderPublish(QelCsConfClient* client, QelBool full, const char* recorderId,
                                    const char* recorderName, const char* recorderType,
                                    QelUint controlFlags, const char* recorderSource,
                                    QelCsConfDataRecorderStatus status);
bool QelCsConfClientRecorderUpdate(QelCsConfClient* client, const char* recorderId,
                                   const char* recorderName, const char* recorderType,
                                   const QelUint* controlFlags, const char* recorderSource,
                                   const QelCsConfDataRecorderStatus* status);
bool QelCsConfClientRecorderRemove(QelCsConfClient* client, const char* recorderId);
bool QelCsConfClientRecorderRemoveAll(QelCsConfClient* client);

// ---------------------------------------------------------------- conference messages
// destination: a participant URI text, NULL for everyone where allowed. Each
// is true when the message was handed to the participant.
bool QelCsConfClientCameraDefaultControlStart(QelCsConfClient* client, const char* destination,
                                              const char* cameraId,
                                              const QelCsConfMsgParserCameraPanType* pan,
                                              const QelCsConfMsgParserCameraTiltType* tilt,
                                              const QelCsConfMsgParserCameraZoomType* zoom,
                                              const QelCsConfMsgParserCameraFocusType* focus,
                                              QelUint timeout);
bool QelCsConfClientCameraDefaultControlContinue(QelCsConfClient* client, const char* destination,
                                                 const char* cameraId);
bool QelCsConfClientCameraDefaultControlStop(QelCsConfClient* client, const char* destination,
                                             const char* cameraId);
bool QelCsConfClientCameraViscaControlCommand(QelCsConfClient* client, const char* destination,
                                              const char* cameraId, const QelDataBuffer* bytes);
bool QelCsConfClientCameraViscaControlResponse(QelCsConfClient* client, const char* destination,
                                               const char* cameraId, const QelDataBuffer* bytes);
bool QelCsConfClientTextMessageSend(QelCsConfClient* client, const char* destination,
                                    const QelString* text);
bool QelCsConfClientParticipantBlockMedia(QelCsConfClient* client, const char* destination,
                                          QelCsConfMsgParserStreamType stream, QelBool block);
bool QelCsConfClientParticipantMediaOff(QelCsConfClient* client, const char* destination,
                                        QelCsConfMsgParserStreamType stream, QelBool off);
// The common sender: encodes the message and sends it to the destination
// (NULL: the whole conference).
bool QelCsConfClientConfMsgSend(QelCsConfClient* client, const char* destination,
                                const QelCsConfMsgParserMessage* message);
