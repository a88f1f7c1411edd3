// The own header extensions and feedback messages as offered and answered,
// the bandwidth-feedback choice, the element IDs bound for receiving and
// sending, and the renumbering of the local payload formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelMediaConnection.h"
#include "QelMediaPayload.h"
#include "QelOwnExtensionHeaders.h"
#include "QelOwnNegotiation.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Drives the negotiation functions on connections built from plain value lists and compares what
// the connections hold afterwards. A test fills a connection through SetHeaders, SetMessages or
// SetMedia, calls the function under test, and reads the outcome back through Headers, Names or
// Formats as vectors that gtest can compare and print. The fixture initializes the library around
// a test and supplies an allocator that can be told to fail. Tests of a media connection use
// MediaConnectionFixture, which offers the own extensions on its local connection and links that
// to a remote one whose lists the test then sets.
const std::string kTfrc = QelTfrcExtensionHeaderGetUri();
const std::string kSeq = QelSessionSequenceExtensionHeaderGetUri();
const std::string kEnergy = QelEnergyExtensionHeaderGetUri();

struct Header
{
    std::string uri;
    int32_t id;
    int32_t direction;
    // The URI is compared with its exact case, so an expectation also pins down which spelling the
    // connection ended up with.
    bool operator==(const Header&) const = default;
};

// The last two members have initializers so that a case can stop after associated, as {97,
// "h264-svc", 90000, -1} does.
struct Format
{
    uint32_t payloadType;
    std::string name;
    uint32_t clockRate;
    int associated;                      // -1: none
    std::vector<uint32_t> bindings = {}; // empty: none
    std::vector<std::string> feedback = {};
    bool operator==(const Format&) const = default;
};

// gtest finds this operator by argument-dependent lookup, so it has to stay in the namespace of
// Header; without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, const Header& h)
{
    return out << h.uri << " id " << h.id << " dir " << h.direction;
}

// Feedback messages are bracketed because one such as "ccm fir" contains a space itself.
std::ostream& operator<<(std::ostream& out, const Format& f)
{
    out << f.payloadType << " " << f.name << "/" << f.clockRate << " apt " << f.associated
        << " bindings";
    for (uint32_t b : f.bindings)
        out << " " << b;
    for (const std::string& m : f.feedback)
        out << " [" << m << "]";
    return out;
}

