#pragma once
// The encoder plug-in's test fixture: a scripted encoder in the plug-in's
// table of encoder operations (slices from 1-4 real slice threads in a
// scripted completion order, 1-3 spatial layers, prefix units and SEI; the
// parameter sets are the real encoder's) and a host that records every
// payload with its metadata.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "QelH264SvcEncoderPlugIn.h"

namespace svcenctest
{
using Bytes = std::vector<uint8_t>;

// One layer of a scripted frame. `order` lists slice threads in completion
// order; a thread's last entry is its last slice of the layer.
struct LayerScript
{
    std::vector<uint32_t> order;
    std::vector<uint32_t> sizes; // bytes per entry of `order` (default 300)
};

struct FrameScript
{
    std::vector<LayerScript> layers; // one per spatial+quality layer
    uint32_t tId = 0;                // the getter's temporal layer 0-3
    bool intra = false;              // ignored when an intra frame is requested
    bool skipped = false;
    QelH264Status status = QEL_H264_STATUS_Success;
    uint32_t qp = 30;
};

// The NAL unit's temporal_id for a getter layer: 0, 3, 2, 3.
uint8_t NalTemporalId(uint32_t tId);

// The slice's bytes tell which frame, layer, thread and slice they are.
struct SliceTag
{
    uint32_t frame;
    uint32_t layer;
    uint32_t thread;
    uint32_t index;
    bool operator==(const SliceTag& o) const
    {
        return frame == o.frame && layer == o.layer && thread == o.thread && index == o.index;
    }
};
bool ReadSliceTag(const Bytes& nal, SliceTag* tag);

class ScriptedEncoder
{
  public:
    static ScriptedEncoder& Get();
    void Install();
    void Uninstall();
    void Reset();
    std::mutex mutex;
    std::deque<FrameScript> frames; // taken one per encode; empty: one slice per thread
    uint32_t encodes = 0;
    std::vector<uint32_t> requests; // frame-type requests of the last encode
    uint32_t frameIndex = 0;
    uint8_t tl0 = 0;
    uint16_t idrPicId = 0;
    bool failPrefix = false;
    bool failScalabilitySei = false;
    // Set while a slice thread is inside a callback.
    struct ThreadState
    {
        uint32_t layer = 0;
        bool last = false;
        bool intra = false;
        uint32_t tId = 0;
        uint32_t qp = 0;
    };
    ThreadState state[QEL_H264_ENC_MAX_THREADS];
    // The current picture, the same in every layer but for its dependency id.
    struct Picture
    {
        bool intra = false;
        uint32_t tId = 0;
    };
    Picture picture;
    bool frameSkipped = false;
    // The threads of the layer being delivered (set before its threads
    // start, read by them).
    uint32_t layerThreads = 0;
    // While closed, an encode waits at its start.
    void CloseGate();
    void OpenGate();
    void WaitAtGate();
    bool gateClosed = false;
    uint32_t activeEncodes = 0; // encodes running now
    uint32_t maxActiveEncodes = 0;
    uint32_t waitingAtGate = 0;
    std::condition_variable gate;
};

struct SentPacket
{
    Bytes payload;
    QelEncoderPacketMetaData meta;
    bool firstAfterChange;
};

class Host
{
  public:
    static Host& Get();
    void Reset();
    std::vector<SentPacket> Packets();
    std::mutex mutex;
    std::vector<SentPacket> packets;
    uint32_t bitRate = 500000;
    bool refuse = false; // answer 0 bytes sent
};

// The units of a payload: itself, or the units of a STAP-A.
std::vector<Bytes> Units(const Bytes& payload);
uint8_t NalType(const Bytes& nal);

class EncoderFixture : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Creates an instance for the encoding name with `threads` slice threads
    // and, when layers > 0, that many spatial layers.
    void Create(const char* encodingName, uint32_t threads = 1, int32_t sourceType = 0);
    void Destroy();
    // Encodes one grey picture synchronously.
    void EncodeOne(uint32_t width = 64, uint32_t height = 48, int64_t elapsed = -1);
    QelH264SvcEncoderPlugIn* instance = nullptr;
    int64_t elapsed_ = 0;
};

QelYuv420Image* MakeImage(QelYuv420Image* image, uint32_t width, uint32_t height, uint8_t luma);
} // namespace svcenctest
