#pragma once
// The protected zone of the configuration: credentials and approved web
// domains in one fixed block, stored enciphered under "Protected Zone" and
// tied to this machine by the cipher's key (AppCryptography.h).
//
// Layout (byte offsets): 0 check block (16), 16 password (256), 272
// web-proxy password (256), 528 reserved (272), 800 portal authentication
// token (256), 1056 passphrase (1024), 2080 external access token (1024),
// 3104 ten approved-domain slots of 256 bytes. The stored image carries a
// copy of the check block in the zone's last 16 bytes (bytes 240 to 255 of
// the tenth domain slot), so that slot holds at most 239 characters.
#include <cstddef>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

#define APP_PROTECTED_ZONE_SIZE 5664
// The enciphered image: one cipher block of padding more.
#define APP_PROTECTED_ZONE_IMAGE_SIZE 5672
#define APP_PROTECTED_ZONE_DOMAINS 10
#define APP_PROTECTED_ZONE_LAST_DOMAIN_MAX 239

enum AppProtectedZoneSlot
{
    APP_PROTECTED_ZONE_PASSWORD = 0,
    APP_PROTECTED_ZONE_WEB_PROXY_PASSWORD,
    APP_PROTECTED_ZONE_AUTH_TOKEN,
    APP_PROTECTED_ZONE_PASSPHRASE,
    APP_PROTECTED_ZONE_EXTERNAL_ACCESS_TOKEN,
    APP_PROTECTED_ZONE_DOMAIN_0, // domain i is APP_PROTECTED_ZONE_DOMAIN_0 + i
    APP_PROTECTED_ZONE_NUM_SLOTS = APP_PROTECTED_ZONE_DOMAIN_0 + APP_PROTECTED_ZONE_DOMAINS
};

// The slot's text, terminated at its last byte (byte 239 for the tenth
// domain slot, whose tail belongs to the stored check copy).
const char* AppProtectedZoneGetText(uint8_t* zone, int slot);
// Copies as much of the text as the slot holds with its terminator (255,
// 1023 or 239 characters; NULL: the empty text) and clears the rest.
void AppProtectedZoneSetText(uint8_t* zone, int slot, const char* text);
// The index of the first domain slot whose first byte is 0, or 10.
uint32_t AppProtectedZoneCountDomains(const uint8_t* zone);

// The enciphered image of the zone (APP_PROTECTED_ZONE_IMAGE_SIZE bytes,
// image holds APP_PROTECTED_ZONE_SIZE + 32); the zone itself is not
// changed. Returns the cipher's result (AppCryptographyResult); *length is
// 0 unless it is 0.
int32_t AppProtectedZoneEncipher(const uint8_t* zone, uint8_t* image, uint32_t* length,
                                 QelAllocator* allocator);
// The zone from a stored image: the cipher's result, and an all-zero zone
// unless it is 0 and the image gives exactly APP_PROTECTED_ZONE_SIZE bytes
// (another length gives 3). The check copy in the tenth domain slot's tail
// is cleared.
int32_t AppProtectedZoneDecipher(const uint8_t* image, uint32_t length, uint8_t* zone,
                                 QelAllocator* allocator);

// The zone's values on the configuration record. Getters terminate the slot
// and return it (the record's own bytes); setters copy the text into the
// record (255 characters, 1023 for the passphrase and the external access
// token, 239 for the tenth domain) and store the zone, returning 1, or 0
// after logging "SetBinaryField() returned error!" (the new text stays in
// the record). The approved-domain accessors are declared with the record.
struct AppConfiguration;
const char* AppConfigurationGetPassword(AppConfiguration* config);
int32_t AppConfigurationSetPassword(AppConfiguration* config, const char* text);
const char* AppConfigurationGetWebProxyPassword(AppConfiguration* config);
int32_t AppConfigurationSetWebProxyPassword(AppConfiguration* config, const char* text);
const char* AppConfigurationGetAuthToken(AppConfiguration* config);
int32_t AppConfigurationSetAuthToken(AppConfiguration* config, const char* text);
const char* AppConfigurationGetPassphrase(AppConfiguration* config);
int32_t AppConfigurationSetPassphrase(AppConfiguration* config, const char* text);
const char* AppConfigurationGetExternalAccessToken(AppConfiguration* config);
int32_t AppConfigurationSetExternalAccessToken(AppConfiguration* config, const char* text);
