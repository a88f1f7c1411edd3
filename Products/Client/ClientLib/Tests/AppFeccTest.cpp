// The far-end camera control glue on a scripted call: the edge cases as one
// table, the unsafe inputs in buffers of exactly their size, every received
// Zcap transaction released, the local-URI test, and leave racing a Zcap
// EventNotify on the real "ZCAP" thread.
#include <cstdlib>
#include <functional>
#include <thread>

#include "AppConfiguration.h"
#include "AppFeccTestSupport.h"
#include "AppPortalTesting.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"

using namespace fecc_test;

namespace
{

// One second in the manual clock's units, so times here count nanoseconds: SetUp starts at 1000 of
// these and the join test moves on by 10.
constexpr QelTime kSecond = 1000000000;

// SetUp builds a joined call around a fake local participant but leaves the glue unattached, so a
// test can still change the configuration before it calls Init. After that, Camera, Recording and
// ConfData play the incoming side, the App functions play the GUI, and results are read from
// events_ (out-events) and lp_->Sends() (outgoing messages).
class Fecc : public ::testing::Test
{
  public:
    // The derived fixtures inherit this pair, so it runs once for each of the suites Fecc,
    // FeccTable and FeccLoop; both libraries must therefore bear being initialized again after an
    // uninitialize.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QelCsConfClientInitialize());
        ASSERT_TRUE(AppZcapClientInitialize());
        QelLogRegisterCategory("AppFecc", "Far-end camera control");
    }
    static void TearDownTestSuite()
    {
        AppZcapClientUninitialize();
        QelCsConfClientUninitialize();
    }

  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        // The far-end camera settings come from a configuration on
        // preferences kept in memory.
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        // With the clock held by hand, request timeouts cannot expire because a test runs slowly;
        // they expire when a test advances the time and runs the timer manager.
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet());
        // The record allocates through allocator_, which is what lets the release tests compare
        // allocator_.live before and after. Its out-events go to events_.
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, OutEvents::Callback, &events_,
                                                             &allocator_.base));
        logic_.configuration = &config_;
        // In-events the far-end camera control sends are queued as while
        // the library runs.
        ZeltoClientForceRunningStatusForTesting(3);
        logic_.state = APP_STATE_JOINED;
        // An address that merely serves as a non-null media handle. There is an int behind it, so
        // nothing run by these tests may use it as a real QelApp_. Renderer() does the same with
        // rendererTag_.
        logic_.media = reinterpret_cast<QelApp_*>(&media_);
        // The fake renderer reports the scripted participants only (none
        // until a test lists one).
        QelAppRendererClearParticipantsForTesting();
        strcpy(logic_.localUri, "sip:a@h");
        // Both libraries must get the fake's operations before Init hands them lp_->Get(), because
        // that handle means something to the fake's functions alone.
        AppFeccSetParticipantOpsForTesting(&FakeParticipant::kFeccOps);
        QelCsConfClientSetParticipantOpsForTesting(&FakeParticipant::kConfOps);
        lp_ = std::make_unique<FakeParticipant>("sip:a@h");
    }
    void TearDown() override
    {
        // The glue goes first, while the participant, timers and logic record it was given still
        // exist. The later steps keep the same rule: logic_ is destructed before config_, which it
        // points to.
        AppFeccEventSubscribeNotifyUninit();
        QelAppRendererClearParticipantsForTesting();
        remotes_.clear();
        AppFeccSetParticipantOpsForTesting(nullptr);
        QelCsConfClientSetParticipantOpsForTesting(nullptr);
        AppLogicDestructRecordForTesting(&logic_);
        ZeltoClientForceRunningStatusForTesting(-1);
        QelTimerManagerDestruct(&timers_);
        QelTimeClearManualMonotonicTimeForTesting();
        AppConfigurationDestruct(&config_);
        QelPreferencesVirtualReset();
        QelPreferencesInitialize(nullptr);
        AppLogicResetForTesting();
    }
    // 'Fecc Controller' and 'Fecc Endpoint'.
    void SetFecc(uint32_t controller, uint32_t endpoint)
    {
        // A failed ASSERT in a helper like this ends the helper and not the test, which then runs
        // on with the old settings and fails again further down.
        ASSERT_TRUE(AppConfigurationSetFeccController(&config_, controller));
        ASSERT_TRUE(AppConfigurationSetFeccEndpoint(&config_, endpoint));
    }

    QelAppRenderer* Renderer() { return reinterpret_cast<QelAppRenderer*>(&rendererTag_); }
    // Init with the Zcap client driven on this thread.
    void Init()
    {
        // The switch takes no client argument, so it is turned back off at once; otherwise the
        // test that races the real thread would get no thread either.
        AppZcapClientFailThreadStartForTesting(true);
        AppFeccConfClientInit(&logic_, lp_->Get(), Renderer(), &timers_);
        AppZcapClientFailThreadStartForTesting(false);
        zcap_ = AppFeccGetZcapClientForTesting();
        ASSERT_NE(nullptr, zcap_);
        // From here on received messages wait in the client's queue until Pump runs them on the
        // test's thread, which makes the order of events and sends repeatable.
        AppZcapClientRunWithoutThreadForTesting(zcap_);
    }
    void Pump()
    {
        // Repeats until a pass runs nothing, so that work queued while handling an earlier item is
        // finished too before the caller looks at the results.
        while (AppZcapClientRunQueuedForTesting(zcap_) > 0)
        {
        }
    }
    Remote* AddRemote(const std::string& uri, const std::string& name, bool video, int32_t index)
    {
        // remotes_ owns the object and lp_ gets a plain pointer. Holding it by unique_ptr keeps
        // that pointer valid when the vector grows.
        remotes_.push_back(std::make_unique<Remote>(uri, name, video, index));
        lp_->AddRemote(remotes_.back().get());
        return remotes_.back().get();
    }
    void Camera(const std::string& text)
    {
        EXPECT_TRUE(lp_->DeliverCamera(text));
        Pump();
    }
    void Recording(const std::string& text)
    {
        // A null sender marks the message as coming from the conference itself and not from a
        // member. The Zcap client handles this text, hence the Pump.
        lp_->DeliverConference(nullptr, "Recording", text);
        Pump();
    }
    void ConfData(const std::string& body)
    {
        // There is no Pump here: conference data is handled inside the delivery call, and the rows
        // that use it expect their out-events straight away.
        lp_->DeliverConference(nullptr, "ConfData",
                               "<QelCsConfDataParser:ConfDataMessage xmlns:QelCsConfDataParser=\"" +
                                   std::string(QELCSCONFDATAPARSER_NAMESPACE) +
                                   "\"><Version>1.0.1.0</Version><MessageId>1</"
                                   "MessageId><MessageType>Notify</MessageType>" +
                                   body + "</QelCsConfDataParser:ConfDataMessage>");
    }
    ZeltoClientInEventControlCamera_ Command(const std::string& uri, int32_t command,
                                             const std::string& id = "",
                                             const std::string& data = "")
    {
        ZeltoClientInEventControlCamera_ e{};
        // The record starts zeroed and at most size - 1 bytes are copied, so longer texts are cut
        // and still end in a zero. The test for unterminated fields fills its record by hand for
        // that reason.
        strncpy(e.uri, uri.c_str(), sizeof e.uri - 1);
        e.cameraCommand = command;
        strncpy(e.commandId, id.c_str(), sizeof e.commandId - 1);
        strncpy(e.commandData, data.c_str(), sizeof e.commandData - 1);
        return e;
    }
    bool VideoMode(const std::string& uri, int32_t mode, int32_t action = 0)
    {
        ZeltoClientInEventSetParticipantVideoMode_ e{};
        e.reserved = action;
        strncpy(e.uri, uri.c_str(), sizeof e.uri - 1);
        e.mode = mode;
        return AppFeccSetParticipantVideoMode(&logic_, &e);
    }
    ZeltoClientRequestFeccList_ FeccList()
    {
        ZeltoClientRequestFeccList_ list{};
        // Expects success, so this suits a joined call. Lecture mode also counts as success and
        // gives an empty list.
        EXPECT_EQ(0, AppFeccOnGuiGetFeccListRequest(&logic_, &list, sizeof list));
        return list;
    }

    // Members are destroyed in reverse order, so the allocator, declared first, outlives the
    // record and timers declared after it.
    CountingAllocator allocator_;
    QelTimerManager timers_;
    AppConfiguration config_;
    AppLogic logic_;
    OutEvents events_;
    int media_ = 0;
    int rendererTag_ = 0;
    std::unique_ptr<FakeParticipant> lp_;
    std::vector<std::unique_ptr<Remote>> remotes_;
    // Borrowed from the glue and fetched again by Init. It can still be used after a detach, which
    // the leave tests rely on.
    AppZcapClient_* zcap_ = nullptr;
};

