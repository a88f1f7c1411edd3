/*
 * Keeps two hash tables keyed by data id: the local registrations, each an id with a callback and
 * its user data, and the set of ids the peer accepts. An insertion builds a temporary pair, hands
 * it to the table and destructs it again, while lookups and erasures use a borrowed key that
 * allocates nothing. A received message reaches its handler through the invoke function, which
 * finds the registration by id and calls it. Constructors and assignments report failure as null,
 * insertions as a FAILURE result.
 */
#include "QelGenericData.h"

#include <cstring>
#include <utility>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

QEL_UNORDERED_DEFINE(QelString, QelGenericData)

namespace
{

// A key that borrows the text, for lookups only: hashing and comparing read
// nothing but the bytes and the length, and the key is never destructed, so
// a lookup cannot fail for want of memory.
QelString BorrowedKey(const char* id)
{
    size_t length = strlen(id);
    // The length fills both of the last two fields, so "Camera" gives 6 twice, without the
    // terminating NUL. The key points at the caller's text and is good only while that text lives.
    return QelString{nullptr, const_cast<char*>(id), length, length};
}

} // namespace

QelGenericData* QelGenericDataConstruct(QelGenericData* data, const char* id,
                                        QelGenericDataCallback callback, void* userData,
                                        QelAllocator* allocator)
{
    // The string is the one step that can fail, so it comes first: a null return leaves nothing to
    // destruct.
    if (!QelStringConstructCStr(&data->id, id, allocator))
        return nullptr;
    data->userData = userData;
    data->callback = callback;
    data->allocator = allocator;
    return data;
}

QelGenericData* QelGenericDataConstructCopy(QelGenericData* to, const QelGenericData* from)
{
    QEL_ASSERT(to && from);
    if (!QelStringConstructCopy(&to->id, &from->id))
        return nullptr;
    // The user data pointer is copied as it is, so both registrations refer to the same object.
    to->userData = from->userData;
    to->callback = from->callback;
    to->allocator = from->allocator;
    return to;
}

QelGenericData* QelGenericDataAssign(QelGenericData* to, const QelGenericData* from)
{
    QEL_ASSERT(to && from);
    // Callback and user data change only once the id has been assigned, so on failure the old pair
    // stays together. The target keeps its own allocator.
    if (!QelStringAssign(&to->id, &from->id))
        return nullptr;
    to->userData = from->userData;
    to->callback = from->callback;
    return to;
}

void QelGenericDataDestruct(QelGenericData* data)
{
    // Only the id is released; the user data stays with whoever registered it.
    QelStringDestruct(&data->id);
}

