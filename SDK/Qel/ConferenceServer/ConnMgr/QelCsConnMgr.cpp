/*
 * Runs a connection manager: it builds a stack of transports, accepts and opens connections over
 * it and hands transport events to the connection they belong to. Construction puts optional
 * proxies on TCP and optional TLS on top; plain traffic uses the highest transport below TLS,
 * secure traffic the TLS one. The manager's mutex covers the started flag, the connection numbers
 * and changes to both lists while it runs. The list holds one reference to a connection, and an
 * outbound caller gets another to release. Connections are made just between start and stop, while
 * listeners may be added earlier.
 */
#include "QelCsConnMgr.h"

#include <cinttypes>
#include <new>
#include <vector>

#include "QelCsConnMgrInternal.h"
#include "QelCsConnMgrTesting.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"
#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/ConferenceServer/WebProxy/QelCsWebProxy.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxy.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// Each entry pairs an initialisation with its undo. The same table and counter serve both
// directions, so a further module needs one new line here and nothing else, since the size below
// is derived from the table.
const QelInitTableEntry g_connMgrInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
    {QelCsWebProxyInitialize, QelCsWebProxyUninitialize},
    {QelCsZeltoProxyInitialize, QelCsZeltoProxyUninitialize},
    {QelCsTlsInitialize, QelCsTlsUninitialize},
};
constexpr size_t kTableSize = sizeof(g_connMgrInitTable) / sizeof(g_connMgrInitTable[0]);

// Shared by initialisation and undo through its address; the table functions do the counting, and
// nothing else here changes it.
int g_connMgrInitCount = 0;
// Stays invalid until the first successful initialisation has registered the category.
QelLogCategory g_connMgrCategory = QEL_LOG_CATEGORY_INVALID;

// Gives the log formats a printable text for an optional string, as a null pointer must not reach
// a %s.
const char* TextOr(const QelString* text, const char* otherwise)
{
    return text ? QelStringGetCStr(text) : otherwise;
}

// Presence is judged by the pointer alone: an empty string still counts as an address and makes
// the proxy get built.
bool HasAddress(const QelString* address)
{
    return address != nullptr;
}

// Builds one proxy transport over the current top transport, logging the
// step's texts on failure.
template <typename Build>
bool BuildProxy(QelCsConnMgr* m, const char* step, const QelString* address, uint16_t port,
                Build build)
{
    // Joins address and port, so "proxy" and 8080 become "proxy:8080". The text exists just for
    // the duration of the build call and is destructed whether or not that call succeeds, so the
    // build function must not hand out pointers into it for later use.
    QelString text;
    if (!QelStringConstructFormatted(&text, m->allocator, "%s:%u", QelStringGetCStr(address),
                                     static_cast<unsigned>(port)))
    {
        // Nothing was constructed, so there is nothing to destruct on this path. ConstructProxies
        // still adds its own two log lines when it sees the false result.
        QEL_LOG_ERROR(QelCsConnMgrGetLog(), "ConnMgr %p %s failed - StringConstructFormatted",
                      static_cast<void*>(m), step);
        return false;
    }
    bool built = build(&text);
    QelStringDestruct(&text);
    return built;
}

} // namespace

// If the table fails, the function returns before the category is touched. After that it registers
// the category on each successful call, not just on the first.
bool QelCsConnMgrInitialize()
{
    if (!QelInitTableInitializeEx(g_connMgrInitTable, kTableSize, &g_connMgrInitCount))
        return false;
    g_connMgrCategory =
        QelLogRegisterCategory("QelCsConnMgr", "Conference Server Connection Manager");
    return true;
}

// Has to be called once for each successful initialisation, because both work on the same counter.
// The category handle is left as it was.
void QelCsConnMgrUninitialize()
{
    QelInitTableUninitializeEx(g_connMgrInitTable, kTableSize, &g_connMgrInitCount);
}

QelLogCategory QelCsConnMgrGetLog()
{
    return g_connMgrCategory;
}

// ---------------------------------------------------------------- lists
void QelCsConnMgrListInit(QelCsConnMgrNode* head)
{
    // The list is a ring with the head as a marker. An empty one points at itself in both
    // directions, so appending and unlinking need no special case for the first or last node.
    head->prev = head->next = head;
    head->item = nullptr;
}

// Adds at the tail without a search, so the list keeps the order of insertion. The returned node
// is meant to be stored in the item, which can then be unlinked directly. Returns null and leaves
// the list unchanged when memory runs out.
QelCsConnMgrNode* QelCsConnMgrListAppend(QelCsConnMgrNode* head, void* item)
{
    // Nodes come from the malloc allocator and not from the manager's own; the unlink function has
    // to give them back to the same one with the same size.
    auto* node = static_cast<QelCsConnMgrNode*>(
        QelAllocatorAllocate(QelMallocAllocatorGet(), sizeof(QelCsConnMgrNode)));
    if (!node)
        return nullptr;
    node->item = item;
    node->next = head;
    node->prev = head->prev;
    // The old tail must be linked before the head moves on to the new node. In the other order
    // head->prev would already be the new node, which would then point to itself while the old
    // tail still skipped it.
    head->prev->next = node;
    head->prev = node;
    return node;
}

