/*
 * GoogleTest cases that drive the SEI code for H.264 from both sides: hand-made bytes go in
 * through the walker and the locator, and records go out through the writers and are read back.
 * Small helpers wrap bytes in a data buffer, run one call and free the buffer, while a template
 * puts a type byte and trailing bits around what a writer emits. Expected bytes and bit strings
 * pin the wire format, because a round trip alone would accept an error shared by reader and
 * writer. Counting and failing allocators check ownership, so records are destructed before the
 * allocator they were built with goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "H264TestSupport.h"
#include "QelH264Sei.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace h264test;

namespace
{
// The buffer is returned by value and the caller must destruct it, as WalkSei and ParseSei do once
// their call has returned.
QelDataBuffer MakeBuffer(const Bytes& bytes)
{
    QelDataBuffer b;
    // A capacity of at least one byte lets an empty input still get a constructed buffer; the
    // write is then skipped, so its length stays zero.
    EXPECT_NE(QelDataBufferConstruct(&b, std::max<size_t>(bytes.size(), 1), Allocator()), nullptr);
    if (!bytes.empty())
        QelDataBufferWriteBytes(&b, bytes.data(), bytes.size());
    return b;
}

// Result of one walk, copied out so that it outlives the buffer the bytes were read from.
struct Walk
{
    QelH264Status status;
    uint32_t count;
    std::vector<uint32_t> types;
};

// The type array has 101 entries because the walker still stores the type of the message that
// breaks the limit of 100. The copy is clamped to 101 as well, so a larger count could not read
// past the array.
Walk WalkSei(const Bytes& rbsp)
{
    QelDataBuffer b = MakeBuffer(rbsp);
    uint32_t types[101] = {};
    Walk w{};
    w.status = QelH264SeiGetNumType(&b, &w.count, types);
    w.types.assign(types, types + std::min<uint32_t>(w.count, 101));
    QelDataBufferDestruct(&b);
    return w;
}

// The index counts messages from 0, and the type is what the caller expects to find there; out
// must be the record that belongs to that type. The buffer is gone when this returns, so checks
// made afterwards only work on data the record holds itself.
QelH264Status ParseSei(const Bytes& rbsp, uint32_t index, uint32_t type, void* out)
{
    QelDataBuffer b = MakeBuffer(rbsp);
    const QelH264Status status = QelH264SeiGetRbsp(&b, index, type, out);
    QelDataBufferDestruct(&b);
    return status;
}

// One message of the given type as the encoder writes it: the type byte,
// the writer's size and payload, then rbsp_trailing_bits.
template <typename Writer> Bytes Message(uint32_t type, Writer write, size_t room = 8192)
{
    // A writer returns the number of bits it wrote, and 0 for a refusal. That case becomes an
    // empty result, which the tests read as "refused". The type goes out as one plain byte, so
    // this helper suits types below 255; larger ones would need 0xFF bytes in front. The results
    // of the type byte and trailing bits are not checked, so only the writer decides about
    // success.
    Bytes buffer(room);
    QelBitstream bs = Over(buffer);
    QelPutBits(&bs, type, 8);
    if (write(&bs) == 0)
        return {};
    QelPutTrailingBits(&bs);
    return Written(bs);
}
} // namespace

// ---- walking ----------------------------------------------------------------

TEST(QelH264Sei, WalkTypesAndLocateMessages)
{
    // Three messages back to back: type 5 with AA BB, type 34 (0x22) with 07, type 1 with CC, then
    // the trailing byte 0x80. The walk must stop at 0x80 instead of taking it for a fourth type.
    const Bytes rbsp = {0x05, 0x02, 0xAA, 0xBB, 0x22, 0x01, 0x07, 0x01, 0x01, 0xCC, 0x80};
    Walk w = WalkSei(rbsp);
    EXPECT_EQ(w.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(w.types, (std::vector<uint32_t>{5, 34, 1}));

    QelH264Tl0PicIdxSei tl0{99};
    EXPECT_EQ(ParseSei(rbsp, 1, 34, &tl0), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264Tl0PicIdxSeiGetIdx(&tl0), 7);
    QelH264SvcScalabilityInfoSei ssei{};
    // Index 0 holds a message of type 5, so asking for type 24 there is an error, not a search for
    // the next match.
    EXPECT_EQ(ParseSei(rbsp, 0, 24, &ssei), QEL_H264_STATUS_InvalidSeiBitstream);
    EXPECT_EQ(ParseSei(rbsp, 0, 5, nullptr), QEL_H264_STATUS_Success); // not parsed here
    // The value 99 is a marker: an index past the end reports success yet leaves the record alone.
    // The status by itself therefore does not tell a caller that a message was found.
    tl0.tl0_dep_rep_idx = 99;
    EXPECT_EQ(ParseSei(rbsp, 3, 34, &tl0), QEL_H264_STATUS_Success); // beyond the last message
    EXPECT_EQ(tl0.tl0_dep_rep_idx, 99);

    // A message that claims more than it holds, or less, is refused.
    EXPECT_EQ(ParseSei({0x22, 0x02, 0x07, 0x00, 0x80}, 0, 34, &tl0),
              QEL_H264_STATUS_InvalidSeiBitstream);
    // The size claims two bytes and only one follows. In the case above both bytes are there, but
    // the index takes just one of them, which is refused too.
    EXPECT_EQ(ParseSei({0x22, 0x02, 0x07}, 0, 34, &tl0), QEL_H264_STATUS_InvalidSeiBitstream);
    // With size 0 the one byte the index needs is missing.
    EXPECT_EQ(ParseSei({0x22, 0x00, 0x80}, 0, 34, &tl0), QEL_H264_STATUS_InvalidSeiBitstream);
}

TEST(QelH264Sei, WalkLimits)
{
    // Builds n messages without payload, two bytes each, and the trailing byte. The modulo keeps
    // the type below 0xFF, which would otherwise be read as the start of a longer type.
    const auto messages = [](int n)
    {
        Bytes b;
        for (int i = 0; i < n; ++i)
        {
            b.push_back(static_cast<uint8_t>(i % 200));
            b.push_back(0);
        }
        b.push_back(0x80);
        return b;
    };
    // 100 messages are the most the walker accepts. With 101 it reports the error but still hands
    // back the count.
    Walk w = WalkSei(messages(100));
    EXPECT_EQ(w.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(w.count, 100u);
    w = WalkSei(messages(101));
    EXPECT_EQ(w.status, QEL_H264_STATUS_SeiNumTooLarge);
    EXPECT_EQ(w.count, 101u);
    EXPECT_EQ(w.types[100], 100u); // the 101st type is stored
    // Units as large as the decoder takes: a 200 KB user-data message is
    // walked past to the message behind it; one byte above the limit is
    // refused.
    Bytes large = {5};
    // The size is coded as a run of 0xFF bytes worth 255 each and a last byte below 255. For
    // 200000 that is 784 times 0xFF (199920) and then 80.
    uint32_t left = 200000;
    for (; left >= 255; left -= 255)
        large.push_back(0xFF);
    large.push_back(static_cast<uint8_t>(left));
    large.insert(large.end(), 200000, 0x5A);
    // A type 34 message behind the large one: it is only found if the walker adds up the long size
    // and skips exactly that many bytes.
    large.insert(large.end(), {0x22, 0x01, 0x2B, 0x80});
    w = WalkSei(large);
    EXPECT_EQ(w.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(w.types, (std::vector<uint32_t>{5, 34}));
    QelH264Tl0PicIdxSei big{};
    EXPECT_EQ(ParseSei(large, 1, 34, &big), QEL_H264_STATUS_Success);
    EXPECT_EQ(big.tl0_dep_rep_idx, 0x2B);
    // One byte over the limit is refused for its length, with a status of its own that differs
    // from the one for malformed data.
    EXPECT_EQ(WalkSei(Bytes(QEL_H264_SEI_MAX_BYTES + 1, 1)).status,
              QEL_H264_STATUS_BitstreamTooLarge);
    // Far beyond 100 messages, the locator still finds its message.
    QelH264Tl0PicIdxSei tl0{};
    Bytes many = messages(150);
    // Inserted in front of the trailing byte, so the new message follows indexes 0 to 149 and has
    // index 150. The locator does not share the walker's limit of 100.
    many.insert(many.end() - 1, {0x22, 0x01, 0x2A});
    EXPECT_EQ(ParseSei(many, 150, 34, &tl0), QEL_H264_STATUS_Success);
    EXPECT_EQ(tl0.tl0_dep_rep_idx, 0x2A);

    // Cut-off types and sizes.
    for (const Bytes& cut : {Bytes{}, Bytes{0x05}, Bytes{0x05, 0xFF}, Bytes{0xFF, 0xFF}})
    {
        // The inputs stop at different places: before a type, before the size, inside a size whose
        // 0xFF demands another byte, and inside such a type.
        SCOPED_TRACE(Hex(cut));
        EXPECT_EQ(WalkSei(cut).status, QEL_H264_STATUS_InvalidSeiBitstream);
        EXPECT_EQ(ParseSei(cut, 0, 34, &tl0), QEL_H264_STATUS_InvalidSeiBitstream);
    }
    // A payload running past the data ends the walk.
    w = WalkSei({0x05, 0x30, 0x01});
    // The size 0x30 asks for 48 bytes and one is left. The walker has already read the type, so it
    // counts the message and reports success; callers cannot take that status as proof that the
    // payload is complete.
    EXPECT_EQ(w.status, QEL_H264_STATUS_Success);
    EXPECT_EQ(w.count, 1u);

    // 0xFF-coded type and size.
    Bytes coded = {0xFF, 0xFF, 0x10, 0xFF, 0x2D};
    // The type is 255 + 255 + 16 = 526 from three bytes, the size 255 + 45 = 300 from two. The
    // functions return the bits they consumed, 24 and 16, and 0 when they fail.
    QelBitstream bs = Over(coded);
    uint32_t type = 0, size = 0;
    EXPECT_EQ(QelH264SeiGetTypeFromBs(&bs, &type), 24u);
    EXPECT_EQ(type, 526u);
    EXPECT_EQ(QelH264SeiGetSizeFromBs(&bs, &size), 16u);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(QelH264SeiGetSizeFromBs(&bs, nullptr), 0u);
    EXPECT_EQ(QelH264SeiGetSizeFromBs(&bs, &size), 0u); // nothing left
}

// ---- user data unregistered ----------------------------------------------------

TEST(QelH264Sei, CodecVersionMessage)
{
    const std::string text = "3:2.1.5.0";
    QelH264UserDataUnregisteredSei sei;
    ASSERT_NE(QelH264UserDataUnregisteredSeiConstruct(&sei, QEL_H264_CODEC_VERSION_SEI_UUID,
                                                      reinterpret_cast<const uint8_t*>(text.data()),
                                                      static_cast<uint32_t>(text.size()),
                                                      Allocator()),
              nullptr);
    // The UUID constant must match the 16 characters checked below, since they identify the
    // message to whoever reads the stream.
    const Bytes m = Message(5, [&](QelBitstream* bs)
                            { return QelH264UserDataUnregisteredSeiSetRbsp(&sei, bs); });
    // One type byte, one size byte, 16 for the UUID, 9 for the text and one trailing byte: 28 in
    // all. The size byte covers only UUID and text, 16 + 9 = 25.
    ASSERT_EQ(m.size(), 1u + 1 + 16 + 9 + 1);
    EXPECT_EQ(m[1], 25);
    EXPECT_EQ(std::string(m.begin() + 2, m.begin() + 18), "ZeltoCodecVerNum");
    EXPECT_EQ(std::string(m.begin() + 18, m.begin() + 27), text);
    QelH264UserDataUnregisteredSeiDestruct(&sei);
}

TEST(QelH264Sei, UserDataSizesAcrossTheOneByteLimit)
{
    QelTestAllocator test;
    // The coded size includes the 16 bytes of the UUID. A payload of 238 gives 254, the last value
    // that fits one byte (FE); 239 gives 255, which needs FF 00; 284 gives 300, or FF 2D; 600
    // gives 616 = 255 + 255 + 106, or FF FF 6A.
    const struct
    {
        uint32_t payload;
        const char* sizeBytes;
    } cases[] = {{0, "10"}, {238, "FE"}, {239, "FF 00"}, {284, "FF 2D"}, {600, "FF FF 6A"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.payload);
        Bytes payload(c.payload);
        // Stepping by 7 does not repeat a byte value within 256 bytes, so a payload shifted by a
        // byte or two would not compare equal.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 1);
        const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        QelH264UserDataUnregisteredSei sei;
        ASSERT_NE(QelH264UserDataUnregisteredSeiConstruct(&sei, uuid, payload.data(), c.payload,
                                                          test.Get()),
                  nullptr);
        const Bytes m = Message(5, [&](QelBitstream* bs)
                                { return QelH264UserDataUnregisteredSeiSetRbsp(&sei, bs); });
        // Each byte takes two digits and a blank except the last, hence the added 1: "FF 2D" has 5
        // characters, and (5 + 1) / 3 = 2 bytes.
        const size_t sizeLength = (std::strlen(c.sizeBytes) + 1) / 3;
        EXPECT_EQ(Hex(Bytes(m.begin() + 1, m.begin() + 1 + static_cast<long>(sizeLength))),
                  c.sizeBytes);

        Bytes rbsp(m.begin(), m.end());
        Walk w = WalkSei(rbsp);
        EXPECT_EQ(w.status, QEL_H264_STATUS_Success);
        EXPECT_EQ(w.count, 1u);
        // Type and size have to be read first, because the payload reader starts wherever the
        // bitstream stands and gets the size as an argument.
        QelBitstream bs = Over(rbsp);
        uint32_t type, size;
        QelH264SeiGetTypeFromBs(&bs, &type);
        QelH264SeiGetSizeFromBs(&bs, &size);
        EXPECT_EQ(size, 16 + c.payload);
        QelH264UserDataUnregisteredSei back;
        QelH264UserDataUnregisteredSeiConstructDefault(&back, test.Get());
        // The return value is in bits and covers the UUID as well as the data.
        EXPECT_EQ(QelH264UserDataUnregisteredSeiGetRbsp(&back, &bs, size), size * 8);
        EXPECT_EQ(std::memcmp(back.uuid, uuid, 16), 0);
        ASSERT_EQ(back.size, c.payload);
        // An empty payload is not compared, because memcmp must not be given a null pointer even
        // for a length of 0.
        EXPECT_TRUE(c.payload == 0 || std::memcmp(back.payload, payload.data(), c.payload) == 0);
        QelH264UserDataUnregisteredSeiDestruct(&back);
        QelH264UserDataUnregisteredSeiDestruct(&sei);
    }
}

TEST(QelH264Sei, UserDataRecord)
{
    QelTestAllocator test;
    const uint8_t uuid[16] = {0xAB};
    const Bytes text = {'h', 'e', 'l', 'l', 'o'};
    QelH264UserDataUnregisteredSei sei;
    ASSERT_NE(QelH264UserDataUnregisteredSeiConstruct(&sei, uuid, text.data(), 5, test.Get()),
              nullptr);

    // Too short a size: nothing read, nothing changed.
    Bytes data(64, 0x11);
    QelBitstream bs = Over(data);
    // 15 is one byte short of the UUID. The reader must not move the bitstream or touch the
    // record, so that a caller can carry on with both.
    EXPECT_EQ(QelH264UserDataUnregisteredSeiGetRbsp(&sei, &bs, 15), 0u);
    EXPECT_EQ(bs.position, 0u);
    EXPECT_EQ(sei.uuid[0], 0xAB);
    EXPECT_EQ(sei.size, 5u);
    // A size beyond the data is refused before anything is allocated.
    const size_t calls = test.Calls();
    // The allocation count proves the order of the checks: the size is held against the remaining
    // data first, so a forged length cannot cause a huge allocation.
    EXPECT_EQ(QelH264UserDataUnregisteredSeiGetRbsp(&sei, &bs, 0x7FFFFFF0), 0u);
    EXPECT_EQ(test.Calls(), calls);
    EXPECT_EQ(sei.size, 5u);

    // Copies grow only when needed, through their own allocator.
    QelH264UserDataUnregisteredSei copy;
    ASSERT_NE(QelH264UserDataUnregisteredSeiConstructCopy(&copy, &sei), nullptr);
    EXPECT_EQ(copy.size, 5u);
    EXPECT_EQ(std::memcmp(copy.payload, "hello", 5), 0);
    QelH264UserDataUnregisteredSei empty;
    QelH264UserDataUnregisteredSeiConstructDefault(&empty, test.Get());
    // Makes the next allocation fail. The target holds no payload yet, so the assignment has to
    // allocate and returns null; the same call then succeeds, which shows that the failure was for
    // one call and left the target usable.
    test.FailOnCall(1);
    EXPECT_EQ(QelH264UserDataUnregisteredSeiAssign(&empty, &sei), nullptr);
    ASSERT_EQ(QelH264UserDataUnregisteredSeiAssign(&empty, &sei), &empty);
    EXPECT_EQ(empty.uuid[0], 0xAB);
    // Frees the copy's payload before its storage is used for the construction below. That
    // construction fails, so the record owns nothing and gets no further Destruct.
    QelH264UserDataUnregisteredSeiDestruct(&copy);
    test.FailOnCall(1);
    EXPECT_EQ(QelH264UserDataUnregisteredSeiConstruct(&copy, uuid, text.data(), 5, test.Get()),
              nullptr);
    QelH264UserDataUnregisteredSeiDestruct(&empty);
    QelH264UserDataUnregisteredSeiDestruct(&sei);
    // Destruct resets the capacity as well, so the record no longer claims memory it has given
    // back.
    EXPECT_EQ(sei.capacity, 0u);
}

// ---- scalability information ------------------------------------------------------

namespace
{
// Fills a layer so that nearly every optional part of the message is written. Most values differ
// from each other, so fields swapped between writer and reader show up. The number of regions of
// interest stays as constructed, since the writer refuses more than one.
void FillLayer(QelH264SvcScalabilityInfoSeiLyrCfg* c)
{
    QelH264SvcScalabilityInfoSeiLyrCfgConstruct(c, 40, 3, 2, 5);
    c->priority_id = 33;
    c->discardable_flag = true;
    for (bool* f :
         {&c->sub_pic_layer_flag, &c->sub_region_layer_flag, &c->iroi_division_info_present_flag,
          &c->profile_level_info_present_flag, &c->bitrate_info_present_flag,
          &c->frm_rate_info_present_flag, &c->frm_size_info_present_flag,
          &c->layer_dependency_info_present_flag, &c->parameter_sets_info_present_flag,
          &c->bitstream_restriction_info_present_flag, &c->exact_inter_layer_pred_flag,
          &c->exact_sample_value_match_flag, &c->layer_conversion_flag, &c->layer_output_flag})
        *f = true;
    c->layer_profile_level_idc = 0x1F;
    c->avg_bitrate = 1000;
    c->max_bitrate_layer = 2000;
    c->max_bitrate_layer_representation = 3000;
    c->max_bitrate_calc_window = 4000;
    c->constant_frm_rate_idc = 2;
    // The frame rate is stored in units of 1/256 frame per second: 7680 reads back as 30.0.
    c->avg_frm_rate = 30 * 256;
    // Sizes are stored less one: 79 and 44 stand for 80 by 45 macroblocks, which is what the
    // getters return.
    c->frm_width_in_mbs_minus1 = 79;
    c->frm_height_in_mbs_minus1 = 44;
    c->base_region_layer_id = 9;
    c->horizontal_offset = 16;
    c->vertical_offset = 32;
    c->region_width = 640;
    c->region_height = 360;
    c->roi_id = 3;
    c->first_mb_in_roi = 81;
    c->roi_width_in_mbs_minus1 = 7;
    c->roi_height_in_mbs_minus1 = 5;
    // The dependency ids have to agree with the deltas, because the reader derives them from
    // layer_id: 40 - 0 - 1 = 39 and 40 - 7 - 1 = 32. Other ids would break the comparison after a
    // round trip.
    c->num_directly_dependent_layers = 2;
    c->directly_dependent_layer_id_delta_minus1[0] = 0;
    c->directly_dependent_layer_id_delta_minus1[1] = 7;
    c->dependent_layer_id[0] = 39;
    c->dependent_layer_id[1] = 32;
    // Two deltas are set for a count of 1, and one for the subset count of 0 below: for both kinds
    // the message carries one delta more than the count says.
    c->num_seq_parameter_sets = 1;
    c->seq_parameter_set_id_delta[0] = 4;
    c->seq_parameter_set_id_delta[1] = 5;
    c->num_subset_seq_parameter_sets = 0;
    c->subset_seq_parameter_set_id_delta[0] = 6;
    c->num_pic_parameter_sets_minus1 = 2;
    c->pic_parameter_set_id_delta[0] = 7;
    c->pic_parameter_set_id_delta[1] = 8;
    c->pic_parameter_set_id_delta[2] = 300;
    c->motion_vectors_over_pic_boundaries_flag = true;
    c->max_bytes_per_pic_denom = 2;
    c->max_bits_per_mb_denom = 1;
    c->log2_max_mv_length_horizontal = 16;
    c->log2_max_mv_length_vertical = 9;
    c->max_num_reorder_frames = 0;
    c->max_dec_frame_buffering = 4;
    c->conversion_type_idc = 2;
    c->rewriting_info_flag[0] = c->rewriting_info_flag[1] = true;
    c->rewriting_profile_level_idc[0] = 0x1234;
    c->rewriting_profile_level_idc[1] = 0xFFFF;
    c->rewriting_avg_bitrate[0] = 11;
    c->rewriting_avg_bitrate[1] = 12;
    c->rewriting_max_bitrate[0] = 13;
    c->rewriting_max_bitrate[1] = 14;
}

// An empty result means that the writer refused the record or ran out of room.
Bytes WriteSsei(const QelH264SvcScalabilityInfoSei& sei, size_t room = 8192)
{
    return Message(
        24, [&](QelBitstream* bs) { return QelH264SvcScalabilityInfoSeiSetRbsp(bs, &sei); }, room);
}

// Payload bits of a written message (behind the type and one size byte).
std::string PayloadBits(const Bytes& m)
{
    // The string runs on into the trailing byte, so tests compare only a part of it. The message
    // must not be empty, since the unsigned subtraction would wrap.
    return ToBits(m.data() + 2, (m.size() - 2) * 8);
}

// Compares raw bytes, including padding and array entries not in use. This only works while
// constructing and reading a layer leave those bytes in the same state; a new field left unset
// would make equal layers differ.
bool SameLayer(const QelH264SvcScalabilityInfoSeiLyrCfg* a,
               const QelH264SvcScalabilityInfoSeiLyrCfg* b)
{
    return std::memcmp(a, b, sizeof *a) == 0;
}
} // namespace

TEST(QelH264Sei, ScalabilityMessageRoundTrip)
{
    QelTestAllocator test;
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 2, test.Get()), nullptr);
    sei.temporal_id_nesting_flag = sei.priority_layer_info_present_flag =
        sei.priority_id_setting_flag = true;
    FillLayer(sei.layers[0]);
    // The second layer sets no flag and takes its dependencies from the first.
    QelH264SvcScalabilityInfoSeiLyrCfgConstruct(sei.layers[1], 1, 1, 0, 0);
    // The delta of 1 brings in the dependencies of layers[0], as the ids 39 and 32 expected
    // further down show. The layer's own dependency flag stays off.
    sei.layers[1]->layer_dependency_info_src_layer_id_delta = 1;
    // Both counts are stored less one: three dependency ids with two priority entries each. The
    // values are built from i and j so that swapped indexes are noticed; the last maximum bitrate
    // is 200 + 1 = 201.
    sei.pr_num_dId_minus1 = 2;
    for (int i = 0; i < 3; ++i)
    {
        sei.pr_dependency_id[i] = static_cast<uint8_t>(i + 4);
        sei.pr_num_minus1[i] = 1;
        for (int j = 0; j < 2; ++j)
        {
            sei.pr_id[i][j] = static_cast<uint16_t>(10 * i + j);
            sei.pr_profile_level_idc[i][j] = 0x640000u + static_cast<uint32_t>(i * 2 + j);
            sei.pr_avg_bitrate[i][j] = static_cast<uint16_t>(100 + i);
            sei.pr_max_bitrate[i][j] = static_cast<uint16_t>(200 + j);
        }
    }
    std::strcpy(sei.priority_id_setting_uri, "urn:example:priority");

    const Bytes m = WriteSsei(sei);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[1], m.size() - 3) << "the size byte counts the payload";
    // The three flags set above, then ue(1) for two layers stored less one.
    EXPECT_EQ(PayloadBits(m).substr(0, 6), "111"
                                           "010");

    QelH264SvcScalabilityInfoSei back;
    // Starts with a single layer on purpose: reading a message with two must allocate the second
    // record.
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&back, 1, test.Get()), nullptr);
    ASSERT_EQ(ParseSei(m, 0, 24, &back), QEL_H264_STATUS_Success);
    EXPECT_EQ(back.num_layers_minus1, 1);
    EXPECT_EQ(back.numLyrsHeld, 2);
    EXPECT_TRUE(back.temporal_id_nesting_flag && back.priority_layer_info_present_flag &&
                back.priority_id_setting_flag);
    EXPECT_TRUE(SameLayer(back.layers[0], sei.layers[0]));
    // What was written is not quite what comes back: the reader adds the inherited dependencies to
    // the second layer. The expected record is therefore a copy with these three fields filled in.
    QelH264SvcScalabilityInfoSeiLyrCfg second = *sei.layers[1];
    second.num_directly_dependent_layers = 2;
    second.dependent_layer_id[0] = 39;
    second.dependent_layer_id[1] = 32;
    EXPECT_TRUE(SameLayer(back.layers[1], &second));
    EXPECT_EQ(std::memcmp(back.pr_profile_level_idc, sei.pr_profile_level_idc,
                          sizeof sei.pr_profile_level_idc),
              0);
    EXPECT_EQ(std::memcmp(back.pr_id, sei.pr_id, sizeof sei.pr_id), 0);
    EXPECT_EQ(back.pr_max_bitrate[2][1], 201);
    EXPECT_STREQ(back.priority_id_setting_uri, "urn:example:priority");

    // Lookups and getters on what was read.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetNumLyrs(&back), 2u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrId(&back, 40), back.layers[0]);
    // The arguments are the temporal, dependency and quality ids, in that order; all three must
    // match, so quality 1 below finds nothing.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQConst(&back, 1, 0, 0), back.layers[1]);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfgByTDQ(&back, 1, 0, 1), nullptr);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfg(&back, 2), nullptr);
    const QelH264SvcScalabilityInfoSeiLyrCfg* c =
        QelH264SvcScalabilityInfoSeiGetLyrCfgConst(&back, 0);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetLyrId(c), 40u);
    EXPECT_DOUBLE_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetAvgFrmRate(c), 30.0);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetFrmWidthInMbs(c), 80u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetFrmHeightInMbs(c), 45u);
    // The getter returns the first entry of the delta list as the parameter set id, here 4, and 7
    // for the picture parameter set.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetSpsId(c), 4u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetPpsId(c), 7u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetNumDepLyrs(back.layers[1]), 2u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetDepLyrId(back.layers[1])[1], 32);
    EXPECT_TRUE(
        QelH264SvcScalabilityInfoSeiLyrCfgIsLyrDepInfoPresent(back.layers[1])); // through its delta
    EXPECT_FALSE(QelH264SvcScalabilityInfoSeiLyrCfgIsFrmSizeInfoPresent(back.layers[1]));

    // A message with fewer layers keeps the surplus records held.
    QelH264SvcScalabilityInfoSei one;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&one, 1, test.Get()), nullptr);
    ASSERT_EQ(ParseSei(WriteSsei(one), 0, 24, &back), QEL_H264_STATUS_Success);
    EXPECT_EQ(back.num_layers_minus1, 0);
    EXPECT_EQ(back.numLyrsHeld, 2);
    EXPECT_FALSE(back.priority_id_setting_flag);
    // The address from the previous message must be cleared, or a reused record would show stale
    // text next to a flag that is off.
    EXPECT_STREQ(back.priority_id_setting_uri, "");
    for (QelH264SvcScalabilityInfoSei* s : {&sei, &back, &one})
        QelH264SvcScalabilityInfoSeiDestruct(s);
}

TEST(QelH264Sei, ScalabilityWireDepartures)
{
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 1, Allocator()), nullptr);
    // The blocks below share this one layer. Each turns off the flag of the block before, because
    // a part that is still present would shift the bits compared next.
    QelH264SvcScalabilityInfoSeiLyrCfg* c = sei.layers[0];
    // 3 header flags + ue(0), then the 31 fixed bits of the layer.
    const size_t fixed = 4 + 1 + 6 + 1 + 3 + 4 + 3 + 11 + 2;

    c->profile_level_info_present_flag = true;
    c->layer_profile_level_idc = 0x1F;
    // The profile and level take 24 bits with the high byte first, so 0x1F ends up in the last
    // eight.
    EXPECT_EQ(PayloadBits(WriteSsei(sei)).substr(fixed, 24), "00000000"
                                                             "00000000"
                                                             "00011111");

    c->profile_level_info_present_flag = false;
    c->layer_conversion_flag = true;
    c->rewriting_info_flag[0] = true;
    // This value also takes 24 bits on the wire, although it fits 16: a zero byte, then 0x12 and
    // 0x34.
    c->rewriting_profile_level_idc[0] = 0x1234;
    // Two source deltas ue(0), conversion_type_idc ue(0), the flag.
    EXPECT_EQ(PayloadBits(WriteSsei(sei)).substr(fixed + 4, 24), "00000000"
                                                                 "00010010"
                                                                 "00110100");

    c->layer_conversion_flag = false;
    c->parameter_sets_info_present_flag = true;
    // A count of 1 is written as ue(1), 010, and followed by two deltas: 5 as 00110 and 6 as
    // 00111.
    c->num_seq_parameter_sets = 1;
    c->seq_parameter_set_id_delta[0] = 5;
    c->seq_parameter_set_id_delta[1] = 6;
    // Even a count of 0 is followed by one delta: 1 for the count, then 0001010 for 9.
    c->num_subset_seq_parameter_sets = 0;
    c->subset_seq_parameter_set_id_delta[0] = 9;
    // This count is stored less one, so 0 means a single delta: 1, then 011 for 2. The last two
    // bits compared, 1 and 0, already belong to the alignment.
    c->num_pic_parameter_sets_minus1 = 0;
    c->pic_parameter_set_id_delta[0] = 2;
    // Source delta of the dependencies, then two SPS deltas, one subset
    // delta and one PPS delta.
    EXPECT_EQ(PayloadBits(WriteSsei(sei)).substr(fixed, 28), "1"
                                                             "010"
                                                             "00110"
                                                             "00111"
                                                             "1"
                                                             "0001010"
                                                             "1"
                                                             "011"
                                                             "1"
                                                             "0");
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
}

TEST(QelH264Sei, ScalabilityRefusals)
{
    QelTestAllocator test;
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 24, test.Get()), nullptr);
    QelH264SvcScalabilityInfoSei back;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&back, 1, test.Get()), nullptr);

    // Writer: more layers than the record holds, two regions of interest.
    sei.num_layers_minus1 = 24;
    EXPECT_TRUE(WriteSsei(sei).empty());
    // Back to a single layer, so that the next refusal can only come from the regions of interest.
    // Writing again with the region count at 0 confirms that.
    sei.num_layers_minus1 = 0;
    sei.layers[0]->iroi_division_info_present_flag = true;
    sei.layers[0]->num_rois_minus1 = 1;
    EXPECT_TRUE(WriteSsei(sei).empty());
    sei.layers[0]->num_rois_minus1 = 0;
    EXPECT_FALSE(WriteSsei(sei).empty());
    // Fills the whole field and leaves no terminator. The flag has to be on as well, since the
    // address is only part of the message then.
    std::memset(sei.priority_id_setting_uri, 'x', sizeof sei.priority_id_setting_uri);
    sei.priority_id_setting_flag = true;
    EXPECT_TRUE(WriteSsei(sei).empty()) << "a URI without NUL";

    // Reader: hand-made payloads.
    const auto layerStart = [](BitWriter& w, uint32_t layerId)
    { w.ue(layerId).u(6, 0).u(1, 0).u(3, 0).u(4, 0).u(3, 0); };
    // 24 is the layer count less one, so this asks for 25 layers, one more than a record can be
    // constructed with.
    BitWriter tooMany;
    tooMany.u(3, 0).ue(24);
    BitWriter rois;
    rois.u(3, 0).ue(0);
    layerStart(rois, 0);
    rois.u(2, 1).u(9, 0).u(1, 0).u(1, 0).u(1, 0).ue(0).ue(0).ue(
        1); // iroi, no grid, num_rois_minus1 1
    BitWriter delta;
    delta.u(3, 0).ue(0);
    layerStart(delta, 2);
    delta.u(11, 0).u(1, 0).u(1, 0).ue(3); // source delta 3 above layer_id 2
    // The eighth of the eleven flags announces the dependency list, and the count that follows,
    // 25, is too large.
    BitWriter dependents;
    dependents.u(3, 0).ue(0);
    layerStart(dependents, 0);
    dependents.u(7, 0).u(1, 1).u(3, 0).u(1, 0).u(1, 0).ue(25);
    // All payloads are read into the same record, which must stay fit for further reads and for
    // Destruct after each failure.
    for (BitWriter* w : {&tooMany, &rois, &delta, &dependents})
    {
        Bytes payload = w->bytes();
        QelBitstream bs = Over(payload);
        EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetRbsp(&back, &bs), 0u);
    }
    // Cut anywhere, a good message fails.
    sei.priority_id_setting_flag = false;
    FillLayer(sei.layers[0]);
    // This message also sets the range of the last loop, which stops two bytes short of its
    // length. With only the trailing byte missing the writer itself would succeed, and the helper
    // does not look at the trailing bits.
    Bytes m = WriteSsei(sei);
    // Strips the type, a one-byte size and the trailing byte, which leaves the payload alone.
    Bytes payload(m.begin() + 2, m.end() - 1);
    for (size_t n = 0; n < payload.size(); ++n)
    {
        QelBitstream bs = Over(payload);
        // The bytes stay in memory and only the reader's limit moves, so a read beyond it would
        // find valid data and succeed. That makes a missing bounds check visible at each length.
        bs.dataEnd = n;
        EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetRbsp(&back, &bs), 0u) << n;
    }
    // The writer fails at the buffer's end, the size patch included.
    for (size_t room = 0; room + 1 < m.size(); ++room)
        EXPECT_TRUE(WriteSsei(sei, room).empty()) << room;
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    QelH264SvcScalabilityInfoSeiDestruct(&back);
}

TEST(QelH264Sei, LongScalabilityMessageGetsFfSizeBytes)
{
    QelH264SvcScalabilityInfoSei sei;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 24, Allocator()), nullptr);
    for (uint32_t i = 0; i < 24; ++i)
    {
        FillLayer(sei.layers[i]);
        // Gives each layer its own id and ids to match the deltas 0 and 7: for i = 0, 100 - 0 - 1
        // = 99 and 100 - 7 - 1 = 92. The ids set by FillLayer fit layer_id 40 only.
        sei.layers[i]->layer_id = static_cast<uint16_t>(100 + i);
        sei.layers[i]->dependent_layer_id[0] = static_cast<uint16_t>(99 + i);
        sei.layers[i]->dependent_layer_id[1] = static_cast<uint16_t>(92 + i);
    }
    for (size_t room : {size_t{8192}, size_t{0}})
    {
        // The second round runs with a single byte: the type fits and the message does not.
        Bytes m = WriteSsei(sei, room ? room : 1);
        if (room == 0)
        {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_FALSE(m.empty());
        // What remains is the size bytes and the payload together, and the length of one depends
        // on the other.
        const size_t payload = m.size() - 1 - 1; // the type byte and the trailing byte
        // Finds how many size bytes were used. With k of them the largest size is (k - 1) * 255 +
        // 254, so k grows until the rest fits. For a remainder of 1000 it starts at 4, which can
        // code 1019; 1000 - 4 = 996 fits, and the size is 996.
        size_t sizeBytes = payload / 256 + 1;
        while ((sizeBytes - 1) * 255 + 254 < payload - sizeBytes)
            ++sizeBytes;
        const size_t size = payload - sizeBytes;
        ASSERT_GT(size, 255u);
        for (size_t i = 0; i < size / 255; ++i)
            EXPECT_EQ(m[1 + i], 0xFF);
        // The last size byte holds what the 0xFF bytes leave over: 996 would be three times 0xFF
        // and then 231.
        EXPECT_EQ(m[1 + size / 255], size % 255);
        QelH264SvcScalabilityInfoSei back;
        ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&back, 1, Allocator()), nullptr);
        ASSERT_EQ(ParseSei(m, 0, 24, &back), QEL_H264_STATUS_Success);
        EXPECT_EQ(back.num_layers_minus1, 23);
        for (uint32_t i = 0; i < 24; ++i)
            EXPECT_TRUE(SameLayer(back.layers[i], sei.layers[i])) << i;
        QelH264SvcScalabilityInfoSeiDestruct(&back);
    }
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
}

TEST(QelH264Sei, ScalabilityRecordLifecycle)
{
    QelTestAllocator test;
    QelH264SvcScalabilityInfoSei sei;
    // A record has 1 to 24 layers; 0 and 25 are refused here and by SetNumLyrs further down.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiConstruct(&sei, 0, test.Get()), nullptr);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiConstruct(&sei, 25, test.Get()), nullptr);
    // The third allocation fails after two were granted. Construct must give those back itself, as
    // the caller of a failed construction has nothing to destruct; the count of live blocks proves
    // it.
    test.FailOnCall(3);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiConstruct(&sei, 5, test.Get()), nullptr);
    EXPECT_EQ(test.LiveBlocks(), 0u);

    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstruct(&sei, 24, test.Get()), nullptr);
    // Default ids follow from the position in the record: layer 21 gets layer_id 21 and, as 21 = 2
    // * 8 + 5, dependency_id 2 and temporal_id 5.
    const QelH264SvcScalabilityInfoSeiLyrCfg* c = sei.layers[21];
    EXPECT_EQ(c->layer_id, 21);
    EXPECT_EQ(c->temporal_id, 5);
    EXPECT_EQ(c->dependency_id, 2);
    EXPECT_EQ(c->quality_id, 0);

    // Fewer layers in use: the others stay held and are freed by Destruct.
    EXPECT_TRUE(QelH264SvcScalabilityInfoSeiSetNumLyrs(&sei, 3));
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetNumLyrs(&sei), 3u);
    EXPECT_EQ(sei.numLyrsHeld, 24);
    EXPECT_FALSE(QelH264SvcScalabilityInfoSeiSetNumLyrs(&sei, 0));
    EXPECT_FALSE(QelH264SvcScalabilityInfoSeiSetNumLyrs(&sei, 25));

    QelH264SvcScalabilityInfoSei copy;
    ASSERT_NE(QelH264SvcScalabilityInfoSeiConstructCopy(&copy, &sei), nullptr);
    // A copy takes over the layers in use, not the 24 the source still holds, so unlike its source
    // it cannot be raised to a fourth layer.
    EXPECT_EQ(copy.numLyrsHeld, 3);
    EXPECT_FALSE(QelH264SvcScalabilityInfoSeiSetNumLyrs(&copy, 4))
        << "no record for a fourth layer";
    // Marks the third layer, so that the lookup by id 77 below proves that the assignment also
    // refreshed a layer the copy already had.
    QelH264SvcScalabilityInfoSeiLyrCfgSetLyrId(sei.layers[2], 77);
    QelH264SvcScalabilityInfoSeiLyrCfgSetTId(sei.layers[2], 6);
    // Works without an allocation of new layers, because the source never gave up its 24 records.
    // The assignment must then grow the copy from 3 to 24.
    EXPECT_TRUE(QelH264SvcScalabilityInfoSeiSetNumLyrs(&sei, 24));
    ASSERT_EQ(QelH264SvcScalabilityInfoSeiAssign(&copy, &sei), &copy);
    EXPECT_EQ(copy.numLyrsHeld, 24);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfgByLyrIdConst(&copy, 77)->temporal_id, 6);
    // The very first allocation fails; the record named failed is left without a Destruct, since a
    // failed copy owns nothing.
    test.FailOnCall(1);
    QelH264SvcScalabilityInfoSei failed;
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiConstructCopy(&failed, &sei), nullptr);

    // NULL records answer the fixed values.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetNumLyrs(nullptr), 0u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiGetLyrCfg(nullptr, 0), nullptr);
    // Ids answer 255 for a missing record and counts and sizes answer 0, so a caller can tell "no
    // layer" from layer 0.
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetLyrId(nullptr), 255u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetTId(nullptr), 255);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetNumDepLyrs(nullptr), 0u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetFrmWidthInMbs(nullptr), 0u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetSpsId(nullptr), 255u);
    EXPECT_EQ(QelH264SvcScalabilityInfoSeiLyrCfgGetDepLyrId(nullptr), nullptr);
    // A setter has no result to report with, so it must simply return when there is no record.
    QelH264SvcScalabilityInfoSeiLyrCfgSetQId(nullptr, 1);
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    QelH264SvcScalabilityInfoSeiDestruct(&copy);
}

// ---- layers not present, TL0 index, nesting -------------------------------------------

TEST(QelH264Sei, LayersNotPresent)
{
    // 300 takes 17 bits: 300 + 1 = 301 is 100101101 in binary, nine digits behind eight zeros.
    // With 3 bits for the count and 5 for the id 5 that makes the 25 bits below.
    const uint16_t ids[] = {5, 300};
    QelH264SvcScalabilityInfoLyrsNotPresentSei sei;
    QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&sei, 2, ids);
    const Bytes m =
        Message(28, [&](QelBitstream* bs)
                { return QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(bs, &sei); });
    // ue(2), ue(5), ue(300): 25 bits, four bytes with the alignment bits.
    EXPECT_EQ(Hex(m), "1C 04 " +
                          Hex(FromBits("011"
                                       "00110"
                                       "00000000100101101"
                                       "1000000")) +
                          " 80");
    QelH264SvcScalabilityInfoLyrsNotPresentSei back;
    QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&back, 0, nullptr);
    ASSERT_EQ(ParseSei(m, 0, 28, &back), QEL_H264_STATUS_Success);
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetNumLyrs(&back), 2u);
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(&back, 1), 300u);

    // 23 ids are taken from the wire, 24 are not.
    uint16_t many[24];
    for (uint16_t i = 0; i < 24; ++i)
        many[i] = i;
    for (uint32_t n : {23u, 24u})
    {
        QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&sei, n, many);
        const Bytes big =
            Message(28, [&](QelBitstream* bs)
                    { return QelH264SvcScalabilityInfoLyrsNotPresentSeiSetRbsp(bs, &sei); });
        EXPECT_EQ(ParseSei(big, 0, 28, &back),
                  n == 23 ? QEL_H264_STATUS_Success : QEL_H264_STATUS_InvalidSeiBitstream);
    }
    // The failed read of 24 ids has left the count at 23 from the read before, so index 22 is the
    // last one the setter accepts.
    QelH264SvcScalabilityInfoLyrsNotPresentSeiSetLyrId(&back, 23, 9); // beyond num_layers: ignored
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(&back, 23), 0u);
    QelH264SvcScalabilityInfoLyrsNotPresentSeiSetLyrId(&back, 22, 9);
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(&back, 22), 9u);
    // The getter is bound by the array and not by the count: index 23 answered with the stored 0,
    // while 24 lies outside and gives 255.
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetLyrId(&back, 24), 255u);
    EXPECT_EQ(QelH264SvcScalabilityInfoLyrsNotPresentSeiGetNumLyrs(nullptr), 0xFFFFu);
}

TEST(QelH264Sei, Tl0PictureIndex)
{
    QelH264Tl0PicIdxSei sei;
    QelH264Tl0PicIdxSeiConstruct(&sei, 0xC3);
    Bytes buffer(4);
    QelBitstream bs = Over(buffer);
    // The writer emits the size byte and the index, 16 bits; the type byte is left to the caller.
    EXPECT_EQ(QelH264Tl0PicIdxSeiSetRbsp(&bs, &sei), 16u);
    EXPECT_EQ(Hex(buffer), "01 C3 00 00");
    QelH264Tl0PicIdxSei back{};
    QelBitstream rd = Over(buffer);
    // The reader expects to stand on the payload, so the size byte has to be skipped first. That
    // is why it reports 8 bits where the writer reported 16.
    QelSkipBytes(&rd, 1);
    EXPECT_EQ(QelH264Tl0PicIdxSeiGetRbsp(&back, &rd), 8u);
    EXPECT_EQ(back.tl0_dep_rep_idx, 0xC3);
    EXPECT_EQ(QelH264Tl0PicIdxSeiConstructCopy(&back, nullptr), nullptr);
    EXPECT_EQ(QelH264Tl0PicIdxSeiAssign(&back, &sei), &back);
}

TEST(QelH264Sei, NestingHeader)
{
    QelH264ScalableNestingSei all;
    ASSERT_NE(QelH264ScalableNestingSeiConstruct(&all, true, 0, nullptr, nullptr, 0), nullptr);
    Bytes buffer(8);
    QelBitstream bs = Over(buffer);
    // The flag bit 1, then the alignment bit 1 and zeros: 11000000. Unlike the index writer above,
    // this one puts out no size byte.
    EXPECT_EQ(QelH264ScalableNestingSeiSetRbsp(&all, &bs), 8u);
    EXPECT_EQ(Hex(Written(bs)), "C0");

    const uint8_t d[] = {1, 2}, q[] = {3, 4};
    QelH264ScalableNestingSei two;
    ASSERT_NE(QelH264ScalableNestingSeiConstruct(&two, false, 2, d, q, 5), nullptr);
    // Starts again at the front of the same buffer. The bits are flag 0, 010 for two entries less
    // one, 001 0011 and 010 0100 for the pairs 1/3 and 2/4, 101 for the temporal id 5, and 100 as
    // alignment: 22 69 2C.
    bs = Over(buffer);
    EXPECT_EQ(QelH264ScalableNestingSeiSetRbsp(&two, &bs), 24u);
    EXPECT_EQ(Hex(Written(bs)), "22 69 2C");

    // Read back, and with the standard's zero alignment bits.
    for (const Bytes& wire : {Bytes{0x22, 0x69, 0x2C}, Bytes{0x22, 0x69, 0x28}})
    {
        Bytes b = wire;
        QelH264ScalableNestingSei back{};
        QelBitstream rd = Over(b);
        EXPECT_EQ(QelH264ScalableNestingSeiGetRbsp(&back, &rd), 24u);
        // The whole record is compared, so entries beyond the two in use must be zero after
        // Construct too, as they are in the zeroed record read into.
        EXPECT_EQ(std::memcmp(&back, &two, sizeof two), 0);
    }
    Bytes c0 = {0xC0};
    QelH264ScalableNestingSei back{};
    QelBitstream rd = Over(c0);
    EXPECT_EQ(QelH264ScalableNestingSeiGetRbsp(&back, &rd), 8u);
    EXPECT_TRUE(back.all_layer_representations_in_au_flag);
    // Through the walker the nesting header passes only as the whole payload.
    EXPECT_EQ(ParseSei({0x1E, 0x01, 0xC0, 0x80}, 0, 30, &back), QEL_H264_STATUS_Success);
    EXPECT_EQ(ParseSei({0x1E, 0x03, 0xC0, 0x05, 0x01, 0x80}, 0, 30, &back),
              QEL_H264_STATUS_InvalidSeiBitstream);

    // 24 is the number of entries less one, so 25 are announced; Construct turns down the same
    // number.
    Bytes tooMany = BitWriter().u(1, 0).ue(24).bytes();
    rd = Over(tooMany);
    EXPECT_EQ(QelH264ScalableNestingSeiGetRbsp(&back, &rd), 0u);
    EXPECT_EQ(QelH264ScalableNestingSeiConstruct(&back, false, 25, d, q, 0), nullptr);
}

// ---- DQ tables -------------------------------------------------------------------------

namespace
{
// The ids of one layer, in the order in which the layer constructor takes them.
struct Layer
{
    uint16_t id;
    uint8_t t, d, q;
};

// Builds a record from a short list of layers, in the order given, which the out-of-order case
// relies on. The list must have 1 to 24 entries because the result of Construct is not checked,
// and the caller has to destruct what it gets.
QelH264SvcScalabilityInfoSei Layers(std::initializer_list<Layer> layers)
{
    QelH264SvcScalabilityInfoSei sei;
    QelH264SvcScalabilityInfoSeiConstruct(&sei, static_cast<uint32_t>(layers.size()), Allocator());
    uint32_t i = 0;
    for (const Layer& l : layers)
        QelH264SvcScalabilityInfoSeiLyrCfgConstruct(sei.layers[i++], l.id, l.t, l.d, l.q);
    return sei;
}

// Reads the list of one temporal level through the public getters. A level that does not exist has
// no entries and gives an empty vector.
std::vector<int> List(const QelH264SvcDqTable& table, int t)
{
    std::vector<int> ids;
    for (uint32_t i = 0; i < QelH264SvcDqTableGetNumSLyrs(&table, t); ++i)
        ids.push_back(QelH264SvcDqTableGetDQId(&table, t, static_cast<int>(i)));
    return ids;
}
} // namespace

TEST(QelH264Sei, DqTables)
{
    // Plain AVC: every temporal level lists DQ id 0.
    QelH264SvcDqTable table;
    ASSERT_EQ(QelH264SvcDqTableConstruct(&table), &table);
    EXPECT_EQ(QelH264SvcDqTableGetNumTLyrs(&table), 8u);
    for (int t = 0; t < 8; ++t)
    {
        EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, t, 0), 0);
        EXPECT_EQ(QelH264TLyrDqTableGetNumDLyrs(&table.tLyrs[t]), 1u);
    }

    // Three spatial layers, three temporal levels, in the encoder's order.
    QelH264SvcScalabilityInfoSei sei = Layers({{0, 0, 0, 0},
                                               {1, 1, 0, 0},
                                               {2, 2, 0, 0},
                                               {128, 0, 1, 0},
                                               {129, 1, 1, 0},
                                               {130, 2, 1, 0},
                                               {256, 0, 2, 0},
                                               {257, 1, 2, 0},
                                               {258, 2, 2, 0}});
    ASSERT_EQ(QelH264SvcDqTableCreate(&table, &sei, nullptr), &table);
    EXPECT_EQ(QelH264SvcDqTableGetNumTLyrs(&table), 3u);
    for (int t = 0; t < 3; ++t)
    {
        // A DQ id is the dependency id times 16 plus the quality id, so three spatial layers of
        // quality 0 give 0, 16 and 32.
        EXPECT_EQ(List(table, t), (std::vector<int>{0, 16, 32}));
        EXPECT_EQ(QelH264TLyrDqTableGetNumDLyrs(&table.tLyrs[t]), 3u);
        EXPECT_EQ(QelH264TLyrDqTableGetNumQLyrs(&table.tLyrs[t]), 1u);
    }
    // The lookup is the reverse of the list: DQ id 32 is at position 2. A level or id that is not
    // there gives -1, as for 48, which would be dependency id 3.
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, 1, 32), 2);
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, 3, 32), -1);
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, -1, 0), -1);
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(&table, 0, 48), -1);
    EXPECT_EQ(QelH264SvcDqTableGetDQId(&table, 0, 3), -1);
    EXPECT_EQ(QelH264SvcDqTableGetNumSLyrs(&table, 3), 0u);

    // Out of order, the counts grow one step at a time; layers not present
    // are left out; slot 0 is DQ id 0 even without such a layer.
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
    sei = Layers({{5, 0, 2, 0}, {6, 0, 1, 0}, {7, 1, 1, 1}, {8, 1, 3, 0}});
    // Layer 8 has dependency id 3 at temporal level 1 and would add 48 to that list.
    const uint16_t absent[] = {8};
    QelH264SvcScalabilityInfoLyrsNotPresentSei lnp;
    QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&lnp, 1, absent);
    ASSERT_EQ(QelH264SvcDqTableCreate(&table, &sei, &lnp), &table);
    // The layers came as 32 and then 16, so the list is sorted by DQ id and not kept in order of
    // arrival.
    EXPECT_EQ(List(table, 0), (std::vector<int>{0, 16, 32}));
    // The count starts at 1. Dependency id 2 comes first and raises it by one step to 2, and id 1
    // is then already below it. The count can thus be smaller than the three entries of the list.
    EXPECT_EQ(QelH264TLyrDqTableGetNumDLyrs(&table.tLyrs[0]), 2u);
    // Level 1 has only the layer with dependency id 1 and quality id 1, which is 16 + 1 = 17; the
    // 0 in front is the fixed first slot.
    EXPECT_EQ(List(table, 1), (std::vector<int>{0, 17}));
    EXPECT_EQ(QelH264TLyrDqTableGetNumQLyrs(&table.tLyrs[1]), 2u);
    EXPECT_EQ(QelH264TLyrDqTableGetSLyr(&table.tLyrs[1], 17), 1);
    // At this level a position past the end answers 255, while the getter of the whole table
    // answers -1.
    EXPECT_EQ(QelH264TLyrDqTableGetDQId(&table.tLyrs[1], 2), 255);

    // A bad layer ends the build with the lists as constructed.
    sei.layers[1]->temporal_id = 8;
    EXPECT_EQ(QelH264SvcDqTableCreate(&table, &sei, nullptr), nullptr);
    EXPECT_EQ(List(table, 0), (std::vector<int>{0}));
    // Restores a valid temporal id, so that the next refusal is due to the dependency id alone.
    sei.layers[1]->temporal_id = 0;
    sei.layers[1]->dependency_id = 8;
    EXPECT_EQ(QelH264SvcDqTableCreate(&table, &sei, nullptr), nullptr);

    QelH264SvcDqTable copy;
    QelH264SvcDqTableConstruct(&table);
    ASSERT_EQ(QelH264SvcDqTableConstructCopy(&copy, &table), &copy);
    EXPECT_EQ(std::memcmp(&copy, &table, sizeof copy), 0);
    EXPECT_EQ(QelH264SvcDqTableGetNumTLyrs(nullptr), 0u);
    EXPECT_EQ(QelH264SvcDqTableGetSQLyr(nullptr, 0, 0), -1);
    EXPECT_EQ(QelH264SvcDqTableGetDQId(nullptr, 0, 0), -1);
    EXPECT_EQ(QelH264TLyrDqTableGetNumSLyrs(nullptr), 0u);
    QelH264SvcScalabilityInfoSeiDestruct(&sei);
}
