// The worked example of the binding rules: the generated focus record of
// the mesh event package, its tables, wrappers and encoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "QelMeshPkg.h"
#include "XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

// Copies by length, so the result does not depend on a terminating zero and stays valid after the
// QelString is destructed.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Ties the record's lifetime to the scope. A failing ASSERT returns from the test at once, and the
// destructor still releases the record then.
struct Focus
{
    QelMeshPkgFocus f;
    Focus() { QelMeshPkgFocusConstructDefaultInternal_(&f, Allocator()); }
    ~Focus() { QelMeshPkgFocusDestruct(&f); }
};

// Returns a copy of the text, taken before the output string is destructed, so the caller has
// nothing to release. The namespace is switched off here; the test of the namespaced root calls
// the encoder itself.
std::string Encode(const QelMeshPkgFocus* f, bool shortNames)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelMeshPkgFocusEncodeRoot(f, false, shortNames, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

// Compares the offsets for order alone, so padding between members does not matter. Schema members
// come first, then the presence word, the attributes and the allocator.
TEST(QelXsdMesh, RecordLayoutFollowsSchemaOrder)
{
    EXPECT_LT(offsetof(QelMeshPkgFocus, id), offsetof(QelMeshPkgFocus, displayText));
    EXPECT_LT(offsetof(QelMeshPkgFocus, displayText), offsetof(QelMeshPkgFocus, event));
    EXPECT_LT(offsetof(QelMeshPkgFocus, event), offsetof(QelMeshPkgFocus, contactUri));
    EXPECT_LT(offsetof(QelMeshPkgFocus, contactUri), offsetof(QelMeshPkgFocus, unparsed));
    EXPECT_LT(offsetof(QelMeshPkgFocus, unparsed), offsetof(QelMeshPkgFocus, presence));
    EXPECT_LT(offsetof(QelMeshPkgFocus, presence), offsetof(QelMeshPkgFocus, attributes));
    EXPECT_LT(offsetof(QelMeshPkgFocus, attributes), offsetof(QelMeshPkgFocus, allocator));
    // The event is a plain four-byte integer rather than a C++ enum, which lets it hold -1 for an
    // unknown text beside 0 and 1.
    EXPECT_EQ(sizeof(QelMeshPkgFocusEvent), 4u);
    // The operand of sizeof is not evaluated, so the null pointer is never followed. The equal
    // sizes show that the vector itself sits in the record.
    EXPECT_EQ(sizeof(((QelMeshPkgFocus*)nullptr)->contactUri), sizeof(QelVector_QelString));
}

TEST(QelXsdMesh, PresenceBitsGovernGetters)
{
    Focus x;
    QelMeshPkgFocus* f = &x.f;
    // Presence bits belong to optional members. The required id and event have none, so the word
    // is 0 while both can already be read.
    EXPECT_EQ(f->presence, 0u);
    EXPECT_STREQ(QelMeshPkgFocusGetId(f), ""); // required: always there
    EXPECT_EQ(QelMeshPkgFocusGetDisplayText(f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetContactUri(f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetUnparsedAttrAttribute(f), nullptr);
    // A null record is accepted and gives a null result, so a chain of getters can be checked at
    // its end.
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
    // The setter copies the vector: uris is destructed on the next line, and the record still
    // reports two items.
    ASSERT_NE(QelMeshPkgFocusSetContactUriWithString_(f, &uris), nullptr);
    QelVector_QelStringDestruct(&uris);
    // displayText owns bit 0 and contactUri bit 1, so with both set the word is 1 + 2 = 3.
    EXPECT_EQ(f->presence, 3u);
    ASSERT_NE(QelMeshPkgFocusGetContactUriConst(f), nullptr);
    EXPECT_EQ(QelVector_QelStringSize(QelMeshPkgFocusGetContactUriConst(f)), 2u);

    QelMeshPkgFocusSetUnparsedAttrAttribute(f, "v");
    // The attributes have a presence word of their own whose bits start again at 0, so this 1 does
    // not collide with the bit of displayText.
    EXPECT_EQ(f->attributes.presence, 1u);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(f), "v");

    // Copy and assignment follow presence, including removal.
    QelMeshPkgFocus copy;
    ASSERT_NE(QelMeshPkgFocusConstructCopy(&copy, f), nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetDisplayText(&copy), "Alice");
    Focus empty;
    // Assignment replaces the whole state instead of merging it. The copy held a display text,
    // contacts and an attribute; after taking over an empty record, its optional members read as
    // absent again.
    ASSERT_NE(QelMeshPkgFocusAssign(&copy, &empty.f), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetDisplayText(&copy), nullptr);
    EXPECT_EQ(QelMeshPkgFocusGetContactUri(&copy), nullptr);
    EXPECT_EQ(copy.attributes.presence, 0u);
    QelMeshPkgFocusDestruct(&copy);
}

// The tables the runtime walks, reached through the exported type record.
TEST(QelXsdMesh, TablesCarryTheSchema)
{
    const QelXsdTypeInfo& t = TypeInfo_QelMeshPkgFocus;
    EXPECT_STREQ(t.name, "QelMeshPkgFocus");
    EXPECT_EQ(t.extensionBase, nullptr);
    EXPECT_EQ(t.choice, nullptr);
    ASSERT_NE(t.sequence, nullptr);
    EXPECT_EQ(t.sequence->kind, QEL_XSD_KIND_SEQUENCE);
    // Node ids tie the tables to the generated wrappers: the parts run from 56 to 60 and the
    // attribute is 61, the same numbers that the wrapper names in the next test carry.
    EXPECT_EQ(t.sequence->nodeId, 53u);
    // Asserted, not just expected, because the loop below indexes five parts.
    ASSERT_EQ(t.sequence->partCount, 5);
    // One expected row of the table: the occurrence bounds, the node id, the short tag (null where
    // there is none) and two flags. The rows stand in schema order, and the loop compares them by
    // index, so a reordered table fails too.
    struct Part
    {
        const char* name;
        int lo, hi;
        uint64_t id;
        const char* shortName;
        bool wildcard;
        bool repeated;
    };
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
        // All five parts can create, hand over and destroy a value. The three item functions exist
        // for repeated parts alone, whose value is a vector filled one item at a time.
        EXPECT_NE(p->create, nullptr);
        EXPECT_NE(p->modify, nullptr);
        EXPECT_NE(p->destroy, nullptr);
        EXPECT_EQ(p->createItem != nullptr, parts[i].repeated);
        EXPECT_EQ(p->append != nullptr, parts[i].repeated);
        EXPECT_EQ(p->destroyItem != nullptr, parts[i].repeated);
    }
    EXPECT_EQ(t.sequence->parts[0]->type, &TypeInfo_xsanyURI);
    EXPECT_EQ(t.sequence->parts[4]->type, &TypeInfo_xsanyType);
    const QelXsdTypeInfo* e = t.sequence->parts[2]->type;
    EXPECT_EQ(e, &TypeInfo_QelMeshPkgFocusEvent);
    // For this enumeration the restricted type is the type itself, so the list of values is found
    // on the same record.
    EXPECT_EQ(e->restrictedType, e);
    ASSERT_NE(e->restriction, nullptr);
    // The position in this list is the value stored in the record: leave is 0 and join is 1.
    EXPECT_STREQ(e->restriction->enumeration[0], "leave");
    EXPECT_STREQ(e->restriction->enumeration[1], "join");
    EXPECT_STREQ(e->restriction->enumeration[2], "");
    ASSERT_EQ(t.attrCount, 1);
    EXPECT_STREQ(t.attrs[0]->name, "unparsedAttr");
    EXPECT_EQ(t.attrs[0]->use, QEL_XSD_USE_ANY);
    EXPECT_EQ(t.attrs[0]->nodeId, 61u);
    EXPECT_EQ(t.attrs[0]->type, &TypeInfo_xsanyType);
    // Compares addresses, not contents: the schema's root must lead to this very type record.
    EXPECT_EQ(QelMeshPkgFocusGetSchema()->root->type, &t);
}

// Plays the part of the parser by calling the table's function pointers by hand: create a value,
// fill it, hand it to the record with modify, then destroy it.
TEST(QelXsdMesh, WrappersOfNode56AndAttribute61)
{
    Focus x;
    const QelXsdParticle* id = TypeInfo_QelMeshPkgFocus.sequence->parts[0];
    // CWrapper56: an empty string; MWrapper56: assigned to the id member.
    auto* value = static_cast<QelString*>(id->create(Allocator()));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(QelStringGetLength(value), 0u);
    QelStringAssignCStr(value, "sip:focus@example.com");
    // Handing over copies the value. The temporary still belongs to the caller, who destroys it
    // even after success, and the id remains readable afterwards.
    EXPECT_TRUE(id->modify(&x.f, value));
    id->destroy(value, Allocator()); // DWrapper56
    EXPECT_STREQ(QelMeshPkgFocusGetId(&x.f), "sip:focus@example.com");

    // AttrXmlSetFn61_: the text lands in unparsedAttr with its bit.
    QelString text;
    QelStringConstructCStr(&text, "x=1", Allocator());
    // The setter also copies, as the text is destructed before the attribute is read back.
    EXPECT_TRUE(TypeInfo_QelMeshPkgFocus.attrs[0]->set(&x.f, &text, Allocator()));
    QelStringDestruct(&text);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(&x.f), "x=1");
    EXPECT_EQ(x.f.attributes.presence, 1u);

    // contactUri: items are appended by AWrapper59 and handed over by MWrapper59.
    const QelXsdParticle* ct = TypeInfo_QelMeshPkgFocus.sequence->parts[3];
    // The vector is passed around as an untyped pointer; only the functions of the same table row
    // know its real type, so rows must not be mixed.
    void* vector = ct->create(Allocator());
    for (const char* uri : {"sip:1", "sip:2"})
    {
        auto* item = static_cast<QelString*>(ct->createItem(Allocator()));
        QelStringAssignCStr(item, uri);
        // Append copies the item too, so the item is destroyed in every turn, and the vector
        // separately once it has been handed over.
        EXPECT_TRUE(ct->append(vector, item));
        ct->destroyItem(item, Allocator());
    }
    EXPECT_TRUE(ct->modify(&x.f, vector));
    ct->destroy(vector, Allocator());
    ASSERT_NE(QelMeshPkgFocusGetContactUri(&x.f), nullptr);
    EXPECT_EQ(Str(QelVector_QelStringAt(QelMeshPkgFocusGetContactUri(&x.f), 1)), "sip:2");
}