// Frees the node but leaves the item alone. It must not be given the head, which was not allocated
// here, and an item that lives on needs its stored node pointer cleared by the caller.
void QelCsConnMgrListUnlink(QelCsConnMgrNode* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    QelAllocatorDeallocate(QelMallocAllocatorGet(), node, sizeof(QelCsConnMgrNode));
}

// A snapshot lets the caller unlink items while looping. It copies bare pointers and takes no
// reference, so the caller must keep the items alive by a lock or by references of its own.
std::vector<void*> QelCsConnMgrListCopy(const QelCsConnMgrNode* head)
{
    std::vector<void*> items;
    for (const QelCsConnMgrNode* node = head->next; node != head; node = node->next)
        items.push_back(node->item);
    return items;
}

// ---------------------------------------------------------------- transports
namespace
{

// The count is the number of engines that were constructed, which can be less than the length of
// the array. They are destructed from the last to the first; with 0 just the array itself is
// freed.
void DestroyEngines(QelCsConnMgr* m, size_t count)
{
    while (count > 0)
        QelCsSocketEngineDestruct(&m->socketEngines[--count]);
    delete[] m->socketEngines;
    m->socketEngines = nullptr;
}

// Takes the stack down from the top, because each layer was built on the one below: TLS, then the
// proxies, then TCP, and the engines last. The flags cover a stack whose construction stopped
// halfway, but TCP has no flag, so this may be called just after ConstructTransportBase has
// succeeded.
void DestroyStack(QelCsConnMgr* m)
{
    if (m->tlsBuilt)
        QelCsTlsTransportDestruct(&m->tlsTransport);
    if (m->zeltoProxyBuilt)
        QelCsZeltoProxyTcpTransportDestruct(&m->zeltoProxyTransport);
    if (m->reverseProxyBuilt)
        QelCsWebProxyTransportDestruct(&m->reverseProxyTransport);
    if (m->webProxyBuilt)
        QelCsWebProxyTransportDestruct(&m->webProxyTransport);
    m->tlsBuilt = m->zeltoProxyBuilt = m->reverseProxyBuilt = m->webProxyBuilt = 0;
    QelTcpTransportDestruct(&m->tcpTransport);
    DestroyEngines(m, m->numSocketEngines);
}

// Sets up the receiver, the socket engines and TCP, in that order. A failure after the engine
// array exists frees the engines here, so the caller must not run DestroyStack after a false
// result.
bool ConstructTransportBase(QelCsConnMgr* m, int32_t priority)
{
    void* self = static_cast<void*>(m);
    if (!QelTransportReceiverPlugInConstruct(
            &m->receiverTable, QelCsConnMgrReceiverNewConnection,
            QelCsConnMgrReceiverConnectComplete, QelCsConnMgrReceiverConnectionClosed,
            QelCsConnMgrReceiverProcessData, QelCsConnMgrReceiverProcessPacket))
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p TransportConstruct failed - ReceiverPlugInConstruct failed",
                      self);
        return false;
    }
    QelTransportReceiverConstructBase(&m->receiver.base, &m->receiverTable);
    // The way back from the receiver, which is what the transports hand over in their events, to
    // the manager.
    m->receiver.connMgr = m;
    // The nothrow form returns null instead of throwing, which the check below relies on. The
    // empty parentheses value-initialise the engines.
    m->socketEngines = new (std::nothrow) QelCsSocketEngine[m->numSocketEngines]();
    if (!m->socketEngines)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p TransportConstruct failed - could not allocate socket engines",
                      self);
        return false;
    }
    // A temporary array, because the TCP constructor takes pointers to the inner engines. It is
    // freed directly after that call, on success and on failure.
    auto** engines = new (std::nothrow) QelSocketEngine*[m->numSocketEngines];
    if (!engines)
    {
        QEL_LOG_ERROR(
            QelCsConnMgrGetLog(),
            "ConnMgr %p TransportConstruct failed - could not allocate socket engine pointers",
            self);
        // The array exists but no engine has been constructed yet, hence the count of 0.
        DestroyEngines(m, 0);
        return false;
    }
    for (size_t i = 0; i < m->numSocketEngines; ++i)
    {
        if (!QelCsSocketEngineConstruct(&m->socketEngines[i], "Socket Engine", priority))
        {
            QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                          "ConnMgr %p TransportConstruct failed - construct socket engines", self);
            delete[] engines;
            // Engine i is the one that failed, so just those before it are destructed: a failure
            // at index 2 takes down 1 and then 0.
            DestroyEngines(m, i);
            return false;
        }
        engines[i] = QelCsSocketEngineGetSocketEngine(&m->socketEngines[i]);
    }
    QelTcpTransport* tcp =
        QelTcpTransportConstructEx(&m->tcpTransport, engines, m->numSocketEngines, m->allocator);
    delete[] engines;
    if (!tcp)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p TransportConstruct failed - could not construct TCP transport",
                      self);
        DestroyEngines(m, m->numSocketEngines);
        return false;
    }
    QelTcpTransportSetReuseAddr(tcp, true);
    // With no proxy configured this remains the transport for plain traffic; otherwise each proxy
    // builds on it and takes its place.
    m->topTransport = QelTcpTransportGetTransport(tcp);
    return true;
}

