// Log lines of the host go through the client library's log functions (the
// library's "AppGui" category). Never print to stdout: it is the browser
// channel.
#ifndef HOST_LOG_H
#define HOST_LOG_H

#include "Products/Client/ClientLib/ZeltoClient.h"

enum
{
    HOST_LOG_LEVEL_FATAL = 0,
    HOST_LOG_LEVEL_ERROR = 1,
    HOST_LOG_LEVEL_WARNING = 2,
    HOST_LOG_LEVEL_INFO = 3,
    HOST_LOG_LEVEL_DEBUG = 4
};

#define HOST_LOG(level, ...)                                                                       \
    ZeltoClientLogFormatted((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define HOST_LOG_ERROR(...) HOST_LOG(HOST_LOG_LEVEL_ERROR, __VA_ARGS__)
#define HOST_LOG_INFO(...) HOST_LOG(HOST_LOG_LEVEL_INFO, __VA_ARGS__)
#define HOST_LOG_DEBUG(...) HOST_LOG(HOST_LOG_LEVEL_DEBUG, __VA_ARGS__)

#endif
