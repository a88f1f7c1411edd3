#pragma once
// The vocabulary of the device code: device kinds, the record of one device
// (DeviceDetail), its two stored text forms, and the rules that say when two
// names or two devices are the same and which models are recommended.
//
// Stored texts: a device is stored as "<name>:DevId=<id>:DevType=<letter>"
// inside comma- and semicolon-separated lists, and a chosen device as
// "<name>:DevId=<id>". Names and ids that hold one of those separators are
// written with a backslash in front of it (",", ";", and the ":" that starts
// ":DevId=" or ":DevType="), and a backslash that would otherwise read as
// such an escape is doubled; every other text is stored as it is. Readers
// undo the escapes, so a sound-card name like "Headset, USB" survives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"
#include "ZeltoClientOutEvents.h"

// An index of 30 means "no device" everywhere in the device code.
#define DEVICE_SELECTION_MAX_DEVICES 30
#define DEVICE_SELECTION_NO_DEVICE 30u

// DeviceDetail properties.
constexpr uint32_t DEVICE_PROPERTY_RECOMMENDED = 0x1;
// (properties >> 1) & 3: 0 camera, 1 speaker, 2 microphone.
constexpr uint32_t DEVICE_PROPERTY_TYPE_MASK = 0x6;
constexpr uint32_t DEVICE_PROPERTY_TYPE_SPEAKER = 0x2;
constexpr uint32_t DEVICE_PROPERTY_TYPE_MICROPHONE = 0x4;
constexpr uint32_t DEVICE_PROPERTY_ECHO_CANCELLATION = 0x8;
constexpr uint32_t DEVICE_PROPERTY_AGC = 0x10;

constexpr uint32_t DEVICE_TYPE_CODE_CAMERA = 0;
constexpr uint32_t DEVICE_TYPE_CODE_SPEAKER = 1;
constexpr uint32_t DEVICE_TYPE_CODE_MICROPHONE = 2;

inline uint32_t DeviceDetailTypeCode(uint32_t properties)
{
    return (properties >> 1) & 3;
}
// The type bits of a kind (speaker 2, microphone 4, camera and others 0).
uint32_t DeviceSelectionTypeBitsOfKind(uint32_t kind);

// "speaker", "microphone", "camera"; "<unknown>" for every other number.
const char* DeviceSelectionZeltoClientDeviceTypeToCStr(uint32_t kind);
// "AudioOut", "AudioIn", "Video", "RingTone"; "<unknown>" otherwise.
const char* DeviceSelectionZeltoClientDeviceTypeName(uint32_t kind);

// One device.
struct DeviceDetail
{
    QelString id;
    QelString name;
    uint32_t properties;
};
typedef DeviceDetail DeviceDetail_;

// Two empty strings and properties 0; NULL (logged) without a detail or an
// allocator.
DeviceDetail* DeviceDetailConstructDefault(DeviceDetail* detail, QelAllocator* allocator);
DeviceDetail* DeviceDetailConstruct(DeviceDetail* detail, const char* name, const char* id,
                                    uint32_t properties, QelAllocator* allocator);
// NULL when a string cannot be copied (nothing left allocated).
DeviceDetail* DeviceDetailConstructCopy(DeviceDetail* detail, const DeviceDetail* other);
DeviceDetail* DeviceDetailAssign(DeviceDetail* detail, const DeviceDetail* other);
void DeviceDetailDestruct(DeviceDetail* detail);
// Different type codes are different; a generic name lets the ids decide
// (byte-exact); otherwise the names must denote the same device.
bool DeviceDetailEqual(const DeviceDetail* a, const DeviceDetail* b);

QEL_VECTOR_DECLARE(DeviceDetail)

// Ids equal ignoring case.
bool DeviceSelectionIsSameDevice(const DeviceDetail* a, const DeviceDetail* b);
// First index whose element equals the detail; 30 for none.
uint32_t DeviceSelectionIsDeviceInList(const QelVector_DeviceDetail* devices,
                                       const DeviceDetail* detail);

// ------------------------------------------------------------ stored texts

// Appends `text` (n bytes) to `out` with the separators escaped.
void DeviceSelectionEscapeText(const char* text, size_t n, std::string* out);
// Position of the first unescaped `marker` in [text, text + n), or n.
size_t DeviceSelectionFindUnescaped(const char* text, size_t n, const char* marker);
// The text with its escapes undone.
std::string DeviceSelectionUnescapeText(const char* text, size_t n);

// "%s:DevId=%s:DevType=%s" (escaped); false (logged) without name or id.
bool DeviceSelectionGetTextFromDeviceDetail(const DeviceDetail* detail, std::string* out);
// Reads a device text (at most its first 1,023 characters). True only when
// the name, the id and a known type letter were read; fields read before a
// failure stay assigned. `length` SIZE_MAX: up to the NUL.
bool DeviceSelectionGetDeviceDetailFromText(const char* text, DeviceDetail* detail,
                                            size_t length = SIZE_MAX);
bool DeviceSelectionManagerGetDeviceDetailFromText(const char* text, DeviceDetail* detail);
// "%s:DevId=%s" (escaped) cut to 1,024 characters; "" for NULL.
std::string DeviceSelectionGetSelectedTextFromDeviceDetail(const DeviceDetail* detail);
// Reads a selected-device text: properties = recommended bit + type bits
// of the kind. True when name and id were read.
bool GetUserSelectedDeviceDetailFromText(uint32_t kind, const char* text, DeviceDetail* detail);

// ------------------------------------------------------------ names

#define DEVICE_SELECTION_VIRTUAL_DEVICE_NAME "Same as system"
const char* ZeltoClientDeviceSelectionManagerGetVirtualOSDefaultDeviceName();

// A name containing "USB Audio Device" or "USB Video Device"; false for "".
bool DeviceSelectionIsDeviceNameGeneric(const char* name, uint32_t* index);
// Whether the name carries an instance suffix " #1".." #9" (anywhere); the
// base name goes to `base` (128 bytes).
bool IsdeviceNameWithExternalPrefix(const char* name, char* base);
bool DeviceSelectionDBIsSameDeviceName(uint32_t kind, const char* a, const char* b);
bool DeviceSelectionManagerIsSameDeviceName(uint32_t kind, const char* a, const char* b);
// False when any text is empty; a generic name lets the ids decide.
bool DeviceSelectionManagerIsSameDevice(uint32_t kind, const char* name1, const char* id1,
                                        const char* name2, const char* id2);
// Cameras search the camera table, every other kind the audio table.
bool DeviceSelectionIsDeviceNameRecommended(uint32_t kind, const char* name, uint32_t* index);
// Index of the preferred recommended device, 30 when none.
uint32_t DeviceSelectionGetHighPreferredDevice(const QelVector_DeviceDetail* devices,
                                               uint32_t kind);
bool DeviceSelectionIsAudioDeviceRecommendedWithEchoEnabled(const char* name, uint32_t* index);

// The model tables, in order of preference.
extern const char* const recommendedVideoDevices[5];
extern const char* const recommendedAudioDevices[18];
extern const char* const GenericDeviceNameList[2];
