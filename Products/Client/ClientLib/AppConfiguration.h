#pragma once
// The typed configuration of the application core: one record built when the
// client library starts, filled from the user's preferences through the key
// tables of AppConfigurationKeys.h, and written through to the preferences by
// every setter but the record-only ones.
//
// Threads: setters hold the record lock (recursive) around the change and the
// write. Text getters copy the value under the same lock and return the copy,
// so a setter on another thread never changes a text a caller still reads;
// number and flag getters read the field atomically.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AppConfigurationKeys.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"

// The preferences domain the configuration lives in (one file,
// "<domain>.json", in the user's configuration folder).
#define APP_CONFIGURATION_DOMAIN "com.zelto.zeltoclientforweb.app"
// The dictionary of the current values.
#define APP_CONFIGURATION_VERSION "2.0"

#define APP_CONFIGURATION_PROTECTED_ZONE_SIZE 5664
// A cipher's output may be this much longer than its input.
#define APP_CONFIGURATION_PROTECTED_ZONE_SLACK 32
#define APP_CONFIGURATION_APPROVED_DOMAINS 10
#define APP_CONFIGURATION_DOMAIN_MAX 256

#define APP_CONFIGURATION_SLOT_(shape, slot, ...) APP_CONFIGURATION_##slot,
enum AppConfigurationListSlot
{
    APP_CONFIGURATION_LIST_TABLE(APP_CONFIGURATION_SLOT_) APP_CONFIGURATION_NUM_LISTS
};
enum AppConfigurationStringSlot
{
    APP_CONFIGURATION_STRING_TABLE(APP_CONFIGURATION_SLOT_) APP_CONFIGURATION_NUM_STRINGS
};
enum AppConfigurationUnsignedSlot
{
    APP_CONFIGURATION_UNSIGNED_TABLE(APP_CONFIGURATION_SLOT_) APP_CONFIGURATION_NUM_UNSIGNED
};
enum AppConfigurationBoolSlot
{
    APP_CONFIGURATION_BOOL_TABLE(APP_CONFIGURATION_SLOT_) APP_CONFIGURATION_NUM_BOOLS
};
#undef APP_CONFIGURATION_SLOT_
static_assert(APP_CONFIGURATION_NUM_LISTS == 10 && APP_CONFIGURATION_NUM_STRINGS == 34 &&
                  APP_CONFIGURATION_NUM_UNSIGNED == 43 && APP_CONFIGURATION_NUM_BOOLS == 34,
              "the key tables have 10 lists, 34 strings, 43 numbers and 34 flags");

struct AppConfiguration
{
    QelAllocator* allocator;
    QelMutex lock; // recursive; held by every setter around change and write
    QelVector_QelString lists[APP_CONFIGURATION_NUM_LISTS];
    QelString strings[APP_CONFIGURATION_NUM_STRINGS];
    uint32_t currentZeltoProxy; // in memory; every run starts at 0
    uint32_t unsignedValues[APP_CONFIGURATION_NUM_UNSIGNED];
    uint8_t booleans[APP_CONFIGURATION_NUM_BOOLS];
    // The deciphered protected zone: credentials and approved domains.
    uint8_t protectedZone[APP_CONFIGURATION_PROTECTED_ZONE_SIZE];
};

// 'Proxy Settings': one table of bits for every reader of the value.
enum AppProxySettingsBits : uint32_t
{
    APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY = 0x1, // bit 0: always through a ZeltoProxy
    // Bits 3 and 4 carry no meaning of their own; construction keeps 0x8 only
    // together with 0x10 or 0x20.
    APP_PROXY_SETTINGS_BIT3 = 0x8,
    APP_PROXY_SETTINGS_BIT4 = 0x10,
    APP_PROXY_SETTINGS_MANUAL = 0x20,              // bit 5: manual web proxy, else the system's
    APP_PROXY_SETTINGS_SYSTEM_AUTO_DETECT = 0x40,  // system: automatic discovery
    APP_PROXY_SETTINGS_SYSTEM_PAC = 0x80,          // system: configuration script
    APP_PROXY_SETTINGS_SYSTEM_PROXY = 0x100,       // system: proxy address
    APP_PROXY_SETTINGS_MANUAL_AUTO_DETECT = 0x200, // manual: automatic discovery
    APP_PROXY_SETTINGS_MANUAL_PAC = 0x400,         // manual: 'Web Proxy PAC Script'
    APP_PROXY_SETTINGS_MANUAL_PROXY = 0x800, // manual: 'Web Proxy Address' and 'Web Proxy Port'
    APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY_2 = 0x1000, // bit 12: as bit 0
    APP_PROXY_SETTINGS_DEFAULT = 0x18,
};

