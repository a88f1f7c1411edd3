#pragma once
// Shared between the log module's own files (core, filter strings, the
// console and file listeners) and their tests. Not for other modules.
#include "QelLog.h"
#include "QelTime.h"

// The module's recursive lock; listeners' process-wide state shares it.
void QelLogLock_();
void QelLogUnlock_();

struct QelLogLockGuard_
{
    QelLogLockGuard_() { QelLogLock_(); }
    ~QelLogLockGuard_() { QelLogUnlock_(); }
    QelLogLockGuard_(const QelLogLockGuard_&) = delete;
    QelLogLockGuard_& operator=(const QelLogLockGuard_&) = delete;
};

// Copy of the registered-categories set (taken under the lock).
void QelLogGetRegisteredSet_(QelLogCategorySet* out);

// Set helpers over the fixed 512-bit storage.
bool QelLogCategorySetContains_(const QelLogCategorySet* set, const QelLogCategorySet* other);

// The time text of every log line: "YYYY-MM-DD hh:mm:ss.mmm" in local time.
// Writes an empty string when the calendar conversion fails.
void QelLogFormatTime_(QelInt64 wallTime, char* buffer, QelSizeT size);
