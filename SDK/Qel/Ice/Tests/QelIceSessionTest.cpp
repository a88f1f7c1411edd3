// The multimedia session: credentials, the STUN server, timer A's ring of
// ticks on the manual clock, and the blocking gathering phase driven from a
// second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Ice/QelIceTesting.h"

using qelicetest::Addresses;
using qelicetest::Candidates;
using qelicetest::World;

namespace
{

// The loop stops at the terminator, so strchr is never asked for the zero byte, which it would
// find at the end of the set. An empty text passes, which is why the credentials test checks the
// lengths as well.
bool IceChars(const char* text)
{
    for (; *text; ++text)
        if (!std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", *text))
            return false;
    return true;
}

// Owns one session on a World of its own and the streams a test adds to it. TearDown runs before
// the members are destroyed, so the session is destructed while its timer manager still exists.
class SessionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session_, &world_.timers, world_.allocator));
    }
    void TearDown() override
    {
        // The hook goes first, so that ticks during the teardown no longer reach a test's
        // callback. The streams follow and the session comes last, since each stream was
        // constructed with a pointer to it.
        QelIceSetTickHookForTesting(nullptr);
        for (QelIceMediaStream* stream : streams_)
            if (stream)
            {
                QelIceMediaStreamDestruct(stream);
                delete stream;
            }
        QelIceMultimediaSessionDestruct(&session_);
    }
    // The address vector is destroyed on return, while the stream lives on until DestroyStream or
    // TearDown. The check is an EXPECT because the ASSERT macros need a function that returns
    // void.
    QelIceMediaStream* NewStream(const char* address = "192.0.2.1:0", unsigned long components = 1)
    {
        Addresses addresses(world_.udp.get(), {address});
        auto* stream = new QelIceMediaStream;
        EXPECT_NE(nullptr,
                  QelIceMediaStreamConstruct(stream, components, &session_, &addresses.vector,
                                             nullptr, nullptr, this, world_.allocator));
        streams_.push_back(stream);
        return stream;
    }
    // The slot is nulled, not erased: the other streams keep their index in streams_, and TearDown
    // skips the empty one.
    void DestroyStream(size_t index)
    {
        QelIceMediaStreamDestruct(streams_[index]);
        delete streams_[index];
        streams_[index] = nullptr;
    }

    World world_;
    QelIceMultimediaSession session_;
    std::vector<QelIceMediaStream*> streams_;
};

TEST_F(SessionTest, CredentialsAreFreshIceCharsOnEveryConstructAndReset)
{
    std::set<std::string> ufrags, passwords;
    // Checks one pair of credentials and adds it to the sets, where a repeated value would leave
    // the set one short. The lengths 4 and 22 are the minimums ICE sets for the fragment and the
    // password.
    auto take = [&](QelIceMultimediaSession* s)
    {
        EXPECT_EQ(4u, QelStringGetLength(&s->localUfrag));
        EXPECT_EQ(22u, QelStringGetLength(&s->localPassword));
        EXPECT_TRUE(IceChars(QelStringGetCStr(&s->localUfrag)));
        EXPECT_TRUE(IceChars(QelStringGetCStr(&s->localPassword)));
        ufrags.insert(QelStringGetCStr(&s->localUfrag));
        passwords.insert(QelStringGetCStr(&s->localPassword));
    };
    take(&session_);
    uint64_t tieBreaker = session_.tieBreaker;
    // The role is set beforehand, so that a false haveOfferer after the loop shows that the reset
    // cleared it.
    QelIceMultimediaSessionSetOfferer(&session_, true);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(QelIceMultimediaSessionReset(&session_));
        take(&session_);
    }
    EXPECT_FALSE(session_.haveOfferer);
    EXPECT_NE(tieBreaker, session_.tieBreaker);
    QelIceMultimediaSession other;
    ASSERT_NE(nullptr, QelIceMultimediaSessionConstruct(&other, &world_.timers, world_.allocator));
    take(&other);
    QelIceMultimediaSessionDestruct(&other);
    // One pair from SetUp's session, five from the resets and one from the other session make 7.
    // Four characters out of 64 allow 64^4, about 16.8 million, fragments, so with evenly drawn
    // characters a chance repeat among seven is very unlikely.
    EXPECT_EQ(7u, ufrags.size());
    EXPECT_EQ(7u, passwords.size());

    // The stream hands out the session's current credentials.
    QelIceMediaStream* stream = NewStream();
    const char* ufrag = nullptr;
    const char* password = nullptr;
    // Starts as true, so the false expected below must have been written by the call.
    bool lite = true;
    ASSERT_TRUE(QelIceMediaStreamGetLocalIceState(stream, &ufrag, &password, &lite));
    EXPECT_STREQ(QelStringGetCStr(&session_.localUfrag), ufrag);
    EXPECT_STREQ(QelStringGetCStr(&session_.localPassword), password);
    EXPECT_FALSE(lite);
}

