// The local participant over a scripted signalling stack and session:
// construction and its endpoint id from scripted interfaces (and, once, from
// this machine's own interfaces against `ip -j link`), product identities,
// media connections and the announcement of local capabilities.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QelLocalParticipantTestSupport.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

using lptest::Allocator;
using lptest::Interface;

// Looks for text anywhere in a line, so a test can give a fragment instead of the full message.
bool Logged(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The rule for the hex part of the id, applied to physical addresses in
// order: every byte as "%X", stopping after the first address with a
// non-zero byte.
std::string HexPart(const std::vector<std::vector<uint8_t>>& addresses)
{
    std::string hex;
    for (const auto& address : addresses)
    {
        bool nonZero = false;
        for (uint8_t b : address)
        {
            // Three characters hold the two digits of the largest byte, FF, and the terminator.
            // "%X" does not pad, so 0x0A gives "A" and 0 gives "0", and the length of the result
            // varies with the bytes.
            char text[3];
            std::snprintf(text, sizeof text, "%X", b);
            hex += text;
            nonZero = nonZero || b != 0;
        }
        // An address of zeros does not stop the loop, but its digits stay in the result. An empty
        // address adds nothing and does not stop it either.
        if (nonZero)
            break;
    }
    return hex;
}

// An own fixture name for these tests; all set-up and helpers come from the base.
class LocalParticipantTest : public lptest::ParticipantTest
{
};

// One construction: what the virtual network and the stack report, and what must come of it.
struct IdCase
{
    const char* name;
    std::vector<std::vector<QelNetworkAddressEntry>> interfaces;
    std::vector<std::string> listeners;
    int32_t status;
    // nullptr means that construction must fail. An empty string is a real expectation: the id is
    // built, with nothing before its first colon.
    const char* hex;     // expected hex part when built
    const char* logText; // a line that must be logged
};

// Constructs and destructs the same participant once per case. In the last case tun0 adds nothing,
// lo adds "000000" and goes on, eth0 adds "2FC0A01" and ends the walk, so eth1 does not appear and
// the hex part is "0000002FC0A01". The port 5071 is that of the first listener; the second one,
// 6000, leaves no trace in the id.
TEST_F(LocalParticipantTest, ConstructionAndEndpointId)
{
    const std::vector<IdCase> cases = {
        {"no listeners",
         {Interface("eth0", "192.0.2.2", {2, 0xFC, 0, 0, 0, 1})},
         {},
         2,
         nullptr,
         "No signaling stack lsteners found. Can't create local id"},
        {"no interfaces",
         {},
         {"ravu:lp@192.0.2.2:5071"},
         2,
         nullptr,
         "No network interfaces found. Can't create local id"},
        {"all zero",
         {Interface("eth0", "192.0.2.2", {0, 0, 0, 0, 0, 0})},
         {"ravu:lp@192.0.2.2:5071"},
         0,
         "000000",
         "No unique interface addresses found. Local id may not be unique."},
        {"empty addresses only",
         {Interface("tun0", "192.0.2.3", {})},
         {"ravu:lp@192.0.2.2:5071"},
         0,
         "",
         "No unique interface addresses found. Local id may not be unique."},
        {"empty, zero, then the first non-zero ends it",
         {Interface("tun0", "192.0.2.3", {}), Interface("lo", "127.0.0.1", {0, 0, 0, 0, 0, 0}),
          Interface("eth0", "192.0.2.2", {2, 0xFC, 0, 0x0A, 0, 1}),
          Interface("eth1", "192.0.2.4", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
         {"ravu:lp@192.0.2.2:5071", "ravu:lp@192.0.2.2:6000"},
         0,
         "0000002FC0A01",
         "Local Participant Endpoint id is 0000002FC0A01:5071:"},
    };
    for (const IdCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Replaces the interface that SetUp scripted, and that of the previous case.
        ScriptInterfaces(c.interfaces);
        stack.listeners = c.listeners;
        // Has to exist before Build, because the lines looked for are logged during construction.
        // It lives for one iteration, so a case cannot pass on a line of an earlier one.
        qeltest::LogCapture log({"QelClient"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO));
        const QelTime before = QelTimeGetCurrentWallTime();
        QelLocalParticipant* p = Build(nullptr, c.status);
        EXPECT_TRUE(Logged(log.Messages(), c.logText));
        if (c.hex == nullptr)
        {
            EXPECT_EQ(nullptr, p);
            // A failed construction must not have registered a session handler with the stack.
            EXPECT_EQ(0, stack.handlerRegistrations);
            continue;
        }
        ASSERT_NE(nullptr, p);
        std::smatch m;
        const std::string id = QelLocalParticipantGetId(p);
        // The star lets the hex part be empty, which the case with empty addresses needs. The two
        // groups capture the hex part and the time.
        ASSERT_TRUE(std::regex_match(id, m, std::regex("([0-9A-F]*):5071:([0-9]+)"))) << id;
        EXPECT_EQ(c.hex, m[1].str());
        const long long time = std::stoll(m[2].str());
        // The lower bound is rounded down to a multiple of 1000, for example 1234567 to 1234000,
        // so a time cut to that step still passes although it lies slightly before the moment
        // taken above.
        EXPECT_LE(before / 1000 * 1000, time);
        EXPECT_GE(QelTimeGetCurrentWallTime(), time);
        // Built without a URI: the listeners are the local URIs, and the
        // handler is registered as the default one.
        EXPECT_EQ(&lp.sessionHandler, stack.handler);
        // The count covers the last case too, where both listeners must become local URIs.
        EXPECT_EQ(c.listeners.size(), QelVector_QelUriSize(&lp.localUris));
        ASSERT_EQ(1u, QelVector_QelIdentitySize(&lp.productIdentities));
        EXPECT_STREQ("ZeltoTechnology", QelIdentityGetName(lp.productIdentities.begin));
        EXPECT_STREQ("2.1", QelIdentityGetVersion(lp.productIdentities.begin));
        EXPECT_EQ(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, lp.state);
        EXPECT_EQ(1u, lp.nextSourceId);
        // Destructed by hand because the next case constructs in the same storage. Clearing built
        // keeps TearDown from destructing it a second time.
        QelLocalParticipantDestruct(p);
        built = false;
        // Destruction must take the handler back from the stack, which then stores a null one.
        EXPECT_EQ(nullptr, stack.handler);
        // The counter adds up over the life of the stack, so it goes back to zero for the check in
        // a failing case.
        stack.handlerRegistrations = 0;
    }
}

// With a URI given, the listeners do not become local URIs: "other" is the scripted listener's own
// URI and is not recognised until it is set.
TEST_F(LocalParticipantTest, GivenUriIsTheOnlyLocalUri)
{
    QelUri uri, other, upper;
    ASSERT_NE(nullptr, QelUriConstructCStr(&uri, "ravu:me@example.org:5071", Allocator()));
    ASSERT_NE(nullptr, QelUriConstructCStr(&other, "ravu:lp@192.0.2.2:5071", Allocator()));
    // Differs from the first URI in the case of the host alone, and must still count as the same
    // one.
    ASSERT_NE(nullptr, QelUriConstructCStr(&upper, "ravu:me@EXAMPLE.org:5071", Allocator()));
    ASSERT_NE(nullptr, Build(&uri));
    EXPECT_TRUE(QelUriEqual(&uri, QelLocalParticipantGetUri(&lp)));
    EXPECT_TRUE(QelLocalParticipantHasUri(&lp, &upper));
    EXPECT_FALSE(QelLocalParticipantHasUri(&lp, &other));
    // Setting a URI replaces the earlier one instead of adding to it, as the next two checks show.
    EXPECT_TRUE(QelLocalParticipantSetUri_(&lp, &other));
    EXPECT_TRUE(QelLocalParticipantHasUri(&lp, &other));
    EXPECT_FALSE(QelLocalParticipantHasUri(&lp, &uri));
    EXPECT_EQ(0, QelLocalParticipantSetId(&lp, "fixed"));
    EXPECT_STREQ("fixed", QelLocalParticipantGetId(&lp));
    QelUriDestruct(&upper);
    QelUriDestruct(&other);
    QelUriDestruct(&uri);
}

// Letters, digits and the characters . _ + - pass, as does an empty string; a space, a tab, a
// slash or a byte outside ASCII in either string refuses the pair.
TEST_F(LocalParticipantTest, ProductStrings)
{
    ASSERT_NE(nullptr, Build());
    struct Case
    {
        const char* name;
        const char* version;
        bool accepted;
    };
    const Case cases[] = {
        {"Zelto App", "1.0", false},
        {"ZeltoApp", "1 0", false},
        {"Zelto_App.x+y-z", "2.1", true},
        {"", "", true},
        {"caf\xC3\xA9", "1", false},
        {"App", "1\t", false},
        {"App/1", "1", false},
        {"App", "1.0-rc+5", true},
    };
    // Starts at one for the identity that construction itself puts in the list.
    size_t stored = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " / " + c.version);
        EXPECT_EQ(c.accepted, QelLocalParticipantAddProductInfo(&lp, c.name, c.version));
        // Adds 1 for an accepted pair and 0 for a refused one, so the size check also proves that
        // a refusal leaves the list alone. The three accepted pairs bring it to 4.
        stored += c.accepted;
        EXPECT_EQ(stored, QelVector_QelIdentitySize(&lp.productIdentities));
    }
}

TEST_F(LocalParticipantTest, MaximumReceiveBandwidthAnnouncedOnChangeOnly)
{
    ASSERT_NE(nullptr, Build());
    // Without a call there is no session to tell.
    QelLocalParticipantSetMaxReceiveBandwidth(&lp, 400000);
    // The value is stored, but nothing may reach a session the participant does not have yet.
    EXPECT_EQ(0, session.capabilitiesSet);
    // Connect writes the session straight into the participant and announces nothing, so the
    // counter still stands at 0 here.
    Connect();
    QelLocalParticipantSetMaxReceiveBandwidth(&lp, 500000);
    QelLocalParticipantSetMaxReceiveBandwidth(&lp, 500000);
    // The first 500000 differs from the stored 400000 and is announced; the second changes nothing
    // and is not.
    EXPECT_EQ(1, session.capabilitiesSet);
    EXPECT_EQ(500000, session.lastBandwidth);
    EXPECT_EQ(500000u, QelLocalParticipantGetMaxReceiveBandwidth(&lp));
}

class MediaConnectionTest : public lptest::NetworkParticipantTest
{
};

TEST_F(MediaConnectionTest, Results)
{
    // SetUp returned early in this case and constructed no participant, so the body has to stop as
    // well.
    if (!inside)
        return;
    Register();
    Connect();
    struct Case
    {
        const char* name;
        int32_t profile;
        bool bare;       // components without addresses
        bool transports; // UDP and TCP registered
        int32_t result;
        bool readsInterfaces;
    };
    // The three cases cover a refused profile (2), components for which no candidates can be made
    // (3) and success (0). None of them reads the interfaces: the last one brings its addresses
    // along.
    const Case cases[] = {
        {"AVP", QEL_PROFILE_AVP, false, true, 2, false},
        {"bare components without TCP", QEL_PROFILE_AVPF, true, false, 3, false},
        {"addressed components", QEL_PROFILE_AVPF, false, true, 0, false},
    };
    // Both totals run over all cases, so a refused connection must leave the count and the
    // announcements of the earlier cases as they were.
    size_t connections = 0;
    int announced = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.transports)
            QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(),
                                                   QelTcpTransportGetTransport(&tcp));
        QelConnection connection;
        Offer(&connection, c.profile, c.bare);
        // Taken just before the call, so the comparison below sees the reads of this one call.
        const size_t reads = QelNetworkVirtualGetReadCount();
        EXPECT_EQ(c.result, QelLocalParticipantAddMediaConnection(&lp, &connection));
        EXPECT_EQ(c.readsInterfaces, QelNetworkVirtualGetReadCount() != reads);
        // The offer is gone before the connections are counted, so the count rests on what the
        // participant keeps itself.
        QelConnectionDestruct(&connection);
        connections += c.result == 0;
        announced += c.result == 0;
        EXPECT_EQ(connections, ConnectionCount());
        EXPECT_EQ(announced, session.capabilitiesSet);
        // Registers TCP again for the next case.
        if (!c.transports)
            Register();
    }
    // The connection went in with the own extensions and feedback messages.
    QelVector_QelConnection added;
    QelVector_QelConnectionConstructDefault(&added, Allocator());
    QelLocalParticipantGetConnections(&lp, &added);
    // Three cases ran, but one was accepted.
    ASSERT_EQ(1u, QelVector_QelConnectionSize(&added));
    EXPECT_TRUE(added.begin->extensionHeadersSet);
    EXPECT_FALSE(QelVector_QelExtensionHeaderEmpty(&added.begin->extensionHeaders));
    EXPECT_TRUE(added.begin->feedbackMessagesSet);
    QelVector_QelConnectionDestruct(&added);
}

