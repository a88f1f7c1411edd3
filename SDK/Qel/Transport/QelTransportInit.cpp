// The transport library's module initialisation: its init table, its log
// categories and the open-file limit.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "QelHost.h"
#include "QelNetworkInterface.h"
#include "QelSocket.h"
#include "QelTransport.h"
#include "QelTransportInternal.h"
#include "QelTransportManager.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

QelLogCategory g_transportCategory = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_socketEngineCategory = QEL_LOG_CATEGORY_INVALID;

// Enough descriptors for many sockets, without asking for more than the
// system grants.
constexpr rlim_t kWantedOpenFiles = 10240;

// The order matters: the log categories are registered before QelTransportOpenFileCountInit, which
// reports its failures through g_transportCategory and would otherwise log to an invalid category.
// Entries with a null second slot have nothing to undo.
const QelInitTableEntry g_transportInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportLogInit, nullptr},
    {QelTransportOpenFileCountInit, nullptr},
    {QelNetworkInterfaceInit, QelNetworkInterfaceUninit},
    {QelNetworkInterfaceManagerInitialize, QelNetworkInterfaceManagerUninitialize},
    {QelTransportManagerInitialize, QelTransportManagerUninitialize},
    {QelSocketInit, QelSocketUninit},
    {QelHostInitialize, QelHostUninitialize},
};

// Shared by the two calls below, which must pass the same table and the same counter.
int g_transportInitCount = 0;

} // namespace

bool QelTransportInitialize()
{
    return QelInitTableInitializeEx(g_transportInitTable,
                                    sizeof(g_transportInitTable) / sizeof(g_transportInitTable[0]),
                                    &g_transportInitCount);
}

void QelTransportUninitialize()
{
    QelInitTableUninitializeEx(g_transportInitTable,
                               sizeof(g_transportInitTable) / sizeof(g_transportInitTable[0]),
                               &g_transportInitCount);
}

// Both registrations run before either result is tested, so a failure of the first does not skip
// the second.
bool QelTransportLogInit()
{
    g_transportCategory =
        QelLogRegisterCategory("QelTransport", "Networking and transport of data");
    g_socketEngineCategory =
        QelLogRegisterCategory("QelSocketEngine", "The loop that listens for network events");
    return g_transportCategory != QEL_LOG_CATEGORY_INVALID &&
           g_socketEngineCategory != QEL_LOG_CATEGORY_INVALID;
}

QelLogCategory QelTransportGetLogCategory()
{
    return g_transportCategory;
}

QelLogCategory QelTransportGetSocketEngineLogCategory()
{
    return g_socketEngineCategory;
}

// Raises the soft limit to 10240 or to the hard limit, whichever is lower, and never lowers it.
// With soft 256 and hard 4096 it becomes 4096; with soft 1024 and no hard limit, 10240; a soft
// limit of 20000 stays. A failing system call makes this init entry fail.
bool QelTransportOpenFileCountInit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        // Saved first, since strerror and the logging may themselves change errno.
        int error = errno;
        QEL_LOG_ERROR(g_transportCategory, "getrlimit(RLIMIT_NOFILE) failed: %s (errno=%d).",
                      std::strerror(error), error);
        return false;
    }
    // Capped because setrlimit refuses a soft limit above the hard one.
    rlim_t wanted = limit.rlim_max < kWantedOpenFiles ? limit.rlim_max : kWantedOpenFiles;
    // RLIM_INFINITY is the largest value, so it is never lowered either.
    if (limit.rlim_cur >= wanted)
        return true;
    // The hard limit is passed back unchanged; an unprivileged process could not raise it again
    // after lowering it.
    struct rlimit raised = {wanted, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    {
        int error = errno;
        QEL_LOG_ERROR(g_transportCategory,
                      "setrlimit(RLIMIT_NOFILE, {cur=%llu, max=%llu} failed: %s (errno=%d)",
                      static_cast<unsigned long long>(wanted),
                      static_cast<unsigned long long>(limit.rlim_max), std::strerror(error), error);
        return false;
    }
    return true;
}
