// Runtime control of a running encoder: the setters' index and value
// checks, reconfiguration in place or by a rebuild (an IDR next, as ffprobe
// sees the stream), refused reconfigurations that keep the running encoder,
// the CPU profiles and operating modes, and the locking between setters on
// one thread and encode calls on another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelH264EncCpu.h"
#include "QelH264EncTestEncoder.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelTransform.h"

namespace
{

// Handed unchanged to every encode call through Running::Encode, so the tests differ in their
// settings and pictures and not in this argument.
constexpr uint32_t kNoRequest[3] = {0, 0, 0};

// Layer records owned by the test, as a NULL-terminated list.
struct Layers
{
    // Starts from the library's defaults and then sets rate control method 0 with an initial QP of
    // 30. Only quality layer 0 of each record is changed; a test that needs more edits records
    // directly before it calls List.
    explicit Layers(uint32_t n, uint32_t tMode = 0) : records(n)
    {
        for (QelH264EncSLyrCfg& l : records)
        {
            QelH264EncSLyrCfgConstructDefault(&l);
            l.tMode = tMode;
            l.qLyrCfg[0].rateController.method = 0;
            l.qLyrCfg[0].rateController.qpInit = 30;
        }
    }
    // The records are released here, so a test must not destruct them itself. This also covers
    // records that a test or a profile filler has changed since construction.
    ~Layers()
    {
        for (QelH264EncSLyrCfg& l : records)
            QelH264EncSLyrCfgDestruct(&l);
    }
    // Copying is off because both objects would run the destruct call over the same record
    // contents, and the copied list would still point into the source's records.
    Layers(const Layers&) = delete;
    Layers& operator=(const Layers&) = delete;
    // Rebuilds the list on each call, so a second call never appends to the first result. The
    // returned pointer belongs to this object and holds until the next call or the end of its
    // life. For two records the list is record 0, record 1, nullptr.
    const QelH264EncSLyrCfg* const* List()
    {
        list.clear();
        for (QelH264EncSLyrCfg& l : records)
            list.push_back(&l);
        list.push_back(nullptr);
        return list.data();
    }
    // Sized once in the constructor. Growing it later could move the records and leave the
    // pointers in list dangling.
    std::vector<QelH264EncSLyrCfg> records;
    std::vector<const QelH264EncSLyrCfg*> list;
};

// A flat grey picture with a moving block.
class Picture
{
  public:
    Picture(uint32_t w, uint32_t h) : w_(w), h_(h)
    {
        QelYuv420ImageConstruct_(&image_, w, h, 0, 0, QelPlanarAllocatorGetDefault(),
                                 QelMallocAllocatorGetDefault());
    }
    ~Picture() { QelYuv420ImageDestruct(&image_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // Overwrites the one image this object owns and returns it, so the pointer is good only while
    // the Picture lives, and its content only until the next Fill.
    const QelYuv420Image* Fill(uint32_t f)
    {
        uint8_t* y = QelYuv420ImageGetStartPixelY(&image_);
        const uint64_t py = QelYuv420ImageGetPitchY(&image_);
        // The upper half has bright columns 16 wide, 32 apart, over a background of 60 to 67. With
        // f = 0 columns 0 to 15 are 200; with f = 1 the test (c + 2) % 32 < 16 makes it columns 0
        // to 13 and 30 to 45, so the pattern moves left by 2 per frame. It repeats after 16
        // frames.
        for (uint32_t r = 0; r < h_; ++r)
            for (uint32_t c = 0; c < w_; ++c)
                y[r * py + c] =
                    uint8_t((c + 2 * f) % 32 < 16 && r < h_ / 2 ? 200 : 60 + (r + c) % 8);
        // Chroma is half size in both directions, and 128 is its neutral value, which keeps the
        // picture grey. V is stepped with the pitch of U, so the two planes need the same pitch.
        for (uint8_t* p :
             {QelYuv420ImageGetStartPixelU(&image_), QelYuv420ImageGetStartPixelV(&image_)})
            for (uint32_t r = 0; r < h_ / 2; ++r)
                memset(p + r * QelYuv420ImageGetPitchU(&image_), 128, w_ / 2);
        return &image_;
    }

  private:
    uint32_t w_, h_;
    QelYuv420Image image_{};
};

// An encoder behind the public encode call, collecting the Annex B stream
// (parameter sets after construction and after each rebuild, then the
// slices as delivered).
class Running
{
  public:
    // A constructor has no return value, so the outcome goes to ok_, and a test asserts Ok()
    // before it touches the encoder.
    Running(uint32_t width, uint32_t height, uint32_t numLayers, uint32_t threads = 1)
    {
        QelH264EncCfgConstruct(&cfg_, threads, width, height);
        // Set before the encoder is built. The collected bytes go to ffprobe as a bare .264 file,
        // where start codes are what separates the NAL units.
        cfg_.annexB = 1;
        cfg_.decLoopMode = numLayers > 1 ? 1 : 2;
        // Local on purpose: these records are gone when the constructor returns, so the encoder
        // cannot lean on the caller's layer records afterwards.
        Layers layers(numLayers);
        ok_ = QelH264EncoderConstruct(&enc_, &cfg_, layers.List(), alloc_.Get()) != nullptr;
        // One buffer per possible thread rather than per requested one, so GetBuffer can index by
        // thread number directly. The buffers are constructed even if the encoder was not, which
        // lets the destructor release them without a check.
        for (QelDataBuffer& b : buffers_)
            QelDataBufferConstruct(&b, 1u << 18, alloc_.Get());
        if (ok_)
            AppendParamSets();
    }
    // The encoder is destructed only if its construction succeeded, while the buffers and the
    // configuration exist in either case.
    ~Running()
    {
        for (QelDataBuffer& b : buffers_)
            QelDataBufferDestruct(&b);
        if (ok_)
            QelH264EncoderDestruct(&enc_);
        QelH264EncCfgDestruct(&cfg_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool Ok() const { return ok_; }
    QelH264Encoder* Enc() { return &enc_; }

    // Must be called after each rebuild and before the next Encode, so that the new parameter sets
    // stand in the stream ahead of the slices that refer to them. For each layer the SPS goes
    // first, then its PPSs. It reads the encoder's own NAL buffers, so it belongs between encode
    // calls and not beside one.
    void AppendParamSets()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t k = 0; k < enc_.numSQLyrs; ++k)
        {
            Append(enc_.spsNal[k]);
            for (uint32_t p = 0; p < enc_.numPps[k]; ++p)
                Append(enc_.ppsNal[k][p]);
        }
    }

    // A zero width or height takes the encoder's current size, so after a rebuild the pictures
    // follow the new configuration without any change in the test. The picture is a local that
    // ends with this call; f only selects the position of the pattern.
    QelH264Status Encode(uint32_t f, uint32_t width = 0, uint32_t height = 0)
    {
        Picture picture(width ? width : enc_.cfg.width, height ? height : enc_.cfg.height);
        return QelH264EncoderEncodeFromYuv420Image(&enc_, kNoRequest, picture.Fill(f), GetBuffer,
                                                   Deliver, this, 0, nullptr, 0);
    }

    // Called on the encoding thread inside the encode call, once per call.
    std::function<void()> onFirstSlice;

    // key_frame and width of each frame ffprobe finds, "1,96" and so on.
    std::vector<std::string> ProbeFrames()
    {
        // Named after the running test, so that tests run side by side in separate processes do
        // not overwrite each other's stream.
        const std::string path = testing::TempDir() + "ctl_" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".264";
        {
            // The lock covers only the copy to disk. The unnamed ofstream is destroyed at the end
            // of its statement, which flushes and closes the file before ffprobe opens it.
            std::lock_guard<std::mutex> lock(mutex_);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(stream_.data()),
                       std::streamsize(stream_.size()));
        }
        // With p=0 the csv writer leaves out the section name, so a row is just the two values.
        // The stream must already hold its parameter sets, otherwise ffprobe has no width to
        // report.
        const std::vector<uint8_t> text = qel_enc_test::RunBytes(
            "ffprobe -v error -show_frames -show_entries frame=key_frame,width -of csv=p=0 " +
            path);
        std::remove(path.c_str());
        std::vector<std::string> rows;
        std::string line;
        // Splits at newlines and drops empty lines. Text after the last newline is not returned as
        // a row.
        for (uint8_t c : text)
            if (c == '\n')
            {
                if (!line.empty())
                    rows.push_back(line);
                line.clear();
            }
            else
                line += char(c);
        return rows;
    }

  private:
    // The caller holds mutex_, as both AppendParamSets and Deliver do. The bytes are copied, so
    // the source buffer may be reused afterwards.
    void Append(const QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&b);
        stream_.insert(stream_.end(), d, d + QelDataBufferGetLength(&b));
    }
    // Gives each encoding thread its own buffer, emptied for the next slice. The size reported
    // here has to match the 1 << 18 bytes allocated in the constructor. Reusing the buffer loses
    // nothing, because Deliver has copied the earlier slice into stream_.
    static QelDataBuffer* GetBuffer(uint32_t thread, uint32_t* maxSliceSize, void* user)
    {
        auto* self = static_cast<Running*>(user);
        *maxSliceSize = 1u << 18;
        QelDataBufferSetLength(&self->buffers_[thread], 0);
        return &self->buffers_[thread];
    }
    // Appends the slice, then runs the hook if there is one. The swap leaves onFirstSlice empty,
    // so a hook fires once for each time it is assigned, even when several threads deliver slices
    // at the same moment.
    static void Deliver(uint32_t, QelDataBuffer* buffer, void* user)
    {
        auto* self = static_cast<Running*>(user);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->Append(*buffer);
            hook.swap(self->onFirstSlice);
        }
        // Run after the lock is released, so that a hook that sleeps does not hold up another
        // thread's delivery.
        if (hook)
            hook();
    }