// One line per out-event: "2100 n", "2101 uri code id data", "2102 uri mode set",
// "2103 id status", "2104 code uri", "2600/2601 uri name text".
std::vector<std::string> Lines(const std::vector<OutEvent>& events)
{
    std::vector<std::string> lines;
    for (const OutEvent& e : events)
    {
        std::string line = std::to_string(e.code);
        switch (e.code)
        {
        case ZELTO_CLIENT_OUT_EVENT_FECC_COUNT:
            line += " " + std::to_string(e.As<ZeltoClientOutEventFeccCount_>().numberParticipants);
            break;
        case ZELTO_CLIENT_OUT_EVENT_FECC_COMMAND:
        {
            auto c = e.As<ZeltoClientOutEventFeccCommand_>();
            // The brackets make an empty id or data visible, so a lost text differs from one that
            // was empty on purpose.
            line += std::string(" ") + c.srcParticipantID + " " + std::to_string(c.cameraCommand) +
                    " [" + c.commandId + "] [" + c.commandData + "]";
            break;
        }
        case ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_VIDEO_MODE:
        {
            auto m = e.As<ZeltoClientOutEventParticipantVideoMode_>();
            line += std::string(" ") + m.uri + " " + std::to_string(m.videoMode) + " " +
                    std::to_string(m.isSet);
            break;
        }
        case ZELTO_CLIENT_OUT_EVENT_RECORDING_STATUS:
        {
            auto r = e.As<ZeltoClientOutEventRecordingStatus_>();
            line += " " + std::to_string(r.eventID) + " " + std::to_string(r.eventStatus);
            break;
        }
        case ZELTO_CLIENT_OUT_EVENT_FECC_STATUS:
        {
            auto s = e.As<ZeltoClientOutEventFeccStatus_>();
            line += " " + std::to_string(s.statusCode) + " " + s.curFeccUri;
            break;
        }
        case ZELTO_CLIENT_OUT_EVENT_GROUP_CHAT:
        case ZELTO_CLIENT_OUT_EVENT_PRIVATE_CHAT:
        {
            auto c = e.As<ZeltoClientOutEventChat_>();
            line += std::string(" ") + c.uri + " [" + c.displayName + "] " + c.message;
            break;
        }
        // An event without its own case still yields a line with its bare code, so an unexpected
        // event makes a comparison fail instead of slipping through.
        default:
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

// One edge case for FeccTable::Run: what to do, which out-events must follow, a log line that must
// appear, and an optional last look at the state.
struct Row
{
    const char* name;
    // Takes a Fecc because FeccTable is declared later. The lambdas cast to FeccTable to reach the
    // helpers, which are protected in Fecc.
    std::function<void(Fecc*)> act;
    std::vector<std::string> events; // the out-events, in order
    const char* logged;              // a line the glue logs, or ""
    // Runs after the events and the log line were compared but before the glue is taken down, so
    // sends and renderer calls of the row can still be read.
    std::function<void(Fecc*)> check = nullptr;
};

// Makes the protected helpers public for the row lambdas and runs each row on a freshly attached
// glue within a single test.
class FeccTable : public Fecc
{
  public:
    void Run(const Row& row)
    {
        SCOPED_TRACE(row.name);
        // Capturing starts before Init and reaches down to debug level, because some of the
        // expected lines are plain progress messages and not errors.
        qeltest::LogCapture log({"AppFecc", "QelCsConfClient"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG));
        Init();
        Pump();
        // What the join itself reported and sent is dropped here, so a row lists the effects of
        // its own act and nothing else.
        events_.Take();
        lp_->ClearSends();
        // An ASSERT that fails in the lambda returns from the lambda alone; the comparisons and
        // the cleanup below still run, and SCOPED_TRACE names the row in the failure.
        row.act(this);
        EXPECT_EQ(row.events, Lines(events_.Take()));
        if (*row.logged != '\0')
        {
            EXPECT_TRUE(log.Contains(row.logged)) << log.Joined();
        }
        if (row.check)
            row.check(this);
        // SetUp runs once for the whole table, so the row's traces are removed by hand. The glue
        // is taken down first, while the participant it is attached to still exists.
        AppFeccEventSubscribeNotifyUninit();
        QelAppRendererClearParticipantsForTesting();
        remotes_.clear();
        lp_ = std::make_unique<FakeParticipant>("sip:a@h");
        // These three are the fields of the logic record that rows change and later rows depend
        // on. A row that changes another one needs a matching line here.
        logic_.state = APP_STATE_JOINED;
        logic_.lectureMode = false;
        logic_.guestTagOn = false;
        AppLogicResetForTesting();
    }
    using Fecc::AddRemote;
    using Fecc::Camera;
    using Fecc::Command;
    using Fecc::ConfData;
    using Fecc::FeccList;
    using Fecc::Pump;
    using Fecc::Recording;
    using Fecc::VideoMode;
    AppLogic& Logic() { return logic_; }
    FakeParticipant& Lp() { return *lp_; }
};

std::string CameraNotify(const std::string& uri)
{
    // The AltId is the fifth character of the URI: "sip:b@h" gives "b". A URI shorter than four
    // characters would make substr throw. Being an update and not a full table, the text adds one
    // camera.
    return "<CameraTable><Full>false</Full><Updates><Cameras><InfoType>Add</InfoType><AltId>" +
           uri.substr(4, 1) +
           "</AltId><CameraId>camera</CameraId><CameraName>n</CameraName><CameraType>t</"
           "CameraType><CameraControl>Camera Visca</CameraControl><CameraSource></"
           "CameraSource><CameraStatus>Ready</CameraStatus><ParticipantUri>" +
           uri + "</ParticipantUri></Cameras></Updates></CameraTable>";
}

// Clearance and the blocked flags are fixed: Moderator, audio blocked, video and share not
// blocked. The SID row reads them back as clearance 3, audioBlocked true and videoBlocked false.
std::string ParticipantNotify(const std::string& uri, const std::string& userId,
                              const std::string& clientType)
{
    return "<ParticipantTable><Full>false</Full><Updates><Participants><InfoType>Add</"
           "InfoType><AltId>p</AltId><EndpointId>e</EndpointId><ParticipantUri>" +
           uri + "</ParticipantUri><UserId>" + userId + "</UserId><ClientType>" + clientType +
           "</ClientType><Clearance>Moderator</Clearance><Job>None</Job><VideoBlocked>false</"
           "VideoBlocked><AudioBlocked>true</AudioBlocked><ShareBlocked>false</ShareBlocked></"
           "Participants></Updates></ParticipantTable>";
}

TEST_F(FeccTable, EdgeCases)
{
    const Row rows[] = {
        {"a command to the local participant is answered and sends nothing",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             // The transport parameter does not make this another endpoint. The answer carries the
             // URI as it was given, parameter included.
             auto e = t->Command("sip:a@h;transport=tcp", 4, "i", "d");
             EXPECT_TRUE(AppFeccSendCameraControl(&t->Logic(), &e));
             EXPECT_TRUE(t->Lp().Sends().empty());
         },
         {"2101 sip:a@h;transport=tcp 4 [i] [d]"},
         ""},
        {"Zcap mode: pan right goes as a RemoteControl indication, ConfMsg after the camera table",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->AddRemote("sip:b@h", "Bee", true, 1);
             t->Camera(FeccEndpointUpdate({"sip:b@h"}));
             t->Lp().ClearSends();
             // No camera table has named B yet, only the endpoint update has, so the command takes
             // the Zcap route. Command 0 is pan right.
             auto e = t->Command("sip:b@h", 0);
             EXPECT_TRUE(AppFeccSendCameraControl(&t->Logic(), &e));
             // The Zcap indication leaves through the client's queue. The second send of this row
             // is a conference message and needs no Pump.
             t->Pump();
             auto sends = t->Lp().Sends();
             ASSERT_EQ(1u, sends.size());
             EXPECT_EQ("Camera", sends[0].dataId);
             EXPECT_NE(std::string::npos,
                       sends[0].text.find("<CameraContol>PanRight</CameraContol>"))
                 << sends[0].text;
             // Whichever announcement came last picks the route: after this camera table the same
             // command goes to B as a ConfMsg. The two-member test shows the opposite order, where
             // an endpoint update after the table switches to RemoteControl.
             t->ConfData(CameraNotify("sip:b@h"));
             t->Lp().ClearSends();
             EXPECT_TRUE(AppFeccSendCameraControl(&t->Logic(), &e));
             sends = t->Lp().Sends();
             ASSERT_EQ(1u, sends.size());
             EXPECT_EQ("ConfMsg", sends[0].dataId);
             EXPECT_EQ("sip:b@h", sends[0].to);
             EXPECT_NE(std::string::npos, sends[0].text.find("Right")) << sends[0].text;
             EXPECT_NE(std::string::npos, sends[0].text.find("<Timeout>330</Timeout>"))
                 << sends[0].text;
         },
         {"2100 1", "2100 1"},
         ""},
        {"Zcap mode refuses the VISCA response and the position code",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             // Even an update that names nobody turns Zcap mode on; it reports a count of 0 and
             // the codes below are then judged by the Zcap rules.
             t->Camera(FeccEndpointUpdate({}));
             for (int32_t code : {6, 8})
             {
                 auto e = t->Command("sip:b@h", code);
                 EXPECT_FALSE(AppFeccSendCameraControl(&t->Logic(), &e));
             }
         },
         {"2100 0"},
         "Bad command: 8 to participantID sip:b@h"},
        {"a VISCA command of 255 bytes is refused",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             QelDataBuffer bytes;
             // One byte short of the 256 that the test for unterminated texts sends and gets
             // accepted. The refusal shows as a log line and no out-event.
             QelDataBufferConstruct(&bytes, 255, QelMallocAllocatorGet());
             QelDataBufferSetLength(&bytes, 255);
             memset(QelDataBufferGetData(&bytes), 'x', 255);
             QelString id;
             QelStringConstructCStr(&id, "camera", QelMallocAllocatorGet());
             QelCsConfMsgParserMessage m;
             ASSERT_NE(nullptr, QelCsConfMsgConstructVisca(
                                    &m, 1, &id, QELCSCONFMSGPARSERVISCATYPE_Command, &bytes));
             QelString text;
             ASSERT_NE(nullptr, QelCsConfMsgEncodeToXml(&text, &m));
             t->Lp().DeliverConference("sip:b@h", "ConfMsg", QelStringGetCStr(&text));
             QelStringDestruct(&text);
             QelCsConfMsgParserMessageDestruct(&m);
             QelStringDestruct(&id);
             QelDataBufferDestruct(&bytes);
         },
         {},
         "invalid visca command len: 255"},
        {"web casting on while both were off",
         [](Fecc* f) { static_cast<FeccTable*>(f)->Recording(ConferenceInfoUpdate("true", "")); },
         {"2103 1 1", "2103 0 1"},
         "ConferenceInfoUpdate - Webcast is ON. Hence recording is also ON"},
        {"recording on again without web casting sends nothing",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->Recording(ConferenceInfoUpdate("", "true"));
             // This repeats the state already held, so it gives no out-event, just a log line. The
             // update after it turns recording off and is reported as "2103 1 0".
             t->Recording(ConferenceInfoUpdate("", "true", 7));
             t->Recording(ConferenceInfoUpdate("false", "false", 8));
         },
         {"2103 1 1", "2103 1 0"},
         "ConferenceInfoUpdate - Recording is ON before and no status change identified",
         [](Fecc* f)
         {
             // The answers went back on the conference path they came by.
             auto sends = static_cast<FeccTable*>(f)->Lp().Sends();
             // Three updates, three answers: the one that changed nothing is answered as well.
             ASSERT_EQ(3u, sends.size());
             for (const Sent& s : sends)
             {
                 EXPECT_EQ("Recording", s.dataId);
                 EXPECT_TRUE(s.conference);
             }
         }},
        {"recorders from the conference tables",
         [](Fecc* f)
         {
             // A single status text holding both words sets both flags, which gives two
             // out-events: id 1 for recording and id 0 for web casting.
             static_cast<FeccTable*>(f)->ConfData(
                 "<RecorderTable><Full>false</Full><Updates><Recorders><InfoType>Add</"
                 "InfoType><AltId>r</AltId><RecorderId>1</RecorderId><RecorderName>n</"
                 "RecorderName><RecorderType>t</RecorderType><RecorderControl></"
                 "RecorderControl><RecorderSource></RecorderSource><RecorderStatus>Recording "
                 "WebCasting</RecorderStatus><ParticipantUri>sip:r@h</ParticipantUri></"
                 "Recorders></Updates></RecorderTable>");
             ZeltoClientRequestConferenceInfo_ info{};
             EXPECT_EQ(0, AppFeccOnGuiGetGeneralConferenceInfoRequest(
                              &static_cast<FeccTable*>(f)->Logic(), &info, sizeof info));
             EXPECT_TRUE(info.recording && info.webcasting);
             // The size is checked before the logic record is looked at, so a null record with a
             // wrong size gives 2.
             EXPECT_EQ(2, AppFeccOnGuiGetGeneralConferenceInfoRequest(nullptr, &info, 1));
         },
         {"2103 1 1", "2103 0 1"},
         "recording: 1, webcast: 1"},
        {"30 URIs keep the first 24 that are not the local participant",
         [](Fecc* f)
         {
             // The local URI comes first and takes no slot. Of p0 to p29 the first 24 fit, which
             // makes p23 the last one kept and logged.
             std::vector<std::string> uris{"sip:a@h"};
             for (int i = 0; i < 30; ++i)
                 uris.push_back("sip:p" + std::to_string(i) + "@h");
             static_cast<FeccTable*>(f)->Camera(FeccEndpointUpdate(uris));
         },
         {"2100 24"},
         "fecc part: sip:p23@h"},
        {"the FECC list orders by user index and reports privacy",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->AddRemote("sip:c@h", "Cee", true, 3);
             t->AddRemote("sip:b@h", "Bee", false, 2);
             t->AddRemote("sip:d@h", "Dee", true, 1);
             // The count and the list choose differently. The count of 3 is C, X and D: it leaves
             // out B, a known member without video. The list below is D, B and C: it leaves out X,
             // who is not in the conference, and shows B with privacy mode 1.
             t->Camera(FeccEndpointUpdate({"sip:c@h", "sip:x@h", "sip:b@h", "sip:d@h"}));
             ZeltoClientRequestFeccList_ list = t->FeccList();
             ASSERT_EQ(3u, list.numberParticipants);
             EXPECT_STREQ("sip:d@h", list.uri[0]);
             EXPECT_STREQ("Dee", list.name[0]);
             EXPECT_STREQ("sip:b@h", list.uri[1]);
             EXPECT_EQ(1, list.privacyMode[1]);
             EXPECT_STREQ("sip:c@h", list.uri[2]);
             // The slots run from 0 to 23, so an index of 24 means that nobody is being
             // controlled.
             EXPECT_EQ(24u, list.feccParticipantIndex);
             t->Logic().lectureMode = true;
             EXPECT_EQ(0u, t->FeccList().numberParticipants);
         },
         {"2100 3"},
         ""},
        {"control ends when the controlled participant's video comes back",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             Remote* b = t->AddRemote("sip:b@h", "Bee", true, 1);
             t->Camera(FeccEndpointUpdate({"sip:b@h"}));
             // Setting mode 2 also starts control of B, which shows as index 0 in the list, B's
             // slot.
             EXPECT_TRUE(t->VideoMode("sip:b@h", 2));
             EXPECT_EQ(0u, t->FeccList().feccParticipantIndex);
             // False means B's video is no longer private. Status 2104 then carries 1, where a
             // participant leaving the list gives 0, and the count is sent again.
             AppFeccUpdatePrivacyModeFeccList(&t->Logic(), "sip:b@h", false);
             (void)b;
         },
         {"2100 1", "2102 sip:b@h 2 1", "2104 1 sip:b@h", "2100 1"},
         ""},
        {"video mode 2 without a video source changes nothing",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->AddRemote("sip:b@h", "Bee", true, 1);
             t->AddRemote("sip:c@h", "Cee", false, 2);
             t->Camera(FeccEndpointUpdate({"sip:b@h", "sip:c@h"}));
             EXPECT_TRUE(t->VideoMode("sip:b@h", 2));
             // C has no video, so the call fails and is reported as "2102 sip:c@h 2 0". Control
             // stays with B, still at index 0.
             EXPECT_FALSE(t->VideoMode("sip:c@h", 2));
             EXPECT_EQ(0u, t->FeccList().feccParticipantIndex);
             // The controlled one leaving the list ends control.
             t->Camera(FeccEndpointUpdate({"sip:c@h"}, 9));
         },
         {"2100 1", "2102 sip:b@h 2 1", "2102 sip:c@h 2 0", "2104 0 sip:b@h", "2100 0"},
         "Failed to set video mode of sip:c@h to 2",
         [](Fecc*)
         {
             auto modes = QelAppRendererGetVideoModeCallsForTesting();
             // One call, for B: the refused change for C was stopped before it reached the
             // renderer.
             ASSERT_EQ(1u, modes.size());
             EXPECT_EQ(QEL_APP_VIDEO_MODE_PREFERRED, modes[0].mode);
         }},
        {"the FECC list request with a wrong size gives 2 even when not joined",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->Logic().state = 0;
             ZeltoClientRequestFeccList_ list{};
             // Both faults are present here and the size wins with 2. With the right size the
             // missing join gives 1.
             EXPECT_EQ(2, AppFeccOnGuiGetFeccListRequest(&t->Logic(), &list, sizeof list - 1));
             EXPECT_EQ(1, AppFeccOnGuiGetFeccListRequest(&t->Logic(), &list, sizeof list));
         },
         {},
         "AppFeccOnGuiGetFeccListRequest:Parameter size is invalid!"},
        {"SID: user ids fill both id fields; a guest gets the guest tag",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             AppLogicSetPortalFeatureForTesting(
                 &t->Logic(), APP_LOGIC_FEATURE_ROUTER_PARTICIPANT_INFORMATION, true);
             t->Logic().guestTagOn = true;
             strcpy(t->Logic().guestTag, "(Guest)");
             // The user id splits at its colons: "SID:tenant:user" gives "tenant" for id1 and
             // "user" for id2. The whole id also leads back to the URI through GetParticipantUri.
             t->ConfData(ParticipantNotify("sip:g@h", "SID:tenant:user", "Guest"));
             ZeltoClientRequestParticipantDetails_ d{};
             strcpy(d.uri, "sip:g@h");
             strcpy(d.name, "Gee");
             AppFeccFillParticipantsDetailsFromUri("sip:g@h", &d, 1);
             EXPECT_STREQ("tenant", d.id1);
             EXPECT_STREQ("user", d.id2);
             EXPECT_EQ(1, d.clientCode);
             EXPECT_EQ(3, d.clearance);
             EXPECT_TRUE(d.audioBlocked);
             EXPECT_FALSE(d.videoBlocked);
             EXPECT_STREQ("sip:g@h", GetParticipantUri(&t->Logic(), "SID:tenant:user"));
             // Filling the details has a side effect: a guest whose name lacks the tag gets a
             // rename queued as an in-event, here "Gee" plus a space plus "(Guest)".
             ASSERT_EQ(1, AppLogicGetInEventCountForTesting());
             int32_t code = 0;
             ZeltoClientInEventSetDisplayName_ rename{};
             uint32_t size = 0;
             ASSERT_TRUE(AppLogicGetInEventForTesting(0, &code, &rename, sizeof rename, &size));
             EXPECT_EQ(ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME, code);
             EXPECT_STREQ("sip:g@h", rename.uri);
             EXPECT_STREQ("Gee (Guest)", rename.displayName);
             // A name that already carries the tag is left alone.
             strcpy(d.name, "(Guest) Gee");
             // The tag is recognized at the front of the name as well as at the end, so no second
             // rename is queued and the count stays at 1.
             AppFeccFillParticipantsDetailsFromUri("sip:g@h", &d, 1);
             EXPECT_EQ(1, AppLogicGetInEventCountForTesting());
         },
         {},
         "UpdateParticipantMap - participant number =  1"},
        {"chat both ways",
         [](Fecc* f)
         {
             auto* t = static_cast<FeccTable*>(f);
             t->AddRemote("sip:b@h", "Bee", true, 1);
             ZeltoClientInEventGroupChat_ group{};
             strcpy(group.message, "hello all");
             EXPECT_TRUE(AppFeccSendBroadcastTextMessage(&group));
             ZeltoClientInEventPrivateChat_ priv{};
             strcpy(priv.uri, "sip:b@h");
             strcpy(priv.message, "hi b");
             EXPECT_TRUE(AppFeccSendPrivateTextMessage(&priv));
             auto sends = t->Lp().Sends();
             ASSERT_EQ(2u, sends.size());
             // An empty recipient is how a broadcast goes out; the private message names its one
             // recipient.
             EXPECT_EQ("", sends[0].to);
             EXPECT_EQ("sip:b@h", sends[1].to);
             // What B sends back, and our own broadcast looped back.
             for (const auto& [sender, text, broadcast] :
                  {std::tuple<const char*, const char*, bool>{"sip:b@h", "to all", true},
                   {"sip:b@h", "to a", false},
                   {"sip:a@h", "mine", true}})
             {
                 // Each text is encoded into a real document so that the glue's own decoding is
                 // exercised. The first two become 2600 and 2601 by their broadcast flag; the
                 // third is our own URI in a broadcast and is dropped with a log line.
                 QelString s;
                 QelStringConstructCStr(&s, text, QelMallocAllocatorGet());
                 QelCsConfMsgParserMessage m;
                 ASSERT_NE(nullptr, QelCsConfMsgConstructText(&m, 1, &s, broadcast));
                 QelString doc;
                 ASSERT_NE(nullptr, QelCsConfMsgEncodeToXml(&doc, &m));
                 t->Lp().DeliverConference(sender, "ConfMsg", QelStringGetCStr(&doc));
                 QelStringDestruct(&doc);
                 QelCsConfMsgParserMessageDestruct(&m);
                 QelStringDestruct(&s);
             }
         },
         {"2600 sip:b@h [Bee] to all", "2601 sip:b@h [Bee] to a"},
         "Ignoring the broadcast text message received loop backed to itself"},
        {"a RemoteControl indication for this endpoint",
         [](Fecc* f)
         {
             // The two VISCA texts arrive as id and data of command 7. The second indication has
             // an empty URI and is refused with a log line, so one out-event is expected.
             static_cast<FeccTable*>(f)->Camera(
                 RemoteControl("sip:b@h", "ViscaCommand", "81 01 06 01", "18 14 01 03"));
             static_cast<FeccTable*>(f)->Camera(RemoteControl("", "PanLeft"));
         },
         {"2101 sip:b@h 7 [81 01 06 01] [18 14 01 03]"},
         "Remote Control Indication is missing a parameter"},
    };
    for (const Row& row : rows)
        Run(row);
}

