// The conference client through its participant hook: the receive paths,
// the publishing and message senders with their numbering, the control
// words, the alternate id; every document it sends validates with xmllint
// against the schemas written by hand from the protocol tables.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ConfClientTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using namespace confclienttest;

namespace
{

// The application: every slot records one line.
struct App
{
    // One line per callback, in the order they fire. Run clears it before a row acts and then
    // compares the whole vector, so a missing, extra or reordered call fails the row.
    std::vector<std::string> calls;
    // The callbacks are plain function pointers without an object, so the App comes back through
    // the user pointer: &app_, which Make gives to the client and Receive gives as the last
    // argument of the hook.
    static App* Of(void* userData) { return static_cast<App*>(userData); }
    // Unlike the other slots this one gets the participant first and its user pointer last.
    // Receive passes &app_ to the hook just as Make does at construction, so either source leads
    // Of to the same App.
    static void Generic(QelLocalParticipant*, const char* sender, const char* dataId,
                        const char* data, void* relay)
    {
        Of(relay)->calls.push_back(std::string("generic ") + dataId + " " +
                                   (sender ? sender : "-") + " " + data);
    }
    // The vector is a pair of begin and end pointers, so their difference is the item count. A
    // Notify that is not full and has one camera gives "cameras 0 1".
    static void Cameras(QelCsConfClient*, void* u, QelBool full,
                        QelVector_QelCsConfDataParserCameraType* list)
    {
        Of(u)->calls.push_back("cameras " + std::to_string(full) + " " +
                               std::to_string(list->end - list->begin));
    }
    // Pan and tilt are optional pointers and a null one prints as "-", which keeps it apart from
    // the value 0. Right prints as 0, so a Start with only pan set gives "pan=0 tilt=-". Zoom and
    // focus are accepted but leave no trace in the record.
    static void Start(QelCsConfClient*, void* u, const char* sender, const QelString* id,
                      const QelCsConfMsgParserCameraPanType* pan,
                      const QelCsConfMsgParserCameraTiltType* tilt,
                      const QelCsConfMsgParserCameraZoomType*,
                      const QelCsConfMsgParserCameraFocusType*, QelUint timeout)
    {
        Of(u)->calls.push_back(std::string("start ") + (sender ? sender : "-") + " " + Text(id) +
                               " pan=" + (pan ? std::to_string(*pan) : "-") +
                               " tilt=" + (tilt ? std::to_string(*tilt) : "-") + " " +
                               std::to_string(timeout));
    }
    // AllSlots puts this function in two neighbouring slots, and the record does not show which of
    // them was called. A test that must tell them apart needs a second function.
    static void Stop(QelCsConfClient*, void* u, const char* sender, const QelString* id)
    {
        Of(u)->calls.push_back(std::string("stop ") + (sender ? sender : "-") + " " + Text(id));
    }
    static void Visca(QelCsConfClient*, void* u, const char*, const QelString*,
                      const QelDataBuffer* bytes)
    {
        Of(u)->calls.push_back("visca " + std::to_string(QelDataBufferGetLength(bytes)));
    }
    static void Recorders(QelCsConfClient*, void* u, QelBool full,
                          QelVector_QelCsConfDataParserRecorderType*)
    {
        Of(u)->calls.push_back("recorders " + std::to_string(full));
    }
    static void TextMsg(QelCsConfClient*, void* u, const char* sender, const QelString* text,
                        QelBool broadcast)
    {
        Of(u)->calls.push_back(std::string("text ") + (sender ? sender : "-") + " " + Text(text) +
                               " " + std::to_string(broadcast));
    }
    static void Participants(QelCsConfClient*, void* u, QelBool,
                             QelVector_QelCsConfDataParserParticipantType*)
    {
        Of(u)->calls.push_back("participants");
    }
    static void Routers(QelCsConfClient*, void* u, QelBool,
                        QelVector_QelCsConfDataParserRouterType*)
    {
        Of(u)->calls.push_back("routers");
    }
    static void MediaOff(QelCsConfClient*, void* u, const char*,
                         QelCsConfMsgParserStreamType stream, QelBool off)
    {
        Of(u)->calls.push_back("mediaoff " + std::to_string(stream) + " " + std::to_string(off));
    }
};

QelCsConfClientCallbacks AllSlots()
{
    // The initialiser is positional, so the order must follow the members of
    // QelCsConfClientCallbacks; two functions of the same type that swap places would still
    // compile. Counted from 0, App::Start sits in slot 2, the one ReceivePaths empties.
    return {App::Generic, App::Cameras,      App::Start,   App::Stop,
            App::Stop,    App::Visca,        App::Visca,   App::Recorders,
            App::TextMsg, App::Participants, App::Routers, App::MediaOff};
}

// TearDown destroys the client while the other members still exist, so the participant and the
// user pointer it was built with stay valid for its whole life.
class ConfClient : public ConfClientModule
{
  protected:
    void Make(const QelCsConfClientCallbacks& callbacks)
    {
        // ASSERT_NE leaves only this function when construction fails. made_ then keeps its value,
        // false on the first call, and TearDown does not destruct a client that was not built.
        ASSERT_NE(nullptr, QelCsConfClientConstruct(&client_, lp_.Get(), &callbacks, &app_));
        made_ = true;
    }
    void SetUp() override
    {
        // sip:b@h becomes a destination that sends can find; sip:nobody@h is not added, and the
        // sending test relies on that for its failed lookup.
        lp_.AddRemote("sip:b@h");
        Make(AllSlots());
    }
    void TearDown() override
    {
        if (made_)
            QelCsConfClientDestruct(&client_);
    }
    // Calls the client's generic data hook directly, with no transport between. A null sender
    // stands for the conference itself, which the log lines name ZeltoRouter; a URI stands for
    // another participant. The data goes as a C string, so it would end at an embedded zero byte.
    void Receive(const char* sender, const char* dataId, const std::string& data)
    {
        QelCsConfClientGenericDataReceived(&client_, lp_.Get(), sender, dataId, data.c_str(),
                                           &app_);
    }

