// The typed configuration record: the constexpr key tables, construction in
// its fixed order (defaults, migration, tables, protected zone, the one-time
// volume rule, the proxy-setting correction) and the accessors, generated per
// value kind from the tables of AppConfigurationKeys.h.
#include "AppConfiguration.h"

#include <atomic>
#include <cstring>

#include "AppConfigurationInternal.h"
#include "AppCryptography.h"
#include "Platform/Preferences/QelPreferences.h"

namespace
{

// The trailing `...` takes in the accessor names that each row also carries. The same rows are
// expanded a second time further down to generate the accessors, so a new key is added in one
// place and gets both its table entry and its functions.
#define APP_CONFIGURATION_LIST_ENTRY_(shape, slot, key, flags, ...)                                \
    {APP_CONFIGURATION_##slot, key, APP_CONFIGURATION_FLAGS_##flags},
// Rows stand in slot order, because WriteList() finds a list's key by indexing this table with the
// slot.
constexpr AppConfigurationListEntry TableOfListOfString[] = {
    APP_CONFIGURATION_LIST_TABLE(APP_CONFIGURATION_LIST_ENTRY_)};

// The string rows carry no value column of their own, which is why this macro fills the entry's
// value itself, unlike the number and flag rows.
#define APP_CONFIGURATION_STRING_ENTRY_(shape, slot, key, flags, ...)                              \
    {APP_CONFIGURATION_##slot, key, "", APP_CONFIGURATION_FLAGS_##flags},
constexpr AppConfigurationStringEntry TableOfString[] = {
    APP_CONFIGURATION_STRING_TABLE(APP_CONFIGURATION_STRING_ENTRY_)};

// Shared by the number and the flag tables, whose rows both have a value column between key and
// flags.
#define APP_CONFIGURATION_VALUE_ENTRY_(shape, slot, key, value, flags, ...)                        \
    {APP_CONFIGURATION_##slot, key, value, APP_CONFIGURATION_FLAGS_##flags},
constexpr AppConfigurationUnsignedEntry TableOfUnsignedInt[] = {
    APP_CONFIGURATION_UNSIGNED_TABLE(APP_CONFIGURATION_VALUE_ENTRY_)};
constexpr AppConfigurationBoolEntry TableOfBool[] = {
    APP_CONFIGURATION_BOOL_TABLE(APP_CONFIGURATION_VALUE_ENTRY_)};

// The one binary entry: the enciphered protected zone.
constexpr const char* kProtectedZoneKey = "Protected Zone";
// Used directly by AppConfigurationSetCurrentZeltoProxy(), which writes this key without going
// through a table slot.
constexpr const char* kCurrentZeltoProxyKey = "Current Zelto Proxy";
// Count of language codes, so the valid ones run from 0 to 17;
// AppConfigurationSetCurrentLanguage() replaces anything from 18 up by 0.
constexpr uint32_t kLanguages = 18;
// Written to the speaker volume boost as the mark that ApplyVolumeRule() has run. The rule tests
// for non-zero, so any other non-zero value stored there stops it as well.
constexpr uint32_t kBoostDone = 400;
constexpr uint32_t kMicrophoneMasterVolume = 19661;

// Each table lists its slots in order, so that an entry's slot is its index.
template <typename Entry, size_t N> constexpr bool SlotsInOrder(const Entry (&table)[N])
{
    // Runs at compile time in the assertion below. With slots 0, 1, 3 the loop stops at i = 2,
    // because 3 != 2, so a gap, a duplicate or a swapped pair all fail the build.
    for (size_t i = 0; i < N; ++i)
        if (table[i].slot != i)
            return false;
    return true;
}
// The setters take the key from Table[slot] while the value goes to the record's array at [slot].
// If a table were out of order, a setter would change one field in memory and store it under
// another field's key.
static_assert(SlotsInOrder(TableOfListOfString) && SlotsInOrder(TableOfString) &&
              SlotsInOrder(TableOfUnsignedInt) && SlotsInOrder(TableOfBool));

// Holds the record's mutex for the length of a scope, so that every early return in the field
// functions releases it. Scopes nest on one thread: construction holds the mutex while the Init
// functions lock it again and call setters that lock it once more. The mutex therefore has to stay
// recursive.
class RecordLock
{
  public:
    explicit RecordLock(AppConfiguration* config) : mutex_(&config->lock) { QelMutexLock(mutex_); }
    ~RecordLock() { QelMutexUnlock(mutex_); }
    // A copy would unlock the same mutex a second time when it went out of scope.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

  private:
    QelMutex* mutex_;
};

// Numbers and flags are read without the lock while a setter may store them.
uint32_t LoadNumber(AppConfiguration* config, uint32_t slot)
{
    // Relaxed order makes the single number whole but says nothing about other fields: a reader
    // that sees a new number may still see an older flag. The record is passed as non-const
    // because std::atomic_ref<uint32_t> needs a modifiable object.
    return std::atomic_ref<uint32_t>(config->unsignedValues[slot]).load(std::memory_order_relaxed);
}

// Callers that also write the preferences hold the record lock around both steps; the atomic store
// is there for the readers that take no lock.
void StoreNumber(AppConfiguration* config, uint32_t slot, uint32_t value)
{
    std::atomic_ref<uint32_t>(config->unsignedValues[slot]).store(value, std::memory_order_relaxed);
}

bool LoadFlag(AppConfiguration* config, uint32_t slot)
{
    // Any non-zero byte counts as true, so a byte that Migrate() read straight into the array
    // needs no normalising first.
    return std::atomic_ref<uint8_t>(config->booleans[slot]).load(std::memory_order_relaxed) != 0;
}

void StoreFlag(AppConfiguration* config, uint32_t slot, bool value)
{
    // Flags are kept as exactly 0 or 1 here, the same two bytes that SetBoolField() hands to the
    // preferences.
    std::atomic_ref<uint8_t>(config->booleans[slot])
        .store(value ? 1 : 0, std::memory_order_relaxed);
}

// ------------------------------------------------------------ field families

std::string GetStringField(AppConfiguration* config, uint32_t slot)
{
    // The returned copy is built before the lock is released, as locals are destroyed after the
    // return value exists. Handing out the inner pointer instead would let a setter change the
    // text under the reader.
    RecordLock lock(config);
    const QelString* s = &config->strings[slot];
    // Built from pointer and length, so the text is not cut at an embedded zero byte.
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Changes the record first and the preferences second, both under one lock, so that two concurrent
// setters cannot leave one text in memory and the other in the store. A null text is taken as "".
bool SetStringField(AppConfiguration* config, uint32_t slot, const char* text)
{
    RecordLock lock(config);
    if (!QelStringAssignCStr(&config->strings[slot], text ? text : ""))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "SetStringField: QelStringAssignCStr() returned error!");
        return false;
    }
    // If the store refuses, the record keeps the new text although the result is false: false
    // means "not stored", not "unchanged".
    if (!AppConfigurationSetValue_(TableOfString[slot].key, APP_CONFIGURATION_VALUE_STRING,
                                   &config->strings[slot]))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "SetStringField: AppConfigurationSetValue_() returned error!");
        return false;
    }
    return true;
}

// Changes the record alone and writes nothing to the preferences, so the text lasts as long as the
// record does. The setters of the REC shape come here; those of the RW shape go to
// SetStringField().
bool UpdateStringField(AppConfiguration* config, uint32_t slot, const char* text)
{
    RecordLock lock(config);
    if (!QelStringAssignCStr(&config->strings[slot], text ? text : ""))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "UpdateStringField: QelStringAssignCStr() returned error!");
        return false;
    }
    return true;
}