bool QelGenericDataSwap(QelGenericData* a, QelGenericData* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelGenericDataEqual(const QelGenericData* first, const QelGenericData* second)
{
    QEL_ASSERT(first && second);
    // The allocator takes no part: registrations built from different allocators can be equal.
    return QelStringEqual(&first->id, &second->id) && first->callback == second->callback &&
           first->userData == second->userData;
}

bool QelGenericDataLess(const QelGenericData*, const QelGenericData*)
{
    return false;
}

// ---------------------------------------------------------------------------
// Local registrations

QelGenericDataMap* QelGenericDataMapConstruct(QelGenericDataMap* map, QelAllocator* allocator,
                                              QelAllocator* bucketAllocator)
{
    // The table takes the bucket allocator first, the reverse of this function's own parameter
    // order.
    return QelUnordered_QelString__QelGenericDataConstruct(map, QelStringKeyHash, 0,
                                                           bucketAllocator, allocator);
}

void QelGenericDataMapDestruct(QelGenericDataMap* map)
{
    QelUnordered_QelString__QelGenericDataDestruct(map);
}

int32_t QelGenericDataMapInsert(QelGenericDataMap* map, const char* id,
                                QelGenericDataCallback callback, void* userData)
{
    QEL_ASSERT(map && id);
    QelString key = BorrowedKey(id);
    // Looking first means a duplicate costs no allocation and leaves the registered callback in
    // place.
    if (QelUnordered_QelString__QelGenericDataFind(map, &key) !=
        QelUnordered_QelString__QelGenericDataEnd(map))
        return QEL_GENERIC_DATA_RESULT_ALREADY_PRESENT;

    QelAllocator* allocator = QelUnordered_QelString__QelGenericDataGetNodeAllocator(map);
    // The id is stored twice, as the table's key and inside the registration, and both come from
    // the table's node allocator.
    QelPair_QelString__QelGenericData pair;
    if (!QelStringConstructCStr(&pair.first, id, allocator))
        return QEL_GENERIC_DATA_RESULT_FAILURE;
    if (!QelGenericDataConstruct(&pair.second, id, callback, userData, allocator))
    {
        // Only the key exists at this point, as the failed construction left nothing behind, so
        // destructing the whole pair would be wrong here.
        QelStringDestruct(&pair.first);
        return QEL_GENERIC_DATA_RESULT_FAILURE;
    }
    QelUnordered_QelString__QelGenericDataInsertResult result =
        QelUnordered_QelString__QelGenericDataInsert(map, &pair);
    // The temporary pair is released whether or not the insertion worked; the result is examined
    // afterwards.
    QelPair_QelString__QelGenericDataDestruct(&pair);
    // A null node means the entry could not be stored. Duplicates were answered above, so
    // result.second is not needed.
    return result.first ? QEL_GENERIC_DATA_RESULT_SUCCESS : QEL_GENERIC_DATA_RESULT_FAILURE;
}

int32_t QelGenericDataMapReplace(QelGenericDataMap* map, const char* id,
                                 QelGenericDataCallback callback, void* userData)
{
    // Insert refuses an id that is present, so the old entry must go first. It stays gone if the
    // insertion then fails. The id must not point into the map's own storage, since it is read
    // again after the erasure.
    QelGenericDataMapErase(map, id);
    return QelGenericDataMapInsert(map, id, callback, userData) == QEL_GENERIC_DATA_RESULT_SUCCESS
               ? QEL_GENERIC_DATA_RESULT_SUCCESS
               : QEL_GENERIC_DATA_RESULT_FAILURE;
}

int32_t QelGenericDataMapErase(QelGenericDataMap* map, const char* id)
{
    QEL_ASSERT(map && id);
    QelString key = BorrowedKey(id);
    QelUnordered_QelString__QelGenericDataEraseKey(map, &key);
    return QEL_GENERIC_DATA_RESULT_SUCCESS;
}

bool QelGenericDataMapInvokeCallback(QelGenericDataMap* map, const char* id, const void* data,
                                     uint32_t size, void* context)
{
    QEL_ASSERT(map && id);
    QelString key = BorrowedKey(id);
    QelListNode_QelPair_QelString__QelGenericData* node =
        QelUnordered_QelString__QelGenericDataFind(map, &key);
    if (node == QelUnordered_QelString__QelGenericDataEnd(map))
        return false;
    const QelGenericData* registration = &node->value.second;
    // A registration without a callback counts as handled, unlike an unknown id.
    if (!registration->callback)
        return true;
    // The callback receives the caller's id text rather than the stored key, and the registration
    // is not read again once the call has begun.
    return registration->callback(id, data, size, registration->userData, context);
}

bool QelGenericDataMapGetRegisteredIds(const QelGenericDataMap* map,
                                       QelVector_QelString* genericDataIds)
{
    QEL_ASSERT(map && genericDataIds);
    bool complete = true;
    // The push stands to the left of the &&, so one failed push does not stop the remaining ids
    // from being tried; it only turns the final result to false.
    for (QelList_QelPair_QelString__QelGenericDataConstIterator it =
             QelUnordered_QelString__QelGenericDataBeginConst(map);
         it != QelUnordered_QelString__QelGenericDataEndConst(map);
         QelList_QelPair_QelString__QelGenericDataConstIteratorIncrement(&it))
        complete = QelVector_QelStringPushBack(genericDataIds, &it->value.first) && complete;
    return complete;
}

// ---------------------------------------------------------------------------
// Ids the peer accepts

QelRemoteGenericDataMap* QelRemoteGenericDataMapConstruct(QelRemoteGenericDataMap* map,
                                                          QelAllocator* allocator,
                                                          QelAllocator* bucketAllocator)
{
    return QelUnordered_QelString__QelVoidPtrConstruct(map, QelStringKeyHash, 0, bucketAllocator,
                                                       allocator);
}

void QelRemoteGenericDataMapDestruct(QelRemoteGenericDataMap* map)
{
    QelUnordered_QelString__QelVoidPtrDestruct(map);
}

bool QelRemoteGenericDataMapExists(const QelRemoteGenericDataMap* map, const char* id)
{
    QEL_ASSERT(map && id);
    QelString key = BorrowedKey(id);
    return QelUnordered_QelString__QelVoidPtrFindConst(map, &key) !=
           QelUnordered_QelString__QelVoidPtrEndConst(map);
}

int32_t QelRemoteGenericDataMapInsert(QelRemoteGenericDataMap* map, const char* id)
{
    QEL_ASSERT(map && id);
    QelPair_QelString__QelVoidPtr pair;
    if (!QelStringConstructCStr(&pair.first, id,
                                QelUnordered_QelString__QelVoidPtrGetNodeAllocator(map)))
        return QEL_GENERIC_DATA_RESULT_FAILURE;
    // Only the presence of the key carries meaning, so each entry gets the same null value.
    pair.second = nullptr;
    QelUnordered_QelString__QelVoidPtrInsertResult result =
        QelUnordered_QelString__QelVoidPtrInsert(map, &pair);
    QelPair_QelString__QelVoidPtrDestruct(&pair);
    // No lookup is made beforehand. The node is tested first, for failure; only then does
    // result.second tell a new id from one already there.
    if (!result.first)
        return QEL_GENERIC_DATA_RESULT_FAILURE;
    return result.second ? QEL_GENERIC_DATA_RESULT_SUCCESS
                         : QEL_GENERIC_DATA_RESULT_ALREADY_PRESENT;
}

int32_t QelRemoteGenericDataMapReplace(QelRemoteGenericDataMap* map, const char* id)
{
    QelRemoteGenericDataMapErase(map, id);
    // Both other results would become FAILURE, though after the erasure the id cannot be present
    // already.
    return QelRemoteGenericDataMapInsert(map, id) == QEL_GENERIC_DATA_RESULT_SUCCESS
               ? QEL_GENERIC_DATA_RESULT_SUCCESS
               : QEL_GENERIC_DATA_RESULT_FAILURE;
}

int32_t QelRemoteGenericDataMapErase(QelRemoteGenericDataMap* map, const char* id)
{
    QEL_ASSERT(map && id);
    QelString key = BorrowedKey(id);
    QelUnordered_QelString__QelVoidPtrEraseKey(map, &key);
    return QEL_GENERIC_DATA_RESULT_SUCCESS;
}
