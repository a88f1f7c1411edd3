/*
 * Keeps one client's view of a conference (its join and leave state, the roster and the selected
 * participants) and reports changes to the application. Membership events and local requests
 * change that state under the conference lock and record what changed in an update. Submit hands
 * the update to Notify, which raises the callbacks under a separate notification lock, one update
 * at a time and in the order submitted. The state runs from constructed through joining, join
 * requested and joined to leaving and ended, and a conference can join only once. Calls to the
 * membership hold a counted reference for as long as they last.
 */
#include "QelClientConference.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "QelClientLogInternal.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelDequeT.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelParticipantChange)
QEL_DEQUE_DEFINE(QelSelectionChange)
QEL_UNORDERED_DEFINE(QelUri, QelRemoteParticipant)

// ---------------------------------------------------------------- change records

QelParticipantChange* QelParticipantChangeConstruct(QelParticipantChange* change,
                                                    const QelRemoteParticipant* participant,
                                                    QelParticipantChangeType type,
                                                    QelAllocator* allocator)
{
    // The three source lists start empty. AddParticipant_, UpdateParticipant_ and
    // RemoveParticipant_ fill them afterwards through the pointer that AddChange returns.
    QelRemoteParticipantConstructCopy(&change->participant, participant);
    change->type = type;
    QelVector_QelRemoteSourceConstructDefault(&change->addedSources, allocator);
    QelVector_QelRemoteSourceConstructDefault(&change->removedSources, allocator);
    QelVector_QelRemoteSourceConstructDefault(&change->updatedSources, allocator);
    return change;
}

// Builds a record with empty lists first, using the other record's allocator, so that the
// assignment has constructed vectors to write into. If a list cannot be copied the half-built
// record is destructed here and NULL returned, so the caller must not destruct it again.
QelParticipantChange* QelParticipantChangeConstructCopy(QelParticipantChange* change,
                                                        const QelParticipantChange* other)
{
    QelParticipantChangeConstruct(change, &other->participant, other->type,
                                  other->addedSources.allocator);
    if (QelParticipantChangeAssign(change, other) == nullptr)
    {
        QelParticipantChangeDestruct(change);
        return nullptr;
    }
    return change;
}

// Returns NULL at the first source list that cannot be copied. The participant and the type have
// been replaced by then, so after NULL the record is a mix of both and should only be destructed,
// as the copy constructor does.
QelParticipantChange* QelParticipantChangeAssign(QelParticipantChange* change,
                                                 const QelParticipantChange* other)
{
    QelRemoteParticipantAssign(&change->participant, &other->participant);
    change->type = other->type;
    if (QelVector_QelRemoteSourceAssign(&change->addedSources, &other->addedSources) == nullptr ||
        QelVector_QelRemoteSourceAssign(&change->removedSources, &other->removedSources) ==
            nullptr ||
        QelVector_QelRemoteSourceAssign(&change->updatedSources, &other->updatedSources) == nullptr)
        return nullptr;
    return change;
}

void QelParticipantChangeDestruct(QelParticipantChange* change)
{
    QelVector_QelRemoteSourceDestruct(&change->updatedSources);
    QelVector_QelRemoteSourceDestruct(&change->removedSources);
    QelVector_QelRemoteSourceDestruct(&change->addedSources);
    QelRemoteParticipantDestruct(&change->participant);
}

// The chain stops at the first member swap that fails, and the result is then false. The types
// have been exchanged before any of the swaps that can fail.
bool QelParticipantChangeSwap(QelParticipantChange* a, QelParticipantChange* b)
{
    std::swap(a->type, b->type);
    return QelRemoteParticipantSwap(&a->participant, &b->participant) &&
           QelVector_QelRemoteSourceSwap(&a->addedSources, &b->addedSources) &&
           QelVector_QelRemoteSourceSwap(&a->removedSources, &b->removedSources) &&
           QelVector_QelRemoteSourceSwap(&a->updatedSources, &b->updatedSources);
}

// The source lists take no part: two changes of the same type for equal participants are equal
// even when they carry different sources.
bool QelParticipantChangeEqual(const QelParticipantChange* a, const QelParticipantChange* b)
{
    return a->type == b->type && QelRemoteParticipantEqual(&a->participant, &b->participant);
}

// Changes have no order of their own. A constant false makes any two records equivalent, which is
// still a valid strict ordering.
bool QelParticipantChangeLess(const QelParticipantChange*, const QelParticipantChange*)
{
    return false;
}

// The participant is copied through its own copy function, so each record made here must be
// matched by QelSelectionChangeDestruct. The positions are plain numbers.
QelSelectionChange* QelSelectionChangeConstructCopy(QelSelectionChange* change,
                                                    const QelSelectionChange* other)
{
    QelRemoteParticipantConstructCopy(&change->participant, &other->participant);
    change->oldPosition = other->oldPosition;
    change->newPosition = other->newPosition;
    return change;
}

QelSelectionChange* QelSelectionChangeAssign(QelSelectionChange* change,
                                             const QelSelectionChange* other)
{
    QelRemoteParticipantAssign(&change->participant, &other->participant);
    change->oldPosition = other->oldPosition;
    change->newPosition = other->newPosition;
    return change;
}

void QelSelectionChangeDestruct(QelSelectionChange* change)
{
    QelRemoteParticipantDestruct(&change->participant);
}

bool QelSelectionChangeSwap(QelSelectionChange* a, QelSelectionChange* b)
{
    std::swap(a->oldPosition, b->oldPosition);
    std::swap(a->newPosition, b->newPosition);
    return QelRemoteParticipantSwap(&a->participant, &b->participant);
}

