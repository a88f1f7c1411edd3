// The scalable test-stream writer: the base stream's units pass through
// untouched (their start codes included), the upper layers' units are
// written with the syntax module's NAL, SPS and SEI writers and, for the
// PPS and the slice extensions it has no writer for, with the bit writer.
#include "QelSvcStreamWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelBitstream.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"
#include "SDK/Qel/Video/H264/Common/QelH264Sei.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Turns an Annex B AVC stream into a scalable one: base units are copied in order, with the units
// of the upper layers inserted between them. A recipe text is parsed first; the writer then finds
// free parameter set ids and walks the units once. SPS and PPS units fill the tables that slice
// headers are read against, so they must precede the slices naming them. The first SPS fixes the
// layer sizes. What is gathered from a picture's base slices drives the upper slices written
// behind the last of them.
constexpr uint8_t kSvcProfile = 83;
// Tested by the parser and again by the writer, as a recipe can be filled in without the parser.
constexpr uint32_t kMaxUpperLayers = 5;
// Room for one written unit: a CAVLC slice takes two bits per macroblock.
constexpr size_t kUnitBytes = 1 << 16;

// One unit of the input: its start code (with any zero bytes before it) and
// the NAL unit itself.
struct Unit
{
    // Runs from the end of the previous unit to this unit's first byte, so writing prefix and nal
    // of each unit in turn gives back the input byte for byte.
    Bytes prefix;
    Bytes nal;
};

// Finds the start codes first, then cuts between them. For 00 00 00 01 67 42 00 00 00 01 68 the
// codes are at 1 and 7; the first unit is 67 42, because its end steps back from 7 to 6, and the
// second prefix starts at 6 with four bytes. Input without a start code gives no units.
std::vector<Unit> Split(const Bytes& in)
{
    std::vector<size_t> codes; // index of each 00 00 01
    for (size_t i = 0; i + 3 <= in.size(); ++i)
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1)
            codes.push_back(i);
    std::vector<Unit> units;
    size_t prefixStart = 0;
    for (size_t k = 0; k < codes.size(); ++k)
    {
        const size_t begin = codes[k] + 3;
        // The last unit runs to the end of the input and keeps zero bytes that trail it.
        size_t end = k + 1 < codes.size() ? codes[k + 1] : in.size();
        // Zero bytes in front of the next start code belong to its prefix.
        if (k + 1 < codes.size())
            while (end > begin && in[end - 1] == 0)
                --end;
        Unit u;
        u.prefix.assign(in.begin() + long(prefixStart), in.begin() + long(begin));
        u.nal.assign(in.begin() + long(begin), in.begin() + long(end));
        units.push_back(std::move(u));
        // Continuing from the trimmed end, not from the next start code, is what hands the skipped
        // zero bytes to the next prefix.
        prefixStart = end;
    }
    return units;
}

// A unit's RBSP as the syntax module reads it (header byte read, emulation
// prevention removed), with zero bytes behind it for the readers' look-ahead.
struct Rbsp
{
    // Backs bs, which reads from this memory; a copied Rbsp would still read the original's bytes,
    // so one is used where it is built.
    Bytes storage;
    QelBitstream bs{};
    // Callers may parse first and test this afterwards; the values they read count only if it is
    // true.
    bool ok = false;

    explicit Rbsp(const Bytes& nal) : storage(nal.size() + 16)
    {
        // The bitstream is set up over a writable copy because nal is const. The copy may go away
        // with the constructor, since bs reads from storage.
        Bytes in = nal;
        QelBitstream bsIn;
        QelBitstreamConstruct(&bsIn, in.data(), in.size());
        QelBitstreamConstruct(&bs, storage.data(), storage.size());
        uint8_t nri = 0, type = 0;
        bool more = false;
        ok = QelGetNalUnit(&bsIn, &bs, &nri, &type, &more, false) == QEL_H264_STATUS_Success;
    }
};

// The type is the low five bits of the header byte: 0x67 gives 7, an SPS. An empty unit gives 0,
// which matches none of the types handled, so it is just copied.
uint8_t NalType(const Unit& u)
{
    return u.nal.empty() ? 0 : u.nal[0] & 31;
}

// Bits 5 and 6 of the header byte: 0x67 gives 3. Zero means that no other picture refers to this
// one.
uint8_t NalRefIdc(const Unit& u)
{
    return u.nal.empty() ? 0 : (u.nal[0] >> 5) & 3;
}

// Type 1 is a slice of a non-IDR picture and 5 one of an IDR picture. Data partitions (2 to 4) do
// not count and pass through like other units.
bool IsSlice(const Unit& u)
{
    return NalType(u) == 1 || NalType(u) == 5;
}

// Drops the reader's status to keep the header parsing short; ReadPps and ReadSlice make up for it
// with one overrun test behind their last field.
uint32_t Ue(QelBitstream* bs)
{
    uint32_t v = 0;
    QelGetUe32(bs, &v);
    return v;
}

