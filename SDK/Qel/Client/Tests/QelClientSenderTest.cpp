// The client sender: its fresh state, encoder installation and replacement
// (also by racing selections), the encode result codes, the clamping of the
// target rate, the packet path (retransmission cache, FEC on the secondary
// stream, nominal-rate registration), and the lock order against encoders
// that deliver packets into their senders under their own locks.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientSender.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

QelAllocator* const a = QelMallocAllocatorGet();

struct FakeEncoder
{
    QelEncoder base;
    // Taken by the encoder's own thread while it delivers, and by the
    // nominal-rate query when lockedNominal is set.
    std::recursive_mutex lock;
    bool lockedNominal = false;
    uint32_t nominal = 0;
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
    uint32_t nominal = 0;
    bool lockedNominal = false;
    std::atomic<int> nominalLockTimeouts{0};
    // What the session's owner was told of each packet: SSRC, payload type,
    // sequence number, timestamp, payload length.
    std::vector<std::tuple<uint32_t, uint8_t, uint16_t, uint32_t, size_t>> sent;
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
    e->lockedNominal = g_world->lockedNominal;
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

uint32_t Nominal(QelEncoder* e)
{
    FakeEncoder* f = Fake(e);
    if (!f->lockedNominal)
        return g_world->nominal;
    // As the H.264 encoder's query does, this waits for the encoder's lock;
    // it gives up in the end, so that a lock cycle shows as a count rather
    // than a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!f->lock.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ++g_world->nominalLockTimeouts;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t rate = f->nominal;
    f->lock.unlock();
    return rate;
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
        t.getNominalBitRate = Nominal;
        t.setPaceParams = Pace;
        return t;
    }();
    return &table;
}

