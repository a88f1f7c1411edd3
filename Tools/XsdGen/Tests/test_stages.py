"""One test class per stage of the schema code generator, each on a small
schema of its own. Run: python3 -m unittest discover -s Tools/XsdGen/Tests"""
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from schemagen.generator import Generator  # noqa: E402
from schemagen.model import SchemaError, UNBOUNDED  # noqa: E402
from schemagen.reader import parse_schema  # noqa: E402
from schemagen.resolver import prepare  # noqa: E402

BASE = """\
vocabulary QelT
namespace http://schemas.zelto.invalid/ns/QelT.xsd
nsprefix T

enum QelTKind
    low
    high

complex QelTItem
    element name string 1 short=n
    element kind QelTKind 0..1
    attribute weight unsignedInt optional

choice QelTBody enum-prefix=QELTBODY
    element text string
    element items QelTItem 1..n
    any unparsed 1

complex QelTDoc
    element title string 1
    element item QelTItem 0..n short=it
    element count int 0..n
    choice body QelTBody 1
    any unparsed 0..n
    attribute version int required

root doc QelTDoc
"""

IMPORTING = """\
vocabulary QelU
namespace http://schemas.zelto.invalid/ns/QelU.xsd
nsprefix U
import QelT.xsdgen

complex QelUCmd extends=QelTItem
    element extra QelTKind 0..1

root cmd QelUCmd
"""


class SchemaFiles:
    def __init__(self, **files):
        self.dir = tempfile.TemporaryDirectory()
        self.paths = {}
        for name, text in files.items():
            path = os.path.join(self.dir.name, name + ".xsdgen")
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
            self.paths[name] = path

    def read(self, name):
        return parse_schema(self.paths[name], [self.dir.name])

    def close(self):
        self.dir.cleanup()


def generate(files, name):
    schema = files.read(name)
    prepare(schema)
    gen = Generator(schema, name)
    gen.emit()
    gen.tables()
    return gen.h.text(), gen.source()


class ReaderStage(unittest.TestCase):
    def setUp(self):
        self.files = SchemaFiles(QelT=BASE)

    def tearDown(self):
        self.files.close()

    def test_types_members_bounds_and_tags(self):
        s = self.files.read("QelT")
        doc = s.types["QelTDoc"]
        members = {m.name: m for m in doc.members}
        self.assertEqual(["title", "item", "count", "body", "unparsed"], [m.name for m in doc.members])
        self.assertEqual((1, 1), (members["title"].lo, members["title"].hi))
        self.assertEqual((0, UNBOUNDED), (members["item"].lo, members["item"].hi))
        self.assertEqual("it", members["item"].short)
        self.assertEqual("any", members["unparsed"].kind)
        self.assertEqual(["version"], [a.name for a in doc.attributes])
        self.assertEqual(["low", "high"], s.types["QelTKind"].values)
        self.assertEqual(["text", "items", "unparsed"], [m.name for m in s.types["QelTBody"].alternatives])

    def test_refuses_a_bad_line_with_its_number(self):
        files = SchemaFiles(Bad="vocabulary QelB\ncomplex QelBX\n    element a string 2..1\n")
        try:
            with self.assertRaises(SchemaError) as caught:
                files.read("Bad")
            self.assertIn(":3", str(caught.exception))
        finally:
            files.close()


    def test_refuses_an_option_value_it_does_not_know(self):
        files = SchemaFiles(Bad="vocabulary QelB\noption construct-choice=maybe\n")
        try:
            with self.assertRaises(SchemaError) as caught:
                files.read("Bad")
            self.assertIn("omit|argument", str(caught.exception))
        finally:
            files.close()


