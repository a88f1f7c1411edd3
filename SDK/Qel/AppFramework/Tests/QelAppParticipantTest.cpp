// The application participant over the framework, on a scripted loopback
// interface: published lists, construction failures, call events, codec
// selection, precedence and the echo-suppressor facade.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppFramework.h"
#include "QelAppParticipant.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppTransport.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711EncoderPlugIn.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"

namespace
{

// The callbacks below append one line for each call, so a test can compare both what was reported
// and in which order.
struct Events
{
    std::vector<std::string> seen;
};

// Works only for a participant constructed with an Events as its user data, as Build does; the
// callbacks use the result without a null check.
Events* EventsOf(QelAppParticipantHandle handle)
{
    return static_cast<Events*>(QelAppParticipantGetUserData(handle));
}

void Connected(QelAppParticipantHandle h, void*)
{
    EventsOf(h)->seen.push_back("connect");
}
void ConnectFailed(QelAppParticipantHandle h, void*)
{
    EventsOf(h)->seen.push_back("connect-failed");
}
void RemoteDisconnect(QelAppParticipantHandle h, bool flag, void*)
{
    EventsOf(h)->seen.push_back(std::string("remote-disconnect ") + (flag ? "true" : "false"));
}
void LeaveCompleted(QelAppParticipantHandle h, void*)
{
    EventsOf(h)->seen.push_back("leave-completed");
}
void Refer(QelAppParticipantHandle h, const char* target, void*)
{
    EventsOf(h)->seen.push_back(std::string("refer ") + target);
}
void ConnectivityFailed(QelAppParticipantHandle h, uint32_t what, void*)
{
    EventsOf(h)->seen.push_back("connectivity-failed " + std::to_string(what));
}

// Gives payload type, codec name and clock rate, then any bindings, as in "96 RED 32000 99 99". A
// media without a bindings list ends after the rate.
std::string Describe(const QelMedia* m)
{
    std::string text = std::to_string(QelMediaGetPayloadType(m)) + " " +
                       QelMediaGetCodecMimeTypeCStr(m) + " " +
                       std::to_string(QelMediaGetClockRate(m));
    const QelVector_QelUint* b = QelMediaGetBindings(m);
    for (size_t i = 0; b && i < QelVector_QelUintSize(b); ++i)
        text += " " + std::to_string(b->begin[i]);
    return text;
}

std::vector<std::string> Describe(const QelVector_QelMedia* list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < QelVector_QelMediaSize(list); ++i)
        out.push_back(Describe(&list->begin[i]));
    return out;
}

class QelAppParticipantTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The scripted interfaces replace the machine's own from before the framework starts until
        // after it has been uninitialised in TearDown.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    }
    void TearDown() override
    {
        // Tests that destruct the participant themselves, or whose construction fails, leave the
        // slot null, so only one still alive is destructed here. That has to come before the
        // framework is uninitialised.
        if (slot_)
            QelAppParticipantDestruct(&slot_);
        // Lifts the limit ConstructionCodes sets on answered interface reads, which would
        // otherwise carry over into the next test.
        QelNetworkVirtualAnswerEmptyAfter(SIZE_MAX);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }

    // Port 0 lets the listener take any free port. The result is the construction code, 0 for
    // success, and events_ becomes the user data the callbacks look up.
    int32_t Build(bool opus = false, bool precedenceOn = false,
                  QelAppParticipantPrecedence precedence = {}, int32_t reducedAudioRate = 0)
    {
        return qeltest::ConstructLoopbackParticipant(&slot_, 0, &events_, opus, precedenceOn,
                                                     precedence, reducedAudioRate);
    }

    QelLocalParticipant* Lp() { return QelAppParticipantGetLocalParticipant(&slot_); }

    // The codec the handler picks for an audio source among the offered
    // (name, rate) pairs.
    int32_t Select(const std::vector<std::pair<const char*, uint32_t>>& offered,
                   QelSourceType type = QEL_SOURCETYPE_AUDIO)
    {
        // Calls the participant's codec handler directly with a made-up offer, so no call has to
        // be set up. The result is a zero-based index into the offer; an index equal to the size
        // of the offer means that nothing was chosen.
        QelVector_QelMedia list;
        QelVector_QelMediaConstructDefault(&list, QelMallocAllocatorGetDefault());
        for (const auto& [name, rate] : offered)
        {
            QelMedia m;
            // Each entry gets payload type 96, so the choice can rest only on name and rate.
            QelMediaConstruct(&m, 96, name, QelMallocAllocatorGetDefault());
            QelMediaSetClockRate(&m, rate);
            QelVector_QelMediaPushBack(&list, &m);
            QelMediaDestruct(&m);
        }
        QelLocalSource source;
        EXPECT_NE(QelLocalSourceConstruct(&source, type, "mic", nullptr, Lp(),
                                          QelMallocAllocatorGetDefault()),
                  nullptr);
        const int32_t index = Lp()->callbacks.selectCodec(Lp(), &source, &list, &slot_);
        QelLocalSourceDestruct(&source);
        QelVector_QelMediaDestruct(&list);
        return index;
    }

    QelAppParticipant* slot_ = nullptr;
    Events events_;
};

