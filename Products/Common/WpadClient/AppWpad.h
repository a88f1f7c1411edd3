#pragma once
// Web-proxy auto-discovery, started once per process by the client library
// and stopped when it uninitialises, and asked which web proxy leads to a
// destination.
#include <cstdint>

// Where to look: bit 0 the system proxy settings, bit 1 the PAC script URL,
// bit 2 the configured proxy.
struct AppWpadData_
{
    int findFlags;
    char pacScriptUrl[257];
    char destinationUrl[257];
};

enum AppWpadAccessType_
{
    APP_WPAD_ACCESS_NONE = 0,
    APP_WPAD_ACCESS_PROXY = 1,
    APP_WPAD_ACCESS_DIRECT = 2,
};

// On entry host and port hold the configured proxy; on return the answer.
struct AppWpadWebProxyInfo_
{
    int accessType;
    char host[257];
    char port[6]; // decimal text
    char user[128];
    char password[257];
};

// Once per process; nothing when already initialised.
void AppWpadInit();
void AppWpadUninit();
// Forgets every cached answer and the stored proxy credentials.
void AppWpadCacheClear();
// Fills a discovery request; NULL texts give empty ones, longer texts are cut.
void AppWpadConstruct(AppWpadData_* data, const char* destinationUrl, const char* pacScriptUrl,
                      int findFlags);
// 1 on success. Find method 1: the cache, then discovery, then the
// configured proxy.
int AppWpadGetWebProxy(const AppWpadData_* data, AppWpadWebProxyInfo_* info, int findMethod);

// Keeps the proxy user name and password (each cut to 63 characters); a NULL
// user clears both.
void AppWpadSetWebProxyUsernamePassword(const char* user, const char* password);
// Copies the stored user name and password into the info; false when none
// is stored.
bool AppWpadGetWebProxyUsernamePassword(AppWpadWebProxyInfo_* info);
// Evaluates the PAC script at scriptUrl for the destination: 0 with the
// info's access type, host and port set (unchanged when the script named
// nothing), or a negative error.
int ProxiesForURLUsingScriptURL(const char* destinationUrl, const char* scriptUrl,
                                AppWpadWebProxyInfo_* info);
