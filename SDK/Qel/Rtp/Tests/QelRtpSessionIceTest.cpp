// Two RTP sessions in ICE mode, each over an ICE agent of ours, on the
// in-memory network and the manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "QelRtpSessionTestSupport.h"

using namespace qelrtptest;

namespace
{

// Takes two RTP sessions through the life of an ICE connection: startup, exchange of credentials
// and candidates, connectivity checks, media and reports, and closing. An Endpoint bundles one ICE
// agent, the session that uses it and a recorder for the session's callbacks. Tell copies one
// side's local state into the other, credentials first and addresses second, since destinations
// are refused until the remote ICE state is known. Events happen only as the test advances the
// shared World's clock, so results are checked after an Advance. The session holds a pointer to
// the agent and is therefore destructed before it.
class Endpoint
{
  public:
    Endpoint(World& world, const char* address, bool offerer) : world_(world)
    {
        EXPECT_NE(nullptr, QelIceMultimediaSessionConstruct(&ice, &world.timers, world.allocator));
        QelIceMultimediaSessionSetOfferer(&ice, offerer);
        AddressList local(world.udp.get(), {address});
        // A failed construction is recorded here rather than asserted, so the destructor knows not
        // to destruct a session that was never built. The test checks the flag before using either
        // endpoint.
        made = MakeSession(&session, world, recorder, &local.vector, nullptr,
                           &negotiated.connection, nullptr, nullptr, &ice) != nullptr;
    }
    ~Endpoint()
    {
        if (made)
            QelRtpSessionDestruct(&session);
        QelIceMultimediaSessionDestruct(&ice);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Hands this endpoint's credentials and candidates to the peer, the way
    // signalling would.
    bool Tell(Endpoint& peer)
    {
        const char* ufrag = nullptr;
        const char* password = nullptr;
        bool lite = false;
        if (!QelRtpSessionGetLocalIceState(&session, &ufrag, &password, &lite) ||
            !QelRtpSessionSetRemoteIceState(&peer.session, ufrag, password, lite))
            return false;
        // Both lists start empty and are filled from this session's receive addresses, one for RTP
        // and one for RTCP.
        AddressList rtp(world_.udp.get(), {});
        AddressList rtcp(world_.udp.get(), {});
        QelRtpSessionGetRtpReceiveAddresses(&session, &rtp.vector, true);
        QelRtpSessionGetRtcpReceiveAddresses(&session, &rtcp.vector, true);
        bool complete = true;
        return QelRtpSessionSetDestinations(&peer.session, &rtp.vector, &rtcp.vector,
                                            &peer.negotiated.connection, &complete);
    }

    QelIceMultimediaSession ice;
    Negotiated negotiated{false};
    Recorder recorder;
    QelRtpSession session;
    bool made = false;

  private:
    World& world_;
};

bool Contains(const std::vector<int>& v, int x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

TEST(RtpSessionIceTest, TwoSessionsCheckConnectivityAndExchangeRtpAndReports)
{
    World world;
    Endpoint a(world, "192.0.2.1:0", true);
    Endpoint b(world, "192.0.2.2:0", false);
    ASSERT_TRUE(a.made && b.made);
    // B only listens: its receiver source speaks for it in reports.
    ASSERT_TRUE(QelRtpSessionSetLocalReceiver(&b.session, 0xB0B0B0B0));
    ASSERT_TRUE(QelRtpSessionSetLocalMemberSdesItem(&b.session, 0xB0B0B0B0, 1, "b@example.net"));
    ASSERT_TRUE(QelRtpSessionSetLocalMemberSdesItem(&a.session, 0xA0A0A0A0, 1, "a@example.net"));
    EXPECT_TRUE(QelRtpSessionIsIceEnabled(&a.session));
    // Gives the startup callback time to arrive. Its first value is the success flag, and the
    // checks below look at the latest callback.
    world.Advance(QelTimeMsecs(500));
    ASSERT_FALSE(a.recorder.startup.empty());
    EXPECT_TRUE(a.recorder.startup.back().first);

    // Before the peer's ICE state is known, destinations are refused.
    AddressList none(world.udp.get(), {"192.0.2.2:9"});
    EXPECT_FALSE(QelRtpSessionSetDestinations(&a.session, &none.vector, &none.vector,
                                              &a.negotiated.connection, nullptr));
    ASSERT_TRUE(a.Tell(b));
    ASSERT_TRUE(b.Tell(a));
    world.Advance(QelTimeSecs(2));
    // Comparing the whole vector requires exactly one completion callback, with success, on each
    // side. A second callback would fail as well.
    EXPECT_EQ(std::vector<bool>{true}, a.recorder.destinationComplete);
    EXPECT_EQ(std::vector<bool>{true}, b.recorder.destinationComplete);
    EXPECT_TRUE(a.session.rtcp.running);

    // Given again, destinations do not restart the checks and report the flag.
    bool complete = false;
    AddressList rtp(world.udp.get(), {});
    QelRtpSessionGetRtpDestinations(&a.session, &rtp.vector);
    EXPECT_TRUE(QelRtpSessionSetDestinations(&a.session, &rtp.vector, nullptr,
                                             &a.negotiated.connection, &complete));
    EXPECT_TRUE(complete);

    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, world.allocator);
    for (uint16_t seq = 1; seq <= 3; ++seq)
    {
        FillHeader(&header, seq, 160u * seq, 0xA0A0A0A0);
        const uint8_t payload[4] = {uint8_t(seq), 0, 0, 0};
        EXPECT_TRUE(
            QelRtpSessionSendRtp(&a.session, &header, payload, sizeof payload, QEL_TIME_INFINITE));
    }
    QelRtpHeaderDestruct(&header);
    // Reports are sent seconds apart, so twelve seconds leave both sides time for at least one,
    // while the 20 ms steps keep the clock moving finely.
    world.Advance(QelTimeSecs(12), QelTimeMsecs(20));
    ASSERT_EQ(3u, b.recorder.rtp.size());
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(i + 1, b.recorder.rtp[i].seq);
    // A sends reports as a sender, B as a receiver, on component 2.
    EXPECT_TRUE(Contains(b.recorder.rtcpTypes, QEL_RTCP_SR));
    EXPECT_TRUE(Contains(a.recorder.rtcpTypes, QEL_RTCP_RR));
    QelTransportAddress selected;
    ASSERT_TRUE(QelRtpSessionGetActiveRtcpDestination(&a.session, &selected));
    // The port was given as 0 and is not known in advance, so only the address is compared; rfind
    // with position 0 tests for a prefix.
    EXPECT_EQ(0u, Text(&selected).rfind("192.0.2.2:", 0));
    QelTransportAddressDestruct(&selected);

    // Closing component 1 changes nothing; closing component 2 stops RTCP.
    {
        LogCapture log("QelRtcp", {QEL_LOG_LEVEL_INFO});
        // The close handler is called directly instead of closing the agent's component, which
        // lets the test choose the component and the order.
        QelRtpSessionOnIceComponentClosed(&a.session.iceStream, 1);
        EXPECT_TRUE(a.session.rtcp.running);
        QelRtpSessionOnIceComponentClosed(&a.session.iceStream, 2);
        EXPECT_FALSE(a.session.rtcp.running);
        ASSERT_EQ(2u, log.Messages().size());
        EXPECT_NE(std::string::npos, log.Messages()[0].find(": ICE component 1 closed."));
        EXPECT_NE(
            std::string::npos,
            log.Messages()[1].find("ICE component 2 (RTCP connection) closed.  Stopping RTCP."));
    }

    // A completion that comes after Stop only logs.
    QelRtpSessionStop(&b.session, "bye");
    LogCapture log("QelRtp", {QEL_LOG_LEVEL_DEBUG});
    // Success is passed on purpose: after Stop even a good result must neither reach the recorder,
    // whose count stays at one, nor set the success flag.
    QelRtpSessionOnIceConnectivityCheckingComplete(&b.session.iceStream, true, &b.session);
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_NE(std::string::npos,
              log.Messages()[0].find("connectivity checking complete (success=true) when !started "
                                     "-- race with shutdown?"));
    EXPECT_EQ(1u, b.recorder.destinationComplete.size());
    EXPECT_FALSE(b.session.iceCheckingSucceeded.load());
}