    QelTestAllocator alloc_;
    QelH264EncCfg cfg_{};
    QelH264Encoder enc_{};
    bool ok_ = false;
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    // Guards stream_ and the taking of onFirstSlice, since slices can arrive from more than one
    // encoding thread.
    std::mutex mutex_;
    std::vector<uint8_t> stream_;
};

// Adds nothing to its base; it only gives these tests a suite name of their own.
class EncoderControl : public qel_enc_test::EncoderStreams
{
};

// ---- single settings ------------------------------------------------------------------------

TEST_F(EncoderControl, SettersCheckIndicesAndValuesInTheirOrder)
{
    // One spatial layer with one quality layer. That makes the difference visible between setters
    // that check against the layers in use and setters that check against the table size.
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    struct Row
    {
        const char* what;
        QelH264Status got;
        QelH264Status want;
    };
    // A braced list is evaluated from left to right, so all the setter calls have run, in this
    // order, before the first comparison. The row with quality layer 2 and rate 0 has two errors;
    // InvalidQualityLayer shows that the index is checked before the value.
    const Row rows[] = {
        {"fps 122", QelH264EncoderSetFps(e, 122), QEL_H264_STATUS_Success},
        {"fps 123 ignored", QelH264EncoderSetFps(e, 123), QEL_H264_STATUS_Success},
        {"fps 0", QelH264EncoderSetFps(e, 0), QEL_H264_STATUS_InvalidValue},
        {"rate 0", QelH264EncoderSetRate(e, 0), QEL_H264_STATUS_InvalidValue},
        {"sq rate q 2 before the rate", QelH264EncoderSetSQLyrRate(e, 0, 2, 0),
         QEL_H264_STATUS_InvalidQualityLayer},
        {"sq rate s 3", QelH264EncoderSetSQLyrRate(e, 3, 0, 100),
         QEL_H264_STATUS_InvalidSpatialLayer},
        {"sq rate 0", QelH264EncoderSetSQLyrRate(e, 0, 0, 0), QEL_H264_STATUS_InvalidValue},
        {"overhead sq 6", QelH264EncoderSetPacketOverhead(e, 6, 0, 10),
         QEL_H264_STATUS_InvalidSpatialLayer},
        {"overhead t 4", QelH264EncoderSetPacketOverhead(e, 0, 4, 10),
         QEL_H264_STATUS_InvalidTemporalLayer},
        {"atba sq 6", QelH264EncoderSetRcAtbaTl0MaxRatio_(e, 6, 50),
         QEL_H264_STATUS_InvalidSpatialQualityLayer},
        {"qp q 1", QelH264EncoderSetQp(e, 0, 1, 20, 40), QEL_H264_STATUS_InvalidQualityLayer},
        {"qp s 3", QelH264EncoderSetQp(e, 3, 0, 20, 40), QEL_H264_STATUS_InvalidSpatialLayer},
        {"qp min above max", QelH264EncoderSetQp(e, 0, 0, 40, 20), QEL_H264_STATUS_InvalidValue},
        {"skip s 3", QelH264EncoderSetISkipMode(e, 3, 0, 1), QEL_H264_STATUS_InvalidSpatialLayer},
        {"skip t 4", QelH264EncoderSetISkipMode(e, 0, 4, 1), QEL_H264_STATUS_InvalidTemporalLayer},
        {"range t 4", QelH264EncoderMeCfgSetSearchRange(e, 0, 4, 8, 8),
         QEL_H264_STATUS_InvalidTemporalLayer},
        {"gd temporal level 4", QelH264EncoderSetGdLowestTemporalLevel(e, 4),
         QEL_H264_STATUS_InvalidValue},
        {"gd spatial level layer 1 of 1", QelH264EncoderSetGdLowestSpatialLevel_(e, 1, 0),
         QEL_H264_STATUS_InvalidValue},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.want) << row.what;
    // Read after the whole table has run. The fps of 123 was answered with Success but not stored,
    // so 122 remains; the other values are what the encoder had before the refused calls.
    EXPECT_EQ(QelH264EncoderGetFps(e), 122u);
    EXPECT_EQ(QelH264EncoderGetRate(e), 600u);
    EXPECT_EQ(QelH264EncoderGetSQLyrRate(e, 0, 0), 200u);
    EXPECT_EQ(e->packetOverhead[5][3], 416u);
    EXPECT_EQ(QelH264EncoderGetQpMin(e, 0, 0), 15u) << "a refused QP range stays";
    EXPECT_EQ(QelH264EncoderGetISkipMode(e, 0, 0), e->sLyrCfg[0].tLyrCfg[0].iSkipMode);

    EXPECT_EQ(QelH264EncoderSetSQLyrRate(e, 0, 0, 321), QEL_H264_STATUS_Success);
    // Layer 2 is accepted although this encoder has a single layer: the range goes into a table
    // with room for more. Packet overhead behaves the same way below, where [5][3] is the last
    // valid entry, as 6 and 4 were refused above.
    EXPECT_EQ(QelH264EncoderMeCfgSetSearchRange(e, 2, 3, 12, 6), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264EncoderMeCfgGetSearchRangeY(e, 2, 3), 6u);
    EXPECT_EQ(QelH264EncoderSetPacketOverhead(e, 5, 3, 40), QEL_H264_STATUS_Success);
    EXPECT_EQ(e->packetOverhead[5][3], 40u);
    EXPECT_EQ(QelH264EncoderGetSQLyrRate(e, 0, 0), 321u);
    EXPECT_EQ(QelH264EncoderGetCodecVersion(), 3u);

    // The GD thresholds: each setter reaches its own table; level 4 is none.
    const QelGdCfg before = e->cfg.gd;
    // Level 4 returns Success in the three setters, so the status alone proves nothing. The
    // comparison of the whole structure shows that no threshold was written.
    EXPECT_EQ(QelH264EncoderSetGdDropOneLevelQpThresh_(e, 4, 11), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264EncoderSetGdDropTwoLevelsQpThresh_(e, 4, 11), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264EncoderSetGdQpLowerThresh_(e, 4, 11), QEL_H264_STATUS_Success);
    EXPECT_EQ(memcmp(&before, &e->cfg.gd, sizeof before), 0);
    // Three different values at the same index, so a setter that wrote into another one's table
    // would show up as a wrong number.
    QelH264EncoderSetGdDropOneLevelQpThresh_(e, 2, 41);
    QelH264EncoderSetGdDropTwoLevelsQpThresh_(e, 2, 43);
    QelH264EncoderSetGdQpLowerThresh_(e, 2, 35);
    EXPECT_EQ(e->cfg.gd.dropOneLevelQpThresh[2], 41u);
    EXPECT_EQ(e->cfg.gd.dropTwoLevelsQpThresh[2], 43u);
    EXPECT_EQ(e->cfg.gd.qpLowerThresh[2], 35u);
    // The neighbouring level keeps its value, so the write touched only the level asked for.
    EXPECT_EQ(e->cfg.gd.qpLowerThresh[1], before.qpLowerThresh[1]);
}

