#pragma once
// The two ready-made log listeners: the console (standard output, only while
// switched on; off at start) and the rotating log files. Construct, then
// register with QelLogRegisterListener; unregister before destructing.
#include "QelLog.h"

#include <cstdarg>
#include <cstdio>

// ---------------------------------------------------------------- console
void AppConsoleEnable();
void AppConsoleDisable();
// Write to standard output while the console is on; they take no lock.
void ConsoleRaw(const char* text);
void ConsoleMsgV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void ConsoleMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Kept for the client library; the listeners here never call it.
typedef void (*AppConsoleLogCallback)(const char* line);
void AppConsoleSetLogCallback(AppConsoleLogCallback callback);
AppConsoleLogCallback AppConsoleGetLogCallback();

typedef QelLogListener AppConsoleLogListener;
AppConsoleLogListener* AppConsoleLogListenerConstruct(AppConsoleLogListener* listener,
                                                      QelAllocator* allocator);
void AppConsoleLogListenerDestruct(AppConsoleLogListener* listener);

// ---------------------------------------------------------------- files
// Files are named <directory>/<prefix>YYYYMMDD_hhmmss.log (local time); a
// second file within the same second gets "_1", "_2", ... before ".log".
// A file that grows beyond the maximum size ends with
// "### MOVED TO NEW LOG ###" and logging goes on in a new file; a destructed
// listener ends its file with "### END ###". Creating a file deletes the
// oldest files of the prefix so that the kept number remains (5 by default).
#define APP_FILE_LOG_PATH_MAX 2562

struct AppFileLogListener
{
    QelLogListener listener; // first: its user data points back here
    FILE* file;              // NULL after a failed rotation: records are dropped
    int32_t maxSize;         // negative: never rotate
    QelAllocator* allocator;
};

// NULL when the first file cannot be created. The prefix is not copied.
AppFileLogListener* AppFileLogListenerConstruct(AppFileLogListener* listener, const char* directory,
                                                const char* prefix, int32_t maxSize,
                                                QelAllocator* allocator);
void AppFileLogListenerDestruct(AppFileLogListener* listener);
QelLogListener* AppFileLogListenerGetListener(AppFileLogListener* listener);
bool AppFileLogListenerSetMessageOnly(AppFileLogListener* listener, bool flag);
bool AppFileLogListenerGetMessageOnly(AppFileLogListener* listener);
bool AppFileLogListenerSetMaxSize(AppFileLogListener* listener, int32_t size);
int32_t AppFileLogListenerGetMaxSize(AppFileLogListener* listener);
// Number of files kept, from the next new file on.
void AppFileLogSetMaxLogFiles(int count);
// Copy the current file path / the directory path (cut, NUL-terminated).
void AppFileLogListenerGetLogFilePath(char* buffer, QelSizeT size);
void AppFileLogListenerGetLogDirPath(char* buffer, QelSizeT size);