// What the writer needs of a PPS of the base stream.
struct BasePps
{
    // Tells a PPS that was read from an untouched table entry, so a slice naming an id not yet
    // seen is refused.
    bool present = false;
    uint32_t spsId = 0;
    bool bottomFieldPoc = false;
    // Holds for slices that do not override the count themselves.
    uint32_t numRefIdxDefaultMinus1 = 0;
    bool redundantPicCnt = false;
    int32_t chromaQpIndexOffset = 0;
};

// Fields are variable in length, so even unused ones must be read in order to reach the next. The
// result may be half filled when this returns false; the caller stores it only on success.
bool ReadPps(const Bytes& nal, uint32_t* id, BasePps* pps)
{
    Rbsp r(nal);
    QelBitstream& bs = r.bs;
    *id = Ue(&bs);
    pps->spsId = Ue(&bs);
    QelSkipBits(&bs, 1); // entropy_coding_mode_flag
    pps->bottomFieldPoc = QelGetOneBit(&bs) != 0;
    // More than one slice group would put map fields between here and the reference counts, and
    // these are not parsed.
    if (Ue(&bs) != 0) // num_slice_groups_minus1
        return false;
    pps->numRefIdxDefaultMinus1 = Ue(&bs);
    Ue(&bs); // num_ref_idx_l1_default_active_minus1
    // One bit of weighted_pred_flag and two of weighted_bipred_idc.
    QelSkipBits(&bs, 3);
    int32_t s = 0;
    QelGetSe32(&bs, &s); // pic_init_qp_minus26
    QelGetSe32(&bs, &s); // pic_init_qs_minus26
    QelGetSe32(&bs, &pps->chromaQpIndexOffset);
    QelSkipBits(&bs, 2); // deblocking control, constrained intra
    pps->redundantPicCnt = QelGetOneBit(&bs) != 0;
    pps->present = true;
    // The id limit keeps the caller's index inside the table of 256 entries, and the offset limit
    // lets PutPps narrow the value to eight bits. The SPS id is tested later, when a slice uses
    // the PPS.
    return r.ok && *id < 256 && pps->chromaQpIndexOffset >= -12 && pps->chromaQpIndexOffset <= 12 &&
           !QelBitstreamHasOverrun(&bs);
}

// The start of a base slice header.
struct BaseSlice
{
    // Zero marks the first slice of a picture; the writer finds access units by this alone.
    uint32_t firstMb = 0;
    uint32_t sliceType = 0; // as coded, 0..9
    uint32_t frameNum = 0;
    uint32_t idrPicId = 0;
    uint32_t numRefIdxMinus1 = 0;
    // ref_pic_list_modification of list 0: (modification_of_pic_nums_idc,
    // its value) before the closing 3.
    std::vector<std::pair<uint32_t, uint32_t>> modification;
    // Not coded in the slice: it comes from the PPS the slice names.
    uint32_t spsId = 0;
};

// Parameter sets by id, as seen so far in the stream. A set sent again replaces its entry, so
// slices are read against the latest one.
struct State
{
    QelH264Sps sps[32];
    bool spsPresent[32] = {};
    BasePps pps[256];
    // The caller's pointer, which may be null; messages go through Fail for that reason.
    std::string* error;
};

// Returns false so that a caller can report and leave in one statement.
bool Fail(std::string* error, const std::string& why)
{
    if (error != nullptr)
        *error = why;
    return false;
}

// Follows the slice to its PPS and from there to the SPS, because the width of frame_num and the
// presence of later fields depend on both. Reading stops behind the list 0 modifications, as
// nothing further is needed. On failure the message is already set.
bool ReadSlice(State& st, const Unit& u, BaseSlice* s)
{
    Rbsp r(u.nal);
    QelBitstream& bs = r.bs;
    s->firstMb = Ue(&bs);
    s->sliceType = Ue(&bs);
    const uint32_t ppsId = Ue(&bs);
    // Must come before the table is indexed, as ppsId is whatever the stream holds.
    if (ppsId >= 256 || !st.pps[ppsId].present)
        return Fail(st.error, "a slice names a missing PPS");
    const BasePps& pps = st.pps[ppsId];
    if (pps.spsId >= 32 || !st.spsPresent[pps.spsId])
        return Fail(st.error, "a PPS names a missing SPS");
    const QelH264Sps& sps = st.sps[pps.spsId];
    s->spsId = pps.spsId;
    // The field's width comes from the SPS: a stored 0 means 4 bits, a stored 4 means 8 bits.
    s->frameNum = QelGetBits(&bs, sps.log2_max_frame_num_minus4 + 4u);
    if (NalType(u) == 5)
        s->idrPicId = Ue(&bs);
    // Picture order count fields would stand before this one, but only streams of type 2 are
    // accepted, and these code none in the slice header.
    if (pps.redundantPicCnt)
        Ue(&bs);
    s->numRefIdxMinus1 = pps.numRefIdxDefaultMinus1;
    const uint32_t type = s->sliceType % 5;
    if (type != 0 && type != 2)
        return Fail(st.error, "only I and P slices can be extended");
    if (type == 0 && QelGetOneBit(&bs))
        s->numRefIdxMinus1 = Ue(&bs);
    if (type == 0 && QelGetOneBit(&bs))
        for (;;)
        {
            const uint32_t idc = Ue(&bs);
            // Value 3 closes the list. The other tests end the loop on damaged data, which might
            // never deliver a 3.
            if (idc == 3 || idc > 5 || s->modification.size() == 32 || QelBitstreamHasOverrun(&bs))
                break;
            // The idc is read in a statement of its own since both values must be taken in stream
            // order, and the order of evaluating arguments is not fixed.
            s->modification.emplace_back(idc, Ue(&bs));
        }
    // One test covers all the reads above.
    if (!r.ok || QelBitstreamHasOverrun(&bs))
        return Fail(st.error, "a slice header is cut off");
    return true;
}