// ------------------------------------------------------------ joins and subscriptions
TEST_F(Fecc, JoinPublishesTheCameraAndSubscribes)
{
    // The settings must be in place before Init, which is where the join begins.
    SetFecc(1, 1);
    Init();
    EXPECT_TRUE(lp_->HasCameraCallback());
    EXPECT_TRUE(lp_->HasReceiver());
    AppFeccSubscribeNotifyFeccEvent();
    Pump();
    const std::vector<Sent> sends = lp_->Sends();
    // The order is part of the expectation: first the camera goes into the conference data, then
    // its capabilities go out on the Zcap channel, then the subscription.
    ASSERT_EQ(3u, sends.size());
    EXPECT_EQ("ConfData", sends[0].dataId);
    for (const char* part :
         {"<MessageType>Pub</MessageType>", "<CameraId>camera</CameraId>",
          "<CameraName>ZeltoRoom Camera</CameraName>", "<CameraType>unknown</CameraType>",
          "<CameraControl>Camera Visca</CameraControl>", "<CameraStatus>Ready</CameraStatus>"})
        EXPECT_NE(std::string::npos, sends[0].text.find(part)) << part;
    EXPECT_EQ("Camera", sends[1].dataId);
    EXPECT_NE(std::string::npos, sends[1].text.find("PublishCapabilities")) << sends[1].text;
    EXPECT_NE(std::string::npos, sends[1].text.find("ZeltoRoom Camera"));
    EXPECT_EQ("Camera", sends[2].dataId);
    EXPECT_NE(std::string::npos, sends[2].text.find("EventSubscribe")) << sends[2].text;
    // The two are the Zcap requests. The conference data message is not waited for.
    EXPECT_EQ(2u, AppZcapClientGetWaitingCountForTesting(zcap_));
    // Unanswered, both time out after 10 seconds and are released.
    QelTimeAdvanceManualMonotonicTimeForTesting(10 * kSecond);
    // Moving the clock fires nothing by itself: the timer manager has to find the expired timers,
    // and Pump lets the client act on them.
    QelTimerManagerExecute(&timers_, 0);
    Pump();
    EXPECT_EQ(0u, AppZcapClientGetWaitingCountForTesting(zcap_));
}

