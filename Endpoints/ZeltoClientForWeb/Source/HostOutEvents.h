// Out-events of the client library: the callback copies and queues them, one
// thread turns each into {"code": N, "params": ...} and sends it.
#ifndef HOST_OUT_EVENTS_H
#define HOST_OUT_EVENTS_H

#include "HostJson.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <span>

// 1 while a conference is active (out-event 1200 seen, 1203 not yet).
extern std::atomic<int32_t> g_ConfStatus;

// The entry that ends the out-event thread; the library never sends it.
constexpr int32_t kHostExitSentinel = ZELTO_CLIENT_OUT_EVENT_HOST_EXIT;

// The callback given to ZeltoClientInitialize: any thread, never blocks.
void ZeltoClientCallback(int32_t event, const void* data, uint32_t size, void* userData);

enum HostOutEventAction
{
    HOST_OUT_EVENT_SEND,   // send `root` now
    HOST_OUT_EVENT_DELAY,  // send `root` one second later (1600)
    HOST_OUT_EVENT_DROP,   // send nothing (logged)
    HOST_OUT_EVENT_PRIVATE // code outside 99..99999: for the private mapper
};

// Every public out-event row, by code.
std::span<const HostJsonType> HostOutEventRows();

// Builds the JSON of one public out-event. The payload is bounded by `size`
// everywhere; a payload smaller than its record gives "params": null.
// Updates g_ConfStatus for 1200/1203.
HostOutEventAction HostOutEventToJson(int32_t event, const void* payload, uint32_t size,
                                      Json::Value& root);

// Maps and sends one dequeued out-event (public or private).
void OnOutEvent(int32_t event, const void* payload, uint32_t size);

// The out-event thread: started once, ends at the exit sentinel.
void HostOutEventsStart();
void HostPostOutEventSentinel();
// Waits for the out-event thread to end (after the sentinel), then ends the
// delayed-send threads early (their sends would be refused anyway) and
// waits for them. Also drops entries still queued.
void HostOutEventsJoin();

// The text of a user-message number ("UnknownMessage" for numbers without
// one) and of a call state ("Idle" for unknown states).
const char* HostUserMessageText(uint32_t number);
const char* HostCallStateText(int32_t state);

#endif
