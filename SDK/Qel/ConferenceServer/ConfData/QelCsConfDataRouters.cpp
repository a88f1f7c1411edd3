// The router kind of the conference tables, with its five per-kind time
// heaps, and the table set that fans every operation out to the four kinds.
#include <cstring>
#include <utility>

#include "QelCsConfDataTableInternal.h"
#include "SDK/Qel/Utils/QelHeapT.h"

using namespace qelcsconfdata;

typedef QelCsConfDataRouter R;
typedef QelCsConfDataRouterTable T;
// One heap entry, standing for one router in one kind's heap. The block holds its own copy of the
// time, and its index names the slot it sits in, so that it can be taken out of the middle of the
// heap without a search. The router points back to it through blocks[kind], so heap, block and
// router have to be updated together.
typedef QelCsConfDataRouterTableTimeHeapBlock Block;
typedef QelVector_QelCsConfDataParserRouterType Vector_;

QEL_HEAP_DEFINE(QelCsConfDataRouterTableTimeHeapBlockPtr)

// ---------------------------------------------------------------- heap elements

QelCsConfDataRouterTableTimeHeapBlockPtr* QelCsConfDataRouterTableTimeHeapBlockPtrConstructCopy(
    QelCsConfDataRouterTableTimeHeapBlockPtr* p,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* other)
{
    *p = *other;
    return p;
}
QelCsConfDataRouterTableTimeHeapBlockPtr* QelCsConfDataRouterTableTimeHeapBlockPtrAssign(
    QelCsConfDataRouterTableTimeHeapBlockPtr* p,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* other)
{
    *p = *other;
    return p;
}
// Heap elements are bare pointers, so dropping one from the heap does not free the block behind
// it. DropBlock and QelCsConfDataRouterTableTimeHeapClear therefore take the block out first and
// free it themselves.
void QelCsConfDataRouterTableTimeHeapBlockPtrDestruct(QelCsConfDataRouterTableTimeHeapBlockPtr*) {}
// Equality is identity of the block, not of its time: two routers set at the same moment still
// have two different entries.
bool QelCsConfDataRouterTableTimeHeapBlockPtrEqual(
    const QelCsConfDataRouterTableTimeHeapBlockPtr* a,
    const QelCsConfDataRouterTableTimeHeapBlockPtr* b)
{
    return *a == *b;
}
// The comparison is turned round, so the block with the larger time orders first. With times 700
// and 900, the 900 block is the lesser one and belongs at slot 0, where
// QelCsConfDataRouterTableGetRecentOnJoin looks for the newest router.
bool QelCsConfDataRouterTableTimeHeapBlockPtrLess(const QelCsConfDataRouterTableTimeHeapBlockPtr* a,
                                                  const QelCsConfDataRouterTableTimeHeapBlockPtr* b)
{
    return (*a)->time > (*b)->time;
}
// Exchanges two heap slots and keeps each block's index equal to the slot it is in. If slot 0
// holds X (index 0) and slot 2 holds Y (index 2), swapping the pointers puts Y in slot 0 still
// saying 2. Swapping the indices then gives Y 0 and X 2.
bool QelCsConfDataRouterTableTimeHeapBlockPtrSwap(QelCsConfDataRouterTableTimeHeapBlockPtr* a,
                                                  QelCsConfDataRouterTableTimeHeapBlockPtr* b)
{
    std::swap(*a, *b);
    // Without this second swap DropBlock would later remove some other router's block and free one
    // that the heap still holds.
    std::swap((*a)->index, (*b)->index);
    return true;
}
// Logs an entry as its time followed by its slot, for instance 700[2].
void QelCsConfDataRouterTableTimeHeapBlockPtrDump(const QelCsConfDataRouterTableTimeHeapBlockPtr* p)
{
    QEL_LOG_INFO(QelCsConfDataGetLog(), "%lld[%llu]", static_cast<long long>((*p)->time),
                 static_cast<unsigned long long>((*p)->index));
}

