#pragma once
// The replicated conference tables of cameras, recorders, participants and
// routers: the records, the tables (a primary map on the record's key and
// owner maps; participants add an endpoint map, routers per-kind time
// heaps), the status and control words, the data objects that apply
// received Notify and Publish sections and report every change they made as
// an item of a result list, and the set of the four a conference client
// owns.
//
// A record is direct when it has no focus id (it came from its owning
// endpoint, or from a Notify applied without a focus id) and is then found
// by its owner's participant URI; an indirect record came from a cascaded
// focus and is found by that focus id. Every string argument is a QelString
// pointer; the ones documented as optional may be NULL.
#include "QelCsConfData.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelHeap.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelUnordered.h"

// The pointer lists the remove-by-owner and GetAll operations append to.
QEL_LIST_DECLARE(QelVoidPtr)

// A record's position in one of its table's maps; NULL when in none.
typedef QelUnordered_QelString__QelVoidPtrIterator QelCsConfDataMapEntry;

struct QelCsConfDataCameraTable;
struct QelCsConfDataRecorderTable;
struct QelCsConfDataParticipantTable;

struct QelCsConfDataCamera
{
    QelString altId;          // the owning endpoint's alternate id, first half of the key
    QelString participantUri; // the owner's URI, key of the direct map
    QelString focusId;        // empty for a direct record, else key of the indirect map
    QelString sourceFocusId;  // second focus id of the Notify that brought it
    QelString cameraId;       // second half of the key
    QelAllocator* allocator;
    QelString cameraName;
    QelString cameraType;
    QelString cameraControl; // words separated by single spaces
    QelString cameraSource;
    QelString cameraStatus;
    QelCsConfDataCameraTable* table;
    QelCsConfDataMapEntry primaryEntry;
    QelCsConfDataMapEntry directEntry;
    QelCsConfDataMapEntry indirectEntry;
};

struct QelCsConfDataRecorder
{
    QelString altId;
    QelString participantUri;
    QelString focusId;
    QelString sourceFocusId;
    QelString recorderId;
    QelAllocator* allocator;
    QelString recorderName;
    QelString recorderType;
    QelString recorderControl;
    QelString recorderSource;
    QelString recorderStatus;
    QelUint statusFlags; // always QelCsConfDataRecorderStatusGetFromString(recorderStatus)
    QelCsConfDataRecorderTable* table;
    QelCsConfDataMapEntry primaryEntry;
    QelCsConfDataMapEntry directEntry;
    QelCsConfDataMapEntry indirectEntry;
};

// A participant is keyed by its altId alone; its endpointId is unique in the
// table too, and so is the URI of a direct participant. Only its rights and
// media blocks ever change.
struct QelCsConfDataParticipant
{
    QelString altId;
    QelString endpointId;
    QelString participantUri;
    QelString userId; // empty when not given
    QelInt clientType;
    QelString focusId;
    QelString sourceFocusId;
    QelAllocator* allocator;
    QelInt clearance;
    QelInt job;
    QelBool videoBlocked;
    QelBool audioBlocked;
    QelBool shareBlocked;
    QelCsConfDataParticipantTable* table;
    QelCsConfDataMapEntry primaryEntry;
    QelCsConfDataMapEntry endpointEntry;
    QelCsConfDataMapEntry directEntry;
    QelCsConfDataMapEntry indirectEntry;
};

// The maps hold record pointers. The primary key is made from the pair
// (altId, id) so that no two distinct pairs share it; it never travels.
struct QelCsConfDataCameraTable
{
    QelUnordered_QelString__QelVoidPtr primary;  // key -> record, unique
    QelUnordered_QelString__QelVoidPtr direct;   // participantUri -> direct records
    QelUnordered_QelString__QelVoidPtr indirect; // focusId -> indirect records
    QelAllocator* allocator;                     // records, map nodes, temporary strings
};

struct QelCsConfDataRecorderTable
{
    QelUnordered_QelString__QelVoidPtr primary;
    QelUnordered_QelString__QelVoidPtr direct;
    QelUnordered_QelString__QelVoidPtr indirect;
    QelAllocator* allocator;
};

struct QelCsConfDataParticipantTable
{
    QelUnordered_QelString__QelVoidPtr primary;  // altId -> record
    QelUnordered_QelString__QelVoidPtr endpoint; // endpointId -> record, unique
    QelUnordered_QelString__QelVoidPtr direct;   // participantUri -> direct record, unique
    QelUnordered_QelString__QelVoidPtr indirect; // focusId -> indirect records
    QelAllocator* allocator;
};

struct QelCsConfDataParticipantData
{
    QelCsConfDataParticipantTable table;
};

struct QelCsConfDataCameraData
{
    QelCsConfDataCameraTable table;
};

// The counters follow the recorders in the table: those whose status has the
// Recording bit, and those with the WebCasting bit.
struct QelCsConfDataRecorderData
{
    QelCsConfDataRecorderTable table;
    QelUint64 recordingCount;
    QelUint64 webcastingCount;
};

