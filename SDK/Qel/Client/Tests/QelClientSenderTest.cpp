// The client sender: its fresh state, encoder installation and replacement
// (also by racing selections), the encode result codes, the clamping of the
// target rate, and the lock order against an encoder that calls back into
// the sender under its own lock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

QelAllocator* const a = QelMallocAllocatorGet();

struct FakeEncoder
{
    QelEncoder base;
    std::vector<uint32_t> targetBitRates;
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    bool writeRange = true;
    bool encodeResult = true;
    int encodes = 0;
};

// What every fake encoder is made with, and what happened to them.
struct World
{
    std::mutex mutex;
    std::vector<std::string> events; // "created X", "destroyed X", "freed X"
    uint32_t cacheSize = 0;
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    bool writeRange = true;
    bool encodeResult = true;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
};
World* g_world = nullptr;

FakeEncoder* Fake(QelEncoder* e)
{
    return reinterpret_cast<FakeEncoder*>(e);
}

std::string Name(const QelEncoder* e)
{
    return QelMediaGetCodecMimeTypeCStr(&e->media);
}

const QelEncoderPlugIn* Table();

QelEncoder* Create(const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                   QelAllocator*)
{
    auto* e = new FakeEncoder;
    QelEncoderConstructBase(&e->base, Table(), media, owner);
    e->minimum = g_world->minimum;
    e->maximum = g_world->maximum;
    e->writeRange = g_world->writeRange;
    e->encodeResult = g_world->encodeResult;
    return &e->base;
}

void Destroy(QelEncoder* e)
{
    g_world->Add("freed " + Name(e));
    QelEncoderDestruct(e);
    delete Fake(e);
}

bool Encode(QelEncoder* e, QelMediaFrame*)
{
    QelMutexLocker lock(&e->mutex);
    ++Fake(e)->encodes;
    return Fake(e)->encodeResult;
}

void SetTargetBitRate(QelEncoder* e, uint32_t rate)
{
    QelMutexLocker lock(&e->mutex);
    Fake(e)->targetBitRates.push_back(rate);
}

void GetRange(QelEncoder* e, uint32_t* minimum, uint32_t* maximum)
{
    QelMutexLocker lock(&e->mutex);
    if (!Fake(e)->writeRange)
        return;
    *minimum = Fake(e)->minimum;
    *maximum = Fake(e)->maximum;
}

uint32_t CacheSize(QelEncoder*)
{
    return g_world->cacheSize;
}

void Pace(QelEncoder* e, const QelEncoderSize*, const QelEncoderSize*, uint32_t, uint32_t, uint32_t,
          uint32_t, uint32_t, uint32_t)
{
    QelMutexLocker lock(&e->mutex);
}

const QelEncoderPlugIn* Table()
{
    static QelEncoderPlugIn table = []
    {
        QelEncoderPlugIn t{};
        t.create = Create;
        t.destroy = Destroy;
        t.encode = Encode;
        t.setTargetBitRate = SetTargetBitRate;
        t.getBitRateRange = GetRange;
        t.getCacheSize = CacheSize;
        t.setPaceParams = Pace;
        return t;
    }();
    return &table;
}

void OnEncoder(bool created, QelEncoder* e, void* userData)
{
    static_cast<World*>(userData)->Add((created ? "created " : "destroyed ") + Name(e));
}

class ClientSenderTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        g_world = &world;
        ASSERT_TRUE(QelClientInitialize());
        QelTimerManagerConstruct(&timers, 64, 1, a);
        ASSERT_NE(nullptr, QelClientMediaSessionConstruct(&session, "cname", "name", false, nullptr,
                                                          &timers, a, &world));
        session.encoderCreated = [](QelClientMediaSession*, QelRtpSourceId, QelEncoder* e, void* u,
                                    void*) { OnEncoder(true, e, u); };
        session.encoderDestroyed = [](QelClientMediaSession*, QelRtpSourceId, QelEncoder* e,
                                      void* u, void*) { OnEncoder(false, e, u); };
        for (const char* name : {"PCMU", "OPUS", "H264", "VP8"})
            QelClientMediaSessionRegisterEncoderPlugIn(&session, name, Table(), nullptr);
        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_AUDIO, 0x1234, a);
        QelSourceSetSecondaryId(&source, 0x5678);
        sender = static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
        ASSERT_EQ(sender, QelClientSenderConstruct(sender, &source, &session, nullptr, a));
        QelSourceDestruct(&source);
    }
    void TearDown() override
    {
        QelClientSenderRemoveReference(sender);
        QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelClientUninitialize();
        g_world = nullptr;
    }
    bool Select(const char* name, uint32_t payloadType, uint32_t clockRate = 8000,
                uint32_t channels = 1)
    {
        QelMedia m;
        QelMediaConstruct(&m, payloadType, name, a);
        m.clockRate = clockRate;
        m.numberOfChannels = channels;
        const bool ok = QelClientSenderSelectCodec(sender, &m);
        QelMediaDestruct(&m);
        return ok;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        return world.events;
    }
    std::string Installed()
    {
        QelEncoder* e = QelClientSenderCheckOutEncoder(sender);
        std::string name = e ? Name(e) : "";
        QelClientSenderCheckInEncoder(sender, e);
        return name;
    }

    World world;
    QelTimerManager timers;
    QelClientMediaSession session;
    QelClientSender* sender = nullptr;
};

TEST_F(ClientSenderTest, FreshSenderHasNoEncoderAndEmptyStats)
{
    QelClientSendStats stats;
    QelClientSenderGetStats(sender, &stats);
    EXPECT_EQ(255, QelClientSenderGetPayloadType(sender));
    EXPECT_FALSE(QelClientSenderHasStartedEncoding(sender));
    EXPECT_EQ(0xFFFFFFFFu, QelClientSenderGetMaxBitRate(sender));
    EXPECT_EQ(QEL_TIME_INFINITE, QelClientSendStatsGetMediaRoundTripTime(&stats));
    EXPECT_EQ(0u, QelClientSendStatsGetPacketsSent(&stats));
    EXPECT_EQ(0u, QelRtpPacketCacheGetSize(&sender->packetCache));
    EXPECT_EQ(0x1234u, QelRtpSenderGetSourceId(&sender->primaryRtpSender));
    EXPECT_EQ(0x5678u, QelRtpSenderGetSourceId(&sender->secondaryRtpSender));
    EXPECT_EQ(0u, QelClientSenderGetSourceIdType(sender, 0x1234));
    EXPECT_EQ(1u, QelClientSenderGetSourceIdType(sender, 0x5678));
    EXPECT_EQ(0u, QelClientSenderGetSourceIdType(sender, 0x9999));
    EXPECT_FALSE(QelClientSenderGetMedia(sender, nullptr));
    EXPECT_EQ(0u, QelClientSenderGetSampleRate(sender));
}

TEST_F(ClientSenderTest, SelectionInstallsKeepsAndReplaces)
{
    world.cacheSize = 512;
    ASSERT_TRUE(Select("PCMU", 0));
    EXPECT_EQ(0, QelClientSenderGetPayloadType(sender));
    EXPECT_EQ(512u, QelRtpPacketCacheGetSize(&sender->packetCache));
    EXPECT_EQ(8000u, QelClientSenderGetSampleRate(sender));
    // The same format again keeps the encoder; another clock rate, payload
    // type or channel count replaces it.
    ASSERT_TRUE(Select("PCMU", 0));
    EXPECT_EQ((std::vector<std::string>{"created PCMU"}), Events());
    ASSERT_TRUE(Select("PCMU", 0, 8000, 2));
    ASSERT_TRUE(Select("OPUS", 111, 48000, 2));
    EXPECT_EQ(111, QelClientSenderGetPayloadType(sender));
    EXPECT_EQ(
        (std::vector<std::string>{"created PCMU", "destroyed PCMU", "freed PCMU", "created PCMU",
                                  "destroyed PCMU", "freed PCMU", "created OPUS"}),
        Events());
    // An unknown codec leaves the installed encoder in place.
    EXPECT_FALSE(Select("G729", 18));
    EXPECT_EQ("OPUS", Installed());
    QelClientSenderClearCodec(sender);
    EXPECT_EQ("", Installed());
    EXPECT_EQ(111, QelClientSenderGetPayloadType(sender));
    EXPECT_EQ("freed OPUS", Events().back());
}

