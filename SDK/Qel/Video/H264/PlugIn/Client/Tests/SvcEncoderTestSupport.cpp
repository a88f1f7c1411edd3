/*
 * Replaces the H.264 encoder under the encoder plug-in with a scripted one and records the packets
 * the plug-in sends. Encode takes one FrameScript per call and runs real slice threads in the
 * scripted order. Each thread publishes its ThreadState, asks for an output buffer, fills it with
 * a tagged NAL unit and delivers it. Packets come back through Delegate into Host, where Units and
 * ReadSliceTag let a test trace a slice to its frame, layer and thread. Both singletons outlive a
 * test, so the fixture resets them before it creates an instance.
 */
#include "SvcEncoderTestSupport.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "QelH264ClientPlugIn.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "QelSvcEncoderTesting.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"

namespace svcenctest
{
namespace
{
// Prefix gets no thread argument, so it finds its caller's ThreadState through this index, which
// each slice thread sets before its first callback.
thread_local uint32_t t_sliceThread = 0;
constexpr uint8_t kTagMark = 0xA5;

// Refuses a NAL unit larger than the buffer's present capacity instead of growing the buffer, so
// an undersized buffer shows up as a status. The old contents are not kept.
QelH264Status WriteNal(QelDataBuffer* buffer, const Bytes& nal)
{
    const QelSizeT capacity = QelDataBufferGetCapacity(buffer);
    if (nal.size() > capacity)
        return QEL_H264_STATUS_DataBufferSizeTooSmall;
    if (!QelDataBufferEnsureExclusiveCapacityNoCopy(buffer, capacity, QelMallocAllocatorGet()))
        return QEL_H264_STATUS_MemoryAllocationError;
    QelDataBufferSetLength(buffer, nal.size());
    memcpy(QelDataBufferGetData(buffer), nal.data(), nal.size());
    return QEL_H264_STATUS_Success;
}

// Builds the three bytes that follow the header of NAL types 14 and 20. With idr set, dId 1, qId 0
// and nalTid 3 they are C0 10 67. To stay within their bit fields, dId and nalTid must be below 8
// and qId below 16.
Bytes SvcExtension(bool idr, uint32_t dId, uint32_t qId, uint8_t nalTid)
{
    return {static_cast<uint8_t>(0x80 | (idr ? 0x40 : 0)), static_cast<uint8_t>(dId << 4 | qId),
            static_cast<uint8_t>(nalTid << 5 | 0x04 | 0x03)};
}

ScriptedEncoder::ThreadState& State(uint32_t thread)
{
    return ScriptedEncoder::Get().state[thread];
}

// Plays the next script: it waits at the gate, takes the script, updates the picture counters,
// then runs the layers one after another with a new set of threads for each. A scripted failure
// returns before the frame counters move, but still counts in encodes.
QelH264Status Encode(QelH264Encoder* encoder, const uint32_t requests[3], const QelYuv420Image*,
                     QelH264EncGetOutputBufferFn getOutputBuffer, QelH264EncDeliverSliceFn deliver,
                     void* userData, uint32_t, void*, int64_t)
{
    // The encoder's mutex is held for the whole encode, as the real encode
    // holds it, so that the plug-in's lock order is exercised.
    QelMutexLocker hold(&encoder->mutex);
    ScriptedEncoder& s = ScriptedEncoder::Get();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.activeEncodes++;
        s.maxActiveEncodes = std::max(s.maxActiveEncodes, s.activeEncodes);
    }
    // Lowers the count on every return path. It sits outside the locked block below, so an early
    // return there releases the script mutex before this destructor takes it again.
    struct Leave
    {
        ~Leave()
        {
            ScriptedEncoder& s = ScriptedEncoder::Get();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.activeEncodes--;
        }
    } leave;
    // Must be called without the script mutex, which it takes itself. The script is read only
    // after the gate, so a test can still queue or change it while the encode is parked.
    s.WaitAtGate();
    const uint32_t numThreads = encoder->numThreads;
    FrameScript frame;
    uint32_t frameIndex = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // With no script queued, the default FrameScript is played.
        if (!s.frames.empty())
        {
            frame = s.frames.front();
            s.frames.pop_front();
        }
        s.encodes++;
        s.requests.assign(requests, requests + 3);
        if (frame.status != QEL_H264_STATUS_Success)
            return frame.status;
        frameIndex = s.frameIndex++;
        if (frame.tId == 0)
            s.tl0++;
        // This comes before the idrPicId step, so that an intra frame forced by the request
        // advances the id just as a scripted one does.
        if (requests[0] == 3)
            frame.intra = true;
        if (frame.intra)
            s.idrPicId++;
        s.frameSkipped = frame.skipped;
        s.picture.intra = frame.intra;
        s.picture.tId = frame.tId;
    }
    // A script naming a slice thread the encoder does not run would wait for
    // it for ever.
    for (const LayerScript& layer : frame.layers)
        for (uint32_t thread : layer.order)
            if (thread >= numThreads)
                return QEL_H264_STATUS_GeneralError;
    // Without scripted layers, each layer gets one slice per thread in thread order: two threads
    // give the order 0, 1.
    if (frame.layers.empty())
        for (uint32_t l = 0; l < encoder->numSQLyrs; l++)
        {
            LayerScript layer;
            for (uint32_t t = 0; t < numThreads; t++)
                layer.order.push_back(t);
            frame.layers.push_back(layer);
        }
    for (uint32_t l = 0; l < frame.layers.size(); l++)
    {
        const LayerScript& layer = frame.layers[l];
        // Counts the threads that really produce slices in this layer: the order 0, 1, 0 gives 2.
        // The count is set before the slice threads start, so their callbacks can read it through
        // LayerThreads.
        std::vector<uint32_t> distinct = layer.order;
        std::sort(distinct.begin(), distinct.end());
        s.layerThreads =
            static_cast<uint32_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
        std::mutex turnMutex;
        std::condition_variable turn;
        size_t pos = 0;
        // Every thread walks the whole order and acts only on its own entries, waiting until pos
        // reaches each one. For the order 0, 1, 0, thread 0 delivers, then thread 1, then thread 0
        // again, so delivery is deterministic although the threads are real.
        auto run = [&](uint32_t thread)
        {
            t_sliceThread = thread;
            uint32_t index = 0;
            size_t lastEntry = 0;
            // "Last" is meant per thread, not per layer: in the order 0, 1, 0, entry 1 is the last
            // of thread 1 and entry 2 the last of thread 0. A thread with no entry never uses the
            // value.
            for (size_t k = 0; k < layer.order.size(); k++)
                if (layer.order[k] == thread)
                    lastEntry = k;
            for (size_t k = 0; k < layer.order.size(); k++)
            {
                if (layer.order[k] != thread)
                    continue;
                {
                    std::unique_lock<std::mutex> lock(turnMutex);
                    turn.wait(lock, [&] { return pos == k; });
                }
                // The state is filled before the buffer is requested, so that both callbacks can
                // query the current slice. Each thread writes only its own element.
                ScriptedEncoder::ThreadState& st = State(thread);
                st.layer = l;
                st.last = k == lastEntry;
                st.intra = frame.intra;
                st.tId = frame.tId;
                st.qp = frame.qp + l;
                uint32_t budget = 0;
                QelDataBuffer* buffer = getOutputBuffer(thread, &budget, userData);
                // A null buffer drops this slice, but index and pos still advance below; otherwise
                // the threads waiting for later entries would never wake.
                if (buffer != nullptr)
                {
                    const uint32_t wanted = k < layer.sizes.size() ? layer.sizes[k] : 300;
                    // An entry without a scripted size asks for 300 bytes, cut to the budget. The
                    // size only controls padding: header and tag always go in, 7 bytes for layer 0
                    // and 10 for the layers above.
                    const uint32_t size = wanted < budget ? wanted : budget;
                    Bytes nal;
                    const uint8_t nalTid = NalTemporalId(frame.tId);
                    if (l == 0)
                        nal.push_back(static_cast<uint8_t>(0x60 | (frame.intra ? 5 : 1)));
                    else
                    {
                        nal.push_back(0x74);
                        const Bytes ext = SvcExtension(frame.intra, l, 0, nalTid);
                        nal.insert(nal.end(), ext.begin(), ext.end());
                    }
                    // The frame index is split into two 6-bit halves, so it repeats after 4096
                    // frames: frame 70 becomes 41 46. The 0x40 offset keeps these bytes well above
                    // zero, so they cannot form a start code. ReadSliceTag relies on this layout.
                    const Bytes tag = {kTagMark,
                                       static_cast<uint8_t>(0x40 + (frameIndex >> 6 & 0x3F)),
                                       static_cast<uint8_t>(0x40 + (frameIndex & 0x3F)),
                                       static_cast<uint8_t>(0x40 + l),
                                       static_cast<uint8_t>(0x40 + thread),
                                       static_cast<uint8_t>(0x40 + index)};
                    nal.insert(nal.end(), tag.begin(), tag.end());
                    while (nal.size() < size)
                        nal.push_back(0x11);
                    WriteNal(buffer, nal);
                    deliver(thread, buffer, userData);
                }
                index++;
                {
                    // The turn ends only here, after the delivery, so no two deliveries overlap.
                    // Changing pos under the mutex keeps a waiter from missing the wake-up.
                    std::lock_guard<std::mutex> lock(turnMutex);
                    pos++;
                }
                // Wakes all waiters, since a single notification might reach a thread whose turn
                // has not come.
                turn.notify_all();
            }
        };
        std::vector<std::thread> threads;
        // Threads without an entry in the order are started too; they find nothing to do and end.
        for (uint32_t t = 0; t < numThreads; t++)
            threads.emplace_back(run, t);
        for (std::thread& t : threads)
            t.join();
    }
    return QEL_H264_STATUS_Success;
}