TEST_F(SessionTest, StunServerAddresses)
{
    // Port 0 stands for the default, which the check below expects to be 3478, the registered STUN
    // port.
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 0));
    EXPECT_TRUE(session_.haveV4StunServer);
    EXPECT_EQ(3478, session_.v4StunServer.port);
    EXPECT_FALSE(session_.haveV6StunServer);
    // Setting it again leaves only the second server chosen.
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "2001:db8::100", 5000));
    EXPECT_FALSE(session_.haveV4StunServer);
    ASSERT_TRUE(session_.haveV6StunServer);
    EXPECT_EQ("[2001:db8::100]:5000", qelmem::AddressText(session_.v6StunServer));
    EXPECT_TRUE(session_.haveStunServer);
    // Streams copy the server at construction.
    QelIceMediaStream* stream = NewStream();
    EXPECT_TRUE(stream->haveV6StunServer);
    EXPECT_FALSE(stream->haveV4StunServer);
}

// ---------------------------------------------------------------- timer A
std::mutex g_ticksMutex;
// One entry per tick, in the order the ticks ran: the stream, and whether it was a gathering tick.
// The hook gets no context pointer, so the record has to be global.
std::vector<std::pair<QelIceMediaStream*, bool>> g_ticks;

void RecordTick(QelIceMediaStream* stream, bool gathering)
{
    std::lock_guard<std::mutex> lock(g_ticksMutex);
    g_ticks.emplace_back(stream, gathering);
}

class TimerATest : public SessionTest
{
  protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // The vector outlasts a single test, so what an earlier one left is dropped before the
        // hook is set. The inherited TearDown removes the hook again.
        g_ticks.clear();
        QelIceSetTickHookForTesting(RecordTick);
    }
    // Turns the recorded pointers into positions in streams_, which follow the order of the
    // NewStream calls. DestroyStream nulls a position, so ticks have to be compared before their
    // stream is destroyed.
    std::vector<size_t> TickedSlots()
    {
        std::vector<size_t> slots;
        for (auto& tick : g_ticks)
            for (size_t i = 0; i < streams_.size(); ++i)
                if (streams_[i] == tick.first)
                    slots.push_back(i);
        return slots;
    }
};

TEST_F(TimerATest, StreamsTakeTurnsOnePerTa)
{
    for (int i = 0; i < 3; ++i)
        QelIceMultimediaSessionWantAddressGatheringTimer(&session_, NewStream(), true);
    // Ta is 20 ms here: 80 ms bring ticks at 20, 40, 60 and 80 ms, for slots 0, 1, 2 and 0 again.
    // With steps of 1 ms the timer can fire on its exact millisecond.
    world_.Advance(QelTimeMsecs(80), QelTimeMsecs(1));
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 0}), TickedSlots());
    // A stream that stops wanting ticks is skipped from its next turn on.
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, streams_[1], false);
    g_ticks.clear();
    // Slot 0 ticked last. Slot 1 is passed over without using up a turn, so the three ticks in 60
    // ms go to 2, 0 and 2.
    world_.Advance(QelTimeMsecs(60), QelTimeMsecs(1));
    EXPECT_EQ((std::vector<size_t>{2, 0, 2}), TickedSlots());
    // A removed stream leaves its slot empty; the next stream gets a new one.
    DestroyStream(2);
    QelIceMediaStream* fourth = NewStream();
    EXPECT_EQ(3u, fourth->streamIdx);
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, fourth, true);
    g_ticks.clear();
    // Slot 2 ticked last, when the ring still ended there, so the turn goes to slot 0 and not to
    // the new slot 3. After that the two alternate, with slot 1 (wants no ticks) and slot 2
    // (empty) passed over.
    world_.Advance(QelTimeMsecs(60), QelTimeMsecs(1));
    EXPECT_EQ((std::vector<size_t>{0, 3, 0}), TickedSlots());
    // With nobody wanting ticks the timer stops.
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, streams_[0], false);
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, fourth, false);
    EXPECT_EQ(0u, session_.streamTimerACount);
    EXPECT_FALSE(QelTimerPending(&session_.intervalTimer));
}