    RecordingParticipant lp_{"sip:u1@h1:5060"};
    QelCsConfClient client_;
    bool made_ = false;
    App app_;
};

// ------------------------------------------------------------ the edge cases, one table
struct Row
{
    const char* name;
    // Takes the base class because ConfClientTable is declared further down. The rows cast it
    // back, which holds since Run passes its own this.
    std::function<void(ConfClient*)> act;
    std::vector<std::string> calls; // the application's calls, in order
    const char* logged; // a log line that must appear ("" none, nullptr: no line at all)
};

class ConfClientTable : public ConfClient
{
  public:
    // Runs one row against a fresh client; the callbacks may be replaced.
    void Run(const Row& row, const QelCsConfClientCallbacks* slots = nullptr)
    {
        SCOPED_TRACE(row.name);
        // The old client has to be destructed before Make builds another in the same storage.
        // Without slots the present client carries on, so whatever tables earlier rows filled are
        // still there and the order of rows can matter.
        if (slots != nullptr)
        {
            QelCsConfClientDestruct(&client_);
            Make(*slots);
        }
        app_.calls.clear();
        ConfClientLog log;
        row.act(this);
        EXPECT_EQ(row.calls, app_.calls);
        // The null test comes first because the next branch reads the character. A null pointer
        // demands an empty log, an empty string skips the log check altogether, and other text
        // must be found somewhere in the log.
        if (row.logged == nullptr)
        {
            EXPECT_EQ("", log.Joined());
        }
        else if (*row.logged != '\0')
        {
            EXPECT_TRUE(log.Contains(row.logged)) << log.Joined();
        }
    }
    using ConfClient::Receive;
};

TEST_F(ConfClientTable, ReceivePaths)
{
    // One document with a camera table and a participant table. Sent by sip:b@h it must be dropped
    // without a trace, sent by the conference it must be applied, so the two rows that use it
    // differ in the sender alone.
    const std::string both = ConfData("Notify", CameraTable(CameraItem("Add", "b", "sip:b@h")) +
                                                    ParticipantTable("b", "sip:b@h"));
    const std::string start = ConfMsgText(
        [](QelCsConfMsgParserMessage* m)
        {
            QelString id;
            QelStringConstructCStr(&id, "camera", QelMallocAllocatorGet());
            const QelCsConfMsgParserCameraPanType right = QELCSCONFMSGPARSERCAMERAPANTYPE_Right;
            auto* r =
                QelCsConfMsgConstructCameraStart(m, 4, &id, &right, nullptr, nullptr, nullptr, 330);
            QelStringDestruct(&id);
            return r;
        });
    const std::string preset = ConfMsgText(
        [](QelCsConfMsgParserMessage* m)
        {
            QelString id;
            QelStringConstructCStr(&id, "camera", QelMallocAllocatorGet());
            auto* r = QelCsConfMsgConstructCameraStorePreset(m, 5, &id, 3);
            QelStringDestruct(&id);
            return r;
        });
    const std::string text = ConfMsgText(
        [](QelCsConfMsgParserMessage* m)
        {
            QelString t;
            QelStringConstructCStr(&t, "hi there", QelMallocAllocatorGet());
            auto* r = QelCsConfMsgConstructText(m, 6, &t, true);
            QelStringDestruct(&t);
            return r;
        });
    const std::string off = ConfMsgText(
        [](QelCsConfMsgParserMessage* m) {
            return QelCsConfMsgConstructMediaOff(m, 7, QELCSCONFMSGPARSERSTREAMTYPE_Audio, true,
                                                 false);
        });
    const Row rows[] = {
        {"a ConfData Notify from a participant changes nothing and logs nothing",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive("sip:b@h", "ConfData", both); },
         {},
         nullptr},
        {"a Pub from the conference is refused",
         [](ConfClient* t)
         {
             // The sender is right here and the type is wrong. This refusal is logged, whereas the
             // ConfData from a participant in the row above is dropped with no log line.
             static_cast<ConfClientTable*>(t)->Receive(
                 nullptr, "ConfData",
                 ConfData("Pub", CameraTable(CameraItem("Add", "b", "sip:b@h"))));
         },
         {},
         "ConfClientConfDataRecvd: ConfData message received was not a Notify, ignoring."},
        {"cameras are reported before participants",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfData", both); },
         {"cameras 0 1", "participants"},
         "ConfClientConfDataRecvd update notification processed."},
        {"a Notify that changes nothing calls nothing",
         [](ConfClient* t) {
             // The processed line appears although no slot is called, so that line tells that a
             // Notify was handled, not that a table changed.
             static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfData", ConfData("Notify", ""));
         },
         {},
         "ConfClientConfDataRecvd update notification processed."},
        {"text that is no ConfData",
         [](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfData", "<x/>"); },
         {},
         "ConfClientConfDataRecvd: Invalid ConfData message received, ignoring."},
        {"a camera Start from a participant",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive("sip:b@h", "ConfMsg", start); },
         {"start sip:b@h camera pan=0 tilt=- 330"},
         "ConfClientConfMsgRecvdCameraControl: Received Start command from sip:b@h."},
        {"a preset command is known and not supported",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfMsg", preset); },
         {},
         "ConfClientConfMsgRecvdCameraControl: Received StorePreset command from ZeltoRouter, not "
         "currently supported, ignoring."},
        {"a broadcast text",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive("sip:b@h", "ConfMsg", text); },
         {"text sip:b@h hi there 1"},
         "ConfClientConfMsgRecvdText: Received Text message from sip:b@h."},
        {"media off",
         [&](ConfClient* t) { static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfMsg", off); },
         {"mediaoff 2 1"},
         "Received Media Off message (type=2, off=1) from ZeltoRouter."},
        {"a ConfMsg that does not parse",
         [](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive(nullptr, "ConfMsg", "nope"); },
         {},
         "ConfClientConfMsgRecvd: Invalid ConfMsg message received, ignoring."},
        {"any other data id goes to the application with its relay argument",
         [](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive("sip:b@h", "Recording", "r"); },
         {"generic Recording sip:b@h r"},
         "ConfClientGenericDataReceived relaying to app unknown message id: Recording"},
    };
    for (const Row& row : rows)
        Run(row);

