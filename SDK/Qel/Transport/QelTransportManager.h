#pragma once
// The process-wide registry from a plug-in name to its transport. Names are
// compared exactly (case-sensitive). The manager does not own the transports
// it lists: a registered transport must stay alive until it is unregistered.
// Registration, unregistration and lookup may run on any thread.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUnordered.h"

struct QelTransportManager
{
    QelUnordered_QelString__QelVoidPtr transports; // name -> QelTransport*
    QelMutex mutex;                                // recursive
    QelAllocator* allocator;
};

QelTransportManager* QelTransportManagerConstruct(QelTransportManager* manager,
                                                  QelAllocator* allocator);
void QelTransportManagerDestruct(QelTransportManager* manager);
QelAllocator* QelTransportManagerGetAllocator(const QelTransportManager* manager);
// The manager of the process (valid while the transport library is
// initialised).
QelTransportManager* QelTransportManagerGetDefault();

// The key is the transport's plug-in name. False when the name is taken (the
// existing entry stays) or memory runs out.
bool QelTransportManagerRegisterTransport(QelTransportManager* manager, QelTransport* transport);
// Erases the entry only when it maps to this very transport.
void QelTransportManagerUnregisterTransport(QelTransportManager* manager, QelTransport* transport);
// NULL (and an ERROR line) when no transport has that name.
QelTransport* QelTransportManagerGetTransport(QelTransportManager* manager, const char* name);

// Entry of the transport library's init table: registers the
// "QelTransportManager" log category and builds the default manager.
bool QelTransportManagerInitialize();
void QelTransportManagerUninitialize();
