// Test hooks of the out-event thread.
#ifndef HOST_OUT_EVENTS_TESTING_H
#define HOST_OUT_EVENTS_TESTING_H

#include <cstdint>

// Takes the place of the private out-event mapping for the codes outside
// 99..99999 (the payload is the host's copy, valid during the call). NULL
// restores the host's own mapping.
typedef void (*HostPrivateOutEventMapper)(int32_t event, const void* payload, uint32_t size);
void HostSetPrivateOutEventMapperForTesting(HostPrivateOutEventMapper mapper);

#endif