// The warning depends on the distance between the limits: 40 - 30 = 10 is below 15 and warns, 40 -
// 20 = 20 does not. In both cases the range is stored and the status is Success.
TEST_F(EncoderControl, NarrowQpRangeWarnsAndStillApplies)
{
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    qeltest::LogCapture log("QelH264EncoderSettings", {QEL_LOG_LEVEL_WARNING});
    // Cleared by hand, so that the flag checked further down can only have been set by SetQp.
    e->cfgChanged = 0;
    EXPECT_EQ(QelH264EncoderSetQp(e, 0, 0, 30, 40), QEL_H264_STATUS_Success);
    EXPECT_EQ(log.Count("maxQP - minQP = 10 < 15; Graceful Degradation might not work properly."),
              1u);
    EXPECT_EQ(QelH264EncoderGetQpMin(e, 0, 0), 30u);
    EXPECT_EQ(QelH264EncoderGetQpMax(e, 0, 0), 40u);
    EXPECT_TRUE(e->cfgChanged);
    EXPECT_EQ(QelH264EncoderSetQp(e, 0, 0, 20, 40), QEL_H264_STATUS_Success);
    EXPECT_EQ(log.Lines().size(), 1u) << "a range of 20 does not warn";
}

// ---- whole configurations -------------------------------------------------------------------

