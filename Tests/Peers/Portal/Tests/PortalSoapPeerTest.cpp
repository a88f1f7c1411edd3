// The test portal's SOAP services, driven the way the portal client and the
// curl program drive them: recorded request texts, raw HTTP, the answers
// read back by the portal binding and by xmllint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PortalSoapTemplates.h"
#include "Products/Common/ZcsoapClient/ZcsoapNamespaces.h"
#include "Products/Common/ZcsoapClient/ZcsoapResponses.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"

namespace
{

using qelpeer::PortalInjection;
using qelpeer::PortalSoapPeer;

// The SOAP 1.1 envelope namespace, which LineForm declares on each request.
const std::string kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
// The request namespaces are built from the binding's own base constants, so the tests follow the
// binding when a base changes. The license namespace hangs off the service base, the other three
// off the portal base.
const std::string kUserNs = std::string(ZCSOAP_PORTAL_NAMESPACE_BASE) + "/user";
const std::string kV1Ns = std::string(ZCSOAP_PORTAL_NAMESPACE_BASE) + "/user/v1_1";
const std::string kGuestNs = std::string(ZCSOAP_PORTAL_NAMESPACE_BASE) + "/guest";
const std::string kLicenseNs = std::string(ZCSOAP_SERVICE_NAMESPACE_BASE) + "/license";

// A request in the portal client's line form: the XML declaration, the
// envelope declaring soapenv and the one prefix, optionally the empty
// header, the body with the request element and one line per child.
std::string LineForm(const std::string& prefix, const std::string& ns, const std::string& element,
                     const std::vector<std::string>& children, bool header = false)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<soapenv:Envelope xmlns:soapenv=\"" +
                       kEnvelopeNs + "\" xmlns:" + prefix + "=\"" + ns + "\">\n";
    if (header)
        text += "<soapenv:Header/>\n";
    text += "<soapenv:Body>\n <" + prefix + ":" + element + ">\n";
    // Children are written exactly as given, without escaping. That is what lets a caller pass the
    // opening and closing tag of a group, such as "<user:Filter>", as lines of their own.
    for (const std::string& child : children)
        text += "  " + child + "\n";
    return text + " </" + prefix + ":" + element + ">\n</soapenv:Body>\n</soapenv:Envelope>\n";
}

// The value is not escaped here either; a test that needs special characters passes them as
// entities.
std::string Child(const std::string& prefix, const std::string& name, const std::string& value)
{
    return "<" + prefix + ":" + name + ">" + value + "</" + prefix + ":" + name + ">";
}

// Encodes credentials for the Authorization header. Three bytes form 24 bits that are read as four
// 6-bit indexes: "x:y" is 78 3A 79 in hex, which gives 30, 3, 41 and 57, hence "eDp5".
std::string Base64(const std::string& text)
{
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3)
    {
        // The casts keep bytes from 0x80 up from being sign extended, which would set bits outside
        // their place in v.
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            v |= static_cast<unsigned char>(text[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        // A last group of one byte ends in "==", one of two bytes in "=". The eight bytes of
        // "carol:pw" leave a group of two and so one "=".
        out += i + 1 < text.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? k[v & 63] : '=';
    }
    return out;
}

// What RawPost got back: head is the status line and headers without the blank line, body
// everything behind it.
struct Answer
{
    int status = 0; // 0: no answer (reset or closed)
    std::string head;
    std::string body;
};

// One POST over a raw socket, as the HTTP plug-in sends it.
Answer RawPost(int port, const std::string& path, const std::string& action,
               const std::string& body, const std::string& credentials = "")
{
    Answer answer;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // A refused connection returns the same status 0 as a connection that closes without an
    // answer.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return answer;
    }
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "User-Agent: ZeltoDesktop\r\nContent-Type: text/xml; charset=UTF-8\r\n";
    // The action goes out in quotes, as SOAP 1.1 writes it. An empty action leaves the whole
    // header out.
    if (!action.empty())
        request += "SOAPAction: \"" + action + "\"\r\n";
    // Empty credentials send no header at all. That differs from "alice:", which sends a user name
    // with an empty password; CredentialsPerService uses both.
    if (!credentials.empty())
        request += "Authorization: Basic " + Base64(credentials) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a connection the peer has already closed into an error;
    // otherwise SIGPIPE would end the test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        // The answer's Content-Length is not consulted: reading goes on until the peer closes or
        // nothing arrives for five seconds. The limit applies to each wait and not to the whole
        // answer, and a delay injected by a test has to stay below it.
        if (poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t end = received.find("\r\n\r\n");
    // Without a status line or a complete head the status stays 0, which is how the tests
    // recognise an injected reset.
    if (received.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return answer;
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9; atoi stops at the
    // space behind it.
    answer.status = std::atoi(received.c_str() + 9);
    answer.head = received.substr(0, end);
    answer.body = received.substr(end + 4);
    return answer;
}

// Returns what the command writes to stdout and drops its exit status. A caller that also wants
// the complaints adds 2>&1 to the command.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string TempDir()
{
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char name[] = "/tmp/portal-soap-XXXXXX";
    return mkdtemp(name) != nullptr ? name : "/tmp";
}

// The unnamed stream is closed at the end of the statement, so the file is complete before a
// following command opens it. Binary mode keeps the bytes as they are.
void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// xmllint's verdict on a text: "" when well-formed, else its complaint.
std::string XmlLint(const std::string& text)
{
    const std::string dir = TempDir();
    Write(dir + "/doc.xml", text);
    // xmllint writes its complaints to stderr, hence 2>&1; with --noout a well-formed document
    // produces no output at all.
    std::string out = Shell("xmllint --noout " + dir + "/doc.xml 2>&1");
    Shell("rm -rf " + dir);
    return out;
}

// The portal binding's reading of an answer: "" when it is no envelope,
// "Fault" for a Fault, else "ok".
std::string Binding(const std::string& body)
{
    // The allocator has to outlive everything parsed with it. Both later ways out destroy it last,
    // after the parsed answer where there is one.
    QelAllocator allocator;
    if (QelMallocAllocatorConstruct(&allocator) == nullptr)
        return "no allocator";
    ZcsoapResponseBody* parsed =
        ZcsoapResponseBodyCreateFromXmlWithLength(body.data(), body.size(), &allocator);
    if (parsed == nullptr)
    {
        QelMallocAllocatorDestruct(&allocator);
        return "";
    }
    ZcsoapResponses* responses = ZcsoapResponseBodyGetBody(parsed);
    // Besides the results named above, an envelope in which the binding finds no body reads as
    // "empty", so such an answer fails a comparison with "ok".
    std::string kind = responses == nullptr                            ? "empty"
                       : ZcsoapResponsesGetFault(responses) != nullptr ? "Fault"
                                                                       : "ok";
    ZcsoapResponseBodyDestroy(parsed);
    QelMallocAllocatorDestruct(&allocator);
    return kind;
}

// Takes the text between the first open and the next close behind it; "" means that either mark is
// missing or that nothing lies between them. A close of "<" is enough for a simple element:
// "<ns1:pak>pak-alice</ns1:pak>" with open "<ns1:pak>" gives "pak-alice".
std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return "";
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Holds a portal with one user, a directory, two rooms and a conference. GoogleTest builds a new
// fixture for each test, so changes made by one test do not reach the next.
class PortalSoapTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running against a portal that did not
        // start.
        ASSERT_TRUE(peer.ok());
        qelpeer::PortalEntity account;
        account.entityID = "u1";
        account.displayName = "Alice Example";
        account.extension = "4001";
        peer.AddUser("alice", "secret", "tok-1", account);
        // Creates the members m0001 to m0007. Together with the two rooms below they make the
        // total of 9 that DirectoryPaging expects, so a change to this count changes the figures
        // there.
        peer.GenerateDirectory(7);
        qelpeer::PortalEntity room;
        room.entityID = "r1";
        room.ownerID = "u1";
        room.displayName = "Alice's room";
        room.extension = "4101";
        room.roomKey = "key-r1";
        peer.AddRoom(room);
        // The same object is reused, so r2 differs from r1 only in id, extension and key. Both
        // rooms keep the owner u1, which the search by owner relies on.
        room.entityID = "r2";
        room.extension = "4102";
        room.roomKey = "key-r2";
        peer.AddRoom(room);
        // The conference c1 takes place in room r1. The two ids differ on purpose, since some
        // requests name the room and others the conference.
        qelpeer::PortalConference conference;
        conference.conferenceID = "c1";
        conference.roomID = "r1";
        for (const char* id : {"p1", "p2", "p3"})
        {
            qelpeer::PortalEntity p;
            // The entity id "e-p1" and the participant id "p1" are kept different, so that an
            // answer or request mixing them up does not pass unnoticed.
            p.entityID = std::string("e-") + id;
            p.participantID = id;
            p.displayName = std::string("Participant ") + id;
            p.extension = "1";
            conference.participants.push_back(p);
        }
        peer.SetConference(conference);
        peer.SetPrefix("99");
    }

    // Signs in as alice unless told otherwise; a test that wants no Authorization header passes ""
    // explicitly.
    Answer Post(const std::string& service, const std::string& action, const std::string& body,
                const std::string& credentials = "alice:secret")
    {
        return RawPost(peer.port(), "/services/" + service, action, body, credentials);
    }

    PortalSoapPeer peer;
};

