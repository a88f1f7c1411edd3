// String tables: per-language tables loaded from UTF-16 files and the
// process-wide current table.
#include "AppStrings.h"

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUtf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Keeps one process-wide table of UTF-8 strings behind a mutex, and per-instance language tables
// whose lines can be copied over it. Construction sets the entry count, fills the current table
// from the caller's defaults, then reads each language file, splits it into lines and converts
// them from UTF-16. The count has to be set before the defaults, because it decides the table's
// size. Selecting a language overwrites the current entries by index, and lookups read the current
// table alone. Destroying an instance also empties that shared table.
QelLogCategory AppCategory()
{
    return QelLogGetCategoryByName("App");
}

// Looks the category up at each use and drops the message when it is not registered. The do/while
// makes the macro a single statement, so it can be the body of an unbraced if.
#define STRINGS_LOG(level, ...)                                                                    \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = AppCategory();                                                  \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)

// The current table: holdAppStringsTable with holdNumTableStrings entries.
std::mutex g_tableMutex;
// Guarded by g_tableMutex. The entries are built with the malloc allocator, not with an AppStrings
// instance's allocator.
std::vector<QelString> g_holdAppStringsTable;
// The wanted number of entries. It can exceed the vector's size: after AppStringsSetNumStrings the
// vector is empty until the defaults are loaded.
uint32_t g_holdNumTableStrings = 0;
QelString g_emptyString = {nullptr, nullptr, 0, 0};

// The caller must hold g_tableMutex. QelString has to be destructed by hand, so clearing the
// vector alone would leak the texts. The count stays as it is, which lets
// AppStringsSetDefaultStringTable clear first and then resize to it.
void ClearTableLocked()
{
    for (QelString& s : g_holdAppStringsTable)
        QelStringDestruct(&s);
    g_holdAppStringsTable.clear();
}

// Also cleans up after a construction that stopped halfway: the block was zeroed when allocated,
// so tables not reached have constructed false and are skipped. The block's size is computed from
// numLanguages, so callers must reset that field only afterwards.
void ReleaseLanguages(AppStrings* strings)
{
    if (!strings->tables)
        return;
    for (int32_t i = 0; i < strings->numLanguages; ++i)
        if (strings->tables[i].constructed)
            QelVector_QelStringDestruct(&strings->tables[i].entries);
    QelAllocatorDeallocate(strings->allocator, strings->tables,
                           sizeof(AppStringsLanguage_) *
                               static_cast<size_t>(strings->numLanguages));
    // Makes a second call return at once instead of freeing the block again.
    strings->tables = nullptr;
}

// Reads a whole language file as 16-bit units. Problems with the file are
// warnings (false, *fatal stays false); only an allocation failure is fatal.
bool ReadLanguageFile(const char* path, QelAllocator* allocator, std::vector<uint16_t>* units,
                      bool* fatal)
{
    *fatal = false;
    FILE* file = std::fopen(path, "rb");
    if (!file)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "fopen() returned error for file %s! with error %s",
                    path, std::strerror(errno));
        return false;
    }
    bool ok = false;
    long size = -1;
    // Each step runs only when the one before it succeeded, and all branches meet at the fclose()
    // below. ok becomes true only after a complete read.
    if (std::fseek(file, 0, SEEK_END) != 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "fseek() returned error for file %s!", path);
    }
    else if ((size = std::ftell(file)) < 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "ftell() returned error for file %s!", path);
    }
    else if (size % 2 != 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "length of file %s incorrrect!", path);
    }
    else if (std::fseek(file, 0, SEEK_SET) != 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "fseek() returned error for file %s!", path);
    }
    else
    {
        // The contents plus two zero bytes, from the table's allocator so
        // that its limits apply to file data as well.
        size_t bytes = static_cast<size_t>(size) + 2;
        // A file larger than the allocator's limit is treated like a failed allocation, and so is
        // fatal. The two extra bytes mean that even an empty file asks for a non-empty block.
        void* block = bytes <= QelAllocatorGetMaxSize(allocator)
                          ? QelAllocatorAllocate(allocator, bytes)
                          : nullptr;
        if (!block)
        {
            STRINGS_LOG(QEL_LOG_LEVEL_ERROR, "ReadStringFiles() returned error!");
            *fatal = true;
        }
        else
        {
            std::memset(block, 0, bytes);
            size_t count = static_cast<size_t>(size) / 2;
            // Reads in items of two bytes, so the result counts units: a 10-byte file must give 5.
            // An empty file gives 0 of 0 and counts as read.
            size_t read = std::fread(block, 2, count, file);
            if (read == count)
            {
                const uint16_t* p = static_cast<const uint16_t*>(block);
                units->assign(p, p + count);
                ok = true;
            }
            else
            {
                STRINGS_LOG(QEL_LOG_LEVEL_WARNING,
                            "fread() returned error or incorrect length for file %s!", path);
            }
            QelAllocatorDeallocate(allocator, block, bytes);
        }
    }
    std::fclose(file);
    return ok;
}

