#include "QelGlxDriver.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

void QelGlxKeepDriverLoaded(void)
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data)
        {
            const char* name = info->dlpi_name;
            const size_t n = name ? std::strlen(name) : 0;
            if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0 &&
                std::strstr(name, "/dri/") != nullptr)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &drivers);
    // RTLD_NOLOAD: only a library already loaded is reopened, now marked
    // RTLD_NODELETE; the reference taken here is given back at once.
    for (const std::string& driver : drivers)
        if (void* handle = dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose(handle);
}
