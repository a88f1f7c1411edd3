// The learned device-set databases: reading, learning, choosing, storing.
#include "AppDeviceDatabase.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "AppConfiguration.h"
#include "AppDeviceSelectionInternal.h"
#include "AppLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(DeviceSetMapList)

namespace
{

typedef QelVector_DeviceDetail Devices;

size_t Size(const Devices* v)
{
    return QelVector_DeviceDetailSize(v);
}
const DeviceDetail* At(const Devices* v, size_t i)
{
    return QelVector_DeviceDetailAtConst(v, i);
}

// Both records live for the whole process. Their locks and types are filled in by
// InitializeRecords, so code should reach them through DeviceSelectionDBGet, which runs that step
// first, and not use these globals directly.
DeviceSelectionList g_video;
DeviceSelectionList g_audio;
std::once_flag g_once;

void InitializeRecords()
{
    // Building a mutex again while another thread holds it would corrupt it. call_once makes the
    // setup happen a single time, and threads that arrive during it wait until the locks are
    // ready.
    std::call_once(g_once,
                   []
                   {
                       QelMutexConstruct(&g_video.lock);
                       QelMutexConstruct(&g_audio.lock);
                       g_video.type = DEVICE_DB_TYPE_VIDEO;
                       g_audio.type = DEVICE_DB_TYPE_AUDIO;
                   });
}

// Creates the sets of a database when missing (caller holds its lock).
bool EnsureCreated(DeviceSelectionList* db, QelAllocator* allocator)
{
    // A repeated call is cheap and leaves the existing sets alone. The allocator matters only for
    // the first creation, so a null one is accepted once the sets exist.
    if (db->created)
        return true;
    if (!allocator)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to allocate memory");
        return false;
    }
    db->allocator = allocator;
    QelVector_DeviceSetMapListConstructDefault(&db->sets, allocator);
    db->created = true;
    return true;
}

void Destroy(DeviceSelectionList* db)
{
    // Frees the sets in memory but keeps the mutex and the type, so a later EnsureCreated can
    // build the database again. The stored configuration list is not touched. Clearing `created`
    // is what stops later calls from using or destroying the dead vector.
    QelMutexLocker lock(&db->lock);
    if (db->created)
        QelVector_DeviceSetMapListDestruct(&db->sets);
    db->created = false;
}

// The configuration list of a database.
uint32_t StoredCount(AppConfiguration* config, uint32_t type)
{
    // This test and those in the three helpers below treat each type other than video as audio, so
    // the caller must already have a valid type.
    return type == DEVICE_DB_TYPE_VIDEO ? AppConfigurationGetNumOfVideoDeviceSelectionDb(config)
                                        : AppConfigurationGetNumOfAudioDeviceSelectionDb(config);
}
std::string StoredAt(AppConfiguration* config, uint32_t type, uint32_t index)
{
    return type == DEVICE_DB_TYPE_VIDEO
               ? AppConfigurationGetVideoDeviceSelectionDbAt(config, index)
               : AppConfigurationGetAudioDeviceSelectionDbAt(config, index);
}
bool StoredClear(AppConfiguration* config, uint32_t type)
{
    return type == DEVICE_DB_TYPE_VIDEO ? AppConfigurationClearVideoDeviceSelectionDb(config)
                                        : AppConfigurationClearAudioDeviceSelectionDb(config);
}
bool StoredAdd(AppConfiguration* config, uint32_t type, const char* text)
{
    return type == DEVICE_DB_TYPE_VIDEO ? AppConfigurationAddToVideoDeviceSelectionDb(config, text)
                                        : AppConfigurationAddToAudioDeviceSelectionDb(config, text);
}

// A decimal number of at most 10 digits that fits 32 bits, nothing else.
bool ParseUnsigned(const std::string& text, uint32_t* value)
{
    // strtoull alone would also accept leading blanks, a sign or trailing text, so the characters
    // are checked first. The limit of 10 digits keeps the value far inside 64 bits, which means
    // the conversion itself cannot overflow.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Ten digits can still be too large for 32 bits: "4294967295" passes, while "4294967296" is
    // refused here.
    if (v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Splits at every unescaped separator.
std::vector<std::string> SplitUnescaped(const char* text, size_t n, const char* separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        // The loop relies on the search giving the remaining length when no separator is left. For
        // "a,b" it finds 1, stores "a" and moves to 2. There it gets 1 again, which is the rest,
        // and stores "b".
        const size_t at = DeviceSelectionFindUnescaped(text + start, n - start, separator);
        parts.emplace_back(text + start, at);
        // The part is stored before this test, so empty parts are kept: "a," gives "a" and "", and
        // an empty text gives one empty part. The result therefore has at least one element, and
        // the reader can use parts[0] without a check.
        if (start + at >= n)
            break;
        start += at + 1;
    }
    return parts;
}

void DumpDatabase(const DeviceSelectionList* db)
{
    // Reads the sets without locking, so the caller must hold the lock of the database. Device
    // names and ids go to the log, which is why it depends on the debug switch.
    if (!DeviceSelectionDebug || !db->created)
        return;
    const char* name = DeviceSelectionDBTypeToCStr(db->type);
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "DeviceSelectionSetMap - Dump Start");
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "%s: Total device maps = %d", name,
                 static_cast<int>(QelVector_DeviceSetMapListSize(&db->sets)));
    for (size_t i = 0; i < QelVector_DeviceSetMapListSize(&db->sets); ++i)
    {
        const DeviceSetMapList* set = QelVector_DeviceSetMapListAtConst(&db->sets, i);
        const unsigned total = static_cast<unsigned>(Size(&set->devices));
        if (db->type == DEVICE_DB_TYPE_VIDEO)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Total Devices = %u, Current Selection Id = %u", total,
                         set->camera);
        else
        {
            // A microphone index outside the list is shown with properties 0, so a damaged set can
            // still be dumped.
            const uint32_t p =
                set->microphone < total ? At(&set->devices, set->microphone)->properties : 0;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Total Devices = %u, Current Speaker Selection Id = %u and Current Mic "
                         "Selection Id = %u, Recommended Audio Device = %u, AEC = %u, AGC = %u",
                         total, set->speaker, set->microphone, p & DEVICE_PROPERTY_RECOMMENDED,
                         (p & DEVICE_PROPERTY_ECHO_CANCELLATION) ? 1u : 0u,
                         (p & DEVICE_PROPERTY_AGC) ? 1u : 0u);
        }
        std::string names, ids;
        for (size_t d = 0; d < total; ++d)
        {
            names += (d ? "," : "") + std::string(QelStringGetCStr(&At(&set->devices, d)->name));
            ids += (d ? "," : "") + std::string(QelStringGetCStr(&At(&set->devices, d)->id));
        }
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device Names of %s are: %s", name, names.c_str());
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device IDs of %s are: %s", name, ids.c_str());
    }
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "DeviceSelectionSetMap - Dump End");
}

