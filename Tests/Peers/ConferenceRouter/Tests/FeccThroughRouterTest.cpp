// Far-end camera control, chat and conference information end to end, on
// real TCP in a private network namespace: A is the camera-control glue on
// a real participant, driven with the records the host builds from the
// page's JSON, its out-events turned into the page's JSON by the host; B is
// a second participant in this process with its own conference client and
// Zcap client. Between them the loopback router with its conference
// services: the conference-data focus, the relay of conference messages
// and the server's Zcap engine.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ConferenceRouter.h"
#include "Endpoints/ZeltoClientForWeb/Source/HostInEvent.h"
#include "Endpoints/ZeltoClientForWeb/Source/HostOutEvents.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/Tests/AppFeccTestSupport.h"
#include "Products/Common/ZcapClient/AppZcapTransaction.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using namespace fecc_test;

namespace
{

const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// Each has a user part of its own: the conference tells devices apart by
// their owner's alternate id, which is the user part when there is one.
std::string ParticipantUri(const char* user, uint16_t port)
{
    return qeltest::LoopbackParticipantUri(port, user);
}

// B: a participant with its own conference client, fed by its conference
// generic data, and its own Zcap client on participant data "Camera".
struct MemberB
{
    QelAppParticipant* slot = nullptr;
    std::string uri;
    QelCsConfClient confClient;
    bool confClientConstructed = false;
    AppZcapClient_* zcap = nullptr;
    QelTimerManager timers;
    ConfClientCalls seen;
    static MemberB* current; // the receiver has no user data of its own

    QelLocalParticipant* Lp() { return QelAppParticipantGetLocalParticipant(&slot); }

    bool Construct()
    {
        current = this;
        uri = ParticipantUri("bee", 5074);
        if (qeltest::ConstructLoopbackParticipant(&slot, 5074, this, false, false, {}, 0, false,
                                                  "Bee", "bee") != 0)
            return false;
        const QelCsConfClientCallbacks callbacks = ConfClientCalls::Callbacks();
        confClientConstructed =
            QelCsConfClientConstruct(&confClient, Lp(), &callbacks, &seen) != nullptr;
        QelLocalParticipantRegisterGenericDataReceivedCallback(Lp(), Received);
        QelTimerManagerConstruct(&timers, 16, 1, QelMallocAllocatorGet());
        zcap = AppZcapClientCreate("ConfInfoUpdate", ZcapEvent, ZcapSend, this, &timers,
                                   QelMallocAllocatorGet());
        QelLocalParticipantRegisterGenericDataCallback(Lp(), "Camera", Camera, this);
        return confClientConstructed && zcap != nullptr && AppZcapClientStart(zcap);
    }
    void Destruct()
    {
        if (slot == nullptr)
            return;
        QelLocalParticipantRegisterGenericDataReceivedCallback(Lp(), nullptr);
        QelLocalParticipantRegisterGenericDataCallback(Lp(), "Camera", nullptr, nullptr);
        if (zcap != nullptr)
        {
            AppZcapClientStop(zcap);
            AppZcapClientDestroy(zcap);
            QelTimerManagerDestruct(&timers);
        }
        if (confClientConstructed)
            QelCsConfClientDestruct(&confClient);
        QelAppParticipantDestruct(&slot);
        slot = nullptr;
        current = nullptr;
    }

    static void Received(QelLocalParticipant* lp, const char* from, const char* dataId,
                         const char* content, void*)
    {
        if (current != nullptr && current->confClientConstructed)
            QelCsConfClientGenericDataReceived(&current->confClient, lp, from, dataId, content,
                                               nullptr);
    }
    static bool Camera(const char*, const void* data, uint32_t length, void* userData, void*)
    {
        auto* b = static_cast<MemberB*>(userData);
        return AppZcapClientReceivedMessage(b->zcap, static_cast<const uint8_t*>(data), length);
    }
    static bool ZcapSend(const uint8_t* bytes, size_t length, void* userData, AppZcapTransaction_*)
    {
        auto* b = static_cast<MemberB*>(userData);
        return QelLocalParticipantSendGenericData(b->Lp(), "Camera",
                                                  reinterpret_cast<const char*>(bytes),
                                                  static_cast<uint32_t>(length)) == 0;
    }
    static void ZcapEvent(AppZcapEventType_ event, AppZcapTransaction_* transaction, void* userData)
    {
        static_cast<MemberB*>(userData)->seen.Add("zcap " + std::to_string(event));
        AppZcapClientTransactionClose(transaction);
    }
};
MemberB* MemberB::current = nullptr;

class FeccThroughRouterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside_ = qeltest::InNetworkNamespace();
        if (!inside_)
            return;
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        ASSERT_TRUE(QelCsConfClientInitialize());
        ASSERT_TRUE(AppZcapClientInitialize());
        QelLogRegisterCategory("AppFecc", "Far-end camera control");
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        router_ = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        ASSERT_NE(router_, nullptr);
        conference_ = ConferenceRouterCreate(router_);
        services_ = ConferenceRouterServices(conference_);

