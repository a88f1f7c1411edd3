// The media session's core: its initial record and construction under
// refused allocations, connections per media type, the retransmission
// formats it adds, the codec registry and its look-ups, and destruction
// while transport threads are inside its handlers. Real UDP on 127.0.0.1 in
// a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Checks the session's core with real UDP connections in one fixture and with a counting, refusing
// allocator and no network in another. In the networked one, offers built from payload types and
// codec names become connections of the session, whose resulting formats are read back as text.
// Retransmission formats depend on the function below, which the fixture's encoder table carries
// as its doesRtx entry. The other fixture leaves construction and destruction to each test, so
// that the allocator's block count can be checked after them.
bool AlwaysRtx(const QelMedia*)
{
    return true;
}

// Counts messages that contain the text, not occurrences: each comparison adds 0 or 1, so a
// message holding the text twice adds 1.
size_t Count(qeltest::LogCapture& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& m : log.Messages())
        n += m.find(text) != std::string::npos;
    return n;
}

// Builds in layers, each resting on the one before: library, socket engine, UDP transport, timer
// manager, session. TearDown takes them down with the session first, and two flags tell it how far
// SetUp came.
class ClientMediaSessionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        ASSERT_TRUE(QelClientInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        // The transport takes an array of engines and its length, so the address of this single
        // pointer serves as an array of one.
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, a));
        haveUdp = true;
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, this));
        built = true;
        // Set before a test registers the table. With it, a format of a codec registered with this
        // encoder gets a retransmission format when its connection is created.
        encoder.doesRtx = AlwaysRtx;
    }
    void TearDown() override
    {
        // Without the namespace SetUp built nothing, not even the library's own state, so there is
        // nothing to undo.
        if (!inside)
            return;
        // The session goes first, while the timer manager, the transport and the engine that its
        // connections rely on still exist.
        if (built)
            QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        if (haveUdp)
            QelUdpTransportDestruct(&udp);
        // The engine runner goes after the UDP transport, which was constructed on its engine.
        runner.reset();
        QelClientUninitialize();
    }

    // A negotiated connection at 127.0.0.1 with the formats (payload type,
    // codec name) at 90 kHz.
    void Offer(QelConnection* c, QelSourceType type,
               const std::vector<std::pair<uint32_t, const char*>>& formats)
    {
        // Constructs c in place, so the caller passes raw storage and has to destruct it
        // afterwards, as Create does.
        QelConnectionConstruct(c, 1, type, QEL_PROFILE_AVPF, a);
        mctest::AddLoopbackComponents(c, QelUdpTransportGetTransport(&udp), a);
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        for (auto [pt, codec] : formats)
        {
            QelMedia m;
            QelMediaConstruct(&m, pt, codec, a);
            // Applies to each format whatever its codec, which is why PCMU shows up with 90000 in
            // the expected lists.
            m.clockRate = 90000;
            QelVector_QelMediaPushBack(&media, &m);
            QelMediaDestruct(&m);
        }
        QelConnectionSetMedia(c, &media);
        QelVector_QelMediaDestruct(&media);
    }
    // Returns null when the session refuses the connection. The offer is destructed in either
    // case, and a created connection belongs to the session, which removes it through
    // DestroyConnection or its own destruction.
    QelMediaConnection* Create(QelSourceType type,
                               const std::vector<std::pair<uint32_t, const char*>>& formats)
    {
        QelConnection c;
        Offer(&c, type, formats);
        QelMediaConnection* mc = QelClientMediaSessionCreateConnection(&session, &c);
        QelConnectionDestruct(&c);
        return mc;
    }
    // Writes each format as payload type, codec, the associated type if there is one, and clock
    // rate: the retransmission format for 96 reads "97 rtx apt 96 90000".
    std::vector<std::string> Formats(QelMediaConnection* mc)
    {
        std::vector<std::string> out;
        // Reads the connection's own local view and not the offer, so formats the session added
        // are included.
        const QelVector_QelMedia* media = QelConnectionGetMediaConst(&mc->localConnection);
        for (const QelMedia* m = media->begin; m != media->end; ++m)
            out.push_back(std::to_string(m->payloadType) + " " + QelMediaGetCodecMimeTypeCStr(m) +
                          (m->hasAssociatedPayloadType
                               ? " apt " + std::to_string(m->associatedPayloadType)
                               : std::string()) +
                          " " + std::to_string(m->clockRate));
        return out;
    }

    bool inside = false;
    QelAllocator* a = QelMallocAllocatorGet();
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    // Set once the transport is constructed, so that TearDown does not destruct it after SetUp
    // stopped earlier.
    bool haveUdp = false;
    QelTimerManager timers;
    QelClientMediaSession session;
    bool built = false;
    // The session hands out the address of a registered table, not a copy, so both tables are
    // members that outlast the destruction in TearDown.
    QelEncoderPlugIn encoder{};
    QelDecoderPlugIn decoder{};
};

