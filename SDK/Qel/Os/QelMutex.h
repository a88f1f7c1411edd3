#pragma once
// QelMutex is always recursive: the owning thread may lock it again and must
// unlock it as often.
#include <pthread.h>

struct QelMutex
{
    pthread_mutex_t mutex;
};

// NULL when the OS refuses the attribute or the mutex.
QelMutex* QelMutexConstruct(QelMutex* mutex);
// These pass the OS result through (0 on success); callers may ignore it.
int QelMutexDestruct(QelMutex* mutex);
int QelMutexLock(QelMutex* mutex);
int QelMutexUnlock(QelMutex* mutex);

QelMutex* QelMutexConstruct_(QelMutex* mutex);
int QelMutexDestruct_(QelMutex* mutex);
int QelMutexLock_(QelMutex* mutex);
int QelMutexUnlock_(QelMutex* mutex);

// Registers the "QelMutex" log category (Os init table entry, no uninitialise).
bool QelMutexInitialize();

// Holds a QelMutex for a scope.
class QelMutexLocker
{
  public:
    explicit QelMutexLocker(QelMutex* mutex) : m_mutex(mutex) { QelMutexLock(m_mutex); }
    ~QelMutexLocker() { QelMutexUnlock(m_mutex); }
    QelMutexLocker(const QelMutexLocker&) = delete;
    QelMutexLocker& operator=(const QelMutexLocker&) = delete;

  private:
    QelMutex* m_mutex;
};