// ---------------------------------------------------------------- words
// Camera status: 0 none, then the words below, 5 anything else.
typedef QelInt QelCsConfDataCameraStatus;
enum
{
    QELCSCONFDATA_CAMERA_STATUS_NONE = 0,
    QELCSCONFDATA_CAMERA_STATUS_READY = 1,
    QELCSCONFDATA_CAMERA_STATUS_PRIVACY = 2,
    QELCSCONFDATA_CAMERA_STATUS_LOCKED = 3,
    QELCSCONFDATA_CAMERA_STATUS_ERROR = 4,
    QELCSCONFDATA_CAMERA_STATUS_UNKNOWN = 5,
};
// Recorder status: a bit set; a word that is none of these sets every bit
// above them.
typedef QelUint QelCsConfDataRecorderStatus;
enum : QelUint
{
    QELCSCONFDATA_RECORDER_STATUS_ERROR = 1,
    QELCSCONFDATA_RECORDER_STATUS_RECORDING = 2,
    QELCSCONFDATA_RECORDER_STATUS_WEBCASTING = 4,
    QELCSCONFDATA_RECORDER_STATUS_PAUSED = 8,
    QELCSCONFDATA_RECORDER_STATUS_UNKNOWN = 0xFFFFFFF0u,
};

QelCsConfDataCameraStatus QelCsConfDataCameraStatusGetFromString(const QelString* status);
const char* QelCsConfDataCameraStatusStr(QelCsConfDataCameraStatus status);
QelString* QelCsConfDataCameraStatusConstructString(QelString* out,
                                                    QelCsConfDataCameraStatus status,
                                                    QelAllocator* allocator);
QelCsConfDataRecorderStatus QelCsConfDataRecorderStatusGetFromString(const QelString* status);
QelString* QelCsConfDataRecorderStatusConstructString(QelString* out,
                                                      QelCsConfDataRecorderStatus flags,
                                                      QelAllocator* allocator);
// A fixed table over 0..8 (it spells "Webcasting").
const char* QelCsConfDataRecorderStatusStr(QelInt status);

bool QelCsConfDataCameraControlAdd(QelString* control, const char* word);
QelSizeT QelCsConfDataCameraControlCount(const QelString* control);
bool QelCsConfDataCameraControlAllowed(const QelString* control, const char* text);
bool QelCsConfDataRecorderControlAdd(QelString* control, const char* word);
QelSizeT QelCsConfDataRecorderControlCount(const QelString* control);
bool QelCsConfDataRecorderControlAllowed(const QelString* control, const char* text);

// ---------------------------------------------------------------- records
// focusId and sourceFocusId may be NULL.
QelCsConfDataCamera* QelCsConfDataCameraCreate(
    const QelString* altId, const QelString* participantUri, const QelString* focusId,
    const QelString* sourceFocusId, const QelString* cameraId, const QelString* cameraName,
    const QelString* cameraType, const QelString* cameraControl, const QelString* cameraSource,
    const QelString* cameraStatus, QelAllocator* allocator);
void QelCsConfDataCameraDestroy(QelCsConfDataCamera* camera);
bool QelCsConfDataCameraSetCameraName(QelCsConfDataCamera* camera, const QelString* value);
bool QelCsConfDataCameraSetCameraType(QelCsConfDataCamera* camera, const QelString* value);
bool QelCsConfDataCameraSetControlType(QelCsConfDataCamera* camera, const QelString* value);
bool QelCsConfDataCameraSetCameraSource(QelCsConfDataCamera* camera, const QelString* value);
bool QelCsConfDataCameraSetStatus(QelCsConfDataCamera* camera, const QelString* value);

QelCsConfDataRecorder* QelCsConfDataRecorderCreate(
    const QelString* altId, const QelString* participantUri, const QelString* focusId,
    const QelString* sourceFocusId, const QelString* recorderId, const QelString* recorderName,
    const QelString* recorderType, const QelString* recorderControl,
    const QelString* recorderSource, const QelString* recorderStatus, QelAllocator* allocator);
void QelCsConfDataRecorderDestroy(QelCsConfDataRecorder* recorder);
bool QelCsConfDataRecorderSetRecorderName(QelCsConfDataRecorder* recorder, const QelString* value);
bool QelCsConfDataRecorderSetRecorderType(QelCsConfDataRecorder* recorder, const QelString* value);
bool QelCsConfDataRecorderSetControlType(QelCsConfDataRecorder* recorder, const QelString* value);
bool QelCsConfDataRecorderSetRecorderSource(QelCsConfDataRecorder* recorder,
                                            const QelString* value);
bool QelCsConfDataRecorderSetStatusStr(QelCsConfDataRecorder* recorder, const QelString* value);