// The request the portal client writes for an operation, every required
// child filled from the fixture's portal.
std::string ClientRequest(const qelpeer::portalsoap::Operation& op,
                          const std::map<std::string, std::string>& values)
{
    // Picks the first row of the namespace table whose bit the operation accepts. At least one bit
    // must match, because row is dereferenced below without a test.
    const qelpeer::portalsoap::NamespaceRow* row = nullptr;
    for (const auto& r : qelpeer::portalsoap::kNamespaces)
        if (row == nullptr && (op.namespaces & r.bit) != 0)
            row = &r;
    std::vector<std::string> lines;
    // The children string is split at blanks, so a group with several names spans several tokens
    // and has to be put together again.
    std::istringstream children(op.children);
    std::string token;
    while (children >> token)
    {
        // A group runs to the token that closes it; "(...)?" is optional.
        std::vector<std::string> group;
        // With "G(a b?)?" the tokens are "G(a" and "b?)?". The first puts "a" into the group, the
        // second "b?)?"; token then becomes "G" plus what follows the bracket, so "G?", and the
        // last entry is cut back to "b?".
        if (token.find('(') != std::string::npos)
        {
            group.push_back(token.substr(token.find('(') + 1));
            std::string more = token;
            // For a group with a single name, such as "G(a)", the first token already holds the
            // closing bracket and this loop does not run.
            while (more.find(')') == std::string::npos && children >> more)
                group.push_back(more);
            token = token.substr(0, token.find('(')) + more.substr(more.find(')') + 1);
            group.back() = group.back().substr(0, group.back().find(')'));
        }
        // Optional children are left out. The test comes after the group has been collected, since
        // otherwise the names inside a skipped group would be read as children of the request.
        if (token.back() == '?')
            continue;
        // Of "a|b" the first name is used; a name without a bar is kept whole, because find then
        // returns npos.
        const std::string name = token.substr(0, token.find('|'));
        if (group.empty())
        {
            // A required child without an entry in values gets "1", so the map has to name only
            // the children for which that would not do.
            lines.push_back(Child(row->prefix, name, values.count(name) ? values.at(name) : "1"));
            continue;
        }
        lines.push_back("<" + std::string(row->prefix) + ":" + name + ">");
        // Inside a group there is no such fallback: at() throws when a required name is missing
        // from values, so a new required group child needs an entry there.
        for (const std::string& inner : group)
            if (inner.back() != '?')
                lines.push_back(Child(row->prefix, inner, values.at(inner)));
        lines.push_back("</" + std::string(row->prefix) + ":" + name + ">");
    }
    return LineForm(row->prefix, qelpeer::portalsoap::NamespaceUri(*row), op.element, lines);
}

// Maps a set of namespace bits to the service path. The tests run in a fixed order, so an
// operation accepted by several namespaces goes to the first service listed, the user service
// before v1_1. A set with none of the tested bits goes to the license service.
std::string ServiceOf(unsigned namespaces)
{
    using namespace qelpeer::portalsoap;
    if (namespaces & NsUser)
        return "ZeltoPortalUserService";
    if (namespaces & NsV1)
        return "v1_1/ZeltoPortalUserService";
    if (namespaces & NsGuest)
        return "ZeltoPortalGuestService";
    if (namespaces & NsGeneral)
        return "ZeltoPortalGeneralService";
    if (namespaces & NsCac)
        return "ZeltoPortalCACService";
    if (namespaces & NsDesktop)
        return "ZeltoDesktopService";
    return "ZeltoLicenseService";
}

} // namespace

