#pragma once
// A sleep that another thread can cut short: the waiting primitive of timer
// loops and worker threads. Deadlines are kept on the monotonic clock, so
// setting the wall clock neither shortens nor lengthens a sleep.
#include <pthread.h>

#include "QelTime.h"

struct QelInterruptableSleeper
{
    pthread_mutex_t mutex;
    pthread_cond_t condition; // waits on CLOCK_MONOTONIC
    bool woken;               // read and written only under the mutex
};

QelInterruptableSleeper* QelInterruptableSleeperConstruct(QelInterruptableSleeper* sleeper);
void QelInterruptableSleeperDestruct(QelInterruptableSleeper* sleeper);
// Both return true when woken, false when the deadline passed. 0 only
// collects a pending wake; QEL_TIME_NEVER waits until woken.
bool QelInterruptableSleeperSleep(QelInterruptableSleeper* sleeper, QelTime relative);
bool QelInterruptableSleeperSleepUntil(QelInterruptableSleeper* sleeper, QelTime monotonicDeadline);
// A wake while nobody sleeps ends the next sleep at once; wakes do not add up.
bool QelInterruptableSleeperWake(QelInterruptableSleeper* sleeper);