class ResolverStage(unittest.TestCase):
    def setUp(self):
        self.files = SchemaFiles(QelT=BASE, QelU=IMPORTING)

    def tearDown(self):
        self.files.close()

    def test_names_resolve_across_imports_and_bases(self):
        s = self.files.read("QelU")
        prepare(s)
        cmd = s.types["QelUCmd"]
        self.assertEqual("QelTItem", cmd.base.name)
        self.assertTrue(cmd.base.imported)
        self.assertEqual("QelTKind", cmd.members[0].type.name)

    def test_node_ids_are_unique_and_stable(self):
        def ids():
            s = self.files.read("QelT")
            prepare(s)
            out = []
            for t in s.types.values():
                out += [m.id for m in getattr(t, "members", []) + getattr(t, "alternatives", [])]
                out += [a.id for a in getattr(t, "attributes", [])]
            return out
        first = ids()
        self.assertEqual(len(first), len(set(first)))
        self.assertEqual(first, ids())

    def test_an_unknown_type_is_refused(self):
        files = SchemaFiles(Bad="vocabulary QelB\ncomplex QelBX\n    element a QelNowhere 1\nroot x QelBX\n")
        try:
            with self.assertRaises(SchemaError):
                prepare(files.read("Bad"))
        finally:
            files.close()


class EmittingStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = SchemaFiles(QelT=BASE, QelU=IMPORTING)
        cls.header, cls.source = generate(cls.files, "QelT")

    @classmethod
    def tearDownClass(cls):
        cls.files.close()

    # ---- declarations
    def test_declares_the_numbered_choice_constructors(self):
        h = self.header
        self.assertIn("QelTBody* QelTBodyConstruct0(QelTBody* choice, const QelString* value, "
                      "QelAllocator* allocator);", h)
        self.assertIn("QelTBody* QelTBodyConstruct1(QelTBody* choice, const QelVector_QelTItem* value, "
                      "QelAllocator* allocator);", h)
        self.assertIn("QelTBody* QelTBodyConstruct2(QelTBody* choice, const QelString* value, "
                      "QelAllocator* allocator);", h)
        self.assertNotIn("QelTBodyConstruct3(", h)

    def test_declares_a_vector_encoder_per_own_item_type(self):
        self.assertIn("bool QelVectorQelTItemEncode(const QelVector_QelTItem* value, const char* name, "
                      "const char* prefix, const char* ns, bool shortNames, QelString* out);", self.header)
        # Built-in items use the runtime's encoders.
        self.assertNotIn("QelVectorQelIntEncode(const", self.header)

    def test_construct_takes_a_required_choice_only_when_the_vocabulary_asks(self):
        # By default a record's choice starts unselected; a vocabulary whose
        # holders are built from their choice passes it to Construct.
        self.assertIn("QelTDoc* QelTDocConstruct(QelTDoc* obj, const char* title, QelInt version, "
                      "QelAllocator* allocator);", self.header)
        files = SchemaFiles(QelT=BASE.replace("nsprefix T\n", "nsprefix T\noption construct-choice=argument\n"))
        try:
            header, source = generate(files, "QelT")
        finally:
            files.close()
        self.assertIn("QelTDoc* QelTDocConstructWithString_(QelTDoc* obj, const QelString* title, "
                      "const QelTBody* body, QelInt version, QelAllocator* allocator);", header)
        self.assertIn("ok = ok && (QelTBodyAssign(&obj->body, body) != nullptr);", source)

    def test_a_vocabulary_with_two_roots_gets_operations_and_tables_for_each(self):
        # Commands and their replies share one vocabulary and namespace but
        # are two documents.
        files = SchemaFiles(QelT=BASE + "root item QelTItem\n")
        try:
            header, source = generate(files, "QelT")
            with self.assertRaises(SchemaError):
                SchemaFiles(QelT=BASE + "root doc QelTItem\n").read("QelT")
        finally:
            files.close()
        for T, el in (("QelTDoc", "doc"), ("QelTItem", "item")):
            self.assertIn("%s* %sCreateFromXml(const char* text, QelAllocator* allocator);" % (T, T), header)
            self.assertIn("const QelXsdSchema %sSchema_ = {&Elem_%s" % (T, el), source)
            self.assertIn('return %sEncode(root, "%s", withNamespace ? QELT_NSPREFIX' % (T, el), source)

    def test_a_named_restriction_is_its_base_number_with_bounds_declared_only(self):
        files = SchemaFiles(QelR="""\
            vocabulary QelR
            restriction QelRLevel unsignedInt min=0 max=3
            complex QelRDoc
                element level QelRLevel 0..1
                attribute atomic QelRLevel optional
            root doc QelRDoc
            """)
        try:
            header, source = generate(files, "QelR")
            with self.assertRaises(SchemaError):
                SchemaFiles(QelR="vocabulary QelR\nrestriction QelRText string max=3\n").read("QelR")
            with self.assertRaises(SchemaError):
                SchemaFiles(QelR="vocabulary QelR\nrestriction QelRData base64Binary\n").read("QelR")
            text_header, text_source = generate(SchemaFiles(QelT="""\
                vocabulary QelT
                restriction QelTPin string
                complex QelTDoc
                    element pin QelTPin 1
                root doc QelTDoc
                """), "QelT")
        finally:
            files.close()
        self.assertIn("typedef QelUint QelRLevel;", header)
        self.assertIn("QelUint* QelRDocSetAtomicAttribute(QelRDoc* obj, QelUint value);", header)
        # Any number is stored and written: nothing checks the bounds.
        self.assertIn("QelUintConvXml2C(&value, text);", source)
        self.assertNotIn("QelRLevelValidate", source)
        # A named text type is a string member in every respect.
        self.assertIn("typedef QelString QelTPin;", text_header)
        self.assertIn("const char* QelTDocGetPin(const QelTDoc* obj);", text_header)
        self.assertIn("QelTDocConstructWithString_", text_header)

    def test_construct_takes_required_repeated_elements_as_array_and_count_when_asked(self):
        files = SchemaFiles(QelA="""\
            vocabulary QelA
            option construct-repeated=array
            complex QelAItem
                element name string 1
            complex QelADoc
                element item QelAItem 1..n
                element tag string 1..n
            root doc QelADoc
            """)
        try:
            header, source = generate(files, "QelA")
        finally:
            files.close()
        self.assertIn("QelADoc* QelADocConstruct(QelADoc* obj, const QelAItem* item, size_t itemCount, "
                      "const QelString* tag, size_t tagCount, QelAllocator* allocator);", header)
        # No items is no record; an item that cannot be copied in fails it.
        self.assertIn("if (itemCount == 0 || item == nullptr) return nullptr;", source)
        self.assertIn("ok = QelVector_QelAItemPushBack(&obj->item, &item[i]);", source)

    def test_lower_first_choice_text_names_the_constants_and_their_texts_alike(self):
        files = SchemaFiles(QelL="""\
            vocabulary QelL
            option choice-text=lower-first
            complex QelLItem
                element name string 0..1
            choice QelLBody enum-prefix=QELLBODY
                element BindUser QelLItem
                element Keypress QelLItem
            complex QelLDoc
                choice body QelLBody 1
            root doc QelLDoc
            """)
        try:
            header, source = generate(files, "QelL")
        finally:
            files.close()
        self.assertIn("QELLBODY_bindUser = 1,", header)
        self.assertIn("QELLBODY_keypress = 2,", header)
        self.assertIn('case 1: return "QELLBODY_bindUser";', source)

    def test_a_root_with_a_version_checks_it(self):
        files = SchemaFiles(QelV="""\
            vocabulary QelV
            complex QelVDoc
                attribute version unsignedInt optional
            complex QelVReq
                attribute version unsignedInt required
            complex QelVSigned
                attribute version positiveInteger required
            root doc QelVDoc version=4
            root req QelVReq version=5
            root signed QelVSigned version=1
            """)
        try:
            header, source = generate(files, "QelV")
            with self.assertRaises(SchemaError):
                generate(SchemaFiles(QelV="vocabulary QelV\ncomplex QelVX\nroot x QelVX version=1\n"), "QelV")
        finally:
            files.close()
        self.assertIn("QelUint QelVDocGetVersionNumber();", header)
        self.assertIn("bool QelVReqCheckVersion(const QelVReq* root);", header)
        # An optional version that is absent is not current.
        self.assertIn("return root != nullptr && (root->attributes.presence & (1u << 0)) != 0 && "
                      "root->attributes.version == 4u;", source)
        self.assertIn("return root != nullptr && root->attributes.version == 5u;", source)
        # A signed version is compared and given back signed.
        self.assertIn("QelInt QelVSignedGetVersionNumber();", header)
        self.assertIn("QelInt QelVSignedGetVersionNumber() { return 1; }", source)
        self.assertIn("return root != nullptr && root->attributes.version == 1;", source)

    # ---- definitions
    def test_numbered_constructors_forward_to_the_named_ones(self):
        self.assertIn("return QelTBodyConstructTextWithString_(choice, value, allocator);", self.source)
        self.assertIn("return QelTBodyConstructItems(choice, value, allocator);", self.source)

    def test_repeated_members_encode_through_vector_encoders_and_fail_with_them(self):
        s = self.source
        self.assertRegex(s, r'if \(!QelVectorQelTItemEncode\(&obj->item, [^;]*\)\) return false;')
        self.assertRegex(s, r'if \(!QelVectorQelIntEncode\(&obj->count, [^;]*\)\) return false;')
        self.assertRegex(s, r'if \(!QelXmlRawStringVectorEncode\(&obj->unparsed, [^;]*\)\) return false;')
        self.assertIn("if (!QelTItemEncode(item, name, prefix, ns, shortNames, out))", s)
        # A choice's repeated alternative fails with its items too.
        self.assertIn('case 2: return QelVectorQelTItemEncode(&choice->value.items, "items", "", "", shortNames, out);', s)

    # ---- tables
    def test_wrappers_report_what_could_not_be_stored(self):
        s = self.source
        self.assertRegex(s, r"return QelVector_QelTItemPushBack\(")
        self.assertRegex(s, r"return QelTDocSetItem\(p, v\) != nullptr;")
        self.assertRegex(s, r"return QelTItemSetWeightAttribute\(obj, value\) != nullptr;")
        self.assertNotRegex(s, r"MWrapper\d+\(void\* parent, void\* value\)\n\{\n[^}]*\n    return true;\n\}")

    def test_an_importing_schema_uses_the_imported_types(self):
        header, source = generate(self.files, "QelU")
        self.assertIn('#include "QelT.h"', header)
        self.assertIn("QelTItemAssignNoAttrs_", source)


