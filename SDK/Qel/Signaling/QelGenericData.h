#pragma once
// The bookkeeping of the small application messages ("generic data") two
// endpoints exchange inside a session, each tagged with a data id such as
// "Camera": the receiver's registrations (QelGenericDataMap, one callback per
// id) and the ids the peer announced it accepts (QelRemoteGenericDataMap).
// Ids compare byte-exact.
//
// The map operations answer QEL_GENERIC_DATA_RESULT_*.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUnordered.h"

enum
{
    QEL_GENERIC_DATA_RESULT_SUCCESS = 0,
    QEL_GENERIC_DATA_RESULT_ALREADY_PRESENT = 1,
    QEL_GENERIC_DATA_RESULT_FAILURE = 2,
};

// Receives (data id, data, size, the registered user data, the context given
// to InvokeCallback).
typedef bool (*QelGenericDataCallback)(const char* id, const void* data, uint32_t size,
                                       void* userData, void* context);

struct QelGenericData
{
    QelString id;
    void* userData;
    QelGenericDataCallback callback;
    QelAllocator* allocator;
};

QelGenericData* QelGenericDataConstruct(QelGenericData* data, const char* id,
                                        QelGenericDataCallback callback, void* userData,
                                        QelAllocator* allocator);
QelGenericData* QelGenericDataConstructCopy(QelGenericData* to, const QelGenericData* from);
QelGenericData* QelGenericDataAssign(QelGenericData* to, const QelGenericData* from);
void QelGenericDataDestruct(QelGenericData* data);
bool QelGenericDataSwap(QelGenericData* a, QelGenericData* b);
// Ids, callbacks and user data equal.
bool QelGenericDataEqual(const QelGenericData* first, const QelGenericData* second);
// Registrations have no order: always false.
bool QelGenericDataLess(const QelGenericData* first, const QelGenericData* second);
inline void QelGenericDataDump(const QelGenericData*) {}

QEL_UNORDERED_DECLARE(QelString, QelGenericData)

// ---------------------------------------------------------------------------
// Local registrations: at most one per id

typedef QelUnordered_QelString__QelGenericData QelGenericDataMap;

QelGenericDataMap* QelGenericDataMapConstruct(QelGenericDataMap* map, QelAllocator* allocator,
                                              QelAllocator* bucketAllocator);
void QelGenericDataMapDestruct(QelGenericDataMap* map);
// SUCCESS when added, ALREADY_PRESENT when the id is registered (nothing
// changes), FAILURE when it cannot be stored.
int32_t QelGenericDataMapInsert(QelGenericDataMap* map, const char* id,
                                QelGenericDataCallback callback, void* userData);
// Drops the registration of the id, if any, and registers the new one.
int32_t QelGenericDataMapReplace(QelGenericDataMap* map, const char* id,
                                 QelGenericDataCallback callback, void* userData);
// SUCCESS also when the id was not registered (it is not afterwards).
int32_t QelGenericDataMapErase(QelGenericDataMap* map, const char* id);
// False when the id is not registered, true when it is registered without a
// callback; otherwise the callback's answer.
bool QelGenericDataMapInvokeCallback(QelGenericDataMap* map, const char* id, const void* data,
                                     uint32_t size, void* context);
// Appends a copy of every registered id, in the map's order; true.
bool QelGenericDataMapGetRegisteredIds(const QelGenericDataMap* map,
                                       QelVector_QelString* genericDataIds);

// ---------------------------------------------------------------------------
// Ids the peer accepts: a set (every value is NULL)

typedef QelUnordered_QelString__QelVoidPtr QelRemoteGenericDataMap;

QelRemoteGenericDataMap* QelRemoteGenericDataMapConstruct(QelRemoteGenericDataMap* map,
                                                          QelAllocator* allocator,
                                                          QelAllocator* bucketAllocator);
void QelRemoteGenericDataMapDestruct(QelRemoteGenericDataMap* map);
bool QelRemoteGenericDataMapExists(const QelRemoteGenericDataMap* map, const char* id);
int32_t QelRemoteGenericDataMapInsert(QelRemoteGenericDataMap* map, const char* id);
int32_t QelRemoteGenericDataMapReplace(QelRemoteGenericDataMap* map, const char* id);
// SUCCESS also when the id was not present.
int32_t QelRemoteGenericDataMapErase(QelRemoteGenericDataMap* map, const char* id);
