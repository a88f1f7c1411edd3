/*
 * Writes and reads the bit syntax of the H.264 VUI, its HRD parameters and the SVC VUI extension,
 * and manages the extension's entry array. Put and Get functions walk the same fields in the same
 * order and return the number of bits handled, with 0 for failure. HRD records are nested in the
 * VUI and in the extension entries, and a 0 from an inner record is passed up at once. Get
 * functions store a conditional field when its flag is set and otherwise leave the old value, so
 * callers wanting defaults start from a constructed record. Of these records, just the extension
 * owns memory, obtained through the allocator it keeps.
 */
#include "QelH264Vui.h"

#include <cstring>

#include "QelH264SyntaxInternal.h"

using namespace QelH264Syntax;

namespace
{
// Returns a zeroed array, or null when there is no allocator, the count is 0 or the allocation
// fails. Callers store the capacity after success, because FreeEntries derives the byte size from
// it.
QelH264VuiParamsExtLyr* AllocateEntries(QelAllocator* allocator, uint32_t count)
{
    if (allocator == nullptr || count == 0)
        return nullptr;
    auto* entries = static_cast<QelH264VuiParamsExtLyr*>(
        QelAllocatorAllocate(allocator, count * sizeof(QelH264VuiParamsExtLyr)));
    // Zeroed entries equal freshly constructed ones, with their presence flags off.
    if (entries != nullptr)
        std::memset(entries, 0, count * sizeof(QelH264VuiParamsExtLyr));
    return entries;
}

// Gives the array back with the size it was allocated with, so capacity must still hold the
// allocated count when this runs.
void FreeEntries(QelH264VuiParamsExt* ext)
{
    if (ext->allocator != nullptr && ext->entries != nullptr && ext->capacity != 0)
        QelAllocatorDeallocate(ext->allocator, ext->entries,
                               ext->capacity * sizeof(QelH264VuiParamsExtLyr));
    // Resetting both fields makes a second call do nothing and makes the capacity checks in Put
    // and Assign refuse the empty extension.
    ext->entries = nullptr;
    ext->capacity = 0;
}
} // namespace

// ---- HRD -------------------------------------------------------------------

QelH264HrdParams* QelH264HrdParamsConstruct(QelH264HrdParams* hrd)
{
    return ClearRecord(hrd);
}
QelH264HrdParams* QelH264HrdParamsConstructCopy(QelH264HrdParams* hrd,
                                                const QelH264HrdParams* other)
{
    // The record owns no memory, so a byte copy is complete and the destructor has nothing to
    // release.
    return CopyRecord(hrd, other);
}
QelH264HrdParams* QelH264HrdParamsAssign(QelH264HrdParams* hrd, const QelH264HrdParams* other)
{
    return CopyRecord(hrd, other);
}
void QelH264HrdParamsDestruct(QelH264HrdParams*) {}

// Returns the bits written, or 0 when the schedule count is out of range or the buffer was too
// small. In the first case nothing has been written; in the second, part of the record may have
// been.
uint32_t QelH264HrdParamsPut(const QelH264HrdParams* hrd, QelBitstream* bs)
{
    // The schedule arrays end at 32 entries.
    if (hrd->cpb_cnt_minus1 >= QEL_H264_MAX_CPB_CNT)
        return 0;
    const uint64_t start = bs->position;
    QelPutUe8(bs, hrd->cpb_cnt_minus1);
    QelPutBits(bs, hrd->bit_rate_scale, 4);
    QelPutBits(bs, hrd->cpb_size_scale, 4);
    // The count is stored minus one, hence the inclusive bound: 0 writes one schedule, 3 writes
    // four.
    for (uint32_t i = 0; i <= hrd->cpb_cnt_minus1; ++i)
    {
        QelPutUe32(bs, hrd->bit_rate_value_minus1[i]);
        QelPutUe32(bs, hrd->cpb_size_value_minus1[i]);
        PutFlag(bs, hrd->cbr_flag[i]);
    }
    // Four lengths of five bits each. Those stored minus one cover 1 to 32, while
    // time_offset_length is stored as it is and covers 0 to 31.
    QelPutBits(bs, hrd->initial_cpb_removal_delay_length_minus1, 5);
    QelPutBits(bs, hrd->cpb_removal_delay_length_minus1, 5);
    QelPutBits(bs, hrd->dpb_output_delay_length_minus1, 5);
    QelPutBits(bs, hrd->time_offset_length, 5);
    return WriteResult(bs, start);
}