bool SetUnsignedIntField(AppConfiguration* config, uint32_t slot, uint32_t value)
{
    // The atomic store alone would be enough for readers. The lock keeps memory and preferences in
    // step: without it, setters of 1 and 2 could interleave and leave 1 in the record and 2 in the
    // store.
    RecordLock lock(config);
    StoreNumber(config, slot, value);
    // The key comes from the table by slot, which relies on the SlotsInOrder() assertion. On
    // failure the record keeps the new number.
    if (!AppConfigurationSetValue_(TableOfUnsignedInt[slot].key, APP_CONFIGURATION_VALUE_UNSIGNED,
                                   &value))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "SetUnsignedIntField: AppConfigurationSetValue_() returned error!");
        return false;
    }
    return true;
}

bool SetBoolField(AppConfiguration* config, uint32_t slot, bool value)
{
    RecordLock lock(config);
    StoreFlag(config, slot, value);
    // The preferences take a flag as one byte through a pointer, hence the separate uint8_t
    // instead of the address of the bool.
    const uint8_t byte = value ? 1 : 0;
    if (!AppConfigurationSetValue_(TableOfBool[slot].key, APP_CONFIGURATION_VALUE_BOOL, &byte))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "SetBoolField: AppConfigurationSetValue_() returned error!");
        return false;
    }
    return true;
}

// The count may be out of date as soon as the lock is released. A caller that loops up to it is
// covered by the index check in GetListEntry(), which takes the lock anew for each entry.
uint32_t GetListCount(AppConfiguration* config, uint32_t slot)
{
    RecordLock lock(config);
    const QelVector_QelString* v = &config->lists[slot];
    return uint32_t(v->end - v->begin);
}

// Every indexed getter checks the index: one past the end reads as "".
std::string GetListEntry(AppConfiguration* config, uint32_t slot, uint32_t index)
{
    RecordLock lock(config);
    const QelVector_QelString* v = &config->lists[slot];
    // With three entries, index 2 is the last one and index 3 gives "". The check and the read
    // share one lock, so the list cannot shrink between them.
    if (index >= uint32_t(v->end - v->begin))
        return std::string();
    const QelString* s = v->begin + index;
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Stores the whole list under its key, not just the entry that changed. The caller must already
// hold the record lock, as ClearListField() and AddToListOfStringField() do, because the list is
// read here without taking it.
bool WriteList(AppConfiguration* config, uint32_t slot)
{
    if (!AppConfigurationSetValue_(TableOfListOfString[slot].key, APP_CONFIGURATION_VALUE_LIST,
                                   &config->lists[slot]))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "AppConfigurationSetValue_() returned error!");
        return false;
    }
    return true;
}

bool ClearListField(AppConfiguration* config, uint32_t slot)
{
    RecordLock lock(config);
    // The emptied list is then written out as well, so the key exists afterwards and a later start
    // finds an empty list instead of an absent one. InitListFields() relies on this for lists that
    // were never stored.
    QelVector_QelStringClear(&config->lists[slot]);
    return WriteList(config, slot);
}

bool AddToListOfStringField(AppConfiguration* config, uint32_t slot, const char* text)
{
    // The copy is made before the lock is taken.
    QelString entry;
    // Failure here leaves nothing to undo: the list has not been touched and the lock has not been
    // taken by this function.
    if (!QelStringConstructCStr(&entry, text ? text : "", config->allocator))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "AddToListOfStringField: QelStringConstructCStr() returned error!");
        return false;
    }
    bool ok = false;
    {
        // The inner scope ends the lock before the local entry is destructed, and both outcomes
        // reach that destruction. When the push works but the write does not, the entry stays in
        // the record's list and the result is false.
        RecordLock lock(config);
        if (!QelVector_QelStringPushBack(&config->lists[slot], &entry))
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                                  "AddToListOfStringField: QelVectorPushBack() returned error!");
        else
            ok = WriteList(config, slot);
    }
    QelStringDestruct(&entry);
    return ok;
}

