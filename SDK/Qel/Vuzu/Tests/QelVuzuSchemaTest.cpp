// The capability description's wire form: long and short tags, what is kept
// of unknown content, and what makes a description unreadable.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "QelVuzuTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using vuzutest::EncodeDoc;
using vuzutest::Parsed;

namespace
{

// Every element and attribute of the vocabulary, in the encoder's own form
// and order (so that it reads back and writes out unchanged).
const std::string kLongForm =
    "<doc><capabilities unparsedAttr=\"u\">"
    "<supports>ice</supports>"
    "<connections id=\"1\" type=\"audio\" profile=\"AVPF\">"
    "<component type=\"RTP\">"
    "<address foundation=\"f1\" transport=\"UDP\" priority=\"100\" type=\"host\" "
    "related=\"10.0.0.9:1000\" connectionMode=\"Simultaneous Open\" defaultAddr=\"true\">"
    "<value>10.0.0.1:5000</value></address>"
    "<encryption><method>AES</method><mode>CM</mode><keyLength>128</keyLength></encryption>"
    "<authentication><method>HMAC</method><mode>SHA-1</mode><keyLength>160</keyLength>"
    "<tagLength>80</tagLength></authentication>"
    "</component>"
    "<username>uf</username><password>p&amp;w</password><lite>true</lite>"
    "<receiveMedia id=\"96\" name=\"H264\"><clockRate>90000</clockRate>"
    "<properties><name>profile-level-id</name><value>42e01f</value></properties>"
    "<feedbackMessages><name>nack</name><attributes><name>pli</name><value></value></attributes>"
    "</feedbackMessages><bindings>1</bindings><bindings>2</bindings><channels>2</channels>"
    "<apt>97</apt></receiveMedia>"
    "<srtp><keys><salt>AAEC</salt><key>AAECAw==</key><lifeTime>5</lifeTime><mki>1</mki>"
    "<length>4</length><keyDerivationRate>2</keyDerivationRate>"
    "<replayWindowSize>64</replayWindowSize></keys></srtp>"
    "<feedbackMessages><name>ccm fir</name></feedbackMessages>"
    "<extHeaders direction=\"recvonly\"><uri>urn:x</uri><id>3</id></extHeaders>"
    "</connections>"
    "<sources id=\"5\" secondaryId=\"6\" name=\"Cam\" type=\"video\" label=\"l\">"
    "<enabled>true</enabled><properties><name>n</name><value>v</value></properties></sources>"
    "<receiveSources enabled=\"false\"><sourceId>5</sourceId><params><windowSize>"
    "<width>640</width><height>360</height></windowSize><framesPerSec>15</framesPerSec>"
    "</params></receiveSources>"
    "<extensions><body id=\"a\"><command>info</command></body><command id=\"c\"></command>"
    "<algorithm id=\"g\"></algorithm><other>x</other></extensions>"
    "<bandwidth>512</bandwidth>"
    "</capabilities></doc>";

// Collects the first capture group of every match. The result is a set, so order and repeats are
// lost: a name that occurs five times counts like one that occurs once.
std::set<std::string> Matches(const std::string& text, const char* pattern)
{
    std::set<std::string> found;
    // The iterator keeps a pointer to the expression, so it has to be a named object that outlives
    // the loop; a temporary would leave the iterator dangling.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        found.insert((*it)[1]);
    return found;
}

// The names of the elements opened in the text. A letter must follow the bracket, so closing tags
// do not match, and the name ends at the first character that is no letter: "<con id=" gives
// "con".
std::set<std::string> Tags(const std::string& text)
{
    return Matches(text, "<([A-Za-z]+)");
}

// The names of the attributes in the text, found by the space before and the equals sign and quote
// after them.
std::set<std::string> Attributes(const std::string& text)
{
    return Matches(text, " ([A-Za-z]+)=\"");
}

// Writes the whole vocabulary in both forms and compares the sets of names, then reads the compact
// form and a mixed one back to the long form.
TEST(QelVuzuSchemaTest, CompactFormShortensExactlyTheTagsThatHaveAShortForm)
{
    Parsed parsed(kLongForm);
    ASSERT_NE(nullptr, parsed.doc);
    // The long form has to come back character for character first. Only then can kLongForm serve
    // below as the reference for what the compact and the mixed text are read into.
    EXPECT_EQ(kLongForm, EncodeDoc(parsed.doc, false));
    const std::string compact = EncodeDoc(parsed.doc, true);
    // Compared as a whole set, so the test fails both when a tag stays long that should be
    // shortened and when a new short form turns up. A tag used in several records stands here
    // once: "val" covers the address, the property and the feedback attribute. A new element
    // belongs in kLongForm and in this list.
    const std::set<std::string> expected = {
        // shortened
        "caps", "sup", "con", "comp", "addr", "val", "enc", "auth", "meth", "kl", "tl", "un", "pw",
        "rcv", "cr", "prop", "nm", "fbmsg", "atts", "bnds", "chns", "eh", "k", "lt", "len", "kdr",
        "rws", "src", "en", "rxsrc", "sid", "p", "ext", "bw",
        // the same in both forms
        "lite", "srtp", "keys", "salt", "mki", "mode", "apt", "uri", "id", "body", "command",
        "algorithm",
        // the show parameters of a receive source, and the test document
        "ws", "w", "h", "fps", "doc", "other"};
    EXPECT_EQ(expected, Tags(compact));
    // Only elements have a short form; attribute names are the same in both.
    EXPECT_EQ(Attributes(kLongForm), Attributes(compact));
    // The key group stands inside the key element, between lifeTime and
    // keyDerivationRate.
    EXPECT_NE(std::string::npos,
              compact.find("<keys><salt>AAEC</salt><k>AAECAw==</k><lt>5</lt><mki>1</mki>"
                           "<len>4</len><kdr>2</kdr><rws>64</rws></keys>"));
    // Both texts also go through an outside XML checker, so an error that the reader and the
    // writer share would still show. An empty result means it had nothing to report.
    EXPECT_EQ("", xmltest::XmlLint({kLongForm, compact}, "vuzu_forms"));

    // The compact form, and one mixing both forms, read back to the same
    // records.
    std::string mixed = compact;
    // Each replacement changes the first occurrence only, so opening and closing tag need a pair
    // of their own and must meet in the same element. For "<meth>" that is the encryption, while
    // the authentication after it keeps the short tag. The space in "<con " and the bracket in
    // "<k>" keep longer names from matching. A text that is not found makes replace throw, so
    // every entry has to occur in the compact form.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<con ", "<connections "},
                                   {"</con>", "</connections>"},
                                   {"<meth>", "<method>"},
                                   {"</meth>", "</method>"},
                                   {"<k>", "<key>"},
                                   {"</k>", "</key>"},
                                   {"<ws>", "<windowSize>"},
                                   {"</ws>", "</windowSize>"}})
        mixed.replace(mixed.find(from), from.size(), to);
    // The reader takes either tag at any place, and the records do not remember which one they
    // came from: both texts are written out as the same long form.
    for (const std::string& text : {compact, mixed})
    {
        Parsed again(text);
        ASSERT_NE(nullptr, again.doc) << text;
        EXPECT_EQ(kLongForm, EncodeDoc(again.doc, false));
    }
}