// ---- writing ---------------------------------------------------------------------

// One NAL unit with a four-byte start code: the header (with the SVC
// extension when svc is given), the RBSP written by body, trailing bits and
// emulation prevention.
template <typename Body>
bool PutUnit(Bytes* out, uint8_t nri, uint8_t type, const QelH264NalUnitHeader* svc, Body body,
             bool trailing = true)
{
    // The unit is built in a buffer of its own and appended to out at the very end, so a failure
    // here adds no partial unit.
    Bytes buffer(kUnitBytes);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer.data(), buffer.size());
    // The value 1 in 32 bits is the start code 00 00 00 01.
    QelPutBits(&bs, 1, 32);
    QelPutNalUnitHeader(&bs, nri, type);
    if (svc != nullptr)
        QelPutNalUnitHeaderSvc(&bs, svc);
    // Marks the payload's start for QelMakeRbsp, behind the start code and the header, with no
    // zero bytes counted yet.
    bs.epbConvertedPos = bs.byteIndex;
    bs.epbZeroCount = 0;
    if (!body(&bs))
        return false;
    if (trailing)
        QelPutTrailingBits(&bs);
    // The unit must have fitted the buffer and end on a byte boundary, since whole bytes are
    // copied below.
    if (QelMakeRbsp(&bs) != QEL_H264_STATUS_Success || bs.overrun || bs.bitOffset != 0)
        return false;
    out->insert(out->end(), buffer.begin(), buffer.begin() + long(bs.byteIndex));
    return true;
}

// One upper layer as planned from the base SPS: its recipe, its place in the layer order and its
// own parameter set ids.
struct Layer
{
    QelSvcLayerRecipe recipe;
    uint32_t dependencyId = 0;
    // Counts quality layers over one spatial layer and restarts at 0 with each dyadic one.
    uint32_t qualityId = 0;
    uint32_t widthInMbs = 0;
    uint32_t heightInMbs = 0;
    // Doubled by each dyadic layer and applied to the crop offsets. In 4:2:0 a base offset of 4
    // hides 8 rows (368 to 360); times 2 it hides 16 (736 to 720).
    uint32_t scale = 1; // to the base layer
    uint32_t spsId = 0;
    uint32_t ppsId = 0;
};

// Serves both the prefix units of the base (type 14) and the upper slices (type 20); fields not
// set here stay zero.
QelH264NalUnitHeader SvcHeader(uint8_t nri, uint8_t type, bool idr, uint32_t d, uint32_t q,
                               uint8_t t, bool base)
{
    QelH264NalUnitHeader h{};
    h.nal_ref_idc = nri;
    h.nal_unit_type = type;
    h.idr_flag = idr ? 1 : 0;
    // The base has no layer below it to predict from, while the upper layers always do.
    h.no_inter_layer_pred_flag = base ? 1 : 0;
    h.dependency_id = static_cast<uint8_t>(d);
    h.quality_id = static_cast<uint8_t>(q);
    h.temporal_id = t;
    h.output_flag = 1;
    return h;
}

// Starts from a copy of the base SPS so that frame number width and picture order count type stay
// equal. PutUpperSlice writes frame_num with the base's width, so a difference would shift every
// field behind it.
bool PutSubsetSps(Bytes* out, const QelH264Sps& base, const Layer& layer)
{
    QelH264Sps sps = base;
    sps.profile_idc = kSvcProfile;
    sps.seq_parameter_set_id = static_cast<uint8_t>(layer.spsId);
    sps.pic_width_in_mbs_minus1 = static_cast<uint16_t>(layer.widthInMbs - 1);
    // Sizes are stored minus one: a base of 40x23 macroblocks under a dyadic layer of 80x46 gives
    // 79 and 45 here.
    sps.pic_height_in_map_units_minus1 = static_cast<uint16_t>(layer.heightInMbs - 1);
    // The base layer's cropped picture, scaled: a 640x360 base (368 rows
    // coded) under a 1280x720 layer (736 coded) stays dyadic.
    for (uint16_t* crop : {&sps.frame_crop_left_offset, &sps.frame_crop_right_offset,
                           &sps.frame_crop_top_offset, &sps.frame_crop_bottom_offset})
        *crop = static_cast<uint16_t>(*crop * layer.scale);
    // The base layer's VUI (timing, restrictions) does not describe a
    // picture of another size.
    sps.vui_parameters_present_flag = false;
    // Announces the inter-layer deblocking fields that PutUpperSlice writes in slices of quality
    // id 0.
    sps.inter_layer_deblocking_filter_control_present_flag = true;
    sps.extended_spatial_scalability = 0;
    sps.chroma_phase_x_plus1_flag = true;
    sps.chroma_phase_y_plus1 = 1;
    sps.seq_tcoeff_level_prediction_flag = layer.recipe.levelPrediction;
    // With the adaptive flag off, slices carry no level prediction flag of their own, and
    // PutUpperSlice writes none.
    sps.adaptive_tcoeff_level_prediction_flag = false;
    // Removes store_ref_base_pic_flag and the scan index range from the slice headers.
    // PutUpperSlice leaves them out, so the two must change together.
    sps.slice_header_restriction_flag = true;
    sps.svc_vui_parameters_present_flag = false;
    Bytes buffer(kUnitBytes);
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer.data(), buffer.size());
    if (QelPutSpsByteStreamNal(&bs, &sps, true) == 0)
        return false;
    out->insert(out->end(), buffer.begin(), buffer.begin() + long(bs.byteIndex));
    return true;
}

