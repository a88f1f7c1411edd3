#pragma once
// Test hooks of the application logic (not part of its interface).
#include <cstdint>

struct AppLogic;
struct QelAllocator;

// Makes step `step` of construction (1-19) or start (2-8) fail, `times`
// times (-1: always, 0: never again).
void AppLogicFailConstructStepForTesting(int step, int times);
void AppLogicFailStartStepForTesting(int step, int times);
void AppLogicClearFailuresForTesting();

// Called for every event as it is queued (before the push), with its copied
// payload; NULL removes the observer.
typedef void (*AppLogicEventObserver)(uint32_t source, uint32_t code, const void* payload,
                                      uint32_t size, void* userData);
void AppLogicSetEventObserverForTesting(AppLogicEventObserver observer, void* userData);

// Forgets the failures above, the lifecycle counts below and the recorded
// in-events, and from here on records the page's in-events (source GUI) as
// the logic queues them: code and payload bytes, on the poster's thread, so
// that a test reads them as soon as its send returned.
void AppLogicResetForTesting();
int AppLogicGetInEventCountForTesting();
// Copies at most `capacity` payload bytes; false when there is no such event.
bool AppLogicGetInEventForTesting(int index, int32_t* code, void* buffer, uint32_t capacity,
                                  uint32_t* size);

// While held, the event thread handles nothing: it waits with the event it
// took off the queue in hand; each step lets it handle exactly one and waits
// until that one is handled (false when none was handled within
// `timeoutMs`).
void AppLogicHoldEventThreadForTesting(bool hold);
bool AppLogicStepEventThreadForTesting(int timeoutMs);
// Waits until the queue is empty and no event is in hand (false on time-out).
bool AppLogicWaitIdleForTesting(AppLogic* logic, int timeoutMs);
uint64_t AppLogicGetHandledEventCountForTesting();

// Lifecycle counts since the last reset: successful constructions,
// destructions of a constructed logic, calls of start and stop, of the
// feature switches, of the ready event and of the device-list check.
enum AppLogicLifecycleCount
{
    APP_LOGIC_COUNT_CONSTRUCT = 0,
    APP_LOGIC_COUNT_DESTRUCT,
    APP_LOGIC_COUNT_START,
    APP_LOGIC_COUNT_STOP,
    APP_LOGIC_COUNT_SET_FEATURES,
    APP_LOGIC_COUNT_READY_EVENT,
    APP_LOGIC_COUNT_VALIDATE_DEVICES,
    APP_LOGIC_COUNT_AUTO_LOGIN,
    APP_LOGIC_COUNT_CREDENTIAL_MONITOR,
    APP_LOGIC_NUM_COUNTS
};
int AppLogicGetCountForTesting(AppLogicLifecycleCount kind);
void AppLogicResetCountsForTesting();
// The logic constructed last (NULL before any), which may since have been
// destructed.
AppLogic* AppLogicGetLastConstructedForTesting();

// A logic record for tests of modules that only read it: initial values,
// the participant-mapping lock and maps, and an event queue that takes
// posts (running, no event thread). NULL on failure.
AppLogic* AppLogicConstructRecordForTesting(AppLogic* logic,
                                            void (*callback)(int32_t, const void*, uint32_t, void*),
                                            void* callbackData, QelAllocator* allocator);
// Frees what is still queued and what the record holds.
void AppLogicDestructRecordForTesting(AppLogic* logic);

// Forgets the statistics' process-wide CPU history and last round-trip time.
void AppStatisticsResetForTesting();
