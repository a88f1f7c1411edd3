#pragma once
// The learned device-set databases: which camera, and which speaker and
// microphone, the user chose while a given set of devices was connected.
// Each database is a list of sets, most recently learned first, kept in
// memory while the library runs and written through to its configuration
// list ('Video Device Selection DB V01', 'Audio Device Selection DB V01'),
// one entry per set: the device texts joined by "," followed by
// ";Selection=<camera>,<speaker>,<microphone>" and, for audio,
// ";Dev Properties=<properties of the chosen microphone>".
//
// The stored lists are user data that may be damaged or edited by hand: an
// entry that does not read completely is skipped with a warning and the
// list is rewritten without it; nothing is ever indexed beyond the devices
// an entry really holds.
//
// Each database has its own recursive lock, always taken after the current
// list locks (AppDeviceSelection.h).
#include <cstdint>
#include <string>

#include "AppDeviceDetail.h"
#include "SDK/Qel/Os/QelMutex.h"

enum DeviceDBType_ : uint32_t
{
    DEVICE_DB_TYPE_VIDEO = 1,
    DEVICE_DB_TYPE_AUDIO = 2,
};

#define DEVICE_SELECTION_DB_MAX_READ 64
#define DEVICE_SELECTION_DB_CUT_TO 50
#define DEVICE_SELECTION_DB_MAX_ENTRY 8096

// One learned set.
struct DeviceSetMapList
{
    uint32_t camera; // positions in `devices`; 30: none
    uint32_t speaker;
    uint32_t microphone;
    QelVector_DeviceDetail devices;
};
typedef DeviceSetMapList DeviceSetMapList_;

DeviceSetMapList* DeviceSetMapListConstructDefault(DeviceSetMapList* set, QelAllocator* allocator);
DeviceSetMapList* DeviceSetMapListConstructCopy(DeviceSetMapList* set,
                                                const DeviceSetMapList* other);
DeviceSetMapList* DeviceSetMapListAssign(DeviceSetMapList* set, const DeviceSetMapList* other);
void DeviceSetMapListDestruct(DeviceSetMapList* set);
// The device vectors are equal sets.
bool DeviceSetMapListEqual(const DeviceSetMapList* a, const DeviceSetMapList* b);

QEL_VECTOR_DECLARE(DeviceSetMapList)

// One database.
struct DeviceSelectionList
{
    QelMutex lock; // recursive
    QelAllocator* allocator;
    uint32_t type; // DeviceDBType_
    QelVector_DeviceSetMapList sets;
    bool created;
};
typedef DeviceSelectionList DeviceSelectionList_;

// "Video Device Selection DB", "Audio Device Selection DB",
// "<Unknown Device Selection DB>".
const char* DeviceSelectionDBTypeToCStr(uint32_t type);

// 0 a vector missing, 1 equal sets, 2 b a proper subset of a, 3 a a proper
// subset of b (or a empty and b not), 4 neither.
uint32_t CompareVectorSet(const QelVector_DeviceDetail* a, const QelVector_DeviceDetail* b);
// out: a copy of the larger vector followed by the devices of the smaller
// one it lacks; true when at least one was appended.
bool CreateVectorUnionSet(const QelVector_DeviceDetail* a, const QelVector_DeviceDetail* b,
                          QelVector_DeviceDetail* out);

// Reads both databases from the configuration.
bool DeviceSelectionDBInitialize(QelAllocator* allocator);
bool DeviceSelectionDBUninitialize(QelAllocator* allocator);

// Learns a set with its choice. `subset` (constructed by the caller) may
// receive a further set to learn (`*subsetMade`).
bool DeviceSelectionDBUpdateDeviceSetMap(QelAllocator* allocator, uint32_t type,
                                         const QelVector_DeviceDetail* devices, uint32_t camera,
                                         uint32_t speaker, uint32_t microphone, bool* changed,
                                         DeviceSetMapList* subset, bool* subsetMade);
// Learns the set and every subset handed back.
bool DeviceSelectionManagerUpdateDeviceSetMap(QelAllocator* allocator, uint32_t type,
                                              const QelVector_DeviceDetail* devices,
                                              uint32_t camera, uint32_t speaker,
                                              uint32_t microphone);

// Index in `cameras` of the camera to choose, 30 when the database knows
// none; the stored detail goes to `detail` (may be NULL).
uint32_t DeviceSelectionDBSelectVideoDevice(const QelVector_DeviceDetail* cameras,
                                            DeviceDetail* detail);
// Indexes in `devices` (speakers and microphones) and the stored details;
// true when both were chosen.
bool DeviceSelectionDBSelectAudioDevices(const QelVector_DeviceDetail* devices,
                                         uint32_t* microphone, uint32_t* speaker,
                                         DeviceDetail* microphoneDetail,
                                         DeviceDetail* speakerDetail);

// The stored form of one set.
bool DeviceSelectionGetTextFromDeviceSetMap(uint32_t type, const DeviceSetMapList* set,
                                            std::string* out);
// Reads one stored entry into `set` (constructed); true when it is a
// valid set. `oldFormat`: an audio entry without its properties.
bool DeviceSelectionReadDeviceSetMap(uint32_t type, const char* text, size_t length, uint32_t index,
                                     DeviceSetMapList* set, bool* oldFormat);
// Rewrites the database's configuration list.
void DeviceSelectionStoreSelectionMapSet(DeviceSelectionList* database);

// The process-wide database of a type (NULL for another type); its lock
// guards its sets.
DeviceSelectionList* DeviceSelectionDBGet(uint32_t type);