// The upper layers take the base PPS's chroma_qp_index_offset: a quality
// layer then meets its reference at the same chroma QP when their luma QPs
// are equal.
bool PutPps(Bytes* out, const Layer& layer, int32_t chromaQpIndexOffset)
{
    // These values and PutUpperSlice form a pair: each flag here decides whether a field is
    // present in the slices, so changing one means changing the slice writer too.
    return PutUnit(out, 3, 8, nullptr,
                   [&](QelBitstream* bs)
                   {
                       QelPutUe32(bs, layer.ppsId);
                       QelPutUe32(bs, layer.spsId);
                       QelPutBits(bs, 0, 1); // entropy_coding_mode_flag: CAVLC
                       QelPutBits(bs, 0, 1); // bottom_field_pic_order_in_frame_present_flag
                       QelPutUe32(bs, 0);    // num_slice_groups_minus1
                       // One reference by default; P slices of quality id 0 state their own count.
                       QelPutUe32(bs, 0);    // num_ref_idx_l0_default_active_minus1
                       QelPutUe32(bs, 0);    // num_ref_idx_l1_default_active_minus1
                       // Off, so the slices need no table of prediction weights.
                       QelPutBits(bs, 0, 1); // weighted_pred_flag
                       QelPutBits(bs, 0, 2); // weighted_bipred_idc
                       // Makes 26 the starting QP, which is why the slices code their QP as a
                       // difference from 26.
                       QelPutSe8(bs, 0);     // pic_init_qp_minus26
                       QelPutSe8(bs, 0);     // pic_init_qs_minus26
                       QelPutSe8(bs, int8_t(chromaQpIndexOffset));
                       // Puts the deblocking choice into each slice header, where the recipe's
                       // value is written.
                       QelPutBits(bs, 1, 1); // deblocking_filter_control_present_flag
                       QelPutBits(bs, 0, 1); // constrained_intra_pred_flag
                       QelPutBits(bs, 0, 1); // redundant_pic_cnt_present_flag
                       return true;
                   });
}

// Every layer (the base and each upper one) at every temporal id written,
// in temporal order: the receiver counts temporal levels contiguously.
bool PutScalabilitySei(Bytes* out, const std::vector<Layer>& layers, uint8_t maxTemporalId,
                       uint32_t baseWidthInMbs, uint32_t baseHeightInMbs)
{
    // The base counts as one more layer. Two upper layers with temporal ids up to 1 make 3 entries
    // per level and 6 in all, entry t * 3 + k describing layer k at level t.
    const uint32_t perLevel = static_cast<uint32_t>(layers.size()) + 1;
    const uint32_t count = perLevel * (maxTemporalId + 1u);
    if (count > QEL_H264_SVC_MAX_LAYERS)
        return false;
    // An allocator of its own: the writer needs no initialised runtime.
    QelAllocator allocator;
    QelMallocAllocatorConstruct(&allocator);
    QelH264SvcScalabilityInfoSei sei;
    if (QelH264SvcScalabilityInfoSeiConstruct(&sei, count, &allocator) == nullptr)
        return false;
    for (uint32_t t = 0; t <= maxTemporalId; ++t)
        for (uint32_t k = 0; k < perLevel; ++k)
        {
            QelH264SvcScalabilityInfoSeiLyrCfg* c =
                QelH264SvcScalabilityInfoSeiGetLyrCfg(&sei, t * perLevel + k);
            c->temporal_id = static_cast<uint8_t>(t);
            c->dependency_id = static_cast<uint8_t>(k == 0 ? 0 : layers[k - 1].dependencyId);
            c->quality_id = static_cast<uint8_t>(k == 0 ? 0 : layers[k - 1].qualityId);
            c->frm_size_info_present_flag = true;
            c->frm_width_in_mbs_minus1 =
                static_cast<uint16_t>((k == 0 ? baseWidthInMbs : layers[k - 1].widthInMbs) - 1);
            c->frm_height_in_mbs_minus1 =
                static_cast<uint16_t>((k == 0 ? baseHeightInMbs : layers[k - 1].heightInMbs) - 1);
        }
    const bool ok = PutUnit(out, 0, 6, nullptr,
                            [&](QelBitstream* bs)
                            {
                                // The payload type of the scalability information message, written
                                // ahead of the message body.
                                QelPutBits(bs, 24, 8);
                                return QelH264SvcScalabilityInfoSeiSetRbsp(bs, &sei) != 0;
                            });
    // The message goes before the allocator that its memory came from; the result is kept in ok so
    // that both are released on failure too.
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    QelMallocAllocatorDestruct(&allocator);
    return ok;
}

