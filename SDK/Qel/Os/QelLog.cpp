// The log module's core: category registry, level and category sets,
// listeners, and delivery of records.
//
// The listened sets (per level, the union of every registered listener's
// categories) are atomics so that a record nobody wants is rejected with one
// unlocked bit test; everything else happens under the recursive module lock.
#include "QelLog.h"

#include "QelAssert.h"
#include "QelLogInternal.h"
#include "QelMutex.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "QelThread.h"
#include "QelTime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr QelUint64 kAllWords = ~QelUint64(0);
// The bits of the real levels: with nine of them (1 << 9) - 1 = 511, bits 0 to 8. It masks off the
// high bits that an all-levels set also carries.
constexpr QelLogLevelSet kNineLevels = (QelLogLevelSet(1) << QEL_LOG_NUM_LEVELS) - 1;

// Indexed by level number, so the order is fixed: FATAL is 0 and LEAVE is 8.
const char* const kLevelNames[QEL_LOG_NUM_LEVELS] = {
    "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "SENT", "RECEIVED", "ENTER", "LEAVE",
};

// The category registry and the listener list. Indices are handed out densely, so the bits set in
// registered are 0 to categoryCount - 1; both must change together.
struct LogState
{
    // Nesting depth of QelLogInitialize; set-up runs on 0 -> 1 and teardown on 1 -> 0.
    int initCount = 0;
    QelMutex lock;
    QelLogCategorySet registered;
    QelSizeT categoryCount = 0;
    // Borrowed pointers: the registry copies no text, so the strings must outlive their
    // registration.
    const char* names[QEL_LOG_MAX_CATEGORIES];
    const char* descriptions[QEL_LOG_MAX_CATEGORIES];
    QelLogCategorySet allCategories;
    // Growable array of borrowed listener pointers; only the array itself belongs to the module.
    QelLogListener** listeners = nullptr;
    QelSizeT listenerCount = 0;
    QelSizeT listenerCapacity = 0;
    // Takes the place of an unregistered category when a record is delivered.
    QelLogCategory unknownCategory = 0;
};

LogState g_log;

// Read without the lock on every log call; written under it.
std::atomic<QelSizeT> g_registeredListeners{0};
// Category 130 at level 3 is word [3][2], bit 2. A reader may see a change a little late; a bit
// that is still set costs only a locked pass, because QelLogDo_ checks each listener's own set
// again.
std::atomic<QelUint64> g_listened[QEL_LOG_NUM_LEVELS][QEL_LOG_CATEGORY_SET_WORDS];

inline bool ValidLevel(int level)
{
    return level >= 0 && level < QEL_LOG_NUM_LEVELS;
}

// The word is index / 64 and the bit index % 64: index 70 is bit 6 of word 1. The range test comes
// first, so a too large index answers false instead of reading past the words.
inline bool TestBit(const QelLogCategorySet* set, QelLogCategory index)
{
    return index < QEL_LOG_MAX_CATEGORIES && ((set->words[index >> 6] >> (index & 63)) & 1u);
}

inline bool IsRegistered(QelLogCategory index)
{
    return TestBit(&g_log.registered, index);
}

bool SetIsEmpty(const QelLogCategorySet* set)
{
    for (QelUint64 w : set->words)
        if (w != 0)
            return false;
    return true;
}

// Within 0..511, the bits at unregistered indices must be all set or all
// clear: a set either names registered categories only or also covers every
// slot that may be registered later.
bool SetIsValid(const QelLogCategorySet* set)
{
    // With categories 0 to 2 registered, the mask for word 0 is ~7. The set {0, 2} has no bit
    // under it and passes; a full set, even with category 1 removed, fills it and passes; {0, 5}
    // has bit 5 but not bit 6 and is refused.
    bool anySet = false, anyClear = false;
    for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
    {
        QelUint64 invalid = ~g_log.registered.words[w];
        QelUint64 bits = set->words[w] & invalid;
        if (bits != 0)
            anySet = true;
        // A word whose 64 slots are all registered has invalid == 0 and raises neither flag.
        if (bits != invalid)
            anyClear = true;
    }
    return !(anySet && anyClear);
}

// The same rule for levels: the bits above the real ones must be all clear or all set. Level 12
// alone leaves high = 1 << 3 = 8 and is refused, while an all-levels set with level 3 removed
// still passes.
inline bool LevelSetIsValid(QelLogLevelSet levels)
{
    QelLogLevelSet high = levels >> QEL_LOG_NUM_LEVELS;
    return high == 0 || high == (kAllWords >> QEL_LOG_NUM_LEVELS);
}