TEST_F(TimerATest, GatheringTicksWinOverCheckingTicks)
{
    QelIceMediaStream* stream = NewStream();
    QelIceMultimediaSessionWantConnectivityCheckingTimer(&session_, stream, true);
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, stream, true);
    // The count is of streams, not of wishes: one stream that wants both kinds of tick counts
    // once.
    EXPECT_EQ(1u, session_.streamTimerACount);
    world_.Advance(QelTimeMsecs(60), QelTimeMsecs(1));
    ASSERT_EQ(3u, g_ticks.size());
    for (auto& tick : g_ticks)
        EXPECT_TRUE(tick.second);
    // Only the gathering wish is withdrawn. The wish for checking ticks keeps the timer running,
    // so the next 20 ms bring one tick, now with gathering false.
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, stream, false);
    g_ticks.clear();
    world_.Advance(QelTimeMsecs(20), QelTimeMsecs(1));
    ASSERT_EQ(1u, g_ticks.size());
    EXPECT_FALSE(g_ticks[0].second);
}

// A stream that starts wanting ticks while another stream's stop of timer A
// waits for the running tick is not left without ticks.
QelIceMultimediaSession* g_session = nullptr;
QelIceMediaStream* g_leaving = nullptr;
QelIceMediaStream* g_joining = nullptr;
std::thread g_stopper;

// Runs as the tick hook, so everything here happens while the tick is in progress. A joinable
// g_stopper means that the stopper was already started, which limits the interleaving to the first
// tick of the leaving stream.
void InterleaveStopAndStart(QelIceMediaStream* stream, bool gathering)
{
    RecordTick(stream, gathering);
    if (stream != g_leaving || g_stopper.joinable())
        return;
    // The stopper drops the count to 0 and then waits for this tick.
    g_stopper = std::thread(
        [] { QelIceMultimediaSessionWantAddressGatheringTimer(g_session, g_leaving, false); });
    // This is real time; the manual clock stands still during the tick. The pause gives the
    // stopper time to reach its wait but does not enforce that order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QelIceMultimediaSessionWantAddressGatheringTimer(g_session, g_joining, true);
}

TEST_F(TimerATest, StopRacingAStartLeavesTheNewStreamTicking)
{
    g_session = &session_;
    g_leaving = NewStream();
    g_joining = NewStream();
    QelIceSetTickHookForTesting(InterleaveStopAndStart);
    QelIceMultimediaSessionWantAddressGatheringTimer(&session_, g_leaving, true);
    world_.Advance(QelTimeMsecs(20), QelTimeMsecs(1));
    // Without a tick for the leaving stream there would be no stopper to join. After the join that
    // stream gets no more ticks, so the hook does not start a second stopper.
    ASSERT_TRUE(g_stopper.joinable());
    g_stopper.join();
    g_ticks.clear();
    // The joining stream is slot 1. Three ticks in 60 ms show that the timer runs at its normal
    // pace, neither stopped nor started twice.
    world_.Advance(QelTimeMsecs(60), QelTimeMsecs(1));
    EXPECT_EQ((std::vector<size_t>{1, 1, 1}), TickedSlots());
    EXPECT_EQ(1u, session_.streamTimerACount);
}