namespace
{

QelLogCategory Log()
{
    return QelCsConfDataGetLog();
}

const char* Str(const QelString* s)
{
    return QelStringGetCStr(s);
}

// Looked up by kind number, so the order must match the QELCSCONFDATA_ONJOIN constants. The same
// order, video block, audio block, share block, video off, audio off, is used by the given arrays
// further down and by the argument order of the message list calls.
const char* const kKindNames[QELCSCONFDATA_ONJOIN_KINDS] = {
    "VideoBlockOnJoin", "AudioBlockOnJoin", "ShareBlockOnJoin", "VideoOffOnJoin", "AudioOffOnJoin"};

// The maps store untyped pointers. The cast holds because QelCsConfDataRouterTableAdd puts nothing
// but routers into both the primary and the focus map.
R* RecordOf(QelCsConfDataMapEntry e)
{
    return static_cast<R*>(e->value.second);
}

// Steps through the links kept in the entry itself, so the entry must still be in the map. A loop
// that erases has to step on before it erases, as QelCsConfDataRouterTableRemoveByFocusId does.
QelCsConfDataMapEntry Next(QelCsConfDataMapEntry e)
{
    return QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(QelListLinksOf_(e)->next);
}

// A block remembers the allocator it came from, so it can be freed without the table at hand. It
// must be out of its heap by then.
void FreeBlock(Block* block)
{
    QelAllocatorDeallocate(block->allocator, block, sizeof(Block));
}

// Takes the router's block of a kind out of its heap and frees it.
void DropBlock(T* table, R* router, int kind)
{
    Block* block = router->blocks[kind];
    // No block is the normal state for a kind whose indication is DC, so there is nothing to do.
    if (block == nullptr)
        return;
    // Relies on the index being current, which the swap function and the starting index set in
    // QelCsConfDataRouterTableTimeHeapAdd see to. The block is freed only after the removal,
    // because the heap still reads it while it reorders.
    QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrRemoveAt(&table->heaps[kind], block->index);
    FreeBlock(block);
    // Clearing the pointer makes a second call harmless, which the undo path of
    // QelCsConfDataRouterTableAdd and repeated updates depend on.
    router->blocks[kind] = nullptr;
}

// A kind in state DC has no block in its heap, so such a router can not be found as the most
// recent one of that kind.
bool IsDc(const QelCsConfDataRouterOnJoinState& state)
{
    return state.indication == QELCSCONFDATAPARSERONJOINTYPE_DC;
}

// Ties the result vector to a scope, so that each early return of the functions below still
// destructs it. Copying is ruled out because two copies would destruct the same vector contents.
struct List
{
    Vector_ v;
    List() { QelVector_QelCsConfDataParserRouterTypeConstructDefault(&v, QelMallocAllocatorGet()); }
    ~List() { QelVector_QelCsConfDataParserRouterTypeDestruct(&v); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    QelSizeT Count() const { return QelCsConfDataMessageRouterListGetNumRouters(&v); }
};

// Builds an Add item from the state the router has stored, not from what a caller once passed in.
// A negative age, for example, was stored as 0 and goes out as 0.
bool AppendAdd(Vector_* list, const R* r)
{
    const QelCsConfDataRouterOnJoinState* s = r->onJoin;
    return QelCsConfDataMessageRouterListAdd(
        list, QELCSCONFDATAPARSERITEMTYPE_Add, &r->routerId, &s[0].indication, &s[0].age,
        &s[1].indication, &s[1].age, &s[2].indication, &s[2].age, &s[3].indication, &s[3].age,
        &s[4].indication, &s[4].age);
}

// A removal is identified by the router id alone, so the five indication and age pairs are left
// null.
bool AppendRemove(Vector_* list, const QelString* routerId)
{
    return QelCsConfDataMessageRouterListAdd(list, QELCSCONFDATAPARSERITEMTYPE_Remove, routerId,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
}

// Puts the collected items into the result message and raises the changed flag only if that
// worked. It does not lower the flag, so a change reported earlier by another kind is kept.
bool Report(Vector_* list, bool full, QelCsConfDataParserMessage* message, QelBool* changed,
            const char* op)
{
    if (!QelCsConfDataMessageAddRouterTable(message, full, list))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding router info to resultMessage.", op);
        return false;
    }
    *changed = true;
    return true;
}

// The focus check of a change or removal: without a focus id only a local
// router, with one only a router of that focus.
bool Allowed(const R* router, const QelString* focusId, const char* op, const char* request)
{
    // A null focus id stands for a request made on this side, as from
    // QelCsConfDataRouterDataUpdate. Such a request may not touch a router that was learned from
    // another focus.
    if (focusId == nullptr)
    {
        if (QelCsConfDataRouterIsLocal(router))
            return true;
        QEL_LOG_WARNING(Log(), "%s: Router %s request with NULL focusId: %s.", op, request,
                        Str(&router->routerId));
        return false;
    }
    if (QelStringEqual(focusId, &router->focusId))
        return true;
    QEL_LOG_WARNING(Log(), "%s: Router %s request from wrong focusId: %s.", op, request,
                    Str(&router->routerId));
    return false;
}

} // namespace

// ---------------------------------------------------------------- words

const char* QelCsConfDataRouterOnJoinKindStr(int kind)
{
    // A kind outside the table gives a word instead of an access past the array, so the result can
    // go straight into a log line.
    return kind >= 0 && kind < QELCSCONFDATA_ONJOIN_KINDS ? kKindNames[kind] : "UNKNOWN";
}

const char* QelCsConfDataRouterOnJoinStr(QelInt indication)
{
    switch (indication)
    {
    case QELCSCONFDATAPARSERONJOINTYPE_DC:
        return "DC";
    case QELCSCONFDATAPARSERONJOINTYPE_Active:
        return "Active";
    case QELCSCONFDATAPARSERONJOINTYPE_Cleared:
        return "Cleared";
    default:
        return "UNKNOWN";
    }
}

// Builds the indication's word as a string object in out. An indication outside the three known
// ones still gives a string, reading UNKNOWN. Null is returned if out or the allocator is null.
QelString* QelCsConfDataRouterOnJoinConstructString(QelString* out, QelInt indication,
                                                    QelAllocator* allocator)
{
    if (out == nullptr || allocator == nullptr)
        return nullptr;
    return QelStringConstructCStr(out, QelCsConfDataRouterOnJoinStr(indication), allocator);
}

// Reads the word back into an indication. The comparison is exact and case sensitive, so "Active"
// is recognised but "active" is not. Null and unknown text both come out as DC, which means the
// kind gets no heap entry.
QelCsConfDataParserOnJoinType QelCsConfDataRouterOnJoinGetFromString(const QelString* text)
{
    if (text == nullptr)
        return QELCSCONFDATAPARSERONJOINTYPE_DC;
    if (std::strcmp(Str(text), "Active") == 0)
        return QELCSCONFDATAPARSERONJOINTYPE_Active;
    if (std::strcmp(Str(text), "Cleared") == 0)
        return QELCSCONFDATAPARSERONJOINTYPE_Cleared;
    return QELCSCONFDATAPARSERONJOINTYPE_DC;
}

// ---------------------------------------------------------------- records

QelCsConfDataRouter* QelCsConfDataRouterCreate(
    const QelString* routerId, const QelString* focusId, const QelString* sourceFocusId,
    const QelCsConfDataParserOnJoinType (&indications)[QELCSCONFDATA_ONJOIN_KINDS],
    const QelTime (&ages)[QELCSCONFDATA_ONJOIN_KINDS],
    const QelTime (&receivedTimes)[QELCSCONFDATA_ONJOIN_KINDS], QelAllocator* allocator)
{
    if (routerId == nullptr || allocator == nullptr)
        return nullptr;
    // Stands in for a focus id or source focus id that was not given, so that the record has a
    // string in each field. A router made without a focus id is thereby local, since
    // QelCsConfDataRouterIsLocal tests for length zero.
    const QelString empty = {};
    // Pairs each string field with the text it is to receive. A new string field of the record has
    // to be listed here and also destructed in QelCsConfDataRouterDestroy.
    const std::pair<QelString R::*, const QelString*> copies[] = {
        {&R::routerId, routerId},
        {&R::focusId, focusId ? focusId : &empty},
        {&R::sourceFocusId, sourceFocusId ? sourceFocusId : &empty}};
    R* router = NewRecord(copies, allocator);
    if (router == nullptr)
        return nullptr;
    // The result needs no check, since the router exists and k stays within the range of kinds.
    // The new router is in no table yet, so no heap has to be brought up to date here.
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        QelCsConfDataRouterSetOnJoin(router, k, indications[k], ages[k], receivedTimes[k]);
    return router;
}

// Frees the record but does not take it out of anything. A router in a table must first go through
// QelCsConfDataRouterTableRemove, or the maps and heap blocks would be left pointing at freed
// memory. Null is accepted, which lets the add path pass an old router that may not exist.
void QelCsConfDataRouterDestroy(QelCsConfDataRouter* router)
{
    if (router == nullptr)
        return;
    QelStringDestruct(&router->routerId);
    QelStringDestruct(&router->focusId);
    QelStringDestruct(&router->sourceFocusId);
    QelAllocatorDeallocate(router->allocator, router, sizeof(R));
}

// Stores one kind's indication and works out when it was set, so that indications received at
// different times can be compared. Received at 1000 with age 300, it was set at 700. This changes
// only the record: for a router in a table, QelCsConfDataRouterTableUpdateOnJoin must follow to
// move its heap entry.
bool QelCsConfDataRouterSetOnJoin(QelCsConfDataRouter* router, int kind,
                                  QelCsConfDataParserOnJoinType indication, QelTime age,
                                  QelTime receivedTime)
{
    if (router == nullptr || kind < 0 || kind >= QELCSCONFDATA_ONJOIN_KINDS)
        return false;
    // A negative age would date the indication after its reception.
    QelCsConfDataRouterOnJoinState& s = router->onJoin[kind];
    s.indication = indication;
    s.age = age < 0 ? 0 : age;
    s.receivedTime = receivedTime < 0 ? 0 : receivedTime;
    // Uses the two corrected values above. An age larger than the reception time gives a negative
    // set time, which still sorts as older: received at 100 with age 300 is -200.
    s.setTime = s.receivedTime - s.age;
    return true;
}

// A router is local if it has no focus id. This decides whether it gets an entry in the focus map,
// whether a null focus id may change it, and whether the cascade filter can leave it out.
bool QelCsConfDataRouterIsLocal(const QelCsConfDataRouter* router)
{
    return router != nullptr && QelStringGetLength(&router->focusId) == 0;
}

// ---------------------------------------------------------------- table

QelCsConfDataRouterTable* QelCsConfDataRouterTableConstruct(QelCsConfDataRouterTable* table,
                                                            QelAllocator* allocator)
{
    if (table == nullptr || allocator == nullptr)
        return nullptr;
    if (QelUnordered_QelString__QelVoidPtrConstruct(&table->primary, QelStringKeyHash, 10,
                                                    allocator, allocator) == nullptr)
        return nullptr;
    // Two maps over the same routers: primary by router id, with one router for each id, and focus
    // by focus id, where many routers may share a key. If the second can not be built the first is
    // taken down again, so a failed construct leaves nothing to destruct.
    if (QelUnordered_QelString__QelVoidPtrConstruct(&table->focus, QelStringKeyHash, 10, allocator,
                                                    allocator) == nullptr)
    {
        QelUnordered_QelString__QelVoidPtrDestruct(&table->primary);
        return nullptr;
    }
    for (QelCsConfDataRouterTableTimeHeap& heap : table->heaps)
        QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrConstructDefault(&heap, allocator);
    // Kept for later use: heap blocks are allocated from it, and so are the routers made in
    // QelCsConfDataRouterDataAddWithResultList.
    table->allocator = allocator;
    return table;
}

void QelCsConfDataRouterTableDestruct(QelCsConfDataRouterTable* table)
{
    if (table == nullptr)
        return;
    // Must come first, because the heaps and maps hold bare pointers. Destructing them before the
    // clear would lose the blocks and the routers.
    QelCsConfDataRouterTableClear(table);
    for (QelCsConfDataRouterTableTimeHeap& heap : table->heaps)
        QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrDestruct(&heap);
    QelUnordered_QelString__QelVoidPtrDestruct(&table->primary);
    QelUnordered_QelString__QelVoidPtrDestruct(&table->focus);
}

// Frees each block in the heap but leaves the routers' blocks pointers as they were. The routers
// must therefore be destroyed afterwards, as QelCsConfDataRouterTableClear does, or have those
// pointers reset before they are used again.
void QelCsConfDataRouterTableTimeHeapClear(QelCsConfDataRouterTableTimeHeap* heap)
{
    if (heap == nullptr)
        return;
    while (QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(heap) != 0)
    {
        // The pointer has to be read before the pop, since the slot is gone afterwards while the
        // block still needs freeing.
        Block* top = *QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrAt(heap, 0);
        QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrPop(heap);
        FreeBlock(top);
    }
}

// Empties the table and destroys the routers in it, so any router pointer a caller still holds is
// dead afterwards. To keep a router, take it out with QelCsConfDataRouterTableRemove first.
void QelCsConfDataRouterTableClear(QelCsConfDataRouterTable* table)
{
    if (table == nullptr)
        return;
    for (QelCsConfDataRouterTableTimeHeap& heap : table->heaps)
        QelCsConfDataRouterTableTimeHeapClear(&heap);
    QelCsConfDataMapEntry end = QelUnordered_QelString__QelVoidPtrEnd(&table->primary);
    // Only the primary map is walked, because it holds each router exactly once. Going through the
    // focus map as well would destroy the routers of other focuses a second time.
    for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&table->primary);
         e != end; e = Next(e))
        QelCsConfDataRouterDestroy(RecordOf(e));
    QelUnordered_QelString__QelVoidPtrClear(&table->primary);
    QelUnordered_QelString__QelVoidPtrClear(&table->focus);
}