namespace
{

// Room reserved up front in the selection queue of each update and in the queue of pending
// updates. It is a starting size and not a limit checked anywhere here.
constexpr QelSizeT kInitialQueueCapacity = 32;
// Stands for "no place in the user-selected list". It is the old position of a participant who has
// just been selected and the new position of one who has just been dropped.
constexpr int32_t kNotSelected = QEL_REMOTE_PARTICIPANT_NOT_SELECTED;

// The membership knows only the handler, which is embedded in the conference, so stepping back by
// the member's offset gives the conference. This holds only for a handler that is the
// memberHandler field of a QelClientConference.
QelClientConference* FromHandler(QelMembershipHandler* handler)
{
    return reinterpret_cast<QelClientConference*>(reinterpret_cast<char*>(handler) -
                                                  offsetof(QelClientConference, memberHandler));
}

QelSizeT HashUri(const QelUri* uri)
{
    return static_cast<QelSizeT>(QelUriHash(uri));
}

// One constant table serves all conferences, since each handler finds its own conference through
// FromHandler. The entries are positional and must keep the order of the plug-in's fields; the two
// null slots are events that have no handler.
const QelMembershipHandlerPlugIn kMemberHandlerTable = {
    QelClientConferenceJoinCompleted,
    QelClientConferenceLeaveCompleted,
    QelClientConferenceTerminated,
    QelClientConferenceSetRoster,
    QelClientConferenceModifyRoster,
    QelClientConferenceSelectedParticipantsChanged,
    nullptr,
    nullptr,
    QelClientConferenceGenericDataReceived,
};

// ---------------------------------------------------------------- updates

// NULL when the record cannot be allocated: the event then goes unreported.
QelRemoteUpdate* NewUpdate(QelClientConference* c, QelRemoteUpdateKind kind, int32_t value)
{
    auto* update =
        static_cast<QelRemoteUpdate*>(QelAllocatorAllocate(c->allocator, sizeof(QelRemoteUpdate)));
    if (update == nullptr)
    {
        QEL_LOG_ERROR(g_qelClientLog, "Conference %s: no memory for an update (kind %d)",
                      QelStringGetCStr(&c->conferenceId), kind);
        return nullptr;
    }
    QelVector_QelParticipantChangeConstructDefault(&update->participantChanges, c->allocator);
    QelDeque_QelSelectionChangeConstruct(&update->selectionChanges, c->allocator);
    // The result is not checked because this only sets room aside; the queue is already
    // constructed and usable without it.
    QelDeque_QelSelectionChangeReserve(&update->selectionChanges, kInitialQueueCapacity);
    update->selectedCount = 0;
    update->kind = kind;
    // The meaning of the value depends on the kind: the join result, the leave flag as 0 or 1, or
    // the reason for termination. Roster updates pass 0 and DeliverUpdate does not read it for
    // them.
    update->value = value;
    return update;
}

// Releases the contents but not the record itself, so that it also fits the scratch update that
// LeaveRosterAndSubmit keeps on the stack.
void DestructUpdate(QelRemoteUpdate* update)
{
    QelDeque_QelSelectionChangeDestruct(&update->selectionChanges);
    QelVector_QelParticipantChangeDestruct(&update->participantChanges);
}

void FreeUpdate(QelClientConference* c, QelRemoteUpdate* update)
{
    DestructUpdate(update);
    QelAllocatorDeallocate(c->allocator, update, sizeof *update);
}

// A change appended to the update, or NULL when it cannot be stored.
QelParticipantChange* AddChange(QelClientConference* c, QelRemoteUpdate* update,
                                const QelRemoteParticipant* participant,
                                QelParticipantChangeType type)
{
    // The vector stores its own copy, so the local record is destructed whether or not the push
    // worked. The pointer returned points into the vector: fill it in before the next change is
    // added, because growth may move the elements.
    QelParticipantChange change;
    QelParticipantChangeConstruct(&change, participant, type, c->allocator);
    const bool stored =
        QelVector_QelParticipantChangePushBack(&update->participantChanges, &change);
    QelParticipantChangeDestruct(&change);
    return stored ? QelVector_QelParticipantChangeBack(&update->participantChanges) : nullptr;
}

void AddSelectionChange(QelRemoteUpdate* update, const QelRemoteParticipant* participant,
                        int32_t oldPosition, int32_t newPosition, bool front)
{
    // A plain struct copy that only borrows the participant from the caller, which is why it is
    // not destructed here.
    QelSelectionChange change = {*participant, oldPosition, newPosition};
    // Drops and moves go to the front and new selections to the back, so the application hears
    // that a place has been vacated before it hears who takes it.
    if (front)
        QelDeque_QelSelectionChangePushFront(&update->selectionChanges, &change);
    else
        QelDeque_QelSelectionChangePushBack(&update->selectionChanges, &change);
}

// Raises the callbacks of one update: the selection first, then the
// participants in the order of their changes, then the completion.
void DeliverUpdate(QelClientConference* c, QelRemoteUpdate* update)
{
    QelLocalParticipant* owner = c->owner;
    const QelClientConferenceCallbacks& cb = c->callbacks;
    const QelSizeT selections = QelDeque_QelSelectionChangeSize(&update->selectionChanges);
    // An update that moved nobody raises no selection callback, even if it was built by a
    // recompute of the list.
    if (selections != 0 && cb.selectionChange != nullptr)
    {
        // The callback takes three parallel arrays, where entry i of each describes the same
        // change. They live only for the length of the call.
        std::vector<QelRemoteParticipant> participants(selections);
        std::vector<int32_t> oldPositions(selections), newPositions(selections);
        for (QelSizeT i = 0; i < selections; ++i)
        {
            const QelSelectionChange* s =
                QelDeque_QelSelectionChangeAtConst(&update->selectionChanges, i);
            participants[i] = s->participant;
            oldPositions[i] = s->oldPosition;
            newPositions[i] = s->newPosition;
        }
        cb.selectionChange(c, participants.data(), oldPositions.data(), newPositions.data(),
                           static_cast<uint32_t>(selections), update->selectedCount, c->userData);
    }
    for (QelParticipantChange* ch = update->participantChanges.begin;
         ch != update->participantChanges.end; ++ch)
    {
        // An added participant is announced before its sources, and further down a removed one is
        // announced after its sources are gone. The application therefore sees sources only while
        // it knows their participant.
        if (ch->type == QEL_PARTICIPANT_CHANGE_ADDED)
        {
            QelLocalParticipantAddRemoteParticipant_(owner, &ch->participant);
            if (cb.participantAdded)
                cb.participantAdded(c, ch, c->userData);
        }
        for (QelRemoteSource* s = ch->addedSources.begin; s != ch->addedSources.end; ++s)
        {
            // The local participant is told of each change even when no callback is registered,
            // and before the callback runs, so its own records are up to date by the time the
            // application is called.
            QelLocalParticipantAddRemoteSource_(owner, s);
            if (cb.sourceAdded)
                cb.sourceAdded(c, ch, s, c->userData);
        }
        for (QelRemoteSource* s = ch->removedSources.begin; s != ch->removedSources.end; ++s)
        {
            QelLocalParticipantRemoveRemoteSource_(owner, s);
            if (cb.sourceRemoved)
                cb.sourceRemoved(c, ch, s, c->userData);
        }
        for (QelRemoteSource* s = ch->updatedSources.begin; s != ch->updatedSources.end; ++s)
        {
            QelLocalParticipantUpdateRemoteSource_(owner, s);
            if (cb.sourceUpdated)
                cb.sourceUpdated(c, ch, s, c->userData);
        }
        // Updates and removals wait until the source lists above have been worked through. A
        // change has a single type, so at most one of the two branches runs.
        if (ch->type == QEL_PARTICIPANT_CHANGE_UPDATED)
        {
            QelLocalParticipantUpdateRemoteParticipant_(owner, &ch->participant);
            if (cb.participantUpdated)
                cb.participantUpdated(c, ch, c->userData);
        }
        else if (ch->type == QEL_PARTICIPANT_CHANGE_REMOVED)
        {
            QelLocalParticipantRemoveRemoteParticipant_(owner, &ch->participant);
            if (cb.participantRemoved)
                cb.participantRemoved(c, ch, c->userData);
        }
    }
    // A completion comes last, so on termination the application has already seen everybody leave
    // when the terminated callback arrives.
    switch (update->kind)
    {
    case QEL_REMOTE_UPDATE_JOIN_COMPLETED:
        if (cb.joinCompleted)
            cb.joinCompleted(c, update->value, c->userData);
        break;
    case QEL_REMOTE_UPDATE_LEAVE_COMPLETED:
        if (cb.leaveCompleted)
            cb.leaveCompleted(c, update->value != 0, c->userData);
        break;
    case QEL_REMOTE_UPDATE_TERMINATED:
        if (cb.terminated)
            cb.terminated(c, update->value, c->userData);
        break;
    // Plain roster updates have no completion callback of their own.
    default:
        break;
    }
}

// Delivers the update and then every update queued meanwhile.
void Notify(QelClientConference* c, QelRemoteUpdate* update)
{
    for (;;)
    {
        // Callbacks run under the notification lock but not under the conference lock, so a
        // callback may call conference functions that take the conference lock.
        QelMutexLock(&c->notificationLock);
        // After QelClientConferenceTerminate_ has set the flag, updates are still taken from the
        // queue and freed, but no callback is raised for them.
        if (!c->stopped)
            DeliverUpdate(c, update);
        QelMutexUnlock(&c->notificationLock);
        FreeUpdate(c, update);
        // The lock covers the test for an empty queue and the clearing of the flag together.
        // Without that, Submit could queue an update just after the test and nobody would deliver
        // it. The locker's scope ends with each pass, so the lock is free again during the next
        // delivery.
        QelMutexLocker locker(&c->lock);
        if (QelDeque_QelVoidPtrEmpty(&c->pendingUpdates))
        {
            c->notifying = 0;
            return;
        }
        update = static_cast<QelRemoteUpdate*>(*QelDeque_QelVoidPtrFront(&c->pendingUpdates));
        QelDeque_QelVoidPtrPopFront(&c->pendingUpdates);
    }
}

// Called with the conference lock held once; releases it. The update is
// delivered on this thread unless another thread is delivering, which then
// delivers it after its own.
void Submit(QelClientConference* c, QelRemoteUpdate* update)
{
    // With no record there is nothing to report, but the caller still relies on the lock being
    // released.
    if (update == nullptr)
    {
        QelMutexUnlock(&c->lock);
        return;
    }
    // The flag is read and set under the conference lock, so there is one delivering thread at a
    // time. For example, while thread A delivers U1, thread B queues U2 and returns at once, and A
    // delivers U2 next. A callback that causes another update also lands here, and so it queues
    // the update and does not nest a second delivery.
    if (c->notifying)
    {
        QelVoidPtr entry = update;
        const bool queued = QelDeque_QelVoidPtrPushBack(&c->pendingUpdates, &entry);
        QelMutexUnlock(&c->lock);
        // An update that could not be queued has no other owner, so it is freed here. The state
        // change it described has already been made and stays.
        if (!queued)
        {
            QEL_LOG_ERROR(g_qelClientLog, "Conference %s: no memory to queue an update",
                          QelStringGetCStr(&c->conferenceId));
            FreeUpdate(c, update);
        }
        return;
    }
    // Set before the lock is released, so that any later Submit queues behind this update and
    // cannot overtake it.
    c->notifying = 1;
    QelMutexUnlock(&c->lock);
    Notify(c, update);
}

// ---------------------------------------------------------------- selection

// Recomputes the user-selected list from the server's selection, the
// self-view policy and the list size, and records the moves in the update.
void UpdateUserSelectedList(QelClientConference* c, QelRemoteUpdate* update)
{
    // The new list is built apart from the old one because the old positions are still needed to
    // work out who moved and who dropped out. The update may be NULL: the positions are then still
    // brought up to date, only without a record.
    QelVector_QelRemoteParticipant next;
    QelVector_QelRemoteParticipantConstructDefault(&next, c->allocator);
    const QelSizeT selected = QelVector_QelRemoteParticipantSize(&c->selectedParticipants);
    // The limit counts the entries taken, not those visited, so a skipped self-view uses up no
    // place. With a list size of 2 and the selection self, B, C, hiding self gives B at 0 and C at
    // 1.
    for (const QelRemoteParticipant* p = c->selectedParticipants.begin;
         p != c->selectedParticipants.end &&
         QelVector_QelRemoteParticipantSize(&next) < c->selectedListSize;
         ++p)
    {
        // "No other" is judged on the server's whole selection, before the list size cuts it. With
        // self as the single entry it is shown; with self and B it is skipped and B gets position
        // 0.
        const bool alone =
            c->selfViewPolicy == QEL_SELF_VIEW_POLICY_SHOW_SELF_IF_NO_OTHER && selected == 1;
        if (QelRemoteParticipantIsLocal(p) && c->selfViewPolicy != QEL_SELF_VIEW_POLICY_SHOW_SELF &&
            !alone)
            continue;
        QelVector_QelRemoteParticipantPushBack(&next, p);
    }
    const QelSizeT oldCount = QelVector_QelRemoteParticipantSize(&c->userSelected);
    // One mark for each old position. An old entry left unmarked after the first loop is no longer
    // in the list.
    std::vector<bool> kept(oldCount, false);
    if (update != nullptr)
        update->selectedCount = 0;
    for (QelSizeT i = 0; i < QelVector_QelRemoteParticipantSize(&next); ++i)
    {
        QelRemoteParticipant* p = next.begin + i;
        // This is the position given by the previous run, so it must be read before it is
        // overwritten below. It belongs to the participant and not to this list:
        // RemoveParticipant_ reads it back through the roster entry.
        const int32_t g = QelRemoteParticipantGetUserIndex_(p);
        const int32_t position = static_cast<int32_t>(i);
        if (g == kNotSelected)
        {
            if (update != nullptr)
                AddSelectionChange(update, p, kNotSelected, position, false);
        }
        else
        {
            // Suppose the old list is A, B, C and the new one B, D. B is recorded as 1 to 0 at the
            // front, D as not selected to 1 at the back, then A and C as dropped at the front. The
            // application receives C, A, B, D, with a selected count of 2.
            if (g != position && update != nullptr)
                AddSelectionChange(update, p, g, position, true);
            // The position comes from the participant and not from this list, so it is checked
            // against the old length before it is used as an index.
            if (g >= 0 && static_cast<QelSizeT>(g) < oldCount)
                kept[static_cast<QelSizeT>(g)] = true;
        }
        QelRemoteParticipantSetUserIndex_(p, position);
        QEL_LOG_INFO(g_qelClientLog, "%s is selected. Generation = %d",
                     QelRemoteParticipantGetName(p), position);
        if (update != nullptr)
            ++update->selectedCount;
    }
    // Whoever was not kept loses the position. Resetting it matters even without an update, since
    // the next run and RemoveParticipant_ take the stored position as the truth.
    for (QelSizeT j = 0; j < oldCount; ++j)
    {
        if (kept[j])
            continue;
        QelRemoteParticipant* p = c->userSelected.begin + j;
        if (update != nullptr)
            AddSelectionChange(update, p, static_cast<int32_t>(j), kNotSelected, true);
        QelRemoteParticipantSetUserIndex_(p, kNotSelected);
        QEL_LOG_INFO(g_qelClientLog, "%s is no longer selected.", QelRemoteParticipantGetName(p));
    }
    // After the swap next holds the previous list, so destructing it releases the old entries.
    QelVector_QelRemoteParticipantSwap(&c->userSelected, &next);
    QelVector_QelRemoteParticipantDestruct(&next);
}

// ---------------------------------------------------------------- roster

void EraseSelected(QelClientConference* c, const QelRemoteParticipant* participant)
{
    // Erasing returns the entry that follows, so the pointer advances only when nothing was
    // erased. The loop runs to the end and removes every equal entry.
    for (QelRemoteParticipant* p = c->selectedParticipants.begin; p != c->selectedParticipants.end;)
        if (QelRemoteParticipantEqual(p, participant))
            p = QelVector_QelRemoteParticipantErase(&c->selectedParticipants, p);
        else
            ++p;
}

// A removed change carrying all the participant's sources; true when the
// participant held a place in the user-selected list.
bool RemoveParticipant_(QelClientConference* c, QelRemoteUpdate* update,
                        QelRemoteParticipant* participant)
{
    QelParticipantChange* change =
        AddChange(c, update, participant, QEL_PARTICIPANT_CHANGE_REMOVED);
    // Takes the sources when no change could be stored. They must leave the participant in either
    // case, because they hold it and would keep it alive. With a change in hand this vector just
    // stays empty.
    QelVector_QelRemoteSource dropped;
    QelVector_QelRemoteSourceConstructDefault(&dropped, c->allocator);
    QelRemoteParticipantClearSources_(participant,
                                      change != nullptr ? &change->removedSources : &dropped);
    QelVector_QelRemoteSourceDestruct(&dropped);
    // Taken out of the server's selection as well, or the next recompute would put the participant
    // back into the user-selected list.
    EraseSelected(c, participant);
    // The position is only read here. The participant is still in the user-selected list, so on
    // true the caller has to run UpdateUserSelectedList, which drops the entry and resets the
    // position.
    return QelRemoteParticipantGetUserIndex_(participant) != kNotSelected;
}

void AddParticipant_(QelClientConference* c, QelRemoteUpdate* update, QelRemoteParticipantMap* map,
                     const QelPerson* person)
{
    QelRemoteParticipant participant;
    if (QelRemoteParticipantConstruct(&participant, QelPersonGetName(person),
                                      QelPersonGetUri(person), QelPersonGetSources(person), c,
                                      c->owner, c->allocator) == nullptr)
        return;
    // Stays false both when the pair cannot be built and when the insert is refused; either way
    // the participant is undone below and no change is reported.
    bool inserted = false;
    QelPair_QelUri__QelRemoteParticipant pair;
    if (QelPair_QelUri__QelRemoteParticipantConstruct(&pair, QelPersonGetUri(person),
                                                      &participant) != nullptr)
    {
        inserted = QelUnordered_QelUri__QelRemoteParticipantInsert(map, &pair).second;
        QelPair_QelUri__QelRemoteParticipantDestruct(&pair);
    }
    if (inserted)
    {
        // Recorded only after the insert succeeded, so the application is never told of a
        // participant that the roster does not hold. The change lists all the sources the
        // participant starts with.
        QelParticipantChange* change =
            AddChange(c, update, &participant, QEL_PARTICIPANT_CHANGE_ADDED);
        if (change != nullptr)
            QelRemoteParticipantGetSources(&participant, &change->addedSources);
    }
    else
    {
        // A URI already on the roster: this participant's sources hold it,
        // so they must go first or neither would ever be freed.
        QelVector_QelRemoteSource sources;
        QelVector_QelRemoteSourceConstructDefault(&sources, c->allocator);
        QelRemoteParticipantClearSources_(&participant, &sources);
        QelVector_QelRemoteSourceDestruct(&sources);
    }
    // Releases only the local handle; after a successful insert the roster keeps its own.
    QelRemoteParticipantDestruct(&participant);
}

void UpdateParticipant_(QelClientConference* c, QelRemoteUpdate* update,
                        QelRemoteParticipant* participant, const QelPerson* person)
{
    QelParticipantChange* change =
        AddChange(c, update, participant, QEL_PARTICIPANT_CHANGE_UPDATED);
    // Without a record the sources are left as they were. The participant then still matches what
    // the application was last told, and a later update can report the difference.
    if (change == nullptr)
        return;
    // Compares the participant's sources with those of the person and sorts the differences into
    // the three lists of the change.
    QelRemoteParticipantUpdateSources_(participant, QelPersonGetSources(person),
                                       &change->addedSources, &change->removedSources,
                                       &change->updatedSources);
}

void ConstructRoster(QelClientConference* c, QelRemoteParticipantMap* map)
{
    // Used for the conference's roster and for the temporary one in QelClientConferenceSetRoster,
    // so that both have the same hash and allocators when they are swapped.
    QelUnordered_QelUri__QelRemoteParticipantConstruct(map, HashUri, 0, c->allocator, c->allocator);
}

// Everyone leaves: removed changes, an empty roster and selection (the
// caller stops the encoders).
void OnLeave(QelClientConference* c, QelRemoteUpdate* update)
{
    // The results are ignored because the selection is recomputed below in any case. The entries
    // stay in the roster until the loop is over, so the iteration is not disturbed.
    for (QelListNode_QelPair_QelUri__QelRemoteParticipant* n =
             QelUnordered_QelUri__QelRemoteParticipantBegin(&c->roster);
         n != QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster);
         QelList_QelPair_QelUri__QelRemoteParticipantIteratorIncrement(&n))
        RemoveParticipant_(c, update, &n->value.second);
    QelUnordered_QelUri__QelRemoteParticipantClear(&c->roster);
    QelVector_QelRemoteParticipantClear(&c->selectedParticipants);
    // With the server's selection now empty, the new list is empty too and everyone still selected
    // is recorded as dropped. A list of A, B gives B from 1 and A from 0 to not selected, with a
    // count of 0.
    UpdateUserSelectedList(c, update);
}

