#pragma once
// Shared by the request sources: the row shape of the dispatch tables, the
// bounded text helpers and the handlers one table lends another.
#include <cstdint>
#include <cstring>
#include <string>

#include "AppLogicInternal.h"
#include "AppRequest.h"

// How a row checks the caller's size before anything is read or written.
enum AppRequestSizeRule : uint8_t
{
    APP_REQUEST_SIZE_EXACT = 0,    // the record's size
    APP_REQUEST_SIZE_AT_LEAST = 1, // at least the given size (texts bounded by the size)
    APP_REQUEST_SIZE_NONE = 2,     // no payload is read or written
};

typedef int32_t (*AppRequestHandler)(AppLogic* logic, void* data, uint32_t size);
// A private sub-request that also takes the record's argument (a
// participant index).
typedef int32_t (*AppRequestArgumentHandler)(AppLogic* logic, void* data, uint32_t size,
                                             uint64_t argument);

struct AppRequestRow
{
    int32_t code;
    const char* name;
    int level; // of the "Received ..." line; -1: not logged
    AppRequestSizeRule rule;
    uint32_t size;
    AppRequestHandler handler; // NULL: argumentHandler answers
    AppRequestArgumentHandler argumentHandler;
};

// The row of a code, NULL when none (the tables are for the tests too).
const AppRequestRow* AppRequestFindRow(int32_t code);
const AppRequestRow* AppRequestFindPrivateRow(uint32_t code);
bool AppRequestSizeMatches(const AppRequestRow* row, const void* data, uint64_t size);

// Logs in the given category (dropped before the library registers it).
void AppRequestLog(const char* categoryName, int level, const char* function, const char* format,
                   ...) __attribute__((format(printf, 4, 5)));
#define APP_REQUEST_LOG(level, ...) AppRequestLog("App", (level), __func__, __VA_ARGS__)
#define APP_REQUEST_EVENTS_LOG(level, ...)                                                         \
    AppRequestLog("AppEvents", (level), __func__, __VA_ARGS__)
#define APP_REQUEST_PROXY_LOG(level, ...)                                                          \
    AppRequestLog("AppWebProxy", (level), __func__, __VA_ARGS__)

// Zero-fills the field and copies at most width - 1 characters of text.
inline void AppRequestCopyText(char* field, size_t width, const char* text)
{
    std::memset(field, 0, width);
    if (text && width)
        std::strncpy(field, text, width - 1);
}
// The text of a fixed-width field that may fill its array.
inline std::string AppRequestReadText(const char* field, size_t width)
{
    return std::string(field, strnlen(field, width));
}
template <size_t N> inline void AppRequestSetText(char (&field)[N], const char* text)
{
    AppRequestCopyText(field, N, text);
}
template <size_t N> inline std::string AppRequestGetText(const char (&field)[N])
{
    return AppRequestReadText(field, N);
}

// The logic's media object with a local participant in it (NULL when none).
bool AppRequestHaveParticipant(AppLogic* logic);
bool AppRequestJoined(AppLogic* logic);

// Shared with the private sub-requests.
int32_t AppRequestSetGuiWindow(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestSetLayoutRect(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestSnapResize(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetSendMaxKbps(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetRecvMaxKbps(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestSetSendMaxKbps(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestSetRecvMaxKbps(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetAudioEnergy(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestStatisticsEnable(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestStatisticsDisable(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetCpuUtil(AppLogic* logic, void* data, uint32_t size);
// The statistics requests (AppRequestStatistics.cpp).
int32_t AppRequestGetBandwidthInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetEncodeResolution(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetFrameRateInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetMediaInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetRateShaperInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetParticipantInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetParticipantStatisticsAt(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetParticipantStatisticsList(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetParticipantDetailsAt(AppLogic* logic, void* data, uint32_t size);
int32_t AppRequestGetAudioActiveUsers(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetBandwidthInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetCaptureResolution(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetCaptureFrameRate(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetEncodeResolution(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetEncodeFrameRate(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetFrameRateInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetNumIFrames(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetNumFirs(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetNumNacks(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetMediaRtt(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetRateShaperInfo(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetTotalVideoResolution(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetDevices(AppLogic* logic, void* data, uint32_t size);
int32_t AppPrivateGetParticipantUriAt(AppLogic* logic, void* data, uint32_t size, uint64_t index);
int32_t AppPrivateGetParticipantNameAt(AppLogic* logic, void* data, uint32_t size, uint64_t index);
int32_t AppPrivateGetParticipantFirsAt(AppLogic* logic, void* data, uint32_t size, uint64_t index);
int32_t AppPrivateGetParticipantNacksAt(AppLogic* logic, void* data, uint32_t size, uint64_t index);
int32_t AppPrivateGetParticipantFrameRateAt(AppLogic* logic, void* data, uint32_t size,
                                            uint64_t index);
int32_t AppPrivateGetParticipantDecodedFrameRateAt(AppLogic* logic, void* data, uint32_t size,
                                                   uint64_t index);
int32_t AppPrivateGetParticipantDisplayedFrameRateAt(AppLogic* logic, void* data, uint32_t size,
                                                     uint64_t index);
int32_t AppPrivateGetParticipantResolutionAt(AppLogic* logic, void* data, uint32_t size,
                                             uint64_t index);
int32_t AppPrivateGetParticipantVideoKbpsAt(AppLogic* logic, void* data, uint32_t size,
                                            uint64_t index);
int32_t AppPrivateGetParticipantAudioKbpsAt(AppLogic* logic, void* data, uint32_t size,
                                            uint64_t index);
int32_t AppPrivateGetParticipantStatisticAt(AppLogic* logic, void* data, uint32_t size,
                                            uint64_t index);
int32_t AppPrivateGetParticipantDetailsAt(AppLogic* logic, void* data, uint32_t size,
                                          uint64_t index);
// The window-share handling of requests 100500 and 100501 (and of the
// private 300900, whose type travels beside the record and whose URIs are
// compared on their first 79 characters).
int32_t
AppRequestWindowShares(AppLogic* logic, ZeltoClientRequestWindowShares_* record, bool set,
                       int32_t requestType,
                       size_t uriCompared = sizeof ZeltoClientRequestWindowShares_::eventUri);
// Tiles of the layout as the page sees them: 9 tiles are reported as 32.
uint32_t AppRequestLayoutNumber(AppLogic* logic);
// The portal address and user id in use (the guest session's in guest login).
std::string AppRequestPortalAddress(AppLogic* logic);
std::string AppRequestCurrentUserId(AppLogic* logic);
// A copy of the guest session's sign-in record; false outside guest login.
bool AppRequestGuestSession(AppLogic* logic, ZeltoClientInEventSignIn_* out);
// The conference's media goes through a web proxy (or a ZeltoProxy).
bool AppRequestMediaViaProxy(AppLogic* logic, bool webProxy);

// The configuration and portal-history requests.
int32_t OnGuiGetConfigurationRequest(AppLogic* logic, void* record, uint32_t size);
int32_t OnGuiSetConfigurationRequest(AppLogic* logic, void* record, uint32_t size);
struct AppConfiguration;
int32_t GetPortalHistory(AppConfiguration* configuration, void* record, uint32_t size);
int32_t SetPortalHistory(AppConfiguration* configuration, void* record, uint32_t size);

// The client library's log settings (NULL before it initialises).
struct AppLogSettings;
AppLogSettings* ZeltoClientLogSettings_();
