// The device module's init table and its own entry.
#include <iterator>

#include "QelAudioCapturerManager.h"
#include "QelAudioFileCapturer.h"
#include "QelAudioPlaybackManager.h"
#include "QelDesktopCapturer.h"
#include "QelDeviceManager.h"
#include "QelDeviceManagerTesting.h"
#include "QelFileCapturer.h"
#include "QelVideoCapturerManager.h"
#include "QelWindowCapturer.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;
QelMutex g_windowCapturerMutex;

// QelDeviceManagerInit registers a log category and constructs a mutex, both Os services, so the
// QelOs entry stands before it. Keep every initialise function paired with its own uninitialise
// function when adding an entry.
const QelInitTableEntry g_deviceInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelDeviceManagerInit, QelDeviceManagerUninit},
    {QelAudioPlaybackManagerInitialize, QelAudioPlaybackManagerUninitialize},
    {QelAudioCapturerManagerInitialize, QelAudioCapturerManagerUninitialize},
    {QelVideoCapturerManagerInitialize, QelVideoCapturerManagerUninitialize},
    {QelDesktopCapturerInitialize, QelDesktopCapturerUninitialize},
    {QelWindowCapturerInitialize, QelWindowCapturerUninitialize},
    {QelFileCapturerInitialize, QelFileCapturerUninitialize},
    {QelAudioFileCapturerInitialize, QelAudioFileCapturerUninitialize},
};

// Passed by address to both the initialise and the uninitialise call, so the two work on one
// count.
int g_deviceInitCount = 0;

} // namespace

bool QelDeviceManagerInitialize()
{
    return QelInitTableInitializeEx(g_deviceInitTable, std::size(g_deviceInitTable),
                                    &g_deviceInitCount);
}

void QelDeviceManagerUninitialize()
{
    QelInitTableUninitializeEx(g_deviceInitTable, std::size(g_deviceInitTable), &g_deviceInitCount);
}

// Reached through its entry in the table above. Without a log category it fails before the mutex
// is constructed.
bool QelDeviceManagerInit()
{
    g_category = QelLogRegisterCategory("QelDeviceManager", "Manages audio & video devices");
    if (g_category == QEL_LOG_CATEGORY_INVALID)
        return false;
    return QelMutexConstruct(&g_windowCapturerMutex) != nullptr;
}

void QelDeviceManagerUninit()
{
    QelMutexDestruct(&g_windowCapturerMutex);
}

// Writes through count unconditionally, so it must not be null. The table has static storage and
// is not the caller's to free.
const QelInitTableEntry* QelDeviceManagerGetInitTableForTesting(size_t* count)
{
    *count = std::size(g_deviceInitTable);
    return g_deviceInitTable;
}

// The address stays the same for the whole run, but the mutex is constructed only between
// QelDeviceManagerInit and QelDeviceManagerUninit.
QelMutex* QelDeviceManagerGetWindowCapturerMutex()
{
    return &g_windowCapturerMutex;
}
