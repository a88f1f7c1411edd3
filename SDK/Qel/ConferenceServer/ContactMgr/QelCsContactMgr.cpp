/*
 * Keeps a table of contacts, each with at most one current connection, and tracks the requests
 * sent over it until an answer, a timeout or the deletion of the contact ends them. The connection
 * manager reports events to the Route functions, which pass them to the contact stored as the
 * connection's user data or, without one, handle them for the manager. A closed connection is
 * redialled at once or by timer, and requests sent while the timer runs are queued. Contacts live
 * by reference count: the table entry, connection, reconnect timer and transactions hold one
 * apiece. User callbacks run without the contact's mutex.
 */
#include "QelCsContactMgr.h"

#include <array>
#include <new>

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelListT.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

// Generates the typed functions for the queue of waiting messages and for the map from request
// number to transaction that the table functions below wrap.
QEL_LIST_DEFINE(QelDataBuffer)
QEL_UNORDERED_DEFINE(QelCsContactMgrRequestNum, QelCsContactMgrTransactionPtr)

namespace
{

// Each row pairs a module's start function with the one that undoes it. Initialize and
// Uninitialize walk this same table, so a further module needs one row here and no other change.
const QelInitTableEntry g_contactMgrInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
    {QelCsConnMgrInitialize, QelCsConnMgrUninitialize},
};
constexpr size_t kTableSize = sizeof(g_contactMgrInitTable) / sizeof(g_contactMgrInitTable[0]);
// Handed to the connection manager at construction. QelCsContactMgrContactUseConn switches the
// automatic close off for a connection that a contact takes over.
constexpr QelTime kInboundAutoCloseTime = 20000000000LL;
constexpr QelTime kConnAbortTime = 20000000000LL;
constexpr QelSizeT kTableSizeHint = 10;

// Shared by the initialize and uninitialize calls, which both get its address and must therefore
// work on the same counter.
int g_contactMgrInitCount = 0;
QelLogCategory g_contactMgrCategory = QEL_LOG_CATEGORY_INVALID;

QelLogCategory Log()
{
    return g_contactMgrCategory;
}

// The log calls print addresses with %p, which expects a plain void pointer, so const is cast away
// for printing and nothing is written through the result.
void* Ptr(const void* p)
{
    return const_cast<void*>(p);
}

typedef QelCsContactMgrContact Contact;
typedef QelCsContactMgrTransaction Transaction;
typedef QelCsContactMgrOptionalString OptionalString;

// ---------------------------------------------------------------- texts that may be absent
const QelString* Get(const OptionalString& s)
{
    // An absent text becomes a null pointer, which keeps "not given" distinct from a text that was
    // given but is empty.
    return s.present ? &s.text : nullptr;
}

// The text is constructed even while it is marked absent, so that later swaps, assignments and
// destructs need not look at the flag first.
bool OptionalConstruct(OptionalString* s, QelAllocator* allocator)
{
    s->present = 0;
    return QelStringConstructDefault(&s->text, allocator) != nullptr;
}

// The TLS settings of one connection attempt.
struct TlsSettings
{
    // These pointers are borrowed. They refer to the caller's strings or to those inside the
    // contact, so a value of this type must not outlive the call or the hold on the contact's
    // mutex.
    const QelString* caList;
    const QelString* cert;
    const QelString* privateKey;
    const QelString* keyPassword;
    uint8_t tls12Only;
};

// Builds a view of the contact's own strings without copying them. It must be used before KeepIn
// swaps those strings.
TlsSettings StoredTls(const Contact* c)
{
    return {Get(c->caList), Get(c->cert), Get(c->privateKey), Get(c->keyPassword), c->tls12Only};
}

// Copies of the values a connect request keeps once its attempt has
// started. They are made before the attempt, so that keeping them (a swap)
// cannot fail after a connection is under way.
struct KeptSettings
{
    OptionalString address, caList, cert, privateKey, keyPassword;
    bool tls = false; // the TLS settings replace the stored ones
    uint8_t tls12Only = 0;

    explicit KeptSettings(QelAllocator* allocator)
    {
        for (OptionalString* s : All())
            OptionalConstruct(s, allocator);
    }
    ~KeptSettings()
    {
        for (OptionalString* s : All())
            QelStringDestruct(&s->text);
    }
    // The object destructs its five strings itself. A memberwise copy would lead to the same
    // strings being destructed twice.
    KeptSettings(const KeptSettings&) = delete;
    KeptSettings& operator=(const KeptSettings&) = delete;

    // The one list of the owned strings, used by both constructor and destructor. A new string
    // added to the struct must be added here too, or it is neither constructed nor destructed.
    std::array<OptionalString*, 5> All()
    {
        return {&address, &caList, &cert, &privateKey, &keyPassword};
    }
    // A null source is a success that just marks the target absent. False means that a given
    // string could not be copied.
    static bool Copy(OptionalString* target, const QelString* given)
    {
        target->present = given != nullptr;
        return !given || QelStringAssign(&target->text, given) != nullptr;
    }
    // Can stop halfway when a copy fails. That does no harm to the contact, which is not touched
    // before KeepIn, and the destructor cleans up whatever was copied.
    bool Make(const char* givenAddress, const TlsSettings* givenTls)
    {
        address.present = givenAddress != nullptr;
        if (givenAddress && !QelStringAssignCStr(&address.text, givenAddress))
            return false;
        tls = givenTls != nullptr;
        if (!givenTls)
            return true;
        tls12Only = givenTls->tls12Only;
        return Copy(&caList, givenTls->caList) && Copy(&cert, givenTls->cert) &&
               Copy(&privateKey, givenTls->privateKey) && Copy(&keyPassword, givenTls->keyPassword);
    }
    // After the swap the kept object holds the contact's former text, which its destructor then
    // frees. No allocation takes place, so there is no failure to report.
    static void Keep(OptionalString* stored, OptionalString* kept)
    {
        QelStringSwap(&stored->text, &kept->text);
        stored->present = kept->present;
    }
    // A given address replaces the stored one; given TLS settings replace
    // all stored ones, each string stored exactly when it was given.
    void KeepIn(Contact* c)
    {
        if (address.present)
            Keep(&c->address, &address);
        if (!tls)
            return;
        // The four strings are replaced as a set. If just caList and cert were given, the stored
        // privateKey and keyPassword become absent instead of staying behind from an earlier
        // connect.
        Keep(&c->caList, &caList);
        Keep(&c->cert, &cert);
        Keep(&c->privateKey, &privateKey);
        Keep(&c->keyPassword, &keyPassword);
        c->tls12Only = tls12Only;
    }
};

// ---------------------------------------------------------------- table keys
QelSizeT HashRequestNum(const QelCsContactMgrRequestNum* requestNum)
{
    // The number serves as its own hash, so request 7 hashes to 7.
    return *requestNum;
}

// ---------------------------------------------------------------- references
void Free(Contact* c)
{
    // Gives back the raw memory and runs no destructor, so the members must already be destructed.
    // The size has to match the one used for the allocation in QelCsContactMgrContactCreate.
    QelAllocatorDeallocate(c->allocator, c, sizeof(Contact));
}

