#pragma once
// Process-wide logging: named categories, nine levels, listeners that each
// choose levels per category. A record nobody wants costs one unlocked bit
// test; formatting, the clock and the lock are only paid for wanted records.
//
// Typical use in a module:
//   static QelLogCategory g_category;                       // set in the module's Initialize
//   g_category = QelLogRegisterCategory("QelStun", "STUN messages");
//   QEL_LOG_DEBUG(g_category, "sent %u bytes", n);
#include "QelAllocator.h"
#include "QelTypes.h"

#include <cstdarg>
#include <cstdint>

struct QelString;

// ---------------------------------------------------------------- levels
// The numbers are fixed (filter strings and stored settings rely on them).
enum QelLogLevel
{
    QEL_LOG_LEVEL_FATAL = 0,
    QEL_LOG_LEVEL_ERROR = 1,
    QEL_LOG_LEVEL_WARNING = 2,
    QEL_LOG_LEVEL_INFO = 3,
    QEL_LOG_LEVEL_DEBUG = 4,
    QEL_LOG_LEVEL_SENT = 5,
    QEL_LOG_LEVEL_RECEIVED = 6,
    QEL_LOG_LEVEL_ENTER = 7,
    QEL_LOG_LEVEL_LEAVE = 8,
};
#define QEL_LOG_NUM_LEVELS 9
// Returned by level look-ups that find nothing.
#define QEL_LOG_LEVEL_INVALID 9

#define QEL_LOG_MAX_CATEGORIES 512
// Registry index; QEL_LOG_CATEGORY_INVALID (all bits set) means "no category".
typedef QelSizeT QelLogCategory;
#define QEL_LOG_CATEGORY_INVALID ((QelLogCategory)-1)

// Formatted messages are cut to this many characters (plus NUL).
#define QEL_LOG_MESSAGE_BUFFER_SIZE 1024

// Bit n set for level n; all 64 bits set means "all levels".
typedef QelUint64 QelLogLevelSet;

// A set of category indices 0..511. It may name indices that are not
// registered yet; a set holding all 512 bits means every category, including
// ones registered later. Fixed storage: no operation on it can run out of
// memory; the allocator is kept for the owner's bookkeeping.
#define QEL_LOG_CATEGORY_SET_WORDS (QEL_LOG_MAX_CATEGORIES / 64)
struct QelLogCategorySet
{
    QelAllocator* allocator;
    QelUint64 words[QEL_LOG_CATEGORY_SET_WORDS];
};

struct QelLogCategoryRef
{
    const char* name;
    QelLogCategory index;
};

// Built on the logging thread's stack; valid only during a listener callback.
struct QelLogRecord
{
    int level;
    QelLogCategory category;
    const char* file;
    int line;
    const char* function;
    const char* message;
    const char* threadName;
    QelInt64 time; // wall clock, ns since 1970-01-01 UTC
};

struct QelLogListener;
typedef void (*QelLogListenerCallback)(QelLogListener* listener, const QelLogRecord* record);

// Embedded in its owner. Change it only through the functions below.
struct QelLogListener
{
    QelLogListenerCallback callback;
    QelLogCategorySet sets[QEL_LOG_NUM_LEVELS];
    QelLogLevelSet levelSummary;       // levels whose set is not empty
    QelLogCategorySet categorySummary; // union of the nine sets
    QelBool verbose;
    void* userData;
};

// ---------------------------------------------------------------- module
bool QelLogInitialize();
void QelLogUninitialize();

// ---------------------------------------------------------------- categories
// Registering a name again returns its index; -1 when 512 exist. The strings
// are not copied: they must live as long as the process.
QelLogCategory QelLogRegisterCategory(const char* name, const char* description);
QelLogCategory QelLogCategoryRegister(const char* name);
QelLogCategory QelLogGetCategoryByName(const char* name); // exact case; -1 when unknown
QelLogCategory QelLogCategoryGetByName(const char* name);
QelLogCategory QelLogGetCategoryByIndex(QelLogCategory index);  // index when registered, else -1
const char* QelLogCategoryGetName(QelLogCategory index);        // NULL when not registered
const char* QelLogCategoryGetDescription(QelLogCategory index); // NULL when not registered
QelSizeT QelLogGetNumberOfCategories();
QelSizeT QelLogCategoryGetCount();

// ---------------------------------------------------------------- levels
const char* QelLogLevelGetName(int level);  // "FATAL".."LEAVE", NULL above 8
int QelLogGetLevelByName(const char* text); // case-insensitive; 9 when unknown
int QelLogLevelGetByName(const char* text);
int QelLogGetLevelByIndex(int n); // n below 9, else 9
int QelLogGetNumberOfLevels();
int QelLogLevelGetCount();

