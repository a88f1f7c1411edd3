// The configuration store: single values by key in the user's preferences,
// of the five kinds of the key tables, inside the "2.0" dictionary or at the
// top level, and the registered defaults of the key tables.
#include <algorithm>
#include <cstring>
#include <vector>

#include "AppConfiguration.h"
#include "AppConfigurationInternal.h"
#include "Platform/Network/QelNetwork.h"
#include "Platform/Preferences/QelPreferences.h"

namespace
{

bool IsKnownKind(uint32_t kind)
{
    return kind <= APP_CONFIGURATION_VALUE_BINARY;
}

bool MakeValue(uint32_t kind, const void* value, uint32_t length, QelPreferencesValue* out)
{
    switch (kind)
    {
    case APP_CONFIGURATION_VALUE_LIST:
    {
        std::vector<std::string> list;
        const auto* v = static_cast<const QelVector_QelString*>(value);
        if (v)
            for (const QelString* s = v->begin; s != v->end; ++s)
                list.emplace_back(QelStringGetCStr(s), QelStringGetLength(s));
        *out = QelPreferencesMakeList(list);
        return true;
    }
    case APP_CONFIGURATION_VALUE_STRING:
    {
        const auto* s = static_cast<const QelString*>(value);
        *out = QelPreferencesMakeText(s ? std::string(QelStringGetCStr(s), QelStringGetLength(s))
                                        : std::string());
        return true;
    }
    case APP_CONFIGURATION_VALUE_UNSIGNED:
        *out = QelPreferencesMakeUnsigned(value ? *static_cast<const uint32_t*>(value) : 0);
        return true;
    case APP_CONFIGURATION_VALUE_BOOL:
        *out = QelPreferencesMakeBool(value && *static_cast<const uint8_t*>(value) != 0);
        return true;
    case APP_CONFIGURATION_VALUE_BINARY:
        *out = QelPreferencesMakeData(value, value ? length : 0);
        return true;
    default:
        return false;
    }
}

bool AssignList(const std::vector<std::string>& list, QelVector_QelString* out,
                QelAllocator* allocator)
{
    QelVector_QelString built;
    QelVector_QelStringConstructDefault(&built, allocator);
    bool ok = true;
    for (const std::string& text : list)
    {
        QelString entry;
        if (!QelStringConstructDefault(&entry, allocator))
        {
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                                  "QelStringConstructDefault() returned error!");
            ok = false;
            break;
        }
        if (!QelStringAssignCStrLen(&entry, text.data(), text.size()))
        {
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "QelStringAssignCStr() returned error!");
            QelStringDestruct(&entry);
            ok = false;
            break;
        }
        const bool pushed = QelVector_QelStringPushBack(&built, &entry);
        QelStringDestruct(&entry);
        if (!pushed)
        {
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "QelVectorPushBack() returned error!");
            ok = false;
            break;
        }
    }
    if (ok && !QelVector_QelStringAssign(out, &built))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "QelVectorAssign() returned error!");
        ok = false;
    }
    QelVector_QelStringDestruct(&built);
    return ok;
}

} // namespace

bool AppConfigurationInitialize_(const char*, const AppConfigurationStringEntry* strings,
                                 size_t stringCount, const AppConfigurationUnsignedEntry* numbers,
                                 size_t numberCount, const AppConfigurationBoolEntry* booleans,
                                 size_t booleanCount)
{
    std::vector<QelPreferencesDefault> defaults;
    for (size_t i = 0; i < stringCount; ++i)
        if (strings[i].flags & APP_CONFIGURATION_FLAGS_D)
            defaults.push_back({strings[i].key, QelPreferencesMakeText(strings[i].value)});
    for (size_t i = 0; i < numberCount; ++i)
        if (numbers[i].flags & APP_CONFIGURATION_FLAGS_D)
            defaults.push_back({numbers[i].key, QelPreferencesMakeUnsigned(numbers[i].value)});
    for (size_t i = 0; i < booleanCount; ++i)
        if (booleans[i].flags & APP_CONFIGURATION_FLAGS_D)
            defaults.push_back({booleans[i].key, QelPreferencesMakeBool(booleans[i].value != 0)});
    QelPreferencesRegisterDefaults(APP_CONFIGURATION_DOMAIN, defaults.data(), defaults.size());
    return true;
}