// Called by QelCsContactMgrContactReferenceRelease when the count reaches zero, after the mutex
// has been unlocked, because the mutex itself is destructed here.
void Destroy(Contact* c)
{
    QEL_LOG_INFO(Log(), "Contact %p destroyed", Ptr(c));
    if (!c->deleted)
        QEL_LOG_ERROR(Log(), "ContactMgr Contact that has not been deleted is being destroyed.");
    // Every transaction holds a reference: none is left by now.
    QelCsContactMgrTransactionTableDestruct(&c->transactions);
    // A connection and a reconnect timer hold references as well, so neither can still be attached
    // at this point. Messages left in the queue go with it.
    QelList_QelDataBufferDestruct(&c->pendingMessages);
    QelCsCallbackGuardDestruct(&c->guard);
    QelMutexDestruct(&c->mutex);
    for (OptionalString* s : {&c->address, &c->caList, &c->cert, &c->privateKey, &c->keyPassword})
        QelStringDestruct(&s->text);
    QelStringDestruct(&c->id);
    Free(c);
}

// ---------------------------------------------------------------- detach and cancel
void CancelConn(Contact* c, QelCsConnMgr* connMgr, QelCsConnMgrConn* conn)
{
    // Must be called without the contact's mutex, since the last line takes it and may even
    // destroy the contact. It gives back two references: the one the contact held on the
    // connection, and the one the connection held on the contact.
    if (!conn)
        return;
    QEL_LOG_INFO(Log(), "ContactConnCancel %p on %p.", Ptr(conn), Ptr(c));
    QelCsConnMgrDeleteConn(connMgr, conn);
    QelCsConnMgrConnReferenceRelease(conn);
    QelCsContactMgrContactReferenceRelease(c);
}

// Runs under the mutex. Whoever gets a timer back owns it and must pass it to CancelTimer. A timer
// whose callback is already running stays attached, because ReconExpired then destroys it and
// drops its reference itself.
QelCsTimer* DetachTimer(Contact* c)
{
    QelCsTimer* timer = c->reconnectTimer;
    if (!timer || QelTimerIsInTimerCallback(&timer->timer))
        return nullptr;
    c->reconnectTimer = nullptr;
    return timer;
}

// Called without the mutex, which ReconExpired needs as well and which the release at the end
// takes. A null timer means there was nothing to detach.
void CancelTimer(Contact* c, QelCsTimer* timer)
{
    if (!timer)
        return;
    QelTimerStop(&timer->timer);
    QelCsTimerDestroy(timer);
    QelCsContactMgrContactReferenceRelease(c);
}

// Under the mutex, which it releases: detaches the reconnect timer and the
// current connection and drops the queue, then cancels both without the
// mutex. The caller holds a reference across the call.
void DropConnectionAndUnlock(Contact* c)
{
    // Everything is read and cleared while the mutex is held. A second thread that arrives later
    // finds no connection and cannot cancel the same one twice, and late events for the old
    // connection no longer match c->conn.
    QelCsTimer* timer = DetachTimer(c);
    QelCsConnMgrConn* conn = c->conn;
    // Saved together with the connection, since UseConn or ConnectTo may store another manager
    // once the mutex is free.
    QelCsConnMgr* connMgr = c->connMgr;
    c->conn = nullptr;
    // Drops only the message bytes. The transactions of the queued requests stay in the table and
    // end by their timeout or by the deletion of the contact.
    QelList_QelDataBufferClear(&c->pendingMessages);
    QelMutexUnlock(&c->mutex);
    CancelTimer(c, timer);
    CancelConn(c, connMgr, conn);
}

// Under the mutex: marks it completed and takes it out of the table.
bool Complete(Contact* c, Transaction* t)
{
    // Returns true once per transaction. An answer, an expiry, a failed send and a deletion may
    // compete for it, and the one that completes it must later call CancelTransaction. Null is
    // accepted so that a failed lookup can be passed straight in.
    if (!t || t->completed)
        return false;
    QEL_LOG_INFO(Log(), "ContactTransactionComplete %p (requestNum=%u).", Ptr(c), t->requestNum);
    t->completed = 1;
    QelCsContactMgrTransactionTableRemove(&c->transactions, t);
    return true;
}

// After the mutex is released, by whoever completed it.
void CancelTransaction(Contact* c, Transaction* t)
{
    // The request number is logged first because the next step frees the transaction. The release
    // may be the last one, so the contact must not be used afterwards unless the caller holds its
    // own reference.
    QEL_LOG_INFO(Log(), "ContactTransactionCancel %u on %p.", t->requestNum, Ptr(c));
    QelCsContactMgrTransactionDestroy(t);
    QelCsContactMgrContactReferenceRelease(c);
}

// ---------------------------------------------------------------- attempts
void ReconExpired(QelTimer* timer, void* data);

// Starts the timer that leads to ReconExpired, under the mutex. False means no timer is running on
// behalf of this call.
bool ReconTimerStart(Contact* c, QelTime delay)
{
    // A delay of zero or less starts no timer and still counts as success, so a reconnect interval
    // of 0 gives no timed retry after a failed redial.
    if (delay <= 0)
        return true;
    if (c->reconnectTimer)
    {
        QEL_LOG_ERROR(Log(), "ReconTimerStart %p failed, timer already running.", Ptr(c));
        return false;
    }
    QelCsTimer* timer = QelCsTimerCreate(ReconExpired, c, c->timerManager, c->allocator);
    if (!timer)
    {
        QEL_LOG_ERROR(Log(), "ReconTimerStart %p failed, Timer create failed.", Ptr(c));
        return false;
    }
    // This is the timer's reference. It is given back by CancelTimer if the timer is detached, or
    // by ReconExpired if it fires.
    c->referenceCount++;
    c->reconnectTimer = timer;
    QelTimerStart(&timer->timer, delay);
    return true;
}

// One connection attempt, under the mutex, with the connection manager and
// abort time stored in the contact.
bool Attempt(Contact* c, const char* address, const TlsSettings& tls)
{
    // The contact is passed along as the connection's user data, which is how the Route functions
    // find it again.
    QelCsConnMgrConn* conn = QelCsConnMgrNewConn(c->connMgr, c->isSecure, c);
    if (!conn)
    {
        QEL_LOG_ERROR(Log(), "ContactConnEstablish %p failed, ConnMgrNewConn failed.", Ptr(c));
        return false;
    }
    // The connection and its reference are recorded before dialling, so that the contact's state
    // is complete for any event about it. Handlers take the mutex and compare against c->conn.
    c->conn = conn;
    c->referenceCount++;
    // Taken when the attempt starts, not when the connection comes up or closes.
    // ApplyReconnectRule measures the reconnect interval from this moment.
    c->lastAttemptTime = QelTimeGetCurrentMonotonicTime();
    bool completed = false;
    bool established;
    if (c->isSecure)
        established = QelCsConnMgrEstablishConnSecure(
            c->connMgr, conn, address, c->connAbortTime, 0, tls.caList, tls.cert, tls.privateKey,
            tls.keyPassword, nullptr, nullptr, nullptr, tls.tls12Only, &completed);
    else
        established =
            QelCsConnMgrEstablishConn(c->connMgr, conn, address, c->connAbortTime, 0, &completed);
    if (!established)
    {
        QEL_LOG_ERROR(Log(), "ContactConnEstablish %p failed, %s failed.", Ptr(c),
                      c->isSecure ? "EstablishConnSecure" : "EstablishConn");
        // Undoes the steps above by hand. CancelConn cannot be used here, because it releases the
        // contact through a function that locks the mutex the caller is already holding.
        QelCsConnMgrDeleteConn(c->connMgr, conn);
        QelCsConnMgrConnReferenceRelease(conn);
        c->conn = nullptr;
        c->referenceCount--; // the caller holds another reference
        return false;
    }
    // A connection the transport completed at once gets no established
    // event: it has come up all the same, so limited retries redial it
    // like any other.
    if (completed)
        c->hasBeenConnected = 1;
    return true;
}