bool InsertFront(DeviceSelectionList* db, const DeviceSetMapList* set)
{
    // The front holds the set learned last. The selection functions search from the front and the
    // clean-up cuts from the back, so this position decides both which choice wins and which sets
    // are kept longest. Inserting may move the elements, so pointers into the vector must not be
    // used afterwards.
    return QelVector_DeviceSetMapListInsert(&db->sets, QelVector_DeviceSetMapListBegin(&db->sets),
                                            set) != nullptr;
}

void EraseAt(DeviceSelectionList* db, size_t index)
{
    // Pointers to this set and to those behind it are no longer usable after the call. Callers
    // copy what they still need from the set before they erase it.
    QelVector_DeviceSetMapListErase(&db->sets, QelVector_DeviceSetMapListBegin(&db->sets) + index);
}

// Whether some stored set holds exactly these devices.
bool IsStoredSet(const DeviceSelectionList* db, const Devices* devices)
{
    // Compares devices but not choices, so two sets with the same devices and different selections
    // count as the same. The learning code uses this to keep one choice per group of devices.
    for (size_t i = 0; i < QelVector_DeviceSetMapListSize(&db->sets); ++i)
        if (CompareVectorSet(&QelVector_DeviceSetMapListAtConst(&db->sets, i)->devices, devices) ==
            1)
            return true;
    return false;
}

// A set with the given devices and choice.
struct ScopedSet
{
    DeviceSetMapList set;
    bool ok;
    // Copies the device list, so the object stays usable after the set it was copied from is
    // erased. The indices are taken as given and are not checked against the list. Callers must
    // test `ok` before relying on the devices.
    ScopedSet(const Devices* devices, uint32_t camera, uint32_t speaker, uint32_t microphone)
    {
        set.camera = camera;
        set.speaker = speaker;
        set.microphone = microphone;
        ok = QelVector_DeviceDetailConstructCopy(&set.devices, devices) != nullptr;
        // After a failed copy an empty list is built in its place, because the destructor destroys
        // the list whether or not `ok` is true.
        if (!ok)
            QelVector_DeviceDetailConstructDefault(&set.devices, devices->allocator);
    }
    ~ScopedSet() { QelVector_DeviceDetailDestruct(&set.devices); }
    ScopedSet(const ScopedSet&) = delete;
    ScopedSet& operator=(const ScopedSet&) = delete;
};

// The set without the first device equal to `exclude`, with the old
// speaker and microphone found again.
bool CreateSubSetDeviceMap(const DeviceSetMapList* set, const DeviceDetail* exclude,
                           DeviceSetMapList* out)
{
    const size_t n = Size(&set->devices);
    // Both old indices are used below to fetch devices from the list, so they must be inside it. A
    // video set, whose speaker and microphone are DEVICE_SELECTION_NO_DEVICE, cannot be reduced
    // here.
    if (set->speaker >= n || set->microphone >= n)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid current selection index");
        return false;
    }
    const uint32_t at = DeviceSelectionIsDeviceInList(&set->devices, exclude);
    if (at == DEVICE_SELECTION_NO_DEVICE)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "The device to be excluded in not in the list.");
        return false;
    }
    // `out` must already be constructed, since it is assigned to. If a later step fails, it may
    // hold a half-made set, so its contents count only when the result is true.
    if (!QelVector_DeviceDetailAssign(&out->devices, &set->devices))
        return false;
    QelVector_DeviceDetailErase(&out->devices, QelVector_DeviceDetailBegin(&out->devices) + at);
    // Removing a device shifts those behind it, so the old numbers cannot be copied. In {S1, S2,
    // M1} with speaker 0 and microphone 2, leaving out S2 gives {S1, M1}, and the microphone is
    // now at 1. If the excluded device was itself the old speaker or microphone, the search fails
    // and so does the function.
    out->speaker = DeviceSelectionIsDeviceInList(&out->devices, At(&set->devices, set->speaker));
    out->microphone =
        DeviceSelectionIsDeviceInList(&out->devices, At(&set->devices, set->microphone));
    out->camera = DEVICE_SELECTION_NO_DEVICE;
    if (out->speaker >= DEVICE_SELECTION_NO_DEVICE || out->microphone >= DEVICE_SELECTION_NO_DEVICE)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device index for video device.");
        return false;
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ sets

DeviceSetMapList* DeviceSetMapListConstructDefault(DeviceSetMapList* set, QelAllocator* allocator)
{
    set->camera = set->speaker = set->microphone = DEVICE_SELECTION_NO_DEVICE;
    QelVector_DeviceDetailConstructDefault(&set->devices, allocator);
    return set;
}

DeviceSetMapList* DeviceSetMapListConstructCopy(DeviceSetMapList* set,
                                                const DeviceSetMapList* other)
{
    // The device list is copied first because it is the step that can fail. On null the three
    // indices have not been written and the set must not be destructed.
    if (!QelVector_DeviceDetailConstructCopy(&set->devices, &other->devices))
        return nullptr;
    set->camera = other->camera;
    set->speaker = other->speaker;
    set->microphone = other->microphone;
    return set;
}

DeviceSetMapList* DeviceSetMapListAssign(DeviceSetMapList* set, const DeviceSetMapList* other)
{
    // Assigning a set to itself returns at once, without handing the vector its own contents as
    // the source.
    if (set == other)
        return set;
    // The indices are changed only after the devices were taken over, so a failed assignment does
    // not pair the new choice with the old list.
    if (!QelVector_DeviceDetailAssign(&set->devices, &other->devices))
        return nullptr;
    set->camera = other->camera;
    set->speaker = other->speaker;
    set->microphone = other->microphone;
    return set;
}

void DeviceSetMapListDestruct(DeviceSetMapList* set)
{
    QelVector_DeviceDetailDestruct(&set->devices);
}

bool DeviceSetMapListEqual(const DeviceSetMapList* a, const DeviceSetMapList* b)
{
    // Equality looks at the devices alone and ignores their order and the chosen indices.
    return CompareVectorSet(&a->devices, &b->devices) == 1;
}

const char* DeviceSelectionDBTypeToCStr(uint32_t type)
{
    switch (type)
    {
    case DEVICE_DB_TYPE_VIDEO:
        return "Video Device Selection DB";
    case DEVICE_DB_TYPE_AUDIO:
        return "Audio Device Selection DB";
    default:
        return "<Unknown Device Selection DB>";
    }
}