// Each proxy is constructed over the current top transport and then becomes the top itself. With a
// web proxy and a zelto proxy the chain is TCP, web proxy, zelto proxy. On failure the layers
// already built stay in place with their flags set, and the caller removes them with DestroyStack.
bool ConstructProxies(QelCsConnMgr* m, const QelCsConnMgrProxyInfo* p)
{
    void* self = static_cast<void*>(m);
    // Serves two purposes: once set it keeps the later steps from running, and it names the failed
    // step in the log.
    const char* stepFailed = nullptr;
    const char* summary = nullptr;
    if (HasAddress(p->webProxy.address))
    {
        bool built =
            BuildProxy(m, "WebProxyConstruct", p->webProxy.address, p->webProxy.port,
                       [&](const QelString* text)
                       {
                           return QelCsWebProxyTransportConstruct(
                                      &m->webProxyTransport, nullptr, m->topTransport,
                                      p->webProxy.useTls, p->webProxy.tls12Only, p->webProxy.caList,
                                      text, p->webProxy.authInfo, m->allocator) != nullptr;
                       });
        if (!built)
        {
            stepFailed = "WebProxyConstruct";
            summary = "web proxy";
        }
        else
        {
            // Set just after success, since DestroyStack destructs each layer whose flag is set.
            m->webProxyBuilt = 1;
            m->topTransport = QelCsWebProxyTransportGetTransport(&m->webProxyTransport);
        }
    }
    // A zelto address takes precedence: when both are given, the reverse proxy is skipped without
    // a log line of its own, although LogProxyInfo will still list its settings.
    if (!stepFailed && HasAddress(p->reverseProxy.address) && !HasAddress(p->zeltoProxy.address))
    {
        bool built =
            BuildProxy(m, "ReverseProxyConstruct", p->reverseProxy.address, p->reverseProxy.port,
                       [&](const QelString* text)
                       {
                           return QelCsWebProxyTransportConstruct(
                                      &m->reverseProxyTransport, nullptr, m->topTransport,
                                      p->reverseProxy.useTls, p->reverseProxy.tls12Only,
                                      p->reverseProxy.caList, text, p->reverseProxy.authInfo,
                                      m->allocator) != nullptr;
                       });
        if (!built)
        {
            stepFailed = "ReverseProxyConstruct";
            summary = "reverse web proxy";
        }
        else
        {
            m->reverseProxyBuilt = 1;
            m->topTransport = QelCsWebProxyTransportGetTransport(&m->reverseProxyTransport);
        }
    }
    // Built last, so it lies over the web proxy when there is one and directly over TCP otherwise.
    if (!stepFailed && HasAddress(p->zeltoProxy.address))
    {
        bool built =
            BuildProxy(m, "ZeltoProxyTcpConstruct", p->zeltoProxy.address, p->zeltoProxy.port,
                       [&](const QelString* text)
                       {
                           return QelCsZeltoProxyTcpTransportConstruct(
                                      &m->zeltoProxyTransport, nullptr, m->topTransport,
                                      p->zeltoProxy.useTls, p->zeltoProxy.tls12Only,
                                      p->zeltoProxy.caList, text, m->allocator) != nullptr;
                       });
        if (!built)
        {
            stepFailed = "ZeltoProxyTcpConstruct";
            summary = "zelto proxy";
        }
        else
        {
            m->zeltoProxyBuilt = 1;
            m->topTransport = QelCsZeltoProxyTcpTransportGetTransport(&m->zeltoProxyTransport);
        }
    }
    if (!stepFailed)
        return true;
    // The StringConstructFormatted text is logged by BuildProxy itself; a
    // transport that refused is logged here.
    const char* transportName = summary[0] == 'z' ? "ZeltoProxy" : "Proxy";
    // The first letter of the summary picks the name: "zelto proxy" gives ZeltoProxy, while "web
    // proxy" and "reverse web proxy" both give Proxy. A new summary that begins with a z would
    // also be logged as ZeltoProxy.
    QEL_LOG_ERROR(QelCsConnMgrGetLog(), "ConnMgr %p %s failed - could not construct %s transport",
                  self, stepFailed, transportName);
    QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                  "ConnMgrConstruct failed - could not construct %s transport", summary);
    return false;
}