// An attempt with the stored address and TLS settings (reconnects and the
// send path).
bool AttemptStored(Contact* c)
{
    return Attempt(c, QelStringGetCStr(&c->address.text), StoredTls(c));
}

// Under the mutex, when the current connection has closed.
void ApplyReconnectRule(Contact* c)
{
    // Decides what follows a close. Contacts whose connection came from UseConn have reconnect
    // unset and stay closed until someone acts.
    if (!c->reconnect)
        return;
    // With limited retries the connection must have come up at least once and the budget must not
    // be used up. For maxRetries 3, a close at retryCount 2 is still redialled and raises the
    // count to 3, and the next close is not. A connection coming up does not reset the count; a
    // new ConnectTo does, and so does the send path when it redials.
    if (c->limitedRetries && !(c->hasBeenConnected && c->retryCount < c->maxRetries))
        return;
    c->retryCount++;
    // Attempts are spaced by at least the interval, counted from the start of the last one. With
    // an interval of 5000, a close 2000 after the attempt waits another 3000, while a close after
    // 6000 redials at once.
    QelTime elapsed = QelTimeGetCurrentMonotonicTime() - c->lastAttemptTime;
    bool timerStarted;
    if (elapsed < c->reconnectInterval)
    {
        QEL_LOG_INFO(Log(), "ContactConnClosed %p reconnect delayed.", Ptr(c));
        timerStarted = ReconTimerStart(c, c->reconnectInterval - elapsed);
    }
    else
    {
        QEL_LOG_INFO(Log(), "ContactConnClosed %p reconnecting.", Ptr(c));
        if (AttemptStored(c))
            return;
        QEL_LOG_ERROR(Log(), "ContactConnClosed %p reconnect failed, will try again.", Ptr(c));
        // The failed redial has just started a new interval, so the full length is used here.
        timerStarted = ReconTimerStart(c, c->reconnectInterval);
    }
    if (!timerStarted)
        QEL_LOG_ERROR(Log(),
                      "ContactConnClosed %p reconnect timer failed, no further reconnects will be "
                      "attemped.",
                      Ptr(c));
}

// Timer callback for a delayed redial. It sends the queue over the new connection, or arranges the
// next try if dialling fails.
void ReconExpired(QelTimer* timer, void* data)
{
    auto* c = static_cast<Contact*>(data);
    // This cast relies on the QelTimer being the first member of QelCsTimer, so that both have the
    // same address.
    auto* csTimer = reinterpret_cast<QelCsTimer*>(timer);
    QEL_LOG_INFO(Log(), "ContactReconExpired %p.", Ptr(c));
    QelMutexLock(&c->mutex);
    // If the timer was detached before the mutex was obtained, whoever detached it stops it,
    // destroys it and drops its reference. Doing so here as well would release twice.
    if (c->reconnectTimer != csTimer)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactReconExpired %p timeout ignored.", Ptr(c));
        return;
    }
    // Cleared before dialling, so that ReconTimerStart below does not refuse a new timer as
    // already running, and so that new requests go to the connection and not to the queue.
    c->reconnectTimer = nullptr;
    if (AttemptStored(c))
    {
        // Sends in the order the requests were queued. The result of a send is not looked at: a
        // request that does not get through is ended by its own timeout.
        while (!QelList_QelDataBufferEmpty(&c->pendingMessages))
        {
            const QelDataBuffer* message = QelList_QelDataBufferFront(&c->pendingMessages);
            QelCsConnMgrConnSendMsg(c->conn, QelDataBufferGetDataConst(message),
                                    QelDataBufferGetLength(message));
            QelList_QelDataBufferPopFront(&c->pendingMessages);
        }
    }
    else
    {
        // The queued messages are given up, but their transactions remain and report a timeout
        // later.
        QelList_QelDataBufferClear(&c->pendingMessages);
        // The count goes up when a try is scheduled. With maxRetries 3 and retryCount 2, one more
        // timer is started and the count becomes 3; if that try fails too, no further timer
        // follows.
        if (!(c->limitedRetries && c->retryCount >= c->maxRetries))
        {
            c->retryCount++;
            QEL_LOG_INFO(Log(), "ReconTimerExpired %p ContactConnEstablish failed, will try again.",
                         Ptr(c));
            if (!ReconTimerStart(c, c->reconnectInterval))
                QEL_LOG_ERROR(Log(),
                              "ReconTimerExpired %p reconnect timer failed, no further reconnects "
                              "will be attemped.",
                              Ptr(c));
        }
    }
    QelMutexUnlock(&c->mutex);
    // The fired timer and its reference are dropped after unlocking, since the release takes the
    // mutex and may destroy the contact. Nothing may use the contact after it.
    QelCsTimerDestroy(csTimer);
    QelCsContactMgrContactReferenceRelease(c);
}

// ---------------------------------------------------------------- transactions
void TransactionExpired(QelTimer*, void* data)
{
    auto* t = static_cast<Transaction*>(data);
    // Passes the expiry on to the function given at creation, so the transaction type itself stays
    // free of contact logic.
    t->timeout(t, t->contact);
}

void ContactTransactionTimeout(Transaction* t, Contact* c)
{
    QEL_LOG_DEBUG(Log(), "Contact %p transaction %u expired.", Ptr(c), t->requestNum);
    QelMutexLock(&c->mutex);
    // The deleting thread ends each request still in the table and reports it itself, so the
    // expiry must not report it as well.
    if (c->deleted)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "Contact %p being deleted, transaction %u expiration ignored.", Ptr(c),
                     t->requestNum);
        return;
    }
    // An answer or a failed send got here first. That thread also destroys the transaction, so
    // nothing is cleaned up here.
    if (t->completed)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "Contact %p transaction %u expiration ignored.", Ptr(c), t->requestNum);
        return;
    }
    // Completing it here keeps a racing answer from ending it a second time.
    Complete(c, t);
    // A refused entry means no callback, but the request has already been completed and must still
    // be cancelled, or its reference would keep the contact alive.
    if (!QelCsCallbackGuardEnterCallback(&c->guard))
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_ERROR(Log(), "Contact %p transaction %u expired guard failed, skipping callback.",
                      Ptr(c), t->requestNum);
        CancelTransaction(c, t);
        return;
    }
    c->referenceCount++;
    // Read under the mutex because SetUserData may change it at any time. The callback itself runs
    // unlocked, so it may call back into the contact.
    void* userData = c->userData;
    QelMutexUnlock(&c->mutex);
    c->callbacks.requestTimeout(c, userData, t->requestNum, t->requestType, t->requestData);
    QelCsCallbackGuardLeaveCallback(&c->guard);
    CancelTransaction(c, t);
    QelCsContactMgrContactReferenceRelease(c);
}

// ---------------------------------------------------------------- routing
QelCsContactMgr* ContactMgrOf(QelCsConnMgrConn* conn)
{
    // The connection's owner is its connection manager, whose owner is the contact manager passed
    // as m in QelCsContactMgrConstruct. Changing that argument would break this cast.
    return static_cast<QelCsContactMgr*>(conn->owner->owner);
}

