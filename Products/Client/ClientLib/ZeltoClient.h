#pragma once
// The client library's public interface: initialise it, start it, send it
// in-events and requests, receive out-events through one callback, stop it
// and uninitialise it. Booleans are returned as true/false (1/0).
//
// Running status: 0 uninitialised, 1 initialised, 2 starting, 3 started,
// 4 stopping (a stop the application logic has not completed yet; every
// further ZeltoClientStop retries it).
//
// The payload records and codes of the in-events, requests and out-events
// are in the two headers included here.
#include <cstdarg>
#include <cstdint>

#include "ZeltoClientOutEvents.h"
#include "ZeltoClientRecords.h"

// Out-events: called from any library thread, including the caller's own
// thread during start, stop and requests. The data is valid only during the
// call.
typedef void (*ZeltoClientOutEventCallback)(int32_t event, const void* data, uint32_t size,
                                            void* userData);

// Log parameters (given to initialise and start). NULL or empty texts and a
// zero size take the defaults: the filter
// "fatal error warning info@App info@AppRavoClient info@QelApp
// info@QelH264SvcPace info@AppWebProxy", 50000000 bytes, the folder "./" and
// the prefix "ZeltoDesktop_".
struct ZeltoClientLogParams_
{
    const char* levelsAndCategories;
    uint32_t maxLogFileSize;
    const char* logFolder;
    const char* logFilePrefix;
    const char* reserved; // not read
};

// Start parameters (optional). NULL or empty texts leave the current value.
struct ZeltoClientStartParams_
{
    const char* programFilesDir;
    const char* configKeyPath;
    const char* productName;
    const char* buildTag; // at most 26 characters are kept
    const char* myDocsDir;
    const char* zeltoDir;
    const char* certFileDir;
    const char* installedAppDir;
    int32_t portNumber; // local helper server port; 0: no helper server
    // NULL-terminated list of option words, or NULL. Recognised (leading '-'
    // skipped, any case): "AudioOnly" and "novideo" (audio only),
    // "LogWindow" (log window).
    const char* const* optionWords;
};

// Seven one-byte switches; ZeltoClientFeatureControlConstructDefault clears
// them all.
struct ZeltoClientFeatureControl_
{
    uint8_t noEndpointFeatureReport; // do not report the feature lists to the portal
    uint8_t noMicrophoneManager;
    uint8_t noSpeakerManager;
    uint8_t noCameraManager;
    uint8_t noAutoLogin;
    uint8_t portalInterfaceDisabled;
    uint8_t sharedVideoMemory;
};

// Video rectangle given to start.
struct ZeltoClientVideoRect_
{
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
};

// String tables given to start. Texts are UTF-8; language files are UTF-16
// in the machine's byte order, one string per line.
struct ZeltoClientAppStringsInfo_
{
    const char* const* defaultTable; // numStrings entries (NULL entries read as "")
    uint32_t numStrings;
    const char* const* languageFileNames; // numLanguages file names
    int32_t numLanguages;
    const char* folder;      // prepended to every file name; NULL: none
    int32_t loadedLanguages; // written back: bit k set when language k's file was read
};

// ---------------------------------------------------------------- lifecycle
bool ZeltoClientInitialize(ZeltoClientOutEventCallback callback, void* callbackData,
                           const ZeltoClientLogParams_* logParams);
bool ZeltoClientStart(ZeltoClientOutEventCallback callback, void* callbackData,
                      const ZeltoClientLogParams_* logParams, void* logicContext,
                      const ZeltoClientVideoRect_* videoRect,
                      ZeltoClientAppStringsInfo_* stringsInfo,
                      const ZeltoClientStartParams_* startParams, bool roomSystem);
// True when the library was not started or is now stopped; false while the
// application logic refuses to stop (the status stays 4 and a later call
// retries).
bool ZeltoClientStop();
// Stops a started (or stopping) library first; refuses (false, nothing
// released) when that stop fails or while a start runs.
bool ZeltoClientUninitialize();
bool ZeltoClientIsStarted();
bool ZeltoClientIsCurrentlyRunning();
bool ZeltoClientSynchronizeStart();
bool ZeltoClientSynchronizeEnd();
void ZeltoClientFeatureControlConstructDefault(ZeltoClientFeatureControl_* control);
bool ZeltoClientSetOptionalFeatures(const ZeltoClientFeatureControl_* control);

// ---------------------------------------------------------------- traffic
// Only while started: false / 1 otherwise. The record itself is read (and,
// for requests, written) during the call only; a buffer a record points at
// belongs to whoever its record names (ZeltoClientRecords.h: 199999, 201600,
// 3247).
bool ZeltoClientSendEvent(int32_t event, const void* data, uint32_t size);
int32_t ZeltoClientSendRequest(int32_t request, void* data, uint32_t size);

// ---------------------------------------------------------------- version and identity
void ZeltoClientGetVersion(char* buffer, uint32_t size);
void ZeltoClientGetProductName(char* buffer); // at least 24 bytes
void ZeltoClientGetProductTag(char* buffer);  // at least 32 bytes
bool ZeltoClientSetEndpointInstanceId(const char* text);
void* ZeltoClientGetAppLogic();

// ---------------------------------------------------------------- console and logging
// 0 off; 1 and 2 on; 100 on and console lines reported as private out-event
// 201600. Other values are ignored.
void ZeltoClientConsoleLogConfigure(int32_t mode);
void ZeltoClientConsoleLog(const char* text);
void ZeltoClientConsoleLogFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZeltoClientLog(int level, const char* file, int line, const char* function,
                    const char* message);
void ZeltoClientLogUser(int level, const char* file, int line, const char* function,
                        const char* message);
void ZeltoClientLogFormatted(int level, const char* file, int line, const char* function,
                             const char* format, ...) __attribute__((format(printf, 5, 6)));
void ZeltoClientNoLog();
void ZeltoClientNoLogFormatted(const char* format, ...);
void ZeltoClientPrivateSetMaxLogFiles(int count);

// ---------------------------------------------------------------- machine information
int32_t ZeltoClientMachineInformationGetOsVersion();
bool ZeltoClientMachineInformationGetSystsemModel(char* buffer, uint32_t size);
bool ZeltoIsMacOsVerionMarvericsOrAbove();
void IosGetOsString(char* buffer);