TEST(QelXsdMesh, EnumerationConversion)
{
    struct Case
    {
        const char* text;
        QelMeshPkgFocusEvent value;
    };
    // The match is exact: a different case (Join) or an extra letter (joins) counts as unknown and
    // gives -1.
    for (const Case& c :
         {Case{"leave", 0}, Case{"join", 1}, Case{"Join", -1}, Case{"", -1}, Case{"joins", -1}})
    {
        QelString text;
        QelStringConstructCStr(&text, c.text, Allocator());
        // The start value is none of the expected results, so a conversion that left its output
        // untouched on a mismatch would be noticed.
        QelMeshPkgFocusEvent v = 12345;
        QelMeshPkgFocusEventConvXml2C(&v, &text);
        EXPECT_EQ(v, c.value) << c.text;
        QelStringDestruct(&text);
    }
    // The valid range is 0 to 1. Both neighbours, -1 and 2, give the fixed error text instead of
    // an access outside the names.
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(1), "join");
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(-1), "ERROR!");
    EXPECT_STREQ(QelMeshPkgFocusEventToCStr(2), "ERROR!");
}

constexpr const char kLong[] = "<focus unparsedAttr=\"u\"><id>sip:f@x</id><displayText>Bob &amp; "
                               "Co</displayText><event>join</event>"
                               "<contactUri>sip:1</contactUri><contactUri>sip:2</contactUri><extra "
                               "a=\"1\">t<b/></extra></focus>";