// Tells how two device lists relate, ignoring order: 0 when one is null, 1 for the same devices, 2
// when b lies inside a, 3 when a lies inside b, 4 otherwise. With a = {A, B, C}, b = {C, A} gives
// 2 and b = {A, D} gives 4. Argument order matters: callers pass the stored set first, so 2 means
// the stored set covers the offered one.
uint32_t CompareVectorSet(const QelVector_DeviceDetail* a, const QelVector_DeviceDetail* b)
{
    if (!a || !b)
        return 0;
    const size_t na = Size(a);
    const size_t nb = Size(b);
    // An empty a equals an empty b and otherwise lies inside b. The opposite case, an empty b,
    // needs no branch: zero of zero devices are found, so the test for 2 below holds.
    if (na == 0)
        return nb == 0 ? 1 : 3;
    size_t bInA = 0;
    for (size_t i = 0; i < nb; ++i)
        if (DeviceSelectionIsDeviceInList(a, At(b, i)) != DEVICE_SELECTION_NO_DEVICE)
            ++bInA;
    if (na == nb && bInA == nb)
        return 1;
    if (nb < na && bInA == nb)
        return 2;
    // The count made above cannot prove that a lies inside b, so the search is run again the other
    // way round, and only when a is the shorter list.
    if (na < nb)
    {
        size_t aInB = 0;
        for (size_t i = 0; i < na; ++i)
            if (DeviceSelectionIsDeviceInList(b, At(a, i)) != DEVICE_SELECTION_NO_DEVICE)
                ++aInB;
        if (aInB == na)
            return 3;
    }
    return 4;
}

bool CreateVectorUnionSet(const QelVector_DeviceDetail* a, const QelVector_DeviceDetail* b,
                          QelVector_DeviceDetail* out)
{
    // Starting from the longer list leaves fewer devices to append. On equal lengths a is taken,
    // so its order comes first: {A, B} with {A, C} becomes {A, B, C}.
    const Devices* larger = Size(a) >= Size(b) ? a : b;
    const Devices* smaller = larger == a ? b : a;
    if (!QelVector_DeviceDetailAssign(out, larger))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to add device details to Unionset");
        return false;
    }
    bool appended = false;
    for (size_t i = 0; i < Size(smaller); ++i)
    {
        // The test is made against the longer input list and not against the growing result.
        // Devices that both lists share therefore appear once.
        if (DeviceSelectionIsDeviceInList(larger, At(smaller, i)) != DEVICE_SELECTION_NO_DEVICE)
            continue;
        if (!QelVector_DeviceDetailPushBack(out, At(smaller, i)))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to add device details to Unionset");
            return appended;
        }
        appended = true;
    }
    // True means that at least one device was appended. False does not have to be an error: when
    // the shorter list adds nothing new, `out` is still a complete union.
    return appended;
}

DeviceSelectionList* DeviceSelectionDBGet(uint32_t type)
{
    // Each access runs the one-time setup, so the returned record has a usable lock even before
    // DeviceSelectionDBInitialize was called. An unknown type gives null, which the caller has to
    // check.
    InitializeRecords();
    if (type == DEVICE_DB_TYPE_VIDEO)
        return &g_video;
    if (type == DEVICE_DB_TYPE_AUDIO)
        return &g_audio;
    return nullptr;
}

// ------------------------------------------------------------ stored form

bool DeviceSelectionGetTextFromDeviceSetMap(uint32_t type, const DeviceSetMapList* set,
                                            std::string* out)
{
    const char* dbName = DeviceSelectionDBTypeToCStr(type);
    // Builds one entry: the device texts joined by commas, then
    // ";Selection=camera,speaker,microphone" and, for audio, ";Dev Properties=" with the number of
    // the chosen microphone. DeviceSelectionReadDeviceSetMap takes the same form apart, so the two
    // must be changed together. After a false result `out` may hold a partial text.
    out->clear();
    uint32_t microphoneProperties = 0;
    const size_t n = Size(&set->devices);
    for (size_t i = 0; i < n; ++i)
    {
        const DeviceDetail* d = At(&set->devices, i);
        if (!d)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Device Set Map list for %s has an invalid entry at %u.", dbName,
                         static_cast<unsigned>(i));
            continue;
        }
        std::string text;
        if (!DeviceSelectionGetTextFromDeviceDetail(d, &text))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to get device details text for %s %s.",
                         dbName, QelStringGetCStr(&d->name));
            continue;
        }
        // Counts the comma that comes before each device but the first: with 100 characters so far
        // and a new text of 40, the entry would grow to 141.
        const size_t grown = out->size() + (out->empty() ? 0 : 1) + text.size();
        if (grown > DEVICE_SELECTION_DB_MAX_ENTRY)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Device set map list text is too long for %s at index = %u.", dbName,
                         static_cast<unsigned>(i));
            continue;
        }
        if (!out->empty())
            out->push_back(',');
        out->append(text);
        // Remembers the property bits of the chosen microphone for the suffix. The reader puts
        // them back on that device and keeps the device type from its own text.
        if (type == DEVICE_DB_TYPE_AUDIO && i == set->microphone)
            microphoneProperties = d->properties;
    }
    // Indices up to 29 can be stored. The same limit applies to a camera when an entry is read, so
    // a larger one would be written only to be thrown away. This also refuses a set whose camera
    // is DEVICE_SELECTION_NO_DEVICE, provided that value lies above 29.
    if (type == DEVICE_DB_TYPE_VIDEO && set->camera > 29)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Device set map - final check on device selection is failed camera index = %u",
                     set->camera);
        return false;
    }
    if (type == DEVICE_DB_TYPE_AUDIO && (set->microphone > 29 || set->speaker > 29))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Device set map - final check on device selection is failed mic index = %u, "
                     "spk index = %u",
                     set->microphone, set->speaker);
        return false;
    }
    // The suffix is added after this check, so the limit applies to the device texts alone. Audio
    // has the lower limit and also the longer suffix.
    const size_t limit = type == DEVICE_DB_TYPE_VIDEO ? 8076 : 8055;
    if (out->empty() || out->size() > limit)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device set map list is invalid or too long");
        return false;
    }
    // The longest suffix fits: 11 characters for ";Selection=", three numbers of up to 10 digits,
    // two commas, 16 characters for ";Dev Properties=" and 10 more digits make 69, plus the end
    // mark.
    char suffix[96];
    if (type == DEVICE_DB_TYPE_VIDEO)
        std::snprintf(suffix, sizeof(suffix), ";Selection=%u,%u,%u", set->camera, set->speaker,
                      set->microphone);
    else
        std::snprintf(suffix, sizeof(suffix), ";Selection=%u,%u,%u;Dev Properties=%u", set->camera,
                      set->speaker, set->microphone, microphoneProperties);
    out->append(suffix);
    return true;
}

// Replaces the whole stored list with the sets in memory, in the same order, so index 0 in the
// configuration is the set learned last. Without a configuration or a database it does nothing.
void DeviceSelectionStoreSelectionMapSet(DeviceSelectionList* database)
{
    AppConfiguration* config = DeviceSelectionConfiguration();
    if (!database || !config)
        return;
    // Two callers in this file already hold this lock when they get here, so it must be one that
    // the same thread can take again.
    QelMutexLocker lock(&database->lock);
    const char* dbName = DeviceSelectionDBTypeToCStr(database->type);
    const size_t count = database->created ? QelVector_DeviceSetMapListSize(&database->sets) : 0;
    // An empty or uncreated database leaves the stored list as it is. A caller that wants the
    // stored list emptied has to clear it directly, as the initialization does.
    if (count == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Ignoring request to store in device DB with %u number of devices for %s", 0u,
                     dbName);
        return;
    }
    // The old entries must go before the new ones are added, since adding appends to the list. If
    // clearing fails, nothing is written, so old and new entries do not mix.
    if (!StoredClear(config, database->type))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Failed to clear %s.", dbName);
        return;
    }
    for (size_t i = 0; i < count; ++i)
    {
        std::string text;
        if (!DeviceSelectionGetTextFromDeviceSetMap(
                database->type, QelVector_DeviceSetMapListAtConst(&database->sets, i), &text))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Failed to get device set map details text for %s at index = %u.", dbName,
                         static_cast<unsigned>(i));
            // A set that cannot be turned into text is left out of the configuration but stays in
            // memory, and the remaining sets are still written.
            continue;
        }
        if (!StoredAdd(config, database->type, text.c_str()))
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Failed to store device set map at index = %u in %s",
                         static_cast<unsigned>(i), dbName);
    }
}

