#pragma once
// QelSocketEngine: the event loop for network input and output. One thread
// runs an engine by calling QelSocketEngineExecute in a loop; any thread may
// attach and detach listeners, change their callbacks, wake the engine or
// destroy it. Those calls take the engine's lock and, while the engine
// waits, wake it through a local socket pair so that changes take effect at
// once.
//
// A listener names one socket and holds up to four condition callbacks:
// readable and accepting share the socket's read readiness, writable and
// connected its write readiness; writable and connected exclude each other.
// A condition may also carry a negative callback, called after every cycle
// in which the condition was armed and did not fire. Callbacks of datagram
// sockets may ask for packet information: when the engine last collected
// events and how long the socket has been found ready in a row.
//
// Guarantees:
// - callbacks run on the engine thread with the engine's lock released;
// - a thread that removes a listener, or changes a callback, while the
//   engine runs that callback waits until it has returned; the engine
//   thread itself (a callback removing its own listener) never waits, and
//   no later event of the cycle reaches a removed listener;
// - at most one user and one internal wake-up byte are outstanding;
// - destroying the engine from another thread while it waits or executes
//   makes that Execute return QEL_SOCKET_ENGINE_DESTRUCTED, and the
//   destroying thread returns only after that.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include <pthread.h>

#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocket.h"
#include "SDK/Qel/Transport/QelSocketPoller.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelSocketEngine;
struct QelSocketListener;

// ---------------------------------------------------------------- listener pointers
typedef QelSocketListener* QelSocketListenerPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelSocketListenerPtr)
QEL_LIST_DECLARE(QelSocketListenerPtr)
QEL_VECTOR_DECLARE(QelSocketListenerPtr)

// ---------------------------------------------------------------- conditions
typedef int32_t QelSocketListenerCondition;
#define QEL_SOCKET_LISTENER_CONDITION_READABLE 0
#define QEL_SOCKET_LISTENER_CONDITION_WRITABLE 1
#define QEL_SOCKET_LISTENER_CONDITION_ACCEPTING 2
#define QEL_SOCKET_LISTENER_CONDITION_CONNECTED 3
#define QEL_SOCKET_LISTENER_CONDITION_COUNT 4

typedef void (*QelSocketListenerCallback)(QelSocketListener* listener, void* userData);
typedef void (*QelSocketListenerCallbackWithPacketInfo)(QelSocketListener* listener,
                                                        const QelTransportPacketInfo* packetInfo,
                                                        void* userData);
typedef void (*QelSocketListenerNegativeCallback)(QelSocketListener* listener, void* userData);

struct QelSocketListenerConditionRecord
{
    // At most one of the two is set; neither means the condition is off.
    QelSocketListenerCallback callback;
    QelSocketListenerCallbackWithPacketInfo callbackWithPacketInfo;
    void* userData;
    // The engine's poll count when the condition was armed or last fired.
    uint64_t lastTrigger;
    // Start of the current run of consecutive firing cycles (packet-info
    // conditions only); QEL_TIME_NEVER when none.
    QelTime since;
    QelSocketListenerNegativeCallback negativeCallback;
    void* negativeUserData;
};

struct QelSocketListener
{
    QelSocketListenerConditionRecord conditions[QEL_SOCKET_LISTENER_CONDITION_COUNT];
    QelSocket* socket;
    QelSocketEngine* engine; // NULL while detached
    // Entry in the engine's pending or main list, and in its negative list
    // (NULL when not there).
    QelList_QelSocketListenerPtrIterator entry;
    QelList_QelSocketListenerPtrIterator negativeEntry;
    bool inMainListenerList; // armed: its conditions are registered with the poller
};

QelSocketListener* QelSocketListenerConstruct(QelSocketListener* listener, QelSocket* socket);
// Detaches the listener from its engine first.
void QelSocketListenerDestruct(QelSocketListener* listener);
QelSocket* QelSocketListenerGetSocket(const QelSocketListener* listener);
QelSocketEngine* QelSocketListenerGetEngine(const QelSocketListener* listener);
// A NULL callback turns the condition off and clears its negative callback.
// A callback for writable while connected is set, or the reverse, is
// refused (false).
bool QelSocketListenerSetCallback(QelSocketListener* listener, QelSocketListenerCallback callback,
                                  QelSocketListenerCondition condition, void* userData);
bool QelSocketListenerSetCallbackWithPacketInfo(QelSocketListener* listener,
                                                QelSocketListenerCallbackWithPacketInfo callback,
                                                QelSocketListenerCondition condition,
                                                void* userData);
