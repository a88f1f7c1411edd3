#!/usr/bin/env python3
"""Holds the generated portal tables against the portal's XSD, an outside
transcription of the same tables, and validates encoded records with
xmllint.

usage: zcsoap_schema_check.py ZCSOAP_DUMP ZCSOAP_XSD

1. Every record's table (element names, order, occurrences, types, choices,
   wildcards, node functions) equals its complexType in the XSD; node ids are
   unique; the fault detail's selectors are 1, 3, 4 and 6-13, named after
   its alternatives in order.
2. Each maximal record, encoded as a document of its own, is valid under
   the XSD (qualified) and under a copy without a target namespace
   (unqualified); so are the test documents. A level that names no value
   and a document whose required choice is empty are rejected.
3. Every reply (maximal, as an envelope) and every request body (once with
   only its required members, once with every optional member, wildcard
   items and the wildcard attribute) parses, encodes valid and comes back
   unchanged; request records holding a client type outside its values, a
   validity time of 0 or a join without a conference are rejected. The reply
   and request choices reserve selector 2.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

XS = "{http://www.w3.org/2001/XMLSchema}"
UNBOUNDED = 0x1FFFFFFF
BUILTIN = {"string": "xs:string", "boolean": "xs:boolean", "positiveInteger": "xs:positiveInteger",
           "anyURI": "xs:anyURI"}

# The test document of the portal tests, in XSD form: a body choice that
# must hold one record, a number, an enumeration and the wildcard attribute.
TEST_DOCUMENT = """
  <xs:simpleType name="TestLevel">
    <xs:restriction base="xs:string">
      <xs:enumeration value="Low"/>
      <xs:enumeration value="High"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="TestDocument">
    <xs:sequence>
      <xs:choice>
        <xs:element name="Fault" type="FaultResponseParam"/>
        <xs:element name="detail" type="DetailParam"/>
        <xs:element name="RoomMode" type="RoomModeParam"/>
        <xs:element name="Entity" type="EntityParam" maxOccurs="unbounded"/>
      </xs:choice>
      <xs:element name="count" type="xs:positiveInteger" minOccurs="0"/>
      <xs:element name="level" type="TestLevel" minOccurs="0"/>
    </xs:sequence>
    <xs:anyAttribute processContents="skip"/>
  </xs:complexType>
  <xs:element name="Body" type="TestDocument"/>