// Rebuilds the union from scratch, because a bit that one listener drops may still be wanted by
// another. The caller holds the lock and must call this after every change to a listener's sets or
// to the list, or the unlocked test keeps answering from the old selection.
void RecomputeListened()
{
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
    {
        for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
        {
            QelUint64 bits = 0;
            for (QelSizeT i = 0; i < g_log.listenerCount; ++i)
                bits |= g_log.listeners[i]->sets[level].words[w];
            g_listened[level][w].store(bits, std::memory_order_relaxed);
        }
    }
    g_registeredListeners.store(g_log.listenerCount, std::memory_order_release);
}

// Brings the summaries up to date after the categories `touched` changed at
// the levels `levels`.
void UpdateSummaries(QelLogListener* listener, const QelLogCategorySet* touched,
                     QelLogLevelSet levels)
{
    // A touched category is cleared first and then rebuilt from all levels: one that was removed
    // at ERROR stays in the summary while INFO still has it. A level likewise stays as long as
    // another category uses it.
    for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
        listener->categorySummary.words[w] &= ~touched->words[w];
    listener->levelSummary &= ~levels;
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
    {
        const QelLogCategorySet* set = &listener->sets[level];
        for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
            listener->categorySummary.words[w] |= set->words[w] & touched->words[w];
        if ((levels >> level) & 1u && !SetIsEmpty(set))
            listener->levelSummary |= QelLogLevelSet(1) << level;
    }
}

// Builds a mask for UpdateSummaries. The category must be below QEL_LOG_MAX_CATEGORIES; both
// callers have checked that it is registered.
void SingleCategorySet(QelLogCategorySet* set, QelLogCategory category)
{
    std::memset(set->words, 0, sizeof(set->words));
    set->allocator = nullptr;
    set->words[category >> 6] = QelUint64(1) << (category & 63);
}

// Has no range check of its own: the caller must have made sure that category is below
// QEL_LOG_MAX_CATEGORIES, or the write lands outside words.
void ChangeBit(QelLogCategorySet* set, QelLogCategory category, bool on)
{
    QelUint64 mask = QelUint64(1) << (category & 63);
    if (on)
        set->words[category >> 6] |= mask;
    else
        set->words[category >> 6] &= ~mask;
}

enum class SetOp
{
    Replace,
    Add,
    Clear
};

// Shared body of the functions that change a whole category set at one level. Everything is
// checked before the first word is written, so a refused call leaves the listener as it was.
// SetIsValid runs under the lock because it reads the registered set, which another thread may be
// extending.
bool ChangeCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set, int level,
                              SetOp op)
{
    if (!listener || !set || !ValidLevel(level))
        return false;
    QelLogLockGuard_ guard;
    if (!SetIsValid(set))
        return false;
    QelLogCategorySet* target = &listener->sets[level];
    for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
    {
        switch (op)
        {
        case SetOp::Replace:
            // The slots of unregistered categories are copied too, so a listener given all
            // categories also hears those registered later, without another call.
            target->words[w] = set->words[w];
            break;
        case SetOp::Add:
            target->words[w] |= set->words[w];
            break;
        case SetOp::Clear:
            target->words[w] &= ~set->words[w];
            break;
        }
    }
    // Replace can change categories that are absent from set, so every registered one is
    // recomputed; Add and Clear change only bits present in set.
    UpdateSummaries(listener, op == SetOp::Replace ? &g_log.registered : set,
                    QelLogLevelSet(1) << level);
    RecomputeListened();
    return true;
}

enum class LevelOp
{
    Follow,
    Add,
    Clear
};

// With levels {1, 3}, value 10, Follow turns the category on at 1 and 3 and off at every other
// level; Add only turns it on at those two, and Clear only turns it off there.
bool ChangeLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                             QelLogCategory category, LevelOp op)
{
    if (!listener || !LevelSetIsValid(levels))
        return false;
    QelLogLockGuard_ guard;
    if (!IsRegistered(category))
        return false;
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
    {
        bool inLevels = (levels >> level) & 1u;
        if (op == LevelOp::Follow)
            ChangeBit(&listener->sets[level], category, inLevels);
        else if (inLevels)
            ChangeBit(&listener->sets[level], category, op == LevelOp::Add);
    }
    QelLogCategorySet touched;
    SingleCategorySet(&touched, category);
    // Follow may have changed the category at every level, the other two only at the levels named.
    // The mask drops the high bits of an all-levels set.
    UpdateSummaries(listener, &touched, op == LevelOp::Follow ? kNineLevels : levels & kNineLevels);
    RecomputeListened();
    return true;
}

