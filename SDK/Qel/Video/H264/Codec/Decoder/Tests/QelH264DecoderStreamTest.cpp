// Streams made by libx264 (Tests/clips.txt, made at test time by
// make-clips.sh): every SPS, PPS and slice-header value the decoder stores
// must equal what ffmpeg's trace_headers printed for the same NAL unit, the
// crop and aspect-ratio getters must agree with the stream, and the refused
// features must be refused with their status.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "DecoderTestSupport.h"

using namespace dectest;

namespace
{

// One NAL unit as the trace printed it: its title, its fields in order (a
// repeated name keeps every value) and the SEI payload titles inside it.
struct TraceUnit
{
    // Text of the last title line read before the unit opened; the test uses it in failure
    // messages only.
    std::string title;
    std::map<std::string, std::vector<int64_t>> fields;
    // Holds each non-packet title read after this unit opened and before the next one did. The
    // next unit's own title is printed before its first field, so it lands here too; look for
    // specific payload names rather than counting entries.
    std::vector<std::string> subtitles;
};

// The test pairs units with the clip's NAL units by index, so their order must stay that of the
// stream.
struct Trace
{
    std::vector<TraceUnit> units;
    // Both stay 0 when the text has no "using SAR=" line, and the test then expects the
    // aspect-ratio getter to return 0 and 0.
    uint32_t sarW = 0, sarH = 0;
};

// Reads the text line by line, carrying the last title and the currently open unit as state. A
// title line is remembered, a forbidden_zero_bit line opens a unit, and further field lines go to
// the unit opened last.
Trace ReadTrace(const std::string& path)
{
    Trace trace;
    std::ifstream in(path);
    std::string line, lastTitle;
    while (std::getline(in, line))
    {
        unsigned w, h;
        // This is looked for before the trace tag is tested, because a line without that tag is
        // skipped below. If several lines match, the last one wins.
        const size_t sar = line.find("using SAR=");
        if (sar != std::string::npos && sscanf(line.c_str() + sar, "using SAR=%u/%u", &w, &h) == 2)
            trace.sarW = w, trace.sarH = h;
        const size_t at = line.find("[trace_headers @ ");
        if (at == std::string::npos)
            continue;
        // The search for "] " starts at the tag, so an earlier bracket in the line cannot cut the
        // text in the wrong place.
        const std::string body = Trim(line.substr(line.find("] ", at) + 2));
        if (body.empty())
            continue;
        // A field line starts with its bit position, so a first character that is no digit marks a
        // title. The cast matters because isdigit is undefined for negative char values.
        if (!isdigit(static_cast<unsigned char>(body[0])))
        {
            lastTitle = body;
            if (!trace.units.empty() && body.rfind("Packet:", 0) != 0)
                trace.units.back().subtitles.push_back(body);
            continue;
        }
        // A field line reads as position, name, bits, " = " and value. For example "8 profile_idc
        // 01100100 = 100" gives the name profile_idc and the value 100; position is read only to
        // get past it.
        std::stringstream ss(body);
        std::string position, name;
        ss >> position >> name;
        const size_t eq = body.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        // Signed 64 bits hold negative fields such as slice_qp_delta as well as large unsigned
        // ones. std::stoll throws if no number follows the equals sign.
        const int64_t value = std::stoll(body.substr(eq + 3));
        // forbidden_zero_bit is the first field of a NAL unit header, so it marks the start of a
        // unit. The unit is pushed before the value is stored below, so the bit is kept in the new
        // unit and not in the previous one.
        if (name == "forbidden_zero_bit")
            trace.units.push_back({lastTitle, {}, {}});
        if (!trace.units.empty())
            trace.units.back().fields[name].push_back(value);
    }
    return trace;
}

using Values = std::map<std::string, std::vector<int64_t>>;

// Appends instead of assigning, so syntax elements that repeat form a list in call order, which
// must match the order in the stream.
void Put(Values& v, const std::string& name, int64_t value)
{
    v[name].push_back(value);
}

// The keys must be spelled as the trace spells them, which is not always the member's name:
// num_ref_frames goes in as max_num_ref_frames. Compare skips a name found on one side only, so a
// misspelt key drops the check without failing. Fields the stream did not carry can be put here
// regardless.
Values SpsValues(const QelH264Sps& s)
{
    Values v;
    Put(v, "profile_idc", s.profile_idc);
    Put(v, "level_idc", s.level_idc);
    Put(v, "seq_parameter_set_id", s.seq_parameter_set_id);
    Put(v, "log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
    Put(v, "pic_order_cnt_type", s.pic_order_cnt_type);
    Put(v, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
    Put(v, "delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    Put(v, "max_num_ref_frames", s.num_ref_frames);
    Put(v, "gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
    Put(v, "pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
    Put(v, "pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
    Put(v, "frame_cropping_flag", s.frame_cropping_flag);
    Put(v, "frame_crop_left_offset", s.frame_crop_left_offset);
    Put(v, "frame_crop_right_offset", s.frame_crop_right_offset);
    Put(v, "frame_crop_top_offset", s.frame_crop_top_offset);
    Put(v, "frame_crop_bottom_offset", s.frame_crop_bottom_offset);
    Put(v, "aspect_ratio_idc", s.vui.aspect_ratio_idc);
    Put(v, "sar_width", s.vui.sar_width);
    Put(v, "sar_height", s.vui.sar_height);
    return v;
}

// The fields from transform_8x8_mode_flag on are optional at the end of a PPS. They are put in
// every case, and compared only when the trace shows them.
Values PpsValues(const QelH264Pps& p)
{
    Values v;
    Put(v, "pic_parameter_set_id", p.pic_parameter_set_id);
    Put(v, "seq_parameter_set_id", p.seq_parameter_set_id);
    Put(v, "entropy_coding_mode_flag", p.entropy_coding_mode_flag);
    Put(v, "bottom_field_pic_order_in_frame_present_flag",
        p.bottom_field_pic_order_in_frame_present_flag);
    Put(v, "num_slice_groups_minus1", p.num_slice_groups_minus1);
    Put(v, "num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
    Put(v, "num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
    Put(v, "weighted_pred_flag", p.weighted_pred_flag);
    Put(v, "weighted_bipred_idc", p.weighted_bipred_idc);
    Put(v, "pic_init_qp_minus26", p.pic_init_qp_minus26);
    Put(v, "chroma_qp_index_offset", p.chroma_qp_index_offset);
    Put(v, "deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
    Put(v, "constrained_intra_pred_flag", p.constrained_intra_pred_flag);
    Put(v, "redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
    Put(v, "transform_8x8_mode_flag", p.transform_8x8_mode_flag);
    Put(v, "pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag);
    Put(v, "second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
    return v;
}

// A slice header's values are spread over two records, the slice and its layer, so both must come
// from the slice decoded last. Loops that build lists follow bitstream order, since Compare checks
// order as well as values.
Values SliceValues(const QelH264Decoder& dec, const QelSlice& s, const QelH264DecSLyrData& l)
{
    Values v;
    Put(v, "first_mb_in_slice", s.first_mb_in_slice);
    Put(v, "slice_type", s.slice_type);
    // The layer keeps a pointer, not an id. Its distance from the start of ppsList is the id,
    // which holds only while pps points into that array.
    Put(v, "pic_parameter_set_id", l.pps - dec.ppsList);
    Put(v, "frame_num", s.frame_num);
    Put(v, "idr_pic_id", l.idr_pic_id);
    Put(v, "pic_order_cnt_lsb", l.pic_order_cnt_lsb);
    Put(v, "delta_pic_order_cnt_bottom", l.delta_pic_order_cnt_bottom);
    Put(v, "num_ref_idx_active_override_flag", s.num_ref_idx_active_override_flag);
    Put(v, "num_ref_idx_l0_active_minus1", s.num_ref_idx_l0_active_minus1);
    const QelRefPicCtrl& c = l.refPicCtrl;
    Put(v, "ref_pic_list_modification_flag_l0", c.ref_pic_list_modification_flag_l0);
    for (uint32_t i = 0; c.ref_pic_list_modification_flag_l0 && i < 16; ++i)
    {
        const uint8_t idc = c.modification_of_pic_nums_idc[i];
        Put(v, "modification_of_pic_nums_idc", idc);
        // Codes 0 and 1 carry a picture number difference, 2 a long-term number, and 3 ends the
        // list. Codes 0, 2, 3 thus give three idc values, one difference and one long-term number.
        if (idc < 2)
            Put(v, "abs_diff_pic_num_minus1", c.abs_diff_pic_num_minus1[i]);
        if (idc == 2)
            Put(v, "long_term_pic_num", c.long_term_pic_num_mod[i]);
        if (idc == 3)
            break;
        // Sixteen commands: the record has no room for the 3 the reader
        // consumed after them (x264 writes it).
        if (i == 15)
            Put(v, "modification_of_pic_nums_idc", 3);
    }
    const QelPredWeightTable& w = s.predWeightTable;
    Put(v, "luma_log2_weight_denom", w.luma_log2_weight_denom);
    Put(v, "chroma_log2_weight_denom", w.chroma_log2_weight_denom);
    // The trace puts the index into the name, as in "chroma_weight_l0[0][1]", so each entry gets
    // its own key. All 16 are put; those past the active references, or whose flag is 0, have no
    // traced name and are not compared.
    for (uint32_t i = 0; i < 16; ++i)
    {
        const std::string n = "[" + std::to_string(i) + "]";
        Put(v, "luma_weight_l0_flag" + n, w.luma_weight_l0_flag[i]);
        Put(v, "luma_weight_l0" + n, w.luma_weight_l0[i]);
        Put(v, "luma_offset_l0" + n, w.luma_offset_l0[i]);
        Put(v, "chroma_weight_l0_flag" + n, w.chroma_weight_l0_flag[i]);
        for (uint32_t j = 0; j < 2; ++j)
        {
            const std::string m = n + "[" + std::to_string(j) + "]";
            Put(v, "chroma_weight_l0" + m, w.chroma_weight_l0[i][j]);
            Put(v, "chroma_offset_l0" + m, w.chroma_offset_l0[i][j]);
        }
    }
    Put(v, "no_output_of_prior_pics_flag", c.no_output_of_prior_pics_flag);
    Put(v, "long_term_reference_flag", c.long_term_reference_flag);
    Put(v, "adaptive_ref_pic_marking_mode_flag", c.adaptive_ref_pic_marking_mode_flag);
    for (uint32_t i = 0; c.adaptive_ref_pic_marking_mode_flag && i < 16; ++i)
    {
        const uint8_t op = c.memory_management_control_operation[i];
        Put(v, "memory_management_control_operation", op);
        // Operation 3 carries two operands and so appears in two of these tests: a picture number
        // difference and a long-term frame index.
        if (op == 1 || op == 3)
            Put(v, "difference_of_pic_nums_minus1", c.difference_of_pic_nums_minus1[i]);
        // Shares its key with the list modification loop above. Modifications come before marking
        // in the header, so that loop has to run first for the combined list to match the trace.
        if (op == 2)
            Put(v, "long_term_pic_num", c.long_term_pic_num[i]);
        if (op == 3 || op == 6)
            Put(v, "long_term_frame_idx", c.long_term_frame_idx[i]);
        if (op == 4)
            Put(v, "max_long_term_frame_idx_plus1", c.max_long_term_frame_idx_plus1[i]);
        // The terminating 0 has been put before the loop ends, because the trace lists it too.
        if (op == 0)
            break;
    }
    Put(v, "cabac_init_idc", s.cabac_init_idc);
    Put(v, "slice_qp_delta", s.slice_qp_delta);
    Put(v, "disable_deblocking_filter_idc", s.disable_deblocking_filter_idc);
    Put(v, "slice_alpha_c0_offset_div2", s.slice_alpha_c0_offset_div2);
    Put(v, "slice_beta_offset_div2", s.slice_beta_offset_div2);
    return v;
}

// Every traced field we store must equal ours; returns the names compared.
std::set<std::string> Compare(const TraceUnit& unit, const Values& ours, const std::string& where)
{
    std::set<std::string> compared;
    for (const auto& [name, traced] : unit.fields)
    {
        auto it = ours.find(name);
        // A traced field the decoder does not store is passed over and left out of the returned
        // set, which is how the test can tell what was really checked.
        if (it == ours.end())
            continue;
        std::vector<int64_t> want = traced;
        // Values 5 to 9 mean the same types as 0 to 4, with the promise that the whole picture
        // uses that type. The stored value is the reduced one, so a traced 7 is compared as 2.
        if (name == "slice_type")
            for (int64_t& t : want)
                t = t >= 5 ? t - 5 : t;
        std::vector<int64_t> got = it->second;
        // Arrays we keep in full (16 reference indices) hold the traced
        // prefix; lists ending at a terminator match exactly.
        if (got.size() > want.size() && name.find('[') != std::string::npos)
            got.resize(want.size());
        EXPECT_EQ(got, want) << where << ": " << name;
        compared.insert(name);
    }
    return compared;
}

class DecoderStreamTest : public DecoderTest
{
  protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base fixture's, so the base setup runs only because it is
        // called here.
        DecoderTest::SetUpTestSuite();
        MakeClips();
    }
};

TEST_F(DecoderStreamTest, HeadersEqualFfmpegTraceAndRefusals)
{
    std::set<std::string> compared;
    for (const Clip& clip : Clips())
    {
        SCOPED_TRACE(clip.name);
        const Trace trace = ReadTrace(kClipDir + "/" + clip.name + ".trace");
        const std::vector<Bytes> nals = SplitAnnexB(kClipDir + "/" + clip.name + ".264");
        // Units are matched by index from here on, so a differing count ends the test before
        // unrelated units are compared.
        ASSERT_EQ(nals.size(), trace.units.size());
        // With one thread there is a single slice record, so slices[0] holds the header of the
        // slice just decoded.
        Make(1, 1, 1);
        bool sliceSeen = false, refused = false;
        uint32_t picture = 0;
        for (size_t i = 0; i < nals.size() && !refused; ++i)
        {
            const TraceUnit& unit = trace.units[i];
            const std::string where = clip.name + " unit " + std::to_string(i) + " " + unit.title;
            const int64_t type = unit.fields.at("nal_unit_type")[0];
            QelH264Status want = QEL_H264_STATUS_Success;
            // A recovery point message is refused with a status of its own, but refused stays
            // false and the clip goes on.
            for (const std::string& sub : unit.subtitles)
                if (sub == "Recovery Point")
                    want = QEL_H264_STATUS_UnsupportedSei;
            // Type 1 is B, written as 1 or 6; both leave 1 modulo 5. The first B slice ends the
            // clip, as the loop stops once refused is set.
            if ((type == 1 || type == 5) && unit.fields.at("slice_type")[0] % 5 == 1)
                want = QEL_H264_STATUS_UnsupportedSliceType, refused = true;
            if (type == 7 && clip.expect == "sps29")
                want = QEL_H264_STATUS_UnsupportedSps, refused = true;
            if (type == 8 && clip.expect == "pps30")
                want = QEL_H264_STATUS_UnsupportedPps, refused = true;
            // A slice starting at macroblock 0 begins a new picture, so all slices of one picture
            // are passed to Decode with the same number.
            if ((type == 1 || type == 5) && unit.fields.at("first_mb_in_slice")[0] == 0)
                ++picture;
            QelH264Status got = Decode(nals[i], false, picture);
            // CABAC slice data is not decoded here yet (30), so the P
            // pictures after it find no reference (15); their headers are
            // read all the same.
            const bool slice = type == 1 || type == 5;
            // The two statuses are forgiven only where success was expected and the active PPS
            // selects CABAC; a CAVLC slice returning them still fails.
            if (slice && want == QEL_H264_STATUS_Success && dec.sqLyrData[0]->pps != nullptr &&
                dec.sqLyrData[0]->pps->entropy_coding_mode_flag &&
                (got == QEL_H264_STATUS_UnsupportedPps ||
                 got == QEL_H264_STATUS_MissingReferenceFrame))
                got = QEL_H264_STATUS_Success;
            EXPECT_EQ(got, want) << where;
            if (want != QEL_H264_STATUS_Success)
                continue;
            // Stays empty for other unit types, so Compare then checks nothing.
            Values ours;
            if (type == 7)
                ours = SpsValues(dec.spsList[unit.fields.at("seq_parameter_set_id")[0]]);
            else if (type == 8)
                ours = PpsValues(dec.ppsList[unit.fields.at("pic_parameter_set_id")[0]]);
            else if (type == 1 || type == 5)
                ours = SliceValues(dec, *dec.slices[0], *dec.sqLyrData[0]);
            const std::set<std::string> names = Compare(unit, ours, where);
            compared.insert(names.begin(), names.end());
            // Runs once per clip, after an accepted slice, because the getters need the layer to
            // have an SPS assigned.
            if ((type == 1 || type == 5) && !sliceSeen)
            {
                sliceSeen = true;
                // Takes the clip's first unit to be its SPS; offsets it does not carry count as 0.
                const auto& crop = trace.units[0].fields;
                // The stream counts cropping in units of two luma samples, while the getter
                // returns samples: a traced bottom offset of 4 must come back as 8.
                auto offset = [&](const char* n)
                { return crop.count(n) ? int64_t(2 * crop.at(n)[0]) : int64_t(0); };
                uint16_t l, r, t, b, w, h;
                ASSERT_EQ(QelH264DecoderGetSLyrCropOffsets(&dec, 0, &l, &r, &t, &b),
                          QEL_H264_STATUS_Success);
                EXPECT_EQ(l, offset("frame_crop_left_offset"));
                EXPECT_EQ(r, offset("frame_crop_right_offset"));
                EXPECT_EQ(t, offset("frame_crop_top_offset"));
                EXPECT_EQ(b, offset("frame_crop_bottom_offset"));
                ASSERT_EQ(QelH264DecoderVuiGetSampleAspectRatio(&dec, 0, &w, &h),
                          QEL_H264_STATUS_Success);
                // The expected ratio comes from the "using SAR=" line and not from the traced VUI
                // fields, so the step from aspect_ratio_idc to a ratio is tested as well.
                EXPECT_EQ(w, trace.sarW);
                EXPECT_EQ(h, trace.sarH);
            }
        }
        // Fails both when an "ok" clip is refused and when a clip meant to be refused runs to its
        // end without reaching the refusal.
        EXPECT_EQ(refused, clip.expect != "ok");
        QelH264DecoderDestruct(&dec);
        made = false;
    }
    // The corpus exercises what the headers can carry.
    for (const char* name :
         {"frame_crop_bottom_offset", "sar_width", "transform_8x8_mode_flag", "slice_qp_delta",
          "idr_pic_id", "num_ref_idx_l0_active_minus1", "modification_of_pic_nums_idc",
          "abs_diff_pic_num_minus1", "luma_weight_l0[1]", "luma_offset_l0[1]",
          "chroma_weight_l0[0][1]", "cabac_init_idc", "slice_alpha_c0_offset_div2",
          "long_term_reference_flag", "adaptive_ref_pic_marking_mode_flag", "first_mb_in_slice",
          "constrained_intra_pred_flag"})
        EXPECT_TRUE(compared.count(name)) << name;
}

} // namespace
