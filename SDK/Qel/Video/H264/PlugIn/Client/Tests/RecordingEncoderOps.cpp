/*
 * Slips a recorder between the plug-in and the real encoder. Install puts in place a copy of the
 * real operations table whose encode entry is RecordingEncode. That function publishes a per-call
 * record through g_encode, and Deliver copies each slice into it before handing the slice on to
 * the plug-in. Once the real encode returns, the copies are joined into one access unit and stored
 * in the singleton under its mutex, where the accessors read copies of it.
 */
#include "RecordingEncoderOps.h"

#include <atomic>
#include <map>
#include <utility>

#include "SDK/Qel/Video/H264/PlugIn/Client/QelSvcEncoderTesting.h"

namespace svcenctest
{
namespace
{
using Bytes = std::vector<uint8_t>;

// One encode's slice callback, passed through to the plug-in's after the
// slice is copied. The user data stays the plug-in's (the encoder hands it to
// other callbacks too), so the encode under way is a global: one recording
// encoder at a time. Slices are kept by layer and slice thread, the order a
// decoder wants whatever order the threads finish in.
struct Encode
{
    QelH264Encoder* encoder;
    QelH264EncDeliverSliceFn deliver;
    bool scalable;
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<Bytes>> slices;
};
// Points at a local of RecordingEncode, so it is set only while that call runs. The release store
// pairs with the acquire load in Deliver, so a slice thread sees the fields filled in beforehand.
std::atomic<Encode*> g_encode{nullptr};

void Append(Bytes* out, const uint8_t* data, size_t size)
{
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStartCode, kStartCode + 4);
    out->insert(out->end(), data, data + size);
}

void Append(Bytes* out, const QelDataBuffer* nal)
{
    Append(out, QelDataBufferGetDataConst(nal), QelDataBufferGetLength(nal));
}

void Deliver(uint32_t thread, QelDataBuffer* buffer, void* userData)
{
    Encode* e = g_encode.load(std::memory_order_acquire);
    const uint32_t layer = QelH264EncoderCurrentSliceGetSQLyr(e->encoder, thread);
    // A scalable stream's base-layer slices come behind their prefix units.
    Bytes units;
    // Only dependency 0 with quality 0 gets a prefix; slices of other layers are recorded as they
    // come. If the encoder reports no prefix, the slice is recorded without one.
    if (e->scalable && QelH264EncoderCurrentSliceGetDependencyId(e->encoder, layer) == 0 &&
        QelH264EncoderCurrentSliceGetQualityId(e->encoder, layer) == 0)
    {
        QelDataBuffer prefix;
        QelDataBufferConstruct(&prefix, 16, QelMallocAllocatorGet());
        if (QelH264EncoderGetPrefixNalUnit(e->encoder, &prefix) == QEL_H264_STATUS_Success)
            Append(&units, &prefix);
        QelDataBufferDestruct(&prefix);
    }
    Append(&units, QelDataBufferGetDataConst(buffer), QelDataBufferGetLength(buffer));
    {
        // Slice threads may arrive together, so the map needs the lock. It is dropped before the
        // plug-in's callback runs, which keeps that callback free of this mutex.
        std::lock_guard<std::mutex> lock(e->mutex);
        e->slices[{layer, thread}].push_back(std::move(units));
    }
    e->deliver(thread, buffer, userData);
}

QelH264Status RecordingEncode(QelH264Encoder* encoder, const uint32_t requests[3],
                              const QelYuv420Image* image,
                              QelH264EncGetOutputBufferFn getOutputBuffer,
                              QelH264EncDeliverSliceFn deliver, void* userData, uint32_t bitRate,
                              void* statsOut, int64_t age)
{
    Encode e;
    e.encoder = encoder;
    e.deliver = deliver;
    e.scalable = RecordingEncoder::Get().scalable;
    g_encode.store(&e, std::memory_order_release);
    const QelH264Status status = QelH264EncoderEncodeFromYuv420Image(
        encoder, requests, image, getOutputBuffer, Deliver, userData, bitRate, statsOut, age);
    g_encode.store(nullptr, std::memory_order_release);
    // An encode that delivered nothing leaves no access unit and counts as no frame, so frames and
    // accessUnits stay in step.
    if (e.slices.empty())
        return status;
    // Looks for a start code followed by a NAL header of type 5, for example 00 00 00 01 65, since
    // 0x65 & 0x1F is 5. The bound i + 4 keeps the header byte inside the buffer.
    bool idr = false;
    for (const auto& layer : e.slices)
        for (const Bytes& units : layer.second)
            for (size_t i = 0; i + 4 < units.size(); i++)
                idr = idr || (units[i] == 0 && units[i + 1] == 0 && units[i + 2] == 0 &&
                              units[i + 3] == 1 && (units[i + 4] & 0x1F) == 5);
    Bytes unit;
    if (idr)
    {
        // Parameter sets belong to the encoder, so they are read under its own mutex, and they go
        // in front of the slices that need them.
        QelMutexLocker lock(&encoder->mutex);
        for (uint32_t s = 0; s < encoder->numSLyrs; s++)
        {
            if (encoder->numParamSetNals[s] == 0)
                continue;
            Append(&unit, &encoder->spsNal[s]);
            for (uint32_t p = 0; p < encoder->numPps[s] && p < QEL_H264_MAX_PPS_PER_SLYR; p++)
                Append(&unit, &encoder->ppsNal[s][p]);
        }
    }
    // The map sorts by layer, then thread: {0,0}, {0,1}, {1,0}.
    for (const auto& layer : e.slices)
        for (const Bytes& units : layer.second)
            unit.insert(unit.end(), units.begin(), units.end());
    RecordingEncoder& r = RecordingEncoder::Get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.frames++;
    r.idrFrames += idr ? 1 : 0;
    // The append has to precede the move below, which empties unit.
    r.reference.insert(r.reference.end(), unit.begin(), unit.end());
    r.accessUnits.push_back(std::move(unit));
    return status;
}

QelSvcEncoderEncoderOps MakeOps()
{
    // Starts from the real table so that everything except encode behaves as usual.
    QelSvcEncoderEncoderOps ops = *QelSvcEncoderRealEncoderOpsForTesting();
    ops.encode = RecordingEncode;
    return ops;
}

const QelSvcEncoderEncoderOps kRecordingOps = MakeOps();
} // namespace

RecordingEncoder& RecordingEncoder::Get()
{
    static RecordingEncoder encoder;
    return encoder;
}

void RecordingEncoder::Install(bool withPrefixUnits)
{
    {
        scalable = withPrefixUnits;
        std::lock_guard<std::mutex> lock(mutex);
        reference.clear();
        accessUnits.clear();
        frames = 0;
        idrFrames = 0;
    }
    QelSvcEncoderSetEncoderOpsForTesting(&kRecordingOps);
}

void RecordingEncoder::Uninstall()
{
    QelSvcEncoderSetEncoderOpsForTesting(nullptr);
}

std::vector<uint8_t> RecordingEncoder::Reference()
{
    std::lock_guard<std::mutex> lock(mutex);
    return reference;
}

std::vector<std::vector<uint8_t>> RecordingEncoder::AccessUnits()
{
    std::lock_guard<std::mutex> lock(mutex);
    return accessUnits;
}

uint32_t RecordingEncoder::Frames()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

uint32_t RecordingEncoder::IdrFrames()
{
    std::lock_guard<std::mutex> lock(mutex);
    return idrFrames;
}
} // namespace svcenctest
