#pragma once
// Test hooks of the Zcap client.
#include "AppZcapClient.h"

// Makes the thread start of the next AppZcapClientStart calls fail (true) or
// succeed again (false).
void AppZcapClientFailThreadStartForTesting(bool fail);
// Whether the client is running (accepts events).
bool AppZcapClientIsRunningForTesting(AppZcapClient_* client);
// The channel name as the client keeps it.
const char* AppZcapClientGetChannelForTesting(AppZcapClient_* client);
// Number of sent requests waiting for their response.
size_t AppZcapClientGetWaitingCountForTesting(AppZcapClient_* client);
// Lets the client take events without its thread (the fuzz target and its
// replay drive it on their own thread)...
void AppZcapClientRunWithoutThreadForTesting(AppZcapClient_* client);
// ...and handles what is queued on the calling thread, including what the
// handling queues in turn; returns the number of events handled.
size_t AppZcapClientRunQueuedForTesting(AppZcapClient_* client);