// ------------------------------------------------------------ construction

void DestructFields(AppConfiguration* config)
{
    // Frees what the strings and lists hold, and nothing else: the lock is left to the caller, and
    // numbers, flags and the zone are plain arrays inside the record. Both a failed construction
    // and AppConfigurationDestruct() come through here, after the default construction of every
    // string and list.
    for (QelString& s : config->strings)
        QelStringDestruct(&s);
    for (QelVector_QelString& v : config->lists)
        QelVector_QelStringDestruct(&v);
}

bool VersionExists(const char* version, QelAllocator* allocator)
{
    // The language key serves as the probe for a whole version; its value is read because the
    // query needs a target, and is then dropped. An empty version string asks for the unversioned
    // data.
    uint32_t language = 0;
    return AppConfigurationQueryValueWithVersion_(
        version, "Current Language", APP_CONFIGURATION_VALUE_UNSIGNED, &language, allocator);
}

// Copies the unversioned value of every migrate-flagged key into "2.0".
void Migrate(AppConfiguration* config)
{
    APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_WARNING, "Migrating configuration data...");
    // Construction already holds this lock, so this is a nested hold on the same thread.
    RecordLock lock(config);
    QelAllocator* a = config->allocator;
    // An absent key is skipped and leaves its field as it was. A failed write is not reported;
    // InitListFields() and its siblings query each key again afterwards, and treat one that is not
    // found like any other absent key.
    auto copy = [](const char* key, uint32_t kind, void* field, QelAllocator* allocator)
    {
        if (AppConfigurationQueryValueWithVersion_("", key, kind, field, allocator))
            AppConfigurationSetValue_(key, kind, field);
    };
    // The record's own fields serve as the buffers between old and new version, so no temporary
    // strings or lists have to be built and freed. Keys without the migrate flag are left behind.
    for (const AppConfigurationListEntry& e : TableOfListOfString)
        if (e.flags & APP_CONFIGURATION_FLAGS_M)
            copy(e.key, APP_CONFIGURATION_VALUE_LIST, &config->lists[e.slot], a);
    for (const AppConfigurationStringEntry& e : TableOfString)
        if (e.flags & APP_CONFIGURATION_FLAGS_M)
            copy(e.key, APP_CONFIGURATION_VALUE_STRING, &config->strings[e.slot], a);
    // Plain writes into the arrays are enough here, as the record has not yet been returned to any
    // reader.
    for (const AppConfigurationUnsignedEntry& e : TableOfUnsignedInt)
        if (e.flags & APP_CONFIGURATION_FLAGS_M)
            copy(e.key, APP_CONFIGURATION_VALUE_UNSIGNED, &config->unsignedValues[e.slot], a);
    for (const AppConfigurationBoolEntry& e : TableOfBool)
        if (e.flags & APP_CONFIGURATION_FLAGS_M)
            copy(e.key, APP_CONFIGURATION_VALUE_BOOL, &config->booleans[e.slot], a);
    APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_WARNING, "Migrating configuration data complete.");
}

// Shared by the three Init functions. Strings, numbers and flags reach it only when they also
// carry the default flag; lists reach it whenever they are absent.
void LogAbsent(const char* key)
{
    APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_WARNING,
                          "AppConfigurationQueryValue_() returned QEL_FALSE for %s", key);
}

// Loads every list from the preferences. An absent list is created empty regardless of its flags,
// and the window white list additionally gets its default entries. Failing to create a list ends
// construction, while failing to add a default entry does not.
bool InitListFields(AppConfiguration* config)
{
    for (const AppConfigurationListEntry& e : TableOfListOfString)
    {
        RecordLock lock(config);
        if (AppConfigurationQueryValue_(e.key, APP_CONFIGURATION_VALUE_LIST, &config->lists[e.slot],
                                        config->allocator))
            continue;
        LogAbsent(e.key);
        // Clearing also writes the key, so this branch is not taken again for the list at the next
        // start, and a white list the user later empties is not filled up again.
        if (!ClearListField(config, e.slot))
            return false;
        // Other lists stay empty; only this slot has default content.
        if (e.slot != APP_CONFIGURATION_SHARABLE_WINDOW_WHITE_LIST)
            continue;
        // The bound matches the size of AppConfigurationDefaultWindowsWhiteList and has to change
        // with it. Each call writes the whole list again, with one, two, three and then four
        // entries; inside the construction's batch these end up as one replacement of the file.
        for (uint32_t i = 0; i < 4; ++i)
            if (!AddToListOfStringField(config, e.slot, AppConfigurationDefaultWindowsWhiteList[i]))
                APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_DEBUG,
                                      "Failed to add default window white list at index = %u in %s",
                                      i, e.key);
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_INFO, "Created default white list for %s", e.key);
    }
    return true;
}

bool InitStringFields(AppConfiguration* config)
{
    for (const AppConfigurationStringEntry& e : TableOfString)
    {
        RecordLock lock(config);
        // The query comes first in the condition and so runs for every key; the default flag
        // matters only when it finds nothing. An absent string without that flag is neither logged
        // nor written.
        if (AppConfigurationQueryValue_(e.key, APP_CONFIGURATION_VALUE_STRING,
                                        &config->strings[e.slot], config->allocator) ||
            !(e.flags & APP_CONFIGURATION_FLAGS_D))
            continue;
        LogAbsent(e.key);
        // Goes through the ordinary setter, which locks again and puts the default into both the
        // record and the preferences.
        if (!SetStringField(config, e.slot, e.value))
            return false;
    }
    return true;
}