// ---------------------------------------------------------------- tables
// The recorder forms are the same with Recorder in place of Camera.
#define QELCSCONFDATA_TABLE_DECLARE(Kind)                                                          \
    QelCsConfData##Kind##Table* QelCsConfData##Kind##TableConstruct(                               \
        QelCsConfData##Kind##Table* table, QelAllocator* allocator);                               \
    void QelCsConfData##Kind##TableDestruct(QelCsConfData##Kind##Table* table);                    \
    void QelCsConfData##Kind##TableClear(QelCsConfData##Kind##Table* table);                       \
    QelSizeT QelCsConfData##Kind##TableSize(const QelCsConfData##Kind##Table* table);              \
    bool QelCsConfData##Kind##TableAdd(QelCsConfData##Kind##Table* table,                          \
                                       QelCsConfData##Kind* record,                                \
                                       QelCsConfData##Kind** existing);                            \
    bool QelCsConfData##Kind##TableRemove(QelCsConfData##Kind##Table* table,                       \
                                          QelCsConfData##Kind* record);                            \
    QelCsConfData##Kind* QelCsConfData##Kind##TableRemoveById(                                     \
        QelCsConfData##Kind##Table* table, const QelString* altId, const QelString* id);           \
    QelSizeT QelCsConfData##Kind##TableRemoveByParticipantUri(QelCsConfData##Kind##Table* table,   \
                                                              const QelString* participantUri,     \
                                                              QelList_QelVoidPtr* removed);        \
    QelSizeT QelCsConfData##Kind##TableRemoveByFocusId(                                            \
        QelCsConfData##Kind##Table* table, const QelString* focusId, QelList_QelVoidPtr* removed); \
    QelCsConfData##Kind* QelCsConfData##Kind##TableFind(                                           \
        QelCsConfData##Kind##Table* table, const QelString* altId, const QelString* id);           \
    QelCsConfData##Kind* QelCsConfData##Kind##TableGetFirst(QelCsConfData##Kind##Table* table);    \
    QelSizeT QelCsConfData##Kind##TableGetAll(QelCsConfData##Kind##Table* table,                   \
                                              QelList_QelVoidPtr* records);                        \
    QelSizeT QelCsConfData##Kind##TableGetListAll(                                                 \
        QelCsConfData##Kind##Table* table, QelVector_QelCsConfDataParser##Kind##Type* list);       \
    QelSizeT QelCsConfData##Kind##TableGetListDirect(                                              \
        QelCsConfData##Kind##Table* table, QelVector_QelCsConfDataParser##Kind##Type* list);       \
    QelSizeT QelCsConfData##Kind##TableGetListIndirect(                                            \
        QelCsConfData##Kind##Table* table, const QelString* excludedFocusId,                       \
        QelVector_QelCsConfDataParser##Kind##Type* list);

QELCSCONFDATA_TABLE_DECLARE(Camera)
QELCSCONFDATA_TABLE_DECLARE(Recorder)

// ---------------------------------------------------------------- data objects
// The entry operations return false without effect for a NULL data object,
// message or result message. The changed flag is set (never cleared) when a
// section was added to the result message.
#define QELCSCONFDATA_DATA_DECLARE(Kind)                                                           \
    QelCsConfData##Kind##Data* QelCsConfData##Kind##DataConstruct(QelCsConfData##Kind##Data* data, \
                                                                  QelAllocator* allocator);        \
    void QelCsConfData##Kind##DataDestruct(QelCsConfData##Kind##Data* data);                       \
    void QelCsConfData##Kind##DataClear(QelCsConfData##Kind##Data* data);                          \
    bool QelCsConfData##Kind##DataEndpointAdded(QelCsConfData##Kind##Data* data,                   \
                                                QelCsConfDataParserMessage* resultMessage);        \
    bool QelCsConfData##Kind##DataEndpointLeft(                                                    \
        QelCsConfData##Kind##Data* data, const QelString* participantUri,                          \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed);                              \
    bool QelCsConfData##Kind##DataCascadeAdded(QelCsConfData##Kind##Data* data,                    \
                                               const QelString* focusId,                           \
                                               QelCsConfDataParserMessage* resultMessage);         \
    bool QelCsConfData##Kind##DataCascadeLeft(                                                     \
        QelCsConfData##Kind##Data* data, const QelString* focusId,                                 \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed);                              \
    bool QelCsConfData##Kind##DataClearWithResultList(                                             \
        QelCsConfData##Kind##Data* data, const QelString* participantUri,                          \
        const QelString* focusId, QelVector_QelCsConfDataParser##Kind##Type* list);                \
    bool QelCsConfData##Kind##DataAddWithResultList(                                               \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* participantUri,  \
        const QelString* focusId, const QelString* sourceFocusId, const QelString* id,             \
        const QelString* name, const QelString* type, const QelString* control,                    \
        const QelString* source, const QelString* status,                                          \
        QelVector_QelCsConfDataParser##Kind##Type* list);                                          \
    bool QelCsConfData##Kind##DataRemoveWithResultList(                                            \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* id,              \
        const QelString* participantUri, const QelString* focusId,                                 \
        QelVector_QelCsConfDataParser##Kind##Type* list);                                          \
    bool QelCsConfData##Kind##DataChangeWithResultList(                                            \
        QelCsConfData##Kind##Data* data, const QelString* altId, const QelString* id,              \
        const QelString* name, const QelString* type, const QelString* control,                    \
        const QelString* source, const QelString* status, const QelString* participantUri,         \
        const QelString* focusId, QelVector_QelCsConfDataParser##Kind##Type* list);                \
    bool QelCsConfData##Kind##DataRecvdNotify(                                                     \
        QelCsConfData##Kind##Data* data, QelCsConfDataParserMessage* message,                      \
        const QelString* focusId, const QelString* sourceFocusId,                                  \
        QelCsConfDataParserMessage* resultMessage, QelBool* changed);                              \
    bool QelCsConfData##Kind##DataRecvdPublish(                                                    \
        QelCsConfData##Kind##Data* data, QelCsConfDataParserMessage* message,                      \
        const QelString* publisherUri, QelCsConfDataParserMessage* resultMessage,                  \
        QelBool* changed);