// Goes directly in front of a base slice and gives it the SVC header fields that a plain AVC slice
// lacks, above all the temporal id. Reference and IDR state are taken from the slice, as both
// units must agree.
bool PutPrefix(Bytes* out, const Unit& slice, uint8_t temporalId)
{
    const uint8_t nri = NalRefIdc(slice);
    const QelH264NalUnitHeader h = SvcHeader(nri, 14, NalType(slice) == 5, 0, 0, temporalId, true);
    return PutUnit(out, nri, 14, &h,
                   [&](QelBitstream* bs)
                   {
                       // These flags exist only in units of reference pictures.
                       if (nri != 0)
                       {
                           QelPutBits(bs, 0, 1); // store_ref_base_pic_flag
                           QelPutBits(bs, 0, 1); // additional_prefix_nal_unit_extension_flag
                       }
                       return true;
                   });
}

// The upper layers' pictures of one access unit.
struct Picture
{
    // Filled from the picture's first base slice, then widened by the later ones, and used once
    // the last of them has been copied.
    uint8_t nri = 0;
    bool idr = false;
    uint8_t temporalId = 0;
    // Points into the State table; null until a slice with macroblock 0 has been seen.
    const QelH264Sps* sps = nullptr;
    BaseSlice first;
    // The largest count among the picture's base slices, so that each reference index they use is
    // valid above.
    uint32_t numRefIdxMinus1 = 0;
    // Of the base slice with the most references.
    std::vector<std::pair<uint32_t, uint32_t>> modification;
};

// Writes one slice of an upper layer that takes everything from the layer below, named by
// lowerDqId. The recipe chooses between a skipped slice, which ends with its header, and explicit
// data for each macroblock. The order of the fields is fixed by the syntax, and most conditions
// depend on the flags set in PutSubsetSps and PutPps.
bool PutUpperSlice(Bytes* out, const Picture& pic, const Layer& layer, uint32_t lowerDqId,
                   uint32_t firstMb, uint32_t numMbs)
{
    const bool intra = pic.first.sliceType % 5 == 2;
    const QelH264NalUnitHeader h =
        SvcHeader(pic.nri, 20, pic.idr, layer.dependencyId, layer.qualityId, pic.temporalId, false);
    const QelSvcLayerRecipe& s = layer.recipe;
    return PutUnit(out, pic.nri, 20, &h,
                   [&](QelBitstream* bs)
                   {
                       QelPutUe32(bs, firstMb);
                       QelPutUe32(bs, pic.first.sliceType); // EI or EP, as the base slice's type
                       QelPutUe32(bs, layer.ppsId);
                       QelPutBits(bs, pic.first.frameNum, pic.sps->log2_max_frame_num_minus4 + 4u);
                       if (pic.idr)
                           QelPutUe32(bs, pic.first.idrPicId);
                       // Reference lists, marking and the inter-layer fields further down are
                       // coded at quality id 0 only; layers of higher quality id share them.
                       if (layer.qualityId == 0)
                       {
                           if (!intra)
                           {
                               // As many references as the base slices use, in the
                               // same order (the layer's store mirrors the base's):
                               // base-mode macroblocks take their reference indices.
                               QelPutBits(bs, 1, 1);
                               QelPutUe32(bs, pic.numRefIdxMinus1);
                               QelPutBits(bs, pic.modification.empty() ? 0 : 1, 1);
                               if (!pic.modification.empty())
                               {
                                   for (const auto& [idc, value] : pic.modification)
                                   {
                                       QelPutUe32(bs, idc);
                                       QelPutUe32(bs, value);
                                   }
                                   // Closes the modification list, as in the base slice, where
                                   // ReadSlice stops at the same value.
                                   QelPutUe32(bs, 3);
                               }
                           }
                           if (pic.nri != 0)
                           {
                               // An IDR picture has two marking flags, any other reference picture
                               // one. All are zero, so references leave the store by the sliding
                               // window.
                               if (pic.idr)
                                   QelPutBits(bs, 0,
                                              2); // no_output_of_prior_pics, long_term_reference
                               else
                                   QelPutBits(bs, 0, 1); // adaptive_ref_pic_marking_mode_flag
                           }
                       }
                       // A difference from the PPS's 26: QP 30 is written as 4, and the parser's
                       // range 0 to 51 gives -26 to 25, which fits eight bits.
                       QelPutSe8(bs, static_cast<int8_t>(s.qp - 26));
                       QelPutUe8(bs, s.deblockingIdc);
                       // Value 1 switches the filter off, and the two offsets are then absent from
                       // the syntax.
                       if (s.deblockingIdc != 1)
                       {
                           QelPutSe8(bs, 0);
                           QelPutSe8(bs, 0);
                       }
                       if (layer.qualityId == 0)
                       {
                           QelPutUe32(bs, lowerDqId);
                           QelPutUe8(bs, s.interLayerDeblockingIdc);
                           // The same rule holds for the filter applied to the lower layer's
                           // picture: value 1 leaves the offsets out.
                           if (s.interLayerDeblockingIdc != 1)
                           {
                               QelPutSe8(bs, s.interLayerAlphaDiv2);
                               QelPutSe8(bs, s.interLayerBetaDiv2);
                           }
                           QelPutBits(bs, s.constrainedIntraResampling ? 1 : 0, 1);
                       }
                       QelPutBits(bs, s.skipSlices ? 1 : 0, 1); // slice_skip_flag
                       if (s.skipSlices)
                       {
                           // A skipped slice states its macroblock count minus one and has no
                           // slice data; the decoder infers all macroblocks from the layer below.
                           QelPutUe32(bs, numMbs - 1);
                           return true;
                       }
                       QelPutBits(bs, 0, 1); // adaptive_base_mode_flag
                       // With the adaptive flag at 0 and this at 1, each macroblock is in base
                       // mode without a flag of its own, and the motion prediction flags drop out
                       // of the header.
                       QelPutBits(bs, 1, 1); // default_base_mode_flag
                       QelPutBits(bs, 0, 1); // adaptive_residual_prediction_flag
                       QelPutBits(bs, s.residualPrediction ? 1 : 0, 1);
                       // Slice data: every macroblock in base mode with pattern 0
                       // (code number 0), after a skip run of 0 in EP slices.
                       for (uint32_t mb = 0; mb < numMbs; ++mb)
                       {
                           if (!intra)
                               QelPutUe32(bs, 0);
                           // Code number 0 is a single bit, so a P macroblock costs two bits with
                           // its skip run: 80x46 macroblocks take 7360 bits, or 920 bytes.
                           QelPutUe32(bs, 0);
                       }
                       return true;
                   });
}