// Numbers and flags alike: a value read is kept; an absent one with the
// default flag takes the default, written through its family's setter.
template <typename Entry, size_t N, typename Value, typename Store, typename Set>
bool InitValueFields(AppConfiguration* config, const Entry (&table)[N], uint32_t kind, Store store,
                     Set set)
{
    for (const Entry& e : table)
    {
        RecordLock lock(config);
        // The query fills a local of the stored type, which is then passed to the family's store
        // function, so the record's arrays are still written through the atomic helpers.
        Value value = 0;
        if (AppConfigurationQueryValue_(e.key, kind, &value, config->allocator))
        {
            store(config, e.slot, value);
            continue;
        }
        // Without the default flag the field keeps what it has: the zero from construction, or the
        // value Migrate() left there. Nothing is written, so the key stays absent.
        if (!(e.flags & APP_CONFIGURATION_FLAGS_D))
            continue;
        LogAbsent(e.key);
        // A default that cannot be stored ends the loop and fails construction; entries already
        // handled keep their values until the caller cleans up.
        if (!set(config, e.slot, e.value))
            return false;
    }
    return true;
}

bool InitUnsignedFields(AppConfiguration* config)
{
    // Value appears in no parameter and cannot be deduced, so it must be spelled out, and with it
    // Entry and N, which stand before it. Store and Set are deduced from the functions passed.
    return InitValueFields<AppConfigurationUnsignedEntry, std::size(TableOfUnsignedInt), uint32_t>(
        config, TableOfUnsignedInt, APP_CONFIGURATION_VALUE_UNSIGNED, StoreNumber,
        SetUnsignedIntField);
}

bool InitBoolFields(AppConfiguration* config)
{
    // Flags travel as uint8_t, the size the query writes for this kind. The two lambdas turn that
    // byte into a bool, so a stored 2 is read as true and kept in the record as 1.
    return InitValueFields<AppConfigurationBoolEntry, std::size(TableOfBool), uint8_t>(
        config, TableOfBool, APP_CONFIGURATION_VALUE_BOOL,
        [](AppConfiguration* c, uint32_t slot, uint8_t v) { StoreFlag(c, slot, v != 0); },
        [](AppConfiguration* c, uint32_t slot, uint8_t v)
        { return SetBoolField(c, slot, v != 0); });
}

// Writes the key with no bytes. At the next start LoadProtectedZone() then finds a length of 0 and
// leaves the zone at zero without calling the cipher or logging an error.
bool StoreEmptyZone()
{
    return AppConfigurationSetValueWithLength_(kProtectedZoneKey, APP_CONFIGURATION_VALUE_BINARY,
                                               nullptr, 0);
}

// Reads the enciphered zone; anything that does not decipher to a zone is
// replaced by empty data, and the zone stays all zero.
void LoadProtectedZone(AppConfiguration* config)
{
    constexpr size_t kWork =
        APP_CONFIGURATION_PROTECTED_ZONE_SIZE + APP_CONFIGURATION_PROTECTED_ZONE_SLACK;
    // Eight bytes beyond the largest accepted input: the cipher's room.
    uint8_t* work = static_cast<uint8_t*>(QelAllocatorAllocate(config->allocator, kWork + 8));
    // Without the buffer the zone keeps the zeros from construction, the stored data is not
    // touched, and construction goes on.
    if (!work)
        return;
    std::memset(work, 0, kWork + 8);
    RecordLock lock(config);
    // In and out: the room offered to the query on the way in, the number of bytes found on the
    // way out. The extra eight bytes of the buffer are not offered.
    uint32_t length = kWork;
    if (!AppConfigurationQueryValueWithLength_(kProtectedZoneKey, APP_CONFIGURATION_VALUE_BINARY,
                                               work, &length, config->allocator))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_WARNING,
                              "AppConfigurationQueryValueWithLength_() returned QEL_FALSE for %s",
                              kProtectedZoneKey);
        StoreEmptyZone();
    }
    else if (length > 0)
    {
        // Deciphers in place and updates the length to that of the plain data, which is what the
        // check below and the copy work with.
        int result =
            AppCryptographyCryptBuffer(work, &length, APP_CRYPTOGRAPHY_DECRYPT, config->allocator);
        // The buffer is larger than the zone by the slack, so data could decipher correctly and
        // still be too long. Copying it would run past config->protectedZone; the result 3 sends
        // it down the error path instead.
        if (result == 0 && length > APP_CONFIGURATION_PROTECTED_ZONE_SIZE)
            result = 3;
        if (result != 0)
        {
            APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "Cryptography error = %i", result);
            StoreEmptyZone();
        }
        else
        {
            // A shorter result fills just the front of the zone; the rest keeps the zeros set by
            // construction.
            std::memcpy(config->protectedZone, work, length);
        }
    }
    // The size must be the one that was allocated, including the eight bytes.
    QelAllocatorDeallocate(config->allocator, work, kWork + 8);
}

void ApplyVolumeRule(AppConfiguration* config)
{
    // The boost doubles as the "already done" mark. On the first run it is 0, a speaker volume of
    // 1000 becomes 500 and the mark becomes 400; on the next start the mark is non-zero and the
    // 500 is left alone. Without it the volume would be halved at every start.
    if (LoadNumber(config, APP_CONFIGURATION_SPEAKER_VOLUME_BOOST) != 0)
        return;
    AppConfigurationSetSpeakerVolume(config,
                                     LoadNumber(config, APP_CONFIGURATION_SPEAKER_VOLUME) >> 1);
    AppConfigurationSetMicrophoneMasterVolume(config, kMicrophoneMasterVolume);
    // Set after the two volumes, as this is the write that switches the rule off.
    AppConfigurationSetSpeakerVolumeBoost(config, kBoostDone);
}

} // namespace

