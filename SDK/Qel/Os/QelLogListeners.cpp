// Console and rotating file log listeners. Both handlers run under the log
// module's lock, so lines of different threads never interleave and rotation
// needs no lock of its own; the process-wide file state shares that lock.
#include "QelLogListeners.h"

#include "QelLogInternal.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "QelTime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "QelOsTesting.h"

namespace
{

// ------------------------------------------------------------------ console

std::atomic<bool> g_consoleOn{false};
std::atomic<AppConsoleLogCallback> g_consoleCallback{nullptr};

// Indexed by the numeric level in FileHandler, so the order must follow the level values. Each
// name has at most five characters and so fits the "%-5s" column.
const char* const kShortLevelNames[QEL_LOG_NUM_LEVELS] = {
    "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "SENT", "RCVD", "ENTER", "LEAVE",
};

inline bool IsMessageLevel(int level)
{
    return level == QEL_LOG_LEVEL_SENT || level == QEL_LOG_LEVEL_RECEIVED ||
           level == QEL_LOG_LEVEL_ENTER || level == QEL_LOG_LEVEL_LEAVE;
}

// The parts of a line that both listeners print.
struct LineParts
{
    // Holds the text that the time pointer refers to, so a filled LineParts must be used in place:
    // a copy would still point into the original.
    char timeText[64];
    const char* time; // without the year: "MM-DD hh:mm:ss.mmm"
    const char* category;
    const char* thread;
    const char* function;
    const char* file;
    const char* message;
};

// Leaves no pointer null, since the handlers pass them straight to "%s". The strings are borrowed
// from the record and from timeText, so they are good only while both exist.
void GetLineParts(const QelLogRecord* record, LineParts* parts)
{
    QelLogFormatTime_(record->time, parts->timeText, sizeof(parts->timeText));
    // Skips "YYYY-": "2024-03-07 09:05:02.123" becomes "03-07 09:05:02.123". The length test
    // covers the empty text of a failed conversion, where five characters on would be past the
    // terminator.
    parts->time = std::strlen(parts->timeText) >= 5 ? parts->timeText + 5 : parts->timeText;
    const char* category = QelLogCategoryGetName(record->category);
    parts->category = category ? category : "";
    parts->thread = record->threadName ? record->threadName : "";
    parts->function = record->function && *record->function ? record->function : "<unknown func>";
    parts->file = record->file && *record->file ? record->file : "<unknown file>";
    parts->message = record->message ? record->message : "";
}

void ConsoleHandler(QelLogListener* listener, const QelLogRecord* record)
{
    // Tested per record, so a registered listener falls silent and resumes with the switch and
    // need not be registered again.
    if (!g_consoleOn.load(std::memory_order_relaxed))
        return;
    if (!listener->verbose)
    {
        if (record->message && *record->message)
            std::fprintf(stdout, "%s\n", record->message);
        return;
    }
    LineParts p;
    GetLineParts(record, &p);
    const char* level = QelLogLevelGetName(record->level);
    if (!level)
        level = "";
    // Message levels put the location before the text. Other lines pad the message to 56 columns
    // so that the locations line up; a longer message is printed whole and pushes its location to
    // the right.
    if (IsMessageLevel(record->level))
        std::fprintf(stdout, "%s %-5s %-13s [ %s, %s, %s:%d] %s\n", p.time, level, p.category,
                     p.thread, p.function, p.file, record->line, p.message);
    else
        std::fprintf(stdout, "%s %-5s %-13s %-56s [ %s, %s, %s:%d ]\n", p.time, level, p.category,
                     p.message, p.thread, p.function, p.file, record->line);
    std::fflush(stdout);
}

// ------------------------------------------------------------------ files

// Process-wide, guarded by the log lock.
struct FileLogState
{
    // AppFileLogListenerConstruct adds a trailing '/', because file names are appended directly.
    // Empty means the working directory.
    char directory[APP_FILE_LOG_PATH_MAX + 1] = "";
    // The path last chosen by CreateNewLogFile, for whichever listener asked.
    char currentPath[APP_FILE_LOG_PATH_MAX + 1] = "";
    // Borrowed from the caller and read again at each rotation, so the string must live as long as
    // files may be created.
    const char* prefix = "";
    // Counts the file being written as well.
    int maxLogFiles = 5;
};

// One state for all file listeners: constructing another one replaces the directory and prefix
// that the earlier ones use at their next rotation.
FileLogState g_files;
std::atomic<QelLogWallClockFn> g_wallClock{nullptr};

// Supplies only the stamp in file names; the times inside log lines come from the records.
QelTime WallNow()
{
    QelLogWallClockFn clock = g_wallClock.load(std::memory_order_relaxed);
    return clock ? clock() : QelTimeGetCurrentWallTime();
}

// Sort key that orders our own files by creation: a name of the form
// <prefix>YYYYMMDD_hhmmss[_N].log sorts by stamp, then by N as a number (so
// "_10" comes after "_9"); any other name keeps its own bytes.
std::string SortKey(const std::string& name, QelSizeT prefixLength)
{
    const char* rest = name.c_str() + prefixLength;
    QelSizeT n = std::strlen(rest);
    auto digits = [&](QelSizeT from, QelSizeT count)
    {
        for (QelSizeT i = from; i < from + count; ++i)
            if (rest[i] < '0' || rest[i] > '9')
                return false;
        return true;
    };
    // The length test must come first, as the fixed positions read after it exist only then: a
    // 15-character stamp plus ".log" makes 19.
    if (n < 19 || std::strcmp(rest + n - 4, ".log") != 0 || !digits(0, 8) || rest[8] != '_' ||
        !digits(9, 6))
        return name;
    if (n == 19)
        return name; // the first file of its second: counter 0
    // Here n is at least 20, so the unsigned subtractions cannot wrap. One to nine digits are
    // accepted, which matches the padding width below.
    if (rest[15] != '_' || n - 4 <= 16 || n - 4 - 16 > 9 || !digits(16, n - 4 - 16))
        return name;
    char key[64];
    // With prefix "app_", "app_20240307_090502_10.log" gets the key
    // "app_20240307_090502_000000010.log", after the key ending in "_000000009.log". The plain
    // name sorts before both, because '.' is less than '_'.
    QelSNPrintf(key, sizeof(key), "_%09lu.log", std::strtoul(rest + 16, nullptr, 10));
    return name.substr(0, prefixLength + 15) + key;
}

// Deletes the oldest files of the prefix so that `keep` remain.
void CleanupLogFiles(QelSizeT keep)
{
    const char* prefix = g_files.prefix;
    QelSizeT prefixLength = std::strlen(prefix);
    DIR* dir = opendir(g_files.directory);
    if (!dir)
    {
        ConsoleRaw(
            "Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned QEL_FALSE");
        return;
    }
    std::vector<std::pair<std::string, std::string>> files; // (sort key, name)
    while (dirent* entry = readdir(dir))
    {
        const char* name = entry->d_name;
        // After a match name[prefixLength] can be read: at the shortest it is the terminator.
        if (std::strncmp(name, prefix, prefixLength) != 0)
            continue;
        if (name[prefixLength] == 'S')
            continue; // the prefix's "S" files are not ours
        files.emplace_back(SortKey(name, prefixLength), name);
    }
    // Nothing has been deleted at this point, so giving up here leaves the directory as it was.
    if (closedir(dir) != 0)
    {
        ConsoleRaw(
            "Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned QEL_FALSE");
        return;
    }
    // Also keeps the unsigned files.size() - keep below from wrapping.
    if (files.size() <= keep)
        return;
    // Oldest first. Equal keys, as for "_1" and "_01" of one stamp, fall back to the order of the
    // names.
    std::sort(files.begin(), files.end());
    for (QelSizeT i = 0; i < files.size() - keep; ++i)
    {
        std::string path = std::string(g_files.directory) + files[i].second;
        unlink(path.c_str()); // a file that cannot be deleted is left alone
    }
}

bool PathExists(const char* path)
{
    // Any stat failure counts as "does not exist", not just a missing file.
    struct stat st;
    return stat(path, &st) == 0;
}

// The counter for a new file of this stamp: one past the highest counter of
// the stamp's files still in the directory (the plain name counts as 0), so
// that a new file always sorts after the older ones of its second, even when
// cleanup has removed the first of them. 0 when there are none.
unsigned NextCounter(const char* stamp)
{
    std::string head = std::string(g_files.prefix) + stamp;
    // With an empty directory the new path is relative, so the working directory is the one to
    // scan.
    DIR* dir = opendir(g_files.directory[0] ? g_files.directory : ".");
    // The counter then starts at 0, and the existence test in CreateNewLogFile still steps over
    // taken names.
    if (!dir)
        return 0;
    bool any = false;
    unsigned long highest = 0;
    while (dirent* entry = readdir(dir))
    {
        const char* name = entry->d_name;
        if (std::strncmp(name, head.c_str(), head.size()) != 0)
            continue;
        const char* rest = name + head.size();
        if (std::strcmp(rest, ".log") == 0)
        {
            any = true;
            continue;
        }
        // strtoul would also accept blanks or a sign, so the first character after '_' must be a
        // digit.
        if (rest[0] != '_' || rest[1] < '0' || rest[1] > '9')
            continue;
        char* end = nullptr;
        unsigned long counter = std::strtoul(rest + 1, &end, 10);
        if (std::strcmp(end, ".log") != 0)
            continue;
        any = true;
        highest = std::max(highest, counter);
    }
    closedir(dir);
    // If cleanup removed the plain file and left "_1" and "_2", the result is 3; with just the
    // plain file left it is 1.
    return any ? static_cast<unsigned>(highest + 1) : 0;
}

// Cleans up, names and opens the next file; false leaves the listener
// without a file.
bool CreateNewLogFile(AppFileLogListener* listener)
{
    // The new file takes one of the places: with a maximum of 5 and 7 files present, keep is 4,
    // three files go and the new one makes five. A maximum of 1, 0 or less keeps no older file.
    int maxFiles = g_files.maxLogFiles;
    QelSizeT keep = maxFiles > 0 ? static_cast<QelSizeT>(maxFiles - 1) : 0;
    if (g_files.directory[0] != '\0')
        CleanupLogFiles(keep);
    else
        ConsoleRaw(
            "Error in AppFileLogListenerLogFilesCleanup(): getFileList() returned QEL_FALSE");

    QelGregorianTime g;
    if (!QelGregorianTimeConstruct(&g, WallNow()))
    {
        ConsoleRaw("CreateFileName(): QelGregorianTimeConstruct() returned error!\n");
        return false;
    }
    char stamp[32];
    // 7 March 2024, 09:05:02 gives "20240307_090502". SortKey checks for exactly this shape, so
    // the two must change together.
    QelSNPrintf(stamp, sizeof(stamp), "%04d%02d%02d_%02d%02d%02d", QelGregorianTimeGetYear(&g),
                QelGregorianTimeGetMonth(&g), QelGregorianTimeGetMonthDay(&g),
                QelGregorianTimeGetHour(&g), QelGregorianTimeGetMinute(&g),
                QelGregorianTimeGetSecond(&g));
    QelGregorianTimeDestruct(&g);

    // Two files within one second would share a name and the second would
    // truncate the first: such a file gets "_1", "_2", ... before ".log".
    char path[sizeof(g_files.currentPath)];
    QelSizeT needed = 0;
    // Starts at the scanned counter and moves on while the name is taken. The upper limit makes
    // sure that the loop ends.
    for (unsigned counter = NextCounter(stamp);; ++counter)
    {
        if (counter == 0)
            needed = QelSNPrintf(path, sizeof(path), "%s%s%s%s", g_files.directory, g_files.prefix,
                                 stamp, ".log");
        else
            needed = QelSNPrintf(path, sizeof(path), "%s%s%s_%u%s", g_files.directory,
                                 g_files.prefix, stamp, counter, ".log");
        if (!PathExists(path) || counter >= 1000000)
            break;
    }
    if (needed >= sizeof(path))
        ConsoleRaw("CreateFileName(): QelSNPrintf() filename too long!\n");

    // Stored before the open, so after a failed fopen the path query returns the name that was
    // tried.
    QelStrLCpy(g_files.currentPath, path, sizeof(g_files.currentPath));
    listener->file = std::fopen(path, "wt");
    return listener->file != nullptr;
}

void FileHandler(QelLogListener* base, const QelLogRecord* record)
{
    // The user data is the AppFileLogListener itself, as set in AppFileLogListenerConstruct.
    AppFileLogListener* listener = static_cast<AppFileLogListener*>(base->userData);
    FILE* file = listener->file;
    if (!file)
        return;
    if (!base->verbose)
    {
        if (record->message && *record->message)
            std::fprintf(file, "%s\n", record->message);
    }
    else
    {
        LineParts p;
        GetLineParts(record, &p);
        // The range check guards the table index; an unknown level prints as an empty column.
        const char* level = record->level >= 0 && record->level < QEL_LOG_NUM_LEVELS
                                ? kShortLevelNames[record->level]
                                : "";
        if (IsMessageLevel(record->level))
            std::fprintf(file, "%s %-5s %-13s [ %s, %s, %s:%d ] %s\n", p.time, level, p.category,
                         p.thread, p.function, p.file, record->line, p.message);
        else
            std::fprintf(file, "%s %-5s %-13s %-56s [ %s, %s, %s:%d ]\n", p.time, level, p.category,
                         p.message, p.thread, p.function, p.file, record->line);
    }
    // Hands each record to the system at once, so lines already logged survive if the process ends
    // abruptly.
    std::fflush(file);

    // Measured after the write, so a record is never split and a file may pass the limit by its
    // last record. With a limit of 1000, a file at 990 that gets 50 more bytes rotates at 1040,
    // while one at exactly 1000 stays. A limit of 0 rotates after each written line.
    if (listener->maxSize < 0 || std::ftell(file) <= listener->maxSize)
        return;
    std::fputs("### MOVED TO NEW LOG ###", file);
    std::fclose(file);
    // Must be cleared before the next attempt: CreateNewLogFile leaves this member alone when the
    // time conversion fails, and later records would then go to a closed stream.
    listener->file = nullptr;
    if (CreateNewLogFile(listener))
        std::fseek(listener->file, 0, SEEK_SET);
}

} // namespace