        AppLogicResetForTesting();
        // Camera control both ways, from a configuration on preferences kept
        // in memory.
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        ASSERT_TRUE(AppConfigurationSetFeccController(&config_, 1));
        ASSERT_TRUE(AppConfigurationSetFeccEndpoint(&config_, 1));
        QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet());
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(&logic_, OutEvents::Callback, &events_,
                                                             QelMallocAllocatorGet()));
        logic_.configuration = &config_;
        a_ = ParticipantUri("ay", 5073);
        ASSERT_EQ(0, qeltest::ConstructLoopbackParticipant(&aSlot_, 5073, this, false, false, {}, 0,
                                                           false, "Ay", "ay"));
        ASSERT_TRUE(b_.Construct());
        // The renderer reports B with a video source.
        bee_ = std::make_unique<Remote>(b_.uri, "Bee", true, 1);
    }
    void TearDown() override
    {
        if (!inside_)
            return;
        // The leave path: the glue lets go of the participant first.
        AppFeccConfClientDetach(&logic_);
        AppFeccEventSubscribeNotifyUninit();
        QelAppRendererClearParticipantsForTesting();
        bee_.reset();
        b_.Destruct();
        if (aSlot_ != nullptr)
            QelAppParticipantDestruct(&aSlot_);
        if (conference_ != nullptr)
            ConferenceRouterDestroy(conference_);
        if (router_ != nullptr)
            RouterPeerDestroy(router_);
        AppLogicDestructRecordForTesting(&logic_);
        AppConfigurationDestruct(&config_);
        QelPreferencesVirtualReset();
        QelPreferencesInitialize(nullptr);
        QelTimerManagerDestruct(&timers_);
        AppLogicResetForTesting();
        AppZcapClientUninitialize();
        QelCsConfClientUninitialize();
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }

    bool Join(QelAppParticipantHandle slot)
    {
        QelUri router;
        QelUriConstructCStr(&router, kRouterUri, QelMallocAllocatorGetDefault());
        const bool placed = QelAppParticipantJoin(slot, &router);
        QelUriDestruct(&router);
        return placed;
    }
    // Both members in the conference, each knowing the other.
    bool JoinBoth()
    {
        if (!Join(&aSlot_) || !Join(&b_.slot))
            return false;
        return qeltest::WaitFor([&] { return RouterPeerMembers(router_).size() == 2; },
                                std::chrono::milliseconds(3000));
    }

    // The page's in-event as the host reads it into its record, handed to
    // the glue.
    std::vector<uint64_t> Record(const std::string& json)
    {
        Json::Value request;
        std::istringstream(json) >> request;
        for (const HostJsonType& row : HostInEventRows())
            if (row.type != nullptr && request["type"].asString() == row.type)
            {
                std::vector<uint64_t> record((row.recordSize + 7) / 8, 0);
                HostJsonReadFields(request, row.fields, record.data());
                return record;
            }
        ADD_FAILURE() << json;
        return std::vector<uint64_t>(1024, 0);
    }
    template <class T> const T* As(const std::vector<uint64_t>& record)
    {
        return reinterpret_cast<const T*>(record.data());
    }

    // A's out-events as the page gets them, once `count` have come.
    std::vector<std::string> Page(size_t count)
    {
        std::vector<OutEvent> got;
        qeltest::WaitFor(
            [&]
            {
                for (OutEvent& e : events_.Take())
                    got.push_back(std::move(e));
                return got.size() >= count;
            },
            std::chrono::milliseconds(3000));
        std::vector<std::string> page;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        for (const OutEvent& e : got)
        {
            Json::Value root;
            HostOutEventToJson(e.code, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), root);
            page.push_back(Json::writeString(writer, root));
        }
        return page;
    }
    bool RouterZcapHas(const std::string& line)
    {
        return qeltest::WaitFor(
            [&]
            {
                for (const std::string& l : services_->Zcap())
                    if (l == line)
                        return true;
                return false;
            },
            std::chrono::milliseconds(3000));
    }
    bool BSaw(const std::string& line)
    {
        return qeltest::WaitFor(
            [&]
            {
                for (const std::string& l : b_.seen.All())
                    if (l == line)
                        return true;
                return false;
            },
            std::chrono::milliseconds(3000));
    }

    bool inside_ = false;
    RouterPeer* router_ = nullptr;
    ConferenceRouter* conference_ = nullptr;
    ConferenceServices* services_ = nullptr;
    QelTimerManager timers_;
    AppConfiguration config_;
    AppLogic logic_;
    OutEvents events_;
    int media_ = 0;
    int rendererTag_ = 0;
    std::string a_;
    QelAppParticipant* aSlot_ = nullptr;
    MemberB b_;
    std::unique_ptr<Remote> bee_;
};