TEST_F(EncoderControl, SameConfigurationUpdatesInPlace)
{
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    ASSERT_EQ(r.Encode(0), QEL_H264_STATUS_Success);
    // Not constructed here: the getter fills it, and likewise the layer array. The test then owns
    // both results and destructs them at its end.
    QelH264EncCfg cfg;
    ASSERT_EQ(QelH264EncoderGetEncCfg(e, &cfg), QEL_H264_STATUS_Success);
    QelH264EncSLyrCfg layer[QEL_H264_ENC_MAX_SLYRS];
    ASSERT_EQ(QelH264EncoderGetEncSLyrCfgs(e, layer), QEL_H264_STATUS_Success);
    layer[0].tLyrCfg[0].qpDelta = 3; // taken in place
    const QelH264EncSLyrCfg* list[] = {&layer[0], nullptr};
    // The address of the layer data stands for the identity of the running encoder. An update in
    // place keeps it, so comparing pointers checks the claim made by the rebuilt flag.
    const QelH264EncSLyrData* before = e->sqLyrData[0];
    // Starts with the opposite of the expected answer, so that the call has to write false for the
    // check to pass.
    bool rebuilt = true;
    EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, list, &rebuilt), QEL_H264_STATUS_Success);
    EXPECT_FALSE(rebuilt);
    EXPECT_EQ(e->sqLyrData[0], before);
    EXPECT_EQ(e->sLyrCfg[0].tLyrCfg[0].qpDelta, 3);
    EXPECT_EQ(r.Encode(1), QEL_H264_STATUS_Success);
    // The frame after an update in place is still predicted from the earlier one; no intra frame
    // is forced.
    EXPECT_FALSE(e->sqLyrData[0]->isI);

    // A codec version above 3 is refused before anything changes.
    const uint32_t version = cfg.activeCodecVersion;
    cfg.activeCodecVersion = 4;
    // A second, valid change beside the bad version. It must be dropped too, which shows that the
    // version is checked before any field is taken over.
    cfg.annexB = 0;
    EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, list, &rebuilt),
              QEL_H264_STATUS_UnsupportedCodecVersion);
    EXPECT_EQ(e->cfg.activeCodecVersion, version);
    EXPECT_EQ(e->cfg.annexB, 1);
    QelH264EncSLyrCfgDestruct(&layer[0]);
    QelH264EncCfgDestruct(&cfg);
}

// Three frames at width 64, a rebuild, then three at width 96, all in one stream. ffprobe must
// find a key frame exactly where the width changes.
TEST_F(EncoderControl, WidthChangeRebuildsWithAnIdrNext)
{
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    for (uint32_t f = 0; f < 3; ++f)
        ASSERT_EQ(r.Encode(f), QEL_H264_STATUS_Success);
    QelH264EncCfg cfg;
    QelH264EncoderGetEncCfg(e, &cfg);
    cfg.width = 96;
    Layers layers(1);
    // A ratio of 0 asks for the default, which for the lowest layer comes out as 100.
    layers.records[0].qLyrCfg[0].rateController.bitRateRatio = 0;
    bool rebuilt = false;
    ASSERT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, layers.List(), &rebuilt), QEL_H264_STATUS_Success);
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(e->sLyrCfg[0].qLyrCfg[0].rateController.bitRateRatio, 100u);
    // The width is carried by the SPS. Without the new one in the stream, the slices that follow
    // would be decoded against the old 64 wide parameters.
    r.AppendParamSets();
    for (uint32_t f = 3; f < 6; ++f)
        ASSERT_EQ(r.Encode(f), QEL_H264_STATUS_Success);
    const std::vector<std::string> frames = r.ProbeFrames();
    const std::vector<std::string> want = {"1,64", "0,64", "0,64", "1,96", "0,96", "0,96"};
    EXPECT_EQ(frames, want);
    QelH264EncCfgDestruct(&cfg);
}

// The layer count comes from the length of the list, not from a field in cfg. Going from one
// record to two cannot be done in place, so the encoder is rebuilt.
TEST_F(EncoderControl, MoreLayerRecordsRebuildAndZeroRatiosGetDefaults)
{
    Running r(64, 64, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    QelH264EncCfg cfg;
    QelH264EncoderGetEncCfg(e, &cfg);
    cfg.decLoopMode = 1;
    Layers layers(2);
    // Both records ask for the default ratio. It depends on the position of the layer: 100 for
    // layer 0 and 200 for layer 1.
    for (QelH264EncSLyrCfg& l : layers.records)
        l.qLyrCfg[0].rateController.bitRateRatio = 0;
    bool rebuilt = false;
    ASSERT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, layers.List(), &rebuilt), QEL_H264_STATUS_Success);
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(e->numSLyrs, 2u);
    EXPECT_EQ(e->numSQLyrs, 2u);
    EXPECT_EQ(e->sLyrCfg[0].qLyrCfg[0].rateController.bitRateRatio, 100u);
    EXPECT_EQ(e->sLyrCfg[1].qLyrCfg[0].rateController.bitRateRatio, 200u);
    // The top layer has the configured width of 64 and the layer below it half of that, 32.
    EXPECT_EQ(e->sLyrCfg[0].width, 32u);
    EXPECT_EQ(r.Encode(0), QEL_H264_STATUS_Success);
    // After the rebuild no layer has a reference picture, so both must start with an intra frame.
    EXPECT_TRUE(e->sqLyrData[0]->isI && e->sqLyrData[1]->isI);
    QelH264EncCfgDestruct(&cfg);
}