TEST_F(QelAppParticipantTest, PublishedLists)
{
    // The two numbers after a RED entry are payload types from the same list: 96 RED 32000 is
    // bound twice to 99, which is SPEEX 32000. The 16000 and 8000 pairs follow the same pattern
    // with 100 and 101.
    const std::vector<std::string> withoutOpus = {
        "96 RED 32000 99 99", "97 RED 16000 100 100", "98 RED 8000 101 101", "99 SPEEX 32000",
        "100 SPEEX 16000",    "101 SPEEX 8000",       "0 PCMU 8000"};
    for (bool opus : {false, true})
    {
        SCOPED_TRACE(opus);
        // The capture is made anew in each round, so the count of one below covers a single
        // construction.
        qeltest::LogCapture log({"QelAppFramework"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                                qeltest::LogCapture::kLevelMessage);
        ASSERT_EQ(Build(opus), 0);
        std::vector<std::string> audio = withoutOpus;
        if (opus)
            audio.insert(audio.begin(), "121 OPUS 48000");
        EXPECT_EQ(Describe(&slot_->audioMedia), audio);
        EXPECT_EQ(Describe(&slot_->videoMedia), std::vector<std::string>{"96 H264-SVC 90000"});
        // Both published video and G.711 can be sent.
        for (const char* name : {"H264-SVC", "PCMU"})
        {
            void* data = nullptr;
            EXPECT_NE(
                QelClientMediaSessionGetEncoderPlugInByMimeType(&Lp()->mediaSession, name, &data),
                nullptr)
                << name;
        }
        // Opus goes in at the front and moves the first RED entry from index 0 to 1.
        EXPECT_TRUE(QelMediaGetBindings(&slot_->audioMedia.begin[opus ? 1 : 0]) != nullptr);
        EXPECT_EQ(log.Count(opus ? "Audio codec list published are OPUS-48000, RED-32000"
                                 : "Audio codec list published are RED-32000"),
                  1u);
        // The suppressor is there and off.
        EXPECT_NE(QelAppParticipantGetAudioAes(&slot_), nullptr);
        EXPECT_FALSE(QelAppParticipantIsAesOn(&slot_));
        QelAppParticipantSetAesOn(&slot_);
        EXPECT_TRUE(QelAppParticipantIsAesOn(&slot_));
        // The next round builds into the same slot, so the participant has to go first;
        // destructing also sets the slot to null.
        QelAppParticipantDestruct(&slot_);
        EXPECT_EQ(slot_, nullptr);
    }
    // A null handle is accepted by both calls and reads as no suppressor and not on.
    QelAppParticipant** none = nullptr;
    EXPECT_EQ(QelAppParticipantGetAudioAes(none), nullptr);
    EXPECT_FALSE(QelAppParticipantIsAesOn(none));
    EXPECT_EQ(QelAppParticipantGetAudioCodecTypeEnumeration("red", 16000), 0);
}

// Interfaces gone for the application connection give 4; gone already for
// the video connection, 6.
TEST_F(QelAppParticipantTest, ConstructionCodes)
{
    // The local participant lists once when it is built, then each
    // connection twice (RTP, RTCP): video, audio, application.
    const size_t before = QelNetworkVirtualGetReadCount();
    // One read for the local participant and two for each of three connections make the seven. The
    // limits below are worked out from this count, so a change in the number or order of reads
    // moves them too.
    ASSERT_EQ(Build(), 0);
    ASSERT_EQ(QelNetworkVirtualGetReadCount() - before, 7u);
    QelAppParticipantDestruct(&slot_);
    // Five answered reads cover the participant, video and audio (1 + 2 + 2), so the sixth, the
    // application connection's first, finds no interface.
    QelNetworkVirtualAnswerEmptyAfter(5);
    EXPECT_EQ(Build(), 4);
    EXPECT_EQ(slot_, nullptr);
    // Only the participant's own read is answered, so the video connection, the first to be built,
    // fails.
    QelNetworkVirtualAnswerEmptyAfter(1);
    EXPECT_EQ(Build(), 6);
    EXPECT_EQ(slot_, nullptr);
}

TEST_F(QelAppParticipantTest, ConvenienceConstructors)
{
    qeltest::LogCapture log({"QelAppFramework"},
                            qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                            qeltest::LogCapture::kLevelMessage);
    // The media interface must be given as an address. A name such as eth0 makes construction
    // return null and log an error.
    EXPECT_EQ(QelAppParticipantConstruct(&slot_, "Local", "127.0.0.1", 0, "eth0", nullptr, false,
                                         &events_),
              nullptr);
    EXPECT_TRUE(log.Contains("ERROR Invalid media interface address: eth0"));
    ASSERT_EQ(QelAppParticipantConstruct(&slot_, "Local", "127.0.0.1", 0, "127.0.0.1", nullptr,
                                         true, &events_),
              &slot_);
    // The seven standard entries and Opus, which this call turns on.
    EXPECT_EQ(QelVector_QelMediaSize(&slot_->audioMedia), 8u);
    EXPECT_EQ(QelAppParticipantGetUserData(&slot_), &events_);
    QelAppParticipantDestruct(&slot_);
    // A narrower range takes every interface's address.
    ASSERT_EQ(QelAppParticipantConstructWithMediaPortRange(&slot_, "Local", "127.0.0.1", 0, nullptr,
                                                           40000, 40100, nullptr, false, &events_),
              &slot_);
}

TEST_F(QelAppParticipantTest, CallEventsReachTheCallbacks)
{
    ASSERT_EQ(Build(), 0);
    QelAppParticipantRegisterConnectCallback(&slot_, Connected);
    QelAppParticipantRegisterConnectFailedCallback(&slot_, ConnectFailed);
    QelAppParticipantRegisterRemoteDisconnectCallback(&slot_, RemoteDisconnect);
    QelAppParticipantRegisterLeaveCompletedCallback(&slot_, LeaveCompleted);
    QelAppParticipantRegisterReferCallback(&slot_, Refer);
    QelAppParticipantRegisterRtpSessionConnectivityCheckFailedCallback(&slot_, ConnectivityFailed);
    EXPECT_FALSE(QelAppParticipantLeave(&slot_)); // no call to end
    // The tests below call the handlers the participant installed on its local participant, as if
    // the call layer had reported the events. The null stands where the call would be.
    const QelLocalParticipantCallbacks& cb = Lp()->callbacks;
    // Seven reasons give only five events, so two of them reach no callback. A remote disconnect
    // carries a flag that depends on the reason.
    for (uint32_t reason : {0u, 1u, 2u, 5u, 8u, 9u, 10u})
        cb.callEnded(Lp(), nullptr, reason, &slot_);
    EXPECT_EQ(events_.seen, (std::vector<std::string>{
                                "leave-completed", "connect-failed", "remote-disconnect true",
                                "remote-disconnect false", "remote-disconnect true"}));
    events_.seen.clear();
    cb.callAnswered(Lp(), true, &slot_);
    cb.refer(Lp(), "ravu:other@127.0.0.1", &slot_);
    // Joining a conference adds nothing to the list checked below, which holds just the answer and
    // the refer.
    cb.conferenceJoined(Lp(), &slot_);
    // Audio and video alone never report; the application makes it all.
    cb.connectivityCheckFailed(Lp(), 1, &slot_);
    cb.connectivityCheckFailed(Lp(), 0, &slot_);
    cb.connectivityCheckFailed(Lp(), 5, &slot_);
    EXPECT_EQ(events_.seen, (std::vector<std::string>{"connect", "refer ravu:other@127.0.0.1"}));
    // The application's value 2 comes out as 3, so the callback's number is not simply the one
    // passed in.
    cb.connectivityCheckFailed(Lp(), 2, &slot_);
    EXPECT_EQ(events_.seen.back(), "connectivity-failed 3");
}

TEST_F(QelAppParticipantTest, CodecSelection)
{
    // The final 1 turns on the reduced audio rate.
    ASSERT_EQ(Build(false, false, {}, 1), 0);
    // Reduced rate: RED 16000 even when RED 32000 comes first.
    EXPECT_EQ(Select({{"RED", 32000}, {"SPEEX", 16000}, {"RED", 16000}, {"RED", 8000}}), 2);
    // No RED is offered, so the result is 2, the size of the offer: neither SPEEX nor PCMU is
    // taken in its place.
    EXPECT_EQ(Select({{"SPEEX", 16000}, {"PCMU", 8000}}), 2);
    // The same RED 16000 is refused for a video source, and 1 is again the size of the offer.
    EXPECT_EQ(Select({{"RED", 16000}}, QEL_SOURCETYPE_VIDEO), 1);
    // The handler reads these fields at each selection, so changing them on a living participant
    // takes effect at once. At full rate the first RED 32000 wins, index 1, although RED 16000
    // comes earlier.
    slot_->reducedAudioRate = 0;
    EXPECT_EQ(Select({{"RED", 16000}, {"RED", 32000}, {"RED", 32000}}), 1);
    // With Opus: the first offered codec with an encoder, whatever its rate.
    slot_->opusEnabled = 1;
    // OPUS is passed over because no encoder is registered for it yet, so PCMU at index 1 is
    // chosen.
    EXPECT_EQ(Select({{"OPUS", 48000}, {"PCMU", 8000}, {"RED", 32000}}), 1);
    // Selection only needs an encoder registered under the name, so the G.711 plug-in can stand in
    // for a real Opus one.
    ASSERT_TRUE(QelAppParticipantRegisterEncoderPlugIn(&slot_, "OPUS",
                                                       QelG711EncoderPlugInGetPlugIn(), nullptr));
    // RED has no encoder of its own: it is skipped for OPUS at index 1, and offered alone it gives
    // 1, the size of the offer.
    EXPECT_EQ(Select({{"RED", 32000}, {"OPUS", 48000}}), 1);
    EXPECT_EQ(Select({{"RED", 32000}}), 1);
}

TEST_F(QelAppParticipantTest, PrecedenceOfSixtyFourIsIgnoredAndZeroApplied)
{
    // The first five values are for audio, video, application, message and text, in that order. A
    // DSCP has six bits, so 63 is the highest that can be applied and 64 serves to leave a value
    // as it is.
    const QelAppParticipantPrecedence precedence = {46, 64, 0, 34, 63, 8, 40};
    ASSERT_EQ(Build(false, true, precedence), 0);
    auto at = [&](QelSourceType type) { return QelLocalParticipantGetPrecedence(Lp(), type, 0); };
    EXPECT_EQ(at(QEL_SOURCETYPE_AUDIO), 46);
    EXPECT_EQ(at(QEL_SOURCETYPE_APPLICATION), 0);
    EXPECT_EQ(at(QEL_SOURCETYPE_MESSAGE), 34);
    EXPECT_EQ(at(QEL_SOURCETYPE_TEXT), 63);
    // The video value was 64 and so never applied; whatever stands there instead is not fixed by
    // this test, only that it is not 64.
    const int32_t videoBefore = at(QEL_SOURCETYPE_VIDEO);
    EXPECT_NE(videoBefore, 64);
    // Only video has a usable value here, so it changes to 10 while audio must keep its 46.
    const QelAppParticipantPrecedence later = {64, 10, 64, 64, 64, 64, 64};
    QelAppParticipantSetIpPrecedence(&slot_, &later);
    EXPECT_EQ(at(QEL_SOURCETYPE_AUDIO), 46);
    EXPECT_EQ(at(QEL_SOURCETYPE_VIDEO), 10);
    // A null precedence has to be accepted without a crash.
    QelAppParticipantSetIpPrecedence(&slot_, nullptr);
}

} // namespace