// One binding request per Ta for all streams together.
TEST_F(TimerATest, OneBindingRequestPerTaAcrossStreams)
{
    // The server stays silent, so no transaction completes during the test. Two streams with three
    // components each make the 6 transactions expected below.
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    QelIceMediaStream* a = NewStream("192.0.2.1:0", 3);
    QelIceMediaStream* b = NewStream("192.0.2.2:0", 3);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(a, nullptr, nullptr));
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(b, nullptr, nullptr));
    world_.Advance(QelTimeMsecs(90), QelTimeMsecs(1));
    std::vector<qelicetest::SeenRequest> firsts = world_.FirstRequests();
    ASSERT_EQ(6u, firsts.size());
    // The two starts send one each; the ticks add one every 20 ms.
    EXPECT_EQ(firsts[0].at, firsts[1].at);
    // The third request (i = 2) is due at 20 ms and the sixth (i = 5) at 80 ms, so all of them
    // fall within the 90 ms.
    for (size_t i = 2; i < firsts.size(); ++i)
        EXPECT_EQ(QelTimeMsecs(20) * static_cast<QelTime>(i - 1), firsts[i].at) << i;
}

// ---------------------------------------------------------------- blocking phase
// Runs DoAddressGathering on a thread while this thread drives the clock.
class BlockingTest : public SessionTest
{
  protected:
    // pendingTimers: the clock waits until that many timers are pending
    // (the phase's own limit timer starts after the streams).
    bool Gather(QelTime limit, const std::function<void(int)>& atStep = nullptr,
                size_t pendingTimers = 0)
    {
        // Both threads use this flag while they run, so it is atomic. The plain result is read
        // only after the join, which makes the caller's write visible.
        std::atomic<bool> finished{false};
        bool result = false;
        std::thread caller(
            [&]
            {
                result = QelIceMultimediaSessionDoAddressGathering(&session_, limit);
                finished = true;
            });
        // The clock moves only once the phase has started its streams.
        while (!finished)
        {
            // The lock is released at the end of each round, so the phase can take the mutex
            // between two polls. A call that returns at once ends the loop through finished
            // instead.
            QelMutexLocker lock(&session_.mutex);
            if (session_.trackers && QelTimerManagerGetHeapSize(&world_.timers, 0) >= pendingTimers)
                break;
        }
        started_ = world_.Now();
        // The 20000 steps of 5 ms limit the run to 100 s on the manual clock.
        for (int step = 0; step < 20000 && !finished; ++step)
        {
            // The callback runs before the clock moves, so at step n the phase has seen n times 5
            // ms.
            if (atStep)
                atStep(step);
            world_.Advance(QelTimeMsecs(5));
            std::this_thread::yield();
        }
        caller.join();
        return result;
    }
    QelTime started_ = 0;
};

TEST_F(BlockingTest, FalseWithoutStreams)
{
    // Called directly and without a limit: nobody moves the clock here, so the call has to return
    // without waiting.
    EXPECT_FALSE(QelIceMultimediaSessionDoAddressGathering(&session_, QEL_TIME_INFINITE));
}

// A start that fails (the owner already gathers on the second stream) stops
// the streams the phase started before it, and only those.
TEST_F(BlockingTest, StartFailureStopsTheStreamsStartedBefore)
{
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    QelIceMediaStream* first = NewStream("192.0.2.1:0", 1);
    QelIceMediaStream* second = NewStream("192.0.2.2:0", 1);
    ASSERT_TRUE(QelIceMediaStreamStartAddressGathering(second, nullptr, nullptr));
    // Needs no clock thread either, because the failed start must end the call at once. The first
    // stream's pending candidate turns invalid, while the second, started by its owner, keeps
    // gathering.
    EXPECT_FALSE(QelIceMultimediaSessionDoAddressGathering(&session_, QEL_TIME_INFINITE));
    EXPECT_EQ(QEL_ICE_MEDIA_STREAM_PHASE_Complete, first->addressGatheringState);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Invalid, Candidates(first, 1)[1].state);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Pending, Candidates(second, 1)[1].state);
    EXPECT_EQ(nullptr, session_.trackers);
}

TEST_F(BlockingTest, WaitsForEveryStreamWithoutLimit)
{
    world_.network.AddNat("10.0.0.2", "203.0.113.5");
    world_.StunServer("192.0.2.100:3478");
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    NewStream("10.0.0.2:0", 2);
    NewStream("10.0.0.2:0", 2);
    EXPECT_TRUE(Gather(QEL_TIME_INFINITE));
    for (QelIceMediaStream* stream : streams_)
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, Candidates(stream, 2)[1].state);
}