QelSizeT QelCsConfDataRouterTableSize(const QelCsConfDataRouterTable* table)
{
    return table == nullptr ? 0 : QelUnordered_QelString__QelVoidPtrSize(&table->primary);
}

QelCsConfDataRouterTableTimeHeapBlock*
QelCsConfDataRouterTableTimeHeapAdd(QelCsConfDataRouterTableTimeHeap* heap,
                                    QelCsConfDataRouter* router, QelTime time,
                                    QelAllocator* allocator)
{
    if (heap == nullptr || router == nullptr || allocator == nullptr)
        return nullptr;
    Block* block = static_cast<Block*>(QelAllocatorAllocate(allocator, sizeof(Block)));
    if (block == nullptr)
        return nullptr;
    // The size before the push is the slot a newly appended element gets, so it is the right
    // starting index. With three blocks in the heap the new one starts at 3, and the swap function
    // corrects the index as the block moves up.
    const QelSizeT before = QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(heap);
    *block = Block{before, time, router, allocator};
    QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrPush(heap, &block);
    // The heap reports no failure; a heap that did not grow did not take it.
    if (QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(heap) == before)
    {
        FreeBlock(block);
        return nullptr;
    }
    return block;
}

// Brings one kind's heap in line with the router's current state by dropping the old entry and
// adding a new one with the new set time. The old block has its own copy of the time, so changing
// the router beforehand does not disturb the heap order. If the add fails the router is left with
// no block for that kind.
bool QelCsConfDataRouterTableUpdateOnJoin(QelCsConfDataRouterTable* table,
                                          QelCsConfDataRouter* router, int kind)
{
    if (table == nullptr || router == nullptr || kind < 0 || kind >= QELCSCONFDATA_ONJOIN_KINDS)
        return false;
    DropBlock(table, router, kind);
    // DC means there is no indication to rank, so having no block is a success here and not a
    // failure.
    if (IsDc(router->onJoin[kind]))
        return true;
    router->blocks[kind] = QelCsConfDataRouterTableTimeHeapAdd(
        &table->heaps[kind], router, router->onJoin[kind].setTime, table->allocator);
    return router->blocks[kind] != nullptr;
}

// Puts a router into both maps and the five heaps, or into none of them. On success the table is
// responsible for the router and destroys it when cleared. On failure it stays with the caller,
// and existing, if given, names the router that already holds the id.
bool QelCsConfDataRouterTableAdd(QelCsConfDataRouterTable* table, QelCsConfDataRouter* router,
                                 QelCsConfDataRouter** existing)
{
    if (existing != nullptr)
        *existing = nullptr;
    // A router remembers the one table it is in. Adding it twice would overwrite its map entries
    // and blocks, and the earlier ones could no longer be removed.
    if (table == nullptr || router == nullptr || router->table != nullptr)
        return false;
    bool inserted = false;
    QelCsConfDataMapEntry primary =
        Insert(&table->primary, &router->routerId, router, true, &inserted);
    if (!inserted)
    {
        // An entry that was returned but not inserted is the one already holding this id. If no
        // entry came back either, the insert itself failed and existing stays null, which is how
        // the caller tells a conflict from an error.
        if (primary != nullptr && existing != nullptr)
            *existing = RecordOf(primary);
        return false;
    }
    router->primaryEntry = primary;
    router->focusEntry = nullptr;
    // Takes back whatever was done so far, in the state the router has at that moment. The
    // router's table is still null at this point, so it may be added again or destroyed.
    auto undo = [&]
    {
        for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
            DropBlock(table, router, k);
        if (router->focusEntry != nullptr)
            QelUnordered_QelString__QelVoidPtrErase(&table->focus, router->focusEntry);
        QelUnordered_QelString__QelVoidPtrErase(&table->primary, primary);
        router->primaryEntry = router->focusEntry = nullptr;
        return false;
    };
    if (!QelCsConfDataRouterIsLocal(router))
    {
        // Keys repeat here, as one focus usually brings several routers, so the insert is not
        // asked to be unique. A null entry is therefore the sign of failure, not the inserted
        // flag.
        router->focusEntry = Insert(&table->focus, &router->focusId, router, false, &inserted);
        if (router->focusEntry == nullptr)
            return undo();
    }
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
    {
        // Cleared first because the update begins by dropping the current block, and a leftover
        // pointer would be taken for a block in this table's heap.
        router->blocks[k] = nullptr;
        if (!QelCsConfDataRouterTableUpdateOnJoin(table, router, k))
            return undo();
    }
    // Set last, so that a router names a table only once it is fully in it.
    router->table = table;
    return true;
}