// Splits the units into lines: a run of CR and LF ends one line, and a last
// line without an ending counts too.
std::vector<std::pair<size_t, size_t>> SplitLines(const std::vector<uint16_t>& units)
{
    // Pairs of start and length, in units. "A\r\n\r\nB" gives (0,1) and (5,1): the blank line
    // vanishes, so it cannot stand for an empty entry. A break at the very beginning does give an
    // empty first line (0,0).
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0, i = 0, n = units.size();
    while (i < n)
    {
        if (units[i] == '\r' || units[i] == '\n')
        {
            lines.emplace_back(start, i - start);
            while (i < n && (units[i] == '\r' || units[i] == '\n'))
                ++i;
            start = i;
        }
        else
        {
            ++i;
        }
    }
    // When the text ends with a break, start equals n here and no extra empty line is added.
    if (start < n)
        lines.emplace_back(start, n - start);
    return lines;
}

} // namespace

// On failure s is already destructed, so the caller must not destruct it again.
QelString* AppStringsConstructFromUtf16(QelString* s, const uint16_t* units, size_t count,
                                        QelAllocator* allocator)
{
    if (!QelStringConstructDefault(s, allocator))
        return nullptr;
    // Three bytes per unit is the upper bound: a single unit needs at most 3 bytes in UTF-8, and a
    // surrogate pair needs 4 for its two units.
    if (count > 0 && !QelStringReserve(s, count * 3))
    {
        QelStringDestruct(s);
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
        {
            // Joins the pair, for example D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
            // extra increment skips the low half, which would otherwise be read again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            c = 0xFFFD;
        }
        uint8_t bytes[4];
        size_t n = QelUcs4ToUtf8(c, bytes);
        if (!QelStringAppendCStrLen(s, reinterpret_cast<const char*>(bytes), n))
        {
            QelStringDestruct(s);
            return nullptr;
        }
    }
    return s;
}

