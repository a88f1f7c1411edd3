/*
 * Feeds a byte string to the H.264 readers and, where a reader accepts it, writes the record out
 * and reads it once more. CheckSyntax is the entry: it takes off the mode byte and hands the rest
 * to the other checks. CheckNalUnits passes the payloads it extracts on to CheckSps and CheckSei,
 * which CheckSyntax also calls on the bytes as they stand. Input that a reader refuses counts as a
 * pass, so false means a failed round trip or a broken bound. Streams only point into byte
 * vectors, so the checks work on local copies, and data buffers take their memory from one shared
 * allocator.
 */
#pragma once
// What the syntax fuzzer checks on arbitrary input, shared with the replay
// test: no sanitizer report from any reader, and what a reader accepts
// writes back to something that reads the same; emulation prevention and
// stripping give back the input.
//
// Input: one mode byte (bit 0: Annex B), then the bytes. The bytes are read
// as a stream of NAL units (each unit through the reader of its type) and,
// as they stand, by every reader directly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "H264Records.h"
#include "QelH264HighLevel.h"
#include "QelH264Sei.h"
#include "QelH264Vui.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

namespace h264fuzz
{
using Bytes = std::vector<uint8_t>;

// Gives one allocator for the whole process. It has to outlive the buffers and records made with
// it, which is why it is static.
inline QelAllocator* FuzzAllocator()
{
    static QelAllocator allocator;
    // The comma expression runs the construction and yields true, so the allocator is set up on
    // the first call only.
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

// Exact-size copies: the sanitizer sees every byte read or written past them.
inline QelBitstream Over(Bytes& b)
{
    // The stream points into b, so b has to outlive it, and a resize of b calls for a new stream.
    QelBitstream bs;
    QelBitstreamConstruct(&bs, b.data(), b.size());
    return bs;
}

// Takes the bytes by value, because the stream needs a mutable vector of its own. Returns true for
// a refused SPS and false when an accepted one reports no bits, can't be written or reads back
// differently.
inline bool CheckSps(Bytes rbsp, bool subset)
{
    QelBitstream bs = Over(rbsp);
    QelH264Sps first;
    uint32_t bits = 0;
    if (QelGetSpsRbsp(&bs, &first, subset, &bits) != QEL_H264_SPS_STATUS_Ok)
        return true;
    if (bits == 0)
        return false;
    // The writer takes what the encoder makes: order type 2, no extended
    // spatial scalability, the extension exactly for profile 83.
    if (first.pic_order_cnt_type != 2 || first.extended_spatial_scalability != 0 ||
        subset != (first.profile_idc == 83))
        return true;
    // Sized from the input: 10 bytes give 84 bytes of room, so a very short SPS still leaves the
    // writer space.
    Bytes out(rbsp.size() * 2 + 64);
    QelBitstream w = Over(out);
    const uint32_t written = QelPutSpsRbsp(&w, &first);
    if (written == 0)
        return false;
    // The writer counts bits, so round up to bytes: 17 bits keep 3 bytes. Cutting the rest leaves
    // the second read no spare bytes behind the data.
    out.resize((written + 7) / 8);
    QelBitstream rd = Over(out);
    QelH264Sps second;
    uint32_t again = 0;
    // The second read must also consume exactly the bits written; equal records alone would not
    // show a reader that stops early or late.
    return QelGetSpsRbsp(&rd, &second, subset, &again) == QEL_H264_SPS_STATUS_Ok &&
           again == written && h264test::SameSps(first, second);
}

// A reader of a plain record, its writer, and the reader again.
template <typename Record, typename Get, typename Put>
bool RoundTrip(const Bytes& input, Get get, Put put)
{
    Bytes data = input;
    QelBitstream bs = Over(data);
    Record first;
    // Readers such as QelH264VuiParamsGet leave fields they don't read untouched. Both records
    // start from zero so that those fields, and padding bytes, are equal in the memcmp below.
    std::memset(&first, 0, sizeof first);
    if (get(&first, &bs) == 0)
        return true;
    Bytes out(input.size() * 2 + 64);
    QelBitstream w = Over(out);
    const uint32_t written = put(&first, &w);
    if (written == 0)
        return false;
    out.resize((written + 7) / 8);
    QelBitstream rd = Over(out);
    Record second;
    std::memset(&second, 0, sizeof second);
    // The reader returns the bits it consumed, which must equal the bits written. The memcmp is
    // valid because the records used with this template hold no pointers.
    return get(&second, &rd) == written && std::memcmp(&first, &second, sizeof first) == 0;
}

// The round trip for the extension, which RoundTrip can't do: it owns its entries through a
// pointer, so the count and the entries are compared instead of the whole struct.
inline bool CheckExtension(const Bytes& input)
{
    Bytes data = input;
    QelBitstream bs = Over(data);
    QelH264VuiParamsExt first, second;
    // The two start with different capacities, 0 and 1. Reading one entry makes the first grow
    // while the second already has room; reading two makes both grow.
    QelH264VuiParamsExtConstruct(&first, 0, FuzzAllocator());
    QelH264VuiParamsExtConstruct(&second, 1, FuzzAllocator());
    bool ok = true;
    if (QelH264VuiParamsExtGet(&first, &bs) != 0)
    {
        Bytes out(input.size() * 2 + 64);
        QelBitstream w = Over(out);
        // A failed write gives 0, which empties out. The check below then stops at its first
        // condition, and control still reaches both destructors.
        const uint32_t written = QelH264VuiParamsExtPut(&first, &w);
        out.resize((written + 7) / 8);
        QelBitstream rd = Over(out);
        // The order of the conditions matters: the entry counts are known to be equal before
        // memcmp uses one of them for both arrays. A minus1 value of 2 compares 3 entries.
        ok = written != 0 && QelH264VuiParamsExtGet(&second, &rd) == written &&
             second.vui_ext_num_entries_minus1 == first.vui_ext_num_entries_minus1 &&
             std::memcmp(first.entries, second.entries,
                         (first.vui_ext_num_entries_minus1 + 1u) * sizeof *first.entries) == 0;
    }
    QelH264VuiParamsExtDestruct(&first);
    QelH264VuiParamsExtDestruct(&second);
    return ok;
}

// Compares field by field because the layers hang off pointers, which differ between two records
// with the same content.
inline bool SameScalability(const QelH264SvcScalabilityInfoSei& a,
                            const QelH264SvcScalabilityInfoSei& b)
{
    if (a.num_layers_minus1 != b.num_layers_minus1 ||
        a.temporal_id_nesting_flag != b.temporal_id_nesting_flag ||
        a.priority_layer_info_present_flag != b.priority_layer_info_present_flag ||
        a.priority_id_setting_flag != b.priority_id_setting_flag ||
        a.pr_num_dId_minus1 != b.pr_num_dId_minus1 ||
        std::memcmp(a.priority_id_setting_uri, b.priority_id_setting_uri,
                    sizeof a.priority_id_setting_uri) != 0)
        return false;
    // The layer counts were found equal above, so the index is good for both records. A
    // num_layers_minus1 of 0 still compares one layer.
    for (uint32_t i = 0; i <= a.num_layers_minus1; ++i)
        if (std::memcmp(a.layers[i], b.layers[i], sizeof *a.layers[i]) != 0)
            return false;
    return true;
}

// Copies the bytes into a new data buffer that the caller has to destruct. An empty vector skips
// the write, since its data() may be null.
inline QelDataBuffer BufferOf(const Bytes& b)
{
    QelDataBuffer buffer;
    QelDataBufferConstruct(&buffer, b.size(), FuzzAllocator());
    if (!b.empty())
        QelDataBufferWriteBytes(&buffer, b.data(), b.size());
    return buffer;
}

// Parses message index as type and, when accepted, writes it and parses it
// again into a fresh record.
inline bool CheckMessage(const QelDataBuffer* rbsp, uint32_t index, uint32_t type)
{
    // Shared second half of the round trip: write puts the payload, parse reads the finished
    // message from a data buffer. Both work on the caller's records, so they capture by reference.
    const auto again = [&](auto write, auto parse)
    {
        Bytes out(8192);
        QelBitstream w = Over(out);
        // One byte holds the type because the callers pass 24 and 28; SEI coding needs further
        // bytes only from 255 on.
        QelPutBits(&w, type, 8);
        if (write(&w) == 0)
            return false;
        QelPutTrailingBits(&w);
        // The trailing bits have aligned the stream to a byte, so byteIndex is the full length.
        out.resize(w.byteIndex);
        QelDataBuffer b = BufferOf(out);
        // Kept in a variable so that the buffer can be released before the result is returned.
        const bool ok = parse(&b);
        QelDataBufferDestruct(&b);
        return ok;
    };
    bool ok = true;
    switch (type)
    {
    case 24:
    {
        QelH264SvcScalabilityInfoSei first, second;
        QelH264SvcScalabilityInfoSeiConstruct(&first, 1, FuzzAllocator());
        QelH264SvcScalabilityInfoSeiConstruct(&second, 1, FuzzAllocator());
        // The layer count is checked before anything else uses the record, so the writer and the
        // table see at most QEL_H264_SVC_MAX_LAYERS layers.
        if (QelH264SeiGetRbsp(rbsp, index, type, &first) == QEL_H264_STATUS_Success &&
            QelH264SvcScalabilityInfoSeiGetNumLyrs(&first) <= QEL_H264_SVC_MAX_LAYERS)
        {
            Bytes probe(8192);
            QelBitstream p = Over(probe);
            // A URI of 100 bytes without NUL is read but refused by the writer.
            if (QelH264SvcScalabilityInfoSeiSetRbsp(&p, &first) != 0)
                ok = again(
                    [&](QelBitstream* w) { return QelH264SvcScalabilityInfoSeiSetRbsp(w, &first); },
                    [&](QelDataBuffer* b)
                    {
                        // The index is 0 here, not the caller's, because the rewritten buffer
                        // holds a single message.
                        return QelH264SeiGetRbsp(b, 0, 24, &second) == QEL_H264_STATUS_Success &&
                               SameScalability(first, second);
                    });
            QelH264SvcDqTable table;
            QelH264SvcDqTableCreate(&table, &first, nullptr);
            // The indices run from -1 to 8 so that a negative one is tried too. The results are
            // dropped: the loop is there for the sanitizer.
            for (int t = -1; t <= 8; ++t)
                QelH264SvcDqTableGetSQLyr(&table, t, QelH264SvcDqTableGetDQId(&table, t, t));
        }
        QelH264SvcScalabilityInfoSeiDestruct(&first);
        QelH264SvcScalabilityInfoSeiDestruct(&second);
        break;
    }
    case 28:
    {
        // Zeroed, since no Construct call sets these records up.
        QelH264SvcScalabilityInfoLyrsNotPresentSei first{}, second{};
        if (QelH264SeiGetRbsp(rbsp, index, type, &first) == QEL_H264_STATUS_Success)
            ok = again([&](QelBitstream* w)
                       { return QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(w, &first); },
                       [&](QelDataBuffer* b)
                       {
                           return QelH264SeiGetRbsp(b, 0, 28, &second) == QEL_H264_STATUS_Success &&
                                  second.num_layers == first.num_layers &&
                                  std::memcmp(second.layer_id, first.layer_id,
                                              first.num_layers * 2) == 0;
                       });
        break;
    }
    case 30:
    {
        QelH264ScalableNestingSei first{}, second{};
        if (QelH264SeiGetRbsp(rbsp, index, type, &first) == QEL_H264_STATUS_Success)
        {
            // Goes through the message's own writer and reader without type byte or trailing bits,
            // unlike the cases using again. That lets the bits consumed be compared with the bits
            // written.
            Bytes out(64);
            QelBitstream w = Over(out);
            const uint32_t written = QelH264ScalableNestingSeiSetRbsp(&first, &w);
            QelBitstream rd = Over(out);
            ok = written != 0 && QelH264ScalableNestingSeiGetRbsp(&second, &rd) == written &&
                 second.all_layer_representations_in_au_flag ==
                     first.all_layer_representations_in_au_flag;
        }
        break;
    }
    case 34:
    {
        // Read only: the status is ignored, and only a sanitizer report can fail this case.
        QelH264Tl0PicIdxSei tl0{};
        QelH264SeiGetRbsp(rbsp, index, type, &tl0);
        break;
    }
    default:
        // Type 5 from CheckSei ends up here and is parsed without a record; its round trip is done
        // in CheckSei.
        QelH264SeiGetRbsp(rbsp, index, type, nullptr);
        break;
    }
    return ok;
}

// Walks the payload twice: first by message index through a data buffer, then directly on a
// bitstream for the user data messages.
inline bool CheckSei(const Bytes& rbspBytes)
{
    QelDataBuffer rbsp = BufferOf(rbspBytes);
    uint32_t count = 0, types[101];
    QelH264SeiGetNumType(&rbsp, &count, types);
    // types has 101 places, so a larger count fails the check, and the loop below stays within the
    // array regardless.
    bool ok = count <= 101;
    // Each message is tried as each of these types, whatever type it really has, so parsers also
    // meet a type that doesn't match.
    for (uint32_t i = 0; i < count && i < 101 && ok; ++i)
        for (uint32_t type : {5u, 24u, 28u, 30u, 34u})
            ok &= CheckMessage(&rbsp, i, type);

    // User data messages, read and written back byte for byte.
    Bytes data = rbspBytes;
    QelBitstream bs = Over(data);
    for (uint32_t i = 0; i < count && ok; ++i)
    {
        // Remembered before the type byte, so that the comparison below covers type, size and
        // payload.
        const uint64_t start = bs.byteIndex;
        uint32_t type = 0, size = 0;
        // Running out of readable headers ends the walk without failing it.
        if (QelH264SeiGetTypeFromBs(&bs, &type) == 0 || QelH264SeiGetSizeFromBs(&bs, &size) == 0)
            break;
        if (type != 5)
        {
            QelSkipBytes(&bs, size);
            continue;
        }
        QelH264UserDataUnregisteredSei sei;
        QelH264UserDataUnregisteredSeiConstructDefault(&sei, FuzzAllocator());
        if (QelH264UserDataUnregisteredSeiGetRbsp(&sei, &bs, size) != 0)
        {
            Bytes out(data.size() + 16);
            QelBitstream w = Over(out);
            QelPutBits(&w, 5, 8);
            // The rewritten message must have the length the reader consumed and the same bytes,
            // which also fixes how the size is coded.
            ok = QelH264UserDataUnregisteredSeiSetRbsp(&sei, &w) != 0 &&
                 w.byteIndex == bs.byteIndex - start &&
                 std::memcmp(out.data(), data.data() + start, w.byteIndex) == 0;
        }
        else
        {
            QelSkipBytes(&bs, size);
        }
        QelH264UserDataUnregisteredSeiDestruct(&sei);
    }
    QelDataBufferDestruct(&rbsp);
    return ok;
}

inline bool CheckNalUnits(const Bytes& body, bool annexB)
{
    Bytes input = body;
    QelBitstream in = Over(input);
    bool ok = true;
    // The limit of 64 units keeps the loop finite even if more stays set.
    for (int n = 0; n < 64; ++n)
    {
        // The size of the input is enough, since stripping only removes bytes.
        Bytes storage(body.size());
        QelBitstream rbsp = Over(storage);
        uint8_t refIdc = 0, type = 0;
        bool more = false;
        const QelH264Status status = QelGetNalUnit(&in, &rbsp, &refIdc, &type, &more, annexB);
        if (rbsp.dataEnd > storage.size())
            return false;
        if (status == QEL_H264_STATUS_Success)
        {
            // Cut to the payload length, so that a later reader running past the unit leaves its
            // vector.
            Bytes unit(storage.begin(), storage.begin() + static_cast<long>(rbsp.dataEnd));
            if (type == 7 || type == 15)
                ok &= CheckSps(unit, type == 15);
            else if (type == 14 || type == 20)
            {
                // Types 14 and 20 carry the SVC header extension. Its result is not judged, only
                // its memory accesses.
                QelBitstream bs = Over(unit);
                QelH264NalUnitHeader h{};
                QelGetNalUnitHeaderSvc(&bs, &h);
            }
            else if (type == 6)
                ok &= CheckSei(unit);
        }
        if (!more || !ok)
            break;
    }

    // The same through data buffers, and the quick look.
    QelDataBuffer inBuffer = BufferOf(body);
    QelDataBuffer out;
    QelDataBufferConstruct(&out, body.size() + 1, FuzzAllocator());
    bool idr, sps, subset, pps;
    uint32_t id;
    QelGetNalUnitInfo(&inBuffer, &idr, &sps, &subset, &pps, &id, annexB);
    for (int n = 0; n < 64; ++n)
    {
        // Each round offers the full capacity again, whatever length the previous unit left
        // behind.
        QelDataBufferSetLength(&out, QelDataBufferGetCapacity(&out));
        uint8_t refIdc, type;
        bool more = false;
        QelGetNalUnitFromDataBuffer(&inBuffer, &out, &refIdc, &type, &more, annexB);
        ok &= QelDataBufferGetLength(&out) <= QelDataBufferGetCapacity(&out);
        if (!more)
            break;
    }
    QelDataBufferDestruct(&out);
    QelDataBufferDestruct(&inBuffer);
    return ok;
}

// Every byte written through emulation prevention in pieces: no start code
// emulation, and stripping gives the bytes back (trailing zeros aside).
inline bool CheckEmulationPrevention(const Bytes& body, uint8_t pieces)
{
    // Emulation prevention adds at most one byte for two, so twice the body plus 8 also covers the
    // header byte.
    Bytes out(body.size() * 2 + 8);
    QelBitstream bs = Over(out);
    QelPutNalUnitHeader(&bs, 0, 1);
    // Conversion starts behind the one header byte; no start code is written here.
    bs.epbConvertedPos = 1;
    // Gives 1 to 7. With pieces 9 the step is 3, so conversion runs after bytes 0, 3, 6 and so on,
    // cutting zero runs at varying places.
    const size_t step = 1 + pieces % 7;
    for (size_t i = 0; i < body.size(); ++i)
    {
        QelPutBits(&bs, body[i], 8);
        if (i % step == 0 && QelMakeRbsp(&bs) != QEL_H264_STATUS_Success)
            return false;
    }
    // Converts what was written since the last piece; for an empty body this is the only call.
    if (QelMakeRbsp(&bs) != QEL_H264_STATUS_Success)
        return false;
    Bytes nal(out.begin(), out.begin() + static_cast<long>(bs.byteIndex));
    // Two zeros may be followed by 3, the emulation prevention byte, but not by 0, 1 or 2. The
    // scan starts behind the header.
    for (size_t i = 1; i + 2 < nal.size(); ++i)
        if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2)
            return false;
    // Zeros at the end of a unit can't be told from padding, so the reader drops them: 41 00 00 is
    // expected back as 41.
    Bytes expected = body;
    while (!expected.empty() && expected.back() == 0)
        expected.pop_back();
    QelBitstream in = Over(nal);
    Bytes storage(body.size());
    QelBitstream rbsp = Over(storage);
    uint8_t refIdc, type;
    bool more;
    const QelH264Status status = QelGetNalUnit(&in, &rbsp, &refIdc, &type, &more, false);
    // With nothing but zeros in the body no payload is left, and either status is accepted.
    if (expected.empty())
        return status == QEL_H264_STATUS_Success || status == QEL_H264_STATUS_IncompleteNalUnit;
    return status == QEL_H264_STATUS_Success && rbsp.dataEnd == expected.size() &&
           std::memcmp(storage.data(), expected.data(), expected.size()) == 0;
}

// Returns true when every check passes. An empty input has no mode byte and passes at once.
inline bool CheckSyntax(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    const uint8_t mode = data[0];
    const Bytes body(data + 1, data + size);
    // Bit 0 of the mode picks Annex B and the other bits set the piece size: mode 0x13 means Annex
    // B and pieces 9, hence a step of 3. Results are joined with &=, so a failure here doesn't
    // keep the later checks from running.
    bool ok = CheckNalUnits(body, (mode & 1) != 0);
    ok &= CheckSps(body, false) && CheckSps(body, true);
    ok &= RoundTrip<QelH264VuiParams>(body, QelH264VuiParamsGet, QelH264VuiParamsPut);
    ok &= RoundTrip<QelH264HrdParams>(body, QelH264HrdParamsGet, QelH264HrdParamsPut);
    ok &= RoundTrip<QelH264VuiParamsExtLyr>(body, QelH264VuiParamsExtLyrGet,
                                            QelH264VuiParamsExtLyrPut);
    ok &= CheckExtension(body);
    ok &= CheckSei(body);
    ok &= CheckEmulationPrevention(body, mode >> 1);
    return ok;
}
} // namespace h264fuzz