// Fills the record from the stream. After a 0 the record may be partly overwritten and the stream
// position has moved, so neither should be used further.
uint32_t QelH264HrdParamsGet(QelH264HrdParams* hrd, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    uint32_t count;
    QelGetUe32(bs, &count);
    hrd->cpb_cnt_minus1 = static_cast<uint8_t>(count);
    // The test uses the 32-bit count and not the narrowed member: a coded 256 would become 0 in
    // uint8_t and look valid. It must come before the loop, which indexes the fixed arrays with
    // this count.
    if (count >= QEL_H264_MAX_CPB_CNT || ReadOverran(bs))
        return 0;
    hrd->bit_rate_scale = static_cast<uint8_t>(QelGetBits(bs, 4));
    hrd->cpb_size_scale = static_cast<uint8_t>(QelGetBits(bs, 4));
    // Checking for an overrun on each pass ends the loop early on truncated data; ReadResult then
    // turns the whole read into 0.
    for (uint32_t i = 0; i <= count && !ReadOverran(bs); ++i)
    {
        QelGetUe32(bs, &hrd->bit_rate_value_minus1[i]);
        QelGetUe32(bs, &hrd->cpb_size_value_minus1[i]);
        hrd->cbr_flag[i] = GetFlag(bs);
    }
    hrd->initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(QelGetBits(bs, 5));
    hrd->cpb_removal_delay_length_minus1 = static_cast<uint8_t>(QelGetBits(bs, 5));
    hrd->dpb_output_delay_length_minus1 = static_cast<uint8_t>(QelGetBits(bs, 5));
    hrd->time_offset_length = static_cast<uint8_t>(QelGetBits(bs, 5));
    return ReadResult(bs, start);
}

// ---- VUI -------------------------------------------------------------------

QelH264VuiParams* QelH264VuiParamsConstruct(QelH264VuiParams* vui)
{
    // The two HRD records are embedded in the VUI, so they are cleared and copied along with it.
    return ClearRecord(vui);
}
QelH264VuiParams* QelH264VuiParamsConstructCopy(QelH264VuiParams* vui,
                                                const QelH264VuiParams* other)
{
    return CopyRecord(vui, other);
}
QelH264VuiParams* QelH264VuiParamsAssign(QelH264VuiParams* vui, const QelH264VuiParams* other)
{
    return CopyRecord(vui, other);
}
void QelH264VuiParamsDestruct(QelH264VuiParams*) {}