// Registering is idempotent by name: a known name returns its old index and keeps its first
// description. A new name takes the next free index, and a full registry gives
// QEL_LOG_CATEGORY_INVALID. Entries are not removed one by one, so an index holds until the last
// uninitialisation. The caller holds the lock, except during start-up.
QelLogCategory RegisterLocked(const char* name, const char* description)
{
    for (QelSizeT i = 0; i < g_log.categoryCount; ++i)
        if (std::strcmp(g_log.names[i], name) == 0)
            return i;
    if (g_log.categoryCount >= QEL_LOG_MAX_CATEGORIES)
        return QEL_LOG_CATEGORY_INVALID;
    QelLogCategory index = g_log.categoryCount;
    g_log.names[index] = name;
    g_log.descriptions[index] = description;
    ChangeBit(&g_log.registered, index, true);
    g_log.categoryCount = index + 1;
    return index;
}

} // namespace

// ------------------------------------------------------------------ internal

void QelLogLock_()
{
    QelMutexLock(&g_log.lock);
}
void QelLogUnlock_()
{
    QelMutexUnlock(&g_log.lock);
}

// Copies the words only, so out keeps its allocator. The result is a snapshot: categories
// registered afterwards are missing from it.
void QelLogGetRegisteredSet_(QelLogCategorySet* out)
{
    QelLogLockGuard_ guard;
    std::memcpy(out->words, g_log.registered.words, sizeof(out->words));
}

// True when other is a subset of set; an empty other is therefore contained in every set. It takes
// no lock, so neither set may change during the call.
bool QelLogCategorySetContains_(const QelLogCategorySet* set, const QelLogCategorySet* other)
{
    for (int w = 0; w < QEL_LOG_CATEGORY_SET_WORDS; ++w)
        if ((set->words[w] & other->words[w]) != other->words[w])
            return false;
    return true;
}

// ------------------------------------------------------------------ module

bool QelLogInitialize()
{
    if (g_log.initCount != 0)
    {
        ++g_log.initCount;
        return true;
    }
    // The lock lives as long as the process: code that logs, or looks a
    // category up, while the module is not initialised (before the first
    // initialisation or after the last uninitialisation) finds no category,
    // but must not lock a destroyed mutex.
    static bool lockBuilt = false;
    if (!lockBuilt)
    {
        // On failure initCount is still 0 and lockBuilt still false, so the next call tries again.
        if (!QelMutexConstruct(&g_log.lock))
            return false;
        lockBuilt = true;
    }
    // The registry has to be emptied before QelUnknown is registered below, since RegisterLocked
    // searches the first categoryCount names and sets a bit in registered.
    QelLogCategorySetConstruct(&g_log.registered, nullptr);
    QelLogCategorySetConstruct(&g_log.allCategories, nullptr);
    for (QelUint64& w : g_log.allCategories.words)
        w = kAllWords;
    g_log.categoryCount = 0;
    g_log.listeners = nullptr;
    g_log.listenerCount = 0;
    g_log.listenerCapacity = 0;
    for (auto& level : g_listened)
        for (auto& word : level)
            word.store(0, std::memory_order_relaxed);
    g_registeredListeners.store(0, std::memory_order_release);
    // Gets index 0, as categoryCount has just been reset. The lock is not taken here because
    // start-up runs on one thread.
    g_log.unknownCategory =
        RegisterLocked("QelUnknown", "Log records with an unknown or unregistered log category");
    g_log.initCount = 1;
    return true;
}

void QelLogUninitialize()
{
    if (g_log.initCount <= 0)
        QelDoAssert_("initCount >= 0", __func__, __FILE__, __LINE__);
    if (--g_log.initCount != 0)
        return;
    // With the count at 0, QelLogDo_ returns at its first test, before it gets to the registry or
    // the listener array freed below.
    g_registeredListeners.store(0, std::memory_order_release);
    for (auto& level : g_listened)
        for (auto& word : level)
            word.store(0, std::memory_order_relaxed);
    // Frees the pointer array only; the listeners belong to whoever constructed them.
    std::free(g_log.listeners);
    g_log.listeners = nullptr;
    g_log.listenerCount = g_log.listenerCapacity = 0;
    // From here on, lookups by name or index find nothing. Indices handed out earlier are void, so
    // after a new start the modules must register again.
    g_log.categoryCount = 0;
    std::memset(g_log.registered.words, 0, sizeof(g_log.registered.words));
}

