#pragma once
// The portal client as the logic uses it: the logic's answer functions for
// portal requests, the user's and the guest login's portal feature lists,
// the portal prefix and the lookups over them.
#include <cstdint>

#include "Products/Client/ClientLib/ZeltoClientRecords.h"

struct AppLogic;

// Whether a portal feature is enabled in the current feature list (the
// default for an unlisted one).
bool LogicIsPortalFeaturesEnabled(AppLogic* logic, int32_t feature, bool defaultValue);
#define APP_LOGIC_FEATURE_TLS_TUNNELING 6
#define APP_LOGIC_FEATURE_ROUTER_PARTICIPANT_INFORMATION 15
// The first byte of the supported-features record says whether the
// endpoint-details feature lists are reported to the portal.
void ZeltoClientSoapInterfaceUpdateSupportedFeatures(const uint8_t* features);
// Joins and releases a finished portal request thread (the payload of
// internal event 10: the request record's address).
void ZeltoClientSoapInterfaceThreadDestruct(void* record);
int32_t DetermineClientType();
// The event thread's handling of the portal session's internal events: own
// account data, portal history, portal communication status, link status.
void OnPortalInternalEvent(AppLogic* logic, uint32_t code, const void* payload);

// Feature lists ("which": 1 user, 2 guest, other: the current session's).
void AppLogicSetPortalFeatures(AppLogic* logic, const ZeltoClientPrivatePortalFeatures_* list);
void AppLogicSetPortalFeaturesGuest(AppLogic* logic, const ZeltoClientPrivatePortalFeatures_* list);
// Forgets both lists (sign-out).
void AppLogicClearPortalFeatures(AppLogic* logic);
void LogPortalFeatures(const ZeltoClientPrivatePortalFeatures_* list, bool guest);
void LogicGetUserPortalfeatures(AppLogic* logic, ZeltoClientEventPortalFeatures_* out);
// 0 enabled, 1 disabled, 2 unknown.
int32_t LogicIsScheduledRoomEnabled(AppLogic* logic);
int32_t AppLogicGetPortalCdrVersion(AppLogic* logic, int32_t which);
bool AppLogicGetEndpointDetailsSupportStatus(AppLogic* logic, int32_t which);
const char* AppLogicPortalFeatureName(int32_t feature);

// The portal prefix, copied (17 bytes with the NUL; "" until retrieved).
void AppLogicGetPortalPrefix(AppLogic* logic, char* out);
void AppLogicSetPortalPrefix(AppLogic* logic, const char* prefix);

// The current session's portal values (the guest's in a guest login).
void AppLogicGetPortalAddress(AppLogic* logic, char* out, uint32_t size);
void AppLogicGetUserID(AppLogic* logic, char* out, uint32_t size);
void AppLogicGetPortalAccessKey(AppLogic* logic, char* out, uint32_t size);
void AppLogicGetUserEntityId(AppLogic* logic, char* out, uint32_t size);
void AppLogicGetCurrentDisplayName(AppLogic* logic, char* out, uint32_t size);

// Answer functions (logic, 200900, result record, its size).
void AppLogicSetMyAccountData(AppLogic* logic, int32_t code, const void* data, uint32_t size);
void AppLogicGenerateAuthenticationTokenResponse(AppLogic* logic, int32_t code, const void* data,
                                                 uint32_t size);
void AppLogicGetPortalPrefixResponse(AppLogic* logic, int32_t code, const void* data,
                                     uint32_t size);
void AppLogicSetEndPointFeaturesResponse(AppLogic* logic, int32_t code, const void* data,
                                         uint32_t size);
void AppLogicGetPortalFeaturesResponse(AppLogic* logic, int32_t code, const void* data,
                                       uint32_t size);
void AppLogicLinkEndPointResponse(AppLogic* logic, int32_t code, const void* data, uint32_t size);
void AppLogicBrowserBasedLinkEndpointResponse(AppLogic* logic, int32_t code, const void* data,
                                              uint32_t size);
// Keeps a copy of the browser sign-in record for the browser-based link's
// answer, replacing (and freeing) one kept before; NULL frees it.
void AppLogicKeepBrowserSignIn(AppLogic* logic, const ZeltoClientInEventSignIn_* record);
void AppLogicPortalServiceResponse(AppLogic* logic, int32_t code, const void* data, uint32_t size);
void AppLogicConferenceControlAllParticipantsResponse(AppLogic* logic, int32_t code,
                                                      const void* data, uint32_t size);
void AppLogicLockRoomResponse(AppLogic* logic, int32_t code, const void* data, uint32_t size);
void AppLogicUnlockRoomResponse(AppLogic* logic, int32_t code, const void* data, uint32_t size);

// Follow-up requests.
void AppLogicInitiateGenerateAuthenticationTokenRequest(AppLogic* logic);
void AppLogicInitiateGetPortalPrefix(AppLogic* logic);

// The portal request type of a portal-service in-event type (84: unknown).
int32_t GetPrivateFuncForPortalService(int32_t type);
// Index of a language code in the language table, 18 when absent.
int32_t GetLanguageCode(AppLogic* logic, const char* code);
