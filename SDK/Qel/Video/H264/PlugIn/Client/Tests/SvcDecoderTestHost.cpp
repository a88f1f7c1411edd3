/*
 * Surrounds the SVC decoder plug-in with controllable neighbours. The builders make NAL units and
 * RTP payloads, and DeliverPacket feeds them to the plug-in's decode entry. On the codec side, the
 * scripted operations take their answers from the delivered bytes and from the shared Script. On
 * the receiver side, the QelClientReceiver functions at the end note what the plug-in reports in
 * the shared Host. Both objects are process-wide with a mutex of their own, so their state carries
 * over from one use to the next until Reset is called.
 */
#include "SvcDecoderTestHost.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/PictureMd5TestSupport.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Media/Common/QelMediaFrame.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelBitstream.h"
#include "SDK/Qel/Video/Common/QelPlane.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/Payload/QelH264SvcRtp.h"

namespace svcdectest
{
namespace
{
QelAllocator* A()
{
    return QelMallocAllocatorGet();
}

std::string Md5Of(const QelYuv420Image* image)
{
    return qeltest::PictureMd5(image);
}

// ---- scripted decoder operations ----

QelH264Decoder* SConstruct(QelH264Decoder* d, const QelH264DecCfg*, QelAllocator*)
{
    // The storage is returned untouched because the scripted codec keeps its state in Script, not
    // in the decoder object.
    return d;
}
void SDestruct(QelH264Decoder*) {}

// Lets the test choose the result through the NAL unit itself: the second last byte is the status
// returned and the last one the number of layers complete, which is how Nal and SvcSlice end their
// units.
QelH264Status SDecode(QelH264Decoder*, const QelDataBuffer* nal, bool, uint32_t ts,
                      uint32_t* layersComplete)
{
    const uint8_t* p = QelDataBufferGetDataConst(nal);
    const Bytes bytes(p, p + QelDataBufferGetLength(nal));
    // The hook is copied under the lock but called outside it, so it may use the script's mutex
    // itself without deadlock.
    std::function<void(const Bytes&, uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().decoded.emplace_back(bytes, ts);
        hook = TheScript().duringDecode;
    }
    if (hook)
        hook(bytes, ts);
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    const uint8_t type = bytes.empty() ? 0 : (bytes[0] & 0x1F);
    // SEI units and units under three bytes carry no status trailer, so they succeed with zero
    // layers.
    if (type == 6 || bytes.size() < 3)
    {
        *layersComplete = 0;
        return QEL_H264_STATUS_Success;
    }
    const auto status = static_cast<QelH264Status>(bytes[bytes.size() - 2]);
    *layersComplete = bytes.back();
    // Only successful slices (types 1 to 5 and 20) become the picture that SGetImage hands out. A
    // parameter set, say type 7, leaves the last timestamp and layer count alone.
    if (status == QEL_H264_STATUS_Success && ((type >= 1 && type <= 5) || type == 20))
    {
        TheScript().lastTimestamp = ts;
        TheScript().lastLayersComplete = *layersComplete;
    }
    return status;
}

QelH264Status SFrameReset(QelH264Decoder*)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().resets++;
    // Statuses queued by the test are used up one per reset; with the queue empty, resets succeed.
    if (TheScript().resetStatuses.empty())
        return QEL_H264_STATUS_Success;
    const QelH264Status s = TheScript().resetStatuses.front();
    TheScript().resetStatuses.pop_front();
    return s;
}

QelH264Status SGetImage(QelH264Decoder*, uint32_t layer, QelYuv420Image* image,
                        QelH264DecodedImageInfo* info, bool* more)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    Script& s = TheScript();
    // Counts requests, including those that a queued status makes fail below.
    s.images++;
    *more = false;
    if (!s.imageStatuses.empty())
    {
        // One status is consumed per request. A queued success falls through and still yields a
        // picture, so successes can be used to delay a failure.
        const QelH264Status st = s.imageStatuses.front();
        s.imageStatuses.pop_front();
        if (st != QEL_H264_STATUS_Success)
            return st;
    }
    QelYuv420Image fresh;
    QelYuv420ImageConstruct(&fresh, 16, 16, QelPlanarAllocatorGetDefault(), A());
    // Luma takes the low byte of the timestamp, which ties a picture to its slice: timestamp 3000
    // (0xBB8) gives 184. Timestamps 256 apart give the same luma.
    memset(QelYuv420ImageGetStartPixelY(&fresh), static_cast<int>(s.lastTimestamp & 0xFF),
           QelYuv420ImageGetPitchY(&fresh) * 16);
    QelYuv420ImageAssign(image, &fresh);
    QelYuv420ImageDestruct(&fresh);
    // The third value is 1 when the last slice completed fewer layers than SSetLayers asked for,
    // for example 2 of 3.
    QelH264DecodedImageInfoConstruct(info, s.lastTimestamp, 0,
                                     s.lastLayersComplete < s.numSLyrs ? 1 : 0, 1);
    // Gives the six layers distinct QPs, 20 to 25, so that a mix-up of layers shows.
    for (uint32_t l = 0; l < 6; l++)
        QelH264DecodedImageInfoSetQp(info, l, static_cast<uint8_t>(20 + l));
    (void)layer;
    return QEL_H264_STATUS_Success;
}