// A reconfiguration that cannot be built is refused with the running
// encoder kept as it was: it goes on coding at its old size.
TEST_F(EncoderControl, UnbuildableLayersRefusedAndTheEncoderKept)
{
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    ASSERT_EQ(r.Encode(0), QEL_H264_STATUS_Success);
    QelH264EncCfg cfg;
    QelH264EncoderGetEncCfg(e, &cfg);
    // A real change of size, so that a call which took over cfg before checking the layer list
    // would be caught by the width check in the loop.
    cfg.width = 96;
    // Stream fields a refused call must not take over either.
    const uint32_t multiRef = e->cfg.multiRefFrames, ageMode = e->cfg.ageBasedEncodingMode;
    // XOR with 1 flips the lowest bit, which gives a value different from the running one whatever
    // that is.
    cfg.multiRefFrames = multiRef ^ 1;
    cfg.ageBasedEncodingMode = ageMode ^ 1;
    Layers nonDyadic(2);
    // Only the upper record is marked. The size of a lower layer is derived by halving the one
    // above, and with this mode on the upper record the combination is refused with InvalidSize.
    nonDyadic.records[1].sMode = 0;
    const QelH264EncSLyrCfg* none[] = {nullptr};
    struct Row
    {
        const char* what;
        const QelH264EncSLyrCfg* const* list;
        QelH264Status want;
    };
    const Row rows[] = {
        {"no layer record", none, QEL_H264_STATUS_InvalidValue},
        {"null list", nullptr, QEL_H264_STATUS_InvalidValue},
        {"lower layer under a non-dyadic one", nonDyadic.List(), QEL_H264_STATUS_InvalidSize},
    };
    const QelH264EncSLyrData* layer = e->sqLyrData[0];
    // The refusals run one after another on the same encoder, and each is followed by an encode
    // call. The state therefore has to survive every refusal, not only the first.
    for (const Row& row : rows)
    {
        bool rebuilt = true;
        EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, row.list, &rebuilt), row.want) << row.what;
        EXPECT_FALSE(rebuilt) << row.what;
        EXPECT_EQ(e->numSLyrs, 1u) << row.what;
        EXPECT_EQ(e->sqLyrData[0], layer) << row.what;
        EXPECT_EQ(e->cfg.width, 64u) << row.what;
        EXPECT_EQ(e->cfg.multiRefFrames, multiRef) << row.what;
        EXPECT_EQ(e->cfg.ageBasedEncodingMode, ageMode) << row.what;
        EXPECT_EQ(r.Encode(1), QEL_H264_STATUS_Success) << row.what;
    }
    QelH264EncCfgDestruct(&cfg);

    // Same size and layer count: the lower layer's new settings are not taken
    // when an upper record is refused.
    Running two(64, 48, 2);
    ASSERT_TRUE(two.Ok());
    QelH264Encoder* t = two.Enc();
    ASSERT_EQ(two.Encode(0), QEL_H264_STATUS_Success);
    // cfg was destructed above and is filled again here, this time from the second encoder.
    QelH264EncoderGetEncCfg(t, &cfg);
    Layers changed(2);
    const uint32_t transform = t->sLyrCfg[0].transformSelection;
    // Picks whichever of 0 and 1 differs from the running value, so that a setting taken over by
    // mistake is sure to be seen.
    changed.records[0].transformSelection = transform == 0 ? 1 : 0;
    // The valid change is in record 0 and the refused one in record 1. Applying records one by one
    // while checking them would leave layer 0 changed after the error.
    changed.records[1].sMode = 0;
    // The size and layer count are those of the running encoder, so this goes down the path
    // without a rebuild. The rebuilt pointer may be null.
    EXPECT_EQ(QelH264EncoderSetEncCfgs(t, &cfg, changed.List(), nullptr),
              QEL_H264_STATUS_InvalidSize);
    EXPECT_EQ(t->sLyrCfg[0].transformSelection, transform);
    EXPECT_EQ(t->numSLyrs, 2u);
    EXPECT_EQ(two.Encode(1), QEL_H264_STATUS_Success);
    QelH264EncCfgDestruct(&cfg);
}

TEST_F(EncoderControl, InverseTransformSelectionSurvivesARebuild)
{
    // Two threads, because each layer keeps a transform function pointer per thread and a switch
    // has to reach them all.
    Running r(64, 48, 1, 2);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    const bool sse = QelProcessorHasSse();
    // True only if each thread's slice core in each layer uses fn. It reads the layer and thread
    // counts at the time of the call, so it stays valid after the rebuild.
    const auto all = [&](QelBlockInvTransFn fn)
    {
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            for (uint32_t t = 0; t < e->numThreads; ++t)
                if (e->sqLyrData[k]->sliceList[t].core.invTrans4x4Fn != fn)
                    return false;
        return true;
    };
    EXPECT_TRUE(all(sse ? QelInvTrans4x4_SSE_ : QelInvTrans4x4_C_));
    EXPECT_EQ(QelH264EncoderUseInvTrans4x4WithErr(e), QEL_H264_STATUS_Success);
    EXPECT_FALSE(e->invTrans4x4NoErr);
    EXPECT_TRUE(all(sse ? QelInvTrans4x4_SSE_Err_ : QelInvTrans4x4_C_Err_));
    QelH264EncCfg cfg;
    QelH264EncoderGetEncCfg(e, &cfg);
    // The new height forces a rebuild, which sets up the slice cores again. The selection has to
    // be carried over, or they would return to the variant used after construction.
    cfg.height = 64;
    Layers layers(1);
    bool rebuilt = false;
    ASSERT_EQ(QelH264EncoderSetEncCfgs(e, &cfg, layers.List(), &rebuilt), QEL_H264_STATUS_Success);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(all(sse ? QelInvTrans4x4_SSE_Err_ : QelInvTrans4x4_C_Err_));
    QelH264EncoderUseInvTrans4x4WithNoErr(e);
    EXPECT_TRUE(all(sse ? QelInvTrans4x4_SSE_ : QelInvTrans4x4_C_));
    QelH264EncCfgDestruct(&cfg);
}

