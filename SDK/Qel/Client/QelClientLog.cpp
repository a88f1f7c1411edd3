/*
 * Registers the client library's six log categories and stores their handles in globals. A local
 * table ties each global to its name and description, and the init function walks it, registering
 * only handles that are unset or no longer match their name, so it can be run repeatedly.
 */
#include "QelClientLogInternal.h"

#include <cstring>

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
        // Registered once; again when the log module was restarted meanwhile
        // and no longer knows the stored index.
        const char* known = QelLogCategoryGetName(*e.category);
        // The NULL test must precede strcmp. Comparing names also catches an index that a
        // restarted log module has given to another category: if the index held for "QelClientBw"
        // now yields a different name, the category is registered anew.
        if (*e.category == QEL_LOG_CATEGORY_INVALID || known == NULL ||
            std::strcmp(known, e.name) != 0)
            *e.category = QelLogRegisterCategory(e.name, e.description);
        // A failure does not end the loop; later categories still get registered, and the failed
        // one stays invalid, so the next call tries it again.
        all = all && *e.category != QEL_LOG_CATEGORY_INVALID;
    }
    return all;
}
