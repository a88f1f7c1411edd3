#pragma once
// The contact manager of the conference-manager client: peers known by an
// id (contacts), each with at most one current connection of the embedded
// connection manager, a reconnect policy for contacts that were asked to
// connect, and request transactions that end exactly once (answer, expiry,
// failed send or deletion of the contact).
//
// Lock order: contact manager, contact, connection manager, connection.
// Owner callbacks run without these locks; msgReceived and the expiries'
// requestTimeout run inside the contact's callback guard.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelUnordered.h"

bool QelCsContactMgrInitialize();
void QelCsContactMgrUninitialize();
QelLogCategory QelCsContactMgrGetLog();

struct QelCsContactMgr;
struct QelCsContactMgrContact;
struct QelCsContactMgrTransaction;

typedef void (*QelCsContactMgrMsgReceivedFn)(QelCsContactMgrContact* contact, void* userData,
                                             QelCsConnMgrConn* conn, const uint8_t* data,
                                             size_t length);
typedef void (*QelCsContactMgrRequestTimeoutFn)(QelCsContactMgrContact* contact, void* userData,
                                                uint32_t requestNum, int32_t requestType,
                                                void* requestData);
// A message on a connection that no contact has claimed.
typedef void (*QelCsContactMgrUnassociatedMsgFn)(QelCsContactMgr* contactMgr, void* owner,
                                                 QelCsConnMgrConn* conn, const uint8_t* data,
                                                 size_t length);
typedef void (*QelCsContactMgrTransactionTimeoutFn)(QelCsContactMgrTransaction* transaction,
                                                    QelCsContactMgrContact* contact);

struct QelCsContactMgrCallbacks
{
    QelCsContactMgrMsgReceivedFn msgReceived;
    QelCsContactMgrRequestTimeoutFn requestTimeout;
};

// Requests made while a reconnect timer runs, copied, oldest first.
QEL_LIST_DECLARE(QelDataBuffer)

// Contacts by id: the map of entities keyed by name, whose values are the
// contacts. Ids hash as h * 33 + signed byte; an id is present at most once.
struct QelCsContactMgrContactTable
{
    QelUnordered_QelString__QelVoidPtr map;
};
typedef QelListNode_QelPair_QelString__QelVoidPtr* QelCsContactMgrContactTablePosition;

// Transactions by request number, which hashes as itself.
typedef uint32_t QelCsContactMgrRequestNum;
typedef QelCsContactMgrTransaction* QelCsContactMgrTransactionPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelCsContactMgrRequestNum)
QEL_SCALAR_ELEMENT_DECLARE(QelCsContactMgrTransactionPtr)
QEL_UNORDERED_DECLARE(QelCsContactMgrRequestNum, QelCsContactMgrTransactionPtr)
struct QelCsContactMgrTransactionTable
{
    QelUnordered_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtr map;
};
typedef QelListNode_QelPair_QelCsContactMgrRequestNum__QelCsContactMgrTransactionPtr*
    QelCsContactMgrTransactionTablePosition;

struct QelCsContactMgrTransaction
{
    uint32_t requestNum;
    int32_t requestType;
    void* requestData; // the caller's, never touched
    QelTimer timer;
    QelCsContactMgrContact* contact;
    uint8_t completed;
    QelCsContactMgrTransactionTablePosition tablePosition; // NULL when not in the table
    QelAllocator* allocator;
    QelCsContactMgrTransactionTimeoutFn timeout;
};

// A text that may be absent.
struct QelCsContactMgrOptionalString
{
    QelString text;
    uint8_t present;
};

struct QelCsContactMgrContact
{
    QelString id;
    QelCsContactMgr* owner;
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelCsContactMgrCallbacks callbacks;
    QelMutex mutex; // guards everything below
    QelCsCallbackGuard guard;
    QelCsContactMgrContactTablePosition tablePosition; // NULL when not in the table
    int32_t referenceCount;
    uint8_t deleted;
    uint8_t reconnect;
    uint8_t limitedRetries;
    uint8_t hasBeenConnected;
    void* userData;
    QelCsContactMgrOptionalString address;
    QelTime connAbortTime;
    QelTime lastAttemptTime;
    QelTime reconnectInterval;
    QelCsTimer* reconnectTimer;
    uint32_t maxRetries;
    uint32_t retryCount;
    QelList_QelDataBuffer pendingMessages;
    QelCsConnMgrConn* conn;
    QelCsConnMgr* connMgr;
    uint8_t isSecure;
    uint8_t tls12Only;
    QelCsContactMgrOptionalString caList;
    QelCsContactMgrOptionalString cert;
    QelCsContactMgrOptionalString privateKey;
    QelCsContactMgrOptionalString keyPassword;
    QelCsContactMgrTransactionTable transactions;
};

