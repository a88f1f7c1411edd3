#pragma once
// A process-wide table of named components that must report in regularly.
// A component is registered with the longest allowed gap between two
// reports, starts disabled, and is watched once enabled. The watchdog has no
// thread: its owner polls GetExpired and decides what to do.
//
// Reports and enabling use atomic operations only, so components report
// from any thread without locking; each report writes the other of two time
// slots and then switches to it, so the check always reads a whole time.
#include <cstdint>

#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelStringVector.h"

#define QEL_CS_WATCHDOG_MAX_COMPONENTS 50

// Reference-counted; run by the utilities' initialisation.
bool QelCsWatchdogInitialize();
void QelCsWatchdogUninitialize();
// True when the flag changed.
bool QelCsWatchdogEnable();
bool QelCsWatchdogDisable();
// The component's id (0..49), or -1 when the table is full.
int32_t QelCsWatchdogRegisterComponent(const char* name, QelTime expireTime);
// Ids outside 0..49 are ignored by these.
void QelCsWatchdogUnregisterComponent(int32_t id);
void QelCsWatchdogEnableComponent(int32_t id);
void QelCsWatchdogDisableComponent(int32_t id);
void QelCsWatchdogChangeComponentExpireTime(int32_t id, QelTime expireTime);
void QelCsWatchdogComponentOk(int32_t id);
// True when an enabled component missed its report (or the watchdog failed
// internally, for good); the names of the late components go into the
// vector when one is given (it is cleared first).
bool QelCsWatchdogGetExpired(QelVector_QelString* names);