// ------------------------------------------------------------------ categories

QelLogCategory QelLogRegisterCategory(const char* name, const char* description)
{
    // Modules register from their own initialise, after the Os table has
    // started this module; before that there is no registry (and no lock).
    if (!name || g_log.initCount == 0)
        return QEL_LOG_CATEGORY_INVALID;
    QelLogLockGuard_ guard;
    return RegisterLocked(name, description ? description : "");
}

QelLogCategory QelLogCategoryRegister(const char* name)
{
    return QelLogRegisterCategory(name, "");
}

// A linear search with an exact strcmp match. Names are unique in the registry, because
// registering one twice returns the first index.
QelLogCategory QelLogGetCategoryByName(const char* name)
{
    if (!name)
        return QEL_LOG_CATEGORY_INVALID;
    QelLogLockGuard_ guard;
    for (QelSizeT i = 0; i < g_log.categoryCount; ++i)
        if (std::strcmp(g_log.names[i], name) == 0)
            return i;
    return QEL_LOG_CATEGORY_INVALID;
}

QelLogCategory QelLogCategoryGetByName(const char* name)
{
    return QelLogGetCategoryByName(name);
}

// Passes a registered index through unchanged. Since indices are dense, a caller can count up from
// 0 until this returns QEL_LOG_CATEGORY_INVALID.
QelLogCategory QelLogGetCategoryByIndex(QelLogCategory index)
{
    QelLogLockGuard_ guard;
    return IsRegistered(index) ? index : QEL_LOG_CATEGORY_INVALID;
}

// The result is the pointer given at registration, not a copy, so it stays usable after the lock
// is released.
const char* QelLogCategoryGetName(QelLogCategory index)
{
    QelLogLockGuard_ guard;
    return IsRegistered(index) ? g_log.names[index] : nullptr;
}

const char* QelLogCategoryGetDescription(QelLogCategory index)
{
    QelLogLockGuard_ guard;
    return IsRegistered(index) ? g_log.descriptions[index] : nullptr;
}

// Counts the built-in QelUnknown too, so it is 1 right after the first initialisation.
QelSizeT QelLogGetNumberOfCategories()
{
    QelLogLockGuard_ guard;
    return g_log.categoryCount;
}

QelSizeT QelLogCategoryGetCount()
{
    return QelLogGetNumberOfCategories();
}

// ------------------------------------------------------------------ levels

const char* QelLogLevelGetName(int level)
{
    return ValidLevel(level) ? kLevelNames[level] : nullptr;
}

// Matches with QelStrCaseCmp, whereas category names need an exact strcmp match. NULL and unknown
// text both give QEL_LOG_LEVEL_INVALID.
int QelLogGetLevelByName(const char* text)
{
    if (!text)
        return QEL_LOG_LEVEL_INVALID;
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
        if (QelStrCaseCmp(text, kLevelNames[level]) == 0)
            return level;
    return QEL_LOG_LEVEL_INVALID;
}

int QelLogLevelGetByName(const char* text)
{
    return QelLogGetLevelByName(text);
}
int QelLogGetLevelByIndex(int n)
{
    return ValidLevel(n) ? n : QEL_LOG_LEVEL_INVALID;
}
int QelLogGetNumberOfLevels()
{
    return QEL_LOG_NUM_LEVELS;
}
int QelLogLevelGetCount()
{
    return QEL_LOG_NUM_LEVELS;
}

// ------------------------------------------------------------------ level sets

QelLogLevelSet* QelLogLevelSetConstruct(QelLogLevelSet* set)
{
    *set = 0;
    return set;
}

QelLogLevelSet* QelLogLevelSetConstructWithLevel(QelLogLevelSet* set, int level)
{
    *set = 0;
    QelLogLevelSetAddLevel(set, level);
    return set;
}

// Takes any bit position from 0 to 63, not just the real levels. Beyond that the shift would be
// undefined, so the call changes nothing and still returns true. Adding a single position above
// the real levels makes LevelSetIsValid refuse an otherwise ordinary set.
bool QelLogLevelSetAddLevel(QelLogLevelSet* set, int level)
{
    if (level >= 0 && level < 64)
        *set |= QelLogLevelSet(1) << level;
    return true;
}

bool QelLogLevelSetRemoveLevel(QelLogLevelSet* set, int level)
{
    if (level >= 0 && level < 64)
        *set &= ~(QelLogLevelSet(1) << level);
    return true;
}

