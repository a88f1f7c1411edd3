#pragma once
// A scoped hold on a recursive QelMutex that can be let go of and taken
// again inside its scope: the conference-manager clients release their lock
// around handlers and around the deletion of a contact.
#include "SDK/Qel/Os/QelMutex.h"

class QelCsRavoScopedLock
{
  public:
    explicit QelCsRavoScopedLock(QelMutex* mutex) : mutex_(mutex) { QelMutexLock(mutex_); }
    ~QelCsRavoScopedLock()
    {
        if (held_)
            QelMutexUnlock(mutex_);
    }
    void Unlock()
    {
        QelMutexUnlock(mutex_);
        held_ = false;
    }
    void Relock()
    {
        QelMutexLock(mutex_);
        held_ = true;
    }
    QelCsRavoScopedLock(const QelCsRavoScopedLock&) = delete;
    QelCsRavoScopedLock& operator=(const QelCsRavoScopedLock&) = delete;

  private:
    QelMutex* mutex_;
    bool held_ = true;
};
