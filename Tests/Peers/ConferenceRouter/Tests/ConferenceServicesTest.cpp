// The router's conference services on their own, every send recorded: the
// relay's addressing, Zcap answered on the path it came by (and only a
// document that parses), a late joiner's snapshot and a departure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConferenceServices.h"

namespace
{

// A Publish of one camera, as the conference client writes it.
std::string CameraPublish(const std::string& owner)
{
    // The owner goes in twice, bare as AltId and wrapped as a SIP address in ParticipantUri, so
    // "b" yields sip:b@h, the same URI the test passes to Joined and Left.
    return "<QelCsConfDataParser:ConfDataMessage "
           "xmlns:QelCsConfDataParser=\"http://schemas.zelto.invalid/QelCsConfDataParser.xsd\">"
           "<Version>1.0.1.0</Version><MessageId>0</MessageId><MessageType>Pub</MessageType>"
           "<CameraTable><Full>true</Full><Updates><Cameras><InfoType>Add</InfoType><AltId>" +
           owner +
           "</AltId><CameraId>camera</CameraId><CameraName>ZeltoRoom Camera</CameraName>"
           "<CameraType>unknown</CameraType><CameraControl>Camera Visca</CameraControl>"
           "<CameraSource></CameraSource><CameraStatus>Ready</CameraStatus><ParticipantUri>sip:" +
           owner +
           "@h</ParticipantUri></Cameras></Updates></CameraTable>"
           "</QelCsConfDataParser:ConfDataMessage>";
}

// Opens the root element only; each document built on it has to end with the matching close tag.
const std::string kRoot = "<ZCAP20:Root xmlns:ZCAP20=\"http://schemas.zelto.invalid/ZCAP20.xsd\">";

class ConferenceServicesTest : public ::testing::Test
{
  protected:
    // "to from dataId" per send; the texts apart.
    std::vector<std::string> sent_;
    // Entry i is the content of send i in sent_, as each callback appends to both; clear the two
    // together or the indexes drift apart.
    std::vector<std::string> texts_;
    // Declared after the vectors its callbacks write to, so they are built before it and outlive
    // it. Both callbacks report success and only record, since a send runs under the services'
    // lock and must not call back in.
    ConferenceServices services_{ConferenceServicesSends{
        [this](const std::string& to, const std::string& from, const std::string& dataId,
               const std::string& content)
        {
            // An empty sender, the conference itself, is written as "-", so an answer to a reads
            // "sip:a@h - Recording" while a relayed message reads "sip:b@h sip:a@h ConfMsg".
            sent_.push_back(to + " " + (from.empty() ? "-" : from) + " " + dataId);
            texts_.push_back(content);
            return true;
        },
        [this](const std::string& to, const std::string& dataId, const std::string& data)
        {
            sent_.push_back(to + " participant " + dataId);
            texts_.push_back(data);
            return true;
        }}};

