#pragma once
// The loopback router's conference services: the router hands what its
// members send to ConferenceServices on a worker of its own (never inside
// the stack's callbacks), and the services answer through the router's
// members. The router announces the participant data id "Camera".
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ConferenceServices.h"
#include "Tests/Peers/Router/RouterPeer.h"

struct ConferenceRouter;

// Installs itself on the router before its first call.
ConferenceRouter* ConferenceRouterCreate(RouterPeer* router);
// Before the router is destroyed.
void ConferenceRouterDestroy(ConferenceRouter* conference);
ConferenceServices* ConferenceRouterServices(ConferenceRouter* conference);
// Waits until everything the router handed on so far has been handled.
void ConferenceRouterDrain(ConferenceRouter* conference);
