/*
 * Checks that calls on an encoder or decoder plug-in land in the right function of its table, and
 * that calls back from a codec reach the sender, the receiver or a delegate. Two fake codecs fill
 * their tables with functions that note a number in g_slots, and the tests compare those notes
 * with what they called. Sent packets run from the encoder through a real sender to the fixture's
 * OnSendPacket, which stores the payload and can run a hook in the middle of the send. The fakes
 * and the tests share plain globals, so SetUp has to prepare them before a codec is created.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "QelDecoderPlugIn.h"
#include "QelEncoderPlugIn.h"
#include "SDK/Qel/Client/StandIns/QelClientReceiverTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Every slot of the test tables records its number (encoder 0..25, decoder
// 100..106).
std::vector<int> g_slots;
// Destroy functions get only the instance, so the allocator for the deallocation comes from here.
// It must be the one given to the create call; SetUp sets it to the fixture's.
QelAllocator* g_allocator = nullptr;
// Counts encoders only: DecDestroy leaves a slot number instead. Atomic, because the thread that
// drops the last reference is the one that destroys.
std::atomic<int> g_destroyed{0};
// The answer of the latest EncDestroy, so read it only after a destroy has run.
std::atomic<bool> g_mutexFreeAtDestroy{false};

struct TestEncoder
{
    // Has to stay the first member: create returns the address of base, and destroy hands that
    // same address back as the start of the whole block.
    QelEncoder base;
};
struct TestDecoder
{
    QelDecoder base;
};

// Declared ahead because each create function names the table that in turn holds the create
// function.
const QelEncoderPlugIn* FullEncoderTable();
const QelDecoderPlugIn* FullDecoderTable();

QelEncoder* EncCreate(const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                      QelAllocator* allocator)
{
    g_slots.push_back(0);
    auto* e = static_cast<TestEncoder*>(QelAllocatorAllocate(allocator, sizeof(TestEncoder)));
    // The instance is tied to its table here; the dispatchers later get only the instance and find
    // their slot through it.
    if (QelEncoderConstructBase(&e->base, FullEncoderTable(), media, owner) == nullptr)
    {
        // A failed construction leaves no instance for anyone to destroy, so the block goes back
        // here, with the size it was allocated with.
        QelAllocatorDeallocate(allocator, e, sizeof(TestEncoder));
        return nullptr;
    }
    return &e->base;
}

// Leaves no number in g_slots, unlike the other encoder functions; g_destroyed stands for slot 1.
// Tests can therefore expect an unchanged g_slots across an encoder's destruction.
void EncDestroy(QelEncoder* e)
{
    // The instance mutex must be free: another thread can take it.
    bool free = false;
    // A separate thread has to try, since a recursive mutex would let its own holder in again and
    // prove nothing. The join comes at once: free is written by reference, and the thread must be
    // done with the mutex before it is destructed.
    std::thread(
        [&]
        {
            // Try, not lock: if the destroying thread held the mutex, a blocking lock would wait
            // for it while it waits in join.
            free = pthread_mutex_trylock(&e->mutex.mutex) == 0;
            if (free)
                pthread_mutex_unlock(&e->mutex.mutex);
        })
        .join();
    g_mutexFreeAtDestroy = free;
    ++g_destroyed;
    // The probe above has to come first, as the mutex is part of the instance that ends here.
    QelEncoderDestruct(e);
    QelAllocatorDeallocate(g_allocator, e, sizeof(TestEncoder));
}

bool EncEncode(QelEncoder*, QelMediaFrame*)
{
    // The comma notes the slot and then yields the result; true shows up as 1 in the table of
    // expected results.
    return g_slots.push_back(2), true;
}
bool EncPreferred(QelEncoder*, QelVector_QelMediaFormat*)
{
    return g_slots.push_back(3), true;
}
bool EncFormats(QelEncoder*, QelVector_QelMediaFormat*)
{
    return g_slots.push_back(4), true;
}
void EncResolution(QelEncoder*, const QelEncoderSize*)
{
    g_slots.push_back(5);
}
void EncFrameRate(QelEncoder*, uint32_t)
{
    g_slots.push_back(6);
}
void EncBitRate(QelEncoder*, uint32_t)
{
    g_slots.push_back(7);
}
uint32_t EncInputFrameRate(QelEncoder*)
{
    // Returns its own slot number, so a dispatcher that reaches the right slot but loses the
    // return value is noticed too.
    return g_slots.push_back(8), 8;
}
uint32_t EncNominal(QelEncoder*)
{
    return g_slots.push_back(9), 9;
}
uint32_t EncPreferredRate(QelEncoder*)
{
    return g_slots.push_back(10), 10;
}
void EncRange(QelEncoder*, uint32_t* lo, uint32_t* hi)
{
    // Nothing is returned here, so the upper bound written through hi serves as the result the
    // test compares.
    g_slots.push_back(11);
    *lo = 50000;
    *hi = 100000000;
}
uint32_t EncCacheSize(QelEncoder*)
{
    return g_slots.push_back(12), 12;
}
bool EncNack(QelEncoder*, uint16_t)
{
    return g_slots.push_back(13), true;
}
void EncFir(QelEncoder*)
{
    g_slots.push_back(14);
}
void EncReport(QelEncoder*, uint32_t, const QelRtcpReportBlock*)
{
    g_slots.push_back(15);
}
void EncReset(QelEncoder*)
{
    g_slots.push_back(16);
}
void EncStop(QelEncoder*)
{
    g_slots.push_back(17);
}
void EncThreshold(QelEncoder*, bool)
{
    g_slots.push_back(18);
}
uint32_t EncVersion(QelEncoder*)
{
    return g_slots.push_back(19), 19;
}
void EncDecoderVersion(QelEncoder*, uint32_t)
{
    g_slots.push_back(20);
}
void EncPause(QelEncoder*)
{
    g_slots.push_back(21);
}
void EncResume(QelEncoder*)
{
    g_slots.push_back(22);
}
// Takes no encoder: the question is put to a table, before or without an instance.
bool EncDoesRtx(const QelMedia*)
{
    return g_slots.push_back(23), true;
}
void EncPace(QelEncoder*, const QelEncoderSize*, const QelEncoderSize*, uint32_t, uint32_t,
             uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_slots.push_back(24);
}
uint32_t EncQuality(QelEncoder*)
{
    return g_slots.push_back(25), 25;
}

// The table is static because instances go on using it after this returns. It is filled on the
// first call only, and that call must be over before other threads use the table.
const QelEncoderPlugIn* FullEncoderTable()
{
    static QelEncoderPlugIn table;
    static bool made = false;
    if (!made)
    {
        // The position of an argument is its slot number: EncCreate is 0, EncEncode 2, EncQuality
        // 25. A function moved here needs its recorded number changed as well.
        QelEncoderPlugInConstruct(
            &table, EncCreate, EncDestroy, EncEncode, EncPreferred, EncFormats, EncResolution,
            EncFrameRate, EncBitRate, EncInputFrameRate, EncNominal, EncPreferredRate, EncRange,
            EncCacheSize, EncNack, EncFir, EncReport, EncReset, EncStop, EncThreshold, EncVersion,
            EncDecoderVersion, EncPause, EncResume, EncDoesRtx, EncPace, EncQuality);
        made = true;
    }
    return &table;
}

QelDecoder* DecCreate(const QelSource*, const QelMedia* media, QelClientReceiver* owner, void*,
                      QelAllocator* allocator)
{
    g_slots.push_back(100);
    auto* d = static_cast<TestDecoder*>(QelAllocatorAllocate(allocator, sizeof(TestDecoder)));
    QelDecoderConstructBase(&d->base, FullDecoderTable(), media, owner);
    return &d->base;
}
// Records 101 and does not touch g_destroyed, so a test sees a decoder's end in g_slots.
void DecDestroy(QelDecoder* d)
{
    g_slots.push_back(101);
    QelDecoderDestruct(d);
    QelAllocatorDeallocate(g_allocator, d, sizeof(TestDecoder));
}
bool DecDecode(QelDecoder*, const QelRtpHeader*, QelMediaPayload*)
{
    return g_slots.push_back(102), true;
}
bool DecDebug(QelDecoder*, void*)
{
    return g_slots.push_back(103), true;
}
uint32_t DecVersion(QelDecoder*)
{
    return g_slots.push_back(104), 104;
}
void DecEncoderVersion(QelDecoder*, uint32_t)
{
    g_slots.push_back(105);
}
uint32_t DecNackWindow(QelDecoder*)
{
    return g_slots.push_back(106), 106;
}

// Refilled at each call with the same functions at the same address, so a pointer handed out
// earlier still finds the same slots.
const QelDecoderPlugIn* FullDecoderTable()
{
    static QelDecoderPlugIn table;
    QelDecoderPlugInConstruct(&table, DecCreate, DecDestroy, DecDecode, DecDebug, DecVersion,
                              DecEncoderVersion, DecNackWindow);
    return &table;
}

// Gives each test a media format, a session without connections and a sender in it. The receiver
// is only an address to recognise.
class QelCodecPlugInTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelClientInitialize());
        g_allocator = test.Get();
        // The globals outlive a test, so the notes and the count of the previous one have to go.
        g_slots.clear();
        g_destroyed = 0;
        QelClientReceiverResetForTesting();
        // Payload type, name and clock rate are read back by the tests: 96, TEST, and 8000 Hz for
        // the elapsed time.
        QelMediaConstruct(&media, 96, "TEST", test.Get());
        media.clockRate = 8000;
        // A real sender of a session without connections: packets reach the
        // sender and its send-packet notification, and go no further.
        QelTimerManagerConstruct(&timers, 64, 1, test.Get());
        // The last argument becomes the session's userData, from which OnSendPacket finds the
        // fixture again.
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, test.Get(), this));
        // Without this callback sent would stay empty and sendHook would not run.
        session.sendPacket = OnSendPacket;
        QelSource source;
        QelSourceConstruct(&source, 1, 0x5E4D, test.Get());
        sender = static_cast<QelClientSender*>(
            QelAllocatorAllocate(test.Get(), sizeof(QelClientSender)));
        ASSERT_NE(nullptr,
                  QelClientSenderConstruct(sender, &source, &session, nullptr, test.Get()));
        QelSourceDestruct(&source);
    }
    void TearDown() override
    {
        // Reverse of SetUp: the sender was built on the session and the session on the timers, so
        // each goes before what it uses.
        QelClientSenderRemoveReference(sender);
        QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelMediaDestruct(&media);
        QelClientUninitialize();
    }
    // Runs inside the send, on the sending thread, before QelEncoderPacketReady has returned.
    static void OnSendPacket(QelClientMediaSession* s, uint32_t, const QelRtpHeader*,
                             const QelDataBuffer*, const QelDataBuffer* payload, QelTime, bool,
                             bool, bool, uint32_t)
    {
        auto* self = static_cast<QelCodecPlugInTest*>(s->userData);
        const uint8_t* bytes = QelDataBufferGetDataConst(payload);
        // Copies the bytes, as the buffer belongs to the caller and the test compares after the
        // send.
        self->sent.emplace_back(bytes, bytes + QelDataBufferGetLength(payload));
        if (self->sendHook)
            self->sendHook();
    }

    // Declared first and so destroyed last, after the members that were built with it.
    QelTestAllocator test;
    QelMedia media;
    QelTimerManager timers;
    QelClientMediaSession session;
    QelClientSender* sender = nullptr;
    std::vector<std::vector<uint8_t>> sent;
    std::function<void()> sendHook;
    // Not a real object: the address may be passed on and compared, but not dereferenced.
    QelClientReceiver* receiver = reinterpret_cast<QelClientReceiver*>(0xEC5);
};

TEST_F(QelCodecPlugInTest, EveryDispatcherReachesItsOwnSlot)
{
    QelEncoder* e =
        QelEncoderCreate(FullEncoderTable(), nullptr, &media, sender, nullptr, test.Get());
    QelDecoder* d =
        QelDecoderCreate(FullDecoderTable(), nullptr, &media, receiver, nullptr, test.Get());
    ASSERT_NE(nullptr, e);
    ASSERT_NE(nullptr, d);
    QelEncoderSize size{640, 360};
    uint32_t lo = 0, hi = 0;
    // Each row has the slot, the call and its result. Calls without a result yield 0 through the
    // comma, so all fit one type.
    const struct
    {
        int slot;
        std::function<uint64_t()> call;
        uint64_t result;
    } calls[] = {
        {2, [&] { return QelEncoderEncode(e, nullptr); }, 1},
        {3, [&] { return QelEncoderGetPreferredMediaFormats(e, nullptr); }, 1},
        {4, [&] { return QelEncoderGetMediaFormats(e, nullptr); }, 1},
        {5, [&] { return QelEncoderSetTargetResolution(e, &size), 0; }, 0},
        {6, [&] { return QelEncoderSetTargetFrameRate(e, 30), 0; }, 0},
        {7, [&] { return QelEncoderSetTargetBitRate(e, 64000), 0; }, 0},
        {8, [&] { return QelEncoderGetInputFrameRate(e); }, 8},
        {9, [&] { return QelEncoderGetNominalBitRate(e); }, 9},
        {10, [&] { return QelEncoderGetPreferredBitRate(e); }, 10},
        {11, [&] { return QelEncoderGetBitRateRange(e, &lo, &hi), hi; }, 100000000},
        {12, [&] { return QelEncoderGetCacheSize(e); }, 12},
        {13, [&] { return QelEncoderProcessNack(e, 7); }, 1},
        {14, [&] { return QelEncoderSendIntra(e), 0; }, 0},
        {15, [&] { return QelEncoderProcessReceiverReport(e, 1, nullptr), 0; }, 0},
        {16, [&] { return QelEncoderReset(e), 0; }, 0},
        {17, [&] { return QelEncoderStop(e), 0; }, 0},
        {18, [&] { return QelEncoderProcessLeakyBucketThresholdNotification(e, true), 0; }, 0},
        {19, [&] { return QelEncoderGetVersion(e); }, 19},
        {20, [&] { return QelEncoderSetDecoderVersion(e, 2), 0; }, 0},
        {21, [&] { return QelEncoderPause(e), 0; }, 0},
        {22, [&] { return QelEncoderResume(e), 0; }, 0},
        {23, [&] { return QelEncoderDoesRtx(FullEncoderTable(), &media); }, 1},
        {24, [&] { return QelEncoderSetPaceParams(e, &size, &size, 1, 30, 1, 2, 3, 4), 0; }, 0},
        {25, [&] { return QelEncoderGetCurrentEncodedQuality(e); }, 25},
        {102, [&] { return QelDecoderDecode(d, nullptr, nullptr); }, 1},
        {103, [&] { return QelDecoderGetDebug(d, nullptr); }, 1},
        {104, [&] { return QelDecoderGetVersion(d); }, 104},
        {105, [&] { return QelDecoderSetEncoderVersion(d, 3), 0; }, 0},
        {106, [&] { return QelDecoderGetNackWindowSize(d); }, 106},
    };
    // Creating the two instances went through slots 0 and 100; the loop clears g_slots, so they
    // are entered by hand.
    std::vector<int> reached = {0, 100};
    for (const auto& c : calls)
    {
        g_slots.clear();
        EXPECT_EQ(c.result, c.call()) << "slot " << c.slot;
        // Compares the whole list, so a call that reaches a second slot besides its own fails as
        // well.
        EXPECT_EQ(std::vector<int>{c.slot}, g_slots) << "slot " << c.slot;
        reached.push_back(c.slot);
    }
    g_slots.clear();
    QelEncoderRemoveReference(e);
    QelDecoderRemoveReference(d);
    EXPECT_EQ(1, g_destroyed.load());
    // Only the decoder leaves a number; the encoder's end was seen in g_destroyed.
    EXPECT_EQ(std::vector<int>{101}, g_slots);
    reached.push_back(1);
    reached.push_back(101);
    std::sort(reached.begin(), reached.end());
    // 26 encoder slots and 7 decoder slots make 33. The sort is needed because unique drops only
    // neighbouring duplicates, so a slot listed twice in place of another gives 32.
    EXPECT_EQ(33u, std::unique(reached.begin(), reached.end()) - reached.begin());
}

TEST_F(QelCodecPlugInTest, EmptySlotsAnswerFalseOrZero)
{
    QelEncoderPlugIn encoderTable{};
    // The one slot that is filled: dropping the last reference below has to free the block
    // allocated by hand.
    encoderTable.destroy = EncDestroy;
    QelDecoderPlugIn decoderTable{};
    auto* e = static_cast<TestEncoder*>(QelAllocatorAllocate(test.Get(), sizeof(TestEncoder)));
    ASSERT_TRUE(QelEncoderConstructBase(&e->base, &encoderTable, &media, nullptr));
    // Lives on the stack with no destroy slot, so it is ended by QelDecoderDestruct and not by
    // dropping a reference.
    QelDecoder d;
    ASSERT_TRUE(QelDecoderConstructBase(&d, &decoderTable, &media, receiver));
    // Start at 1, so that a sum of 0 shows the dispatcher wrote both even without a slot.
    uint32_t lo = 1, hi = 1;
    EXPECT_FALSE(QelEncoderEncode(&e->base, nullptr));
    EXPECT_EQ(0u, QelEncoderGetNominalBitRate(&e->base));
    QelEncoderGetBitRateRange(&e->base, &lo, &hi);
    EXPECT_EQ(0u, lo + hi);
    QelEncoderStop(&e->base);
    EXPECT_FALSE(QelEncoderDoesRtx(&encoderTable, &media));
    EXPECT_FALSE(QelDecoderGetDebug(&d, nullptr));
    EXPECT_EQ(0u, QelDecoderGetNackWindowSize(&d));
    EXPECT_FALSE(QelDecoderDecode(&d, nullptr, nullptr));
    EXPECT_EQ(nullptr,
              QelEncoderCreate(&encoderTable, nullptr, &media, nullptr, nullptr, test.Get()));
    EXPECT_TRUE(g_slots.empty());
    // Without an owner the cache cannot be resized and packets go nowhere.
    EXPECT_FALSE(QelEncoderSetCacheSize(&e->base, 10));
    EXPECT_EQ(0u, QelEncoderGetBitRate(&e->base, nullptr));
    EXPECT_EQ("TEST", std::string(QelEncoderGetMimeType(&e->base)));
    EXPECT_EQ(96, QelEncoderGetPayloadType(&e->base));
    QelDecoderDestruct(&d);
    QelEncoderRemoveReference(&e->base);
    EXPECT_EQ(1, g_destroyed.load());
}

TEST_F(QelCodecPlugInTest, PacketsReachTheSenderOrTheDelegate)
{
    QelEncoder* e =
        QelEncoderCreate(FullEncoderTable(), nullptr, &media, sender, nullptr, test.Get());
    QelDataBuffer packet;
    QelDataBufferConstruct(&packet, 3, test.Get());
    QelDataBufferWriteBytes(&packet, "\x01\x02\x03", 3);
    QelEncoderPacketMetaData meta;
    QelEncoderPacketMetaDataConstruct(&meta, 160, false, false, false, 42, false, false, false, 1,
                                      0);
    int tag = 0;
    // No connection takes the packet: the sender numbers, counts and tells
    // the session's owner about it, and reports 0 bytes.
    EXPECT_EQ(0u, QelEncoderPacketReady(e, &packet, &meta, &tag, true));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), sent[0]);
    QelClientSendStats stats;
    QelClientSenderGetStats(sender, &stats);
    EXPECT_EQ(1u, stats.packetsSent);
    EXPECT_EQ(3u, stats.payloadBytesSent);

    // Without a delegate the rate is the sender's own.
    EXPECT_EQ(QelClientSenderGetBitRate(sender), QelEncoderGetBitRate(e, nullptr));
    EXPECT_TRUE(QelEncoderSetCacheSize(e, 512));
    EXPECT_EQ(512u, QelRtpPacketCacheGetSize(&sender->packetCache));

    // Static because a lambda used as a plain function pointer cannot capture. Reset on the next
    // line, since it keeps its value if the test is repeated in one process.
    static int delegated;
    delegated = 0;
    QelEncoderSetPacketReadyDelegate(
        e,
        [](QelEncoder*, QelDataBuffer*, const QelEncoderPacketMetaData*, void*, bool) -> uint32_t
        { return ++delegated, 77u; });
    QelEncoderSetGetBitRateDelegate(e, [](QelEncoder*, void*) -> uint32_t { return 1234; });
    // 77 can only come from the delegate; the sender's path above gave 0.
    EXPECT_EQ(77u, QelEncoderPacketReady(e, &packet, &meta, nullptr, false));
    EXPECT_EQ(1, delegated);
    EXPECT_EQ(1u, sent.size()) << "nothing more reached the sender";
    EXPECT_EQ(1234u, QelEncoderGetBitRate(e, nullptr));
    QelDataBufferDestruct(&packet);
    QelEncoderRemoveReference(e);
}

TEST_F(QelCodecPlugInTest, LastReferenceDroppedInsideAHostServiceDestroysAfterTheUnlock)
{
    QelEncoder* e =
        QelEncoderCreate(FullEncoderTable(), nullptr, &media, sender, nullptr, test.Get());
    QelEncoderAddReference(e); // the call's own reference
    // Called from OnSendPacket, so the count falls from 2 to 1 while QelEncoderPacketReady is
    // still at work on the encoder.
    sendHook = [e]
    {
        QelEncoderRemoveReference(e); // the sender lets go meanwhile
    };
    QelDataBuffer packet;
    // An empty payload is enough, as the notification comes all the same. If it did not, one
    // reference would be left and the encoder would not be destroyed at the end.
    QelDataBufferConstruct(&packet, 0, test.Get());
    QelEncoderPacketMetaData meta{};
    QelEncoderPacketReady(e, &packet, &meta, nullptr, false);
    EXPECT_EQ(0, g_destroyed.load());
    // The hook holds a bare pointer to the encoder, so it is removed before the encoder goes.
    sendHook = nullptr;
    // The caller checks the encoder in while it holds its lock: the destroy
    // still runs with the mutex free.
    QelMutexLock(&e->mutex);
    QelMutexUnlock(&e->mutex);
    QelEncoderRemoveReference(e);
    EXPECT_EQ(1, g_destroyed.load());
    EXPECT_TRUE(g_mutexFreeAtDestroy.load());
}

TEST_F(QelCodecPlugInTest, ReferenceCountsFromFourThreads)
{
    QelEncoder* e =
        QelEncoderCreate(FullEncoderTable(), nullptr, &media, sender, nullptr, test.Get());
    QelDecoder* d =
        QelDecoderCreate(FullDecoderTable(), nullptr, &media, receiver, nullptr, test.Get());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [e, d]
            {
                for (int i = 0; i < 5000; ++i)
                {
                    // Adding before removing keeps the count between 1 and 5, with the test's own
                    // reference as the floor. An update lost in the 20000 rounds would leave
                    // another number than 1 or destroy too early.
                    QelEncoderAddReference(e);
                    QelDecoderAddReference(d);
                    QelEncoderRemoveReference(e);
                    QelDecoderRemoveReference(d);
                }
            });
    for (auto& t : threads)
        t.join();
    // Read only after the joins, when no other thread changes the counts.
    EXPECT_EQ(1, e->referenceCount);
    EXPECT_EQ(1, d->referenceCount);
    EXPECT_EQ(0, g_destroyed.load());
    QelEncoderRemoveReference(e);
    QelDecoderRemoveReference(d);
    EXPECT_EQ(1, g_destroyed.load());
}

TEST_F(QelCodecPlugInTest, DecoderHostServicesReachTheReceiver)
{
    QelDecoder* d =
        QelDecoderCreate(FullDecoderTable(), nullptr, &media, receiver, nullptr, test.Get());
    int frame = 0;
    // Says true for this one address only, so the true below shows the frame pointer came through
    // unchanged. The hook refers to a local and must not be called after the test.
    QelClientReceiverSetFrameHookForTesting(
        [&](QelMediaFrame* f) { return f == reinterpret_cast<QelMediaFrame*>(&frame); });
    EXPECT_TRUE(QelDecoderFrameReady(d, reinterpret_cast<QelMediaFrame*>(&frame), nullptr));
    QelDecoderUpdateDecodedFrameRate(d, true);
    QelDecoderUpdateCodecSpecificByteStats(d, 2, 1500);
    EXPECT_EQ(nullptr, QelDecoderGetCodecThreadPool(d));
    QelDecoderSendFir(d);
    QelDecoderClearFir(d);
    // The fixed answer is false, so the three calls below show that the receiver's result is
    // passed back.
    QelClientReceiverSetNackResultForTesting(false);
    EXPECT_FALSE(QelDecoderSendNack(d, 9));
    EXPECT_FALSE(QelDecoderClearNack(d, 10));
    EXPECT_FALSE(QelDecoderIsSendingNack(d, 11));
    EXPECT_EQ(160000, QelDecoderGetNtpTimestamp(d, 160));
    // 160 ticks at 8000 Hz are 20 ms, which is 20000000 ns.
    EXPECT_EQ(20000000, QelDecoderGetElapsedTime(d, 160)); // at the media's 8000 Hz
    QelDecoderPacketsLost(d, 3);
    QelDecoderPacketsConcealed(d, 2);
    // In the order of the calls above; a call added there needs its row at the same place. The
    // 8000 beside GetElapsedTime is the clock rate, which the decoder adds from its media.
    const struct
    {
        const char* name;
        uint64_t first, second;
    } expected[] = {{"ProcessMedia", 0, 0},
                    {"UpdateDecodedFrameRate", 1, 0},
                    {"UpdateCodecSpecificByteStats", 2, 1500},
                    {"GetCodecThreadPool", 0, 0},
                    {"SendFir", 0, 0},
                    {"ClearFir", 0, 0},
                    {"SendNack", 9, 0},
                    {"ClearNack", 10, 0},
                    {"IsSendingNack", 11, 0},
                    {"GetNtpTimestamp", 160, 0},
                    {"GetElapsedTime", 160, 8000},
                    {"PacketsLost", 3, 0},
                    {"PacketsConcealed", 2, 0}};
    const auto calls = QelClientReceiverCallsForTesting();
    // Stops the test on a mismatch, because the loop indexes expected by the number of recorded
    // calls.
    ASSERT_EQ(std::size(expected), calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(expected[i].name, calls[i].name) << i;
        EXPECT_EQ(receiver, calls[i].receiver) << i;
        EXPECT_EQ(expected[i].first, calls[i].first) << i;
        EXPECT_EQ(expected[i].second, calls[i].second) << i;
    }
    EXPECT_EQ(96u, QelDecoderGetPayloadType(d));
    EXPECT_STREQ("TEST", QelDecoderGetMimeType(d));
    QelDecoderRemoveReference(d);
}

} // namespace