// Every operation of the client, sent as the client writes it: the portal
// answers 200 with its answer element, well-formed for xmllint and read as
// an answer (not a Fault) by the portal binding.
TEST_F(PortalSoapTest, EveryOperationAnswersWhatTheBindingReads)
{
    using qelpeer::portalsoap::kOperationCount;
    using qelpeer::portalsoap::kOperations;
    // Fails when an operation is added or removed, as a reminder that the file count at the end
    // depends on it.
    EXPECT_EQ(kOperationCount, 70u);
    // These setters give the banners, features, recorders and other settings content, so that the
    // answers made from them have something to carry.
    peer.SetBanners("Authorised use only", "Welcome back", "2027-01-01",
                    {{"success", "127.0.0.1", "2026-12-13 10:00"}});
    peer.SetFeatures({{"Guest", true}, {"16TILES", false}});
    peer.SetRecorders({{"rec1", "HD"}});
    peer.SetClientVersion("3.4.2.0001", "http://127.0.0.1/installer.deb");
    peer.SetLoginType("SAML_BROWSER", "https://idp.invalid/");
    peer.SetAccessOptions({{"extension", "4101"}, {"PIN", "1234"}});
    // The values point at what SetUp created: room r1 with its key, conference c1, participant p1
    // and member m0001. A renamed fixture entry has to be renamed here as well.
    std::map<std::string, std::string> values = {
        {"roomID", "r1"},        {"conferenceID", "c1"},
        {"participantID", "p1"}, {"entityID", "m0001"},
        {"roomKey", "key-r1"},   {"guestID", "1"},
        {"ClientType", "M"},     {"clientType", "M"},
        {"start", "0"},          {"limit", "10"},
        {"setPIN", "true"},      {"webcast", "false"},
        {"muteState", "true"},   {"validityTime", "60"},
        {"local-part", "4101"},  {"recorderPrefix", "rec1"},
        {"password", "secret"}};
    // Takes the operations in table order but keeps StopRecordingRequest for the end, so that it
    // is sent with the recorder id the others have left in the conference.
    std::vector<const qelpeer::portalsoap::Operation*> order;
    for (size_t i = 0; i < kOperationCount; ++i)
        if (std::string(kOperations[i].element) != "StopRecordingRequest")
            order.push_back(&kOperations[i]);
    order.push_back(qelpeer::portalsoap::FindOperation("StopRecordingRequest"));
    const std::string dir = TempDir();
    for (const auto* op : order)
    {
        SCOPED_TRACE(op->element);
        std::map<std::string, std::string> v = values;
        const std::string name = op->element;
        // Deletes the second room, because r1 is needed by the other requests.
        if (name == "DeleteRoomRequest")
            v["roomID"] = "r2";
        // A join names the room in this child, so it gets r1 in place of the conference id.
        if (name == "JoinConferenceRequest")
            v["conferenceID"] = "r1";
        // Lets p2 go, so that p1 stays available to the requests that act on a participant.
        if (name == "LeaveConferenceRequest")
            v["participantID"] = "p2";
        // Read again for each request, since the recording operations change it while the loop
        // runs.
        v["recorderID"] = std::to_string(peer.Conference().recorderID);
        const std::string request = ClientRequest(*op, v);
        Write(dir + "/" + name + ".request.xml", request);
        Answer a = Post(ServiceOf(op->namespaces), op->action, request);
        EXPECT_EQ(a.status, 200) << request << a.body;
        Write(dir + "/" + name + ".answer.xml", a.body);
        EXPECT_EQ(Binding(a.body), "ok") << a.body;
        // The colon and the trailing space tie the match to an opening tag with attributes: the
        // closing tag has no space behind the name, and a longer element name does not match
        // either.
        EXPECT_NE(a.body.find(std::string(":") + op->response + " "), std::string::npos);
        // Fatal on purpose, because back() on an empty list is undefined.
        ASSERT_FALSE(peer.Calls().empty());
        EXPECT_EQ(peer.Calls().back().problem, "");
    }
    // xmllint finds every request and every answer well-formed.
    EXPECT_EQ(Shell("xmllint --noout " + dir + "/*.xml 2>&1"), "");
    // 70 operations with a request and an answer file each make 140. This also shows that no two
    // operations share an element name, as the second would overwrite the files of the first.
    EXPECT_EQ(Shell("ls " + dir + " | wc -l"), "140\n");
    Shell("rm -rf " + dir);
    // The state followed the requests.
    EXPECT_TRUE(peer.Entity("r1")->isLocked == false);
    EXPECT_FALSE(peer.Entity("r2").has_value());
    // Back to 0 because StopRecordingRequest was sent last.
    EXPECT_EQ(peer.Conference().recorderID, 0);
    EXPECT_TRUE(peer.Conference().participants.empty()); // disconnectConferenceAll
}

