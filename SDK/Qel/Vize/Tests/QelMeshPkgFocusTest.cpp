// The focus record of the mesh event package, the worked example of the
// binding rules: its tables with the published node ids, its wrappers and
// its encoder, read and written inside a mesh document.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "QelMeshPackage.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Holds a default-constructed record for the length of a test; the destructor releases it even
// when a failed ASSERT leaves the test early.
struct Focus
{
    QelMeshPkgFocus f;
    Focus() { QelMeshPkgFocusConstructDefaultInternal_(&f, Allocator()); }
    ~Focus() { QelMeshPkgFocusDestruct(&f); }
};

// One flag picks both the root tag and the tags inside, so "f" goes with the short child tags and
// "foci" with the long ones. The result is copied out before the encoder's string is destructed.
std::string Encode(const QelMeshPkgFocus* f, bool shortNames)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelMeshPkgFocusEncode(f, shortNames ? "f" : "foci", "", "", shortNames, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

// A focus read as the one focus of a mesh document.
struct FocusDoc
{
    // Owned here and handed to the destroy call with the object, also when parsing gave null. The
    // focus pointer leads into this document's own vector, so it must not be used after the
    // FocusDoc is gone.
    QelMeshPkgMeshPackage* doc;
    QelMeshPkgFocus* focus = nullptr;
    explicit FocusDoc(const std::string& focusText)
    {
        const std::string text = "<content status=\"full\"><meshes><id>m</id>" + focusText +
                                 "<event>add</event></meshes></content>";
        doc = QelMeshPkgMeshPackageCreateFromXml(text.c_str(), Allocator());
        // The checks run in this order so that neither a null document nor an empty vector is
        // indexed; focus stays null unless exactly one mesh with exactly one focus was read, which
        // is what the callers assert on.
        if (doc != nullptr && QelVector_QelMeshPkgMeshSize(&doc->meshes) == 1 &&
            QelVector_QelMeshPkgFocusSize(&doc->meshes.begin[0].foci) == 1)
            focus = doc->meshes.begin[0].foci.begin;
    }
    ~FocusDoc() { QelMeshPkgMeshPackageDestroy(doc); }
    // A copy would hold the same doc pointer and destroy it a second time.
    FocusDoc(const FocusDoc&) = delete;
    FocusDoc& operator=(const FocusDoc&) = delete;
};

TEST(QelMeshPkgFocus, RecordLayoutFollowsSchemaOrder)
{
    EXPECT_LT(offsetof(QelMeshPkgFocus, id), offsetof(QelMeshPkgFocus, displayText));
    EXPECT_LT(offsetof(QelMeshPkgFocus, displayText), offsetof(QelMeshPkgFocus, event));
    EXPECT_LT(offsetof(QelMeshPkgFocus, event), offsetof(QelMeshPkgFocus, contactUri));
    EXPECT_LT(offsetof(QelMeshPkgFocus, contactUri), offsetof(QelMeshPkgFocus, unparsed));
    EXPECT_LT(offsetof(QelMeshPkgFocus, unparsed), offsetof(QelMeshPkgFocus, presence));
    EXPECT_LT(offsetof(QelMeshPkgFocus, presence), offsetof(QelMeshPkgFocus, attributes));
    EXPECT_LT(offsetof(QelMeshPkgFocus, attributes), offsetof(QelMeshPkgFocus, allocator));
    EXPECT_EQ(sizeof(QelMeshPkgFocusEvent), 4u);
    // The vector sits inside the record rather than behind a pointer. sizeof does not evaluate its
    // operand, so the null pointer is never read.
    EXPECT_EQ(sizeof(((QelMeshPkgFocus*)nullptr)->contactUri), sizeof(QelVector_QelString));
}

TEST(QelMeshPkgFocus, PresenceBitsGovernGetters)
{
    Focus x;
    QelMeshPkgFocus* f = &x.f;
    EXPECT_EQ(f->presence, 0u);
    EXPECT_STREQ(QelMeshPkgFocusGetId(f), ""); // required: always there
    EXPECT_EQ(QelMeshPkgFocusGetDisplayText(f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetContactUri(f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetUnparsedAttrAttribute(f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetId(nullptr), nullptr);
    // A missing required enumeration reads as unknown, never as "leave".
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(f), -1);

    EXPECT_STREQ(QelMeshPkgFocusSetDisplayText(f, "Alice"), "Alice");
    EXPECT_EQ(f->presence, 1u);
    EXPECT_STREQ(QelMeshPkgFocusGetDisplayText(f), "Alice");

    QelVector_QelString uris;
    QelVector_QelStringConstructDefault(&uris, Allocator());
    QelStringVectorAddCStr(&uris, "sip:a", false);
    QelStringVectorAddCStr(&uris, "sip:b", false);
    ASSERT_NE(QelMeshPkgFocusSetContactUriWithString_(f, &uris), nullptr);
    // The source vector goes away before the record is read, so the two entries counted below must
    // be the record's own.
    QelVector_QelStringDestruct(&uris);
    // 3 is bit 0 for displayText plus bit 1 for contactUri; setting one member leaves the other's
    // bit alone.
    EXPECT_EQ(f->presence, 3u);
    ASSERT_NE(QelMeshPkgFocusGetContactUriConst(f), nullptr);
    EXPECT_EQ(QelVector_QelStringSize(QelMeshPkgFocusGetContactUriConst(f)), 2u);

    QelMeshPkgFocusSetUnparsedAttrAttribute(f, "v");
    // Attributes have a presence word of their own, so this bit 0 does not clash with
    // displayText's bit 0.
    EXPECT_EQ(f->attributes.presence, 1u);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(f), "v");

    // Copy and assignment follow presence, including removal.
    QelMeshPkgFocus copy;
    ASSERT_NE(QelMeshPkgFocusConstructCopy(&copy, f), nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetDisplayText(&copy), "Alice");
    Focus empty;
    ASSERT_NE(QelMeshPkgFocusAssign(&copy, &empty.f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetDisplayText(&copy), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetContactUri(&copy), nullptr);
    EXPECT_EQ(copy.attributes.presence, 0u);
    // copy is a bare record, so it is released by hand; x and empty release theirs in their
    // destructors.
    QelMeshPkgFocusDestruct(&copy);
}

// The tables the runtime walks, reached through the exported type record.
TEST(QelMeshPkgFocus, TablesCarryTheSchema)
{
    const QelXsdTypeInfo& t = TypeInfo_QelMeshPkgFocus;
    EXPECT_STREQ(t.name, "QelMeshPkgFocus");
    EXPECT_EQ(t.extensionBase, nullptr);
    EXPECT_EQ(t.choice, nullptr);
    ASSERT_NE(t.sequence, nullptr);
    EXPECT_EQ(t.sequence->kind, QEL_XSD_KIND_SEQUENCE);
    EXPECT_EQ(t.sequence->nodeId, 53u);
    ASSERT_EQ(t.sequence->partCount, 5);
    struct Part
    {
        const char* name;
        int lo, hi;
        uint64_t id;
        const char* shortName;
        bool wildcard;
        bool repeated;
    };
    // Columns follow Part: name, occurrence limits, node id, short tag, wildcard and repeated. The
    // ids run from 56 to 60 in sequence order, and the attribute checked further down continues
    // with 61.
    const Part parts[] = {{"id", 1, 1, 56, "id", false, false},
                          {"displayText", 0, 1, 57, "ref", false, false},
                          {"event", 1, 1, 58, "evt", false, false},
                          {"contactUri", 0, QEL_XSD_UNBOUNDED, 59, "ct", false, true},
                          {"unparsed", 0, QEL_XSD_UNBOUNDED, 60, nullptr, true, true}};
    for (int i = 0; i < 5; ++i)
    {
        const QelXsdParticle* p = t.sequence->parts[i];
        EXPECT_EQ(p->kind, QEL_XSD_KIND_ELEMENT);
        EXPECT_STREQ(p->name, parts[i].name);
        EXPECT_EQ(p->minOccurs, parts[i].lo);
        EXPECT_EQ(p->maxOccurs, parts[i].hi);
        EXPECT_EQ(p->nodeId, parts[i].id);
        if (parts[i].shortName)
        {
            EXPECT_STREQ(p->shortName, parts[i].shortName);
        }
        else
        {
            EXPECT_EQ(p->shortName, nullptr);
        }
        EXPECT_EQ(p->wildcard != 0, parts[i].wildcard);
        EXPECT_NE(p->create, nullptr);
        EXPECT_NE(p->modify, nullptr);
        EXPECT_NE(p->destroy, nullptr);
        // Item callbacks exist just where a part may repeat: contactUri and unparsed build a
        // vector piece by piece, while id, displayText and event need only create, modify and
        // destroy.
        EXPECT_EQ(p->createItem != nullptr, parts[i].repeated);
        EXPECT_EQ(p->append != nullptr, parts[i].repeated);
        EXPECT_EQ(p->destroyItem != nullptr, parts[i].repeated);
    }
    EXPECT_EQ(t.sequence->parts[0]->type, &TypeInfo_xsanyURI);
    EXPECT_EQ(t.sequence->parts[4]->type, &TypeInfo_xsanyType);
    const QelXsdTypeInfo* e = t.sequence->parts[2]->type;
    EXPECT_EQ(e, &TypeInfo_QelMeshPkgFocusEvent);
    // The enumeration names itself as its restricted type, and the position of a text in its list
    // is the value the converter yields: "leave" is 0, "join" is 1.
    EXPECT_EQ(e->restrictedType, e);
    ASSERT_NE(e->restriction, nullptr);
    EXPECT_STREQ(e->restriction->enumeration[0], "leave");
    EXPECT_STREQ(e->restriction->enumeration[1], "join");
    EXPECT_STREQ(e->restriction->enumeration[2], "");
    ASSERT_EQ(t.attrCount, 1);
    EXPECT_STREQ(t.attrs[0]->name, "unparsedAttr");
    EXPECT_EQ(t.attrs[0]->use, QEL_XSD_USE_ANY);
    EXPECT_EQ(t.attrs[0]->nodeId, 61u);
    EXPECT_EQ(t.attrs[0]->type, &TypeInfo_xsanyType);
    // The mesh record holds its foci through this type.
    EXPECT_EQ(TypeInfo_QelMeshPkgMesh.sequence->parts[2]->type, &t);
}

TEST(QelMeshPkgFocus, WrappersOfNode56AndAttribute61)
{
    Focus x;
    const QelXsdParticle* id = TypeInfo_QelMeshPkgFocus.sequence->parts[0];
    // CWrapper56: an empty string; MWrapper56: assigned to the id member.
    auto* value = static_cast<QelString*>(id->create(Allocator()));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(QelStringGetLength(value), 0u);
    QelStringAssignCStr(value, "sip:focus@example.com");
    // modify does not take over the temporary: it is destroyed right after, and the getter still
    // finds the text in the record.
    EXPECT_TRUE(id->modify(&x.f, value));
    id->destroy(value, Allocator()); // DWrapper56
    EXPECT_STREQ(QelMeshPkgFocusGetId(&x.f), "sip:focus@example.com");

    // AttrXmlSetFn61_: the text lands in unparsedAttr with its bit.
    QelString text;
    QelStringConstructCStr(&text, "x=1", Allocator());
    EXPECT_TRUE(TypeInfo_QelMeshPkgFocus.attrs[0]->set(&x.f, &text, Allocator()));
    QelStringDestruct(&text);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(&x.f), "x=1");
    EXPECT_EQ(x.f.attributes.presence, 1u);

    // contactUri: items are appended by AWrapper59 and handed over by MWrapper59.
    const QelXsdParticle* ct = TypeInfo_QelMeshPkgFocus.sequence->parts[3];
    // Each item is created, filled, appended and destroyed, then the whole vector is handed to the
    // record and destroyed too. The destroy comes last each time, because append and modify still
    // read the temporary.
    void* vector = ct->create(Allocator());
    for (const char* uri : {"sip:1", "sip:2"})
    {
        auto* item = static_cast<QelString*>(ct->createItem(Allocator()));
        QelStringAssignCStr(item, uri);
        EXPECT_TRUE(ct->append(vector, item));
        ct->destroyItem(item, Allocator());
    }
    EXPECT_TRUE(ct->modify(&x.f, vector));
    ct->destroy(vector, Allocator());
    ASSERT_NE(QelMeshPkgFocusGetContactUri(&x.f), nullptr);
    EXPECT_EQ(Str(QelVector_QelStringAt(QelMeshPkgFocusGetContactUri(&x.f), 1)), "sip:2");
}

TEST(QelMeshPkgFocus, EnumerationConversion)
{
    struct Case
    {
        const char* text;
        QelMeshPkgFocusEvent value;
    };
    // Matching is exact: a different case ("Join"), a longer text ("joins") and no text at all
    // give -1.
    for (const Case& c :
         {Case{"leave", 0}, Case{"join", 1}, Case{"Join", -1}, Case{"", -1}, Case{"joins", -1}})
    {
        QelString text;
        QelStringConstructCStr(&text, c.text, Allocator());
        // The start value is none of the expected results, so a converter that left the output
        // untouched for an unmatched text would be noticed.
        QelMeshPkgFocusEvent v = 12345;
        QelMeshPkgFocusEventConvXml2C(&v, &text);
        EXPECT_EQ(v, c.value) << c.text;
        QelStringDestruct(&text);
    }
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(1), "join");
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(-1), "ERROR!");
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(2), "ERROR!");
}

