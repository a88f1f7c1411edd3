#pragma once
// Small records the application renderer exchanges with the application:
// its 2-D layout options, handles to remote participants and sources with
// lists of them, the parameters of a renderer event and of a participant
// limit, and the orderings of remote-source vectors the renderer uses.
#include <cstdint>

#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Utils/QelAlgorithm.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelAppRenderer2dLayoutOptions
{
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    uint32_t maxHorizontalCropPct; // of a picture's width that may be cropped to fill a tile
    uint32_t maxVerticalCropPct;
    uint8_t equalSizeMode;    // all tiles the same size
    uint8_t strictMode;       // the aspect ratio is kept strictly
    uint8_t sizeSnappingMode; // the window snaps to the tile grid
};

QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsConstruct(QelAppRenderer2dLayoutOptions* options, uint32_t aspectWidth,
                                       uint32_t aspectHeight, uint32_t maxHorizontalCropPct,
                                       uint32_t maxVerticalCropPct, bool equalSizeMode,
                                       bool strictMode, bool sizeSnappingMode);
QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsConstructCopy(QelAppRenderer2dLayoutOptions* options,
                                           const QelAppRenderer2dLayoutOptions* other);
QelAppRenderer2dLayoutOptions*
QelAppRenderer2dLayoutOptionsAssign(QelAppRenderer2dLayoutOptions* options,
                                    const QelAppRenderer2dLayoutOptions* other);
void QelAppRenderer2dLayoutOptionsDestruct(QelAppRenderer2dLayoutOptions* options);
void QelAppRenderer2dLayoutOptionsSetAspectRatio(QelAppRenderer2dLayoutOptions* options,
                                                 uint32_t width, uint32_t height);
void QelAppRenderer2dLayoutOptionsSetMaxHorizontalCropPct(QelAppRenderer2dLayoutOptions* options,
                                                          uint32_t percent);
void QelAppRenderer2dLayoutOptionsSetMaxVerticalCropPct(QelAppRenderer2dLayoutOptions* options,
                                                        uint32_t percent);
void QelAppRenderer2dLayoutOptionsSetEqualSizeMode(QelAppRenderer2dLayoutOptions* options, bool on);
void QelAppRenderer2dLayoutOptionsSetStrictMode(QelAppRenderer2dLayoutOptions* options, bool on);
void QelAppRenderer2dLayoutOptionsSetSizeSnappingMode(QelAppRenderer2dLayoutOptions* options,
                                                      bool on);
uint32_t QelAppRenderer2dLayoutOptionsGetAspectWidth(const QelAppRenderer2dLayoutOptions* options);
uint32_t QelAppRenderer2dLayoutOptionsGetAspectHeight(const QelAppRenderer2dLayoutOptions* options);
uint32_t
QelAppRenderer2dLayoutOptionsGetMaxHorizontalCropPct(const QelAppRenderer2dLayoutOptions* options);
uint32_t
QelAppRenderer2dLayoutOptionsGetMaxVerticalCropPct(const QelAppRenderer2dLayoutOptions* options);
bool QelAppRenderer2dLayoutOptionsGetEqualSizeMode(const QelAppRenderer2dLayoutOptions* options);
bool QelAppRenderer2dLayoutOptionsGetStrictMode(const QelAppRenderer2dLayoutOptions* options);
bool QelAppRenderer2dLayoutOptionsGetSizeSnappingMode(const QelAppRenderer2dLayoutOptions* options);

// ---------------------------------------------------------------- remote participants

// One reference to a remote participant, or none.
struct QelAppRemoteParticipant
{
    QelRemoteParticipantImpl* participant;
};

QelAppRemoteParticipant* QelAppRemoteParticipantConstructDefault(QelAppRemoteParticipant* handle);
// A new reference to the participant that remote holds (none for none).
QelAppRemoteParticipant* QelAppRemoteParticipantConstruct_(QelAppRemoteParticipant* handle,
                                                           const QelRemoteParticipant* remote);
QelAppRemoteParticipant* QelAppRemoteParticipantConstructCopy(QelAppRemoteParticipant* handle,
                                                              const QelAppRemoteParticipant* other);
void QelAppRemoteParticipantDestruct(QelAppRemoteParticipant* handle);
QelAppRemoteParticipant* QelAppRemoteParticipantAssign(QelAppRemoteParticipant* handle,
                                                       const QelAppRemoteParticipant* other);
bool QelAppRemoteParticipantSwap(QelAppRemoteParticipant* a, QelAppRemoteParticipant* b);
bool QelAppRemoteParticipantEqual(const QelAppRemoteParticipant* a,
                                  const QelAppRemoteParticipant* b);
bool QelAppRemoteParticipantLess(const QelAppRemoteParticipant* a,
                                 const QelAppRemoteParticipant* b);
inline void QelAppRemoteParticipantDump(const QelAppRemoteParticipant*) {}
// NULL for an empty handle.
const QelUri* QelAppRemoteParticipantGetUri(const QelAppRemoteParticipant* handle);
// "" when the participant has no name (or the handle none).
const char* QelAppRemoteParticipantGetName(const QelAppRemoteParticipant* handle);

QEL_VECTOR_DECLARE(QelAppRemoteParticipant)

struct QelAppRemoteParticipantList
{
    QelVector_QelAppRemoteParticipant* vector;
    QelAllocator* allocator;
};