TEST_F(ClientSenderTest, NextHeaderAdvancesThePrimaryTemplate)
{
    ASSERT_TRUE(Select("PCMU", 0));
    QelRtpHeader first, second;
    QelRtpHeaderConstruct(&first, a);
    QelRtpHeaderConstruct(&second, a);
    ASSERT_TRUE(QelClientSenderGetNextRtpHeader(sender, 160, false, &first));
    ASSERT_TRUE(QelClientSenderGetNextRtpHeader(sender, 160, true, &second));
    EXPECT_EQ(0x1234u, QelRtpHeaderGetSourceId(&second));
    EXPECT_EQ(0, QelRtpHeaderGetPayloadType(&second));
    EXPECT_TRUE(QelRtpHeaderHasMarker(&second));
    EXPECT_FALSE(QelRtpHeaderHasMarker(&first));
    EXPECT_EQ(static_cast<uint16_t>(QelRtpHeaderGetSequenceNumber(&first) + 1),
              QelRtpHeaderGetSequenceNumber(&second));
    EXPECT_EQ(QelRtpHeaderGetTimestamp(&first) + 160u, QelRtpHeaderGetTimestamp(&second));
    QelRtpHeaderDestruct(&first);
    QelRtpHeaderDestruct(&second);
}

TEST_F(ClientSenderTest, CheckedOutEncoderOutlivesItsReplacement)
{
    ASSERT_TRUE(Select("PCMU", 0));
    QelEncoder* held = QelClientSenderCheckOutEncoder(sender);
    ASSERT_TRUE(Select("OPUS", 111));
    // Announced destroyed, but not freed while checked out.
    EXPECT_EQ((std::vector<std::string>{"created PCMU", "destroyed PCMU", "created OPUS"}),
              Events());
    QelClientSenderCheckInEncoder(sender, held);
    EXPECT_EQ("freed PCMU", Events().back());
}

TEST_F(ClientSenderTest, EncodeResultCodes)
{
    QelVideoFrame frame;
    ASSERT_NE(nullptr, QelVideoFrameConstructDefault(&frame, a));
    frame.width = 640;
    frame.height = -360;
    struct Case
    {
        bool select, enable, pause, encodeResult;
        uint32_t code;
    };
    const Case cases[] = {
        {false, false, false, true, QEL_CLIENT_SENDER_ENCODE_DISABLED},
        {false, true, true, true, QEL_CLIENT_SENDER_ENCODE_PAUSED},
        {false, true, false, true, QEL_CLIENT_SENDER_ENCODE_NO_ENCODER},
        {true, true, false, false, QEL_CLIENT_SENDER_ENCODE_FAILED},
        {true, true, false, true, QEL_CLIENT_SENDER_ENCODE_OK},
    };
    int calls = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        world.encodeResult = c.encodeResult;
        QelClientSenderClearCodec(sender);
        if (c.select)
        {
            ASSERT_TRUE(Select("H264", 96, 90000));
        }
        c.enable ? QelClientSenderEnable(sender) : QelClientSenderDisable(sender);
        c.pause ? QelClientSenderPause(sender) : QelClientSenderResume(sender);
        EXPECT_EQ(c.code, QelClientSenderEncode(sender, &frame.base));
        ++calls;
        QelClientSendStats stats;
        QelClientSenderGetStats(sender, &stats);
        EXPECT_EQ(static_cast<uint32_t>(calls), stats.inputFrameRate); // every call counts
        const bool reached =
            c.code >= QEL_CLIENT_SENDER_ENCODE_FAILED || c.code == QEL_CLIENT_SENDER_ENCODE_OK;
        EXPECT_EQ(reached ? 640 : 0, stats.frameWidth);
        EXPECT_EQ(reached ? -360 : 0, stats.frameHeight);
    }
    QelVideoFrameDestruct(&frame);
}

