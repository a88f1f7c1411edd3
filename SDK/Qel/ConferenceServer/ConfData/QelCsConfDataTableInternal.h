#pragma once
// The discipline every conference table shares, written once over the kind:
// the maps and their record positions (QelCsConfDataTableT; a kind may add
// keys of its own through its traits, as participants do), and the
// result-list operations with their undo, snapshots, departures and the
// received Notify and Publish (QelCsConfDataDeviceDataT, for the kinds keyed
// by an owner's alternate id and an id of their own, with five value
// strings). A kind binds them with a traits record; the C functions of the
// kind forward to them.
//
// Undo rule: an operation that fails after it changed the table or the
// result list puts both back as they were. Only putting back can fail in
// turn, and each such case is logged by name: a replaced record that cannot
// return is lost, a new record that cannot be taken out again stays.
#include <iterator>
#include <utility>

#include "QelCsConfDataTables.h"

namespace qelcsconfdata
{

typedef QelUnordered_QelString__QelVoidPtr Map;
typedef QelPair_QelString__QelVoidPtr Pair;

// The C text of an id for a log line: the empty text for a NULL one.
inline const char* Text(const QelString* s)
{
    return s ? QelStringGetCStr(s) : "";
}
inline const char* TextOrNull(const QelString* s)
{
    return s ? QelStringGetCStr(s) : "NULL";
}

// The key of the pair (first, second): the first part's length, a colon, the
// first part, "-" and the second part. The length keeps the pairs apart
// whose joined texts are equal ("a-b" with "c", "a" with "b-c").
inline bool MakeKey(QelString* key, const QelString* first, const QelString* second,
                    QelAllocator* allocator)
{
    const QelString empty = {};
    if (first == nullptr)
        first = &empty;
    if (second == nullptr)
        second = &empty;
    if (QelStringConstructFormatted(key, allocator, "%zu:", QelStringGetLength(first)) == nullptr)
        return false;
    if (QelStringAppend(key, first) == nullptr || QelStringAppendChar(key, '-') == nullptr ||
        QelStringAppend(key, second) == nullptr)
    {
        QelStringDestruct(key);
        return false;
    }
    return true;
}

// Inserts key -> record; unique into the primary map, equal keys allowed in
// the owner maps. NULL when no node could be made; for a unique insert whose
// key exists, the existing node with *inserted false.
inline QelCsConfDataMapEntry Insert(Map* map, const QelString* key, void* record, bool unique,
                                    bool* inserted)
{
    *inserted = false;
    Pair pair;
    QelVoidPtr value = record;
    if (QelPair_QelString__QelVoidPtrConstruct(&pair, key, &value) == nullptr)
        return nullptr;
    QelCsConfDataMapEntry entry;
    if (unique)
    {
        QelUnordered_QelString__QelVoidPtrInsertResult result =
            QelUnordered_QelString__QelVoidPtrInsert(map, &pair);
        entry = result.first;
        *inserted = result.second;
    }
    else
    {
        entry = QelUnorderedInsert__QelString__QelVoidPtr(map, &pair);
        *inserted = entry != nullptr;
    }
    QelPair_QelString__QelVoidPtrDestruct(&pair);
    return entry;
}

// A new record from the allocator, empty but for its allocator and the
// strings copied in field order; a failed copy releases those before it and
// the record (NULL).
template <class R, size_t N>
R* NewRecord(const std::pair<QelString R::*, const QelString*> (&copies)[N],
             QelAllocator* allocator)
{
    R* record = static_cast<R*>(QelAllocatorAllocate(allocator, sizeof(R)));
    if (record == nullptr)
        return nullptr;
    *record = R{};
    record->allocator = allocator;
    for (size_t i = 0; i < N; ++i)
    {
        QelString* field = &(record->*copies[i].first);
        if (QelStringConstructCStrLen(field, QelStringGetCStr(copies[i].second),
                                      QelStringGetLength(copies[i].second), allocator) == nullptr)
        {
            while (i-- > 0)
                QelStringDestruct(&(record->*copies[i].first));
            QelAllocatorDeallocate(allocator, record, sizeof(R));
            return nullptr;
        }
    }
    return record;
}

// What a kind adds to the three maps: nothing, for cameras and recorders.
// Participants keep a fourth unique map on the endpoint id and allow one
// direct record per URI; a kind that does overrides these.
struct NoExtraKeys
{
    static constexpr bool kUniqueDirect = false;
    template <class T> static bool ConstructExtra(T*, QelAllocator*) { return true; }
    template <class T> static void DestructExtra(T*) {}
    template <class T> static void ClearExtra(T*) {}
    template <class T, class R> static bool InsertExtra(T*, R*) { return true; }
    template <class T, class R> static void EraseExtra(T*, R*) {}
};

// K: the kind's traits. K::Record has participantUri, focusId,
// sourceFocusId, allocator, table and the three entries; K::KeyOf(record)
// gives the one or two strings of its key (the second NULL for a kind keyed
// by one), K::kKeyParts says how many; K::Table holds the three maps and the
// allocator; K::Destroy and K::AppendAdd free a record and list it.
template <class K> struct QelCsConfDataTableT
{
    typedef typename K::Record R;
    typedef typename K::Table T;

    static T* Construct(T* table, QelAllocator* allocator)
    {
        if (table == nullptr || allocator == nullptr)
            return nullptr;
        Map* maps[] = {&table->primary, &table->direct, &table->indirect};
        for (size_t i = 0; i < std::size(maps); ++i)
            if (QelUnordered_QelString__QelVoidPtrConstruct(maps[i], QelStringKeyHash, 10,
                                                            allocator, allocator) == nullptr)
            {
                while (i-- > 0)
                    QelUnordered_QelString__QelVoidPtrDestruct(maps[i]);
                return nullptr;
            }
        if (!K::ConstructExtra(table, allocator))
        {
            for (Map* map : maps)
                QelUnordered_QelString__QelVoidPtrDestruct(map);
            return nullptr;
        }
        table->allocator = allocator;
        return table;
    }

    static void Destruct(T* table)
    {
        if (table == nullptr)
            return;
        QelUnordered_QelString__QelVoidPtrDestruct(&table->primary);
        QelUnordered_QelString__QelVoidPtrDestruct(&table->direct);
        QelUnordered_QelString__QelVoidPtrDestruct(&table->indirect);
        K::DestructExtra(table);
    }

    static R* RecordOf(QelCsConfDataMapEntry entry) { return static_cast<R*>(entry->value.second); }

    static void Clear(T* table)
    {
        if (table == nullptr)
            return;
        QelCsConfDataMapEntry end = QelUnordered_QelString__QelVoidPtrEnd(&table->primary);
        for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&table->primary);
             e != end; e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                           QelListLinksOf_(e)->next))
        {
            R* record = RecordOf(e);
            Detach(record);
            K::Destroy(record);
        }
        QelUnordered_QelString__QelVoidPtrClear(&table->primary);
        QelUnordered_QelString__QelVoidPtrClear(&table->direct);
        QelUnordered_QelString__QelVoidPtrClear(&table->indirect);
        K::ClearExtra(table);
    }

    static QelSizeT Size(const T* table)
    {
        return table == nullptr ? 0 : QelUnordered_QelString__QelVoidPtrSize(&table->primary);
    }

    static void Detach(R* record)
    {
        record->table = nullptr;
        record->primaryEntry = record->directEntry = record->indirectEntry = nullptr;
    }

    static bool Add(T* table, R* record, R** existing)
    {
        if (existing != nullptr)
            *existing = nullptr;
        if (table == nullptr || record == nullptr || record->table != nullptr)
            return false;
        const std::pair<const QelString*, const QelString*> parts = K::KeyOf(record);
        QelString key;
        if (!MakeKey(&key, parts.first, parts.second, table->allocator))
            return false;
        bool inserted = false;
        QelCsConfDataMapEntry primary = Insert(&table->primary, &key, record, true, &inserted);
        QelStringDestruct(&key);
        if (!inserted)
        {
            if (primary != nullptr && existing != nullptr)
                *existing = RecordOf(primary);
            return false;
        }
        record->primaryEntry = primary;
        record->directEntry = record->indirectEntry = nullptr;
        if (!K::InsertExtra(table, record))
        {
            QelUnordered_QelString__QelVoidPtrErase(&table->primary, primary);
            record->primaryEntry = nullptr;
            return false;
        }
        const bool indirect = QelStringGetLength(&record->focusId) != 0;
        QelCsConfDataMapEntry owner =
            indirect ? Insert(&table->indirect, &record->focusId, record, false, &inserted)
                     : Insert(&table->direct, &record->participantUri, record, K::kUniqueDirect,
                              &inserted);
        if (owner == nullptr || !inserted)
        {
            K::EraseExtra(table, record);
            QelUnordered_QelString__QelVoidPtrErase(&table->primary, primary);
            record->primaryEntry = nullptr;
            return false;
        }
        (indirect ? record->indirectEntry : record->directEntry) = owner;
        record->table = table;
        return true;
    }

    static bool Remove(T* table, R* record)
    {
        if (table == nullptr || record == nullptr)
            return false;
        if (record->table == nullptr)
            return true;
        if (record->table != table)
            return false;
        QelUnordered_QelString__QelVoidPtrErase(&table->primary, record->primaryEntry);
        if (record->directEntry != nullptr)
            QelUnordered_QelString__QelVoidPtrErase(&table->direct, record->directEntry);
        if (record->indirectEntry != nullptr)
            QelUnordered_QelString__QelVoidPtrErase(&table->indirect, record->indirectEntry);
        K::EraseExtra(table, record);
        Detach(record);
        return true;
    }

    // The record of a key; *failed tells a key that could not be formed from
    // one that is absent.
    static R* Look(T* table, const QelString* altId, const QelString* id, bool* failed)
    {
        *failed = false;
        if (table == nullptr || altId == nullptr || (K::kKeyParts == 2 && id == nullptr))
            return nullptr;
        QelString key;
        if (!MakeKey(&key, altId, id, table->allocator))
        {
            *failed = true;
            return nullptr;
        }
        QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrFind(&table->primary, &key);
        QelStringDestruct(&key);
        return e == QelUnordered_QelString__QelVoidPtrEnd(&table->primary) ? nullptr : RecordOf(e);
    }

    static R* Find(T* table, const QelString* altId, const QelString* id)
    {
        bool failed;
        return Look(table, altId, id, &failed);
    }

    static R* RemoveById(T* table, const QelString* altId, const QelString* id)
    {
        R* record = Find(table, altId, id);
        if (record != nullptr)
            Remove(table, record);
        return record;
    }

    // Every record filed under key in an owner map, in map order; the
    // callback may take the record out of the table.
    template <class F> static void ForOwner(T* table, Map* map, const QelString* key, F each)
    {
        QelUnordered_QelString__QelVoidPtrIteratorPair range =
            QelUnordered_QelString__QelVoidPtrEqualRange(map, key);
        for (QelCsConfDataMapEntry e = range.first; e != range.second;)
        {
            R* record = RecordOf(e);
            e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(QelListLinksOf_(e)->next);
            each(record);
        }
        (void)table;
    }

    // A record whose pointer cannot be listed stays in the table.
    static QelSizeT RemoveByOwner(T* table, Map* map, const QelString* key,
                                  QelList_QelVoidPtr* removed)
    {
        QelSizeT count = 0;
        ForOwner(table, map, key,
                 [&](R* record)
                 {
                     QelVoidPtr pointer = record;
                     if (!QelList_QelVoidPtrPushBack(removed, &pointer))
                         return;
                     Remove(table, record);
                     ++count;
                 });
        return count;
    }

    static QelSizeT RemoveByParticipantUri(T* table, const QelString* uri,
                                           QelList_QelVoidPtr* removed)
    {
        if (table == nullptr || uri == nullptr || removed == nullptr)
            return 0;
        return RemoveByOwner(table, &table->direct, uri, removed);
    }

    static QelSizeT RemoveByFocusId(T* table, const QelString* focusId, QelList_QelVoidPtr* removed)
    {
        if (table == nullptr || focusId == nullptr || removed == nullptr)
            return 0;
        return RemoveByOwner(table, &table->indirect, focusId, removed);
    }

    static R* GetFirst(T* table)
    {
        if (table == nullptr || Size(table) == 0)
            return nullptr;
        return RecordOf(QelUnordered_QelString__QelVoidPtrBegin(&table->primary));
    }

    // Calls each(record) for every record in primary-map order; the records
    // stay where they are. Returns how many calls returned true.
    template <class F> static QelSizeT Walk(T* table, F each)
    {
        QelSizeT count = 0;
        if (table == nullptr)
            return 0;
        QelCsConfDataMapEntry end = QelUnordered_QelString__QelVoidPtrEnd(&table->primary);
        for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&table->primary);
             e != end; e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                           QelListLinksOf_(e)->next))
            count += each(RecordOf(e)) ? 1 : 0;
        return count;
    }

    static QelSizeT GetAll(T* table, QelList_QelVoidPtr* records)
    {
        if (records == nullptr)
            return 0;
        return Walk(table,
                    [&](R* record)
                    {
                        QelVoidPtr pointer = record;
                        return QelList_QelVoidPtrPushBack(records, &pointer);
                    });
    }

    // Add items: all records, the direct ones, or the indirect ones whose
    // sourceFocusId is not the excluded focus id.
    static QelSizeT GetList(T* table, typename K::Vector* list, int which,
                            const QelString* excluded = nullptr)
    {
        if (list == nullptr)
            return 0;
        return Walk(table,
                    [&](R* record)
                    {
                        const bool indirect = QelStringGetLength(&record->focusId) != 0;
                        if ((which == kDirect && indirect) || (which == kIndirect && !indirect))
                            return false;
                        if (which == kIndirect && excluded != nullptr &&
                            QelStringEqual(&record->sourceFocusId, excluded))
                            return false;
                        return K::AppendAdd(list, record);
                    });
    }
    enum
    {
        kAll,
        kDirect,
        kIndirect
    };
};

