#pragma once
// The Zcap client: the engine of the Zcap application protocol on one
// channel. A channel is a named pipe for Zcap documents that another layer
// carries (RAVO application messages, conference generic data); the client
// never touches a transport. Received documents are handed in as bytes,
// documents to send leave through the owner's send callback.
//
// Everything happens on the client's own thread "ZCAP", fed by a queue of 15
// events: it parses received documents, wraps each usable one in a
// transaction and hands it to the owner through the event callback; it
// encodes and sends what the owner prepared; it numbers outgoing requests
// and indications and keeps every sent request until its response arrives
// or its 10-second timer expires.
//
// A transaction handed to the event callback belongs to the owner, who
// answers it or closes it exactly once. A sent request stays with the client
// until its response or its timeout is delivered.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelTimer.h"

struct AppZcapClient_;
struct AppZcapTransaction_;
typedef uint32_t AppZcapTransactionId;

// Transaction types.
enum AppZcapTransactionType_
{
    APPZCAP_TRANSACTION_LECTUREMODE = 0, // received LectureMode or JoinToLegacy request
    APPZCAP_TRANSACTION_EXTENSION = 1,   // received extension
    APPZCAP_TRANSACTION_BINDUSER = 2,
    APPZCAP_TRANSACTION_UNBINDUSER = 3,
    APPZCAP_TRANSACTION_MEDIACONTROL = 4,
    APPZCAP_TRANSACTION_KEYPRESS = 5,
    APPZCAP_TRANSACTION_EVENTNOTIFY = 6,
    APPZCAP_TRANSACTION_EVENTSUBSCRIBE = 7,      // request to send
    APPZCAP_TRANSACTION_PUBLISHCAPABILITIES = 8, // request to send
    APPZCAP_TRANSACTION_REMOTECONTROL = 9,       // indication, received or to send
    APPZCAP_TRANSACTION_EXTENSION_SEND = 10,     // extension to send
};

// The events handed to the event callback (0 and 1 are never produced).
enum AppZcapEventType_
{
    APPZCAP_EVENT_TRANSACTION_TIMEOUT = 2,
    APPZCAP_EVENT_EXTENSION = 3,
    APPZCAP_EVENT_REQUEST_BINDUSER = 4,
    APPZCAP_EVENT_REQUEST_UNBINDUSER = 5,
    APPZCAP_EVENT_REQUEST_MEDIACONTROL = 6,
    APPZCAP_EVENT_REQUEST_KEYPRESS = 7,
    APPZCAP_EVENT_REQUEST_EVENTNOTIFY = 8,
    APPZCAP_EVENT_REQUEST_LECTUREMODE = 9,
    APPZCAP_EVENT_REQUEST_JOINTOLEGACY = 10,
    APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE = 11,
    APPZCAP_EVENT_RESPONSE_PUBLISHCAPABILITIES = 12,
    APPZCAP_EVENT_INDICATION_REMOTECONTROL = 13,
};

// Both run on the ZCAP thread. The send callback gets the encoded text, its
// length without terminator, the user data and the transaction; its result
// is not used.
typedef void (*AppZcapEventCallback)(AppZcapEventType_ event, AppZcapTransaction_* transaction,
                                     void* userData);
typedef bool (*AppZcapSendCallback)(const uint8_t* bytes, size_t length, void* userData,
                                    AppZcapTransaction_* transaction);

// Initialise/uninitialise pair of the Zcap client, an entry of the client
// library's init table (reference counted: the last uninitialise releases).
bool AppZcapClientInitialize();
void AppZcapClientUninitialize();

// The channel name is kept to 15 characters and used in log lines only.
AppZcapClient_* AppZcapClientCreate(const char* channel, AppZcapEventCallback eventCallback,
                                    AppZcapSendCallback sendCallback, void* userData,
                                    QelTimerManager* timerManager, QelAllocator* allocator);
bool AppZcapClientStart(AppZcapClient_* client);
// Stops the thread, then closes (without events) every sent request still
// waiting and every transaction still inside a queued event.
bool AppZcapClientStop(AppZcapClient_* client);
void AppZcapClientDestroy(AppZcapClient_* client);

// Each only queues; false when the client is not running or the queue
// stays full. On false the transaction stays with the caller.
bool AppZcapClientReceivedMessage(AppZcapClient_* client, const uint8_t* bytes, size_t length);
bool AppZcapClientSendResponse(AppZcapTransaction_* transaction);
bool AppZcapClientSendRequest(AppZcapTransaction_* transaction);
bool AppZcapClientSendIndication(AppZcapTransaction_* transaction);
bool AppZcapClientSendExtension(AppZcapTransaction_* transaction);
// A close made on the client's own thread (inside its event callback) never
// stays with the caller: when the queue refuses it, it is done at once.
bool AppZcapClientTransactionClose(AppZcapTransaction_* transaction);

QelAllocator* AppZcapClientGetAllocator(AppZcapClient_* client);