class OwnNegotiationTest : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a library that did
    // not initialize.
    void SetUp() override { ASSERT_TRUE(QelMediaPayloadInitialize()); }
    void TearDown() override { QelMediaPayloadUninitialize(); }
    QelAllocator* alloc() { return test_.Get(); }

    // A connection that destroys itself.
    struct Conn
    {
        Conn(QelSourceType type, int32_t profile, QelAllocator* a)
        {
            // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function
            // and do not compile in a constructor.
            EXPECT_TRUE(QelConnectionConstruct(&c, 1, type, profile, a));
        }
        ~Conn() { QelConnectionDestruct(&c); }
        QelConnection c;
    };

    // Builds a temporary vector and hands it to the connection. Returns void because ASSERT needs
    // that; a failure leaves only this helper, and the calling test goes on.
    void SetHeaders(QelConnection* c, const std::vector<Header>& headers)
    {
        QelVector_QelExtensionHeader v;
        QelVector_QelExtensionHeaderConstructDefault(&v, alloc());
        for (const Header& h : headers)
        {
            QelExtensionHeader e;
            ASSERT_TRUE(QelExtensionHeaderConstruct(&e, h.uri.c_str(), h.id, alloc()));
            QelExtensionHeaderSetDirection(&e, h.direction);
            ASSERT_TRUE(QelVector_QelExtensionHeaderPushBack(&v, &e));
            // The local header is destructed right after the push and the vector right after the
            // set, so the tests rely on both calls leaving the receiver with something that
            // outlives its argument.
            QelExtensionHeaderDestruct(&e);
        }
        ASSERT_TRUE(QelConnectionSetExtensionHeaders(c, &v));
        QelVector_QelExtensionHeaderDestruct(&v);
    }

    // A null list and an empty one both come back as an empty vector. A test that cares about the
    // difference has to check the pointer itself, as AnswerKeepsTheRemotesOwnEntries does.
    static std::vector<Header> Headers(const QelConnection* c)
    {
        std::vector<Header> out;
        const QelVector_QelExtensionHeader* v = QelConnectionGetExtensionHeaders(c);
        // With a null v the condition stops at its first half, before v->end is read.
        for (const QelExtensionHeader* h = v ? v->begin : nullptr; v && h != v->end; ++h)
            out.push_back({QelExtensionHeaderGetUriCStr(h), h->id, h->direction});
        return out;
    }

    // The caller owns the returned vector and has to destruct it, as SetMessages and MediaVector
    // do. The checks are EXPECT because a function with a return value cannot use ASSERT.
    QelVector_QelFeedbackMessage MessageVector(const std::vector<std::string>& names)
    {
        QelVector_QelFeedbackMessage v;
        QelVector_QelFeedbackMessageConstructDefault(&v, alloc());
        for (const std::string& n : names)
        {
            QelFeedbackMessage m;
            EXPECT_TRUE(QelFeedbackMessageConstruct(&m, n.c_str(), alloc()));
            EXPECT_TRUE(QelVector_QelFeedbackMessagePushBack(&v, &m));
            QelFeedbackMessageDestruct(&m);
        }
        return v;
    }

    void SetMessages(QelConnection* c, const std::vector<std::string>& names)
    {
        QelVector_QelFeedbackMessage v = MessageVector(names);
        ASSERT_TRUE(QelConnectionSetFeedbackMessages(c, &v));
        QelVector_QelFeedbackMessageDestruct(&v);
    }

    // "name" or "name app=value".
    static std::vector<std::string> Names(const QelVector_QelFeedbackMessage* v)
    {
        std::vector<std::string> out;
        for (const QelFeedbackMessage* m = v ? v->begin : nullptr; v && m != v->end; ++m)
        {
            std::string text = QelFeedbackMessageGetName(m);
            const QelVector_QelProperty* params = QelFeedbackMessageGetParams(m);
            // Parameters are appended in list order, so "abafb" with one parameter app of value x
            // reads "abafb app=x", and a message without parameters is just its name.
            for (const QelProperty* p = params->begin; p != params->end; ++p)
                text += std::string(" ") + QelStringGetCStr(&p->name) + "=" +
                        QelStringGetCStr(&p->value);
            out.push_back(text);
        }
        return out;
    }

    void SetMedia(QelConnection* c, const std::vector<Format>& formats)
    {
        QelVector_QelMedia v = MediaVector(formats);
        ASSERT_TRUE(QelConnectionSetMedia(c, &v));
        QelVector_QelMediaDestruct(&v);
    }

    // Turns the value list into a vector that the caller owns and destructs. SetMedia hands it to
    // a connection; the renumbering tests pass it to QelMediaConnectionSetLocalReceiveMedia
    // instead.
    QelVector_QelMedia MediaVector(const std::vector<Format>& formats)
    {
        QelVector_QelMedia v;
        QelVector_QelMediaConstructDefault(&v, alloc());
        for (const Format& f : formats)
        {
            QelMedia m;
            EXPECT_TRUE(QelMediaConstruct(&m, f.payloadType, f.name.c_str(), alloc()));
            QelMediaSetClockRate(&m, f.clockRate);
            // A value of -1 skips the call, so the format stays without an associated payload
            // type. Testing for >= 0 keeps 0 usable as a real payload type.
            if (f.associated >= 0)
                QelMediaSetAssociatedPayloadType(&m, static_cast<uint32_t>(f.associated));
            for (uint32_t b : f.bindings)
                EXPECT_TRUE(QelMediaAddBinding(&m, b));
            // Set for an empty list as well, so a format whose case names no feedback is given an
            // empty vector explicitly.
            QelVector_QelFeedbackMessage messages = MessageVector(f.feedback);
            EXPECT_TRUE(QelMediaSetFeedbackMessages(&m, &messages));
            QelVector_QelFeedbackMessageDestruct(&messages);
            EXPECT_TRUE(QelVector_QelMediaPushBack(&v, &m));
            QelMediaDestruct(&m);
        }
        return v;
    }

    // The reverse of MediaVector: list order is kept, so comparing with an expected vector also
    // checks that the formats were not reordered.
    static std::vector<Format> Formats(const QelConnection* c)
    {
        std::vector<Format> out;
        const QelVector_QelMedia* v = QelConnectionGetMediaConst(c);
        for (const QelMedia* m = v ? v->begin : nullptr; v && m != v->end; ++m)
        {
            // A format without an associated type is mapped to -1, which keeps it distinct from
            // one associated with payload type 0.
            Format f{QelMediaGetPayloadType(m), QelMediaGetCodecMimeTypeCStr(m),
                     QelMediaGetClockRate(m),
                     QelMediaHasAssociatedPayloadType(m)
                         ? static_cast<int>(QelMediaGetAssociatedPayloadType(m))
                         : -1};
            // Bindings may be null, and then the member stays empty; a null and an empty binding
            // list therefore compare equal.
            if (const QelVector_QelUint* b = QelMediaGetBindings(m))
                f.bindings.assign(b->begin, b->end);
            for (const std::string& n : Names(QelMediaGetFeedbackMessagesConst(m)))
                f.feedback.push_back(n);
            out.push_back(f);
        }
        return out;
    }

    // A member of the fixture, so it outlives the connections that the test bodies create on their
    // stack and destruct through it.
    QelTestAllocator test_;
};

