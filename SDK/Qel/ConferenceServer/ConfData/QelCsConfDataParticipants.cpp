// The participant kind of the conference tables: records keyed by altId with
// unique endpoint ids and, for direct participants, unique URIs, over the
// shared table discipline; and the participant data object, whose records
// change only in their rights and media blocks.
#include <utility>

#include "QelCsConfDataTableInternal.h"

using namespace qelcsconfdata;

namespace
{

typedef QelVector_QelCsConfDataParserParticipantType Vector_;

// Adapts the shared table template to this record type: the template takes from here the key, the
// way to destroy a record, the way to write it as an Add item, and the hooks for the extra
// endpoint map.
struct ParticipantTraits_
{
    typedef QelCsConfDataParticipant Record;
    typedef QelCsConfDataParticipantTable Table;
    typedef Vector_ Vector;
    // The altId alone is the key, so KeyOf gives a null second part, and the calls below that look
    // a record up by altId pass nullptr in its place.
    static constexpr int kKeyParts = 1;
    static constexpr bool kUniqueDirect = true;
    // The result points into the record itself, so it is valid only as long as the record is.
    static std::pair<const QelString*, const QelString*> KeyOf(const Record* r)
    {
        return {&r->altId, nullptr};
    }
    static void Destroy(Record* r) { QelCsConfDataParticipantDestroy(r); }
    // Writes the whole record as one Add item by passing the addresses of its own fields, so the
    // item lacks no optional part. The focus ids are not written; a receiver supplies them itself,
    // as RecvdNotify does.
    static bool AppendAdd(Vector* list, const Record* r)
    {
        return QelCsConfDataMessageParticipantListAdd(
            list, QELCSCONFDATAPARSERITEMTYPE_Add, &r->altId, &r->endpointId, &r->userId,
            &r->clientType, &r->clearance, &r->job, &r->videoBlocked, &r->audioBlocked,
            &r->shareBlocked, &r->participantUri);
    }
    // The endpoint map: one participant per endpoint id.
    static bool ConstructExtra(Table* table, QelAllocator* allocator)
    {
        return QelUnordered_QelString__QelVoidPtrConstruct(&table->endpoint, QelStringKeyHash, 10,
                                                           allocator, allocator) != nullptr;
    }
    static void DestructExtra(Table* table)
    {
        QelUnordered_QelString__QelVoidPtrDestruct(&table->endpoint);
    }
    static void ClearExtra(Table* table)
    {
        QelUnordered_QelString__QelVoidPtrClear(&table->endpoint);
    }
    // Refuses a record whose endpoint id is already in the map. The entry is stored in the record
    // only after a real insertion; storing the rival's entry would let a later EraseExtra drop the
    // other participant from the map.
    static bool InsertExtra(Table* table, Record* r)
    {
        bool inserted = false;
        QelCsConfDataMapEntry e = Insert(&table->endpoint, &r->endpointId, r, true, &inserted);
        if (e == nullptr || !inserted)
            return false;
        r->endpointEntry = e;
        return true;
    }
    // Erases through the entry saved by InsertExtra, so no lookup by endpoint id is needed.
    // Resetting the entry to null makes a repeated call harmless.
    static void EraseExtra(Table* table, Record* r)
    {
        if (r->endpointEntry != nullptr)
            QelUnordered_QelString__QelVoidPtrErase(&table->endpoint, r->endpointEntry);
        r->endpointEntry = nullptr;
    }
};

typedef QelCsConfDataTableT<ParticipantTraits_> Table_;
typedef QelCsConfDataParticipant R;
typedef QelCsConfDataParticipantData D;

QelLogCategory Log()
{
    return QelCsConfDataGetLog();
}

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

// Owns a result vector for the length of one call, so that early returns release it too. Copying
// is disabled because two copies would destruct the same vector twice.
struct List
{
    Vector_ v;
    List()
    {
        QelVector_QelCsConfDataParserParticipantTypeConstructDefault(&v, QelMallocAllocatorGet());
    }
    ~List() { QelVector_QelCsConfDataParserParticipantTypeDestruct(&v); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Zero is what the callers below read as "nothing changed", in which case they add no section
    // to the result message.
    QelSizeT Count() const { return QelCsConfDataMessageParticipantListGetNumParticipants(&v); }
};

// A removal is identified by the altId alone, so every other part of the item is left null.
bool AppendRemove(Vector_* list, const QelString* altId)
{
    return QelCsConfDataMessageParticipantListAdd(list, QELCSCONFDATAPARSERITEMTYPE_Remove, altId,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
}

// Takes back the item appended last: with 3 items it removes index 2. The list must not be empty,
// because the index is the count minus one.
void PopItem(Vector_* list)
{
    QelCsConfDataMessageParticipantListRemove(
        list, QelCsConfDataMessageParticipantListGetNumParticipants(list) - 1);
}

// Adds a finished result list as the participant section and sets the
// changed flag.
bool Report(Vector_* list, bool full, QelCsConfDataParserMessage* message, QelBool* changed,
            const char* op)
{
    // On failure the flag keeps the value the caller gave it. It is not reset to false anywhere in
    // this function, so a caller has to initialise it and may collect the result of several calls
    // in one flag.
    if (!QelCsConfDataMessageAddParticipantTable(message, full, list))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding participant info to resultMessage.", op);
        return false;
    }
    *changed = true;
    return true;
}

// The focus and direct-only checks of a change or removal.
bool Allowed(const R* record, const QelString* focusId, bool directOnly, const char* op,
             const char* request)
{
    // A given focusId decides alone, and directOnly is then not looked at. A request from focus f1
    // may touch a record whose focusId is f1, but neither one of focus f2 nor a direct one.
    if (focusId != nullptr)
    {
        if (QelStringEqual(focusId, &record->focusId))
            return true;
        QEL_LOG_WARNING(Log(), "%s: Participant %s request from wrong focusId: %s.", op, request,
                        Str(&record->altId));
        return false;
    }
    // An empty focusId in the record marks a direct participant. With neither a focusId nor
    // directOnly given, every record is allowed.
    if (directOnly && QelStringGetLength(&record->focusId) != 0)
    {
        QEL_LOG_WARNING(Log(), "%s: Participant %s request for indrect participant: %s.", op,
                        request, Str(&record->altId));
        return false;
    }
    return true;
}

// The record of an altId for a change or removal. The key is made in memory;
// when that fails (*failed, logged) nobody can tell whether the record
// exists, which is neither success nor absence.
R* Lookup(D* data, const QelString* altId, const char* op, bool* failed)
{
    R* record = Table_::Look(&data->table, altId, nullptr, failed);
    if (*failed)
        QEL_LOG_ERROR(Log(), "%s: Error looking up participant: %s", op, Str(altId));
    return record;
}

// Puts a replaced record back after a failed replacement and takes it over in any case: either the
// table holds it again or it is destroyed here. The caller must not use the pointer as its own
// afterwards.
void PutBack(D* data, R* old, const char* op)
{
    if (Table_::Add(&data->table, old, nullptr))
        return;
    QEL_LOG_ERROR(Log(), "%s: Error undoing replaced participant: %s, old participant lost.", op,
                  Str(&old->altId));
    QelCsConfDataParticipantDestroy(old);
}

} // namespace

// ---------------------------------------------------------------- records

QelCsConfDataParticipant* QelCsConfDataParticipantCreate(
    const QelString* altId, const QelString* endpointId, const QelString* participantUri,
    const QelString* userId, QelInt clientType, const QelString* focusId,
    const QelString* sourceFocusId, QelInt clearance, QelInt job, QelBool videoBlocked,
    QelBool audioBlocked, QelBool shareBlocked, QelAllocator* allocator)
{
    // These strings and the allocator are required. The user id and both focus ids may be null.
    if (altId == nullptr || endpointId == nullptr || participantUri == nullptr ||
        allocator == nullptr)
        return nullptr;
    // Stands in for a null optional string, so that each entry of the copy list has a source to
    // copy from. A null focusId is how Update asks for a direct participant.
    const QelString empty = {};
    // Pairs each string field with its source. The same six fields are destructed in
    // QelCsConfDataParticipantDestroy, so a string field added to the record has to be added in
    // both places.
    const std::pair<QelString R::*, const QelString*> copies[] = {
        {&R::altId, altId},
        {&R::endpointId, endpointId},
        {&R::participantUri, participantUri},
        {&R::userId, userId ? userId : &empty},
        {&R::focusId, focusId ? focusId : &empty},
        {&R::sourceFocusId, sourceFocusId ? sourceFocusId : &empty}};
    R* record = NewRecord(copies, allocator);
    if (record == nullptr)
        return nullptr;
    record->clientType = clientType;
    record->clearance = clearance;
    record->job = job;
    record->videoBlocked = videoBlocked;
    record->audioBlocked = audioBlocked;
    record->shareBlocked = shareBlocked;
    return record;
}

// Does not touch any table, so a record that is still in one has to be removed first, or the table
// would keep a dangling pointer. Null is accepted, which lets AddWithResultList pass its old
// record without a check.
void QelCsConfDataParticipantDestroy(QelCsConfDataParticipant* participant)
{
    if (participant == nullptr)
        return;
    for (QelString R::*field : {&R::altId, &R::endpointId, &R::participantUri, &R::userId,
                                &R::focusId, &R::sourceFocusId})
        QelStringDestruct(&(participant->*field));
    // The allocator is read from the record, so no table is needed to free it. This has to come
    // last, after the strings that live inside the block are destructed.
    QelAllocatorDeallocate(participant->allocator, participant, sizeof(R));
}

// ---------------------------------------------------------------- table

QelCsConfDataParticipantTable*
QelCsConfDataParticipantTableConstruct(QelCsConfDataParticipantTable* table,
                                       QelAllocator* allocator)
{
    return Table_::Construct(table, allocator);
}
void QelCsConfDataParticipantTableDestruct(QelCsConfDataParticipantTable* table)
{
    Table_::Destruct(table);
}
void QelCsConfDataParticipantTableClear(QelCsConfDataParticipantTable* table)
{
    Table_::Clear(table);
}
QelSizeT QelCsConfDataParticipantTableSize(const QelCsConfDataParticipantTable* table)
{
    return Table_::Size(table);
}
// When the add fails because the altId is already known, existing receives the record that holds
// it. Callers with no use for that record pass null, as PutBack does.
bool QelCsConfDataParticipantTableAdd(QelCsConfDataParticipantTable* table,
                                      QelCsConfDataParticipant* record,
                                      QelCsConfDataParticipant** existing)
{
    return Table_::Add(table, record, existing);
}
bool QelCsConfDataParticipantTableRemove(QelCsConfDataParticipantTable* table,
                                         QelCsConfDataParticipant* record)
{
    return Table_::Remove(table, record);
}
QelCsConfDataParticipant*
QelCsConfDataParticipantTableRemoveById(QelCsConfDataParticipantTable* table,
                                        const QelString* altId)
{
    return Table_::RemoveById(table, altId, nullptr);
}
// The records taken out are handed over through the removed list, and whoever passes the list has
// to destroy them, as ClearWithResultList does.
QelSizeT QelCsConfDataParticipantTableRemoveByParticipantUri(QelCsConfDataParticipantTable* table,
                                                             const QelString* participantUri,
                                                             QelList_QelVoidPtr* removed)
{
    return Table_::RemoveByParticipantUri(table, participantUri, removed);
}
QelSizeT QelCsConfDataParticipantTableRemoveByFocusId(QelCsConfDataParticipantTable* table,
                                                      const QelString* focusId,
                                                      QelList_QelVoidPtr* removed)
{
    return Table_::RemoveByFocusId(table, focusId, removed);
}
// A null result carries no reason. The data object's methods go through Lookup instead, which also
// tells a failed lookup from an absent record.
QelCsConfDataParticipant* QelCsConfDataParticipantTableFind(QelCsConfDataParticipantTable* table,
                                                            const QelString* altId)
{
    return Table_::Find(table, altId, nullptr);
}
QelCsConfDataParticipant*
QelCsConfDataParticipantTableFindByEndpointId(QelCsConfDataParticipantTable* table,
                                              const QelString* endpointId)
{
    // This lookup goes straight to the endpoint map instead of through a template method, so it
    // checks its own arguments.
    if (table == nullptr || endpointId == nullptr)
        return nullptr;
    QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrFind(&table->endpoint, endpointId);
    // The map reports a miss with its end entry, which must not be turned into a record; callers
    // get null instead.
    return e == QelUnordered_QelString__QelVoidPtrEnd(&table->endpoint) ? nullptr
                                                                        : Table_::RecordOf(e);
}
QelCsConfDataParticipant*
QelCsConfDataParticipantTableGetFirst(QelCsConfDataParticipantTable* table)
{
    return Table_::GetFirst(table);
}
QelSizeT QelCsConfDataParticipantTableGetAll(QelCsConfDataParticipantTable* table,
                                             QelList_QelVoidPtr* records)
{
    return Table_::GetAll(table, records);
}
QelSizeT QelCsConfDataParticipantTableGetDirect(QelCsConfDataParticipantTable* table,
                                                QelList_QelVoidPtr* records)
{
    if (records == nullptr)
        return 0;
    // The callback returns true only for a direct record whose pointer was really appended;
    // indirect records and failed appends give false. The list receives the table's own record
    // pointers, not copies.
    return Table_::Walk(table,
                        [&](R* record)
                        {
                            if (QelStringGetLength(&record->focusId) != 0)
                                return false;
                            // The list takes the address of a value, so the record pointer is
                            // first put into a local of the list's element type.
                            QelVoidPtr pointer = record;
                            return QelList_QelVoidPtrPushBack(records, &pointer);
                        });
}
QelSizeT QelCsConfDataParticipantTableGetListAll(QelCsConfDataParticipantTable* table,
                                                 Vector_* list)
{
    return Table_::GetList(table, list, Table_::kAll);
}
QelSizeT QelCsConfDataParticipantTableGetListDirect(QelCsConfDataParticipantTable* table,
                                                    Vector_* list)
{
    return Table_::GetList(table, list, Table_::kDirect);
}
// Differs from the other two list calls in taking a focus to leave out, which CascadeAdded uses
// for the focus it is answering.
QelSizeT QelCsConfDataParticipantTableGetListIndirect(QelCsConfDataParticipantTable* table,
                                                      const QelString* excludedFocusId,
                                                      Vector_* list)
{
    return Table_::GetList(table, list, Table_::kIndirect, excludedFocusId);
}

// ---------------------------------------------------------------- data

QelCsConfDataParticipantData*
QelCsConfDataParticipantDataConstruct(QelCsConfDataParticipantData* data, QelAllocator* allocator)
{
    if (data == nullptr || Table_::Construct(&data->table, allocator) == nullptr)
        return nullptr;
    return data;
}

void QelCsConfDataParticipantDataDestruct(QelCsConfDataParticipantData* data)
{
    if (data == nullptr)
        return;
    // The records have to go while the maps are still usable, so the table is cleared before it is
    // destructed.
    Table_::Clear(&data->table);
    Table_::Destruct(&data->table);
}

void QelCsConfDataParticipantDataClear(QelCsConfDataParticipantData* data)
{
    if (data != nullptr)
        Table_::Clear(&data->table);
}

// Builds a record from the arguments, puts it into the table and appends a matching Add item to
// the list. A record with the same altId is replaced but kept until the item is written, so that a
// failed step can put it back. On success the table owns the new record.
bool QelCsConfDataParticipantDataAddWithResultList(
    QelCsConfDataParticipantData* data, const QelString* altId, const QelString* participantUri,
    const QelString* focusId, const QelString* sourceFocusId, const QelString* endpointId,
    const QelString* userId, const QelInt* clientType, const QelInt* clearance, const QelInt* job,
    const QelBool* videoBlocked, const QelBool* audioBlocked, const QelBool* shareBlocked,
    Vector_* list)
{
    const char* op = "QelCsConfDataParticipantDataAddWithResultList";
    // The number and flag pointers are dereferenced in the create call below, so an add that lacks
    // one of them is refused here. The user id and the two focus ids may be null.
    if (data == nullptr || list == nullptr || altId == nullptr || participantUri == nullptr ||
        endpointId == nullptr || clientType == nullptr || clearance == nullptr || job == nullptr ||
        videoBlocked == nullptr || audioBlocked == nullptr || shareBlocked == nullptr)
        return false;
    R* record = QelCsConfDataParticipantCreate(
        altId, endpointId, participantUri, userId, *clientType, focusId, sourceFocusId, *clearance,
        *job, *videoBlocked, *audioBlocked, *shareBlocked, data->table.allocator);
    if (record == nullptr)
    {
        QEL_LOG_ERROR(Log(), "%s: Error creating participant object for: %s.", op, Str(altId));
        return false;
    }
    // Points into the new record, so each message that uses it has to be logged before fail
    // destroys that record.
    const char* a = Str(&record->altId);
    // Ends a failed add: it restores the old record, if one is given, and destroys the new one. It
    // may be called only while the new record is not in the table.
    auto fail = [&](R* old)
    {
        if (old != nullptr)
            PutBack(data, old, op);
        QelCsConfDataParticipantDestroy(record);
        return false;
    };
    // Tells the two kinds of failure apart. Suppose the table holds p1 with endpoint e1. Adding p1
    // with endpoint e2 fails with old set to the p1 record, which leads to a replacement; adding
    // p2 with endpoint e1 fails with old still null, which ends the call.
    R* old = nullptr;
    if (!Table_::Add(&data->table, record, &old))
    {
        // A known altId is replaced; a taken endpoint id or direct URI is
        // another participant's and refuses the add.
        if (old == nullptr)
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding participant: %s.", op, a);
            return fail(nullptr);
        }
        QEL_LOG_INFO(Log(), "%s: Participant already exists, replacing: %s.", op, a);
        if (!Table_::Remove(&data->table, old))
        {
            QEL_LOG_ERROR(Log(), "%s: Error removing conflicting participant from table: %s", op,
                          a);
            // The old record counts as still being in the table, so it is not passed on; PutBack
            // would otherwise add it a second time.
            return fail(nullptr);
        }
        // This can still fail after the old record has left, for instance when the new endpoint id
        // belongs to a third participant. The old record is then put back, and the new one is
        // dropped.
        if (!Table_::Add(&data->table, record, nullptr))
        {
            QEL_LOG_ERROR(Log(), "%s: Error replacing participant: %s,, restoring old info", op, a);
            return fail(old);
        }
    }
    // A replacement is written as a single Add item for the new record, without a Remove item for
    // the old one.
    if (!ParticipantTraits_::AppendAdd(list, record))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding participant to result list: %s", op, a);
        if (!Table_::Remove(&data->table, record))
        {
            QEL_LOG_ERROR(Log(), "%s: Error undoing participant add: %s", op, a);
            return false;
        }
        // The new record has just left the table, so fail may destroy it. The old record is null
        // here if nothing had been replaced.
        return fail(old);
    }
    // From here on nothing can fail, so the record kept for undoing a replacement is no longer
    // needed. It is null after a plain add.
    QelCsConfDataParticipantDestroy(old);
    QEL_LOG_DEBUG(Log(), "%s: Participant added: %s, %s, %s, %s, %s, %s, %d, %d, %d, %s", op, a,
                  Str(&record->endpointId), Str(&record->userId),
                  QelCsConfDataMessageClientTypeStr(record->clientType),
                  QelCsConfDataMessageClearanceStr(record->clearance),
                  QelCsConfDataMessageJobStr(record->job), record->videoBlocked ? 1 : 0,
                  record->audioBlocked ? 1 : 0, record->shareBlocked ? 1 : 0,
                  Str(&record->participantUri));
    return true;
}

