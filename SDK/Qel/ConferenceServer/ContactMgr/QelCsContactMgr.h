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
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"
#include "SDK/Qel/Os/QelLog.h"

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

// The ids' hash: h * 33 + signed byte.
struct QelCsContactMgrIdHash
{
    size_t operator()(const std::string& id) const;
};
typedef std::unordered_map<std::string, QelCsContactMgrContact*, QelCsContactMgrIdHash>
    QelCsContactMgrContactTable;
// Request numbers hash as themselves.
typedef std::unordered_map<uint32_t, QelCsContactMgrTransaction*> QelCsContactMgrTransactionTable;

struct QelCsContactMgrTransaction
{
    uint32_t requestNum;
    int32_t requestType;
    void* requestData; // the caller's, never touched
    QelTimer timer;
    QelCsContactMgrContact* contact;
    uint8_t completed;
    QelAllocator* allocator;
    QelCsContactMgrTransactionTimeoutFn timeout;
};

// A text that may be absent.
struct QelCsContactMgrOptionalString
{
    bool present = false;
    std::string text;
};

struct QelCsContactMgrContact
{
    std::string id;
    QelCsContactMgr* owner;
    QelTimerManager* timerManager;
    QelAllocator* allocator;
    QelCsContactMgrCallbacks callbacks;
    QelMutex mutex; // guards everything below
    QelCsCallbackGuard guard;
    bool inTable;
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
    std::deque<std::vector<uint8_t>> pendingMessages; // requests made while waiting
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
    QelCsContactMgrContactTable* contacts;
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