// Replaces the shared current table on every path, so pointers obtained from an earlier table end
// here. Without info the result is a valid instance with no languages and an empty current table.
AppStrings* AppStringsConstruct(AppStrings* strings, ZeltoClientAppStringsInfo_* info,
                                QelAllocator* allocator)
{
    std::memset(strings, 0, sizeof(*strings));
    strings->allocator = allocator;
    strings->currentLanguage = -1;
    if (!info)
    {
        AppStringsSetNumStrings(0);
        return strings;
    }

    info->loadedLanguages = 0;
    int32_t numLanguages = info->numLanguages > 0 ? info->numLanguages : 0;
    // The mask is a signed 32-bit field: bits 0 to 30 are used and the sign bit stays clear.
    if (numLanguages > 31)
        numLanguages = 31; // one bit of the loaded mask each
    AppStringsSetNumStrings(info->numStrings);
    if (!AppStringsSetDefaultStringTable(info->defaultTable))
    {
        STRINGS_LOG(QEL_LOG_LEVEL_ERROR, "QelAllocatorAllocate() returned error!");
        return nullptr;
    }
    if (numLanguages > 0)
    {
        size_t bytes = sizeof(AppStringsLanguage_) * static_cast<size_t>(numLanguages);
        void* block = QelAllocatorAllocate(allocator, bytes);
        if (!block)
        {
            STRINGS_LOG(QEL_LOG_LEVEL_ERROR, "QelAllocatorAllocate() returned error!");
            AppStringsSetNumStrings(0);
            return nullptr;
        }
        std::memset(block, 0, bytes);
        strings->tables = static_cast<AppStringsLanguage_*>(block);
        strings->numLanguages = numLanguages;
    }

    bool failed = false;
    for (int32_t k = 0; k < numLanguages && !failed; ++k)
    {
        AppStringsLanguage_* table = &strings->tables[k];
        if (!QelVector_QelStringConstructDefault(&table->entries, allocator))
        {
            STRINGS_LOG(QEL_LOG_LEVEL_ERROR,
                        "QelVectorConstructDefault(StringTableEntry)( returned error!");
            failed = true;
            break;
        }
        table->constructed = true;
        const char* name = info->languageFileNames ? info->languageFileNames[k] : nullptr;
        // A language without a file name keeps its slot, so later indexes do not shift, but its
        // table stays empty and its bit clear.
        if (!name)
            continue;
        // The two parts are joined as they are, so the folder must bring its own trailing
        // separator.
        std::string path = std::string(info->folder ? info->folder : "") + name;

        std::vector<uint16_t> units;
        bool fatal = false;
        if (!ReadLanguageFile(path.c_str(), allocator, &units, &fatal))
        {
            // An unreadable file moves on to the next language; a fatal error ends the loop
            // through its condition.
            failed = fatal;
            continue;
        }
        // Set before the lines are counted, so the bit says that the file was read, not that its
        // table has entries.
        info->loadedLanguages |= 1 << k;

        std::vector<std::pair<size_t, size_t>> lines = SplitLines(units);
        // A file holds one line fewer than there are strings: 101 strings expect 100 lines. The
        // signed 64-bit type turns 0 strings into -1, which no file matches, instead of a huge
        // count.
        int64_t expected = static_cast<int64_t>(info->numStrings) - 1;
        if (static_cast<int64_t>(lines.size()) != expected)
        {
            STRINGS_LOG(QEL_LOG_LEVEL_WARNING,
                        "Table %u with %u entries does not match master table with %u entries!",
                        static_cast<unsigned>(k), static_cast<unsigned>(lines.size()),
                        static_cast<unsigned>(expected < 0 ? 0 : expected));
            continue;
        }
        for (const auto& [start, length] : lines)
        {
            QelString line;
            if (!AppStringsConstructFromUtf16(&line, units.data() + start, length, allocator))
            {
                STRINGS_LOG(QEL_LOG_LEVEL_ERROR,
                            "QelVectorPushBack(StringTableEntry) returned error!");
                failed = true;
                break;
            }
            bool pushed = QelVector_QelStringPushBack(&table->entries, &line);
            // Released on both outcomes, hence before the result of the push is tested.
            QelStringDestruct(&line);
            if (!pushed)
            {
                STRINGS_LOG(QEL_LOG_LEVEL_ERROR,
                            "QelVectorPushBack(StringTableEntry) returned error!");
                failed = true;
                break;
            }
        }
        if (failed)
            STRINGS_LOG(QEL_LOG_LEVEL_ERROR, "PrepareStringTables() returned error!");
    }
    // One fatal error discards the languages already read as well, and the caller sees a mask of
    // 0. The tables are released before numLanguages is reset because the release needs it.
    if (failed)
    {
        ReleaseLanguages(strings);
        strings->numLanguages = 0;
        info->loadedLanguages = 0;
        AppStringsSetNumStrings(0);
        return nullptr;
    }
    strings->loadedLanguages = info->loadedLanguages;
    return strings;
}