// ---- CPU profiles ---------------------------------------------------------------------------

TEST_F(EncoderControl, ProfileRecordsFollowTheTable)
{
    QelH264EncSLyrCfg out[QEL_H264_ENC_MAX_SLYRS];
    // The first argument is the encoder mode, the second the profile. The call fills the whole
    // array of records, which the caller then destructs; that is why the loop below runs before
    // out is used again.
    ASSERT_EQ(QelH264EncoderGetCpuProfileCfg(2, 2, out), QEL_H264_STATUS_Success);
    EXPECT_EQ(out[0].tMode, 1u) << "encoder mode 2";
    EXPECT_EQ(out[0].qLyrCfg[1].ecMode, 1u);
    EXPECT_EQ(out[0].qLyrCfg[0].ecMode, 0u);
    EXPECT_EQ(out[1].qLyrCfg[0].ecMode, 1u);
    EXPECT_EQ(out[0].transformSelection, 0u);
    EXPECT_EQ(out[2].transformSelection, 1u);
    EXPECT_EQ(out[0].qLyrCfg[0].rateController.bitRateRatio, 100u);
    EXPECT_EQ(out[1].qLyrCfg[0].rateController.bitRateRatio, 200u);
    EXPECT_EQ(out[1].tLyrCfg[3].meCfg.basic.searchRangeX, 8u);
    EXPECT_EQ(out[1].tLyrCfg[3].meCfg.me4x4, 1);
    for (QelH264EncSLyrCfg& l : out)
        QelH264EncSLyrCfgDestruct(&l);

    // Mode 0 with profile 0 yields other values in the same fields: tMode is 4 here and was 1 for
    // mode 2.
    ASSERT_EQ(QelH264EncoderGetCpuProfileCfg(0, 0, out), QEL_H264_STATUS_Success);
    const QelH264EncTLyrCfg& t2 = out[2].tLyrCfg[2];
    EXPECT_EQ(out[2].tMode, 4u);
    EXPECT_EQ(t2.iSkipMode, 3u);
    EXPECT_EQ(t2.meCfg.basic.accuracyMode, 0u);
    EXPECT_EQ(t2.meCfg.basic.searchRangeY, 1u);
    EXPECT_EQ(t2.meCfg.basic.method, 2u);
    EXPECT_EQ(t2.meCfg.hme.srX, 4u);
    EXPECT_EQ(t2.meCfg.me8x8, 0);
    EXPECT_EQ(out[2].preprocess, 0u);
    EXPECT_EQ(cpuCfgs[3].profileFlag, 1);
    for (QelH264EncSLyrCfg& l : out)
        QelH264EncSLyrCfgDestruct(&l);
}

TEST_F(EncoderControl, ProfileOnLayerRecords)
{
    Layers three(3);
    // List returns pointers to const records, while the filler writes through them. The cast is
    // valid because the records themselves are not const.
    auto* list = const_cast<QelH264EncSLyrCfg* const*>(three.List());
    ASSERT_EQ(QelH264EncoderEncSLyrCfgsGetCpuProfile(list, 1), QEL_H264_STATUS_Success);
    EXPECT_EQ(three.records[0].transformSelection, 0u);
    EXPECT_EQ(three.records[1].transformSelection, 0u);
    // Only the last of the three records gets transform selection 1. With a single record, as
    // tested next, the value is 0, even where it was 1 before.
    EXPECT_EQ(three.records[2].transformSelection, 1u);
    EXPECT_EQ(three.records[2].tMode, 4u);
    EXPECT_EQ(three.records[1].tLyrCfg[3].meCfg.basic.accuracyMode, 1u);
    EXPECT_EQ(three.records[1].preprocess, 1u);

    Layers one(1);
    one.records[0].transformSelection = 1;
    ASSERT_EQ(
        QelH264EncoderGetDefaultEncSLyrCfgs(const_cast<QelH264EncSLyrCfg* const*>(one.List())),
        QEL_H264_STATUS_Success);
    EXPECT_EQ(one.records[0].transformSelection, 0u);

    // Three quality layers stop the filler with a warning; earlier layers
    // keep what they got.
    Layers bad(2);
    // Placed in the second record, so that the filler completes layer 0 before it reaches the
    // unsupported count and stops.
    bad.records[1].numQLyrs = 3;
    {
        qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_WARNING});
        EXPECT_EQ(QelH264EncoderEncSLyrCfgsGetCpuProfile(
                      const_cast<QelH264EncSLyrCfg* const*>(bad.List()), 2),
                  QEL_H264_STATUS_InvalidValue);
        EXPECT_EQ(log.Count("sLyrCfg[1] numQLyr 3 is not supported, the encoder configuration can "
                            "be invalid"),
                  1u);
    }
    EXPECT_EQ(bad.records[0].tLyrCfg[2].meCfg.basic.coeffZeroing, 1) << "layer 0 took profile 2";

    // Profiles beyond the table are refused and change nothing.
    Layers keep(1);
    // A reference and not a copy, so the comparisons at the end see whatever the calls did to the
    // record. The expected values are saved before the first call.
    const QelH264EncTLyrCfg& t3 = keep.records[0].tLyrCfg[3];
    const uint32_t accuracy = t3.meCfg.basic.accuracyMode, skip = t3.iSkipMode;
    const uint32_t preprocess = keep.records[0].preprocess, ec = keep.records[0].qLyrCfg[0].ecMode;
    auto* keepList = const_cast<QelH264EncSLyrCfg* const*>(keep.List());
    // Profile 4 is accepted but leaves the checked fields as they were, while 5 is refused.
    // GetCpuProfileCfg further down is stricter and refuses 4 as well.
    EXPECT_EQ(QelH264EncoderEncSLyrCfgsGetCpuProfile(keepList, 4), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264EncoderEncSLyrCfgsGetCpuProfile(keepList, 5), QEL_H264_STATUS_InvalidValue);
    EXPECT_EQ(QelH264EncoderSetCpuProfile_(9, keep.records.data(), 1),
              QEL_H264_STATUS_InvalidValue);
    QelH264EncSLyrCfg out[QEL_H264_ENC_MAX_SLYRS];
    EXPECT_EQ(QelH264EncoderGetCpuProfileCfg(0, 4, out), QEL_H264_STATUS_InvalidValue);
    EXPECT_EQ(QelH264EncoderGetCpuProfileCfg(0, 1000, out), QEL_H264_STATUS_InvalidValue);
    EXPECT_EQ(t3.meCfg.basic.accuracyMode, accuracy);
    EXPECT_EQ(t3.iSkipMode, skip);
    EXPECT_EQ(keep.records[0].preprocess, preprocess);
    EXPECT_EQ(keep.records[0].qLyrCfg[0].ecMode, ec);
    EXPECT_EQ(keep.records[0].transformSelection, 0u);
}