// Called with the conference lock held once; releases it. Leaves the
// roster, stops the encoders and delivers the update. A state change that
// must happen even when no update record can be had builds the changes all
// the same and drops them unreported.
void LeaveRosterAndSubmit(QelClientConference* c, QelRemoteUpdate* update)
{
    if (update != nullptr)
    {
        // The callers change the state away from joined before coming here. Roster events that
        // arrive while the lock is open below are therefore turned away by BeginRosterEvent and
        // cannot refill the roster.
        OnLeave(c, update);
        // The media session is not called under the conference lock.
        QelMutexUnlock(&c->lock);
        QelClientMediaSessionDisableAllEncoders(&c->owner->mediaSession);
        // Submit expects the lock to be held and releases it itself.
        QelMutexLock(&c->lock);
        Submit(c, update);
        return;
    }
    // Lives on the stack, so it needs no allocation for the record. Its kind and value stay unset
    // because it is never delivered; it only collects the removed sources for the loop below.
    QelRemoteUpdate scratch;
    QelVector_QelParticipantChangeConstructDefault(&scratch.participantChanges, c->allocator);
    QelDeque_QelSelectionChangeConstruct(&scratch.selectionChanges, c->allocator);
    OnLeave(c, &scratch);
    QelMutexUnlock(&c->lock);
    QelClientMediaSessionDisableAllEncoders(&c->owner->mediaSession);
    // Unreported, but the receivers of the sources that left must still go:
    // they would keep the sources, and through them the participants, alive.
    for (const QelParticipantChange* ch = scratch.participantChanges.begin;
         ch != scratch.participantChanges.end; ++ch)
        for (const QelRemoteSource* s = ch->removedSources.begin; s != ch->removedSources.end; ++s)
            QelClientMediaSessionUnregisterRemoteSource(&c->owner->mediaSession,
                                                        QelRemoteSourceGetId(s));
    DestructUpdate(&scratch);
}