// Builds the record: registers the defaults, migrates unversioned values,
// loads every table (writing the defaults of absent keys), reads the
// protected zone and applies the one-time volume rule and the proxy-setting
// correction. NULL (with nothing left allocated) on failure. The folder is
// not used: the preferences have their own place.
AppConfiguration* AppConfigurationConstruct(AppConfiguration* config, const char* folder,
                                            QelAllocator* allocator);
// Returns the mutex-destroy result.
int AppConfigurationDestruct(AppConfiguration* config);

// ------------------------------------------------------------ generated accessors

#define APP_CONFIGURATION_DECLARE_LIST_OPS(count, at, clear, add)                                  \
    uint32_t AppConfiguration##count(AppConfiguration* config);                                    \
    std::string AppConfiguration##at(AppConfiguration* config, uint32_t index);                    \
    bool AppConfiguration##clear(AppConfiguration* config);                                        \
    bool AppConfiguration##add(AppConfiguration* config, const char* text);
#define APP_CONFIGURATION_DECLARE_LIST_NONE(count, at, clear, add)
#define APP_CONFIGURATION_DECLARE_LIST_(shape, slot, key, flags, count, at, clear, add)            \
    APP_CONFIGURATION_DECLARE_LIST_##shape(count, at, clear, add)
APP_CONFIGURATION_LIST_TABLE(APP_CONFIGURATION_DECLARE_LIST_)

#define APP_CONFIGURATION_DECLARE_STRING_GET(get)                                                  \
    std::string AppConfiguration##get(AppConfiguration* config);
#define APP_CONFIGURATION_DECLARE_STRING_SET(set)                                                  \
    bool AppConfiguration##set(AppConfiguration* config, const char* text);
#define APP_CONFIGURATION_DECLARE_STRING_RW(get, set)                                              \
    APP_CONFIGURATION_DECLARE_STRING_GET(get) APP_CONFIGURATION_DECLARE_STRING_SET(set)
#define APP_CONFIGURATION_DECLARE_STRING_REC APP_CONFIGURATION_DECLARE_STRING_RW
#define APP_CONFIGURATION_DECLARE_STRING_NONE(get, set)
#define APP_CONFIGURATION_DECLARE_STRING_(shape, slot, key, flags, get, set)                       \
    APP_CONFIGURATION_DECLARE_STRING_##shape(get, set)
APP_CONFIGURATION_STRING_TABLE(APP_CONFIGURATION_DECLARE_STRING_)

#define APP_CONFIGURATION_DECLARE_UNSIGNED_GET_(get)                                               \
    uint32_t AppConfiguration##get(AppConfiguration* config);
#define APP_CONFIGURATION_DECLARE_UNSIGNED_SET_(set)                                               \
    bool AppConfiguration##set(AppConfiguration* config, uint32_t value);
#define APP_CONFIGURATION_DECLARE_UNSIGNED_RW(get, set)                                            \
    APP_CONFIGURATION_DECLARE_UNSIGNED_GET_(get) APP_CONFIGURATION_DECLARE_UNSIGNED_SET_(set)
#define APP_CONFIGURATION_DECLARE_UNSIGNED_REC APP_CONFIGURATION_DECLARE_UNSIGNED_RW
#define APP_CONFIGURATION_DECLARE_UNSIGNED_GET(get, set)                                           \
    APP_CONFIGURATION_DECLARE_UNSIGNED_GET_(get)
#define APP_CONFIGURATION_DECLARE_UNSIGNED_SET(get, set)                                           \
    APP_CONFIGURATION_DECLARE_UNSIGNED_SET_(set)
#define APP_CONFIGURATION_DECLARE_UNSIGNED_(shape, slot, key, value, flags, get, set)              \
    APP_CONFIGURATION_DECLARE_UNSIGNED_##shape(get, set)
APP_CONFIGURATION_UNSIGNED_TABLE(APP_CONFIGURATION_DECLARE_UNSIGNED_)

#define APP_CONFIGURATION_DECLARE_BOOL_GET_(get)                                                   \
    bool AppConfiguration##get(AppConfiguration* config);
#define APP_CONFIGURATION_DECLARE_BOOL_ON_(name)                                                   \
    bool AppConfiguration##name(AppConfiguration* config);
#define APP_CONFIGURATION_DECLARE_BOOL_SET_(set)                                                   \
    bool AppConfiguration##set(AppConfiguration* config, bool value);