// Login data appears merely as "yes" or "NULL", so its content stays out of the log. Optional
// strings go through TextOr before they are printed; the addresses were checked by the surrounding
// condition.
void LogProxyInfo(QelCsConnMgr* m, const QelCsConnMgrProxyInfo* p)
{
    void* self = static_cast<void*>(m);
    if (p->zeltoProxy.address)
        QEL_LOG_INFO(QelCsConnMgrGetLog(),
                     "ConnMgr %p zeltoProxy proxyInfo: Address=%s, Port=%d, UseTls=%d, "
                     "Tls12Only=%d, CaList=%s",
                     self, QelStringGetCStr(p->zeltoProxy.address), p->zeltoProxy.port,
                     p->zeltoProxy.useTls, p->zeltoProxy.tls12Only,
                     TextOr(p->zeltoProxy.caList, "NULL"));
    if (p->webProxy.address)
        QEL_LOG_INFO(QelCsConnMgrGetLog(),
                     "ConnMgr %p webProxy proxyInfo: Address=%s, Port=%d, UseTls=%d, "
                     "Tls12Only=%d, AuthInfo=%s",
                     self, QelStringGetCStr(p->webProxy.address), p->webProxy.port,
                     p->webProxy.useTls, p->webProxy.tls12Only,
                     p->webProxy.authInfo ? "yes" : "NULL");
    if (p->reverseProxy.address)
        QEL_LOG_INFO(QelCsConnMgrGetLog(),
                     "ConnMgr %p reverseProxy proxyInfo: Address=%s, Port=%d, UseTls=%d, "
                     "Tls12Only=%d, CaList=%s, AuthInfo=%s",
                     self, QelStringGetCStr(p->reverseProxy.address), p->reverseProxy.port,
                     p->reverseProxy.useTls, p->reverseProxy.tls12Only,
                     TextOr(p->reverseProxy.caList, "NULL"),
                     p->reverseProxy.authInfo ? "yes" : "NULL");
}

} // namespace

// ---------------------------------------------------------------- manager
QelCsConnMgr* QelCsConnMgrConstruct(QelCsConnMgr* m, QelTimerManager* timerManager,
                                    size_t numSocketEngines, int32_t socketEnginePriority,
                                    const QelCsConnMgrProxyInfo* proxyInfo, int32_t precedence,
                                    bool enableTls, bool useFramer, QelTime inboundAutoCloseTime,
                                    const QelCsConnMgrCallbacks* callbacks,
                                    QelCsConnMgrNewConnFn newConnCallback, void* owner,
                                    QelAllocator* allocator)
{
    // The three connection callbacks and the one for new connections are required here, so
    // newConnCallback can be called later without a check. A null result at this point means that
    // m has not been written to.
    if (!m || !timerManager || numSocketEngines == 0 || inboundAutoCloseTime < 0 || !callbacks ||
        !callbacks->connEstablished || !callbacks->connClosed || !callbacks->msgReceived ||
        !newConnCallback || !allocator)
        return nullptr;
    // Values from 0 to 255 are kept and all others become -1; 256 and -7, for example, are stored
    // alike.
    if (precedence < 0 || precedence > 255)
        precedence = -1;
    // Value-initialises the object before anything is stored in it. DestroyStack depends on this,
    // because it reads the built flags of steps that may not have run.
    new (m) QelCsConnMgr();
    m->allocator = allocator;
    m->numSocketEngines = numSocketEngines;
    if (!QelMutexConstruct(&m->mutex))
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(), "ConnMgrConstruct failed - could not construct mutex");
        return nullptr;
    }
    QelCsConnMgrListInit(&m->listeners);
    QelCsConnMgrListInit(&m->conns);
    if (!ConstructTransportBase(m, socketEnginePriority))
    {
        // ConstructTransportBase has cleaned up its engines already, so DestroyStack must not
        // follow here.
        QelMutexDestruct(&m->mutex);
        return nullptr;
    }
    // No proxy information counts as success and leaves TCP as the top transport.
    bool built = !proxyInfo || ConstructProxies(m, proxyInfo);
    if (built && enableTls)
    {
        // TLS is built over the top transport but does not replace it. The two pointers stay
        // separate, so one manager can serve plain and secure connections side by side over the
        // same proxies.
        if (!QelCsTlsTransportConstruct(&m->tlsTransport, nullptr, m->topTransport, timerManager,
                                        allocator))
        {
            QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                          "ConnMgr %p TlsConstruct failed - could not construct TLS transport",
                          static_cast<void*>(m));
            QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                          "ConnMgrConstruct failed - could not construct TLS transport");
            built = false;
        }
        else
        {
            m->tlsBuilt = 1;
            m->secureTransport = QelCsTlsTransportGetTransport(&m->tlsTransport);
        }
    }
    if (!built)
    {
        // The base is known to be complete here, so the full teardown applies; the flags tell it
        // which proxies were built.
        DestroyStack(m);
        QelMutexDestruct(&m->mutex);
        return nullptr;
    }
    // Copied by value, so the caller's structure may go away. The timer manager and the owner are
    // kept as plain pointers and have to outlive the manager.
    m->callbacks = *callbacks;
    m->nextConnId = 0;
    m->timerManager = timerManager;
    m->inboundAutoCloseTime = inboundAutoCloseTime;
    m->newConnCallback = newConnCallback;
    m->owner = owner;
    // The manager starts out stopped: listeners can be added now, but connections are refused
    // until QelCsConnMgrStart has run.
    m->started = 0;
    m->useFramer = useFramer ? 1 : 0;
    m->precedence = precedence;
    m->verifyHostName = 0;
    QEL_LOG_INFO(QelCsConnMgrGetLog(),
                 "ConnMgr %p constructed (timerMgr=%p, numSocketEngines=%lu, proxyInfo=%s, "
                 "enableTls=%d, useFramer=%d, precedence=%d)",
                 static_cast<void*>(m), static_cast<void*>(timerManager),
                 static_cast<unsigned long>(numSocketEngines), proxyInfo ? "yes" : "no",
                 enableTls ? 1 : 0, m->useFramer, precedence);
    if (proxyInfo)
        LogProxyInfo(m, proxyInfo);
    return m;
}