// Takes a record out of the table, destroys it and appends a Remove item. It fails if the altId is
// missing, the lookup fails, the request is not allowed, or the item or the removal does not go
// through.
bool QelCsConfDataParticipantDataRemoveWithResultList(QelCsConfDataParticipantData* data,
                                                      const QelString* altId,
                                                      const QelString* focusId, bool directOnly,
                                                      Vector_* list)
{
    const char* op = "ConfDataParticipantDataRemoveWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    if (altId == nullptr)
    {
        QEL_LOG_ERROR(Log(), "%s: Participant can not be removed due to invalid information.", op);
        return false;
    }
    bool failed = false;
    R* record = Lookup(data, altId, op, &failed);
    if (failed)
        return false;
    // Removing an absent participant counts as success, but no item is appended, so callers that
    // test the item count see no change.
    if (record == nullptr)
    {
        QEL_LOG_DEBUG(Log(), "%s: Participant already doesn't exist: %s.", op, Str(altId));
        return true;
    }
    if (!Allowed(record, focusId, directOnly, op, "remove"))
        return false;
    const char* a = Str(&record->altId);
    // The item is written before the table is touched: if this fails, the record is still in
    // place, and if the removal fails afterwards, the item is easily taken back.
    if (!AppendRemove(list, &record->altId))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding participant remove to result list: %s", op, a);
        return false;
    }
    if (!Table_::Remove(&data->table, record))
    {
        QEL_LOG_ERROR(Log(), "%s: Error removing participant: %s", op, a);
        // Nothing was appended since the Remove item above, so the last item in the list is that
        // one.
        PopItem(list);
        return false;
    }
    QEL_LOG_DEBUG(Log(), "%s: Participant removed: %s", op, a);
    // The logged name lies inside the record, so the record is destroyed only after the last
    // message.
    QelCsConfDataParticipantDestroy(record);
    return true;
}

