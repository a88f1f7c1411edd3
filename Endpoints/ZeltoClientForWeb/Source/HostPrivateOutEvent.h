// Private out-events of the client library (codes 200100 to 299999) as
// {"code": N, "params": {...}}, among them the portal results of 200900.
#ifndef HOST_PRIVATE_OUT_EVENT_H
#define HOST_PRIVATE_OUT_EVENT_H

#include "HostJson.h"

#include <cstdint>
#include <span>

// Every private out-event row, by code.
std::span<const HostJsonType> HostPrivateOutEventRows();

// Builds the message of one private out-event. False when the code lies
// outside 200100..299999 (logged; nothing is to be sent). Every read is
// bounded by `size`; counts are clamped to the record's capacity and to what
// the payload holds.
bool HostPrivateOutEventToJson(int32_t event, const void* payload, uint32_t size,
                               Json::Value& root);

// The mapper handed to the out-event thread: builds and sends.
void OnPrivateOutEvent(int32_t event, const void* payload, uint32_t size);

// Adds the members of a 200900 portal result after its mandatory part.
void OnPrivateZCSOAPOutEvent(const void* payload, uint32_t size, Json::Value& params);

// Names of portal result codes ("UnknownErrorValue" for others) and of
// portal faults ("None" for others).
const char* ProcessZCSOAPResult(int32_t code);
const char* ProcessZCSOAPFault(int32_t fault);

#endif
