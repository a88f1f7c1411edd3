// The framework's log category.
#include <atomic>

#include "QelAppFramework.h"
#include "QelAppFrameworkInternal.h"

namespace
{
std::atomic<QelLogCategory> g_log{QEL_LOG_CATEGORY_INVALID};
} // namespace

bool QelAppFrameworkLogInit()
{
    // Registering the name again answers its index, so that a log module
    // started afresh gets the category back.
    g_log = QelLogRegisterCategory("QelAppFramework", "Application framework");
    return true;
}

QelLogCategory QelAppFrameworkLogCategory()
{
    return g_log.load();
}