// Each optional group follows its presence flag, which tells the reader whether the group is
// there. With all flags off the VUI takes 9 bits, so a result of 0 cannot be a valid length.
uint32_t QelH264VuiParamsPut(const QelH264VuiParams* vui, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    PutFlag(bs, vui->aspect_ratio_info_present_flag);
    if (vui->aspect_ratio_info_present_flag)
    {
        QelPutBits(bs, vui->aspect_ratio_idc, 8);
        // The value 255 announces an explicit sample aspect ratio. For other values the width and
        // height must stay out, or a reader would take them for the flags that follow.
        if (vui->aspect_ratio_idc == 255)
        {
            QelPutBits(bs, vui->sar_width, 16);
            QelPutBits(bs, vui->sar_height, 16);
        }
    }
    PutFlag(bs, vui->overscan_info_present_flag);
    if (vui->overscan_info_present_flag)
        PutFlag(bs, vui->overscan_appropriate_flag);
    PutFlag(bs, vui->video_signal_type_present_flag);
    if (vui->video_signal_type_present_flag)
    {
        QelPutBits(bs, vui->video_format, 3);
        PutFlag(bs, vui->video_full_range_flag);
        PutFlag(bs, vui->colour_description_present_flag);
        if (vui->colour_description_present_flag)
        {
            QelPutBits(bs, vui->colour_primaries, 8);
            QelPutBits(bs, vui->transfer_characteristics, 8);
            QelPutBits(bs, vui->matrix_coefficients, 8);
        }
    }
    PutFlag(bs, vui->chroma_loc_info_present_flag);
    if (vui->chroma_loc_info_present_flag)
    {
        QelPutUe8(bs, vui->chroma_sample_loc_type_top_field);
        QelPutUe8(bs, vui->chroma_sample_loc_type_bottom_field);
    }
    PutFlag(bs, vui->timing_info_present_flag);
    if (vui->timing_info_present_flag)
    {
        // A present timing group adds 32 + 32 + 1 = 65 bits after its flag.
        QelPutBits(bs, vui->num_units_in_tick, 32);
        QelPutBits(bs, vui->time_scale, 32);
        PutFlag(bs, vui->fixed_frame_rate_flag);
    }
    PutFlag(bs, vui->nal_hrd_parameters_present_flag);
    // The smallest HRD takes 32 bits (1 for the count, 8 for the scales, 3 for one schedule, 20
    // for the lengths), so 0 can only mean failure.
    if (vui->nal_hrd_parameters_present_flag && QelH264HrdParamsPut(&vui->nal_hrd, bs) == 0)
        return 0;
    PutFlag(bs, vui->vcl_hrd_parameters_present_flag);
    if (vui->vcl_hrd_parameters_present_flag && QelH264HrdParamsPut(&vui->vcl_hrd, bs) == 0)
        return 0;
    // One low-delay flag serves both HRDs. It is in the stream once if either is present and
    // absent if neither is.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        PutFlag(bs, vui->low_delay_hrd_flag);
    PutFlag(bs, vui->pic_struct_present_flag);
    PutFlag(bs, vui->bitstream_restriction_flag);
    if (vui->bitstream_restriction_flag)
    {
        PutFlag(bs, vui->motion_vectors_over_pic_boundaries_flag);
        QelPutUe8(bs, vui->max_bytes_per_pic_denom);
        QelPutUe8(bs, vui->max_bits_per_mb_denom);
        QelPutUe8(bs, vui->log2_max_mv_length_horizontal);
        QelPutUe8(bs, vui->log2_max_mv_length_vertical);
        QelPutUe8(bs, vui->num_reorder_frames);
        QelPutUe8(bs, vui->max_dec_frame_buffering);
    }
    // Overruns of the plain fields are checked once, here, which relies on the stream keeping its
    // overrun mark until then.
    return WriteResult(bs, start);
}