#define APP_CONFIGURATION_DECLARE_BOOL_ED(get, enable, disable, set)                               \
    APP_CONFIGURATION_DECLARE_BOOL_GET_(get)                                                       \
    APP_CONFIGURATION_DECLARE_BOOL_ON_(enable) APP_CONFIGURATION_DECLARE_BOOL_ON_(disable)
#define APP_CONFIGURATION_DECLARE_BOOL_EDS(get, enable, disable, set)                              \
    APP_CONFIGURATION_DECLARE_BOOL_ED(get, enable, disable, set)                                   \
    APP_CONFIGURATION_DECLARE_BOOL_SET_(set)
#define APP_CONFIGURATION_DECLARE_BOOL_EDS_REC APP_CONFIGURATION_DECLARE_BOOL_EDS
#define APP_CONFIGURATION_DECLARE_BOOL_SETS(get, enable, disable, set)                             \
    APP_CONFIGURATION_DECLARE_BOOL_ON_(enable)                                                     \
    APP_CONFIGURATION_DECLARE_BOOL_ON_(disable) APP_CONFIGURATION_DECLARE_BOOL_SET_(set)
#define APP_CONFIGURATION_DECLARE_BOOL_GS(get, enable, disable, set)                               \
    APP_CONFIGURATION_DECLARE_BOOL_GET_(get) APP_CONFIGURATION_DECLARE_BOOL_SET_(set)
#define APP_CONFIGURATION_DECLARE_BOOL_GS_REC APP_CONFIGURATION_DECLARE_BOOL_GS
#define APP_CONFIGURATION_DECLARE_BOOL_G(get, enable, disable, set)                                \
    APP_CONFIGURATION_DECLARE_BOOL_GET_(get)
#define APP_CONFIGURATION_DECLARE_BOOL_(shape, slot, key, value, flags, get, enable, disable, set) \
    APP_CONFIGURATION_DECLARE_BOOL_##shape(get, enable, disable, set)
APP_CONFIGURATION_BOOL_TABLE(APP_CONFIGURATION_DECLARE_BOOL_)

// ------------------------------------------------------------ written by hand

// Values of 18 and above are no language: they store 0 (with a warning).
bool AppConfigurationSetCurrentLanguage(AppConfiguration* config, uint32_t language);
// The stored 'Proxy Settings' OR-ed with what the system's default
// connection settings use (APP_PROXY_SETTINGS_SYSTEM_*).
uint32_t AppConfigurationGetProxySettings(AppConfiguration* config);
// Bit 0 of the stored value alone.
bool AppConfigurationForceProxyEnabled(AppConfiguration* config);
// Keeps bit 3 only with bit 4 or 5 and drops bits 6-8 otherwise (written
// through); construction applies it once per run.
bool AppConfigurationCorrectProxySetting(AppConfiguration* config);
bool AppConfigurationEchoDetectionEnabled(AppConfiguration* config);             // always false
bool AppConfigurationRetryToVRUsingZeltoProxyDisabled(AppConfiguration* config); // always false
// 'Current Zelto Proxy': kept in memory and written, never read back.
uint32_t AppConfigurationGetCurrentZeltoProxy(AppConfiguration* config);
bool AppConfigurationSetCurrentZeltoProxy(AppConfiguration* config, uint32_t index);
// The system's web-proxy settings, read on every call and never stored.
std::string AppConfigurationGetWebProxyIeAddress(AppConfiguration* config);
std::string AppConfigurationGetWebProxyIePort(AppConfiguration* config);
std::string AppConfigurationGetWebProxyIeScriptUrl(AppConfiguration* config);
// The default white list of sharable windows, written when the key is absent.
extern const char* const AppConfigurationDefaultWindowsWhiteList[4];

// ------------------------------------------------------------ protected zone store
//
// The zone's bytes live in the record; the preferences hold them enciphered
// (AppCryptographyCryptBuffer) under "Protected Zone" as binary data.

// Stores `zone` (APP_CONFIGURATION_PROTECTED_ZONE_SIZE bytes; may be the
// record's own zone) into the record and, enciphered, into the preferences,
// all under the record lock. A zone that cannot be enciphered is stored as
// empty data (logged with the cipher's result). False when the preferences
// refused the write.
bool AppConfigurationSetBinaryField(AppConfiguration* config, const uint8_t* zone);
// Copies the record's zone (APP_CONFIGURATION_PROTECTED_ZONE_SIZE bytes)
// under the record lock.
void AppConfigurationGetBinaryField(AppConfiguration* config, uint8_t* zone);

// Zone values that the library reads (the zone's module defines them).
uint32_t AppConfigurationGetNumOfApprovedDomains(AppConfiguration* config);
bool AppConfigurationSetApprovedDomainNamesListAt(AppConfiguration* config, const char* name,
                                                  uint32_t index);