QelH264Status SSetLayers(QelH264Decoder*, uint32_t layers, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().setLayers.emplace_back(layers, mode);
    // SGetImage compares against this count to tell whether a picture lacks layers.
    TheScript().numSLyrs = layers;
    return QEL_H264_STATUS_Success;
}
uint32_t SWidth(const QelH264Decoder*, uint32_t layer)
{
    // The script holds sizes for six layers; a higher index reads as 0 instead of running past the
    // array.
    return layer < 6 ? TheScript().width[layer] : 0;
}
uint32_t SHeight(const QelH264Decoder*, uint32_t layer)
{
    return layer < 6 ? TheScript().height[layer] : 0;
}
QelH264Status SCrop(const QelH264Decoder*, uint32_t, uint16_t* l, uint16_t* r, uint16_t* t,
                    uint16_t* b)
{
    *l = *r = *t = *b = 0;
    return QEL_H264_STATUS_Success;
}
QelH264Status SSar(const QelH264Decoder*, uint32_t, uint16_t* w, uint16_t* h)
{
    *w = *h = 1;
    return QEL_H264_STATUS_Success;
}
const QelH264SvcScalabilityInfoSei* SSsei(const QelH264Decoder*)
{
    return TheScript().haveSsei ? &TheScript().ssei : nullptr;
}
const QelH264SvcScalabilityInfoLyrsNotPresentSei* SLnp(const QelH264Decoder*)
{
    return TheScript().haveLnp ? &TheScript().lnp : nullptr;
}

// Initialised by position, so the order here must follow the members of QelSvcDecoderCodecOps.
const QelSvcDecoderCodecOps kScripted = {SConstruct, SDestruct,  SDecode, SFrameReset,
                                         SGetImage,  SSetLayers, SWidth,  SHeight,
                                         SCrop,      SSar,       SSsei,   SLnp};

Bytes WriteBuffer(const QelDataBuffer* b)
{
    const uint8_t* p = QelDataBufferGetDataConst(b);
    return Bytes(p, p + QelDataBufferGetLength(b));
}

// Inserts emulation prevention bytes into an RBSP.
Bytes Escape(const Bytes& rbsp)
{
    // After two zeros, a byte of 0 to 3 gets a 3 in front: 00 00 01 becomes 00 00 03 01. The count
    // restarts at the inserted byte, so 00 00 00 00 becomes 00 00 03 00 00.
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        if (zeros >= 2 && b <= 3)
        {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}
} // namespace

// ---- host ----

Host& TheHost()
{
    static Host host;
    return host;
}

void Host::Reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The thread pool is forgotten too; a caller that still needs it must save it and put it back,
    // as RunPacketRecords does.
    pool = nullptr;
    firs = clearFirs = notDisplayed = 0;
    held[0] = held[1] = 0;
    nacks.clear();
    clearNacks.clear();
    byteStats.clear();
    frames.clear();
    hashFrames = true;
}

Script& TheScript()
{
    static Script script;
    return script;
}

void Script::Reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    decoded.clear();
    duringDecode = nullptr;
    // The SEI owns memory only while haveSsei is set, so it is destructed before the flag is
    // cleared. Layer widths and heights are left as they were.
    if (haveSsei)
        QelH264SvcScalabilityInfoSeiDestruct(&ssei);
    haveSsei = haveLnp = false;
    lastTimestamp = lastLayersComplete = 0;
    numSLyrs = 1;
    imageStatuses.clear();
    resetStatuses.clear();
    resets = images = 0;
    setLayers.clear();
}

const QelSvcDecoderCodecOps* ScriptedOps()
{
    return &kScripted;
}

// ---- builders ----