// Accepts only text that is a number to its last character: 12x fails because parsing stops at the
// x. Empty text needs its own test, as it would otherwise read as 0. A number too large for long
// comes back as the type's limit and fails the range test. On failure value is left alone.
bool ParseInt(const std::string& text, long low, long high, long* value)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Empty text gives no parts and a separator at the end adds none, but two in a row give an empty
// part between them.
std::vector<std::string> SplitText(const std::string& text, char at)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, at))
        parts.push_back(part);
    return parts;
}

bool ParseLayer(const std::string& text, QelSvcLayerRecipe* layer, std::string* error)
{
    const std::vector<std::string> items = SplitText(text, ',');
    if (items.empty() || (items[0] != "d" && items[0] != "s"))
        return Fail(error, "a layer starts with d or s: " + text);
    layer->dyadic = items[0] == "d";
    for (size_t i = 1; i < items.size(); ++i)
    {
        const std::string& item = items[i];
        const size_t eq = item.find('=');
        // Without an equals sign eq is npos, and the whole item becomes the key.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long v = 0;
        // Separates the two errors below. For qp=60 the key matches but ParseInt clears ok, so the
        // chain runs on, skips the unknown-item branch and ends at the bad value message. An
        // unknown key leaves ok true and is reported as such.
        bool ok = true;
        if (key == "skip" || key == "cavlc")
            layer->skipSlices = key == "skip";
        else if (key == "cir")
            layer->constrainedIntraResampling = true;
        else if (key == "rp")
            layer->residualPrediction = true;
        else if (key == "tlp")
            layer->levelPrediction = true;
        else if (key == "slices" && (ok = ParseInt(value, 1, 64, &v)))
            layer->slices = uint32_t(v);
        else if (key == "ild" && (ok = ParseInt(value, 0, 6, &v)))
            layer->interLayerDeblockingIdc = uint8_t(v);
        else if (key == "ila" && (ok = ParseInt(value, -6, 6, &v)))
            layer->interLayerAlphaDiv2 = int8_t(v);
        else if (key == "ilb" && (ok = ParseInt(value, -6, 6, &v)))
            layer->interLayerBetaDiv2 = int8_t(v);
        else if (key == "dbk" && (ok = ParseInt(value, 0, 6, &v)))
            layer->deblockingIdc = uint8_t(v);
        else if (key == "qp" && (ok = ParseInt(value, 0, 51, &v)))
            layer->qp = uint8_t(v);
        else if (ok)
            return Fail(error, "unknown layer item: " + item);
        if (!ok)
            return Fail(error, "bad value: " + item);
    }
    return true;
}

} // namespace

