/*
 * Tests writing, reading and copying of the H.264 VUI, its HRD part and the SVC VUI extension.
 * Most tests fill a record, write it through a bitstream laid over a byte buffer, then read it
 * back and compare both the bit count and the memory. Put and Get return the number of bits
 * handled, and 0 stands for failure. The extension tests also run on a counting allocator that can
 * be told to fail, which shows how the entry array grows and what is left after a failed
 * allocation.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "H264Records.h"
#include "H264TestSupport.h"
#include "QelH264Vui.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace h264test;

TEST(QelH264Vui, AspectRatioOnly)
{
    QelH264VuiParams vui;
    QelH264VuiParamsConstruct(&vui);
    vui.aspect_ratio_info_present_flag = true;
    vui.aspect_ratio_idc = 255;
    vui.sar_width = 4;
    vui.sar_height = 3;
    Bytes buffer(16);
    QelBitstream bs = Over(buffer);
    // The 49 bits are 1 flag, 8 for the idc, 16 + 16 for width and height, and 8 zero flags for
    // the parts not present.
    ASSERT_EQ(QelH264VuiParamsPut(&vui, &bs), 49u);
    EXPECT_EQ(ToBits(buffer.data(), 49), "1"
                                         "11111111"
                                         "0000000000000100"
                                         "0000000000000011"
                                         "00000000");

    // A plain aspect_ratio_idc carries no SAR.
    vui.aspect_ratio_idc = 1;
    bs = Over(buffer);
    // sar_width and sar_height are still 4 and 3 here, yet they are not written because the idc is
    // no longer 255: 1 + 8 + 8 = 17 bits.
    EXPECT_EQ(QelH264VuiParamsPut(&vui, &bs), 17u);
}

TEST(QelH264Vui, EveryFieldRoundTrips)
{
    QelH264VuiParams vui;
    FillVui(&vui);
    Bytes buffer(256);
    QelBitstream bs = Over(buffer);
    const uint32_t bits = QelH264VuiParamsPut(&vui, &bs);
    ASSERT_GT(bits, 0u);
    // Rounded up to whole bytes, so the reader gets no spare bytes after the last one written; 17
    // bits, for example, would need (17 + 7) / 8 = 3 bytes.
    buffer.resize((bits + 7) / 8);
    QelH264VuiParams back;
    // memcmp also looks at padding and at fields the reader leaves alone, so the target must start
    // from known bytes.
    std::memset(&back, 0, sizeof back);
    QelBitstream rd = Over(buffer);
    EXPECT_EQ(QelH264VuiParamsGet(&back, &rd), bits);
    EXPECT_EQ(std::memcmp(&back, &vui, sizeof vui), 0);

    // The bitstream restriction part: the flag and six Exp-Golomb values.
    const std::string s = ToBits(buffer.data(), bits);
    // Two one-bit fields come first, then the values 2, 1, 16, 15, 3 and 4. An Exp-Golomb code
    // holds the value plus one after its leading zeros: 000010001 is 17 - 1 = 16. Together 2 + 3 +
    // 3 + 9 + 9 + 5 + 5 = 36 bits.
    EXPECT_EQ(s.substr(s.size() - 36), "1"
                                       "1"
                                       "011"
                                       "010"
                                       "000010001"
                                       "000010000"
                                       "00100"
                                       "00101");

    // No flag set: eight zero flags. The reader leaves what it does not read.
    QelH264VuiParams none;
    QelH264VuiParamsConstruct(&none);
    bs = Over(buffer);
    ASSERT_EQ(QelH264VuiParamsPut(&none, &bs), 9u);
    // Starts as a full copy so that the 9-bit read shows both effects: the presence flag is
    // cleared, while time_scale keeps its old value. A caller must therefore look at the flag
    // before using the field.
    QelH264VuiParams kept = vui;
    rd = Over(buffer);
    EXPECT_EQ(QelH264VuiParamsGet(&kept, &rd), 9u);
    EXPECT_FALSE(kept.timing_info_present_flag);
    EXPECT_EQ(kept.time_scale, vui.time_scale);

    // Every cut of the data fails instead of reading what lies behind it.
    Bytes full(256);
    bs = Over(full);
    QelH264VuiParamsPut(&vui, &bs);
    for (uint64_t n = 0; n < bits / 8; ++n)
    {
        QelBitstream cut = Over(full);
        // Only the end mark moves; the rest of the valid data still lies behind it, so a reader
        // that ignored dataEnd would succeed and be caught. Since n stays below bits / 8, at least
        // eight needed bits are cut off.
        cut.dataEnd = n;
        EXPECT_EQ(QelH264VuiParamsGet(&back, &cut), 0u) << n;
    }
    // Writers fail at the buffer's end.
    for (size_t n : {0, 5, 20})
    {
        Bytes small(n);
        QelBitstream w = Over(small);
        EXPECT_EQ(QelH264VuiParamsPut(&vui, &w), 0u) << n;
    }
}

TEST(QelH264Vui, HrdCountOutOfRange)
{
    // cpb_cnt_minus1 32: nothing but the count is stored.
    Bytes bits = BitWriter().ue(32).u(4, 15).u(4, 15).ue(5).bytes();
    QelH264HrdParams hrd;
    QelH264HrdParamsConstruct(&hrd);
    QelBitstream bs = Over(bits);
    // The fields after the count hold 15, 15 and 5, so the zeros checked below prove that the
    // reader stopped at the bad count instead of storing what follows.
    EXPECT_EQ(QelH264HrdParamsGet(&hrd, &bs), 0u);
    EXPECT_EQ(hrd.cpb_cnt_minus1, 32);
    EXPECT_EQ(hrd.bit_rate_scale, 0);
    EXPECT_EQ(hrd.bit_rate_value_minus1[0], 0u);

    // A VUI holding it fails as a whole.
    Bytes vuiBits =
        BitWriter().u(5, 0).u(1, 1).ue(32).u(8, 0).u(20, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).bytes();
    QelH264VuiParams vui;
    QelH264VuiParamsConstruct(&vui);
    bs = Over(vuiBits);
    // The five leading flags are zero and the sixth announces an HRD, so the reader reaches the
    // count of 32. The zeros after it would otherwise be enough to go on with.
    EXPECT_EQ(QelH264VuiParamsGet(&vui, &bs), 0u);

    // 31 is the largest count; the writer refuses what the arrays cannot hold.
    FillHrd(&hrd, 32, 0);
    Bytes buffer(1024);
    bs = Over(buffer);
    const uint32_t n = QelH264HrdParamsPut(&hrd, &bs);
    ASSERT_GT(n, 0u);
    // Neither constructed nor cleared, so the memcmp below matches only if the reader sets the
    // whole record, the unused parts included.
    QelH264HrdParams back;
    QelBitstream rd = Over(buffer);
    EXPECT_EQ(QelH264HrdParamsGet(&back, &rd), n);
    EXPECT_EQ(std::memcmp(&back, &hrd, sizeof hrd), 0);
    hrd.cpb_cnt_minus1 = 32;
    bs = Over(buffer);
    EXPECT_EQ(QelH264HrdParamsPut(&hrd, &bs), 0u);
}

TEST(QelH264Vui, ExtensionEntry)
{
    QelH264VuiParamsExtLyr entry;
    QelH264VuiParamsExtLyrConstruct(&entry);
    entry.vui_ext_dependency_id = 1;
    entry.vui_ext_temporal_id = 2;
    entry.vui_ext_quality_id = 3;
    entry.vui_ext_pic_struct_present_flag = true;
    Bytes buffer(64);
    QelBitstream bs = Over(buffer);
    // Three bits for the dependency id, three for the temporal id, four for the quality id and
    // four flags make 14 bits, the size the extension tests below count with.
    ASSERT_EQ(QelH264VuiParamsExtLyrPut(&entry, &bs), 14u);
    EXPECT_EQ(ToBits(buffer.data(), 14), "001"
                                         "010"
                                         "0011"
                                         "0"
                                         "0"
                                         "0"
                                         "1");

    FillExtLyr(&entry, 5, true);
    bs = Over(buffer);
    const uint32_t bits = QelH264VuiParamsExtLyrPut(&entry, &bs);
    ASSERT_GT(bits, 0u);
    QelH264VuiParamsExtLyr back;
    QelH264VuiParamsExtLyrConstruct(&back);
    QelBitstream rd = Over(buffer);
    EXPECT_EQ(QelH264VuiParamsExtLyrGet(&back, &rd), bits);
    EXPECT_EQ(std::memcmp(&back, &entry, sizeof entry), 0);

    EXPECT_EQ(QelH264VuiParamsExtLyrConstruct(nullptr), nullptr);
    EXPECT_EQ(QelH264VuiParamsExtLyrAssign(nullptr, &entry), nullptr);
    QelH264VuiParamsExtLyr copy;
    EXPECT_EQ(QelH264VuiParamsExtLyrConstructCopy(&copy, &entry), &copy);
    EXPECT_EQ(std::memcmp(&copy, &entry, sizeof entry), 0);
}

namespace
{
// Builds an extension of count entries: the count minus one as Exp-Golomb, then 14 bits per entry.
// The dependency id is i % 8 because it has three bits. The count must be at least 1, as 0 would
// wrap in the subtraction.
Bytes ExtBits(uint32_t count)
{
    BitWriter w;
    w.ue(count - 1);
    for (uint32_t i = 0; i < count; ++i)
        w.u(3, i % 8).u(3, 1).u(4, 2).u(1, 0).u(1, 0).u(1, 0).u(1, 1);
    return w.bytes();
}
} // namespace

TEST(QelH264Vui, ExtensionGrowsToTheEntriesRead)
{
    QelTestAllocator test;
    QelH264VuiParamsExt ext;
    ASSERT_EQ(QelH264VuiParamsExtConstruct(&ext, 0, test.Get()), &ext);
    EXPECT_EQ(test.LiveBlocks(), 0u);

    Bytes two = ExtBits(2);
    QelBitstream bs = Over(two);
    // The count field for two entries is 010, three bits, so 3 + 28 = 31 bits are read. The room
    // grows from nothing to exactly two entries.
    EXPECT_EQ(QelH264VuiParamsExtGet(&ext, &bs), 3u + 2 * 14);
    EXPECT_EQ(ext.capacity, 2);
    EXPECT_EQ(ext.vui_ext_num_entries_minus1, 1);
    EXPECT_EQ(ext.entries[1].vui_ext_dependency_id, 1);

    Bytes many = ExtBits(24);
    bs = Over(many);
    EXPECT_GT(QelH264VuiParamsExtGet(&ext, &bs), 0u);
    EXPECT_EQ(ext.capacity, 24);
    // The last of the 24 entries was built with 23 % 8 = 7, so growing must have kept room for the
    // highest index.
    EXPECT_EQ(ext.entries[23].vui_ext_dependency_id, 7);
    // Fewer entries later: the room stays.
    bs = Over(two);
    EXPECT_GT(QelH264VuiParamsExtGet(&ext, &bs), 0u);
    EXPECT_EQ(ext.capacity, 24);
    EXPECT_EQ(ext.vui_ext_num_entries_minus1, 1);

    Bytes tooMany = ExtBits(25);
    bs = Over(tooMany);
    // 24 entries were accepted above, 25 are refused.
    EXPECT_EQ(QelH264VuiParamsExtGet(&ext, &bs), 0u);

    // Written and read back.
    Bytes buffer(128);
    QelBitstream w = Over(buffer);
    // The refused read has not disturbed ext: it still holds the two entries read before it, and
    // writing gives their 31 bits again.
    const uint32_t bits = QelH264VuiParamsExtPut(&ext, &w);
    EXPECT_EQ(bits, 3u + 2 * 14);
    EXPECT_EQ(ToBits(buffer.data(), bits), ToBits(two.data(), bits));

    // A failed allocation leaves an empty extension, not a dangling one.
    QelH264VuiParamsExt small;
    ASSERT_EQ(QelH264VuiParamsExtConstruct(&small, 1, test.Get()), &small);
    // small has room for one entry and two are coming, so the read has to allocate, and that
    // allocation fails.
    test.FailOnCall(1);
    bs = Over(two);
    EXPECT_EQ(QelH264VuiParamsExtGet(&small, &bs), 0u);
    EXPECT_EQ(small.capacity, 0);
    EXPECT_EQ(small.entries, nullptr);
    QelH264VuiParamsExtDestruct(&small);
    QelH264VuiParamsExtDestruct(&ext);
}

TEST(QelH264Vui, ExtensionRecord)
{
    QelTestAllocator test;
    QelH264VuiParamsExt ext;
    // 1023 is the largest capacity that Construct takes; 1024 is refused before the allocator is
    // made to fail in the later step.
    EXPECT_EQ(QelH264VuiParamsExtConstruct(&ext, 1024, test.Get()), nullptr);
    ASSERT_EQ(QelH264VuiParamsExtConstruct(&ext, 1023, test.Get()), &ext);
    QelH264VuiParamsExtDestruct(&ext);
    test.FailOnCall(1);
    EXPECT_EQ(QelH264VuiParamsExtConstruct(&ext, 3, test.Get()), nullptr);

    ASSERT_EQ(QelH264VuiParamsExtConstruct(&ext, 3, test.Get()), &ext);
    for (uint32_t i = 0; i < 3; ++i)
        FillExtLyr(&ext.entries[i], i, true);
    ext.vui_ext_num_entries_minus1 = 2;

    // Put with a count not below the capacity writes nothing.
    QelH264VuiParamsExt full;
    ASSERT_EQ(QelH264VuiParamsExtConstruct(&full, 2, test.Get()), &full);
    full.vui_ext_num_entries_minus1 = 2;
    Bytes buffer(4096);
    QelBitstream bs = Over(buffer);
    // A count minus one of 2 means three entries, one more than the room of two. The unmoved
    // position shows that the check comes before the first bit is written.
    EXPECT_EQ(QelH264VuiParamsExtPut(&full, &bs), 0u);
    EXPECT_EQ(bs.position, 0u);
    // Assign refuses a source larger than the destination's room.
    EXPECT_EQ(QelH264VuiParamsExtAssign(&full, &ext), nullptr);

    QelH264VuiParamsExt copy;
    ASSERT_EQ(QelH264VuiParamsExtConstructCopy(&copy, &ext, test.Get()), &copy);
    EXPECT_EQ(copy.capacity, 3);
    EXPECT_EQ(std::memcmp(copy.entries, ext.entries, 3 * sizeof *ext.entries), 0);
    QelH264VuiParamsExt big;
    ASSERT_EQ(QelH264VuiParamsExtConstruct(&big, 8, test.Get()), &big);
    // Assign takes over the entries and their count but keeps the destination's own room, so
    // capacity stays 8 and does not become 3.
    ASSERT_EQ(QelH264VuiParamsExtAssign(&big, &ext), &big);
    EXPECT_EQ(big.vui_ext_num_entries_minus1, 2);
    EXPECT_EQ(big.capacity, 8);

    // Written and read into a fresh extension: the same entries.
    bs = Over(buffer);
    const uint32_t bits = QelH264VuiParamsExtPut(&big, &bs);
    ASSERT_GT(bits, 0u);
    QelH264VuiParamsExt back;
    QelH264VuiParamsExtConstruct(&back, 0, test.Get());
    QelBitstream rd = Over(buffer);
    EXPECT_EQ(QelH264VuiParamsExtGet(&back, &rd), bits);
    EXPECT_EQ(std::memcmp(back.entries, ext.entries, 3 * sizeof *ext.entries), 0);

    test.FailOnCall(1);
    QelH264VuiParamsExt failed;
    EXPECT_EQ(QelH264VuiParamsExtConstructCopy(&failed, &ext, test.Get()), nullptr);
    // failed is left out because its construction returned null; the five listed here were
    // constructed successfully and hold memory from test, so they must go before it does.
    for (QelH264VuiParamsExt* e : {&ext, &full, &copy, &big, &back})
        QelH264VuiParamsExtDestruct(e);
}
