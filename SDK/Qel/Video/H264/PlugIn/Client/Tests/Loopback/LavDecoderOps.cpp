/*
 * Puts libavcodec's H.264 decoder behind the table of codec operations that LavDecoderOps returns.
 * Each decode call feeds in one NAL unit and, once that completes a picture, holds the frame in
 * the Lav hung on the decoder's fi field. The image call copies that frame out once, and a reset
 * discards it. Construction must come before the calls that read fi, and destruction frees what it
 * points to. Decoding and copying add their thread CPU time to one counter shared by all decoders.
 */
#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/Loopback/LavDecoderOps.h"

#include <cstring>
#include <ctime>

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/Common/QelPlane.h"

namespace lavtest
{
namespace
{
struct Lav
{
    AVCodecContext* ctx;
    AVPacket* packet;
    AVFrame* frame;
    // True from the decode call that completes a picture until LavImage takes it or LavReset drops
    // it.
    bool haveFrame;
    uint32_t timestamp;
};
std::atomic<int64_t> g_lavNs{0};

// Time the calling thread spends blocked or preempted is not counted, so both readings of an
// interval must come from the same thread. A reading of 2 s and 5 ns gives 2000000005.
int64_t ThreadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Lav* LavOf(const QelH264Decoder* d)
{
    return static_cast<Lav*>(d->fi);
}

QelH264Decoder* LavConstruct(QelH264Decoder* d, const QelH264DecCfg*, QelAllocator*)
{
    auto* lav = new Lav{};
    lav->ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    // A single thread keeps the decoding work on the caller's thread, the only one ThreadCpuNs
    // measures.
    lav->ctx->thread_count = 1;
    lav->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // NAL units arrive one at a time: a picture ends with its last
    // macroblock, not with each packet.
    lav->ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    avcodec_open2(lav->ctx, nullptr, nullptr);
    lav->packet = av_packet_alloc();
    lav->frame = av_frame_alloc();
    d->fi = lav;
    return d;
}

void LavDestruct(QelH264Decoder* d)
{
    Lav* lav = LavOf(d);
    av_frame_free(&lav->frame);
    av_packet_free(&lav->packet);
    avcodec_free_context(&lav->ctx);
    delete lav;
}

QelH264Status LavDecode(QelH264Decoder* d, const QelDataBuffer* nal, bool, uint32_t ts,
                        uint32_t* layersComplete)
{
    const int64_t start = ThreadCpuNs();
    Lav* lav = LavOf(d);
    const size_t n = QelDataBufferGetLength(nal);
    // The NAL unit gets a four-byte start code in front, so 100 bytes make a 104-byte packet;
    // av_new_packet adds the padding libavcodec needs beyond that size.
    av_new_packet(lav->packet, static_cast<int>(n + 4));
    const uint8_t startCode[4] = {0, 0, 0, 1};
    memcpy(lav->packet->data, startCode, 4);
    memcpy(lav->packet->data + 4, QelDataBufferGetDataConst(nal), n);
    avcodec_send_packet(lav->ctx, lav->packet);
    av_packet_unref(lav->packet);
    *layersComplete = 0;
    // Until a picture is complete this yields nothing, and the call still returns success with
    // zero layers. LavImage must take a finished picture before the next decode, because
    // avcodec_receive_frame first releases the frame's old contents.
    if (avcodec_receive_frame(lav->ctx, lav->frame) == 0)
    {
        lav->haveFrame = true;
        lav->timestamp = ts;
        *layersComplete = 1;
    }
    g_lavNs += ThreadCpuNs() - start;
    return QEL_H264_STATUS_Success;
}

// The plug-in drops a picture that lost slices. libavcodec, fed NAL units
// one at a time, would otherwise wait for that picture's last macroblock
// for ever and refuse every slice after it, the next IDR's too. It has no
// way to drop only the picture under way: everything goes, as nothing but
// an intra picture follows a dropped one.
QelH264Status LavReset(QelH264Decoder* d)
{
    Lav* lav = LavOf(d);
    avcodec_flush_buffers(lav->ctx);
    lav->haveFrame = false;
    return QEL_H264_STATUS_Success;
}

// The picture leaves libavcodec's frame for a picture of the pipeline: the
// copy is the stand-in's, counted with libavcodec.
QelH264Status LavImage(QelH264Decoder* d, uint32_t, QelYuv420Image* image,
                       QelH264DecodedImageInfo* info, bool* more)
{
    const int64_t start = ThreadCpuNs();
    Lav* lav = LavOf(d);
    *more = false;
    if (!lav->haveFrame)
        return QEL_H264_STATUS_NoDecodedImage;
    lav->haveFrame = false;
    const AVFrame* f = lav->frame;
    QelYuv420Image fresh;
    QelYuv420ImageConstruct(&fresh, static_cast<QelUint>(f->width), static_cast<QelUint>(f->height),
                            QelPlanarAllocatorGetDefault(), QelMallocAllocatorGet());
    uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(&fresh),
                          QelYuv420ImageGetStartPixelU(&fresh),
                          QelYuv420ImageGetStartPixelV(&fresh)};
    const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(&fresh), QelYuv420ImageGetPitchU(&fresh),
                                 QelYuv420ImageGetPitchV(&fresh)};
    // Rows are copied singly because the two pitches can differ. A 640x480 picture takes 480 rows
    // of 640 bytes, then 240 rows of 320 for each chroma plane.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p == 0 ? f->height : f->height / 2); y++)
            memcpy(planes[p] + pitches[p] * static_cast<uint64_t>(y),
                   f->data[p] + f->linesize[p] * y,
                   static_cast<size_t>(p == 0 ? f->width : f->width / 2));
    QelYuv420ImageAssign(image, &fresh);
    QelYuv420ImageDestruct(&fresh);
    QelH264DecodedImageInfoConstruct(info, lav->timestamp, 0, 0, 1);
    g_lavNs += ThreadCpuNs() - start;
    return QEL_H264_STATUS_Success;
}