// ------------------------------------------------------------ received texts
// VISCA halves without a terminator, in a buffer of exactly 256 bytes, and a
// GUI record whose fields have none: everything read stays inside.
TEST_F(Fecc, UnterminatedTextsStayInsideTheirBuffers)
{
    Init();
    QelDataBuffer bytes;
    ASSERT_NE(nullptr, QelDataBufferConstruct(&bytes, 256, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelDataBufferSetLength(&bytes, 256));
    // The glue splits the buffer in the middle. Each half is 128 bytes of one letter with no zero,
    // so a read that runs on would show B's in the id.
    memset(QelDataBufferGetData(&bytes), 'A', 128);
    memset(QelDataBufferGetData(&bytes) + 128, 'B', 128);
    QelString id;
    QelStringConstructCStr(&id, "camera", QelMallocAllocatorGet());
    QelCsConfMsgParserMessage m;
    ASSERT_NE(nullptr,
              QelCsConfMsgConstructVisca(&m, 1, &id, QELCSCONFMSGPARSERVISCATYPE_Response, &bytes));
    QelString doc;
    ASSERT_NE(nullptr, QelCsConfMsgEncodeToXml(&doc, &m));
    lp_->DeliverConference("sip:b@h", "ConfMsg", QelStringGetCStr(&doc));
    QelStringDestruct(&doc);
    QelCsConfMsgParserMessageDestruct(&m);
    QelStringDestruct(&id);
    QelDataBufferDestruct(&bytes);
    std::vector<OutEvent> events = events_.Take();
    ASSERT_EQ(1u, events.size());
    auto command = events[0].As<ZeltoClientOutEventFeccCommand_>();
    // A VISCA response arrives as command 8, the code that the Zcap mode row refuses to send.
    EXPECT_EQ(8, command.cameraCommand);
    // Of the 128 bytes in a half, 127 are kept and the last place goes to the terminating zero.
    EXPECT_EQ(std::string(127, 'A'), command.commandId);
    EXPECT_EQ(std::string(127, 'B'), command.commandData);

    // GUI records of exactly their size, no terminator anywhere: a URI that
    // long is no URI, so the command goes nowhere, but nothing is read past
    // the record.
    auto* e = static_cast<ZeltoClientInEventControlCamera_*>(
        malloc(sizeof(ZeltoClientInEventControlCamera_)));
    // This fills the number fields as well as the texts, so the command code has to be set again
    // afterwards. A heap block of exactly the record's size lets a memory checker notice a read
    // past its end.
    memset(e, 'a', sizeof *e);
    memcpy(e->uri, "sip:", 4);
    e->cameraCommand = 7;
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, e));
    auto* chat =
        static_cast<ZeltoClientInEventGroupChat_*>(malloc(sizeof(ZeltoClientInEventGroupChat_)));
    memset(chat, 'c', sizeof *chat);
    EXPECT_TRUE(AppFeccSendBroadcastTextMessage(chat));
    const std::vector<Sent> sends = lp_->Sends();
    // The single send is the chat message. The camera command returned true and still sent
    // nothing.
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ("ConfMsg", sends[0].dataId);
    // The angle brackets pin the length: exactly 1024 characters of the message field were sent,
    // with nothing from behind it.
    EXPECT_NE(std::string::npos, sends[0].text.find(">" + std::string(1024, 'c') + "<"));
    free(chat);
    free(e);
}