// Takes the router out of the heaps and both maps without destroying it, so the caller has to
// destroy it or add it again. A router in no table counts as removed and gives true, while one
// that belongs to another table gives false and is left alone.
bool QelCsConfDataRouterTableRemove(QelCsConfDataRouterTable* table, QelCsConfDataRouter* router)
{
    if (table == nullptr || router == nullptr)
        return false;
    if (router->table == nullptr)
        return true;
    if (router->table != table)
        return false;
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        DropBlock(table, router, k);
    QelUnordered_QelString__QelVoidPtrErase(&table->primary, router->primaryEntry);
    // Erased by its stored entry and not by key, because erasing by focus id would also hit the
    // other routers of the same focus.
    if (router->focusEntry != nullptr)
        QelUnordered_QelString__QelVoidPtrErase(&table->focus, router->focusEntry);
    router->primaryEntry = router->focusEntry = nullptr;
    router->table = nullptr;
    return true;
}

QelCsConfDataRouter* QelCsConfDataRouterTableFind(QelCsConfDataRouterTable* table,
                                                  const QelString* routerId)
{
    if (table == nullptr || routerId == nullptr)
        return nullptr;
    QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrFind(&table->primary, routerId);
    return e == QelUnordered_QelString__QelVoidPtrEnd(&table->primary) ? nullptr : RecordOf(e);
}

// Hands the router over to the caller, who must destroy it. Null means that the id was not in the
// table.
QelCsConfDataRouter* QelCsConfDataRouterTableRemoveById(QelCsConfDataRouterTable* table,
                                                        const QelString* routerId)
{
    R* router = QelCsConfDataRouterTableFind(table, routerId);
    if (router != nullptr)
        QelCsConfDataRouterTableRemove(table, router);
    return router;
}

// Moves the routers of one focus out of the table and into the removed list, and returns how many
// there were. The caller must destroy the listed routers. Local routers are not in the focus map,
// so this does not reach them.
QelSizeT QelCsConfDataRouterTableRemoveByFocusId(QelCsConfDataRouterTable* table,
                                                 const QelString* focusId,
                                                 QelList_QelVoidPtr* removed)
{
    if (table == nullptr || focusId == nullptr || removed == nullptr)
        return 0;
    QelSizeT count = 0;
    QelUnordered_QelString__QelVoidPtrIteratorPair range =
        QelUnordered_QelString__QelVoidPtrEqualRange(&table->focus, focusId);
    for (QelCsConfDataMapEntry e = range.first; e != range.second;)
    {
        R* router = RecordOf(e);
        // Must happen before the removal, which erases the entry e stands on. The end of the range
        // lies outside the erased entries and stays usable.
        e = Next(e);
        QelVoidPtr pointer = router;
        // Listed before it is removed: a router that can not be listed stays in the table, where
        // it is still owned. In the other order nobody would hold it any more.
        if (!QelList_QelVoidPtrPushBack(removed, &pointer))
            continue;
        QelCsConfDataRouterTableRemove(table, router);
        ++count;
    }
    return count;
}

// Gives the first router in the map's own order, which has nothing to do with the on-join times.
// The router stays in the table.
QelCsConfDataRouter* QelCsConfDataRouterTableGetFirst(QelCsConfDataRouterTable* table)
{
    if (QelCsConfDataRouterTableSize(table) == 0)
        return nullptr;
    return RecordOf(QelUnordered_QelString__QelVoidPtrBegin(&table->primary));
}

namespace
{

// Calls each for the routers in the table and counts those for which it returned true. The
// callback must not remove routers, since the step to the next entry is taken after it has run.
template <class F> QelSizeT Walk(T* table, F each)
{
    if (table == nullptr)
        return 0;
    QelSizeT count = 0;
    QelCsConfDataMapEntry end = QelUnordered_QelString__QelVoidPtrEnd(&table->primary);
    for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&table->primary);
         e != end; e = Next(e))
        count += each(RecordOf(e)) ? 1 : 0;
    return count;
}

} // namespace

// Appends pointers to the routers without taking them out, so they still belong to the table and
// must not be destroyed through the list. A router that could not be appended is missing from the
// count.
QelSizeT QelCsConfDataRouterTableGetAll(QelCsConfDataRouterTable* table,
                                        QelList_QelVoidPtr* records)
{
    if (records == nullptr)
        return 0;
    return Walk(table,
                [&](R* router)
                {
                    QelVoidPtr pointer = router;
                    return QelList_QelVoidPtrPushBack(records, &pointer);
                });
}

// Appends an Add item for each router, leaving out those that came from the excluded focus, so
// that a cascade is not sent its own routers back. With the excluded id "f1", a router whose
// source focus id is "f1" is skipped. A null excluded id lists them all.
QelSizeT QelCsConfDataRouterTableGetListAll(QelCsConfDataRouterTable* table,
                                            const QelString* excludedFocusId, Vector_* list)
{
    if (list == nullptr)
        return 0;
    return Walk(table,
                [&](R* router)
                {
                    // The test is on the source focus id, not on the focus id that the focus map
                    // uses. Local routers are listed whatever their source focus id says.
                    if (excludedFocusId != nullptr && !QelCsConfDataRouterIsLocal(router) &&
                        QelStringEqual(&router->sourceFocusId, excludedFocusId))
                        return false;
                    return AppendAdd(list, router);
                });
}

// Returns the router whose indication of this kind was set last, or null if no router has one.
// Since the heap orders by set time, a late message with a large age does not win: received at
// 1000 with age 300 (700) loses to received at 900 with age 0 (900).
QelCsConfDataRouter* QelCsConfDataRouterTableGetRecentOnJoin(QelCsConfDataRouterTable* table,
                                                             int kind)
{
    if (table == nullptr || kind < 0 || kind >= QELCSCONFDATA_ONJOIN_KINDS)
        return nullptr;
    QelCsConfDataRouterTableTimeHeapBlockPtr* top =
        QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrAt(&table->heaps[kind], 0);
    return top == nullptr ? nullptr : (*top)->router;
}

// Gives each kind its own named update and lookup function around the general ones. A further kind
// needs a line below as well as its name in kKindNames.
#define QELCSCONFDATA_ROUTER_KIND_DEFINE(Name, kind)                                               \
    bool QelCsConfDataRouterTableUpdate##Name(QelCsConfDataRouterTable* table,                     \
                                              QelCsConfDataRouter* router)                         \
    {                                                                                              \
        return QelCsConfDataRouterTableUpdateOnJoin(table, router, kind);                          \
    }                                                                                              \
    QelCsConfDataRouter* QelCsConfDataRouterTableGetRecent##Name(QelCsConfDataRouterTable* table)  \
    {                                                                                              \
        return QelCsConfDataRouterTableGetRecentOnJoin(table, kind);                               \
    }
QELCSCONFDATA_ROUTER_KIND_DEFINE(VideoBlockOnJoin, QELCSCONFDATA_ONJOIN_VIDEO_BLOCK)
QELCSCONFDATA_ROUTER_KIND_DEFINE(AudioBlockOnJoin, QELCSCONFDATA_ONJOIN_AUDIO_BLOCK)
QELCSCONFDATA_ROUTER_KIND_DEFINE(ShareBlockOnJoin, QELCSCONFDATA_ONJOIN_SHARE_BLOCK)
QELCSCONFDATA_ROUTER_KIND_DEFINE(VideoOffOnJoin, QELCSCONFDATA_ONJOIN_VIDEO_OFF)
QELCSCONFDATA_ROUTER_KIND_DEFINE(AudioOffOnJoin, QELCSCONFDATA_ONJOIN_AUDIO_OFF)

// ---------------------------------------------------------------- data

QelCsConfDataRouterData* QelCsConfDataRouterDataConstruct(QelCsConfDataRouterData* data,
                                                          QelAllocator* allocator)
{
    if (data == nullptr || QelCsConfDataRouterTableConstruct(&data->table, allocator) == nullptr)
        return nullptr;
    return data;
}

