// The web-proxy discovery data of a destination, from the configured proxy
// settings (the manual ones or the system's).
#include "AppLogicInternal.h"
#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppWebProxyConfiguration.h"

#include <cstring>
#include <string>

namespace
{

// Cuts the text to what fits and always terminates it. With size 8, a ten-character text keeps its
// first 7 characters and the terminator lands in out[7]. The size must be at least 1, because size
// - 1 would wrap round at 0.
void CopyText(char* out, size_t size, const std::string& text)
{
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

bool AppLogicCollectWebProxyConfiguration(AppLogic* logic, AppWpadData_* data,
                                          AppWpadWebProxyInfo_* info, const char* destination)
{
    const char* fn = "AppLogicCollectWebProxyConfiguration";
    if (logic == nullptr || logic->configuration == nullptr || data == nullptr || info == nullptr ||
        destination == nullptr || destination[0] == '\0')
        return false;
    AppConfiguration* config = logic->configuration;
    // Both records are cleared once the arguments have passed, so a call refused above leaves them
    // untouched, while a later false return has already overwritten them.
    std::memset(data, 0, sizeof(*data));
    std::memset(info, 0, sizeof(*info));
    const uint32_t settings = AppConfigurationGetProxySettings(config);
    // A bit set: 1 for automatic detection, 2 for a script, 4 for a named proxy. The bits combine,
    // so detection plus a script gives 3.
    int flags = 0;
    std::string script;
    std::string address;
    std::string port;
    // This bit alone decides which group is read. With it set, the system bits are ignored even
    // when no other manual bit is present, and flags then stays 0.
    if (settings & APP_PROXY_SETTINGS_MANUAL)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Webproxy configuration is to follow manually configured setting");
        if (settings & APP_PROXY_SETTINGS_MANUAL_AUTO_DETECT)
            flags |= 1;
        if (settings & APP_PROXY_SETTINGS_MANUAL_PAC)
        {
            script = AppConfigurationGetWebProxyScriptUrl(config);
            flags |= 2;
        }
        if (settings & APP_PROXY_SETTINGS_MANUAL_PROXY)
        {
            address = AppConfigurationGetWebProxyAddress(config);
            port = AppConfigurationGetWebProxyPort(config);
            flags |= 4;
        }
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Webproxy configuration is to follow OS or IE setting");
        if (settings & APP_PROXY_SETTINGS_SYSTEM_AUTO_DETECT)
            flags |= 1;
        if (settings & APP_PROXY_SETTINGS_SYSTEM_PAC)
        {
            script = AppConfigurationGetWebProxyIeScriptUrl(config);
            flags |= 2;
        }
        if (settings & APP_PROXY_SETTINGS_SYSTEM_PROXY)
        {
            address = AppConfigurationGetWebProxyIeAddress(config);
            port = AppConfigurationGetWebProxyIePort(config);
            flags |= 4;
        }
    }
    // Without bit 4, host and port remain the empty strings left by the clearing above.
    if (flags & 4)
    {
        CopyText(info->host, sizeof(info->host), address);
        CopyText(info->port, sizeof(info->port), port);
    }
    // The configured user name and password are the fallback, copied only when this call returns
    // false.
    if (!AppWpadGetWebProxyUsernamePassword(info))
    {
        CopyText(info->user, sizeof(info->user), AppConfigurationGetWebProxyUsername(config));
        CopyText(info->password, sizeof(info->password),
                 AppConfigurationGetWebProxyPassword(config));
    }
    // The script is still empty here unless bit 2 was set. The log below reads data->pacScriptUrl,
    // so this call has to come first.
    AppWpadConstruct(data, destination, script.c_str(), flags);
    // The proxy password is a credential: only whether one is set is logged.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Webproxy configuration for destination %s are: UN = %s PW = %s, Script URL = %s "
                  "and discovery method = %d, Proxy Setting = %d, WebProxy URL = %s and Port = %s",
                  destination, info->user, info->password[0] != '\0' ? "<set>" : "<empty>",
                  data->pacScriptUrl, flags, static_cast<int>(settings), info->host, info->port);
    // Zero means no discovery method was chosen; data and info have been written all the same.
    return flags != 0;
}