Bytes Nal(uint8_t header, uint8_t status, uint8_t layers, size_t fill)
{
    // Layout is header, fill, status, layers. Nal(0x65, 0, 1, 4) gives 65 DA 5A 5A 5A 00 01, and
    // SDecode reads the last two bytes.
    Bytes n(fill + 3, 0x5A);
    n[0] = header;
    // Read as a slice header, the fill starts with first_mb_in_slice 0:
    // every scripted slice opens its picture.
    if (fill > 0)
        n[1] |= 0x80;
    n[fill + 1] = status;
    n[fill + 2] = layers;
    return n;
}

Bytes PacsiNal(const PacsiFields& f)
{
    QelH264SvcPacsi pacsi;
    QelH264SvcPacsiConstruct(&pacsi, A());
    QelH264SvcPacsiHeader& h = pacsi.pacsiHeader;
    h.svcHeader.nri = 3;
    h.svcHeader.tid = f.tid;
    h.svcHeader.did = f.did;
    h.svcHeader.qid = f.qid;
    h.svcHeader.i = f.idr;
    h.svcHeader.o = 1;
    h.x = 1;
    h.y = f.y;
    h.s = f.s;
    h.e = f.e;
    h.tl0PicIdx = f.tl0;
    h.idrPicId = f.idrPicId;
    QelDataBuffer b;
    QelDataBufferConstruct(&b, 64, A());
    QelH264SvcPacsiEncodeToBuffer(&pacsi, &b, A());
    // The bytes are copied out before the buffer that holds them is destructed.
    const Bytes out = WriteBuffer(&b);
    QelDataBufferDestruct(&b);
    QelH264SvcPacsiDestruct(&pacsi);
    return out;
}

Bytes SvcSlice(const PacsiFields& f, uint8_t status, uint8_t layers)
{
    QelH264SvcHeader h;
    QelH264SvcHeaderConstruct(&h);
    h.nri = 3;
    h.type = 20;
    h.i = f.idr;
    h.did = f.did;
    h.qid = f.qid;
    h.tid = f.tid;
    h.o = 1;
    QelDataBuffer b;
    QelDataBufferConstruct(&b, 16, A());
    QelH264SvcHeaderEncodeToBuffer(&h, &b, A());
    Bytes out = WriteBuffer(&b);
    QelDataBufferDestruct(&b);
    // Two filler bytes stand for slice data, then comes the same status and layers trailer as in
    // Nal.
    out.insert(out.end(), {0x11, 0x22, status, layers});
    return out;
}