// The reference is added under the lock, so QelClientConferenceTerminate_ cannot release the last
// one between the read and the add. The caller must give it back with
// QelMembershipRemoveReference, unless the result is NULL.
QelMembership* CheckOutMembership(QelClientConference* c)
{
    QelMutexLocker locker(&c->lock);
    if (c->membership != nullptr)
        QelMembershipAddReference(c->membership);
    return c->membership;
}

} // namespace

// ---------------------------------------------------------------- lifecycle

QelClientConference* QelClientConferenceConstruct(QelClientConference* c, const char* conferenceId,
                                                  void* userData, QelLocalParticipant* owner,
                                                  QelAllocator* allocator)
{
    // The steps whose failure is reported come first, and each failure undoes the earlier ones in
    // reverse order. NULL therefore means that nothing is left to destruct.
    if (QelMutexConstruct(&c->lock) == nullptr)
        return nullptr;
    // A null id is stored as an empty string, so the log calls and QelClientConferenceGetId always
    // have a string to read.
    if (QelStringConstructCStr(&c->conferenceId, conferenceId ? conferenceId : "", allocator) ==
        nullptr)
    {
        QelMutexDestruct(&c->lock);
        return nullptr;
    }
    if (QelMutexConstruct(&c->notificationLock) == nullptr)
    {
        QelStringDestruct(&c->conferenceId);
        QelMutexDestruct(&c->lock);
        return nullptr;
    }
    c->allocator = allocator;
    c->memberHandler.table = &kMemberHandlerTable;
    ConstructRoster(c, &c->roster);
    QelVector_QelRemoteParticipantConstructDefault(&c->selectedParticipants, allocator);
    QelVector_QelRemoteParticipantConstructDefault(&c->userSelected, allocator);
    QelDeque_QelVoidPtrConstruct(&c->pendingUpdates, allocator);
    QelDeque_QelVoidPtrReserve(&c->pendingUpdates, kInitialQueueCapacity);
    c->state = QEL_CLIENT_CONFERENCE_CONSTRUCTED;
    c->notifying = 0;
    c->stopped = 0;
    c->selfViewPolicy = QEL_SELF_VIEW_POLICY_SHOW_SELF_IF_NO_OTHER;
    // The user-selected list stays empty until the application sets a size, whatever the server
    // selects.
    c->selectedListSize = 0;
    // A null callback means that nobody is registered, and delivery tests for that before each
    // call.
    std::memset(&c->callbacks, 0, sizeof c->callbacks);
    c->userData = userData;
    c->owner = owner;
    c->membership = nullptr;
    return c;
}