TEST_F(OwnNegotiationTest, OffersTheOwnHeaderExtensionsByMediaType)
{
    // Put on the connection before the call to show whether the list is replaced. Where extension
    // headers are used it is gone afterwards; where they are not, it is the sole entry left.
    const Header foreign{"urn:ietf:params:rtp-hdrext:toffset", 2, 0};
    struct Case
    {
        const char* name;
        QelSourceType type;
        bool usesExtensions;
        std::vector<Header> expected;
    };
    // The own entries are numbered from 6 in a fixed order: 6 and 7 for the types 0, 1 and 2, and
    // 8 for the energy header, which only type 1 gets.
    const Case cases[] = {
        {"video", 0, true, {{kTfrc, 6, 0}, {kSeq, 7, 0}}},
        {"audio", 1, true, {{kTfrc, 6, 0}, {kSeq, 7, 0}, {kEnergy, 8, 0}}},
        {"application data", 2, true, {{kTfrc, 6, 0}, {kSeq, 7, 0}}},
        {"not using extension headers", 1, false, {foreign}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Conn conn(c.type, QEL_PROFILE_AVPF, alloc());
        SetHeaders(&conn.c, {foreign});
        if (c.usesExtensions)
            QelConnectionUseExtensionHeaders(&conn.c);
        else
            QelConnectionDontUseExtensionHeaders(&conn.c);
        // Expected to succeed in the case without extension headers too: having nothing to offer
        // is not an error.
        EXPECT_TRUE(QelConnectionAddZeltoExtensionHeaders(&conn.c, alloc()));
        EXPECT_EQ(c.expected, Headers(&conn.c));
    }
    // Pins the full text of one URI. The cases above compare with what the getters return and
    // would not notice if that text changed.
    EXPECT_EQ(kTfrc, "http://" QEL_OWN_EXTENSION_URI_HOST "/022009/extheaders.htm#tfrc");
}

TEST_F(OwnNegotiationTest, AllocationFailureLeavesTheConnectionUnchanged)
{
    Conn conn(1, QEL_PROFILE_AVPF, alloc());
    SetHeaders(&conn.c, {{"urn:x", 3, 0}});
    QelConnectionUseExtensionHeaders(&conn.c);
    // Moves the failing allocation from the first to the fourth one made while the list is built.
    // Whichever fails, the old list has to survive complete, so a half-built list must not have
    // taken its place.
    for (size_t call = 1; call <= 4; ++call)
    {
        SCOPED_TRACE(call);
        test_.FailOnCall(call);
        EXPECT_FALSE(QelConnectionAddZeltoExtensionHeaders(&conn.c, alloc()));
        // Ends the failing before the list is read back and before the next round arms another
        // call.
        test_.Heal();
        EXPECT_EQ((std::vector<Header>{{"urn:x", 3, 0}}), Headers(&conn.c));
    }
}

TEST_F(OwnNegotiationTest, OffersFeedbackMessagesOnAvpfOnly)
{
    // The own messages carry this parameter on the connection, so the expected texts have the form
    // "abafb app=..." as Names writes them.
    const std::string app = std::string("app=") + QEL_OWN_FEEDBACK_APP_DOMAIN;
    struct Case
    {
        const char* name;
        QelSourceType type;
        int32_t profile;
        std::vector<std::string> connection;
        std::vector<std::string> h264, svc, vp8;
    };
    // With AVPF the connection's "old" is replaced by the two own messages. The H264 formats get
    // "nack" and "ccm fir" only when the type is 0 as well: "pli" is replaced there but stays with
    // type 1. VP8 keeps "goog-remb" in the three cases, and with AVP nothing changes, though the
    // call still returns true.
    const Case cases[] = {
        {"video AVPF",
         0,
         QEL_PROFILE_AVPF,
         {"abafb " + app, "albr " + app},
         {"nack", "ccm fir"},
         {"nack", "ccm fir"},
         {"goog-remb"}},
        {"video AVP", 0, QEL_PROFILE_AVP, {"old"}, {"pli"}, {}, {"goog-remb"}},
        {"audio AVPF",
         1,
         QEL_PROFILE_AVPF,
         {"abafb " + app, "albr " + app},
         {"pli"},
         {},
         {"goog-remb"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Conn conn(c.type, c.profile, alloc());
        SetMessages(&conn.c, {"old"});
        // The second format is named in lower case and starts without feedback, so it shows that
        // the codec name is matched ignoring case and that messages are added where there were
        // none.
        SetMedia(&conn.c, {{96, "H264", 90000, -1, {}, {"pli"}},
                           {97, "h264-svc", 90000, -1},
                           {98, "VP8", 90000, -1, {}, {"goog-remb"}}});
        EXPECT_TRUE(QelConnectionAddZeltoFeedbackMessages(&conn.c, alloc()));
        EXPECT_EQ(c.connection, Names(QelConnectionGetFeedbackMessages(&conn.c)));
        std::vector<Format> formats = Formats(&conn.c);
        // Fatal, because the lines below index the three formats.
        ASSERT_EQ(3u, formats.size());
        EXPECT_EQ(c.h264, formats[0].feedback);
        EXPECT_EQ(c.svc, formats[1].feedback);
        EXPECT_EQ(c.vp8, formats[2].feedback);
    }
}

TEST_F(OwnNegotiationTest, FeedbackTypeIsTheFirstOwnMessageTheRemoteLists)
{
    struct Case
    {
        const char* name;
        bool hasList;
        std::vector<std::string> messages;
        int32_t expected;
    };
    // Order decides: in {"nack", "albr", "abafb"} the foreign "nack" is passed over and "albr"
    // gives 2, while {"abafb", "albr"} gives 1. Without a match the result is 1 too, so only the
    // second own message can change it. "ALBR" is not recognized, as the comparison heeds case.
    const Case cases[] = {
        {"no list", false, {}, 1},
        {"empty list", true, {}, 1},
        {"albr first", true, {"nack", "albr", "abafb"}, 2},
        {"abafb first", true, {"abafb", "albr"}, 1},
        {"capitals are not ours", true, {"ALBR"}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Conn conn(0, QEL_PROFILE_AVPF, alloc());
        // Without a list the setter is not called at all, which separates a connection that never
        // had messages from one with an empty list.
        if (c.hasList)
            SetMessages(&conn.c, c.messages);
        EXPECT_EQ(c.expected, QelConnectionGetAbaFeedbackType(&conn.c));
    }
}

TEST_F(OwnNegotiationTest, AnswerKeepsTheRemotesOwnEntries)
{
    Conn remote(1, QEL_PROFILE_AVPF, alloc());
    Conn local(1, QEL_PROFILE_AVPF, alloc());
    // The remote's IDs are kept, its one-way directions mirrored, foreign
    // URIs dropped; URIs compare ignoring case.
    std::string upper = kEnergy;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(ch));
    // The first entry shows the mirroring: what the remote only receives, the local side only
    // sends, so RECVONLY under ID 12 becomes SENDONLY under ID 12. Direction 0 stays 0. The
    // upper-case URI is recognized and kept in the remote's spelling.
    SetHeaders(&remote.c, {{kTfrc, 12, QEL_EXTENSION_HEADER_DIRECTION_RECVONLY},
                           {"urn:ietf:params:rtp-hdrext:toffset", 2, 0},
                           {upper, 3, QEL_EXTENSION_HEADER_DIRECTION_SENDONLY},
                           {kSeq, 7, 0}});
    SetMessages(&remote.c, {"abafb", "goog-remb", "albr"});
    // The H264 formats carry different numbers, 100 and 96, so they have to be paired by codec and
    // not by payload type. VP8 has no counterpart at the remote.
    SetMedia(&remote.c, {{100, "H264", 90000, -1, {}, {"nack", "ccm fir", "goog-remb"}},
                         {0, "PCMU", 8000, -1, {}, {"nack"}}});
    SetMedia(&local.c, {{96, "H264", 90000, -1, {}, {"NACK", "ccm fir"}},
                        {97, "VP8", 90000, -1, {}, {"pli"}}});
    EXPECT_TRUE(QelConnectionBuildZeltoExtensionHeadersFromRemote_(&local.c, &remote.c));
    EXPECT_EQ((std::vector<Header>{{kTfrc, 12, QEL_EXTENSION_HEADER_DIRECTION_SENDONLY},
                                   {upper, 3, QEL_EXTENSION_HEADER_DIRECTION_RECVONLY},
                                   {kSeq, 7, 0}}),
              Headers(&local.c));
    // The connection's own list was never set on the local side; the result comes from the
    // remote's list in its order, less "goog-remb".
    EXPECT_TRUE(QelConnectionBuildZeltoFeedbackMessagesFromRemote_(&local.c, &remote.c));
    EXPECT_EQ((std::vector<std::string>{"abafb", "albr"}),
              Names(QelConnectionGetFeedbackMessages(&local.c)));
    std::vector<Format> formats = Formats(&local.c);
    // The local "NACK" pairs with the remote's "nack" and ends up in the remote's spelling;
    // "goog-remb" is not taken over. The unpaired VP8 below keeps its "pli".
    EXPECT_EQ((std::vector<std::string>{"nack", "ccm fir"}), formats[0].feedback);
    EXPECT_EQ((std::vector<std::string>{"pli"}), formats[1].feedback);

    // A remote without lists yields empty ones.
    Conn bare(1, QEL_PROFILE_AVP, alloc());
    // The local connection still holds the entries from above, so this also shows that an earlier
    // result is cleared and not merely left unset.
    EXPECT_TRUE(QelConnectionBuildZeltoExtensionHeadersFromRemote_(&local.c, &bare.c));
    EXPECT_TRUE(QelConnectionBuildZeltoFeedbackMessagesFromRemote_(&local.c, &bare.c));
    // The pointer is checked apart because Headers would turn a null list into an empty vector as
    // well.
    ASSERT_NE(nullptr, QelConnectionGetExtensionHeaders(&local.c));
    EXPECT_TRUE(Headers(&local.c).empty());
    ASSERT_NE(nullptr, QelConnectionGetFeedbackMessages(&local.c));
    EXPECT_TRUE(Names(QelConnectionGetFeedbackMessages(&local.c)).empty());
}

// A media connection as far as the negotiation touches it.
struct MediaConnectionFixture
{
    // No constructor of the whole media connection is called; just the members the negotiation
    // uses are set up. The local connection gets the own extensions here, so its IDs are 6 and 7,
    // and 8 with type 1.
    MediaConnectionFixture(QelSourceType type, QelAllocator* a)
    {
        EXPECT_TRUE(QelConnectionConstruct(&mc.localConnection, 1, type, QEL_PROFILE_AVPF, a));
        QelConnectionUseExtensionHeaders(&mc.localConnection);
        EXPECT_TRUE(QelConnectionAddZeltoExtensionHeaders(&mc.localConnection, a));
        EXPECT_TRUE(QelConnectionConstruct(&remote, 2, type, QEL_PROFILE_AVPF, a));
        // Points into this same object, so a fixture must not be copied or moved. Tests without a
        // remote reset the pointer to null; the destructor still reaches the connection through
        // its own member.
        mc.remoteConnection = &remote;
        // The slots start as not set; the tests read this state back as 15.
        for (uint8_t& id : mc.txExtensionIds)
            id = QEL_OWN_EXTENSION_ID_NONE;
    }
    ~MediaConnectionFixture()
    {
        QelConnectionDestruct(&remote);
        QelConnectionDestruct(&mc.localConnection);
    }
    // Slot 0 is the TFRC header and slot 1 the session sequence, as the cases with the IDs 12 and
    // 4 show.
    std::vector<uint32_t> TxIds() const
    {
        return {QelMediaConnectionGetTxRtpExtension(&mc, 0),
                QelMediaConnectionGetTxRtpExtension(&mc, 1),
                QelMediaConnectionGetTxRtpExtension(&mc, 2)};
    }
    QelMediaConnection mc;
    QelConnection remote;
};

TEST_F(OwnNegotiationTest, ReceiveParsersUseTheOfferedIdsAndSendingTheRemotes)
{
    MediaConnectionFixture f(1, alloc());
    ASSERT_TRUE(QelMediaConnectionBindOwnExtensionParsers_(&f.mc));
    // Covers the IDs from 1 to 14. The table is indexed by ID minus one, and the entries not
    // offered must hold a null callback.
    for (unsigned id = 1; id <= 14; ++id)
    {
        QelRtpExtensionHeaderParserCallback expected = id == 6 ? QelTfrcExtensionHeaderParse
                                                       : id == 7
                                                           ? QelSessionSequenceExtensionHeaderParse
                                                       : id == 8 ? QelEnergyExtensionHeaderParse
                                                                 : nullptr;
        EXPECT_EQ(expected, f.mc.extensionHeaderParser.entries[id - 1].callback) << id;
    }

    struct Case
    {
        const char* name;
        int32_t profile;
        std::vector<Header> remote;
        std::vector<uint32_t> expected;
    };
    // The cases share one fixture and their order matters. The first leaves the slots at 15. The
    // second sets slot 0 to 12 and rejects 0 and 15. The third names only the sequence header,
    // with ID 4, and still expects the 12 from the case before.
    const Case cases[] = {
        {"AVP is not asked", QEL_PROFILE_AVP, {{kTfrc, 12, 0}}, {15, 15, 15}},
        {"remote IDs, 0 and 15 ignored",
         QEL_PROFILE_AVPF,
         {{kTfrc, 12, 0}, {kSeq, 0, 0}, {kEnergy, 15, 0}},
         {12, 15, 15}},
        {"a later connect adds but never clears", QEL_PROFILE_AVPF, {{kSeq, 4, 0}}, {12, 4, 15}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        f.remote.profile = c.profile;
        SetHeaders(&f.remote, c.remote);
        QelMediaConnectionChooseTxRtpExtensions_(&f.mc);
        EXPECT_EQ(c.expected, f.TxIds());
    }
    // Receiving still parses TFRC under the offered ID.
    EXPECT_EQ(QelTfrcExtensionHeaderParse, f.mc.extensionHeaderParser.entries[5].callback);
    EXPECT_TRUE(QelMediaConnectionIsTxRtpExtensionSet(&f.mc, 0));
    // Slot 2 exists but was never filled, while slot 3 is past the last one; both read as not set,
    // and the getter gives 15 instead of reading beyond the array.
    EXPECT_FALSE(QelMediaConnectionIsTxRtpExtensionSet(&f.mc, 2));
    EXPECT_FALSE(QelMediaConnectionIsTxRtpExtensionSet(&f.mc, 3));
    EXPECT_EQ(15u, QelMediaConnectionGetTxRtpExtension(&f.mc, 3));
    // Refused because 15 is the mark for not set; the next call is refused for its slot although 5
    // is a usable ID. After both, 14 is accepted as the highest ID.
    EXPECT_FALSE(QelMediaConnectionSetTxRtpExtension(&f.mc, 2, 15));
    EXPECT_FALSE(QelMediaConnectionSetTxRtpExtension(&f.mc, 3, 5));
    EXPECT_TRUE(QelMediaConnectionSetTxRtpExtension(&f.mc, 2, 14));
    EXPECT_EQ((std::vector<uint32_t>{12, 4, 14}), f.TxIds());
}

TEST_F(OwnNegotiationTest, OwnExtensionWithAnIdOutsideTheRangeFailsTheBinding)
{
    for (int32_t id : {0, 15})
    {
        SCOPED_TRACE(id);
        // A new fixture per round, whose offered list is replaced by the one below. The IDs tried
        // lie directly on either side of the range from 1 to 14.
        MediaConnectionFixture f(0, alloc());
        SetHeaders(&f.mc.localConnection, {{"urn:foreign", 0, 0}, {kSeq, id, 0}});
        EXPECT_FALSE(QelMediaConnectionBindOwnExtensionParsers_(&f.mc));
    }
}

TEST_F(OwnNegotiationTest, RenumbersLocalFormatsAgainstTheRemote)
{
    struct Case
    {
        const char* name;
        bool remote;
        std::vector<Format> remoteFormats;
        std::vector<Format> local;
        std::vector<Format> expected;
    };
    // In the first case H264 goes from 97 to 35; its RTX then refers to 35 like the remote's 36,
    // and bindings {97, 0} become {35, 0}. In the second, PCMU falls back to its static 0, RTX
    // takes 97 because 96 and 98 are matched, and binding 55 is dropped since no local format has
    // that number. In the third, 255 counts as unassigned and becomes 98, as 96 and 97 are in use.
    const Case cases[] = {
        {"all matched: the remote's numbers, also below 96; RTX and bindings follow",
         true,
         {{35, "H264", 90000, -1}, {0, "PCMU", 8000, -1}, {36, "rtx", 90000, 35}},
         {{0, "PCMU", 8000, -1}, {97, "H264", 90000, -1}, {98, "rtx", 90000, 97, {97, 0}}},
         {{0, "PCMU", 8000, -1}, {35, "H264", 90000, -1}, {36, "rtx", 90000, 35, {35, 0}}}},
        {"unmatched: static type, else the lowest dynamic one not matched",
         true,
         {{96, "H264", 90000, -1}, {98, "VP8", 90000, -1}},
         {{100, "H264", 90000, -1},
          {101, "VP8", 90000, -1},
          {102, "PCMU", 8000, -1},
          {103, "rtx", 90000, 100, {100, 55}}},
         {{96, "H264", 90000, -1},
          {98, "VP8", 90000, -1},
          {0, "PCMU", 8000, -1},
          {97, "rtx", 90000, 96, {96}}}},
        {"no remote: only unassigned formats, clear of the numbers in use",
         false,
         {},
         {{96, "H264", 90000, -1}, {255, "VP8", 90000, -1}, {97, "rtx", 90000, 96}},
         {{96, "H264", 90000, -1}, {98, "VP8", 90000, -1}, {97, "rtx", 90000, 96}}},
        {"no remote, nothing unassigned: unchanged",
         false,
         {},
         {{100, "H264", 90000, -1}},
         {{100, "H264", 90000, -1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MediaConnectionFixture f(0, alloc());
        // The remote connection stays constructed and is filled below in any case; only the null
        // pointer tells the code that there is none.
        if (!c.remote)
            f.mc.remoteConnection = nullptr;
        SetMedia(&f.remote, c.remoteFormats);
        QelVector_QelMedia local = MediaVector(c.local);
        // Setting the local media is what triggers the renumbering. The vector passed in is
        // destructed next, so the result is read from the local connection.
        ASSERT_TRUE(QelMediaConnectionSetLocalReceiveMedia(&f.mc, &local));
        QelVector_QelMediaDestruct(&local);
        EXPECT_EQ(c.expected, Formats(&f.mc.localConnection));
    }
}

TEST_F(OwnNegotiationTest, FormatWithoutAFreeDynamicTypeIsLeftOut)
{
    MediaConnectionFixture f(0, alloc());
    f.mc.remoteConnection = nullptr;
    std::vector<Format> local;
    // Takes the dynamic numbers 96 to 127 with 32 formats of distinct names, so none is left for
    // the last one.
    for (uint32_t t = 96; t <= 127; ++t)
        local.push_back({t, "X" + std::to_string(t), 90000, -1});
    // 255 asks for a number to be assigned. As there is none, this format is missing from the
    // result, yet the call succeeds and the other 32 keep their numbers.
    local.push_back({255, "VP8", 90000, -1});
    QelVector_QelMedia v = MediaVector(local);
    ASSERT_TRUE(QelMediaConnectionSetLocalReceiveMedia(&f.mc, &v));
    QelVector_QelMediaDestruct(&v);
    // Turns the input into the expectation by removing the format that found no number.
    local.pop_back();
    EXPECT_EQ(local, Formats(&f.mc.localConnection));
}

} // namespace