// The three elements whose names differ from the request schema, found from
// SOAPAction and element; a SOAPAction that names another operation, or an
// element the portal does not serve, is refused as the portal does.
TEST_F(PortalSoapTest, OperationFoundFromActionAndElement)
{
    struct Case
    {
        std::string service, action, prefix, ns, element;
        std::vector<std::string> children;
        int status;
        std::string answer; // answer element, or the fault string's start
    };
    // Each row posts one request. In the rows about children the portal reads them in the order it
    // declares: leaving guestName out is reported as a missing element, while sending guestName
    // ahead of roomKey is reported as unexpected, because roomKey is due first.
    const std::vector<Case> cases = {
        {"ZeltoPortalGuestService",
         "logInGuest",
         "gues",
         kGuestNs,
         "LogInAsGuestRequest",
         {Child("gues", "roomKey", "key-r1"), Child("gues", "guestName", "Bob")},
         200,
         "LogInAsGuestResponse"},
        {"ZeltoPortalGuestService",
         "linkEndpointGuest",
         "gues",
         kGuestNs,
         "LinkEndpointToGuestRequest",
         {Child("gues", "guestID", "1"), Child("gues", "EID", "ep"), Child("gues", "vrIP", "x"),
          Child("gues", "clientType", "I")},
         200,
         "LinkEndpointToGuestResponse"},
        {"v1_1/ZeltoPortalUserService",
         "GetRoomAccessOptionsRequest",
         "v1",
         kV1Ns,
         "RoomAccessOptionsRequest",
         {Child("v1", "roomID", "r1")},
         200,
         "RoomAccessOptionsResponse"},
        {"v1_1/ZeltoPortalUserService",
         "GetPortalFeaturesRequest",
         "v1",
         kV1Ns,
         "getLoginAndWelcomeBannerRequest",
         {},
         200,
         "getLoginAndWelcomeBannerResponse"},
        {"ZeltoLicenseService",
         "getClientVersion",
         "lic",
         kLicenseNs,
         "ClientVersionRequest",
         {Child("lic", "ClientType", "I")},
         200,
         "ClientVersionResponse"},
        // The request schema's own names are not what the portal serves.
        {"ZeltoPortalGuestService",
         "logInGuest",
         "gues",
         kGuestNs,
         "LogInGuestRequest",
         {Child("gues", "roomKey", "key-r1"), Child("gues", "guestName", "Bob")},
         500,
         "Operation not found"},
        {"ZeltoPortalUserService",
         "logInGuest",
         "user",
         kUserNs,
         "MyAccountRequest",
         {},
         500,
         "Operation not found"},
        // The WSDL version on the user namespace; on the license namespace
        // it is not the portal's.
        {"v1_1/ZeltoPortalUserService",
         "MyAccountRequest",
         "user",
         kV1Ns,
         "MyAccountRequest",
         {},
         200,
         "MyAccountResponse"},
        {"ZeltoLicenseService",
         "getClientVersion",
         "lic",
         kLicenseNs + "/v1_1",
         "ClientVersionRequest",
         {Child("lic", "ClientType", "I")},
         500,
         "The endpoint reference"},
        {"ZeltoPortalUserService",
         "MyAccountRequest",
         "user",
         "http://other.invalid/user",
         "MyAccountRequest",
         {},
         500,
         "The endpoint reference"},
        // Children: unexpected, missing, out of order, in a group.
        {"ZeltoPortalUserService",
         "AddToMyContactsRequest",
         "user",
         kUserNs,
         "AddToMyContactsRequest",
         {Child("user", "entityId", "m0001")},
         500,
         "Unexpected subelement entityId"},
        {"ZeltoPortalGuestService",
         "logInGuest",
         "gues",
         kGuestNs,
         "LogInAsGuestRequest",
         {Child("gues", "roomKey", "key-r1")},
         500,
         "Missing element guestName"},
        {"ZeltoPortalGuestService",
         "logInGuest",
         "gues",
         kGuestNs,
         "LogInAsGuestRequest",
         {Child("gues", "guestName", "Bob"), Child("gues", "roomKey", "key-r1")},
         500,
         "Unexpected subelement guestName"},
        {"ZeltoPortalUserService",
         "SearchRequest",
         "user",
         kUserNs,
         "SearchRequest",
         {"<user:Filter>", Child("user", "start", "0"), Child("user", "bogus", "1"),
          "</user:Filter>"},
         500,
         "Unexpected subelement bogus"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element + " " + c.action + " " + c.ns);
        Answer a = Post(c.service, c.action, LineForm(c.prefix, c.ns, c.element, c.children));
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200)
        {
            // The answer declares the namespace the request came with, so MyAccountRequest sent
            // under the versioned user namespace has to be answered under that one too.
            EXPECT_NE(a.body.find(":" + c.answer + " xmlns:ns1=\"" + c.ns + "\""),
                      std::string::npos)
                << a.body;
        }
        else
        {
            // rfind with position 0 tests for a prefix, which lets a row give only the start of
            // the fault text.
            EXPECT_EQ(Between(a.body, "<faultstring>", "</faultstring>").rfind(c.answer, 0), 0u)
                << a.body;
            EXPECT_EQ(Binding(a.body), "Fault");
            // Refused requests are recorded as calls too, with the reason in problem.
            EXPECT_NE(peer.Calls().back().problem, "");
        }
    }
    // A text that is not XML, and no envelope.
    EXPECT_EQ(Post("ZeltoPortalUserService", "MyAccountRequest", "<a><b></a>").status, 500);
    EXPECT_EQ(peer.Calls().back().problem, "request is not well-formed XML");
    // Well-formed XML, but the root is the request itself and not an envelope, so this is refused
    // as well.
    EXPECT_EQ(Post("ZeltoPortalUserService", "MyAccountRequest", "<MyAccountRequest/>").status,
              500);
    // Values arrive as the text they escape.
    Answer a = Post("ZeltoPortalGuestService", "logInGuest",
                    LineForm("gues", kGuestNs, "LogInAsGuestRequest",
                             {Child("gues", "roomKey", "key-r1"),
                              Child("gues", "guestName", "A &amp; &lt;B&gt; &quot;&apos;")}));
    // The recorded value is the decoded text. The answer has to escape it again, as the next check
    // shows; a bare "&" or "<B>" in it would break the document.
    EXPECT_EQ(peer.Calls().back().Value("guestName"), "A & <B> \"'");
    EXPECT_NE(a.body.find("<ns1:un>A &amp; &lt;B&gt; &quot;&apos;</ns1:un>"), std::string::npos)
        << a.body;
}

// Basic credentials per service: a user's password or token where users
// sign in, anything on the guest and general services, a fixed pair where
// set; a refusal is 401 with a Basic challenge.
TEST_F(PortalSoapTest, CredentialsPerService)
{
    const std::string myAccount = LineForm("user", kUserNs, "MyAccountRequest", {});
    const std::string loginType = LineForm(
        "gen", std::string(ZCSOAP_PORTAL_NAMESPACE_BASE) + "/general", "LogInTypeRequest", {});
    // Gives the license service its own pair, so alice:secret, which works on the user service,
    // has to fail there in the last row.
    peer.RequireCredentials("ZeltoLicenseService", "endpoint", "service-key");
    const std::string version =
        LineForm("lic", kLicenseNs, "ClientVersionRequest", {Child("lic", "ClientType", "M")});
    struct Case
    {
        std::string service, action, body, credentials;
        int status;
    };
    // The same request is sent with changing credentials, so the status depends on them alone. The
    // token tok-1 counts as a password, "alice:" shows that an empty password is refused, and
    // "x:y" that a service requiring nothing does not judge what it is sent.
    const std::vector<Case> cases = {
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "alice:secret", 200},
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "alice:tok-1", 200},
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "alice:wrong", 401},
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "bob:secret", 401},
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "", 401},
        {"ZeltoPortalUserService", "MyAccountRequest", myAccount, "alice:", 401},
        {"ZeltoPortalGeneralService", "LogInTypeRequest", loginType, "", 200},
        {"ZeltoPortalGeneralService", "LogInTypeRequest", loginType, "x:y", 200},
        {"ZeltoLicenseService", "getClientVersion", version, "endpoint:service-key", 200},
        {"ZeltoLicenseService", "getClientVersion", version, "alice:secret", 401},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.service + " " + c.credentials);
        Answer a = Post(c.service, c.action, c.body, c.credentials);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 401)
        {
            // Without this header a client has no way of telling that Basic credentials are
            // wanted.
            EXPECT_NE(a.head.find("WWW-Authenticate: Basic realm=\"portal\""), std::string::npos);
        }
    }
    // Unknown paths stay the HTTP peer's 404; a script still wins over SOAP.
    EXPECT_EQ(Post("ZeltoNoSuchService", "MyAccountRequest", myAccount).status, 404);
    qelpeer::PortalReply scripted;
    scripted.status = 503;
    // The path scripted here serves the request that was answered with 200 above, so the 503 can
    // only come from the script.
    peer.Script("/services/ZeltoPortalUserService", scripted);
    EXPECT_EQ(Post("ZeltoPortalUserService", "MyAccountRequest", myAccount).status, 503);
}