// The data object of a kind keyed by (altId, id) with five value strings
// (name, type, control, source, status): cameras and recorders. K adds to
// the table traits: Data (with the table as member `table`), Vector (the
// result list), the value members kValues, the names for the logs, the item
// and section operations of the messages, and the hooks through which a
// kind keeps counters over its records (Entered, Left, Reset).
template <class K> struct QelCsConfDataDeviceDataT
{
    typedef typename K::Record R;
    typedef typename K::Data D;
    typedef typename K::Vector V;
    typedef QelCsConfDataTableT<K> Table;
    static constexpr size_t kValueCount = 5;

    static QelLogCategory Log() { return QelCsConfDataGetLog(); }

    static R* Create(const QelString* altId, const QelString* participantUri,
                     const QelString* focusId, const QelString* sourceFocusId, const QelString* id,
                     const QelString* const (&values)[kValueCount], QelAllocator* allocator)
    {
        if (altId == nullptr || participantUri == nullptr || id == nullptr || allocator == nullptr)
            return nullptr;
        for (const QelString* value : values)
            if (value == nullptr)
                return nullptr;
        const QelString empty = {};
        const std::pair<QelString R::*, const QelString*> copies[] = {
            {&R::altId, altId},
            {&R::participantUri, participantUri},
            {&R::focusId, focusId ? focusId : &empty},
            {&R::sourceFocusId, sourceFocusId ? sourceFocusId : &empty},
            {K::kId, id},
            {K::kValues[0], values[0]},
            {K::kValues[1], values[1]},
            {K::kValues[2], values[2]},
            {K::kValues[3], values[3]},
            {K::kValues[4], values[4]}};
        R* record = NewRecord(copies, allocator);
        if (record == nullptr)
            return nullptr;
        K::Created(record);
        return record;
    }

    static void Destroy(R* record)
    {
        if (record == nullptr)
            return;
        QelString R::*fields[] = {
            &R::altId,     &R::participantUri, &R::focusId,   &R::sourceFocusId, K::kId,
            K::kValues[0], K::kValues[1],      K::kValues[2], K::kValues[3],     K::kValues[4]};
        for (QelString R::*field : fields)
            QelStringDestruct(&(record->*field));
        QelAllocatorDeallocate(record->allocator, record, sizeof(R));
    }

    static bool SetValue(R* record, size_t index, const QelString* value)
    {
        if (record == nullptr || value == nullptr)
            return false;
        return QelStringAssign(&(record->*K::kValues[index]), value) != nullptr;
    }

    static const QelString* Id(const R* record) { return &(record->*K::kId); }

    static bool AppendAdd(V* list, const R* record)
    {
        return K::ListAdd(list, QELCSCONFDATAPARSERITEMTYPE_Add, &record->altId, Id(record),
                          &(record->*K::kValues[0]), &(record->*K::kValues[1]),
                          &(record->*K::kValues[2]), &(record->*K::kValues[3]),
                          &(record->*K::kValues[4]), &record->participantUri);
    }

    static bool AppendRemove(V* list, const QelString* altId, const QelString* id)
    {
        return K::ListAdd(list, QELCSCONFDATAPARSERITEMTYPE_Remove, altId, id, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
    }

    static void PopItem(V* list) { K::ListRemove(list, K::ListCount(list) - 1); }

    static D* Construct(D* data, QelAllocator* allocator)
    {
        if (data == nullptr || Table::Construct(&data->table, allocator) == nullptr)
            return nullptr;
        K::Reset(data);
        return data;
    }

    static void Destruct(D* data)
    {
        if (data == nullptr)
            return;
        Table::Clear(&data->table);
        Table::Destruct(&data->table);
    }

    static void Clear(D* data)
    {
        if (data == nullptr)
            return;
        Table::Clear(&data->table);
        K::Reset(data);
    }

    // Puts a record back that an undo took out; when that fails the record is
    // lost, and said so.
    static void PutBack(D* data, R* old, const char* op)
    {
        if (Table::Add(&data->table, old, nullptr))
            return;
        QEL_LOG_ERROR(Log(), "%s: Error undoing replaced %s: %s, %s, old %s lost.", op, K::kLower,
                      QelStringGetCStr(&old->altId), QelStringGetCStr(Id(old)), K::kLower);
        K::Left(data, old);
        Destroy(old);
    }

    static bool Add(D* data, const QelString* altId, const QelString* participantUri,
                    const QelString* focusId, const QelString* sourceFocusId, const QelString* id,
                    const QelString* const (&values)[kValueCount], V* list)
    {
        const char* op = K::kAddOp;
        if (data == nullptr || list == nullptr)
            return false;
        R* record = Create(altId, participantUri, focusId, sourceFocusId, id, values,
                           data->table.allocator);
        if (record == nullptr)
        {
            QEL_LOG_ERROR(Log(), "%s: Error creating %s object for: %s, %s.", op, K::kLower,
                          TextOrNull(altId), TextOrNull(id));
            return false;
        }
        const char* a = QelStringGetCStr(&record->altId);
        const char* i = QelStringGetCStr(Id(record));
        // Recorders report first and take the item back on every later
        // failure; cameras report once the table holds the record.
        if (K::kItemFirst && !AppendAdd(list, record))
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding %s to result list: %s, %s", op, K::kLower, a, i);
            Destroy(record);
            return false;
        }
        auto fail = [&](R* old)
        {
            if (old != nullptr)
                PutBack(data, old, op);
            if (K::kItemFirst)
                PopItem(list);
            Destroy(record);
            return false;
        };
        R* old = nullptr;
        if (!Table::Add(&data->table, record, &old))
        {
            if (old == nullptr)
            {
                QEL_LOG_ERROR(Log(), "%s: Error adding %s: %s, %s.", op, K::kLower, a, i);
                return fail(nullptr);
            }
            QEL_LOG_INFO(Log(), "%s: %s already exists, replacing: %s, %s.", op, K::kName, a, i);
            if (!Table::Remove(&data->table, old))
            {
                QEL_LOG_ERROR(Log(), "%s: Error removing conflicting %s from table: %s, %s", op,
                              K::kLower, a, i);
                return fail(nullptr);
            }
            if (!Table::Add(&data->table, record, nullptr))
            {
                QEL_LOG_ERROR(Log(), "%s: Error replacing %s: %s, %s, restoring old info", op,
                              K::kLower, a, i);
                return fail(old);
            }
        }
        if (!K::kItemFirst && !AppendAdd(list, record))
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding %s to result list: %s, %s", op, K::kLower, a, i);
            if (!Table::Remove(&data->table, record))
            {
                QEL_LOG_ERROR(Log(), "%s: Error undoing %s add: %s, %s", op, K::kLower, a, i);
                return false;
            }
            return fail(old);
        }
        if (old != nullptr)
        {
            K::Left(data, old);
            Destroy(old);
        }
        K::Entered(data, record);
        QEL_LOG_DEBUG(Log(), "%s: %s added: %s, %s, %s, %s, %s, %s, %s, %s", op, K::kName, a, i,
                      QelStringGetCStr(&(record->*K::kValues[0])),
                      QelStringGetCStr(&(record->*K::kValues[1])),
                      QelStringGetCStr(&(record->*K::kValues[2])),
                      QelStringGetCStr(&(record->*K::kValues[3])),
                      QelStringGetCStr(&(record->*K::kValues[4])),
                      QelStringGetCStr(&record->participantUri));
        return true;
    }

    // The ownership checks of a change or removal: a given URI or focus id
    // must be the record's.
    static bool Owned(const R* record, const QelString* participantUri, const QelString* focusId,
                      const char* op, const char* request)
    {
        const char* a = QelStringGetCStr(&record->altId);
        const char* i = QelStringGetCStr(Id(record));
        if (participantUri != nullptr && !QelStringEqual(participantUri, &record->participantUri))
        {
            QEL_LOG_WARNING(Log(), "%s: %s %s request from wrong participantUri: %s, %s.", op,
                            K::kName, request, a, i);
            return false;
        }
        if (focusId != nullptr && !QelStringEqual(focusId, &record->focusId))
        {
            QEL_LOG_WARNING(Log(), "%s: %s %s request from wrong focusId: %s, %s.", op, K::kName,
                            request, a, i);
            return false;
        }
        return true;
    }

    // The record of a key for a change or a removal. A key that cannot be
    // formed sets *failed (logged): not knowing whether the record exists
    // is neither success nor absence.
    static R* Lookup(D* data, const QelString* altId, const QelString* id, const char* op,
                     bool* failed)
    {
        R* record = Table::Look(&data->table, altId, id, failed);
        if (*failed)
            QEL_LOG_ERROR(Log(), "%s: Error looking up %s: %s, %s", op, K::kLower, Text(altId),
                          Text(id));
        return record;
    }

    static bool Remove(D* data, const QelString* altId, const QelString* id,
                       const QelString* participantUri, const QelString* focusId, V* list)
    {
        const char* op = K::kRemoveOp;
        if (data == nullptr || list == nullptr)
            return false;
        bool failed = false;
        R* record = Lookup(data, altId, id, op, &failed);
        if (failed)
            return false;
        if (record == nullptr)
        {
            if (altId == nullptr || id == nullptr)
            {
                QEL_LOG_ERROR(Log(), "%s: %s can not be removed due to invalid information.", op,
                              K::kName);
                return false;
            }
            QEL_LOG_DEBUG(Log(), "%s: %s already doesn't exist: %s, %s.", op, K::kName, Text(altId),
                          Text(id));
            return true;
        }
        if (!Owned(record, participantUri, focusId, op, "remove"))
            return false;
        const char* a = QelStringGetCStr(&record->altId);
        const char* i = QelStringGetCStr(Id(record));
        if (!AppendRemove(list, &record->altId, Id(record)))
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding %s remove to result list: %s, %s", op, K::kLower,
                          a, i);
            return false;
        }
        if (!Table::Remove(&data->table, record))
        {
            QEL_LOG_ERROR(Log(), "%s: Error removing %s: %s, %s", op, K::kLower, a, i);
            PopItem(list);
            return false;
        }
        QEL_LOG_DEBUG(Log(), "%s: %s removed: %s, %s", op, K::kName, a, i);
        K::Left(data, record);
        Destroy(record);
        return true;
    }

    // The new values are copied before anything changes, so a change either
    // takes effect whole, with its item, or not at all: a reported change
    // that the table does not hold would set the replicas apart.
    static bool Change(D* data, const QelString* altId, const QelString* id,
                       const QelString* const (&values)[kValueCount],
                       const QelString* participantUri, const QelString* focusId, V* list)
    {
        const char* op = K::kChangeOp;
        if (data == nullptr || list == nullptr)
            return false;
        bool failed = false;
        R* record = Lookup(data, altId, id, op, &failed);
        if (failed)
            return false;
        if (record == nullptr)
        {
            if (altId == nullptr || id == nullptr)
                QEL_LOG_ERROR(Log(), "%s: %s info can not be changed due to invalid information.",
                              op, K::kName);
            else
                QEL_LOG_DEBUG(Log(),
                              "%s: %s info can not be changed because it doesn't exist: %s, %s.",
                              op, K::kName, Text(altId), Text(id));
            return false;
        }
        if (!Owned(record, participantUri, focusId, op, "change"))
            return false;
        const char* a = QelStringGetCStr(&record->altId);
        const char* i = QelStringGetCStr(Id(record));
        QelString copies[kValueCount];
        size_t made = 0;
        for (; made < kValueCount; ++made)
        {
            if (values[made] == nullptr)
                continue;
            if (QelStringConstructCopy(&copies[made], values[made]) == nullptr)
                break;
        }
        auto release = [&](size_t count)
        {
            for (size_t v = 0; v < count; ++v)
                if (values[v] != nullptr)
                    QelStringDestruct(&copies[v]);
        };
        if (made < kValueCount)
        {
            QEL_LOG_WARNING(Log(), "%s: %s %s failed to update: %s, %s.", op, K::kName,
                            K::kValueNames[made], a, i);
            release(made);
            return false;
        }
        if (!K::ListAdd(list, QELCSCONFDATAPARSERITEMTYPE_Change, &record->altId, Id(record),
                        values[0], values[1], values[2], values[3], values[4], nullptr))
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding %s to result list: %s, %s", op, K::kLower, a, i);
            release(kValueCount);
            return false;
        }
        K::Left(data, record);
        for (size_t v = 0; v < kValueCount; ++v)
        {
            if (values[v] == nullptr)
                continue;
            QelStringSwap(&(record->*K::kValues[v]), &copies[v]);
            QEL_LOG_DEBUG(Log(), "%s: %s %s updated: %s, %s - %s", op, K::kName, K::kValueNames[v],
                          a, i, QelStringGetCStr(&(record->*K::kValues[v])));
        }
        K::Created(record);
        K::Entered(data, record);
        release(kValueCount);
        return true;
    }

    // Every record of the owner leaves with a Remove item. A record whose
    // item cannot be written stays in the table, so that the list names
    // exactly the records that left.
    static bool ClearWithResultList(D* data, const QelString* participantUri,
                                    const QelString* focusId, V* list)
    {
        const char* op = K::kClearOp;
        if (data == nullptr || list == nullptr)
            return false;
        QelList_QelVoidPtr collected;
        QelList_QelVoidPtrConstructDefault(&collected, data->table.allocator);
        auto collect = [&](R* record)
        {
            QelVoidPtr pointer = record;
            QelList_QelVoidPtrPushBack(&collected, &pointer);
        };
        if (participantUri != nullptr)
            Table::ForOwner(&data->table, &data->table.direct, participantUri, collect);
        if (focusId != nullptr)
            Table::ForOwner(&data->table, &data->table.indirect, focusId, collect);
        for (QelListNode_QelVoidPtr* n = QelList_QelVoidPtrBegin(&collected);
             n != QelList_QelVoidPtrEnd(&collected);
             n = QelListNodeOf_<QelListNode_QelVoidPtr>(QelListLinksOf_(n)->next))
        {
            R* record = static_cast<R*>(n->value);
            const char* a = QelStringGetCStr(&record->altId);
            const char* i = QelStringGetCStr(Id(record));
            if (!AppendRemove(list, &record->altId, Id(record)))
            {
                QEL_LOG_ERROR(Log(), "%s: Error adding %s remove to result list: %s, %s", op,
                              K::kLower, a, i);
                continue;
            }
            Table::Remove(&data->table, record);
            QEL_LOG_DEBUG(Log(), "%s: %s removed: %s, %s", op, K::kName, a, i);
            K::Left(data, record);
            Destroy(record);
        }
        QelList_QelVoidPtrDestruct(&collected);
        return true;
    }

    static bool Snapshot(D* data, const QelString* focusId, QelCsConfDataParserMessage* message,
                         bool cascade)
    {
        if (data == nullptr || message == nullptr || (cascade && focusId == nullptr))
            return false;
        V list;
        K::ListConstruct(&list);
        if (cascade)
        {
            Table::GetList(&data->table, &list, Table::kDirect);
            Table::GetList(&data->table, &list, Table::kIndirect, focusId);
        }
        else
            Table::GetList(&data->table, &list, Table::kAll);
        const bool added = K::AddSection(message, true, &list);
        K::ListDestruct(&list);
        if (!added)
            QEL_LOG_ERROR(Log(), "ConfData%sData%sAdded: Error adding %s info to resultMessage.",
                          K::kName, cascade ? "Cascade" : "Endpoint", K::kLower);
        return added;
    }

    // Adds a finished result list as the kind's section and sets the changed
    // flag.
    static bool Report(V* list, bool full, QelCsConfDataParserMessage* message, QelBool* changed,
                       const char* op)
    {
        if (!K::AddSection(message, full, list))
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding %s info to resultMessage.", op, K::kLower);
            return false;
        }
        if (changed != nullptr)
            *changed = true;
        return true;
    }

    static bool Left(D* data, const QelString* participantUri, const QelString* focusId,
                     QelCsConfDataParserMessage* message, QelBool* changed, const char* op)
    {
        if (data == nullptr || message == nullptr ||
            (participantUri == nullptr && focusId == nullptr))
            return false;
        V list;
        K::ListConstruct(&list);
        ClearWithResultList(data, participantUri, focusId, &list);
        const bool ok = K::ListCount(&list) == 0 || Report(&list, false, message, changed, op);
        K::ListDestruct(&list);
        return ok;
    }

    // The items of a received section, read one by one. Returns false when
    // the section cannot be read.
    template <class F>
    static bool ForItems(QelCsConfDataParserMessage* message, const char* op, QelBool* full,
                         F apply)
    {
        V* items = nullptr;
        if (!K::GetSection(message, &items))
        {
            QEL_LOG_ERROR(Log(), "%s: Error getting %s information from message.", op, K::kLower);
            return false;
        }
        K::HasSection(message, full);
        QEL_LOG_INFO(Log(), "%s: Updating %lu %ss in table (fullUpdate = %d).", op,
                     static_cast<unsigned long>(K::ListCount(items)), K::kLower, *full ? 1 : 0);
        return apply(items);
    }

    struct Item
    {
        QelCsConfDataParserItemType type;
        QelString* altId;
        QelString* id;
        QelString* values[kValueCount];
        QelString* participantUri;
    };

    static bool Read(V* items, QelSizeT index, Item* item)
    {
        return K::ListGetInfo(items, index, &item->type, &item->altId, &item->id, &item->values[0],
                              &item->values[1], &item->values[2], &item->values[3],
                              &item->values[4], &item->participantUri);
    }

    // Applies the items of a list in order; owner is the publisher's URI for
    // a Publish, NULL for a Notify.
    static void ApplyItems(D* data, V* items, const QelString* owner, const QelString* focusId,
                           const QelString* sourceFocusId, V* result, const char* op)
    {
        const QelSizeT count = K::ListCount(items);
        for (QelSizeT n = 0; n < count; ++n)
        {
            const unsigned long index = static_cast<unsigned long>(n);
            Item item;
            if (!Read(items, n, &item))
            {
                QEL_LOG_ERROR(Log(),
                              "%s: Error getting %s %lu information from added list, skipping.", op,
                              K::kLower, index);
                continue;
            }
            const QelString* const values[kValueCount] = {
                item.values[0], item.values[1], item.values[2], item.values[3], item.values[4]};
            switch (item.type)
            {
            case QELCSCONFDATAPARSERITEMTYPE_Remove:
                if (!Remove(data, item.altId, item.id, owner, focusId, result))
                    QEL_LOG_WARNING(Log(), "%s: Could not remove %s %lu from table, skipping.", op,
                                    K::kLower, index);
                break;
            case QELCSCONFDATAPARSERITEMTYPE_Change:
                if (!Change(data, item.altId, item.id, values, owner, focusId, result))
                    QEL_LOG_WARNING(Log(),
                                    "%s: Could not change %s %lu information in table, skipping.",
                                    op, K::kLower, index);
                break;
            case QELCSCONFDATAPARSERITEMTYPE_Add:
                if (owner != nullptr &&
                    (item.participantUri == nullptr || !QelStringEqual(item.participantUri, owner)))
                {
                    QEL_LOG_WARNING(Log(),
                                    "%s: PartcipantUri of %s %lu does not match that of "
                                    "publisher, skipping.",
                                    op, K::kLower, index);
                    break;
                }
                if (!Add(data, item.altId, owner ? owner : item.participantUri, focusId,
                         sourceFocusId, item.id, values, result))
                    QEL_LOG_WARNING(Log(), "%s: Could not add %s %lu to table, skipping.", op,
                                    K::kLower, index);
                break;
            default:
                QEL_LOG(owner != nullptr ? K::kPublishUnknownLevel : QEL_LOG_LEVEL_ERROR, Log(),
                        "%s: Unknown item type in %s %lu information, skipping.", op, K::kLower,
                        index);
                break;
            }
        }
    }

    static bool RecvdNotify(D* data, QelCsConfDataParserMessage* message, const QelString* focusId,
                            const QelString* sourceFocusId,
                            QelCsConfDataParserMessage* resultMessage, QelBool* changed)
    {
        const char* op = K::kNotifyOp;
        if (data == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
            return false;
        if (!K::HasSection(message, nullptr))
            return true;
        V result;
        K::ListConstruct(&result);
        bool replaced = false;
        QelBool full = false;
        const bool read =
            ForItems(message, op, &full,
                     [&](V* items)
                     {
                         if (full && focusId == nullptr)
                         {
                             Clear(data);
                             replaced = true;
                         }
                         else if (full)
                             ClearWithResultList(data, nullptr, focusId, &result);
                         ApplyItems(data, items, nullptr, focusId, sourceFocusId, &result, op);
                         return true;
                     });
        const bool ok = read && ((!replaced && K::ListCount(&result) == 0) ||
                                 Report(&result, replaced, resultMessage, changed, op));
        K::ListDestruct(&result);
        return ok;
    }

    static bool RecvdPublish(D* data, QelCsConfDataParserMessage* message,
                             const QelString* publisherUri,
                             QelCsConfDataParserMessage* resultMessage, QelBool* changed)
    {
        const char* op = K::kPublishOp;
        if (data == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
            return false;
        if (!K::HasSection(message, nullptr))
            return true;
        if (publisherUri == nullptr)
        {
            QEL_LOG_ERROR(Log(), "%s: %s information can only be updated by endpoints.", op,
                          K::kName);
            return false;
        }
        V result;
        K::ListConstruct(&result);
        QelBool full = false;
        const bool read =
            ForItems(message, op, &full,
                     [&](V* items)
                     {
                         if (full)
                             ClearWithResultList(data, publisherUri, nullptr, &result);
                         ApplyItems(data, items, publisherUri, nullptr, nullptr, &result, op);
                         return true;
                     });
        const bool ok = read && (K::ListCount(&result) == 0 ||
                                 Report(&result, false, resultMessage, changed, op));
        K::ListDestruct(&result);
        return ok;
    }
};

} // namespace qelcsconfdata