// Listeners and connections go first because they use the transports, and the stack goes before
// the receiver to which it delivers events. The mutex comes last, since stopping and deleting
// connections still lock it.
void QelCsConnMgrDestruct(QelCsConnMgr* m)
{
    if (!m)
        return;
    // On a manager that is not running this just writes a log line, so the loops below must cope
    // with lists that still have entries.
    QelCsConnMgrStop(m);
    for (void* item : QelCsConnMgrListCopy(&m->listeners))
        QelCsConnMgrListenerDestroy(static_cast<QelCsConnMgrListener*>(item));
    while (m->listeners.next != &m->listeners)
        QelCsConnMgrListUnlink(m->listeners.next);
    // Connections the owner still holds references to live on without list.
    while (m->conns.next != &m->conns)
    {
        auto* conn = static_cast<QelCsConnMgrConn*>(m->conns.next->item);
        // The connection may outlive the manager, so its pointer to the node is cleared before the
        // node is freed. Dropping the list's reference comes last because it may free the
        // connection.
        conn->node = nullptr;
        QelCsConnMgrListUnlink(m->conns.next);
        QelCsConnMgrConnReferenceRelease(conn);
    }
    DestroyStack(m);
    QelTransportReceiverDestructBase(&m->receiver.base);
    QelTransportReceiverPlugInDestruct(&m->receiverTable);
    QelMutexDestruct(&m->mutex);
}

// Returns true even when listeners fail: each failing one is logged, taken off the list and
// destroyed, and the rest carry on. Just a null manager or a second start gives false.
bool QelCsConnMgrStart(QelCsConnMgr* m)
{
    if (!m)
        return false;
    // Held until the end, so an inbound connection reported on another thread meanwhile waits and
    // then finds the manager started.
    QelMutexLocker lock(&m->mutex);
    if (m->started)
    {
        QEL_LOG_WARNING(QelCsConnMgrGetLog(), "ConnMgrStart %p failed - already started",
                        static_cast<void*>(m));
        return false;
    }
    m->started = 1;
    // Works on a copy because the loop unlinks the listeners that fail.
    for (void* item : QelCsConnMgrListCopy(&m->listeners))
    {
        auto* listener = static_cast<QelCsConnMgrListener*>(item);
        if (QelCsConnMgrListenerStart(listener))
            continue;
        char text[128];
        QelTransportAddressGetAddressAsStr(&listener->address, text, sizeof text);
        QEL_LOG_WARNING(QelCsConnMgrGetLog(), "ConnMgrStart %p - Could not start listener at %s",
                        static_cast<void*>(m), text);
        // The node pointer is stored inside the listener, so unlinking has to come before
        // destroying.
        QelCsConnMgrListUnlink(listener->node);
        QelCsConnMgrListenerDestroy(listener);
    }
    return true;
}