bool QelLogLevelSetHasLevel(const QelLogLevelSet* set, int level)
{
    return level >= 0 && level < 64 && ((*set >> level) & 1u);
}

bool QelLogLevelSetIsEmpty(const QelLogLevelSet* set)
{
    return *set == 0;
}
// Sets all 64 bits, which is the full form that LevelSetIsValid accepts.
void QelLogLevelSetAddAllLevels(QelLogLevelSet* set)
{
    *set = kAllWords;
}
void QelLogLevelSetRemoveAllLevels(QelLogLevelSet* set)
{
    *set = 0;
}
void QelLogLevelSetDestruct(QelLogLevelSet*) {}

// ------------------------------------------------------------------ category sets

QelLogCategorySet* QelLogCategorySetConstruct(QelLogCategorySet* set, QelAllocator* allocator)
{
    set->allocator = allocator;
    std::memset(set->words, 0, sizeof(set->words));
    return set;
}

// An index out of range returns NULL before set is touched, so set is then left unconstructed.
QelLogCategorySet* QelLogCategorySetConstructWithCategory(QelLogCategorySet* set,
                                                          QelLogCategory index,
                                                          QelAllocator* allocator)
{
    if (index >= QEL_LOG_MAX_CATEGORIES)
        return nullptr;
    QelLogCategorySetConstruct(set, allocator);
    ChangeBit(set, index, true);
    return set;
}

// Takes over the allocator pointer together with the words, unlike QelLogCategorySetAssign.
QelLogCategorySet* QelLogCategorySetConstructCopy(QelLogCategorySet* set,
                                                  const QelLogCategorySet* other)
{
    *set = *other;
    return set;
}

// Copies the words and keeps set's own allocator, so reading a listener's selection into a
// caller's set does not tie that set to the listener's allocator.
QelLogCategorySet* QelLogCategorySetAssign(QelLogCategorySet* set, const QelLogCategorySet* other)
{
    std::memcpy(set->words, other->words, sizeof(set->words));
    return set;
}

// Checks the range but not the registration; whether the set is acceptable is decided by
// SetIsValid when it is given to a listener.
bool QelLogCategorySetAddCategory(QelLogCategorySet* set, QelLogCategory index)
{
    if (index >= QEL_LOG_MAX_CATEGORIES)
        return false;
    ChangeBit(set, index, true);
    return true;
}

// An index out of range cannot be in the set, so removing it succeeds without a change.
bool QelLogCategorySetRemoveCategory(QelLogCategorySet* set, QelLogCategory index)
{
    if (index < QEL_LOG_MAX_CATEGORIES)
        ChangeBit(set, index, false);
    return true;
}

bool QelLogCategorySetHasCategory(const QelLogCategorySet* set, QelLogCategory index)
{
    return TestBit(set, index);
}

bool QelLogCategorySetIsEmpty(const QelLogCategorySet* set)
{
    return SetIsEmpty(set);
}

// Fills the slots of unregistered categories as well. This is the all-set form that SetIsValid
// accepts, and it makes later categories count as selected.
bool QelLogCategorySetAddAllCategories(QelLogCategorySet* set)
{
    for (QelUint64& w : set->words)
        w = kAllWords;
    return true;
}

void QelLogCategorySetRemoveAllCategories(QelLogCategorySet* set)
{
    std::memset(set->words, 0, sizeof(set->words));
}

void QelLogCategorySetDestruct(QelLogCategorySet*) {}

// ------------------------------------------------------------------ category refs

QelLogCategoryRef* QelLogCategoryRefConstructCopy(QelLogCategoryRef* ref,
                                                  const QelLogCategoryRef* other)
{
    *ref = *other;
    return ref;
}

QelLogCategoryRef* QelLogCategoryRefAssign(QelLogCategoryRef* ref, const QelLogCategoryRef* other)
{
    *ref = *other;
    return ref;
}

// Refs are compared by name, not by address. QelLogCategoryRefLess uses the same comparison, so
// ordering and equality agree.
bool QelLogCategoryRefEqual(const QelLogCategoryRef* a, const QelLogCategoryRef* b)
{
    return QelStrCaseCmp(a->name, b->name) == 0;
}

bool QelLogCategoryRefLess(const QelLogCategoryRef* a, const QelLogCategoryRef* b)
{
    return QelStrCaseCmp(a->name, b->name) < 0;
}

bool QelLogCategoryRefSwap(QelLogCategoryRef* a, QelLogCategoryRef* b)
{
    QelLogCategoryRef t = *a;
    *a = *b;
    *b = t;
    return true;
}

