// libFuzzer entry point for what the conference and its members send the far-end
// camera control: arbitrary data ids and texts as conference generic data
// (into the conference client, or the Zcap channel for "Recording"), and
// arbitrary bytes as participant data "Camera" (the Zcap channel), on a
// joined call with two remote participants. Built by scripts/fuzz.sh.
//
// Input: byte 0 picks the path (0 conference data with a data id, 1 "Camera",
// 2 "Recording") and the sender (none, a remote, the local URI); for path 0
// the data id runs to the first NUL and the text follows it.
#include <cstring>
#include <string>

#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppFecc.h"
#include "Products/Client/ClientLib/AppFeccTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppPortalTesting.h"
#include "Products/Common/ZcapClient/AppZcapClientTesting.h"
#include "SDK/Qel/AppFramework/QelAppRendererParticipantsTesting.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClient.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClientTesting.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

// This and the globals below outlive a single input: the callbacks are captured once during set-up
// and then called directly for the rest of the run.
QelUri g_localUri;
QelGenericDataCallback g_camera = nullptr;
void* g_cameraUserData = nullptr;
QelLocalParticipantGenericDataReceivedCallback g_receiver = nullptr;
// The addresses of the two tags stand in for a local participant and a renderer. Nothing may read
// them as real objects, so the calls on the participant go through the stub tables below.
int g_participantTag = 0;
int g_rendererTag = 0;

// Captures the handler instead of registering it anywhere. The name is ignored, so a second
// registration would replace the first.
bool Register(QelLocalParticipant*, const char*, QelGenericDataCallback callback, void* userData)
{
    g_camera = callback;
    g_cameraUserData = userData;
    return true;
}
void SetReceiver(QelLocalParticipant*, QelLocalParticipantGenericDataReceivedCallback receiver)
{
    g_receiver = receiver;
}
// Outgoing data is dropped and 0 returned, so no input causes traffic.
int32_t Send(QelLocalParticipant*, const char*, const char*, uint32_t)
{
    return 0;
}
int32_t SendConference(QelLocalParticipant*, const QelRemoteParticipant*, const char*, const char*)
{
    return 0;
}
const QelUri* GetUri(const QelLocalParticipant*)
{
    return &g_localUri;
}
// Finds nobody, so it hands out no reference and Release has nothing to give back.
QelRemoteParticipant* Find(QelLocalParticipant*, QelRemoteParticipant*, const QelUri*)
{
    return nullptr;
}
void Release(QelRemoteParticipant*) {}

// Both tables are filled by position, so their entries must follow the field order of the two
// structs.
const AppFeccParticipantOps kFeccOps = {Register, SetReceiver, Send, SendConference};
const QelCsConfClientParticipantOps kConfOps = {GetUri, SendConference, Find, Release};

void OutEvent(int32_t, const void*, uint32_t, void*) {}

void AddRemote(const char* uri, const char* name, bool video)
{
    QelUri u;
    QelUriConstructCStr(&u, uri, QelMallocAllocatorGet());
    QelRemoteParticipant p;
    QelRemoteParticipantConstruct(&p, name, &u, nullptr, nullptr, nullptr, QelMallocAllocatorGet());
    QelUriDestruct(&u);
    // The source is built on the participant's impl, so it comes after the participant's
    // construction, and it is added before the renderer gets the participant.
    if (video)
    {
        QelSource record;
        QelSourceConstruct(&record, QEL_SOURCETYPE_VIDEO, 1, QelMallocAllocatorGet());
        QelRemoteSource source;
        // The source is destroyed only if its construction succeeded, while the record it was
        // built from is destroyed either way.
        if (QelRemoteSourceConstruct(&source, &record, p.impl, QelMallocAllocatorGet()) != nullptr)
        {
            QelRemoteParticipantAddSource(&p, &source);
            QelRemoteSourceDestruct(&source);
        }
        QelSourceDestruct(&record);
    }
    QelAppRendererAddParticipantForTesting(&p);
    // The local participant ends here, so what remains is whatever the renderer kept when it was
    // added.
    QelRemoteParticipantDestruct(&p);
}

AppLogic g_logic;
AppConfiguration g_configuration;
AppZcapClient_* g_zcap = nullptr;