QelH264Status LavSetLayers(QelH264Decoder*, uint32_t, uint32_t)
{
    return QEL_H264_STATUS_Success;
}
uint32_t LavWidth(const QelH264Decoder* d, uint32_t)
{
    return static_cast<uint32_t>(LavOf(d)->ctx->width);
}
uint32_t LavHeight(const QelH264Decoder* d, uint32_t)
{
    return static_cast<uint32_t>(LavOf(d)->ctx->height);
}
// Zero crop fits because libavcodec by default already applies the stream's cropping to its frames
// and dimensions.
QelH264Status LavCrop(const QelH264Decoder*, uint32_t, uint16_t* l, uint16_t* r, uint16_t* t,
                      uint16_t* b)
{
    *l = *r = *t = *b = 0;
    return QEL_H264_STATUS_Success;
}
QelH264Status LavSar(const QelH264Decoder*, uint32_t, uint16_t* w, uint16_t* h)
{
    *w = *h = 1;
    return QEL_H264_STATUS_Success;
}
const QelH264SvcScalabilityInfoSei* LavSsei(const QelH264Decoder*)
{
    return nullptr;
}
const QelH264SvcScalabilityInfoLyrsNotPresentSei* LavLnp(const QelH264Decoder*)
{
    return nullptr;
}

// Entries are matched by position, so their order must follow the members of
// QelSvcDecoderCodecOps.
const QelSvcDecoderCodecOps kLavOps = {LavConstruct, LavDestruct,  LavDecode, LavReset,
                                       LavImage,     LavSetLayers, LavWidth,  LavHeight,
                                       LavCrop,      LavSar,       LavSsei,   LavLnp};
} // namespace

const QelSvcDecoderCodecOps* LavDecoderOps()
{
    return &kLavOps;
}

// Returns the live counter, not a snapshot, so a caller can also reset it between measurements.
std::atomic<int64_t>& LavDecoderCpuNs()
{
    return g_lavNs;
}
} // namespace lavtest