TEST_F(FeccThroughRouterTest, CameraControlChatAndConferenceInformation)
{
    if (!inside_)
        return;
    logic_.state = APP_STATE_JOINED;
    logic_.media = reinterpret_cast<QelApp_*>(&media_);
    strcpy(logic_.localUri, a_.c_str());
    AppFeccConfClientInit(&logic_, QelAppParticipantGetLocalParticipant(&aSlot_),
                          reinterpret_cast<QelAppRenderer*>(&rendererTag_), &timers_);
    ASSERT_TRUE(JoinBoth()) << RouterPeerEvents(router_);
    // The tables as they stand when A joins: no camera to control.
    EXPECT_EQ(std::vector<std::string>{R"({"code":2100,"params":{"numberParticipants":0}})"},
              Page(1));
    // A publishes its camera and subscribes to the FECC endpoints; B
    // subscribes to conference information: the router answers both.
    AppFeccSubscribeNotifyFeccEvent();
    AppZcapTransaction_* subscribe = AppZcapEventSubscribeTransactionCreate(
        b_.zcap, APPZCAP_EVENT_NOTIFY_CONFERENCE_INFO_UPDATE, true);
    ASSERT_NE(nullptr, subscribe);
    ASSERT_TRUE(AppZcapEventSubscribeTransactionRequest(subscribe));
    EXPECT_TRUE(RouterZcapHas("PublishCapabilities " + a_));
    EXPECT_TRUE(RouterZcapHas("EventSubscribe " + a_ + " FeccEndpointUpdate"));
    EXPECT_TRUE(RouterZcapHas("EventSubscribe " + b_.uri + " ConferenceInfoUpdate"));
    EXPECT_TRUE(BSaw("zcap " + std::to_string(APPZCAP_EVENT_RESPONSE_EVENTSUBSCRIBE)));
    // A's own camera is no camera to control.
    EXPECT_EQ(std::vector<std::string>{R"({"code":2100,"params":{"numberParticipants":0}})"},
              Page(1));

    // B publishes its camera: A counts it and lists B.
    ASSERT_TRUE(QelCsConfClientCameraPublish(&b_.confClient, true, "camera", "ZeltoRoom Camera",
                                             "unknown", 3, "", QELCSCONFDATA_CAMERA_STATUS_READY));
    EXPECT_EQ(std::vector<std::string>{R"({"code":2100,"params":{"numberParticipants":1}})"},
              Page(1));
    ZeltoClientRequestFeccList_ list{};
    ASSERT_EQ(0, AppFeccOnGuiGetFeccListRequest(&logic_, &list, sizeof list));
    ASSERT_EQ(1u, list.numberParticipants);
    EXPECT_EQ(b_.uri, list.uri[0]);
    EXPECT_STREQ("Bee", list.name[0]);

    // A pans right: B's conference client is told to start.
    const auto pan = Record(R"({"type":"InEventControlCamera","uri":")" + b_.uri +
                            R"(","cameraCommand":"PanRight"})");
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, As<ZeltoClientInEventControlCamera_>(pan)));
    EXPECT_TRUE(BSaw("start " + a_ + " camera pan=0 330"));

    // Chat both ways, with B's name.
    QelString text;
    QelStringConstructCStr(&text, "hello everyone", QelMallocAllocatorGet());
    EXPECT_TRUE(QelCsConfClientTextMessageSend(&b_.confClient, nullptr, &text));
    QelStringAssignCStr(&text, "hi a");
    EXPECT_TRUE(QelCsConfClientTextMessageSend(&b_.confClient, a_.c_str(), &text));
    QelStringDestruct(&text);
    EXPECT_EQ(
        (std::vector<std::string>{
            R"({"code":2600,"params":{"displayName":"Bee","message":"hello everyone","uri":")" +
                b_.uri + R"("}})",
            R"({"code":2601,"params":{"displayName":"Bee","message":"hi a","uri":")" + b_.uri +
                R"("}})"}),
        Page(2));
    EXPECT_TRUE(AppFeccSendBroadcastTextMessage(As<ZeltoClientInEventGroupChat_>(
        Record(R"({"type":"InEventGroupChat","message":"hello all"})"))));
    EXPECT_TRUE(AppFeccSendPrivateTextMessage(As<ZeltoClientInEventPrivateChat_>(
        Record(R"({"type":"InEventPrivateChat","message":"hi b","uri":")" + b_.uri + R"("})"))));
    EXPECT_TRUE(BSaw("text " + a_ + " hello all 1"));
    EXPECT_TRUE(BSaw("text " + a_ + " hi b 0"));

    // VISCA strings of the published command list.
    EXPECT_TRUE(SendViscaZoomTele(&b_.confClient, a_.c_str()));
    EXPECT_EQ(
        std::vector<std::string>{
            R"({"code":2101,"params":{"cameraCommand":7,"commandData":"90 51 FF","commandId":"81 01 04 07 02 FF","srcParticipantID":")" +
            b_.uri + R"("}})"},
        Page(1));

    // A recorder starts, then the server reports webcasting and recording.
    EXPECT_TRUE(QelCsConfClientRecorderPublish(&b_.confClient, false, "rec", "Recorder", "t", 0, "",
                                               QELCSCONFDATA_RECORDER_STATUS_RECORDING));
    const std::string recording = R"({"code":2103,"params":{"eventID":1,"eventStatus":)";
    const std::string webcasting = R"({"code":2103,"params":{"eventID":0,"eventStatus":)";
    EXPECT_EQ(std::vector<std::string>{recording + "true}}"}, Page(1));
    // Webcasting implies recording; its end leaves the recorder's recording.
    ASSERT_TRUE(services_->SendConferenceInfoUpdate(a_, "true", ""));
    EXPECT_EQ((std::vector<std::string>{recording + "true}}", webcasting + "true}}"}), Page(2));
    ASSERT_TRUE(services_->SendConferenceInfoUpdate(a_, "false", ""));
    EXPECT_EQ(std::vector<std::string>{webcasting + "false}}"}, Page(1));
    EXPECT_TRUE(RouterZcapHas("Response " + a_ + " 1 OK"));
    EXPECT_TRUE(RouterZcapHas("Response " + a_ + " 2 OK"));

    // The server's FECC endpoint update switches A to Zcap RemoteControl.
    ASSERT_TRUE(services_->SendFeccEndpointUpdate(a_, {b_.uri}));
    EXPECT_TRUE(RouterZcapHas("Response " + a_ + " 3 OK"));
    EXPECT_TRUE(AppFeccSendCameraControl(&logic_, As<ZeltoClientInEventControlCamera_>(pan)));
    EXPECT_TRUE(RouterZcapHas("RemoteControl " + a_ + " " + a_ + " " + b_.uri + " PanRight [] []"));
    const std::vector<std::string> seen = b_.seen.All();
    EXPECT_EQ(1, std::count(seen.begin(), seen.end(), "start " + a_ + " camera pan=0 330"));

    // Video mode 2 puts B under control; B leaving ends it.
    Page(0);
    EXPECT_TRUE(AppFeccSetParticipantVideoMode(
        &logic_,
        As<ZeltoClientInEventSetParticipantVideoMode_>(Record(
            R"({"type":"InEventPinParticipant","uri":")" + b_.uri + R"(","pinMode":"PinHigh"})"))));
    EXPECT_EQ(std::vector<std::string>{R"({"code":2102,"params":{"isSet":true,"uri":")" + b_.uri +
                                       R"(","videoMode":2}})"},
              Page(1));
    EXPECT_TRUE(QelAppParticipantLeave(&b_.slot));
    EXPECT_EQ((std::vector<std::string>{
                  R"({"code":2104,"params":{"curFeccUri":")" + b_.uri + R"(","statusCode":0}})",
                  R"({"code":2100,"params":{"numberParticipants":0}})", recording + "false}}"}),
              Page(3));
}

} // namespace