// The directory in pages: start, limit, sort by name or extension in either
// direction, the query; "total" counts every match.
TEST_F(PortalSoapTest, DirectoryPaging)
{
    // All fields are texts because they go into the request as they stand, and total is compared
    // with the text found in the answer.
    struct Case
    {
        std::string start, limit, sortBy, dir, query;
        std::string total;
        std::vector<std::string> ids;
    };
    // The total is counted before the page is cut out. With 7 members, start 5 and limit 3 only
    // m0006 and m0007 are left, yet the total stays 7. A start of 9 in a list of 9 and a limit of
    // 0 both give an empty page with the full total. The query "5003" finds a member by extension.
    const std::vector<Case> cases = {
        {"0", "50", "name", "ASC", "", "9", {"r1", "r2", "m0001", "m0002", "m0003"}},
        {"0", "3", "name", "ASC", "Member", "7", {"m0001", "m0002", "m0003"}},
        {"5", "3", "name", "ASC", "Member", "7", {"m0006", "m0007"}},
        {"0", "2", "name", "DESC", "Member", "7", {"m0007", "m0006"}},
        {"0", "2", "extension", "ASC", "", "9", {"r1", "r2"}},
        {"0", "2", "extension", "DESC", "", "9", {"m0007", "m0006"}},
        {"0", "50", "name", "ASC", "5003", "1", {"m0003"}},
        {"0", "50", "name", "ASC", "nobody", "0", {}},
        {"9", "50", "name", "ASC", "", "9", {}},
        {"0", "0", "name", "ASC", "", "9", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.start + "/" + c.limit + " " + c.sortBy + " " + c.dir + " " + c.query);
        Answer a = Post("ZeltoPortalUserService", "SearchRequest",
                        LineForm("user", kUserNs, "SearchRequest",
                                 {"<user:Filter>", Child("user", "start", c.start),
                                  Child("user", "limit", c.limit),
                                  Child("user", "sortBy", c.sortBy), Child("user", "dir", c.dir),
                                  Child("user", "query", c.query), "</user:Filter>"}));
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(Between(a.body, "<ns1:total>", "</ns1:total>"), c.total);
        std::vector<std::string> ids;
        // Collects the ids in answer order, which is what the sort checks are about; at + 1 moves
        // the search past the tag just found.
        for (size_t at = a.body.find("<ns1:entityID>"); at != std::string::npos;
             at = a.body.find("<ns1:entityID>", at + 1))
            ids.push_back(Between(a.body.substr(at), "<ns1:entityID>", "</ns1:entityID>"));
        // Five expected ids mark the row that lists only the head of a longer page: its 9 results
        // are cut to 5 before comparing. The min keeps resize from padding a short result with
        // empty texts. Another row with exactly five ids would be cut in the same way.
        if (c.ids.size() == 5) // the first page of everything: its head is enough
            ids.resize(std::min<size_t>(ids.size(), 5));
        EXPECT_EQ(ids, c.ids);
    }
    // Contacts: added, listed, removed; an unknown entity is a Fault.
    const auto contact = [&](const std::string& element, const std::string& id)
    {
        return Post("ZeltoPortalUserService", element,
                    LineForm("user", kUserNs, element, {Child("user", "entityID", id)}));
    };
    EXPECT_EQ(contact("AddToMyContactsRequest", "m0004").status, 200);
    EXPECT_EQ(contact("AddToMyContactsRequest", "m0002").status, 200);
    Answer unknown = contact("AddToMyContactsRequest", "nobody");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(Between(unknown.body, "<faultstring>", "</faultstring>"), "User not found");
    // The contact list keeps the order of adding, and the failed request for "nobody" left no
    // trace in it.
    EXPECT_EQ(peer.Contacts(), (std::vector<std::string>{"m0004", "m0002"}));
    Answer mine = Post("ZeltoPortalUserService", "SearchMyContactsRequest",
                       LineForm("user", kUserNs, "SearchMyContactsRequest",
                                {"<user:Filter>", Child("user", "start", "0"),
                                 Child("user", "limit", "1"), "</user:Filter>"}));
    // The total counts both contacts although the limit lets only one through. That one is m0002,
    // even though m0004 was added first, so the answer does not follow the order of adding.
    EXPECT_EQ(Between(mine.body, "<ns1:total>", "</ns1:total>"), "2");
    EXPECT_EQ(Count(mine.body, "<ns1:Entity>"), 1);
    EXPECT_NE(mine.body.find("<ns1:entityID>m0002</ns1:entityID>"), std::string::npos);
    EXPECT_EQ(contact("RemoveFromMyContactsRequest", "m0004").status, 200);
    EXPECT_EQ(peer.Contacts(), (std::vector<std::string>{"m0002"}));
    // The user's rooms are the entities they own.
    Answer rooms = Post(
        "ZeltoPortalUserService", "SearchByEntityIDRequest",
        LineForm("user", kUserNs, "SearchByEntityIDRequest",
                 {Child("user", "entityID", "u1"), "<user:Filter>", Child("user", "start", "0"),
                  Child("user", "limit", "32"), "</user:Filter>"}));
    // Both fixture rooms have the owner u1, which is the id searched for here.
    EXPECT_EQ(Between(rooms.body, "<ns1:total>", "</ns1:total>"), "2");
    EXPECT_NE(rooms.body.find("<ns1:RoomMode>"), std::string::npos);
}

