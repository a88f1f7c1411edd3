#pragma once
// A condition variable bound to its monitor mutex. Every wait and notify
// happens with the caller holding the monitor exactly once; wake-ups may be
// spurious, so waiters recheck their predicate in a loop.
#include <cstdint>
#include <pthread.h>

#include "QelMutex.h"

struct QelCondition
{
    QelMutex* monitor;
    pthread_cond_t condition;
    int32_t waiterCount;
};

QelCondition* QelConditionConstruct(QelCondition* condition, QelMutex* monitor);
void QelConditionDestruct(QelCondition* condition);
QelMutex* QelConditionGetMonitor(const QelCondition* condition);
int32_t QelConditionGetNumWaiting(const QelCondition* condition);
// Returns the waiter count after this waiter left.
int32_t QelConditionWait(QelCondition* condition);
void QelConditionNotify(QelCondition* condition);
void QelConditionNotifyAll(QelCondition* condition);

// The same without the DEBUG record of the plain forms.
QelCondition* QelConditionConstruct_(QelCondition* condition, QelMutex* monitor);
void QelConditionDestruct_(QelCondition* condition);
QelMutex* QelConditionGetMonitor_(const QelCondition* condition);
int32_t QelConditionGetNumWaiting_(const QelCondition* condition);
int32_t QelConditionWait_(QelCondition* condition);
void QelConditionNotify_(QelCondition* condition);
void QelConditionNotifyAll_(QelCondition* condition);