struct QelCsContactMgr
{
    QelTimerManager* timerManager;
    void* owner;
    QelCsConnMgr connMgr;
    QelCsContactMgrContactTable contacts;
    QelMutex mutex; // guards the table and the stopped flag
    uint8_t stopped;
    QelCsContactMgrUnassociatedMsgFn unassociatedMsg;
    QelCsContactMgrCallbacks callbacks;
    QelAllocator* allocator;
};

// ---------------------------------------------------------------- manager
QelCsContactMgr* QelCsContactMgrConstruct(
    QelCsContactMgr* contactMgr, QelTimerManager* timerManager, size_t numSocketEngines,
    int32_t socketEnginePriority, const QelCsConnMgrProxyInfo* proxyInfo, int32_t precedence,
    bool enableTls, const QelCsContactMgrCallbacks* callbacks,
    QelCsContactMgrUnassociatedMsgFn unassociatedMsg, void* owner, QelAllocator* allocator);
void QelCsContactMgrDestruct(QelCsContactMgr* contactMgr);
bool QelCsContactMgrStart(QelCsContactMgr* contactMgr);
// Deletes every contact and stops the connection manager; once.
void QelCsContactMgrStop(QelCsContactMgr* contactMgr);
bool QelCsContactMgrAddListenAddress(QelCsContactMgr* contactMgr, const QelSocketAddress* address);
bool QelCsContactMgrAddListenAddressSecure(QelCsContactMgr* contactMgr,
                                           const QelSocketAddress* address, const QelString* cert,
                                           const QelString* privateKey,
                                           const QelString* keyPassword, const QelString* caList,
                                           uint8_t tls12Only);
QelCsContactMgrContact* QelCsContactMgrNewContact(QelCsContactMgr* contactMgr, const char* id,
                                                  bool isSecure, void* userData);
QelCsContactMgrContact* QelCsContactMgrGetContactById(QelCsContactMgr* contactMgr, const char* id);
bool QelCsContactMgrDeleteContact(QelCsContactMgr* contactMgr, QelCsContactMgrContact* contact);
// A connect request over the manager's own connection manager with a 20 s
// connect abort time.
bool QelCsContactMgrConnectToContact(QelCsContactMgr* contactMgr, QelCsContactMgrContact* contact,
                                     const char* address, QelTime reconnectInterval,
                                     uint8_t limitedRetries, uint32_t maxRetries,
                                     uint8_t useNewTlsSettings, const QelString* caList,
                                     const QelString* cert, const QelString* privateKey,
                                     const QelString* keyPassword, uint8_t tls12Only);

// ---------------------------------------------------------------- contact
bool QelCsContactMgrContactConnectTo(QelCsContactMgrContact* contact, QelCsConnMgr* connMgr,
                                     const char* address, QelTime connAbortTime,
                                     QelTime reconnectInterval, uint8_t limitedRetries,
                                     uint32_t maxRetries, uint8_t useNewTlsSettings,
                                     const QelString* caList, const QelString* cert,
                                     const QelString* privateKey, const QelString* keyPassword,
                                     uint8_t tls12Only);
bool QelCsContactMgrContactUseConn(QelCsContactMgrContact* contact, QelCsConnMgr* connMgr,
                                   QelCsConnMgrConn* conn);
void QelCsContactMgrContactDeleteConn(QelCsContactMgrContact* contact);
bool QelCsContactMgrContactSendRequest(QelCsContactMgrContact* contact, uint32_t requestNum,
                                       int32_t requestType, void* requestData, QelTime timeout,
                                       const uint8_t* message, size_t length);
