/*
 * Converts between H.264 NAL unit bytes and parsed headers or sequence parameter sets, working on
 * a bit-level stream cursor. On the read side a unit passes the header reader, then the
 * emulation-prevention stripper, and the resulting RBSP is what the SPS and SVC header readers
 * take. On the write side header and SPS syntax go into the buffer first, and QelMakeRbsp then
 * inserts the prevention bytes in place, resuming from a position and zero count kept in the
 * stream. SPS reader and writer must agree field by field, since nothing in the syntax marks where
 * a field begins.
 */
#include "QelH264HighLevel.h"

#include <algorithm>
#include <cstring>

#include "QelH264SyntaxInternal.h"
#include "SDK/Qel/Os/QelAssert.h"

using namespace QelH264Syntax;

namespace
{
// Gates the SVC extension on both sides: QelPutSpsRbsp appends it for this profile,
// QelPutSpsByteStreamNal then picks NAL unit type 15, and QelGetSpsRbsp refuses a subset SPS with
// a different profile.
constexpr uint32_t kSvcProfile = 83;

// Profiles whose SPS carries chroma_format_idc, the bit depths, the transform
// bypass flag and the scaling matrix flag.
bool HasChromaInfo(uint32_t profileIdc)
{
    switch (profileIdc)
    {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// The SVC VUI extension of an SPS record uses the record's own entries.
void LendSvcVuiEntries(QelH264Sps* sps)
{
    sps->svcVui.allocator = nullptr;
    sps->svcVui.capacity = QEL_H264_MAX_VUI_EXT_ENTRIES;
    sps->svcVui.vui_ext_num_entries_minus1 = 0;
    // Points into the record itself, so a byte copy of the record still refers to the source's
    // array.
    sps->svcVui.entries = sps->svcVuiEntries;
    std::memset(sps->svcVuiEntries, 0, sizeof sps->svcVuiEntries);
}

// The lending has to follow the memset, which would otherwise wipe the entries pointer and the
// capacity again.
void ClearSps(QelH264Sps* sps)
{
    std::memset(sps, 0, sizeof *sps);
    LendSvcVuiEntries(sps);
}

// Whole bytes from the cursor to the end of the data; a partly read byte still counts. Clamped to
// 0 because the unsigned difference would wrap to a huge count if the cursor stood past the end.
uint64_t Remaining(const QelBitstream* bs)
{
    const uint64_t end = DataEnd(bs);
    return bs->byteIndex < end ? end - bs->byteIndex : 0;
}

// A refusal seen on data that ran out is a truncated SPS, not a refusal.
QelH264SpsStatus Refuse(const QelBitstream* bs, QelH264SpsStatus status)
{
    return ReadOverran(bs) ? QEL_H264_SPS_STATUS_GeneralError : status;
}
} // namespace

// ---- NAL unit reading ------------------------------------------------------

QelH264Status QelGetNalUnitHeader(QelBitstream* bs, uint8_t* nalRefIdc, uint8_t* nalUnitType,
                                  bool annexB)
{
    // The start code search and the payload step work on whole bytes, so a cursor inside a byte is
    // refused before anything is consumed.
    if (bs->bitOffset != 0)
        return QEL_H264_STATUS_InvalidNalByte;
    if (annexB)
    {
        // 00 00 01, 00 00 00 01 and longer zero runs all lead a NAL unit.
        while (Remaining(bs) >= 3 && QelNext3Bytes(bs) == 0)
            QelSkipBytes(bs, 1);
        // Four bytes are the three-byte start code plus the header byte.
        if (Remaining(bs) < 4)
            return QEL_H264_STATUS_IncompleteNalUnit;
        // Only zeros are skipped above, so other bytes ahead of the start code are an error and
        // not searched through.
        if (QelNext3Bytes(bs) != 1)
            return QEL_H264_STATUS_InvalidNalByte;
        QelSkipBytes(bs, 3);
    }
    else if (Remaining(bs) == 0)
    {
        return QEL_H264_STATUS_IncompleteNalUnit;
    }
    // forbidden_zero_bit. On this failure the bit is already consumed and both outputs keep their
    // old values.
    if (QelGetOneBit(bs) != 0)
        return QEL_H264_STATUS_InvalidNalByte;
    *nalRefIdc = static_cast<uint8_t>(QelGetBits(bs, 2));
    *nalUnitType = static_cast<uint8_t>(QelGetBits(bs, 5));
    return QEL_H264_STATUS_Success;
}

// Slides a three-byte window over the input and copies until a start code, an error or the end.
// For 88 00 00 03 01 00 00 01 67 42 it copies 88, keeps the two zeros and drops the 03, copies 01,
// then stops on 00 00 01: the RBSP is 88 00 00 01, and five bytes remain, so `more` becomes true.
QelH264Status QelStripScPreventionBytes(QelBitstream* bsIn, QelBitstream* bsRbsp, bool* more)
{
    *more = false;
    const uint8_t* in = bsIn->data;
    const uint64_t end = DataEnd(bsIn);
    const uint64_t first = bsIn->byteIndex;
    uint64_t i = first;
    uint8_t* out = bsRbsp->data;
    const uint64_t capacity = bsRbsp->size;
    // Output is appended at the current data end, which is why the callers reset bsRbsp first.
    uint64_t n = DataEnd(bsRbsp);
    QelH264Status status = QEL_H264_STATUS_Success;
    bool startCode = false;
    // Runs only while a full window is left; the one or two bytes after the last window cannot
    // hold a pattern and are copied after the loop.
    while (i + 3 <= end)
    {
        // Only a zero byte starts a start code or an emulation-prevention
        // pattern: everything before the next zero (among the bytes that
        // start a full three-byte window) is copied as it is, in one go.
        const void* zero = memchr(in + i, 0, size_t(end - 2 - i));
        // With five bytes left, three windows can start, so the search covers three bytes. If none
        // is zero, all three are plain and the last two stay for the tail.
        const uint64_t plain =
            zero == nullptr ? end - 2 - i : uint64_t(static_cast<const uint8_t*>(zero) - (in + i));
        if (plain != 0)
        {
            // When the run does not fit, the part that does is still copied, so the output holds a
            // truncated RBSP beside the error status.
            const uint64_t room = n < capacity ? capacity - n : 0;
            const uint64_t take = plain < room ? plain : room;
            if (take != 0)
                memmove(out + n, in + i, size_t(take));
            n += take;
            i += take;
            if (take < plain)
            {
                status = QEL_H264_STATUS_BitstreamTooLarge;
                break;
            }
            // A run without a zero uses up every window start, and reading in[i + 2] below would
            // then pass the end.
            if (i + 3 > end)
                break;
        }
        // in[i] is zero here, so the comparisons with 1, 2 and 3 identify 00 00 01, 00 00 02 and
        // 00 00 03 exactly.
        const uint32_t next = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        if (next == 1)
        {
            // The start code is not consumed: i stays on it, so the next Annex B header read
            // begins there.
            startCode = true;
            break;
        }
        if (next == 2)
        {
            status = QEL_H264_STATUS_InvalidNalByte;
            break;
        }
        // 00 00 03: the zeros are data, the 03 an emulation-prevention byte,
        // whatever byte follows it.
        const uint64_t copy = next == 3 ? 2 : 1;
        if (n + copy > capacity)
        {
            status = QEL_H264_STATUS_BitstreamTooLarge;
            break;
        }
        out[n++] = in[i];
        if (copy == 2)
            out[n++] = 0;
        // Other windows advance by one byte only, since the second zero may itself begin a
        // pattern: in 00 00 00 01 the first zero is copied and the next window is the start code.
        i += next == 3 ? 3 : 1;
    }
    if (status == QEL_H264_STATUS_Success)
    {
        if (startCode)
        {
            // Start code, header and at least one byte.
            *more = end - i >= 5;
        }
        else
        {
            // The last one or two bytes as they are.
            const uint64_t rest = i < end ? end - i : 0;
            // Checked for the whole tail at once, so either all of it is copied or none.
            if (n + rest > capacity)
                status = QEL_H264_STATUS_BitstreamTooLarge;
            else
                for (; i < end; ++i)
                    out[n++] = in[i];
        }
    }
    // Runs on errors too, leaving the input cursor on the byte where the scan stopped.
    QelSkipBytes(bsIn, i - first);
    // trailing_zero_8bits, and the zero that leads a four-byte start code.
    while (n > 0 && out[n - 1] == 0)
        --n;
    // Set after the trimming and on errors as well, so the data end matches what was actually
    // kept.
    bsRbsp->dataEnd = n;
    if (status != QEL_H264_STATUS_Success)
        return status;
    // A payload of nothing but zeros is trimmed to nothing and counts as incomplete.
    return n == 0 ? QEL_H264_STATUS_IncompleteNalUnit : QEL_H264_STATUS_Success;
}

QelH264Status QelGetNalUnit(QelBitstream* bsIn, QelBitstream* bsRbsp, uint8_t* nalRefIdc,
                            uint8_t* nalUnitType, bool* more, bool annexB)
{
    *more = false;
    const QelH264Status status = QelGetNalUnitHeader(bsIn, nalRefIdc, nalUnitType, annexB);
    if (status != QEL_H264_STATUS_Success)
        return status;
    // Comes after the header check, so a refused header leaves the previous RBSP in bsRbsp alone.
    QelBitstreamReset(bsRbsp);
    if (Remaining(bsIn) == 0)
        return QEL_H264_STATUS_Success; // a NAL unit of only its header
    return QelStripScPreventionBytes(bsIn, bsRbsp, more);
}

QelH264Status QelGetNalUnitFromDataBuffer(QelDataBuffer* in, QelDataBuffer* out, uint8_t* nalRefIdc,
                                          uint8_t* nalUnitType, bool* more, bool annexB)
{
    *more = false;
    // Limits the lengths, not the capacity: out may have more storage than this, and all of it is
    // usable below.
    if (QelDataBufferGetLength(in) > QEL_H264_MAX_NAL_BUFFER_BYTES ||
        QelDataBufferGetLength(out) > QEL_H264_MAX_NAL_BUFFER_BYTES)
        return QEL_H264_STATUS_BitstreamTooLarge;
    // The RBSP is written into out's storage: never into storage another
    // view still reads.
    if (!QelDataBufferIsExclusive(out) && !QelDataBufferMakeExclusive(out))
        return QEL_H264_STATUS_MemoryAllocationError;

    QelBitstream bsIn;
    // The stream spans the whole buffer from its start, and the skip then restores in's bit
    // position. A position inside a byte is refused by QelGetNalUnitHeader.
    QelBitstreamConstruct(&bsIn, QelDataBufferGetData(in), QelDataBufferGetLength(in));
    QelSkipBits(&bsIn, QelDataBufferGetBitPosition(in));
    QelBitstream bsRbsp;
    // Data pointer and capacity are taken only after out was made exclusive, as that step can give
    // it other storage. Capacity, not length, bounds the RBSP, so out may grow.
    const uint64_t capacity = QelDataBufferGetCapacity(out);
    QelBitstreamConstruct(&bsRbsp, QelDataBufferGetData(out), capacity);
    // The RBSP length starts as out's length and is reset only once the
    // header has been read.
    bsRbsp.dataEnd = std::min<uint64_t>(QelDataBufferGetLength(out), capacity);

    QelH264Status status = QelGetNalUnitHeader(&bsIn, nalRefIdc, nalUnitType, annexB);
    if (status == QEL_H264_STATUS_Success)
    {
        QelBitstreamReset(&bsRbsp);
        if (Remaining(&bsIn) != 0)
            status = QelStripScPreventionBytes(&bsIn, &bsRbsp, more);
    }
    // Also moves in on after a failed status, past whatever was consumed, but leaves its position
    // alone if the stream overran.
    if (!bsIn.overrun)
        QelDataBufferSetBitPosition(in, bsIn.position);
    // An empty RBSP is reported as incomplete here, including a NAL unit of only its header, for
    // which QelGetNalUnit returns Success.
    if (bsRbsp.dataEnd == 0)
        return QEL_H264_STATUS_IncompleteNalUnit;
    // On failure out keeps its old length, though its bytes may already have been overwritten.
    if (status == QEL_H264_STATUS_Success)
        QelDataBufferSetLength(out, bsRbsp.dataEnd);
    return status;
}

QelH264Status QelGetNalUnitHeaderSvc(QelBitstream* bsRbsp, QelH264NalUnitHeader* header)
{
    // Tests the total data length, not what is left after the cursor; the overrun test at the end
    // covers a cursor that did not start at 0.
    if (DataEnd(bsRbsp) < 3)
        return QEL_H264_STATUS_InvalidBitstream;
    // The fields add up to 24 bits: 1+1+6+1+3+4+3+1+1+1+2. nal_ref_idc and nal_unit_type in the
    // header record are not touched.
    QelSkipBits(bsRbsp, 1); // svc_extension_flag
    header->idr_flag = static_cast<uint8_t>(QelGetBits(bsRbsp, 1));
    header->priority_id = static_cast<uint8_t>(QelGetBits(bsRbsp, 6));
    header->no_inter_layer_pred_flag = static_cast<uint8_t>(QelGetBits(bsRbsp, 1));
    header->dependency_id = static_cast<uint8_t>(QelGetBits(bsRbsp, 3));
    header->quality_id = static_cast<uint8_t>(QelGetBits(bsRbsp, 4));
    header->temporal_id = static_cast<uint8_t>(QelGetBits(bsRbsp, 3));
    header->use_ref_base_pic_flag = static_cast<uint8_t>(QelGetBits(bsRbsp, 1));
    header->discardable_flag = static_cast<uint8_t>(QelGetBits(bsRbsp, 1));
    header->output_flag = static_cast<uint8_t>(QelGetBits(bsRbsp, 1));
    QelSkipBits(bsRbsp, 2); // reserved_three_2bits
    return ReadOverran(bsRbsp) ? QEL_H264_STATUS_InvalidBitstream : QEL_H264_STATUS_Success;
}

QelH264Status QelGetNalUnitInfo(const QelDataBuffer* buffer, bool* isIdr, bool* isSps,
                                bool* isSubsetSps, bool* isPps, uint32_t* id, bool annexB)
{
    *isIdr = *isSps = *isSubsetSps = *isPps = false;
    *id = 0;
    if (QelDataBufferGetLength(buffer) > QEL_H264_MAX_NAL_BUFFER_BYTES)
        return QEL_H264_STATUS_BitstreamTooLarge;
    QelBitstream bs;
    // Only read: the stream needs a non-const pointer.
    QelBitstreamConstruct(&bs, const_cast<uint8_t*>(QelDataBufferGetDataConst(buffer)),
                          QelDataBufferGetLength(buffer));
    uint8_t refIdc, type;
    const QelH264Status status = QelGetNalUnitHeader(&bs, &refIdc, &type, annexB);
    if (status != QEL_H264_STATUS_Success)
        return status;
    *isIdr = type == 5;
    *isSps = type == 7;
    *isSubsetSps = type == 15;
    *isPps = type == 8;
    // The kind flags are already set at this point, so they are valid even when reading the id
    // fails.
    if (type == 7 || type == 15)
    {
        QelSkipBits(&bs, 24); // profile_idc, the constraint byte, level_idc
        QelGetUe32(&bs, id);
        if (ReadOverran(&bs))
            return QEL_H264_STATUS_IncompleteNalUnit;
        // The refused id stays in *id for the caller to see.
        if (*id > 31)
            return QEL_H264_STATUS_InvalidSpsId;
    }
    else if (type == 8)
    {
        QelGetUe32(&bs, id);
    }
    else if (type == 14 || type == 20)
    {
        // Types 14 and 20 carry no IDR information in the type itself; idr_flag is the second bit
        // of their SVC header extension.
        QelSkipBits(&bs, 1); // svc_extension_flag
        *isIdr = QelGetOneBit(&bs) != 0;
    }
    return ReadOverran(&bs) ? QEL_H264_STATUS_IncompleteNalUnit : QEL_H264_STATUS_Success;
}

// ---- NAL unit writing --------------------------------------------------------

uint32_t QelPutNalUnitHeader(QelBitstream* bs, uint8_t nalRefIdc, uint8_t nalUnitType)
{
    // WriteResult measures from here. As an example of the byte, nal_ref_idc 3 with type 7 gives 0
    // 11 00111, which is 0x67.
    const uint64_t start = bs->position;
    QelPutBits(bs, 0, 1);
    QelPutBits(bs, nalRefIdc, 2);
    QelPutBits(bs, nalUnitType, 5);
    return WriteResult(bs, start);
}

uint32_t QelPutNalUnitHeaderSvc(QelBitstream* bs, const QelH264NalUnitHeader* header)
{
    // Field order and widths must mirror QelGetNalUnitHeaderSvc, 24 bits in total.
    const uint64_t start = bs->position;
    QelPutBits(bs, 1, 1);
    QelPutBits(bs, header->idr_flag, 1);
    QelPutBits(bs, header->priority_id, 6);
    QelPutBits(bs, header->no_inter_layer_pred_flag, 1);
    QelPutBits(bs, header->dependency_id, 3);
    QelPutBits(bs, header->quality_id, 4);
    QelPutBits(bs, header->temporal_id, 3);
    QelPutBits(bs, header->use_ref_base_pic_flag, 1);
    QelPutBits(bs, header->discardable_flag, 1);
    QelPutBits(bs, header->output_flag, 1);
    QelPutBits(bs, 3, 2);
    return WriteResult(bs, start);
}

// Inserts a 03 before any byte of 0 to 3 that follows two zeros, moving the rest of the written
// data up by one. 00 00 01 becomes 00 00 03 01; 00 00 00 00 becomes 00 00 03 00 00 and leaves a
// zero count of 2 for the next call.
QelH264Status QelMakeRbsp(QelBitstream* bs)
{
    if (bs->overrun)
        return QEL_H264_STATUS_BitstreamTooLarge;
    uint8_t* data = bs->data;
    uint64_t pos = bs->epbConvertedPos;
    uint32_t zeros = bs->epbZeroCount;
    // Complete bytes only; the partly written byte moves along with the rest.
    while (pos < bs->byteIndex)
    {
        const uint8_t byte = data[pos];
        if (zeros == 2)
        {
            zeros = 0;
            if (byte <= 3)
            {
                // The end takes in the partly written byte, or its bits would be lost in the move.
                const uint64_t end = bs->byteIndex + (bs->bitOffset != 0 ? 1 : 0);
                if (end + 1 > bs->size)
                {
                    bs->overrun = true;
                    bs->epbConvertedPos = pos;
                    // Written as 2 because the local count was cleared above; the saved state
                    // still describes the two zeros before pos.
                    bs->epbZeroCount = 2;
                    return QEL_H264_STATUS_BitstreamTooLarge;
                }
                std::memmove(data + pos + 1, data + pos, end - pos);
                data[pos] = 3;
                // Moves the write position along with the shifted data, which also extends the
                // loop to cover the displaced byte.
                QelSkipBytes(bs, 1);
                ++pos; // the moved byte is examined next
                continue;
            }
        }
        // The displaced byte is counted from 0 again, because the inserted 03 broke the zero run.
        zeros = byte == 0 ? zeros + 1 : 0;
        ++pos;
    }
    bs->epbConvertedPos = std::max(pos, bs->byteIndex);
    // Carried over so that a pattern split between calls is caught, such as 00 00 ending one piece
    // and 01 starting the next.
    bs->epbZeroCount = zeros;
    return QEL_H264_STATUS_Success;
}

// ---- sequence parameter sets ---------------------------------------------------

QelH264Sps* QelInitSps(QelH264Sps* sps, uint8_t profileIdc, uint8_t spsId, bool level22,
                       uint32_t widthInPixels, uint32_t heightInPixels, uint32_t widthInMbs,
                       uint32_t heightInMbs, uint8_t numRefFrames, double frameRate)
{
    ClearSps(sps);
    sps->profile_idc = profileIdc;
    sps->seq_parameter_set_id = spsId;
    // Widened first, so that the product of two 32-bit counts cannot overflow.
    const uint64_t mbs = uint64_t{widthInMbs} * heightInMbs;
    // Picks the level from the picture size. 640x480 is 40x30 = 1200 macroblocks and gets 30,
    // 1280x720 is 3600 and gets 40, 1920x1088 is 8160 and gets 50. The level22 request counts only
    // up to 396 macroblocks, and the frame rate only from 100 to 396: 352x288 (396) gets 13 above
    // 15 frames per second, else 12.
    if (mbs > 396)
        sps->level_idc = mbs <= 1200 ? 30 : mbs <= 3680 ? 40 : 50;
    else if (level22)
        sps->level_idc = 22;
    else if (mbs <= 99)
        sps->level_idc = 12;
    else
        sps->level_idc = frameRate > 15 ? 13 : 12;
    sps->log2_max_frame_num_minus4 = 4;
    // The one type QelPutSpsRbsp accepts.
    sps->pic_order_cnt_type = 2;
    sps->num_ref_frames = numRefFrames;
    sps->gaps_in_frame_num_value_allowed_flag = true;
    // Both macroblock counts must be at least 1: a 0 would wrap to 65535 here.
    sps->pic_width_in_mbs_minus1 = static_cast<uint16_t>(widthInMbs - 1);
    sps->pic_height_in_map_units_minus1 = static_cast<uint16_t>(heightInMbs - 1);
    if (16 * widthInMbs != widthInPixels || 16 * heightInMbs != heightInPixels)
    {
        sps->frame_cropping_flag = true;
        // Offsets count 2 pixels and round up. A height of 1080 coded as 1088 gives (1088 + 1 -
        // 1080) / 2 = 4, thus 8 rows. A shown size larger than the coded one gives 0 instead of
        // wrapping.
        const auto crop = [](uint32_t coded, uint32_t shown)
        { return static_cast<uint16_t>(coded >= shown ? (coded + 1 - shown) / 2 : 0); };
        sps->frame_crop_right_offset = crop(16 * widthInMbs, widthInPixels);
        sps->frame_crop_bottom_offset = crop(16 * heightInMbs, heightInPixels);
    }
    sps->direct_8x8_inference_flag = true;
    // This flag and the chroma phases reach the stream only for profile 83.
    sps->inter_layer_deblocking_filter_control_present_flag = true;
    sps->chroma_phase_x_plus1_flag = true;
    sps->chroma_phase_y_plus1 = 1;
    return sps;
}

uint32_t QelPutSpsRbsp(QelBitstream* bs, const QelH264Sps* sps)
{
    const uint64_t start = bs->position;
    QelPutBits(bs, sps->profile_idc, 8);
    // The constraint byte: 0xE0 sets constraint_set0_flag to constraint_set2_flag, 0x80 only the
    // first.
    QelPutBits(bs, sps->profile_idc == 66 ? 0xE0 : 0x80, 8);
    QelPutBits(bs, sps->level_idc, 8);
    QelPutUe8(bs, sps->seq_parameter_set_id);
    if (HasChromaInfo(sps->profile_idc))
    {
        // These constants are exactly the values QelGetSpsRbsp accepts, so a written SPS can be
        // read back.
        QelPutUe8(bs, 1);     // chroma_format_idc: 4:2:0
        QelPutUe8(bs, 0);     // bit_depth_luma_minus8
        QelPutUe8(bs, 0);     // bit_depth_chroma_minus8
        QelPutBits(bs, 0, 1); // qpprime_y_zero_transform_bypass_flag
        // A set flag would have to be followed by scaling lists, which are not written here.
        QEL_ASSERT(!sps->seq_scaling_matrix_present_flag);
        PutFlag(bs, sps->seq_scaling_matrix_present_flag);
    }
    QelPutUe8(bs, sps->log2_max_frame_num_minus4);
    // Types 0 and 1 need further fields after the type, and this writer has none of them.
    QEL_ASSERT(sps->pic_order_cnt_type == 2);
    QelPutUe8(bs, sps->pic_order_cnt_type);
    QelPutUe8(bs, sps->num_ref_frames);
    PutFlag(bs, sps->gaps_in_frame_num_value_allowed_flag);
    QelPutUe16(bs, sps->pic_width_in_mbs_minus1);
    QelPutUe16(bs, sps->pic_height_in_map_units_minus1);
    // With frame_mbs_only_flag at 1 no field-coding flag follows, and the map unit height equals
    // the height in macroblocks.
    QelPutBits(bs, 1, 1); // frame_mbs_only_flag
    PutFlag(bs, sps->direct_8x8_inference_flag);
    PutFlag(bs, sps->frame_cropping_flag);
    if (sps->frame_cropping_flag)
    {
        QelPutUe16(bs, sps->frame_crop_left_offset);
        QelPutUe16(bs, sps->frame_crop_right_offset);
        QelPutUe16(bs, sps->frame_crop_top_offset);
        QelPutUe16(bs, sps->frame_crop_bottom_offset);
    }
    PutFlag(bs, sps->vui_parameters_present_flag);
    // The bits written so far stay in the stream when this fails; the caller has to discard them.
    if (sps->vui_parameters_present_flag && QelH264VuiParamsPut(&sps->vui, bs) == 0)
        return 0;
    if (sps->profile_idc == kSvcProfile)
    {
        PutFlag(bs, sps->inter_layer_deblocking_filter_control_present_flag);
        // A value of 1 would require the reference layer phase and offset fields, which are not
        // written here.
        QEL_ASSERT(sps->extended_spatial_scalability == 0);
        QelPutBits(bs, sps->extended_spatial_scalability, 2);
        PutFlag(bs, sps->chroma_phase_x_plus1_flag);
        QelPutBits(bs, sps->chroma_phase_y_plus1, 2);
        PutFlag(bs, sps->seq_tcoeff_level_prediction_flag);
        // A set flag is followed by its syntax, or the SPS would be corrupt.
        if (sps->seq_tcoeff_level_prediction_flag)
            PutFlag(bs, sps->adaptive_tcoeff_level_prediction_flag);
        PutFlag(bs, sps->slice_header_restriction_flag);
        PutFlag(bs, sps->svc_vui_parameters_present_flag);
        if (sps->svc_vui_parameters_present_flag)
        {
            // The record's own entries, even in a byte copy of the record.
            QelH264VuiParamsExt ext = sps->svcVui;
            ext.capacity = QEL_H264_MAX_VUI_EXT_ENTRIES;
            ext.entries = const_cast<QelH264VuiParamsExtLyr*>(sps->svcVuiEntries);
            if (QelH264VuiParamsExtPut(&ext, bs) == 0)
                return 0;
        }
        // The reader refuses a set flag, as data it does not parse would follow.
        QelPutBits(bs, 0, 1); // additional_extension2_flag
    }
    QelPutTrailingBits(bs);
    return WriteResult(bs, start);
}

uint32_t QelPutSpsByteStreamNal(QelBitstream* bs, const QelH264Sps* sps, bool withStartCode)
{
    const uint64_t start = bs->position;
    // The value 1 in 32 bits is the start code 00 00 00 01.
    if (withStartCode)
        QelPutBits(bs, 1, 32);
    QelPutNalUnitHeader(bs, 3, sps->profile_idc == kSvcProfile ? 15 : 7);
    // Large ue(v) values and VUI fields can hold two zero bytes in a row:
    // without emulation prevention the unit would end early at the receiver.
    bs->epbConvertedPos = bs->byteIndex;
    bs->epbZeroCount = 0;
    // Order matters: the trailing bits that end the RBSP align it, so QelMakeRbsp finds complete
    // bytes only and converts the last one too.
    if (QelPutSpsRbsp(bs, sps) == 0 || QelMakeRbsp(bs) != QEL_H264_STATUS_Success)
        return 0;
    // Measured after the conversion, so inserted bytes count as well.
    return WriteResult(bs, start);
}

QelH264SpsStatus QelGetSpsRbsp(QelBitstream* bsRbsp, QelH264Sps* sps, bool isSubsetSps,
                               uint32_t* bitsRead)
{
    QelBitstream* bs = bsRbsp;
    const uint64_t start = bs->position;
    const uint32_t profileIdc = QelGetBits(bs, 8);
    QelSkipBits(bs, 8); // constraint flags
    const uint32_t levelIdc = QelGetBits(bs, 8);
    uint32_t id;
    QelGetUe32(bs, &id);
    // Both checks come before ClearSps, so a truncated start or a bad id does not destroy a record
    // already in use.
    if (ReadOverran(bs))
        return QEL_H264_SPS_STATUS_GeneralError;
    if (id >= 32)
        return QEL_H264_SPS_STATUS_InvalidSpsId;

    // Clears fields that the stream may omit and lends svcVui its entries, which
    // QelH264VuiParamsExtGet needs later on.
    ClearSps(sps);
    sps->profile_idc = static_cast<uint8_t>(profileIdc);
    sps->level_idc = static_cast<uint8_t>(levelIdc);
    sps->seq_parameter_set_id = static_cast<uint8_t>(id);

    uint32_t value;
    if (HasChromaInfo(profileIdc))
    {
        QelGetUe32(bs, &value);
        if (value != 1)
            return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedChromaFormat);
        QelGetUe32(bs, &value);
        if (value != 0)
            return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedLumaBitDepth);
        QelGetUe32(bs, &value);
        if (value != 0)
            return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedChromaBitDepth);
        if (QelGetOneBit(bs) != 0)
            return Refuse(bs, QEL_H264_SPS_STATUS_TransformBypass);
        sps->seq_scaling_matrix_present_flag = GetFlag(bs);
        if (sps->seq_scaling_matrix_present_flag)
            return Refuse(bs, QEL_H264_SPS_STATUS_ScalingMatrix);
    }
    QelGetUe32(bs, &value);
    // frame_num is value + 4 bits long, so 12 stands for the limit of 16 bits.
    if (value > 12)
        return Refuse(bs, QEL_H264_SPS_STATUS_MaxFrameNumTooLarge);
    sps->log2_max_frame_num_minus4 = static_cast<uint8_t>(value);
    QelGetUe8(bs, &sps->pic_order_cnt_type);
    // Type 2 has no fields of its own and falls through to num_ref_frames.
    if (sps->pic_order_cnt_type == 0)
    {
        QelGetUe8(bs, &sps->log2_max_pic_order_cnt_lsb_minus4);
    }
    else if (sps->pic_order_cnt_type == 1)
    {
        sps->delta_pic_order_always_zero_flag = GetFlag(bs);
        QelGetSe32(bs, &sps->offset_for_non_ref_pic);
        QelGetSe32(bs, &sps->offset_for_top_to_bottom_field);
        QelGetUe8(bs, &sps->num_ref_frames_in_pic_order_cnt_cycle);
        // The count is a uint8_t, at most 255, so the index stays within the 256 offsets. The
        // overrun test ends the loop early on truncated data.
        for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && !ReadOverran(bs);
             ++i)
            QelGetSe32(bs, &sps->offset_for_ref_frame[i]);
    }
    QelGetUe8(bs, &sps->num_ref_frames);
    sps->gaps_in_frame_num_value_allowed_flag = GetFlag(bs);
    QelGetUe16(bs, &sps->pic_width_in_mbs_minus1);
    QelGetUe16(bs, &sps->pic_height_in_map_units_minus1);
    // Frames only: this is what lets pic_height_in_map_units_minus1 be taken as macroblock rows.
    if (QelGetOneBit(bs) == 0)
        return Refuse(bs, QEL_H264_SPS_STATUS_FieldCoding);
    sps->direct_8x8_inference_flag = GetFlag(bs);
    sps->frame_cropping_flag = GetFlag(bs);
    if (sps->frame_cropping_flag)
    {
        QelGetUe16(bs, &sps->frame_crop_left_offset);
        QelGetUe16(bs, &sps->frame_crop_right_offset);
        QelGetUe16(bs, &sps->frame_crop_top_offset);
        QelGetUe16(bs, &sps->frame_crop_bottom_offset);
    }
    sps->vui_parameters_present_flag = GetFlag(bs);
    // A VUI that fails leaves the position inside it: the rest would be misread.
    if (sps->vui_parameters_present_flag && QelH264VuiParamsGet(&sps->vui, bs) == 0)
        return QEL_H264_SPS_STATUS_GeneralError;
    // Settles all the unchecked reads since the last test before the extension is looked at.
    if (ReadOverran(bs))
        return QEL_H264_SPS_STATUS_GeneralError;

    sps->seq_tcoeff_level_prediction_flag = false;
    if (isSubsetSps)
    {
        // Decided only after the base SPS has been read, so the record already holds those fields
        // on this refusal.
        if (profileIdc != kSvcProfile)
            return QEL_H264_SPS_STATUS_UnsupportedProfile;
        sps->inter_layer_deblocking_filter_control_present_flag = GetFlag(bs);
        sps->extended_spatial_scalability = static_cast<uint8_t>(QelGetBits(bs, 2));
        sps->chroma_phase_x_plus1_flag = GetFlag(bs);
        sps->chroma_phase_y_plus1 = static_cast<uint8_t>(QelGetBits(bs, 2));
        // Without phases of its own in the stream, the reference layer takes over those of this
        // layer; only a scalability value of 1 replaces them.
        sps->seq_ref_layer_chroma_phase_x_plus1_flag = sps->chroma_phase_x_plus1_flag;
        sps->seq_ref_layer_chroma_phase_y_plus1 = sps->chroma_phase_y_plus1;
        if (sps->extended_spatial_scalability == 1)
        {
            sps->seq_ref_layer_chroma_phase_x_plus1_flag = GetFlag(bs);
            sps->seq_ref_layer_chroma_phase_y_plus1 = static_cast<uint8_t>(QelGetBits(bs, 2));
            QelGetSe16(bs, &sps->seq_scaled_ref_layer_left_offset);
            QelGetSe16(bs, &sps->seq_scaled_ref_layer_top_offset);
            QelGetSe16(bs, &sps->seq_scaled_ref_layer_right_offset);
            QelGetSe16(bs, &sps->seq_scaled_ref_layer_bottom_offset);
            // A value of 1 passes only if it changes neither the phases nor the left and top
            // offsets; right and bottom offsets may be nonzero.
            if (sps->seq_ref_layer_chroma_phase_x_plus1_flag != sps->chroma_phase_x_plus1_flag ||
                sps->seq_ref_layer_chroma_phase_y_plus1 != sps->chroma_phase_y_plus1 ||
                sps->seq_scaled_ref_layer_left_offset != 0 ||
                sps->seq_scaled_ref_layer_top_offset != 0)
                return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability);
        }
        else if (sps->extended_spatial_scalability != 0)
        {
            // Values 2 and 3 end up here.
            return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability);
        }
        sps->seq_tcoeff_level_prediction_flag = GetFlag(bs);
        if (sps->seq_tcoeff_level_prediction_flag)
            sps->adaptive_tcoeff_level_prediction_flag = GetFlag(bs);
        sps->slice_header_restriction_flag = GetFlag(bs);
        sps->svc_vui_parameters_present_flag = GetFlag(bs);
        if (sps->svc_vui_parameters_present_flag && QelH264VuiParamsExtGet(&sps->svcVui, bs) == 0)
            return QEL_H264_SPS_STATUS_GeneralError;
        // The content behind additional_extension2_flag has no parser here, so a set flag ends the
        // read.
        if (QelGetOneBit(bs) != 0)
            return Refuse(bs, QEL_H264_SPS_STATUS_UnsupportedAdditionalExtension2);
        if (ReadOverran(bs))
            return QEL_H264_SPS_STATUS_GeneralError;
    }
    // rbsp_trailing_bits, unchecked.
    QelGetTrailingBits(bs);
    *bitsRead = static_cast<uint32_t>(bs->position - start);
    // The only path that writes bitsRead; after a refusal it keeps the caller's value.
    return QEL_H264_SPS_STATUS_Ok;
}