void QelLogCategoryRefDestruct(QelLogCategoryRef*) {}

// ------------------------------------------------------------------ records

int QelLogRecordGetLevel(const QelLogRecord* r)
{
    return r->level;
}
QelLogCategory QelLogRecordGetCategory(const QelLogRecord* r)
{
    return r->category;
}
const char* QelLogRecordGetFile(const QelLogRecord* r)
{
    return r->file;
}
int QelLogRecordGetLine(const QelLogRecord* r)
{
    return r->line;
}
const char* QelLogRecordGetFunction(const QelLogRecord* r)
{
    return r->function;
}
// The text is only borrowed for the callback: QelLogDoFormattedV_ passes a buffer on its stack. A
// listener that keeps a message must copy it.
const char* QelLogRecordGetMessage(const QelLogRecord* r)
{
    return r->message;
}
const char* QelLogRecordGetThreadName(const QelLogRecord* r)
{
    return r->threadName;
}
QelInt64 QelLogRecordGetTime(const QelLogRecord* r)
{
    return r->time;
}

// ------------------------------------------------------------------ listeners

QelLogListener* QelLogListenerConstruct(QelLogListener* listener, QelLogListenerCallback callback,
                                        void* userData, QelAllocator* allocator)
{
    // A new listener selects nothing, so registering it brings no records until levels and
    // categories are set.
    listener->callback = callback;
    for (QelLogCategorySet& set : listener->sets)
        QelLogCategorySetConstruct(&set, allocator);
    listener->levelSummary = 0;
    QelLogCategorySetConstruct(&listener->categorySummary, allocator);
    listener->verbose = true;
    listener->userData = userData;
    return listener;
}

// Does not unregister: a registered listener must go through QelLogUnregisterListener first,
// because the list still holds its pointer.
void QelLogListenerDestruct(QelLogListener* listener)
{
    for (QelLogCategorySet& set : listener->sets)
        QelLogCategorySetDestruct(&set);
    QelLogCategorySetDestruct(&listener->categorySummary);
}

// Keeps the pointer only, so the listener must stay alive and in place until it is unregistered.
// Duplicates are not looked for: a listener registered twice has two entries and gets each record
// twice.
bool QelLogRegisterListener(QelLogListener* listener)
{
    if (!listener)
        return false;
    QelLogLockGuard_ guard;
    if (g_log.listenerCount == g_log.listenerCapacity)
    {
        // Capacity grows 2, 4, 8 and so on. The first realloc gets NULL and acts as malloc; when
        // one fails, the old array is still valid and stays in use, as the new pointer is stored
        // only after the check.
        QelSizeT capacity = g_log.listenerCapacity ? g_log.listenerCapacity * 2 : 2;
        void* grown = std::realloc(g_log.listeners, capacity * sizeof(QelLogListener*));
        if (!grown)
            return false;
        g_log.listeners = static_cast<QelLogListener**>(grown);
        g_log.listenerCapacity = capacity;
    }
    g_log.listeners[g_log.listenerCount++] = listener;
    RecomputeListened();
    return true;
}

// Removes the first matching entry. Delivery holds the same lock, so when this returns on another
// thread, no callback through that entry is still running.
bool QelLogUnregisterListener(QelLogListener* listener)
{
    QelLogLockGuard_ guard;
    for (QelSizeT i = 0; i < g_log.listenerCount; ++i)
    {
        if (g_log.listeners[i] != listener)
            continue;
        // Closes the gap and keeps the order of delivery: removing entry 1 of 4 moves 4 - 1 - 1 =
        // 2 pointers, removing the last one moves none.
        std::memmove(&g_log.listeners[i], &g_log.listeners[i + 1],
                     (g_log.listenerCount - i - 1) * sizeof(QelLogListener*));
        --g_log.listenerCount;
        RecomputeListened();
        return true;
    }
    return false;
}

// Switches a single category at a single level. The listener need not be registered yet; its
// selection then enters the union when it registers.
bool QelLogListenerSetLevelAndCategory(QelLogListener* listener, int level, QelLogCategory category,
                                       bool on)
{
    if (!listener || !ValidLevel(level))
        return false;
    QelLogLockGuard_ guard;
    if (!IsRegistered(category))
        return false;
    ChangeBit(&listener->sets[level], category, on);
    QelLogCategorySet touched;
    SingleCategorySet(&touched, category);
    UpdateSummaries(listener, &touched, QelLogLevelSet(1) << level);
    RecomputeListened();
    return true;
}