void RouteEstablished(QelCsConnMgrConn* conn, void* userData)
{
    if (userData)
        QelCsContactMgrContactConnConnected(static_cast<Contact*>(userData), conn);
}

void RouteClosed(QelCsConnMgrConn* conn, void* userData)
{
    // A contact deletes its own closed connection, after deciding whether to redial. A connection
    // without a contact has nobody else to do so and is deleted right here.
    if (userData)
        QelCsContactMgrContactConnClosed(static_cast<Contact*>(userData), conn);
    else
        QelCsConnMgrDeleteConn(conn->owner, conn);
}

void RouteMessage(QelCsConnMgrConn* conn, void* userData, const uint8_t* data, size_t length)
{
    if (userData)
    {
        QelCsContactMgrContactRecvMsg(static_cast<Contact*>(userData), conn, data, length);
        return;
    }
    // Messages on a connection that no contact has taken go to the owner's handler, which receives
    // the connection and can hand it to a contact through UseConn.
    QelCsContactMgr* m = ContactMgrOf(conn);
    m->unassociatedMsg(m, m->owner, conn, data, length);
}

void RouteNewConn(QelCsConnMgr*, void* owner, QelCsConnMgrConn* conn)
{
    // Just notes the new connection. It has no user data at this stage, so its events take the
    // branches without a contact until UseConn sets one.
    QEL_LOG_INFO(Log(), "ContactMgr %p NewConn %p detected.", owner, Ptr(conn));
}

// The entries are matched by position, in the order established, closed, message.
const QelCsConnMgrCallbacks kRouting = {RouteEstablished, RouteClosed, RouteMessage};

} // namespace

// ---------------------------------------------------------------- tables
namespace
{

// The steps both tables share; only the map instances' functions differ.
template <class Result, class Node> bool KeepPosition(const Result& inserted, Node** position)
{
    // An insert reports the entry and whether it is new. For a key that already exists the
    // position is left unset, so removing the rejected object later does not erase the entry that
    // was there first.
    if (!inserted.first || !inserted.second)
        return false;
    *position = inserted.first;
    return true;
}

template <class Map, class Node>
void EraseAt(Map* map, Node** position, Node* (*erase)(Map*, Node*))
{
    // A null position means not in the table. Clearing it after the erase makes a second removal a
    // no-op instead of an erase through a stale node.
    if (!*position)
        return;
    erase(map, *position);
    *position = nullptr;
}

// The entry's value, or NULL at the end position (also what Begin gives
// for an empty map).
template <class Value, class Map, class Node>
Value* ValueAt(Map* map, Node* node, Node* (*end)(Map*))
{
    return node == end(map) ? nullptr : static_cast<Value*>(node->value.second);
}

} // namespace

bool QelCsContactMgrContactTableConstruct(QelCsContactMgrContactTable* table,
                                          QelAllocator* allocator)
{
    return QelUnordered_QelString__QelVoidPtrConstruct(
               &table->map, QelStringKeyHash, kTableSizeHint, allocator, allocator) != nullptr;
}

void QelCsContactMgrContactTableDestruct(QelCsContactMgrContactTable* table)
{
    QelUnordered_QelString__QelVoidPtrDestruct(&table->map);
}

bool QelCsContactMgrContactTableAdd(QelCsContactMgrContactTable* table,
                                    QelCsContactMgrContact* contact)
{
    // The map stores contacts as untyped pointers, which ValueAt casts back. The table takes no
    // reference itself; QelCsContactMgrNewContact counts one for it.
    QelVoidPtr value = contact;
    QelPair_QelString__QelVoidPtr pair;
    if (!QelPair_QelString__QelVoidPtrConstruct(&pair, &contact->id, &value))
        return false;
    bool added = KeepPosition(QelUnordered_QelString__QelVoidPtrInsert(&table->map, &pair),
                              &contact->tablePosition);
    // The pair was just needed for the insert and is destructed whether or not the contact was
    // added.
    QelPair_QelString__QelVoidPtrDestruct(&pair);
    return added;
}

void QelCsContactMgrContactTableRemove(QelCsContactMgrContactTable* table,
                                       QelCsContactMgrContact* contact)
{
    EraseAt(&table->map, &contact->tablePosition, QelUnordered_QelString__QelVoidPtrErase);
}

QelCsContactMgrContact* QelCsContactMgrContactTableFind(QelCsContactMgrContactTable* table,
                                                        const QelString* id)
{
    return ValueAt<Contact>(&table->map, QelUnordered_QelString__QelVoidPtrFind(&table->map, id),
                            QelUnordered_QelString__QelVoidPtrEnd);
}

QelCsContactMgrContact* QelCsContactMgrContactTableGetFirst(QelCsContactMgrContactTable* table)
{
    // Which entry comes first does not matter to the callers. They use this to empty a table one
    // entry at a time, fetching afresh after each removal.
    return ValueAt<Contact>(&table->map, QelUnordered_QelString__QelVoidPtrBegin(&table->map),
                            QelUnordered_QelString__QelVoidPtrEnd);
}

bool QelCsContactMgrTransactionTableConstruct(QelCsContactMgrTransactionTable* table,
                                              QelAllocator* allocator)
{
    return QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrConstruct(
               &table->map, HashRequestNum, kTableSizeHint, allocator, allocator) != nullptr;
}

void QelCsContactMgrTransactionTableDestruct(QelCsContactMgrTransactionTable* table)
{
    QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrDestruct(&table->map);
}

bool QelCsContactMgrTransactionTableAdd(QelCsContactMgrTransactionTable* table,
                                        QelCsContactMgrTransaction* transaction)
{
    QelPair_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtr pair = {
        transaction->requestNum, transaction};
    // Fails for a number that is still outstanding, which leaves the earlier transaction in place.
    return KeepPosition(QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrInsert(
                            &table->map, &pair),
                        &transaction->tablePosition);
}

void QelCsContactMgrTransactionTableRemove(QelCsContactMgrTransactionTable* table,
                                           QelCsContactMgrTransaction* transaction)
{
    EraseAt(&table->map, &transaction->tablePosition,
            QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrErase);
}

QelCsContactMgrTransaction*
QelCsContactMgrTransactionTableFind(QelCsContactMgrTransactionTable* table, uint32_t requestNum)
{
    QelCsContactMgrRequestNum key = requestNum;
    return ValueAt<Transaction>(
        &table->map,
        QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrFind(&table->map,
                                                                                  &key),
        QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrEnd);
}

QelCsContactMgrTransaction*
QelCsContactMgrTransactionTableGetFirst(QelCsContactMgrTransactionTable* table)
{
    return ValueAt<Transaction>(
        &table->map,
        QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrBegin(&table->map),
        QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtrEnd);
}

// ---------------------------------------------------------------- transactions
QelCsContactMgrTransaction*
QelCsContactMgrTransactionCreate(uint32_t requestNum, int32_t requestType, void* requestData,
                                 QelTime timeout, QelCsContactMgrTransactionTimeoutFn timeoutFn,
                                 QelTimerManager* timerManager, QelCsContactMgrContact* contact,
                                 QelAllocator* allocator)
{
    // A request without a positive timeout is refused, because the timeout is what ends it when no
    // answer comes.
    if (timeout <= 0 || !timeoutFn || !timerManager || !allocator)
        return nullptr;
    void* memory = QelAllocatorAllocate(allocator, sizeof(Transaction));
    if (!memory)
        return nullptr;
    auto* t = new (memory) Transaction();
    // The timer carries the transaction itself as callback data, so the two must live and die
    // together.
    if (!QelTimerConstruct(&t->timer, TransactionExpired, t, timerManager))
    {
        QelAllocatorDeallocate(allocator, t, sizeof(Transaction));
        return nullptr;
    }
    t->requestNum = requestNum;
    t->requestType = requestType;
    t->requestData = requestData;
    // A plain pointer: the caller must count the contact reference that CancelTransaction later
    // gives back.
    t->contact = contact;
    t->completed = 0;
    t->tablePosition = nullptr;
    t->allocator = allocator;
    t->timeout = timeoutFn;
    // Started last, so that an expiry on another thread finds every field filled in.
    QelTimerStart(&t->timer, timeout);
    return t;
}