TEST_F(EncoderControl, ProfileOfARunningEncoder)
{
    Running r(64, 48, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    ASSERT_EQ(r.Encode(0), QEL_H264_STATUS_Success);
    // Declared after r and so destroyed before it. Nothing taken from this allocator may still be
    // in use by the encoder when the test ends.
    QelTestAllocator alloc;
    EXPECT_EQ(QelH264EncoderGetCpuProfile(e), 1u);
    EXPECT_EQ(QelH264EncoderSetCpuProfile(e, 0, 1, alloc.Get()), QEL_H264_STATUS_Success);
    // On a running encoder profile 4 is an error, unlike in the filler for layer records, and the
    // status is GeneralError rather than InvalidValue. The stored profile must still be 1 after
    // both refusals.
    EXPECT_EQ(QelH264EncoderSetCpuProfile(e, 0, 4, alloc.Get()), QEL_H264_STATUS_GeneralError);
    EXPECT_EQ(QelH264EncoderSetCpuProfile(e, 0, 7, alloc.Get()), QEL_H264_STATUS_GeneralError);
    EXPECT_EQ(QelH264EncoderGetCpuProfile(e), 1u);
    EXPECT_EQ(QelH264EncoderSetCpuProfile(e, 0, 0, alloc.Get()), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264EncoderGetCpuProfile(e), 0u);
    EXPECT_EQ(QelH264EncoderGetISkipMode(e, 0, 0), 2u) << "temporal layer 0 of mode 0 took it";
    EXPECT_EQ(e->sLyrCfg[0].tMode, 0u) << "the temporal mode stays";
    EXPECT_EQ(r.Encode(1), QEL_H264_STATUS_Success);
}

// ---- operating modes ------------------------------------------------------------------------

TEST_F(EncoderControl, OperatingModeDerivation)
{
    // c, b and s fill QelOperatingMode in its member order; the remaining fields are the values
    // expected to be derived from them.
    struct Row
    {
        uint32_t c, b, s;
        uint32_t layers, tMode, profile, qpMin, qpMax;
        int32_t spatialFilter;
        uint32_t decLoopMode;
    };
    // The layer count does not follow from s alone: {1, 0, 2} gives two layers and {1, 1, 2} gives
    // three. The same step moves the QP range from 20 to 43 down to 15 to 37 and the profile from
    // 2 to 1.
    const Row rows[] = {
        {0, 0, 0, 1, 2, 1, 20, 44, 2, 2},
        {1, 0, 2, 2, 4, 2, 20, 43, 2, 2},
        {1, 1, 2, 3, 4, 1, 15, 37, 1, 1},
        {2, 2, 0, 1, 4, 2, 15, 37, 1, 2},
    };
    for (const Row& row : rows)
    {
        const QelOperatingMode mode{row.c, row.b, row.s};
        SCOPED_TRACE(testing::Message() << row.c << row.b << row.s);
        EXPECT_EQ(QelH264EncoderGetOperatingModeNumSLyrs(&mode), row.layers);
        QelH264EncCfg cfg;
        QelH264EncCfgConstructDefault(&cfg);
        // The call gets a bare pointer without a count, so the array must be large enough for the
        // mode. Three is the highest number in the table; only the first row.layers records are
        // checked.
        Layers layers(3);
        ASSERT_TRUE(QelH264EncCfgSetOperatingMode(&cfg, layers.records.data(), &mode));
        EXPECT_EQ(cfg.cpuProfile, row.profile);
        EXPECT_EQ(cfg.spatialFilter, row.spatialFilter);
        EXPECT_EQ(cfg.decLoopMode, row.decLoopMode);
        EXPECT_EQ(cfg.operatingMode.scalability, row.s);
        for (uint32_t i = 0; i < row.layers; ++i)
        {
            EXPECT_EQ(layers.records[i].tMode, row.tMode);
            EXPECT_EQ(layers.records[i].qLyrCfg[0].rateController.qpMin, row.qpMin);
            EXPECT_EQ(layers.records[i].qLyrCfg[0].rateController.qpMax, row.qpMax);
        }
        QelH264EncCfgDestruct(&cfg);
    }
    // A level above 2 changes nothing.
    QelH264EncCfg cfg;
    QelH264EncCfgConstructDefault(&cfg);
    Layers layers(1);
    // Only the middle value is out of range, so it alone must cause the refusal. The profile and
    // the stored mode then keep their defaults.
    const QelOperatingMode bad{0, 3, 0};
    const QelOperatingMode before = cfg.operatingMode;
    EXPECT_FALSE(QelH264EncCfgSetOperatingMode(&cfg, layers.records.data(), &bad));
    EXPECT_EQ(cfg.cpuProfile, 1u);
    EXPECT_EQ(cfg.operatingMode.bitrate, before.bitrate);
    QelH264EncCfgDestruct(&cfg);
}

TEST_F(EncoderControl, TransformSelectionOfAModeFollowsTheArchitecture)
{
    const QelOperatingMode lowLow{0, 0, 0};
    for (const auto& [arch, want] : {std::pair{0, 1u}, std::pair{4, 0u}, std::pair{5, 0u}})
    {
        // The override takes no encoder argument and applies to the whole process, so it is in
        // force for the configuration made just below.
        QelH264EncoderSetArchForTesting(arch);
        QelH264EncCfg cfg;
        QelH264EncCfgConstructDefault(&cfg);
        Layers layers(1);
        ASSERT_TRUE(QelH264EncCfgSetOperatingMode(&cfg, layers.records.data(), &lowLow));
        EXPECT_EQ(layers.records[0].transformSelection, want) << arch;
        QelH264EncCfgDestruct(&cfg);
    }
    // Set back to 0 so that later tests in this process do not see the last value of the loop. The
    // processor query then reports 2.
    QelH264EncoderSetArchForTesting(0);
    EXPECT_EQ(QelProcessorGetArch(), 2);
}

// Mid-stream the mode grows the encoder to two layers: an IDR follows and
// the base layer decodes on at its new size.
TEST_F(EncoderControl, ModeChangeMidStreamGivesAnIdrAndDecodingGoesOn)
{
    Running r(96, 64, 1);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    for (uint32_t f = 0; f < 3; ++f)
        ASSERT_EQ(r.Encode(f), QEL_H264_STATUS_Success);
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});
    // The same mode as the second row of the derivation test: two layers with temporal mode 4.
    const QelOperatingMode mode{1, 0, 2};
    ASSERT_TRUE(QelH264EncoderSetOperatingMode(e, &mode));
    EXPECT_EQ(log.Count("Intra frame generated due to new operating mode. OP = 1 0 2"), 1u);
    EXPECT_EQ(QelH264EncoderGetNumSLyrs(e), 2u);
    EXPECT_EQ(QelH264EncoderGetTMode(e, 0), 4u);
    // The new mode brought new parameter sets for two layers, and they have to precede the first
    // slices of those layers.
    r.AppendParamSets();
    for (uint32_t f = 3; f < 6; ++f)
        ASSERT_EQ(r.Encode(f), QEL_H264_STATUS_Success);
    // The base layer is half of 96, so the width drops to 48. There is still one row per encoded
    // picture, because ffprobe decodes the base layer and not the enhancement layer above it.
    const std::vector<std::string> want = {"1,96", "0,96", "0,96", "1,48", "0,48", "0,48"};
    EXPECT_EQ(r.ProbeFrames(), want);
}

