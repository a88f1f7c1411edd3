#!/usr/bin/env python3
"""Writes ConfData documents with Python's xml.etree, as another implementation
would: the same content with the usual prefix, with another prefix, with a
default namespace and with an XML declaration. Usage: etree_documents.py DIR"""
import os
import sys
import xml.etree.ElementTree as ET

NS = "http://schemas.zelto.invalid/QelCsConfDataParser.xsd"


def sub(parent, tag, text=None):
    e = ET.SubElement(parent, tag)
    if text is not None:
        e.text = text
    return e


def document(root_tag):
    root = ET.Element(root_tag)
    sub(root, "Version", "1.0.1.0")
    sub(root, "MessageId", "4294967295")
    sub(root, "MessageType", "Notify")
    table = sub(root, "CameraTable")
    sub(table, "Full", "TRUE")
    updates = sub(table, "Updates")
    for i, name in enumerate(["Front <1>", "Back & side"]):
        cam = sub(updates, "Cameras")
        sub(cam, "InfoType", "Add")
        sub(cam, "AltId", "alt-%d" % i)
        sub(cam, "CameraId", "cam\"%d" % i)
        sub(cam, "CameraName", name)
        sub(cam, "ParticipantUri", "sip:u%d@example.invalid" % i)
    table = sub(root, "ParticipantTable")
    sub(table, "Full", "false")
    part = sub(sub(table, "Updates"), "Participants")
    sub(part, "InfoType", "Change")
    sub(part, "AltId", "p")
    sub(part, "Clearance", "Moderator")
    sub(part, "AudioBlocked", "true")
    table = sub(root, "RouterTable")
    sub(table, "Full", "false")
    router = sub(sub(table, "Updates"), "Routers")
    sub(router, "InfoType", "Remove")
    sub(router, "RouterId", "r")
    onjoin = sub(router, "AudioOffOnJoin")
    sub(onjoin, "Indication", "Cleared")
    sub(onjoin, "Age", "-9223372036854775808")
    return root


def main():
    out = sys.argv[1]
    variants = {
        "prefix": ("QelCsConfDataParser", False),
        "other-prefix": ("cd", False),
        "default": ("", False),
        "declaration": ("QelCsConfDataParser", True),
    }
    for name, (prefix, declaration) in variants.items():
        ET.register_namespace(prefix, NS)
        root = document("{%s}ConfDataMessage" % NS)
        data = ET.tostring(root, encoding="utf-8", xml_declaration=declaration)
        with open(os.path.join(out, name + ".xml"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