// Bare components make the participant gather the addresses itself, which is why the read count
// has to grow here, unlike in the cases of Results.
TEST_F(MediaConnectionTest, HostCandidatesFromTheInterfaces)
{
    if (!inside)
        return;
    Register();
    // Two usable interfaces (loopback addresses, so that the namespace can
    // bind them) and a loopback one that gives no candidate.
    std::vector<QelNetworkAddressEntry> lo = {qeltest::Loopback(""),
                                              qeltest::Loopback("127.0.0.1")};
    ScriptInterfaces({lo, Interface("eth0", "127.0.0.2", {2, 0, 0, 0, 0, 1}),
                      Interface("eth1", "127.0.0.3", {2, 0, 0, 0, 0, 2})});
    QelConnection connection;
    Offer(&connection, QEL_PROFILE_AVPF, true);
    const size_t reads = QelNetworkVirtualGetReadCount();
    EXPECT_EQ(0, QelLocalParticipantAddMediaConnection(&lp, &connection));
    EXPECT_LT(reads, QelNetworkVirtualGetReadCount());
    QelConnectionDestruct(&connection);
    QelVector_QelConnection added;
    QelVector_QelConnectionConstructDefault(&added, Allocator());
    QelLocalParticipantGetConnections(&lp, &added);
    ASSERT_EQ(1u, QelVector_QelConnectionSize(&added));
    const QelComponent* rtp = QelConnectionGetComponentByType(added.begin, QEL_COMPONENT_RTP);
    ASSERT_NE(nullptr, rtp);
    std::vector<std::string> seen;
    const QelVector_QelTransportAddress* addresses = QelComponentGetAddressList(rtp);
    for (const QelTransportAddress* a = addresses->begin; a != addresses->end; ++a)
    {
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(QelTransportAddressGetAddress(a), text, sizeof text);
        seen.push_back(std::string(QelTransportGetName(QelTransportAddressGetTransport(a))) + " " +
                       text);
    }
    // Must come after the loop, since rtp and addresses point into this list.
    QelVector_QelConnectionDestruct(&added);
    // The RTP session binds the first candidate of the list: UDP comes
    // before TCP and the loopback interface gives none.
    ASSERT_EQ(1u, seen.size()) << ::testing::PrintToString(seen);
    // Compares the start of the text and leaves the port open.
    EXPECT_EQ(0u, seen[0].find("UDP 127.0.0.2:")) << seen[0];
}