Bytes StapA(const std::vector<Bytes>& units)
{
    // 0x78 is NRI 3 with type 24, the STAP-A. Each unit follows its size in two bytes, high byte
    // first: 300 is written as 01 2C. A unit must therefore stay below 65536 bytes.
    Bytes out = {0x78};
    for (const Bytes& u : units)
    {
        out.push_back(static_cast<uint8_t>(u.size() >> 8));
        out.push_back(static_cast<uint8_t>(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::vector<Bytes> FuA(const Bytes& nal, size_t pieces)
{
    std::vector<Bytes> out;
    // The NAL header is not sent as data, since the two FU bytes carry its bits. The unit must
    // have at least that one byte.
    const size_t body = nal.size() - 1;
    for (size_t i = 0; i < pieces; i++)
    {
        // Multiplying before dividing spreads the remainder and leaves no gaps: a body of 10 in 3
        // pieces covers 1 to 3, 4 to 6 and 7 to 10.
        const size_t from = 1 + body * i / pieces;
        const size_t to = 1 + body * (i + 1) / pieces;
        // The first byte keeps the F and NRI bits with type 28; the second holds the start bit,
        // the end bit and the original type. A 0x65 unit in three pieces gives 7C 85, 7C 05 and 7C
        // 45.
        Bytes p = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
                   static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == pieces ? 0x40 : 0) |
                                        (nal[0] & 0x1F))};
        p.insert(p.end(), nal.begin() + static_cast<long>(from),
                 nal.begin() + static_cast<long>(to));
        out.push_back(p);
    }
    return out;
}

void FillSsei(QelH264SvcScalabilityInfoSei* sei, uint32_t numD, uint32_t numT)
{
    // Constructs the SEI in the caller's storage, so the caller has to destruct it. Entries run
    // through the spatial layers within each temporal one: with numD 2, the layer d 1, t 1 has
    // index 3.
    QelH264SvcScalabilityInfoSeiConstruct(sei, numD * numT, A());
    for (uint32_t t = 0; t < numT; ++t)
        for (uint32_t d = 0; d < numD; ++d)
        {
            QelH264SvcScalabilityInfoSeiLyrCfg* layer =
                QelH264SvcScalabilityInfoSeiGetLyrCfg(sei, t * numD + d);
            QelH264SvcScalabilityInfoSeiLyrCfgSetDId(layer, static_cast<uint8_t>(d));
            QelH264SvcScalabilityInfoSeiLyrCfgSetTId(layer, static_cast<uint8_t>(t));
            QelH264SvcScalabilityInfoSeiLyrCfgSetQId(layer, 0);
            layer->frm_size_info_present_flag = true;
            // Sizes start at 160x96 and double per spatial layer, stored as macroblocks minus one:
            // 9 and 5 for d 0, 19 and 11 for d 1.
            layer->frm_width_in_mbs_minus1 = static_cast<uint16_t>((160u << d) / 16 - 1);
            layer->frm_height_in_mbs_minus1 = static_cast<uint16_t>((96u << d) / 16 - 1);
        }
}

Bytes SseiNal(uint32_t numD, uint32_t numT)
{
    QelH264SvcScalabilityInfoSei sei;
    FillSsei(&sei, numD, numT);
    Bytes buffer(8192);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer.data(), buffer.size());
    // 24 is the SEI payload type of scalability information.
    QelPutBits(&bs, 24, 8);
    QelH264SvcScalabilityInfoSeiSetRbsp(&bs, &sei);
    QelPutTrailingBits(&bs);
    // A partly filled last byte counts as a whole one.
    const Bytes rbsp(buffer.data(), buffer.data() + bs.byteIndex + (bs.bitOffset ? 1 : 0));
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    Bytes nal = {0x06};
    // Escaping needs the finished RBSP, because a run of zeros can cross field boundaries. The NAL
    // header stays outside it.
    const Bytes escaped = Escape(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// ---- instances ----

QelDecoder* CreateDecoder(const char* encodingName, uint32_t clockRate, int32_t sourceType)
{
    QelSource source;
    QelSourceConstruct(&source, sourceType, 77, A());
    QelMedia media;
    QelMediaConstruct(&media, 96, encodingName, A());
    media.clockRate = clockRate;
    // The host's address merely serves as a receiver handle: the receiver functions below ignore
    // the pointer and go to TheHost directly.
    QelDecoder* decoder = QelH264SvcDecoderPlugInGetPlugIn()->create(
        &source, &media, reinterpret_cast<QelClientReceiver*>(&TheHost()), nullptr, A());
    QelMediaDestruct(&media);
    QelSourceDestruct(&source);
    return decoder;
}

// Wraps the payload as the packet description of a media payload, the form in which the plug-in's
// decode entry is given it, and returns that entry's verdict.
bool DeliverPacket(QelDecoder* decoder, uint16_t seq, uint32_t ts, const Bytes& payload)
{
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, A());
    header.sequenceNumber = seq;
    header.timestamp = ts;
    QelMediaPayload mp;
    QelMediaPayloadConstructDefault(&mp, A());
    QelMediaDescription desc;
    QelMediaDescriptionConstructFromBuffer(&desc,
                                           QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET),
                                           payload.data(), payload.size(), A());
    QelMediaPayloadInsertMediaDescriptionByFormat(
        &mp, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET), &desc);
    QelMediaDescriptionDestruct(&desc);
    const bool ok = QelH264SvcDecoderPlugInGetPlugIn()->decode(decoder, &header, &mp);
    QelMediaPayloadDestruct(&mp);
    QelRtpHeaderDestruct(&header);
    return ok;
}

// Turns arbitrary bytes into a packet sequence. A record is a signed sequence step, a byte with
// the timestamp step in its low three bits and milliseconds of clock advance in the upper five, a
// length, then the payload. From the start, 01 09 02 AA BB sends AA BB with sequence number 1001
// and timestamp 3000 after 1 ms. Rejected packets don't end the run; false means only that no
// decoder could be created.
bool RunPacketRecords(const uint8_t* data, size_t size)
{
    // Backward steps rely on unsigned wrap-around: adding 0u - 3000u takes 3000 off the timestamp.
    static constexpr uint32_t kTimestampSteps[8] = {0,       3000,    1500,          0u - 3000u,
                                                    5400000, 5400001, 0u - 5400001u, 90000};
    QelDecoder* decoder = CreateDecoder(size % 2 == 0 ? "H264-SVC" : "H264");
    if (decoder == nullptr)
        return false;
    uint16_t seq = 1000;
    uint32_t ts = 0;
    // A tail shorter than the three header bytes is ignored.
    for (size_t i = 0; i + 3 <= size;)
    {
        seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[i]));
        ts += kTimestampSteps[data[i + 1] & 7];
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(data[i + 1] >> 3));
        const size_t length = data[i + 2];
        i += 3;
        // A length beyond the end of the input is cut to what is left, so the last record may be
        // short or even empty.
        const size_t n = length < size - i ? length : size - i;
        DeliverPacket(decoder, seq, ts, Bytes(data + i, data + i + n));
        i += n;
    }
    // One worker takes the packets in order; the end waits for it.
    QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        // Drops the recorded units so that repeated runs don't pile them up; the rest of the
        // script stays for the next run.
        TheScript().decoded.clear();
    }
    // Reset clears the pool, yet the next decoder created will ask for it, so it is carried
    // across.
    QelThreadPool* pool = TheHost().pool;
    TheHost().Reset();
    TheHost().pool = pool;
    return true;
}
} // namespace svcdectest