// Rooms, PINs, locks and the guest path through the state.
TEST_F(PortalSoapTest, RoomsPinsAndGuests)
{
    // Posts to the user service. The SOAPAction defaults to the element's name and is given
    // separately for operations where the two differ, such as joinConferenceInput.
    const auto user = [&](const std::string& element, std::vector<std::string> children,
                          const std::string& action = "")
    {
        return Post("ZeltoPortalUserService", action.empty() ? element : action,
                    LineForm("user", kUserNs, element, children));
    };
    // Joins the fault's detail element and its text, for example "WrongPINFault|Wrong PIN". The
    // name is read up to the first space behind it, so this depends on the line break after
    // <detail> and on the element carrying an attribute.
    const auto fault = [](const Answer& a)
    {
        return Between(a.body, "<detail>\n<ns1:", " ") + "|" +
               Between(a.body, "<faultstring>", "</faultstring>");
    };
    const auto join = [&](const std::vector<std::string>& children)
    { return user("JoinConferenceRequest", children, "joinConferenceInput"); };
    EXPECT_EQ(
        user("CreateRoomPINRequest", {Child("user", "roomID", "r1"), Child("user", "PIN", "1234")})
            .status,
        200);
    // The PIN set through SOAP is visible in the portal's own state, and the joins below are
    // checked against it.
    EXPECT_EQ(peer.Entity("r1")->roomPIN, "1234");
    // The two joins differ in more than the PIN: this one names the room by id and spells the
    // child "pin", the next uses the extension and "PIN". Both forms have to be accepted.
    EXPECT_EQ(fault(join({Child("user", "conferenceID", "r1"), Child("user", "pin", "9")})),
              "WrongPINFault|Wrong PIN");
    EXPECT_EQ(join({Child("user", "extension", "4101"), Child("user", "PIN", "1234")}).status, 200);
    EXPECT_EQ(fault(join({Child("user", "conferenceID", "zz")})),
              "InvalidArgumentFault|Invalid room");
    // The moderator PIN guards the lock.
    qelpeer::PortalEntity r1 = *peer.Entity("r1");
    // The entity is a copy, so the moderator PIN takes effect only with the UpdateRoom call.
    r1.moderatorPIN = "77";
    peer.UpdateRoom("r1", r1);
    // Leaving the moderator PIN out of the request is answered like a wrong one.
    EXPECT_EQ(fault(user("LockRoomRequest", {Child("user", "roomID", "r1")})),
              "WrongPINFault|Wrong PIN");
    EXPECT_EQ(user("LockRoomRequest",
                   {Child("user", "roomID", "r1"), Child("user", "moderatorPIN", "77")})
                  .status,
              200);
    // The room PIN is right here, so the refusal comes from the lock alone.
    EXPECT_EQ(fault(join({Child("user", "conferenceID", "r1"), Child("user", "PIN", "1234")})),
              "ConferenceLockedFault|ConferenceLockedFault: the room is locked");
    // A guest with the room's key: locked and PIN-protected as the room is.
    Answer guest =
        Post("ZeltoPortalGuestService", "logInGuest",
             LineForm("gues", kGuestNs, "LogInAsGuestRequest",
                      {Child("gues", "roomKey", "key-r1"), Child("gues", "guestName", "Bob")}));
    // Unlike a join, a guest sign-in to the locked room is answered; the flags in the answer tell
    // the guest about the lock and the PIN. The first guest gets the number 1.
    EXPECT_EQ(Between(guest.body, "<ns1:guestID>", "<"), "1");
    EXPECT_EQ(Between(guest.body, "<ns1:isLocked>", "<"), "true");
    EXPECT_EQ(Between(guest.body, "<ns1:hasPin>", "<"), "true");
    Answer badKey =
        Post("ZeltoPortalGuestService", "logInGuest",
             LineForm("gues", kGuestNs, "LogInAsGuestRequest",
                      {Child("gues", "roomKey", "nope"), Child("gues", "guestName", "Bob")}));
    // An unknown key gives the same fault as an unknown room id.
    EXPECT_EQ(fault(badKey), "InvalidArgumentFault|Invalid room");
    // The sign-in answers name the manager given.
    peer.SetManager("mgr-1", "127.0.0.1:17992", true);
    Answer login = user("LogInRequest", {Child("user", "ClientType", "M")}, "logIn");
    // The address is composed as identity, "@" and address, with ";transport=TLS" added because
    // the last argument of SetManager is true.
    EXPECT_EQ(Between(login.body, "<ns1:vmaddress>", "<"), "mgr-1@127.0.0.1:17992;transport=TLS");
    // No pak was set, so the portal derives one from the user's name. An unset pak2 is left out of
    // the answer altogether, as the next check shows.
    EXPECT_EQ(Between(login.body, "<ns1:pak>", "<"), "pak-alice");
    EXPECT_EQ(login.body.find("<ns1:pak2>"), std::string::npos);
    // A user with a manager of its own; the others keep the portal's.
    const auto manager = [&]
    {
        // Signs in afresh at each call, so it shows the manager in force at that moment.
        return Between(user("LogInRequest", {Child("user", "ClientType", "M")}, "logIn").body,
                       "<ns1:vmaddress>", "<");
    };
    peer.SetUserManager("bob", "mgr-b", "127.0.0.1:17993");
    // An entry for bob must not change what alice is told.
    EXPECT_EQ(manager(), "mgr-1@127.0.0.1:17992;transport=TLS");
    peer.SetUserManager("alice", "mgr-a", "127.0.0.1:17994");
    // Alice's own entry replaces the portal's manager completely: it was set without a TLS
    // argument, and the transport suffix is gone too.
    EXPECT_EQ(manager(), "mgr-a@127.0.0.1:17994");
}