// Counts outstanding blocks and refuses every allocation after the first
// refuseAfter ones (-1: never).
struct RefusingAllocator
{
    QelAllocator base;
    // Blocks handed out and not yet returned; 0 after the session's destruction means that nothing
    // leaked.
    long blocks = 0;
    // Counts down with each allocation granted and stays at 0, where all further ones are refused,
    // until a test sets it again. A negative value is not counted down.
    long refuseAfter = -1;
    // Stores its own address for the two static callbacks, so the object must stay where it is; a
    // copy would still count on the original.
    RefusingAllocator() { QelAllocatorConstruct(&base, &Allocate, &Deallocate, SIZE_MAX, this); }
    // With refuseAfter at 2, two requests succeed and bring it to 0, and the third and later ones
    // get null. A refused request does not count as a block.
    static void* Allocate(QelAllocator* a, size_t size)
    {
        auto* self = static_cast<RefusingAllocator*>(a->userData);
        if (self->refuseAfter == 0)
            return nullptr;
        if (self->refuseAfter > 0)
            --self->refuseAfter;
        ++self->blocks;
        return malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t)
    {
        --static_cast<RefusingAllocator*>(a->userData)->blocks;
        free(block);
    }
};

// A session on a timer manager of its own, no connections and no network.
class ClientMediaSessionRecordTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelClientInitialize());
        // The manager uses the plain allocator, so its blocks do not enter the count, which is
        // left to what the session allocates.
        QelTimerManagerConstruct(&timers, 64, 1, QelMallocAllocatorGet());
    }
    void TearDown() override
    {
        QelTimerManagerDestruct(&timers);
        QelClientUninitialize();
    }
    // Not called from SetUp, and TearDown does not destruct the session, so a test that gets a
    // result here must destruct it itself.
    QelClientMediaSession* Construct(bool useIce)
    {
        return QelClientMediaSessionConstruct(&session, "cname", "name", useIce, nullptr, &timers,
                                              &allocator.base, this);
    }

    QelTimerManager timers;
    RefusingAllocator allocator;
    QelClientMediaSession session;
};