bool QelLogListenerSetCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                         int level)
{
    return ChangeCategoriesForLevel(listener, set, level, SetOp::Replace);
}

bool QelLogListenerAddCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                         int level)
{
    return ChangeCategoriesForLevel(listener, set, level, SetOp::Add);
}

bool QelLogListenerClearCategoriesForLevel(QelLogListener* listener, const QelLogCategorySet* set,
                                           int level)
{
    return ChangeCategoriesForLevel(listener, set, level, SetOp::Clear);
}

bool QelLogListenerSetLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                        QelLogCategory category)
{
    return ChangeLevelsForCategory(listener, levels, category, LevelOp::Follow);
}

bool QelLogListenerAddLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                        QelLogCategory category)
{
    return ChangeLevelsForCategory(listener, levels, category, LevelOp::Add);
}

bool QelLogListenerClearLevelsForCategory(QelLogListener* listener, QelLogLevelSet levels,
                                          QelLogCategory category)
{
    return ChangeLevelsForCategory(listener, levels, category, LevelOp::Clear);
}

// With every set empty both summaries are known to be empty, so they are reset directly instead of
// through UpdateSummaries.
bool QelLogListenerClearAllLevelsAndCategories(QelLogListener* listener)
{
    QelLogLockGuard_ guard;
    for (QelLogCategorySet& set : listener->sets)
        QelLogCategorySetRemoveAllCategories(&set);
    QelLogCategorySetRemoveAllCategories(&listener->categorySummary);
    listener->levelSummary = 0;
    RecomputeListened();
    return true;
}

bool QelLogListenerHasLevelAndCategory(QelLogListener* listener, int level, QelLogCategory category)
{
    if (!ValidLevel(level))
        return false;
    QelLogLockGuard_ guard;
    return TestBit(&listener->sets[level], category);
}

// A level out of range is answered with an empty set and true, not with a failure. Otherwise out
// is a copy made under the lock and does not follow later changes.
bool QelLogListenerGetCategoriesForLevel(QelLogListener* listener, int level,
                                         QelLogCategorySet* out)
{
    if (!ValidLevel(level))
    {
        QelLogCategorySetRemoveAllCategories(out);
        return true;
    }
    QelLogLockGuard_ guard;
    QelLogCategorySetAssign(out, &listener->sets[level]);
    return true;
}

// Collects the answer from the per-level sets, as no mask per category is stored. Bits above the
// real levels stay clear, even when the listener was given an all-levels set.
QelLogLevelSet QelLogListenerGetLevelsForCategory(QelLogListener* listener, QelLogCategory category)
{
    QelLogLockGuard_ guard;
    QelLogLevelSet levels = 0;
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
        if (TestBit(&listener->sets[level], category))
            levels |= QelLogLevelSet(1) << level;
    return levels;
}

// Reads the summary kept by UpdateSummaries: a level is included when at least one category is
// selected at it.
QelLogLevelSet QelLogListenerGetLevels(QelLogListener* listener)
{
    QelLogLockGuard_ guard;
    return listener->levelSummary;
}

bool QelLogListenerGetCategories(QelLogListener* listener, QelLogCategorySet* out)
{
    QelLogLockGuard_ guard;
    QelLogCategorySetAssign(out, &listener->categorySummary);
    return true;
}

void QelLogListenerSetVerbose(QelLogListener* listener, bool flag)
{
    QelLogLockGuard_ guard;
    listener->verbose = flag;
}

void QelLogListenerVerbose(QelLogListener* listener, bool flag)
{
    QelLogListenerSetVerbose(listener, flag);
}
bool QelLogListenerIsVerbose(const QelLogListener* listener)
{
    QelLogLockGuard_ guard;
    return listener->verbose;
}
// Needs no lock, because no function here changes userData after construction.
void* QelLogListenerGetUserData(const QelLogListener* listener)
{
    return listener->userData;
}
// All sets of a listener are constructed with the same allocator, and the functions that change a
// selection write only words, so the first set can answer for all.
QelAllocator* QelLogListenerGetAllocator(const QelLogListener* listener)
{
    return listener->sets[0].allocator;
}

// ------------------------------------------------------------------ logging

bool QelLogHasListener_(int level, QelLogCategory category)
{
    // The cast folds both bounds into one test: level -1 becomes a huge unsigned number and fails.
    // Both checks protect the array index below.
    if (static_cast<unsigned>(level) >= QEL_LOG_NUM_LEVELS || category >= QEL_LOG_MAX_CATEGORIES)
        return false;
    return (g_listened[level][category >> 6].load(std::memory_order_relaxed) >> (category & 63)) &
           1u;
}