bool SetUp()
{
    if (!QelCsConfClientInitialize() || !AppZcapClientInitialize())
        return false;
    QelUriConstructCStr(&g_localUri, "sip:a@h", QelMallocAllocatorGet());
    // Both stub tables have to be in place before AppFeccConfClientInit, because the callbacks
    // checked at the end are captured through them.
    AppFeccSetParticipantOpsForTesting(&kFeccOps);
    QelCsConfClientSetParticipantOpsForTesting(&kConfOps);
    if (AppLogicConstructRecordForTesting(&g_logic, OutEvent, nullptr, QelMallocAllocatorGet()) ==
        nullptr)
        return false;
    AppLogicSetPortalFeatureForTesting(&g_logic, APP_LOGIC_FEATURE_ROUTER_PARTICIPANT_INFORMATION,
                                       true);
    // Camera control with its default settings, on preferences in memory.
    QelPreferencesInitialize(&kQelPreferencesVirtualOps);
    if (AppConfigurationConstruct(&g_configuration, "", QelMallocAllocatorGet()) == nullptr)
        return false;
    g_logic.configuration = &g_configuration;
    g_logic.state = APP_STATE_JOINED;
    // Only makes the pointer non-null; it refers to the logic itself and must not be used as a
    // real media object.
    g_logic.media = reinterpret_cast<QelApp_*>(&g_logic);
    // The same text as g_localUri, so the third sender in the table below counts as the local
    // participant.
    strcpy(g_logic.localUri, "sip:a@h");
    // Two different remotes: one with a name and a video source, one with an empty name and no
    // source.
    AddRemote("sip:b@h", "Bee", true);
    AddRemote("sip:c@h", "", false);
    // Thread start is made to fail just for the initialisation, so that no worker runs beside the
    // fuzzer and the queue can be emptied on this thread. The switch is turned back right
    // afterwards.
    AppZcapClientFailThreadStartForTesting(true);
    AppFeccConfClientInit(&g_logic, reinterpret_cast<QelLocalParticipant*>(&g_participantTag),
                          reinterpret_cast<QelAppRenderer*>(&g_rendererTag), nullptr);
    AppZcapClientFailThreadStartForTesting(false);
    g_zcap = AppFeccGetZcapClientForTesting();
    // Without the client or either callback there would be nothing to feed, so set-up counts as
    // failed.
    if (g_zcap == nullptr || g_camera == nullptr || g_receiver == nullptr)
        return false;
    AppZcapClientRunWithoutThreadForTesting(g_zcap);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Set-up runs once, on the first input, and the state is not rebuilt afterwards. A failure may
    // therefore depend on earlier inputs as well. The trap stops a run that would otherwise
    // exercise nothing.
    static const bool ready = SetUp();
    if (!ready)
        __builtin_trap();
    if (size == 0)
        return 0;
    static const char* const kSenders[] = {nullptr, "sip:b@h", "sip:a@h"};
    const uint8_t selector = data[0];
    // The remainder keeps the index within 0 to 2. A selector of 5 takes path 5 % 3 = 2 and sender
    // (5 >> 2) % 3 = 1, which is "sip:b@h". Path 1 passes no sender.
    const char* sender = kSenders[(selector >> 2) % 3];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 3)
    {
    case 0:
    {
        // The bytes "ab", NUL, "cd" give data id "ab" and text "cd". Without a NUL the whole rest
        // is the data id and the text is empty.
        const size_t nul = rest.find('\0');
        const std::string dataId = rest.substr(0, nul);
        const std::string text = nul == std::string::npos ? "" : rest.substr(nul + 1);
        g_receiver(reinterpret_cast<QelLocalParticipant*>(&g_participantTag), sender,
                   dataId.c_str(), text.c_str(), nullptr);
        break;
    }
    case 1:
        // Passed with an explicit size, so embedded NULs reach the handler, whereas the
        // "Recording" text below ends at the first one.
        g_camera("Camera", rest.data(), static_cast<uint32_t>(rest.size()), g_cameraUserData,
                 &g_participantTag);
        break;
    default:
        g_receiver(reinterpret_cast<QelLocalParticipant*>(&g_participantTag), sender, "Recording",
                   rest.c_str(), nullptr);
        break;
    }
    // Empties the queue on this thread, including work queued by the work itself, so that an
    // input's effects happen before the queries below and do not spill into the next input.
    while (AppZcapClientRunQueuedForTesting(g_zcap) > 0)
    {
    }
    // What the GUI asks afterwards reads the state the input left.
    UpdateParticipantMap(&g_logic);
    ZeltoClientRequestFeccList_ list;
    AppFeccOnGuiGetFeccListRequest(&g_logic, &list, sizeof list);
    // Asks about the remote that has a video source. The answers are not compared with anything;
    // the calls are made to run over the state left behind.
    ZeltoClientRequestParticipantDetails_ details{};
    strcpy(details.uri, "sip:b@h");
    AppFeccFillParticipantsDetailsFromUri("sip:b@h", &details, 1);
    return 0;
}
