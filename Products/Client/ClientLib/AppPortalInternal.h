#pragma once
// Shared by the portal sources of the logic.
#include <cstdint>
#include <mutex>

#include "AppLogic.h"

// Guards what portal threads and the event thread share on the logic: the
// feature lists, the portal prefix and the stored conference id. Readers
// copy under it.
std::mutex& AppPortalStateLock();

// The session a guest login keeps in the logic's guest session data.
struct AppLogicGuestSession_
{
    char portal[257];
    char user[128];
    char pak[257];
    char portalVersion[257];
    uint32_t guestId;
    char guestName[128];
};
static_assert(sizeof(AppLogicGuestSession_) <= sizeof(AppLogic::guestSessionData),
              "the guest session fits the logic's record");

void AppLogicCopyBindResponse(AppLogic* logic, char* out, uint32_t size);
uint32_t AppLogicGetGuestId(AppLogic* logic);
void AppLogicGetGuestUserName(AppLogic* logic, char* out, uint32_t size);
// The credential of the license service: the endpoint's own id.
const char* AppPortalServiceKey(AppLogic* logic);