void AppConfigurationUninitialize_() {}

bool AppConfigurationSetValueWithVersionAndLength_(const char* version, const char* key,
                                                   uint32_t kind, const void* value,
                                                   uint32_t length)
{
    QelPreferencesValue v;
    if (!MakeValue(kind, value, length, &v))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "unknown configuration type %u!", kind);
        return false;
    }
    if (!QelPreferencesSet(APP_CONFIGURATION_DOMAIN, version, key, v))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "the preferences refused to store %s!",
                              key ? key : "<null>");
        return false;
    }
    return true;
}

bool AppConfigurationQueryValueWithVersionAndLength_(const char* version, const char* key,
                                                     uint32_t kind, void* out, uint32_t* length,
                                                     QelAllocator* allocator)
{
    if (!IsKnownKind(kind))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "unknown configuration type %u!", kind);
        return false;
    }
    QelPreferencesValue v;
    if (!key || QelPreferencesGet(APP_CONFIGURATION_DOMAIN, version, key, QelPreferencesKind(kind),
                                  &v) != QEL_PREFERENCES_FOUND)
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_DEBUG,
                              "query of object %s in user defaults found nothing!",
                              key ? key : "<null>");
        return false;
    }
    switch (kind)
    {
    case APP_CONFIGURATION_VALUE_LIST:
        return AssignList(v.list, static_cast<QelVector_QelString*>(out), allocator);
    case APP_CONFIGURATION_VALUE_STRING:
        if (!QelStringAssignCStrLen(static_cast<QelString*>(out), v.text.data(), v.text.size()))
        {
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "QelStringAssignCStr() returned error!");
            return false;
        }
        return true;
    case APP_CONFIGURATION_VALUE_UNSIGNED:
        *static_cast<uint32_t*>(out) = v.number;
        return true;
    case APP_CONFIGURATION_VALUE_BOOL:
        *static_cast<uint8_t*>(out) = v.flag ? 1 : 0;
        return true;
    default:
    {
        uint32_t copied = 0;
        if (length)
        {
            copied = uint32_t(std::min<size_t>(*length, v.data.size()));
            if (copied)
                std::memcpy(out, v.data.data(), copied);
            *length = copied;
        }
        return true;
    }
    }
}

bool AppConfigurationSetValue_(const char* key, uint32_t kind, const void* value)
{
    return AppConfigurationSetValueWithVersionAndLength_(APP_CONFIGURATION_VERSION, key, kind,
                                                         value, 0);
}

bool AppConfigurationSetValueWithLength_(const char* key, uint32_t kind, const void* value,
                                         uint32_t length)
{
    return AppConfigurationSetValueWithVersionAndLength_(APP_CONFIGURATION_VERSION, key, kind,
                                                         value, length);
}

bool AppConfigurationSetValueWithVersion_(const char* version, const char* key, uint32_t kind,
                                          const void* value)
{
    return AppConfigurationSetValueWithVersionAndLength_(version, key, kind, value, 0);
}

bool AppConfigurationQueryValue_(const char* key, uint32_t kind, void* out, QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithVersionAndLength_(APP_CONFIGURATION_VERSION, key, kind,
                                                           out, nullptr, allocator);
}

bool AppConfigurationQueryValueWithLength_(const char* key, uint32_t kind, void* out,
                                           uint32_t* length, QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithVersionAndLength_(APP_CONFIGURATION_VERSION, key, kind,
                                                           out, length, allocator);
}

bool AppConfigurationQueryValueWithVersion_(const char* version, const char* key, uint32_t kind,
                                            void* out, QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithVersionAndLength_(version, key, kind, out, nullptr,
                                                           allocator);
}

bool AppConfigurationSetValueWithPath_(const char*, const char*, uint32_t, const void*)
{
    return false;
}

bool AppConfigurationQueryValueWithPath_(const char*, const char*, uint32_t, void*, QelAllocator*)
{
    return false;
}

bool AppConfigurationKeyExists_(const char*)
{
    return true;
}