"""

# Why each broken document must be refused.
BROKEN = {
    "bad-Body-empty.xml": "Missing child element(s). Expected is one of ( Fault, detail, RoomMode, Entity )",
    "bad-Body-level.xml": "[facet 'enumeration'] The value '' is not an element of the set {'Low', 'High'}",
}

# The records that the dump writes on their own; the replies are checked as
# whole envelopes.
FRAME_RECORDS = ("ErrorMessageParam", "DetailParam", "FaultResponseParam", "RoomModeParam", "EntityParam")
FOREIGN_ITEM = '<xml:extra kind="other">a &amp; b</xml:extra>'
ATTRIBUTE = ' unparsedAttr="a &quot;quoted&quot; &amp; &lt;odd&gt; value"'
SAMPLE = {"xs:string": "text &amp; &lt;more&gt;", "xs:boolean": "true", "xs:positiveInteger": "3",
          "xs:anyURI": "https://portal.example.org/join/?key=Xy71&amp;v=2"}
LEAST = {"xs:string": "a", "xs:boolean": "false", "xs:positiveInteger": "1", "xs:anyURI": "a"}

DUMP = XSD = None


def occurs(node):
    lo = int(node.get("minOccurs", "1"))
    hi = node.get("maxOccurs", "1")
    return lo, UNBOUNDED if hi == "unbounded" else int(hi)


def from_xsd(node):
    """A particle of the XSD as (kind, name, min, max, type, parts); a
    sequence that only holds a choice is that choice, as in the tables."""
    tag = node.tag[len(XS):]
    lo, hi = occurs(node)
    if tag == "sequence" and (lo, hi) == (1, 1) and [c.tag for c in node] == [XS + "choice"]:
        return from_xsd(node[0])
    if tag == "element":
        return ("element", node.get("name"), lo, hi, node.get("type"), ())
    if tag == "any":
        assert node.get("namespace") == "##other" and node.get("processContents") == "skip", node.attrib
        return ("any", "unparsed", lo, hi, "xs:anyType", ())
    assert tag in ("sequence", "choice"), tag
    return (tag, "", lo, hi, "", tuple(from_xsd(child) for child in node))


def table_type(name):
    if name in BUILTIN:
        return BUILTIN[name]
    assert name.startswith("Zcsoap"), name
    return name[len("Zcsoap"):]


def from_table(p):
    """A table particle in the same form; a sequence that only holds a
    choice is that choice (a record whose content is a choice)."""
    kind = {5: "element", 3: "sequence", 2: "choice"}[p["kind"]]
    if kind == "sequence" and (p["min"], p["max"]) == (1, 1) and [q["kind"] for q in p["parts"]] == [2]:
        return from_table(p["parts"][0])
    if kind == "element" and p["any"]:
        return ("any", p["name"], p["min"], p["max"], "xs:anyType", ())
    typ = table_type(p["type"]) if kind == "element" else ""
    return (kind, p["name"], p["min"], p["max"], typ, tuple(from_table(q) for q in p["parts"]))


def walk(p):
    yield p
    for q in p["parts"]:
        yield from walk(q)


def lower_first(text):
    return text[:1].lower() + text[1:]


def xmllint(schema, document):
    run = subprocess.run(["xmllint", "--noout", "--schema", schema, document], capture_output=True, text=True)
    return run.returncode, run.stderr


class PortalSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tables = json.loads(subprocess.run([DUMP, "tables"], check=True, capture_output=True, text=True).stdout)
        with open(XSD, encoding="utf-8") as f:
            cls.xsd_text = f.read()
        cls.xsd = ET.fromstring(cls.xsd_text)
        cls.complex = {ct.get("name"): ct for ct in cls.xsd.findall(XS + "complexType")}

    def test_every_record_table_equals_its_complex_type(self):
        names = [table_type(t["name"]) for t in self.tables["types"]]
        self.assertEqual(sorted(names), sorted(self.complex))
        for t in self.tables["types"]:
            with self.subTest(type=t["name"]):
                content = [child for child in self.complex[table_type(t["name"])]]
                if not content:  # no content at all: an empty sequence in the tables
                    self.assertEqual(("sequence", "", 1, 1, "", ()), from_table(t["sequence"]))
                    self.assertEqual(0, t["attributes"])
                    continue
                self.assertIn(len(content), (1, 2))
                self.assertEqual(from_xsd(content[0]), from_table(t["sequence"]))
                wildcard = [c.tag for c in content[1:]] == [XS + "anyAttribute"]
                self.assertEqual(1 if wildcard else 0, t["attributes"])

    def test_unbounded_is_written_as_the_runtime_limit(self):
        wildcards = [(t["name"], p) for t in self.tables["types"] for p in walk(t["sequence"]) if p["any"]]
        single = {"ZcsoapLinkEndpointGuesResponseParam", "ZcsoapJoinConferenceGuestResponseParam"}
        for name, p in wildcards:
            self.assertEqual((0, 1 if name in single else UNBOUNDED, "unparsed"), (p["min"], p["max"], p["name"]))
        self.assertLessEqual(single, {name for name, _ in wildcards})

    def test_node_ids_are_unique_and_nodes_have_their_functions(self):
        nodes = [p for t in self.tables["types"] for p in walk(t["sequence"])]
        ids = [p["id"] for p in nodes]
        self.assertEqual(len(ids), len(set(ids)), ids)
        for p in nodes:
            if p["kind"] == 3:
                expected = []
            elif p["max"] > 1:
                expected = ["C", "M", "I", "D", "A", "IDel"]
            else:
                expected = ["C", "M", "D"]
            self.assertEqual(expected, p["fns"], p["name"] or p["id"])

    def test_the_fault_detail_skips_selectors_two_and_five(self):
        alternatives = [e.get("name") for e in self.complex["DetailParam"].find(XS + "choice")]
        selectors = [1, 3, 4] + list(range(6, 14))
        self.assertEqual(len(alternatives), len(selectors))
        named = dict(zip(selectors, alternatives))
        for s in range(-1, 15):
            text = self.tables["detailSelectors"][str(s)]
            if s in named:
                self.assertEqual("QELXSDCHOICEZCSOAPDETAILPARAM_" + lower_first(named[s]), text)
            else:
                self.assertEqual("Unknown enum", text, s)

    def test_maximal_records_are_valid_and_the_broken_ones_are_not(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([DUMP, "records", tmp], check=True)
            # Global elements for the records, one named after each type, and
            # the test document.
            globals_ = "".join('  <xs:element name="%s" type="%s"/>\n' % (n, n) for n in sorted(self.complex))
            qualified = self.xsd_text.replace("</xs:schema>", globals_ + TEST_DOCUMENT + "</xs:schema>")
            plain = re.sub(r'\s(targetNamespace|xmlns)="[^"]*"', "", qualified)
            schemas = {"": os.path.join(tmp, "qualified.xsd"), ".plain": os.path.join(tmp, "plain.xsd")}
            for text, path in zip((qualified, plain), schemas.values()):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            documents = sorted(n for n in os.listdir(tmp) if n.endswith(".xml"))
            expected = {"%s%s.xml" % (n, form) for n in FRAME_RECORDS for form in ("", ".plain")}
            expected |= {"bad-Body-empty.xml", "bad-Body-level.xml", "Body1.xml", "Body4.xml"}
            self.assertLessEqual(expected, set(documents))
            for name in documents:
                schema = schemas[".plain" if name.endswith(".plain.xml") else ""]
                rc, err = xmllint(schema, os.path.join(tmp, name))
                with self.subTest(document=name):
                    if name.startswith("bad-"):
                        self.assertNotEqual(0, rc, name)
                        self.assertIn(BROKEN[name], err)
                    else:
                        self.assertEqual(0, rc, err)
                        self.assertEqual(os.path.join(tmp, name) + " validates", err.strip())

    def instance(self, type_name, full=True, choose=None):
        """The content of an instance of the complex type and its attribute
        text. `full`: every optional member, three items of every list, a
        foreign wildcard item, the wildcard attribute, the last value of an
        enumeration and the second alternative of a choice among the members;
        otherwise only the required members, once each, with the first value
        and alternative. `choose` picks the alternative of a choice that is
        the type's whole content."""
        ct = self.complex[type_name]
        attr = ATTRIBUTE if full and ct.find(XS + "anyAttribute") is not None else ""
        particles = []
        for content in ct:
            if content.tag == XS + "choice":
                particles.append(list(content)[choose if choose is not None else 0])
            elif content.tag == XS + "sequence":
                particles += [list(p)[1 if full else 0] if p.tag == XS + "choice" else p for p in content]
        parts = []
        for particle in particles:
            lo, hi = occurs(particle)
            if not full and lo == 0:
                continue
            count = 3 if full and hi > 1 else 1
            if particle.tag == XS + "any":
                parts.append(FOREIGN_ITEM * count)
                continue
            name, typ = particle.get("name"), particle.get("type")
            for _ in range(count):
                if typ in SAMPLE:
                    parts.append("<%s>%s</%s>" % (name, (SAMPLE if full else LEAST)[typ], name))
                elif typ in self.complex:
                    inner_attr, inner = self.instance(typ, full, 3 if typ == "DetailParam" else None)
                    parts.append("<%s%s>%s</%s>" % (name, inner_attr, inner, name))
                else:  # an enumeration: its last or first value
                    values = self.xsd.find("%ssimpleType[@name='%s']" % (XS, typ))[0]
                    parts.append("<%s>%s</%s>" % (name, values[-1 if full else 0].get("value"), name))
        return attr, "".join(parts)

    def envelope(self, selector_index):
        body_attr, body = self.instance("Responses", True, selector_index)
        return ("<Envelope%s><Header>header &amp; text</Header><Body>%s</Body></Envelope>"
                % (ATTRIBUTE, body))

    def test_maximal_replies_encode_valid_and_come_back_unchanged(self):
        alternatives = [a.get("name") for a in self.complex["Responses"][0]]
        with tempfile.TemporaryDirectory() as tmp:
            files = {name: [os.path.join(tmp, "%s.%s.xml" % (name, n)) for n in "abc"] for name in alternatives}
            for index, name in enumerate(alternatives):
                with open(files[name][0], "w", encoding="utf-8") as f:
                    f.write(self.envelope(index))
            for step in (0, 1):  # parse and encode, then once more from the encoding
                args = [path for name in alternatives for path in files[name][step:step + 2]]
                self.assertEqual(0, subprocess.run([DUMP, "envelope"] + args).returncode)
            first = [files[name][1] for name in alternatives]
            run = subprocess.run(["xmllint", "--noout", "--schema", XSD] + first, capture_output=True, text=True)
            self.assertEqual(0, run.returncode, run.stderr)
            self.assertEqual(["%s validates" % path for path in first], run.stderr.split("\n")[:-1])
            for name in alternatives:
                with self.subTest(reply=name):
                    with open(files[name][1], encoding="utf-8") as a, open(files[name][2], encoding="utf-8") as b:
                        text = a.read()
                        self.assertEqual(text, b.read())
                    self.assertNotIn("xmlns", text[text.index(">"):])  # only the root declares
            # A total of 0 parses and is written as it stands; the schema refuses it.
            source, first = os.path.join(tmp, "zero.xml"), os.path.join(tmp, "zero.out.xml")
            search = alternatives.index("SearchResponse")
            with open(source, "w", encoding="utf-8") as f:
                f.write(self.envelope(search).replace("<total>3</total>", "<total>0</total>"))
            self.assertEqual(0, subprocess.run([DUMP, "envelope", source, first]).returncode)
            rc, err = xmllint(XSD, first)
            self.assertNotEqual(0, rc)
            self.assertIn("'0' is not a valid value of the atomic type 'xs:positiveInteger'", err)

    def test_least_and_fullest_requests_encode_valid_and_come_back_unchanged(self):
        """Each request as a body with only its required members and as one
        with every optional member: the parse keeps all of it (the encoding
        gives the text back as it was written), the encoding is valid, and a
        second parse and encoding change nothing."""
        alternatives = [(a.get("name"), a.get("type")) for a in self.complex["Requests"][0]]
        self.assertEqual(70, len(alternatives))
        root = '<Zcsoap:soap_Body xmlns:Zcsoap="%s">%%s</Zcsoap:soap_Body>' % self.xsd.get("targetNamespace")
        with tempfile.TemporaryDirectory() as tmp:
            files, texts = [], []
            for name, typ in alternatives:
                for full in (False, True):
                    attr, content = self.instance(typ, full)
                    # Written as the encoder writes it: ">" stays unescaped.
                    texts.append(root % ("<%s%s>%s</%s>" % (name, attr, content, name)).replace("&gt;", ">"))
                    files.append([os.path.join(tmp, "%s.%s.%s.xml" % (name, "full" if full else "least", n))
                                  for n in "abc"])
                    with open(files[-1][0], "w", encoding="utf-8") as f:
                        f.write(texts[-1])
            for step in (0, 1):  # parse and encode, then once more from the encoding
                args = [path for paths in files for path in paths[step:step + 2]]
                self.assertEqual(0, subprocess.run([DUMP, "body"] + args).returncode)
            first = [paths[1] for paths in files]
            run = subprocess.run(["xmllint", "--noout", "--schema", XSD] + first, capture_output=True, text=True)
            self.assertEqual(0, run.returncode, run.stderr)
            self.assertEqual(["%s validates" % path for path in first], run.stderr.split("\n")[:-1])
            for text, paths in zip(texts, files):
                with self.subTest(request=os.path.basename(paths[0])):
                    with open(paths[1], encoding="utf-8") as b, open(paths[2], encoding="utf-8") as c:
                        encoded = b.read()
                        self.assertEqual(text, encoded)
                        self.assertEqual(encoded, c.read())

    def test_requests_holding_what_the_schema_refuses_are_rejected(self):
        refused = {
            "bad-ClientType.xml": "[facet 'enumeration'] The value '' is not an element of the set {'M', 'I',",
            "bad-validityTime.xml": "'0' is not a valid value of the atomic type 'xs:positiveInteger'",
            "bad-JoinConference.xml": "Missing child element(s). Expected is one of ( conferenceID, extension )",
        }
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([DUMP, "bad-bodies", tmp], check=True)
            paths = [os.path.join(tmp, name) for name in refused]
            run = subprocess.run(["xmllint", "--noout", "--schema", XSD] + paths, capture_output=True, text=True)
            self.assertNotEqual(0, run.returncode)
            for path, why in zip(paths, refused.values()):
                with self.subTest(document=os.path.basename(path)):
                    self.assertIn("%s fails to validate" % path, run.stderr)
                    errors = [line for line in run.stderr.splitlines() if line.startswith(path + ":")]
                    self.assertEqual(1, len(errors), errors)
                    self.assertIn(why, errors[0])

    def test_the_reply_and_request_choices_reserve_selector_two(self):
        for choice, key, prefix in (("Responses", "responseSelectors", "QELXSDCHOICEZCSOAPRESPONSES_"),
                                    ("Requests", "requestSelectors", "QELXSDCHOICEZCSOAPREQUESTS_")):
            names = [a.get("name") for a in self.complex[choice][0]]
            named = dict(zip([1] + list(range(3, len(names) + 2)), names))
            selectors = self.tables[key]
            self.assertEqual(len(names) + 4, len(selectors))  # and -1, 0, 2 and one past the last
            for s in range(-1, len(names) + 3):
                expected = prefix + lower_first(named[s]) if s in named else "Unknown enum"
                self.assertEqual(expected, selectors[str(s)], (choice, s))
        self.assertEqual((71, 70), (len(self.complex["Responses"][0]), len(self.complex["Requests"][0])))

    def test_every_reply_of_the_corpus_is_valid_without_namespaces(self):
        plain = re.sub(r'\s(targetNamespace|xmlns)="[^"]*"', "", self.xsd_text)
        corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Corpus", "Replies")
        names = sorted(n for n in os.listdir(corpus) if n.endswith(".xml"))
        self.assertEqual(71, len(names))
        with tempfile.TemporaryDirectory() as tmp:
            schema = os.path.join(tmp, "plain.xsd")
            with open(schema, "w", encoding="utf-8") as f:
                f.write(plain)
            outs = []
            for name in names:
                root = ET.parse(os.path.join(corpus, name)).getroot()
                for e in root.iter():
                    e.tag = e.tag.split("}")[-1]
                self.assertEqual(root.find("Body")[0].tag + ".xml", name)
                outs.append(os.path.join(tmp, name))
                ET.ElementTree(root).write(outs[-1], encoding="utf-8")
            run = subprocess.run(["xmllint", "--noout", "--schema", schema] + outs, capture_output=True, text=True)
            self.assertEqual(0, run.returncode, run.stderr)
            self.assertEqual(["%s validates" % path for path in outs], run.stderr.split("\n")[:-1])

if __name__ == "__main__":
    DUMP, XSD = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
