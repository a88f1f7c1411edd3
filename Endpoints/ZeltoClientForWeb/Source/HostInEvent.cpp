/*
 * Turns the page's in-events into the library's binary records and sends them. A constant table
 * gives each type its code, record size, field list and optional hook; HostInEventHandle fills a
 * zeroed record from the JSON, runs the hook, asks for domain approval where the row demands it
 * and then sends. A hook returning true lets the sending go on, while false means that it has
 * already dealt with the message itself. Starting, stopping, the window list and the speaker test
 * work that second way. Sound buffers lent to the library are kept in a locked registry until
 * released.
 */
#include "HostInEvent.h"

#include "HostDomainApproval.h"
#include "HostOutEvents.h"
#include "HostProcess.h"
#include "HostRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace
{

// ---------------------------------------------------------------- names

constexpr HostEnumName kDeviceTestActions[] = {{"DeviceTestStart", ZELTO_CLIENT_DEVICE_TEST_START}};
// Only the start action has a name in the list; the stop value is given as the table's second
// argument.
constexpr HostEnumTable kDeviceTestActionTable =
    HostEnums(kDeviceTestActions, ZELTO_CLIENT_DEVICE_TEST_STOP);

constexpr HostEnumName kPinModes[] = {{"None", 1}, {"PinHigh", 2}, {"PinLow", 3}};
// The values start at 1, not 0, and the second argument is 1 too, the value of None.
constexpr HostEnumTable kPinModeTable = HostEnums(kPinModes, 1);

constexpr HostEnumName kCameraCommands[] = {
    {"PanRight", 0}, {"PanLeft", 1},  {"TiltUp", 2},       {"TiltDown", 3},     {"ZoomIn", 4},
    {"ZoomOut", 5},  {"Position", 6}, {"ViscaCommand", 7}, {"ViscaResponse", 8}};
constexpr HostEnumTable kCameraCommandTable = HostEnums(kCameraCommands, 0);

constexpr HostEnumName kPreviewModes[] = {{"None", 0}, {"PIP", 1}, {"Dock", 2}};
constexpr HostEnumTable kPreviewModeTable = HostEnums(kPreviewModes, 0);

// ---------------------------------------------------------------- records

using Resize = ZeltoClientInEventResize_;
// A row ties a JSON member to a field of the record and carries the default as text.
// HostJsonReadFields walks such a list, so a new page member needs a row here and no further
// parsing code.
constexpr HostField kResize[] = {
    HF_IO_I32("x", Resize, x, "0"),
    HF_IO_I32("y", Resize, y, "0"),
    HF_IO_I32("width", Resize, width, "0"),
    HF_IO_I32("height", Resize, height, "0"),
};
constexpr HostField kParticipantsLimit[] = {
    HF_U32("maxNumParticipants", ZeltoClientInEventParticipantsLimit_, maxNumParticipants,
           HOST_READ_INT, HOST_WRITE_UNSIGNED, "0"),
};
constexpr HostField kLayout[] = {
    HF_U32("numPreferred", ZeltoClientInEventLayout_, numPreferred, HOST_READ_INT,
           HOST_WRITE_UNSIGNED, "0"),
};
constexpr HostField kGroupChat[] = {
    HF_IO_TEXT("message", ZeltoClientInEventGroupChat_, message),
};
using PrivateChat = ZeltoClientInEventPrivateChat_;
constexpr HostField kPrivateChat[] = {
    HF_IO_TEXT("message", PrivateChat, message),
    HF_IO_TEXT("uri", PrivateChat, uri),
};
// Shared by the rows for audio in, audio out and video, so a change here alters the three mute
// in-events together.
constexpr HostField kMute[] = {
    HF_BOOL("willMute", ZeltoClientInEventMute_, willMute, HOST_READ_BOOL, HOST_WRITE_BOOL,
            nullptr),
};
constexpr HostField kEnable[] = {
    HF_BOOL("enable", ZeltoClientInEventEnable_, enable, HOST_READ_BOOL, HOST_WRITE_BOOL, "false"),
};
// Same record and same field as kEnable; only the page's member name differs. kOffline does
// likewise, which lets the three lists share ZeltoClientInEventEnable_.
constexpr HostField kFreeze[] = {
    HF_BOOL("freeze", ZeltoClientInEventEnable_, enable, HOST_READ_BOOL, HOST_WRITE_BOOL, "false"),
};
constexpr HostField kOffline[] = {
    HF_BOOL("offline", ZeltoClientInEventEnable_, enable, HOST_READ_BOOL, HOST_WRITE_BOOL, "false"),
};
// Serves both the camera and the microphone test; the row's code tells the library which device is
// meant.
constexpr HostField kDeviceTest[] = {
    HF_ENUM("action", ZeltoClientInEventDeviceTest_, action, HOST_READ_ENUM, HOST_WRITE_ENUM,
            "DeviceTestStop", kDeviceTestActionTable),
};
using DisplayName = ZeltoClientInEventSetDisplayName_;
constexpr HostField kSetDisplayName[] = {
    HF_IO_TEXT("uri", DisplayName, uri),
    HF_IO_TEXT("displayName", DisplayName, displayName),
};
constexpr HostField kResetDisplayName[] = {
    HF_IO_TEXT("uri", ZeltoClientInEventResetDisplayName_, uri),
};
using Pin = ZeltoClientInEventSetParticipantVideoMode_;
constexpr HostField kPin[] = {
    HF_IO_TEXT("uri", Pin, uri),
    HF_ENUM("pinMode", Pin, mode, HOST_READ_ENUM, HOST_WRITE_ENUM, "1", kPinModeTable),
};
using Camera = ZeltoClientInEventControlCamera_;
constexpr HostField kControlCamera[] = {
    HF_IO_TEXT("uri", Camera, uri),
    HF_ENUM("cameraCommand", Camera, cameraCommand, HOST_READ_ENUM, HOST_WRITE_ENUM, "1",
            kCameraCommandTable),
    HF_IO_TEXT("commandId", Camera, commandId),
    HF_IO_TEXT("commandData", Camera, commandData),
    HF_U8("preset", Camera, preset, HOST_READ_INT, HOST_WRITE_UNSIGNED, ""),
};
using Bandwidth = ZeltoClientInEventSendBandwidth_;
constexpr HostField kSendBandwidth[] = {
    HF_IO_I32("sendBandwidth", Bandwidth, sendBandwidth, "6"),
    HF_IO_I32("layers", Bandwidth, layers, "1"),
};
using Room = ZeltoClientInEventRoomSettings_;
constexpr HostField kRoomSettings[] = {
    HF_IO_I32("requestId", Room, requestId, "0"),
    HF_IO_TEXT("moderatorPin", Room, moderatorPin),
    HF_IO_I32("roomSettingId", Room, roomSettingId, "1"),
    HF_IO_I32("roomType", Room, roomType, "1"),
};
// Offset 0 and width 1 are written out instead of being taken from a named field, so the tone has
// to stay at the very start of the record.
constexpr HostField kDtmf[] = {
    // Only the tone's first character is sent.
    HF_AT("tone", HOST_FIELD_TEXT, 0, 1, HOST_READ_TEXT, HOST_WRITE_TEXT, "", nullptr),
};
constexpr HostField kPreview[] = {
    HF_ENUM("previewMode", ZeltoClientInEventPreview_, previewMode, HOST_READ_ENUM, HOST_WRITE_ENUM,
            "None", kPreviewModeTable),
};
using PrivLayout = ZeltoClientPrivateInEventLayout_;
constexpr HostField kPrivateLayout[] = {
    HF_IO_I32("layout_num", PrivLayout, layoutNum, "0"),
    HF_IO_I32("participants_limit_manual", PrivLayout, participantsLimitManual, "0"),
    HF_IO_I32("participants_limit_render", PrivLayout, participantsLimitRender, "0"),
    HF_IO_I32("participants_limit_safe", PrivLayout, participantsLimitSafe, "0"),
    HF_IO_I32("layout_wide", PrivLayout, layoutWide, "0"),
};
using GuestLink = ZeltoClientPrivateInEventZcsoap_;
// The record's typeRequest is left out on purpose of this list: PrepareGuestLink sets it, so the
// page cannot choose another portal request.
constexpr HostField kGuestLink[] = {
    HF_IO_I32("requestId", GuestLink, requestId, "0"),
    HF_IO_TEXT("portalUri", GuestLink, portalUri),
    HF_IO_TEXT("roomKey", GuestLink, roomKey),
    HF_IO_TEXT("guestName", GuestLink, guestName),
    HF_IO_TEXT("pin", GuestLink, pin),
};
using Login = ZeltoClientInEventLogin_;
constexpr HostField kLogin[] = {
    HF_IO_TEXT("portalUri", Login, portalUri),
    HF_IO_TEXT("userName", Login, userName),
    HF_IO_TEXT("userPass", Login, userPass),
};
using SignIn = ZeltoClientInEventSignIn_;
// The numberProxies value read through this list does not survive: PrepareSignIn runs after the
// fields are read and replaces it with the count of addresses.
constexpr HostField kSignIn[] = {
    HF_IO_TEXT("serverAddress", SignIn, serverAddress),
    HF_IO_TEXT("serverPort", SignIn, serverPort),
    HF_IO_TEXT("userName", SignIn, userName),
    HF_IO_TEXT("portalAccessKey", SignIn, portalAccessKey),
    HF_IO_TEXT("portalAddress", SignIn, portalAddress),
    HF_IO_TEXT("portalVersion", SignIn, portalVersion),
    HF_IO_TEXT("vmIdentity", SignIn, vmIdentity),
    HF_IO_TEXT("locationTag", SignIn, locationTag),
    HF_IO_I32("proxyType", SignIn, proxyType, "0"),
    HF_IO_I32("numberProxies", SignIn, numberProxies, "0"),
    // The proxy lists are read by PrepareSignIn.
    HF_U32("ravoSecured", SignIn, ravoSecured, HOST_READ_BOOL, HOST_WRITE_UNSIGNED, nullptr),
    HF_BOOL("guestLogin", SignIn, guestLogin, HOST_READ_BOOL, HOST_WRITE_BOOL, nullptr),
    HF_BOOL("showDialpad", SignIn, showDialpad, HOST_READ_BOOL, HOST_WRITE_BOOL, nullptr),
    HF_BOOL("showStartmeeting", SignIn, showStartmeeting, HOST_READ_BOOL, HOST_WRITE_BOOL, nullptr),
};

// ---------------------------------------------------------------- hooks

bool ClampU32(void* record, uint32_t max, const char* format)
{
    // Works on the first four bytes of the record, so the limited field must be at offset 0. If
    // those bytes hold -1 they read as 4294967295, which is above a maximum of 8 and becomes 8;
    // the cast in the log line shows the value as -1 again.
    uint32_t value = HostJsonGetU32(record, 0);
    if (value > max)
    {
        HOST_LOG_ERROR(format, static_cast<int32_t>(value));
        HostJsonSetU32(record, 0, max);
    }
    // True even after a correction: a value out of range is lowered and sent, not refused.
    return true;
}

bool PrepareParticipantsLimit(HostJsonCall& call)
{
    return ClampU32(call.record, 8,
                    "OutputThread: InEventParticipantsLimit() Invalid maxNumParticipants: [%d], "
                    "setting it to [8]");
}

bool PrepareLayout(HostJsonCall& call)
{
    return ClampU32(call.record, 1,
                    "OutputThread: InEventLayout() Invalid numPreferred: [%d], setting it to [1]");
}

bool PrepareGuestLink(HostJsonCall& call)
{
    static_cast<GuestLink*>(call.record)->typeRequest = ZELTO_CLIENT_PORTAL_REQUEST_GUEST_LINK;
    return true;
}

// Reads a member that is either an array of texts or one text into the
// slots of a list: returns how many slots the member filled.
uint32_t ReadTextList(const Json::Value& request, const char* member, char* slots, size_t width,
                      uint32_t capacity)
{
    HostField slot =
        HF_AT("v", HOST_FIELD_TEXT, 0, width, HOST_READ_TEXT, HOST_WRITE_NONE, "", nullptr);
    // On a const value, operator[] gives null for a missing member and adds nothing to the
    // request. A missing list therefore takes the single-text path below.
    const Json::Value& list = request[member];
    if (list.isArray())
    {
        // Entries beyond the capacity are dropped without an error. An empty array gives a count
        // of 0, unlike a missing member, which counts as 1.
        uint32_t count = std::min<uint32_t>(list.size(), capacity);
        for (uint32_t i = 0; i < count; ++i)
        {
            // The slots lie one after another, so the offset picks the row: with a width of 128,
            // entry 2 is written at byte 256, the start of the third address. The width passed in
            // must equal the row size of the array behind slots.
            slot.offset = static_cast<uint32_t>(i * width);
            HostJsonReadValue(list[i], slot, slots);
        }
        return count;
    }
    HostJsonReader::copyText(slots, width, HostJsonReader::readText(request, member, "", width));
    return 1;
}

bool PrepareSignIn(HostJsonCall& call)
{
    const Json::Value& request = call.request;
    SignIn* signIn = static_cast<SignIn*>(call.record);
    // An array of addresses decides the proxy count, whatever "numberProxies"
    // said; a single text (or none) counts as one proxy.
    signIn->numberProxies = static_cast<int32_t>(ReadTextList(request, "zeltoProxyAddress",
                                                              signIn->zeltoProxyAddress[0], 128,
                                                              ZELTO_CLIENT_SIGN_IN_PROXIES_MAX));
    // The port count is not used. With three addresses and one port, numberProxies is 3 and the
    // remaining port slots keep the zeroes the record was created with.
    ReadTextList(request, "zeltoProxyPort", signIn->zeltoProxyPort[0], 8,
                 ZELTO_CLIENT_SIGN_IN_PROXIES_MAX);
    return true;
}

// Used for a refused in-event and also by HandleGetWindowsExt when memory runs out, so the page
// gets the same error text in both cases.
void WriteSendError(HostJsonCall& call)
{
    HOST_LOG_ERROR("OutputThread: %s() %s", call.row.type, call.row.codeName);
    call.answer["error"] = HostClientErrorText(call.row.codeName);
}

// Sends the row's in-event with the record, then writes the reply members;
// true when the library took it.
bool Send(HostJsonCall& call, const void* record, uint32_t size)
{
    // The result "ok" tells the page that the library accepted the in-event, not that its work is
    // done. Hooks that hand over memory need the return value to know who has to free it.
    if (!ZeltoClientSendEvent(call.row.code, record, size))
    {
        WriteSendError(call);
        return false;
    }
    call.answer["result"] = "ok";
    return true;
}

// ---------------------------------------------------------------- lifecycle

bool HandleStart(HostJsonCall& call)
{
    // Despite its name this refers to the answer, so the members written through it are reply
    // members. The page's own object is call.request; HandleStop and HandleStartSpeakerTest use
    // the name in the same way.
    Json::Value& request = call.answer;
    if (ZeltoClientIsStarted())
    {
        HOST_LOG_ERROR("OutputThread: InEventStart() ZeltoClient already started");
        request["error"] = "ZeltoClient already started";
        return false;
    }
    // Static, so the structure whose address is passed to ZeltoClientStart stays valid after this
    // function has returned.
    static const ZeltoClientStartParams_ kStartParams = {
        "/Zelto/ZeltoClientForWeb/",
        "~/Library/Preferences/com.zelto.zeltoclientforweb.app.plist",
        "ZeltoClientForWeb",
        "1.3.7_0003",
        "/ZeltoClientForWeb/",
        "/Zelto",
        nullptr,
        nullptr,
        0,
        nullptr};
    const ZeltoClientVideoRect_ rect = {0, 0, 1920, 1080};
    // Start and end form a pair around the start of the library. There is no return between them,
    // and a new early exit placed here would have to call ZeltoClientSynchronizeEnd first.
    ZeltoClientSynchronizeStart();
    ZeltoClientLogParams_ logParams;
    std::memset(&logParams, 0, sizeof(logParams));
    InitLogParams(&logParams);
    bool started = ZeltoClientStart(ZeltoClientCallback, nullptr, &logParams, nullptr, &rect,
                                    nullptr, &kStartParams, false);
    ZeltoClientSynchronizeEnd();
    if (started)
    {
        HOST_LOG_INFO("OutputThread: InEventStart() ZeltoClient started");
        request["result"] = "ZeltoClient started";
    }
    else
    {
        HOST_LOG_ERROR("OutputThread: InEventStart() ZeltoClientStart() returned error");
        request["error"] = "ZeltoClient could not start";
    }
    // False on success as well: the reply is complete, and a lifecycle row has no in-event for
    // HostInEventHandle to send.
    return false;
}

bool HandleStop(HostJsonCall& call)
{
    Json::Value& request = call.answer;
    if (!ZeltoClientIsStarted())
    {
        HOST_LOG_ERROR("OutputThread: InEventStop() ZeltoClient not yet started");
        request["error"] = "ZeltoClient not yet started";
        return false;
    }
    // The request's own result is not examined: the state stays 0 (idle)
    // when the library cannot tell.
    int32_t state = 0;
    ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_GET_CALL_STATE, &state, sizeof(state));
    // A state other than 0 refuses the stop, so a page has to end its call first and then send
    // InEventStop again.
    if (state != 0)
    {
        HOST_LOG_INFO("OutputThread: InEventStop(): ZeltoClient can't stop. Reason: Busy (call "
                      "state [%d])",
                      state);
        request["error"] = "ZeltoClient can't stop. Reason: Not in idle call state";
        return false;
    }
    ZeltoClientSynchronizeStart();
    // A false result is not treated as an error: the log says the stop is still under way, and the
    // page gets "ok" in both cases.
    bool stopped = ZeltoClientStop();
    ZeltoClientSynchronizeEnd();
    if (stopped)
        HOST_LOG_INFO("OutputThread: InEventStop() ZeltoClient stopped.");
    else
        HOST_LOG_INFO("OutputThread: InEventStop() ZeltoClient is stopping. Might need a second.");
    request["result"] = "ok";
    return false;
}