// The entries a newly created window white list starts with, added in this order by
// InitListFields(), whose loop counts to the same 4.
const char* const AppConfigurationDefaultWindowsWhiteList[4] = {
    "Creo Parametric", "creo parametric", "Hyperspace", "hyperspace"};

// Looks the category up by name at each call and keeps no pointer of its own.
QelLogCategory AppConfigurationCategory()
{
    return QelLogGetCategoryByName("App");
}

AppConfiguration* AppConfigurationConstruct(AppConfiguration* config, const char* folder,
                                            QelAllocator* allocator)
{
    // Comes before everything else, because the queries and setters below depend on the folder and
    // tables given here. If it fails, the record has not been touched.
    if (!AppConfigurationInitialize_(folder, TableOfString, std::size(TableOfString),
                                     TableOfUnsignedInt, std::size(TableOfUnsignedInt), TableOfBool,
                                     std::size(TableOfBool)))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "AppConfigurationInitialize_() returned error!");
        return nullptr;
    }
    config->allocator = allocator;
    // At this point no string or list has been constructed, so a failure returns directly and must
    // not go through DestructFields().
    if (!QelMutexConstruct(&config->lock))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "QelMutexConstruct() returned error!");
        return nullptr;
    }
    // Empty lists and strings hold no storage: their construction cannot fail.
    for (QelVector_QelString& v : config->lists)
        QelVector_QelStringConstructDefault(&v, allocator);
    for (QelString& s : config->strings)
        QelStringConstructDefault(&s, allocator);
    // The zeros are real starting values, not mere tidiness: absent numbers and flags without the
    // default flag keep them, as does the zone when nothing usable is stored.
    config->currentZeltoProxy = 0;
    std::memset(config->unsignedValues, 0, sizeof config->unsignedValues);
    std::memset(config->booleans, 0, sizeof config->booleans);
    std::memset(config->protectedZone, 0, sizeof config->protectedZone);

    // The preferences are read once and everything construction writes is
    // stored as one replacement of the file: a first run interrupted at any
    // point leaves no half-written configuration. The record lock comes
    // first, as in every setter: the preferences' lock is always the inner one.
    QelMutexLock(&config->lock);
    // The result is remembered because the batch may be ended only if it was begun.
    const bool batch = QelPreferencesBeginBatch(APP_CONFIGURATION_DOMAIN);
    // Migration needs old data and no new data. On a first run neither version exists and the
    // defaults are used; once the new version is there it is left as it is, so later changes are
    // not overwritten by the old values.
    if (VersionExists("", allocator) && !VersionExists(APP_CONFIGURATION_VERSION, allocator))
        Migrate(config);
    // The chain stops at the first family that fails, and the steps that build on loaded values
    // are then skipped.
    bool ok = InitListFields(config) && InitStringFields(config) && InitUnsignedFields(config) &&
              InitBoolFields(config);
    if (ok)
    {
        // These steps come after the tables: the volume rule and the proxy correction read numbers
        // that InitUnsignedFields() has just loaded, and would otherwise work on zeros. Their
        // results are not examined, so a failure in them does not fail construction by itself.
        LoadProtectedZone(config);
        ApplyVolumeRule(config);
        AppConfigurationCorrectProxySetting(config);
        AppConfigurationSetUpgradeToXmlCompleted(config, false);
    }
    // Runs after a failed load too, so that a batch that was begun does not stay open. A refusal
    // to store the file turns an otherwise good construction into a failure.
    if (batch && !QelPreferencesEndBatch(APP_CONFIGURATION_DOMAIN))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "the preferences refused to store %s!",
                              APP_CONFIGURATION_DOMAIN);
        ok = false;
    }
    // Released before the failure branch, which destructs the mutex; it must not be held at that
    // point.
    QelMutexUnlock(&config->lock);
    if (!ok)
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR, "InitFields() returned error!");
        DestructFields(config);
        QelMutexDestruct(&config->lock);
        return nullptr;
    }
    return config;
}

// Takes no lock, so no other thread may be using the record any more. The mutex goes after the
// fields, and its result is kept until the end so that the uninitialisation runs whatever that
// result is.
int AppConfigurationDestruct(AppConfiguration* config)
{
    DestructFields(config);
    const int result = QelMutexDestruct(&config->lock);
    AppConfigurationUninitialize_();
    return result;
}

// ------------------------------------------------------------ generated accessors