// Here and in SliceIsLast the argument is a slice thread, not a layer; the answer describes the
// slice that thread began last.
uint32_t SliceSQLyr(QelH264Encoder*, uint32_t t)
{
    return State(t).layer;
}
bool SliceIsLast(QelH264Encoder*, uint32_t t)
{
    return State(t).last;
}
// The picture getters take a layer index, as the encoder's do.
bool SliceIsI(QelH264Encoder*, uint32_t)
{
    // Encode finishes writing the picture before it starts the slice threads, so calls from those
    // threads need no lock.
    return ScriptedEncoder::Get().picture.intra;
}
uint32_t SliceTId(QelH264Encoder*, uint32_t)
{
    return ScriptedEncoder::Get().picture.tId;
}
// The layer index serves directly as dependency id and the quality id stays 0, which matches the
// extension bytes Encode writes.
uint32_t SliceDId(QelH264Encoder*, uint32_t layer)
{
    return layer;
}
uint32_t SliceQId(QelH264Encoder*, uint32_t)
{
    return 0;
}
uint8_t SliceTl0(QelH264Encoder*, uint32_t)
{
    return ScriptedEncoder::Get().tl0;
}
uint16_t SliceIdr(QelH264Encoder*, uint32_t)
{
    return ScriptedEncoder::Get().idrPicId;
}
uint32_t SliceQp(QelH264Encoder*, uint32_t layer)
{
    return 30 + layer;
}
bool Skipped(QelH264Encoder*)
{
    return ScriptedEncoder::Get().frameSkipped;
}
// Writes a type 14 unit with the intra flag and temporal id of the calling thread's slice. It must
// run on a slice thread, as t_sliceThread selects the state.
QelH264Status Prefix(QelH264Encoder*, QelDataBuffer* buffer)
{
    if (ScriptedEncoder::Get().failPrefix)
        return QEL_H264_STATUS_GeneralError;
    const ScriptedEncoder::ThreadState& st = State(t_sliceThread);
    Bytes nal = {0x6E};
    const Bytes ext = SvcExtension(st.intra, 0, 0, NalTemporalId(st.tId));
    nal.insert(nal.end(), ext.begin(), ext.end());
    return WriteNal(buffer, nal);
}
// Builds a minimal SEI unit: header, type, size, payload and the closing 0x80. Type and size take
// one byte each, which holds only for values below 255.
QelH264Status Sei(QelH264Encoder*, uint32_t type, QelDataBuffer* buffer)
{
    if (type == 24 && ScriptedEncoder::Get().failScalabilitySei)
        return QEL_H264_STATUS_GeneralError;
    Bytes nal = {0x06, static_cast<uint8_t>(type)};
    if (type == 5)
    {
        const char uuid[] = "ZeltoCodecVerNum3:1.0.0.0";
        // The string's terminating zero is left out of both the size byte and the payload.
        nal.push_back(static_cast<uint8_t>(sizeof uuid - 1));
        nal.insert(nal.end(), uuid, uuid + sizeof uuid - 1);
    }
    else
        nal.insert(nal.end(), {3, 0x5C, 0x5C, 0x5C});
    nal.push_back(0x80);
    return WriteNal(buffer, nal);
}