// Works in stages: refuse new connections, delete the existing ones, stop the socket engines, then
// stop the listeners. The mutex is released before the deletions, because QelCsConnMgrDeleteConn
// locks it itself.
void QelCsConnMgrStop(QelCsConnMgr* m)
{
    if (!m)
        return;
    QelMutexLock(&m->mutex);
    if (!m->started)
    {
        QelMutexUnlock(&m->mutex);
        QEL_LOG_INFO(QelCsConnMgrGetLog(), "ConnMgr %p already stopped or never started",
                     static_cast<void*>(m));
        return;
    }
    // Both places that create connections test this flag under the same mutex. Once it is cleared
    // no further connection can join the list, so the copy taken next is complete.
    m->started = 0;
    std::vector<void*> conns = QelCsConnMgrListCopy(&m->conns);
    // These references keep the copied pointers valid after the unlock, when the owner may delete
    // a connection on another thread. A connection that is already deleted by then just makes the
    // loop below log it.
    for (void* item : conns)
        QelCsConnMgrConnReferenceGet(static_cast<QelCsConnMgrConn*>(item));
    QelMutexUnlock(&m->mutex);
    for (void* item : conns)
        QelCsConnMgrDeleteConn(m, static_cast<QelCsConnMgrConn*>(item));
    for (void* item : conns)
        QelCsConnMgrConnReferenceRelease(static_cast<QelCsConnMgrConn*>(item));
    for (size_t i = 0; i < m->numSocketEngines; ++i)
        QelCsSocketEngineStop(&m->socketEngines[i]);
    // Just the copying happens under the mutex; the listeners are stopped outside it. Unlike
    // connections they stay in the list, where a later start would find them.
    QelMutexLock(&m->mutex);
    std::vector<void*> listeners = QelCsConnMgrListCopy(&m->listeners);
    QelMutexUnlock(&m->mutex);
    for (void* item : listeners)
        QelCsConnMgrListenerStop(static_cast<QelCsConnMgrListener*>(item));
}

// ---------------------------------------------------------------- listeners
namespace
{

bool AddListener(QelCsConnMgr* m, const QelSocketAddress* address, QelTransport* transport,
                 const QelCsConnMgrTlsSettings* tls)
{
    // Covers both the append and the test of the started flag. A start on another thread therefore
    // comes entirely before or after, and the listener is neither missed nor started twice.
    QelMutexLocker lock(&m->mutex);
    QelCsConnMgrListener* listener = QelCsConnMgrListenerCreate(
        address, transport, &m->receiver.base, tls, m->precedence, m->allocator);
    if (!listener)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgrAddListenAddr failed - could not create listener");
        return false;
    }
    listener->node = QelCsConnMgrListAppend(&m->listeners, listener);
    // The listener is not in the list yet, so destroying it is enough; the failed start below has
    // to unlink it first.
    if (!listener->node)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgrAddListenAddr failed - could not add listener to list");
        QelCsConnMgrListenerDestroy(listener);
        return false;
    }
    // Before the manager is started the listener is merely stored, and QelCsConnMgrStart starts it
    // later. A failure here reaches the caller as false, whereas at start time it is just logged.
    if (m->started && !QelCsConnMgrListenerStart(listener))
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgrAddListenAddr failed - could not start listener");
        QelCsConnMgrListUnlink(listener->node);
        QelCsConnMgrListenerDestroy(listener);
        return false;
    }
    return true;
}

} // namespace

bool QelCsConnMgrAddListenAddress(QelCsConnMgr* m, const QelSocketAddress* address)
{
    if (!m || !address)
        return false;
    return AddListener(m, address, m->topTransport, nullptr);
}

bool QelCsConnMgrAddListenAddressSecure(QelCsConnMgr* m, const QelSocketAddress* address,
                                        const QelString* certificate, const QelString* privateKey,
                                        const QelString* keyPassword, const QelString* caList,
                                        const QelString* preSharedKey, const QelString* pskIdentity,
                                        const QelString* pskHint, uint8_t tls12Only)
{
    // Needs a manager constructed with TLS, and either a certificate or a pre-shared key. A
    // missing private key is not refused at this point.
    if (!m || !address || !m->secureTransport || (!certificate && !preSharedKey))
        return false;
    // The fields are filled by position, and their order differs from the parameters: caList comes
    // first. Many are plain string pointers, so a swap would compile without an error.
    QelCsConnMgrTlsSettings tls{caList,       certificate, privateKey, keyPassword,
                                preSharedKey, pskIdentity, pskHint,    tls12Only};
    return AddListener(m, address, m->secureTransport, &tls);
}

// ---------------------------------------------------------------- outbound
QelCsConnMgrConn* QelCsConnMgrNewConn(QelCsConnMgr* m, bool isSecure, void* userData)
{
    if (!m)
        return nullptr;
    QelMutexLocker lock(&m->mutex);
    if (!m->started)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(), "ConnMgr %p NewConn failed - ConnMgr not started",
                      static_cast<void*>(m));
        return nullptr;
    }
    // The number is used up even when creation fails, so the ids may have gaps.
    QelCsConnMgrConn* conn =
        QelCsConnMgrConnCreate(m->nextConnId++, m->timerManager, isSecure, m->useFramer, m,
                               userData, &m->callbacks, m->allocator);
    if (!conn)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p NewConn failed - could not create connection",
                      static_cast<void*>(m));
        return nullptr;
    }
    conn->node = QelCsConnMgrListAppend(&m->conns, conn);
    if (!conn->node)
    {
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p NewConn failed - could not add connection to list",
                      static_cast<void*>(m));
        // Deletes the connection directly, because QelCsConnMgrDeleteConn would lock the mutex
        // that is held here. The release then gives up the reference from creation.
        QelCsConnMgrConnDelete(conn);
        QelCsConnMgrConnReferenceRelease(conn);
        return nullptr;
    }
    // The reference from creation belongs to the list, and this second one to the caller. The
    // caller has to release it even after QelCsConnMgrDeleteConn, which drops just the one of the
    // list.
    QelCsConnMgrConnReferenceGet(conn);
    return conn;
}

