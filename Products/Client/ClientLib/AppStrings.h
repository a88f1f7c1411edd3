#pragma once
// The client library's user-visible texts: one current table indexed by
// number, filled from the caller's default table and overlaid with the lines
// of a language file. Every entry of the current table is a UTF-8 QelString;
// language files (UTF-16 in the machine's byte order, one string per line)
// are converted when they are loaded, so readers see one representation.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "ZeltoClient.h"

#include <cstdint>

struct AppStringsLanguage_
{
    QelVector_QelString entries; // one UTF-8 string per line
    bool constructed;
};

struct AppStrings_
{
    QelAllocator* allocator;
    int32_t numLanguages;
    int32_t currentLanguage; // -1 until a language is set
    AppStringsLanguage_* tables;
    int32_t loadedLanguages; // bit k: language k's file was read completely
};
typedef AppStrings_ AppStrings;

// Unreadable or malformed language files are warnings that leave their
// language empty; only allocation failures make construction fail (NULL).
AppStrings* AppStringsConstruct(AppStrings* strings, ZeltoClientAppStringsInfo_* info,
                                QelAllocator* allocator);
// Releases the language tables and the current table.
void AppStringsDestruct(AppStrings* strings);
int32_t AppStringsGetNumLanguages(AppStrings* strings);
int32_t AppStringsGetCurrentLanguage(AppStrings* strings);
bool AppStringsSetCurrentLanguage(AppStrings* strings, uint32_t index);

// The process-wide current table. Entries read through
// AppStringsGetStringPrivate stay valid until the table next changes (a
// start or stop of the library).
void AppStringsSetNumStrings(uint32_t count);
uint32_t AppStringsGetNumStrings();
// Copies count UTF-8 texts (NULL entries become "") as the current table.
bool AppStringsSetDefaultStringTable(const char* const* table);
// The string at an index; an index at or beyond the count gives "".
const QelString* AppStringsGetStringPrivate(uint32_t index);
bool AppStringsSetString(uint32_t index, const QelString* string);

// Converts UTF-16 units to UTF-8 (surrogate pairs joined, unpaired
// surrogates become U+FFFD). NULL on allocation failure.
QelString* AppStringsConstructFromUtf16(QelString* s, const uint16_t* units, size_t count,
                                        QelAllocator* allocator);
