// The protected zone: slot layout, and the stored image through the cipher.
#include "AppConfigurationZone.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "AppConfiguration.h"
#include "AppCryptography.h"
#include "AppLogInternal.h"

namespace
{

constexpr size_t kCheckSize = 16;
constexpr size_t kDomainsOffset = 3104;
constexpr size_t kDomainSize = 256;

struct SlotPlace
{
    size_t offset;
    size_t size; // bytes, terminator included
};

SlotPlace Place(int slot)
{
    static constexpr SlotPlace kFixed[APP_PROTECTED_ZONE_DOMAIN_0] = {
        {16, 256}, {272, 256}, {800, 256}, {1056, 1024}, {2080, 1024}};
    if (slot < APP_PROTECTED_ZONE_DOMAIN_0)
        return kFixed[slot];
    const int domain = slot - APP_PROTECTED_ZONE_DOMAIN_0;
    // The last slot ends where the stored image keeps its check copy.
    return {kDomainsOffset + size_t(domain) * kDomainSize,
            domain == APP_PROTECTED_ZONE_DOMAINS - 1 ? APP_PROTECTED_ZONE_LAST_DOMAIN_MAX + 1
                                                     : kDomainSize};
}

bool ValidSlot(int slot)
{
    return slot >= 0 && slot < APP_PROTECTED_ZONE_NUM_SLOTS;
}

// Scratch bytes that held credentials are cleared before they go.
struct Scratch
{
    explicit Scratch(size_t size) : bytes(size, 0) {}
    ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::vector<uint8_t> bytes;
};

} // namespace

const char* AppProtectedZoneGetText(uint8_t* zone, int slot)
{
    if (!ValidSlot(slot))
        return "";
    const SlotPlace place = Place(slot);
    // The setter terminates every slot; a zone read from storage may not be.
    // Readers run on many threads at once (the portal's request threads):
    // write only when the end is not yet terminated.
    uint8_t& end = zone[place.offset + place.size - 1];
    if (end != 0)
        end = 0;
    return reinterpret_cast<const char*>(zone + place.offset);
}

void AppProtectedZoneSetText(uint8_t* zone, int slot, const char* text)
{
    if (!ValidSlot(slot))
        return;
    const SlotPlace place = Place(slot);
    const size_t length = text != nullptr ? strnlen(text, place.size - 1) : 0;
    std::memset(zone + place.offset, 0, place.size);
    if (length > 0)
        std::memcpy(zone + place.offset, text, length);
}

uint32_t AppProtectedZoneCountDomains(const uint8_t* zone)
{
    for (uint32_t i = 0; i < APP_PROTECTED_ZONE_DOMAINS; ++i)
        if (zone[kDomainsOffset + i * kDomainSize] == 0)
            return i;
    return APP_PROTECTED_ZONE_DOMAINS;
}

int32_t AppProtectedZoneEncipher(const uint8_t* zone, uint8_t* image, uint32_t* length,
                                 QelAllocator* allocator)
{
    std::memset(image, 0, APP_PROTECTED_ZONE_SIZE + APP_CRYPTOGRAPHY_SLACK);
    std::memcpy(image, zone, APP_PROTECTED_ZONE_SIZE);
    uint32_t size = APP_PROTECTED_ZONE_SIZE;
    const int32_t result =
        AppCryptographyCryptBuffer(image, &size, APP_CRYPTOGRAPHY_ENCRYPT, allocator);
    if (result != APP_CRYPTOGRAPHY_OK)
        OPENSSL_cleanse(image, APP_PROTECTED_ZONE_SIZE + APP_CRYPTOGRAPHY_SLACK);
    *length = result == APP_CRYPTOGRAPHY_OK ? size : 0;
    return result;
}