void QelCsConfDataRouterDataDestruct(QelCsConfDataRouterData* data)
{
    if (data != nullptr)
        QelCsConfDataRouterTableDestruct(&data->table);
}

void QelCsConfDataRouterDataClear(QelCsConfDataRouterData* data)
{
    if (data != nullptr)
        QelCsConfDataRouterTableClear(&data->table);
}

// Adds a router, replacing one with the same id, and appends an Add item to list. The table and
// the list change together: if a step fails, the old router is put back if possible and the new
// one is destroyed. All five indications and ages must be given, unlike in a change, where missing
// ones are left as they are.
bool QelCsConfDataRouterDataAddWithResultList(
    QelCsConfDataRouterData* data, const QelString* routerId, const QelString* focusId,
    const QelString* sourceFocusId, const QelCsConfDataParserOnJoinType* videoBlockIndication,
    const QelInt64* videoBlockAge, const QelCsConfDataParserOnJoinType* audioBlockIndication,
    const QelInt64* audioBlockAge, const QelCsConfDataParserOnJoinType* shareBlockIndication,
    const QelInt64* shareBlockAge, const QelCsConfDataParserOnJoinType* videoOffIndication,
    const QelInt64* videoOffAge, const QelCsConfDataParserOnJoinType* audioOffIndication,
    const QelInt64* audioOffAge, Vector_* list)
{
    const char* op = "QelCsConfDataRouterDataAddWithResultList";
    const QelCsConfDataParserOnJoinType* given[] = {videoBlockIndication, audioBlockIndication,
                                                    shareBlockIndication, videoOffIndication,
                                                    audioOffIndication};
    const QelInt64* givenAges[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge,
                                   audioOffAge};
    if (data == nullptr || list == nullptr || routerId == nullptr)
        return false;
    QelCsConfDataParserOnJoinType indications[QELCSCONFDATA_ONJOIN_KINDS];
    QelTime ages[QELCSCONFDATA_ONJOIN_KINDS];
    QelTime times[QELCSCONFDATA_ONJOIN_KINDS];
    // One reading serves all five kinds, so that their set times differ only by their ages. It
    // comes from a monotonic clock, so the times are good for comparing and not for use as
    // calendar dates.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
    {
        // Checked before anything is created, so an incomplete request leaves the table and the
        // list untouched.
        if (given[k] == nullptr || givenAges[k] == nullptr)
            return false;
        indications[k] = *given[k];
        ages[k] = *givenAges[k];
        times[k] = now;
    }
    R* router = QelCsConfDataRouterCreate(routerId, focusId, sourceFocusId, indications, ages,
                                          times, data->table.allocator);
    if (router == nullptr)
    {
        QEL_LOG_ERROR(Log(), "%s: Error creating router object for: %s.", op, Str(routerId));
        return false;
    }
    // Points into the new router's own string, so it can be used only while that router exists. In
    // the failure path below the log line therefore comes before the destroy.
    const char* id = Str(&router->routerId);
    // The common way out on failure, for when the new router is not in the table. It puts the
    // replaced router back if there is one, and destroys that too if it can not be added, since
    // nothing else holds it by then.
    auto fail = [&](R* old)
    {
        if (old != nullptr && !QelCsConfDataRouterTableAdd(&data->table, old, nullptr))
        {
            QEL_LOG_ERROR(Log(), "%s: Error undoing replaced router: %s, old router lost.", op, id);
            QelCsConfDataRouterDestroy(old);
        }
        QelCsConfDataRouterDestroy(router);
        return false;
    };
    R* old = nullptr;
    // The first attempt also finds out whether the id is taken. If old comes back set, the old
    // router is removed and the add is tried again. It is not destroyed yet, because it is needed
    // if a later step fails.
    if (!QelCsConfDataRouterTableAdd(&data->table, router, &old))
    {
        if (old == nullptr)
        {
            QEL_LOG_ERROR(Log(), "%s: Error adding router: %s.", op, id);
            return fail(nullptr);
        }
        QEL_LOG_INFO(Log(), "%s: Router already exists, replacing: %s.", op, id);
        if (!QelCsConfDataRouterTableRemove(&data->table, old))
        {
            QEL_LOG_ERROR(Log(), "%s: Error removing conflicting router from table: %s", op, id);
            // The old router is still in the table here, so it must not be passed to the failure
            // path, which would try to add it a second time.
            return fail(nullptr);
        }
        if (!QelCsConfDataRouterTableAdd(&data->table, router, nullptr))
        {
            QEL_LOG_ERROR(Log(), "%s: Error replacing router: %s, restoring old info", op, id);
            return fail(old);
        }
    }
    // The item carries the pairs as given, not as stored.
    if (!QelCsConfDataMessageRouterListAdd(
            list, QELCSCONFDATAPARSERITEMTYPE_Add, routerId, given[0], givenAges[0], given[1],
            givenAges[1], given[2], givenAges[2], given[3], givenAges[3], given[4], givenAges[4]))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding router to result list: %s", op, id);
        // A change that can not be reported must not stay, or the other side would not learn of
        // it. The new router has to leave the table before the old one can take back its id.
        if (!QelCsConfDataRouterTableRemove(&data->table, router))
        {
            QEL_LOG_ERROR(Log(), "%s: Error undoing router add: %s", op, id);
            // Returns without destroying the router, because the table still refers to it and will
            // destroy it when it is cleared.
            return false;
        }
        return fail(old);
    }
    // Only now is the replaced router no longer needed. If nothing was replaced this is null,
    // which the destroy accepts.
    QelCsConfDataRouterDestroy(old);
    QEL_LOG_DEBUG(Log(), "%s: Router added: %s at %lld", op, id, static_cast<long long>(now));
    return true;
}

// Removes and destroys one router and appends a Remove item. An id that is not in the table counts
// as success with nothing appended, so repeating a removal does no harm. A null id and a router of
// the wrong focus give false.
bool QelCsConfDataRouterDataRemoveWithResultList(QelCsConfDataRouterData* data,
                                                 const QelString* routerId,
                                                 const QelString* focusId, Vector_* list)
{
    const char* op = "ConfDataRouterDataRemoveWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    R* router = QelCsConfDataRouterTableFind(&data->table, routerId);
    if (router == nullptr)
    {
        // The lookup gives null both for a null id and for an unknown one, so the two are told
        // apart here.
        if (routerId == nullptr)
        {
            QEL_LOG_ERROR(Log(), "%s: Router can not be removed due to invalid information.", op);
            return false;
        }
        QEL_LOG_DEBUG(Log(), "%s: Router already doesn't exist: %s.", op, Str(routerId));
        return true;
    }
    if (!Allowed(router, focusId, op, "remove"))
        return false;
    const char* id = Str(&router->routerId);
    // Reported before it is removed, since an item is easier to take back than a removed router.
    if (!AppendRemove(list, &router->routerId))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding router remove to result list: %s", op, id);
        return false;
    }
    if (!QelCsConfDataRouterTableRemove(&data->table, router))
    {
        QEL_LOG_ERROR(Log(), "%s: Error removing router: %s", op, id);
        // Takes back the item appended above. It is the last one, so with three items in the list
        // it is number 2.
        QelCsConfDataMessageRouterListRemove(list,
                                             QelCsConfDataMessageRouterListGetNumRouters(list) - 1);
        return false;
    }
    QEL_LOG_DEBUG(Log(), "%s: Router removed: %s", op, id);
    // Comes after the log line, because id points into the router's own string.
    QelCsConfDataRouterDestroy(router);
    return true;
}