// Changes the clearance, the job and the three block flags of an existing record. A null pointer
// means that the field keeps its value; the ids, the URI and the client type can't be changed this
// way.
bool QelCsConfDataParticipantDataChangeWithResultList(
    QelCsConfDataParticipantData* data, const QelString* altId, const QelInt* clearance,
    const QelInt* job, const QelBool* videoBlocked, const QelBool* audioBlocked,
    const QelBool* shareBlocked, const QelString* focusId, bool directOnly, Vector_* list)
{
    const char* op = "ConfDataParticipantDataChangeWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    if (altId == nullptr)
    {
        QEL_LOG_ERROR(Log(), "%s: Participant info can not be changed due to invalid information.",
                      op);
        return false;
    }
    bool failed = false;
    R* record = Lookup(data, altId, op, &failed);
    if (failed)
        return false;
    // Unlike a removal, a change of an absent participant is a failure, because the requested
    // values have nowhere to go.
    if (record == nullptr)
    {
        QEL_LOG_DEBUG(Log(),
                      "%s: Participant info can not be changed because it doesn't exist: %s.", op,
                      Str(altId));
        return false;
    }
    if (!Allowed(record, focusId, directOnly, op, "change"))
        return false;
    const char* a = Str(&record->altId);
    // The item passes on the caller's pointers, so it names just the fields that were given: with
    // only videoBlocked set, it holds the altId and that flag. It is appended even if the values
    // equal the current ones, and before the record is changed, so that a failure leaves the
    // record as it was.
    if (!QelCsConfDataMessageParticipantListAdd(
            list, QELCSCONFDATAPARSERITEMTYPE_Change, &record->altId, nullptr, nullptr, nullptr,
            clearance, job, videoBlocked, audioBlocked, shareBlocked, nullptr))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding participant to result list: %s", op, a);
        return false;
    }
    if (clearance != nullptr)
    {
        record->clearance = *clearance;
        QEL_LOG_DEBUG(Log(), "%s: Clearance updated: %s - %s", op, a,
                      QelCsConfDataMessageClearanceStr(record->clearance));
    }
    if (job != nullptr)
    {
        record->job = *job;
        QEL_LOG_DEBUG(Log(), "%s: Job updated: %s - %s", op, a,
                      QelCsConfDataMessageJobStr(record->job));
    }
    // Pairs each given flag with its field in the record. The names below share the index, so both
    // arrays need the same order and length; index 1 is audioBlocked in both.
    const std::pair<const QelBool*, QelBool R::*> flags[] = {{videoBlocked, &R::videoBlocked},
                                                             {audioBlocked, &R::audioBlocked},
                                                             {shareBlocked, &R::shareBlocked}};
    const char* const names[] = {"videoBlocked", "audioBlocked", "shareBlocked"};
    for (size_t i = 0; i < std::size(flags); ++i)
    {
        if (flags[i].first == nullptr)
            continue;
        record->*flags[i].second = *flags[i].first;
        QEL_LOG_DEBUG(Log(), "%s: Participant %s updated: %s - %d", op, names[i], a,
                      record->*flags[i].second ? 1 : 0);
    }
    return true;
}