int32_t AppProtectedZoneDecipher(const uint8_t* image, uint32_t length, uint8_t* zone,
                                 QelAllocator* allocator)
{
    std::memset(zone, 0, APP_PROTECTED_ZONE_SIZE);
    Scratch work(size_t(length) + APP_CRYPTOGRAPHY_SLACK);
    if (length > 0)
        std::memcpy(work.bytes.data(), image, length);
    uint32_t size = length;
    int32_t result =
        AppCryptographyCryptBuffer(work.bytes.data(), &size, APP_CRYPTOGRAPHY_DECRYPT, allocator);
    if (result == APP_CRYPTOGRAPHY_OK && size != APP_PROTECTED_ZONE_SIZE)
        result = APP_CRYPTOGRAPHY_FINAL_FAILED;
    if (result != APP_CRYPTOGRAPHY_OK)
        return result;
    std::memcpy(zone, work.bytes.data(), APP_PROTECTED_ZONE_SIZE);
    // The check copy is no part of the last domain name.
    std::memset(zone + APP_PROTECTED_ZONE_SIZE - kCheckSize, 0, kCheckSize);
    return APP_CRYPTOGRAPHY_OK;
}

// ------------------------------------------------------------ record accessors

static_assert(APP_CONFIGURATION_PROTECTED_ZONE_SIZE == APP_PROTECTED_ZONE_SIZE);
static_assert(APP_CONFIGURATION_APPROVED_DOMAINS == APP_PROTECTED_ZONE_DOMAINS);

namespace
{

const char* GetText(AppConfiguration* config, int slot)
{
    return AppProtectedZoneGetText(config->protectedZone, slot);
}

// The text goes into the record first, then the zone is stored.
int32_t SetText(AppConfiguration* config, int slot, const char* text, const char* name)
{
    QelMutexLock(&config->lock);
    AppProtectedZoneSetText(config->protectedZone, slot, text);
    const bool stored = AppConfigurationSetBinaryField(config, config->protectedZone);
    QelMutexUnlock(&config->lock);
    if (stored)
        return 1;
    APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "%s(): SetBinaryField() returned error!", name);
    return 0;
}

} // namespace

#define APP_ZONE_ACCESSORS(Name, slot)                                                             \
    const char* AppConfigurationGet##Name(AppConfiguration* config)                                \
    {                                                                                              \
        return GetText(config, slot);                                                              \
    }                                                                                              \
    int32_t AppConfigurationSet##Name(AppConfiguration* config, const char* text)                  \
    {                                                                                              \
        return SetText(config, slot, text, "AppConfigurationSet" #Name);                           \
    }

APP_ZONE_ACCESSORS(Password, APP_PROTECTED_ZONE_PASSWORD)
APP_ZONE_ACCESSORS(WebProxyPassword, APP_PROTECTED_ZONE_WEB_PROXY_PASSWORD)
APP_ZONE_ACCESSORS(AuthToken, APP_PROTECTED_ZONE_AUTH_TOKEN)
APP_ZONE_ACCESSORS(Passphrase, APP_PROTECTED_ZONE_PASSPHRASE)
APP_ZONE_ACCESSORS(ExternalAccessToken, APP_PROTECTED_ZONE_EXTERNAL_ACCESS_TOKEN)

uint32_t AppConfigurationGetNumOfApprovedDomains(AppConfiguration* config)
{
    return AppProtectedZoneCountDomains(config->protectedZone);
}

bool AppConfigurationSetApprovedDomainNamesListAt(AppConfiguration* config, const char* name,
                                                  uint32_t index)
{
    if (index >= APP_PROTECTED_ZONE_DOMAINS)
        return false;
    return SetText(config, APP_PROTECTED_ZONE_DOMAIN_0 + int(index), name,
                   "AppConfigurationSetApprovedDomainNamesListAt") == 1;
}

const char* AppConfigurationGetApprovedDomainNamesListAt(AppConfiguration* config, uint32_t index)
{
    if (index >= APP_PROTECTED_ZONE_DOMAINS)
        return "";
    return GetText(config, APP_PROTECTED_ZONE_DOMAIN_0 + int(index));
}