// ---------------------------------------------------------------- level sets
QelLogLevelSet* QelLogLevelSetConstruct(QelLogLevelSet* set);
QelLogLevelSet* QelLogLevelSetConstructWithLevel(QelLogLevelSet* set, int level);
bool QelLogLevelSetAddLevel(QelLogLevelSet* set, int level);
bool QelLogLevelSetRemoveLevel(QelLogLevelSet* set, int level);
bool QelLogLevelSetHasLevel(const QelLogLevelSet* set, int level);
bool QelLogLevelSetIsEmpty(const QelLogLevelSet* set);
void QelLogLevelSetAddAllLevels(QelLogLevelSet* set);
void QelLogLevelSetRemoveAllLevels(QelLogLevelSet* set);
void QelLogLevelSetDestruct(QelLogLevelSet* set);

// ---------------------------------------------------------------- category sets
QelLogCategorySet* QelLogCategorySetConstruct(QelLogCategorySet* set, QelAllocator* allocator);
// NULL when the index is outside 0..511.
QelLogCategorySet* QelLogCategorySetConstructWithCategory(QelLogCategorySet* set,
                                                          QelLogCategory index,
                                                          QelAllocator* allocator);
QelLogCategorySet* QelLogCategorySetConstructCopy(QelLogCategorySet* set,
                                                  const QelLogCategorySet* other);
QelLogCategorySet* QelLogCategorySetAssign(QelLogCategorySet* set, const QelLogCategorySet* other);
bool QelLogCategorySetAddCategory(QelLogCategorySet* set, QelLogCategory index);
bool QelLogCategorySetRemoveCategory(QelLogCategorySet* set, QelLogCategory index);
bool QelLogCategorySetHasCategory(const QelLogCategorySet* set, QelLogCategory index);
bool QelLogCategorySetIsEmpty(const QelLogCategorySet* set);
bool QelLogCategorySetAddAllCategories(QelLogCategorySet* set);
void QelLogCategorySetRemoveAllCategories(QelLogCategorySet* set);
void QelLogCategorySetDestruct(QelLogCategorySet* set);

// ---------------------------------------------------------------- category refs
// Equality and order compare names case-insensitively.
QelLogCategoryRef* QelLogCategoryRefConstructCopy(QelLogCategoryRef* ref,
                                                  const QelLogCategoryRef* other);
QelLogCategoryRef* QelLogCategoryRefAssign(QelLogCategoryRef* ref, const QelLogCategoryRef* other);
bool QelLogCategoryRefEqual(const QelLogCategoryRef* a, const QelLogCategoryRef* b);
bool QelLogCategoryRefLess(const QelLogCategoryRef* a, const QelLogCategoryRef* b);
bool QelLogCategoryRefSwap(QelLogCategoryRef* a, QelLogCategoryRef* b);
void QelLogCategoryRefDestruct(QelLogCategoryRef* ref);

// ---------------------------------------------------------------- records
int QelLogRecordGetLevel(const QelLogRecord* record);
QelLogCategory QelLogRecordGetCategory(const QelLogRecord* record);
const char* QelLogRecordGetFile(const QelLogRecord* record);
int QelLogRecordGetLine(const QelLogRecord* record);
const char* QelLogRecordGetFunction(const QelLogRecord* record);
const char* QelLogRecordGetMessage(const QelLogRecord* record);
const char* QelLogRecordGetThreadName(const QelLogRecord* record);
QelInt64 QelLogRecordGetTime(const QelLogRecord* record);

// printf-like sink taking its context first (as fprintf takes its stream).
typedef int (*QelLogPrintFn)(void* context, const char* format, ...);
// Writes one record: verbose pipe form, verbose colon form, or the bare message.
void QelLogRecordWrite_(const QelLogRecord* record, bool verbose, bool pipeForm,
                        QelLogPrintFn print, void* context);

// ---------------------------------------------------------------- listeners
// Bool results are false on an invalid level, an unregistered category or an
// invalid set. The log lock is recursive and held while callbacks run: a
// callback may log, but must never wait for another thread that logs.
QelLogListener* QelLogListenerConstruct(QelLogListener* listener, QelLogListenerCallback callback,
                                        void* userData, QelAllocator* allocator);
void QelLogListenerDestruct(QelLogListener* listener); // unregister first
bool QelLogRegisterListener(QelLogListener* listener);
bool QelLogUnregisterListener(QelLogListener* listener);

bool QelLogListenerSetLevelAndCategory(QelLogListener* listener, int level, QelLogCategory category,
                                       bool on);