    // Without slot 2 a Start is dropped before anything is logged.
    QelCsConfClientCallbacks noStart = AllSlots();
    noStart.cameraDefaultControlStart = nullptr;
    // The empty logged string means Run checks only that no slot was called. The log is looked at
    // separately below, with the client that Run has just rebuilt.
    Run({"a Start without its slot is silent",
         [&](ConfClient* t)
         { static_cast<ConfClientTable*>(t)->Receive("sip:b@h", "ConfMsg", start); },
         {},
         ""},
        &noStart);
    ConfClientLog log;
    Receive("sip:b@h", "ConfMsg", start);
    // The general receive line is written before the missing slot stops the message, and the line
    // that names the command would come after it, so one is expected and the other is not.
    EXPECT_FALSE(log.Contains("Start")) << log.Joined();
    EXPECT_TRUE(log.Contains("Camera Control ConfMsg received from sip:b@h")) << log.Joined();
}

// ------------------------------------------------------------ the control words
TEST_F(ConfClient, ControlWordsBothWays)
{
    struct WordRow
    {
        QelUint flags;
        const char* text;
    };
    // The flags form a bit set: 1 is Camera, 2 is Visca, 3 gives both words with one blank
    // between, and 0 gives an empty string. 4 has no word and turns into "Unknown".
    for (const WordRow& row : {WordRow{0, ""}, WordRow{1, "Camera"}, WordRow{2, "Visca"},
                               WordRow{3, "Camera Visca"}, WordRow{4, "Unknown"}})
    {
        QelString s;
        ASSERT_NE(nullptr, QelCsConfClientCameraControlConstructString(&s, row.flags,
                                                                       QelMallocAllocatorGet()));
        EXPECT_EQ(row.text, Text(&s));
        // "Unknown" does not read back as 4: the recorder case below shows that it yields
        // 0xFFFFFFFF.
        if (row.flags != 4)
        {
            EXPECT_EQ(row.flags, QelCsConfClientCameraControlGetFromString(&s));
        }
        QelStringDestruct(&s);
    }
    struct ReadRow
    {
        const char* text;
        QelUint flags;
    };
    // A word may be cut short, so "Cam" gives 1 and "V" gives 2, and an extra blank does no harm.
    // "Cameras" is longer than the known word and does not match. An unmatched word sets the bits
    // above the two known ones, ~3u; with "Cam" beside it bit 0 is added, and ~3u | 1 is ~2u.
    for (const ReadRow& row :
         {ReadRow{"Cam", 1u}, ReadRow{"V", 2u}, ReadRow{"Camera  Vis", 3u}, ReadRow{"Cameras", ~3u},
          ReadRow{"Other", ~3u}, ReadRow{"Cam Other", ~2u}})
    {
        QelString s;
        QelStringConstructCStr(&s, row.text, QelMallocAllocatorGet());
        EXPECT_EQ(row.flags, QelCsConfClientCameraControlGetFromString(&s)) << row.text;
        QelStringDestruct(&s);
    }

    // A received recorder with RecorderControl "Unknown" reads back with every bit.
    app_.calls.clear();
    Receive(nullptr, "ConfData", ConfData("Notify", RecorderTable("Recording", "Unknown")));
    QelVector_QelCsConfDataParserRecorderType list{QelMallocAllocatorGet(), nullptr, nullptr,
                                                   nullptr};
    ASSERT_EQ(1u, QelCsConfClientRecorderGetList(&client_, &list));
    QelCsConfDataParserItemType infoType;
    QelString *altId, *id, *name, *type, *source, *uri;
    QelBool hasControl = false, hasStatus = false;
    QelUint control = 0;
    QelCsConfDataRecorderStatus status = 0;
    ASSERT_TRUE(QelCsConfClientRecorderListGetInfo(&list, 0, &infoType, &altId, &id, &name, &type,
                                                   &hasControl, &control, &source, &hasStatus,
                                                   &status, &uri));
    EXPECT_TRUE(hasControl);
    EXPECT_EQ(0xFFFFFFFFu, control);
    EXPECT_EQ(QELCSCONFDATA_RECORDER_STATUS_RECORDING, status);
    QelVector_QelCsConfDataParserRecorderTypeDestruct(&list);
    // The start values are the opposite of the expected ones, so a call that left them untouched
    // would fail.
    QelBool recording = false, webcasting = true;
    QelCsConfClientRecorderGetSummary(&client_, &recording, &webcasting);
    EXPECT_TRUE(recording);
    EXPECT_FALSE(webcasting);
    EXPECT_EQ(std::vector<std::string>{"recorders 0"}, app_.calls);
}