// Reads the long form and looks at single records through their getters. The round trip alone
// would not notice a value that is read into the wrong field and written back from there.
TEST(QelVuzuSchemaTest, ReadsTheValuesItCarries)
{
    Parsed parsed(kLongForm);
    ASSERT_NE(nullptr, parsed.doc);
    QelVuzuCapabilities* caps = parsed.Caps();
    // This and the pointers below lead into the parsed document, which owns the records; they hold
    // as long as parsed does.
    QelVuzuConnection* connection = QelVector_QelVuzuConnectionAt(&caps->connections, 0);
    EXPECT_EQ(QELVUZUPROFILE_AVPF, *QelVuzuConnectionGetProfileAttribute(connection));
    QelVuzuAddress* address = QelVector_QelVuzuAddressAt(&connection->component.begin->address, 0);
    // The wire text has a space, "Simultaneous Open", where the enumerator has an underscore.
    EXPECT_EQ(QELVUZUCONNECTIONMODE_Simultaneous_Open,
              *QelVuzuAddressGetConnectionModeAttribute(address));
    EXPECT_TRUE(*QelVuzuAddressGetDefaultAddrAttribute(address));
    QelVuzuMedia* media = connection->receiveMedia.begin;
    EXPECT_EQ(90000, *QelVuzuMediaGetClockRate(media));
    // Repeated bindings elements are gathered into one list, here 1 and 2.
    EXPECT_EQ(2u, QelVector_QelUintSize(QelVuzuMediaGetBindings(media)));
    // On the wire mki and length are direct children of the key, but the record keeps them
    // together in one group. The group's pointer is checked before its members are read.
    QelVuzuMasterKey* key = QelVuzuSrtpGetKeys(QelVuzuConnectionGetSrtp(connection))->begin;
    ASSERT_NE(nullptr, QelVuzuMasterKeyGetMkiData(key));
    // The MKI is kept as text and its length as a number, so an MKI with leading zeros keeps them.
    EXPECT_STREQ("1", QelVuzuMkiDataGetMki(QelVuzuMasterKeyGetMkiData(key)));
    EXPECT_EQ(4u, *QelVuzuMkiDataGetLength(QelVuzuMasterKeyGetMkiData(key)));
    EXPECT_EQ(QELVUZUDIRECTION_recvonly,
              *QelVuzuRtpExtensionHeaderGetDirectionAttribute(connection->extHeaders.begin));

    QelVuzuReceiveSource* receive = caps->receiveSources.begin;
    // The getter gives a pointer, so an enabled attribute that says false can be told from one
    // that is absent.
    EXPECT_FALSE(*QelVuzuReceiveSourceGetEnabledAttribute(receive));
    QelProtocolResolution* size =
        QelProtocolShowParametersGetWindowSize(QelVuzuReceiveSourceGetParams(receive));
    EXPECT_EQ(640, *QelProtocolResolutionGetWidth(size));
    EXPECT_EQ(15u,
              *QelProtocolShowParametersGetFramesPerSec(QelVuzuReceiveSourceGetParams(receive)));

    // The extension entries keep their order; the unknown one is kept raw.
    const QelVector_QelVuzuCategory* entries = &QelVuzuCapabilitiesGetExtensions(caps)->category;
    // The loop below indexes four entries, so a different count has to end the test here.
    ASSERT_EQ(4u, QelVector_QelVuzuCategorySize(entries));
    const char* const texts[] = {"QELSCELCATEGORY_body", "QELSCELCATEGORY_command",
                                 "QELSCELCATEGORY_algorithm", "QELSCELCATEGORY_unparsed"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(texts[i],
                     QelVuzuCategoryEnumsToCStr(QelVuzuCategoryGetSelector(&entries->begin[i])));
    // The unparsed alternative holds the whole element with its own tags, not just the text inside
    // it, so it can be written out again as it stands.
    EXPECT_STREQ("<other>x</other>", QelVuzuCategoryGetUnparsed(&entries->begin[3]));
    // Values that name no category give a fixed text, on both sides of the four valid ones, so the
    // result can be printed without a null check.
    EXPECT_STREQ("Unknown enum", QelVuzuCategoryEnumsToCStr(0));
    EXPECT_STREQ("Unknown enum", QelVuzuCategoryEnumsToCStr(5));
}

// Small descriptions, each read and written back compact: what the reader
// keeps, converts or refuses.
TEST(QelVuzuSchemaTest, UnknownContentAndOddValues)
{
    // Both texts are the content of the doc element, which the loop puts around them.
    struct Case
    {
        const char* what;
        const char* in;
        const char* out; // NULL: the document does not parse
    };
    // Input and expected output both use the short tags, so wherever the two differ the reader or
    // writer has changed something. Id 0x10 is hexadecimal and comes out as 16; bandwidth 010 is
    // octal and comes out as 8. The unknown profile SAVP satisfies the check for a required
    // attribute but has no text to be written from, so the output lacks the attribute, and that
    // output would itself be refused when read.
    const Case cases[] = {
        {"an unknown attribute's value goes to unparsedAttr",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTP\">"
         "<addr x=\"1\"><val>v</val></addr></comp></con></caps>",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTP\">"
         "<addr unparsedAttr=\"1\"><val>v</val></addr></comp></con></caps>"},
        {"an unknown child of a media is written back after apt, re-serialised",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><rcv id=\"0\" name=\"PCMU\">"
         "<apt>1</apt><x a='&lt;&quot;'>t&amp;<y/></x></rcv></con></caps>",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><rcv id=\"0\" name=\"PCMU\">"
         "<apt>1</apt><x a=\"&lt;&quot;\">t&amp;<y></y></x></rcv></con></caps>"},
        {"an extHeader without direction stays without",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><eh><uri>u</uri><id>1</id></eh>"
         "</con></caps>",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><eh><uri>u</uri><id>1</id></eh>"
         "</con></caps>"},
        {"a key derivation rate outside 1..24 is accepted; numbers take C syntax",
         "<caps><con id=\"0x10\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>a</salt>"
         "<k>b</k><kdr>30</kdr></keys></srtp></con><bw>010</bw></caps>",
         "<caps><con id=\"16\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>a</salt>"
         "<k>b</k><kdr>30</kdr></keys></srtp></con><bw>8</bw></caps>"},
        {"booleans: TRUE is true, 1 is false",
         "<caps><src id=\"1\" type=\"video\"><en>TRUE</en></src>"
         "<src id=\"2\" type=\"video\"><en>1</en></src></caps>",
         "<caps><src id=\"1\" type=\"video\"><en>true</en></src>"
         "<src id=\"2\" type=\"video\"><en>false</en></src></caps>"},
        {"an unknown enumeration text is not refused",
         "<caps><con id=\"1\" type=\"audio\" profile=\"SAVP\"></con></caps>",
         "<caps><con id=\"1\" type=\"audio\"></con></caps>"},
        {"a missing required attribute fails the document",
         "<caps><con id=\"1\" type=\"audio\"></con></caps>", nullptr},
        {"unknown attribute on encryption",
         "<caps><con id=\"1\" type=\"a\" profile=\"AVP\">"
         "<comp type=\"RTP\"><enc q=\"1\"><meth>AES</meth></enc></comp></con></caps>",
         nullptr},
        {"unknown attribute on authentication",
         "<caps><con id=\"1\" type=\"a\" profile=\"AVP\">"
         "<comp type=\"RTP\"><auth q=\"1\"><meth>H</meth></auth></comp></con></caps>",
         nullptr},
        {"unknown attribute on a property",
         "<caps><src id=\"1\" type=\"v\"><prop q=\"1\"><nm>a</nm><val>b</val></prop></src></caps>",
         nullptr},
        {"unknown attribute on srtp",
         "<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp q=\"1\"></srtp></con></caps>",
         nullptr},
        {"unknown attribute on a key",
         "<caps><con id=\"1\" type=\"a\" profile=\"AVP\"><srtp>"
         "<keys q=\"1\"><salt>a</salt><k>b</k></keys></srtp></con></caps>",
         nullptr},
        {"namespace declarations are not attributes",
         "<caps xmlns=\"urn:v\" XMLNS:v=\"urn:w\"><bw>1</bw></caps>", "<caps><bw>1</bw></caps>"},
    };
    for (const Case& c : cases)
    {
        // Names the case in every failure reported from inside the loop body.
        SCOPED_TRACE(c.what);
        Parsed parsed(std::string("<doc>") + c.in + "</doc>");
        // A refused document leaves nothing to encode, so the case ends with the null check.
        if (c.out == nullptr)
        {
            EXPECT_EQ(nullptr, parsed.doc);
            continue;
        }
        // This ends the whole test, not only the case: the encoder below needs a document, and the
        // cases after this one are not run.
        ASSERT_NE(nullptr, parsed.doc);
        const std::string written = EncodeDoc(parsed.doc, true);
        EXPECT_EQ(std::string("<doc>") + c.out + "</doc>", written);
        // What is written has to be well-formed even where the input was odd, such as the
        // re-serialised unknown child with its escaped quote.
        EXPECT_EQ("", xmltest::XmlLint({written}, "vuzu_odd"));
    }
}

// An extension record refuses to exist without an entry. The test then fills the list with two
// alternatives of the same entry object and checks the text written from them.
TEST(QelVuzuSchemaTest, AnExtensionNeedsAnEntry)
{
    // Declared first so that it outlives the objects below, which take their memory from it and
    // are destructed by hand.
    QelTestAllocator test;
    QelVector_QelVuzuCategory entries;
    QelVector_QelVuzuCategoryConstructDefault(&entries, test.Get());
    QelVuzuExtension extension;
    // An empty list and a null list are both refused. The extension counts as not constructed
    // after that, so there is nothing to destruct before the third attempt.
    EXPECT_EQ(nullptr, QelVuzuExtensionConstruct(&extension, &entries, test.Get()));
    EXPECT_EQ(nullptr, QelVuzuExtensionConstruct(&extension, nullptr, test.Get()));

    QelVuzuBody body;
    QelVuzuBodyConstruct(&body, "info", "a", test.Get());
    QelVuzuCategory entry;
    QelVuzuCategoryConstructBody(&entry, &body, test.Get());
    // The list gets a copy of its own: the entry is changed right after this, and the body still
    // appears in the text written at the end.
    QelVector_QelVuzuCategoryPushBack(&entries, &entry);
    // Setting another alternative releases the body.
    QelVuzuCategorySetUnparsed(&entry, "<z></z>");
    // The getter of an alternative that is not the selected one gives null, so it also serves to
    // ask which one is set.
    EXPECT_EQ(nullptr, QelVuzuCategoryGetBody(&entry));
    QelVector_QelVuzuCategoryPushBack(&entries, &entry);
    // Success is reported by returning the object itself. The extension copies the entries, which
    // is why both it and the list are destructed below.
    ASSERT_EQ(&extension, QelVuzuExtensionConstruct(&extension, &entries, test.Get()));
    QelString out;
    QelStringConstructDefault(&out, test.Get());
    // The caller names the element, here with the short "ext"; the flag for the compact form
    // covers what is inside it.
    QelVuzuExtensionEncode(&extension, "ext", "", "", true, &out);
    EXPECT_STREQ("<ext><body id=\"a\"><command>info</command></body><z></z></ext>",
                 QelStringGetCStr(&out));
    QelStringDestruct(&out);
    QelVuzuExtensionDestruct(&extension);
    QelVuzuCategoryDestruct(&entry);
    QelVuzuBodyDestruct(&body);
    QelVector_QelVuzuCategoryDestruct(&entries);
}

} // namespace