// ---------------------------------------------------------------- share

// A window by its sixteen-digit id, or a desktop by its index in the table
// the last window list filled.
bool PrepareShare(HostJsonCall& call)
{
    // The row has an empty field list, so this hook fills the whole record. It has to, because the
    // member "window" is read as a text for a window and as a number for a desktop.
    const Json::Value& request = call.request;
    ZeltoClientInEventShare_* record = static_cast<ZeltoClientInEventShare_*>(call.record);
    std::string shareType = HostJsonReader::readEnumText(request, "shareType", "ApplicationWindow");
    // Whatever is not exactly "DesktopWindow" is taken as a window share, including a request
    // without a shareType, which gets the default "ApplicationWindow".
    if (shareType != "DesktopWindow")
    {
        record->shareType = ZELTO_CLIENT_SHARE_TYPE_WINDOW;
        record->windowId =
            HostWindowId::fromString(HostJsonReader::readText(request, "window", ""));
        return true;
    }
    int32_t index = HostJsonReader::readInt(request, "window", 0);
    // The cast lets one comparison catch both ends of the range: an index of -1 becomes 4294967295
    // and is refused like one past the end of the table.
    if (static_cast<uint32_t>(index) >= HOST_DESKTOP_TABLE_SIZE)
    {
        HOST_LOG_ERROR("OutputThread: InEventShare() Invalid desktop index: [%d]", index);
        call.answer["error"] = "Invalid desktop index";
        return false;
    }
    record->shareType = ZELTO_CLIENT_SHARE_TYPE_DESKTOP;
    // The same for each desktop: which one is shared is told by desktopId, copied from the table
    // below.
    record->windowId = 1;
    HostJsonReader::copyText(record->desktopId, sizeof(record->desktopId),
                             HostDesktopTableGet(static_cast<size_t>(index)));
    return true;
}