uint32_t LayerThreads(const QelH264Encoder*)
{
    return ScriptedEncoder::Get().layerThreads;
}

// The entries are positional and must follow the field order of the struct. Several getters share
// one signature, so swapping them would still compile.
const QelSvcEncoderEncoderOps kScriptedOps = {
    Encode,   SliceSQLyr, SliceIsLast, SliceIsI, SliceTId, SliceDId, SliceQId,
    SliceTl0, SliceIdr,   SliceQp,     Skipped,  Prefix,   Sei,      LayerThreads};

// Copies the payload and metadata, so the record does not depend on the packet buffer afterwards.
// With refuse set it returns 0, yet the packet is still recorded.
uint32_t Delegate(QelEncoder*, QelDataBuffer* packet, const QelEncoderPacketMetaData* meta, void*,
                  bool flag)
{
    Host& host = Host::Get();
    SentPacket sent;
    const uint8_t* data = QelDataBufferGetDataConst(packet);
    sent.payload.assign(data, data + QelDataBufferGetLength(packet));
    sent.meta = *meta;
    sent.firstAfterChange = flag;
    std::lock_guard<std::mutex> lock(host.mutex);
    host.packets.push_back(sent);
    return host.refuse ? 0 : static_cast<uint32_t>(sent.payload.size());
}

