#include "X264EncoderOps.h"

#include <cstring>
#include <mutex>

extern "C"
{
#include <x264.h>
}

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/StandIns/QelH264EncoderStandInTesting.h"

namespace svcenctest
{
namespace
{
// The table's functions get no pointer to this state, so there is one instance for the process and
// one x264 encoder at a time.
struct State
{
    std::mutex mutex;
    x264_t* x264 = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    // Goes up by one per picture, since x264 expects increasing timestamps.
    int64_t pts = 0;
    // Counts every picture, as all are in temporal layer 0; it wraps from 255 to 0.
    uint8_t tl0 = 0;
    uint16_t idrPicId = 0;
    bool intra = false;
    // True only for the final slice of a picture, set just before that slice's buffer is
    // requested.
    bool last = false;
};

State& S()
{
    static State state;
    return state;
}

// Clearing the pointer makes a second call harmless, as when Uninstall follows the encoder's
// destruction.
void Close()
{
    if (S().x264 != nullptr)
        x264_encoder_close(S().x264);
    S().x264 = nullptr;
}

// Replaces the buffer's contents with a copy of the bytes. The buffer must already be constructed,
// because the old one is destructed first.
void SetNal(QelDataBuffer* buffer, const uint8_t* data, size_t size)
{
    QelDataBufferDestruct(buffer);
    QelDataBufferConstruct(buffer, size, QelMallocAllocatorGet());
    QelDataBufferSetLength(buffer, size);
    memcpy(QelDataBufferGetData(buffer), data, size);
}

// Length of the Annex B start code: 00 00 01 has its 1 in the third byte and gives 3, 00 00 00 01
// gives 4.
size_t StartCode(const x264_nal_t& nal)
{
    return nal.p_payload[2] == 1 ? 3 : 4;
}

// Starts over with a new x264 encoder for the configured size. If x264 does not open, the record
// keeps its parameter sets and every encode reports a general error.
void Configured(QelH264Encoder* encoder)
{
    Close();
    State& s = S();
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = static_cast<int>(encoder->cfg.width);
    param.i_height = static_cast<int>(encoder->cfg.height);
    param.i_csp = X264_CSP_I420;
    param.i_threads = 1;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    // With no keyframe interval and no scene-cut detection, x264 makes an IDR picture at the start
    // and when one is requested.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    // The parameter sets come from the headers call below and are not repeated in the pictures.
    param.b_repeat_headers = 0;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    // Room for the parameter sets in the first packet of an intra frame.
    param.i_slice_max_size = 1100;
    // A constant quantizer, the same 30 that Qp reports.
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 30;
    x264_param_apply_profile(&param, "baseline");
    s.x264 = x264_encoder_open(&param);
    s.width = encoder->cfg.width;
    s.height = encoder->cfg.height;
    if (s.x264 == nullptr)
        return;
    // x264 owns the units and may reuse their memory on its next call, so everything kept is
    // copied.
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_encoder_headers(s.x264, &nals, &count);
    X264Encoder::Get().reference.clear();
    for (int i = 0; i < count; i++)
    {
        const size_t skip = StartCode(nals[i]);
        // The low five bits of the first byte are the unit type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        const uint8_t type = nals[i].p_payload[skip] & 0x1F;
        if (type == 7)
            SetNal(&encoder->spsNal[0], nals[i].p_payload + skip, nals[i].i_payload - skip);
        else if (type == 8)
            SetNal(&encoder->ppsNal[0][0], nals[i].p_payload + skip, nals[i].i_payload - skip);
        else
            continue;
        X264Encoder::Get().reference.insert(X264Encoder::Get().reference.end(), nals[i].p_payload,
                                            nals[i].p_payload + nals[i].i_payload);
    }
    encoder->numPps[0] = 1;
    encoder->numParamSetNals[0] = 2;
}

// Encodes one picture before returning and calls back on the same thread, once per slice.
QelH264Status Encode(QelH264Encoder*, const uint32_t requests[3], const QelYuv420Image* image,
                     QelH264EncGetOutputBufferFn getOutputBuffer, QelH264EncDeliverSliceFn deliver,
                     void* userData, uint32_t)
{
    State& s = S();
    if (s.x264 == nullptr)
        return QEL_H264_STATUS_GeneralError;
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = QelYuv420ImageGetStartPixelY(image);
    in.img.plane[1] = QelYuv420ImageGetStartPixelU(image);
    in.img.plane[2] = QelYuv420ImageGetStartPixelV(image);
    in.img.i_stride[0] = static_cast<int>(QelYuv420ImageGetPitchY(image));
    in.img.i_stride[1] = static_cast<int>(QelYuv420ImageGetPitchU(image));
    in.img.i_stride[2] = static_cast<int>(QelYuv420ImageGetPitchV(image));
    in.i_type = requests[0] == 3 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = s.pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(s.x264, &nals, &count, &in, &out) < 0)
        return QEL_H264_STATUS_GeneralError;
    X264Encoder& x = X264Encoder::Get();
    x.frames++;
    s.intra = out.b_keyframe != 0;
    if (s.intra)
    {
        x.idrFrames++;
        // Advanced before delivery, so the first IDR picture after Install has id 1.
        s.idrPicId++;
    }
    s.tl0++;
    // The last slice has to be found ahead of the delivery loop, because units of other types may
    // follow it.
    int lastSlice = -1;
    for (int i = 0; i < count; i++)
        if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
            lastSlice = i;
    for (int i = 0; i < count; i++)
    {
        // Units that are not slices are kept in the reference but not delivered.
        x.reference.insert(x.reference.end(), nals[i].p_payload,
                           nals[i].p_payload + nals[i].i_payload);
        if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR)
            continue;
        s.last = i == lastSlice;
        uint32_t budget = 0;
        QelDataBuffer* buffer = getOutputBuffer(0, &budget, userData);
        if (buffer == nullptr)
            return QEL_H264_STATUS_OutputBufferCallbackMemoryError;
        const size_t skip = StartCode(nals[i]);
        const size_t size = static_cast<size_t>(nals[i].i_payload) - skip;
        // The old bytes need not survive, since the whole slice is written over them.
        QelDataBufferEnsureExclusiveCapacityNoCopy(buffer, size, QelMallocAllocatorGet());
        QelDataBufferSetLength(buffer, size);
        memcpy(QelDataBufferGetData(buffer), nals[i].p_payload + skip, size);
        deliver(0, buffer, userData);
    }
    return QEL_H264_STATUS_Success;
}