SHAPES = """\
vocabulary QelS

group QelSPair
    element mki string 1
    element length unsignedInt 1 short=len

choice QelSEntry
    element note string
    any unparsed 1

complex QelSKey
    element salt string 1
    group pair QelSPair 0..1
    element rate unsignedInt 0..1
    element attributes string 0..n short=atts

complex QelSList
    choice entry QelSEntry 1..n
"""


class VocabularyShapes(unittest.TestCase):
    """An optional group, a member named like a record field, and a required
    repeated choice: shapes the capability vocabularies need."""

    @classmethod
    def setUpClass(cls):
        cls.files = SchemaFiles(QelS=SHAPES)
        cls.header, cls.source = generate(cls.files, "QelS")

    @classmethod
    def tearDownClass(cls):
        cls.files.close()

    def test_an_optional_group_has_a_presence_bit_and_is_written_only_when_present(self):
        s = self.files.read("QelS")
        prepare(s)
        pair = s.types["QelSKey"].members[1]
        self.assertEqual((0, 0), (pair.lo, pair.bit))
        self.assertIn("if (((obj->presence & (1u << 0)) != 0)) if (!QelSPairEncode(&obj->pair, ", self.source)
        self.assertIn("const QelXsdParticle S", self.source)
        self.assertRegex(self.source, r'S\d+_QelSPair = \{3, "", 0, 1, ')

    def test_a_group_member_occurs_at_most_once(self):
        files = SchemaFiles(Bad=SHAPES.replace("group pair QelSPair 0..1", "group pair QelSPair 0..n"))
        try:
            with self.assertRaises(SchemaError):
                files.read("Bad")
        finally:
            files.close()

    def test_a_member_named_like_a_record_field_keeps_its_accessors(self):
        h = self.header
        self.assertIn("    QelVector_QelString attributes_;", h)
        self.assertIn("QelVector_QelString* QelSKeyGetAttributes(QelSKey* obj);", h)
        self.assertIn("&obj->attributes_", self.source)

    def test_a_required_repeated_choice_is_constructed_from_a_non_empty_vector(self):
        self.assertIn("QelSList* QelSListConstruct(QelSList* obj, const QelVector_QelSEntry* entry, "
                      "QelAllocator* allocator);", self.header)
        self.assertIn("if (entry == nullptr || entry->begin == entry->end) return nullptr;", self.source)