// Termination comes first because it releases the membership and waits for a delivery in progress,
// both of which use the fields destructed below. The locks go last.
void QelClientConferenceDestruct(QelClientConference* c)
{
    QelClientConferenceTerminate_(c);
    if (c->membership != nullptr)
        QelDoAssert_("c->membership == NULL", __func__, __FILE__, __LINE__);
    // The queue holds bare pointers, so destructing it would not free the updates. Each one is
    // freed here without being delivered.
    while (!QelDeque_QelVoidPtrEmpty(&c->pendingUpdates))
    {
        FreeUpdate(c, static_cast<QelRemoteUpdate*>(*QelDeque_QelVoidPtrFront(&c->pendingUpdates)));
        QelDeque_QelVoidPtrPopFront(&c->pendingUpdates);
    }
    QelDeque_QelVoidPtrDestruct(&c->pendingUpdates);
    QelVector_QelRemoteParticipantDestruct(&c->userSelected);
    QelVector_QelRemoteParticipantDestruct(&c->selectedParticipants);
    QelUnordered_QelUri__QelRemoteParticipantDestruct(&c->roster);
    QelStringDestruct(&c->conferenceId);
    QelMutexDestruct(&c->notificationLock);
    QelMutexDestruct(&c->lock);
}

// Runs in two locked steps with the call to the local participant between them, outside the lock.
// True means only that the request went out or was overtaken by an end; the outcome arrives
// through QelClientConferenceJoinCompleted.
bool QelClientConferenceJoin(QelClientConference* c)
{
    {
        QelMutexLocker locker(&c->lock);
        // No path leads back to the constructed state, so a second join on the same conference
        // fails, even after the first one has ended.
        if (c->state != QEL_CLIENT_CONFERENCE_CONSTRUCTED)
            return false;
        c->state = QEL_CLIENT_CONFERENCE_JOINING;
    }
    QelMembership* m = QelLocalParticipantAddConference_(
        c->owner, c, QelStringGetCStr(&c->conferenceId), &c->memberHandler);
    QelMutexLock(&c->lock);
    // Only QelClientConferenceTerminate_ can end the joining state, since leaving and the
    // membership events all require a later one. It found no stored membership to release, so that
    // is done here.
    if (c->state != QEL_CLIENT_CONFERENCE_JOINING)
    {
        // Ended meanwhile: the membership is not wanted any more.
        QelMutexUnlock(&c->lock);
        if (m != nullptr)
            QelMembershipRemoveReference(m);
        return true;
    }
    if (m == nullptr)
    {
        c->state = QEL_CLIENT_CONFERENCE_ENDED;
        QelMutexUnlock(&c->lock);
        return false;
    }
    // Set before Join is called, because QelClientConferenceJoinCompleted ignores a completion in
    // any other state, and one may arrive while the call is still running.
    c->state = QEL_CLIENT_CONFERENCE_JOIN_REQUESTED;
    c->membership = m;
    // The reference that came with m now belongs to the conference. This second one keeps m alive
    // during the unlocked call, should a termination release the first.
    QelMembershipAddReference(m);
    QelMutexUnlock(&c->lock);
    const bool ok = m->table->Join(m);
    QelMembershipRemoveReference(m);
    // The membership stays stored and is released on termination. With the state at ended, a late
    // join completion is ignored.
    if (!ok)
    {
        QelMutexLocker locker(&c->lock);
        c->state = QEL_CLIENT_CONFERENCE_ENDED;
    }
    return ok;
}

