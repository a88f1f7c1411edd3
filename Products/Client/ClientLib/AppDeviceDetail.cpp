// Device records, their stored texts and the name rules.
#include "AppDeviceDetail.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "AppDeviceSelection.h"
#include "AppLogInternal.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Builds, copies and compares device records, converts them to and from stored text, and applies
// the name rules that decide sameness and recommendation. Writing escapes the name and id and
// joins them with markers; reading looks for the first unescaped marker, unescapes each field,
// checks its length and derives the property bits from the device kind. The recommended bit set
// while reading is what the preferred-device choice later tests before it ranks by table order.
// Comparison goes by name for ordinary devices and falls back to the id for generic names, which
// say nothing about the particular device.
QEL_VECTOR_DEFINE(DeviceDetail)

namespace
{

// A name and id at their limits fit even if every character is escaped: (127 + 256) * 2 + 7 + 9 +
// 1 = 783 characters.
constexpr size_t kMaxDeviceTextLength = 1023;
constexpr size_t kMaxNameLength = 127;
constexpr size_t kMaxIdLength = 256;
constexpr size_t kMaxSelectedTextLength = 1024;
constexpr const char kIdMarker[] = ":DevId=";
constexpr const char kTypeMarker[] = ":DevType=";

// The reader drops a backslash only in front of these four characters, so the writer must double a
// backslash that precedes one of them. Writer and reader share this test; changing it alters how
// already stored texts are read.
bool IsEscapable(char c)
{
    return c == ',' || c == ';' || c == ':' || c == '\\';
}

// Compares within n characters, because the callers pass positions inside a longer text and a
// marker may be cut off by its end.
bool StartsWith(const char* text, size_t n, const char* prefix)
{
    const size_t m = std::strlen(prefix);
    return n >= m && std::memcmp(text, prefix, m) == 0;
}

} // namespace

// A camera has neither audio bit, so it gets 0, as does any kind not listed.
uint32_t DeviceSelectionTypeBitsOfKind(uint32_t kind)
{
    switch (kind)
    {
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT:
        return DEVICE_PROPERTY_TYPE_SPEAKER;
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN:
        return DEVICE_PROPERTY_TYPE_MICROPHONE;
    default:
        return 0;
    }
}

// Ring tone has no case here and yields "<unknown>", unlike in
// DeviceSelectionZeltoClientDeviceTypeName.
const char* DeviceSelectionZeltoClientDeviceTypeToCStr(uint32_t kind)
{
    switch (kind)
    {
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT:
        return "speaker";
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN:
        return "microphone";
    case ZELTO_CLIENT_DEVICE_TYPE_VIDEO:
        return "camera";
    default:
        return "<unknown>";
    }
}

const char* DeviceSelectionZeltoClientDeviceTypeName(uint32_t kind)
{
    switch (kind)
    {
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT:
        return "AudioOut";
    case ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN:
        return "AudioIn";
    case ZELTO_CLIENT_DEVICE_TYPE_VIDEO:
        return "Video";
    case ZELTO_CLIENT_DEVICE_TYPE_RING_TONE:
        return "RingTone";
    default:
        return "<unknown>";
    }
}

// ------------------------------------------------------------ DeviceDetail

DeviceDetail* DeviceDetailConstructDefault(DeviceDetail* detail, QelAllocator* allocator)
{
    if (!detail || !allocator)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid function parameters");
        return nullptr;
    }
    QelStringConstructDefault(&detail->id, allocator);
    QelStringConstructDefault(&detail->name, allocator);
    detail->properties = 0;
    return detail;
}

// A null name or id is stored as an empty string. When null is returned, the strings already built
// have been destructed, so the caller must not destruct the record again.
DeviceDetail* DeviceDetailConstruct(DeviceDetail* detail, const char* name, const char* id,
                                    uint32_t properties, QelAllocator* allocator)
{
    if (!DeviceDetailConstructDefault(detail, allocator))
        return nullptr;
    if (!QelStringAssignCStr(&detail->name, name ? name : "") ||
        !QelStringAssignCStr(&detail->id, id ? id : ""))
    {
        DeviceDetailDestruct(detail);
        return nullptr;
    }
    detail->properties = properties;
    return detail;
}