GAPS = """\
vocabulary QelG
option choice-text=lower-first

complex QelGNote sequence-min=0
    element Text string 0..1

group QelGPair
    element left string 1
    element right string 1

complex QelGHolder
    group S0 QelGPair

choice QelGFault
    element First QelGNote 0..1
    reserved
    element Third QelGNote 0..1
    element Fourth QelGNote 0..1
    reserved

complex QelGDetail
    choice C0 QelGFault

root detail QelGDetail
"""


class PortalShapes(unittest.TestCase):
    """Reserved choice positions, a member sequence that may be absent, and
    definitions spread over several source units."""

    @classmethod
    def setUpClass(cls):
        cls.files = SchemaFiles(QelG=GAPS)
        cls.schema = cls.files.read("QelG")
        prepare(cls.schema)
        cls.header, cls.source = generate(cls.files, "QelG")

    @classmethod
    def tearDownClass(cls):
        cls.files.close()

    def test_a_reserved_position_keeps_the_later_selectors_and_names_nothing(self):
        fault = self.schema.types["QelGFault"]
        self.assertEqual([(1, "First"), (3, "Third"), (4, "Fourth")], [(i, m.tag) for i, m in fault.selected()])
        h, c = self.header, self.source
        for text in ("QELGFAULT_first = 1,", "QELGFAULT_third = 3,", "QELGFAULT_fourth = 4,",
                     "QelGFaultConstruct0(", "QelGFaultConstruct2(", "QelGFaultConstruct3(",
                     "TypeInfoAlternatives_QelGFault[3];"):
            self.assertIn(text, h)
        for absent in ("QelGFaultConstruct1(", "QelGFaultConstruct4(", "= 2,", "= 5,"):
            self.assertNotIn(absent, h)
        self.assertIn('case 3: return "QELGFAULT_third";', c)
        self.assertNotIn("case 2:", c.split("QelGFaultEnumsToCStr")[1].split("}")[0])
        self.assertIn("case 4: ok = (QelGNoteConstructCopy(", c)

    def test_a_reserved_line_outside_a_choice_or_with_words_is_refused(self):
        for bad in (GAPS.replace("    element Text string 0..1", "    reserved"),
                    GAPS.replace("    reserved\n    element Third", "    reserved 2\n    element Third")):
            files = SchemaFiles(Bad=bad)
            try:
                with self.assertRaises(SchemaError):
                    files.read("Bad")
            finally:
                files.close()

    def test_a_sequence_with_minimum_zero_is_written_in_its_table(self):
        self.assertRegex(self.source, r'TypeInfoParts_QelGNotePNode = \{3, "", 0, 1, ')
        self.assertRegex(self.source, r'TypeInfoParts_QelGDetailPNode = \{3, "", 1, 1, ')

    def test_units_hold_each_type_once_and_keep_a_group_with_its_holder(self):
        gen = Generator(self.schema, "QelG", 3)
        gen.emit()
        gen.tables()
        units = dict(gen.sources())
        self.assertEqual(["QelG.cpp", "QelG_1.cpp", "QelG_2.cpp"], sorted(units))
        for text in ("QelGNote* QelGNoteConstructCopy(", "QelGFault* QelGFaultConstructCopy(",
                     "const QelXsdTypeInfo TypeInfo_QelGPair", "QEL_VECTOR_DEFINE(QelGFault)",
                     "const QelXsdSchema QelGDetailSchema_"):
            self.assertEqual(1, sum(text in u for u in units.values()), text)
        holder = [name for name, u in units.items() if "TypeInfo_QelGHolder =" in u]
        self.assertEqual(holder, [name for name, u in units.items() if "TypeInfoParts_QelGPair[] =" in u])
        # Together the units hold what a single source holds.
        single = sorted(line for line in self.source.split("\n") if line.strip())
        spread = sorted(line for u in units.values() for line in u.split("\n") if line.strip())
        self.assertEqual(set(single), set(spread))


if __name__ == "__main__":
    unittest.main()