// The same document in short tags: displayText is ref, event is evt and contactUri is ct. The
// names focus and id are equal in both forms, and the unknown extra element keeps its own tags.
constexpr const char kShort[] =
    "<focus unparsedAttr=\"u\"><id>sip:f@x</id><ref>Bob &amp; Co</ref><evt>join</evt>"
    "<ct>sip:1</ct><ct>sip:2</ct><extra a=\"1\">t<b></b></extra></focus>";

TEST(QelXsdMesh, EncodeOrderAndRoundTrips)
{
    QelMeshPkgFocus* f = QelMeshPkgFocusCreateFromXml(kLong, Allocator());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetDisplayText(f), "Bob & Co");
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(f), 1);
    ASSERT_NE(QelMeshPkgFocusGetUnparsed(f), nullptr);
    EXPECT_EQ(Str(QelVector_QelStringAt(QelMeshPkgFocusGetUnparsed(f), 0)),
              "<extra a=\"1\">t<b></b></extra>");
    // Both texts are taken before the record is destroyed, and they serve as input and as
    // expectation in the loop below.
    const std::string longText = Encode(f, false);
    const std::string shortText = Encode(f, true);
    QelMeshPkgFocusDestroy(f);
    std::string expectedLong = kLong;
    // Raw elements are stored with separate start and end tags, so the four characters of the
    // empty-element tag are replaced in the expectation. Otherwise the long output must equal the
    // input exactly.
    expectedLong.replace(expectedLong.find("<b/>"), 4, "<b></b>");
    EXPECT_EQ(longText, expectedLong);
    EXPECT_EQ(shortText, kShort);

    // Short tags are read wherever long ones are, and both forms round-trip.
    for (const std::string& doc : {longText, shortText})
    {
        QelMeshPkgFocus* again = QelMeshPkgFocusCreateFromXml(doc.c_str(), Allocator());
        ASSERT_NE(again, nullptr) << doc;
        EXPECT_EQ(Encode(again, false), longText);
        EXPECT_EQ(Encode(again, true), shortText);
        QelMeshPkgFocusDestroy(again);
    }
}

