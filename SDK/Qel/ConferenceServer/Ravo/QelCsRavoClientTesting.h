#pragma once
// Test hooks of the RAVO client.
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoClient.h"

// Called on the expiring thread when a request of the manager contact has
// timed out, inside the contact's callbacks and before the owner hears of
// it: a test pauses there to line other threads up. NULL removes it.
typedef void (*QelCsRavoClientTimeoutHook)(void* data);
void QelCsRavoClientSetTimeoutHookForTesting(QelCsRavoClientTimeoutHook hook, void* data);
