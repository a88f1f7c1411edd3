// libFuzzer target: a few (code, size, bytes) in-events through the client
// API's event entry of a started library, the held event thread handling
// them one at a time. Each payload is exactly the size given, so a handler
// that reads past a short record shows.
//
// Input: per event, two bytes choose the code (a row of the public or the
// private table, or a raw code), one byte the size (around the row's record
// size, or free), then that many bytes of payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Keychain/QelKeychainTesting.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Products/Client/ClientLib/AppInEventsInternal.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMachineInformation.h"
#include "Products/Client/ClientLib/AppPortalClientTesting.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

constexpr size_t kMaxEvents = 4;
constexpr uint32_t kMaxFreeSize = 96;

void OutEvent(int32_t, const void*, uint32_t, void*) {}

// Portal requests end here: nothing leaves the machine.
void SwallowRequest(AppLogic*, const ZeltoClientSoapRequestInput_*, ZeltoClientSoapCallback, void*)
{
}

std::vector<const AppInEventRow*> g_rows;
AppLogic* g_logic = nullptr;
bool g_ready = false;

// Codes whose handlers connect to an address from the record or the
// configuration (manager, router, room link), show a dialog or restart the
// devices: outside what a fuzz run may do.
bool Excluded(uint32_t code)
{
    switch (code)
    {
    case ZELTO_CLIENT_IN_EVENT_SIGN_IN:
    case ZELTO_CLIENT_IN_EVENT_ROOM_LINK:
    case ZELTO_CLIENT_IN_EVENT_ROOM_LINK_EX:
    case ZELTO_CLIENT_IN_EVENT_SET_OFFLINE:
    case ZELTO_CLIENT_IN_EVENT_START_FRAMEWORK:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_SHOW_LOG_SETTINGS:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_RAVO:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_RAVO_USER:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_DEVICE_MANAGER_SPEAKER:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND:
        return true;
    default:
        return false;
    }
}

// The records that carry the caller's own pointers take them as given: only
// well-formed callers pass those, so the fuzz run passes none.
void ClearPointers(uint32_t code, std::vector<uint8_t>* record)
{
    size_t at = 0;
    switch (code)
    {
    case ZELTO_CLIENT_IN_EVENT_PLAY_SOUND:
    case ZELTO_CLIENT_IN_EVENT_PLAY_RINGTONE:
    case ZELTO_CLIENT_IN_EVENT_PLAY_CALLING_TONE:
    case ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER:
    case ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT:
        at = 0;
        break;
    default:
        return;
    }
    if (record->size() >= at + sizeof(void*))
        std::memset(record->data() + at, 0, sizeof(void*));
}

void TearDown()
{
    AppLogicHoldEventThreadForTesting(false);
    ZeltoClientStop();
    AppPortalSetRequestHandlerForTesting(nullptr, nullptr);
    ZeltoClientUninitialize();
    AppMachineSetEndpointIdForTesting(nullptr);
    QelPreferencesInitialize(nullptr);
    QelOsUninitialize();
    QelKeychainInitialize(nullptr);
}

bool SetUp()
{
    QelKeychainInitialize(&kQelKeychainVirtualOps);
    if (!QelOsInitialize())
        return false;
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    AppMachineSetEndpointIdForTesting("f00dfeed");
    unsetenv("DISPLAY"); // no media object: nothing draws
    const char* tmp = std::getenv("TMPDIR");
    static ZeltoClientLogParams_ params{nullptr, 0, tmp && *tmp ? tmp : "/tmp", "InEventFuzz_",
                                        nullptr};
    if (!ZeltoClientInitialize(OutEvent, nullptr, &params) ||
        !ZeltoClientStart(OutEvent, nullptr, &params, nullptr, nullptr, nullptr, nullptr, false))
        return false;
    g_logic = static_cast<AppLogic*>(ZeltoClientGetAppLogic());
    if (g_logic == nullptr || !AppLogicWaitIdleForTesting(g_logic, 10000))
        return false;
    AppPortalSetRequestHandlerForTesting(SwallowRequest, nullptr);
    for (bool privateTable : {false, true})
    {
        size_t count = 0;
        const AppInEventRow* rows =
            privateTable ? AppPrivateInEventGetRows(&count) : AppInEventGetRows(&count);
        for (size_t i = 0; i < count; ++i)
            if (!Excluded(rows[i].code))
                g_rows.push_back(&rows[i]);
    }
    AppLogicHoldEventThreadForTesting(true);
    std::atexit(TearDown);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ready)
        g_ready = SetUp();
    if (!g_ready)
        return 0;
    for (size_t n = 0; n < kMaxEvents && size >= 3; ++n)
    {
        const uint16_t pick = static_cast<uint16_t>(data[0] | data[1] << 8);
        const uint8_t sizeByte = data[2];
        data += 3;
        size -= 3;
        const AppInEventRow* row = g_rows[pick % g_rows.size()];
        uint32_t code = row->code;
        int64_t length = static_cast<int64_t>(row->size) + (sizeByte % 5) - 2;
        if (pick & 0x8000)
        {
            // A raw code in or around the in-event ranges; its payload free.
            const uint32_t bases[] = {99, 1700, 3200, 200100, 201100, 250000};
            code = bases[pick % 6] + (pick >> 3) % 1000;
            if (Excluded(code) || AppInEventFindRow(code) || AppPrivateInEventFindRow(code))
                continue;
            length = sizeByte % kMaxFreeSize;
        }
        if (length < 0)
            length = 0;
        std::vector<uint8_t> record(static_cast<size_t>(length));
        const size_t taken = std::min<size_t>(record.size(), size);
        if (taken)
            std::memcpy(record.data(), data, taken);
        data += taken;
        size -= taken;
        ClearPointers(code, &record);
        if (!ZeltoClientSendEvent(static_cast<int32_t>(code),
                                  record.empty() ? nullptr : record.data(),
                                  static_cast<uint32_t>(record.size())))
            continue;
        // The tone rule drops a second sound before the queue: nothing to run.
        AppLogicStepEventThreadForTesting(5000);
    }
    // Whatever a handler started, the next input starts from IDLE.
    g_logic->state = APP_STATE_IDLE;
    return 0;
}
