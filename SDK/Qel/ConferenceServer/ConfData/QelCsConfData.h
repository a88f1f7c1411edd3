#pragma once
// ConfData messages: the module (log category, version), and the helpers
// that build, read, encode and take apart ConfData documents for the
// conference client and the conference tables. The helpers hide the
// binding's accessors behind flat argument lists of string and value
// pointers.
//
// Item lists (the tables' result lists) are the vectors of the binding's
// item types; the caller constructs one empty with the malloc allocator and
// destructs it. Enumerations are the binding's numbers: a received text that
// matches no value, or an InfoType that never came, reads as -1.
#include "QelCsConfDataParser.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelString.h"

// ---------------------------------------------------------------- module
#define QELCSCONFDATA_VERSION "1.0.1.0"

bool QelCsConfDataInitialize();
void QelCsConfDataUninitialize();
QelLogCategory QelCsConfDataGetLog();

const char* QelCsConfDataGetVersion();
const QelString* QelCsConfDataGetVersionStr();
void QelCsConfDataGetVersionNums(QelUint* first, QelUint* second, QelUint* third, QelUint* fourth);
bool QelCsConfDataVersionStrToNums(const QelString* version, QelUint* first, QelUint* second,
                                   QelUint* third, QelUint* fourth);
bool QelCsConfDataVersionCheck(const QelString* version);

// ---------------------------------------------------------------- messages
QelCsConfDataParserMessage* QelCsConfDataMessageConstruct(QelCsConfDataParserMessage* message,
                                                          QelUint messageId,
                                                          QelCsConfDataParserMessageTypes type);
QelCsConfDataParserMessage* QelCsConfDataMessageCreateFromXml(const char* text, size_t length);
QelString* QelCsConfDataMessageEncodeToXml(QelString* out,
                                           const QelCsConfDataParserMessage* message);
const QelString* QelCsConfDataMessageGetVersion(QelCsConfDataParserMessage* message);
QelUint QelCsConfDataMessageGetId(QelCsConfDataParserMessage* message);
QelCsConfDataParserMessageTypes QelCsConfDataMessageGetType(QelCsConfDataParserMessage* message);
bool QelCsConfDataMessageSubGetActivate(QelCsConfDataParserMessage* message, QelBool* activate);
bool QelCsConfDataMessageSubAddActivate(QelCsConfDataParserMessage* message, QelBool activate);

// Table sections: once per kind and message.
bool QelCsConfDataMessageHasCameraTable(QelCsConfDataParserMessage* message, QelBool* full);
bool QelCsConfDataMessageGetCameraTable(QelCsConfDataParserMessage* message,
                                        QelVector_QelCsConfDataParserCameraType** list);
bool QelCsConfDataMessageAddCameraTable(QelCsConfDataParserMessage* message, QelBool full,
                                        const QelVector_QelCsConfDataParserCameraType* list);
bool QelCsConfDataMessageHasRecorderTable(QelCsConfDataParserMessage* message, QelBool* full);
bool QelCsConfDataMessageGetRecorderTable(QelCsConfDataParserMessage* message,
                                          QelVector_QelCsConfDataParserRecorderType** list);
bool QelCsConfDataMessageAddRecorderTable(QelCsConfDataParserMessage* message, QelBool full,
                                          const QelVector_QelCsConfDataParserRecorderType* list);
bool QelCsConfDataMessageHasParticipantTable(QelCsConfDataParserMessage* message, QelBool* full);
bool QelCsConfDataMessageGetParticipantTable(QelCsConfDataParserMessage* message,
                                             QelVector_QelCsConfDataParserParticipantType** list);
bool QelCsConfDataMessageAddParticipantTable(
    QelCsConfDataParserMessage* message, QelBool full,
    const QelVector_QelCsConfDataParserParticipantType* list);
