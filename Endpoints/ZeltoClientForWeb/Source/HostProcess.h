// The host process: start-up, the three worker threads, the request queue
// and the ordered exit road.
#ifndef HOST_PROCESS_H
#define HOST_PROCESS_H

#include "Products/Client/ClientLib/ZeltoClient.h"

#include <atomic>
#include <cstdint>
#include <string>

constexpr char kHostVersion[] = "1.3.7_0003";
// The extension allowed to start the host (its id appears in one argument,
// usually inside the caller's origin "chrome-extension://<id>/").
constexpr char kHostExtensionId[] = "legahphkkhabmhndpcphbfmjbibkcnpn";

// 0 normal (framed), 1 line mode ("-debug"), -2 exiting (no message leaves).
extern std::atomic<int32_t> g_Debug;

// Sets the host's mode flag to exiting (-2) under the library's application
// mutex and the writer lock: no frame leaves after this returns.
void HostMarkExiting();

// Fills the host's log parameters (creating the log folder when needed).
void InitLogParams(ZeltoClientLogParams_* params);

// Runs fn(arg) on the main thread (the host's main loop) and returns when it
// has finished. Called from the request worker, e.g. for the approval prompt.
// Returns false when the main loop no longer runs (fn was not called).
bool HostPerformOnMainThread(void (*fn)(void* arg), void* arg);

// Queues one message text for the request worker.
void HostPushRequest(const std::string& text);

// The program.
int HostMain(int argc, char** argv);

#endif
