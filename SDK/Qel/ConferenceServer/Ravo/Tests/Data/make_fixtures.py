#!/usr/bin/env python3
"""Writes the reading fixtures of the RAVO tests with Python's own XML and
base64 code, so the tests compare against an implementation that is not
ours. Run from this folder; the output is committed:

  etree-*.xml   RAVO documents written by xml.etree: another prefix, a
                default namespace, no namespace, with an XML declaration
  base64.txt    one line per payload: its length, a blank, its base64 text
"""
import base64
import xml.etree.ElementTree as ET

NS = "http://schemas.zelto.invalid/QelCsRavoParser.xsd"


def message(root_tag, sender, mid, build):
    root = ET.Element(root_tag)
    ET.SubElement(root, "Version").text = "1.6.2"
    ET.SubElement(root, "SenderId").text = sender
    ET.SubElement(root, "MessageId").text = str(mid)
    build(root)
    return root


def join_conf(root):
    join = ET.SubElement(ET.SubElement(root, "Command"), "JoinConf")
    ET.SubElement(join, "ConferenceId").text = "conf-42"
    ET.SubElement(join, "DisplayName").text = "Q&A <Room>"
    ET.SubElement(join, "Resume").text = "false"
    ET.SubElement(join, "RouterId").text = "r1"
    ET.SubElement(join, "RouterAddress").text = "tls://router.example:443"
    ET.SubElement(join, "AppInfo").text = base64.b64encode(b"\x00app\xff").decode()


def heartbeat_ack(root):
    ET.SubElement(ET.SubElement(root, "Acknowledgement"), "Heartbeat")


def join_ack(root):
    join = ET.SubElement(ET.SubElement(root, "Acknowledgement"), "Join")
    ET.SubElement(join, "Version").text = "1.6.2"
    ET.SubElement(join, "SessionId").text = "s-1"
    ET.SubElement(join, "RejectCode").text = "WaitAuthorization"


def write(name, root, **options):
    with open(name, "wb") as f:
        f.write(ET.tostring(root, **options))


ET.register_namespace("r", NS)
write("etree-prefix.xml", message("{%s}RavoMessage" % NS, "manager", 17, join_conf))
write("etree-none.xml", message("RavoMessage", "manager", 1, heartbeat_ack))
write("etree-declaration.xml", message("{%s}RavoMessage" % NS, "manager", 2, join_ack),
      xml_declaration=True, encoding="UTF-8")
# A default namespace: etree binds it to the root, the children then belong
# to it too, and a reader that compares names without their namespace still
# finds them.
ET.register_namespace("", NS)
write("etree-default.xml", message("{%s}RavoMessage" % NS, "manager", 3, heartbeat_ack))

payloads = [bytes((i * 37 + 11) & 0xFF for i in range(n)) for n in range(8)]
payloads.append(bytes((i * 37 + 11) & 0xFF for i in range(3072)))
with open("base64.txt", "w") as f:
    for p in payloads:
        f.write("%d %s\n" % (len(p), base64.b64encode(p).decode()))