const char* AppConfigurationGetApprovedDomainNamesListAt(AppConfiguration* config, uint32_t index);

// ------------------------------------------------------------ the store

// Value kinds of the store; what `value`/`out` point to for each.
enum AppConfigurationValueType_ : uint32_t
{
    APP_CONFIGURATION_VALUE_LIST = 0,     // QelVector_QelString
    APP_CONFIGURATION_VALUE_STRING = 1,   // QelString
    APP_CONFIGURATION_VALUE_UNSIGNED = 2, // uint32_t
    APP_CONFIGURATION_VALUE_BOOL = 3,     // uint8_t, zero or not
    APP_CONFIGURATION_VALUE_BINARY = 4,   // bytes with a length
};

struct AppConfigurationStringEntry;
struct AppConfigurationUnsignedEntry;
struct AppConfigurationBoolEntry;

// Registers the defaults of the flagged entries (top level). The path is
// not used.
bool AppConfigurationInitialize_(const char* path, const AppConfigurationStringEntry* strings,
                                 size_t stringCount, const AppConfigurationUnsignedEntry* numbers,
                                 size_t numberCount, const AppConfigurationBoolEntry* booleans,
                                 size_t booleanCount);
void AppConfigurationUninitialize_();
// `version` "" (or NULL) is the top level. The length counts for binary data
// only. False for an unknown kind or a write the preferences refused.
bool AppConfigurationSetValueWithVersionAndLength_(const char* version, const char* key,
                                                   uint32_t kind, const void* value,
                                                   uint32_t length);
// For binary data *length holds the capacity of `out` on entry and the bytes
// copied on return. False (and `out` untouched) when the key is absent or
// holds no value of the kind.
bool AppConfigurationQueryValueWithVersionAndLength_(const char* version, const char* key,
                                                     uint32_t kind, void* out, uint32_t* length,
                                                     QelAllocator* allocator);
bool AppConfigurationSetValue_(const char* key, uint32_t kind, const void* value);
bool AppConfigurationSetValueWithLength_(const char* key, uint32_t kind, const void* value,
                                         uint32_t length);
bool AppConfigurationSetValueWithVersion_(const char* version, const char* key, uint32_t kind,
                                          const void* value);
bool AppConfigurationQueryValue_(const char* key, uint32_t kind, void* out,
                                 QelAllocator* allocator);
bool AppConfigurationQueryValueWithLength_(const char* key, uint32_t kind, void* out,
                                           uint32_t* length, QelAllocator* allocator);
bool AppConfigurationQueryValueWithVersion_(const char* version, const char* key, uint32_t kind,
                                            void* out, QelAllocator* allocator);
bool AppConfigurationSetValueWithPath_(const char* path, const char* key, uint32_t kind,
                                       const void* value); // always false
bool AppConfigurationQueryValueWithPath_(const char* path, const char* key, uint32_t kind,
                                         void* out, QelAllocator* allocator); // always false
bool AppConfigurationKeyExists_(const char* key);                             // always true

// The same for callers outside the configuration.
bool AppConfigurationSetValue(const char* key, uint32_t kind, const void* value);
bool AppConfigurationSetValueWithLength(const char* key, uint32_t kind, const void* value,
                                        uint32_t length);
bool AppConfigurationSetValueWithVersionAndLength(const char* version, const char* key,
                                                  uint32_t kind, const void* value,
                                                  uint32_t length);
bool AppConfigurationSetValueWithPath(const char* path, const char* key, uint32_t kind,
                                      const void* value);
bool AppConfigurationQueryValueWithLength(const char* key, uint32_t kind, void* out,
                                          uint32_t* length, QelAllocator* allocator);
bool AppConfigurationQueryValueWithVersionAndLength(const char* version, const char* key,
                                                    uint32_t kind, void* out, uint32_t* length,
                                                    QelAllocator* allocator);
bool AppConfigurationQueryValueWithPath(const char* path, const char* key, uint32_t kind, void* out,
                                        QelAllocator* allocator);
bool AppConfigurationKeyExists(const char* key);

// The system's web-proxy settings, by value: the HTTPS proxy's host and port,
// else the HTTP proxy's; the configuration-script URL; "" when not set.
std::string SystemWebProxyAddress();
std::string SystemWebProxyPort();
std::string SystemWebProxyConfigScriptUrl();
// ORs APP_PROXY_SETTINGS_SYSTEM_PROXY, else _SYSTEM_PAC, else
// _SYSTEM_AUTO_DETECT into *flags; false when none applies.
bool SystemReadDefaultConnectionSettings(uint32_t* flags);