void QelCsContactMgrTransactionDestroy(QelCsContactMgrTransaction* t)
{
    if (!t)
        return;
    // Stop, destruct and free in this order, since the timer lies inside the memory that is given
    // back.
    QelTimerStop(&t->timer);
    QelTimerDestruct(&t->timer);
    QelAllocatorDeallocate(t->allocator, t, sizeof(Transaction));
}

// ---------------------------------------------------------------- contact records
QelCsContactMgrContact* QelCsContactMgrContactCreate(const char* id, bool isSecure, void* userData,
                                                     QelTimerManager* timerManager,
                                                     const QelCsContactMgrCallbacks* callbacks,
                                                     QelCsContactMgr* owner,
                                                     QelAllocator* allocator)
{
    if (!id || !timerManager || !callbacks || !allocator)
        return nullptr;
    void* memory = QelAllocatorAllocate(allocator, sizeof(Contact));
    if (!memory)
    {
        QEL_LOG_ERROR(Log(), "ContactMgrContactCreate failed: could not allocate contact.");
        return nullptr;
    }
    // No later line here sets deleted, conn, reconnectTimer or the retry fields, so their starting
    // values come from the initialisation in this line.
    auto* c = new (memory) Contact();
    c->allocator = allocator;
    // From here on, each failure undoes the steps already done in reverse order. A new step needs
    // its undo added to the failure branches after it.
    if (!QelStringConstructCStr(&c->id, id, allocator))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrContactCreate failed: could not copy id string.");
        Free(c);
        return nullptr;
    }
    if (!QelMutexConstruct(&c->mutex))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrContactCreate failed: could not construct mutex.");
        QelStringDestruct(&c->id);
        Free(c);
        return nullptr;
    }
    if (!QelCsCallbackGuardConstruct(&c->guard, false, allocator))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrContactCreate failed: could not construct callback guard.");
        QelMutexDestruct(&c->mutex);
        QelStringDestruct(&c->id);
        Free(c);
        return nullptr;
    }
    QelList_QelDataBufferConstructDefault(&c->pendingMessages, allocator);
    if (!QelCsContactMgrTransactionTableConstruct(&c->transactions, allocator))
    {
        QEL_LOG_ERROR(Log(),
                      "ContactMgrContactCreate failed: could not construct transaction table.");
        QelCsCallbackGuardDestruct(&c->guard);
        QelMutexDestruct(&c->mutex);
        QelStringDestruct(&c->id);
        Free(c);
        return nullptr;
    }
    for (OptionalString* s : {&c->address, &c->caList, &c->cert, &c->privateKey, &c->keyPassword})
        OptionalConstruct(s, allocator);
    c->owner = owner;
    c->timerManager = timerManager;
    // Stored by value, so the contact does not depend on the caller's structure afterwards.
    c->callbacks = *callbacks;
    c->isSecure = isSecure ? 1 : 0;
    c->userData = userData;
    // This first reference belongs to the caller. Deleting the contact does not give it back; the
    // caller releases it separately.
    c->referenceCount = 1;
    QEL_LOG_INFO(Log(), "Contact %p created (id=%s, isSecure=%d, timerMgr=%p, owner=%p)", Ptr(c),
                 id, c->isSecure, Ptr(timerManager), Ptr(owner));
    return c;
}

// Ends the contact's activity but does not free it: memory goes with the last reference. A second
// call returns false, so a single caller carries out the teardown.
bool QelCsContactMgrContactDelete(QelCsContactMgrContact* c)
{
    if (!c)
        return false;
    QelMutexLock(&c->mutex);
    if (c->deleted)
    {
        QelMutexUnlock(&c->mutex);
        return false;
    }
    // Set before anything else is torn down. From now on new requests, connects and events are
    // refused, so the table drained below cannot fill up again.
    c->deleted = 1;
    // Keeps the contact alive while the connection, the timer and the transactions give up their
    // references below.
    c->referenceCount++;
    DropConnectionAndUnlock(c);
    // Every outstanding request ends here, on the deleting thread.
    for (;;)
    {
        // The mutex is taken anew for each request because the callback must run without it. The
        // first entry is fetched again each time, as the table may have changed in between.
        QelMutexLock(&c->mutex);
        Transaction* t = QelCsContactMgrTransactionTableGetFirst(&c->transactions);
        if (!t)
        {
            QelMutexUnlock(&c->mutex);
            break;
        }
        Complete(c, t);
        void* userData = c->userData;
        QelMutexUnlock(&c->mutex);
        // Copied out because CancelTransaction frees the transaction before the callback gets
        // these values.
        uint32_t requestNum = t->requestNum;
        int32_t requestType = t->requestType;
        void* requestData = t->requestData;
        CancelTransaction(c, t);
        c->callbacks.requestTimeout(c, userData, requestNum, requestType, requestData);
    }
    // Comes after the loop. A message handler that passed its deleted check before the deletion
    // still has to ask this guard before it may call the owner.
    QelCsCallbackGuardStop(&c->guard);
    QelCsContactMgrContactReferenceRelease(c);
    return true;
}

bool QelCsContactMgrInitialize()
{
    if (!QelInitTableInitializeEx(g_contactMgrInitTable, kTableSize, &g_contactMgrInitCount))
        return false;
    // Registered after the modules in the table are up. Until then Log() returns the invalid
    // category.
    g_contactMgrCategory =
        QelLogRegisterCategory("QelCsContactMgr", "Conference Server Contact Manager");
    return true;
}

void QelCsContactMgrUninitialize()
{
    QelInitTableUninitializeEx(g_contactMgrInitTable, kTableSize, &g_contactMgrInitCount);
}

QelLogCategory QelCsContactMgrGetLog()
{
    return g_contactMgrCategory;
}