// Works while a join is still outstanding as well as after it. The participants are removed at
// once, without waiting for the server; true means that the leave was requested and its completion
// will follow as an event.
bool QelClientConferenceLeave(QelClientConference* c)
{
    QelMutexLock(&c->lock);
    if (c->state != QEL_CLIENT_CONFERENCE_JOIN_REQUESTED &&
        c->state != QEL_CLIENT_CONFERENCE_JOINED)
    {
        QelMutexUnlock(&c->lock);
        return false;
    }
    // Changed first, so that roster events and a late join completion are ignored from here on.
    c->state = QEL_CLIENT_CONFERENCE_LEAVING;
    LeaveRosterAndSubmit(c, NewUpdate(c, QEL_REMOTE_UPDATE_ROSTER, 0));
    // The conference lock is already free here, since LeaveRosterAndSubmit released it, so the
    // membership has to be fetched again with a reference of its own.
    QelMembership* m = CheckOutMembership(c);
    const bool ok = m != nullptr && m->table->Leave(m);
    if (m != nullptr)
        QelMembershipRemoveReference(m);
    // No completion is to be expected after a failed request, so the conference ends here and now.
    if (!ok)
    {
        QelMutexLocker locker(&c->lock);
        c->state = QEL_CLIENT_CONFERENCE_ENDED;
    }
    return ok;
}

// May be called in any state and more than once: an ended conference skips the roster part, and a
// membership already taken is not terminated again. QelClientConferenceDestruct relies on this.
void QelClientConferenceTerminate_(QelClientConference* c)
{
    QelMutexLock(&c->lock);
    if (c->state != QEL_CLIENT_CONFERENCE_ENDED)
    {
        c->state = QEL_CLIENT_CONFERENCE_ENDED;
        LeaveRosterAndSubmit(c, NewUpdate(c, QEL_REMOTE_UPDATE_ROSTER, 0));
        // LeaveRosterAndSubmit released the lock, and the code below expects it held on both
        // paths.
        QelMutexLock(&c->lock);
    }
    // Taking the pointer out under the lock gives it to exactly one caller. Requests that come
    // later find no membership and return false.
    QelMembership* m = c->membership;
    c->membership = nullptr;
    QelMutexUnlock(&c->lock);
    if (m != nullptr)
    {
        m->table->Terminate(m);
        QelMembershipRemoveReference(m);
    }
    QelLocalParticipantRemoveConference_(c->owner, c);
    // Waits for a delivery in progress; updates still queued are dropped.
    QelMutexLocker locker(&c->notificationLock);
    // Notify reads the flag under this same lock, so once it is set no further delivery through
    // Notify reaches the application.
    c->stopped = 1;
}

// ---------------------------------------------------------------- membership events

void QelClientConferenceJoinCompleted(QelMembershipHandler* handler, QelMembership*, int32_t result)
{
    QelClientConference* c = FromHandler(handler);
    QelMutexLock(&c->lock);
    // A completion that comes after the application has left or terminated finds another state and
    // is dropped without a callback.
    if (c->state != QEL_CLIENT_CONFERENCE_JOIN_REQUESTED)
    {
        QelMutexUnlock(&c->lock);
        return;
    }
    // Zero means success; any other result ends the conference. The result is passed to the
    // callback unchanged, and the new state holds even if no update could be allocated.
    c->state = result == 0 ? QEL_CLIENT_CONFERENCE_JOINED : QEL_CLIENT_CONFERENCE_ENDED;
    Submit(c, NewUpdate(c, QEL_REMOTE_UPDATE_JOIN_COMPLETED, result));
}

void QelClientConferenceLeaveCompleted(QelMembershipHandler* handler, QelMembership*, bool flag)
{
    QelClientConference* c = FromHandler(handler);
    QelMutexLock(&c->lock);
    // The roster was emptied and the encoders were stopped when the leave was requested, so only
    // the completion is left to report.
    if (c->state != QEL_CLIENT_CONFERENCE_LEAVING)
    {
        QelMutexUnlock(&c->lock);
        return;
    }
    c->state = QEL_CLIENT_CONFERENCE_ENDED;
    Submit(c, NewUpdate(c, QEL_REMOTE_UPDATE_LEAVE_COMPLETED, flag ? 1 : 0));
}

// Acts only on a joined conference. A single update carries the selection drops, the removed
// participants and the reason, so the application receives them in that order with no other update
// in between.
void QelClientConferenceTerminated(QelMembershipHandler* handler, QelMembership*, int32_t reason)
{
    QelClientConference* c = FromHandler(handler);
    QelMutexLock(&c->lock);
    if (c->state != QEL_CLIENT_CONFERENCE_JOINED)
    {
        QelMutexUnlock(&c->lock);
        return;
    }
    c->state = QEL_CLIENT_CONFERENCE_ENDED;
    LeaveRosterAndSubmit(c, NewUpdate(c, QEL_REMOTE_UPDATE_TERMINATED, reason));
}

namespace
{

// The roster events: only while joined, and only with an update record to
// report them in (without one the roster stays as the application knows it).
QelRemoteUpdate* BeginRosterEvent(QelClientConference* c)
{
    QelMutexLock(&c->lock);
    QelRemoteUpdate* update = nullptr;
    if (c->state == QEL_CLIENT_CONFERENCE_JOINED)
        update = NewUpdate(c, QEL_REMOTE_UPDATE_ROSTER, 0);
    // The lock is still held when an update is returned, and free when NULL is returned. A caller
    // that gets an update must therefore finish with Submit, which releases the lock.
    if (update == nullptr)
        QelMutexUnlock(&c->lock);
    return update;
}

} // namespace

void QelClientConferenceSetRoster(QelMembershipHandler* handler, QelMembership*,
                                  const QelVector_QelPerson* persons)
{
    QelClientConference* c = FromHandler(handler);
    QelRemoteUpdate* update = BeginRosterEvent(c);
    if (update == nullptr)
        return;
    // The new roster is worked out by moving entries across. With A, B on the roster and B, C in
    // the list, B is updated and moved, C is added, and A is left behind in old and removed.
    QelRemoteParticipantMap old;
    ConstructRoster(c, &old);
    QelUnordered_QelUri__QelRemoteParticipantSwap(&old, &c->roster);
    for (const QelPerson* person = persons->begin; person != persons->end; ++person)
    {
        QelListNode_QelPair_QelUri__QelRemoteParticipant* known =
            QelUnordered_QelUri__QelRemoteParticipantFind(&old, QelPersonGetUri(person));
        // This also catches a person listed twice. The first entry has moved out of old, so the
        // second goes to AddParticipant_, where the insert finds the URI taken and nothing is
        // reported.
        if (known == QelUnordered_QelUri__QelRemoteParticipantEnd(&old))
        {
            AddParticipant_(c, update, &c->roster, person);
            continue;
        }
        UpdateParticipant_(c, update, &known->value.second, person);
        // Inserted into the new roster before it is erased from the old one, because the value
        // inserted belongs to the old node.
        QelUnordered_QelUri__QelRemoteParticipantInsert(&c->roster, &known->value);
        QelUnordered_QelUri__QelRemoteParticipantErase(&old, known);
    }
    // Whoever remains in old is no longer in the conference. In the loop the removal is called
    // before the flag is tested; the other way round, the first true would skip all later
    // removals.
    bool recompute = false;
    for (QelListNode_QelPair_QelUri__QelRemoteParticipant* n =
             QelUnordered_QelUri__QelRemoteParticipantBegin(&old);
         n != QelUnordered_QelUri__QelRemoteParticipantEnd(&old);
         QelList_QelPair_QelUri__QelRemoteParticipantIteratorIncrement(&n))
        recompute = RemoveParticipant_(c, update, &n->value.second) || recompute;
    QelUnordered_QelUri__QelRemoteParticipantDestruct(&old);
    if (recompute)
        UpdateUserSelectedList(c, update);
    Submit(c, update);
}