// ------------------------------------------------------------ sending
class ConfClientSend : public ConfClient
{
  protected:
    // Every sent document validates against its hand-written schema.
    void Validate()
    {
        // Paths are collected by schema, each with a leading blank, so a list can be put straight
        // behind the schema name in the command.
        std::string confData, confMsg;
        int i = 0;
        for (const Sent& s : lp_.Sends())
        {
            const std::string path = folder_.Write("doc" + std::to_string(i++) + ".xml", s.text);
            (s.dataId == "ConfData" ? confData : confMsg) += " " + path;
        }
        const std::string data = std::string(QEL_TEST_SOURCE_DIR) + "/../../";
        for (const auto& [schema, files] :
             {std::pair<std::string, std::string>{data + "ConfData/Tests/Data/confdata.xsd",
                                                  confData},
              {data + "ConfMsg/Tests/Data/confmsg.xsd", confMsg}})
        {
            // xmllint gets one run per schema with its files together, and one invalid file is
            // enough for a nonzero status. A kind without documents is skipped.
            if (files.empty())
                continue;
            int status = -1;
            const std::string out = qeltest::Shell(
                "xmllint --noout --quiet --schema " + schema + files + " 2>&1", &status);
            EXPECT_EQ(0, status) << out;
        }
    }
    qeltest::TempFolder folder_{"confclient-"};
};

