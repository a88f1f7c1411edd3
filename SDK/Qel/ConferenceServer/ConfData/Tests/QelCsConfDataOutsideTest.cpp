// ConfData documents against outside truth: everything the endpoint writes
// validates with xmllint against a schema written by hand from the protocol
// tables, and documents written by Python's xml.etree read as they should.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConfDataKinds.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

using namespace confdatatest;

namespace
{

// Checks the written and the read form of the messages with tools that share no code with the
// endpoint. Written builds a set of messages through the list functions and the tables, and the
// first test hands their text to xmllint. The second test shows that the same schema does refuse
// wrong documents, without which the first would prove little. The last test goes the other way: a
// Python script writes documents into the temporary folder, and the parser must return the
// expected values from them. Write and folder_ serve all three.
class ConfDataOutside : public ConfDataTest
{
  protected:
    // Returns the path of the new file, which the callers put on the validator's command line.
    // Names must differ within one test, as they share the folder.
    std::string Write(const std::string& name, const std::string& text)
    {
        return folder_.Write(name + ".xml", text);
    }
    qeltest::TempFolder folder_{"confdata-outside-"};
};

// The messages the endpoint writes: every section and item shape, empty
// lists, and the result messages of the tables.
std::vector<std::pair<std::string, std::string>> Written()
{
    std::vector<std::pair<std::string, std::string>> docs;
    {
        // The smallest case: id 0 and no section at all.
        Built b(0, QELCSCONFDATAPARSERMESSAGETYPES_Other);
        docs.push_back({"bare", Encode(&b.m)});
    }
    {
        // 4294967295 is the largest unsigned 32-bit value, so the id is written at its upper
        // limit.
        Built b(4294967295u, QELCSCONFDATAPARSERMESSAGETYPES_Sub);
        QelCsConfDataMessageSubAddActivate(&b.m, false);
        CameraList cameras;
        RecorderList recorders;
        // The altId holds the characters XML must escape, and three items make the element repeat
        // within one section.
        for (const char* id : {"1", "2", "3"})
            QelCsConfDataMessageCameraListAdd(&cameras, 2, Str("a<&\">"), Str(id), Str("n"),
                                              Str("t"), Str("Camera Visca"), Str("s"), Str("Ready"),
                                              Str("sip:u@x"));
        // Type 0 is a removal, which here carries its two ids and nothing else. The null arguments
        // must still give a valid item.
        QelCsConfDataMessageRecorderListAdd(&recorders, 0, Str("a"), Str("r"), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        QelCsConfDataMessageAddCameraTable(&b.m, false, &cameras);
        QelCsConfDataMessageAddRecorderTable(&b.m, true, &recorders);
        ParticipantList participants;
        // Each number is used for client type, clearance and job at once, so all three writers
        // meet every value from -1 to 5.
        const QelInt words[] = {-1, 0, 1, 2, 3, 4, 5};
        const QelBool no = false;
        for (QelInt w : words)
            QelCsConfDataMessageParticipantListAdd(&participants, 1, Str("p"), Str("e"), Str(""),
                                                   &w, &w, &w, &no, &no, &no, Str("u"));
        QelCsConfDataMessageAddParticipantTable(&b.m, false, &participants);
        RouterList routers;
        const QelCsConfDataParserOnJoinType on[] = {0, 1, 2, 1, 0};
        // The ages include both ends of the 64-bit range and the values around zero, each paired
        // with one of the five on-join indications.
        const QelInt64 ages[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
        QelCsConfDataMessageRouterListAdd(&routers, 3, Str("r"), &on[0], &ages[0], &on[1], &ages[1],
                                          &on[2], &ages[2], &on[3], &ages[3], &on[4], &ages[4]);
        QelCsConfDataMessageAddRouterTable(&b.m, false, &routers);
        docs.push_back({"every-section", Encode(&b.m)});
    }
    {
        // Snapshots and departures of the tables, empty ones included.
        DataOf<CameraOps> cameras;
        // Stays empty on purpose: its snapshot has to be a valid section with no rows.
        DataOf<RecorderOps> recorders;
        CameraList c;
        RecorderList r;
        QelCsConfDataCameraDataAddWithResultList(&cameras.d, Str("a"), Str("u"), nullptr, nullptr,
                                                 Str("1"), Str("n"), Str("t"), Str("c"), Str("s"),
                                                 Str(""), &c);
        Built empty, snapshot, left;
        QelCsConfDataRecorderDataEndpointAdded(&recorders.d, &empty.m);
        // The snapshot must be taken while the camera is still there, because the departure of its
        // owner "u" below takes it out of the table.
        QelCsConfDataCameraDataEndpointAdded(&cameras.d, &snapshot.m);
        QelBool changed = false;
        QelCsConfDataCameraDataEndpointLeft(&cameras.d, Str("u"), &left.m, &changed);
        docs.push_back({"empty-snapshot", Encode(&empty.m)});
        docs.push_back({"snapshot", Encode(&snapshot.m)});
        docs.push_back({"left", Encode(&left.m)});
    }
    return docs;
}

TEST_F(ConfDataOutside, EveryWrittenMessageValidatesAgainstTheHandWrittenSchema)
{
    std::string files;
    for (const auto& [name, text] : Written())
    {
        SCOPED_TRACE(name);
        // Encode reports failure through this text, so it is caught before it is taken for a
        // document.
        ASSERT_NE("<failed>", text);
        // The writer must put everything on one line, without line breaks for layout.
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
        // A search backwards from position 0 can match only at 0, so this asks whether the text
        // starts with the root tag.
        EXPECT_EQ(0u, text.rfind(kRoot, 0));
        // Only the root carries the prefix.
        const std::string inner = text.substr(kRoot.size());
        // The first prefixed end tag must sit exactly where the closing root tag begins, counted
        // from the end of the text.
        EXPECT_EQ(inner.size() - kRootEnd.size(), inner.find("</QelCsConfDataParser:"));
        // First and last occurrence coincide only if the prefix is used once after the opening
        // tag, namely in the closing one.
        EXPECT_EQ(inner.find("QelCsConfDataParser:"), inner.rfind("QelCsConfDataParser:"));
        files += " " + Write(name, text);
    }
    int status = -1;
    // All documents go through one run; the name of a failing file then has to come from the
    // validator's own output, which 2>&1 captures.
    const std::string errors = qeltest::Shell(
        "xmllint --noout --quiet --schema " + DataPath("confdata.xsd") + files + " 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
}

// Each document breaks one rule: a lower-case "add" as the type, an age of 9223372036854775808,
// which is one more than INT64_MAX, and a table without its Full element.
TEST_F(ConfDataOutside, TheValidatorRefusesWhatTheTablesForbid)
{
    // The schema is strict enough to catch a wrong document.
    const std::string bad[] = {
        Doc("<CameraTable><Full>false</Full><Updates><Cameras><InfoType>add</InfoType>"
            "<AltId>a</AltId><CameraId>c</CameraId></Cameras></Updates></CameraTable>"),
        Doc("<RouterTable><Full>false</Full><Updates><Routers><InfoType>Add</InfoType>"
            "<RouterId>r</RouterId><VideoBlockOnJoin><Indication>DC</Indication>"
            "<Age>9223372036854775808</Age></VideoBlockOnJoin></Routers></Updates></RouterTable>"),
        Doc("<CameraTable><Updates/></CameraTable>"),
    };
    for (size_t i = 0; i < std::size(bad); ++i)
    {
        // Starts at 0, unlike in the other tests, so a status that was never set counts as a
        // failure here too.
        int status = 0;
        qeltest::Shell("xmllint --noout --quiet --schema " + DataPath("confdata.xsd") + " " +
                           Write("bad" + std::to_string(i), bad[i]) + " 2>&1",
                       &status);
        EXPECT_NE(0, status) << bad[i];
    }
}

TEST_F(ConfDataOutside, DocumentsWrittenByPythonsElementTreeRead)
{
    int status = -1;
    const std::string output = qeltest::Shell(
        "python3 " + DataPath("etree_documents.py") + " " + folder_.Path() + " 2>&1", &status);
    // Nothing below can be read if the script failed, so the test stops and shows what it printed.
    ASSERT_EQ(0, status) << output;
    // The same values are expected from all four documents, so differences in how they are written
    // must not reach the caller.
    for (const char* name : {"prefix", "other-prefix", "default", "declaration"})
    {
        SCOPED_TRACE(name);
        const std::string text = folder_.Read(std::string(name) + ".xml");
        Parsed p(text);
        ASSERT_NE(nullptr, p.m) << text;
        EXPECT_EQ(4294967295u, QelCsConfDataMessageGetId(p.m));
        QelBool full = false;
        ASSERT_TRUE(QelCsConfDataMessageHasCameraTable(p.m, &full));
        EXPECT_TRUE(full); // "TRUE" reads as true
        QelVector_QelCsConfDataParserCameraType* cameras = nullptr;
        ASSERT_TRUE(QelCsConfDataMessageGetCameraTable(p.m, &cameras));
        const std::vector<ModelItem> items = Items<CameraOps>(cameras);
        ASSERT_EQ(2u, items.size());
        // The escapes must be resolved on reading: the angle brackets here, the quote in the id
        // and the ampersand below arrive as plain characters.
        EXPECT_EQ("Front <1>", items[0].values[0]);
        EXPECT_EQ("cam\"1", items[1].id);
        EXPECT_EQ("Back & side", items[1].values[0]);
        EXPECT_EQ(Opt("sip:u1@example.invalid"), items[1].participantUri);

        QelVector_QelCsConfDataParserParticipantType* participants = nullptr;
        ASSERT_TRUE(QelCsConfDataMessageGetParticipantTable(p.m, &participants));
        QelCsConfDataParserItemType type;
        QelString *altId, *endpointId, *userId, *uri;
        const QelInt *ct, *cl, *jb;
        QelBool *video, *audio, *share;
        ASSERT_TRUE(QelCsConfDataMessageParticipantListGetInfo(participants, 0, &type, &altId,
                                                               &endpointId, &userId, &ct, &cl, &jb,
                                                               &video, &audio, &share, &uri));
        EXPECT_EQ(QELCSCONFDATAPARSERITEMTYPE_Change, type);
        // Compares addresses, not numbers: the reader hands out a pointer to the module's own
        // constant for a known word.
        EXPECT_EQ(&QelCsConfDataMessageClearanceModerator, cl);
        // An element that is absent reads as null, so callers can tell it from one that is present
        // with a default value.
        EXPECT_EQ(nullptr, ct);
        ASSERT_NE(nullptr, audio);
        EXPECT_TRUE(*audio);

        QelVector_QelCsConfDataParserRouterType* routers = nullptr;
        ASSERT_TRUE(QelCsConfDataMessageGetRouterTable(p.m, &routers));
        QelString* id;
        QelCsConfDataParserOnJoinType* ind[5];
        QelInt64* age[5];
        ASSERT_TRUE(QelCsConfDataMessageRouterListGetInfo(routers, 0, &type, &id, &ind[0], &age[0],
                                                          &ind[1], &age[1], &ind[2], &age[2],
                                                          &ind[3], &age[3], &ind[4], &age[4]));
        ASSERT_NE(nullptr, age[4]);
        // The lowest 64-bit value must survive reading, sign included.
        EXPECT_EQ(INT64_MIN, *age[4]);
        EXPECT_EQ(QELCSCONFDATAPARSERONJOINTYPE_Cleared, *ind[4]);
        // Each on-join pair is optional by itself: the first is absent while the fifth is filled.
        EXPECT_EQ(nullptr, ind[0]);
    }
}

} // namespace