// ------------------------------------------------------------------ console

void AppConsoleEnable()
{
    g_consoleOn.store(true, std::memory_order_relaxed);
}
void AppConsoleDisable()
{
    g_consoleOn.store(false, std::memory_order_relaxed);
}

// Writes to standard output directly and not through the log, so the file code can report errors
// from within a handler without re-entering the listeners. Adds no newline; null text is ignored.
void ConsoleRaw(const char* text)
{
    if (g_consoleOn.load(std::memory_order_relaxed) && text)
        std::fputs(text, stdout);
}

// Uses up args when the console is on, so the caller may only end the list afterwards.
void ConsoleMsgV(const char* format, va_list args)
{
    if (g_consoleOn.load(std::memory_order_relaxed))
        std::vprintf(format, args);
}

void ConsoleMsg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ConsoleMsgV(format, args);
    va_end(args);
}

void AppConsoleSetLogCallback(AppConsoleLogCallback callback)
{
    g_consoleCallback.store(callback);
}
AppConsoleLogCallback AppConsoleGetLogCallback()
{
    return g_consoleCallback.load();
}

AppConsoleLogListener* AppConsoleLogListenerConstruct(AppConsoleLogListener* listener,
                                                      QelAllocator* allocator)
{
    // No user data: the handler needs just the listener's verbose flag and the process-wide
    // switch.
    return QelLogListenerConstruct(listener, ConsoleHandler, nullptr, allocator);
}

