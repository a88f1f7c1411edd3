/*
 * Tests the writer and reader of H.264 sequence parameter sets against each other and against
 * fixed bits. Records filled by QelInitSps go through the writer, the NAL reader and the SPS
 * reader, and must come back equal once AsRead has adjusted the fields that the stream does not
 * carry. Streams the writer cannot produce, such as other picture order types or refused features,
 * are put together bit by bit from Fields by Build and handed straight to the reader by Parse. The
 * remaining tests pin exact bytes, short buffers, truncated data, emulation prevention and the
 * writer's assertions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "H264Records.h"
#include "H264TestSupport.h"
#include "QelH264HighLevel.h"

using namespace h264test;

namespace
{
// Writes the SPS NAL unit, reads it back through the NAL reader and the SPS
// reader.
struct SpsTrip
{
    Bytes nal;
    // Return value of the writer, which is 0 when it fails. It counts the whole NAL unit, header
    // and emulation prevention bytes included.
    uint32_t writtenBits = 0;
    uint8_t type = 0;
    QelH264SpsStatus status = QEL_H264_SPS_STATUS_GeneralError;
    // Compared with rbspBits to show that the reader consumed the RBSP to its end, trailing bits
    // included.
    uint32_t bitsRead = 0;
    uint64_t rbspBits = 0;
};

// The NAL is written without a start code, so its first byte is the NAL header. The checks in here
// are EXPECTs and do not stop the trip, so a caller still has to assert writtenBits and status
// before it relies on out.
SpsTrip RoundTrip(const QelH264Sps& sps, QelH264Sps* out)
{
    SpsTrip t;
    Bytes buffer(2048);
    QelBitstream bs = Over(buffer);
    t.writtenBits = QelPutSpsByteStreamNal(&bs, &sps, false);
    t.nal = Written(bs);
    QelBitstream in = Over(t.nal);
    Bytes rbspBuffer(2048);
    QelBitstream rbsp = Over(rbspBuffer);
    uint8_t refIdc;
    bool more;
    EXPECT_EQ(QelGetNalUnit(&in, &rbsp, &refIdc, &t.type, &more, false), QEL_H264_STATUS_Success);
    EXPECT_EQ(refIdc, 3);
    // dataEnd counts bytes, while the reader reports bits.
    t.rbspBits = rbsp.dataEnd * 8;
    // NAL type 15 is the subset SPS, so the type found in the stream, not the record's profile,
    // decides whether the reader expects the extension.
    t.status = QelGetSpsRbsp(&rbsp, out, t.type == 15, &t.bitsRead);
    return t;
}

// What the reader gives for a record: the extension fields exist only in a
// subset SPS, and there the reference phases follow the layer's.
QelH264Sps AsRead(const QelH264Sps& sps)
{
    QelH264Sps e = sps;
    if (sps.profile_idc != 83)
    {
        e.inter_layer_deblocking_filter_control_present_flag = false;
        e.chroma_phase_x_plus1_flag = false;
        e.chroma_phase_y_plus1 = 0;
    }
    else
    {
        // The writer only takes extended_spatial_scalability 0, where the reference phases are not
        // in the stream. The reader then fills them from the layer's own phases, so the expected
        // record must do the same.
        e.seq_ref_layer_chroma_phase_x_plus1_flag = e.chroma_phase_x_plus1_flag;
        e.seq_ref_layer_chroma_phase_y_plus1 = e.chroma_phase_y_plus1;
    }
    return e;
}

// An SPS RBSP built field by field.
struct Fields
{
    // The defaults describe a progressive 4:2:0 High profile SPS that parses without error, so a
    // test changes only the fields it is about. The id is 3 rather than 0 so that a check on it
    // can tell a value read from a cleared one.
    uint32_t profile = 100, level = 30, id = 3;
    uint32_t chroma = 1, lumaDepth = 0, chromaDepth = 0, bypass = 0, scaling = 0;
    // Holds the coded value, log2_max_frame_num_minus4: 4 means frame numbers of 8 bits. The
    // reader refuses 13.
    uint32_t log2MaxFrameNum = 4, pocType = 2;
    uint32_t frameMbsOnly = 1;
    bool vui = false;
    uint32_t nalHrdCount = 1; // cpb_cnt_minus1 + 1 of a VUI's NAL HRD
    // subset SPS
    uint32_t ess = 0, phaseX = 1, phaseY = 1, refPhaseX = 1, refPhaseY = 1;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    // tcoeff, svcVui and ext2 are single flags. svcVuiCount is the real number of entries, written
    // as count minus one, and matters only when svcVui is set.
    uint32_t tcoeff = 0, svcVui = 0, svcVuiCount = 1, ext2 = 0;
    uint32_t stopBit = 1;
};

// Writes the syntax elements in stream order, with no check of their values, so that out of range
// ones reach the reader. The caller must pass the same subset flag to Parse, or the extension is
// left out or not expected.
Bytes Build(const Fields& f, bool subset)
{
    BitWriter w;
    w.u(8, f.profile).u(8, 0).u(8, f.level).ue(f.id);
    // Only these profiles get the chroma and bit depth fields here. Another profile that carries
    // them, such as 118, must be added before Fields can use it, or the reader would take the
    // later fields for them.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244 ||
        f.profile == 83)
        w.ue(f.chroma).ue(f.lumaDepth).ue(f.chromaDepth).u(1, f.bypass).u(1, f.scaling);
    w.ue(f.log2MaxFrameNum).ue(f.pocType);
    if (f.pocType == 0)
        w.ue(7);
    // One signed offset for non-reference pictures, one for the bottom field, then a count of 3
    // and as many cycle offsets. The mix of signs and the large 100000 exercise both directions
    // and long codes of the signed Exp-Golomb reader.
    if (f.pocType == 1)
        w.u(1, 1).se(-5).se(9).ue(3).se(1).se(-2).se(100000);
    // 2 reference frames, no gaps in frame_num, then width and height minus one: 21 and 17 stand
    // for 22 by 18 macroblocks, or 352x288.
    w.ue(2).u(1, 0).ue(21).ue(17).u(1, f.frameMbsOnly);
    // mb_adaptive_frame_field_flag is in the stream only when field coding is possible.
    if (!f.frameMbsOnly)
        w.u(1, 0);
    w.u(1, 1).u(1, 0).u(1, f.vui);
    if (f.vui)
    {
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1,
                                            0); // no aspect, overscan, signal, chroma loc, timing
        w.u(1, 1).ue(f.nalHrdCount - 1).u(4, 0).u(4, 0);
        // An HRD has at most 32 entries. With a count of 33 the coded value 32 is already out of
        // range, so a 33rd entry is not needed for the refusal.
        for (uint32_t i = 0; i < f.nalHrdCount && i < 32; ++i)
            w.ue(99).ue(199).u(1, 0);
        // Four 5-bit lengths with distinct values, so that a swapped or shifted read shows. The
        // last one, 4, is time_offset_length, which Refusals checks.
        w.u(5, 1).u(5, 2).u(5, 3).u(5, 4);
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0); // no VCL HRD, low delay, no pic struct, no restriction
    }
    if (subset)
    {
        w.u(1, 1).u(2, f.ess).u(1, f.phaseX).u(2, f.phaseY);
        // The reference phases and the four offsets are present only for
        // extended_spatial_scalability 1. Values 2 and 3 go on directly with the next flag.
        if (f.ess == 1)
            w.u(1, f.refPhaseX).u(2, f.refPhaseY).se(f.left).se(f.top).se(f.right).se(f.bottom);
        w.u(1, f.tcoeff);
        if (f.tcoeff)
            w.u(1, 1);
        w.u(1, 1).u(1, f.svcVui);
        if (f.svcVui)
        {
            w.ue(f.svcVuiCount - 1);
            // Each entry takes 14 bits. The id has three bits and wraps, so entry 23 gets 23 % 8 =
            // 7, and the last bit sets the pic_struct flag; Refusals checks both to prove that the
            // reader kept in step over all entries.
            for (uint32_t i = 0; i < f.svcVuiCount && i < 30; ++i)
                w.u(3, i % 8).u(3, 2).u(4, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 1);
        }
        w.u(1, f.ext2);
    }
    w.u(1, f.stopBit);
    return w.bytes();
}

// Takes the RBSP by value because the bitstream needs a writable buffer of its own. A caller can
// so pass a temporary or reuse its bytes unchanged.
QelH264SpsStatus Parse(Bytes rbsp, QelH264Sps* sps, bool subset, uint32_t* bits = nullptr)
{
    QelBitstream bs = Over(rbsp);
    uint32_t read = 0;
    const QelH264SpsStatus status = QelGetSpsRbsp(&bs, sps, subset, &read);
    if (bits)
        *bits = read;
    return status;
}
} // namespace

TEST(QelH264Sps, EncoderSpsLevelsAndCrops)
{
    // The macroblock counts are given separately from the pixel size, and cropping covers the
    // difference in units of two luma samples. For 1920x1080 in 120x68 macroblocks the coded
    // height is 1088, so the bottom crop is (1088 - 1080) / 2 = 4. For 174x98 in 11x7 the crops
    // are (176 - 174) / 2 = 1 and (112 - 98) / 2 = 7.
    const struct
    {
        uint32_t w, h, wMbs, hMbs;
        bool level22;
        double fps;
        uint8_t level;
        uint16_t cropRight, cropBottom;
    } cases[] = {
        {352, 288, 22, 18, false, 30, 13, 0, 0},
        {352, 288, 22, 18, false, 15, 12, 0, 0},
        {352, 288, 22, 18, true, 30, 22, 0, 0},
        {176, 144, 11, 9, false, 30, 12, 0, 0}, // 99 macroblocks
        {640, 480, 40, 30, false, 30, 30, 0, 0},
        {1280, 720, 80, 45, false, 30, 40, 0, 0},
        {1920, 1080, 120, 68, false, 30, 50, 0, 4},
        {320, 180, 20, 12, false, 30, 13, 0, 6},
        {174, 98, 11, 7, false, 30, 12, 1, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        QelH264Sps sps;
        // Fills the record with a nonzero pattern, so that the zero checks below prove that
        // QelInitSps clears it rather than relying on what the stack held.
        std::memset(&sps, 0x5A, sizeof sps);
        ASSERT_EQ(QelInitSps(&sps, 66, 1, c.level22, c.w, c.h, c.wMbs, c.hMbs, 2, c.fps), &sps);
        EXPECT_EQ(sps.level_idc, c.level);
        EXPECT_EQ(sps.frame_cropping_flag, c.cropRight != 0 || c.cropBottom != 0);
        EXPECT_EQ(sps.frame_crop_left_offset, 0);
        EXPECT_EQ(sps.frame_crop_top_offset, 0);
        EXPECT_EQ(sps.frame_crop_right_offset, c.cropRight);
        EXPECT_EQ(sps.frame_crop_bottom_offset, c.cropBottom);
        EXPECT_EQ(sps.pic_width_in_mbs_minus1, c.wMbs - 1);
        EXPECT_EQ(sps.pic_height_in_map_units_minus1, c.hMbs - 1);
        EXPECT_EQ(sps.log2_max_frame_num_minus4, 4);
        EXPECT_EQ(sps.pic_order_cnt_type, 2);
        EXPECT_EQ(sps.num_ref_frames, 2);
        EXPECT_TRUE(sps.gaps_in_frame_num_value_allowed_flag);
        EXPECT_TRUE(sps.direct_8x8_inference_flag);
        EXPECT_FALSE(sps.vui_parameters_present_flag);
        EXPECT_EQ(sps.vui.sar_width, 0) << "the whole record is cleared";
        EXPECT_EQ(sps.offset_for_ref_frame[255], 0);
    }
}

TEST(QelH264Sps, BaselineSpsNalUnitBytes)
{
    QelH264Sps sps;
    QelInitSps(&sps, 66, 0, false, 352, 288, 22, 18, 1, 30);
    Bytes buffer(32);
    QelBitstream bs = Over(buffer);
    EXPECT_EQ(QelPutSpsByteStreamNal(&bs, &sps, true), 104u);
    // After the start code and header 67 come profile 66, the constraint flags E0 and level 13.
    // The bits from 95 on are id 0 (1), 4 (00101), order type 2 (011), 1 reference frame (010),
    // gaps allowed (1), 21 (000010110), 17 (000010010), the flags 1100, the stop bit and four zero
    // bits of alignment.
    EXPECT_EQ(Hex(Written(bs)), "00 00 00 01 67 42 E0 0D 95 A8 58 25 90");

    // Too small a buffer: the writer fails instead of writing past it.
    for (size_t size : {0, 4, 12})
    {
        Bytes small(size);
        QelBitstream s = Over(small);
        EXPECT_EQ(QelPutSpsByteStreamNal(&s, &sps, true), 0u) << size;
    }
}

TEST(QelH264Sps, SubsetSpsExtensionBits)
{
    QelH264Sps sps;
    QelInitSps(&sps, 83, 1, false, 704, 576, 44, 36, 1, 30);
    Bytes buffer(64);
    QelBitstream bs = Over(buffer);
    const uint32_t bits = QelPutSpsByteStreamNal(&bs, &sps, false);
    ASSERT_GT(bits, 0u);
    const Bytes nal = Written(bs);
    EXPECT_EQ(nal[0], 0x6F); // nal_ref_idc 3, type 15
    EXPECT_EQ(nal[2], 0x80); // constraint_set0_flag only
    const std::string s = ToBits(nal.data(), bits);
    // The last set bit is the stop bit, since only alignment zeros follow it. The ten bits before
    // it are the whole extension: deblocking control 1, scalability 00, phase x 1, phase y 01,
    // then four cleared flags.
    const size_t stop = s.find_last_of('1');
    ASSERT_GE(stop, 10u);
    EXPECT_EQ(s.substr(stop - 10, 10), "1"
                                       "00"
                                       "1"
                                       "01"
                                       "0"
                                       "0"
                                       "0"
                                       "0");
}

TEST(QelH264Sps, RecordsRoundTrip)
{
    std::vector<QelH264Sps> records;
    QelH264Sps sps;
    QelInitSps(&sps, 66, 0, false, 352, 288, 22, 18, 1, 30);
    records.push_back(sps);
    // Cropping on all sides, a full VUI with two HRDs.
    QelInitSps(&sps, 77, 31, true, 170, 90, 11, 6, 16, 30);
    sps.frame_crop_left_offset = 1;
    sps.frame_crop_top_offset = 2;
    sps.vui_parameters_present_flag = true;
    FillVui(&sps.vui);
    records.push_back(sps);
    // The other profiles that carry chroma format and bit depths.
    for (uint8_t profile : {100, 110, 122, 244, 44, 86, 118, 128, 138, 139, 134, 135})
    {
        QelInitSps(&sps, profile, 7, false, 1920, 1080, 120, 68, 4, 60);
        records.push_back(sps);
    }
    // Subset SPS: every extension flag and an SVC VUI extension.
    QelInitSps(&sps, 83, 2, false, 1280, 720, 80, 45, 2, 30);
    // The next three differ from the values QelInitSps sets, which SubsetSpsExtensionBits shows as
    // 1, 1 and 1, so a reader that merely assumed defaults would fail.
    sps.inter_layer_deblocking_filter_control_present_flag = false;
    sps.chroma_phase_x_plus1_flag = false;
    sps.chroma_phase_y_plus1 = 2;
    sps.seq_tcoeff_level_prediction_flag = true;
    sps.adaptive_tcoeff_level_prediction_flag = true;
    sps.slice_header_restriction_flag = true;
    sps.svc_vui_parameters_present_flag = true;
    sps.svcVui.vui_ext_num_entries_minus1 = 2;
    for (uint32_t i = 0; i < 3; ++i)
        FillExtLyr(&sps.svcVuiEntries[i], i, i == 1);
    sps.vui_parameters_present_flag = true;
    sps.vui.aspect_ratio_info_present_flag = true;
    // 255 is Extended_SAR, the one value for which sar_width and sar_height are in the stream.
    sps.vui.aspect_ratio_idc = 255;
    sps.vui.sar_width = 16;
    sps.vui.sar_height = 11;
    records.push_back(sps);
    QelInitSps(&sps, 83, 1, false, 320, 180, 20, 12, 1, 15);
    records.push_back(sps);

    for (const QelH264Sps& record : records)
    {
        SCOPED_TRACE(static_cast<int>(record.profile_idc));
        QelH264Sps back;
        const SpsTrip t = RoundTrip(record, &back);
        ASSERT_GT(t.writtenBits, 0u);
        ASSERT_EQ(t.status, QEL_H264_SPS_STATUS_Ok);
        EXPECT_EQ(t.type, record.profile_idc == 83 ? 15 : 7);
        EXPECT_EQ(t.bitsRead, t.rbspBits);
        EXPECT_TRUE(SameSps(back, AsRead(record)));
        // The entries pointer must lead to the record's own array, also when the stream has no SVC
        // VUI.
        EXPECT_EQ(back.svcVui.entries, back.svcVuiEntries);
    }
}

TEST(QelH264Sps, ReaderFieldsOfOtherPictureOrderTypes)
{
    Fields f;
    f.pocType = 0;
    QelH264Sps sps;
    uint32_t bits = 0;
    Bytes rbsp = Build(f, false);
    ASSERT_EQ(Parse(rbsp, &sps, false, &bits), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, 7);
    EXPECT_EQ(sps.num_ref_frames, 2);
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, 21);
    EXPECT_EQ(sps.pic_height_in_map_units_minus1, 17);
    EXPECT_EQ(bits, rbsp.size() * 8);

    f.pocType = 1;
    ASSERT_EQ(Parse(Build(f, false), &sps, false), QEL_H264_SPS_STATUS_Ok);
    EXPECT_TRUE(sps.delta_pic_order_always_zero_flag);
    EXPECT_EQ(sps.offset_for_non_ref_pic, -5);
    EXPECT_EQ(sps.offset_for_top_to_bottom_field, 9);
    EXPECT_EQ(sps.num_ref_frames_in_pic_order_cnt_cycle, 3);
    EXPECT_EQ(sps.offset_for_ref_frame[0], 1);
    EXPECT_EQ(sps.offset_for_ref_frame[1], -2);
    EXPECT_EQ(sps.offset_for_ref_frame[2], 100000);
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, 21);

    // Extended spatial scalability 1 with the layer's phases and no left or
    // top offset is accepted.
    f = Fields{};
    f.profile = 83;
    f.ess = 1;
    // A negative offset shows that it is read as a signed value.
    f.right = -7;
    f.bottom = 12;
    ASSERT_EQ(Parse(Build(f, true), &sps, true), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps.extended_spatial_scalability, 1);
    EXPECT_EQ(sps.seq_scaled_ref_layer_right_offset, -7);
    EXPECT_EQ(sps.seq_scaled_ref_layer_bottom_offset, 12);
    EXPECT_TRUE(sps.slice_header_restriction_flag);

    // The trailing bits are not checked.
    f = Fields{};
    f.stopBit = 0;
    EXPECT_EQ(Parse(Build(f, false), &sps, false), QEL_H264_SPS_STATUS_Ok);
}

TEST(QelH264Sps, Refusals)
{
    // Returns the default Fields with one change applied, so each case differs from a stream that
    // parses only in what it names.
    const auto with = [](auto change)
    {
        Fields f;
        change(f);
        return f;
    };
    // The refusal follows the coded values and not the profile: chroma format 2 gives the same
    // status under profile 100 as under 122. In the phase case the reference phase y is 2 against
    // the layer's 1.
    const struct
    {
        const char* what;
        Fields f;
        bool subset;
        QelH264SpsStatus status;
    } cases[] = {
        {"High 4:2:2", with([](Fields& f) { f.chroma = 2; }), false,
         QEL_H264_SPS_STATUS_UnsupportedChromaFormat},
        {"High 4:2:2 profile", with([](Fields& f) { f.profile = 122, f.chroma = 2; }), false,
         QEL_H264_SPS_STATUS_UnsupportedChromaFormat},
        {"High 10", with([](Fields& f) { f.profile = 110, f.lumaDepth = 2; }), false,
         QEL_H264_SPS_STATUS_UnsupportedLumaBitDepth},
        {"chroma depth", with([](Fields& f) { f.profile = 244, f.chromaDepth = 1; }), false,
         QEL_H264_SPS_STATUS_UnsupportedChromaBitDepth},
        {"bypass", with([](Fields& f) { f.bypass = 1; }), false,
         QEL_H264_SPS_STATUS_TransformBypass},
        {"scaling", with([](Fields& f) { f.scaling = 1; }), false,
         QEL_H264_SPS_STATUS_ScalingMatrix},
        {"frame num", with([](Fields& f) { f.log2MaxFrameNum = 13; }), false,
         QEL_H264_SPS_STATUS_MaxFrameNumTooLarge},
        {"fields", with([](Fields& f) { f.frameMbsOnly = 0; }), false,
         QEL_H264_SPS_STATUS_FieldCoding},
        {"subset of High", with([](Fields&) {}), true, QEL_H264_SPS_STATUS_UnsupportedProfile},
        {"ess 2", with([](Fields& f) { f.profile = 83, f.ess = 2; }), true,
         QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability},
        {"ess 3", with([](Fields& f) { f.profile = 83, f.ess = 3; }), true,
         QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability},
        {"ess phase", with([](Fields& f) { f.profile = 83, f.ess = 1, f.refPhaseY = 2; }), true,
         QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability},
        {"ess top", with([](Fields& f) { f.profile = 83, f.ess = 1, f.top = 2; }), true,
         QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability},
        {"extension 2", with([](Fields& f) { f.profile = 83, f.ext2 = 1; }), true,
         QEL_H264_SPS_STATUS_UnsupportedAdditionalExtension2},
        // A VUI whose HRD fails, or an SVC VUI extension out of range, would
        // leave the rest misread.
        {"HRD count", with([](Fields& f) { f.vui = true, f.nalHrdCount = 33; }), false,
         QEL_H264_SPS_STATUS_GeneralError},
        {"SVC VUI count", with([](Fields& f) { f.profile = 83, f.svcVui = 1, f.svcVuiCount = 25; }),
         true, QEL_H264_SPS_STATUS_GeneralError},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        QelH264Sps sps;
        EXPECT_EQ(Parse(Build(c.f, c.subset), &sps, c.subset), c.status);
        // Profile and id come before the fields refused here, so they are stored even when the
        // parse fails. A caller must go by the status, not by a filled record.
        EXPECT_EQ(sps.profile_idc, c.f.profile) << "the fields read so far stay";
        EXPECT_EQ(sps.seq_parameter_set_id, 3);
    }
    // The same with a good VUI and 24 extension entries parses.
    Fields good;
    good.vui = true;
    // 32 HRD entries here and 24 extension entries below are the highest accepted counts, next to
    // the refused 33 and 25.
    good.nalHrdCount = 32;
    QelH264Sps sps;
    EXPECT_EQ(Parse(Build(good, false), &sps, false), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps.vui.nal_hrd.cpb_cnt_minus1, 31);
    EXPECT_EQ(sps.vui.nal_hrd.time_offset_length, 4);
    good = Fields{};
    good.profile = 83;
    good.svcVui = 1;
    good.svcVuiCount = 24;
    ASSERT_EQ(Parse(Build(good, true), &sps, true), QEL_H264_SPS_STATUS_Ok);
    EXPECT_EQ(sps.svcVui.vui_ext_num_entries_minus1, 23);
    EXPECT_EQ(sps.svcVui.entries[23].vui_ext_dependency_id, 7);
    EXPECT_TRUE(sps.svcVui.entries[23].vui_ext_pic_struct_present_flag);

    // An id of 32 leaves the record untouched.
    Fields f;
    // The first id out of range. Unlike the refusals above, which leave a partly filled record,
    // this one must be found before anything is stored, and the pattern below makes a stray write
    // visible.
    f.id = 32;
    std::memset(&sps, 0xA5, sizeof sps);
    QelH264Sps before = sps;
    EXPECT_EQ(Parse(Build(f, false), &sps, false), QEL_H264_SPS_STATUS_InvalidSpsId);
    EXPECT_EQ(std::memcmp(&sps, &before, sizeof sps), 0);
    f.id = 256; // would be 0 if read into eight bits
    EXPECT_EQ(Parse(Build(f, false), &sps, false), QEL_H264_SPS_STATUS_InvalidSpsId);
}

TEST(QelH264Sps, TruncatedSpsIsRefused)
{
    QelH264Sps sps;
    QelInitSps(&sps, 83, 2, false, 1280, 720, 80, 45, 2, 30);
    sps.vui_parameters_present_flag = true;
    FillVui(&sps.vui);
    sps.svc_vui_parameters_present_flag = true;
    FillExtLyr(&sps.svcVuiEntries[0], 0, true);
    Bytes rbsp(1024);
    QelBitstream w = Over(rbsp);
    const uint32_t bits = QelPutSpsRbsp(&w, &sps);
    ASSERT_GT(bits, 0u);
    // The writer ends with trailing bits up to a byte boundary, so the division loses nothing.
    const uint64_t bytes = bits / 8;
    rbsp.resize(bytes);
    QelH264Sps back;
    ASSERT_EQ(Parse(rbsp, &back, true), QEL_H264_SPS_STATUS_Ok);
    // Stops at bytes - 2. Dropping only the last byte may remove nothing but trailing bits, and
    // the reader does not check those, so that cut could still parse.
    for (uint64_t n = 0; n + 1 < bytes; ++n)
    {
        SCOPED_TRACE(n);
        // Exactly n bytes of buffer, and n bytes of data in the full buffer:
        // the bytes behind the data are never taken for it.
        Bytes cut(rbsp.begin(), rbsp.begin() + static_cast<long>(n));
        EXPECT_EQ(Parse(cut, &back, true), QEL_H264_SPS_STATUS_GeneralError);
        Bytes full = rbsp;
        QelBitstream bs = Over(full);
        bs.dataEnd = n;
        uint32_t read;
        EXPECT_EQ(QelGetSpsRbsp(&bs, &back, true, &read), QEL_H264_SPS_STATUS_GeneralError);
    }
}

TEST(QelH264Sps, NalUnitGetsEmulationPrevention)
{
    // Timing values with many zero bits put 00 00 00 into the RBSP.
    QelH264Sps sps;
    QelInitSps(&sps, 100, 0, false, 640, 480, 40, 30, 1, 30);
    sps.vui_parameters_present_flag = true;
    sps.vui.timing_info_present_flag = true;
    // Two 32-bit fields: the value 1 starts with 31 zero bits, which hold at least three whole
    // zero bytes at any bit alignment. This makes the test independent of the length of the fields
    // before it.
    sps.vui.num_units_in_tick = 1;
    sps.vui.time_scale = 0x100;
    QelH264Sps back;
    const SpsTrip t = RoundTrip(sps, &back);
    ASSERT_EQ(t.status, QEL_H264_SPS_STATUS_Ok);
    EXPECT_TRUE(SameSps(back, AsRead(sps)));
    bool hasEpb = false;
    for (size_t i = 0; i + 2 < t.nal.size(); ++i)
    {
        // Inside a NAL unit two zero bytes must not be followed by 00, 01 or 02, since that could
        // look like a start code. The writer inserts 03 there, and hasEpb proves that this
        // happened at least once.
        EXPECT_FALSE(t.nal[i] == 0 && t.nal[i + 1] == 0 && t.nal[i + 2] <= 2) << i;
        hasEpb |= t.nal[i] == 0 && t.nal[i + 1] == 0 && t.nal[i + 2] == 3;
    }
    EXPECT_TRUE(hasEpb);
    EXPECT_EQ(t.writtenBits, t.nal.size() * 8);
}

// EXPECT_DEATH runs the writer in a child process, so bs stays unused here and serves all three
// cases. The expected texts are the asserted expressions themselves and must change along with
// them. Each case calls QelInitSps again to clear the field the previous one spoiled.
TEST(QelH264SpsDeathTest, WriterInvariants)
{
    QelH264Sps sps;
    Bytes buffer(64);
    QelBitstream bs = Over(buffer);
    QelInitSps(&sps, 100, 0, false, 352, 288, 22, 18, 1, 30);
    sps.seq_scaling_matrix_present_flag = true;
    EXPECT_DEATH(QelPutSpsRbsp(&bs, &sps), "!sps->seq_scaling_matrix_present_flag");
    QelInitSps(&sps, 66, 0, false, 352, 288, 22, 18, 1, 30);
    sps.pic_order_cnt_type = 0;
    EXPECT_DEATH(QelPutSpsRbsp(&bs, &sps), "sps->pic_order_cnt_type == 2");
    QelInitSps(&sps, 83, 0, false, 352, 288, 22, 18, 1, 30);
    sps.extended_spatial_scalability = 1;
    EXPECT_DEATH(QelPutSpsRbsp(&bs, &sps), "sps->extended_spatial_scalability == 0");
}