// Removes records by URI, by focus or by both, and appends a Remove item for them. A null selector
// is skipped, and finding no match is still a success; only a null data or list makes it return
// false.
bool QelCsConfDataParticipantDataClearWithResultList(QelCsConfDataParticipantData* data,
                                                     const QelString* participantUri,
                                                     const QelString* focusId, Vector_* list)
{
    const char* op = "ConfDataParticipantDataClearWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    QelList_QelVoidPtr removed;
    QelList_QelVoidPtrConstructDefault(&removed, data->table.allocator);
    if (participantUri != nullptr)
        Table_::RemoveByParticipantUri(&data->table, participantUri, &removed);
    // A record that matches both selectors has already left the table in the first step, so it
    // can't enter the removed list twice and be destroyed twice.
    if (focusId != nullptr)
        Table_::RemoveByFocusId(&data->table, focusId, &removed);
    // The loop body destroys the record but not the list node, so the node's link can still be
    // followed to the next one.
    for (QelListNode_QelVoidPtr* n = QelList_QelVoidPtrBegin(&removed);
         n != QelList_QelVoidPtrEnd(&removed);
         n = QelListNodeOf_<QelListNode_QelVoidPtr>(QelListLinksOf_(n)->next))
    {
        R* record = static_cast<R*>(n->value);
        // A failed append is logged and the loop goes on, since the record has already left the
        // table and still has to be destroyed here.
        if (!AppendRemove(list, &record->altId))
            QEL_LOG_ERROR(Log(), "%s: Error adding participant remove to result list: %s", op,
                          Str(&record->altId));
        QEL_LOG_DEBUG(Log(), "%s: Participant removed: %s", op, Str(&record->altId));
        QelCsConfDataParticipantDestroy(record);
    }
    QelList_QelVoidPtrDestruct(&removed);
    return true;
}

