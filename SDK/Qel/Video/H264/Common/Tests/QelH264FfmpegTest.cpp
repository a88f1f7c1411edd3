// Outside truth from ffmpeg: parameter sets and SEI messages of x264 streams
// as trace_headers reads them, our own SPS NAL units traced the same way,
// and our SVC NAL units inserted into an x264 stream, which ffmpeg decodes
// to the same frames and removes again. Fixtures/MakeH264Fixtures.sh made
// the files; with QEL_H264_FIXTURE_OUT set these tests write our units
// there instead of checking them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "H264Records.h"
#include "H264TestSupport.h"
#include "QelH264HighLevel.h"
#include "QelH264Sei.h"

using namespace h264test;

namespace
{
// Expects a bare file name; the folder is fixed relative to the test sources.
std::string Fixture(const std::string& name)
{
    return SourceDir() + "/Fixtures/" + name;
}

// Null when the variable is unset. The tests use the result both as the switch for fixture mode
// and as the target folder.
const char* FixtureOut()
{
    return std::getenv("QEL_H264_FIXTURE_OUT");
}

// Binary mode, because a newline translation would change the stream.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Holds one NAL unit in two forms: raw serves to compare or copy units as they are, rbsp to parse
// them.
struct Unit
{
    uint8_t refIdc = 0;
    uint8_t type = 0;
    Bytes raw;  // header and payload as in the stream
    Bytes rbsp; // payload without emulation prevention
};

// The NAL units of an Annex B stream, through our reader.
std::vector<Unit> Split(Bytes stream)
{
    std::vector<Unit> units;
    QelBitstream in = Over(stream);
    // One buffer serves the units in turn. The extra byte keeps it from being empty for an empty
    // stream.
    Bytes storage(stream.size() + 1);
    for (bool more = true; more;)
    {
        Unit u;
        // A missing header is reported as a test failure and ends the split; the units found so
        // far are still returned.
        if (QelGetNalUnitHeader(&in, &u.refIdc, &u.type, true) != QEL_H264_STATUS_Success)
        {
            ADD_FAILURE() << "no NAL unit header at byte " << in.byteIndex;
            break;
        }
        // The header byte has just been consumed, so it lies one back. Starting raw there leaves
        // the start code out, whatever its length.
        const uint64_t header = in.byteIndex - 1;
        // A new stream over the same storage lets each unit start at byte 0; its bytes are copied
        // out below before the next round overwrites them.
        QelBitstream rbsp = Over(storage);
        QelBitstreamReset(&rbsp);
        // Cleared first, so the loop goes on only if the strip call reports another unit.
        more = false;
        EXPECT_EQ(QelStripScPreventionBytes(&in, &rbsp, &more), QEL_H264_STATUS_Success);
        uint64_t end = in.byteIndex;
        // A NAL unit never ends in a zero byte, so zeros here are padding or belong to the next
        // start code. The lower bound keeps the scan inside the unit.
        while (end > header && stream[end - 1] == 0)
            --end;
        u.raw.assign(stream.begin() + static_cast<long>(header),
                     stream.begin() + static_cast<long>(end));
        u.rbsp.assign(storage.begin(), storage.begin() + static_cast<long>(rbsp.dataEnd));
        units.push_back(u);
    }
    return units;
}

// One syntax element of a trace. position is the element's first bit, counted from 0 at the NAL
// unit header, so the position of a final one-bit element plus 1 is the unit's length in bits.
struct TraceLine
{
    uint64_t position;
    std::string name;
    int64_t value;
};

// Reads three columns separated by white space and stops at the first line that doesn't fit. A
// missing file gives an empty list, so callers check the size before relying on it.
std::vector<TraceLine> ReadTrace(const std::string& path)
{
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    TraceLine l;
    while (in >> l.position >> l.name >> l.value)
        lines.push_back(l);
    return lines;
}

using Elements = std::vector<std::pair<std::string, int64_t>>;

// The syntax elements that the record holds, in stream order, named as
// trace_headers names them.
class Expect
{
  public:
    // Appends one element; the order of the calls is the order that is later compared.
    void operator()(const std::string& name, int64_t value) { elements.emplace_back(name, value); }
    // Serves the NAL and the VCL parameters alike, as the trace uses the same names for both.
    // Their place in the sequence tells them apart.
    void Hrd(const QelH264HrdParams& h)
    {
        (*this)("cpb_cnt_minus1", h.cpb_cnt_minus1);
        (*this)("bit_rate_scale", h.bit_rate_scale);
        (*this)("cpb_size_scale", h.cpb_size_scale);
        // The count is stored minus 1, so a value of 0 still lists one schedule, with the index
        // [0] in its names.
        for (int i = 0; i <= h.cpb_cnt_minus1; ++i)
        {
            const std::string at = "[" + std::to_string(i) + "]";
            (*this)("bit_rate_value_minus1" + at, h.bit_rate_value_minus1[i]);
            (*this)("cpb_size_value_minus1" + at, h.cpb_size_value_minus1[i]);
            (*this)("cbr_flag" + at, h.cbr_flag[i]);
        }
        (*this)("initial_cpb_removal_delay_length_minus1",
                h.initial_cpb_removal_delay_length_minus1);
        (*this)("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1);
        (*this)("dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1);
        (*this)("time_offset_length", h.time_offset_length);
    }
    Elements elements;
};

// Follows the SPS syntax from top to bottom. Each condition has to match the one that decides
// whether the element is coded; otherwise the list has a line more or less than the trace.
Elements Expected(const QelH264Sps& s)
{
    Expect e;
    e("profile_idc", s.profile_idc);
    e("level_idc", s.level_idc);
    e("seq_parameter_set_id", s.seq_parameter_set_id);
    // Of the profiles used here, 100 and 83 code this flag, while 66 and 77 go straight on to the
    // frame number length.
    if (s.profile_idc == 100 || s.profile_idc == 83)
        e("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
    e("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
    e("pic_order_cnt_type", s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0)
        e("log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
    // The trace uses another name than the record here, as it does for the gaps flag below and for
    // max_num_reorder_frames in the bitstream restrictions.
    e("max_num_ref_frames", s.num_ref_frames);
    e("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
    e("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
    e("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
    e("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
    e("frame_cropping_flag", s.frame_cropping_flag);
    if (s.frame_cropping_flag)
    {
        e("frame_crop_left_offset", s.frame_crop_left_offset);
        e("frame_crop_right_offset", s.frame_crop_right_offset);
        e("frame_crop_top_offset", s.frame_crop_top_offset);
        e("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
    }
    e("vui_parameters_present_flag", s.vui_parameters_present_flag);
    // Without VUI the syntax ends here, and values left in s.vui must not be listed.
    if (!s.vui_parameters_present_flag)
        return e.elements;
    const QelH264VuiParams& v = s.vui;
    e("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
    if (v.aspect_ratio_info_present_flag)
    {
        e("aspect_ratio_idc", v.aspect_ratio_idc);
        // Width and height are coded for the extended ratio 255 only; other values stand for a
        // ratio by themselves.
        if (v.aspect_ratio_idc == 255)
        {
            e("sar_width", v.sar_width);
            e("sar_height", v.sar_height);
        }
    }
    e("overscan_info_present_flag", v.overscan_info_present_flag);
    if (v.overscan_info_present_flag)
        e("overscan_appropriate_flag", v.overscan_appropriate_flag);
    e("video_signal_type_present_flag", v.video_signal_type_present_flag);
    if (v.video_signal_type_present_flag)
    {
        e("video_format", v.video_format);
        e("video_full_range_flag", v.video_full_range_flag);
        e("colour_description_present_flag", v.colour_description_present_flag);
        if (v.colour_description_present_flag)
        {
            e("colour_primaries", v.colour_primaries);
            e("transfer_characteristics", v.transfer_characteristics);
            e("matrix_coefficients", v.matrix_coefficients);
        }
    }
    e("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
    if (v.chroma_loc_info_present_flag)
    {
        e("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
        e("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
    }
    e("timing_info_present_flag", v.timing_info_present_flag);
    if (v.timing_info_present_flag)
    {
        e("num_units_in_tick", v.num_units_in_tick);
        e("time_scale", v.time_scale);
        e("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
    }
    e("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
    if (v.nal_hrd_parameters_present_flag)
        e.Hrd(v.nal_hrd);
    e("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
    if (v.vcl_hrd_parameters_present_flag)
        e.Hrd(v.vcl_hrd);
    // A single flag covers both parameter sets, and it is coded as soon as one of them is present.
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
        e("low_delay_hrd_flag", v.low_delay_hrd_flag);
    e("pic_struct_present_flag", v.pic_struct_present_flag);
    e("bitstream_restriction_flag", v.bitstream_restriction_flag);
    if (v.bitstream_restriction_flag)
    {
        e("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
        e("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
        e("max_bits_per_mb_denom", v.max_bits_per_mb_denom);
        e("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
        e("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
        e("max_num_reorder_frames", v.num_reorder_frames);
        e("max_dec_frame_buffering", v.max_dec_frame_buffering);
    }
    return e.elements;
}

// The trace without the elements the record has no field for.
Elements Held(const std::vector<TraceLine>& trace)
{
    // Names to drop before comparing. A trace element that is neither listed here nor given by
    // Expected makes the comparison fail, so an overlooked element can't pass silently.
    static const char* const implied[] = {
        "forbidden_zero_bit",      "nal_ref_idc",
        "nal_unit_type",           "constraint_set0_flag",
        "constraint_set1_flag",    "constraint_set2_flag",
        "constraint_set3_flag",    "constraint_set4_flag",
        "constraint_set5_flag",    "reserved_zero_2bits",
        "chroma_format_idc",       "bit_depth_luma_minus8",
        "bit_depth_chroma_minus8", "qpprime_y_zero_transform_bypass_flag",
        "frame_mbs_only_flag",     "rbsp_stop_one_bit",
        "rbsp_alignment_zero_bit"};
    Elements held;
    for (const TraceLine& l : trace)
        if (std::find_if(std::begin(implied), std::end(implied),
                         [&](const char* n) { return l.name == n; }) == std::end(implied))
            held.emplace_back(l.name, l.value);
    return held;
}

// Returns the first element of that name. A missing one is reported as a failure, and the -1 lets
// the caller go on.
int64_t TraceValue(const std::vector<TraceLine>& trace, const std::string& name)
{
    for (const TraceLine& l : trace)
        if (l.name == name)
            return l.value;
    ADD_FAILURE() << name << " not in the trace";
    return -1;
}

// Turns the list into text with one line per element, such as sar_width=16, so that a failed
// comparison shows the lines that differ.
std::string Describe(const Elements& elements)
{
    std::ostringstream s;
    for (const auto& [name, value] : elements)
        s << name << '=' << value << '\n';
    return s.str();
}

// Our own SPS records, written and traced by ffmpeg.
std::vector<std::pair<std::string, QelH264Sps>> OwnRecords()
{
    // Each name becomes part of the fixture's file name, so renaming a record calls for new
    // fixtures.
    std::vector<std::pair<std::string, QelH264Sps>> records;
    QelH264Sps sps;
    // The sizes come in pixels and then in macroblocks of 16: 352 x 288 is exactly 22 x 18.
    QelInitSps(&sps, 66, 0, false, 352, 288, 22, 18, 1, 30);
    records.emplace_back("baseline", sps);
    // 200 x 120 is no multiple of 16: 13 x 8 macroblocks cover 208 x 128, so this record needs
    // cropping. The same variable is initialised anew for each record, and the vector keeps
    // copies.
    QelInitSps(&sps, 77, 3, true, 200, 120, 13, 8, 2, 30);
    sps.gaps_in_frame_num_value_allowed_flag = false;
    sps.vui_parameters_present_flag = true;
    sps.vui.aspect_ratio_info_present_flag = true;
    // Needed for the 16:11 ratio below to be coded at all.
    sps.vui.aspect_ratio_idc = 255;
    sps.vui.sar_width = 16;
    sps.vui.sar_height = 11;
    records.emplace_back("main_sar", sps);
    // 68 macroblock rows make 1088 lines, 8 more than the picture's 1080.
    QelInitSps(&sps, 100, 1, false, 1920, 1080, 120, 68, 4, 60);
    sps.vui_parameters_present_flag = true;
    // Fills the whole VUI, both HRD parameter sets included, to cover the longest path through the
    // writer.
    FillVui(&sps.vui);
    records.emplace_back("high_vui", sps);
    return records;
}
} // namespace

// Parses the SPS of each x264 stream and compares it with ffmpeg's trace. For streams the reader
// refuses, the trace must show the element that explains the status.
TEST(QelH264Ffmpeg, X264ParameterSetsMatchTrace)
{
    if (FixtureOut())
        GTEST_SKIP() << "fixture mode";
    // The last two columns matter for refusals only. For ten_bit the trace holds 2, as the depth
    // is coded minus 8; for yuv422 a chroma format of 2 means 4:2:2.
    const struct
    {
        const char* name;
        QelH264SpsStatus status;
        const char* reason; // the element ffmpeg shows for a refusal
        int64_t reasonValue;
    } cases[] = {
        {"baseline", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"main", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"high_crop", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"sar", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"hrd_vbr", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"hrd_cbr", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"meta_colour", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"meta_timing", QEL_H264_SPS_STATUS_Ok, nullptr, 0},
        {"interlaced", QEL_H264_SPS_STATUS_FieldCoding, "frame_mbs_only_flag", 0},
        {"yuv422", QEL_H264_SPS_STATUS_UnsupportedChromaFormat, "chroma_format_idc", 2},
        {"ten_bit", QEL_H264_SPS_STATUS_UnsupportedLumaBitDepth, "bit_depth_luma_minus8", 2},
    };
    // Collected over the cases, so that the test fails if the fixtures stop covering HRD
    // parameters, cropping or the extended aspect ratio.
    bool sawHrd = false, sawCrop = false, sawSar = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<Unit> units =
            Split(ReadFile(Fixture(std::string("X264_") + c.name + ".h264")));
        const std::vector<TraceLine> trace =
            ReadTrace(Fixture(std::string("X264_") + c.name + ".trace"));
        // Assertions, since the code below indexes units[0] and uses trace.back().
        ASSERT_EQ(units.size(), 1u);
        ASSERT_EQ(units[0].type, 7);
        // Catches a missing or cut trace file, which ReadTrace returns as a short list.
        ASSERT_GT(trace.size(), 20u);
        Bytes rbsp = units[0].rbsp;
        QelBitstream bs = Over(rbsp);
        QelH264Sps sps;
        uint32_t bits = 0;
        // The status is compared for refused streams as well, so each must fail for its own reason
        // and not just fail.
        ASSERT_EQ(QelGetSpsRbsp(&bs, &sps, false, &bits), c.status);
        if (c.status != QEL_H264_SPS_STATUS_Ok)
        {
            // Looks in the full trace, because Held removes these very elements.
            EXPECT_EQ(TraceValue(trace, c.reason), c.reasonValue);
            // A refused SPS has no complete record to compare.
            continue;
        }
        EXPECT_EQ(Describe(Expected(sps)), Describe(Held(trace)));
        // Every bit consumed: the header byte and the RBSP end where ffmpeg's
        // last alignment bit ends.
        EXPECT_EQ(8u + bits, trace.back().position + 1);
        sawHrd |= sps.vui.nal_hrd_parameters_present_flag;
        sawCrop |= sps.frame_cropping_flag;
        sawSar |= sps.vui.aspect_ratio_idc == 255;
    }
    EXPECT_TRUE(sawHrd && sawCrop && sawSar);
}

// The reverse direction: our writer makes the SPS and ffmpeg's trace says what it reads in it. In
// fixture mode the test only stores the units, from which the traces are made afterwards.
TEST(QelH264Ffmpeg, OwnSpsTracedByFfmpeg)
{
    for (const auto& [name, sps] : OwnRecords())
    {
        SCOPED_TRACE(name);
        Bytes buffer(1024);
        QelBitstream bs = Over(buffer);
        const uint32_t bits = QelPutSpsByteStreamNal(&bs, &sps, true);
        ASSERT_GT(bits, 0u);
        const Bytes nal = Written(bs);
        const std::string file = "Own_" + name + ".h264";
        if (FixtureOut())
        {
            // Goes on to the next record, as no trace can be expected for units that are just
            // being written.
            WriteFile(std::string(FixtureOut()) + "/" + file, nal);
            continue;
        }
        // Must hold for the trace comparison to mean anything: the trace describes the bytes in
        // the fixture, not those written just now.
        EXPECT_EQ(Hex(nal), Hex(ReadFile(Fixture(file))))
            << "the traced bytes are what the writer writes";
        const std::vector<TraceLine> trace = ReadTrace(Fixture("Own_" + name + ".trace"));
        ASSERT_GT(trace.size(), 20u);
        EXPECT_EQ(Describe(Expected(sps)), Describe(Held(trace)));
        const std::vector<Unit> units = Split(nal);
        ASSERT_EQ(units.size(), 1u);
        // Total bits on both sides: a payload of 10 bytes gives 80 plus 8 for the header byte, 88.
        // The payload is counted without emulation prevention bytes.
        EXPECT_EQ(trace.back().position + 1, units[0].rbsp.size() * 8 + 8);
    }
}

// Reads the SEI units along two paths, by data buffer for the list of types and by bitstream for
// the contents, and compares the messages with the trace. Each message is also written again.
TEST(QelH264Ffmpeg, SeiMessagesMatchTrace)
{
    if (FixtureOut())
        GTEST_SKIP() << "fixture mode";
    std::ifstream traceFile(Fixture("X264_sei.trace"));
    struct Message
    {
        uint32_t type, size;
        std::string uuid, payload;
    };
    std::vector<Message> expected;
    Message m;
    // The columns are split at white space, so the id and the payload are hex digits without gaps.
    while (traceFile >> m.type >> m.size >> m.uuid >> m.payload)
        expected.push_back(m);
    // Keeps an unreadable trace from passing as a stream without messages.
    ASSERT_GE(expected.size(), 2u);

    std::vector<Message> got;
    bool longMessage = false;
    for (const Unit& u : Split(ReadFile(Fixture("X264_sei.h264"))))
    {
        ASSERT_EQ(u.type, 6);
        QelDataBuffer rbsp;
        // Only the type count needs this buffer, so it is released before the messages are read
        // one by one.
        ASSERT_NE(QelDataBufferConstruct(&rbsp, u.rbsp.size(), Allocator()), nullptr);
        QelDataBufferWriteBytes(&rbsp, u.rbsp.data(), u.rbsp.size());
        uint32_t count = 0, types[101];
        ASSERT_EQ(QelH264SeiGetNumType(&rbsp, &count, types), QEL_H264_STATUS_Success);
        QelDataBufferDestruct(&rbsp);

        Bytes data = u.rbsp;
        QelBitstream bs = Over(data);
        for (uint32_t i = 0; i < count; ++i)
        {
            Message g{};
            // Marks the type byte, so that the bytes from here to the reader's later position form
            // the whole message.
            const uint64_t start = bs.byteIndex;
            ASSERT_GT(QelH264SeiGetTypeFromBs(&bs, &g.type), 0u);
            ASSERT_GT(QelH264SeiGetSizeFromBs(&bs, &g.size), 0u);
            // The type found on the bitstream must agree with the one the data buffer path listed
            // at the same index.
            EXPECT_EQ(g.type, types[i]);
            ASSERT_EQ(g.type, 5u);
            QelH264UserDataUnregisteredSei sei;
            QelH264UserDataUnregisteredSeiConstructDefault(&sei, Allocator());
            // The size is in bytes and the result in bits: a message of 26 bytes must consume 208
            // bits.
            ASSERT_EQ(QelH264UserDataUnregisteredSeiGetRbsp(&sei, &bs, g.size), g.size * 8);
            g.uuid = Hex(sei.uuid, 16);
            g.payload = Hex(sei.payload, sei.size);
            // Hex puts a space between bytes, which the trace columns don't have.
            g.uuid.erase(std::remove(g.uuid.begin(), g.uuid.end(), ' '), g.uuid.end());
            g.payload.erase(std::remove(g.payload.begin(), g.payload.end(), ' '), g.payload.end());
            got.push_back(g);
            // Sizes from 255 on take more than one byte: 300 is coded as FF 2D, which is 255 + 45.
            // The flag shows that the fixture covers this.
            longMessage |= g.size > 255;

            // Written again, the message is the same bytes, size coding included.
            Bytes again(4096);
            QelBitstream w = Over(again);
            // The type byte is put by hand because the writer starts with the size.
            QelPutBits(&w, 5, 8);
            ASSERT_GT(QelH264UserDataUnregisteredSeiSetRbsp(&sei, &w), 0u);
            EXPECT_EQ(Hex(Written(w)), Hex(Bytes(data.begin() + static_cast<long>(start),
                                                 data.begin() + static_cast<long>(bs.byteIndex))));
            if (std::memcmp(sei.uuid, QEL_H264_CODEC_VERSION_SEI_UUID, 16) == 0)
            {
                // The length of 10 takes in the terminating NUL behind the nine characters, which
                // is part of the payload.
                EXPECT_EQ(std::string(reinterpret_cast<char*>(sei.payload), sei.size),
                          std::string("2:1.2.3.4", 10));
            }
            QelH264UserDataUnregisteredSeiDestruct(&sei);
        }
    }
    // Asserted before the loop, which indexes both lists with one counter.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].type, expected[i].type);
        EXPECT_EQ(got[i].size, expected[i].size);
        EXPECT_EQ(got[i].uuid, expected[i].uuid);
        EXPECT_EQ(got[i].payload, expected[i].payload);
    }
    EXPECT_TRUE(longMessage) << "x264's own message is longer than 255 bytes";
    // Fixes the id of the last message in the fixture, in hex without spaces like the trace.
    EXPECT_EQ(got.back().uuid, "5A656C746F436F6465635665724E756D");
}

namespace
{
// Makes a header for one layer; fields not set here stay zero. Priority follows the dependency id.
QelH264NalUnitHeader SvcHeader(bool idr, uint8_t dependencyId, uint8_t temporalId)
{
    QelH264NalUnitHeader h{};
    h.idr_flag = idr;
    h.priority_id = dependencyId;
    // Set for dependency 0, which has no lower layer to predict from, and clear for layer 1.
    h.no_inter_layer_pred_flag = dependencyId == 0;
    h.dependency_id = dependencyId;
    h.temporal_id = temporalId;
    h.output_flag = 1;
    return h;
}

// Start code, header, SVC header extension, payload, trailing bits and
// emulation prevention: a unit as the encoder writes one.
Bytes SvcUnit(uint8_t refIdc, uint8_t type, const QelH264NalUnitHeader& h, const Bytes& payload)
{
    // Twice the payload leaves space for emulation prevention, and the 64 bytes take the start
    // code, headers and trailing bits.
    Bytes buffer(64 + payload.size() * 2);
    QelBitstream bs = Over(buffer);
    // The value 1 in 32 bits is the start code 00 00 00 01.
    QelPutBits(&bs, 1, 32);
    // Conversion has to begin behind the four bytes of the start code; its own zeros would
    // otherwise get an emulation prevention byte.
    bs.epbConvertedPos = 4;
    QelPutNalUnitHeader(&bs, refIdc, type);
    QelPutNalUnitHeaderSvc(&bs, &h);
    for (uint8_t b : payload)
        QelPutBits(&bs, b, 8);
    // The trailing bits go in before the conversion, so that the last bytes are converted with the
    // rest.
    QelPutTrailingBits(&bs);
    EXPECT_EQ(QelMakeRbsp(&bs), QEL_H264_STATUS_Success);
    return Written(bs);
}

// The x264 stream with a subset SPS after its SPS, a prefix unit before and
// a coded slice extension after every slice.
Bytes InsertSvcUnits(const std::vector<Unit>& units)
{
    Bytes out;
    const auto append = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    // Counts slices, not units. Its parity is the temporal id, so the layers alternate between 0
    // and 1.
    int slice = 0;
    for (const Unit& u : units)
    {
        // Type 5 is a slice of an IDR picture and type 1 a slice of another one; the idr flag of
        // the added units follows from this.
        const bool isSlice = u.type == 1 || u.type == 5;
        if (isSlice)
            append(SvcUnit(u.refIdc, 14, SvcHeader(u.type == 5, 0, static_cast<uint8_t>(slice % 2)),
                           {0x00}));
        // raw holds no start code, so one is put in front of each original unit.
        append({0, 0, 0, 1});
        append(u.raw);
        if (u.type == 7)
        {
            QelH264Sps sps;
            // The numbers agree with each other: 12 x 8 macroblocks of 16 are 192 x 128. The test
            // below expects the width back as 12 - 1 = 11.
            QelInitSps(&sps, 83, 1, false, 192, 128, 12, 8, 1, 30);
            Bytes buffer(128);
            QelBitstream bs = Over(buffer);
            EXPECT_GT(QelPutSpsByteStreamNal(&bs, &sps, true), 0u);
            append(Written(bs));
        }
        if (isSlice)
        {
            // Zero runs that need emulation prevention.
            append(SvcUnit(u.refIdc, 20, SvcHeader(u.type == 5, 1, static_cast<uint8_t>(slice % 2)),
                           {0x9A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x55,
                            static_cast<uint8_t>(slice)}));
            // Advanced only after the extension unit, so the prefix and the extension around a
            // slice carry the same temporal id.
            ++slice;
        }
    }
    return out;
}

// Returns an empty string for a file that can't be opened, so comparing two results isn't enough
// by itself.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

// Inserts our SVC units into an x264 stream and checks three things: ffmpeg's frame checksums
// don't change, removing the units restores the original, and our own readers get back what was
// written.
TEST(QelH264Ffmpeg, SvcUnitsInsertedIntoX264Stream)
{
    const std::vector<Unit> original = Split(ReadFile(Fixture("X264_stream.h264")));
    ASSERT_GE(original.size(), 6u);
    const Bytes inserted = InsertSvcUnits(original);
    if (FixtureOut())
    {
        // In fixture mode only the stream is stored; the checks below need files derived from it.
        WriteFile(std::string(FixtureOut()) + "/Svc_inserted.h264", inserted);
        return;
    }
    // The checksum and removal files were made from the stored stream, so they say something about
    // our writers only while both streams are equal.
    ASSERT_EQ(Hex(inserted), Hex(ReadFile(Fixture("Svc_inserted.h264"))))
        << "the fixture is what our writers write";

    // ffmpeg decodes the same frames with our units in the stream.
    const std::string frames = ReadText(Fixture("Svc_original.framemd5"));
    // Three lines, in step with the three slices counted at the end. The count also keeps two
    // unreadable files from comparing as equal.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 3);
    EXPECT_EQ(frames, ReadText(Fixture("Svc_inserted.framemd5")));

    // Removing types 14, 15 and 20 gives back the original NAL units.
    const std::vector<Unit> removed = Split(ReadFile(Fixture("Svc_removed.h264")));
    // Equal counts are needed before the loop indexes both lists.
    ASSERT_EQ(removed.size(), original.size());
    for (size_t i = 0; i < removed.size(); ++i)
    {
        EXPECT_EQ(removed[i].type, original[i].type) << i;
        // raw excludes start codes, so a start code of another length doesn't count as a
        // difference.
        EXPECT_EQ(Hex(removed[i].raw), Hex(original[i].raw)) << i;
    }

    // Our units read back as written.
    int prefixes = 0, extensions = 0, subsets = 0;
    for (const Unit& u : Split(inserted))
    {
        Bytes rbsp = u.rbsp;
        QelBitstream bs = Over(rbsp);
        if (u.type == 14 || u.type == 20)
        {
            QelH264NalUnitHeader h{};
            ASSERT_EQ(QelGetNalUnitHeaderSvc(&bs, &h), QEL_H264_STATUS_Success);
            // The prefix unit describes the base layer, 0, and the slice extension the layer above
            // it.
            EXPECT_EQ(h.dependency_id, u.type == 20 ? 1 : 0);
            EXPECT_EQ(h.output_flag, 1);
            if (u.type == 20)
            {
                // The SVC header extension takes the first 3 bytes, so the payload starts at index
                // 3. Its 00 00 03 is data and must survive: the writer sends 00 00 03 03 and
                // stripping removes just the inserted 3.
                EXPECT_EQ(Hex(Bytes(rbsp.begin() + 3, rbsp.begin() + 12)),
                          "9A 00 00 00 00 01 00 00 03");
                ++extensions;
            }
            else
            {
                ++prefixes;
            }
        }
        if (u.type == 15)
        {
            QelH264Sps sps;
            uint32_t bits;
            // Read as a subset SPS, the form that type 15 carries.
            ASSERT_EQ(QelGetSpsRbsp(&bs, &sps, true, &bits), QEL_H264_SPS_STATUS_Ok);
            EXPECT_EQ(sps.profile_idc, 83);
            EXPECT_EQ(sps.pic_width_in_mbs_minus1, 11);
            ++subsets;
        }
    }
    // One prefix and one extension for each of the three slices, and one subset SPS for the single
    // SPS of the stream. The counts also prove that the checks inside the loop have run.
    EXPECT_EQ(prefixes, 3);
    EXPECT_EQ(extensions, 3);
    EXPECT_EQ(subsets, 1);
}