// ------------------------------------------------------------ released transactions
// Whatever a peer sends on the channel is released: requests the glue does
// not serve, an EventNotify with neither body, indications and timeouts.
TEST_F(Fecc, EveryReceivedTransactionIsReleased)
{
    Init();
    Pump();
    // Taken after Init and Pump, so what the glue holds for as long as it is attached is part of
    // the baseline.
    const long baseline = allocator_.live.load();
    qeltest::LogCapture log("AppFecc", qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_INFO));
    const std::string bindUser =
        kZcapRoot +
        "<Request><RequestID>1</RequestID><BindUser><Username>u</Username><Challenge>c</"
        "Challenge><UserProfile><DisplayName>d</DisplayName><Language>en</Language></"
        "UserProfile></BindUser></Request>" +
        kZcapEnd;
    const std::string mediaControl =
        kZcapRoot +
        "<Request><RequestID>3</RequestID><MediaControl><Command>Mute</"
        "Command><MediaChannel><MediaType>Audio</MediaType><MediaSource>Local</"
        "MediaSource></MediaChannel></MediaControl></Request>" +
        kZcapEnd;
    // Repeating makes a loss of one block for each message add up to a clear difference. From the
    // second round on, the updates also repeat a state the glue already has.
    for (int round = 0; round < 20; ++round)
    {
        Camera(bindUser);
        Camera(mediaControl);
        Camera(RemoteControl("sip:b@h", "PanLeft"));
        Camera(FeccEndpointUpdate({"sip:b@h"}));
        Recording(ConferenceInfoUpdate("", "true"));
    }
    // The two log lines show that the requests it does not serve did reach the glue; had they been
    // dropped earlier, the balance below would prove little.
    EXPECT_TRUE(log.Contains("Received unexpected event 4")) << log.Joined();
    EXPECT_TRUE(log.Contains("Received unexpected event 6"));
    EXPECT_EQ(baseline, allocator_.live.load());
}