DeviceDetail* DeviceDetailConstructCopy(DeviceDetail* detail, const DeviceDetail* other)
{
    if (!QelStringConstructCopy(&detail->id, &other->id))
        return nullptr;
    // The id already exists at this point and must be released if the name fails, so that a failed
    // copy leaves nothing for the caller to destruct.
    if (!QelStringConstructCopy(&detail->name, &other->name))
    {
        QelStringDestruct(&detail->id);
        return nullptr;
    }
    detail->properties = other->properties;
    return detail;
}

DeviceDetail* DeviceDetailAssign(DeviceDetail* detail, const DeviceDetail* other)
{
    // Self-assignment returns before either string is assigned from itself.
    if (detail == other)
        return detail;
    if (!QelStringAssign(&detail->id, &other->id) || !QelStringAssign(&detail->name, &other->name))
        return nullptr;
    detail->properties = other->properties;
    return detail;
}

void DeviceDetailDestruct(DeviceDetail* detail)
{
    QelStringDestruct(&detail->id);
    QelStringDestruct(&detail->name);
}

// Type codes must agree first, so the speaker and the microphone of one headset stay different
// devices even under the same name. After that the name decides, and the id counts only if either
// name is generic.
bool DeviceDetailEqual(const DeviceDetail* a, const DeviceDetail* b)
{
    const uint32_t code = DeviceDetailTypeCode(a->properties);
    if (code != DeviceDetailTypeCode(b->properties))
        return false;
    const char* nameA = QelStringGetCStr(&a->name);
    const char* nameB = QelStringGetCStr(&b->name);
    if (DeviceSelectionIsDeviceNameGeneric(nameA, nullptr) ||
        DeviceSelectionIsDeviceNameGeneric(nameB, nullptr))
        return QelStringEqual(&a->id, &b->id);
    // Speakers and microphones are both passed as the audio-in kind; only the camera code selects
    // the video kind.
    return DeviceSelectionDBIsSameDeviceName(code != DEVICE_TYPE_CODE_CAMERA
                                                 ? ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN
                                                 : ZELTO_CLIENT_DEVICE_TYPE_VIDEO,
                                             nameA, nameB);
}

// Looks at the id alone and ignores case, so neither name nor type plays a part, in contrast to
// DeviceDetailEqual.
bool DeviceSelectionIsSameDevice(const DeviceDetail* a, const DeviceDetail* b)
{
    return QelStringEqualIgnoringCase(&a->id, &b->id);
}

// Returns the first position that DeviceDetailEqual accepts, so the match is usually by name and
// the entry found may carry a different id.
uint32_t DeviceSelectionIsDeviceInList(const QelVector_DeviceDetail* devices,
                                       const DeviceDetail* detail)
{
    if (!devices || !detail)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid function paramters");
        return DEVICE_SELECTION_NO_DEVICE;
    }
    const size_t n = std::min<size_t>(QelVector_DeviceDetailSize(devices), UINT32_MAX);
    for (size_t i = 0; i < n; ++i)
        if (DeviceDetailEqual(QelVector_DeviceDetailAtConst(devices, i), detail))
            return static_cast<uint32_t>(i);
    return DEVICE_SELECTION_NO_DEVICE;
}

// ------------------------------------------------------------ stored texts

void DeviceSelectionEscapeText(const char* text, size_t n, std::string* out)
{
    // Commas and semicolons are escaped because they separate devices and sections in a database
    // entry. A colon is escaped only where it would start a marker. For example, the name a\,b
    // becomes a\\\,b: the backslash is doubled because a comma follows, then the comma gets its
    // own.
    for (size_t i = 0; i < n; ++i)
    {
        const char c = text[i];
        if (c == ',' || c == ';')
            out->push_back('\\');
        else if (c == ':' && (StartsWith(text + i, n - i, kIdMarker) ||
                              StartsWith(text + i, n - i, kTypeMarker)))
            out->push_back('\\');
        // A backslash that the reader would take for an escape is doubled;
        // any other one stays as it is.
        else if (c == '\\' && (i + 1 == n || IsEscapable(text[i + 1])))
            out->push_back('\\');
        out->push_back(c);
    }
}