// A negative callback needs the condition's positive callback.
bool QelSocketListenerSetNegativeCallback(QelSocketListener* listener,
                                          QelSocketListenerNegativeCallback callback,
                                          QelSocketListenerCondition condition, void* userData);
// "readable", "writable", "accepting", "connected".
const char* QelSocketListenerConditionToStr(QelSocketListenerCondition condition);

// ---------------------------------------------------------------- engine
typedef int32_t QelSocketEngineResult;
#define QEL_SOCKET_ENGINE_NORMAL 0
#define QEL_SOCKET_ENGINE_TIMEOUT 1
#define QEL_SOCKET_ENGINE_USERWAKEUP 2
#define QEL_SOCKET_ENGINE_DESTRUCTED 3

enum
{
    QEL_SOCKET_ENGINE_INVALID_ = 0,
    QEL_SOCKET_ENGINE_IDLE_ = 1,
    QEL_SOCKET_ENGINE_WAITING_ = 2,
    QEL_SOCKET_ENGINE_EXECUTING_ = 3,
    QEL_SOCKET_ENGINE_DESTRUCT_REQUESTED_ = 4,
};

#define QEL_SOCKET_ENGINE_DEFAULT_MAX_SLEEP_TIME 30000000LL
#define QEL_SOCKET_ENGINE_DEFAULT_DELAY_WARNING_THRESHOLD 50000000LL

struct QelSocketEngine
{
    QelAllocator* allocator;
    QelList_QelSocketListenerPtr mainList;     // armed listeners
    QelList_QelSocketListenerPtr pendingList;  // attached, armed at the next cycle
    QelList_QelSocketListenerPtr negativeList; // armed, with a negative callback
    size_t listenerCount;                      // pending and armed
    size_t packetInfoCount;                    // armed conditions with packet info
    pthread_mutex_t mutex;                     // plain: never locked recursively
    pthread_cond_t callbackEnded;              // waits for a running callback to end
    int32_t callbackWaiters;                   // threads waiting on it
    QelSocket wakeup[2]; // wake-up bytes go 0 -> 1, destruct acknowledgements 1 -> 0
    QelSocketPoller poller;
    QelSocketPollerEvent* events; // of the current cycle
    size_t eventCount;
    size_t eventIndex; // the event being dispatched
    QelVector_QelSocketListenerPtr deletedWhileWaiting;
    int state;
    bool userWakeupPending;
    bool internalWakeupPending;
    bool skipNextSleep;
    bool currentListenerRemoved;
    bool callbackHasRun;
    // Dispatch cursors.
    QelSocketListener* currentListener;
    QelList_QelSocketListenerPtrIterator nextNegative;
    QelSocketListenerCondition currentCondition;
    bool negativePhase;
    QelThreadId executingThread;
    QelTime maxSleepTime;
    QelTime delayWarningThreshold;
    QelTime lastReturnTime;     // QEL_TIME_NEVER before the first wait
    QelTime lastCompletionTime; // QEL_TIME_NEVER before the first cycle
    QelTime lastBusyTime;
    uint64_t pollCount;  // starts at 1, +1 per wait
    uint64_t sleepCount; // waits that may block
};

QelSocketEngine* QelSocketEngineConstruct(QelSocketEngine* engine, QelAllocator* allocator);
// From any thread, also while the engine thread is inside Execute (then it
// waits until Execute has returned QEL_SOCKET_ENGINE_DESTRUCTED). Never from
// a callback of the engine itself.
void QelSocketEngineDestruct(QelSocketEngine* engine);
// One cycle. deadline: absolute monotonic time; QEL_TIME_NEVER waits without
// limit, 0 only looks.
QelSocketEngineResult QelSocketEngineExecute(QelSocketEngine* engine, QelTime deadline);
void QelSocketEngineUserWakeup(QelSocketEngine* engine);
bool QelSocketEngineAddListener(QelSocketEngine* engine, QelSocketListener* listener);
// False when the listener is not attached.
bool QelSocketEngineRemoveListener(QelSocketEngine* engine, QelSocketListener* listener);
bool QelSocketEngineSetMaxSleepTime(QelSocketEngine* engine, QelTime time);
QelTime QelSocketEngineGetMaxSleepTime(QelSocketEngine* engine);
bool QelSocketEngineSetDelayWarningThreshold(QelSocketEngine* engine, QelTime threshold);
QelTime QelSocketEngineGetDelayWarningThreshold(QelSocketEngine* engine);
uint64_t QelSocketEngineGetPollCount(QelSocketEngine* engine);
uint64_t QelSocketEngineGetSleepCount(QelSocketEngine* engine);
// Process-wide count of waits that took longer than asked for.
uint64_t QelSocketEngineGetWaitingCount_();