TEST_F(ClientMediaSessionRecordTest, InitialRecord)
{
    ASSERT_NE(nullptr, Construct(false));
    const QelClientMediaSession& s = session;
    // Values are widened to 64 bits so that sizes, counters, flags and the outcome of comparisons
    // fit one table; a condition is expected to be 1 or 0.
    struct Case
    {
        const char* what;
        uint64_t value;
        uint64_t expected;
    };
    const Case cases[] = {
        {"max send bandwidth", s.maxSendBandwidth, 100000000},
        {"max receive bandwidth", s.maxReceiveBandwidth, 100000000},
        {"remote receive bandwidth", s.remoteReceiveBandwidth, 100000000},
        {"reallocation state", s.reallocationState, 0},
        {"receive buffer", QelClientMediaSessionGetRtpReceiveBufferSize(&s), 65536},
        {"decoder cache size", s.decoderCacheSize, 0},
        {"senders", QelUnordered_QelRtpSourceId__QelClientSenderPtrSize(&s.senders), 0},
        {"receivers", QelUnordered_QelRtpSourceId__QelClientReceiverPtrSize(&s.receivers), 0},
        {"decoder list empty", s.decoderLru.links.next == &s.decoderLru.links, 1},
        {"decoder list length", s.decoderLruLength, 0},
        {"reallocation timer pending", QelTimerPending(&session.uplinkReallocationTimer), 0},
        {"destroying", s.destroying, 0},
        {"user data", s.userData == this, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.what;
    for (uint32_t t = 0; t < QEL_CLIENT_MEDIA_TYPES; ++t)
    {
        SCOPED_TRACE(t);
        EXPECT_EQ(s.targetEncodeBitRate[t], 0u);
        EXPECT_EQ(s.enabledSourceCount[t], 0u);
        EXPECT_EQ(nullptr, QelClientMediaSessionGetFecMedia(&s, t));
        // A precedence that was not set reads as -1, for each class of each type.
        for (uint32_t k = 0; k < QEL_CLIENT_PRECEDENCE_CLASSES; ++k)
            EXPECT_EQ(QelClientMediaSessionGetPrecedence(&s, t, k), -1);
    }
    // The callbacks have different function types, so they are cast to plain pointers to be
    // checked in one loop. The index in a failure message is the position in this list.
    const void* callbacks[] = {
        reinterpret_cast<const void*>(s.encoderCreated),
        reinterpret_cast<const void*>(s.encoderDestroyed),
        reinterpret_cast<const void*>(s.decoderCreated),
        reinterpret_cast<const void*>(s.decoderDestroyed),
        reinterpret_cast<const void*>(s.receivedMedia),
        reinterpret_cast<const void*>(s.networkError),
        reinterpret_cast<const void*>(s.receivedRtp),
        reinterpret_cast<const void*>(s.receivedNack),
        reinterpret_cast<const void*>(s.receivedFir),
        reinterpret_cast<const void*>(s.localSourceRemoved),
        reinterpret_cast<const void*>(s.remoteSourceRemoved),
        reinterpret_cast<const void*>(s.sendPacket),
        reinterpret_cast<const void*>(s.requestIntra),
        reinterpret_cast<const void*>(s.newSource),
        reinterpret_cast<const void*>(s.connectivityCheckFailed),
    };
    for (size_t i = 0; i < std::size(callbacks); ++i)
        EXPECT_EQ(nullptr, callbacks[i]) << "callback " << i;
    // Shaped types are described; the others have no shaper.
    EXPECT_STREQ(QelBandwidthManagerGetDescription(&session.bandwidthManager, 0),
                 "[Video] Video : ");
    EXPECT_STREQ(QelBandwidthManagerGetDescription(&session.bandwidthManager, 2),
                 "[Data ] Data : ");
    EXPECT_FALSE(QelBandwidthManagerHasDescription(&session.bandwidthManager, 1));
    QelClientMediaSessionDestruct(&session);
    // Can be checked only after the destruction, since the living session holds blocks of its own.
    EXPECT_EQ(allocator.blocks, 0);
}

TEST_F(ClientMediaSessionRecordTest, PrecedenceAndFecFormat)
{
    ASSERT_NE(nullptr, Construct(false));
    struct Case
    {
        uint32_t mediaType;
        int32_t classes[4];
        // Serves both as the expected return value and as the choice of what the getters must read
        // afterwards: the given classes, or -1.
        bool stored;
    };
    // Type 4 is taken and type 5 refused, so the valid types end at 4. The second row also shows
    // that -1 and 0 are stored as given.
    const Case cases[] = {
        {0, {1, 2, 3, 4}, true},
        {4, {-1, 0, 46, -1}, true},
        {5, {1, 1, 1, 1}, false}, // no such media type
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mediaType);
        EXPECT_EQ(QelClientMediaSessionSetPrecedence(&session, c.mediaType, c.classes[0],
                                                     c.classes[1], c.classes[2], c.classes[3]),
                  c.stored);
        for (uint32_t k = 0; k < QEL_CLIENT_PRECEDENCE_CLASSES; ++k)
            EXPECT_EQ(QelClientMediaSessionGetPrecedence(&session, c.mediaType, k),
                      c.stored ? c.classes[k] : -1);
        // The classes are 0 to 3, so class 4 answers -1 even for a valid type. The caller cannot
        // tell this -1 from a stored one.
        EXPECT_EQ(QelClientMediaSessionGetPrecedence(&session, c.mediaType, 4), -1);
    }
    EXPECT_EQ(QelClientMediaSessionGetPrecedence(&session, 1, 0), -1); // others untouched

    // A second format assigns over the stored copy; other types stay empty.
    QelAllocator* a = &allocator.base;
    // Runs twice, so that 111 has to replace 110. The format is built with the counting allocator,
    // so a copy lost in the replacement would show in the block count at the end.
    for (uint32_t pt : {110u, 111u})
    {
        QelMedia fec;
        QelMediaConstruct(&fec, pt, "ulpfec", a);
        EXPECT_TRUE(QelClientMediaSessionSetFecMedia(&session, 0, &fec));
        // Destructed before the stored format is read, so the checks below cannot pass by looking
        // at the local one.
        QelMediaDestruct(&fec);
        const QelMedia* stored = QelClientMediaSessionGetFecMedia(&session, 0);
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(stored->payloadType, pt);
        EXPECT_STREQ(QelMediaGetCodecMimeTypeCStr(stored), "ulpfec");
    }
    EXPECT_EQ(nullptr, QelClientMediaSessionGetFecMedia(&session, 2));
    // The format passed is a valid one, so the refusal can come only from type 5.
    EXPECT_FALSE(QelClientMediaSessionSetFecMedia(&session, 5,
                                                  QelClientMediaSessionGetFecMedia(&session, 0)));
    QelClientMediaSessionDestruct(&session);
    EXPECT_EQ(allocator.blocks, 0);
}

// Every allocation of construction refused in turn: each failure returns
// NULL with nothing left allocated, and the first success destroys cleanly.
TEST_F(ClientMediaSessionRecordTest, ConstructionUnderRefusedAllocations)
{
    // Both settings are tried, because each may take a different path through construction with
    // its own allocations to undo.
    for (bool useIce : {false, true})
    {
        SCOPED_TRACE(useIce ? "with ICE" : "without ICE");
        long refused = 0;
        // n is the number of allocations allowed before the refusals start. The loop has no end
        // condition of its own and stops at the first construction that succeeds.
        for (long n = 0;; ++n)
        {
            allocator.refuseAfter = n;
            QelClientMediaSession* built = Construct(useIce);
            // Lifted at once, so that nothing after the attempt, the destruction included, is
            // refused memory.
            allocator.refuseAfter = -1;
            if (built)
            {
                QelClientMediaSessionDestruct(&session);
                EXPECT_EQ(allocator.blocks, 0) << "after success at " << n;
                break;
            }
            ++refused;
            // Stops the test at the first leak, since blocks left over would falsify the count of
            // each later round.
            ASSERT_EQ(allocator.blocks, 0) << "refused after " << n;
            // Ends the loop if construction does not succeed even with many allocations allowed.
            ASSERT_LT(n, 10000);
        }
        // Guards against a test that proves nothing: if construction succeeded almost at once,
        // hardly any failure path would have run.
        EXPECT_GT(refused, 5);
    }
}

TEST_F(ClientMediaSessionTest, ConnectionsAndRetransmissionFormats)
{
    if (!inside)
        return;
    // Registered before the connection is created, because the encoder's doesRtx decides whether a
    // format gets a retransmission format.
    ASSERT_NE(nullptr,
              QelClientMediaSessionRegisterEncoderPlugIn(&session, "H264-SVC", &encoder, nullptr));
    qeltest::LogCapture log("QelClient", {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_ERROR});

    QelMediaConnection* video = Create(QEL_SOURCETYPE_VIDEO, {{96, "H264-SVC"}, {0, "PCMU"}});
    ASSERT_NE(nullptr, video);
    // 97 is the first number free after 96 and so goes to the added format. PCMU has no plug-in
    // here and gets none.
    EXPECT_EQ(Formats(video), (std::vector<std::string>{"96 H264-SVC 90000", "0 PCMU 90000",
                                                        "97 rtx apt 96 90000"}));
    // A second connection of the type is refused; the first stays.
    EXPECT_EQ(nullptr, Create(QEL_SOURCETYPE_VIDEO, {{96, "H264-SVC"}}));
    EXPECT_EQ(video, QelClientMediaSessionFindConnection(&session, 0));
    // Goes over the connections again, and must recognise the format already added instead of
    // adding a second one as 98.
    QelClientMediaSessionPrepareConnections(&session);
    EXPECT_EQ(Formats(video).size(), 3u); // once only

    // Every dynamic number taken: the format goes without rtx.
    std::vector<std::pair<uint32_t, const char*>> full = {{96, "H264-SVC"}};
    // Fills 97 to 127, so together with 96 all 32 dynamic numbers are in use. The codec X has no
    // plug-in, so it asks for no retransmission format itself.
    for (uint32_t pt = 97; pt <= 127; ++pt)
        full.push_back({pt, "X"});
    QelMediaConnection* data = Create(QEL_SOURCETYPE_APPLICATION, full);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(Formats(data).size(), 32u);
    // One warning, because just one of the 32 formats wanted a number.
    EXPECT_EQ(Count(log, "No free dynamic payload type"), 1u);

    EXPECT_EQ(QelClientMediaSessionGetTxRtpExtension(&session, 0, 3), 15);
    EXPECT_EQ(QelClientMediaSessionGetTxRtpExtension(&session, 1, 0), 15); // no audio
    EXPECT_TRUE(QelClientMediaSessionDestroyConnection(&session, 2));
    // The second call finds no connection of the type left and reports that with false.
    EXPECT_FALSE(QelClientMediaSessionDestroyConnection(&session, 2));
    EXPECT_EQ(nullptr, QelClientMediaSessionFindConnection(&session, 2));
}

TEST_F(ClientMediaSessionTest, CodecRegistry)
{
    if (!inside)
        return;
    // The user data is the table's own address, so a look-up can be checked for both pointers
    // against one known value.
    QelCodecPlugInInfo* e =
        QelClientMediaSessionRegisterEncoderPlugIn(&session, "H264-SVC", &encoder, &encoder);
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(e,
              QelClientMediaSessionRegisterDecoderPlugIn(&session, "H264-SVC", &decoder, &decoder));
    ASSERT_NE(nullptr,
              QelClientMediaSessionRegisterEncoderPlugIn(&session, "PCMU", &encoder, nullptr));
    // Three registrations make two entries, because the encoder and the decoder of H264-SVC share
    // one, as the equal pointers above show.
    EXPECT_EQ(session.codecs.end - session.codecs.begin, 2);
    EXPECT_TRUE(QelClientMediaSessionCanDecode(&session, "H264-SVC"));
    EXPECT_FALSE(QelClientMediaSessionCanDecode(&session, "PCMU"));
    // Look-ups go by payload type, so they need a connection with formats. VP8 is offered without
    // a plug-in to provide the case of a known number with an unregistered codec.
    ASSERT_NE(nullptr, Create(QEL_SOURCETYPE_VIDEO, {{96, "H264-SVC"}, {100, "VP8"}}));

    struct Case
    {
        const char* name;
        bool encoder;
        uint32_t payloadType;
        bool found;
        const char* log; // nullptr: nothing logged
    };
    // The failures differ in what they log: an encoder look-up before the answer is silent, while
    // the two failing decoder look-ups each log an error that names its cause.
    const Case cases[] = {
        {"encoder before the answer", true, 96, false, nullptr},
        {"decoder of an accepted format", false, 96, true, nullptr},
        {"decoder of an unknown payload type", false, 50, false, "Payload type 50 not registered"},
        {"decoder of an unregistered codec", false, 100, false,
         "No decoder plug-in registered for codec VP8"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Opened anew for each row, so the message count below belongs to this look-up alone.
        qeltest::LogCapture log("QelClient", {QEL_LOG_LEVEL_ERROR});
        QelMedia media;
        // Starts with payload type 0 and an empty name, so the codec name checked further down can
        // only come from the look-up.
        QelMediaConstruct(&media, 0, "", a);
        void* userData = nullptr;
        // The two look-ups return different table types, so both are cast to a plain pointer to
        // share the checks below.
        const void* table = c.encoder
                                ? static_cast<const void*>(QelClientMediaSessionGetEncoderPlugIn(
                                      &session, 0, c.payloadType, &media, &userData))
                                : static_cast<const void*>(QelClientMediaSessionGetDecoderPlugIn(
                                      &session, 0, c.payloadType, &media, &userData));
        EXPECT_EQ(table != nullptr, c.found);
        if (c.found)
        {
            // Comparing with the decoder table is enough, because the single row that expects a
            // result is a decoder look-up.
            EXPECT_EQ(table, &decoder);
            EXPECT_EQ(userData, &decoder);
            EXPECT_STREQ(QelMediaGetCodecMimeTypeCStr(&media), "H264-SVC");
        }
        EXPECT_EQ(log.Messages().size(), c.log ? 1u : 0u);
        if (c.log)
        {
            EXPECT_TRUE(log.Contains(c.log));
        }
        QelMediaDestruct(&media);
    }
}

// A peer socket floods the connection's RTP and RTCP ports while the
// session is destroyed: destruction waits for the handlers in progress.
TEST_F(ClientMediaSessionTest, DestructionWhileTransportThreadsDeliver)
{
    if (!inside)
        return;
    QelMediaConnection* audio = Create(QEL_SOURCETYPE_AUDIO, {{0, "PCMU"}});
    ASSERT_NE(nullptr, audio);
    // Index 0 is the RTP port and index 1 the RTCP port. They are asked from the connection, as
    // the test does not choose them itself.
    uint16_t ports[2];
    for (int i = 0; i < 2; ++i)
    {
        QelTransportAddress address;
        ASSERT_TRUE(i == 0 ? QelMediaConnectionGetActiveRtpReceiveAddress(audio, &address)
                           : QelMediaConnectionGetActiveRtcpReceiveAddress(audio, &address));
        ports[i] = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<bool> stop{false};
    std::thread flood(
        [&]
        {
            // A 12-byte RTP header and 160 zero bytes. 0x80 is version 2, the next byte is payload
            // type 0, the format offered above, and byte 11 is the lowest byte of the source id,
            // which makes it 7.
            uint8_t rtp[172] = {0x80, 0x00};
            rtp[11] = 7;
            // A receiver report from source 7.
            const uint8_t rtcp[8] = {0x80, 201, 0, 1, 0, 0, 0, 7};
            sockaddr_in to{};
            to.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            // The 16-bit counter wraps from 65535 to 0, so the loop ends through stop alone.
            for (uint16_t seq = 0; !stop; ++seq)
            {
                // Sequence numbers go high byte first: 258 is sent as 1 and 2.
                rtp[2] = uint8_t(seq >> 8);
                rtp[3] = uint8_t(seq);
                to.sin_port = htons(ports[0]);
                // The result is ignored, because the thread goes on sending after the session and
                // its handlers are gone.
                sendto(fd, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                to.sin_port = htons(ports[1]);
                sendto(fd, rtcp, sizeof rtcp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        });
    // Packets are arriving before the session goes.
    for (int i = 0; i < 200 && audio->rtpPacketsReceived.load() < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits at most 200 times 5 ms, about one second, so a connection that receives
    // nothing fails here instead of hanging the test.
    EXPECT_GE(audio->rtpPacketsReceived.load(), 50u);
    // The flood is still running at this point, as stop is set afterwards, so packets keep
    // arriving while the handlers are being shut down. The audio pointer must not be used from
    // here on.
    QelClientMediaSessionDestruct(&session);
    built = false;
    stop = true;
    // Joined before the socket is closed, since the thread would otherwise send on a descriptor
    // that is closed or already reused.
    flood.join();
    close(fd);
}

} // namespace