// ------------------------------------------------------------ reading

bool DeviceSelectionReadDeviceSetMap(uint32_t type, const char* text, size_t length, uint32_t index,
                                     DeviceSetMapList* set, bool* oldFormat)
{
    const char* dbName = DeviceSelectionDBTypeToCStr(type);
    *oldFormat = false;
    // The caller reuses one set for many entries, so the devices and choices of the previous entry
    // are removed first. The set must already be constructed, and its contents count only when the
    // function returns true.
    QelVector_DeviceDetailClear(&set->devices);
    set->camera = set->speaker = set->microphone = DEVICE_SELECTION_NO_DEVICE;
    const size_t n = strnlen(text, length);
    if (n == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device details at index %u for %s.", index,
                     dbName);
        return false;
    }
    // The devices, then ";key=value" parts; separators inside names are
    // escaped, so the first unescaped ";" ends the devices.
    const std::vector<std::string> parts = SplitUnescaped(text, n, ";");
    const std::string* selection = nullptr;
    const std::string* properties = nullptr;
    // parts[0] is the device list, so the search for keys starts at 1. The first part with a given
    // key wins, parts without "=" and unknown keys are skipped, and "Selection" is matched without
    // regard to case while "Dev Properties" must match exactly.
    for (size_t i = 1; i < parts.size(); ++i)
    {
        const size_t eq = parts[i].find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = parts[i].substr(0, eq);
        if (!selection && strcasecmp(key.c_str(), "Selection") == 0)
            selection = &parts[i];
        else if (!properties && key == "Dev Properties")
            properties = &parts[i];
    }
    if (!selection)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Invalid device selection at index %u for %s device set map list.", index,
                     dbName);
        return false;
    }
    uint32_t storedProperties = 0;
    if (type == DEVICE_DB_TYPE_AUDIO)
    {
        // Only audio entries use the properties. A missing part marks the entry as old format,
        // which is still accepted, while a part that is present but not a plain number makes the
        // whole entry invalid.
        if (!properties)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Audio Device Selection DB at index %u is old format with no dev "
                         "properties - will update to current default.",
                         index);
            *oldFormat = true;
        }
        else if (!ParseUnsigned(properties->substr(properties->find('=') + 1), &storedProperties))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid device selection at index %u for %s.",
                         index, dbName);
            return false;
        }
    }
    // The "=" is known to be there, because `selection` is set only for parts in which it was
    // found.
    const std::string values = selection->substr(selection->find('=') + 1);
    std::vector<std::string> numbers;
    for (size_t start = 0;;)
    {
        const size_t comma = values.find(',', start);
        // Without a further comma the length is npos, which takes the rest of the text. "1,0,2"
        // gives three numbers, while "1,0," gives three with an empty last one that fails to
        // parse.
        numbers.push_back(values.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    uint32_t chosen[3];
    static const char* const kInvalid[3] = {
        "Invalid video device selection value at index %u for %s.",
        "Invalid speaker device selection value at index %u for %s.",
        "Invalid mic device selection value at index %u for %s."};
    // All three numbers must be present and readable, even those that this type of database does
    // not use. A wrong count already fails in the first round, so it is reported with the message
    // for the video value.
    for (size_t i = 0; i < 3; ++i)
        if (numbers.size() != 3 || !ParseUnsigned(numbers[i], &chosen[i]))
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, kInvalid[i], index, dbName);
            return false;
        }
    if (type == DEVICE_DB_TYPE_AUDIO)
    {
        // DEVICE_SELECTION_NO_DEVICE and anything above it mean that no device was chosen, which
        // makes an audio entry useless. Whether the indices lie inside the list can be tested only
        // after the devices have been read.
        if (chosen[1] >= DEVICE_SELECTION_NO_DEVICE || chosen[2] >= DEVICE_SELECTION_NO_DEVICE)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Invalid audio device selection for list map index %u for %s. Mic = %u, "
                         "Spk = %u",
                         index, dbName, chosen[2], chosen[1]);
            return false;
        }
        set->speaker = chosen[1];
        set->microphone = chosen[2];
    }
    else
    {
        if (chosen[0] > 29)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Invalid video device selection index value %u at list map index %u for "
                         "%s.",
                         chosen[0], index, dbName);
            return false;
        }
        set->camera = chosen[0];
    }

    // Every device text must read: a set with a device missing would teach
    // a choice among devices the user never had together.
    const std::vector<std::string> texts = SplitUnescaped(parts[0].data(), parts[0].size(), ",");
    uint32_t cameras = 0, speakers = 0, microphones = 0;
    for (size_t i = 0; i < texts.size(); ++i)
    {
        // Each text gets a fresh detail, which is copied into the list and destroyed again in the
        // same round. The failure return comes after that destruction, so the detail is released
        // on both paths.
        DeviceDetail detail;
        DeviceDetailConstructDefault(&detail, set->devices.allocator);
        const bool read =
            DeviceSelectionGetDeviceDetailFromText(texts[i].c_str(), &detail, texts[i].size());
        const bool added = read && QelVector_DeviceDetailPushBack(&set->devices, &detail);
        if (read && !added)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to add device %s to list for %s.",
                         QelStringGetCStr(&detail.name), dbName);
        if (added)
        {
            const uint32_t code = DeviceDetailTypeCode(detail.properties);
            cameras += code == DEVICE_TYPE_CODE_CAMERA;
            speakers += code == DEVICE_TYPE_CODE_SPEAKER;
            microphones += code == DEVICE_TYPE_CODE_MICROPHONE;
        }
        DeviceDetailDestruct(&detail);
        if (!added)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Device %u of the entry at index %u of %s does not read - entry skipped.",
                         static_cast<unsigned>(i), index, dbName);
            return false;
        }
    }
    const size_t count = Size(&set->devices);
    bool valid;
    if (type == DEVICE_DB_TYPE_VIDEO)
    {
        // A video entry needs at least two devices, all of them cameras, and a choice inside the
        // list. The learning code has the same minimum, so what it stores can be read back.
        valid = cameras >= 2 && cameras == count && set->camera < count;
        if (cameras < 2)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Video Device Selection DB with %u devices in an invalid entry", cameras);
    }
    else
    {
        // The range tests must come before the type tests, which fetch the devices by index. The
        // speaker index has to name a speaker and the microphone index a microphone, so an entry
        // with the two swapped is refused. One speaker and one microphone are not enough: three
        // devices are the minimum.
        valid = speakers + microphones >= 3 && cameras == 0 && set->speaker < count &&
                set->microphone < count &&
                DeviceDetailTypeCode(At(&set->devices, set->speaker)->properties) ==
                    DEVICE_TYPE_CODE_SPEAKER &&
                DeviceDetailTypeCode(At(&set->devices, set->microphone)->properties) ==
                    DEVICE_TYPE_CODE_MICROPHONE;
        if (speakers + microphones < 3)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "Audio Device Selection DB with %u speakers and %u microphones is an "
                         "invalid entry.",
                         speakers, microphones);
    }
    if (!valid)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                     "Invalid device selection or invalid number of devices for %s.", dbName);
        return false;
    }
    if (type == DEVICE_DB_TYPE_AUDIO)
    {
        DeviceDetail* mic = QelVector_DeviceDetailAt(&set->devices, set->microphone);
        const DeviceDetail* spk = At(&set->devices, set->speaker);
        if (!*oldFormat)
            // The stored value never changes what kind of device it is.
            mic->properties = (storedProperties & ~DEVICE_PROPERTY_TYPE_MASK) |
                              (mic->properties & DEVICE_PROPERTY_TYPE_MASK);
        else
        {
            // An old entry carries no stored settings, so defaults are set on the microphone: gain
            // control on, and echo cancellation on except in the case below.
            mic->properties |= DEVICE_PROPERTY_AGC;
            // Echo cancellation is not added when speaker and microphone have the same id,
            // ignoring case, and the microphone is marked as recommended.
            const bool samePair = QelStringEqualIgnoringCase(&mic->id, &spk->id) &&
                                  (mic->properties & DEVICE_PROPERTY_RECOMMENDED);
            if (!samePair)
                mic->properties |= DEVICE_PROPERTY_ECHO_CANCELLATION;
        }
    }
    return true;
}

