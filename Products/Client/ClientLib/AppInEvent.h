#pragma once
// Handlers of the event thread for in-events, private in-events and the
// manager, Zcap, helper and device-callback events that are not call
// transitions. Each runs on the event thread with the queued copy of the
// event's payload (NULL for codes without one).
#include <cstdint>

struct AppLogic;
struct AppZcapTransaction_;

// The in-event handlers also take the payload's size as queued: a record
// shorter than its code's is dropped with a log line, never read past.
void OnInEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size);
void OnPrivateInEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size);
void OnRavoEvent(AppLogic* logic, uint32_t code, const void* payload);
// Answers or closes the transaction exactly once.
void OnZcapEvent(AppLogic* logic, uint32_t code, AppZcapTransaction_* transaction);
void OnHelperEvent(AppLogic* logic, uint32_t code, const void* payload);
void OnCallbackEvent(AppLogic* logic, uint32_t code, const void* payload);