void AppConsoleLogListenerDestruct(AppConsoleLogListener* listener)
{
    QelLogListenerDestruct(listener);
}

// ------------------------------------------------------------------ files

AppFileLogListener* AppFileLogListenerConstruct(AppFileLogListener* listener, const char* directory,
                                                const char* prefix, int32_t maxSize,
                                                QelAllocator* allocator)
{
    QelLogListenerConstruct(&listener->listener, FileHandler, listener, allocator);
    listener->file = nullptr;
    listener->maxSize = maxSize;
    listener->allocator = allocator;

    // Held to the end, so no other listener can rotate between the change of directory and prefix
    // and the opening of the first file.
    QelLogLockGuard_ guard;
    g_files.prefix = prefix ? prefix : "";
    QelSizeT length =
        QelStrLCpy(g_files.directory, directory ? directory : "", sizeof(g_files.directory));
    // Limits the length to what the buffer can hold, so that directory[length - 1] stays inside it
    // when the path was cut.
    length = std::min(length, sizeof(g_files.directory) - 1);
    if (length > 0 && g_files.directory[length - 1] != '/' &&
        length + 1 < sizeof(g_files.directory))
    {
        // "/tmp/logs" has length 9: the '/' goes to index 9 and the terminator to 10. A path that
        // already ends in '/' is left as it is.
        g_files.directory[length] = '/';
        g_files.directory[length + 1] = '\0';
    }
    if (!CreateNewLogFile(listener))
    {
        // Undoes the base construction, so after a null result the caller has no listener to
        // destruct.
        QelLogListenerDestruct(&listener->listener);
        return nullptr;
    }
    return listener;
}