namespace
{

bool InitializeDeviceSetMapList(QelAllocator* allocator, uint32_t type)
{
    AppConfiguration* config = DeviceSelectionConfiguration();
    DeviceSelectionList* db = DeviceSelectionDBGet(type);
    const char* dbName = DeviceSelectionDBTypeToCStr(type);
    if (!config)
        return false;
    // No stored entries is a normal start and reported as success. The database is then not
    // created here; the first learned set does that.
    uint32_t count = StoredCount(config, type);
    if (count == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "%s is null", dbName);
        return true;
    }
    // Entries beyond the limit are not loaded. If the list is rewritten below, it is written from
    // memory, so those entries then disappear from the configuration as well.
    if (count > DEVICE_SELECTION_DB_MAX_READ)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "%s has more than max entries = %u", dbName,
                     DEVICE_SELECTION_DB_MAX_READ);
        count = DEVICE_SELECTION_DB_MAX_READ;
    }
    // Reading a device text may ask a current list about "Same as system":
    // list locks come first.
    DeviceSelectionListsLocker lists(true, true, true);
    // Held through the reading, the rewriting and the dump, so other threads do not see a
    // half-loaded database.
    QelMutexLocker lock(&db->lock);
    if (!EnsureCreated(db, allocator))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Construct failed for %s", dbName);
        return false;
    }
    bool rewrite = false;
    DeviceSetMapList set;
    DeviceSetMapListConstructDefault(&set, allocator);
    // Runs from the last entry to the first because each set is inserted at the front. Entries 2,
    // 1, 0 are inserted in that order and end up as 0, 1, 2, the order in which they were stored.
    for (uint32_t i = count; i-- > 0;)
    {
        const std::string text = StoredAt(config, type, i);
        bool oldFormat = false;
        if (!DeviceSelectionReadDeviceSetMap(type, text.c_str(), text.size(), i, &set, &oldFormat))
        {
            // One unreadable entry does not stop the load. It is left out, and the flag makes sure
            // that the stored list is brought in line afterwards.
            rewrite = true;
            continue;
        }
        // Old-format entries now have default properties in memory. Writing the list once more
        // stores them in the current form, so the defaults are not worked out again at the next
        // start.
        rewrite = rewrite || oldFormat;
        if (!InsertFront(db, &set))
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to add device %s to list for %s.", "set",
                         dbName);
    }
    DeviceSetMapListDestruct(&set);
    // Entries that were dropped go from the stored list too, even when
    // none is left (an empty database is otherwise never written).
    if (rewrite && QelVector_DeviceSetMapListEmpty(&db->sets))
        StoredClear(config, type);
    else if (rewrite)
        DeviceSelectionStoreSelectionMapSet(db);
    DumpDatabase(db);
    return true;
}

} // namespace

bool DeviceSelectionDBInitialize(QelAllocator* allocator)
{
    // Both results are taken before they are combined, so a failure of the video database does not
    // keep the audio database from loading.
    const bool video = InitializeDeviceSetMapList(allocator, DEVICE_DB_TYPE_VIDEO);
    const bool audio = InitializeDeviceSetMapList(allocator, DEVICE_DB_TYPE_AUDIO);
    return video && audio;
}

bool DeviceSelectionDBUninitialize(QelAllocator*)
{
    // Learned sets are not saved at this point. Each change has already been handed to the
    // configuration when it was learned.
    Destroy(DeviceSelectionDBGet(DEVICE_DB_TYPE_VIDEO));
    Destroy(DeviceSelectionDBGet(DEVICE_DB_TYPE_AUDIO));
    return true;
}

// ------------------------------------------------------------ learning

