#!/usr/bin/env python3
"""Writes the tokenizer corpus and, for each document, the events that
Python's expat reports for it (the outside reference the tokenizer test
compares against).

Event file format, one event per line:
  S <name>          start tag
  A <name>=<value>  attribute (in document order, after its S)
  T <text>          text inside the root element (adjacent runs joined,
                    empty runs dropped)
  E <name>          end tag
  OK | ERROR        last line: accepted or rejected
Backslash, newline and carriage return are written as \\\\, \\n and \\r.

Only documents on which the tokenizer's rules and XML agree belong here;
the deliberate differences (several roots, '<' in attribute values, ...)
are tested on their own.
"""
import os
import xml.parsers.expat

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "Tokenizer")

WELL_FORMED = {
    "empty-element": "<a/>",
    "start-end": "<a></a>",
    "attributes": "<a x=\"1\" y='2'>text</a>",
    "declaration-comment": "<?xml version=\"1.0\"?>\n<root><child attr=\"v\">hello &amp; goodbye</child><!-- c --><child/></root>",
    "entities": "<a>&lt;&gt;&amp;&apos;&quot;</a>",
    "char-refs": "<a>&#65;&#x42;&#x1F600;&#233;&#x7ff;</a>",
    "cdata": "<a><![CDATA[<not a tag> & ]] ]]]></a>",
    "attr-refs": "<a x=\"&lt;&amp;&#65;&gt;\" y='&quot;'/>",
    "prefixes": "<p:b xmlns:p=\"urn:x\" p:c=\"1\"><p:d/></p:b>",
    "indented": "<a>\n  <b>text\n</b>\n\t<c/>\n</a>",
    "name-chars": "<r><x-y.z_1 q=\"'\" w='\"'/></r>",
    "spaces-in-tags": "<a x = \"1\"  >t</a >",
    "utf8": "<a t=\"\u00e9\u20ac\">h\u00e9llo \u20ac \U0001F600</a>",
    "pi-inside": "<a><?pi some data?>x</a>",
    "mixed": "<a>x<b/>y<c>z</c>w</a>",
    "underscore": "<_a _b=\"\"/>",
    "gt-in-text": "<a>1 > 0</a>",
    "deep": "".join("<d%d>" % i for i in range(100)) + "x" + "".join("</d%d>" % i for i in reversed(range(100))),
    "packet": "<packet srcUri=\"ravu:a@example.com\" dstUri=\"ravu:b@example.com;transport=TCP\" version=\"2\">"
              "<request transactionId=\"17\"><commands from=\"a\"><command><sessionInitiate/></command></commands></request>"
              "<ack>16</ack></packet>",
    "comment-dashes": "<a><!-- - x - --></a>",
    "long-text": "<a>" + "0123456789" * 1000 + "</a>",
}

MALFORMED = {
    "open-at-end": "<a>",
    "mismatch": "<a><b></a>",
    "unquoted": "<a x=1/>",
    "unknown-entity": "<a>&nbsp;</a>",
    "upper-x-ref": "<a>&#X41;</a>",
    "digit-name": "<1a/>",
    "bare-amp": "<a>&</a>",
    "attr-no-value": "<a b></a>",
    "stray-end": "</a>",
    "wrong-end": "<a></b>",
    "open-attr-at-end": "<a x=\"1\"",
    "bad-hex-ref": "<a>&#xZZ;</a>",
    "ref-too-large": "<a>&#1114112;</a>",
    "text-at-end": "<a>text",
    "bad-comment": "<a><!-x--></a>",
    "bad-cdata": "<a><![CDAT[x]]></a>",
    "no-attr-name": "<a =\"\"/>",
    "digit-attr": "<a 1=\"\"/>",
    "lt-in-end": "<a></a<>",
    "cdata-at-end": "<a><![CDATA[x",
    "semicolon-missing": "<a>&amp</a>",
    "decl-no-space": "<?xml?><a/>",
}


def esc(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def expat_events(data):
    events = []
    depth = [0]
    text = []

    def flush():
        if text:
            joined = "".join(text)
            if joined:
                events.append("T " + esc(joined))
            text.clear()

    def start(name, attrs):
        flush()
        depth[0] += 1
        events.append("S " + esc(name))
        for i in range(0, len(attrs), 2):
            events.append("A %s=%s" % (esc(attrs[i]), esc(attrs[i + 1])))

    def end(name):
        flush()
        depth[0] -= 1
        events.append("E " + esc(name))

    def chars(t):
        if depth[0] > 0:
            text.append(t)

    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = chars
    try:
        p.Parse(data, True)
        flush()
        events.append("OK")
    except xml.parsers.expat.ExpatError:
        events = ["ERROR"]
    return events


def main():
    os.makedirs(OUT, exist_ok=True)
    for kind, docs in (("ok", WELL_FORMED), ("bad", MALFORMED)):
        for name, text in docs.items():
            data = text.encode("utf-8")
            base = os.path.join(OUT, "%s-%s.xml" % (kind, name))
            with open(base, "wb") as f:
                f.write(data)
            events = expat_events(data)
            expected = "OK" if kind == "ok" else "ERROR"
            if events[-1] != expected:
                raise SystemExit("%s: expat says %s" % (name, events[-1]))
            with open(base + ".events", "w", encoding="utf-8", newline="\n") as f:
                f.write("\n".join(events) + "\n")


if __name__ == "__main__":
    main()