TEST_F(BlockingTest, TimeLimitStopsGathering)
{
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    QelIceMediaStream* stream = NewStream("192.0.2.1:0", 1);
    // The request's retransmission timer and the limit.
    EXPECT_TRUE(Gather(QelTimeMsecs(500), nullptr, 2));
    // Sent at 0, 100 and 300 ms; the stop at 500 ms ends the retransmissions
    // (the next would leave at 700 ms).
    EXPECT_EQ(3u, world_.requests.size());
    // The call returned true although this candidate got no answer: reaching the limit ends the
    // phase without counting as a failure.
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Invalid, Candidates(stream, 1)[1].state);
}

// A stream destroyed while the phase waits counts as reported without
// success, so the call returns once the others have finished.
TEST_F(BlockingTest, StreamLeavingDuringThePhaseCountsAsFailed)
{
    world_.StunServer("192.0.2.100:3478", true);
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    NewStream("192.0.2.1:0", 1);
    NewStream("192.0.2.2:0", 1);
    bool destroyed = false;
    EXPECT_FALSE(Gather(QEL_TIME_INFINITE,
                        [&](int step)
                        {
                            // Ten advances of 5 ms come before step 10, so the stream leaves at 50
                            // ms, destroyed on the clock's thread while the other thread is still
                            // inside the phase.
                            if (step == 10 && !destroyed)
                            {
                                DestroyStream(1);
                                destroyed = true;
                            }
                        }));
    EXPECT_TRUE(destroyed);
    // Had the call returned when the stream left, the clock would have stopped soon after 50 ms.
    // The bound shows that it went on waiting for the remaining stream.
    EXPECT_GE(world_.Now(), QelTimeMsecs(7900));
}

// ---------------------------------------------------------------- threads
// Streams built, gathering and destroyed on several threads while a timer
// thread runs the ticks and delivers traffic (meant for ThreadSanitizer).
TEST_F(SessionTest, StreamsComeAndGoWhileTicksRun)
{
    world_.StunServer("192.0.2.100:3478");
    ASSERT_TRUE(QelIceMultimediaSessionSetStunServer(&session_, "192.0.2.100", 3478));
    // With the interval equal to the driver's step of 1 ms, every step can bring a tick, which
    // gives the threads many chances to collide.
    QelIceMultimediaSessionSetStartTimeInterval(&session_, QelTimeMsecs(1));
    std::atomic<bool> stop{false};
    std::thread driver(
        [&]
        {
            while (!stop)
            {
                world_.Advance(QelTimeMsecs(1), QelTimeMsecs(1));
                std::this_thread::yield();
            }
        });
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back(
            [&, w]
            {
                std::string address = "192.0.2." + std::to_string(w + 1) + ":0";
                for (int round = 0; round < 15; ++round)
                {
                    Addresses addresses(world_.udp.get(), {address.c_str()});
                    // The stream lives on the worker's stack, so once its Destruct returns, no
                    // tick running on the driver may still use it.
                    QelIceMediaStream stream;
                    ASSERT_NE(nullptr, QelIceMediaStreamConstruct(
                                           &stream, 2, &session_, &addresses.vector, nullptr,
                                           nullptr, nullptr, world_.allocator));
                    QelIceMediaStreamStartAddressGathering(&stream, nullptr, nullptr);
                    // Pauses of 0, 200, 400 and 600 microseconds let the destruction meet the
                    // gathering at different stages. Rounds 0, 3, 6, 9 and 12 also reset the
                    // stream first.
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 4)));
                    if (round % 3 == 0)
                        QelIceMediaStreamReset(&stream);
                    QelIceMediaStreamDestruct(&stream);
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    // The driver keeps ticking until the last worker is done. Once it is joined no other thread of
    // the test is left, so the counts are read without the mutex.
    stop = true;
    driver.join();
    EXPECT_EQ(0u, session_.streamCount);
    EXPECT_EQ(0u, session_.streamTimerACount);
    EXPECT_TRUE(world_.udp.Sockets().empty());
}

} // namespace