// ---------------------------------------------------------------- manager
QelCsContactMgr* QelCsContactMgrConstruct(QelCsContactMgr* m, QelTimerManager* timerManager,
                                          size_t numSocketEngines, int32_t socketEnginePriority,
                                          const QelCsConnMgrProxyInfo* proxyInfo,
                                          int32_t precedence, bool enableTls,
                                          const QelCsContactMgrCallbacks* callbacks,
                                          QelCsContactMgrUnassociatedMsgFn unassociatedMsg,
                                          void* owner, QelAllocator* allocator)
{
    // Both contact callbacks and the handler for unassociated messages are required, as they are
    // later called without a null check.
    if (!m || !timerManager || numSocketEngines == 0 || !callbacks || !callbacks->msgReceived ||
        !callbacks->requestTimeout || !unassociatedMsg || !allocator)
        return nullptr;
    new (m) QelCsContactMgr();
    if (!QelMutexConstruct(&m->mutex))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrConstruct failed, could not create mutex.");
        return nullptr;
    }
    if (!QelCsContactMgrContactTableConstruct(&m->contacts, allocator))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrConstruct failed, could not create contact table.");
        QelMutexDestruct(&m->mutex);
        return nullptr;
    }
    // The routing table and m as owner are what tie connection events back to this object. On
    // failure the earlier steps are undone in reverse order.
    if (!QelCsConnMgrConstruct(&m->connMgr, timerManager, numSocketEngines, socketEnginePriority,
                               proxyInfo, precedence, enableTls, true, kInboundAutoCloseTime,
                               &kRouting, RouteNewConn, m, allocator))
    {
        QEL_LOG_ERROR(Log(), "ContactMgrConstruct failed, ConnMgrConstruct failed.");
        QelCsContactMgrContactTableDestruct(&m->contacts);
        QelMutexDestruct(&m->mutex);
        return nullptr;
    }
    m->timerManager = timerManager;
    m->owner = owner;
    m->callbacks = *callbacks;
    m->unassociatedMsg = unassociatedMsg;
    m->allocator = allocator;
    m->stopped = 0;
    QEL_LOG_INFO(Log(),
                 "ContactMgrConstruct (numSocketEngines=%lu, enableTls=%d, proxyInfo=%s, "
                 "precedence=%d).",
                 static_cast<unsigned long>(numSocketEngines), enableTls ? 1 : 0,
                 proxyInfo ? "Yes" : "No", precedence);
    return m;
}

void QelCsContactMgrDestruct(QelCsContactMgr* m)
{
    if (!m)
        return;
    QEL_LOG_INFO(Log(), "ContactMgr Destruct.");
    // Stopping first deletes the contacts, whose connections refer to the connection manager
    // destructed next. The table and mutex go last because stopping uses them.
    QelCsContactMgrStop(m);
    QelCsConnMgrDestruct(&m->connMgr);
    QelCsContactMgrContactTableDestruct(&m->contacts);
    QelMutexDestruct(&m->mutex);
}

bool QelCsContactMgrStart(QelCsContactMgr* m)
{
    return m && QelCsConnMgrStart(&m->connMgr);
}

void QelCsContactMgrStop(QelCsContactMgr* m)
{
    if (!m)
        return;
    QelMutexLock(&m->mutex);
    // A repeated stop does nothing, so Destruct can call it after an explicit stop.
    if (m->stopped)
    {
        QelMutexUnlock(&m->mutex);
        return;
    }
    m->stopped = 1;
    while (Contact* c = QelCsContactMgrContactTableGetFirst(&m->contacts))
    {
        // The table's reference keeps the contact alive while the manager's mutex is held, and
        // this one takes over once it is unlocked. The contact's mutex is taken inside the
        // manager's here, so code holding a contact's mutex must not take the manager's.
        QelCsContactMgrContactReferenceGet(c);
        QelMutexUnlock(&m->mutex);
        // Needs the manager's mutex free, because it locks that mutex to remove the contact and
        // runs timeout callbacks before that.
        QelCsContactMgrDeleteContact(m, c);
        QelCsContactMgrContactReferenceRelease(c);
        QelMutexLock(&m->mutex);
    }
    QelMutexUnlock(&m->mutex);
    // Follows the contacts, so that their connections are deleted while the connection manager is
    // still running.
    QelCsConnMgrStop(&m->connMgr);
}

bool QelCsContactMgrAddListenAddress(QelCsContactMgr* m, const QelSocketAddress* address)
{
    return m && QelCsConnMgrAddListenAddress(&m->connMgr, address);
}

bool QelCsContactMgrAddListenAddressSecure(QelCsContactMgr* m, const QelSocketAddress* address,
                                           const QelString* cert, const QelString* privateKey,
                                           const QelString* keyPassword, const QelString* caList,
                                           uint8_t tls12Only)
{
    // Here caList comes after the key password, whereas dialling in Attempt passes it first. The
    // parameters share one type, so a mix-up would compile.
    return m &&
           QelCsConnMgrAddListenAddressSecure(&m->connMgr, address, cert, privateKey, keyPassword,
                                              caList, nullptr, nullptr, nullptr, tls12Only);
}

QelCsContactMgrContact* QelCsContactMgrNewContact(QelCsContactMgr* m, const char* id, bool isSecure,
                                                  void* userData)
{
    if (!m || !id)
        return nullptr;
    Contact* c = QelCsContactMgrContactCreate(id, isSecure, userData, m->timerManager,
                                              &m->callbacks, m, m->allocator);
    if (!c)
    {
        QEL_LOG_ERROR(Log(), "ContactMgrNewContact failed, ContactCreate failed.");
        return nullptr;
    }
    // The second reference is the table's, next to the creator's that goes to the caller. No lock
    // is needed, since no other thread can know the contact yet.
    c->referenceCount++;
    bool added;
    {
        QelMutexLocker lock(&m->mutex);
        added = QelCsContactMgrContactTableAdd(&m->contacts, c);
    }
    if (!added)
    {
        QEL_LOG_ERROR(Log(), "ContactMgrNewContact failed, ContactTableAdd failed.");
        // An id already in use ends up here. The new contact is marked deleted, as Destroy
        // expects, and then loses both references; the contact already in the table is not
        // affected.
        QelCsContactMgrContactDelete(c);
        QelCsContactMgrContactReferenceRelease(c);
        QelCsContactMgrContactReferenceRelease(c);
        return nullptr;
    }
    QEL_LOG_INFO(Log(), "ContactMgrNewContact %p (id=%s, isSecure=%d).", Ptr(c), id, c->isSecure);
    return c;
}

QelCsContactMgrContact* QelCsContactMgrGetContactById(QelCsContactMgr* m, const char* id)
{
    if (!m || !id)
        return nullptr;
    // The map is keyed by QelString, so the id is copied into a temporary one for the lookup.
    QelString key;
    if (!QelStringConstructCStr(&key, id, m->allocator))
        return nullptr;
    Contact* found;
    {
        QelMutexLocker lock(&m->mutex);
        found = QelCsContactMgrContactTableFind(&m->contacts, &key);
        // Taken before the manager's mutex is released, as otherwise a deletion on another thread
        // could free the contact first. If nothing was found, the call does nothing with the null
        // pointer. The caller must release the reference.
        QelCsContactMgrContactReferenceGet(found);
    }
    QelStringDestruct(&key);
    return found;
}

bool QelCsContactMgrDeleteContact(QelCsContactMgr* m, QelCsContactMgrContact* c)
{
    if (!m || !c)
        return false;
    // Done without the manager's mutex, because it runs the owner's timeout callbacks, which may
    // call the manager again.
    if (!QelCsContactMgrContactDelete(c))
    {
        QEL_LOG_INFO(Log(), "ContactMgr %p DeleteContact %p - already deleted.", Ptr(m), Ptr(c));
        return false;
    }
    bool wasInTable = false;
    {
        QelMutexLocker lock(&m->mutex);
        // Read before the removal clears it. A contact that never made it into the table has no
        // table reference to give back.
        wasInTable = c->tablePosition != nullptr;
        QelCsContactMgrContactTableRemove(&m->contacts, c);
    }
    // Released outside the lock because it may be the last reference. The contact is then gone
    // unless the caller still holds one.
    if (wasInTable)
        QelCsContactMgrContactReferenceRelease(c);
    return true;
}