bool QelCsContactMgrContactRequestComplete(QelCsContactMgrContact* contact, uint32_t requestNum,
                                           int32_t* requestType, void** requestData);
bool QelCsContactMgrContactSetUserData(QelCsContactMgrContact* contact, void* userData);
void* QelCsContactMgrContactGetUserData(QelCsContactMgrContact* contact);
bool QelCsContactMgrContactReferenceGet(QelCsContactMgrContact* contact);
void QelCsContactMgrContactReferenceRelease(QelCsContactMgrContact* contact);

// Connection events, from the manager's connection callbacks.
bool QelCsContactMgrContactConnConnected(QelCsContactMgrContact* contact, QelCsConnMgrConn* conn);
bool QelCsContactMgrContactConnClosed(QelCsContactMgrContact* contact, QelCsConnMgrConn* conn);
bool QelCsContactMgrContactRecvMsg(QelCsContactMgrContact* contact, QelCsConnMgrConn* conn,
                                   const uint8_t* data, size_t length);

// The record behind NewContact: reference count 1, no connection, timer or
// settings; NULL when any part of it cannot be made.
QelCsContactMgrContact* QelCsContactMgrContactCreate(const char* id, bool isSecure, void* userData,
                                                     QelTimerManager* timerManager,
                                                     const QelCsContactMgrCallbacks* callbacks,
                                                     QelCsContactMgr* owner,
                                                     QelAllocator* allocator);
// Marks the contact deleted, drops its connection, timer and queue and ends
// every outstanding request with requestTimeout on this thread; false when
// it was deleted already. The table's reference is the caller's business.
bool QelCsContactMgrContactDelete(QelCsContactMgrContact* contact);

// A transaction with its timer started; the timer calls timeout(transaction,
// contact) on the timer manager's thread.
QelCsContactMgrTransaction*
QelCsContactMgrTransactionCreate(uint32_t requestNum, int32_t requestType, void* requestData,
                                 QelTime timeout, QelCsContactMgrTransactionTimeoutFn timeoutFn,
                                 QelTimerManager* timerManager, QelCsContactMgrContact* contact,
                                 QelAllocator* allocator);
// Stops the timer (waiting for an expiry running on another thread) and
// frees the record.
void QelCsContactMgrTransactionDestroy(QelCsContactMgrTransaction* transaction);

// ---------------------------------------------------------------- tables
// Add fails when the key is present; Remove uses the position the entry
// keeps and does nothing for an entry not in the table; GetFirst returns any
// entry or NULL. No locking: the owner's mutex guards each table.
bool QelCsContactMgrContactTableConstruct(QelCsContactMgrContactTable* table,
                                          QelAllocator* allocator);
void QelCsContactMgrContactTableDestruct(QelCsContactMgrContactTable* table);
bool QelCsContactMgrContactTableAdd(QelCsContactMgrContactTable* table,
                                    QelCsContactMgrContact* contact);
void QelCsContactMgrContactTableRemove(QelCsContactMgrContactTable* table,
                                       QelCsContactMgrContact* contact);
QelCsContactMgrContact* QelCsContactMgrContactTableFind(QelCsContactMgrContactTable* table,
                                                        const QelString* id);
QelCsContactMgrContact* QelCsContactMgrContactTableGetFirst(QelCsContactMgrContactTable* table);

bool QelCsContactMgrTransactionTableConstruct(QelCsContactMgrTransactionTable* table,
                                              QelAllocator* allocator);
void QelCsContactMgrTransactionTableDestruct(QelCsContactMgrTransactionTable* table);
bool QelCsContactMgrTransactionTableAdd(QelCsContactMgrTransactionTable* table,
                                        QelCsContactMgrTransaction* transaction);
void QelCsContactMgrTransactionTableRemove(QelCsContactMgrTransactionTable* table,
                                           QelCsContactMgrTransaction* transaction);
QelCsContactMgrTransaction*
QelCsContactMgrTransactionTableFind(QelCsContactMgrTransactionTable* table, uint32_t requestNum);
QelCsContactMgrTransaction*
QelCsContactMgrTransactionTableGetFirst(QelCsContactMgrTransactionTable* table);