QELCSCONFDATA_DATA_DECLARE(Camera)
QELCSCONFDATA_DATA_DECLARE(Recorder)

// ---------------------------------------------------------------- participants
// userId, focusId and sourceFocusId may be NULL (empty).
QelCsConfDataParticipant* QelCsConfDataParticipantCreate(
    const QelString* altId, const QelString* endpointId, const QelString* participantUri,
    const QelString* userId, QelInt clientType, const QelString* focusId,
    const QelString* sourceFocusId, QelInt clearance, QelInt job, QelBool videoBlocked,
    QelBool audioBlocked, QelBool shareBlocked, QelAllocator* allocator);
void QelCsConfDataParticipantDestroy(QelCsConfDataParticipant* participant);

QelCsConfDataParticipantTable*
QelCsConfDataParticipantTableConstruct(QelCsConfDataParticipantTable* table,
                                       QelAllocator* allocator);
void QelCsConfDataParticipantTableDestruct(QelCsConfDataParticipantTable* table);
void QelCsConfDataParticipantTableClear(QelCsConfDataParticipantTable* table);
QelSizeT QelCsConfDataParticipantTableSize(const QelCsConfDataParticipantTable* table);
// False on any key conflict; *existing is set only for a known altId.
bool QelCsConfDataParticipantTableAdd(QelCsConfDataParticipantTable* table,
                                      QelCsConfDataParticipant* record,
                                      QelCsConfDataParticipant** existing);
bool QelCsConfDataParticipantTableRemove(QelCsConfDataParticipantTable* table,
                                         QelCsConfDataParticipant* record);
QelCsConfDataParticipant*
QelCsConfDataParticipantTableRemoveById(QelCsConfDataParticipantTable* table,
                                        const QelString* altId);
QelSizeT QelCsConfDataParticipantTableRemoveByParticipantUri(QelCsConfDataParticipantTable* table,
                                                             const QelString* participantUri,
                                                             QelList_QelVoidPtr* removed);
QelSizeT QelCsConfDataParticipantTableRemoveByFocusId(QelCsConfDataParticipantTable* table,
                                                      const QelString* focusId,
                                                      QelList_QelVoidPtr* removed);
QelCsConfDataParticipant* QelCsConfDataParticipantTableFind(QelCsConfDataParticipantTable* table,
                                                            const QelString* altId);
QelCsConfDataParticipant*
QelCsConfDataParticipantTableFindByEndpointId(QelCsConfDataParticipantTable* table,
                                              const QelString* endpointId);
QelCsConfDataParticipant*
QelCsConfDataParticipantTableGetFirst(QelCsConfDataParticipantTable* table);
QelSizeT QelCsConfDataParticipantTableGetAll(QelCsConfDataParticipantTable* table,
                                             QelList_QelVoidPtr* records);
QelSizeT QelCsConfDataParticipantTableGetDirect(QelCsConfDataParticipantTable* table,
                                                QelList_QelVoidPtr* records);
QelSizeT
QelCsConfDataParticipantTableGetListAll(QelCsConfDataParticipantTable* table,
                                        QelVector_QelCsConfDataParserParticipantType* list);
QelSizeT
QelCsConfDataParticipantTableGetListDirect(QelCsConfDataParticipantTable* table,
                                           QelVector_QelCsConfDataParserParticipantType* list);
QelSizeT
QelCsConfDataParticipantTableGetListIndirect(QelCsConfDataParticipantTable* table,
                                             const QelString* excludedFocusId,
                                             QelVector_QelCsConfDataParserParticipantType* list);

