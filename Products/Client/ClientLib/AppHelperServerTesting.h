#pragma once
// Test hooks of the local helper server.
#include "AppHelperServer.h"

#include <cstddef>
#include <cstdint>

typedef void (*AppHelperServerSendFn)(const void* data, size_t length, void* userData);

// One TCP delivery or one datagram through the server's protocol, the
// answers handed to send instead of a connection.
void AppHelperServerProcessRequestForTesting(AppHelperServer* server, const uint8_t* data,
                                             size_t length, AppHelperServerSendFn send,
                                             void* userData);
void AppHelperServerProcessDatagramForTesting(AppHelperServer* server, const uint8_t* data,
                                              size_t length, AppHelperServerSendFn send,
                                              void* userData);
// The quit thread's end of the process (NULL: exit()).
void AppHelperServerSetExitForTesting(void (*exitFn)(int status));
// Waits for a quit thread that was started and has ended or ends.
void AppHelperServerJoinQuitThreadForTesting();
// Clears the quit flag without a start.
void AppHelperServerClearQuitForTesting();
// The next `times` constructions fail.
void AppHelperServerFailConstructForTesting(int times);
