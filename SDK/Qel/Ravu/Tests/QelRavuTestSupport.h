/*
 * Supplies the table of the two session protocol documents and three literal sample documents for
 * tests to feed through it. Roots() hands out the table and kRootCount its length; CheckRavu
 * passes both on to the shared XML document checks, which work on the entries without naming a
 * concrete type. The using declarations make the shared helpers reachable as members of ravutest.
 * The samples are built from adjacent string literals, which the compiler joins with nothing in
 * between, so a space needed between attributes has to stand inside one of the pieces.
 */
#pragma once
// Helpers of the session protocol document tests and fuzzer: the two
// documents behind one interface, and a rich example of each.
#include <string>

#include "QelRavu.h"
#include "SDK/Qel/Xml/Tests/XmlDocumentTestSupport.h"

namespace ravutest
{

using xmltest::Encode;
using xmltest::Round;
using xmltest::Text;
using Root = xmltest::DocumentRoot;

// The commands and the replies, in the order the fuzzer's leading byte picks
// them.
inline const Root* Roots()
{
    // A static local of an inline function is one object for the whole program, built on the first
    // call, so each test file that includes this header sees the same table and the returned
    // pointer stays valid. Order matters: index 0 must stay the commands and index 1 the replies,
    // or saved corpus files would be read as the other document.
    static const Root roots[] = {
        QEL_XML_TEST_DOCUMENT_ROOT(QelRavuCommands, "commands"),
        QEL_XML_TEST_DOCUMENT_ROOT(QelRavuReplies, "replies"),
    };
    // The array decays to a pointer here and loses its length, which is why callers must pass
    // kRootCount along with it.
    return roots;
}
// Must equal the number of entries in Roots(). Nothing ties the two together: a third entry would
// stay unused until this is raised, and a larger value would read past the end of the array.
constexpr size_t kRootCount = 2;

// Every command body in long tags: optional members present and absent,
// repeated members, the embedded capability, identity and presence types,
// undeclared attributes and elements, escaped text, an unknown body.
inline const char* const kRichCommands =
    "<commands atomic=\"2\" version=\"1\" x=\"a\"><from>ravu:a@h;transport=TCP</from>"
    "<command isFocus=\"true\"><dialogId><local>3</local></dialogId>"
    "<authinfo algorithm=\"md5\">tok</authinfo><sessionInitiate y=\"1\">"
    "<displayText>A &amp; B</displayText><conferenceList>c1</conferenceList>"
    "<conferenceList>c2</conferenceList><capabilities><supports>s</supports>"
    "<connections id=\"1\" type=\"RTP\" profile=\"AVPF\"><component type=\"RTP\"><address>"
    "<value>192.0.2.1:5000</value></address></component></connections><bandwidth>900</bandwidth>"
    "</capabilities><identity><name>n</name><version>1.0</version></identity>"
    "<expires>15</expires><focusFlag>TRUE</focusFlag><to>ravu:b@h</to>"
    "<endpointId>EP</endpointId><extra a=\"1&amp;\">t&lt;</extra></sessionInitiate></command>"
    "<command><dialogId><local>3</local><remote>4</remote></dialogId><sessionAnswer>"
    "<displayText></displayText><expires>15</expires><focusFlag>1</focusFlag>"
    "<endpointId>E2</endpointId></sessionAnswer></command>"
    "<command><dialogId><local>3</local><remote>4</remote></dialogId><sessionAccept>"
    "<endpointId>EP</endpointId></sessionAccept></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId><sessionReject><why/>"
    "</sessionReject></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId><sessionTerminate>"
    "<who>ravu:a@h</who><reason>-7</reason></sessionTerminate></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId><sessionUpdate>"
    "<capabilities></capabilities></sessionUpdate></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId><info id=\"i1\">"
    "<content>&lt;show/&gt;</content></info></command>"
    "<command><dialogId><local>8</local></dialogId><subscribe suppressIfMatch=\"e1\">"
    "<resource>r1</resource><resource>r2</resource><package>presence</package>"
    "<duration>0x10</duration><endpointId>EP</endpointId></subscribe></command>"
    "<command><dialogId><local>8</local><remote>9</remote></dialogId><unsubscribe>"
    "<resource>r1</resource><package>presence</package><endpointId>EP</endpointId>"
    "</unsubscribe></command>"
    "<command><dialogId><local>8</local><remote>9</remote></dialogId><notify>"
    "<resource>r1</resource><package>presence</package><event>&lt;content "
    "entity=\"e\"/&gt;</event><eTag>t1</eTag></notify></command>"
    "<command><dialogId><local>10</local></dialogId><publish><ifMatch>t1</ifMatch>"
    "<expire>3600</expire><presence entity=\"ravu:a@h\"><tuple id=\"t\"><status><basic>open"
    "</basic></status></tuple></presence></publish></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId>"
    "<genericCommand protocol=\"VIZE\"><content>&lt;packet a=&quot;1&quot;&gt;x &amp; "
    "y&lt;/packet&gt;</content></genericCommand></command>"
    "<command><dialogId><local>5</local><remote>6</remote></dialogId><futureCommand k=\"v\">"
    "<a>1</a></futureCommand></command></commands>";

// Covers three acknowledgement bodies and a reply whose body is futureBody. Optional parts vary
// between the replies: only the first has isFocus, a remote dialog id, errorInfo and a duration of
// its own beside the one inside subscribeAck. The bandwidth sits two levels down, inside the
// capabilities of sessionUpdateAck, so the embedded type is exercised in this document as well.
inline const char* const kRichReplies =
    "<replies version=\"1\" z=\"q\"><from>ravu:b@h</from><reply isFocus=\"false\" result=\"200\">"
    "<dialogId><local>3</local><remote>9</remote></dialogId><errorInfo>none</errorInfo>"
    "<duration>60</duration><subscribeAck><duration>60</duration><more/></subscribeAck></reply>"
    "<reply result=\"200\"><dialogId><local>4</local></dialogId><sessionUpdateAck><capabilities>"
    "<bandwidth>5</bandwidth></capabilities></sessionUpdateAck></reply>"
    "<reply result=\"200\"><dialogId><local>4</local></dialogId><publishAck><etag>t2</etag>"
    "<expire>60</expire><minExpire>30</minExpire></publishAck></reply>"
    "<reply result=\"404\" w=\"1\"><dialogId><local>4</local></dialogId><futureBody>b</futureBody>"
    "</reply></replies>";

// Here versionMismatch is a direct child of replies, where the other sample has reply elements, so
// this shape needs a document of its own.
inline const char* const kVersionMismatch =
    "<replies version=\"1\"><from>ravu:b@h</from><versionMismatch id=\"x\" currentVersion=\"2\">"
    "</versionMismatch></replies>";

} // namespace ravutest