// Writes the whole table into the message and changes nothing in it, which is why there is no
// changed flag.
bool QelCsConfDataParticipantDataEndpointAdded(QelCsConfDataParticipantData* data,
                                               QelCsConfDataParserMessage* resultMessage)
{
    if (data == nullptr || resultMessage == nullptr)
        return false;
    List list;
    Table_::GetList(&data->table, &list.v, Table_::kAll);
    // The section is added as a full one even when the list is empty. A full section makes
    // RecvdNotify drop what it held before, so an empty one is meaningful too.
    if (!QelCsConfDataMessageAddParticipantTable(resultMessage, true, &list.v))
    {
        QEL_LOG_ERROR(Log(),
                      "ConfDataParticipantDataEndpointAdded: Error adding participant info to "
                      "resultMessage.");
        return false;
    }
    return true;
}

// Like EndpointAdded, but the new cascade is not sent the participants that belong to its own
// focus.
bool QelCsConfDataParticipantDataCascadeAdded(QelCsConfDataParticipantData* data,
                                              const QelString* focusId,
                                              QelCsConfDataParserMessage* resultMessage)
{
    if (data == nullptr || focusId == nullptr || resultMessage == nullptr)
        return false;
    List list;
    Table_::GetList(&data->table, &list.v, Table_::kDirect);
    // Appends to the same list as the direct participants. With A direct, B under focus f1 and C
    // under f2, a call for f1 sends A and C.
    Table_::GetList(&data->table, &list.v, Table_::kIndirect, focusId);
    if (!QelCsConfDataMessageAddParticipantTable(resultMessage, true, &list.v))
    {
        QEL_LOG_ERROR(Log(),
                      "ConfDataParticipantDataCascadeAdded: Error adding participant info to "
                      "resultMessage.");
        return false;
    }
    return true;
}

