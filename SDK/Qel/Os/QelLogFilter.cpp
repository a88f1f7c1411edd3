// Log filter strings (a listener's choice as text, both ways), the record
// writer and the time text every log line uses.
#include "QelLog.h"

#include "QelLogInternal.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelString.h"
#include "QelTime.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr QelLogLevelSet L(int level)
{
    return QelLogLevelSet(1) << level;
}
// All 64 bits, as the header defines "all levels". Bits above 8 belong to no level, so ApplyToken
// masks with kNineLevels or loops over the nine levels before it changes a listener.
constexpr QelLogLevelSet kAllLevels = ~QelLogLevelSet(0);
constexpr QelLogLevelSet kNineLevels = L(QEL_LOG_NUM_LEVELS) - 1;

// Every level from 0 up to and including the given one: for INFO (3) this is L(4) - 1 = 0xF, bits
// 0 to 3.
constexpr QelLogLevelSet kUpTo(int level)
{
    return L(level + 1) - 1;
}

// Pairs a filter token with the levels it stands for. ApplyToken has to turn each text into the
// same levels, otherwise written filters read back differently.
struct Descriptor
{
    const char* text;
    QelLogLevelSet levels;
};

// Written in this order; broader descriptors first so that the text stays short.
constexpr Descriptor kDescriptors[] = {
    {"all", kNineLevels},
    {"debug", kUpTo(QEL_LOG_LEVEL_DEBUG)},
    {"info", kUpTo(QEL_LOG_LEVEL_INFO)},
    {"warning", kUpTo(QEL_LOG_LEVEL_WARNING)},
    {"error", kUpTo(QEL_LOG_LEVEL_ERROR)},
    {"fatal", L(QEL_LOG_LEVEL_FATAL)},
    {"=error", L(QEL_LOG_LEVEL_ERROR)},
    {"=warning", L(QEL_LOG_LEVEL_WARNING)},
    {"=info", L(QEL_LOG_LEVEL_INFO)},
    {"=debug", L(QEL_LOG_LEVEL_DEBUG)},
    {"sent", L(QEL_LOG_LEVEL_SENT) | L(QEL_LOG_LEVEL_RECEIVED)},
    {"=sent", L(QEL_LOG_LEVEL_SENT)},
    {"=received", L(QEL_LOG_LEVEL_RECEIVED)},
    {"enter", L(QEL_LOG_LEVEL_ENTER) | L(QEL_LOG_LEVEL_LEAVE)},
    {"=enter", L(QEL_LOG_LEVEL_ENTER)},
    {"=leave", L(QEL_LOG_LEVEL_LEAVE)},
};