// ---------------------------------------------------------------- GetWindowsExt

bool HandleGetWindowsExt(HostJsonCall& call)
{
    // Read before the allocation, so an exception from an unreadable member cannot leave the block
    // behind.
    int32_t requestId = HostJsonReader::readInt(call.request, "requestId", 0);
    ZeltoClientPrivateInEventGetWindowsExt_ record;
    // The record holds a pointer, not the number itself. The block must come from malloc to match
    // the free below, which runs only if the in-event was refused.
    record.requestId = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!record.requestId)
    {
        WriteSendError(call);
        return false;
    }
    *record.requestId = requestId;
    // The int32 passes to the library; a refused in-event leaves it ours.
    if (!Send(call, &record, sizeof(record)))
        std::free(record.requestId);
    // Send has already been called here. Returning true would make HostInEventHandle send the same
    // code a second time, with a null record.
    return false;
}

// ---------------------------------------------------------------- speaker test

std::mutex g_soundsMutex;
std::string g_soundsFolder; // empty: the default
// Kept apart from the text so that a folder set to an empty text still counts as set. Only
// HostInEventSetSoundsFolder with nullptr brings the default back.
bool g_soundsFolderSet = false;

// Buffers lent to the library until it reports the sound's end. Whatever is
// still lent when the process ends is released with the registry.
struct SpeakerBuffers
{
    // Guards lent, which is changed by the request handling and by HostSpeakerBufferRelease. A
    // pointer's presence in the set means that its block has not been freed yet.
    std::mutex mutex;
    std::set<const void*> lent;
    ~SpeakerBuffers()
    {
        for (const void* data : lent)
            std::free(const_cast<void*>(data));
    }
};