// ConfData and ConfMsg number their messages separately, both from 0. ConfData uses 0 to 6:
// publish, update, recorder publish, remove, remove all, the failed remove all, recorder remove
// all. ConfMsg uses 0 to 4: Start, broadcast text, the text that finds no destination, Visca,
// media off. That is twelve numbers and eleven documents, since the lost text is not sent.
TEST_F(ConfClientSend, NumberingDestinationsAndDocuments)
{
    const QelCsConfDataCameraStatus ready = QELCSCONFDATA_CAMERA_STATUS_READY;
    const QelUint flags = 3;
    const QelCsConfMsgParserCameraPanType right = QELCSCONFMSGPARSERCAMERAPANTYPE_Right;
    QelString hello;
    QelStringConstructCStr(&hello, "hello", QelMallocAllocatorGet());
    QelDataBuffer bytes;
    ASSERT_NE(nullptr, QelDataBufferConstruct(&bytes, 256, QelMallocAllocatorGet()));
    ASSERT_TRUE(QelDataBufferSetLength(&bytes, 256));
    memset(QelDataBufferGetData(&bytes), 0x81, 256);

    ConfClientLog log;
    EXPECT_TRUE(QelCsConfClientCameraPublish(&client_, true, "camera", "ZeltoRoom Camera",
                                             "unknown", 3, "", ready));
    EXPECT_TRUE(QelCsConfClientCameraDefaultControlStart(&client_, "sip:b@h", "camera", &right,
                                                         nullptr, nullptr, nullptr, 330));
    // A null argument means "not given". Only the control flags are set here, and the expected
    // part "</CameraControl></Cameras>" shows that no element follows them.
    EXPECT_TRUE(QelCsConfClientCameraUpdate(&client_, "camera", nullptr, nullptr, &flags, nullptr,
                                            nullptr));
    // No destination means the whole conference: the document goes out with an empty target and
    // Broadcast true.
    EXPECT_TRUE(QelCsConfClientTextMessageSend(&client_, nullptr, &hello));
    EXPECT_FALSE(QelCsConfClientTextMessageSend(&client_, "sip:nobody@h", &hello));
    EXPECT_TRUE(QelCsConfClientCameraViscaControlCommand(&client_, "sip:b@h", "camera", &bytes));
    EXPECT_TRUE(QelCsConfClientRecorderPublish(&client_, false, "r", "n", "t", 1, "", 2));
    EXPECT_TRUE(QelCsConfClientCameraRemove(&client_, "camera"));
    EXPECT_TRUE(QelCsConfClientCameraRemoveAll(&client_));
    EXPECT_TRUE(QelCsConfClientParticipantMediaOff(&client_, "sip:b@h",
                                                   QELCSCONFMSGPARSERSTREAMTYPE_Video, true));
    // Missing required arguments: refused silently, no number used.
    EXPECT_FALSE(
        QelCsConfClientCameraPublish(&client_, true, "camera", nullptr, "t", 1, "", ready));
    EXPECT_FALSE(QelCsConfClientCameraDefaultControlStop(&client_, nullptr, "camera"));
    // The next ConfData document carries 5, one after the 4 of the remove all above, so the
    // refused publish and update took no number.
    EXPECT_FALSE(QelCsConfClientCameraUpdate(&client_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr));
    // A failed send still uses its number.
    lp_.SetSendResult(3);
    // The participant still records the failed document, which makes it the tenth of the eleven
    // sends, with number 5.
    EXPECT_FALSE(QelCsConfClientCameraRemoveAll(&client_));
    lp_.SetSendResult(0);
    EXPECT_TRUE(QelCsConfClientRecorderRemoveAll(&client_));

    const std::vector<Sent> sends = lp_.Sends();
    // Must stop the test on a mismatch, because the loop below indexes expected by the number of
    // sends and would run past its end with a twelfth.
    ASSERT_EQ(11u, sends.size());
    struct Expect
    {
        const char* dataId;
        const char* to;
        std::vector<std::string> parts;
    };
    const Expect expected[] = {
        {"ConfData",
         "",
         {"<MessageId>0</MessageId><MessageType>Pub</MessageType>", "<Full>true</Full>",
          "<InfoType>Add</InfoType><AltId>u1</AltId><CameraId>camera</CameraId>",
          "<CameraControl>Camera Visca</CameraControl>", "<CameraStatus>Ready</CameraStatus>",
          "<ParticipantUri>sip:u1@h1:5060</ParticipantUri>"}},
        {"ConfMsg", "sip:b@h", {"<MessageId>0</MessageId>", "Right", "330"}},
        {"ConfData",
         "",
         {"<MessageId>1</MessageId>", "<InfoType>Change</InfoType>",
          "<CameraControl>Camera Visca</CameraControl></Cameras>"}},
        {"ConfMsg", "", {"<MessageId>1</MessageId>", "hello", "<Broadcast>true</Broadcast>"}},
        // number 2 of ConfMsg went to the destination that is not there
        {"ConfMsg", "sip:b@h", {"<MessageId>3</MessageId>", "Command"}},
        {"ConfData",
         "",
         {"<MessageId>2</MessageId>", "<RecorderControl>Unknown</RecorderControl>",
          "<RecorderStatus>Recording</RecorderStatus>"}},
        {"ConfData", "", {"<MessageId>3</MessageId>", "<InfoType>Remove</InfoType>"}},
        {"ConfData", "", {"<MessageId>4</MessageId>", "<Full>true</Full><Updates></Updates>"}},
        {"ConfMsg",
         "sip:b@h",
         {"<MessageId>4</MessageId>", "<Stream>Video</Stream><Off>true</Off>"}},
        {"ConfData", "", {"<MessageId>5</MessageId>", "CameraTable"}},
        {"ConfData", "", {"<MessageId>6</MessageId>", "RecorderTable"}},
    };
    for (size_t i = 0; i < sends.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].dataId, sends[i].dataId);
        EXPECT_EQ(expected[i].to, sends[i].to);
        for (const std::string& part : expected[i].parts)
            EXPECT_NE(std::string::npos, sends[i].text.find(part)) << sends[i].text;
    }
    // Index 2 is the update, after the publish and the Start.
    EXPECT_EQ(std::string::npos, sends[2].text.find("CameraName"))
        << "update sends only what is given";
    EXPECT_EQ(std::string::npos, sends[2].text.find("ParticipantUri"));
    EXPECT_EQ(0, lp_.OutstandingReferences());
    EXPECT_TRUE(log.Contains(
        "ConfClientConfMsgSend: Could not find destination (sip:nobody@h) in conference."));
    EXPECT_TRUE(log.Contains(
        "ConfClientTextMessageSend: ConfClientConfMsgSend failed for message number 2."));
    EXPECT_TRUE(
        log.Contains("ConfClientCameraPublish: Publishing Camera camera using message number 0."));
    EXPECT_TRUE(log.Contains("ConfClientCameraRemoveAll: LocalParticipantSendConferenceGenericData "
                             "failed for message number 5."));
    Validate();
    QelDataBufferDestruct(&bytes);
    QelStringDestruct(&hello);
}