    void JoinThree()
    {
        for (const char* uri : {"sip:a@h", "sip:b@h", "sip:c@h"})
            services_.Joined(uri);
        sent_.clear(); // the snapshots
        texts_.clear();
    }
};

// All rows run against one ConferenceServices with sip:a@h as the sender, so the Zcap record grows
// from row to row while the recorded sends are cleared before each.
TEST_F(ConferenceServicesTest, RelaysAndAnswersEachOnItsWay)
{
    struct Row
    {
        const char* name;
        // Picks the entry point: true calls ParticipantData, which has no addressee, so the row's
        // "to" is then unused.
        bool participantData;
        const char* to;
        const char* dataId;
        std::string content;
        std::vector<std::string> sent;
        std::vector<std::string> zcap;
    };
    // Request id 4 must come back in the answer. The same text is also sent under "Chat", where it
    // must be neither answered nor recorded: the data id decides, not the content.
    const std::string subscribe = kRoot +
                                  "<Request><RequestID>4</RequestID><EventSubscribe><EventType>"
                                  "ConferenceInfoUpdate</EventType><ResourceIdentifer>sip:r</"
                                  "ResourceIdentifer><Subscribe>true</Subscribe></EventSubscribe>"
                                  "</Request></ZCAP20:Root>";
    // An indication gets no answer, only a record. The first URI in the expected line is the
    // sending member, the next two come from the document; the command id fills the first brackets
    // and the absent data leaves "[]".
    const std::string remoteControl =
        kRoot +
        "<Indication><SourceUri>sip:a@h</SourceUri><DestinationUri>sip:b@h</DestinationUri>"
        "<IndicationID>8</IndicationID><RemoteControl><CameraCommand><CameraContol>"
        "ViscaCommand</CameraContol><CameraCommandId>81 01</CameraCommandId></CameraCommand>"
        "</RemoteControl></Indication></ZCAP20:Root>";
    const std::vector<Row> rows = {
        {"message to everyone else",
         false,
         "",
         "ConfMsg",
         "m",
         {"sip:b@h sip:a@h ConfMsg", "sip:c@h sip:a@h ConfMsg"},
         {}},
        {"message to one member",
         false,
         "sip:c@h",
         "ConfMsg",
         "m",
         {"sip:c@h sip:a@h ConfMsg"},
         {}},
        {"message to a stranger", false, "sip:x@h", "ConfMsg", "m", {}, {}},
        {"other conference data", false, "", "Whiteboard", "w", {}, {}},
        {"subscription as conference data",
         false,
         "",
         "Recording",
         subscribe,
         {"sip:a@h - Recording"},
         {"EventSubscribe sip:a@h ConferenceInfoUpdate"}},
        {"subscription as participant data",
         true,
         "",
         "Camera",
         subscribe,
         {"sip:a@h participant Camera"},
         {"EventSubscribe sip:a@h ConferenceInfoUpdate"}},
        {"remote control",
         true,
         "",
         "Camera",
         remoteControl,
         {},
         {"RemoteControl sip:a@h sip:a@h sip:b@h ViscaCommand [81 01] []"}},
        {"not a document", true, "", "Camera", "<ZCAP20:Root", {}, {"unparsed sip:a@h"}},
        {"other participant data", true, "", "Chat", subscribe, {}, {}},
    };
    JoinThree();
    // Zcap() returns everything recorded so far, so this marks where the current row's lines
    // begin. The first subscription row moves it from 0 to 1, and the next row compares from index
    // 1 on.
    size_t zcapSeen = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        sent_.clear();
        texts_.clear();
        if (row.participantData)
            services_.ParticipantData("sip:a@h", row.dataId, row.content);
        else
            services_.ConferenceData("sip:a@h", row.to, row.dataId, row.content);
        EXPECT_EQ(row.sent, sent_);
        const std::vector<std::string> zcap = services_.Zcap();
        EXPECT_EQ(row.zcap, std::vector<std::string>(zcap.begin() + zcapSeen, zcap.end()));
        // Moves on even when a comparison failed, so one bad row does not spoil those after it.
        zcapSeen = zcap.size();
        // A relayed message is passed on as it came; a request's answer names it.
        for (const std::string& text : texts_)
            if (row.dataId == std::string("ConfMsg"))
                EXPECT_EQ(row.content, text);
            else
                EXPECT_NE(std::string::npos,
                          text.find("<RequestID>4</RequestID><ResponseCode>OK</ResponseCode>"))
                    << text;
    }
}

// The steps build on each other: b's camera must be in the tables before c joins, and still be
// there when b leaves.
TEST_F(ConferenceServicesTest, LateJoinerGetsTheTablesAndADepartureTakesItsRows)
{
    services_.Joined("sip:a@h");
    services_.Joined("sip:b@h");
    sent_.clear();
    texts_.clear();
    services_.ConferenceData("sip:b@h", "", "ConfData", CameraPublish("b"));
    // The publisher is among the receivers too. The extra parentheses keep the macro from
    // splitting the braced list at its comma.
    EXPECT_EQ((std::vector<std::string>{"sip:a@h - ConfData", "sip:b@h - ConfData"}), sent_);

    sent_.clear();
    texts_.clear();
    services_.Joined("sip:c@h");
    // Asserted rather than expected because texts_[0] is read next and must exist.
    ASSERT_EQ(std::vector<std::string>{"sip:c@h - ConfData"}, sent_);
    EXPECT_NE(std::string::npos, texts_[0].find("<ParticipantUri>sip:b@h</ParticipantUri>"))
        << texts_[0];

    sent_.clear();
    texts_.clear();
    services_.Left("sip:b@h");
    // The departed member gets nothing itself; the two that remain are each told of the removal.
    ASSERT_EQ((std::vector<std::string>{"sip:a@h - ConfData", "sip:c@h - ConfData"}), sent_);
    EXPECT_NE(std::string::npos, texts_[0].find("<InfoType>Remove</InfoType>")) << texts_[0];

    // A member that owns nothing leaves without a word to the others.
    sent_.clear();
    // Member a is still joined here, so a needless notify would have a receiver and show up in
    // sent_.
    services_.Left("sip:c@h");
    EXPECT_TRUE(sent_.empty());
}

} // namespace