QelCsConfDataParticipantData*
QelCsConfDataParticipantDataConstruct(QelCsConfDataParticipantData* data, QelAllocator* allocator);
void QelCsConfDataParticipantDataDestruct(QelCsConfDataParticipantData* data);
void QelCsConfDataParticipantDataClear(QelCsConfDataParticipantData* data);
bool QelCsConfDataParticipantDataEndpointAdded(QelCsConfDataParticipantData* data,
                                               QelCsConfDataParserMessage* resultMessage);
bool QelCsConfDataParticipantDataEndpointLeft(QelCsConfDataParticipantData* data,
                                              const QelString* participantUri,
                                              QelCsConfDataParserMessage* resultMessage,
                                              QelBool* changed);
bool QelCsConfDataParticipantDataCascadeAdded(QelCsConfDataParticipantData* data,
                                              const QelString* focusId,
                                              QelCsConfDataParserMessage* resultMessage);
bool QelCsConfDataParticipantDataCascadeLeft(QelCsConfDataParticipantData* data,
                                             const QelString* focusId,
                                             QelCsConfDataParserMessage* resultMessage,
                                             QelBool* changed);
bool QelCsConfDataParticipantDataClearWithResultList(
    QelCsConfDataParticipantData* data, const QelString* participantUri, const QelString* focusId,
    QelVector_QelCsConfDataParserParticipantType* list);
bool QelCsConfDataParticipantDataAddWithResultList(
    QelCsConfDataParticipantData* data, const QelString* altId, const QelString* participantUri,
    const QelString* focusId, const QelString* sourceFocusId, const QelString* endpointId,
    const QelString* userId, const QelInt* clientType, const QelInt* clearance, const QelInt* job,
    const QelBool* videoBlocked, const QelBool* audioBlocked, const QelBool* shareBlocked,
    QelVector_QelCsConfDataParserParticipantType* list);
// directOnly refuses an indirect participant when no focusId is given.
bool QelCsConfDataParticipantDataRemoveWithResultList(
    QelCsConfDataParticipantData* data, const QelString* altId, const QelString* focusId,
    bool directOnly, QelVector_QelCsConfDataParserParticipantType* list);
bool QelCsConfDataParticipantDataChangeWithResultList(
    QelCsConfDataParticipantData* data, const QelString* altId, const QelInt* clearance,
    const QelInt* job, const QelBool* videoBlocked, const QelBool* audioBlocked,
    const QelBool* shareBlocked, const QelString* focusId, bool directOnly,
    QelVector_QelCsConfDataParserParticipantType* list);
bool QelCsConfDataParticipantDataRecvdNotify(QelCsConfDataParticipantData* data,
                                             QelCsConfDataParserMessage* message,
                                             const QelString* focusId,
                                             const QelString* sourceFocusId,
                                             QelCsConfDataParserMessage* resultMessage,
                                             QelBool* changed);
// Participants are never published: nothing changes.
bool QelCsConfDataParticipantDataRecvdPublish(QelCsConfDataParticipantData* data,
                                              QelCsConfDataParserMessage* message,
                                              const QelString* publisherUri,
                                              QelCsConfDataParserMessage* resultMessage,
                                              QelBool* changed);
// One local change by a focus to a participant it serves directly.
bool QelCsConfDataParticipantDataUpdate(
    QelCsConfDataParticipantData* data, QelCsConfDataParserItemType infoType,
    const QelString* altId, const QelString* endpointId, const QelString* participantUri,
    const QelString* userId, const QelInt* clientType, const QelInt* clearance, const QelInt* job,
    const QelBool* videoBlocked, const QelBool* audioBlocked, const QelBool* shareBlocked,
    QelCsConfDataParserMessage* resultMessage, QelBool* changed);
// Sets the given blocks on every direct participant; each one that changed
// gives a Change item with only its changed flags.
bool QelCsConfDataParticipantDataChangeAllDirect(
    QelCsConfDataParticipantData* data, const QelBool* videoBlocked, const QelBool* audioBlocked,
    const QelBool* shareBlocked, QelCsConfDataParserMessage* resultMessage, QelBool* changed);

// ---------------------------------------------------------------- routers
// A router carries five on-join requests, each an indication (the parser's
// DC, Active, Cleared) with the age the message gave it. Its table keeps,
// per request kind, a heap of the routers whose indication is not DC,
// ordered by when the indication was set (reception time minus age), so
// that the most recent one is found at once.
enum
{
    QELCSCONFDATA_ONJOIN_VIDEO_BLOCK = 0,
    QELCSCONFDATA_ONJOIN_AUDIO_BLOCK = 1,
    QELCSCONFDATA_ONJOIN_SHARE_BLOCK = 2,
    QELCSCONFDATA_ONJOIN_VIDEO_OFF = 3,
    QELCSCONFDATA_ONJOIN_AUDIO_OFF = 4,
    QELCSCONFDATA_ONJOIN_KINDS = 5,
};

struct QelCsConfDataRouterOnJoinState
{
    QelCsConfDataParserOnJoinType indication;
    QelTime age;          // >= 0
    QelTime receivedTime; // monotonic, >= 0
    QelTime setTime;      // receivedTime - age
};

