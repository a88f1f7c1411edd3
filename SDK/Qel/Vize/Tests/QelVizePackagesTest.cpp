// The participant, selected-participant and mesh event packages.
#include <gtest/gtest.h>

#include <string>

#include "QelVizeTestFixture.h"

using vizetest::Encode;
using xmltest::Allocator;

namespace
{

// Checks the three event packages in both directions: reading text into objects, and building
// objects by hand and comparing the text written from them. Participants, Selection and Meshes
// parse a text and expose the result as doc, which is null when the text is refused. Getters for
// optional members return a pointer, null when the member is absent, so the tests can tell
// "absent" from "empty" or "false". Hand-built objects are made from the innermost part outwards
// and destructed in the opposite order.
class QelVizePackages : public vizetest::Fixture
{
};

using vizetest::Meshes;
using vizetest::Participants;
using vizetest::Selection;

// Every rich document reads back equal from its long and its short form, and
// both are well-formed.
TEST_F(QelVizePackages, LongAndShortFormsReadEqual)
{
    // Starts at 2 because roots 0 and 1 are the commands and replies documents, which are not
    // event packages.
    for (size_t i = 2; i < vizetest::kRootCount; ++i)
    {
        const vizetest::Root& root = vizetest::Roots()[i];
        std::string longForm, shortForm, again;
        ASSERT_TRUE(vizetest::Round(root, vizetest::RichDocument(i), false, Allocator(), &longForm))
            << root.name;
        ASSERT_TRUE(vizetest::Round(root, longForm, true, Allocator(), &shortForm));
        // Goes back to the long form because the two forms use different tag names and cannot be
        // compared directly. A member lost on the way through the short form shows up as a
        // difference here.
        ASSERT_TRUE(vizetest::Round(root, shortForm, false, Allocator(), &again));
        EXPECT_EQ(longForm, again) << root.name;
        EXPECT_EQ("", xmltest::XmlLint({longForm, shortForm}, root.name));
    }
}

TEST_F(QelVizePackages, ParticipantDocument)
{
    Participants rich(vizetest::kRichParticipant);
    ASSERT_NE(nullptr, rich.doc);
    // Holds because the document carries version 4; the documents without a version further down
    // fail the same check.
    EXPECT_TRUE(QelPartPkgParticipantPackageCheckVersion(rich.doc));
    EXPECT_EQ(QELPARTPKGPARTICIPANTPACKAGESTATUS_partial,
              *QelPartPkgParticipantPackageGetStatusAttribute(rich.doc));
    const QelVector_QelPartPkgParticipant* all =
        QelPartPkgParticipantPackageGetParticipantConst(rich.doc);
    ASSERT_EQ(2u, QelVector_QelPartPkgParticipantSize(all));
    QelPartPkgParticipant* first = &all->begin[0];
    // The getter gives the decoded text; the escapes appear only in the written form checked
    // below.
    EXPECT_STREQ("A & B <\"x\">", QelPartPkgParticipantGetDisplayText(first));
    EXPECT_EQ(QELPARTPKGPARTICIPANTEVENT_join, *QelPartPkgParticipantGetEvent(first));
    QelPartPkgSource* source = &QelPartPkgParticipantGetSource(first)->begin[0];
    EXPECT_EQ(2u, *QelPartPkgSourceGetSecondaryIdAttribute(source));
    EXPECT_STREQ("p", QelPartPkgSourceGetUnparsedAttrAttribute(source));
    // A participant without sources gives a null vector, not an empty one, so callers have to test
    // the pointer before they look at the size.
    EXPECT_EQ(nullptr, QelPartPkgParticipantGetSource(&all->begin[1]));
    // Compact tags, attribute names unchanged, the empty display text written.
    const std::string text = Encode(QelPartPkgParticipantPackageEncodeRoot, rich.doc);
    // Position 0 pins the start of the text up to the end of the first participant and leaves the
    // rest open. In element text the quote is written as &quot; while ">" stays as it is. The
    // elements <more> and <later> and the unparsedAttr values are kept and written back.
    EXPECT_EQ(
        0u,
        text.find(
            "<content version=\"4\" seqNo=\"2\" status=\"partial\" "
            "unparsedAttr=\"1\"><p><uri>sip:a@b</uri>"
            "<dt>A &amp; B &lt;&quot;x&quot;></dt><id><n>n</n><v>1</v></id><c>conf</c><dur>0</dur>"
            "<evt>join</evt><src id=\"1\" secondaryId=\"2\" name=\"cam\" type=\"video\" "
            "label=\"l\" "
            "unparsedAttr=\"p\"><en>true</en><prop><nm>k</nm><val>v</val></prop><more></more></src>"
            "<later>x</later></p>"))
        << text;
    // The first participant has a display text, so this match comes from a later one. An empty
    // text must not be dropped as if it were absent.
    EXPECT_NE(std::string::npos, text.find("<dt></dt>"));

    // "enabled" is true for "true" in any case only; a version absent is not current.
    struct Case
    {
        const char* enabled;
        bool value;
    };
    // "1" is worth its own case: XML Schema counts it as a true boolean, but this reader takes it
    // as false.
    for (const Case& c :
         {Case{"TRUE", true}, Case{"True", true}, Case{"1", false}, Case{"false", false}})
    {
        Participants doc(
            std::string("<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur>"
                        "<evt>join</evt><src id=\"1\" type=\"audio\"><en>") +
            c.enabled + "</en></src></p></content>");
        // A text other than "true" does not make the document fail; it only gives the value false.
        ASSERT_NE(nullptr, doc.doc) << c.enabled;
        EXPECT_FALSE(QelPartPkgParticipantPackageCheckVersion(doc.doc));
        QelPartPkgSource* s =
            &QelPartPkgParticipantGetSource(&doc.doc->participant.begin[0])->begin[0];
        EXPECT_EQ(c.value, *QelPartPkgSourceGetEnabled(s)) << c.enabled;
    }
}

TEST_F(QelVizePackages, ParticipantBuiltAndRefused)
{
    QelPartPkgParticipant entry;
    ASSERT_NE(nullptr,
              QelPartPkgParticipantConstruct(&entry, "sip:a@b", "", "conf", "0",
                                             QELPARTPKGPARTICIPANTEVENT_update, Allocator()));
    QelPartPkgSource source;
    ASSERT_NE(nullptr, QelPartPkgSourceConstruct(&source, 5, "audio", Allocator()));
    // Not set by the constructor, which is why the written source below has no <en> element.
    EXPECT_EQ(nullptr, QelPartPkgSourceGetEnabled(&source));
    QelVector_QelPartPkgSource sources;
    QelVector_QelPartPkgSourceConstructDefault(&sources, Allocator());
    QelVector_QelPartPkgSourcePushBack(&sources, &source);
    ASSERT_NE(nullptr, QelPartPkgParticipantSetSource(&entry, &sources));
    QelPartPkgParticipantPackage package;
    // A package needs at least one participant, so a count of 0 is refused. The same storage is
    // constructed again right after, with no destruct in between.
    EXPECT_EQ(nullptr,
              QelPartPkgParticipantPackageConstruct(
                  &package, &entry, 0, QELPARTPKGPARTICIPANTPACKAGESTATUS_full, Allocator()));
    ASSERT_NE(nullptr,
              QelPartPkgParticipantPackageConstruct(
                  &package, &entry, 1, QELPARTPKGPARTICIPANTPACKAGESTATUS_full, Allocator()));
    // The constructor does not fill in the version. Without this call the attribute would be
    // missing from the text, as it is for the packages below that never set it.
    QelPartPkgParticipantPackageSetVersionAttribute(&package,
                                                    QelPartPkgParticipantPackageGetVersionNumber());
    EXPECT_EQ("<content version=\"4\" "
              "status=\"full\"><p><uri>sip:a@b</uri><dt></dt><c>conf</c><dur>0</dur>"
              "<evt>update</evt><src id=\"5\" type=\"audio\"></src></p></content>",
              Encode(QelPartPkgParticipantPackageEncodeRoot, &package));
    // The two flags ask for long tags and for the namespace. Only the root element gets the
    // prefix; <participant> and its children are written without one.
    const std::string namespaced =
        Encode(QelPartPkgParticipantPackageEncodeRoot, &package, false, true);
    EXPECT_EQ(0u,
              namespaced.find("<QelPartPkg:content xmlns:QelPartPkg=\"" QELPARTPKG_NAMESPACE
                              "\" version=\"4\" status=\"full\"><participant><participantUri>"));
    // The closing tag "</QelPartPkg:content>" is 21 characters long, so finding it at size - 21
    // proves that nothing follows it.
    EXPECT_EQ(namespaced.size() - 21, namespaced.find("</QelPartPkg:content>"));
    QelPartPkgParticipantPackageDestruct(&package);
    QelVector_QelPartPkgSourceDestruct(&sources);
    QelPartPkgSourceDestruct(&source);
    QelPartPkgParticipantDestruct(&entry);

    // Each text breaks one rule: a missing status, an extra attribute on p, id, uri or prop, or a
    // source without its id. On content and src an unknown attribute is accepted and kept, as the
    // rich document shows, so the refusal depends on the element.
    const char* const refused[] = {
        "<content><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"full\"><p "
        "a=\"1\"><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><id "
        "a=\"1\"><n>n</n><v>v</v></id><c>c</c><dur>0</dur>"
        "<evt>join</evt></p></content>",
        "<content status=\"full\"><p><uri "
        "a=\"1\">u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt><src "
        "id=\"1\" "
        "type=\"video\"><prop a=\"1\"><nm>n</nm><val>v</val></prop></src></p></content>",
        "<content status=\"full\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>join</evt><src "
        "type=\"video\">"
        "</src></p></content>",
    };
    for (const char* text : refused)
        EXPECT_EQ(nullptr, Participants(text).doc) << text;

    // Unknown status and event texts are unknown.
    Participants unknown(
        "<content status=\"some\"><p><uri>u</uri><dt>d</dt><c>c</c><dur>0</dur><evt>joined</evt>"
        "</p></content>");
    // An unknown word is read as -1 and the document stands, whereas a missing status refuses it.
    // Code that switches on these values has to expect -1.
    ASSERT_NE(nullptr, unknown.doc);
    EXPECT_EQ(-1, *QelPartPkgParticipantPackageGetStatusAttribute(unknown.doc));
    EXPECT_EQ(-1, *QelPartPkgParticipantGetEvent(&unknown.doc->participant.begin[0]));
}

TEST_F(QelVizePackages, SelectedParticipantDocument)
{
    Selection rich(vizetest::kRichSelected);
    ASSERT_NE(nullptr, rich.doc);
    EXPECT_TRUE(QelSelPartPkgSelectedParticipantPackageCheckVersion(rich.doc));
    const QelVector_QelSelPartPkgSelectedParticipant* all =
        QelSelPartPkgSelectedParticipantPackageGetSelectedParticipantConst(rich.doc);
    ASSERT_NE(nullptr, all);
    QelSelPartPkgSelectedParticipant* second = &all->begin[1];
    EXPECT_STREQ("sip:c&d", QelSelPartPkgSelectedParticipantGetBase_(second));
    EXPECT_EQ(9u, *QelSelPartPkgSelectedParticipantGetGenerationAttribute(second));
    // Null means the attribute was not in the text. That differs from active="false", which gives
    // a pointer to false, so the pointer has to be tested before it is read.
    EXPECT_EQ(nullptr, QelSelPartPkgSelectedParticipantGetActiveAttribute(second));
    EXPECT_TRUE(*QelSelPartPkgSelectedParticipantGetActiveAttribute(&all->begin[0]));
    EXPECT_EQ("<content version=\"2\" seqNo=\"1\" unparsedAttr=\"v\"><c>C</c>"
              "<sp active=\"true\" generation=\"0\" unparsedAttr=\"s\">sip:a@b</sp>"
              "<sp generation=\"9\">sip:c&amp;d</sp><tail></tail></content>",
              Encode(QelSelPartPkgSelectedParticipantPackageEncodeRoot, rich.doc));

    // Uses the long tag <conference> where the texts below use <c>; the reader takes both. A
    // selection without entries is valid and gives a null vector.
    Selection none("<content><conference>C</conference></content>");
    ASSERT_NE(nullptr, none.doc);
    EXPECT_EQ(nullptr,
              QelSelPartPkgSelectedParticipantPackageGetSelectedParticipantConst(none.doc));
    EXPECT_FALSE(QelSelPartPkgSelectedParticipantPackageCheckVersion(none.doc));
    // Generation is given in hexadecimal: "0x1" has to read as 1.
    Selection inactive("<content><c>C</c><sp active=\"false\" generation=\"0x1\">u</sp></content>");
    ASSERT_NE(nullptr, inactive.doc);
    QelSelPartPkgSelectedParticipant* entry = &inactive.doc->selectedParticipant.begin[0];
    EXPECT_FALSE(*QelSelPartPkgSelectedParticipantGetActiveAttribute(entry));
    EXPECT_EQ(1u, *QelSelPartPkgSelectedParticipantGetGenerationAttribute(entry));
    // Unlike active, generation is required on each entry.
    EXPECT_EQ(nullptr, Selection("<content><c>C</c><sp>u</sp></content>").doc);
    // The conference element has no place to keep an attribute, so one there refuses the document.
    EXPECT_EQ(nullptr, Selection("<content><c a=\"1\">C</c></content>").doc);

    // Built by the server: generations past the declared bound are written.
    QelSelPartPkgSelectedParticipant built;
    ASSERT_NE(nullptr, QelSelPartPkgSelectedParticipantConstruct(&built, "", 12, Allocator()));
    EXPECT_STREQ("", QelSelPartPkgSelectedParticipantGetBase_(&built));
    // Replaces the empty text given to the constructor, and the written entry shows only the new
    // one.
    QelSelPartPkgSelectedParticipantSetBase_(&built, "sip:x@y");
    QelSelPartPkgSelectedParticipantSetActiveAttribute(&built, true);
    QelVector_QelSelPartPkgSelectedParticipant entries;
    QelVector_QelSelPartPkgSelectedParticipantConstructDefault(&entries, Allocator());
    QelVector_QelSelPartPkgSelectedParticipantPushBack(&entries, &built);
    QelSelPartPkgSelectedParticipantPackage package;
    ASSERT_NE(nullptr,
              QelSelPartPkgSelectedParticipantPackageConstruct(&package, "conf", Allocator()));
    QelSelPartPkgSelectedParticipantPackageSetSelectedParticipant(&package, &entries);
    QelSelPartPkgSelectedParticipantPackageSetVersionAttribute(&package, 2);
    // The long form of the tags is asked for here. No seqNo was set, so none is written.
    EXPECT_EQ(
        "<content version=\"2\"><conference>conf</conference><selectedParticipant active=\"true\" "
        "generation=\"12\">sip:x@y</selectedParticipant></content>",
        Encode(QelSelPartPkgSelectedParticipantPackageEncodeRoot, &package, false));
    QelSelPartPkgSelectedParticipantPackageDestruct(&package);
    QelVector_QelSelPartPkgSelectedParticipantDestruct(&entries);
    QelSelPartPkgSelectedParticipantDestruct(&built);
}

TEST_F(QelVizePackages, MeshDocument)
{
    Meshes rich(vizetest::kRichMesh);
    ASSERT_NE(nullptr, rich.doc);
    EXPECT_TRUE(QelMeshPkgMeshPackageCheckVersion(rich.doc));
    const QelVector_QelMeshPkgMesh* meshes = QelMeshPkgMeshPackageGetMeshesConst(rich.doc);
    ASSERT_EQ(2u, QelVector_QelMeshPkgMeshSize(meshes));
    QelMeshPkgMesh* added = &meshes->begin[0];
    EXPECT_STREQ("gw", QelMeshPkgMeshGetGateway(added));
    const QelVector_QelMeshPkgFocus* foci = QelMeshPkgMeshGetFociConst(added);
    ASSERT_EQ(2u, QelVector_QelMeshPkgFocusSize(foci));
    EXPECT_EQ(2u, QelVector_QelStringSize(QelMeshPkgFocusGetContactUriConst(&foci->begin[0])));
    // The second focus has no contact, which gives null, while the first gives a vector of two.
    EXPECT_EQ(nullptr, QelMeshPkgFocusGetContactUriConst(&foci->begin[1]));
    // Null because the focus has no <ref> at all. An empty display text is a different case, built
    // further down.
    EXPECT_EQ(nullptr, QelMeshPkgFocusGetDisplayTextWithString_(&foci->begin[1]));
    EXPECT_EQ(QELMESHPKGMESHEVENT_remove, *QelMeshPkgMeshGetEvent(&meshes->begin[1]));
    // A removed mesh needs only its id and event.
    EXPECT_EQ(nullptr, QelMeshPkgMeshGetFociConst(&meshes->begin[1]));
    // Compares the whole document, so it also fixes the order of the members: id, gateway, foci,
    // event, and after them the elements the reader did not know.
    EXPECT_EQ("<content version=\"2\" status=\"full\" unparsedAttr=\"v\"><p "
              "unparsedAttr=\"1\"><id>m1</id><gw>gw</gw>"
              "<f "
              "unparsedAttr=\"2\"><id>f1</id><ref>F</ref><evt>join</evt><ct>c1</ct><ct>c2</"
              "ct><more></more></f>"
              "<f><id>f2</id><evt>leave</evt></f><evt>add</evt></p><p><id>m2</id><evt>remove</"
              "evt></p><tail></tail>"
              "</content>",
              Encode(QelMeshPkgMeshPackageEncodeRoot, rich.doc));

    // A root without children; unknown texts; attributes where none is kept.
    Meshes empty("<content status=\"partial\"/>");
    // The mesh list may be missing altogether, but the status may not: <content/> is among the
    // refused texts below.
    ASSERT_NE(nullptr, empty.doc);
    EXPECT_EQ(nullptr, QelMeshPkgMeshPackageGetMeshesConst(empty.doc));
    EXPECT_FALSE(QelMeshPkgMeshPackageCheckVersion(empty.doc));
    Meshes unknown(
        "<content status=\"all\"><p><id>m</id><f><id>f</id><evt>part</evt></f><evt>change</evt></p>"
        "</content>");
    ASSERT_NE(nullptr, unknown.doc);
    // The three enumerations, on package, mesh and focus, treat an unknown word alike: the value
    // is -1 and the document is still accepted.
    EXPECT_EQ(-1, *QelMeshPkgMeshPackageGetStatusAttribute(unknown.doc));
    QelMeshPkgMesh* mesh = &unknown.doc->meshes.begin[0];
    EXPECT_EQ(-1, *QelMeshPkgMeshGetEvent(mesh));
    EXPECT_EQ(-1, *QelMeshPkgFocusGetEvent(&mesh->foci.begin[0]));
    // The id and gw elements refuse an attribute, although p and f accept and keep one in the rich
    // document.
    for (const char* text :
         {"<content/>",
          "<content status=\"full\"><p><id a=\"1\">m</id><evt>add</evt></p></content>",
          "<content status=\"full\"><p><id>m</id><gw a=\"1\">g</gw><evt>add</evt></p></content>"})
        EXPECT_EQ(nullptr, Meshes(text).doc) << text;

    // Built by the server.
    QelMeshPkgFocus focus;
    ASSERT_NE(nullptr,
              QelMeshPkgFocusConstruct(&focus, "f1", QELMESHPKGFOCUSEVENT_join, Allocator()));
    // Setting an empty text is not the same as leaving it unset: this focus is written with
    // <ref></ref>, while the one without a display text has no <ref>.
    QelMeshPkgFocusSetDisplayText(&focus, "");
    QelVector_QelMeshPkgFocus builtFoci;
    QelVector_QelMeshPkgFocusConstructDefault(&builtFoci, Allocator());
    QelVector_QelMeshPkgFocusPushBack(&builtFoci, &focus);
    QelMeshPkgMesh builtMesh;
    ASSERT_NE(nullptr,
              QelMeshPkgMeshConstruct(&builtMesh, "m1", QELMESHPKGMESHEVENT_update, Allocator()));
    QelMeshPkgMeshSetFoci(&builtMesh, &builtFoci);
    QelVector_QelMeshPkgMesh builtMeshes;
    QelVector_QelMeshPkgMeshConstructDefault(&builtMeshes, Allocator());
    QelVector_QelMeshPkgMeshPushBack(&builtMeshes, &builtMesh);
    QelMeshPkgMeshPackage package;
    // Takes only a status, unlike the participant package, which cannot be constructed without an
    // entry. The meshes are set afterwards.
    ASSERT_NE(nullptr, QelMeshPkgMeshPackageConstruct(&package, QELMESHPKGMESHPACKAGESTATUS_partial,
                                                      Allocator()));
    QelMeshPkgMeshPackageSetMeshes(&package, &builtMeshes);
    // The version was never set, so the root carries only the status.
    EXPECT_EQ("<content "
              "status=\"partial\"><p><id>m1</id><f><id>f1</id><ref></ref><evt>join</evt></"
              "f><evt>update</evt>"
              "</p></content>",
              Encode(QelMeshPkgMeshPackageEncodeRoot, &package));
    // Outermost first: the package, then each vector before the element that was pushed into it.
    QelMeshPkgMeshPackageDestruct(&package);
    QelVector_QelMeshPkgMeshDestruct(&builtMeshes);
    QelMeshPkgMeshDestruct(&builtMesh);
    QelVector_QelMeshPkgFocusDestruct(&builtFoci);
    QelMeshPkgFocusDestruct(&focus);
}

} // namespace