// Reads the fields in the order QelH264VuiParamsPut writes them; a change to one function needs
// the same change in the other. On failure the record may hold a mix of new and old values.
uint32_t QelH264VuiParamsGet(QelH264VuiParams* vui, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    vui->aspect_ratio_info_present_flag = GetFlag(bs);
    if (vui->aspect_ratio_info_present_flag)
    {
        vui->aspect_ratio_idc = static_cast<uint8_t>(QelGetBits(bs, 8));
        // Must match the writer's condition exactly, otherwise the 32 bits of width and height
        // would shift every later field.
        if (vui->aspect_ratio_idc == 255)
        {
            vui->sar_width = static_cast<uint16_t>(QelGetBits(bs, 16));
            vui->sar_height = static_cast<uint16_t>(QelGetBits(bs, 16));
        }
    }
    vui->overscan_info_present_flag = GetFlag(bs);
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = GetFlag(bs);
    vui->video_signal_type_present_flag = GetFlag(bs);
    if (vui->video_signal_type_present_flag)
    {
        vui->video_format = static_cast<uint8_t>(QelGetBits(bs, 3));
        vui->video_full_range_flag = GetFlag(bs);
        vui->colour_description_present_flag = GetFlag(bs);
        if (vui->colour_description_present_flag)
        {
            vui->colour_primaries = static_cast<uint8_t>(QelGetBits(bs, 8));
            vui->transfer_characteristics = static_cast<uint8_t>(QelGetBits(bs, 8));
            vui->matrix_coefficients = static_cast<uint8_t>(QelGetBits(bs, 8));
        }
    }
    vui->chroma_loc_info_present_flag = GetFlag(bs);
    if (vui->chroma_loc_info_present_flag)
    {
        QelGetUe8(bs, &vui->chroma_sample_loc_type_top_field);
        QelGetUe8(bs, &vui->chroma_sample_loc_type_bottom_field);
    }
    vui->timing_info_present_flag = GetFlag(bs);
    if (vui->timing_info_present_flag)
    {
        vui->num_units_in_tick = QelGetBits(bs, 32);
        vui->time_scale = QelGetBits(bs, 32);
        vui->fixed_frame_rate_flag = GetFlag(bs);
    }
    // A failed HRD leaves the position in the middle of it: everything after
    // would be misread, so the VUI fails with it.
    vui->nal_hrd_parameters_present_flag = GetFlag(bs);
    if (vui->nal_hrd_parameters_present_flag && QelH264HrdParamsGet(&vui->nal_hrd, bs) == 0)
        return 0;
    vui->vcl_hrd_parameters_present_flag = GetFlag(bs);
    if (vui->vcl_hrd_parameters_present_flag && QelH264HrdParamsGet(&vui->vcl_hrd, bs) == 0)
        return 0;
    // Depends on both flags having been read just above; a wrong answer here would move all
    // following fields by one bit.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        vui->low_delay_hrd_flag = GetFlag(bs);
    vui->pic_struct_present_flag = GetFlag(bs);
    vui->bitstream_restriction_flag = GetFlag(bs);
    if (vui->bitstream_restriction_flag)
    {
        vui->motion_vectors_over_pic_boundaries_flag = GetFlag(bs);
        QelGetUe8(bs, &vui->max_bytes_per_pic_denom);
        QelGetUe8(bs, &vui->max_bits_per_mb_denom);
        QelGetUe8(bs, &vui->log2_max_mv_length_horizontal);
        QelGetUe8(bs, &vui->log2_max_mv_length_vertical);
        QelGetUe8(bs, &vui->num_reorder_frames);
        QelGetUe8(bs, &vui->max_dec_frame_buffering);
    }
    // Reads past the data are not caught field by field. This final check rejects the whole VUI,
    // including values already stored.
    return ReadResult(bs, start);
}

// ---- SVC VUI extension entry -------------------------------------------------

QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrConstruct(QelH264VuiParamsExtLyr* entry)
{
    // The entry functions accept a null destination and return null, unlike the HRD and VUI ones
    // above, which pass the pointer straight on.
    return entry != nullptr ? ClearRecord(entry) : nullptr;
}
QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrConstructCopy(QelH264VuiParamsExtLyr* entry,
                                                            const QelH264VuiParamsExtLyr* other)
{
    // Just the destination is checked; other must be valid whenever entry is.
    return entry != nullptr ? CopyRecord(entry, other) : nullptr;
}
QelH264VuiParamsExtLyr* QelH264VuiParamsExtLyrAssign(QelH264VuiParamsExtLyr* entry,
                                                     const QelH264VuiParamsExtLyr* other)
{
    return entry != nullptr ? CopyRecord(entry, other) : nullptr;
}
void QelH264VuiParamsExtLyrDestruct(QelH264VuiParamsExtLyr*) {}

// Writes one layer's timing and HRD data. The three ids take 3 + 3 + 4 = 10 bits and the four
// unconditional flags bring the minimum to 14, so the extension can treat 0 as failure.
uint32_t QelH264VuiParamsExtLyrPut(const QelH264VuiParamsExtLyr* entry, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    QelPutBits(bs, entry->vui_ext_dependency_id, 3);
    QelPutBits(bs, entry->vui_ext_temporal_id, 3);
    QelPutBits(bs, entry->vui_ext_quality_id, 4);
    PutFlag(bs, entry->vui_ext_timing_info_present_flag);
    if (entry->vui_ext_timing_info_present_flag)
    {
        QelPutBits(bs, entry->vui_ext_num_units_in_tick, 32);
        QelPutBits(bs, entry->vui_ext_time_scale, 32);
        PutFlag(bs, entry->vui_ext_fixed_frame_rate_flag);
    }
    PutFlag(bs, entry->vui_ext_nal_hrd_parameters_present_flag);
    if (entry->vui_ext_nal_hrd_parameters_present_flag &&
        QelH264HrdParamsPut(&entry->vui_ext_nal_hrd, bs) == 0)
        return 0;
    PutFlag(bs, entry->vui_ext_vcl_hrd_parameters_present_flag);
    if (entry->vui_ext_vcl_hrd_parameters_present_flag &&
        QelH264HrdParamsPut(&entry->vui_ext_vcl_hrd, bs) == 0)
        return 0;
    if (entry->vui_ext_nal_hrd_parameters_present_flag ||
        entry->vui_ext_vcl_hrd_parameters_present_flag)
        PutFlag(bs, entry->vui_ext_low_delay_hrd_flag);
    PutFlag(bs, entry->vui_ext_pic_struct_present_flag);
    return WriteResult(bs, start);
}