void QelClientConferenceModifyRoster(QelMembershipHandler* handler, QelMembership*,
                                     const QelVector_QelPerson* addedPersons,
                                     const QelVector_QelPerson* updatedPersons,
                                     const QelVector_QelUri* removedUris)
{
    QelClientConference* c = FromHandler(handler);
    QelRemoteUpdate* update = BeginRosterEvent(c);
    if (update == nullptr)
        return;
    // The lists are handled in the order added, updated, removed, so a person who is both added
    // and removed ends up off the roster. Each list may be null, which counts as empty.
    if (addedPersons != nullptr)
        for (const QelPerson* person = addedPersons->begin; person != addedPersons->end; ++person)
            AddParticipant_(c, update, &c->roster, person);
    if (updatedPersons != nullptr)
        for (const QelPerson* person = updatedPersons->begin; person != updatedPersons->end;
             ++person)
        {
            // An update for somebody not on the roster is ignored and does not add that person.
            auto* n =
                QelUnordered_QelUri__QelRemoteParticipantFind(&c->roster, QelPersonGetUri(person));
            if (n != QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster))
                UpdateParticipant_(c, update, &n->value.second, person);
        }
    bool recompute = false;
    if (removedUris != nullptr)
        for (const QelUri* uri = removedUris->begin; uri != removedUris->end; ++uri)
        {
            auto* n = QelUnordered_QelUri__QelRemoteParticipantFind(&c->roster, uri);
            if (n == QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster))
                continue;
            // The participant lives in the node, so its sources and its selected place are dealt
            // with before the node is erased.
            recompute = RemoveParticipant_(c, update, &n->value.second) || recompute;
            QelUnordered_QelUri__QelRemoteParticipantErase(&c->roster, n);
        }
    if (recompute)
        UpdateUserSelectedList(c, update);
    Submit(c, update);
}

void QelClientConferenceSelectedParticipantsChanged(QelMembershipHandler* handler, QelMembership*,
                                                    const QelUri* uris, QelSizeT count)
{
    QelClientConference* c = FromHandler(handler);
    QelRemoteUpdate* update = BeginRosterEvent(c);
    if (update == nullptr)
        return;
    // The server sends the whole selection each time, so the old one is discarded; a count of zero
    // deselects everyone.
    QelVector_QelRemoteParticipantClear(&c->selectedParticipants);
    const QelSizeT n = std::min<QelSizeT>(count, QEL_CLIENT_CONFERENCE_MAX_SELECTED);
    for (QelSizeT i = 0; i < n; ++i)
    {
        // URIs that are not on the roster are skipped and the rest move up. If X is unknown, the
        // selection A, X, B is stored as A, B.
        auto* found = QelUnordered_QelUri__QelRemoteParticipantFind(&c->roster, uris + i);
        if (found != QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster))
            QelVector_QelRemoteParticipantPushBack(&c->selectedParticipants, &found->value.second);
    }
    UpdateUserSelectedList(c, update);
    Submit(c, update);
}

void QelClientConferenceGenericDataReceived(QelMembershipHandler* handler, QelMembership*,
                                            const char* from, const char* to, const char* dataId,
                                            const char* content)
{
    QelClientConference* c = FromHandler(handler);
    // The callback is copied under the lock and called without it. The data does not pass through
    // the update queue, so it may reach the application ahead of roster changes that are still
    // waiting there.
    QelClientConferenceGenericDataCallback cb;
    {
        QelMutexLocker locker(&c->lock);
        if (c->state != QEL_CLIENT_CONFERENCE_JOIN_REQUESTED &&
            c->state != QEL_CLIENT_CONFERENCE_JOINED)
            return;
        cb = c->callbacks.genericDataReceived;
    }
    if (cb != nullptr)
        cb(c, from, to, dataId, content, c->userData);
}

// ---------------------------------------------------------------- requests

namespace
{

// Runs the call on a referenced membership without holding the conference lock, and returns false
// when there is none, as before a join or after termination. The lambdas below capture by
// reference, which is sound because the call is finished before this returns.
template <typename F> bool WithMembership(QelClientConference* c, F call)
{
    QelMembership* m = CheckOutMembership(c);
    if (m == nullptr)
        return false;
    const bool ok = call(m);
    QelMembershipRemoveReference(m);
    return ok;
}

} // namespace

// Sources are named to the membership by their id; the source object itself is not handed over.
bool QelClientConferenceShowSource_(QelClientConference* c, QelRemoteSource* source,
                                    const QelShowParameters* showParameters)
{
    return WithMembership(
        c, [&](QelMembership* m)
        { return m->table->ShowRemoteSource(m, QelRemoteSourceGetId(source), showParameters); });
}

bool QelClientConferenceHideSource_(QelClientConference* c, QelRemoteSource* source)
{
    return WithMembership(c, [&](QelMembership* m)
                          { return m->table->HideRemoteSource(m, QelRemoteSourceGetId(source)); });
}

bool QelClientConferenceShowSourceAuto_(QelClientConference* c, QelRemoteSource* source)
{
    return WithMembership(
        c, [&](QelMembership* m)
        { return m->table->ShowRemoteSourceAuto(m, QelRemoteSourceGetId(source)); });
}

bool QelClientConferenceSendGenericData_(QelClientConference* c, const char* from, const char* to,
                                         const char* dataId, const char* text)
{
    return WithMembership(c, [&](QelMembership* m)
                          { return m->table->SendGenericData(m, from, to, dataId, text); });
}

bool QelClientConferenceSetNumberOfLoudestSpeakers(QelClientConference* c, uint32_t n)
{
    return WithMembership(c, [&](QelMembership* m) { return m->table->SetDynamicAudio(m, n); });
}

bool QelClientConferenceShowSelected_(QelClientConference* c, const uint32_t* positions,
                                      const bool* showFlags, bool defaultShow,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers)
{
    // The functions below differ only in their arguments. Those that show pass a true default,
    // those that hide pass a false one and no show parameters, and only
    // QelClientConferenceShowSelectedEx passes a flag for each position.
    return WithMembership(c,
                          [&](QelMembership* m)
                          {
                              return m->table->SetDynamicVideo(m, positions, showFlags, defaultShow,
                                                               showParameters, count, hideOthers);
                          });
}

bool QelClientConferenceShowSelectedEx(QelClientConference* c, const uint32_t* positions,
                                       const bool* showFlags,
                                       const QelShowParameters* showParameters, uint32_t count,
                                       bool hideOthers)
{
    return QelClientConferenceShowSelected_(c, positions, showFlags, true, showParameters, count,
                                            hideOthers);
}

bool QelClientConferenceShowSelectedN(QelClientConference* c, const uint32_t* positions,
                                      const QelShowParameters* showParameters, uint32_t count,
                                      bool hideOthers)
{
    return QelClientConferenceShowSelected_(c, positions, nullptr, true, showParameters, count,
                                            hideOthers);
}