bool QelCsConnMgrEstablishConn(QelCsConnMgr* m, QelCsConnMgrConn* conn, const char* address,
                               QelTime connAbortTime, QelTime autoCloseTime, bool* completed)
{
    if (!m || !conn || !address || !completed)
        return false;
    // Uses the transport below TLS and passes no TLS settings, which is what makes the connection
    // a plain one.
    return QelCsConnMgrConnEstablish(conn, m->topTransport, &m->receiver.base, address,
                                     connAbortTime, autoCloseTime, nullptr, m->precedence,
                                     completed);
}

bool QelCsConnMgrEstablishConnSecure(QelCsConnMgr* m, QelCsConnMgrConn* conn, const char* address,
                                     QelTime connAbortTime, QelTime autoCloseTime,
                                     const QelString* caList, const QelString* certificate,
                                     const QelString* privateKey, const QelString* keyPassword,
                                     const QelString* preSharedKey, const QelString* pskIdentity,
                                     const QelString* pskHint, uint8_t tls12Only, bool* completed)
{
    if (!m || !conn || !address || !completed)
        return false;
    // Both sides must have been prepared: the manager constructed with TLS, and the connection
    // created as secure by QelCsConnMgrNewConn.
    if (!m->secureTransport || !conn->isSecure)
        return false;
    QelCsConnMgrTlsSettings tls{caList,       certificate, privateKey, keyPassword,
                                preSharedKey, pskIdentity, pskHint,    tls12Only};
    return QelCsConnMgrConnEstablish(conn, m->secureTransport, &m->receiver.base, address,
                                     connAbortTime, autoCloseTime, &tls, m->precedence, completed);
}

bool QelCsConnMgrDeleteConn(QelCsConnMgr* m, QelCsConnMgrConn* conn)
{
    if (!m || !conn)
        return false;
    // Lets just the first deletion pass. A repeated call, for example when a stop and the owner
    // both delete the connection, ends here with false and does not touch the list.
    if (!QelCsConnMgrConnDelete(conn))
    {
        QEL_LOG_INFO(QelCsConnMgrGetLog(), "ConnMgr %p DeleteConn %p - already deleted",
                     static_cast<void*>(m), static_cast<void*>(conn));
        return false;
    }
    QelCsConnMgrNode* node = nullptr;
    {
        // The manager's mutex is taken before that of the connection. Code that needs both must
        // keep this order, or two threads could wait for each other.
        QelMutexLocker lock(&m->mutex);
        QelMutexLocker connLock(&conn->mutex);
        node = conn->node;
        // Cleared under both locks, so the node is unlinked and its reference dropped once at
        // most.
        conn->node = nullptr;
        if (node)
            QelCsConnMgrListUnlink(node);
    }
    // Done after both locks are released, because this may be the last reference, and freeing the
    // connection would also free the mutex that connLock still had to unlock. Without a node the
    // list held no reference, so none is dropped.
    if (node)
        QelCsConnMgrConnReferenceRelease(conn);
    return true;
}

// ---------------------------------------------------------------- receiver
namespace
{

// The manager hands out the address of receiver.base, so this cast works just as long as base is
// the first member of QelCsConnMgrReceiver.
QelCsConnMgr* ManagerOf(QelTransportReceiver* receiver)
{
    return reinterpret_cast<QelCsConnMgrReceiver*>(receiver)->connMgr;
}

} // namespace