// ------------------------------------------------------------ identity
TEST_F(ConfClientModule, AlternateIdAndConstruction)
{
    struct IdRow
    {
        const char* uri;
        const char* altId;
    };
    // The user part is taken when there is one; otherwise the host without its port, so
    // sip:h1:5060 and sip:h1 both give h1.
    for (const IdRow& row :
         {IdRow{"sip:u1@h1:5060", "u1"}, IdRow{"sip:h1:5060", "h1"}, IdRow{"sip:h1", "h1"}})
    {
        RecordingParticipant lp(row.uri);
        QelCsConfClientCallbacks none{};
        QelCsConfClient client;
        ASSERT_NE(nullptr, QelCsConfClientConstruct(&client, lp.Get(), &none, nullptr)) << row.uri;
        EXPECT_EQ(row.altId, Text(&client.altId)) << row.uri;
        EXPECT_EQ(row.uri, Text(&client.participantUri));
        QelCsConfClientDestruct(&client);
    }
    RecordingParticipant noUri(nullptr);
    QelCsConfClientCallbacks none{};
    QelCsConfClient client;
    ConfClientLog log;
    EXPECT_EQ(nullptr, QelCsConfClientConstruct(&client, noUri.Get(), &none, nullptr));
    EXPECT_TRUE(log.Contains(
        "ConfClientConstruct construct failed - Local Participant does not have a URI."));
    EXPECT_EQ(nullptr, QelCsConfClientConstruct(&client, nullptr, &none, nullptr));
}