// One 100-byte packet of a 30 fps video frame from the encoder, as a codec
// hands it back; flag: the codec's nominal rate may have changed.
void DeliverVideoPacket(QelEncoder* e, bool cache, bool flag)
{
    QelDataBuffer packet;
    QelDataBufferConstruct(&packet, 100, a);
    QelDataBufferSetLength(&packet, 100);
    QelEncoderPacketMetaData meta{};
    meta.timestampIncrement = 3000;
    meta.cache = cache;
    meta.elapsedTime = 1;
    QelEncoderPacketReady(e, &packet, &meta, nullptr, flag);
    QelDataBufferDestruct(&packet);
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
        session.sendPacket = [](QelClientMediaSession* s, uint32_t, const QelRtpHeader* h,
                                const QelDataBuffer*, const QelDataBuffer* payload, QelTime, bool,
                                bool, bool, uint32_t)
        {
            World* w = static_cast<World*>(s->userData);
            std::lock_guard<std::mutex> lock(w->mutex);
            w->sent.emplace_back(h->sourceId, h->payloadType, h->sequenceNumber, h->timestamp,
                                 QelDataBufferGetLength(payload));
        };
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
    QelClientSenderSetCacheSize(sender, 64);
    std::atomic<bool> stop{false};
    uint32_t delivered = 0;
    std::thread encoderThread(
        [&]
        {
            while (!stop)
            {
                QelEncoder* e = QelClientSenderCheckOutEncoder(sender);
                if (!e)
                    continue;
                {
                    // Delivered under the codec's own lock, as a codec does.
                    QelMutexLocker lock(&e->mutex);
                    DeliverVideoPacket(e, true, (++delivered % 50) == 0);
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
    QelClientSendStats stats;
    QelClientSenderGetStats(sender, &stats);
    EXPECT_EQ(delivered, stats.packetsSent);
}

// What a sent packet leaves in the retransmission cache, by cache size and
// the packet's cache flag.
TEST_F(ClientSenderTest, SentPacketsInTheRetransmissionCache)
{
    const struct
    {
        uint32_t size;
        bool cache;
        const char* line;
        bool entry;
        bool stored;
    } cases[] = {
        {0, true, "Error caching packet", false, false},
        {0, false, "cache not enabled", false, false},
        {8, true, "Cached packet", true, true},
        {8, false, "Tracked non-cached packet", true, false},
    };
    uint32_t cached = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size) + (c.cache ? " cache" : " no cache"));
        ASSERT_TRUE(QelClientSenderSetCacheSize(sender, c.size));
        qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG});
        QelDataBuffer packet;
        QelDataBufferConstruct(&packet, 4, a);
        QelDataBufferWriteBytes(&packet, "\x0A\x0B\x0C\x0D", 4);
        QelEncoderPacketMetaData meta{};
        meta.timestampIncrement = 160;
        meta.cache = c.cache;
        meta.elapsedTime = 5;
        EXPECT_EQ(0u, QelClientSenderSendEncodedFrame(sender, &packet, &meta, nullptr, false));
        cached += c.cache;
        QelClientSendStats stats;
        QelClientSenderGetStats(sender, &stats);
        EXPECT_EQ(cached, stats.packetsCached);
        EXPECT_TRUE(log.Contains(c.line)) << log.Joined();
        const uint16_t seq = std::get<2>(world.sent.back());
        QelRtpPacketCacheEntry* entry = QelRtpPacketCacheGetEntry(&sender->packetCache, seq);
        ASSERT_EQ(c.entry, entry != nullptr);
        if (entry != nullptr)
        {
            EXPECT_EQ(c.stored, QelRtpPacketCacheEntryIsStored(entry));
            QelMediaPayload* stored = QelRtpPacketCacheEntryGetMediaPayload(entry);
            QelMediaDescription* pkt = QelMediaPayloadFindMediaDescriptionByFormat(
                stored, QelMediaFormatKeyFromCStr("#PKT"));
            ASSERT_EQ(c.stored, pkt != nullptr);
            if (pkt != nullptr)
            {
                // The cached payload shares the sent bytes; the extension
                // block is kept for the retransmission.
                EXPECT_EQ(QelDataBufferGetDataConst(&packet),
                          QelMediaDescriptionGetDataPtrConst(pkt));
                EXPECT_NE(nullptr, QelMediaPayloadFindMediaDescriptionByFormat(
                                       stored, QelMediaFormatKeyFromCStr("#RXH")));
            }
        }
        QelDataBufferDestruct(&packet);
    }
    // The same packet again (a retransmission) is not tracked twice.
    qeltest::LogCapture log("QelClientSender", {QEL_LOG_LEVEL_DEBUG});
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    header.sourceId = 0x1234;
    header.sequenceNumber = std::get<2>(world.sent.back());
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, a);
    QelClientSenderSend(sender, &header, nullptr, &payload, nullptr, QEL_TIME_NEVER, false, false,
                        false, 0, 0, header.sequenceNumber, false);
    EXPECT_TRUE(log.Contains("already in in sender cache")) << log.Joined();
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
}