void AppFileLogListenerDestruct(AppFileLogListener* listener)
{
    {
        // Keeps a handler on another thread from writing while the file is closed. The inner scope
        // releases this guard before the base listener is destructed.
        QelLogLockGuard_ guard;
        if (listener->file)
        {
            std::fputs("### END ###", listener->file);
            std::fclose(listener->file);
            listener->file = nullptr;
        }
    }
    QelLogListenerDestruct(&listener->listener);
}

QelLogListener* AppFileLogListenerGetListener(AppFileLogListener* listener)
{
    return &listener->listener;
}

bool AppFileLogListenerSetMessageOnly(AppFileLogListener* listener, bool flag)
{
    // Message-only is the inverse of the base listener's verbose flag; no separate state is kept.
    QelLogListenerSetVerbose(&listener->listener, !flag);
    return true;
}

bool AppFileLogListenerGetMessageOnly(AppFileLogListener* listener)
{
    return !QelLogListenerIsVerbose(&listener->listener);
}

bool AppFileLogListenerSetMaxSize(AppFileLogListener* listener, int32_t size)
{
    QelLogLockGuard_ guard;
    // Takes effect with the next record, as FileHandler compares after writing. Going below the
    // current size lets one more record into the old file before it rotates.
    listener->maxSize = size;
    return true;
}

int32_t AppFileLogListenerGetMaxSize(AppFileLogListener* listener)
{
    QelLogLockGuard_ guard;
    return listener->maxSize;
}

void AppFileLogSetMaxLogFiles(int count)
{
    QelLogLockGuard_ guard;
    // Deletes nothing by itself; CreateNewLogFile reads the value at the next rotation or
    // construction.
    g_files.maxLogFiles = count;
}

void AppFileLogListenerGetLogFilePath(char* buffer, QelSizeT size)
{
    QelLogLockGuard_ guard;
    // Process-wide: with several file listeners this is the path chosen last, not that of a
    // particular listener.
    QelStrLCpy(buffer, g_files.currentPath, size);
}

void AppFileLogListenerGetLogDirPath(char* buffer, QelSizeT size)
{
    QelLogLockGuard_ guard;
    QelStrLCpy(buffer, g_files.directory, size);
}

void QelLogSetFileWallClockForTesting(QelLogWallClockFn clock)
{
    // Null brings back the real wall clock, as WallNow tests the pointer on each call.
    g_wallClock.store(clock);
}
