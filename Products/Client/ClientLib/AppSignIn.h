#pragma once
// Sign-in and sign-out, and the manager connection paths.
#include <cstdint>

#include "Products/Client/ClientLib/AppConnectionPaths.h"

struct AppLogic;
struct ZeltoClientInEventSignIn_;

void LogicSignIn(AppLogic* logic, const void* signIn, int32_t kind);
void Logout(AppLogic* logic);
void LogicSignOff(AppLogic* logic, unsigned char resetSoapPassword, int32_t reason);
bool LogicReconnectSignedInUser(AppLogic* logic);
void AppLogicInitiateAutoLogin(AppLogic* logic);
void AppLogicStartUserCredentialMonitor(AppLogic* logic);
// Restarts the manager connection; false when it could not be started.
bool LogicRestartRavo(AppLogic* logic);

// Replaces the stored proxy lists with those of a sign-in record.
void UpdateProxyList(AppLogic* logic, const ZeltoClientInEventSignIn_* signIn);
// Stores the manager connection status (0 Inactive, 1 Registered, 2 Active)
// and reports out-event 400 with it.
void SubscribeEvent(AppLogic* logic, int32_t status);
// Private out-events 202001 (login started) and 202002 (no credential).
void SendLoginStartEvent(AppLogic* logic, int32_t loginType, const char* portal, const char* user,
                         bool guest);
void SendNoLoginCredentialEvent(AppLogic* logic, int32_t reason);
// Starts the monitor that signs off when no bind-user request follows a
// registration within 'BindUser Wait Timeout' seconds.
bool AppLogicStartBindUserMonitor(AppLogic* logic);

// The current values: from the saved sign-in in a guest login, else from the
// configuration.
const char* AppLogicCurrentPortalAddress(AppLogic* logic, char* out, uint32_t size);
const char* AppLogicCurrentUser(AppLogic* logic, char* out, uint32_t size);
const char* AppLogicCurrentPassword(AppLogic* logic, char* out, uint32_t size);
const char* AppLogicCurrentPortalVersion(AppLogic* logic, char* out, uint32_t size);

// Manager connection paths: start over with path 1, or move to the next one.
bool LogicResetRavo(AppLogic* logic);
void SetNextRavoConnectionPath(AppLogic* logic);
// A manager connection failure: next path, and sign-off after the fifth.
void LogicRavoConnectionFailed(AppLogic* logic);