bool AppConfigurationSetValue(const char* key, uint32_t kind, const void* value)
{
    return AppConfigurationSetValue_(key, kind, value);
}

bool AppConfigurationSetValueWithLength(const char* key, uint32_t kind, const void* value,
                                        uint32_t length)
{
    return AppConfigurationSetValueWithLength_(key, kind, value, length);
}

bool AppConfigurationSetValueWithVersionAndLength(const char* version, const char* key,
                                                  uint32_t kind, const void* value, uint32_t length)
{
    return AppConfigurationSetValueWithVersionAndLength_(version, key, kind, value, length);
}

bool AppConfigurationSetValueWithPath(const char* path, const char* key, uint32_t kind,
                                      const void* value)
{
    return AppConfigurationSetValueWithPath_(path, key, kind, value);
}

bool AppConfigurationQueryValueWithLength(const char* key, uint32_t kind, void* out,
                                          uint32_t* length, QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithLength_(key, kind, out, length, allocator);
}

bool AppConfigurationQueryValueWithVersionAndLength(const char* version, const char* key,
                                                    uint32_t kind, void* out, uint32_t* length,
                                                    QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithVersionAndLength_(version, key, kind, out, length,
                                                           allocator);
}

bool AppConfigurationQueryValueWithPath(const char* path, const char* key, uint32_t kind, void* out,
                                        QelAllocator* allocator)
{
    return AppConfigurationQueryValueWithPath_(path, key, kind, out, allocator);
}

bool AppConfigurationKeyExists(const char* key)
{
    return AppConfigurationKeyExists_(key);
}

namespace
{

// The proxy the system settings name, HTTPS before HTTP, split into host and
// port: the settings hold "host:port" or a URL ("http://user:pass@host:port/").
bool SystemProxyHostAndPort(std::string* host, std::string* port)
{
    QelNetworkProxySettings settings{};
    if (!QelNetworkReadProxySettings(&settings))
    {
        return false;
    }
    std::string text = settings.httpsProxy[0] != '\0' ? settings.httpsProxy : settings.httpProxy;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos)
    {
        text.erase(0, scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    size_t credentials = text.rfind('@');
    if (credentials != std::string::npos)
    {
        text.erase(0, credentials + 1);
    }
    if (text.empty())
    {
        return false;
    }
    size_t colon = std::string::npos;
    if (text[0] == '[')
    {
        size_t close = text.find(']');
        if (close == std::string::npos)
        {
            return false;
        }
        *host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':')
        {
            colon = close + 1;
        }
    }
    else
    {
        colon = text.rfind(':');
        *host = text.substr(0, colon);
    }
    *port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    // The readers' sizes: 256 characters of host, 7 of port.
    host->resize(std::min<size_t>(host->size(), 256));
    port->resize(std::min<size_t>(port->size(), 7));
    return !host->empty();
}

} // namespace

// The system's proxy settings, from the network layer (the environment's
// https_proxy/http_proxy and the layer's PAC URL); returned by value, so a
// reader on one thread never sees another's answer.
std::string SystemWebProxyAddress()
{
    std::string host, port;
    return SystemProxyHostAndPort(&host, &port) ? host : std::string();
}

std::string SystemWebProxyPort()
{
    std::string host, port;
    return SystemProxyHostAndPort(&host, &port) ? port : std::string();
}

std::string SystemWebProxyConfigScriptUrl()
{
    QelNetworkProxySettings settings{};
    if (!QelNetworkReadProxySettings(&settings))
    {
        return std::string();
    }
    std::string url = settings.pacUrl;
    url.resize(std::min<size_t>(url.size(), 256));
    return url;
}

bool SystemReadDefaultConnectionSettings(uint32_t* flags)
{
    QelNetworkProxySettings settings{};
    if (!QelNetworkReadProxySettings(&settings))
    {
        return false;
    }
    if (settings.httpsProxy[0] != '\0' || settings.httpProxy[0] != '\0')
    {
        *flags |= 0x100;
    }
    else if (settings.pacUrl[0] != '\0')
    {
        *flags |= 0x80;
    }
    else if (settings.autoDiscovery)
    {
        *flags |= 0x40;
    }
    else
    {
        return false;
    }
    return true;
}