uint32_t BitRate(QelEncoder*, void*)
{
    return Host::Get().bitRate;
}
} // namespace

// Maps a script's temporal id to the one written in NAL headers: 1 becomes 3, 2 stays 2, and 3 or
// more gives 3. SliceTId reports the unmapped value, so the two can differ.
uint8_t NalTemporalId(uint32_t tId)
{
    static const uint8_t kIds[4] = {0, 3, 2, 3};
    return tId < 4 ? kIds[tId] : 3;
}

// The tag starts after the one-byte header, or after four bytes for type 20, which carries the
// extension. Units that are too short or lack the mark, such as prefix and SEI units, return false
// and leave the output untouched.
bool ReadSliceTag(const Bytes& nal, SliceTag* tag)
{
    const size_t at = NalType(nal) == 20 ? 4 : 1;
    if (nal.size() < at + 6 || nal[at] != kTagMark)
        return false;
    tag->frame = static_cast<uint32_t>((nal[at + 1] - 0x40) << 6 | (nal[at + 2] - 0x40));
    tag->layer = nal[at + 3] - 0x40u;
    tag->thread = nal[at + 4] - 0x40u;
    tag->index = nal[at + 5] - 0x40u;
    return true;
}

void ScriptedEncoder::CloseGate()
{
    std::lock_guard<std::mutex> lock(mutex);
    gateClosed = true;
}

void ScriptedEncoder::OpenGate()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = false;
    }
    gate.notify_all();
}

// Counts the caller as waiting even when the gate is open. The first notification is for anyone
// watching that count on the same condition variable; the wait then releases the mutex so that
// OpenGate can get in.
void ScriptedEncoder::WaitAtGate()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitingAtGate++;
    gate.notify_all();
    gate.wait(lock, [&] { return !gateClosed; });
    waitingAtGate--;
}

ScriptedEncoder& ScriptedEncoder::Get()
{
    static ScriptedEncoder encoder;
    return encoder;
}

void ScriptedEncoder::Install()
{
    QelSvcEncoderSetEncoderOpsForTesting(&kScriptedOps);
}

void ScriptedEncoder::Uninstall()
{
    QelSvcEncoderSetEncoderOpsForTesting(nullptr);
}

// Call this only while no encode is running: one still in progress would later lower activeEncodes
// below zero.
void ScriptedEncoder::Reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    frames.clear();
    encodes = 0;
    requests.clear();
    frameIndex = 0;
    tl0 = 0;
    idrPicId = 0;
    failPrefix = false;
    failScalabilitySei = false;
    frameSkipped = false;
    picture = Picture();
    gateClosed = false;
    waitingAtGate = 0;
    activeEncodes = 0;
    maxActiveEncodes = 0;
}

Host& Host::Get()
{
    static Host host;
    return host;
}

void Host::Reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    packets.clear();
    bitRate = 500000;
    refuse = false;
}

// Returns a copy made under the lock, so a test can walk it while Delegate appends more.
std::vector<SentPacket> Host::Packets()
{
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
}

uint8_t NalType(const Bytes& nal)
{
    return nal.empty() ? 0 : nal[0] & 0x1F;
}

// Splits a STAP-A payload by its 16-bit big-endian sizes: 18 00 02 AA BB gives the single unit AA
// BB. Any other payload, even an empty one, comes back whole as one unit.
std::vector<Bytes> Units(const Bytes& payload)
{
    if (NalType(payload) != 24)
        return {payload};
    std::vector<Bytes> units;
    size_t at = 1;
    while (at + 2 <= payload.size())
    {
        const size_t size = static_cast<size_t>(payload[at] << 8 | payload[at + 1]);
        at += 2;
        // A size running past the end stops the walk; the units already read are kept.
        if (at + size > payload.size())
            break;
        units.emplace_back(payload.begin() + static_cast<ptrdiff_t>(at),
                           payload.begin() + static_cast<ptrdiff_t>(at + size));
        at += size;
    }
    return units;
}