// ------------------------------------------------------------ queries
std::string OnJoin(const std::string& kind, const std::string& indication)
{
    return "<" + kind + "><Indication>" + indication + "</Indication><Age>0</Age></" + kind + ">";
}

TEST_F(ConfClient, LocalInfoAndRouterSummaryFollowTheTables)
{
    // The participant row has the client's own alternate id and URI, so it describes the local
    // participant that GetLocalInfo reports on. Of the five join settings one is Active; the
    // others are DC or Cleared and must read as off.
    Receive(nullptr, "ConfData",
            ConfData("Notify",
                     ParticipantTable("u1", "sip:u1@h1:5060", "me", "Recorder") +
                         "<RouterTable><Full>false</Full><Updates><Routers><InfoType>Add<"
                         "/InfoType><RouterId>r</RouterId><VideoBlockOnJoin><Indication>"
                         "Active</Indication><Age>0</Age></VideoBlockOnJoin>" +
                         OnJoin("AudioBlockOnJoin", "DC") + OnJoin("ShareBlockOnJoin", "DC") +
                         OnJoin("VideoOffOnJoin", "DC") + OnJoin("AudioOffOnJoin", "Cleared") +
                         "</Routers></Updates></RouterTable>"));
    // Routers are reported first although the participant table comes first in the document, so
    // the order of calls is the client's and not the sender's.
    EXPECT_EQ((std::vector<std::string>{"routers", "participants"}), app_.calls);
    // -1 is neither of the expected numbers 1 and 0, and v and a start opposite to what is
    // expected. s is passed but not checked.
    QelInt clearance = -1, job = -1;
    QelBool v = false, a = true, s = true;
    QelCsConfClientParticipantGetLocalInfo(&client_, &clearance, &job, &v, &a, &s);
    EXPECT_EQ(1, clearance);
    EXPECT_EQ(0, job);
    EXPECT_TRUE(v);
    EXPECT_FALSE(a);
    QelBool flags[5] = {false, true, true, true, true};
    QelCsConfClientRouterGetSummary(&client_, &flags[0], &flags[1], &flags[2], &flags[3],
                                    &flags[4]);
    EXPECT_TRUE(flags[0]);
    EXPECT_FALSE(flags[1] || flags[2] || flags[3] || flags[4]);
    // After the reset the local participant's row no longer counts and the clearance falls back
    // from 1 to 0. The null arguments in the query after it show that unwanted outputs can be left
    // out.
    QelCsConfClientReset(&client_);
    QelCsConfClientParticipantGetLocalInfo(&client_, &clearance, nullptr, nullptr, nullptr,
                                           nullptr);
    EXPECT_EQ(0, clearance);
}

} // namespace