SpeakerBuffers& Buffers()
{
    // Created on first use, which C++ makes safe between threads, and destroyed at normal process
    // exit, when the destructor frees what is left.
    static SpeakerBuffers buffers;
    return buffers;
}

std::string DefaultSoundsFolder()
{
    // The order is a non-empty environment variable, then a Sounds folder next to the executable,
    // then the relative path "Sounds" if the executable's path cannot be read.
    const char* env = std::getenv("ZELTO_CLIENT_SOUNDS_DIR");
    if (env && *env)
        return env;
    char path[PATH_MAX];
    // readlink does not end the path with a null byte, so the string below is built from the
    // returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return "Sounds";
    std::string exe(path, static_cast<size_t>(length));
    size_t slash = exe.rfind('/');
    // An executable at /opt/host/app gives /opt/host/Sounds. A path without a slash falls back to
    // the current directory.
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/Sounds";
}

// Only a plain file name inside the sounds folder: the page must not reach
// other files of the machine.
bool IsPlainFileName(const std::string& name)
{
    // The test for ".." is a plain search, so a name like "a..b" is refused too. A null byte is
    // refused because open() takes a C string: a name with "1", a null byte and more text would
    // open the file "1".
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

bool HandleStartSpeakerTest(HostJsonCall& call)
{
    Json::Value& request = call.answer;
    std::string name = HostJsonReader::readText(call.request, "soundFileName", "1");
    // The page gets the same "cannot open file" for a refused name as for a failed open; only the
    // log tells the two apart.
    if (!IsPlainFileName(name))
    {
        HOST_LOG_ERROR("OutputThread: InEventStartPrecallTestSpeaker() Refused sound file name: "
                       "[%s]",
                       name.c_str());
        HOST_LOG_ERROR("OutputThread: InEventStartPrecallTestSpeaker() Cannot open file");
        request["error"] = "cannot open file";
        return false;
    }
    std::string path = HostInEventSoundsFolder() + "/" + name;
    // Whatever sits in the folder is opened as itself: a link is not
    // followed anywhere else, and a FIFO or device cannot hold the host in
    // open(); only a regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        HOST_LOG_ERROR("OutputThread: InEventStartPrecallTestSpeaker() Cannot open file");
        request["error"] = "cannot open file";
        return false;
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // below. An empty file, one above the maximum and one that is not regular share the same
    // error.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > ZELTO_CLIENT_SPEAKER_TEST_FILE_MAX)
    {
        close(fd);
        HOST_LOG_ERROR("OutputThread: InEventStartPrecallTestSpeaker() Invalid file size");
        request["error"] = "invalid file size";
        return false;
    }
    size_t size = static_cast<size_t>(info.st_size);
    uint8_t* data = static_cast<uint8_t*>(std::malloc(size));
    size_t done = 0;
    // read() may deliver less than asked for, so the loop goes on from done and repeats a call
    // broken off by a signal. A file that became shorter ends the loop early with done below size,
    // and a failed allocation skips it.
    while (data && done < size)
    {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Both a missing buffer and a short read end here; free() accepts the null pointer of the
    // first case.
    if (!data || done != size)
    {
        std::free(data);
        HOST_LOG_ERROR("OutputThread: InEventStartPrecallTestSpeaker() Cannot read the whole file");
        request["error"] = "error reading file";
        return false;
    }
    ZeltoClientInEventStartPrecallTestSpeaker_ record;
    record.data = data;
    record.dataSize = size;
    {
        // Lent before the call: the library may report the end at once.
        std::lock_guard<std::mutex> lock(Buffers().mutex);
        Buffers().lent.insert(data);
    }
    // A refused buffer goes back through the registry, not straight to free(). Otherwise its
    // pointer would stay in lent and be freed again at exit.
    if (!Send(call, &record, sizeof(record)))
        HostSpeakerBufferRelease(data);
    return false;
}

// Accepted; nothing is done.
bool AcceptToggleShare(HostJsonCall&)
{
    // The hook adds neither "result" nor "error" to the reply, and false keeps HostInEventHandle
    // from sending.
    return false;
}

// ---------------------------------------------------------------- the table

#define EVENT(type, code, R, fields, prepare)                                                      \
    HOST_JSON_ROW(type, HOST_JSON_IN_EVENT, 0, code, sizeof(R), fields, prepare, nullptr)
// A record size of 0 makes HostInEventHandle pass a null record and size 0, so the code alone is
// the message.
#define SIGNAL(type, code)                                                                         \
    HOST_JSON_ROW(type, HOST_JSON_IN_EVENT, 0, code, 0, HostFields(), nullptr, nullptr)
// Answered by its hook, which sends the row's in-event itself when there is one.
#define HOOKED(type, code, hook)                                                                   \
    HOST_JSON_ROW(type, HOST_JSON_IN_EVENT, 0, code, 0, HostFields(), hook, nullptr)
// For types without an in-event code of their own. Their hooks must return false, because true
// would carry on to Send.
#define LIFECYCLE(type, hook) HOST_JSON_LOCAL(type, HOST_JSON_IN_EVENT, hook)

// HostDispatchFind searches the request rows first and then these from top to bottom, taking the
// first exact match. A type listed twice would never reach its second row. The two rows that need
// the user's approval are written with HOST_JSON_ROW directly, since the short macros set the
// flags to 0.
constexpr HostJsonType kInEvents[] = {
    LIFECYCLE("InEventStart", HandleStart),
    LIFECYCLE("InEventStop", HandleStop),
    EVENT("InEventResize", ZELTO_CLIENT_IN_EVENT_RESIZE, Resize, kResize, nullptr),
    EVENT("InEventParticipantsLimit", ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT,
          ZeltoClientInEventParticipantsLimit_, kParticipantsLimit, PrepareParticipantsLimit),
    LIFECYCLE("InEventToggleShare", AcceptToggleShare),
    EVENT("InEventLayout", ZELTO_CLIENT_IN_EVENT_LAYOUT, ZeltoClientInEventLayout_, kLayout,
          PrepareLayout),
    SIGNAL("InEventLeave", ZELTO_CLIENT_IN_EVENT_LEAVE),
    SIGNAL("InEventCancel", ZELTO_CLIENT_IN_EVENT_CANCEL),
    EVENT("InEventShare", ZELTO_CLIENT_IN_EVENT_SHARE, ZeltoClientInEventShare_, HostFields(),
          PrepareShare),
    SIGNAL("InEventUnshare", ZELTO_CLIENT_IN_EVENT_UNSHARE),
    EVENT("InEventGroupChat", ZELTO_CLIENT_IN_EVENT_GROUP_CHAT, ZeltoClientInEventGroupChat_,
          kGroupChat, nullptr),
    EVENT("InEventPrivateChat", ZELTO_CLIENT_IN_EVENT_PRIVATE_CHAT, PrivateChat, kPrivateChat,
          nullptr),
    EVENT("InEventMuteAudioIn", ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_IN, ZeltoClientInEventMute_, kMute,
          nullptr),
    EVENT("InEventMuteAudioOut", ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, ZeltoClientInEventMute_,
          kMute, nullptr),
    EVENT("InEventMuteVideo", ZELTO_CLIENT_IN_EVENT_MUTE_VIDEO, ZeltoClientInEventMute_, kMute,
          nullptr),
    EVENT("InEventSignIn", ZELTO_CLIENT_IN_EVENT_SIGN_IN, SignIn, kSignIn, PrepareSignIn),
    SIGNAL("InEventLoginCancel", ZELTO_CLIENT_IN_EVENT_LOGIN_CANCEL),
    EVENT("InEventLogin", ZELTO_CLIENT_IN_EVENT_LOGIN, Login, kLogin, nullptr),
    SIGNAL("InEventSignoff", ZELTO_CLIENT_IN_EVENT_SIGNOFF),
    EVENT("InEventSetEchoDetection", ZELTO_CLIENT_IN_EVENT_SET_ECHO_DETECT,
          ZeltoClientInEventEnable_, kEnable, nullptr),
    EVENT("InEventSetEchoCancellation", ZELTO_CLIENT_IN_EVENT_SET_ECHO_CANCEL,
          ZeltoClientInEventEnable_, kEnable, nullptr),
    EVENT("InEventSetAGC", ZELTO_CLIENT_IN_EVENT_SET_AUDIO_AGC, ZeltoClientInEventEnable_, kEnable,
          nullptr),
    EVENT("InEventSetFreezeImage", ZELTO_CLIENT_IN_EVENT_SET_FREEZE_IMAGE,
          ZeltoClientInEventEnable_, kFreeze, nullptr),
    EVENT("InEventPrecallTestCamera", ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA,
          ZeltoClientInEventDeviceTest_, kDeviceTest, nullptr),
    EVENT("InEventPrecallTestMicrophone", ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_MICROPHONE,
          ZeltoClientInEventDeviceTest_, kDeviceTest, nullptr),
    SIGNAL("InEventAnswer", ZELTO_CLIENT_IN_EVENT_ANSWER),
    SIGNAL("InEventDecline", ZELTO_CLIENT_IN_EVENT_DECLINE),
    EVENT("InEventSetDisplayName", ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME, DisplayName,
          kSetDisplayName, nullptr),
    EVENT("InEventResetDisplayName", ZELTO_CLIENT_IN_EVENT_RESET_DISPLAY_NAME,
          ZeltoClientInEventResetDisplayName_, kResetDisplayName, nullptr),
    EVENT("InEventPinParticipant", ZELTO_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE, Pin, kPin,
          nullptr),
    EVENT("InEventControlCamera", ZELTO_CLIENT_IN_EVENT_CONTROL_CAMERA, Camera, kControlCamera,
          nullptr),
    EVENT("InEventSetSendBandwidthLimit", ZELTO_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH, Bandwidth,
          kSendBandwidth, nullptr),
    EVENT("InEventSetOffline", ZELTO_CLIENT_IN_EVENT_SET_OFFLINE, ZeltoClientInEventEnable_,
          kOffline, nullptr),
    EVENT("InEventControlConferenceRoomSettings",
          ZELTO_CLIENT_IN_EVENT_CONTROL_CONFERENCE_ROOM_SETTINGS, Room, kRoomSettings, nullptr),
    HOOKED("InEventStartPrecallTestSpeaker", ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER,
           HandleStartSpeakerTest),
    SIGNAL("InEventStopPrecallTestSpeaker", ZELTO_CLIENT_IN_EVENT_STOP_PRECALL_TEST_SPEAKER),
    EVENT("InEventPlayDtmfTone", ZELTO_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE,
          ZeltoClientInEventDtmfTone_, kDtmf, nullptr),
    HOOKED("InEventGetWindowsExt", ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT,
           HandleGetWindowsExt),
    EVENT("EventPreview", ZELTO_CLIENT_IN_EVENT_PREVIEW, ZeltoClientInEventPreview_, kPreview,
          nullptr),
    HOST_JSON_ROW("PrivateInEventZcsoapGuestLink", HOST_JSON_IN_EVENT, HOST_JSON_APPROVAL,
                  ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP, sizeof(GuestLink), kGuestLink,
                  PrepareGuestLink, nullptr),
    HOST_JSON_ROW("PrivateInEventStartMyMeeting", HOST_JSON_IN_EVENT, HOST_JSON_APPROVAL,
                  ZELTO_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING, 0, HostFields(), nullptr,
                  nullptr),
    EVENT("PrivateInEventLayout", ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT, PrivLayout, kPrivateLayout,
          nullptr),
};

} // namespace

std::span<const HostJsonType> HostInEventRows()
{
    // The table has static storage, so the span and the row pointers taken from it stay valid for
    // the life of the process.
    return kInEvents;
}

void HostInEventHandle(const HostJsonType& row, const Json::Value& request, Json::Value& answer)
{
    // Words of 64 bits give the record 8-byte alignment, and the size is rounded up: a record of
    // 12 bytes gets (12 + 7) / 8 = 2 words, or 16 bytes. The zero fill is what fields without a
    // row and unused list slots rely on.
    std::vector<uint64_t> storage((row.recordSize + 7) / 8, 0);
    void* record = row.recordSize ? storage.data() : nullptr;
    // Runs before the hook, so hooks find the listed fields filled in and may correct them. An
    // exception from here ends the handling before anything is sent, and the dispatcher reports
    // it.
    HostJsonReadFields(request, row.fields, record);
    HostJsonCall call{row, request, answer, record, row.recordSize};
    if (row.prepare && !row.prepare(call))
        return;
    // Comes after reading and preparing, so a request that fails there does not bother the user
    // with a prompt, and before Send, so nothing reaches the library without approval.
    if ((row.flags & HOST_JSON_APPROVAL) && !PromptForUserApproval(answer))
        return;
    // The return value is not needed, as Send has written the reply in both cases. The record is
    // freed when this function returns, so it is valid for the library only during the call.
    Send(call, record, row.recordSize);
}

void HostInEventSetSoundsFolder(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_soundsMutex);
    g_soundsFolderSet = folder != nullptr;
    // The text is copied, so the caller may free its own. The null test is needed because a
    // std::string must not be assigned a null pointer.
    g_soundsFolder = folder ? folder : "";
}

std::string HostInEventSoundsFolder()
{
    {
        // The inner block drops the lock before DefaultSoundsFolder looks at the environment and
        // the executable's path, which do not depend on the guarded values.
        std::lock_guard<std::mutex> lock(g_soundsMutex);
        if (g_soundsFolderSet)
            return g_soundsFolder;
    }
    return DefaultSoundsFolder();
}

bool HostSpeakerBufferRelease(const void* data)
{
    SpeakerBuffers& buffers = Buffers();
    {
        std::lock_guard<std::mutex> lock(buffers.mutex);
        // Erasing under the lock decides who frees the block: of two calls with the same pointer
        // only one finds it. The other, like a call with an unknown pointer, returns false and
        // frees nothing.
        if (buffers.lent.erase(data) == 0)
            return false;
    }
    std::free(const_cast<void*>(data));
    return true;
}

size_t HostSpeakerBufferCount()
{
    // Counts the buffers still lent at this moment; another thread may change the number as soon
    // as the lock is dropped.
    std::lock_guard<std::mutex> lock(Buffers().mutex);
    return Buffers().lent.size();
}
