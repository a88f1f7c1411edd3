// Test tool: decodes an H.264 stream with FFmpeg and prints what FFmpeg
// decoded per macroblock and per motion partition, as the outside truth of
// the decoder's CAVLC tests.
//   qel_h264_mv_export <stream.264>
// Output, one line each, frames in decoding order (the clips have no B
// frames):
//   F <frame>                                   a new frame
//   Q <mbX> <mbY> <qp>                          every macroblock's QP
//   M <x> <y> <w> <h> <mvx> <mvy> <scale>       every list-0 partition: its
//                                               top-left sample, size and
//                                               vector (mvx/scale samples)
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/motion_vector.h>
#include <libavutil/video_enc_params.h>
}

#include <cstdio>

namespace
{
void Print(const AVFrame* frame, int index)
{
    std::printf("F %d\n", index);
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS))
    {
        const auto* par = reinterpret_cast<const AVVideoEncParams*>(sd->data);
        for (unsigned i = 0; i < par->nb_blocks; ++i)
        {
            const AVVideoBlockParams* b =
                av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), i);
            std::printf("Q %d %d %d\n", b->src_x / 16, b->src_y / 16, par->qp + b->delta_qp);
        }
    }
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS))
    {
        const auto* mvs = reinterpret_cast<const AVMotionVector*>(sd->data);
        const size_t count = sd->size / sizeof(AVMotionVector);
        for (size_t i = 0; i < count; ++i)
            if (mvs[i].source < 0)
                std::printf("M %d %d %d %d %d %d %d\n", mvs[i].dst_x - mvs[i].w / 2,
                            mvs[i].dst_y - mvs[i].h / 2, mvs[i].w, mvs[i].h, mvs[i].motion_x,
                            mvs[i].motion_y, mvs[i].motion_scale);
    }
}

int Drain(AVCodecContext* ctx, AVFrame* frame, int* index)
{
    int r;
    while ((r = avcodec_receive_frame(ctx, frame)) == 0)
    {
        Print(frame, (*index)++);
        av_frame_unref(frame);
    }
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : r;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <stream.264>\n", argv[0]);
        return 2;
    }
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], av_find_input_format("h264"), nullptr) < 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0)
        return 1;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "flags2", "+export_mvs", 0);
    av_dict_set(&options, "export_side_data", "venc_params", 0);
    av_dict_set(&options, "threads", "1", 0);
    if (avcodec_open2(ctx, codec, &options) < 0)
        return 1;
    av_dict_free(&options);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int index = 0, status = 0;
    while (status == 0 && av_read_frame(fmt, packet) >= 0)
    {
        status = avcodec_send_packet(ctx, packet) < 0 ? 1 : Drain(ctx, frame, &index);
        av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    if (status == 0)
        status = Drain(ctx, frame, &index);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return status == 0 ? 0 : 1;
}