bool DeviceSelectionDBUpdateDeviceSetMap(QelAllocator* allocator, uint32_t type,
                                         const QelVector_DeviceDetail* devices, uint32_t camera,
                                         uint32_t speaker, uint32_t microphone, bool* changed,
                                         DeviceSetMapList* subset, bool* subsetMade)
{
    *changed = false;
    *subsetMade = false;
    DeviceSelectionList* db = DeviceSelectionDBGet(type);
    if (!db)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device DB type %d is unknown", static_cast<int>(type));
        return false;
    }
    const char* dbName = DeviceSelectionDBTypeToCStr(type);
    // A null list counts as empty and is ignored below like any list that is too short. Too few
    // devices is reported as success with `changed` false, because one camera, or one speaker with
    // one microphone, leaves nothing to choose between.
    const size_t n = devices ? Size(devices) : 0;
    const bool video = type == DEVICE_DB_TYPE_VIDEO;
    if (video && n < 2)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Number of devices to be added to %s is less than 2. Ignoring", dbName);
        return true;
    }
    if (!video && n < 3)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "Number of devices to be added to %s is less than 3. Ignoring", dbName);
        return true;
    }
    if (video && camera >= n)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid selection index for video device");
        return false;
    }
    if (!video && (speaker >= n || microphone >= n))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Invalid selection index for audio devices");
        return false;
    }
    // Indices that do not belong to this type are overwritten, so whatever the caller passed for
    // them does not reach a stored set.
    if (video)
        speaker = microphone = DEVICE_SELECTION_NO_DEVICE;
    else
        camera = DEVICE_SELECTION_NO_DEVICE;
    // These pointers lead into the caller's list and not into the database, so they stay usable
    // while stored sets are erased and inserted below.
    const DeviceDetail* newCamera = video ? At(devices, camera) : nullptr;
    const DeviceDetail* newSpeaker = video ? nullptr : At(devices, speaker);
    const DeviceDetail* newMicrophone = video ? nullptr : At(devices, microphone);

    // Covers the search, the change and the storing, so the indices found in the loop stay right
    // until the work is done.
    QelMutexLocker lock(&db->lock);
    if (!EnsureCreated(db, allocator))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Construct failed for %s", dbName);
        return false;
    }
    const size_t startCount = QelVector_DeviceSetMapListSize(&db->sets);
    bool stop = false;
    for (size_t i = 0; i < QelVector_DeviceSetMapListSize(&db->sets) && !stop; ++i)
    {
        DeviceSetMapList* s = QelVector_DeviceSetMapListAt(&db->sets, i);
        const size_t sn = Size(&s->devices);
        const unsigned idx = static_cast<unsigned>(i);
        bool same;
        if (video)
        {
            // A stored set whose choice lies outside its own list cannot be compared. It is
            // skipped and left unchanged.
            if (s->camera >= sn)
            {
                APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                             "Invalid selected device for video selection DB at index %u", idx);
                continue;
            }
            same = DeviceDetailEqual(At(&s->devices, s->camera), newCamera);
        }
        else
        {
            if (s->speaker >= sn)
            {
                APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                             "Invalid selected speaker device for audio selection DB at index %u",
                             idx);
                continue;
            }
            if (s->microphone >= sn)
            {
                APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                             "Invalid selected mic device for audio selection DB at index %u", idx);
                continue;
            }
            same = DeviceDetailEqual(At(&s->devices, s->speaker), newSpeaker) &&
                   DeviceDetailEqual(At(&s->devices, s->microphone), newMicrophone);
        }
        // The stored set comes first, so 2 means that the new devices lie inside the stored set
        // and 3 means that the stored set lies inside the new devices.
        const uint32_t compare = CompareVectorSet(&s->devices, devices);
        if (compare == 0)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Error occured while comparing device sets");
            continue;
        }
        // The stored set already gives the wanted choice for these devices, since the selection
        // functions also accept a larger stored set. With {A, B, C} and B stored, learning {A, B}
        // with B adds nothing.
        if ((compare == 1 || compare == 2) && same)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         compare == 1 ? "Update device DB request. Device set map is already "
                                        "present in DB at index = %u."
                                      : "Update device DB request - new set is a subset of set at "
                                        "index = %u with same device selection.",
                         idx);
            if (!video)
            {
                // The choice stays, but the microphone's settings may differ. The new property
                // bits are taken over in place, so the set keeps its position in the list.
                DeviceDetail* mic = QelVector_DeviceDetailAt(&s->devices, s->microphone);
                if (mic->properties != newMicrophone->properties)
                {
                    APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                                 "Updating device set map at index = %u with modified audio "
                                 "setting.",
                                 idx);
                    mic->properties = newMicrophone->properties;
                    *changed = true;
                }
            }
            stop = true;
        }
        else if (compare == 1)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request. Same set as at index = %u with different "
                         "device selection. So update the selection.",
                         idx);
            // Set before the steps that can fail. A break below then leaves the database as it
            // was, and does not go on to insert a second set with the same devices after the loop.
            stop = true;
            // Two copies are needed because the stored set is erased further down: `old` keeps the
            // previous choice for building the smaller set, and `fresh` becomes the replacement.
            ScopedSet old(&s->devices, s->camera, s->speaker, s->microphone);
            if (!old.ok)
                break;
            ScopedSet fresh(&s->devices, DEVICE_SELECTION_NO_DEVICE, DEVICE_SELECTION_NO_DEVICE,
                            DEVICE_SELECTION_NO_DEVICE);
            if (!fresh.ok)
                break;
            if (video)
            {
                // The camera index given by the caller counts in its own list, whose order may
                // differ. With {A, B} stored and {B, A} offered with index 1, the choice is A,
                // which is index 0 in the stored order.
                fresh.set.camera = DeviceSelectionIsDeviceInList(&old.set.devices, newCamera);
                if (fresh.set.camera == DEVICE_SELECTION_NO_DEVICE)
                {
                    APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                                 "Unexpected error - Video device is not found in list.");
                    break;
                }
                // From here on `s` must not be used. The replacement goes to the front, so a
                // changed choice also becomes the most recent one.
                EraseAt(db, i);
                *changed = true;
                // Without the newly chosen camera, the old choice holds.
                const uint32_t at = DeviceSelectionIsDeviceInList(&old.set.devices, newCamera);
                // With {A, B, C} stored for B and the user now choosing C, the full set moves to
                // C, while {A, B} with B is handed back. The caller can then learn that B is still
                // preferred when C is absent.
                if (QelVector_DeviceDetailAssign(&subset->devices, &old.set.devices))
                {
                    QelVector_DeviceDetailErase(&subset->devices,
                                                QelVector_DeviceDetailBegin(&subset->devices) + at);
                    subset->camera = DeviceSelectionIsDeviceInList(
                        &subset->devices, At(&old.set.devices, old.set.camera));
                    subset->speaker = subset->microphone = DEVICE_SELECTION_NO_DEVICE;
                    if (subset->camera == DEVICE_SELECTION_NO_DEVICE)
                        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                                     "Failed to find a valid selected device index.");
                    else
                        *subsetMade = true;
                }
                // The old set is already erased, so a match here is another set with the same
                // devices. In that case neither the replacement nor the smaller set is used.
                if (IsStoredSet(db, &fresh.set.devices))
                    *subsetMade = false;
                else
                    InsertFront(db, &fresh.set);
            }
            else
            {
                fresh.set.speaker = DeviceSelectionIsDeviceInList(&old.set.devices, newSpeaker);
                fresh.set.microphone =
                    DeviceSelectionIsDeviceInList(&old.set.devices, newMicrophone);
                if (fresh.set.speaker == DEVICE_SELECTION_NO_DEVICE ||
                    fresh.set.microphone == DEVICE_SELECTION_NO_DEVICE)
                {
                    APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                                 "Unexpected error - Speaker device is not found in list.");
                    break;
                }
                // The copied microphone still has its old settings. Those of the newly chosen one
                // replace them before the set is stored.
                QelVector_DeviceDetailAt(&fresh.set.devices, fresh.set.microphone)->properties =
                    newMicrophone->properties;
                EraseAt(db, i);
                *changed = true;
                // Speaker and microphone may change separately. Only a device that was newly
                // chosen is taken out of the smaller set, because removing one that was chosen
                // before would lose the old choice.
                const bool speakerChanged =
                    !DeviceDetailEqual(At(&old.set.devices, old.set.speaker), newSpeaker);
                const bool microphoneChanged =
                    !DeviceDetailEqual(At(&old.set.devices, old.set.microphone), newMicrophone);
                // Starts as the old set with the old choice and is reduced in up to two steps.
                // With {S1, S2, M1, M2} chosen as S1 and M1, and now S2 and M2, it becomes {S1,
                // M1, M2} and then {S1, M1}, still with S1 and M1.
                ScopedSet work(&old.set.devices, DEVICE_SELECTION_NO_DEVICE, old.set.speaker,
                               old.set.microphone);
                bool made = work.ok;
                if (made && speakerChanged)
                {
                    // The result is built in a second set because the reduction reads its source
                    // while it writes. The devices copied in here are only a start and are
                    // replaced.
                    ScopedSet reduced(&old.set.devices, DEVICE_SELECTION_NO_DEVICE,
                                      DEVICE_SELECTION_NO_DEVICE, DEVICE_SELECTION_NO_DEVICE);
                    made = reduced.ok && CreateSubSetDeviceMap(&work.set, newSpeaker, &reduced.set);
                    if (!made)
                        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                                     "Failed to create a subset device map by excluding newly "
                                     "selected speaker.");
                    else
                        made = DeviceSetMapListAssign(&work.set, &reduced.set) != nullptr;
                }
                if (made && microphoneChanged)
                {
                    ScopedSet reduced(&old.set.devices, DEVICE_SELECTION_NO_DEVICE,
                                      DEVICE_SELECTION_NO_DEVICE, DEVICE_SELECTION_NO_DEVICE);
                    made =
                        reduced.ok && CreateSubSetDeviceMap(&work.set, newMicrophone, &reduced.set);
                    if (!made)
                        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                                     "Failed to create a subset device map by excluding newly "
                                     "selected mic.");
                    else
                        made = DeviceSetMapListAssign(&work.set, &reduced.set) != nullptr;
                }
                // The replacement is inserted even if the smaller set could not be made. Failing
                // to reduce costs the additional lesson, but not the user's new choice.
                if (!IsStoredSet(db, &fresh.set.devices))
                {
                    if (made && (speakerChanged || microphoneChanged) &&
                        DeviceSetMapListAssign(subset, &work.set))
                    {
                        subset->camera = DEVICE_SELECTION_NO_DEVICE;
                        *subsetMade = true;
                    }
                    InsertFront(db, &fresh.set);
                }
            }
        }
        else if (compare == 2)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request - new set is a subset of set at index = %u but "
                         "with different device selection.",
                         idx);
        else if (compare == 3 && same)
        {
            // Another stored set has exactly the new devices, so enlarging this one would create a
            // double. The loop goes on, and that set is dealt with at its own index.
            if (IsStoredSet(db, devices))
                continue;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request - new set is a Unionset of set at index %u with "
                         "same device selection.",
                         idx);
            // The larger set takes the place of the smaller one with the same choice: {A, B} with
            // A becomes {A, B, C} with A. It also answers for {A, B} later, because a stored
            // superset is accepted when choosing.
            ScopedSet fresh(devices, camera, speaker, microphone);
            if (!fresh.ok)
                break;
            EraseAt(db, i);
            InsertFront(db, &fresh.set);
            *changed = true;
            stop = true;
        }
        else if (compare == 3)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request - new set is a subset of set at index = %u but "
                         "with different device selection.",
                         idx);
        else if (same)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request - new set is different set compared with set "
                         "at index = %u with same selection. Merging sets to create a Unionset",
                         idx);
            // Each list has a device that the other lacks, but the choice is the same, so one
            // joint set can serve both: {A, B} with A and {A, C} with A become {A, B, C} with A.
            // The devices copied here are replaced by the union.
            ScopedSet merged(devices, DEVICE_SELECTION_NO_DEVICE, DEVICE_SELECTION_NO_DEVICE,
                             DEVICE_SELECTION_NO_DEVICE);
            if (!merged.ok)
                break;
            // Must run before the stored set is erased, because it reads the devices through `s`.
            CreateVectorUnionSet(&s->devices, devices, &merged.set.devices);
            if (video)
                merged.set.camera = DeviceSelectionIsDeviceInList(&merged.set.devices, newCamera);
            else
            {
                merged.set.speaker = DeviceSelectionIsDeviceInList(&merged.set.devices, newSpeaker);
                merged.set.microphone =
                    DeviceSelectionIsDeviceInList(&merged.set.devices, newMicrophone);
                // The union may have taken its copy of the microphone from the stored set, so the
                // new settings are written onto it explicitly. The range test covers a microphone
                // that was not found in the union.
                if (merged.set.microphone < Size(&merged.set.devices))
                    QelVector_DeviceDetailAt(&merged.set.devices, merged.set.microphone)
                        ->properties = newMicrophone->properties;
            }
            // One merge ends the search. Other stored sets with the same choice are not merged in
            // this call.
            EraseAt(db, i);
            InsertFront(db, &merged.set);
            *changed = true;
            stop = true;
        }
        else
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         "Update device DB request - new set is different set with different "
                         "selection compared with set at index = %u.",
                         idx);
    }
    if (!stop)
    {
        // Without `stop` the loop has erased nothing, so the count taken before it is still right.
        // Room is made only when a new set is about to be added.
        if (startCount >= DEVICE_SELECTION_DB_MAX_READ)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "%u device set maps in %s will be erased.",
                         static_cast<unsigned>(QelVector_DeviceSetMapListSize(&db->sets) -
                                               DEVICE_SELECTION_DB_CUT_TO),
                         dbName);
            // Cuts from the back, where the sets learned longest ago are, and keeps the first
            // DEVICE_SELECTION_DB_CUT_TO. That constant must not be larger than the count that
            // triggers the cut, or the range would start behind the end.
            QelVector_DeviceSetMapListEraseRange(
                &db->sets, QelVector_DeviceSetMapListBegin(&db->sets) + DEVICE_SELECTION_DB_CUT_TO,
                QelVector_DeviceSetMapListEnd(&db->sets));
        }
        // No stored set could take up the new devices and choice, so they become a set of their
        // own at the front. If the copy or the insertion fails, `changed` stays false here, yet
        // the function still returns true.
        ScopedSet fresh(devices, camera, speaker, microphone);
        if (fresh.ok && InsertFront(db, &fresh.set))
            *changed = true;
    }
    // The complete database is written again after a change, while this thread still holds the
    // lock that the storing function takes as well.
    if (*changed)
        DeviceSelectionStoreSelectionMapSet(db);
    else
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "%s is not updated as it is up-to-date.", dbName);
    DumpDatabase(db);
    return true;
}