// Returns the position of the first marker that is not escaped, or n when there is none, so
// callers test for n. In A\:DevId=x:DevId=7 the first marker is skipped and the result is 10.
size_t DeviceSelectionFindUnescaped(const char* text, size_t n, const char* marker)
{
    const size_t m = std::strlen(marker);
    for (size_t i = 0; i < n;)
    {
        // Both characters of an escape are stepped over together; otherwise the second could be
        // taken for the start of a marker or of another escape.
        if (text[i] == '\\' && i + 1 < n && IsEscapable(text[i + 1]))
        {
            i += 2;
            continue;
        }
        if (m != 0 && n - i >= m && std::memcmp(text + i, marker, m) == 0)
            return i;
        ++i;
    }
    return n;
}

// Reverses DeviceSelectionEscapeText. A backslash before any other character, or at the very end,
// is kept as an ordinary character.
std::string DeviceSelectionUnescapeText(const char* text, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        if (text[i] == '\\' && i + 1 < n && IsEscapable(text[i + 1]))
            ++i;
        out.push_back(text[i]);
    }
    return out;
}

// All checks come before out is cleared, so a refused record leaves the caller's text as it was.
// An empty name or id is refused.
bool DeviceSelectionGetTextFromDeviceDetail(const DeviceDetail* detail, std::string* out)
{
    if (!detail || !out)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid paramters");
        return false;
    }
    if (QelStringGetLength(&detail->name) == 0 || QelStringGetLength(&detail->id) == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Device name or ID is invalid");
        return false;
    }
    out->clear();
    DeviceSelectionEscapeText(QelStringGetCStr(&detail->name), QelStringGetLength(&detail->name),
                              out);
    out->append(kIdMarker);
    DeviceSelectionEscapeText(QelStringGetCStr(&detail->id), QelStringGetLength(&detail->id), out);
    out->append(kTypeMarker);
    switch (DeviceDetailTypeCode(detail->properties))
    {
    case DEVICE_TYPE_CODE_SPEAKER:
        out->push_back('S');
        break;
    case DEVICE_TYPE_CODE_MICROPHONE:
        out->push_back('M');
        break;
    // Any type code other than speaker or microphone is written as a camera.
    default:
        out->push_back('V');
        break;
    }
    return true;
}

namespace
{

// Assigns the unescaped field when it fits; logs the over-long one.
bool ReadField(const char* text, size_t n, size_t limit, const char* tooLarge, QelString* field)
{
    // The limit applies to the unescaped value: a name of 127 commas takes 254 stored characters
    // and still fits, while 128 plain letters do not. An over-long value leaves the field
    // unchanged.
    const std::string value = DeviceSelectionUnescapeText(text, n);
    if (value.size() > limit)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, tooLarge, static_cast<unsigned>(value.size()));
        return false;
    }
    return QelStringAssignCStrLen(field, value.data(), value.size()) != nullptr;
}

// The name before the first unescaped ":DevId="; false (logged) when the
// marker is missing. `idStart` is where the id begins.
bool ReadNamePart(const char* text, size_t n, QelString* name, bool* nameRead, size_t* idStart)
{
    // Only an unescaped marker ends the name, so a name that itself contains the marker text
    // survives storing and reading.
    const size_t idAt = DeviceSelectionFindUnescaped(text, n, kIdMarker);
    if (idAt == n)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device name is not in the device details text");
        return false;
    }
    *nameRead = ReadField(text, idAt, kMaxNameLength, "Device name length is too large = %u", name);
    *idStart = idAt + std::strlen(kIdMarker);
    // True means only that the marker was found. Whether the name was accepted is in nameRead, so
    // the caller can go on to read the id after an over-long name.
    return true;
}

// The type bits of the kind and the recommended bit of a name that was read.
void SetKindProperties(uint32_t kind, bool nameRead, DeviceDetail* detail)
{
    // Replaces all earlier bits. The recommended test is skipped when the name was not read,
    // because the record may then still hold its previous name.
    detail->properties = DeviceSelectionTypeBitsOfKind(kind);
    if (nameRead &&
        DeviceSelectionManagerIsDeviceNameRecommended(kind, QelStringGetCStr(&detail->name)))
        detail->properties |= DEVICE_PROPERTY_RECOMMENDED;
}

} // namespace