bool QelCsConfDataMessageHasRouterTable(QelCsConfDataParserMessage* message, QelBool* full);
bool QelCsConfDataMessageGetRouterTable(QelCsConfDataParserMessage* message,
                                        QelVector_QelCsConfDataParserRouterType** list);
bool QelCsConfDataMessageAddRouterTable(QelCsConfDataParserMessage* message, QelBool full,
                                        const QelVector_QelCsConfDataParserRouterType* list);

// ---------------------------------------------------------------- item lists
// GetInfo writes pointers into the list's item (valid while it exists), NULL
// for an absent element; Add leaves an optional element out for a NULL value.
QelSizeT
QelCsConfDataMessageCameraListGetNumCameras(const QelVector_QelCsConfDataParserCameraType* list);
bool QelCsConfDataMessageCameraListRemove(QelVector_QelCsConfDataParserCameraType* list,
                                          QelSizeT index);
bool QelCsConfDataMessageCameraListGetInfo(QelVector_QelCsConfDataParserCameraType* list,
                                           QelSizeT index, QelCsConfDataParserItemType* infoType,
                                           QelString** altId, QelString** cameraId,
                                           QelString** cameraName, QelString** cameraType,
                                           QelString** cameraControl, QelString** cameraSource,
                                           QelString** cameraStatus, QelString** participantUri);
// An empty participantUri is left out too.
bool QelCsConfDataMessageCameraListAdd(QelVector_QelCsConfDataParserCameraType* list,
                                       QelCsConfDataParserItemType infoType, const QelString* altId,
                                       const QelString* cameraId, const QelString* cameraName,
                                       const QelString* cameraType, const QelString* cameraControl,
                                       const QelString* cameraSource, const QelString* cameraStatus,
                                       const QelString* participantUri);

QelSizeT QelCsConfDataMessageRecorderListGetNumRecorders(
    const QelVector_QelCsConfDataParserRecorderType* list);
bool QelCsConfDataMessageRecorderListRemove(QelVector_QelCsConfDataParserRecorderType* list,
                                            QelSizeT index);
bool QelCsConfDataMessageRecorderListGetInfo(QelVector_QelCsConfDataParserRecorderType* list,
                                             QelSizeT index, QelCsConfDataParserItemType* infoType,
                                             QelString** altId, QelString** recorderId,
                                             QelString** recorderName, QelString** recorderType,
                                             QelString** recorderControl,
                                             QelString** recorderSource, QelString** recorderStatus,
                                             QelString** participantUri);
bool QelCsConfDataMessageRecorderListAdd(
    QelVector_QelCsConfDataParserRecorderType* list, QelCsConfDataParserItemType infoType,
    const QelString* altId, const QelString* recorderId, const QelString* recorderName,
    const QelString* recorderType, const QelString* recorderControl,
    const QelString* recorderSource, const QelString* recorderStatus,
    const QelString* participantUri);

QelSizeT QelCsConfDataMessageParticipantListGetNumParticipants(
    const QelVector_QelCsConfDataParserParticipantType* list);
bool QelCsConfDataMessageParticipantListRemove(QelVector_QelCsConfDataParserParticipantType* list,
                                               QelSizeT index);
// clientType, clearance and job are required outputs: each receives a
// pointer to the module constant of the item's word (NULL when absent).
bool QelCsConfDataMessageParticipantListGetInfo(QelVector_QelCsConfDataParserParticipantType* list,
                                                QelSizeT index,
                                                QelCsConfDataParserItemType* infoType,
                                                QelString** altId, QelString** endpointId,
                                                QelString** userId, const QelInt** clientType,
                                                const QelInt** clearance, const QelInt** job,
                                                QelBool** videoBlocked, QelBool** audioBlocked,
                                                QelBool** shareBlocked, QelString** participantUri);