bool DeviceSelectionManagerUpdateDeviceSetMap(QelAllocator* allocator, uint32_t type,
                                              const QelVector_DeviceDetail* devices,
                                              uint32_t camera, uint32_t speaker,
                                              uint32_t microphone)
{
    bool any = false;
    // A copy of the caller's devices and choice, because later rounds replace it with the smaller
    // sets that come out of learning.
    ScopedSet next(devices, camera, speaker, microphone);
    if (!next.ok)
        return false;
    // Learns the given set, then the smaller set that the update hands back, and so on. Each such
    // set has at least one device less than the one before, so the loop ends, at the latest when
    // the list is too short to be learned.
    for (;;)
    {
        DeviceSetMapList subset;
        DeviceSetMapListConstructDefault(&subset, allocator);
        bool changed = false, made = false;
        const bool ok = DeviceSelectionDBUpdateDeviceSetMap(
            allocator, type, &next.set.devices, next.set.camera, next.set.speaker,
            next.set.microphone, &changed, &subset, &made);
        if (!ok)
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Failed to write device selection map to DB.");
        else if (changed)
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Device selection map is written to DB.");
        // One successful round is enough for true: if a smaller set fails later, the first choice
        // has still been handled.
        any = any || ok;
        // The subset is copied into `next` before it is destroyed. If that copy fails, the loop
        // ends and the smaller set is not learned.
        const bool again = ok && made && DeviceSetMapListAssign(&next.set, &subset);
        DeviceSetMapListDestruct(&subset);
        if (!again)
            break;
    }
    return any;
}