// Reads name, id and type in that order. In Cam:DevId=42:DevType=V the id starts at 10, the type
// marker lies 2 further on, and 12 - 2 - 9 = 1 character is left for the type. On false the record
// may be partly filled.
bool DeviceSelectionGetDeviceDetailFromText(const char* text, DeviceDetail* detail, size_t length)
{
    if (!text || !detail)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid paramters");
        return false;
    }
    // The text need not end in a null within length; reading stops at the null, at length or at
    // 1023 characters, whichever comes first.
    const size_t n = strnlen(text, std::min(length, kMaxDeviceTextLength));
    // Cleared up front so that an early return does not leave the bits of a previous device.
    detail->properties = 0;
    bool nameRead = false;
    size_t idStart = 0;
    if (!ReadNamePart(text, n, &detail->name, &nameRead, &idStart))
        return false;
    const char* rest = text + idStart;
    const size_t restLength = n - idStart;
    const size_t typeAt = DeviceSelectionFindUnescaped(rest, restLength, kTypeMarker);
    if (typeAt == restLength)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device ID is not in the device details text");
        return false;
    }
    const bool idRead =
        ReadField(rest, typeAt, kMaxIdLength, "Device ID length is too large = %u", &detail->id);
    const char* type = rest + typeAt + std::strlen(kTypeMarker);
    // Exactly one type letter must remain; anything after it makes the type invalid.
    const size_t typeLength = restLength - typeAt - std::strlen(kTypeMarker);
    uint32_t kind;
    if (typeLength == 1 && type[0] == 'V')
        kind = ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
    else if (typeLength == 1 && type[0] == 'S')
        kind = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT;
    else if (typeLength == 1 && type[0] == 'M')
        kind = ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN;
    else
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_WARNING, "Device type is not valid in the device details text");
        return false;
    }
    // Runs even if a field was too long, so the kind is set although the function returns false.
    SetKindProperties(kind, nameRead, detail);
    return nameRead && idRead;
}

bool DeviceSelectionManagerGetDeviceDetailFromText(const char* text, DeviceDetail* detail)
{
    return DeviceSelectionGetDeviceDetailFromText(text, detail);
}

// Has no type part, so whoever reads it back must supply the kind. Unlike the database text, it
// accepts an empty name or id, and a null record gives an empty string.
std::string DeviceSelectionGetSelectedTextFromDeviceDetail(const DeviceDetail* detail)
{
    std::string out;
    if (!detail)
        return out;
    DeviceSelectionEscapeText(QelStringGetCStr(&detail->name), QelStringGetLength(&detail->name),
                              &out);
    out.append(kIdMarker);
    DeviceSelectionEscapeText(QelStringGetCStr(&detail->id), QelStringGetLength(&detail->id), &out);
    // Fields within the reader's limits need at most 383 * 2 + 7 = 773 characters, so only longer
    // ones are cut.
    if (out.size() > kMaxSelectedTextLength)
        out.resize(kMaxSelectedTextLength);
    return out;
}

// Counterpart of DeviceSelectionGetSelectedTextFromDeviceDetail. Everything after the id marker is
// taken as the id, and the properties come from the caller's kind.
bool GetUserSelectedDeviceDetailFromText(uint32_t kind, const char* text, DeviceDetail* detail)
{
    if (!text || !detail)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid paramters");
        return false;
    }
    const size_t n = strnlen(text, kMaxSelectedTextLength);
    bool nameRead = false;
    size_t idStart = 0;
    if (!ReadNamePart(text, n, &detail->name, &nameRead, &idStart))
        return false;
    const bool idRead = ReadField(text + idStart, n - idStart, kMaxIdLength,
                                  "Device ID length is too large = %u", &detail->id);
    SetKindProperties(kind, nameRead, detail);
    return nameRead && idRead;
}

// ------------------------------------------------------------ names

const char* const GenericDeviceNameList[2] = {"USB Audio Device", "USB Video Device"};

