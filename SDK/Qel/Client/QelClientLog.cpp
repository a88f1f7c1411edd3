#include "QelClientLogInternal.h"

#include <initializer_list>

QelLogCategory g_qelClientLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelClientSenderLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelClientReceiverLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelClientBwLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelClientBitRateLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelClientBitRateDebugLog = QEL_LOG_CATEGORY_INVALID;

bool QelClientLogInit()
{
    static const struct
    {
        QelLogCategory* category;
        const char* name;
        const char* description;
    } kCategories[] = {
        {&g_qelClientLog, "QelClient", "General client library logging"},
        {&g_qelClientSenderLog, "QelClientSender",
         "Codec-independent aspects of media transmission"},
        {&g_qelClientReceiverLog, "QelClientReceiver",
         "Codec-independent aspects of media reception"},
        {&g_qelClientBwLog, "QelClientBw", "Bandwidth allocation for different connections"},
        {&g_qelClientBitRateLog, "QelClientBitRate", "Bit rate setting for individual sources"},
        {&g_qelClientBitRateDebugLog, "QelClientBitRateDebug",
         "Debug info about bit rate setting for individual sources"},
    };
    bool all = true;
    for (const auto& e : kCategories)
    {
        if (*e.category == QEL_LOG_CATEGORY_INVALID)
            *e.category = QelLogRegisterCategory(e.name, e.description);
        all = all && *e.category != QEL_LOG_CATEGORY_INVALID;
    }
    return all;
}

// The log facility forgets its categories when it goes down, so a later
// initialisation registers them afresh.
void QelClientLogUninit()
{
    for (QelLogCategory* category :
         {&g_qelClientLog, &g_qelClientSenderLog, &g_qelClientReceiverLog, &g_qelClientBwLog,
          &g_qelClientBitRateLog, &g_qelClientBitRateDebugLog})
        *category = QEL_LOG_CATEGORY_INVALID;
}