bool QelClientConferenceShowSelected(QelClientConference* c, uint32_t position,
                                     const QelShowParameters* showParameters)
{
    // The address of the parameter serves as an array of one, so it is valid only until this call
    // returns.
    return QelClientConferenceShowSelected_(c, &position, nullptr, true, showParameters, 1, false);
}

bool QelClientConferenceHideSelectedN(QelClientConference* c, const uint32_t* positions,
                                      uint32_t count)
{
    return QelClientConferenceShowSelected_(c, positions, nullptr, false, nullptr, count, false);
}

bool QelClientConferenceHideSelected(QelClientConference* c, uint32_t position)
{
    return QelClientConferenceShowSelected_(c, &position, nullptr, false, nullptr, 1, false);
}

bool QelClientConferenceHideAllSelected(QelClientConference* c)
{
    // No positions are given here, only the largest possible count, so every place is meant
    // whatever the current list size is.
    return QelClientConferenceShowSelected_(c, nullptr, nullptr, false, nullptr,
                                            QEL_CLIENT_CONFERENCE_MAX_SELECTED, false);
}

// The result is discarded, so without a membership the request is dropped silently. The policy is
// not stored in the conference.
void QelClientConferenceSetDynamicViewPolicy(QelClientConference* c, QelDynamicViewPolicy policy)
{
    WithMembership(c, [&](QelMembership* m) { return m->table->SetDynamicViewPolicy(m, policy); });
}

void QelClientConferenceSetSelectedListSize(QelClientConference* c, uint64_t size)
{
    // Positions run from 0 to 23; 24 already means "not selected", so a
    // longer list would give two meanings to one number.
    if (size > QEL_CLIENT_CONFERENCE_MAX_SELECTED)
        size = QEL_CLIENT_CONFERENCE_MAX_SELECTED;
    QelMutexLock(&c->lock);
    c->selectedListSize = size;
    // The list already has exactly this length, so a recompute would change nothing. The new size
    // is stored before the test and limits later recomputes too.
    if (size == QelVector_QelRemoteParticipantSize(&c->userSelected))
    {
        QelMutexUnlock(&c->lock);
        return;
    }
    QelRemoteUpdate* update = NewUpdate(c, QEL_REMOTE_UPDATE_ROSTER, 0);
    // Runs even when the update is NULL, so the list follows the new size although the moves go
    // unreported.
    UpdateUserSelectedList(c, update);
    Submit(c, update);
}

// The policy is stored and the local list recomputed whatever the membership answers. The result
// covers only the membership's part, so before a join it is false although the policy has taken
// effect locally.
bool QelClientConferenceSetSelfViewPolicy(QelClientConference* c, QelSelfViewPolicy policy)
{
    QelMutexLock(&c->lock);
    c->selfViewPolicy = policy;
    QelRemoteUpdate* update = NewUpdate(c, QEL_REMOTE_UPDATE_ROSTER, 0);
    UpdateUserSelectedList(c, update);
    Submit(c, update);
    return WithMembership(c,
                          [&](QelMembership* m) { return m->table->SetSelfViewPolicy(m, policy); });
}

QelSelfViewPolicy QelClientConferenceGetSelfViewPolicy(QelClientConference* c)
{
    QelMutexLocker locker(&c->lock);
    return c->selfViewPolicy;
}

bool QelClientConferenceGetRemoteParticipants(QelClientConference* c,
                                              QelVector_QelRemoteParticipant* participants)
{
    // Appends to what the vector already holds, which is why its present size is added to the
    // reservation. The lock is held throughout, so the result is one consistent state of the
    // roster.
    QelMutexLocker locker(&c->lock);
    QelVector_QelRemoteParticipantReserve(
        participants, QelVector_QelRemoteParticipantSize(participants) + c->roster.size);
    // A failed push does not stop the loop, since the push is evaluated before the flag. False
    // therefore means that at least one participant is missing from the result.
    bool ok = true;
    for (auto* n = QelUnordered_QelUri__QelRemoteParticipantBegin(&c->roster);
         n != QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster);
         QelList_QelPair_QelUri__QelRemoteParticipantIteratorIncrement(&n))
        ok = QelVector_QelRemoteParticipantPushBack(participants, &n->value.second) && ok;
    return ok;
}

QelRemoteParticipant* QelClientConferenceFindRemoteParticipant_(QelClientConference* c,
                                                                QelRemoteParticipant* out,
                                                                const QelUri* uri)
{
    // The out parameter is constructed here and not assigned, so it must not hold a live
    // participant on entry. The copy is made under the lock, before the roster entry can be
    // erased.
    QelMutexLocker locker(&c->lock);
    auto* n = QelUnordered_QelUri__QelRemoteParticipantFind(&c->roster, uri);
    if (n == QelUnordered_QelUri__QelRemoteParticipantEnd(&c->roster))
    {
        // A null impl marks the result as empty for callers that look at the out parameter and not
        // at the return value.
        out->impl = nullptr;
        return nullptr;
    }
    return QelRemoteParticipantConstructCopy(out, &n->value.second);
}

// Needs no lock because the id is set on construction and not changed afterwards. The string
// belongs to the conference and must not be used after its destruction.
const char* QelClientConferenceGetId(const QelClientConference* c)
{
    return QelStringGetCStr(&c->conferenceId);
}

// Defines one registration function for each callback field. A new callback replaces the earlier
// one, and registering null turns the event off, since each call site tests for null. All of them
// receive the user data given on construction.
#define QEL_CONF_REGISTER_(Name, field, Type)                                                      \
    void QelClientConferenceRegister##Name(QelClientConference* c, Type cb)                        \
    {                                                                                              \
        QelMutexLocker locker(&c->lock);                                                           \
        c->callbacks.field = cb;                                                                   \
    }

QEL_CONF_REGISTER_(JoinCompletedCallback, joinCompleted, QelClientConferenceResultCallback)
QEL_CONF_REGISTER_(LeaveCompletedCallback, leaveCompleted,
                   QelClientConferenceLeaveCompletedCallback)
QEL_CONF_REGISTER_(TerminatedCallback, terminated, QelClientConferenceResultCallback)
QEL_CONF_REGISTER_(ParticipantAddedCallback, participantAdded,
                   QelClientConferenceParticipantCallback)
QEL_CONF_REGISTER_(ParticipantRemovedCallback, participantRemoved,
                   QelClientConferenceParticipantCallback)
QEL_CONF_REGISTER_(ParticipantUpdatedCallback, participantUpdated,
                   QelClientConferenceParticipantCallback)
QEL_CONF_REGISTER_(SourceAddedCallback, sourceAdded, QelClientConferenceSourceCallback)
QEL_CONF_REGISTER_(SourceRemovedCallback, sourceRemoved, QelClientConferenceSourceCallback)
QEL_CONF_REGISTER_(SourceUpdatedCallback, sourceUpdated, QelClientConferenceSourceCallback)
QEL_CONF_REGISTER_(SelectionChangeCallback, selectionChange,
                   QelClientConferenceSelectionChangeCallback)
QEL_CONF_REGISTER_(GenericDataReceivedCallback, genericDataReceived,
                   QelClientConferenceGenericDataCallback)