// Counterpart of QelH264VuiParamsExtLyrPut. A nested HRD that fails ends the entry at once, since
// the position is then no longer at a known field.
uint32_t QelH264VuiParamsExtLyrGet(QelH264VuiParamsExtLyr* entry, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    entry->vui_ext_dependency_id = static_cast<uint8_t>(QelGetBits(bs, 3));
    entry->vui_ext_temporal_id = static_cast<uint8_t>(QelGetBits(bs, 3));
    entry->vui_ext_quality_id = static_cast<uint8_t>(QelGetBits(bs, 4));
    entry->vui_ext_timing_info_present_flag = GetFlag(bs);
    if (entry->vui_ext_timing_info_present_flag)
    {
        entry->vui_ext_num_units_in_tick = QelGetBits(bs, 32);
        entry->vui_ext_time_scale = QelGetBits(bs, 32);
        entry->vui_ext_fixed_frame_rate_flag = GetFlag(bs);
    }
    entry->vui_ext_nal_hrd_parameters_present_flag = GetFlag(bs);
    if (entry->vui_ext_nal_hrd_parameters_present_flag &&
        QelH264HrdParamsGet(&entry->vui_ext_nal_hrd, bs) == 0)
        return 0;
    entry->vui_ext_vcl_hrd_parameters_present_flag = GetFlag(bs);
    if (entry->vui_ext_vcl_hrd_parameters_present_flag &&
        QelH264HrdParamsGet(&entry->vui_ext_vcl_hrd, bs) == 0)
        return 0;
    if (entry->vui_ext_nal_hrd_parameters_present_flag ||
        entry->vui_ext_vcl_hrd_parameters_present_flag)
        entry->vui_ext_low_delay_hrd_flag = GetFlag(bs);
    entry->vui_ext_pic_struct_present_flag = GetFlag(bs);
    return ReadResult(bs, start);
}

// ---- SVC VUI extension -------------------------------------------------------

QelH264VuiParamsExt* QelH264VuiParamsExtConstruct(QelH264VuiParamsExt* ext, uint32_t capacity,
                                                  QelAllocator* allocator)
{
    // A refused capacity returns before the clear, so ext keeps whatever it held; after this null
    // it is not a constructed object.
    if (capacity >= QEL_H264_VUI_EXT_CAPACITY_LIMIT)
        return nullptr;
    ClearRecord(ext);
    ext->allocator = allocator;
    // Capacity 0 gives a valid empty extension without an array. QelH264VuiParamsExtGet can
    // allocate one later if there is an allocator.
    if (capacity != 0)
    {
        ext->entries = AllocateEntries(allocator, capacity);
        // Capacity is still 0 at this point, so destroying the extension after the failure frees
        // nothing.
        if (ext->entries == nullptr)
            return nullptr;
        ext->capacity = static_cast<uint16_t>(capacity);
    }
    return ext;
}

// Makes a deep copy with the allocator passed in, not the one of the source. The full capacity is
// duplicated, including entries beyond the used count.
QelH264VuiParamsExt* QelH264VuiParamsExtConstructCopy(QelH264VuiParamsExt* ext,
                                                      const QelH264VuiParamsExt* other,
                                                      QelAllocator* allocator)
{
    // The target is treated as raw storage: an array it already owned would be lost without being
    // freed, and passing the same object twice would wipe the source.
    ClearRecord(ext);
    ext->allocator = allocator;
    ext->vui_ext_num_entries_minus1 = other->vui_ext_num_entries_minus1;
    if (other->capacity != 0)
    {
        ext->entries = AllocateEntries(allocator, other->capacity);
        // The entry count is already copied here, but with capacity 0 Put and Assign still refuse
        // the object.
        if (ext->entries == nullptr)
            return nullptr;
        ext->capacity = other->capacity;
        std::memcpy(ext->entries, other->entries, other->capacity * sizeof(QelH264VuiParamsExtLyr));
    }
    return ext;
}