constexpr const char kLong[] = "<foci unparsedAttr=\"u\"><id>sip:f@x</id><displayText>Bob &amp; "
                               "Co</displayText><event>join</event>"
                               "<contactUri>sip:1</contactUri><contactUri>sip:2</contactUri><extra "
                               "a=\"1\">t<b/></extra></foci>";
constexpr const char kShort[] =
    "<f unparsedAttr=\"u\"><id>sip:f@x</id><ref>Bob &amp; Co</ref><evt>join</evt>"
    "<ct>sip:1</ct><ct>sip:2</ct><extra a=\"1\">t<b></b></extra></f>";

TEST(QelMeshPkgFocus, EncodeOrderAndRoundTrips)
{
    FocusDoc parsed(kLong);
    QelMeshPkgFocus* f = parsed.focus;
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetDisplayText(f), "Bob & Co");
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(f), 1);
    // Undeclared elements are kept as markup in text form, with the empty b expanded to an opening
    // and a closing tag.
    ASSERT_NE(QelMeshPkgFocusGetUnparsed(f), nullptr);
    EXPECT_EQ(Str(QelVector_QelStringAt(QelMeshPkgFocusGetUnparsed(f), 0)),
              "<extra a=\"1\">t<b></b></extra>");
    const std::string longText = Encode(f, false);
    const std::string shortText = Encode(f, true);
    std::string expectedLong = kLong;
    // The four characters of the self-closing b are the one place where the encoder's output
    // differs from what was read.
    expectedLong.replace(expectedLong.find("<b/>"), 4, "<b></b>");
    EXPECT_EQ(longText, expectedLong);
    EXPECT_EQ(shortText, kShort);

    // Short tags are read wherever long ones are, and both forms round-trip.
    for (const std::string& doc : {longText, shortText})
    {
        FocusDoc again(doc);
        ASSERT_NE(again.focus, nullptr) << doc;
        // Whichever form was read, both outputs come back identical, so the record holds no trace
        // of the tag style.
        EXPECT_EQ(Encode(again.focus, false), longText);
        EXPECT_EQ(Encode(again.focus, true), shortText);
    }
}

