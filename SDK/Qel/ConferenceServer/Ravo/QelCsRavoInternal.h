#pragma once
// Shared by the RAVO module's own files: the allocator every message is
// built and read with, and the failure line of a builder or getter.
#include "QelCsRavo.h"
#include "SDK/Qel/Os/QelAllocator.h"

inline QelAllocator* QelCsRavoAllocator_()
{
    return QelMallocAllocatorGet();
}

// "<name> failed - <reason>", at ERROR in the module's category.
#define QELCSRAVO_FAILED(name, reason)                                                             \
    QEL_LOG_ERROR(QelCsRavoGetLog(), "%s failed - %s", (name), (reason))
// "<name> failed - <operation> failed.", for a step that did not work.
#define QELCSRAVO_STEP_FAILED(name, operation)                                                     \
    QEL_LOG_ERROR(QelCsRavoGetLog(), "%s failed - %s failed.", (name), (operation))
#define QELCSRAVO_MISSING "required parameters missing."
