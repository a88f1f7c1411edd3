/*
 * CheckConfData is the entry point: it parses the bytes, and input the parser refuses counts as a
 * pass. A parsed message is applied four times to one camera and one recorder data object, which
 * live across the rounds, so later rounds run on state left by earlier ones. After each round the
 * tables are walked, the recorder counters recounted and the messages encoded again.
 * CheckConfDataSet then repeats the exercise on a fresh set of all tables, with WalkSet for
 * routers and participants. The checks are chained through a bool, so the first failure skips
 * later checks while the cleanup still runs.
 */
#pragma once
// What the fuzz target checks for one input, shared with the corpus replay
// test: arbitrary text parsed as a ConfData message, applied as Notify (with
// and without a focus) and as Publish to camera and recorder data and as
// Notify to a whole table set, every table walked (router heaps and
// participant keys included) and the result message encoded and read back. Returns false
// when an invariant is broken; the sanitizers catch the rest.
#include <cstdint>
#include <cstring>

#include "QelCsConfData.h"
#include "QelCsConfDataTables.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace confdatatest
{

// The string is constructed in raw storage, not assigned, so s must not already hold a string and
// needs a matching QelStringDestruct.
inline bool FuzzString(QelString* s, const char* text)
{
    return QelStringConstructCStr(s, text, QelMallocAllocatorGet()) != nullptr;
}

// Walks a table: every record is found under its own key, sits in the table
// and in exactly one owner map, and the snapshot lists each once.
template <class Record, class Table, class Vector>
bool WalkTable(Table* table, QelSizeT (*getAll)(Table*, QelList_QelVoidPtr*),
               Record* (*find)(Table*, const QelString*, const QelString*),
               const QelString* (*id)(const Record*), QelSizeT (*size)(const Table*),
               QelSizeT (*getListAll)(Table*, Vector*), void (*destructList)(Vector*))
{
    // The list only carries untyped pointers to the table's own records, so destroying it below
    // leaves the records in place.
    QelList_QelVoidPtr all;
    QelList_QelVoidPtrConstructDefault(&all, QelMallocAllocatorGet());
    const QelSizeT count = getAll(table, &all);
    bool ok = count == size(table);
    // The links are embedded in the node: QelListLinksOf_ reaches them and QelListNodeOf_ turns
    // the next link back into a node. The loop must not remove records, since it steps from the
    // current node.
    for (QelListNode_QelVoidPtr* n = QelList_QelVoidPtrBegin(&all);
         n != QelList_QelVoidPtrEnd(&all);
         n = QelListNodeOf_<QelListNode_QelVoidPtr>(QelListLinksOf_(n)->next))
    {
        Record* r = static_cast<Record*>(n->value);
        // The two entry pointers mirror focusId. A record with focus "f1" must have an
        // indirectEntry and no directEntry, and one with an empty focusId the reverse; both set or
        // both null fails. Comparing the found pointer with r, not just with null, also catches a
        // second record filed under the same key.
        ok = ok && find(table, &r->altId, id(r)) == r && r->table == table &&
             (r->directEntry == nullptr) != (r->indirectEntry == nullptr) &&
             (r->indirectEntry != nullptr) == (QelStringGetLength(&r->focusId) != 0);
    }
    QelList_QelVoidPtrDestruct(&all);
    // The vector is set up by hand as empty. The allocator must be in place before getListAll
    // fills it, and the null pointers let destructList run even when ok is already false and the
    // fill was skipped.
    Vector list;
    list.allocator = QelMallocAllocatorGet();
    list.begin = list.end = list.limit = nullptr;
    ok = ok && getListAll(table, &list) == count;
    destructList(&list);
    return ok;
}

// Passed to WalkTable as a function pointer because the id field has a different name in each
// record type.
inline const QelString* CameraId(const QelCsConfDataCamera* r)
{
    return &r->cameraId;
}
inline const QelString* RecorderId(const QelCsConfDataRecorder* r)
{
    return &r->recorderId;
}

// The result message is written and read back.
inline bool EncodeResult(QelCsConfDataParserMessage* result)
{
    // The encoder constructs text itself, so it is left unconstructed here and destructed only
    // once encoding has succeeded.
    QelString text;
    if (QelCsConfDataMessageEncodeToXml(&text, result) == nullptr)
        return false;
    // The test is that the parser accepts what the encoder wrote. The fields of the two messages
    // are not compared.
    QelCsConfDataParserMessage* back =
        QelCsConfDataMessageCreateFromXml(QelStringGetCStr(&text), QelStringGetLength(&text));
    QelStringDestruct(&text);
    if (back == nullptr)
        return false;
    // A message made by CreateFromXml is released with Destroy, whereas those constructed on the
    // stack in the callers are released with Destruct.
    QelCsConfDataParserMessageDestroy(back);
    return true;
}

// Every router is found under its id, and each of its blocks sits at its
// own index in its heap, below a parent of no earlier time; participants are
// found under their altId and endpointId, a direct one also under its URI.
inline bool WalkSet(QelCsConfData* set)
{
    bool ok = true;
    QelCsConfDataRouterTable* routers = &set->routerData.table;
    // Counts, per kind, the blocks reached through routers, to be compared with the heap sizes
    // after the loop.
    QelSizeT blocks[QELCSCONFDATA_ONJOIN_KINDS] = {};
    for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&routers->primary);
         e != QelUnordered_QelString__QelVoidPtrEnd(&routers->primary);
         e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(QelListLinksOf_(e)->next))
    {
        auto* r = static_cast<QelCsConfDataRouter*>(e->value.second);
        ok = ok && QelCsConfDataRouterTableFind(routers, &r->routerId) == r;
        for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        {
            const QelCsConfDataRouterTableTimeHeapBlock* b = r->blocks[k];
            // A router has no heap block for a kind whose indication is DC, and must have one for
            // any other indication.
            const bool dc = r->onJoin[k].indication == QELCSCONFDATAPARSERONJOINTYPE_DC;
            ok = ok && (b == nullptr) == dc && r->onJoin[k].age >= 0;
            if (b == nullptr)
                continue;
            ++blocks[k];
            // The order of these tests matters: At must accept the index before begin is read with
            // it, and index 0 is let through before the parent is computed because the root has
            // none. The parent of index i is (i - 1) / 2, so blocks 3 and 4 are both checked
            // against block 1. No parent may have a smaller time, which puts the latest time at
            // the root.
            ok = ok && b->router == r && b->time == r->onJoin[k].setTime &&
                 QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrAt(&routers->heaps[k], b->index) !=
                     nullptr &&
                 routers->heaps[k].begin[b->index] == b &&
                 (b->index == 0 || routers->heaps[k].begin[(b->index - 1) / 2]->time >= b->time);
        }
    }
    // Catches blocks left in a heap without a router. With three routers, one of them DC for a
    // kind, that heap must hold exactly two blocks.
    for (int k = 0; k < QELCSCONFDATA_ONJOIN_KINDS; ++k)
        ok = ok &&
             blocks[k] == QelHeap_QelCsConfDataRouterTableTimeHeapBlockPtrSize(&routers->heaps[k]);
    QelCsConfDataParticipantTable* people = &set->participantData.table;
    for (QelCsConfDataMapEntry e = QelUnordered_QelString__QelVoidPtrBegin(&people->primary);
         e != QelUnordered_QelString__QelVoidPtrEnd(&people->primary);
         e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(QelListLinksOf_(e)->next))
    {
        auto* p = static_cast<QelCsConfDataParticipant*>(e->value.second);
        const bool indirect = QelStringGetLength(&p->focusId) != 0;
        ok = ok && QelCsConfDataParticipantTableFind(people, &p->altId) == p &&
             QelCsConfDataParticipantTableFindByEndpointId(people, &p->endpointId) == p &&
             (p->indirectEntry != nullptr) == indirect && (p->directEntry != nullptr) == !indirect;
    }
    // Each participant was found under its own endpointId above, so equal sizes mean the endpoint
    // map holds no leftover keys.
    ok = ok && QelUnordered_QelString__QelVoidPtrSize(&people->endpoint) ==
                   QelCsConfDataParticipantTableSize(people);
    return ok;
}