// Changes the given kinds of an existing router and appends a Change item. A null indication
// leaves that kind as it is, and its age is then ignored in the table. Once the item is in the
// list the result is true, even if a heap entry could not be renewed.
bool QelCsConfDataRouterDataChangeWithResultList(
    QelCsConfDataRouterData* data, const QelString* routerId,
    const QelCsConfDataParserOnJoinType* videoBlockIndication, const QelInt64* videoBlockAge,
    const QelCsConfDataParserOnJoinType* audioBlockIndication, const QelInt64* audioBlockAge,
    const QelCsConfDataParserOnJoinType* shareBlockIndication, const QelInt64* shareBlockAge,
    const QelCsConfDataParserOnJoinType* videoOffIndication, const QelInt64* videoOffAge,
    const QelCsConfDataParserOnJoinType* audioOffIndication, const QelInt64* audioOffAge,
    const QelString* focusId, Vector_* list)
{
    const char* op = "ConfDataRouterDataChangeWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    R* router = QelCsConfDataRouterTableFind(&data->table, routerId);
    if (router == nullptr)
    {
        if (routerId == nullptr)
            QEL_LOG_ERROR(Log(), "%s: Router info can not be changed due to invalid information.",
                          op);
        else
            QEL_LOG_DEBUG(Log(), "%s: Router info can not be changed because it doesn't exist: %s.",
                          op, Str(routerId));
        return false;
    }
    if (!Allowed(router, focusId, op, "change"))
        return false;
    const char* id = Str(&router->routerId);
    // Done before the router is touched, so a failure here leaves its state as it was. The item
    // carries the pairs as given, with null for the kinds that do not change.
    if (!QelCsConfDataMessageRouterListAdd(
            list, QELCSCONFDATAPARSERITEMTYPE_Change, &router->routerId, videoBlockIndication,
            videoBlockAge, audioBlockIndication, audioBlockAge, shareBlockIndication, shareBlockAge,
            videoOffIndication, videoOffAge, audioOffIndication, audioOffAge))
    {
        QEL_LOG_ERROR(Log(), "%s: Error adding router to result list: %s", op, id);
        return false;
    }
    const QelCsConfDataParserOnJoinType* given[] = {videoBlockIndication, audioBlockIndication,
                                                    shareBlockIndication, videoOffIndication,
                                                    audioOffIndication};
    const QelInt64* givenAges[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge,
                                   audioOffAge};
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
    {
        if (given[k] == nullptr)
            continue;
        // Without an age the indication counts as set now: at time 1000 with no age the set time
        // is 1000.
        QelCsConfDataRouterSetOnJoin(router, k, *given[k],
                                     givenAges[k] != nullptr ? *givenAges[k] : 0, now);
        // The router keeps its new state; without a block it is not the
        // kind's most recent router until its next change.
        if (!QelCsConfDataRouterTableUpdateOnJoin(&data->table, router, k))
            QEL_LOG_ERROR(Log(), "%s: QelCsConfDataRouterTableUpdate%s failed, %s may be incorrect",
                          op, kKindNames[k], kKindNames[k]);
        QEL_LOG_DEBUG(Log(), "%s: Router %s updated: %s to %d at %lld", op, kKindNames[k], id,
                      router->onJoin[k].indication, static_cast<long long>(now));
    }
    return true;
}

// Removes and destroys the routers of one focus and appends a Remove item for each. A null focus
// id matches nothing, so nothing is removed and the result is still true. Local routers are not
// affected.
bool QelCsConfDataRouterDataClearWithResultList(QelCsConfDataRouterData* data,
                                                const QelString* focusId, Vector_* list)
{
    const char* op = "ConfDataRouterDataClearWithResultList";
    if (data == nullptr || list == nullptr)
        return false;
    QelList_QelVoidPtr removed;
    QelList_QelVoidPtrConstructDefault(&removed, data->table.allocator);
    QelCsConfDataRouterTableRemoveByFocusId(&data->table, focusId, &removed);
    for (QelListNode_QelVoidPtr* n = QelList_QelVoidPtrBegin(&removed);
         n != QelList_QelVoidPtrEnd(&removed);
         n = QelListNodeOf_<QelListNode_QelVoidPtr>(QelListLinksOf_(n)->next))
    {
        R* router = static_cast<R*>(n->value);
        if (!AppendRemove(list, &router->routerId))
            QEL_LOG_ERROR(Log(), "%s: Error adding router remove to result list: %s", op,
                          Str(&router->routerId));
        QEL_LOG_DEBUG(Log(), "%s: Router removed: %s", op, Str(&router->routerId));
        // Destroyed even if its item could not be appended, since it has already left the table
        // and only the removed list still points to it.
        QelCsConfDataRouterDestroy(router);
    }
    // Frees just the list. Its values are plain pointers, and the routers behind them were
    // destroyed in the loop.
    QelList_QelVoidPtrDestruct(&removed);
    return true;
}

// Gives a newly joined endpoint the complete router table, with no focus left out. It is marked as
// full and is added even when there are no routers.
bool QelCsConfDataRouterDataEndpointAdded(QelCsConfDataRouterData* data,
                                          QelCsConfDataParserMessage* resultMessage)
{
    if (data == nullptr || resultMessage == nullptr)
        return false;
    List list;
    QelCsConfDataRouterTableGetListAll(&data->table, nullptr, &list.v);
    if (QelCsConfDataMessageAddRouterTable(resultMessage, true, &list.v))
        return true;
    QEL_LOG_ERROR(Log(),
                  "ConfDataRouterDataEndpointAdded: Error adding router info to resultMessage.");
    return false;
}

// Routers are not tied to a participant, so one leaving changes nothing here. The function keeps
// the same form as its counterparts in the other kinds.
bool QelCsConfDataRouterDataEndpointLeft(QelCsConfDataRouterData* data, const QelString*,
                                         QelCsConfDataParserMessage*, QelBool*)
{
    return data != nullptr;
}

// Gives a newly connected cascade the full table without the routers whose source is that same
// focus.
bool QelCsConfDataRouterDataCascadeAdded(QelCsConfDataRouterData* data, const QelString* focusId,
                                         QelCsConfDataParserMessage* resultMessage)
{
    if (data == nullptr || focusId == nullptr || resultMessage == nullptr)
        return false;
    List list;
    QelCsConfDataRouterTableGetListAll(&data->table, focusId, &list.v);
    if (QelCsConfDataMessageAddRouterTable(resultMessage, true, &list.v))
        return true;
    QEL_LOG_ERROR(Log(),
                  "ConfDataRouterDataCascadeAdded: Error adding router info to resultMessage.");
    return false;
}