#define APP_CONFIGURATION_DEFINE_LIST_OPS(slot, count, at, clear, add)                             \
    uint32_t AppConfiguration##count(AppConfiguration* config)                                     \
    {                                                                                              \
        return GetListCount(config, APP_CONFIGURATION_##slot);                                     \
    }                                                                                              \
    std::string AppConfiguration##at(AppConfiguration* config, uint32_t index)                     \
    {                                                                                              \
        return GetListEntry(config, APP_CONFIGURATION_##slot, index);                              \
    }                                                                                              \
    bool AppConfiguration##clear(AppConfiguration* config)                                         \
    {                                                                                              \
        return ClearListField(config, APP_CONFIGURATION_##slot);                                   \
    }                                                                                              \
    bool AppConfiguration##add(AppConfiguration* config, const char* text)                         \
    {                                                                                              \
        return AddToListOfStringField(config, APP_CONFIGURATION_##slot, text);                     \
    }
// Lists of this shape get no accessors at all; they still have a slot and a key and are loaded by
// InitListFields().
#define APP_CONFIGURATION_DEFINE_LIST_NONE(slot, count, at, clear, add)
// The shape column is pasted onto the macro name and so picks which functions a row generates.
// Strings, numbers and flags use the same scheme below; a shape without a matching macro does not
// compile.
#define APP_CONFIGURATION_DEFINE_LIST_(shape, slot, key, flags, count, at, clear, add)             \
    APP_CONFIGURATION_DEFINE_LIST_##shape(slot, count, at, clear, add)
APP_CONFIGURATION_LIST_TABLE(APP_CONFIGURATION_DEFINE_LIST_)

#define APP_CONFIGURATION_DEFINE_STRING_GET_(slot, get)                                            \
    std::string AppConfiguration##get(AppConfiguration* config)                                    \
    {                                                                                              \
        return GetStringField(config, APP_CONFIGURATION_##slot);                                   \
    }
#define APP_CONFIGURATION_DEFINE_STRING_RW(slot, get, set)                                         \
    APP_CONFIGURATION_DEFINE_STRING_GET_(slot, get)                                                \
    bool AppConfiguration##set(AppConfiguration* config, const char* text)                         \
    {                                                                                              \
        if (SetStringField(config, APP_CONFIGURATION_##slot, text))                                \
            return true;                                                                           \
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,                                                 \
                              "AppConfiguration" #set ": SetStringField() returned error!");       \
        return false;                                                                              \
    }
#define APP_CONFIGURATION_DEFINE_STRING_REC(slot, get, set)                                        \
    APP_CONFIGURATION_DEFINE_STRING_GET_(slot, get)                                                \
    bool AppConfiguration##set(AppConfiguration* config, const char* text)                         \
    {                                                                                              \
        return UpdateStringField(config, APP_CONFIGURATION_##slot, text);                          \
    }
#define APP_CONFIGURATION_DEFINE_STRING_NONE(slot, get, set)
#define APP_CONFIGURATION_DEFINE_STRING_(shape, slot, key, flags, get, set)                        \
    APP_CONFIGURATION_DEFINE_STRING_##shape(slot, get, set)
APP_CONFIGURATION_STRING_TABLE(APP_CONFIGURATION_DEFINE_STRING_)

#define APP_CONFIGURATION_DEFINE_UNSIGNED_GET_(slot, get)                                          \
    uint32_t AppConfiguration##get(AppConfiguration* config)                                       \
    {                                                                                              \
        return LoadNumber(config, APP_CONFIGURATION_##slot);                                       \
    }
#define APP_CONFIGURATION_DEFINE_UNSIGNED_SET_(slot, set)                                          \
    bool AppConfiguration##set(AppConfiguration* config, uint32_t value)                           \
    {                                                                                              \
        if (SetUnsignedIntField(config, APP_CONFIGURATION_##slot, value))                          \
            return true;                                                                           \
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,                                                 \
                              "AppConfiguration" #set ": SetUnsignedIntField() returned error!");  \
        return false;                                                                              \
    }
#define APP_CONFIGURATION_DEFINE_UNSIGNED_RW(slot, get, set)                                       \
    APP_CONFIGURATION_DEFINE_UNSIGNED_GET_(slot, get)                                              \
    APP_CONFIGURATION_DEFINE_UNSIGNED_SET_(slot, set)
#define APP_CONFIGURATION_DEFINE_UNSIGNED_REC(slot, get, set)                                      \
    APP_CONFIGURATION_DEFINE_UNSIGNED_GET_(slot, get)                                              \
    bool AppConfiguration##set(AppConfiguration* config, uint32_t value)                           \
    {                                                                                              \
        RecordLock lock(config);                                                                   \
        StoreNumber(config, APP_CONFIGURATION_##slot, value);                                      \
        return true;                                                                               \
    }
#define APP_CONFIGURATION_DEFINE_UNSIGNED_GET(slot, get, set)                                      \
    APP_CONFIGURATION_DEFINE_UNSIGNED_GET_(slot, get)
#define APP_CONFIGURATION_DEFINE_UNSIGNED_SET(slot, get, set)                                      \
    APP_CONFIGURATION_DEFINE_UNSIGNED_SET_(slot, set)
#define APP_CONFIGURATION_DEFINE_UNSIGNED_(shape, slot, key, value, flags, get, set)               \
    APP_CONFIGURATION_DEFINE_UNSIGNED_##shape(slot, get, set)
APP_CONFIGURATION_UNSIGNED_TABLE(APP_CONFIGURATION_DEFINE_UNSIGNED_)

#define APP_CONFIGURATION_DEFINE_BOOL_GET_(slot, get)                                              \
    bool AppConfiguration##get(AppConfiguration* config)                                           \
    {                                                                                              \
        return LoadFlag(config, APP_CONFIGURATION_##slot);                                         \
    }
#define APP_CONFIGURATION_DEFINE_BOOL_SET_(slot, name, value)                                      \
    {                                                                                              \
        if (SetBoolField(config, APP_CONFIGURATION_##slot, value))                                 \
            return true;                                                                           \
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,                                                 \
                              "AppConfiguration" #name ": SetBoolField() returned error!");        \
        return false;                                                                              \
    }
#define APP_CONFIGURATION_DEFINE_BOOL_ON_OFF_(slot, enable, disable)                               \
    bool AppConfiguration##enable(AppConfiguration* config) APP_CONFIGURATION_DEFINE_BOOL_SET_(    \
        slot, enable, true) bool AppConfiguration##disable(AppConfiguration* config)               \
        APP_CONFIGURATION_DEFINE_BOOL_SET_(slot, disable, false)
#define APP_CONFIGURATION_DEFINE_BOOL_SET(slot, set)                                               \
    bool AppConfiguration##set(AppConfiguration* config, bool value)                               \
        APP_CONFIGURATION_DEFINE_BOOL_SET_(slot, set, value)
#define APP_CONFIGURATION_DEFINE_BOOL_ED(slot, get, enable, disable, set)                          \
    APP_CONFIGURATION_DEFINE_BOOL_GET_(slot, get)                                                  \
    APP_CONFIGURATION_DEFINE_BOOL_ON_OFF_(slot, enable, disable)
#define APP_CONFIGURATION_DEFINE_BOOL_EDS(slot, get, enable, disable, set)                         \
    APP_CONFIGURATION_DEFINE_BOOL_ED(slot, get, enable, disable, set)                              \
    APP_CONFIGURATION_DEFINE_BOOL_SET(slot, set)
#define APP_CONFIGURATION_DEFINE_BOOL_SETS(slot, get, enable, disable, set)                        \
    APP_CONFIGURATION_DEFINE_BOOL_ON_OFF_(slot, enable, disable)                                   \
    APP_CONFIGURATION_DEFINE_BOOL_SET(slot, set)
#define APP_CONFIGURATION_DEFINE_BOOL_GS(slot, get, enable, disable, set)                          \
    APP_CONFIGURATION_DEFINE_BOOL_GET_(slot, get) APP_CONFIGURATION_DEFINE_BOOL_SET(slot, set)
#define APP_CONFIGURATION_DEFINE_BOOL_G(slot, get, enable, disable, set)                           \
    APP_CONFIGURATION_DEFINE_BOOL_GET_(slot, get)
#define APP_CONFIGURATION_DEFINE_BOOL_RECORD_(slot, name, value)                                   \
    {                                                                                              \
        RecordLock lock(config);                                                                   \
        StoreFlag(config, APP_CONFIGURATION_##slot, value);                                        \
        return true;                                                                               \
    }
#define APP_CONFIGURATION_DEFINE_BOOL_GS_REC(slot, get, enable, disable, set)                      \
    APP_CONFIGURATION_DEFINE_BOOL_GET_(slot, get)                                                  \
    bool AppConfiguration##set(AppConfiguration* config, bool value)                               \
        APP_CONFIGURATION_DEFINE_BOOL_RECORD_(slot, set, value)
#define APP_CONFIGURATION_DEFINE_BOOL_EDS_REC(slot, get, enable, disable, set)                     \
    APP_CONFIGURATION_DEFINE_BOOL_GS_REC(slot, get, enable, disable, set)                          \
    bool AppConfiguration##enable(AppConfiguration* config) APP_CONFIGURATION_DEFINE_BOOL_RECORD_( \
        slot, enable, true) bool AppConfiguration##disable(AppConfiguration* config)               \
        APP_CONFIGURATION_DEFINE_BOOL_RECORD_(slot, disable, false)
#define APP_CONFIGURATION_DEFINE_BOOL_(shape, slot, key, value, flags, get, enable, disable, set)  \
    APP_CONFIGURATION_DEFINE_BOOL_##shape(slot, get, enable, disable, set)
APP_CONFIGURATION_BOOL_TABLE(APP_CONFIGURATION_DEFINE_BOOL_)

// ------------------------------------------------------------ written by hand

bool AppConfigurationSetCurrentLanguage(AppConfiguration* config, uint32_t language)
{
    // Code 17 is accepted, 18 becomes 0. The argument is unsigned, so a negative code passed by a
    // caller arrives as a very large number and is caught by the same test.
    if (language >= kLanguages)
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_WARNING,
                              "Invalid Language code %d. Setting to default (English).",
                              int(language));
        language = 0;
    }
    // From here on the corrected code is what is stored, so an invalid argument still gives true
    // when the write succeeds.
    if (SetUnsignedIntField(config, APP_CONFIGURATION_CURRENT_LANGUAGE, language))
        return true;
    APP_CONFIGURATION_LOG(
        QEL_LOG_LEVEL_ERROR,
        "AppConfigurationSetCurrentLanguage: SetUnsignedIntField() returned error!");
    return false;
}

uint32_t AppConfigurationGetProxySettings(AppConfiguration* config)
{
    // The stored number is copied to a local and the system call works on that copy. The record
    // and the preferences stay as they were, and the system is asked afresh at every call.
    uint32_t flags = LoadNumber(config, APP_CONFIGURATION_PROXY_SETTINGS);
    SystemReadDefaultConnectionSettings(&flags);
    return flags;
}

bool AppConfigurationForceProxyEnabled(AppConfiguration* config)
{
    // Tests the stored number directly, without the system's settings that
    // AppConfigurationGetProxySettings() mixes in.
    return (LoadNumber(config, APP_CONFIGURATION_PROXY_SETTINGS) &
            APP_PROXY_SETTINGS_FORCE_ZELTO_PROXY) != 0;
}

// Brings the stored proxy number into a form that has BIT3 together with BIT4 or MANUAL. A number
// already in that form is left alone and not written again, so repeated starts change nothing.
// Called near the end of construction.
bool AppConfigurationCorrectProxySetting(AppConfiguration* config)
{
    const uint32_t v = LoadNumber(config, APP_CONFIGURATION_PROXY_SETTINGS);
    const uint32_t configured = APP_PROXY_SETTINGS_BIT4 | APP_PROXY_SETTINGS_MANUAL;
    // Both halves are needed. BIT3 with MANUAL passes; BIT3 alone goes on and gets BIT4; MANUAL
    // alone goes on too and gets both bits.
    if ((v & APP_PROXY_SETTINGS_BIT3) && (v & configured))
        return true;
    // These three bits are removed from what is stored. From BIT3 | SYSTEM_PAC the result is BIT3
    // | BIT4, and from 0 it is the same; bits outside this mask are carried over.
    const uint32_t system = APP_PROXY_SETTINGS_SYSTEM_AUTO_DETECT | APP_PROXY_SETTINGS_SYSTEM_PAC |
                            APP_PROXY_SETTINGS_SYSTEM_PROXY;
    // The bits are OR-ed in: adding 0x18 to a value with bit 4 set would
    // carry into bit 5 and turn the system's proxy into the manual one.
    const uint32_t corrected =
        (v & ~system) | APP_PROXY_SETTINGS_BIT4 |
        ((v & APP_PROXY_SETTINGS_BIT3) ? 0u : uint32_t(APP_PROXY_SETTINGS_BIT3));
    // Uses the public setter, so the corrected number reaches both the record and the preferences.
    if (!AppConfigurationSetProxySettings(config, corrected))
    {
        APP_CONFIGURATION_LOG(
            QEL_LOG_LEVEL_ERROR,
            "AppConfigurationCorrectProxySetting:AppConfigurationSetProxySettings returned error!");
        return false;
    }
    APP_CONFIGURATION_LOG(
        QEL_LOG_LEVEL_INFO,
        "AppConfigurationCorrectProxySetting:AppConfigurationSetProxySettings success!");
    return true;
}

// A fixed answer that does not depend on the record, whose parameter is left unnamed.
bool AppConfigurationEchoDetectionEnabled(AppConfiguration*)
{
    return false;
}

bool AppConfigurationRetryToVRUsingZeltoProxyDisabled(AppConfiguration*)
{
    return false;
}

// Read without the lock, like the numbers of the table, and paired with the atomic store in the
// setter below. It is 0 after construction until that setter is called.
uint32_t AppConfigurationGetCurrentZeltoProxy(AppConfiguration* config)
{
    return std::atomic_ref<uint32_t>(config->currentZeltoProxy).load(std::memory_order_relaxed);
}

bool AppConfigurationSetCurrentZeltoProxy(AppConfiguration* config, uint32_t index)
{
    // Held over both steps, so that the index in memory and the one in the preferences come from
    // the same call when two threads set it.
    RecordLock lock(config);
    std::atomic_ref<uint32_t>(config->currentZeltoProxy).store(index, std::memory_order_relaxed);
    // On failure the new index stays in effect in the record; false says that it was not stored.
    if (!AppConfigurationSetValue_(kCurrentZeltoProxyKey, APP_CONFIGURATION_VALUE_UNSIGNED, &index))
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "AppConfigurationSetCurrentZeltoProxy: AppConfigurationSetValue_() "
                              "returned error!");
        return false;
    }
    return true;
}

// This and the next two getters ask the system at each call and ignore the record, so nothing set
// through the other accessors changes their answers.
std::string AppConfigurationGetWebProxyIeAddress(AppConfiguration*)
{
    return SystemWebProxyAddress();
}

std::string AppConfigurationGetWebProxyIePort(AppConfiguration*)
{
    return SystemWebProxyPort();
}

std::string AppConfigurationGetWebProxyIeScriptUrl(AppConfiguration*)
{
    return SystemWebProxyConfigScriptUrl();
}

// ------------------------------------------------------------ protected zone store

bool AppConfigurationSetBinaryField(AppConfiguration* config, const uint8_t* zone)
{
    constexpr size_t kWork =
        APP_CONFIGURATION_PROTECTED_ZONE_SIZE + APP_CONFIGURATION_PROTECTED_ZONE_SLACK;
    RecordLock lock(config);
    // A caller may pass the record's own zone to have it stored again; copying it onto itself with
    // memcpy would be undefined. Otherwise the argument must have the full zone size, as there is
    // no length parameter.
    if (zone != config->protectedZone)
        std::memcpy(config->protectedZone, zone, APP_CONFIGURATION_PROTECTED_ZONE_SIZE);
    uint8_t* work = static_cast<uint8_t*>(QelAllocatorAllocate(config->allocator, kWork));
    // By now the record already has the new zone; false means that the stored one is still the
    // previous one.
    if (!work)
        return false;
    std::memset(work, 0, kWork);
    // The cipher works in place, so it gets a copy and the record keeps the plain zone for
    // AppConfigurationGetBinaryField(). The slack behind the copy is room for the data to grow
    // when enciphered.
    std::memcpy(work, config->protectedZone, APP_CONFIGURATION_PROTECTED_ZONE_SIZE);
    // Goes in as the plain size and comes back as the enciphered one, which is the length stored
    // below.
    uint32_t length = APP_CONFIGURATION_PROTECTED_ZONE_SIZE;
    const int result =
        AppCryptographyCryptBuffer(work, &length, APP_CRYPTOGRAPHY_ENCRYPT, config->allocator);
    bool stored;
    if (result != 0)
    {
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "AppConfigurationSetValueWithLength_() returned error = %i", result);
        // Replaces the previously stored zone by empty data, so the next start begins with a zone
        // of zeros and not with an older one.
        stored = StoreEmptyZone();
    }
    else
    {
        stored = AppConfigurationSetValueWithLength_(kProtectedZoneKey,
                                                     APP_CONFIGURATION_VALUE_BINARY, work, length);
    }
    if (!stored)
        APP_CONFIGURATION_LOG(QEL_LOG_LEVEL_ERROR,
                              "AppConfigurationSetValueWithLength_() returned error!");
    QelAllocatorDeallocate(config->allocator, work, kWork);
    return stored;
}

// Gives out the plain zone as held in memory, without reading the preferences. The caller's buffer
// must have room for the full zone size. The lock keeps the copy from mixing bytes of two zones
// while AppConfigurationSetBinaryField() is replacing it.
void AppConfigurationGetBinaryField(AppConfiguration* config, uint8_t* zone)
{
    RecordLock lock(config);
    std::memcpy(zone, config->protectedZone, APP_CONFIGURATION_PROTECTED_ZONE_SIZE);
}