struct QelCsConfDataRouter;
struct QelCsConfDataRouterTable;

// A router's place in one kind's heap; index is its position, kept current
// by the heap's swaps.
struct QelCsConfDataRouterTableTimeHeapBlock
{
    QelUint64 index;
    QelTime time;
    QelCsConfDataRouter* router;
    QelAllocator* allocator;
};
typedef QelCsConfDataRouterTableTimeHeapBlock* QelCsConfDataRouterTableTimeHeapBlockPtr;
QelCsConfDataRouterTableTimeHeapBlockPtr* QelCsConfDataRouterTableTimeHeapBlockPtrConstructCopy(
    QelCsConfDataRouterTableTimeHeapBlockPtr* p,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* other);
QelCsConfDataRouterTableTimeHeapBlockPtr* QelCsConfDataRouterTableTimeHeapBlockPtrAssign(
    QelCsConfDataRouterTableTimeHeapBlockPtr* p,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* other);
void QelCsConfDataRouterTableTimeHeapBlockPtrDestruct(QelCsConfDataRouterTableTimeHeapBlockPtr* p);
bool QelCsConfDataRouterTableTimeHeapBlockPtrEqual(
    const QelCsConfDataRouterTableTimeHeapBlockPtr* a,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* b);
// a before b when a's time is later: the top is the most recent.
bool QelCsConfDataRouterTableTimeHeapBlockPtrLess(
    const QelCsConfDataRouterTableTimeHeapBlockPtr* a,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* b);
bool QelCsConfDataRouterTableTimeHeapBlockPtrSwap(QelCsConfDataRouterTableTimeHeapBlockPtr* a,
                                                  QelCsConfDataRouterTableTimeHeapBlockPtr* b);
void QelCsConfDataRouterTableTimeHeapBlockPtrDump(
    const QelCsConfDataRouterTableTimeHeapBlockPtr* p);
QEL_HEAP_DECLARE(QelCsConfDataRouterTableTimeHeapBlockPtr)
typedef QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtr QelCsConfDataRouterTableTimeHeap;

// The on-join states and heap blocks are indexed by QELCSCONFDATA_ONJOIN_*.
struct QelCsConfDataRouter
{
    QelString routerId;
    QelString focusId; // empty for a local router
    QelString sourceFocusId;
    QelAllocator* allocator;
    QelCsConfDataRouterOnJoinState onJoin[QELCSCONFDATA_ONJOIN_KINDS];
    QelCsConfDataRouterTable* table;
    QelCsConfDataMapEntry primaryEntry;
    QelCsConfDataMapEntry focusEntry;
    QelCsConfDataRouterTableTimeHeapBlock* blocks[QELCSCONFDATA_ONJOIN_KINDS];
};

struct QelCsConfDataRouterTable
{
    QelUnordered_QelString__QelVoidPtr primary; // routerId -> router
    QelUnordered_QelString__QelVoidPtr focus;   // focusId -> non-local routers
    QelCsConfDataRouterTableTimeHeap heaps[QELCSCONFDATA_ONJOIN_KINDS];
    QelAllocator* allocator;
};

struct QelCsConfDataRouterData
{
    QelCsConfDataRouterTable table;
};

// The names of the kinds ("VideoBlockOnJoin", ...).
const char* QelCsConfDataRouterOnJoinKindStr(int kind);
const char* QelCsConfDataRouterOnJoinStr(QelInt indication);
QelString* QelCsConfDataRouterOnJoinConstructString(QelString* out, QelInt indication,
                                                    QelAllocator* allocator);
// "Active" 1, "Cleared" 2, anything else (NULL included) 0.
QelCsConfDataParserOnJoinType QelCsConfDataRouterOnJoinGetFromString(const QelString* text);

// indications, ages and receivedTimes hold one value per kind.
QelCsConfDataRouter* QelCsConfDataRouterCreate(
    const QelString* routerId, const QelString* focusId, const QelString* sourceFocusId,
    const QelCsConfDataParserOnJoinType (&indications)[QELCSCONFDATA_ONJOIN_KINDS],
    const QelTime (&ages)[QELCSCONFDATA_ONJOIN_KINDS],
    const QelTime (&receivedTimes)[QELCSCONFDATA_ONJOIN_KINDS], QelAllocator* allocator);
void QelCsConfDataRouterDestroy(QelCsConfDataRouter* router);
// Stores one kind's state (negative times as 0); the heaps are not touched.
bool QelCsConfDataRouterSetOnJoin(QelCsConfDataRouter* router, int kind,
                                  QelCsConfDataParserOnJoinType indication, QelTime age,
                                  QelTime receivedTime);
bool QelCsConfDataRouterIsLocal(const QelCsConfDataRouter* router);

QelCsConfDataRouterTable* QelCsConfDataRouterTableConstruct(QelCsConfDataRouterTable* table,
                                                            QelAllocator* allocator);