TEST(QelMeshPkgFocus, NamespacedRoot)
{
    // The input binds its prefix m to another namespace and mixes the long tag content with the
    // short p and evt, yet it is read by local name. On output the prefix goes on the root alone
    // and the long tags return.
    QelMeshPkgMeshPackage* doc = QelMeshPkgMeshPackageCreateFromXml(
        "<m:content xmlns:m=\"urn:x\" "
        "status=\"full\"><m:p><m:id>a</m:id><m:evt>remove</m:evt></m:p></m:content>",
        Allocator());
    ASSERT_NE(doc, nullptr);
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    ASSERT_TRUE(QelMeshPkgMeshPackageEncodeRoot(doc, true, false, &out));
    EXPECT_EQ(
        Str(&out),
        "<QelMeshPkg:content xmlns:QelMeshPkg=\"" QELMESHPKG_NAMESPACE
        "\" status=\"full\"><meshes><id>a</id><event>remove</event></meshes></QelMeshPkg:content>");
    QelStringDestruct(&out);
    QelMeshPkgMeshPackageDestroy(doc);
}

TEST(QelMeshPkgFocus, UnknownAttributesKeepTheLastValue)
{
    // Neither a nor b is declared, and the record has a single slot for such values: a stores "1",
    // then b replaces it with "2".
    FocusDoc parsed("<foci a=\"1\" b=\"2\"><id>x</id><event>leave</event></foci>");
    ASSERT_NE(parsed.focus, nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(parsed.focus), "2");
}

TEST(QelMeshPkgFocus, UnmatchedEnumerationIsUnknown)
{
    // The first value ("leave") is a real answer: an unknown text must not
    // become it.
    FocusDoc unknown("<foci><id>x</id><event>maybe</event></foci>");
    ASSERT_NE(unknown.focus, nullptr);
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(unknown.focus), -1);
    // The text "maybe" is not kept: written back, -1 becomes an event element with nothing in it.
    EXPECT_EQ(Encode(unknown.focus, false), "<foci><id>x</id><event></event></foci>");
    // A required element may be absent without the document being refused; the getter then reports
    // -1.
    FocusDoc missing("<foci><id>x</id></foci>");
    ASSERT_NE(missing.focus, nullptr);
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(missing.focus), -1);
}

} // namespace