TEST_F(ClientSenderTest, TargetBitRateIsClampedIntoTheEncoderRange)
{
    struct Case
    {
        uint32_t minimum, maximum;
        bool writeRange;
        uint32_t rate;
        std::vector<uint32_t> sent; // after the three targets given at installation
    };
    const Case cases[] = {
        {50000, 100000000, true, 30000, {50000}},
        {50000, 100000000, true, 700000, {700000}},
        {0, 0, true, 64000, {0}},        // an audio codec without a range
        {0, 0, false, 64000, {0}},       // the slot writes nothing
        {200, 100, true, 150, {100}},    // inverted: the maximum wins
        {50000, 100000000, true, 0, {}}, // 0 is only remembered
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        world.minimum = c.minimum;
        world.maximum = c.maximum;
        world.writeRange = c.writeRange;
        QelClientSenderClearCodec(sender);
        QelClientSenderSetTargetBitRate(sender, 0);
        ASSERT_TRUE(Select("VP8", 100, 90000));
        QelClientSenderSetTargetBitRate(sender, c.rate);
        EXPECT_EQ(c.rate, QelClientSenderGetTargetBitRate(sender));
        QelEncoder* e = QelClientSenderCheckOutEncoder(sender);
        std::vector<uint32_t> sent = Fake(e)->targetBitRates;
        QelClientSenderCheckInEncoder(sender, e);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(0u, sent[0]); // the remembered target handed to the new encoder
        EXPECT_EQ(c.sent, std::vector<uint32_t>(sent.begin() + 1, sent.end()));
    }
}

TEST_F(ClientSenderTest, RacingSelectionsEndWithTheLatest)
{
    // A selection that arrives while the first one announces its encoder is
    // parked; a later one supersedes it; the installing thread picks up the
    // newest and announces the intermediate encoder destroyed exactly once.
    bool raced = false;
    static ClientSenderTest* self;
    static bool* racedFlag;
    self = this;
    racedFlag = &raced;
    session.encoderCreated =
        [](QelClientMediaSession*, QelRtpSourceId, QelEncoder* e, void* u, void*)
    {
        OnEncoder(true, e, u);
        if (*racedFlag)
            return;
        *racedFlag = true;
        std::thread([] { EXPECT_TRUE(self->Select("OPUS", 111, 48000, 2)); }).join();
        QelClientSenderClearCodec(self->sender); // ignored while selecting
        std::thread([] { EXPECT_TRUE(self->Select("PCMU", 8)); }).join();
    };
    ASSERT_TRUE(Select("PCMU", 0));
    EXPECT_EQ(8, QelClientSenderGetPayloadType(sender));
    EXPECT_EQ((std::vector<std::string>{"created PCMU", "freed OPUS", "destroyed PCMU",
                                        "freed PCMU", "created PCMU"}),
              Events());
}

TEST_F(ClientSenderTest, ThreadsSelectingAndTuningAgainstAnEncoderThread)
{
    // An encoder thread calling into the sender under the encoder's own lock,
    // while other threads replace the encoder and hand it targets and pace
    // parameters: no lock-order inversion, every announced encoder but the last announced
    // destroyed.
    world.minimum = 1000;
    world.maximum = 2000000;
    ASSERT_TRUE(Select("H264", 96, 90000));
    std::atomic<bool> stop{false};
    std::thread encoderThread(
        [&]
        {
            while (!stop)
            {
                QelEncoder* e = QelClientSenderCheckOutEncoder(sender);
                if (!e)
                    continue;
                {
                    QelMutexLocker lock(&e->mutex);
                    (void)QelClientSenderGetTargetBitRate(sender);
                    (void)QelClientSenderGetPayloadType(sender);
                }
                QelClientSenderCheckInEncoder(sender, e);
            }
        });
    std::thread selector(
        [&]
        {
            for (int i = 0; i < 200; ++i)
                Select(i % 2 ? "VP8" : "H264", i % 2 ? 100 : 96, 90000);
        });
    std::thread second([&] { Select("VP8", 101, 90000); });
    const QelEncoderSize small{160, 120}, large{1280, 720};
    for (int i = 0; i < 200; ++i)
    {
        QelClientSenderSetTargetBitRate(sender, 500000 + i);
        QelClientSenderSetPaceParams(sender, &small, &large, 5, 30, 0, 0, 0, 0);
    }
    selector.join();
    second.join();
    stop = true;
    encoderThread.join();
    size_t created = 0, destroyed = 0;
    for (const std::string& e : Events())
    {
        created += e.rfind("created", 0) == 0;
        destroyed += e.rfind("destroyed", 0) == 0;
    }
    EXPECT_EQ(created, destroyed + 1); // all but the installed one
}

} // namespace