bool QelLogListenerSetCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                         int level);
bool QelLogListenerAddCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                         int level);
bool QelLogListenerClearCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                           int level);
bool QelLogListenerSetLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                        QelLogCategory category);
bool QelLogListenerAddLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                        QelLogCategory category);
bool QelLogListenerClearLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                          QelLogCategory category);
bool QelLogListenerClearAllLevelsAndCategories(QelLogListener* listener);
bool QelLogListenerHasLevelAndCategory(QelLogListener* listener, int level,
                                       QelLogCategory category);
bool QelLogListenerGetCategoriesForLevel(QelLogListener* listener, int level,
                                         QelLogCategorySet* out);
QelLogLevelSet QelLogListenerGetLevelsForCategory(QelLogListener* listener,
                                                  QelLogCategory category);
QelLogLevelSet QelLogListenerGetLevels(QelLogListener* listener);
bool QelLogListenerGetCategories(QelLogListener* listener, QelLogCategorySet* out);
void QelLogListenerSetVerbose(QelLogListener* listener, bool flag);
void QelLogListenerVerbose(QelLogListener* listener, bool flag);
bool QelLogListenerIsVerbose(const QelLogListener* listener);
void* QelLogListenerGetUserData(const QelLogListener* listener);
QelAllocator* QelLogListenerGetAllocator(const QelLogListener* listener);

// Filter strings: tokens like "info", "+debug@QelStun", "=sent@QelStun",
// "-info", "none". False at the first unknown level/category (earlier tokens
// stay applied).
bool QelLogListenerSetLevelsAndCategoriesFromString(QelLogListener* listener, const char* text,
                                                    bool additive);
// Returns the full text's length (like snprintf); writes what fits.
QelSizeT QelLogListenerGetLevelsAndCategoriesAsCStr(QelLogListener* listener, char* buffer,
                                                    QelSizeT size);
bool QelLogListenerAppendLevelsAndCategoriesToString(QelLogListener* listener, QelString* string);
// Adds a level's group (the implication table) to a level set.
void AddLevelAndSiblings(QelLogLevelSet* set, int level, bool removing);

// ---------------------------------------------------------------- logging
// False for ENTER, LEAVE and invalid levels: function tracing stays off.
bool QelLogHasListener(int level, QelLogCategory category);
// Unlocked bit test: is the category in the listened set of the level (0..8).
bool QelLogHasListener_(int level, QelLogCategory category);
void QelLogDo_(int level, QelLogCategory category, const char* file, int line, const char* function,
               const char* message);
void QelLogDoFormatted_(int level, QelLogCategory category, const char* file, int line,
                        const char* function, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void QelLogDoFormattedV_(int level, QelLogCategory category, const char* file, int line,
                         const char* function, const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));
// Stands in for switched-off logging; reaching it stops the process.
[[noreturn]] void QelLogDummyFormatted_(int level, QelLogCategory category, const char* file,
                                        int line, const char* function, const char* format, ...);

// The macros test before evaluating the arguments, so an unwanted record
// costs no argument evaluation, no formatting and no lock.
#define QEL_LOG(level, category, ...)                                                              \
    do                                                                                             \
    {                                                                                              \
        if (QelLogHasListener_((level), (category)))                                               \
            QelLogDoFormatted_((level), (category), __FILE__, __LINE__, __func__, __VA_ARGS__);    \
    } while (0)
#define QEL_LOG_FATAL(category, ...) QEL_LOG(QEL_LOG_LEVEL_FATAL, category, __VA_ARGS__)
#define QEL_LOG_ERROR(category, ...) QEL_LOG(QEL_LOG_LEVEL_ERROR, category, __VA_ARGS__)
#define QEL_LOG_WARNING(category, ...) QEL_LOG(QEL_LOG_LEVEL_WARNING, category, __VA_ARGS__)
#define QEL_LOG_INFO(category, ...) QEL_LOG(QEL_LOG_LEVEL_INFO, category, __VA_ARGS__)
#define QEL_LOG_DEBUG(category, ...) QEL_LOG(QEL_LOG_LEVEL_DEBUG, category, __VA_ARGS__)
#define QEL_LOG_SENT(category, ...) QEL_LOG(QEL_LOG_LEVEL_SENT, category, __VA_ARGS__)
#define QEL_LOG_RECEIVED(category, ...) QEL_LOG(QEL_LOG_LEVEL_RECEIVED, category, __VA_ARGS__)
// Unformatted message text.
#define QEL_LOG_TEXT(level, category, message)                                                     \
    do                                                                                             \
    {                                                                                              \
        if (QelLogHasListener_((level), (category)))                                               \
            QelLogDo_((level), (category), __FILE__, __LINE__, __func__, (message));               \
    } while (0)
