#pragma once
// Logging of the client library's platform helpers under the "App"
// category, which the library registers when it initialises; before that
// (or in a program without it) the lines are dropped.
#include "SDK/Qel/Os/QelLog.h"

inline QelLogCategory AppLogAppCategory()
{
    return QelLogGetCategoryByName("App");
}

#define APP_CORE_LOG(level, ...)                                                                   \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = AppLogAppCategory();                                            \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)