// ---- threads --------------------------------------------------------------------------------

// A locked setter called while a frame is being coded waits for the frame
// and acts at the next one; the unlocked setters store at once from any
// thread and the driver takes the values at its next frame.
TEST_F(EncoderControl, SettersFromAnotherThreadActAtFrameBoundaries)
{
    Running r(64, 48, 1, 2);
    ASSERT_TRUE(r.Ok());
    QelH264Encoder* e = r.Enc();
    ASSERT_EQ(r.Encode(0), QEL_H264_STATUS_Success);
    // Atomic because the setter thread writes it while the hook reads it on the encoding thread.
    std::atomic<bool> returned{false};
    std::thread setter;
    // Runs inside the encode call for frame 1, while the encoder is locked. It must not join the
    // setter thread here: that thread waits for the frame, and the frame would wait for the hook.
    r.onFirstSlice = [&]
    {
        setter = std::thread(
            [&]
            {
                EXPECT_EQ(QelH264EncoderSetQp(e, 0, 0, 22, 41), QEL_H264_STATUS_Success);
                EXPECT_EQ(QelH264EncoderSetFps(e, 15), QEL_H264_STATUS_Success);
                returned = true;
            });
        // Gives the setter time to start and block. If the thread is slow to start, the check
        // still passes, so the delay can hide a missing lock but cannot make the test fail by
        // chance.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned) << "the locked setter did not wait for the frame";
        // Called from within the encode call itself, so it can only return because this setter
        // does not wait for the frame.
        EXPECT_EQ(QelH264EncoderSetRate(e, 250), QEL_H264_STATUS_Success);
    };
    ASSERT_EQ(r.Encode(1), QEL_H264_STATUS_Success);
    // Joined before frame 2, so that both the QP range and the frame rate are in place when that
    // frame begins.
    setter.join();
    // These are the values the driver works with, not the ones last stored. The rate was set
    // during frame 1 and the fps after it, yet both show up only once frame 2 has been coded.
    EXPECT_EQ(e->rate, 600u) << "the frame under way keeps its rate";
    EXPECT_EQ(e->fps, 30u);
    EXPECT_EQ(r.Encode(2), QEL_H264_STATUS_Success);
    EXPECT_EQ(e->rate, 250u);
    EXPECT_EQ(e->fps, 15u);
    EXPECT_EQ(e->rc[0]->qpMax, 41);

    // Unlocked setters racing encode calls.
    std::atomic<bool> stop{false};
    // The order of these calls relative to the frames is not fixed, so no stored value is checked
    // afterwards; the test asks only that each encode call succeeds.
    std::thread racer(
        [&]
        {
            for (uint32_t i = 0; !stop; ++i)
            {
                // The remainders keep the arguments in range: fps 10 to 29, rate 100 to 599, layer
                // rate 50 to 149, and temporal layers 0 to 3 with skip modes 0 to 2.
                QelH264EncoderSetFps(e, 10 + i % 20);
                QelH264EncoderSetRate(e, 100 + i % 500);
                QelH264EncoderSetSQLyrRate(e, 0, 0, 50 + i % 100);
                (void)QelH264EncoderGetFps(e);
                QelH264EncoderSetISkipMode(e, 0, i % 4, i % 3);
            }
        });
    for (uint32_t f = 3; f < 10; ++f)
        EXPECT_EQ(r.Encode(f), QEL_H264_STATUS_Success);
    // The thread uses the encoder through e, so it has to be stopped and joined before r goes out
    // of scope.
    stop = true;
    racer.join();
}

} // namespace