// Leaves the memory of the AppStrings itself to the caller. A repeated call finds no tables, but
// empties the shared current table again.
void AppStringsDestruct(AppStrings* strings)
{
    ReleaseLanguages(strings);
    strings->numLanguages = 0;
    strings->currentLanguage = -1;
    AppStringsSetNumStrings(0);
}

int32_t AppStringsGetNumLanguages(AppStrings* strings)
{
    return strings->numLanguages;
}

int32_t AppStringsGetCurrentLanguage(AppStrings* strings)
{
    return strings->currentLanguage;
}

// An index that is too large falls back to language 0 and can still succeed. When the result is
// false, the current table and the current language are unchanged.
bool AppStringsSetCurrentLanguage(AppStrings* strings, uint32_t index)
{
    STRINGS_LOG(QEL_LOG_LEVEL_DEBUG, "AppStringsSetCurrentLanguage index to: %d ",
                static_cast<int>(index));
    if (strings->numLanguages <= 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "Table for language is empty!");
        return false;
    }
    if (index >= static_cast<uint32_t>(strings->numLanguages))
    {
        STRINGS_LOG(
            QEL_LOG_LEVEL_WARNING,
            "Language index %u invalid, only %u languages supported. Setting to default (English)!",
            index, static_cast<unsigned>(strings->numLanguages));
        index = 0;
    }
    const QelVector_QelString* entries = &strings->tables[index].entries;
    size_t count = QelVector_QelStringSize(entries);
    if (!strings->tables[index].constructed || count == 0)
    {
        STRINGS_LOG(QEL_LOG_LEVEL_WARNING, "Table for language index %u unavailable!", index);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        // The last entry has no line in the language files and keeps its text: with 101 strings,
        // entries 0 to 99 are overwritten and 100 is not. The other two bounds keep the loop
        // inside both tables.
        uint32_t limit = g_holdNumTableStrings > 0 ? g_holdNumTableStrings - 1 : 0;
        for (uint32_t i = 0; i < limit && i < count && i < g_holdAppStringsTable.size(); ++i)
        {
            // Assign keeps the old text when memory runs out.
            QelStringAssign(&g_holdAppStringsTable[i], &entries->begin[i]);
        }
    }
    strings->currentLanguage = static_cast<int32_t>(index);
    return true;
}

// Empties the table as well as setting the count. Until the defaults are loaded,
// AppStringsGetNumStrings reports the new count while lookups give the empty string.
void AppStringsSetNumStrings(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    ClearTableLocked();
    g_holdNumTableStrings = count;
}

uint32_t AppStringsGetNumStrings()
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    return g_holdNumTableStrings;
}

// The caller's array must hold at least as many pointers as the count set before. A null array
// fills the table with empty texts.
bool AppStringsSetDefaultStringTable(const char* const* table)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    ClearTableLocked();
    QelAllocator* allocator = QelMallocAllocatorGet();
    g_holdAppStringsTable.resize(g_holdNumTableStrings);
    for (uint32_t i = 0; i < g_holdNumTableStrings; ++i)
    {
        const char* text = table && table[i] ? table[i] : "";
        if (!QelStringConstructCStr(&g_holdAppStringsTable[i], text, allocator))
        {
            // Entries from i on were never constructed, so they are cut off before the clearing
            // destructs the rest. A failure at 3 leaves 0 to 2 to destruct.
            g_holdAppStringsTable.resize(i);
            ClearTableLocked();
            return false;
        }
    }
    return true;
}

// Returns a pointer into the table, not a copy. The index is checked against the vector rather
// than the count, which covers the time when the count is set but the table is still empty.
const QelString* AppStringsGetStringPrivate(uint32_t index)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (index >= g_holdAppStringsTable.size())
        return &g_emptyString;
    return &g_holdAppStringsTable[index];
}

// The new text lasts until the table is reset or a language switch overwrites that index. False
// means an index out of range or a failed copy.
bool AppStringsSetString(uint32_t index, const QelString* string)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (index >= g_holdAppStringsTable.size())
        return false;
    return QelStringAssign(&g_holdAppStringsTable[index], string) != nullptr;
}