// Drops the routers that came with the departed focus and reports them as a partial update of
// Remove items.
bool QelCsConfDataRouterDataCascadeLeft(QelCsConfDataRouterData* data, const QelString* focusId,
                                        QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    if (data == nullptr || focusId == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    List list;
    QelCsConfDataRouterDataClearWithResultList(data, focusId, &list.v);
    // If nothing was removed, the message and the changed flag are left alone and the call still
    // succeeds.
    return list.Count() == 0 ||
           Report(&list.v, false, resultMessage, changed, "ConfDataRouterDataCascadeLeft");
}

// Applies the router items of a received message to the table and reports what came of them. Items
// are handled one by one: one that fails is logged and skipped, and the others still count. A
// message without router information is a success with no change.
bool QelCsConfDataRouterDataRecvdNotify(QelCsConfDataRouterData* data,
                                        QelCsConfDataParserMessage* message,
                                        const QelString* focusId, const QelString* sourceFocusId,
                                        QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    const char* op = "ConfDataRouterDataRecvdNotify";
    if (data == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    QelBool full = false;
    if (!QelCsConfDataMessageHasRouterTable(message, &full))
        return true;
    Vector_* items = nullptr;
    if (!QelCsConfDataMessageGetRouterTable(message, &items))
    {
        QEL_LOG_ERROR(Log(), "%s: Error getting router information from message.", op);
        return false;
    }
    const QelSizeT count = QelCsConfDataMessageRouterListGetNumRouters(items);
    QEL_LOG_INFO(Log(), "%s: Updating %lu routers in table (fullUpdate = %d).", op,
                 static_cast<unsigned long>(count), full ? 1 : 0);
    List result;
    bool replaced = false;
    if (full && focusId == nullptr)
    {
        // A full update without a focus id replaces the whole table, so it is emptied without
        // listing removals. The report is then marked full, which makes such a list unnecessary.
        QelCsConfDataRouterTableClear(&data->table);
        replaced = true;
    }
    else if (full)
        QelCsConfDataRouterDataClearWithResultList(data, focusId, &result.v);
    for (QelSizeT n = 0; n < count; ++n)
    {
        const unsigned long index = static_cast<unsigned long>(n);
        QelCsConfDataParserItemType type = -1;
        QelString* routerId = nullptr;
        QelCsConfDataParserOnJoinType* ind[QELCSCONFDATA_ONJOIN_KINDS];
        QelInt64* age[QELCSCONFDATA_ONJOIN_KINDS];
        if (!QelCsConfDataMessageRouterListGetInfo(items, n, &type, &routerId, &ind[0], &age[0],
                                                   &ind[1], &age[1], &ind[2], &age[2], &ind[3],
                                                   &age[3], &ind[4], &age[4]))
        {
            QEL_LOG_ERROR(Log(),
                          "%s: Error getting router %lu information from added list, skipping.", op,
                          index);
            continue;
        }
        // The focus id is passed on to removals and changes, which then reach only the routers of
        // that focus.
        switch (type)
        {
        case QELCSCONFDATAPARSERITEMTYPE_Remove:
            if (!QelCsConfDataRouterDataRemoveWithResultList(data, routerId, focusId, &result.v))
                QEL_LOG_WARNING(Log(), "%s: Could not remove router %lu from table, skipping.", op,
                                index);
            break;
        case QELCSCONFDATAPARSERITEMTYPE_Change:
            if (!QelCsConfDataRouterDataChangeWithResultList(data, routerId, ind[0], age[0], ind[1],
                                                             age[1], ind[2], age[2], ind[3], age[3],
                                                             ind[4], age[4], focusId, &result.v))
                QEL_LOG_WARNING(Log(),
                                "%s: Could not change router %lu information in table, skipping.",
                                op, index);
            break;
        case QELCSCONFDATAPARSERITEMTYPE_Add:
            if (!QelCsConfDataRouterDataAddWithResultList(
                    data, routerId, focusId, sourceFocusId, ind[0], age[0], ind[1], age[1], ind[2],
                    age[2], ind[3], age[3], ind[4], age[4], &result.v))
                QEL_LOG_WARNING(Log(), "%s: Could not add router %lu to table, skipping.", op,
                                index);
            break;
        default:
            QEL_LOG_ERROR(Log(), "%s: Unknown item type in router %lu information, skipping.", op,
                          index);
            break;
        }
    }
    // After a whole replacement an empty result still has to be reported, because it says that no
    // routers are left.
    if (!replaced && result.Count() == 0)
        return true;
    return Report(&result.v, replaced, resultMessage, changed, op);
}

// Routers take nothing from a publish, so the message is ignored and the result says only whether
// there is a data object.
bool QelCsConfDataRouterDataRecvdPublish(QelCsConfDataRouterData* data, QelCsConfDataParserMessage*,
                                         const QelString*, QelCsConfDataParserMessage*, QelBool*)
{
    return data != nullptr;
}

// Applies a single change made on this side. A null focus id is passed down, so an added router
// becomes local, and only local routers can be changed or removed. A step that fails is logged,
// leaves the result empty and still returns true.
bool QelCsConfDataRouterDataUpdate(QelCsConfDataRouterData* data,
                                   QelCsConfDataParserItemType infoType, const QelString* routerId,
                                   const QelCsConfDataParserOnJoinType* videoBlockIndication,
                                   const QelCsConfDataParserOnJoinType* audioBlockIndication,
                                   const QelCsConfDataParserOnJoinType* shareBlockIndication,
                                   const QelCsConfDataParserOnJoinType* videoOffIndication,
                                   const QelCsConfDataParserOnJoinType* audioOffIndication,
                                   QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    const char* op = "QelCsConfDataRouterDataUpdate";
    if (data == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    const char* id = routerId != nullptr ? Str(routerId) : "";
    // An add requires an age for each kind. Zero means set at this moment, the same as what a
    // change makes of a missing age.
    const QelInt64 zero = 0;
    List result;
    switch (infoType)
    {
    case QELCSCONFDATAPARSERITEMTYPE_Remove:
        QEL_LOG_INFO(Log(), "%s: Removing router %s from table.", op, id);
        if (!QelCsConfDataRouterDataRemoveWithResultList(data, routerId, nullptr, &result.v))
            QEL_LOG_WARNING(Log(), "%s: Could not remove router %s from table, skipping.", op, id);
        break;
    case QELCSCONFDATAPARSERITEMTYPE_Change:
        QEL_LOG_INFO(Log(), "%s: Updating router %s in table.", op, id);
        if (!QelCsConfDataRouterDataChangeWithResultList(
                data, routerId, videoBlockIndication, nullptr, audioBlockIndication, nullptr,
                shareBlockIndication, nullptr, videoOffIndication, nullptr, audioOffIndication,
                nullptr, nullptr, &result.v))
            QEL_LOG_WARNING(Log(), "%s: Could not change router %s information in table, skipping.",
                            op, id);
        break;
    case QELCSCONFDATAPARSERITEMTYPE_Add:
        QEL_LOG_INFO(Log(), "%s: Adding router %s to table.", op, id);
        if (!QelCsConfDataRouterDataAddWithResultList(
                data, routerId, nullptr, nullptr, videoBlockIndication, &zero, audioBlockIndication,
                &zero, shareBlockIndication, &zero, videoOffIndication, &zero, audioOffIndication,
                &zero, &result.v))
            QEL_LOG_WARNING(Log(), "%s: Could not add router %s to table, skipping.", op, id);
        break;
    default:
        QEL_LOG_ERROR(Log(), "%s: Unknown item type in router %s information, skipping.", op, id);
        break;
    }
    // Nothing collected means nothing to report, and the changed flag stays as the caller had it.
    return result.Count() == 0 || Report(&result.v, false, resultMessage, changed, op);
}

// ---------------------------------------------------------------- the table set

QelCsConfData* QelCsConfDataConstruct(QelCsConfData* set)
{
    if (set == nullptr)
        return nullptr;
    QelAllocator* a = QelMallocAllocatorGet();
    if (QelCsConfDataCameraDataConstruct(&set->cameraData, a) == nullptr)
        return nullptr;
    if (QelCsConfDataRecorderDataConstruct(&set->recorderData, a) == nullptr)
    {
        QelCsConfDataCameraDataDestruct(&set->cameraData);
        return nullptr;
    }
    // The four data objects are built in a fixed order, and a failure destructs those already
    // built in reverse. A further data object has to be added to each later failure branch as well
    // as to the destruct and clear functions.
    if (QelCsConfDataRouterDataConstruct(&set->routerData, a) == nullptr)
    {
        QelCsConfDataRecorderDataDestruct(&set->recorderData);
        QelCsConfDataCameraDataDestruct(&set->cameraData);
        return nullptr;
    }
    if (QelCsConfDataParticipantDataConstruct(&set->participantData, a) == nullptr)
    {
        QelCsConfDataRouterDataDestruct(&set->routerData);
        QelCsConfDataRecorderDataDestruct(&set->recorderData);
        QelCsConfDataCameraDataDestruct(&set->cameraData);
        return nullptr;
    }
    return set;
}

void QelCsConfDataDestruct(QelCsConfData* set)
{
    if (set == nullptr)
        return;
    QelCsConfDataClear(set);
    QelCsConfDataCameraDataDestruct(&set->cameraData);
    QelCsConfDataRecorderDataDestruct(&set->recorderData);
    QelCsConfDataRouterDataDestruct(&set->routerData);
    QelCsConfDataParticipantDataDestruct(&set->participantData);
}

void QelCsConfDataClear(QelCsConfData* set)
{
    if (set == nullptr)
        return;
    QelCsConfDataCameraDataClear(&set->cameraData);
    QelCsConfDataRecorderDataClear(&set->recorderData);
    QelCsConfDataRouterDataClear(&set->routerData);
    QelCsConfDataParticipantDataClear(&set->participantData);
}

namespace
{

// One step of a fan-out: logs the data object that failed.
void Step(bool ok, const char* op, const char* kind, const char* step)
{
    // The failure is only logged and not passed on, so one kind's error does not keep the others
    // from their turn. For the router kind on a join the line reads "ConfDataEndpointAdded:
    // RouterDataEndpointAdded failed."
    if (!ok)
        QEL_LOG_ERROR(Log(), "ConfData%s: %sData%s failed.", op, kind, step);
}

} // namespace

// Collects the tables for a new endpoint in one message, kind after kind. True means only that
// there was a table set, since a kind that failed shows up in the log alone.
bool QelCsConfDataEndpointAdded(QelCsConfData* set, QelCsConfDataParserMessage* resultMessage)
{
    if (set == nullptr)
        return false;
    const char* op = "EndpointAdded";
    Step(QelCsConfDataCameraDataEndpointAdded(&set->cameraData, resultMessage), op, "Camera", op);
    Step(QelCsConfDataRecorderDataEndpointAdded(&set->recorderData, resultMessage), op, "Recorder",
         op);
    Step(QelCsConfDataRouterDataEndpointAdded(&set->routerData, resultMessage), op, "Router", op);
    Step(QelCsConfDataParticipantDataEndpointAdded(&set->participantData, resultMessage), op,
         "Participant", op);
    return true;
}

// Lowers the changed flag once and then passes it through the four kinds, which share the result
// message. A kind must raise the flag and not lower it, or it would hide the change of one before
// it.
bool QelCsConfDataEndpointLeft(QelCsConfData* set, const QelString* participantUri,
                               QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    if (set == nullptr || participantUri == nullptr || resultMessage == nullptr ||
        changed == nullptr)
        return false;
    *changed = false;
    const char* op = "EndpointLeft";
    Step(QelCsConfDataCameraDataEndpointLeft(&set->cameraData, participantUri, resultMessage,
                                             changed),
         op, "Camera", op);
    Step(QelCsConfDataRecorderDataEndpointLeft(&set->recorderData, participantUri, resultMessage,
                                               changed),
         op, "Recorder", op);
    Step(QelCsConfDataRouterDataEndpointLeft(&set->routerData, participantUri, resultMessage,
                                             changed),
         op, "Router", op);
    Step(QelCsConfDataParticipantDataEndpointLeft(&set->participantData, participantUri,
                                                  resultMessage, changed),
         op, "Participant", op);
    return true;
}

bool QelCsConfDataCascadeAdded(QelCsConfData* set, const QelString* focusId,
                               QelCsConfDataParserMessage* resultMessage)
{
    if (set == nullptr || focusId == nullptr || resultMessage == nullptr)
        return false;
    const char* op = "CascadeAdded";
    Step(QelCsConfDataCameraDataCascadeAdded(&set->cameraData, focusId, resultMessage), op,
         "Camera", op);
    Step(QelCsConfDataRecorderDataCascadeAdded(&set->recorderData, focusId, resultMessage), op,
         "Recorder", op);
    Step(QelCsConfDataRouterDataCascadeAdded(&set->routerData, focusId, resultMessage), op,
         "Router", op);
    Step(QelCsConfDataParticipantDataCascadeAdded(&set->participantData, focusId, resultMessage),
         op, "Participant", op);
    return true;
}

// Lets each kind drop what came from the departed focus. The flag is lowered only after the
// arguments have been checked, so a refused call leaves it untouched.
bool QelCsConfDataCascadeLeft(QelCsConfData* set, const QelString* focusId,
                              QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    if (set == nullptr || focusId == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    *changed = false;
    const char* op = "CascadeLeft";
    Step(QelCsConfDataCameraDataCascadeLeft(&set->cameraData, focusId, resultMessage, changed), op,
         "Camera", op);
    Step(QelCsConfDataRecorderDataCascadeLeft(&set->recorderData, focusId, resultMessage, changed),
         op, "Recorder", op);
    Step(QelCsConfDataRouterDataCascadeLeft(&set->routerData, focusId, resultMessage, changed), op,
         "Router", op);
    Step(QelCsConfDataParticipantDataCascadeLeft(&set->participantData, focusId, resultMessage,
                                                 changed),
         op, "Participant", op);
    return true;
}

// Offers the same received message to each kind, which picks out its own part of it. The router
// data, for example, returns at once if the message has no router table. The outcome is read from
// changed and resultMessage, not from the return value.
bool QelCsConfDataRecvdNotify(QelCsConfData* set, QelCsConfDataParserMessage* message,
                              const QelString* focusId, const QelString* sourceFocusId,
                              QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    if (set == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
        return false;
    *changed = false;
    const char* op = "RecvdNotify";
    Step(QelCsConfDataCameraDataRecvdNotify(&set->cameraData, message, focusId, sourceFocusId,
                                            resultMessage, changed),
         op, "Camera", op);
    Step(QelCsConfDataRecorderDataRecvdNotify(&set->recorderData, message, focusId, sourceFocusId,
                                              resultMessage, changed),
         op, "Recorder", op);
    Step(QelCsConfDataRouterDataRecvdNotify(&set->routerData, message, focusId, sourceFocusId,
                                            resultMessage, changed),
         op, "Router", op);
    Step(QelCsConfDataParticipantDataRecvdNotify(&set->participantData, message, focusId,
                                                 sourceFocusId, resultMessage, changed),
         op, "Participant", op);
    return true;
}

// Hands a participant's publish to the camera and recorder data only. The router data is left out,
// as it would take nothing from the message anyway.
bool QelCsConfDataRecvdPublish(QelCsConfData* set, QelCsConfDataParserMessage* message,
                               const QelString* participantUri,
                               QelCsConfDataParserMessage* resultMessage, QelBool* changed)
{
    if (set == nullptr || message == nullptr || participantUri == nullptr ||
        resultMessage == nullptr || changed == nullptr)
        return false;
    *changed = false;
    const char* op = "RecvdPublish";
    Step(QelCsConfDataCameraDataRecvdPublish(&set->cameraData, message, participantUri,
                                             resultMessage, changed),
         op, "Camera", op);
    Step(QelCsConfDataRecorderDataRecvdPublish(&set->recorderData, message, participantUri,
                                               resultMessage, changed),
         op, "Recorder", op);
    return true;
}
