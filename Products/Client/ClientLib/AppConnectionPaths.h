#pragma once
// What the manager connection paths tell the join: the current proxy, the
// relay's TLS switch, web-proxy data for a destination, the family of a
// router address, the DSCP values and the usable local addresses. All of
// them only read the configuration and the logic.
#include <cstdint>

#include "Products/Client/ClientLib/AppWebProxyConfiguration.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/Os/QelAllocator.h"

struct AppLogic;

// type: 0 none, 1 ZeltoProxy, 2 reverse proxy.
void GetCurrentZeltoManagerProxyAddress(AppLogic* logic, char zeltoProxyAddress[128],
                                        char zeltoProxyPort[8], char reverseProxyAddress[128],
                                        char reverseProxyPort[8], int32_t* type);
bool IsZeltoProxyTlsEnabled(AppLogic* logic);
// 2 (IPv4, a name or unknown), 30 (IPv6 only) or 31 (both), for the literal
// host of a "ravu:" URI.
int32_t GetDestinationIPFamily(QelAllocator* allocator, const char* uri);
// Audio, video, application, message, text, OAM, signaling; true when any
// is set.
bool LogicGetIpPrecedence(AppLogic* logic, QelAppParticipantPrecedence* precedence);

// One entry of the stored list of usable local addresses.
struct AppValidAddress
{
    int32_t family; // 2 IPv4, 30 IPv6
    uint8_t address[16];
    uint16_t port;
    uint32_t scopeId;
    uint32_t interfaceIndex;
};
// Copies up to `capacity` entries; the number of entries stored.
uint32_t LogicGetStoredValidAddresses(AppLogic* logic, AppValidAddress* out, uint32_t capacity);