uint32_t Zero(QelH264Encoder*, uint32_t)
{
    return 0;
}
bool Last(QelH264Encoder*, uint32_t)
{
    return S().last;
}
bool Intra(QelH264Encoder*, uint32_t)
{
    return S().intra;
}
uint8_t Tl0(QelH264Encoder*, uint32_t)
{
    return S().tl0;
}
uint16_t Idr(QelH264Encoder*, uint32_t)
{
    return S().idrPicId;
}
uint32_t Qp(QelH264Encoder*, uint32_t)
{
    return 30;
}
bool NotSkipped(QelH264Encoder*)
{
    return false;
}
// The prefix unit of the base layer in scalable mode: x264's slices are its
// only layer (dependency, quality and temporal ids 0), an IDR picture when
// x264 made one, and the same importance as the slice that follows (x264
// marks IDR pictures highest, its other pictures, all references, high).
QelH264Status Prefix(QelH264Encoder*, QelDataBuffer* buffer)
{
    const bool idr = S().intra;
    // An IDR picture gives 0x6E 0xC0 as the first two bytes (3 << 5 | 14, then 0x80 | 0x40), any
    // other picture 0x4E 0x80.
    const uint8_t unit[5] = {
        uint8_t((idr ? 3 : 2) << 5 | 14), // nal_ref_idc, prefix unit
        uint8_t(0x80 | (idr ? 0x40 : 0)), // svc_extension_flag, idr_flag, priority_id 0
        0x80,                             // no_inter_layer_pred_flag, dependency and quality 0
        0x07,                             // temporal_id 0, output_flag, reserved_three_2bits
        0x20,                             // store_ref_base_pic_flag 0, no extension, trailing bits
    };
    SetNal(buffer, unit, sizeof unit);
    return QEL_H264_STATUS_Success;
}
QelH264Status NoSei(QelH264Encoder*, uint32_t, QelDataBuffer*)
{
    return QEL_H264_STATUS_GeneralError;
}
void Destructed(QelH264Encoder*)
{
    Close();
}

// The entries are matched by position, so their order must follow the table's fields. Zero fills
// four slots.
const QelH264EncoderStandInOps kX264Ops = {Encode,     Zero,   Last,  Intra,      Zero,
                                           Zero,       Zero,   Tl0,   Idr,        Qp,
                                           NotSkipped, Prefix, NoSei, Configured, Destructed};
} // namespace

X264Encoder& X264Encoder::Get()
{
    static X264Encoder encoder;
    return encoder;
}

void X264Encoder::Install()
{
    reference.clear();
    frames = 0;
    idrFrames = 0;
    S().pts = 0;
    S().tl0 = 0;
    S().idrPicId = 0;
    QelH264EncoderStandInSetOpsForTesting(&kX264Ops);
}

void X264Encoder::Uninstall()
{
    QelH264EncoderStandInSetOpsForTesting(nullptr);
    Close();
}
} // namespace svcenctest