// endpointId and participantUri are left out when NULL or empty, userId only
// when NULL; the three numbers are written as their words.
bool QelCsConfDataMessageParticipantListAdd(
    QelVector_QelCsConfDataParserParticipantType* list, QelCsConfDataParserItemType infoType,
    const QelString* altId, const QelString* endpointId, const QelString* userId,
    const QelInt* clientType, const QelInt* clearance, const QelInt* job,
    const QelBool* videoBlocked, const QelBool* audioBlocked, const QelBool* shareBlocked,
    const QelString* participantUri);

QelSizeT
QelCsConfDataMessageRouterListGetNumRouters(const QelVector_QelCsConfDataParserRouterType* list);
bool QelCsConfDataMessageRouterListRemove(QelVector_QelCsConfDataParserRouterType* list,
                                          QelSizeT index);
// Each OnJoin element gives an (indication, age) pair of outputs; both are
// NULL when the element is absent.
bool QelCsConfDataMessageRouterListGetInfo(
    QelVector_QelCsConfDataParserRouterType* list, QelSizeT index,
    QelCsConfDataParserItemType* infoType, QelString** routerId,
    QelCsConfDataParserOnJoinType** videoBlockIndication, QelInt64** videoBlockAge,
    QelCsConfDataParserOnJoinType** audioBlockIndication, QelInt64** audioBlockAge,
    QelCsConfDataParserOnJoinType** shareBlockIndication, QelInt64** shareBlockAge,
    QelCsConfDataParserOnJoinType** videoOffIndication, QelInt64** videoOffAge,
    QelCsConfDataParserOnJoinType** audioOffIndication, QelInt64** audioOffAge);
// An OnJoin element is written for each non-NULL indication, with the age
// pointed at (0 for a NULL age).
bool QelCsConfDataMessageRouterListAdd(
    QelVector_QelCsConfDataParserRouterType* list, QelCsConfDataParserItemType infoType,
    const QelString* routerId, const QelCsConfDataParserOnJoinType* videoBlockIndication,
    const QelInt64* videoBlockAge, const QelCsConfDataParserOnJoinType* audioBlockIndication,
    const QelInt64* audioBlockAge, const QelCsConfDataParserOnJoinType* shareBlockIndication,
    const QelInt64* shareBlockAge, const QelCsConfDataParserOnJoinType* videoOffIndication,
    const QelInt64* videoOffAge, const QelCsConfDataParserOnJoinType* audioOffIndication,
    const QelInt64* audioOffAge);

// ---------------------------------------------------------------- participant words
extern const QelInt QelCsConfDataMessageClientTypeNone;     // "None"
extern const QelInt QelCsConfDataMessageClientTypeGuest;    // "Guest"
extern const QelInt QelCsConfDataMessageClientTypeRecorder; // "Recorder"
extern const QelInt QelCsConfDataMessageClientTypeLegacy;   // "Legacy"
extern const QelInt QelCsConfDataMessageClientTypeControl;  // "Control"
extern const QelInt QelCsConfDataMessageClearanceeNone;     // "None"
extern const QelInt QelCsConfDataMessageClearanceOwner;     // "Owner"
extern const QelInt QelCsConfDataMessageClearanceAdmin;     // "Admin"
extern const QelInt QelCsConfDataMessageClearanceModerator; // "Moderator"
extern const QelInt QelCsConfDataMessageJobNone;            // "None"
extern const QelInt QelCsConfDataMessageJobLecturer;        // "Lecturer"

// A word to its constant (the None constant when nothing matches), and a
// number to its word ("Unknown" when it has none). Clearance 4 is written
// "Operator", a word that reads back as None.
const QelInt* QelCsConfDataMessageClientTypePtr(const QelString* word);
const QelInt* QelCsConfDataMessageClearancePtr(const QelString* word);
const QelInt* QelCsConfDataMessageJobPtr(const QelString* word);
const char* QelCsConfDataMessageClientTypeStr(QelInt value);
const char* QelCsConfDataMessageClearanceStr(QelInt value);
const char* QelCsConfDataMessageJobStr(QelInt value);