bool QelLogHasListener(int level, QelLogCategory category)
{
    // Function tracing is switched off here, whatever the listeners select.
    if (level == QEL_LOG_LEVEL_ENTER || level == QEL_LOG_LEVEL_LEAVE)
        return false;
    // The logging functions below ask QelLogHasListener_ directly, so the switch-off applies only
    // to callers that test here first.
    return QelLogHasListener_(level, category);
}

void QelLogDo_(int level, QelLogCategory category, const char* file, int line, const char* function,
               const char* message)
{
    if (g_registeredListeners.load(std::memory_order_relaxed) == 0)
        return;
    if (!ValidLevel(level))
        QelDoAssert_("level < QEL_LOG_NUM_LEVELS", __func__, __FILE__, __LINE__);
    if (!QelLogHasListener_(level, category))
        return;

    bool warnUnknown = false;
    {
        // Held through the callbacks, so the list cannot change from another thread during
        // delivery. The lock is recursive, which lets a callback log or change listeners itself;
        // other threads' records wait until it returns.
        QelLogLockGuard_ guard;
        // Gets here when a listener selected every slot, registered or not. The record then goes
        // on as QelUnknown, to the listeners that chose that category at this level.
        if (!IsRegistered(category))
        {
            category = g_log.unknownCategory;
            warnUnknown = true;
        }
        QelLogRecord record = {level, category, file, line, function, message, nullptr, 0};
        // The vector is re-read after every callback: a callback may register
        // or unregister listeners.
        for (QelSizeT i = 0; i < g_log.listenerCount; ++i)
        {
            QelLogListener* listener = g_log.listeners[i];
            // The unlocked test only said that some listener wanted the record; here each
            // listener's own set decides, for the category as it may have been replaced above.
            if (!TestBit(&listener->sets[level], category))
                continue;
            // A null threadName marks the record as not yet completed. Time and name are fetched
            // once, for the first listener that takes the record, so all of them see the same
            // values; the fallback text keeps the pointer non-null afterwards.
            if (!record.threadName)
            {
                record.time = QelTimeGetCurrentWallTime();
                QelThread* self = QelThreadSelf();
                const char* name = self ? QelThreadGetName(self) : nullptr;
                record.threadName = (name && *name) ? name : "[System thread]";
            }
            listener->callback(listener, &record);
        }
    }
    // Sent after the lock guard's scope has ended. QelUnknown is itself registered, so the nested
    // call does not set warnUnknown again and the recursion stops after one step.
    if (warnUnknown)
        QelLogDo_(QEL_LOG_LEVEL_WARNING, g_log.unknownCategory, file, line, function,
                  "Log called with unknown or uninitialized category");
}

void QelLogDoFormattedV_(int level, QelLogCategory category, const char* file, int line,
                         const char* function, const char* format, va_list args)
{
    // Tested before formatting, so an unwanted record costs no formatting work.
    if (!QelLogHasListener_(level, category))
        return;
    char message[QEL_LOG_MESSAGE_BUFFER_SIZE];
    QelSizeT needed = QelVSNPrintf(message, sizeof(message), format, args);
    QelLogDo_(level, category, file, line, function, message);
    // A result equal to the buffer size already counts as truncated, because the terminator needs
    // one byte. The shortened text has gone out by then; the notice follows as a separate WARNING,
    // seen only by listeners of this category at that level.
    if (needed >= sizeof(message))
        QelLogDo_(QEL_LOG_LEVEL_WARNING, category, file, line, function,
                  "Formatted log message truncated");
}

void QelLogDoFormatted_(int level, QelLogCategory category, const char* file, int line,
                        const char* function, const char* format, ...)
{
    // QelLogDoFormattedV_ repeats this test for its direct callers; here it saves setting up the
    // argument list.
    if (!QelLogHasListener_(level, category))
        return;
    va_list args;
    va_start(args, format);
    QelLogDoFormattedV_(level, category, file, line, function, format, args);
    va_end(args);
}

// Takes the same arguments as QelLogDoFormatted_ but formats and delivers nothing: any call that
// is really executed raises an assertion.
void QelLogDummyFormatted_(int, QelLogCategory, const char*, int, const char*, const char*, ...)
{
    QelDoAssert_("QEL_FALSE", __func__, __FILE__, __LINE__);
}