bool QelCsContactMgrConnectToContact(QelCsContactMgr* m, QelCsContactMgrContact* c,
                                     const char* address, QelTime reconnectInterval,
                                     uint8_t limitedRetries, uint32_t maxRetries,
                                     uint8_t useNewTlsSettings, const QelString* caList,
                                     const QelString* cert, const QelString* privateKey,
                                     const QelString* keyPassword, uint8_t tls12Only)
{
    if (!m)
        return false;
    return QelCsContactMgrContactConnectTo(
        c, &m->connMgr, address, kConnAbortTime, reconnectInterval, limitedRetries, maxRetries,
        useNewTlsSettings, caList, cert, privateKey, keyPassword, tls12Only);
}

// ---------------------------------------------------------------- contact
bool QelCsContactMgrContactConnectTo(QelCsContactMgrContact* c, QelCsConnMgr* connMgr,
                                     const char* address, QelTime connAbortTime,
                                     QelTime reconnectInterval, uint8_t limitedRetries,
                                     uint32_t maxRetries, uint8_t useNewTlsSettings,
                                     const QelString* caList, const QelString* cert,
                                     const QelString* privateKey, const QelString* keyPassword,
                                     uint8_t tls12Only)
{
    if (!c || !connMgr)
        return false;
    QEL_LOG_INFO(Log(), "ContactConnectTo %p (address=%s).", Ptr(c), address ? address : "NULL");
    QelMutexLocker lock(&c->mutex);
    // Connecting is allowed just from the idle state. A current connection or a pending redial has
    // to be dropped through DeleteConn first.
    if (c->deleted || c->conn || c->reconnectTimer)
    {
        QEL_LOG_INFO(Log(), "ContactConnectTo %p not currently allowed.", Ptr(c));
        return false;
    }
    // Kept even when a later step fails, unlike the address and TLS settings. With reconnect set,
    // UseConn refuses this contact.
    c->reconnect = 1;
    c->limitedRetries = limitedRetries;
    c->reconnectInterval = reconnectInterval;
    c->maxRetries = maxRetries;
    c->hasBeenConnected = 0;
    c->retryCount = 0;
    // A null address means redial the stored one, which exists once an earlier connect with an
    // address has started.
    if (!address && !c->address.present)
    {
        QEL_LOG_ERROR(Log(), "ContactConnectTo %p failed, no address.", Ptr(c));
        return false;
    }
    // A plain contact has no TLS settings; a secure one uses the given ones
    // when asked to, else the stored ones.
    const TlsSettings given = {caList, cert, privateKey, keyPassword, tls12Only};
    // The flag must be exactly 1; any other value selects the stored settings. For a plain contact
    // it is ignored.
    const bool useGiven = c->isSecure && useNewTlsSettings == 1;
    const TlsSettings tls = !c->isSecure ? TlsSettings{} : useGiven ? given : StoredTls(c);
    KeptSettings kept(c->allocator);
    if (!kept.Make(address, useGiven ? &given : nullptr))
    {
        QEL_LOG_ERROR(Log(), "ContactConnectTo %p failed, could not copy the settings.", Ptr(c));
        return false;
    }
    // Stored before the attempt, because Attempt reads both from the contact, as do later redials.
    c->connMgr = connMgr;
    c->connAbortTime = connAbortTime;
    if (!Attempt(c, address ? address : QelStringGetCStr(&c->address.text), tls))
    {
        QEL_LOG_ERROR(Log(), "ContactConnectTo %p failed, ContactConnEstablish failed.", Ptr(c));
        return false;
    }
    // Reached only after the attempt has started, so a failed connect to a new address leaves the
    // old one stored. The mutex is still held, so a quick close cannot redial before the new
    // values are in place.
    kept.KeepIn(c);
    return true;
}

bool QelCsContactMgrContactUseConn(QelCsContactMgrContact* c, QelCsConnMgr* connMgr,
                                   QelCsConnMgrConn* conn)
{
    if (!c || !connMgr || !conn)
        return false;
    QelMutexLock(&c->mutex);
    // A contact that dials by itself cannot take over a connection, and a secure contact accepts
    // only a secure one. A plain contact may take either kind.
    if (c->deleted || c->reconnect || (c->isSecure && !conn->isSecure))
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_ERROR(Log(), "ContactUseConn %p failed, not allowed.", Ptr(c));
        return false;
    }
    QelCsConnMgrConn* old = c->conn;
    QelCsConnMgr* oldMgr = c->connMgr;
    c->connMgr = connMgr;
    // Balanced by the release in CancelConn when this connection is later closed, replaced or
    // dropped.
    QelCsConnMgrConnReferenceGet(conn);
    c->conn = conn;
    // From here the Route functions deliver this connection's events to the contact. It goes with
    // the reference counted on the next line.
    QelCsConnMgrConnSetUserData(conn, c);
    c->referenceCount++;
    c->hasBeenConnected = 1;
    QelMutexUnlock(&c->mutex);
    QelCsConnMgrConnStopAutoClose(conn);
    // The replaced connection is cancelled after unlocking and with the manager it belonged to. If
    // there was none, this does nothing.
    CancelConn(c, oldMgr, old);
    return true;
}

void QelCsContactMgrContactDeleteConn(QelCsContactMgrContact* c)
{
    if (!c)
        return;
    QelMutexLock(&c->mutex);
    // Guards against the connection or timer holding the last other reference, which would free
    // the contact in the middle of the call.
    c->referenceCount++;
    // No redial follows, since a close event for the old connection no longer matches. Requests
    // already sent stay outstanding, and reconnect stays set, so with limited retries a later
    // request dials again.
    DropConnectionAndUnlock(c);
    QelCsContactMgrContactReferenceRelease(c);
}