inline bool IsSeparator(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

// Appends items to a bounded buffer, counting the full length like snprintf.
struct TextSink
{
    char* buffer;
    QelSizeT size;
    // Counts what the whole text needs, so it can pass size once items are cut or dropped.
    QelSizeT length = 0;
    bool first = true;

    void Item(const char* descriptor, const char* category)
    {
        char item[QEL_LOG_MESSAGE_BUFFER_SIZE];
        QelSizeT n = QelSNPrintf(item, sizeof(item), "%s%s%s%s", first ? "" : " ", descriptor,
                                 category ? "@" : "", category ? category : "");
        first = false;
        // From here on n is the number of characters really held in item; the copy below must not
        // read past them.
        if (n >= sizeof(item))
            n = sizeof(item) - 1; // category names are short; stay safe
        // Testing size first keeps size - 1 from wrapping at zero. With size 8, "info" takes 4
        // characters, then " =sent" has room for 3: the buffer ends as "info =s" plus NUL while
        // length grows to 10. Later items are only counted.
        if (size > 0 && length < size - 1)
        {
            QelSizeT room = size - 1 - length;
            QelMemCpy(buffer + length, item, std::min(room, n));
            buffer[length + std::min(room, n)] = '\0';
        }
        length += n;
    }
};

// Writes the descriptors whose levels all lie in `levels` and are not all
// covered yet, adding each written one to `covered`.
void WriteDescriptors(TextSink* sink, QelLogLevelSet levels, QelLogLevelSet covered,
                      const char* category)
{
    for (const Descriptor& d : kDescriptors)
    {
        // A descriptor must fit entirely, or the text would switch on levels the listener lacks.
        // For fatal to info plus sent, "debug" fails for want of bit 4, "info" is written, the
        // narrower ones are then covered, "sent" fails for want of received, and "=sent" is
        // written: "info =sent".
        if ((d.levels & levels) != d.levels)
            continue;
        if ((d.levels & covered) == d.levels)
            continue;
        sink->Item(d.text, category);
        covered |= d.levels;
    }
}

// The text forms of the parts of a token.
enum class Part
{
    Name,
    Star,
    All,
    None
};

// Used for both halves of a token. The words win over names, so "@all" means every category even
// if one were registered under that name.
Part Classify(const char* text)
{
    if (std::strcmp(text, "*") == 0)
        return Part::Star;
    if (QelStrCaseCmp(text, "all") == 0)
        return Part::All;
    if (QelStrCaseCmp(text, "none") == 0)
        return Part::None;
    return Part::Name;
}

// Applies one token; false ends the parse.
bool ApplyToken(QelLogListener* listener, char* token, bool firstToken, bool additive)
{
    // The prefix characters may come in any order and may repeat.
    bool removing = false, plus = false, exact = false;
    for (; *token; ++token)
    {
        if (*token == '!' || *token == '-')
            removing = true;
        else if (*token == '+')
            plus = true;
        else if (*token == '=')
            exact = true;
        else
            break;
    }
    // Saved now because "none" sets removing later without being a prefix. A first token "none"
    // must still replace the whole choice, while a first "-info" only takes something away from
    // it.
    const bool removalPrefix = removing;
    // The token is split in place, so it must point into a writable buffer; the caller passes its
    // own copy.
    char* at = std::strchr(token, '@');
    const char* categoryText = nullptr;
    if (at)
    {
        *at = '\0';
        categoryText = at + 1;
    }

    // 1. Level set.
    QelLogLevelSet levels = 0;
    switch (Classify(token))
    {
    case Part::Star:
    case Part::All:
        levels = kAllLevels;
        break;
    case Part::None:
        levels = kAllLevels;
        removing = true;
        break;
    case Part::Name:
    {
        int level = QelLogGetLevelByName(token);
        if (level == QEL_LOG_LEVEL_INVALID)
            return false;
        // "=info" selects bit 3 alone, "info" selects bits 0 to 3, and "-info" again only bit 3.
        if (exact)
            levels = L(level);
        else
            AddLevelAndSiblings(&levels, level, removing);
        break;
    }
    }

    // 2. Categories (looked up before any clearing, so an unknown name
    //    leaves the listener as it was).
    bool everyCategory = true;
    bool categoryNone = false;
    QelLogCategory category = QEL_LOG_CATEGORY_INVALID;
    // Without an "@" part, everyCategory stays true, the same as for "@*" and "@all".
    if (categoryText)
    {
        switch (Classify(categoryText))
        {
        case Part::Star:
        case Part::All:
            break;
        // Turns the token into a removal from every category. The levels were already worked out
        // above, so "info@none" takes out fatal to info, not just info.
        case Part::None:
            categoryNone = true;
            removing = true;
            break;
        case Part::Name:
            category = QelLogGetCategoryByName(categoryText);
            if (category == QEL_LOG_CATEGORY_INVALID)
                return false;
            everyCategory = false;
            break;
        }
    }

    // 3. A plain first token replaces the whole choice.
    if (firstToken && !additive && !plus && !removalPrefix && !categoryNone)
        QelLogListenerClearAllLevelsAndCategories(listener);

    // 4. Change.
    if (!everyCategory)
    {
        return removing
                   ? QelLogListenerClearLevelsForCategory(listener, levels & kNineLevels, category)
                   : QelLogListenerAddLevelsForCategory(listener, levels & kNineLevels, category);
    }
    // The full set has all 512 bits, so the change also reaches categories registered later. A
    // null allocator will do because the set's storage is fixed.
    QelLogCategorySet all;
    QelLogCategorySetConstruct(&all, nullptr);
    QelLogCategorySetAddAllCategories(&all);
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
    {
        if (!((levels >> level) & 1u))
            continue;
        bool ok = removing ? QelLogListenerClearCategoriesForLevel(listener, &all, level)
                           : QelLogListenerAddCategoriesForLevel(listener, &all, level);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Only ever adds bits to the set, also when removing: the caller then clears the collected levels.
// Removing narrows the severity levels to the one named, so that dropping info keeps fatal, error
// and warning. Sent/received and enter/leave go in pairs either way. An invalid level leaves the
// set unchanged.
void AddLevelAndSiblings(QelLogLevelSet* set, int level, bool removing)
{
    switch (level)
    {
    case QEL_LOG_LEVEL_FATAL:
    case QEL_LOG_LEVEL_ERROR:
    case QEL_LOG_LEVEL_WARNING:
    case QEL_LOG_LEVEL_INFO:
    case QEL_LOG_LEVEL_DEBUG:
        *set |= removing ? L(level) : kUpTo(level);
        break;
    case QEL_LOG_LEVEL_SENT:
    case QEL_LOG_LEVEL_RECEIVED:
        *set |= L(QEL_LOG_LEVEL_SENT) | L(QEL_LOG_LEVEL_RECEIVED);
        break;
    case QEL_LOG_LEVEL_ENTER:
    case QEL_LOG_LEVEL_LEAVE:
        *set |= L(QEL_LOG_LEVEL_ENTER) | L(QEL_LOG_LEVEL_LEAVE);
        break;
    default:
        break;
    }
}

bool QelLogListenerSetLevelsAndCategoriesFromString(QelLogListener* listener, const char* text,
                                                    bool additive)
{
    if (!listener)
        return false;
    // Null text succeeds and changes nothing, as does text made up only of separators, since no
    // token reaches ApplyToken.
    if (!text)
        return true;
    // Tokens are cut in place, so the work is done on a copy, which holds at most 1023 characters.
    char buffer[QEL_LOG_MESSAGE_BUFFER_SIZE];
    QelStrLCpy(buffer, text, sizeof(buffer));

    // Held across all tokens: delivery (which takes the lock) then sees the
    // choice before or after the whole string, never a half-applied one.
    QelLogLockGuard_ guard;
    bool first = true;
    char* p = buffer;
    while (*p)
    {
        while (IsSeparator(*p))
            ++p;
        if (!*p)
            break;
        char* token = p;
        while (*p && !IsSeparator(*p))
            ++p;
        // Steps over the separator only when there is one; at the end of the text p stays on the
        // NUL that stops the outer loop.
        if (*p)
            *p++ = '\0';
        if (!ApplyToken(listener, token, first, additive))
            return false;
        first = false;
    }
    return true;
}

QelSizeT QelLogListenerGetLevelsAndCategoriesAsCStr(QelLogListener* listener, char* buffer,
                                                    QelSizeT size)
{
    if (size > 0)
        buffer[0] = '\0';
    TextSink sink{buffer, size};
    QelLogLockGuard_ guard;

    QelLogCategorySet registered;
    QelLogCategorySetConstruct(&registered, nullptr);
    QelLogGetRegisteredSet_(&registered);

    QelLogCategoryRef refs[QEL_LOG_MAX_CATEGORIES];
    QelSizeT count = 0;
    for (QelLogCategory i = 0; i < QEL_LOG_MAX_CATEGORIES; ++i)
        if (QelLogCategorySetHasCategory(&registered, i))
            refs[count++] = {QelLogCategoryGetName(i), i};
    // Sorting by name makes the text independent of registration order; names that differ only in
    // case keep their index order.
    std::stable_sort(refs, refs + count,
                     [](const QelLogCategoryRef& a, const QelLogCategoryRef& b)
                     { return QelLogCategoryRefLess(&a, &b); });

    // Levels chosen for all registered categories, written once without an "@" part.
    QelLogLevelSet global = 0;
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
        if (QelLogCategorySetContains_(&listener->sets[level], &registered))
            global |= L(level);
    WriteDescriptors(&sink, global, 0, nullptr);

    for (QelSizeT i = 0; i < count; ++i)
    {
        QelLogLevelSet levels = 0;
        for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
            if (QelLogCategorySetHasCategory(&listener->sets[level], refs[i].index))
                levels |= L(level);
        // Passing global as already covered leaves only what this category has beyond it: with
        // info global and debug added for one category, the text is "info" followed by "debug@"
        // and its name.
        WriteDescriptors(&sink, levels, global, refs[i].name);
    }
    return sink.length;
}

bool QelLogListenerAppendLevelsAndCategoriesToString(QelLogListener* listener, QelString* string)
{
    char small[512];
    QelSizeT length = QelLogListenerGetLevelsAndCategoriesAsCStr(listener, small, sizeof(small));
    // The length excludes the NUL, so 511 still fits the small buffer and 512 goes to the heap.
    if (length < sizeof(small))
        return QelStringAppendCStrLen(string, small, length) != nullptr;
    // Rare: a long choice. Measure, then write into a heap buffer of that size.
    char* big = static_cast<char*>(std::malloc(length + 1));
    if (!big)
        return false;
    // The choice may have grown in between; write what the buffer holds.
    QelSizeT again = QelLogListenerGetLevelsAndCategoriesAsCStr(listener, big, length + 1);
    // The lock is released between the two calls, so the second length can be larger or smaller.
    // The smaller of the two is what the buffer really holds.
    bool ok = QelStringAppendCStrLen(string, big, std::min(again, length)) != nullptr;
    std::free(big);
    return ok;
}

void QelLogFormatTime_(QelInt64 wallTime, char* buffer, QelSizeT size)
{
    QelGregorianTime g;
    // A time that cannot be converted gives an empty text, so callers can print the buffer either
    // way.
    if (!QelGregorianTimeConstruct(&g, wallTime))
    {
        if (size > 0)
            buffer[0] = '\0';
        return;
    }
    // The fraction is cut, not rounded: 123999999 ns prints as .123.
    QelSNPrintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", QelGregorianTimeGetYear(&g),
                QelGregorianTimeGetMonth(&g), QelGregorianTimeGetMonthDay(&g),
                QelGregorianTimeGetHour(&g), QelGregorianTimeGetMinute(&g),
                QelGregorianTimeGetSecond(&g),
                static_cast<int>(QelGregorianTimeGetNanosecond(&g) / 1000000));
    QelGregorianTimeDestruct(&g);
}

void QelLogRecordWrite_(const QelLogRecord* record, bool verbose, bool pipeForm,
                        QelLogPrintFn print, void* context)
{
    const char* message = record->message ? record->message : "";
    if (!verbose)
    {
        // An empty message prints nothing at all, not even a blank line.
        if (*message)
            print(context, "%s\n", message);
        return;
    }
    char time[64];
    QelLogFormatTime_(record->time, time, sizeof(time));
    const char* level = QelLogLevelGetName(record->level);
    const char* category = QelLogCategoryGetName(record->category);
    const char* thread = record->threadName ? record->threadName : "";
    const char* function = record->function ? record->function : "";
    const char* file = record->file ? record->file : "";
    // Both look-ups return NULL for unknown values, which must not reach a %s.
    if (!level)
        level = "";
    if (!category)
        category = "";

    if (pipeForm)
    {
        // Enter and leave records show the function name in the last column instead of the
        // message.
        bool trace = record->level == QEL_LOG_LEVEL_ENTER || record->level == QEL_LOG_LEVEL_LEAVE;
        // Category and thread are padded and also cut to 15 characters to keep the columns
        // aligned; the level is only padded.
        print(context, "%s|%-8s|%-15.15s|%-15.15s|%s\n", time, level, category, thread,
              trace ? function : message);
        return;
    }
    // This form builds one line from several print calls, so the sink must append and not add line
    // ends itself. Missing location, function or message parts are left out together with their
    // colon.
    print(context, "%s: %s: %s: %s", time, level, category, thread);
    if (*file && record->line != 0)
        print(context, ": %s:%d", file, record->line);
    if (*function)
        print(context, ": %s", function);
    if (*message)
        print(context, ": %s", message);
    print(context, "\n");
}