// ------------------------------------------------------------ the local URI
TEST_F(Fecc, OnlyTheLocalUriItselfIsTheLocalParticipant)
{
    Init();
    Camera(FeccEndpointUpdate(
        {"sip:a@h", "sip:a@h2", "&lt;sip:a@h&gt;", "sip:a@h?x=1", "sip:a@h;p", "sip:xa@h"}));
    std::vector<OutEvent> events = events_.Take();
    ASSERT_EQ(1u, events.size());
    // Four of the six are the local participant: the plain URI, the one in angle brackets, and
    // those with "?x=1" and ";p" appended. "sip:a@h2" and "sip:xa@h" merely contain similar text
    // and are counted.
    EXPECT_EQ(2, events[0].As<ZeltoClientOutEventFeccCount_>().numberParticipants);
    // A command to the local participant is answered with an out-event 2101, as the first row of
    // the table shows. No event here means the extra "2" was seen.
    auto e = Command("sip:a@h2", 7, "x", "y");
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, &e));
    EXPECT_TRUE(events_.Take().empty()) << "sip:a@h2 is another endpoint";
}

// ------------------------------------------------------------ leave
// The leave path detaches before the participant is destroyed: nothing
// reaches it afterwards, receivers are gone, sends and chat refuse.
TEST_F(Fecc, DetachedGlueRefusesAndUnregisters)
{
    Init();
    AddRemote("sip:b@h", "Bee", true, 1);
    // From here on the glue has no participant. Each entry point tried below must return false and
    // send nothing, although lp_ still exists to record a send.
    AppFeccConfClientDetach(&logic_);
    EXPECT_FALSE(lp_->HasCameraCallback());
    EXPECT_FALSE(lp_->HasReceiver());
    auto e = Command("sip:b@h", 0);
    EXPECT_FALSE(AppFeccSendCameraControl(&logic_, &e));
    ZeltoClientInEventGroupChat_ chat{};
    strcpy(chat.message, "x");
    EXPECT_FALSE(AppFeccSendBroadcastTextMessage(&chat));
    EXPECT_FALSE(VideoMode("sip:b@h", 2));
    EXPECT_TRUE(lp_->Sends().empty());
    // A queued EventNotify still gets its transaction released and nothing sent.
    const long baseline = allocator_.live.load();
    // The camera callback is gone, so the text is handed to the Zcap client directly, as if it had
    // been queued before the leave. Both temporaries hold the same text and live until the call
    // returns.
    AppZcapClientReceivedMessage(
        zcap_, reinterpret_cast<const uint8_t*>(FeccEndpointUpdate({"sip:b@h"}).data()),
        FeccEndpointUpdate({"sip:b@h"}).size());
    Pump();
    EXPECT_EQ(baseline, allocator_.live.load());
    EXPECT_TRUE(lp_->Sends().empty());
    // The next join attaches again.
    lp_ = std::make_unique<FakeParticipant>("sip:a@h");
    // Attaches the new participant without an Uninit in between, as a leave followed by a join
    // does.
    Init();
    EXPECT_TRUE(lp_->HasCameraCallback());
}