// The prefix of the input is not remembered. Elements written with m: are matched by their local
// names, and the output uses the package's own prefix on the root alone.
TEST(QelXsdMesh, NamespacedRoot)
{
    QelMeshPkgFocus* f = QelMeshPkgFocusCreateFromXml(
        "<m:focus xmlns:m=\"urn:x\"><m:id>a</m:id><m:event>leave</m:event></m:focus>", Allocator());
    ASSERT_NE(f, nullptr);
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    ASSERT_TRUE(QelMeshPkgFocusEncodeRoot(f, true, false, &out));
    EXPECT_EQ(Str(&out), "<QelMeshPkg:focus xmlns:QelMeshPkg=\"" QELMESHPKG_NAMESPACE
                         "\"><id>a</id><event>leave</event></QelMeshPkg:focus>");
    QelStringDestruct(&out);
    QelMeshPkgFocusDestroy(f);
}

// Neither a nor b is declared, and the record has a single slot for such attributes. They are
// stored in document order, so the second value, 2, overwrites the first.
TEST(QelXsdMesh, UnknownAttributesKeepTheLastValue)
{
    QelMeshPkgFocus* f = QelMeshPkgFocusCreateFromXml(
        "<focus a=\"1\" b=\"2\"><id>x</id><event>leave</event></focus>", Allocator());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(QelMeshPkgFocusGetUnparsedAttrAttribute(f), "2");
    QelMeshPkgFocusDestroy(f);
}

TEST(QelXsdMesh, UnmatchedEnumerationIsUnknown)
{
    // The first value ("leave") is a real answer: an unknown text must not
    // become it.
    QelMeshPkgFocus* f =
        QelMeshPkgFocusCreateFromXml("<focus><id>x</id><event>maybe</event></focus>", Allocator());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(f), -1);
    // The unknown value is written as an empty event element, so the required element keeps its
    // place in the output.
    EXPECT_EQ(Encode(f, false), "<focus><id>x</id><event></event></focus>");
    QelMeshPkgFocusDestroy(f);
    // A document that ends without the required event is still accepted. It reads as -1 too, so a
    // caller cannot tell an absent event from an unmatched one by the value.
    f = QelMeshPkgFocusCreateFromXml("<focus><id>x</id></focus>", Allocator());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*QelMeshPkgFocusGetEvent(f), -1);
    QelMeshPkgFocusDestroy(f);
}

} // namespace