// NULL when the vector cannot be allocated.
QelAppRemoteParticipantList* QelAppRemoteParticipantListConstruct(QelAppRemoteParticipantList* list,
                                                                  QelAllocator* allocator);
void QelAppRemoteParticipantListDestruct(QelAppRemoteParticipantList* list);
uint32_t QelAppRemoteParticipantListSize(const QelAppRemoteParticipantList* list);
// index below the size.
QelAppRemoteParticipant* QelAppRemoteParticipantListAt(QelAppRemoteParticipantList* list,
                                                       uint32_t index);

// ---------------------------------------------------------------- remote sources

// One reference to a remote source and one to its participant.
struct QelAppRemoteSource
{
    QelRemoteSourceImpl* source;
    QelAppRemoteParticipant participant;
};

QelAppRemoteSource* QelAppRemoteSourceConstruct_(QelAppRemoteSource* handle,
                                                 const QelRemoteSource* remote);
QelAppRemoteSource* QelAppRemoteSourceConstructCopy(QelAppRemoteSource* handle,
                                                    const QelAppRemoteSource* other);
void QelAppRemoteSourceDestruct(QelAppRemoteSource* handle);
QelAppRemoteSource* QelAppRemoteSourceAssign(QelAppRemoteSource* handle,
                                             const QelAppRemoteSource* other);
bool QelAppRemoteSourceSwap(QelAppRemoteSource* a, QelAppRemoteSource* b);
bool QelAppRemoteSourceEqual(const QelAppRemoteSource* a, const QelAppRemoteSource* b);
bool QelAppRemoteSourceLess(const QelAppRemoteSource* a, const QelAppRemoteSource* b);
inline void QelAppRemoteSourceDump(const QelAppRemoteSource*) {}
QelAppRemoteParticipant* QelAppRemoteSourceGetParticipant(QelAppRemoteSource* handle);
const char* QelAppRemoteSourceGetName(const QelAppRemoteSource* handle);
bool QelAppRemoteSourceIsWindowShare(const QelAppRemoteSource* handle);

QEL_VECTOR_DECLARE(QelAppRemoteSource)

struct QelAppRemoteSourceList
{
    QelVector_QelAppRemoteSource* vector;
    QelAllocator* allocator;
};

QelAppRemoteSourceList* QelAppRemoteSourceListConstruct(QelAppRemoteSourceList* list,
                                                        QelAllocator* allocator);
void QelAppRemoteSourceListDestruct(QelAppRemoteSourceList* list);
uint32_t QelAppRemoteSourceListSize(const QelAppRemoteSourceList* list);
QelAppRemoteSource* QelAppRemoteSourceListAt(QelAppRemoteSourceList* list, uint32_t index);

// ---------------------------------------------------------------- events and limits

// What an event refers to.
enum
{
    QEL_APP_RENDERER_ITEM_WINDOW = 0,
    QEL_APP_RENDERER_ITEM_SHARE = 2,
};

struct QelAppRendererEventParams
{
    uint8_t mainWindow;
    uint8_t fullScreen;
    int32_t monitor;
    int32_t item;
    QelAppRemoteSource* source; // with item 2
};

bool QelAppRendererEventParamsIsMainWindow(const QelAppRendererEventParams* params);
bool QelAppRendererEventParamsIsFullScreen(const QelAppRendererEventParams* params);
int32_t QelAppRendererEventParamsGetMonitor(const QelAppRendererEventParams* params);
int32_t QelAppRendererEventParamsGetItem(const QelAppRendererEventParams* params);
QelAppRemoteSource* QelAppRendererEventParamsGetSource(const QelAppRendererEventParams* params);

// Reasons of a participant limit.
enum
{
    QEL_APP_RENDERER_LIMIT_USER = 0,
    QEL_APP_RENDERER_LIMIT_CPU = 1,
    QEL_APP_RENDERER_LIMIT_BANDWIDTH = 2,
};

struct QelAppRendererParticipantLimitParams
{
    uint32_t limit; // viewable video streams
    uint32_t reason;
};

uint32_t
QelAppRendererParticipantLimitParamsGetLimit(const QelAppRendererParticipantLimitParams* params);
uint32_t
QelAppRendererParticipantLimitParamsGetReason(const QelAppRendererParticipantLimitParams* params);

// ---------------------------------------------------------------- orderings

// The renderer's record on a remote participant (its user data): the
// participant's loudest-speaker position, 0 for the loudest and
// QEL_REMOTE_PARTICIPANT_NOT_SELECTED when it is not selected.
struct QelConferenceSceneParticipant;
struct QelAppParticipantData
{
    int32_t position;
    int64_t selectedTime;        // monotonic time of its last selection change, 0 at first
    QelRemoteSource videoSource; // its first video source, valid with hasVideoSource
    uint8_t hasVideoSource;
    QelConferenceSceneParticipant* sceneParticipant;
    int64_t lastSyncTime; // last audio/video synchronisation
    int32_t refs;         // under the renderer's participantDataMutex
    QelAllocator* allocator;
};

// Window shares first; then the smaller position of the participant (a
// participant without a record counts as not selected).
bool QelRemoteSourceDisplayPositionLess(const QelRemoteSource* a, const QelRemoteSource* b);

QEL_ALGORITHM_FIND_DECLARE(QelVector, QelRemoteSource)
QEL_ALGORITHM_SORT_DECLARE(QelVector, QelRemoteSource, QelRemoteSourceDisplayPositionLess)