namespace
{

// The common part of EndpointLeft and CascadeLeft, each of which gives one selector and leaves the
// other null.
bool Left(D* data, const QelString* participantUri, const QelString* focusId,
          QelCsConfDataParserMessage* message, QelBool* changed, const char* op)
{
    if (data == nullptr || message == nullptr || changed == nullptr)
        return false;
    List list;
    // The result can be ignored: this call fails only for a null data or list, and neither can be
    // null here.
    QelCsConfDataParticipantDataClearWithResultList(data, participantUri, focusId, &list.v);
    // If nobody was removed, the call succeeds and leaves both the message and the changed flag
    // untouched.
    return list.Count() == 0 || Report(&list.v, false, message, changed, op);
}

} // namespace

bool QelCsConfDataParticipantDataEndpointLeft(QelCsConfDataParticipantData* data,
                                              const QelString* participantUri,
                                              QelCsConfDataParserMessage* resultMessage,
                                              QelBool* changed)
{
    // Left takes a null selector to mean "do not select by this" and would report success without
    // removing anything, so a missing URI is refused here.
    if (participantUri == nullptr)
        return false;
    return Left(data, participantUri, nullptr, resultMessage, changed,
                "ConfDataParticipantDataEndpointLeft");
}

bool QelCsConfDataParticipantDataCascadeLeft(QelCsConfDataParticipantData* data,
                                             const QelString* focusId,
                                             QelCsConfDataParserMessage* resultMessage,
                                             QelBool* changed)
{
    // A null focusId is refused for the same reason as the null URI in EndpointLeft.
    if (focusId == nullptr)
        return false;
    return Left(data, nullptr, focusId, resultMessage, changed,
                "ConfDataParticipantDataCascadeLeft");
}