// Order is rank: DeviceSelectionGetHighPreferredDevice tries the entries from first to last. The
// lengths 5 and 18 are repeated in the loops that search these tables and must change with them.
const char* const recommendedVideoDevices[5] = {"Logitech Camera", "HD Pro Webcam C920",
                                                "LifeCam Studio", "ConferenceCam CC3000e",
                                                "Logitech Webcam C930e"};

// Entries are matched as case-sensitive substrings, which is why some appear in two spellings.
const char* const recommendedAudioDevices[18] = {"Plantronics Savi 7",
                                                 "Plantronics Voyager PRO UC B230",
                                                 "Voyager PRO",
                                                 "Plantronics C435",
                                                 "Plantronics C520-M",
                                                 "Chat 60",
                                                 "Logitech H820e",
                                                 "Phnx MT202PCS",
                                                 "Phnx MT202pcs",
                                                 "Phnx Quattro3",
                                                 "Logitech B530 USB Headset",
                                                 "Chat 50",
                                                 "Yamaha PJP-20UR",
                                                 "YAMAHA PJP-20UR",
                                                 "Yamaha PJP-25UR",
                                                 "YAMAHA PJP-25UR",
                                                 "YAMAHA PJP-10UR",
                                                 "Yamaha PJP-10UR"};

const char* ZeltoClientDeviceSelectionManagerGetVirtualOSDefaultDeviceName()
{
    return DEVICE_SELECTION_VIRTUAL_DEVICE_NAME;
}

// A substring is enough, so a longer name containing a generic one also counts. The index is
// written only on a match and may be null.
bool DeviceSelectionIsDeviceNameGeneric(const char* name, uint32_t* index)
{
    if (!name || !*name)
        return false;
    for (uint32_t i = 0; i < 2; ++i)
        if (std::strstr(name, GenericDeviceNameList[i]))
        {
            if (index)
                *index = i;
            return true;
        }
    return false;
}

// Reports whether the name contains a space, # and a digit from 1 to 9, and writes the name
// without its last three characters if so: "Headset #2" has 10 characters and gives "Headset". The
// base buffer must hold 128 bytes, and name must not be null.
bool IsdeviceNameWithExternalPrefix(const char* name, char* base)
{
    const size_t n = std::strlen(name);
    bool suffix = false;
    for (char digit = '1'; digit <= '9' && !suffix; ++digit)
    {
        const char pattern[4] = {' ', '#', digit, '\0'};
        suffix = std::strstr(name, pattern) != nullptr;
    }
    size_t keep = n;
    if (n > 130)
        keep = 127;
    else if (suffix)
        keep = n - 3;
    // Names of 128 to 130 characters without a number are not shortened above, so this bound keeps
    // them and the terminator inside the buffer.
    keep = std::min(keep, static_cast<size_t>(127));
    std::memcpy(base, name, keep);
    base[keep] = '\0';
    return suffix;
}

// Accepts names equal but for case, then names that differ by a device number, such as "Headset"
// and "Headset #2". The second kind of match is refused when several devices share the base name,
// since the number is then what tells them apart.
bool DeviceSelectionDBIsSameDeviceName(uint32_t kind, const char* a, const char* b)
{
    if (!a || !b)
        return false;
    if (strcasecmp(a, b) == 0)
        return true;
    char baseA[128];
    char baseB[128];
    const bool suffixA = IsdeviceNameWithExternalPrefix(a, baseA);
    const bool suffixB = IsdeviceNameWithExternalPrefix(b, baseB);
    // Without a number on either side, the case-insensitive comparison above has already decided.
    if (!suffixA && !suffixB)
        return false;
    // An empty base would be found in every name by strstr, so a name such as " #1" must not get
    // that far.
    if ((suffixA && !*baseA) || (suffixB && !*baseB))
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_ERROR, "Invalid condition");
        return false;
    }
    if (suffixA)
    {
        // Two numbered names need equal bases, ignoring case. If only a is numbered, its base may
        // appear anywhere in b, and there case matters.
        const bool match =
            suffixB ? strcasecmp(baseA, baseB) == 0 : std::strstr(b, baseA) != nullptr;
        return match && !DeviceSelectionHasMultipleDevicesOfThisName(kind, baseA);
    }
    // Only b is numbered here, so the same test runs with the roles swapped.
    return std::strstr(a, baseB) != nullptr &&
           !DeviceSelectionHasMultipleDevicesOfThisName(kind, baseB);
}

