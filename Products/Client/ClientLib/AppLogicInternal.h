#pragma once
// Shared inside the application logic's sources.
#include "AppLogInternal.h"
#include "AppLogic.h"

// Logs under an explicit function name, which the log line carries.
#define APP_LOGIC_LOG(level, function, ...)                                                        \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = AppLogAppCategory();                                            \
        if (category_ != QEL_LOG_CATEGORY_INVALID && QelLogHasListener_((level), category_))       \
            QelLogDoFormatted_((level), category_, __FILE__, __LINE__, (function), __VA_ARGS__);   \
    } while (0)

// The testing hooks' side of the logic (AppLogicTesting.h).
bool AppLogicShouldFailStepForTesting_(int phase, int step);
void AppLogicObserveEvent_(uint32_t source, uint32_t code, const void* payload, uint32_t size);
// While tests hold the event thread, it waits here with the event in hand;
// false when the queue was stopped meanwhile.
bool AppLogicEventThreadGate_(AppLogic* logic);
void AppLogicEventTaken_();
// An event is on its way into the queue (counted before the observer sees
// it); its push failed after all; one came out without reaching the event
// thread's handler (drained or released at a stop). With the taken ones
// they tell the tests' idle wait whether a pushed event is still on its way.
void AppLogicEventQueued_();
void AppLogicEventNotQueued_();
void AppLogicEventPoppedUnhandled_();
// Counts a lifecycle call for the test hooks (kinds of AppLogicTesting.h).
void AppLogicCount_(int kind, AppLogic* logic);
void AppLogicEventHandled_();
// The client library's running status (3 started).
int32_t AppLogicRunningStatus_();

// Closes a manager request record of RAVO events 10 to 15 (nothing for NULL).
void AppLogicCloseRavoRequest(AppLogic* logic, uint32_t code, void* request);