// Every kind of injected failure, per operation, and "N times, then the
// portal's answer".
TEST_F(PortalSoapTest, InjectedFailures)
{
    const std::string request = LineForm("user", kUserNs, "MyAccountRequest", {});
    // Sends the same request each time, so that differences between the answers come from the
    // injection in force.
    const auto send = [&] { return Post("ZeltoPortalUserService", "MyAccountRequest", request); };
    struct Case
    {
        std::string name;
        PortalInjection injection;
        int status;
        std::string binding; // the binding's reading
        std::string inBody;
    };
    // Only the status is changed; the body stays the portal's normal answer, which is why the
    // binding still reads "ok" from a 503.
    PortalInjection status;
    status.status = 503;
    PortalInjection fault;
    fault.fault = true;
    fault.faultString = "Extension is invalid";
    fault.detail = "InvalidArgumentFault";
    // The brackets have to be escaped in the answer. Written as they stand they would open an
    // element that is not closed, and the binding could not read the Fault.
    fault.detailMessage = "bad <extension>";
    // A fault without any texts: the code falls back to soapenv:Server and the Fault ends right
    // behind it, without faultstring or detail.
    PortalInjection bare;
    bare.fault = true;
    PortalInjection redirect;
    redirect.redirect = 302;
    redirect.location = "https://elsewhere.invalid/services/";
    PortalInjection moved = redirect;
    moved.redirect = 301;
    // The answer breaks off inside a closing tag, after "u1</n", but the status is still 200, so a
    // client can notice the damage only from the body.
    PortalInjection malformed;
    malformed.malformed = true;
    PortalInjection body;
    body.body = "<html>not soap</html>";
    body.status = 500;
    // Stretches each text value of the answer to 1000 characters; the answer remains well-formed.
    PortalInjection overlong;
    overlong.overlong = 1000;
    const std::vector<Case> cases = {
        {"status", status, 503, "ok", "MyAccountResponse"},
        {"fault", fault, 500, "Fault",
         "<faultstring>Extension is invalid</faultstring>\n<detail>\n<ns1:InvalidArgumentFault"},
        {"bare fault", bare, 500, "Fault",
         "<faultcode>soapenv:Server</faultcode>\n</soapenv:Fault>"},
        {"302", redirect, 302, "", ""},
        {"301", moved, 301, "", ""},
        {"malformed", malformed, 200, "", "<ns1:entityID>u1</n"},
        {"body", body, 500, "", "<html>not soap</html>"},
        {"overlong", overlong, 200, "ok", "<ns1:displayName>Alice Examplexxx"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The injections are not cleared between the rows: a newer one for the same operation
        // takes the place of the earlier one.
        peer.Inject("MyAccountRequest", c.injection);
        Answer a = send();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(Binding(a.body), c.binding) << a.body;
        // The redirect rows have an empty inBody, which matches any body; for them the Location
        // header below is the real check.
        EXPECT_NE(a.body.find(c.inBody), std::string::npos) << a.body;
        if (c.injection.redirect != 0)
        {
            EXPECT_NE(a.head.find("Location: " + c.injection.location), std::string::npos);
        }
        if (c.name == "malformed")
        {
            EXPECT_NE(XmlLint(a.body), "");
        }
        if (c.name == "overlong")
        {
            // "Alice Example" has 13 characters, so 987 letters x fill it up to exactly 1000. The
            // "<" directly behind them proves that the text is no longer than that.
            EXPECT_NE(a.body.find("<ns1:displayName>Alice Example" + std::string(987, 'x') + "<"),
                      std::string::npos);
        }
        // Other operations are untouched.
        EXPECT_EQ(Post("ZeltoPortalUserService", "GetUserNameRequest",
                       LineForm("user", kUserNs, "GetUserNameRequest", {}))
                      .status,
                  200);
    }
    peer.ClearInjections();
    EXPECT_EQ(send().status, 200);

    // A "total" far beyond the entities sent, and an OK that is not "OK".
    PortalInjection total;
    total.total = 1000000000;
    peer.Inject("SearchRequest", total);
    Answer search = Post("ZeltoPortalUserService", "SearchRequest",
                         LineForm("user", kUserNs, "SearchRequest",
                                  {"<user:Filter>", Child("user", "start", "0"),
                                   Child("user", "limit", "3"), "</user:Filter>"}));
    // Only the total is changed. The limit of 3 still decides how many entities are sent, so a
    // client must not take the total as the number of entries to read.
    EXPECT_EQ(Between(search.body, "<ns1:total>", "<"), "1000000000");
    EXPECT_EQ(Count(search.body, "<ns1:Entity>"), 3);
    EXPECT_EQ(Binding(search.body), "ok");
    PortalInjection notOk;
    notOk.ok = "Maybe";
    peer.Inject("LogOutRequest", notOk);
    // The SOAPAction is spelled LogoutRequest and the element LogOutRequest. The injection above
    // is found by the element's name.
    Answer logout = Post("ZeltoPortalUserService", "LogoutRequest",
                         LineForm("user", kUserNs, "LogOutRequest", {}));
    EXPECT_NE(logout.body.find("<ns1:OK>Maybe</ns1:OK>"), std::string::npos) << logout.body;

    // Fail twice, then succeed; "*" covers the operations without their own.
    PortalInjection twice;
    twice.status = 500;
    twice.times = 2;
    peer.Inject("MyAccountRequest", twice);
    EXPECT_EQ(send().status, 500);
    EXPECT_EQ(send().status, 500);
    // The two failures are used up. The second success shows that the count does not start over.
    EXPECT_EQ(send().status, 200);
    EXPECT_EQ(send().status, 200);
    PortalInjection all;
    all.status = 502;
    // MyAccountRequest has used up its own injection, so the one for "*" now applies to it.
    peer.Inject("*", all);
    EXPECT_EQ(send().status, 502);

    // A reset: no answer at all; a delay: the answer comes late.
    peer.ClearInjections();
    PortalInjection reset;
    reset.reset = true;
    peer.Inject("MyAccountRequest", reset);
    // Status 0 is RawPost's sign for a connection that ended without an answer.
    EXPECT_EQ(send().status, 0);
    PortalInjection delay;
    delay.delayMs = 300;
    peer.Inject("MyAccountRequest", delay);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(send().status, 200);
    // Only the lower bound is checked, so a slow machine cannot make this fail. RawPost waits up
    // to five seconds for data, well beyond the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

// The curl program replaying recorded requests gets the answers expected,
// with the SOAPAction and the Basic credentials curl puts on the wire.
TEST_F(PortalSoapTest, CurlReplaysRecordedRequests)
{
    const std::string dir = TempDir();
    struct Case
    {
        std::string file, service, action, text, credentials;
        std::string code, expect;
    };
    // The order of the rows matters: the last two have no text of their own and send the login.xml
    // written by the first. An empty expect matches any body, which leaves the status as the check
    // for the 401 row.
    const std::vector<Case> cases = {
        {"login.xml", "ZeltoPortalUserService", "logIn",
         LineForm("user", kUserNs, "LogInRequest", {Child("user", "ClientType", "I")}),
         "alice:secret", "200", "<ns1:pak>pak-alice</ns1:pak>"},
        {"participants.xml", "v1_1/ZeltoPortalUserService", "GetParticipantsRequest",
         LineForm("v1", kV1Ns, "GetParticipantsRequest",
                  {Child("v1", "conferenceID", "c1"), "<v1:Filter>", Child("v1", "start", "1"),
                   Child("v1", "limit", "10"), Child("v1", "dir", "ASC"), "</v1:Filter>"},
                  true),
         "alice:tok-1", "200", "<ns1:total>3</ns1:total>"},
        {"login.xml", "ZeltoPortalUserService", "logIn", "", "alice:bad", "401", ""},
        {"login.xml", "ZeltoPortalUserService", "joinConferenceInput", "", "alice:secret", "500",
         "<faultstring>Operation not found: joinConferenceInput</faultstring>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file + " " + c.action);
        if (!c.text.empty())
            Write(dir + "/" + c.file, c.text);
        // The body goes to a file and -w prints the status, so Shell returns nothing but the code.
        // --data-binary sends the file unchanged, while plain -d would drop its line breaks.
        const std::string code =
            Shell("curl -s -o " + dir + "/answer -w '%{http_code}' --data-binary @" + dir + "/" +
                  c.file + " -H 'Content-Type: text/xml; charset=UTF-8' -H 'SOAPAction: \"" +
                  c.action + "\"' -A ZeltoDesktop --basic -u '" + c.credentials + "' " +
                  peer.ServicesUrl() + c.service);
        EXPECT_EQ(code, c.code);
        EXPECT_NE(Read(dir + "/answer").find(c.expect), std::string::npos) << Read(dir + "/answer");
    }
    const std::vector<qelpeer::PortalRequest> requests = peer.Requests();
    // Refused requests are recorded as well, one per row, so the indexes below are row numbers.
    // With --basic curl sends the credentials right away and makes no first attempt without them,
    // which would add entries here.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].Header("SOAPAction"), "\"logIn\"");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + Base64("alice:secret"));
    const qelpeer::PortalSoapCall participants = peer.Calls()[1];
    // The second row signed in with the token; the call is still recorded under the user's name.
    EXPECT_EQ(participants.user, "alice");
    // A child inside a group is found by its path, the group's name and its own joined with a
    // slash.
    EXPECT_EQ(participants.Value("Filter/start"), "1");
    // The answer to the same recorded request is the same answer.
    Answer raw = RawPost(peer.port(), "/services/ZeltoPortalUserService", "logIn",
                         Read(dir + "/login.xml"), "alice:secret");
    Shell("curl -s -o " + dir + "/again --data-binary @" + dir +
          "/login.xml -H 'SOAPAction: \"logIn\"' -u alice:secret " + peer.ServicesUrl() +
          "ZeltoPortalUserService");
    // Compares whole bodies, although curl and RawPost send different headers. This holds only as
    // long as an answer contains nothing that changes from call to call, such as a time or a
    // counter.
    EXPECT_EQ(Read(dir + "/again"), raw.body);
    Shell("rm -rf " + dir);
}

// Over HTTPS the same services answer, checked by curl against the test CA.
TEST(PortalSoapHttps, CurlOverTls)
{
    const std::string dir = TempDir();
    // The key and certificates are created in the temporary directory, which is therefore removed
    // only at the end of the test.
    const qelpeer::PortalPki pki = qelpeer::PortalPki::Make(dir);
    ASSERT_TRUE(pki.ok);
    // The certificate is handed over at construction, so this test builds its own peer and does
    // not use the fixture.
    PortalSoapPeer peer(pki.Cert(), pki.Key());
    ASSERT_TRUE(peer.ok());
    peer.SetLoginType("CAC", "https://idp.invalid/cac");
    Write(dir + "/type.xml", LineForm("gen", std::string(ZCSOAP_PORTAL_NAMESPACE_BASE) + "/general",
                                      "LogInTypeRequest", {}));
    // With --cacert curl verifies the server against the test CA; if that fails it writes no body,
    // and the search for the login type fails with it.
    const std::string answer = Shell("curl -s --cacert " + pki.Ca() + " --data-binary @" + dir +
                                     "/type.xml -H 'SOAPAction: \"LogInTypeRequest\"' " +
                                     peer.ServicesUrl() + "ZeltoPortalGeneralService");
    EXPECT_EQ(peer.ServicesUrl().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_NE(answer.find("<ns1:LogInType>CAC</ns1:LogInType>"), std::string::npos) << answer;
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_TRUE(peer.Requests()[0].secure);
    Shell("rm -rf " + dir);
}

// The program form: control lines in, events out.
TEST(PortalPeerProgram, ControlLines)
{
    // One pipe feeds the program's stdin, the other carries its stdout back. Index 0 is the
    // reading end, index 1 the writing end.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child drops its own copy of the writing end; while that stayed open, its stdin could
        // not reach end of file.
        close(in[1]);
        close(out[0]);
        // The time bound of 20 seconds lets the program end by itself if the test stops early. The
        // cast makes the end mark of the variadic list a real pointer.
        execl(QEL_PORTAL_PEER, "portal-peer", "--seconds", "20", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test program.
        _exit(127);
    }
    close(in[0]);
    // The parent must not keep the writing end open, or read would not report the end of the
    // program's output.
    close(out[1]);
    std::string events;
    // Collects output until the text has been seen, for ten seconds at most. The whole output
    // since the start is searched, so a text that arrived earlier counts at once; to wait for a
    // new event, its text has to be one not seen before.
    const auto waitFor = [&](const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (events.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            events.append(buffer, static_cast<size_t>(n));
        }
        return events.find(text) != std::string::npos;
    };
    const auto control = [&](const std::string& line)
    {
        const std::string text = line + "\n";
        // A short write counts as a failure, since the program would be left with half a line.
        return write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(waitFor("\"listening\""));
    // "port": with its quotes and colon is seven characters long, so the number starts 7 behind
    // the match; atoi stops at the first character that is not a digit.
    const int port = std::atoi(events.c_str() + events.find("\"port\":") + 7);
    ASSERT_GT(port, 0);
    EXPECT_NE(events.find("/services/\""), std::string::npos) << events;
    // The lines are written without waiting for answers in between, so several of them may reach
    // the program in one read and have to be split there.
    ASSERT_TRUE(control(R"({"op":"user","name":"carol","password":"pw","displayName":"Carol"})"));
    ASSERT_TRUE(control(R"({"op":"manager","identity":"mgr-9","address":"127.0.0.1:4000"})"));
    ASSERT_TRUE(control(
        R"({"op":"room","entityID":"r9","displayName":"Nine","extension":"9","roomKey":"k9","roomPIN":"42"})"));
    ASSERT_TRUE(control(
        R"({"op":"inject","operation":"MyAccountRequest","fault":true,"detail":"GeneralFault","faultString":"GeneralFault: down","times":1})"));
    ASSERT_TRUE(control(R"({"op":"nonsense"})"));
    // The lines are handled in order and the unknown one is last, so its problem event shows that
    // the four before it have been dealt with. The backslashes in the search text match the
    // escaped quotes in the event.
    ASSERT_TRUE(waitFor("unknown op \\\"nonsense\\\""));
    EXPECT_NE(events.find(R"({"event":"done","op":"inject"})"), std::string::npos) << events;

    Answer login = RawPost(port, "/services/ZeltoPortalUserService", "logIn",
                           LineForm("user", kUserNs, "LogInRequest", {}), "carol:pw");
    // The manager line had no "tls" key, which counts as false, so the address carries no
    // transport suffix.
    EXPECT_EQ(Between(login.body, "<ns1:vmaddress>", "<"), "mgr-9@127.0.0.1:4000");
    const std::string account = LineForm("user", kUserNs, "MyAccountRequest", {});
    Answer first =
        RawPost(port, "/services/ZeltoPortalUserService", "MyAccountRequest", account, "carol:pw");
    // The injection was sent with "times":1: the first request gets the fault, the second the
    // portal's normal answer.
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(Binding(first.body), "Fault");
    Answer second =
        RawPost(port, "/services/ZeltoPortalUserService", "MyAccountRequest", account, "carol:pw");
    EXPECT_NE(second.body.find("<ns1:displayName>Carol</ns1:displayName>"), std::string::npos);
    Answer guest =
        RawPost(port, "/services/ZeltoPortalGuestService", "logInGuest",
                LineForm("gues", kGuestNs, "LogInAsGuestRequest",
                         {Child("gues", "roomKey", "k9"), Child("gues", "guestName", "G")}));
    // True because the room line for r9 carried a roomPIN.
    EXPECT_EQ(Between(guest.body, "<ns1:hasPin>", "<"), "true");
    // The program reports a call from its own loop, which may happen after the answer has arrived
    // here, so the event has to be waited for.
    EXPECT_TRUE(waitFor(R"("operation":"LogInAsGuestRequest")"));
    EXPECT_NE(events.find(R"("status":500)"), std::string::npos);
    // guestName comes before roomKey although it was sent after it: jsoncpp keeps the members of
    // an object sorted by name.
    EXPECT_NE(events.find(R"("values":{"guestName":"G","roomKey":"k9"})"), std::string::npos)
        << events;
    ASSERT_TRUE(control(R"({"op":"quit"})"));
    EXPECT_TRUE(waitFor(R"({"event":"end","reason":"quit"})"));
    int status = 0;
    // Waits for the program to exit and collects its status; exit code 0 shows that it left its
    // loop regularly.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The control pipe is closed only after the program has ended, so that the end is due to
    // "quit" and not to end of file.
    close(in[1]);
    close(out[0]);
}
