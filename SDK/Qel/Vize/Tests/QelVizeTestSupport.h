/*
 * Gives the document tests and the fuzzer one numbered view of five document kinds. Roots()
 * returns a table describing them, kRootCount holds its length, and RichDocument() returns the
 * sample text that belongs to the same index. The three are tied together by position alone: index
 * 3, for example, is the "selectedParticipant" entry in the table and kRichSelected among the
 * samples. The holders in the test fixture bypass the table and name the parse and destroy
 * functions directly.
 */
#pragma once
// Helpers of the conference membership document tests and fuzzer: the five
// documents (commands, replies and the three event packages) behind one
// interface, and a rich example of each.
#include <string>

#include "QelMeshPackage.h"
#include "QelParticipantPackage.h"
#include "QelSelectedParticipantPackage.h"
#include "QelVize.h"
#include "SDK/Qel/Xml/Tests/XmlDocumentTestSupport.h"

namespace vizetest
{

using xmltest::Encode;
using xmltest::EncodeWith;
using xmltest::Round;
using xmltest::Text;
using Root = xmltest::DocumentRoot;

// The five documents, in the order the fuzzer's leading byte picks them.
inline const Root* Roots()
{
    // The table is a function-local static, so it is set up once and the returned pointer stays
    // valid for later callers. The position of an entry is its identity: reordering the entries
    // changes which document an index selects, and docs in RichDocument() has to change in the
    // same way.
    static const Root roots[] = {
        QEL_XML_TEST_DOCUMENT_ROOT(QelVizeCommands, "commands"),
        QEL_XML_TEST_DOCUMENT_ROOT(QelVizeReplies, "replies"),
        QEL_XML_TEST_DOCUMENT_ROOT(QelPartPkgParticipantPackage, "participant"),
        QEL_XML_TEST_DOCUMENT_ROOT(QelSelPartPkgSelectedParticipantPackage, "selectedParticipant"),
        QEL_XML_TEST_DOCUMENT_ROOT(QelMeshPkgMeshPackage, "mesh"),
    };
    return roots;
}
// Roots() returns a bare pointer, which loses the array length, so the count is kept here by hand.
// A sixth document needs an entry in Roots(), a sample in RichDocument() and a 6 here; valid
// indexes run from 0 to kRootCount - 1.
constexpr size_t kRootCount = 5;

// A rich document of each kind, in long tags: every command body, optional
// members present and absent, repeated members, undeclared attributes and
// elements, escaped text.
inline const char* const kRichCommands =
    "<commands atomic=\"1\" version=\"5\" x=\"a\"><from>sip:u@h</from>"
    "<command isFocus=\"true\"><dialogId><local>3</local><remote>4</remote></dialogId>"
    "<authinfo algorithm=\"md5\">tok</authinfo><conferenceJoin y=\"1\"><conference>C</conference>"
    "<meshId>M</meshId><sources><id>1</id><name>cam</name><type>video</type><label>l</label>"
    "<enabled>true</enabled></sources><extra a=\"1&amp;\">t&lt;</extra></conferenceJoin></command>"
    "<command><dialogId><local>5</local></dialogId><conferenceShow><sourceId>7</sourceId>"
    "<state>auto</state><params><windowSize><width>640</width><height>480</height></windowSize>"
    "<framesPerSec>30</framesPerSec></params></conferenceShow></command>"
    "<command><dialogId><local>6</local></dialogId><conferenceShowSelected>"
    "<video policy=\"Hide Self\" dynamicViewPolicy=\"Show Even If Statically Viewed\">"
    "<generation id=\"0\" state=\"on\"><params><bandwidth>500</bandwidth></params></generation>"
    "<generation id=\"1\" state=\"off\"></generation></video><application></application>"
    "<audio><count>3</count><policy>loudestSpeaker</policy></audio></conferenceShowSelected></"
    "command>"
    "<command><dialogId><local>7</local></dialogId><subscribe suppressIfMatch=\"e1\">"
    "<resource>r1</resource><resource>r2</resource><package>participant</package>"
    "<duration>3600</duration></subscribe></command>"
    "<command><dialogId><local>8</local></dialogId><notify><resource>r1</resource>"
    "<package>mesh</package><event>&lt;content "
    "status=\"full\"/></event><eTag>e2</eTag></notify></command>"
    "<command><dialogId><local>9</local></dialogId><genericCommand protocol=\"P\" source=\"s\" "
    "destination=\"d\"><content>a &amp; b</content></genericCommand></command>"
    "<command><dialogId><local>10</local></dialogId><conferenceLeave><conference>C</conference>"
    "<reason>2</reason></conferenceLeave></command>"
    "<command><dialogId><local>11</local></dialogId><conferenceRefer><conference>C</conference>"
    "<referConf>D</referConf></conferenceRefer></command>"
    "<command><dialogId><local>12</local></dialogId><unsubscribe><resource>r1</resource>"
    "<package>mesh</package></unsubscribe></command>"
    "<command><dialogId><local>13</local></dialogId><conferenceAccept></conferenceAccept></command>"
    "<command><dialogId><local>14</local></dialogId><conferenceReject><why>x</why></"
    "conferenceReject>"
    "</command>"
    "<command><dialogId><local>15</local></dialogId><futureCommand k=\"v\"><a>1</a></futureCommand>"
    "</command></commands>";

// The two replies differ on purpose in what they carry: the first has isFocus, a remote dialog id,
// errorInfo and a subscribeAck, while the second leaves these out. A duration of 60 stands both in
// the first reply and inside its subscribeAck, so a reader has to keep the two levels apart.
inline const char* const kRichReplies =
    "<replies version=\"5\" z=\"q\"><from>sip:s@h</from><reply isFocus=\"false\" result=\"200\">"
    "<dialogId><local>3</local><remote>9</remote></dialogId><errorInfo>none</errorInfo>"
    "<duration>60</duration><subscribeAck><duration>60</duration><more/></subscribeAck></reply>"
    "<reply result=\"481\" w=\"1\"><dialogId><local>4</local></dialogId><futureBody>b</futureBody>"
    "</reply></replies>";

// The first participant carries an identity and a source, the second has neither and an empty
// displayText, which differs from an absent one. The escaped name reads back as A & B <"x">, and
// the durations of 0 are present values, not missing ones.
inline const char* const kRichParticipant =
    "<content version=\"4\" seqNo=\"2\" status=\"partial\" q=\"1\"><participant>"
    "<participantUri>sip:a@b</participantUri><displayText>A &amp; B &lt;\"x\"&gt;</displayText>"
    "<identity><name>n</name><version>1</version></identity><confUri>conf</confUri>"
    "<duration>0</duration><event>join</event><source id=\"1\" secondaryId=\"2\" name=\"cam\" "
    "type=\"video\" label=\"l\" o=\"p\"><enabled>true</enabled><properties><name>k</name>"
    "<value>v</value></properties><more/></source><later>x</later></participant><participant>"
    "<participantUri>sip:c@d</participantUri><displayText></displayText><confUri>conf</confUri>"
    "<duration>0</duration><event>leave</event></participant><tail/></content>";

// The first entry has active and generation 0, the second leaves active out and has generation 9,
// so a zero that is present can be told from an absent attribute. The second address reads back as
// sip:c&d. The root element is content, as in the participant and mesh samples, so the root name
// does not tell these kinds apart.
inline const char* const kRichSelected =
    "<content version=\"2\" seqNo=\"1\" k=\"v\"><conference>C</conference>"
    "<selectedParticipant active=\"true\" generation=\"0\" r=\"s\">sip:a@b</selectedParticipant>"
    "<selectedParticipant generation=\"9\">sip:c&amp;d</selectedParticipant><tail/></content>";

// Lists are nested here: the first mesh holds two foci, of which f1 has two contactUri values and
// f2 has none, and the second mesh has no foci and no gateway. The event element occurs at both
// levels, with join and leave on the foci and add and remove on the meshes.
inline const char* const kRichMesh =
    "<content version=\"2\" status=\"full\" u=\"v\"><meshes "
    "m=\"1\"><id>m1</id><gateway>gw</gateway>"
    "<foci f=\"2\"><id>f1</id><displayText>F</displayText><event>join</event>"
    "<contactUri>c1</contactUri><contactUri>c2</contactUri><more/></foci><foci><id>f2</id>"
    "<event>leave</event></foci><event>add</event></meshes><meshes><id>m2</id><event>remove</event>"
    "</meshes><tail/></content>";

// The rich documents in the order of Roots().
inline const char* RichDocument(size_t root)
{
    static const char* const docs[] = {kRichCommands, kRichReplies, kRichParticipant, kRichSelected,
                                       kRichMesh};
    // The index is not checked, so root has to be below kRootCount.
    return docs[root];
}

} // namespace vizetest