// Leave racing an EventNotify on the real "ZCAP" thread: the participant is
// freed right after the detach returns; the handler must never touch it.
TEST_F(Fecc, LeaveRacesAnEventNotify)
{
    AddRemote("sip:b@h", "Bee", true, 1);
    const std::string notify = FeccEndpointUpdate({"sip:b@h"});
    // There is no result to compare: the test passes if no round crashes or trips a memory or
    // thread checker. The many rounds let the detach fall before, during and after the handler.
    for (int round = 0; round < 1000; ++round)
    {
        auto lp = std::make_unique<FakeParticipant>("sip:a@h");
        lp->AddRemote(remotes_[0].get());
        // Called directly and not through the fixture's Init, which would keep the worker thread
        // from starting.
        AppFeccConfClientInit(&logic_, lp->Get(), Renderer(), &timers_);
        std::thread leave(
            [&]
            {
                AppFeccConfClientDetach(&logic_);
                lp.reset();
            });
        // The leave thread may already have detached by now. The client remains available until
        // the Uninit after the loop, so fetching it and feeding it is allowed either way.
        AppZcapClient_* zcap = AppFeccGetZcapClientForTesting();
        AppZcapClientReceivedMessage(zcap, reinterpret_cast<const uint8_t*>(notify.data()),
                                     notify.size());
        // The thread uses lp and the other locals by reference, so it has to end before the round
        // does; destroying a std::thread that is still joinable would also end the program.
        leave.join();
    }
    AppFeccEventSubscribeNotifyUninit();
    // How many rounds got their update in before the detach depends on timing, so the events are
    // dropped without a count.
    events_.Take();
}

// ------------------------------------------------------------ two members in one conference
// A is the glue, B a second member with its own conference client; between
// them the conference router's services (focus, relay of conference
// messages, the server's Zcap engine) with every send delivered in process.
class FeccLoop : public Fecc
{
  protected:
    void SetUp() override
    {
        Fecc::SetUp();
        b_ = std::make_unique<FakeParticipant>("sip:b@h");
        bee_ = AddRemote("sip:b@h", "Bee", true, 1);
        // How B sees A. It is stored directly and not through AddRemote, which would list it with
        // A's own participant.
        remotes_.push_back(std::make_unique<Remote>("sip:a@h", "Ay", true, 0, false));
        b_->AddRemote(remotes_.back().get());
        const QelCsConfClientCallbacks callbacks = ConfClientCalls::Callbacks();
        ASSERT_NE(nullptr, QelCsConfClientConstruct(&bClient_, b_->Get(), &callbacks, &bCalls_));
        // The first function delivers conference messages and the second Zcap data. Zcap data
        // reaches A alone, since B has a conference client but no Zcap client; for B the function
        // returns false.
        services_ = std::make_unique<ConferenceServices>(ConferenceServicesSends{
            [this](const std::string& to, const std::string& from, const std::string& dataId,
                   const std::string& content)
            {
                // An empty sender stands for the conference itself and is passed on as null, the
                // same form Recording and ConfData use.
                const char* sender = from.empty() ? nullptr : from.c_str();
                if (to == "sip:a@h")
                    lp_->DeliverConference(sender, dataId.c_str(), content);
                else
                    QelCsConfClientGenericDataReceived(&bClient_, b_->Get(), sender, dataId.c_str(),
                                                       content.c_str(), nullptr);
                return true;
            },
            [this](const std::string& to, const std::string&, const std::string& data)
            { return to == "sip:a@h" && lp_->DeliverCamera(data); }});
        services_->Joined("sip:a@h");
        services_->Joined("sip:b@h");
    }
    void TearDown() override
    {
        // The services go first because their functions use both participants and bClient_. B's
        // client follows while b_ still exists, and the base takes down the fake operations last.
        services_.reset();
        QelCsConfClientDestruct(&bClient_);
        Fecc::TearDown();
    }