bool QelCsContactMgrContactSendRequest(QelCsContactMgrContact* c, uint32_t requestNum,
                                       int32_t requestType, void* requestData, QelTime timeout,
                                       const uint8_t* message, size_t length)
{
    // False means the request was not taken on, and no timeout callback will come for it.
    if (!c || timeout <= 0 || !message || length == 0)
        return false;
    QEL_LOG_INFO(Log(),
                 "ContactSendRequest %p (requestNum=%u, requestType=%d, requestData=%p, "
                 "timeout=%lld, msgBufLen=%lu).",
                 Ptr(c), requestNum, requestType, requestData, static_cast<long long>(timeout),
                 static_cast<unsigned long>(length));
    QelMutexLock(&c->mutex);
    if (c->deleted)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactSendRequest %p failed, contacted deleted.", Ptr(c));
        return false;
    }
    // Neither connected nor waiting to redial. Three cases follow: a contact that does not dial
    // fails, one with unlimited retries has lost its retry timer and fails, and one with limited
    // retries starts a fresh round.
    if (!c->conn && !c->reconnectTimer)
    {
        const char* failure = nullptr;
        if (!c->reconnect)
            failure = "no connection";
        else if (!c->limitedRetries)
        {
            QelMutexUnlock(&c->mutex);
            QEL_LOG_ERROR(Log(), "ContactSendRequest %p failed, retry mechanism failed.", Ptr(c));
            return false;
        }
        else
        {
            QEL_LOG_INFO(Log(), "ContactSendRequest %p reconnecting.", Ptr(c));
            // Opens a new retry budget. With maxRetries 3 used up, this request dials again, and
            // up to 3 redials are allowed once that connection has come up.
            c->hasBeenConnected = 0;
            c->retryCount = 0;
            if (!AttemptStored(c))
                failure = "connection attempt failed";
        }
        if (failure)
        {
            QelMutexUnlock(&c->mutex);
            QEL_LOG_INFO(Log(), "ContactSendRequest %p failed, %s.", Ptr(c), failure);
            return false;
        }
    }
    // The mutex stays held until the message is sent or queued. An answer or expiry on another
    // thread therefore waits and finds the request registered.
    Transaction* t = QelCsContactMgrTransactionCreate(requestNum, requestType, requestData, timeout,
                                                      ContactTransactionTimeout, c->timerManager, c,
                                                      c->allocator);
    if (t)
        c->referenceCount++; // the transaction's, until it is cancelled
    // Adding fails when the number is still outstanding. If request 7 is waiting, a second 7 is
    // refused and the first goes on undisturbed.
    if (!t || !QelCsContactMgrTransactionTableAdd(&c->transactions, t))
    {
        if (!t)
            QEL_LOG_ERROR(Log(), "ContactTransactionStart %p failed, TransactionCreate failed.",
                          Ptr(c));
        else
        {
            QEL_LOG_ERROR(Log(), "ContactTransactionStart %p failed, TransactionTableAdd failed.",
                          Ptr(c));
            t->completed = 1; // its expiry, should it run meanwhile, only logs
        }
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactSendRequest %p failed, ContactTransactionStart failed.",
                     Ptr(c));
        if (t)
            CancelTransaction(c, t);
        return false;
    }
    bool sent;
    // While a redial is pending there is no connection, so the message waits for ReconExpired to
    // send it. Its timeout is already running.
    if (c->reconnectTimer)
    {
        // Queued requests are copies: the caller's buffer is only lent for
        // this call.
        QelDataBuffer copy;
        sent = QelDataBufferConstruct(&copy, length, c->allocator) != nullptr;
        if (sent)
        {
            QelDataBufferWriteBytes(&copy, message, length);
            sent = QelList_QelDataBufferPushBack(&c->pendingMessages, &copy);
            // The list keeps its own copy, so the local one is destructed whether or not it was
            // queued.
            QelDataBufferDestruct(&copy);
        }
    }
    else
        sent = QelCsConnMgrConnSendMsg(c->conn, message, length);
    if (!sent)
    {
        QEL_LOG_ERROR(Log(), "ContactSendRequest %p failed, Send or QueueMsg failed.", Ptr(c));
        // Taken out under the mutex and destroyed after it. The caller learns of the failure from
        // the return value, not through the timeout callback.
        Complete(c, t);
        QelMutexUnlock(&c->mutex);
        CancelTransaction(c, t);
        return false;
    }
    QelMutexUnlock(&c->mutex);
    return true;
}

// Called when an answer has arrived. It hands back what was stored with the request; on false both
// outputs are left as they were.
bool QelCsContactMgrContactRequestComplete(QelCsContactMgrContact* c, uint32_t requestNum,
                                           int32_t* requestType, void** requestData)
{
    if (!c || !requestType || !requestData)
        return false;
    QelMutexLock(&c->mutex);
    if (c->deleted)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactRequestComplete %p (requestNum=%u) ignored, contact deleted.",
                     Ptr(c), requestNum);
        return false;
    }
    Transaction* t = QelCsContactMgrTransactionTableFind(&c->transactions, requestNum);
    // Covers both a number that is not in the table, for instance because it has already timed
    // out, and a request someone else has completed.
    if (!Complete(c, t))
    {
        QelMutexUnlock(&c->mutex);
        return false;
    }
    *requestType = t->requestType;
    *requestData = t->requestData;
    QelMutexUnlock(&c->mutex);
    CancelTransaction(c, t);
    return true;
}

bool QelCsContactMgrContactSetUserData(QelCsContactMgrContact* c, void* userData)
{
    if (!c)
        return false;
    QelMutexLocker lock(&c->mutex);
    // A callback that has already read the old value still uses it.
    c->userData = userData;
    return true;
}

void* QelCsContactMgrContactGetUserData(QelCsContactMgrContact* c)
{
    if (!c)
        return nullptr;
    QelMutexLocker lock(&c->mutex);
    return c->userData;
}

bool QelCsContactMgrContactReferenceGet(QelCsContactMgrContact* c)
{
    if (!c)
        return false;
    // The lock protects the count, not the contact's existence. The caller must already hold a
    // reference, or hold the manager's mutex while the contact is in the table.
    QelMutexLocker lock(&c->mutex);
    c->referenceCount++;
    return true;
}

void QelCsContactMgrContactReferenceRelease(QelCsContactMgrContact* c)
{
    if (!c)
        return;
    QelMutexLock(&c->mutex);
    // The decision is made under the mutex, so just one thread sees zero. Destroying happens after
    // unlocking, as a mutex must not be destructed while held.
    bool last = --c->referenceCount == 0;
    QelMutexUnlock(&c->mutex);
    if (last)
        Destroy(c);
}

bool QelCsContactMgrContactConnConnected(QelCsContactMgrContact* c, QelCsConnMgrConn* conn)
{
    QelMutexLocker lock(&c->mutex);
    // Events of a connection that has since been dropped or replaced must not change the contact's
    // state.
    if (c->deleted || c->conn != conn)
    {
        QEL_LOG_INFO(Log(), "ContactConnConnected %p (connection=%p) connected event ignored.",
                     Ptr(c), Ptr(conn));
        return false;
    }
    // Enables redials under limited retries, which ApplyReconnectRule refuses for a connection
    // that never came up.
    c->hasBeenConnected = 1;
    return true;
}

bool QelCsContactMgrContactConnClosed(QelCsContactMgrContact* c, QelCsConnMgrConn* conn)
{
    QelMutexLock(&c->mutex);
    // A connection that is no longer current has been detached by someone else, who also cancels
    // it.
    if (c->deleted || c->conn != conn)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactConnClosed %p (connection=%p) close event ignored.", Ptr(c),
                     Ptr(conn));
        return false;
    }
    QelCsConnMgr* connMgr = c->connMgr;
    // Cleared before the reconnect rule runs, because a redial at once stores its new connection
    // in this field. The closed one is then cancelled through the local pointer.
    c->conn = nullptr;
    c->referenceCount++; // kept across the cancel below
    ApplyReconnectRule(c);
    QelMutexUnlock(&c->mutex);
    CancelConn(c, connMgr, conn);
    QelCsContactMgrContactReferenceRelease(c);
    return true;
}

bool QelCsContactMgrContactRecvMsg(QelCsContactMgrContact* c, QelCsConnMgrConn* conn,
                                   const uint8_t* data, size_t length)
{
    QelMutexLock(&c->mutex);
    if (c->deleted || c->conn != conn)
    {
        QelMutexUnlock(&c->mutex);
        QEL_LOG_INFO(Log(), "ContactRecvMsg %p (connection=%p) RecvMsg event ignored.", Ptr(c),
                     Ptr(conn));
        return false;
    }
    // Keeps the contact alive through the callback, which may delete it and release the owner's
    // reference.
    c->referenceCount++;
    void* userData = c->userData;
    QelMutexUnlock(&c->mutex);
    // Entered without the mutex. If the guard refuses, the message is dropped and false is
    // returned.
    bool admitted = QelCsCallbackGuardEnterCallback(&c->guard);
    if (admitted)
    {
        c->callbacks.msgReceived(c, userData, conn, data, length);
        QelCsCallbackGuardLeaveCallback(&c->guard);
    }
    QelCsContactMgrContactReferenceRelease(c);
    return admitted;
}