// Copies into the array ext already has and allocates nothing. A null return leaves ext unchanged.
QelH264VuiParamsExt* QelH264VuiParamsExtAssign(QelH264VuiParamsExt* ext,
                                               const QelH264VuiParamsExt* other)
{
    if (ext == other)
        return ext;
    // The count is stored minus one, so 3 means four entries: capacity 3 is refused, 4 is enough.
    // The second test keeps the copy inside the source array and also refuses an empty source.
    if (other->vui_ext_num_entries_minus1 >= ext->capacity ||
        other->vui_ext_num_entries_minus1 >= other->capacity)
        return nullptr;
    // Just the used entries are copied; those beyond them in ext keep their old contents, and its
    // capacity and allocator stay.
    std::memcpy(ext->entries, other->entries,
                (other->vui_ext_num_entries_minus1 + 1u) * sizeof(QelH264VuiParamsExtLyr));
    ext->vui_ext_num_entries_minus1 = other->vui_ext_num_entries_minus1;
    return ext;
}

// The allocator pointer is kept, so a later QelH264VuiParamsExtGet can allocate again. Calling
// this twice is harmless.
void QelH264VuiParamsExtDestruct(QelH264VuiParamsExt* ext)
{
    FreeEntries(ext);
    ext->vui_ext_num_entries_minus1 = 0;
}

uint32_t QelH264VuiParamsExtPut(const QelH264VuiParamsExt* ext, QelBitstream* bs)
{
    // Zero in the count field means one entry, so an extension without an array cannot be written
    // and fails here before any bit goes out.
    if (ext->vui_ext_num_entries_minus1 >= ext->capacity)
        return 0;
    const uint64_t start = bs->position;
    QelPutUe16(bs, ext->vui_ext_num_entries_minus1);
    // An entry that fails stops the loop, leaving the earlier entries in the stream; the caller
    // has to discard that output.
    for (uint32_t i = 0; i <= ext->vui_ext_num_entries_minus1; ++i)
        if (QelH264VuiParamsExtLyrPut(&ext->entries[i], bs) == 0)
            return 0;
    return WriteResult(bs, start);
}

// Reads the extension and enlarges the entry array when the stream holds more entries than fit.
// Earlier contents of ext are replaced, not merged.
uint32_t QelH264VuiParamsExtGet(QelH264VuiParamsExt* ext, QelBitstream* bs)
{
    const uint64_t start = bs->position;
    uint32_t count;
    QelGetUe32(bs, &count);
    // The count comes from the stream, so it is bounded before it sizes an allocation or drives
    // the loop.
    if (count >= QEL_H264_MAX_VUI_EXT_ENTRIES || ReadOverran(bs))
        return 0;
    // With a capacity of 4, a count of 3 (four entries) reuses the array, while 4 (five entries)
    // needs a new one of 5.
    if (count >= ext->capacity)
    {
        if (ext->allocator == nullptr)
            return 0;
        // Freeing comes first because it needs the old capacity. The old entries need not be kept,
        // as they are all read anew, and if the allocation fails ext is left empty with capacity
        // 0.
        FreeEntries(ext);
        ext->entries = AllocateEntries(ext->allocator, count + 1);
        if (ext->entries == nullptr)
            return 0;
        ext->capacity = static_cast<uint16_t>(count + 1);
    }
    // Stored before the entries are read, so after a failure in the loop the count covers entries
    // that were not filled from this stream.
    ext->vui_ext_num_entries_minus1 = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i <= count; ++i)
        if (QelH264VuiParamsExtLyrGet(&ext->entries[i], bs) == 0)
            return 0;
    return ReadResult(bs, start);
}