// Layers are separated by slashes, their items by commas, and temporal ids follow an optional @t=.
// The text d,skip/s,qp=20@t=0.1 gives a dyadic layer of skipped slices, a quality layer at QP 20
// and the temporal ids 0 and 1. After a failure the recipe may be partly filled.
bool QelSvcStreamRecipeParse(const std::string& text, QelSvcStreamRecipe* recipe,
                             std::string* error)
{
    *recipe = QelSvcStreamRecipe{};
    const size_t at = text.find('@');
    const std::string layers = text.substr(0, at);
    for (const std::string& part : SplitText(layers, '/'))
    {
        QelSvcLayerRecipe layer;
        if (!ParseLayer(part, &layer, error))
            return false;
        recipe->layers.push_back(layer);
    }
    if (at != std::string::npos)
    {
        const std::string rest = text.substr(at + 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (rest.rfind("t=", 0) != 0)
            return Fail(error, "expected @t=...: " + rest);
        for (const std::string& id : SplitText(rest.substr(2), '.'))
        {
            long v = 0;
            // The limit is the range of the three-bit temporal_id field.
            if (!ParseInt(id, 0, 7, &v))
                return Fail(error, "bad temporal id: " + id);
            recipe->temporalIds.push_back(uint8_t(v));
        }
    }
    if (recipe->layers.empty() || recipe->layers.size() > kMaxUpperLayers)
        return Fail(error, "one to five upper layers");
    return true;
}

// Goes through the whole stream before anything is written, so a base set that appears late cannot
// collide with an added one. With a largest SPS id of 0 and PPS id of 2, the first free ids are 1
// and 3.
bool QelSvcStreamAddedIds(const std::vector<uint8_t>& avc, uint32_t* firstSubsetSpsId,
                          uint32_t* firstPpsId)
{
    int32_t maxSps = -1, maxPps = -1;
    for (const Unit& u : Split(avc))
    {
        if (NalType(u) != 7 && NalType(u) != 8)
            continue;
        Rbsp r(u.nal);
        // Profile, constraint flags and level take 24 bits in front of an SPS id; a PPS begins
        // with its id.
        if (NalType(u) == 7)
            QelSkipBits(&r.bs, 24);
        const int32_t id = int32_t(Ue(&r.bs));
        if (!r.ok)
            continue;
        int32_t& largest = NalType(u) == 7 ? maxSps : maxPps;
        largest = std::max(largest, id);
    }
    if (maxSps < 0 || maxPps < 0)
        return false;
    *firstSubsetSpsId = uint32_t(maxSps) + 1;
    *firstPpsId = uint32_t(maxPps) + 1;
    return true;
}

// Fills out unit by unit, so after a failure it can hold the part written until then and should be
// used only when the result is true.
bool QelSvcStreamWrite(const std::vector<uint8_t>& avc, const QelSvcStreamRecipe& recipe,
                       std::vector<uint8_t>* out, std::string* error)
{
    out->clear();
    if (recipe.layers.empty() || recipe.layers.size() > kMaxUpperLayers)
        return Fail(error, "one to five upper layers");
    uint32_t firstSps = 0, firstPps = 0;
    if (!QelSvcStreamAddedIds(avc, &firstSps, &firstPps))
        return Fail(error, "the stream has no SPS or PPS");
    // Each upper layer takes one SPS id and one PPS id of its own; the syntax allows 32 and 256.
    if (firstSps + recipe.layers.size() > 32 || firstPps + recipe.layers.size() > 256)
        return Fail(error, "no parameter set ids left for the upper layers");
    auto st = std::make_unique<State>();
    st->error = error;
    const std::vector<Unit> units = Split(avc);
    // Needed ahead of the loop, since the scalability SEI goes out before the pictures it
    // describes.
    uint8_t maxTemporalId = 0;
    for (uint8_t t : recipe.temporalIds)
        maxTemporalId = std::max(maxTemporalId, t);

    std::vector<Layer> layers;
    uint32_t baseWidth = 0, baseHeight = 0;
    // Layer sizes follow from the base SPS, known at the first SPS.
    auto plan = [&](const QelH264Sps& base)
    {
        // Layers are planned once. A later SPS is accepted only at the same size, because the plan
        // would not fit another.
        if (!layers.empty())
            return baseWidth == base.pic_width_in_mbs_minus1 + 1u &&
                   baseHeight == base.pic_height_in_map_units_minus1 + 1u;
        baseWidth = base.pic_width_in_mbs_minus1 + 1u;
        baseHeight = base.pic_height_in_map_units_minus1 + 1u;
        // For d/s/d over 40x23 macroblocks the loop gives dependency and quality ids 1,0 at 80x46,
        // 1,1 at 80x46 and 2,0 at 160x92, with scales 2, 2 and 4.
        uint32_t d = 0, q = 0, w = baseWidth, h = baseHeight, scale = 1;
        for (size_t i = 0; i < recipe.layers.size(); ++i)
        {
            Layer l;
            l.recipe = recipe.layers[i];
            if (l.recipe.dyadic)
                ++d, q = 0, w *= 2, h *= 2, scale *= 2;
            else
                ++q;
            l.dependencyId = d;
            l.qualityId = q;
            l.widthInMbs = w;
            l.heightInMbs = h;
            l.scale = scale;
            l.spsId = firstSps + uint32_t(i);
            l.ppsId = firstPps + uint32_t(i);
            layers.push_back(l);
        }
        return true;
    };

    // Lives outside the loop because the slices of one picture are spread over several units.
    Picture pic;
    size_t accessUnit = 0;
    for (size_t i = 0; i < units.size(); ++i)
    {
        const Unit& u = units[i];
        const uint8_t type = NalType(u);
        const bool slice = IsSlice(u);
        BaseSlice header;
        if (slice)
        {
            // ReadSlice has already set the message, which a second Fail would overwrite.
            if (!ReadSlice(*st, u, &header))
                return false;
            if (header.firstMb == 0)
            {
                pic = Picture{};
                pic.nri = NalRefIdc(u);
                pic.idr = type == 5;
                // The ids repeat over the access units: with 0 and 1, pictures 0, 1 and 2 get 0, 1
                // and 0.
                pic.temporalId = recipe.temporalIds.empty()
                                     ? 0
                                     : recipe.temporalIds[accessUnit % recipe.temporalIds.size()];
                pic.first = header;
                pic.sps = &st->sps[header.spsId];
                ++accessUnit;
            }
            // Must stay ahead of the maximum below; once the count is raised, the comparison could
            // no longer tell that this slice has more references.
            if (header.firstMb == 0 || header.numRefIdxMinus1 > pic.numRefIdxMinus1)
                pic.modification = header.modification;
            pic.numRefIdxMinus1 = std::max(pic.numRefIdxMinus1, header.numRefIdxMinus1);
            if (!PutPrefix(out, u, pic.temporalId))
                return Fail(error, "prefix NAL unit");
        }
        out->insert(out->end(), u.prefix.begin(), u.prefix.end());
        out->insert(out->end(), u.nal.begin(), u.nal.end());

        if (type == 7)
        {
            Rbsp r(u.nal);
            QelH264Sps sps;
            uint32_t bits = 0;
            if (!r.ok || QelGetSpsRbsp(&r.bs, &sps, false, &bits) != QEL_H264_SPS_STATUS_Ok)
                return Fail(error, "an SPS the syntax module refuses");
            // Type 2 makes output order equal decoding order and puts no order count in slice
            // headers, which both ReadSlice and PutUpperSlice rely on.
            if (sps.pic_order_cnt_type != 2)
                return Fail(error, "picture order count type 2 only (no B-frames)");
            st->sps[sps.seq_parameter_set_id] = sps;
            st->spsPresent[sps.seq_parameter_set_id] = true;
            // Comes before the subset SPS loop, since the first call creates the layers.
            if (!plan(sps))
                return Fail(error, "the picture size changes");
            for (const Layer& l : layers)
                if (!PutSubsetSps(out, sps, l))
                    return Fail(error, "subset SPS");
        }
        else if (type == 8)
        {
            uint32_t id = 0;
            BasePps pps;
            if (!ReadPps(u.nal, &id, &pps))
                return Fail(error, "a PPS with slice groups, out of range or cut off");
            st->pps[id] = pps;
            // Every base PPS writes the same upper ids again, so the chroma offset in force is the
            // one of the latest.
            for (const Layer& l : layers)
                if (!PutPps(out, l, pps.chromaQpIndexOffset))
                    return Fail(error, "PPS");
            // Waits for the last PPS in a row, so that one SEI follows the group instead of one
            // per PPS.
            const bool lastOfGroup = i + 1 >= units.size() || NalType(units[i + 1]) != 8;
            if (lastOfGroup &&
                !PutScalabilitySei(out, layers, maxTemporalId, baseWidth, baseHeight))
                return Fail(error, "scalability SEI");
        }
        else if (slice)
        {
            BaseSlice next;
            // Looks one unit ahead, as upper slices may follow only when all base slices of the
            // picture are out. If the next header cannot be read, the picture is taken as
            // unfinished and the next round reports the error.
            const bool pictureEnds = i + 1 >= units.size() || !IsSlice(units[i + 1]) ||
                                     (ReadSlice(*st, units[i + 1], &next) && next.firstMb == 0);
            if (!pictureEnds)
                continue;
            if (pic.sps == nullptr)
                return Fail(error, "a picture does not start at macroblock 0");
            // Lower layers come first, as each layer names the one before it as its reference.
            for (size_t k = 0; k < layers.size(); ++k)
            {
                const Layer& l = layers[k];
                // Dependency id times 16 plus quality id: 1,0 gives 16 and 1,1 gives 17. The first
                // upper layer refers to the base, which is 0.
                const uint32_t lowerDqId =
                    k == 0 ? 0 : layers[k - 1].dependencyId * 16 + layers[k - 1].qualityId;
                // A slice holds at least one macroblock row, so a count above the number of rows
                // would leave some empty.
                const uint32_t slices = std::min(l.recipe.slices, l.heightInMbs);
                for (uint32_t s = 0; s < slices; ++s)
                {
                    // Multiplying before dividing spreads the remainder without gaps: 46 rows in 3
                    // slices give bounds 0, 15, 30 and 46. At 80 macroblocks per row the slices
                    // start at 0, 1200 and 2400.
                    const uint32_t row0 = l.heightInMbs * s / slices;
                    const uint32_t row1 = l.heightInMbs * (s + 1) / slices;
                    if (!PutUpperSlice(out, pic, l, lowerDqId, row0 * l.widthInMbs,
                                       (row1 - row0) * l.widthInMbs))
                        return Fail(error, "slice of an upper layer");
                }
            }
        }
    }
    if (layers.empty())
        return Fail(error, "the stream has no SPS");
    return true;
}