// Applies the participant section of a received message to the table and collects the resulting
// changes for the result message. An item that can't be applied is logged and skipped; it neither
// stops the rest nor makes the call fail.
bool QelCsConfDataParticipantDataRecvdNotify(QelCsConfDataParticipantData* data,
                                             QelCsConfDataParserMessage* message,
                                             const QelString* focusId,
                                             const QelString* sourceFocusId,
                                             QelCsConfDataParserMessage* resultMessage,
                                             QelBool* changed)
{
    const char* op = "ConfDataParticipantDataRecvdNotify";
    if (data == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    QelBool full = false;
    // A message without a participant section is no error; there is simply nothing to do.
    if (!QelCsConfDataMessageHasParticipantTable(message, &full))
        return true;
    Vector_* items = nullptr;
    if (!QelCsConfDataMessageGetParticipantTable(message, &items))
    {
        QEL_LOG_ERROR(Log(), "%s: Error getting participant information from message.", op);
        return false;
    }
    const QelSizeT count = QelCsConfDataMessageParticipantListGetNumParticipants(items);
    QEL_LOG_INFO(Log(), "%s: Updating %lu participants in table (fullUpdate = %d).", op,
                 static_cast<unsigned long>(count), full ? 1 : 0);
    List result;
    bool replaced = false;
    // A full update without a focus replaces the whole table. No Remove items are written for it,
    // because the result is then reported as a full section, which itself replaces the receiver's
    // old state.
    if (full && focusId == nullptr)
    {
        Table_::Clear(&data->table);
        replaced = true;
    }
    else if (full)
        QelCsConfDataParticipantDataClearWithResultList(data, nullptr, focusId, &result.v);
    for (QelSizeT n = 0; n < count; ++n)
    {
        const unsigned long index = static_cast<unsigned long>(n);
        QelCsConfDataParserItemType type = -1;
        QelString *altId, *endpointId, *userId, *uri;
        const QelInt *clientType, *clearance, *job;
        QelBool *video, *audio, *share;
        // The pointers above have no value until this call succeeds, so a failure has to skip the
        // item before any of them is read.
        if (!QelCsConfDataMessageParticipantListGetInfo(items, n, &type, &altId, &endpointId,
                                                        &userId, &clientType, &clearance, &job,
                                                        &video, &audio, &share, &uri))
        {
            QEL_LOG_ERROR(Log(),
                          "%s: Error getting participant %lu information from added list, "
                          "skipping.",
                          op, index);
            continue;
        }
        switch (type)
        {
        case QELCSCONFDATAPARSERITEMTYPE_Remove:
            // With a focusId, only records of that focus can be removed. Without one, directOnly
            // being false lets the request reach any record.
            if (!QelCsConfDataParticipantDataRemoveWithResultList(data, altId, focusId, false,
                                                                  &result.v))
                QEL_LOG_WARNING(Log(), "%s: Could not remove participant %lu from table, skipping.",
                                op, index);
            break;
        case QELCSCONFDATAPARSERITEMTYPE_Change:
            if (!QelCsConfDataParticipantDataChangeWithResultList(
                    data, altId, clearance, job, video, audio, share, focusId, false, &result.v))
                QEL_LOG_WARNING(
                    Log(), "%s: Could not change participant %lu information in table, skipping.",
                    op, index);
            break;
        // The focus ids come from this call and not from the item. Storing focusId in the record
        // is what lets later changes and removals from the same focus pass the Allowed check.
        case QELCSCONFDATAPARSERITEMTYPE_Add:
            if (!QelCsConfDataParticipantDataAddWithResultList(
                    data, altId, uri, focusId, sourceFocusId, endpointId, userId, clientType,
                    clearance, job, video, audio, share, &result.v))
                QEL_LOG_WARNING(Log(), "%s: Could not add participant %lu to table, skipping.", op,
                                index);
            break;
        default:
            QEL_LOG_ERROR(Log(), "%s: Unknown item type in participant %lu information, skipping.",
                          op, index);
            break;
        }
    }
    // After a whole replacement even an empty result has to be reported: a full update with no
    // participants has emptied the table, and receivers learn that from a full section without
    // items.
    if (!replaced && result.Count() == 0)
        return true;
    return Report(&result.v, replaced, resultMessage, changed, op);
}

// A publish changes nothing here: the message, the result message and the changed flag are all
// ignored.
bool QelCsConfDataParticipantDataRecvdPublish(QelCsConfDataParticipantData* data,
                                              QelCsConfDataParserMessage*, const QelString*,
                                              QelCsConfDataParserMessage*, QelBool*)
{
    return data != nullptr;
}

// Applies a single add, change or removal for a direct participant. The null focusId together with
// directOnly keeps changes and removals away from records that belong to a focus.
bool QelCsConfDataParticipantDataUpdate(QelCsConfDataParticipantData* data,
                                        QelCsConfDataParserItemType infoType,
                                        const QelString* altId, const QelString* endpointId,
                                        const QelString* participantUri, const QelString* userId,
                                        const QelInt* clientType, const QelInt* clearance,
                                        const QelInt* job, const QelBool* videoBlocked,
                                        const QelBool* audioBlocked, const QelBool* shareBlocked,
                                        QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    const char* op = "QelCsConfDataParticipantDataUpdate";
    if (data == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    // Used for logging only. A null altId is still handed on as null, and the called method
    // refuses it.
    const char* a = altId != nullptr ? Str(altId) : "";
    List result;
    switch (infoType)
    {
    case QELCSCONFDATAPARSERITEMTYPE_Remove:
        QEL_LOG_INFO(Log(), "%s: Removing participant %s from table.", op, a);
        // A refused request is logged and leaves the result empty, so the function still returns
        // true. The changed flag, not the return value, tells whether something happened.
        if (!QelCsConfDataParticipantDataRemoveWithResultList(data, altId, nullptr, true,
                                                              &result.v))
            QEL_LOG_WARNING(Log(), "%s: Could not remove participant %s from table, skipping.", op,
                            a);
        break;
    case QELCSCONFDATAPARSERITEMTYPE_Change:
        QEL_LOG_INFO(Log(), "%s: Updating participant %s in table.", op, a);
        if (!QelCsConfDataParticipantDataChangeWithResultList(
                data, altId, clearance, job, videoBlocked, audioBlocked, shareBlocked, nullptr,
                true, &result.v))
            QEL_LOG_WARNING(Log(),
                            "%s: Could not change participant %s information in table, skipping.",
                            op, a);
        break;
    case QELCSCONFDATAPARSERITEMTYPE_Add:
        QEL_LOG_INFO(Log(), "%s: Adding participant %s to table.", op, a);
        // Null focus ids make the new record a direct participant, which later calls of this
        // function may then change or remove.
        if (!QelCsConfDataParticipantDataAddWithResultList(
                data, altId, participantUri, nullptr, nullptr, endpointId, userId, clientType,
                clearance, job, videoBlocked, audioBlocked, shareBlocked, &result.v))
            QEL_LOG_WARNING(Log(), "%s: Could not add participant %s to table, skipping.", op, a);
        break;
    default:
        QEL_LOG_ERROR(Log(), "%s: Unknown item type in participant %s information, skipping.", op,
                      a);
        break;
    }
    return result.Count() == 0 || Report(&result.v, false, resultMessage, changed, op);
}

// Sets the given block flags on the direct participants and writes one Change item per record that
// really differs. A null flag is left alone on all of them.
bool QelCsConfDataParticipantDataChangeAllDirect(
    QelCsConfDataParticipantData* data, const QelBool* videoBlocked, const QelBool* audioBlocked,
    const QelBool* shareBlocked, QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    const char* op = "QelCsConfDataParticipantDataChangeAllDirect";
    if (data == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    List result;
    Table_::Walk(&data->table,
                 [&](R* record)
                 {
                     if (QelStringGetLength(&record->focusId) != 0)
                         return false;
                     // The three arrays share one index, so their order has to match, and it also
                     // has to match the order of the flag arguments in the append call below.
                     const QelBool* given[] = {videoBlocked, audioBlocked, shareBlocked};
                     QelBool R::*fields[] = {&R::videoBlocked, &R::audioBlocked, &R::shareBlocked};
                     // Holds just the flags that differ, so the item leaves out the rest. If a
                     // record has video off and audio on, and the call gives video on, audio on
                     // and no share flag, only the video entry is set and the item carries only
                     // that flag.
                     const QelBool* changes[3] = {};
                     bool any = false;
                     for (size_t i = 0; i < 3; ++i)
                     {
                         if (given[i] == nullptr || record->*fields[i] == *given[i])
                             continue;
                         record->*fields[i] = *given[i];
                         changes[i] = given[i];
                         any = true;
                     }
                     // A record that already has all the given values gets no item.
                     if (any && !QelCsConfDataMessageParticipantListAdd(
                                    &result.v, QELCSCONFDATAPARSERITEMTYPE_Change, &record->altId,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, changes[0],
                                    changes[1], changes[2], nullptr))
                         QEL_LOG_ERROR(Log(), "%s: Error adding participant to result list: %s", op,
                                       Str(&record->altId));
                     return any;
                 });
    // If no direct participant differed, the call succeeds without adding a section or setting the
    // changed flag.
    return result.Count() == 0 || Report(&result.v, false, resultMessage, changed, op);
}