    // Hands what both members sent to the services until nothing is left.
    void Relay()
    {
        // Each pass may cause answers, so it goes on until neither member has sent anything. Two
        // sides that keep answering each other would make it run forever.
        for (bool more = true; more;)
        {
            Pump();
            std::vector<Sent> a = lp_->Sends(), b = b_->Sends();
            // Cleared before delivery, not after: what is sent in reply to this batch must stay
            // for the next pass.
            lp_->ClearSends();
            b_->ClearSends();
            more = !a.empty() || !b.empty();
            for (const auto& [from, sent] : {std::pair{"sip:a@h", &a}, std::pair{"sip:b@h", &b}})
                for (const Sent& s : *sent)
                    if (s.conference)
                        services_->ConferenceData(from, s.to, s.dataId, s.text);
                    else
                        services_->ParticipantData(from, s.dataId, s.text);
        }
    }

    std::unique_ptr<FakeParticipant> b_;
    Remote* bee_ = nullptr;
    // Constructed and destructed by explicit calls in SetUp and TearDown. It keeps a pointer to
    // bCalls_, which therefore has to exist for as long as the client does.
    QelCsConfClient bClient_;
    std::unique_ptr<ConferenceServices> services_;
    ConfClientCalls bCalls_;
};

// One conference in stages that build on each other. Each stage relays until quiet and then takes
// the out-events, so a comparison sees its own stage only; services_->Zcap() and bCalls_ keep
// adding up from start to end.
TEST_F(FeccLoop, CameraControlChatAndConferenceInformationBetweenTwoMembers)
{
    SetFecc(1, 1);
    Init();
    AppFeccSubscribeNotifyFeccEvent(); // A publishes its own camera and subscribes
    Relay();
    events_.Take();
    EXPECT_EQ((std::vector<std::string>{"PublishCapabilities sip:a@h",
                                        "EventSubscribe sip:a@h FeccEndpointUpdate"}),
              services_->Zcap());

    // B publishes its camera: A counts and lists it.
    ASSERT_TRUE(QelCsConfClientCameraPublish(&bClient_, true, "camera", "ZeltoRoom Camera",
                                             "unknown", 3, "", QELCSCONFDATA_CAMERA_STATUS_READY));
    Relay();
    // B is counted from the camera table in the conference data; no endpoint update has been sent
    // yet.
    EXPECT_EQ(std::vector<std::string>{"2100 1"}, Lines(events_.Take()));
    ZeltoClientRequestFeccList_ list = FeccList();
    ASSERT_EQ(1u, list.numberParticipants);
    EXPECT_STREQ("sip:b@h", list.uri[0]);
    EXPECT_STREQ("Bee", list.name[0]);

    // A pans right: B's conference client gets the Start.
    auto pan = Command("sip:b@h", 0);
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, &pan));
    Relay();
    // A is not in Zcap mode yet, so the pan travels as a conference message and reaches B with the
    // timeout of 330.
    EXPECT_EQ(std::vector<std::string>{"start sip:a@h camera pan=0 330"}, bCalls_.All());

    // Chat both ways, with B's display name.
    QelString text;
    QelStringConstructCStr(&text, "hi a", QelMallocAllocatorGet());
    EXPECT_TRUE(QelCsConfClientTextMessageSend(&bClient_, "sip:a@h", &text));
    QelStringDestruct(&text);
    ZeltoClientInEventGroupChat_ group{};
    strcpy(group.message, "hello all");
    EXPECT_TRUE(AppFeccSendBroadcastTextMessage(&group));
    Relay();
    EXPECT_EQ(std::vector<std::string>{"2601 sip:b@h [Bee] hi a"}, Lines(events_.Take()));
    // The list still holds the earlier pan, so the last entry is checked. The closing 1 marks a
    // broadcast.
    EXPECT_EQ("text sip:a@h hello all 1", bCalls_.All().back());

    // VISCA strings of the published command list.
    EXPECT_TRUE(SendViscaZoomTele(&bClient_, "sip:a@h"));
    Relay();
    EXPECT_EQ(std::vector<std::string>{"2101 sip:b@h 7 [81 01 04 07 02 FF] [90 51 FF]"},
              Lines(events_.Take()));

    // A recorder starts: 2103 for recording.
    EXPECT_TRUE(QelCsConfClientRecorderPublish(&bClient_, false, "rec", "Recorder", "t", 0, "",
                                               QELCSCONFDATA_RECORDER_STATUS_RECORDING));
    Relay();
    // The status is recording without web casting, so there is one event, unlike the table row
    // whose status names both.
    EXPECT_EQ(std::vector<std::string>{"2103 1 1"}, Lines(events_.Take()));
    ZeltoClientRequestConferenceInfo_ info{};
    EXPECT_EQ(0, AppFeccOnGuiGetGeneralConferenceInfoRequest(&logic_, &info, sizeof info));
    EXPECT_TRUE(info.recording);

    // The server's FECC endpoint update switches A to Zcap RemoteControl.
    EXPECT_TRUE(services_->SendFeccEndpointUpdate("sip:a@h", {"sip:b@h"}));
    Relay();
    // The same command as before now takes the other route, because the endpoint update is newer
    // than B's camera table.
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, &pan));
    Relay();
    const std::vector<std::string> zcap = services_->Zcap();
    // The first two entries are the publish and subscribe from the join. The third is A's answer
    // to the update and the fourth is the pan, sent from A with B as its target.
    ASSERT_EQ(4u, zcap.size());
    EXPECT_EQ("Response sip:a@h 1 OK", zcap[2]);
    EXPECT_EQ("RemoteControl sip:a@h sip:a@h sip:b@h PanRight [] []", zcap[3]);
    events_.Take();

    // Video mode 2 puts B under control; B leaving ends it.
    EXPECT_TRUE(VideoMode("sip:b@h", 2));
    // The services deliver the leave within this call, so no Relay is needed. B's camera and
    // recorder go with it: control ends, the count falls to 0 and recording is reported off.
    services_->Left("sip:b@h");
    EXPECT_EQ(
        (std::vector<std::string>{"2102 sip:b@h 2 1", "2104 0 sip:b@h", "2100 0", "2103 1 0"}),
        Lines(events_.Take()));
}

} // namespace