void QelCsConfDataRouterTableDestruct(QelCsConfDataRouterTable* table);
void QelCsConfDataRouterTableClear(QelCsConfDataRouterTable* table);
QelSizeT QelCsConfDataRouterTableSize(const QelCsConfDataRouterTable* table);
void QelCsConfDataRouterTableTimeHeapClear(QelCsConfDataRouterTableTimeHeap* heap);
QelCsConfDataRouterTableTimeHeapBlock*
QelCsConfDataRouterTableTimeHeapAdd(QelCsConfDataRouterTableTimeHeap* heap,
                                    QelCsConfDataRouter* router, QelTime time,
                                    QelAllocator* allocator);
bool QelCsConfDataRouterTableAdd(QelCsConfDataRouterTable* table, QelCsConfDataRouter* router,
                                 QelCsConfDataRouter** existing);
bool QelCsConfDataRouterTableRemove(QelCsConfDataRouterTable* table, QelCsConfDataRouter* router);
QelCsConfDataRouter* QelCsConfDataRouterTableRemoveById(QelCsConfDataRouterTable* table,
                                                        const QelString* routerId);
QelSizeT QelCsConfDataRouterTableRemoveByFocusId(QelCsConfDataRouterTable* table,
                                                 const QelString* focusId,
                                                 QelList_QelVoidPtr* removed);
// Puts the router's block for the kind in step with its state; false when a
// needed block cannot be made (the router is then in no heap of the kind).
bool QelCsConfDataRouterTableUpdateOnJoin(QelCsConfDataRouterTable* table,
                                          QelCsConfDataRouter* router, int kind);
QelCsConfDataRouter* QelCsConfDataRouterTableFind(QelCsConfDataRouterTable* table,
                                                  const QelString* routerId);
QelCsConfDataRouter* QelCsConfDataRouterTableGetFirst(QelCsConfDataRouterTable* table);
QelSizeT QelCsConfDataRouterTableGetAll(QelCsConfDataRouterTable* table,
                                        QelList_QelVoidPtr* records);
// Add items of every router but the non-local ones whose sourceFocusId is
// the excluded focus id (optional).
QelSizeT QelCsConfDataRouterTableGetListAll(QelCsConfDataRouterTable* table,
                                            const QelString* excludedFocusId,
                                            QelVector_QelCsConfDataParserRouterType* list);
// The router whose indication of the kind was set most recently among those
// not DC; NULL when there is none.
QelCsConfDataRouter* QelCsConfDataRouterTableGetRecentOnJoin(QelCsConfDataRouterTable* table,
                                                             int kind);
#define QELCSCONFDATA_ROUTER_KIND_DECLARE(Name)                                                    \
    bool QelCsConfDataRouterTableUpdate##Name(QelCsConfDataRouterTable* table,                     \
                                              QelCsConfDataRouter* router);                        \
    QelCsConfDataRouter* QelCsConfDataRouterTableGetRecent##Name(QelCsConfDataRouterTable* table);
QELCSCONFDATA_ROUTER_KIND_DECLARE(VideoBlockOnJoin)
QELCSCONFDATA_ROUTER_KIND_DECLARE(AudioBlockOnJoin)
QELCSCONFDATA_ROUTER_KIND_DECLARE(ShareBlockOnJoin)
QELCSCONFDATA_ROUTER_KIND_DECLARE(VideoOffOnJoin)
QELCSCONFDATA_ROUTER_KIND_DECLARE(AudioOffOnJoin)

QelCsConfDataRouterData* QelCsConfDataRouterDataConstruct(QelCsConfDataRouterData* data,
                                                          QelAllocator* allocator);
void QelCsConfDataRouterDataDestruct(QelCsConfDataRouterData* data);
void QelCsConfDataRouterDataClear(QelCsConfDataRouterData* data);
bool QelCsConfDataRouterDataEndpointAdded(QelCsConfDataRouterData* data,
                                          QelCsConfDataParserMessage* resultMessage);
// Routers do not belong to endpoints: nothing changes.
bool QelCsConfDataRouterDataEndpointLeft(QelCsConfDataRouterData* data,
                                         const QelString* participantUri,
                                         QelCsConfDataParserMessage* resultMessage,
                                         QelBool* changed);
bool QelCsConfDataRouterDataCascadeAdded(QelCsConfDataRouterData* data, const QelString* focusId,
                                         QelCsConfDataParserMessage* resultMessage);
bool QelCsConfDataRouterDataCascadeLeft(QelCsConfDataRouterData* data, const QelString* focusId,
                                        QelCsConfDataParserMessage* resultMessage,
                                        QelBool* changed);
bool QelCsConfDataRouterDataClearWithResultList(QelCsConfDataRouterData* data,
                                                const QelString* focusId,
                                                QelVector_QelCsConfDataParserRouterType* list);