// ULP FEC: protected packets go out with the FEC packets they complete on
// the secondary SSRC in the FEC format, timestamped by the time between FEC
// packets; without FEC, without a secondary id or without the packet's fec
// flag, packets go out alone.
TEST_F(ClientSenderTest, FecPacketsOnTheSecondaryStream)
{
    QelMedia fec;
    QelMediaConstruct(&fec, 127, "ulpfec", a);
    fec.clockRate = 8000;
    ASSERT_TRUE(QelClientMediaSessionSetFecMedia(&session, 1, &fec));
    QelMediaDestruct(&fec);
    ASSERT_TRUE(Select("PCMU", 0)); // takes the FEC format up
    QelClientSenderSetFec(sender, true);
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    qeltest::ManualClockRelease clockRelease; // on every way out
    auto send = [&](QelClientSender* s, uint8_t fecFlag)
    {
        QelDataBuffer packet;
        QelDataBufferConstruct(&packet, 160, a);
        QelDataBufferSetLength(&packet, 160);
        QelEncoderPacketMetaData meta{};
        meta.timestampIncrement = 160;
        meta.fec = fecFlag;
        meta.fecEnd = 1;
        meta.elapsedTime = 1;
        meta.isIntra = meta.intraStart = 1;
        QelClientSenderSendEncodedFrame(s, &packet, &meta, nullptr, false);
        QelDataBufferDestruct(&packet);
    };
    const uint32_t firstFecTimestamp = sender->secondaryRtpSender.header.timestamp;
    send(sender, 1);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
    send(sender, 1);
    ASSERT_EQ(4u, world.sent.size());
    for (size_t i : {0, 2})
    {
        EXPECT_EQ(0x1234u, std::get<0>(world.sent[i]));
        EXPECT_EQ(0, std::get<1>(world.sent[i]));
        EXPECT_EQ(0x5678u, std::get<0>(world.sent[i + 1]));
        EXPECT_EQ(127, std::get<1>(world.sent[i + 1]));
        EXPECT_GT(std::get<4>(world.sent[i + 1]), 160u); // FEC header and level-0 protection
    }
    EXPECT_EQ(firstFecTimestamp, std::get<3>(world.sent[1]));
    EXPECT_EQ(firstFecTimestamp + 160, std::get<3>(world.sent[3])); // 20 ms at 8 kHz
    QelClientSendStats stats;
    QelClientSenderGetStats(sender, &stats);
    EXPECT_EQ(4u, stats.packetsSent);
    EXPECT_EQ(2u, stats.iFramesSent); // the FEC packets are no intra frames

    // Unprotected: the packet's flag clear, FEC off, a source without a
    // secondary id.
    world.sent.clear();
    send(sender, 0);
    QelClientSenderSetFec(sender, false);
    send(sender, 1);
    QelSource source;
    QelSourceConstruct(&source, QEL_SOURCETYPE_AUDIO, 0x4321, a);
    auto* single = static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
    ASSERT_EQ(single, QelClientSenderConstruct(single, &source, &session, nullptr, a));
    QelSourceDestruct(&source);
    QelClientSenderSetFec(single, true);
    send(single, 1);
    QelClientSenderRemoveReference(single);
    QelTimeClearManualMonotonicTimeForTesting();
    ASSERT_EQ(3u, world.sent.size());
    EXPECT_EQ(0x1234u, std::get<0>(world.sent[0]));
    EXPECT_EQ(0x1234u, std::get<0>(world.sent[1]));
    EXPECT_EQ(0x4321u, std::get<0>(world.sent[2]));
}

// The encoder's nominal rate reaches the bandwidth estimation once, and
// again when a packet flags a change.
TEST_F(ClientSenderTest, FlaggedPacketReRegistersTheNominalRate)
{
    world.nominal = 64000;
    ASSERT_TRUE(Select("PCMU", 0));
    auto send = [&](bool flag)
    {
        QelDataBuffer packet;
        QelDataBufferConstruct(&packet, 0, a);
        QelEncoderPacketMetaData meta{};
        meta.elapsedTime = 1;
        QelClientSenderSendEncodedFrame(sender, &packet, &meta, nullptr, flag);
        QelDataBufferDestruct(&packet);
    };
    const struct
    {
        uint32_t before;
        bool flag;
        uint32_t after;
    } cases[] = {
        {0xFFFFFFFFu, false, 64000}, // unknown: the first sender's nominal rate
        {1000, false, 1000},         // registered already
        {1000, true, 64000},         // flagged: registered again
        {200000, true, 200000},      // never lowered below a known rate
    };
    session.aba.enabledOnSend = true;
    for (const auto& c : cases)
    {
        session.aba.sendBandwidth = c.before;
        send(c.flag);
        EXPECT_EQ(c.after, session.aba.sendBandwidth) << c.before << (c.flag ? " flagged" : "");
    }
}

