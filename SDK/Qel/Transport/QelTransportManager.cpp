// The registry from plug-in name to transport.
#include "QelTransportManager.h"

#include <new>

#include "QelTransportInternal.h"

namespace
{

// Maps plug-in names to transports in a mutex-guarded table and holds one default instance for the
// process. Register, unregister and lookup each build a temporary string key with the manager's
// allocator before they take the lock, and destroy it after the lock is released. Initialize must
// succeed before GetDefault returns a manager: it registers the log category, builds the instance
// and then raises the built flag. Uninitialize lowers the flag and tears the instance down.
QelLogCategory g_managerCategory = QEL_LOG_CATEGORY_INVALID;
QelTransportManager g_defaultManager;
bool g_defaultManagerBuilt = false;

} // namespace

QelLogCategory QelTransportGetManagerLogCategory()
{
    return g_managerCategory;
}

QelTransportManager* QelTransportManagerConstruct(QelTransportManager* manager,
                                                  QelAllocator* allocator)
{
    manager->allocator = allocator;
    if (!QelMutexConstruct(&manager->mutex))
        return nullptr;
    if (!QelUnordered_QelString__QelVoidPtrConstruct(&manager->transports, QelStringKeyHash, 0,
                                                     allocator, allocator))
    {
        // The mutex already exists here, so it is undone by hand: a failed construct leaves
        // nothing for the caller to destruct.
        QelMutexDestruct(&manager->mutex);
        return nullptr;
    }
    return manager;
}

void QelTransportManagerDestruct(QelTransportManager* manager)
{
    QelUnordered_QelString__QelVoidPtrDestruct(&manager->transports);
    QelMutexDestruct(&manager->mutex);
}

QelAllocator* QelTransportManagerGetAllocator(const QelTransportManager* manager)
{
    return manager->allocator;
}

QelTransportManager* QelTransportManagerGetDefault()
{
    return g_defaultManagerBuilt ? &g_defaultManager : nullptr;
}

bool QelTransportManagerRegisterTransport(QelTransportManager* manager, QelTransport* transport)
{
    const char* name = QelTransportGetName(transport);
    // The key is the part of the entry that needs cleanup. If its construction fails, the early
    // return has nothing to destroy.
    QelPair_QelString__QelVoidPtr entry;
    if (!QelStringConstructCStr(&entry.first, name, manager->allocator))
        return false;
    entry.second = transport;
    bool registered = false;
    {
        QelMutexLocker lock(&manager->mutex);
        // The result separates three outcomes: no first means the insertion failed, first without
        // second means the name was taken, and both mean a new entry. Registering two transports
        // named "UDP" returns true, then false.
        QelUnordered_QelString__QelVoidPtrInsertResult result =
            QelUnordered_QelString__QelVoidPtrInsert(&manager->transports, &entry);
        if (!result.first)
            QEL_LOG_ERROR(g_managerCategory, "Could not register transport %s", name);
        else if (!result.second)
            QEL_LOG_WARNING(g_managerCategory, "Transport %s already registered.", name);
        else
            registered = true;
    }
    QelStringDestruct(&entry.first);
    return registered;
}

void QelTransportManagerUnregisterTransport(QelTransportManager* manager, QelTransport* transport)
{
    const char* name = QelTransportGetName(transport);
    QelString key;
    if (!QelStringConstructCStr(&key, name, manager->allocator))
        return;
    {
        QelMutexLocker lock(&manager->mutex);
        QelUnordered_QelString__QelVoidPtrIterator it =
            QelUnordered_QelString__QelVoidPtrFind(&manager->transports, &key);
        if (it == QelUnordered_QelString__QelVoidPtrEnd(&manager->transports))
            QEL_LOG_WARNING(g_managerCategory, "Unregister failed: type %s not registered", name);
        else if (it->value.second != transport)
            QEL_LOG_WARNING(g_managerCategory,
                            "Unregister failed: Not the transport registered for type %s", name);
        else
            QelUnordered_QelString__QelVoidPtrErase(&manager->transports, it);
    }
    QelStringDestruct(&key);
}

// The lock is released before the pointer is returned, so the caller must make sure the transport
// outlives its use. Null also results when the key cannot be built, and then no error is logged
// here.
QelTransport* QelTransportManagerGetTransport(QelTransportManager* manager, const char* name)
{
    QelString key;
    if (!QelStringConstructCStr(&key, name, manager->allocator))
        return nullptr;
    QelTransport* transport = nullptr;
    {
        QelMutexLocker lock(&manager->mutex);
        QelUnordered_QelString__QelVoidPtrIterator it =
            QelUnordered_QelString__QelVoidPtrFind(&manager->transports, &key);
        if (it == QelUnordered_QelString__QelVoidPtrEnd(&manager->transports))
            QEL_LOG_ERROR(g_managerCategory, "No transport registered for type %s", name);
        else
            transport = static_cast<QelTransport*>(it->value.second);
    }
    QelStringDestruct(&key);
    return transport;
}

bool QelTransportManagerInitialize()
{
    g_managerCategory =
        QelLogRegisterCategory("QelTransportManager", "The manager of transport plug-ins.");
    if (g_managerCategory == QEL_LOG_CATEGORY_INVALID)
        return false;
    // On failure the flag stays false, so QelTransportManagerGetDefault returns null and
    // QelTransportManagerUninitialize does nothing.
    if (!QelTransportManagerConstruct(&g_defaultManager, QelMallocAllocatorGetDefault()))
        return false;
    g_defaultManagerBuilt = true;
    return true;
}

void QelTransportManagerUninitialize()
{
    if (!g_defaultManagerBuilt)
        return;
    // Lowered before the teardown, so GetDefault stops handing out the manager first and a second
    // call returns early.
    g_defaultManagerBuilt = false;
    QelTransportManagerDestruct(&g_defaultManager);
}