// ---- the receiver's host services, recorded ----

using svcdectest::TheHost;

bool QelClientReceiverProcessMedia(QelClientReceiver*, QelMediaFrame* frame)
{
    QelVideoFrame* video = QelVideoFrameCastFromMediaFrame(frame);
    // Zeroed first, because a frame that is not video is still recorded, with empty fields.
    svcdectest::FrameRecord rec{};
    if (video != nullptr)
    {
        auto* image = static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(video));
        // Undoes the factor of 1000 that QelClientReceiverGetNtpTimestamp applies, so 90000000
        // reads as RTP timestamp 90000.
        rec.rtpTimestamp = static_cast<uint32_t>(QelVideoFrameGetTimeStamp(video) / 1000);
        rec.md5 = image != nullptr && TheHost().hashFrames ? svcdectest::Md5Of(image) : "";
        rec.width = QelVideoFrameGetWidth(video);
        rec.height = QelVideoFrameGetHeight(video);
        rec.info =
            *reinterpret_cast<const QelH264SvcDecoderFrame*>(QelVideoFrameGetCodecData(video));
        rec.quality = QelVideoFrameGetQuality(video);
        rec.interpolated = QelVideoFrameGetInterpolated(video);
    }
    // Taken only now, so that hashing the picture doesn't hold up other threads that report to the
    // host.
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().frames.push_back(rec);
    return true;
}

void QelClientReceiverUpdateDecodedFrameRate(QelClientReceiver*, bool)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().notDisplayed++;
}

void QelClientReceiverUpdateCodecSpecificByteStats(QelClientReceiver*, uint32_t index,
                                                   uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().byteStats.emplace_back(index, bytes);
}

QelThreadPool* QelClientReceiverGetCodecThreadPool(QelClientReceiver*)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    return TheHost().pool;
}

void QelClientReceiverSendFir(QelClientReceiver*)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().firs++;
}

void QelClientReceiverClearFir(QelClientReceiver*)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().clearFirs++;
}

bool QelClientReceiverSendNack(QelClientReceiver*, uint16_t seq)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().nacks.push_back(seq);
    return true;
}

bool QelClientReceiverClearNack(QelClientReceiver*, uint16_t seq)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    TheHost().clearNacks.push_back(seq);
    return true;
}

bool QelClientReceiverIsSendingNack(QelClientReceiver*, uint16_t)
{
    // Denies a pending NACK whatever has been recorded in nacks.
    return false;
}

int64_t QelClientReceiverGetNtpTimestamp(QelClientReceiver*, uint32_t rtpTimestamp)
{
    return static_cast<int64_t>(rtpTimestamp) * 1000;
}

int64_t QelClientReceiverGetElapsedTime(QelClientReceiver*, uint32_t rtpTimestamp,
                                        uint32_t clockRate)
{
    // Nanoseconds: 45000 at 90000 Hz gives 500000000. Even the largest 32-bit timestamp times
    // 1000000000 fits in the signed 64-bit product, and a zero clock rate gives 0 rather than a
    // division by zero.
    return clockRate == 0 ? 0 : static_cast<int64_t>(rtpTimestamp) * 1000000000 / clockRate;
}

void QelClientReceiverPacketsLost(QelClientReceiver*, uint32_t) {}
void QelClientReceiverPacketsConcealed(QelClientReceiver*, uint32_t) {}
void QelClientReceiverPicturesHeld(QelClientReceiver*, QelPicturesHeldReason reason, uint64_t count)
{
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    // The reason is used directly as the index into held, whose two entries Host::Reset zeroes;
    // counts add up over calls.
    TheHost().held[reason] += count;
}