// ------------------------------------------------------------ choosing

uint32_t DeviceSelectionDBSelectVideoDevice(const QelVector_DeviceDetail* cameras,
                                            DeviceDetail* detail)
{
    DeviceSelectionList* db = DeviceSelectionDBGet(DEVICE_DB_TYPE_VIDEO);
    QelMutexLocker lock(&db->lock);
    // An uncreated database has no valid vector to ask, so `created` is tested first.
    if (!db->created || QelVector_DeviceSetMapListEmpty(&db->sets))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No devices in video selection DB.");
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                     "No camera could be selected based on device selection DB.");
        return DEVICE_SELECTION_NO_DEVICE;
    }
    // The pass number is also the wanted result of CompareVectorSet. Pass 1 accepts sets with
    // exactly the offered cameras, and pass 2 accepts larger stored sets that contain them. An
    // exact set therefore wins wherever it stands in the list, and within a pass the set nearest
    // the front wins.
    for (uint32_t pass = 1; pass <= 2; ++pass)
        for (size_t i = 0; i < QelVector_DeviceSetMapListSize(&db->sets); ++i)
        {
            const DeviceSetMapList* s = QelVector_DeviceSetMapListAtConst(&db->sets, i);
            // A stored set with fewer devices can give neither 1 nor 2, so the length test saves
            // the full comparison. The range test protects the access to the chosen camera below.
            if (Size(&s->devices) < Size(cameras) || s->camera >= Size(&s->devices) ||
                CompareVectorSet(&s->devices, cameras) != pass)
                continue;
            const DeviceDetail* chosen = At(&s->devices, s->camera);
            // The chosen camera of a larger set may be absent at the moment. With {A, B, C} and C
            // stored, an offer of {A, B} finds nothing here and the search goes on. With B stored,
            // the result is 1, the position in the caller's list and not in the stored one.
            const uint32_t at = DeviceSelectionIsDeviceInList(cameras, chosen);
            if (at == DEVICE_SELECTION_NO_DEVICE)
                continue;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         pass == 1 ? "Selected the camera with Id = %s & name = %s from equal set"
                                   : "Selected the camera with Id = %s & name = %s from sub set",
                         QelStringGetCStr(&chosen->id), QelStringGetCStr(&chosen->name));
            // The detail is optional and filled from the stored device. It is not written when no
            // camera is found.
            if (detail)
                DeviceDetailAssign(detail, chosen);
            return at;
        }
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Failed to find a matching set for video device selection");
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No camera could be selected based on device selection DB.");
    return DEVICE_SELECTION_NO_DEVICE;
}

bool DeviceSelectionDBSelectAudioDevices(const QelVector_DeviceDetail* devices,
                                         uint32_t* microphone, uint32_t* speaker,
                                         DeviceDetail* microphoneDetail,
                                         DeviceDetail* speakerDetail)
{
    *microphone = *speaker = DEVICE_SELECTION_NO_DEVICE;
    // Works like the camera choice above, but speaker and microphone are chosen as a pair. Both
    // outputs start as DEVICE_SELECTION_NO_DEVICE, so they are defined on the false returns too.
    DeviceSelectionList* db = DeviceSelectionDBGet(DEVICE_DB_TYPE_AUDIO);
    QelMutexLocker lock(&db->lock);
    if (!db->created || QelVector_DeviceSetMapListEmpty(&db->sets))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "No devices in audio selection DB.");
        return false;
    }
    // Exact sets are tried before larger ones. With {S1, S2, M1, M2} stored for S2 and M1, an
    // offer of {S2, M1, M2} is met in the second pass and gives speaker 0 and microphone 1.
    for (uint32_t pass = 1; pass <= 2; ++pass)
        for (size_t i = 0; i < QelVector_DeviceSetMapListSize(&db->sets); ++i)
        {
            const DeviceSetMapList* s = QelVector_DeviceSetMapListAtConst(&db->sets, i);
            const size_t sn = Size(&s->devices);
            if (sn < Size(devices) || s->speaker >= sn || s->microphone >= sn ||
                CompareVectorSet(&s->devices, devices) != pass)
                continue;
            const DeviceDetail* spk = At(&s->devices, s->speaker);
            const DeviceDetail* mic = At(&s->devices, s->microphone);
            const uint32_t spkAt = DeviceSelectionIsDeviceInList(devices, spk);
            const uint32_t micAt = DeviceSelectionIsDeviceInList(devices, mic);
            // Both devices must be present. A set of which only the speaker or only the microphone
            // is available is passed over, and the outputs are not half filled.
            if (spkAt == DEVICE_SELECTION_NO_DEVICE || micAt == DEVICE_SELECTION_NO_DEVICE)
                continue;
            APP_CORE_LOG(QEL_LOG_LEVEL_INFO,
                         pass == 1 ? "Selected speaker with Id = %s & name = %s & mic with id = %s "
                                     "& name = %s from equal set"
                                   : "Selected speaker with Id = %s & name = %s & mic with id = %s "
                                     "& name = %s from sub set",
                         QelStringGetCStr(&spk->id), QelStringGetCStr(&spk->name),
                         QelStringGetCStr(&mic->id), QelStringGetCStr(&mic->name));
            // The details come from the database, so the microphone carries the learned settings,
            // which may differ from the properties in the offered list.
            if (microphoneDetail)
                DeviceDetailAssign(microphoneDetail, mic);
            if (speakerDetail)
                DeviceDetailAssign(speakerDetail, spk);
            *microphone = micAt;
            *speaker = spkAt;
            return true;
        }
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Failed to find a matching set for audio device selection");
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Failed to select microphone using audio selection DB.");
    APP_CORE_LOG(QEL_LOG_LEVEL_INFO, "Failed to select speaker using audio selection DB.");
    return false;
}
