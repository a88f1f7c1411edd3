// The shared protocol types: their exact wire form in both tag forms, what
// the parser accepts, and the header document's root functions.
#include <gtest/gtest.h>

#include <string>

#include "QelProtocol.h"
#include "QelProtocolDoc.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace
{

// Pins down the exact text the protocol types are written as and what the XML reader takes back.
// Records are built with constructors and setters, or read from text, then encoded into a
// std::string and compared whole with the expected text. Reading is often judged the same way: a
// parsed record is encoded again in the long form, so inputs in different tag forms can share one
// expectation. Objects built in place end with Destruct, while those returned by the CreateFromXml
// functions end with Destroy.
template <typename T>
using EncodeFn = bool (*)(const T*, const char*, const char*, const char*, bool, QelString*);

template <typename T>
std::string Encoded(EncodeFn<T> encode, const T* obj, const char* tag, bool compact)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    EXPECT_TRUE(encode(obj, tag, "", "", compact, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// Encodes into a QelString and hands back a std::string, so callers have nothing to destruct. A
// failed encode is reported with EXPECT_TRUE because the fatal ASSERT macros can only be used in
// functions returning void; the function then still returns whatever text is there.
std::string EncodedHeader(const QelProtocolHeaderInfo* header, bool withNamespace, bool compact)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    EXPECT_TRUE(QelProtocolHeaderInfoEncodeRoot(header, withNamespace, compact, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// Works like EncodedHeader for the document body, with the flag that EncodedHeader calls
// withNamespace fixed to false, so expected texts start with a plain doc tag.
std::string EncodedDoc(const QelProtocolDocBody* doc, bool compact)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    EXPECT_TRUE(QelProtocolDocBodyEncodeRoot(doc, false, compact, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

TEST(QelProtocolHeaderTest, WritesOnlyWhatIsPresentInBothForms)
{
    QelTestAllocator test;
    QelProtocolDialogId id;
    ASSERT_NE(nullptr, QelProtocolDialogIdConstruct(&id, 7, test.Get()));
    QelProtocolHeaderInfo bare;
    ASSERT_NE(nullptr, QelProtocolHeaderInfoConstruct(&bare, &id, test.Get()));

    QelProtocolHeaderInfo full;
    // Set after bare was constructed from the same id. The expected text for bare has no remote
    // element, so that header must not follow later changes to id.
    QelProtocolDialogIdSetRemote(&id, 4294967295u);
    QelProtocolHeaderInfoConstruct(&full, &id, test.Get());
    // An attribute set to false is still present and has to be written; bare, where it was not
    // set, writes no attribute.
    QelProtocolHeaderInfoSetIsFocusAttribute(&full, false);
    QelProtocolAuthenticationInfo auth;
    // The ampersand, the less-than sign and the quote have to be escaped on output, while the
    // greater-than sign stays as it is.
    QelProtocolAuthenticationInfoConstruct(&auth, "t&k<\">", test.Get());
    QelProtocolAuthenticationInfoSetAlgorithmAttribute(&auth, "md5");
    QelProtocolHeaderInfoSetAuthinfo(&full, &auth);

    const std::string bareText = "<headerInfo><dialogId><local>7</local></dialogId></headerInfo>";
    const std::string fullLong = "<headerInfo isFocus=\"false\"><dialogId><local>7</local>"
                                 "<remote>4294967295</remote></dialogId>"
                                 "<authinfo algorithm=\"md5\">t&amp;k&lt;&quot;></authinfo>"
                                 "</headerInfo>";
    // The short form differs from the long one in a single tag name, so it is derived by replacing
    // the 9 characters that open the start tag and the 11 of the end tag; the algorithm attribute
    // stays.
    std::string fullShort = fullLong;
    fullShort.replace(fullShort.find("<authinfo"), 9, "<auth");
    fullShort.replace(fullShort.find("</authinfo>"), 11, "</auth>");
    EXPECT_EQ(bareText, EncodedHeader(&bare, false, false));
    // The tags in the bare header have no short form, so both settings give the same text.
    EXPECT_EQ(bareText, EncodedHeader(&bare, false, true));
    EXPECT_EQ(fullLong, EncodedHeader(&full, false, false));
    EXPECT_EQ(fullShort, EncodedHeader(&full, false, true));
    // Only the root takes the prefix and the namespace declaration; dialogId and local stay
    // unprefixed.
    const std::string namespaced = EncodedHeader(&bare, true, false);
    EXPECT_EQ("<QelProtocol:headerInfo xmlns:QelProtocol=\"" QELPROTOCOL_NAMESPACE "\">"
              "<dialogId><local>7</local></dialogId></QelProtocol:headerInfo>",
              namespaced);
    // An empty result from XmlLint is the expected outcome.
    EXPECT_EQ("", xmltest::XmlLint({bareText, fullLong, fullShort, namespaced}, "header"));

    // Each form reads back to the same record; a namespaced document too.
    for (const std::string& text : {fullLong, fullShort, namespaced})
    {
        QelProtocolHeaderInfo* read = QelProtocolHeaderInfoCreateFromXml(text.c_str(), test.Get());
        ASSERT_NE(nullptr, read) << text;
        // The namespaced text was made from bare, so it is compared with bareText. The other two
        // hold the full header, and writing them in the long form makes fullLong the right answer
        // for both.
        EXPECT_EQ(text == namespaced ? bareText : fullLong, EncodedHeader(read, false, false));
        QelProtocolHeaderInfoDestroy(read);
    }

    QelProtocolAuthenticationInfoDestruct(&auth);
    QelProtocolHeaderInfoDestruct(&full);
    QelProtocolHeaderInfoDestruct(&bare);
    QelProtocolDialogIdDestruct(&id);
}

TEST(QelProtocolHeaderTest, RootFunctionsRefuseWhatTheyCannotRead)
{
    EXPECT_EQ(nullptr, QelProtocolHeaderInfoCreateFromXml(nullptr, xmltest::Allocator()));
    EXPECT_EQ(&QelProtocolHeaderInfoSchema_, QelProtocolHeaderInfoGetSchema());
    // The second text carries an attribute that headerInfo does not accept, and the last has a
    // valid body under the wrong root name.
    for (const char* text : {
             "<headerInfo><dialogId><local>1</local>", // cut short
             "<headerInfo x=\"1\"><dialogId><local>1</local></dialogId></headerInfo>",
             "<headerInfo><auth>x</auth></headerInfo>", // out of order
             "<other><dialogId><local>1</local></dialogId></other>",
         })
        EXPECT_EQ(nullptr, QelProtocolHeaderInfoCreateFromXml(text, xmltest::Allocator())) << text;

    // The length bounds the text: the rest is not read.
    const std::string text = "<headerInfo><dialogId><local>5</local></dialogId></headerInfo>junk";
    // Taking 4 off the size leaves out exactly the characters of junk, so the parser sees a
    // complete document.
    QelProtocolHeaderInfo* read = QelProtocolHeaderInfoCreateFromXmlWithLength(
        text.data(), text.size() - 4, xmltest::Allocator());
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(5u, *QelProtocolDialogIdGetLocal(QelProtocolHeaderInfoGetDialogId(read)));
    EXPECT_EQ(nullptr, QelProtocolDialogIdGetRemote(QelProtocolHeaderInfoGetDialogId(read)));
    EXPECT_EQ(nullptr, QelProtocolHeaderInfoGetIsFocusAttribute(read));
    QelProtocolHeaderInfoDestroy(read);
}

// Sources, identities, show parameters and the version-mismatch reply, with
// every optional part present, written in each form: the compact form
// shortens exactly the tags that have a short form.
TEST(QelProtocolTypesTest, CompactFormUsesTheShortTags)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelProtocolDocBody doc;
    QelProtocolDocBodyConstruct(&doc, a);

    QelVector_QelProtocolSource sources;
    QelVector_QelProtocolSourceConstructDefault(&sources, a);
    QelProtocolSource source;
    // One source variable serves for both entries: it is pushed, destructed and constructed again.
    // The second gets neither name nor label, so those tags have to be missing from its output.
    QelProtocolSourceConstruct(&source, 3, "video", true, a);
    QelProtocolSourceSetName(&source, "Cam \"A\"");
    QelProtocolSourceSetLabel(&source, "ravu:x@y");
    QelVector_QelProtocolSourcePushBack(&sources, &source);
    QelProtocolSourceDestruct(&source);
    QelProtocolSourceConstruct(&source, 4, "audio", false, a);
    QelVector_QelProtocolSourcePushBack(&sources, &source);
    QelProtocolSourceDestruct(&source);
    QelProtocolDocBodySetSource(&doc, &sources);
    // The list is destructed before the document is encoded, yet the expected texts hold both
    // sources, so the document must not depend on the caller's list.
    QelVector_QelProtocolSourceDestruct(&sources);

    QelVector_QelProtocolIdentity identities;
    QelVector_QelProtocolIdentityConstructDefault(&identities, a);
    QelProtocolIdentity identity;
    QelProtocolIdentityConstruct(&identity, "Zelto", "4.2", a);
    QelVector_QelProtocolIdentityPushBack(&identities, &identity);
    QelProtocolIdentityDestruct(&identity);
    QelProtocolDocBodySetIdentity(&doc, &identities);
    QelVector_QelProtocolIdentityDestruct(&identities);

    QelProtocolShowParameters params;
    QelProtocolShowParametersConstruct(&params, a);
    QelProtocolResolution size;
    QelProtocolResolutionConstruct(&size, 1280, 720, a);
    QelProtocolShowParametersSetWindowSize(&params, &size);
    QelProtocolResolutionDestruct(&size);
    // Set right after the window size here, but written after bandwidth: the output order does not
    // follow the order of the setter calls.
    QelProtocolResolutionConstruct(&size, 320, 180, a);
    QelProtocolShowParametersSetMinWindowSize(&params, &size);
    QelProtocolResolutionDestruct(&size);
    QelProtocolShowParametersSetFramesPerSec(&params, 30);
    // 1280 by 720 pixels times 30 frames gives 27648000.
    QelProtocolShowParametersSetPixelRate(&params, 27648000);
    QelProtocolShowParametersSetPreference(&params, 2);
    QelProtocolShowParametersSetBandwidth(&params, 1500);
    QelProtocolShowParametersSetMinFramesPerSec(&params, 7);
    QelProtocolShowParametersSetMinPixelRate(&params, 100);
    QelProtocolShowParametersSetMinBandwidth(&params, 4294967295u);
    QelProtocolShowParametersSetTemporalSpatialTradeoff(&params, 5);
    QelProtocolDocBodySetParams(&doc, &params);
    QelProtocolShowParametersDestruct(&params);

    QelProtocolVersionMismatch mismatch;
    // Both values travel as attributes, whose names stay the same in the compact form; the element
    // has no content but still gets a separate end tag.
    QelProtocolVersionMismatchConstruct(&mismatch, "ravu", 2, a);
    QelProtocolDocBodySetVersionMismatch(&doc, &mismatch);
    QelProtocolVersionMismatchDestruct(&mismatch);

    const std::string longForm =
        "<doc>"
        "<source><id>3</id><name>Cam &quot;A&quot;</name><type>video</type>"
        "<label>ravu:x@y</label><enabled>true</enabled></source>"
        "<source><id>4</id><type>audio</type><enabled>false</enabled></source>"
        "<identity><name>Zelto</name><version>4.2</version></identity>"
        "<params><windowSize><width>1280</width><height>720</height></windowSize>"
        "<framesPerSec>30</framesPerSec><pixelRate>27648000</pixelRate>"
        "<preference>2</preference><bandwidth>1500</bandwidth>"
        "<minWindowSize><width>320</width><height>180</height></minWindowSize>"
        "<minFramesPerSec>7</minFramesPerSec><minPixelRate>100</minPixelRate>"
        "<minBandwidth>4294967295</minBandwidth>"
        "<temporalSpatialTradeoff>5</temporalSpatialTradeoff></params>"
        "<versionMismatch id=\"ravu\" currentVersion=\"2\"></versionMismatch>"
        "</doc>";
    // The tag id appears in two roles: inside src it is the source's number and has that name in
    // both forms, while directly under doc it is the short form of identity. Reading this text
    // back therefore depends on the parent element.
    const std::string shortForm =
        "<doc>"
        "<src><id>3</id><nm>Cam &quot;A&quot;</nm><type>video</type>"
        "<lbl>ravu:x@y</lbl><en>true</en></src>"
        "<src><id>4</id><type>audio</type><en>false</en></src>"
        "<id><n>Zelto</n><v>4.2</v></id>"
        "<p><ws><w>1280</w><h>720</h></ws><fps>30</fps><pr>27648000</pr><pref>2</pref>"
        "<bw>1500</bw><mws><w>320</w><h>180</h></mws><mfps>7</mfps><mpr>100</mpr>"
        "<mbw>4294967295</mbw><tsto>5</tsto></p>"
        "<vm id=\"ravu\" currentVersion=\"2\"></vm>"
        "</doc>";
    EXPECT_EQ(longForm, EncodedDoc(&doc, false));
    EXPECT_EQ(shortForm, EncodedDoc(&doc, true));
    EXPECT_EQ("", xmltest::XmlLint({longForm, shortForm}, "types"));

    // Either form, and a mix of both, reads back to the same records.
    std::string mixed = shortForm;
    // The opening bracket in the search text keeps the match off mws, and the closing bracket
    // after n keeps it off nm. Start and end tags are changed as pairs, while the children w and h
    // stay short, so both forms meet inside one element.
    mixed.replace(mixed.find("<ws>"), 4, "<windowSize>");
    mixed.replace(mixed.find("</ws>"), 5, "</windowSize>");
    mixed.replace(mixed.find("<n>"), 3, "<name>");
    mixed.replace(mixed.find("</n>"), 4, "</name>");
    for (const std::string& text : {longForm, shortForm, mixed})
    {
        QelProtocolDocBody* read = QelProtocolDocBodyCreateFromXml(text.c_str(), a);
        ASSERT_NE(nullptr, read) << text;
        EXPECT_EQ(longForm, EncodedDoc(read, false));
        QelProtocolDocBodyDestroy(read);
    }
    QelProtocolDocBodyDestruct(&doc);
}

// Getters for members absent from the text give null, so absence can be told from a value of zero.
// The members that are present are checked with ASSERT first because they are dereferenced
// afterwards.
TEST(QelProtocolTypesTest, ShowParametersReadOnlyWhatIsThere)
{
    QelProtocolDocBody* doc = QelProtocolDocBodyCreateFromXml(
        "<doc><p><ws><w>640</w><h>360</h></ws><fps>15</fps></p></doc>", xmltest::Allocator());
    ASSERT_NE(nullptr, doc);
    QelProtocolShowParameters* p = QelProtocolDocBodyGetParams(doc);
    ASSERT_NE(nullptr, p);
    QelProtocolResolution* size = QelProtocolShowParametersGetWindowSize(p);
    ASSERT_NE(nullptr, size);
    EXPECT_EQ(640, *QelProtocolResolutionGetWidth(size));
    EXPECT_EQ(360, *QelProtocolResolutionGetHeight(size));
    ASSERT_NE(nullptr, QelProtocolShowParametersGetFramesPerSec(p));
    EXPECT_EQ(15u, *QelProtocolShowParametersGetFramesPerSec(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetPixelRate(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetPreference(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetBandwidth(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetMinWindowSize(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetMinFramesPerSec(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetMinPixelRate(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetMinBandwidth(p));
    EXPECT_EQ(nullptr, QelProtocolShowParametersGetTemporalSpatialTradeoff(p));
    QelProtocolDocBodyDestroy(doc);
}

// What a peer adds that this side does not know is kept and written back:
// the value of an unknown attribute under the name unparsedAttr, an unknown
// child element verbatim after the known members.
TEST(QelProtocolTypesTest, UnknownContentIsKeptAndWrittenBack)
{
    const char* text = "<doc><src x=\"1\"><id>9</id><type>audio</type><en>TRUE</en>"
                       "<extra kind=\"a&amp;b\">t<i/></extra></src>"
                       "<p y=\"2\"><bw>10</bw><more></more></p>"
                       "<vm id=\"v\" currentVersion=\"0x10\" z=\"3\"><why>old</why></vm></doc>";
    QelProtocolDocBody* doc = QelProtocolDocBodyCreateFromXml(text, xmltest::Allocator());
    ASSERT_NE(nullptr, doc);
    const QelProtocolSource* source = QelVector_QelProtocolSourceAtConst(&doc->source, 0);
    EXPECT_STREQ("1", QelProtocolSourceGetUnparsedAttrAttribute(source));
    EXPECT_TRUE(source->enabled); // "TRUE" in any letter case
    // Written in the compact form because the input uses the short tags, which leaves only the
    // normalised parts different: TRUE becomes true, 0x10 becomes 16, the self-closed i gets an
    // end tag, and x, y and z each become unparsedAttr.
    const std::string written = EncodedDoc(doc, true);
    EXPECT_EQ("<doc><src unparsedAttr=\"1\"><id>9</id><type>audio</type><en>true</en>"
              "<extra kind=\"a&amp;b\">t<i></i></extra></src>"
              "<p unparsedAttr=\"2\"><bw>10</bw><more></more></p>"
              "<vm id=\"v\" currentVersion=\"16\" unparsedAttr=\"3\"><why>old</why></vm></doc>",
              written);
    EXPECT_EQ("", xmltest::XmlLint({written}, "unknown"));
    QelProtocolDocBodyDestroy(doc);

    // Identities have no place for unknown attributes: the document fails.
    EXPECT_EQ(nullptr, QelProtocolDocBodyCreateFromXml(
                           "<doc><id q=\"1\"><n>a</n><v>b</v></id></doc>", xmltest::Allocator()));
}

} // namespace
