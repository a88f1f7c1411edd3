#!/usr/bin/env python3
"""Writes ConfMsg documents with Python's xml.etree, as another implementation
would: one of each alternative, with the usual prefix, with another prefix
and with a default namespace. Usage: etree_documents.py DIR"""
import base64
import os
import sys
import xml.etree.ElementTree as ET

NS = "http://schemas.zelto.invalid/QelCsConfMsgParser.xsd"
# A VISCA pan-tilt drive command (up-left at speeds 1 and 2).
VISCA = bytes([0x81, 0x01, 0x06, 0x01, 0x01, 0x02, 0x01, 0x01, 0xFF])


def sub(parent, tag, text=None):
    e = ET.SubElement(parent, tag)
    if text is not None:
        e.text = text
    return e


def document(root_tag, kind):
    root = ET.Element(root_tag)
    sub(root, "Version", "1.0.2")
    sub(root, "MessageId", "4294967295")
    if kind == "camera":
        cam = sub(root, "Camera")
        sub(cam, "CameraId", "Front <1> & \"side\"")
        sub(cam, "Command", "Start")
        sub(cam, "Tilt", "Up")
        sub(cam, "Timeout", "1")
    elif kind == "visca":
        v = sub(root, "Visca")
        sub(v, "CameraId", "cam")
        sub(v, "MsgType", "Command")
        sub(v, "Msg", base64.b64encode(VISCA).decode())
    elif kind == "text":
        t = sub(root, "TextMsg")
        sub(t, "Text", "héllo <world>")
        sub(t, "Broadcast", "TRUE")
    elif kind == "block":
        b = sub(root, "BlockMedia")
        sub(b, "Stream", "Share")
        sub(b, "Block", "true")
    return root


def main():
    out = sys.argv[1]
    for kind in ["camera", "visca", "text", "block"]:
        for style in ["prefix", "other", "default"]:
            if style == "default":
                ET.register_namespace("", NS)
            else:
                ET.register_namespace("QelCsConfMsgParser" if style == "prefix" else "m", NS)
            tree = ET.ElementTree(document("{%s}ConfMsgMessage" % NS, kind))
            tree.write(os.path.join(out, "%s-%s.xml" % (kind, style)), encoding="utf-8",
                       xml_declaration=(style == "default"))


if __name__ == "__main__":
    main()