bool DeviceSelectionManagerIsSameDeviceName(uint32_t kind, const char* a, const char* b)
{
    return DeviceSelectionDBIsSameDeviceName(kind, a, b);
}

// Stricter than DeviceDetailEqual: an ordinary name must match and so must the id. Generic names
// are judged by id alone, and a null or empty argument never matches.
bool DeviceSelectionManagerIsSameDevice(uint32_t kind, const char* name1, const char* id1,
                                        const char* name2, const char* id2)
{
    if (!name1 || !id1 || !name2 || !id2 || !*name1 || !*id1 || !*name2 || !*id2)
        return false;
    const bool sameId = strcasecmp(id1, id2) == 0;
    if (DeviceSelectionIsDeviceNameGeneric(name1, nullptr) ||
        DeviceSelectionIsDeviceNameGeneric(name2, nullptr))
        return sameId;
    return sameId && DeviceSelectionDBIsSameDeviceName(kind, name1, name2);
}

bool DeviceSelectionIsDeviceNameRecommended(uint32_t kind, const char* name, uint32_t* index)
{
    if (!name || !*name)
        return false;
    // Every kind other than video, ring tone included, is looked up in the audio table.
    const bool camera = kind == ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
    const char* const* table = camera ? recommendedVideoDevices : recommendedAudioDevices;
    const uint32_t count = camera ? 5 : 18;
    for (uint32_t i = 0; i < count; ++i)
        if (std::strstr(name, table[i]))
        {
            if (index)
                *index = i;
            return true;
        }
    return false;
}

// Returns the position of the device that ranks highest in the recommended table, provided at
// least one device carries the recommended bit. With "LifeCam Studio" at 0 and "HD Pro Webcam
// C920" at 1, both flagged, the result is 1, because the C920 stands earlier in the table.
uint32_t DeviceSelectionGetHighPreferredDevice(const QelVector_DeviceDetail* devices, uint32_t kind)
{
    // A null list counts as empty, and devices beyond the maximum are not considered.
    const size_t n = devices ? std::min<size_t>(QelVector_DeviceDetailSize(devices),
                                                DEVICE_SELECTION_MAX_DEVICES)
                             : 0;
    if (n == 0)
    {
        APP_CORE_LOG(QEL_LOG_LEVEL_DEBUG, "No devices in the list");
        return DEVICE_SELECTION_NO_DEVICE;
    }
    uint32_t firstFlagged = DEVICE_SELECTION_NO_DEVICE;
    for (size_t i = 0; i < n && firstFlagged == DEVICE_SELECTION_NO_DEVICE; ++i)
        if (QelVector_DeviceDetailAtConst(devices, i)->properties & DEVICE_PROPERTY_RECOMMENDED)
            firstFlagged = static_cast<uint32_t>(i);
    if (firstFlagged == DEVICE_SELECTION_NO_DEVICE)
        return DEVICE_SELECTION_NO_DEVICE;
    const bool camera = kind == ZELTO_CLIENT_DEVICE_TYPE_VIDEO;
    const char* const* table = camera ? recommendedVideoDevices : recommendedAudioDevices;
    const uint32_t count = camera ? 5 : 18;
    // The table is the outer loop so that rank beats list position; list order decides only
    // between devices matching the same entry.
    for (uint32_t entry = 0; entry < count; ++entry)
        for (size_t i = 0; i < n; ++i)
        {
            const QelString* name = &QelVector_DeviceDetailAtConst(devices, i)->name;
            if (QelStringGetLength(name) != 0 && std::strstr(QelStringGetCStr(name), table[entry]))
                return static_cast<uint32_t>(i);
        }
    // Reached when a device is flagged but no name matches the table for this kind.
    return firstFlagged;
}

bool DeviceSelectionIsAudioDeviceRecommendedWithEchoEnabled(const char*, uint32_t*)
{
    return false;
}