// This machine's own interfaces through the Linux back end: the hex part is
// what the rule gives for the physical addresses `ip -j link` lists.
TEST(LocalParticipantHostTest, EndpointIdFollowsTheLinkList)
{
    // Takes no fixture, so the module starts without a switch to the virtual back end.
    int status = 0;
    // Prints one line per link in the order of the list, and an empty line for a link without an
    // address.
    const std::string list =
        qeltest::Shell("ip -j link | python3 -c 'import json, sys\n"
                       "for i in json.load(sys.stdin): print(i.get(\"address\", \"\"))'",
                       &status);
    ASSERT_EQ(0, status) << list;
    std::vector<std::vector<uint8_t>> addresses;
    std::istringstream lines(list);
    for (std::string mac; std::getline(lines, mac);)
    {
        std::vector<uint8_t> bytes;
        // Steps over two digits and a colon: "02:fc:00" is read at 0, 3 and 6. An empty line gives
        // an empty address, which HexPart passes over.
        for (size_t i = 0; i + 2 <= mac.size(); i += 3)
            bytes.push_back(static_cast<uint8_t>(std::stoul(mac.substr(i, 2), nullptr, 16)));
        addresses.push_back(bytes);
    }
    ASSERT_FALSE(addresses.empty());

    ASSERT_TRUE(QelClientInitialize());
    QelTimerManager timers;
    QelTimerManagerConstruct(&timers, 64, 1, Allocator());
    // Its default listener supplies the port 5071 expected below.
    lptest::ScriptedStack stack;
    QelLocalParticipant lp;
    int32_t result = -1;
    ASSERT_NE(nullptr, QelLocalParticipantConstruct(&lp, "Host", &stack.stack, false, nullptr,
                                                    &timers, nullptr, Allocator(), &result));
    const std::string id = QelLocalParticipantGetId(&lp);
    // Cuts the id after its second colon, because the time behind it differs with each run. For
    // "2FC001:5071:1700" the colons are at 6 and 11, so 12 characters stay.
    EXPECT_EQ(HexPart(addresses) + ":5071:", id.substr(0, id.find(':', id.find(':') + 1) + 1))
        << list;
    // The participant goes before the timer manager it was given, and the module last.
    QelLocalParticipantDestruct(&lp);
    QelTimerManagerDestruct(&timers);
    QelClientUninitialize();
}

} // namespace
