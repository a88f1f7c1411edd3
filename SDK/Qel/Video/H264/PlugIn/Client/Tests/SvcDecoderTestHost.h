#pragma once
// What the decoder plug-in's tests and fuzz target share: a recording
// receiver behind the decoder host services (its codec pool chosen by the
// caller), a scripted H.264 decoder installed through the decoder-operations
// hook, and packet builders for single NAL units, STAP-A with PACSI, FU-A
// and scalability SEI.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QelH264SvcDecoderPlugIn.h"
#include "QelSvcDecoderTesting.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

namespace svcdectest
{
using Bytes = std::vector<uint8_t>;

// ---- the recording receiver ----

struct FrameRecord
{
    uint32_t rtpTimestamp; // from the NTP answer (1000 x the RTP timestamp)
    std::string md5;       // of the visible Y, U and V samples, as ffmpeg's framemd5
    int32_t width;
    int32_t height;
    QelH264SvcDecoderFrame info;
    uint32_t quality;
    bool interpolated;
};

struct Host
{
    std::mutex mutex;
    QelThreadPool* pool = nullptr;
    int firs = 0;
    int clearFirs = 0;
    std::vector<uint16_t> nacks;
    std::vector<uint16_t> clearNacks;
    std::vector<std::pair<uint32_t, uint64_t>> byteStats;
    int notDisplayed = 0;
    uint64_t held[QEL_PICTURES_HELD_REASONS] = {}; // pictures held, by reason
    std::vector<FrameRecord> frames;
    bool hashFrames = true; // off: frames are counted, not hashed
    void Reset();
};
Host& TheHost();

// ---- the scripted decoder ----
// A NAL unit's last two bytes script its decode: status, layers complete.
// An SEI unit (type 6) succeeds and makes the decoder keep `ssei`/`lnp`.
struct Script
{
    std::mutex mutex;
    std::vector<std::pair<Bytes, uint32_t>> decoded; // NAL units and timestamps
    std::function<void(const Bytes&, uint32_t)> duringDecode;
    QelH264SvcScalabilityInfoSei ssei{};
    bool haveSsei = false;
    QelH264SvcScalabilityInfoLyrsNotPresentSei lnp{};
    bool haveLnp = false;
    uint32_t lastTimestamp = 0;
    uint32_t lastLayersComplete = 0;
    uint32_t numSLyrs = 1;
    std::deque<QelH264Status> imageStatuses; // taken first by GetYuv420Image
    std::deque<QelH264Status> resetStatuses;
    int resets = 0;
    int images = 0;
    std::vector<std::pair<uint32_t, uint32_t>> setLayers;
    uint32_t width[6] = {160, 320, 640, 640, 640, 640};
    uint32_t height[6] = {96, 192, 384, 384, 384, 384};
    void Reset();
};
Script& TheScript();
const QelSvcDecoderCodecOps* ScriptedOps();

// ---- packet builders ----

Bytes Nal(uint8_t header, uint8_t status, uint8_t layers, size_t fill = 4);
struct PacsiFields
{
    uint8_t tid = 0, did = 0, qid = 0;
    bool idr = false; // the SVC header's I flag: the packet carries intra data
    bool s = false, e = false;
    uint8_t tl0 = 0;
    uint16_t idrPicId = 0;
    bool y = true;
};
Bytes PacsiNal(const PacsiFields& f);
// An SVC slice (type 20) of the PACSI's layer, scripted.
Bytes SvcSlice(const PacsiFields& f, uint8_t status, uint8_t layers);
Bytes StapA(const std::vector<Bytes>& units);
std::vector<Bytes> FuA(const Bytes& nal, size_t pieces);
// An SEI unit with one scalability message for numD x numT layers (q = 0).
Bytes SseiNal(uint32_t numD, uint32_t numT);
void FillSsei(QelH264SvcScalabilityInfoSei* sei, uint32_t numD, uint32_t numT);

// ---- instances ----

// A plug-in instance owned by the recording receiver (source id 77).
QelDecoder* CreateDecoder(const char* encodingName, uint32_t clockRate = 90000,
                          int32_t sourceType = 0);
// The Decode slot with an RTP packet of that sequence number and timestamp.
bool DeliverPacket(QelDecoder* decoder, uint16_t seq, uint32_t ts, const Bytes& payload);
// Feeds packet records to a new decoder (scalable mode for an input of even
// length, AVC otherwise), waits for it and destroys it; false when it cannot
// be created. Each record is a sequence-number step (signed byte), a
// timestamp step (an index into a table of steps; the high bits advance the
// manual clock in milliseconds), a length and that many payload bytes. The
// caller installs the decoder operations and the manual clock.
bool RunPacketRecords(const uint8_t* data, size_t size);
} // namespace svcdectest