// Fills each luma row with luma plus its row number, modulo 256, so from 60 row 196 is 0. Chroma
// is a neutral 128. Rows are addressed by pitch, which may exceed the width. On success the caller
// must destruct the image.
QelYuv420Image* MakeImage(QelYuv420Image* image, uint32_t width, uint32_t height, uint8_t luma)
{
    if (!QelYuv420ImageConstruct(image, width, height, QelMallocAllocatorGet(),
                                 QelMallocAllocatorGet()))
        return nullptr;
    for (uint32_t y = 0; y < height; y++)
        memset(QelYuv420ImageGetStartPixelY(image) + y * QelYuv420ImageGetPitchY(image),
               static_cast<int>(luma + y), width);
    for (uint32_t y = 0; y < height / 2; y++)
    {
        memset(QelYuv420ImageGetStartPixelU(image) + y * QelYuv420ImageGetPitchU(image), 128,
               width / 2);
        memset(QelYuv420ImageGetStartPixelV(image) + y * QelYuv420ImageGetPitchV(image), 128,
               width / 2);
    }
    return image;
}

void EncoderFixture::SetUp()
{
    ASSERT_TRUE(QelH264ClientPlugInInitialize());
    Host::Get().Reset();
    ScriptedEncoder::Get().Reset();
    ScriptedEncoder::Get().Install();
    // Freezes the monotonic clock at 1000 seconds, so time-dependent behaviour does not vary with
    // the speed of the machine.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
}

void EncoderFixture::TearDown()
{
    // A test that left with the gate closed (a failed assertion) would leave
    // the encoder thread parked at it, and the destruction's join would hang.
    ScriptedEncoder::Get().OpenGate();
    // The instance goes while the scripted operations, the manual clock and the module are still
    // in place, as its encoder thread may use them until it is joined.
    Destroy();
    QelTimeClearManualMonotonicTimeForTesting();
    ScriptedEncoder::Get().Uninstall();
    QelH264ClientPlugInUninitialize();
}

void EncoderFixture::Create(const char* encodingName, uint32_t threads, int32_t sourceType)
{
    QelAllocator* allocator = QelMallocAllocatorGet();
    QelMedia media;
    ASSERT_NE(QelMediaConstruct(&media, 96, encodingName, allocator), nullptr);
    QelMediaSetClockRate(&media, 90000);
    QelSource source;
    ASSERT_NE(QelSourceConstruct(&source, sourceType, 7, allocator), nullptr);
    QelEncoder* encoder =
        QelH264SvcEncoderPlugInGetPlugIn()->create(&source, &media, nullptr, nullptr, allocator);
    // Source and media are released before the result is checked, so a failed creation does not
    // leak them.
    QelSourceDestruct(&source);
    QelMediaDestruct(&media);
    ASSERT_NE(encoder, nullptr);
    instance = QelEncoderCastToH264SvcEncoderPlugIn(encoder);
    QelEncoderSetPacketReadyDelegate(encoder, Delegate);
    QelEncoderSetGetBitRateDelegate(encoder, BitRate);
    QelH264SvcEncoderPlugInSetSynchronous(instance, true);
    if (threads != 1)
        QelH264SvcEncoderPlugInSetMaxThreads(instance, threads);
}

void EncoderFixture::Destroy()
{
    // The null check lets TearDown run after a test has destroyed the instance itself, or after
    // Create failed.
    if (instance != nullptr)
    {
        QelEncoder* base = &instance->base;
        base->plugIn->stop(base);
        base->plugIn->destroy(base);
    }
    instance = nullptr;
}

void EncoderFixture::EncodeOne(uint32_t width, uint32_t height, int64_t elapsed)
{
    QelYuv420Image image;
    ASSERT_NE(MakeImage(&image, width, height, 60), nullptr);
    // A negative elapsed means 33 ms after the previous frame. An explicit value becomes the new
    // base: after 100 ms, the next negative call gives 133 ms.
    elapsed_ = elapsed >= 0 ? elapsed : elapsed_ + QelTimeMsecs(33);
    EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0, QelTimeGetCurrentMonotonicTime());
    QelYuv420ImageDestruct(&image);
}
} // namespace svcenctest

// The decoder tests' host stands in for the receiver; the encoder plug-in's
// instances here have no owning sender, so the sender's services it links
// against are never reached.
uint32_t QelClientSenderGetBitRate(QelClientSender*)
{
    return 0;
}

bool QelClientSenderSetCacheSize(QelClientSender*, uint32_t)
{
    return false;
}

uint32_t QelClientSenderSendEncodedFrame(QelClientSender*, QelDataBuffer*,
                                         const QelEncoderPacketMetaData*, void*, bool)
{
    return 0;
}