// Every indication and age is required; each kind is stamped as received now.
bool QelCsConfDataRouterDataAddWithResultList(
    QelCsConfDataRouterData* data, const QelString* routerId, const QelString* focusId,
    const QelString* sourceFocusId, const QelCsConfDataParserOnJoinType* videoBlockIndication,
    const QelInt64* videoBlockAge, const QelCsConfDataParserOnJoinType* audioBlockIndication,
    const QelInt64* audioBlockAge, const QelCsConfDataParserOnJoinType* shareBlockIndication,
    const QelInt64* shareBlockAge, const QelCsConfDataParserOnJoinType* videoOffIndication,
    const QelInt64* videoOffAge, const QelCsConfDataParserOnJoinType* audioOffIndication,
    const QelInt64* audioOffAge, QelVector_QelCsConfDataParserRouterType* list);
bool QelCsConfDataRouterDataRemoveWithResultList(QelCsConfDataRouterData* data,
                                                 const QelString* routerId,
                                                 const QelString* focusId,
                                                 QelVector_QelCsConfDataParserRouterType* list);
// Only the kinds whose indication is given change (a missing age is 0).
bool QelCsConfDataRouterDataChangeWithResultList(
    QelCsConfDataRouterData* data, const QelString* routerId,
    const QelCsConfDataParserOnJoinType* videoBlockIndication, const QelInt64* videoBlockAge,
    const QelCsConfDataParserOnJoinType* audioBlockIndication, const QelInt64* audioBlockAge,
    const QelCsConfDataParserOnJoinType* shareBlockIndication, const QelInt64* shareBlockAge,
    const QelCsConfDataParserOnJoinType* videoOffIndication, const QelInt64* videoOffAge,
    const QelCsConfDataParserOnJoinType* audioOffIndication, const QelInt64* audioOffAge,
    const QelString* focusId, QelVector_QelCsConfDataParserRouterType* list);
bool QelCsConfDataRouterDataRecvdNotify(QelCsConfDataRouterData* data,
                                        QelCsConfDataParserMessage* message,
                                        const QelString* focusId, const QelString* sourceFocusId,
                                        QelCsConfDataParserMessage* resultMessage,
                                        QelBool* changed);
// Routers are never published: nothing changes.
bool QelCsConfDataRouterDataRecvdPublish(QelCsConfDataRouterData* data,
                                         QelCsConfDataParserMessage* message,
                                         const QelString* publisherUri,
                                         QelCsConfDataParserMessage* resultMessage,
                                         QelBool* changed);
// One local change: Remove, Change (the given indications, set now) or Add
// (all five indications, set now).
bool QelCsConfDataRouterDataUpdate(QelCsConfDataRouterData* data,
                                   QelCsConfDataParserItemType infoType, const QelString* routerId,
                                   const QelCsConfDataParserOnJoinType* videoBlockIndication,
                                   const QelCsConfDataParserOnJoinType* audioBlockIndication,
                                   const QelCsConfDataParserOnJoinType* shareBlockIndication,
                                   const QelCsConfDataParserOnJoinType* videoOffIndication,
                                   const QelCsConfDataParserOnJoinType* audioOffIndication,
                                   QelCsConfDataParserMessage* resultMessage, QelBool* changed);

// ---------------------------------------------------------------- the table set
// The four tables a conference client owns. Every operation visits them in
// the order camera, recorder, router, participant; one that fails is logged
// and the others still run. The changed flag is cleared first and set by a
// table that added a section to the result message.
struct QelCsConfData
{
    QelCsConfDataCameraData cameraData;
    QelCsConfDataRecorderData recorderData;
    QelCsConfDataRouterData routerData;
    QelCsConfDataParticipantData participantData;
};

QelCsConfData* QelCsConfDataConstruct(QelCsConfData* set);
void QelCsConfDataDestruct(QelCsConfData* set);
void QelCsConfDataClear(QelCsConfData* set);
bool QelCsConfDataEndpointAdded(QelCsConfData* set, QelCsConfDataParserMessage* resultMessage);
bool QelCsConfDataEndpointLeft(QelCsConfData* set, const QelString* participantUri,
                               QelCsConfDataParserMessage* resultMessage, QelBool* changed);
bool QelCsConfDataCascadeAdded(QelCsConfData* set, const QelString* focusId,
                               QelCsConfDataParserMessage* resultMessage);
bool QelCsConfDataCascadeLeft(QelCsConfData* set, const QelString* focusId,
                              QelCsConfDataParserMessage* resultMessage, QelBool* changed);
bool QelCsConfDataRecvdNotify(QelCsConfData* set, QelCsConfDataParserMessage* message,
                              const QelString* focusId, const QelString* sourceFocusId,
                              QelCsConfDataParserMessage* resultMessage, QelBool* changed);
bool QelCsConfDataRecvdPublish(QelCsConfData* set, QelCsConfDataParserMessage* message,
                               const QelString* participantUri,
                               QelCsConfDataParserMessage* resultMessage, QelBool* changed);