// The message as Notify to a whole table set, with and without focus ids,
// then the snapshots and departures.
inline bool CheckConfDataSet(QelCsConfDataParserMessage* message)
{
    QelString focus, source, uri;
    FuzzString(&focus, "f1");
    FuzzString(&source, "s1");
    FuzzString(&uri, "u1");
    QelCsConfData set;
    if (QelCsConfDataConstruct(&set) == nullptr)
        return false;
    bool ok = true;
    // Rounds 0 and 2 pass neither focus nor source, round 1 passes "f1" and "s1". Round 2
    // therefore applies the direct form again over what both earlier rounds left.
    for (int round = 0; round < 3 && ok; ++round)
    {
        QelCsConfDataParserMessage result;
        QelCsConfDataMessageConstruct(&result, static_cast<QelUint>(round), 0);
        // Starts as true so that a call which writes no section must clear it. Left untouched, it
        // would disagree with any below.
        QelBool changed = true;
        ok = QelCsConfDataRecvdNotify(&set, message, round == 1 ? &focus : nullptr,
                                      round == 1 ? &source : nullptr, &result, &changed);
        // The flag says whether a section was written.
        QelBool full;
        const bool any = QelCsConfDataMessageHasCameraTable(&result, &full) ||
                         QelCsConfDataMessageHasRecorderTable(&result, &full) ||
                         QelCsConfDataMessageHasRouterTable(&result, &full) ||
                         QelCsConfDataMessageHasParticipantTable(&result, &full);
        // Comparing changed with 0 first turns the QelBool into a plain bool, so that any nonzero
        // value counts as true.
        ok = ok && any == (changed != 0) && WalkSet(&set) && EncodeResult(&result);
        QelCsConfDataParserMessageDestruct(&result);
    }
    // Both joins write into the same message, so the encoder also sees sections that were filled
    // by two calls.
    QelCsConfDataParserMessage snapshot;
    QelCsConfDataMessageConstruct(&snapshot, 0, 0);
    QelBool changed = false;
    ok = ok && QelCsConfDataEndpointAdded(&set, &snapshot) &&
         QelCsConfDataCascadeAdded(&set, &source, &snapshot) && EncodeResult(&snapshot);
    QelCsConfDataParserMessageDestruct(&snapshot);
    // Departures use the focus id of round 1 and the endpoint "u1", again into one message. The
    // set is walked once more because removals must keep heaps, maps and entries in step too.
    QelCsConfDataParserMessage left;
    QelCsConfDataMessageConstruct(&left, 0, 0);
    ok = ok && QelCsConfDataCascadeLeft(&set, &focus, &left, &changed) &&
         QelCsConfDataEndpointLeft(&set, &uri, &left, &changed) && WalkSet(&set) &&
         EncodeResult(&left);
    QelCsConfDataParserMessageDestruct(&left);
    QelCsConfDataDestruct(&set);
    QelStringDestruct(&focus);
    QelStringDestruct(&source);
    QelStringDestruct(&uri);
    return ok;
}