// Two video encoders deliver their first packets at the same time, each
// under its own lock, and answer the nominal-rate query under that lock too.
// Each one's second packet flags a new rate while both senders have started:
// registering it must count the other sender's rate without waiting for the
// other encoder, whose thread is registering in turn.
TEST_F(ClientSenderTest, EncodersRegisteringAtOnceNeverWaitForEachOther)
{
    world.lockedNominal = true;
    session.aba.enabledOnSend = true;
    const uint32_t rates[2] = {300000, 700000};
    for (uint32_t round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        session.aba.sendBandwidth = 0xFFFFFFFFu;
        QelClientSender* senders[2];
        FakeEncoder* encoders[2];
        for (uint32_t i = 0; i < 2; ++i)
        {
            QelSource source;
            QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, 0x2000 + 2 * round + i, a);
            senders[i] =
                static_cast<QelClientSender*>(QelAllocatorAllocate(a, sizeof(QelClientSender)));
            ASSERT_EQ(senders[i],
                      QelClientSenderConstruct(senders[i], &source, &session, nullptr, a));
            QelSourceDestruct(&source);
            QelMedia m;
            QelMediaConstruct(&m, 96, "VP8", a);
            m.clockRate = 90000;
            m.numberOfChannels = 1;
            ASSERT_TRUE(QelClientSenderSelectCodec(senders[i], &m));
            QelMediaDestruct(&m);
            QelClientSenderEnable(senders[i]);
            QelPair_QelRtpSourceId__QelClientSenderPtr pair = {senders[i]->source.id, senders[i]};
            ASSERT_TRUE(
                QelUnordered_QelRtpSourceId__QelClientSenderPtrInsert(&session.senders, &pair)
                    .second);
            encoders[i] = Fake(QelClientSenderCheckOutEncoder(senders[i]));
            encoders[i]->nominal = rates[i];
        }
        std::barrier bothStarted(2);
        auto deliver = [&](int i)
        {
            FakeEncoder* e = encoders[i];
            std::lock_guard<std::recursive_mutex> lock(e->lock);
            for (int packet = 0; packet < 2; ++packet)
            {
                if (packet == 1)
                    bothStarted.arrive_and_wait();
                DeliverVideoPacket(&e->base, false, packet == 1);
            }
        };
        std::thread first(deliver, 0);
        std::thread second(deliver, 1);
        first.join();
        second.join();
        EXPECT_EQ(0, world.nominalLockTimeouts.load());
        // The later registration counted both rates (and its own once more).
        EXPECT_GE(session.aba.sendBandwidth, rates[0] + rates[1]);
        EXPECT_NE(0xFFFFFFFFu, session.aba.sendBandwidth);
        for (uint32_t i = 0; i < 2; ++i)
        {
            QelClientSenderCheckInEncoder(senders[i], &encoders[i]->base);
            QelUnordered_QelRtpSourceId__QelClientSenderPtrEraseKey(&session.senders,
                                                                    &senders[i]->source.id);
            QelClientSenderRemoveReference(senders[i]);
        }
        world.nominalLockTimeouts = 0;
    }
}

} // namespace

// The sender's own allocations per packet once the cache is warm: the
// 32-byte extension buffer, and for a cached packet the media payload that
// shares the sent bytes; the header copies need none.
TEST_F(ClientSenderTest, AllocationsPerSentPacket)
{
    QelTestAllocator counting;
    QelSource source;
    QelSourceConstruct(&source, QEL_SOURCETYPE_AUDIO, 0x7777, a);
    auto* s = static_cast<QelClientSender*>(
        QelAllocatorAllocate(counting.Get(), sizeof(QelClientSender)));
    ASSERT_EQ(s, QelClientSenderConstruct(s, &source, &session, nullptr, counting.Get()));
    QelSourceDestruct(&source);
    ASSERT_TRUE(QelClientSenderSetCacheSize(s, 16));
    QelDataBuffer packet;
    QelDataBufferConstruct(&packet, 160, a);
    QelDataBufferSetLength(&packet, 160);
    auto perPacket = [&](bool cache)
    {
        QelEncoderPacketMetaData meta{};
        meta.timestampIncrement = 160;
        meta.cache = cache;
        meta.elapsedTime = 1;
        for (int i = 0; i < 40; ++i) // the ring filled and wrapped
            QelClientSenderSendEncodedFrame(s, &packet, &meta, nullptr, false);
        const size_t before = counting.Calls();
        for (int i = 0; i < 10; ++i)
            QelClientSenderSendEncodedFrame(s, &packet, &meta, nullptr, false);
        return (counting.Calls() - before) / 10.0;
    };
    // Cached: the extension buffer, then the media payload's table and its
    // two entries ("#PKT" and "#RXH"), whose bytes are shared, not copied.
    EXPECT_EQ(4.0, perPacket(true));
    EXPECT_EQ(1.0, perPacket(false));
    QelDataBufferDestruct(&packet);
    QelClientSenderRemoveReference(s);
}
