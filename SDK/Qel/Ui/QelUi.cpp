// The user-interface module's init table and log category.
#include <atomic>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "QelFont.h"
#include "QelScreenManager.h"
#include "QelUiInternal.h"
#include "QelWindow.h"

namespace
{

std::atomic<QelLogCategory> g_category{QEL_LOG_CATEGORY_INVALID};

// Utilities, the OS layer, video common (the pixel kernels the window
// converts and sharpens with), the log category, windows, fonts and the
// screen manager, in this order.
const QelInitTableEntry g_uiInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVideoCommonInitialize, QelVideoCommonUninitialize},
    {QelUiLogInit, nullptr},
    {QelWindowInitialize_, QelWindowUninitialize_},
    {QelFontInitialize, QelFontUninitialize},
    {QelScreenManagerInitialize, QelScreenManagerUninitialize},
};

int g_uiInitCount = 0;

} // namespace

QelLogCategory QelUiLogCategory_()
{
    return g_category.load();
}

bool QelUiLogInit()
{
    QelLogCategory c = QelLogGetCategoryByName("QelUi");
    if (c == QEL_LOG_CATEGORY_INVALID)
        c = QelLogRegisterCategory("QelUi", "User interface library");
    g_category.store(c);
    return true;
}

bool QelWindowInitialize_()
{
    return true;
}

void QelWindowUninitialize_() {}

bool QelUiInitialize()
{
    return QelInitTableInitializeEx(g_uiInitTable, sizeof(g_uiInitTable) / sizeof(g_uiInitTable[0]),
                                    &g_uiInitCount);
}

void QelUiUninitialize()
{
    QelInitTableUninitializeEx(g_uiInitTable, sizeof(g_uiInitTable) / sizeof(g_uiInitTable[0]),
                               &g_uiInitCount);
}