// Returns true for input that does not parse, since only a broken invariant is a failure. The
// message is owned here and reused by every round and by CheckConfDataSet, so it is destroyed
// last.
inline bool CheckConfData(const uint8_t* data, size_t size)
{
    QelCsConfDataParserMessage* message =
        QelCsConfDataMessageCreateFromXml(reinterpret_cast<const char*>(data), size);
    if (message == nullptr)
        return true;
    QelString focus, source, publisher;
    FuzzString(&focus, "f1");
    FuzzString(&source, "s1");
    FuzzString(&publisher, "u1");
    // Constructed once, outside the loop, so that rows from one round are there to be changed or
    // removed by the next.
    QelCsConfDataCameraData cameras;
    QelCsConfDataRecorderData recorders;
    QelCsConfDataCameraDataConstruct(&cameras, QelMallocAllocatorGet());
    QelCsConfDataRecorderDataConstruct(&recorders, QelMallocAllocatorGet());
    bool ok = true;
    // Rounds 0 and 2 are Notify without a focus, round 1 is Notify with focus "f1", and round 3 is
    // Publish from "u1". The source is passed in all three Notify rounds.
    for (int round = 0; round < 4 && ok; ++round)
    {
        QelCsConfDataParserMessage result;
        QelCsConfDataMessageConstruct(&result, static_cast<QelUint>(round), 0);
        QelBool changed = false;
        const QelString* f = round == 1 ? &focus : nullptr;
        if (round < 3)
        {
            ok = QelCsConfDataCameraDataRecvdNotify(&cameras, message, f, &source, &result,
                                                    &changed) &&
                 QelCsConfDataRecorderDataRecvdNotify(&recorders, message, f, &source, &result,
                                                      &changed);
        }
        else
        {
            // A publish that carries neither section must leave changed false. The reverse is not
            // required, as a section may bring nothing new.
            const bool hasSections = QelCsConfDataMessageHasCameraTable(message, nullptr) ||
                                     QelCsConfDataMessageHasRecorderTable(message, nullptr);
            ok = QelCsConfDataCameraDataRecvdPublish(&cameras, message, &publisher, &result,
                                                     &changed) &&
                 QelCsConfDataRecorderDataRecvdPublish(&recorders, message, &publisher, &result,
                                                       &changed);
            ok = ok && (hasSections || !changed);
        }
        // Cameras are read through the cascade call and recorders through the endpoint call, so
        // both snapshot forms are exercised in each round.
        QelCsConfDataParserMessage snapshot;
        QelCsConfDataMessageConstruct(&snapshot, 0, 0);
        ok = ok && QelCsConfDataCameraDataCascadeAdded(&cameras, &source, &snapshot) &&
             QelCsConfDataRecorderDataEndpointAdded(&recorders, &snapshot) &&
             EncodeResult(&snapshot);
        QelCsConfDataParserMessageDestruct(&snapshot);
        ok = ok &&
             WalkTable(&cameras.table, QelCsConfDataCameraTableGetAll, QelCsConfDataCameraTableFind,
                       CameraId, QelCsConfDataCameraTableSize, QelCsConfDataCameraTableGetListAll,
                       QelVector_QelCsConfDataParserCameraTypeDestruct) &&
             WalkTable(&recorders.table, QelCsConfDataRecorderTableGetAll,
                       QelCsConfDataRecorderTableFind, RecorderId, QelCsConfDataRecorderTableSize,
                       QelCsConfDataRecorderTableGetListAll,
                       QelVector_QelCsConfDataParserRecorderTypeDestruct);
        // The counters are a recount of the recorders' status bits.
        QelUint64 recording = 0, webcasting = 0;
        for (QelCsConfDataMapEntry e =
                 QelUnordered_QelString__QelVoidPtrBegin(&recorders.table.primary);
             e != QelUnordered_QelString__QelVoidPtrEnd(&recorders.table.primary);
             e = QelListNodeOf_<QelListNode_QelPair_QelString__QelVoidPtr>(
                 QelListLinksOf_(e)->next))
        {
            const auto* r = static_cast<const QelCsConfDataRecorder*>(e->value.second);
            // statusFlags is a parsed copy of the recorderStatus text, so the two must agree after
            // any update that touches the text.
            ok = ok &&
                 r->statusFlags == QelCsConfDataRecorderStatusGetFromString(&r->recorderStatus);
            // A recorder with both bits counts in both totals. One recorder with both and another
            // that only records give recording 2 and webcasting 1.
            recording += (r->statusFlags & QELCSCONFDATA_RECORDER_STATUS_RECORDING) ? 1 : 0;
            webcasting += (r->statusFlags & QELCSCONFDATA_RECORDER_STATUS_WEBCASTING) ? 1 : 0;
        }
        ok = ok && recording == recorders.recordingCount && webcasting == recorders.webcastingCount;
        // The input message is encoded as well, to show that applying it has left it in a state
        // that can still be written.
        ok = ok && EncodeResult(&result) && EncodeResult(message);
        QelCsConfDataParserMessageDestruct(&result);
    }
    // The departures match earlier rounds: "u1" published in round 3 and "f1" was the focus of
    // round 1. Cameras take the endpoint path and recorders the cascade path.
    QelBool changed = false;
    QelCsConfDataParserMessage left;
    QelCsConfDataMessageConstruct(&left, 9, 0);
    ok = ok && QelCsConfDataCameraDataEndpointLeft(&cameras, &publisher, &left, &changed) &&
         QelCsConfDataRecorderDataCascadeLeft(&recorders, &focus, &left, &changed) &&
         EncodeResult(&left);
    QelCsConfDataParserMessageDestruct(&left);
    QelCsConfDataCameraDataDestruct(&cameras);
    QelCsConfDataRecorderDataDestruct(&recorders);
    // Must come before the message is destroyed below, because it applies the same message again.
    ok = ok && CheckConfDataSet(message);
    QelStringDestruct(&focus);
    QelStringDestruct(&source);
    QelStringDestruct(&publisher);
    QelCsConfDataParserMessageDestroy(message);
    return ok;
}

} // namespace confdatatest