void* QelCsConnMgrReceiverNewConnection(QelTransportReceiver* receiver, QelTransportSocket* socket,
                                        QelTransportConnection* transportConnection,
                                        QelTransport* transport)
{
    // Creates the connection object for an accepted socket, lists it and tells the owner. The
    // later receiver functions cast their userData to a connection, so the return value has to be
    // that object; null means the socket was not taken.
    QelCsConnMgr* m = ManagerOf(receiver);
    void* self = static_cast<void*>(m);
    QelMutexLock(&m->mutex);
    if (!m->started)
    {
        QelMutexUnlock(&m->mutex);
        QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                      "ConnMgr %p ReceiverNewConnection error - connMgr not started", self);
        return nullptr;
    }
    // A connection is secure when it arrived through the TLS transport. The first test keeps a
    // null secureTransport from matching when TLS is off.
    bool isSecure = m->secureTransport && transport == m->secureTransport;
    QelCsConnMgrConn* conn =
        QelCsConnMgrConnCreate(m->nextConnId++, m->timerManager, isSecure, m->useFramer, m, nullptr,
                               &m->callbacks, m->allocator);
    // The chain below runs each step just if the one before it succeeded, and the text of the
    // first failure doubles as the failure flag.
    const char* failure = nullptr;
    if (!conn)
        failure = "could not create connection";
    else if (!(conn->node = QelCsConnMgrListAppend(&m->conns, conn)))
        failure = "could not add connection to list";
    else if (!QelCsConnMgrConnAccepted(conn, transportConnection, socket, m->inboundAutoCloseTime))
    {
        failure = "ConnAccepted failed";
        // The mutex is still held, so the connection can leave the list directly. Clearing the
        // node keeps it from pointing to freed memory.
        QelCsConnMgrListUnlink(conn->node);
        conn->node = nullptr;
    }
    if (failure)
    {
        QelMutexUnlock(&m->mutex);
        QEL_LOG_ERROR(QelCsConnMgrGetLog(), "ConnMgr %p ReceiverNewConnection error - %s", self,
                      failure);
        if (conn)
        {
            // The connection is out of the list on each path that leads here, so the reference
            // from creation is the one to give up.
            QelCsConnMgrConnDelete(conn);
            QelCsConnMgrConnReferenceRelease(conn);
        }
        return nullptr;
    }
    // Keeps the connection alive through the log line and the callback. After the unlock a stop on
    // another thread, or the owner itself, could delete it and drop the reference of the list.
    QelCsConnMgrConnReferenceGet(conn);
    QelMutexUnlock(&m->mutex);
    QEL_LOG_INFO(
        QelCsConnMgrGetLog(), "ConnMgr %p ReceiverNewConnection %p (isSecure=%d, transConn=%p)",
        self, static_cast<void*>(conn), isSecure ? 1 : 0, static_cast<void*>(transportConnection));
    // Called without the mutex, so the owner may call back into functions that lock it, such as
    // QelCsConnMgrDeleteConn.
    m->newConnCallback(m, m->owner, conn);
    QelCsConnMgrConnReferenceRelease(conn);
    return conn;
}

void QelCsConnMgrReceiverConnectComplete(QelTransportReceiver*, QelTransportConnection*,
                                         void* userData, bool success)
{
    // For outbound and inbound connections alike, userData is the connection object. A failed
    // connect takes the same path as a closed connection, so the owner has one place to handle
    // both.
    auto* conn = static_cast<QelCsConnMgrConn*>(userData);
    if (success)
        QelCsConnMgrConnEstablished(conn);
    else
        QelCsConnMgrConnClosed(conn);
}

void QelCsConnMgrReceiverConnectionClosed(QelTransportReceiver*, QelTransportConnection*,
                                          void* userData)
{
    QelCsConnMgrConnClosed(static_cast<QelCsConnMgrConn*>(userData));
}

bool QelCsConnMgrReceiverProcessData(QelTransportReceiver*, QelTransportConnection*, void* userData,
                                     const uint8_t* data, size_t length, uint8_t,
                                     const QelTransportPacketInfo*)
{
    // A false result goes back to the transport and means that the connection refused the bytes.
    return QelCsConnMgrConnRecvMsg(static_cast<QelCsConnMgrConn*>(userData), data, length);
}

void QelCsConnMgrReceiverProcessPacket(QelTransportReceiver* receiver, QelTransportSocket*,
                                       const uint8_t*, size_t, QelTransport*,
                                       const QelTransportAddress*, const QelTransportPacketInfo*)
{
    // The receiver table needs an entry for packets, but the transports built here carry streams,
    // so a call is just logged and the data dropped.
    QEL_LOG_ERROR(QelCsConnMgrGetLog(),
                  "ConnMgr %p ReceiverProcessPacket error - should never happen",
                  static_cast<void*>(ManagerOf(receiver)));
}

// ---------------------------------------------------------------- test hooks
void QelCsConnMgrSetTransportsForTesting(QelCsConnMgr* m, QelTransport* top, QelTransport* secure)
{
    // Swaps the pointers and leaves the real stack built; DestroyStack goes by its flags and still
    // destructs it. Existing listeners keep the transport they were created with, so this has to
    // run before any are added.
    QelMutexLocker lock(&m->mutex);
    m->topTransport = top;
    m->secureTransport = secure;
}

void QelCsConnMgrSetVerifyHostName(QelCsConnMgr* connMgr, uint8_t verify)
{
    // Stored atomically without the mutex, so it may change while other threads read it. Relaxed
    // order is enough for a flag that announces no other data, and any nonzero argument is stored
    // as 1.
    if (connMgr)
        __atomic_store_n(&connMgr->verifyHostName, verify ? 1 : 0, __ATOMIC_RELAXED);
}
