#pragma once
// The user's preferences: values of five kinds stored by key, per
// preferences domain, either at the top level of the domain or inside a
// versioned dictionary (a key of the top level whose value is a dictionary
// of keys). Defaults registered for a domain answer top-level reads of keys
// the stored domain does not hold; they are kept in memory only.
//
// A stored value answers only a read of its own kind: a value of another
// kind, a number out of range or a list holding anything but texts reads as
// not found, so that the caller's default applies (logged as a warning).
// Binary data is stored marked as such and never reads back as a text.
//
// Back ends (a QelPreferencesOps table each, chosen by
// QelPreferencesInitialize):
// - Linux (kQelPreferencesLinuxOps): one JSON file per domain,
//   "<domain>.json" under $XDG_CONFIG_HOME (default ~/.config), replaced by
//   a temporary file that is written, flushed to disk and renamed over it,
//   under an advisory lock on "<domain>.lock" beside it; a file that does not
//   parse is renamed aside once and the domain starts empty;
// - virtual (QelPreferencesTesting.h): documents in memory, with scripted
//   failures.
// Every call may come from any thread; one process lock serialises them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum QelPreferencesKind : uint32_t
{
    QEL_PREFERENCES_LIST = 0,     // list of texts
    QEL_PREFERENCES_TEXT = 1,     // UTF-8 text
    QEL_PREFERENCES_UNSIGNED = 2, // 32-bit unsigned number
    QEL_PREFERENCES_BOOL = 3,     // boolean
    QEL_PREFERENCES_DATA = 4,     // bytes
    QEL_PREFERENCES_NUM_KINDS
};

// One value; only the member of its kind is used.
struct QelPreferencesValue
{
    QelPreferencesKind kind = QEL_PREFERENCES_TEXT;
    std::vector<std::string> list;
    std::string text;
    uint32_t number = 0;
    bool flag = false;
    std::vector<uint8_t> data;
};

QelPreferencesValue QelPreferencesMakeText(const std::string& text);
QelPreferencesValue QelPreferencesMakeUnsigned(uint32_t number);
QelPreferencesValue QelPreferencesMakeBool(bool flag);
QelPreferencesValue QelPreferencesMakeData(const void* bytes, size_t length);
QelPreferencesValue QelPreferencesMakeList(const std::vector<std::string>& list);

struct QelPreferencesDefault
{
    std::string key;
    QelPreferencesValue value;
};

enum QelPreferencesResult
{
    QEL_PREFERENCES_FOUND = 0,
    QEL_PREFERENCES_NOT_FOUND, // no such key (or no such versioned dictionary)
    QEL_PREFERENCES_WRONG_KIND // stored, but not as a value of the asked kind
};

// The back end's view of a domain: its whole stored document as text.
enum QelPreferencesReadResult
{
    QEL_PREFERENCES_READ_OK = 0,
    QEL_PREFERENCES_READ_ABSENT, // nothing stored yet
    QEL_PREFERENCES_READ_ERROR   // stored but cannot be read
};

struct QelPreferencesLock;

struct QelPreferencesOps
{
    const char* name;
    // Takes the domain's lock against other processes; NULL when it cannot.
    QelPreferencesLock* (*lock)(const char* domain);
    void (*unlock)(QelPreferencesLock* lock);
    QelPreferencesReadResult (*read)(const char* domain, std::string* text);
    // Replaces the document as one step: a reader sees the old one or the new
    // one, never a part.
    bool (*write)(const char* domain, const std::string& text);
    // Moves a document that does not parse out of the way (kept for a person
    // to look at); the domain then reads as absent.
    bool (*setAside)(const char* domain);
};

// The Linux back end.
extern const QelPreferencesOps kQelPreferencesLinuxOps;

// Chooses the back end (NULL: the Linux one, also the choice when this is
// never called).
void QelPreferencesInitialize(const QelPreferencesOps* ops);
const QelPreferencesOps* QelPreferencesGetOps();

// Replaces the domain's registered defaults (top-level keys).
void QelPreferencesRegisterDefaults(const char* domain, const QelPreferencesDefault* defaults,
                                    size_t count);

// Writes one value under the key, inside the dictionary named by `version`
// ("" or NULL: at the top level), keeping every other key. False when the
// document could not be written (nothing changed then).
bool QelPreferencesSet(const char* domain, const char* version, const char* key,
                       const QelPreferencesValue& value);

// A batch of reads and writes of one domain by the calling thread: the
// domain is read once, other threads and processes wait until the batch
// ends, and the writes reach the stored document together, as one
// replacement, when it ends. False from the end when that write failed
// (nothing of the batch is stored then); false from the start when the
// domain cannot be locked (the calls then work one by one). Batches nest.
bool QelPreferencesBeginBatch(const char* domain);
bool QelPreferencesEndBatch(const char* domain);

// Reads the key as a value of `kind` into *out (untouched unless found).
QelPreferencesResult QelPreferencesGet(const char* domain, const char* version, const char* key,
                                       QelPreferencesKind kind, QelPreferencesValue* out);
