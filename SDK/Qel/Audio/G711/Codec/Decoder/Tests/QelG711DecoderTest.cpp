/*
 * Compares the decoder's two 256-entry tables with sox's output, then follows its single output
 * buffer through growth, sharing and a failed allocation. Both tests take their memory from a test
 * allocator, which the second one also uses to make an allocation fail. The steps of the second
 * test build on each other, because the storage left by one decode decides whether the next one
 * needs new storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QelG711Decoder.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// 256 samples: sox's expansion of every byte (Fixtures/QelG711SoxTablesMake.sh).
std::vector<int16_t> SoxTable(const char* name)
{
    // A fixture that cannot be opened reads as empty, so the size checks in the test stop it
    // before the table is indexed.
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/" + name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> table(bytes.size() / 2);
    memcpy(table.data(), bytes.data(), table.size() * 2);
    return table;
}

TEST(QelG711DecoderTest, TablesEqualSox)
{
    QelTestAllocator test;
    QelG711Decoder decoder;
    ASSERT_TRUE(QelG711DecoderConstruct(&decoder, test.Get()));
    const std::vector<int16_t> mu = SoxTable("QelG711SoxMuLaw.s16");
    const std::vector<int16_t> a = SoxTable("QelG711SoxALaw.s16");
    ASSERT_EQ(256u, mu.size());
    ASSERT_EQ(256u, a.size());
    for (int b = 0; b < 256; ++b)
    {
        EXPECT_EQ(mu[b], decoder.muLawTable[b]) << "mu-law byte " << b;
        EXPECT_EQ(a[b], decoder.aLawTable[b]) << "A-law byte " << b;
    }
    const struct
    {
        // Mu-law bytes travel inverted and have two zeros, so 0xFF and 0x7F both give 0 while 0x80
        // and 0x00 are the two extremes.
        uint8_t byte;
        int16_t value;
    } vectors[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}};
    for (const auto& v : vectors)
        EXPECT_EQ(v.value, QelG711MuLawExpand(v.byte)) << int(v.byte);
    QelG711DecoderDestruct(&decoder);
}

TEST(QelG711DecoderTest, OutputBufferGrowsAndIsNotWrittenWhileShared)
{
    QelTestAllocator test;
    QelG711Decoder decoder;
    ASSERT_TRUE(QelG711DecoderConstruct(&decoder, test.Get()));
    std::vector<uint8_t> packet(600, 0x80);

    // 160 samples need 320 bytes and fit the initial 1024; the 600 further down need 1200 and do
    // not.
    QelDataBuffer* out = QelG711DecoderMuLawDecode(&decoder, packet.data(), 160);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(320u, QelDataBufferGetLength(out));
    const uint8_t* first = QelDataBufferGetData(out);
    // A larger packet gets storage of exactly its size.
    out = QelG711DecoderMuLawDecode(&decoder, packet.data(), 600);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1200u, QelDataBufferGetCapacity(out));
    EXPECT_EQ(32124, reinterpret_cast<int16_t*>(QelDataBufferGetData(out))[599]);
    (void)first;

    // A consumer keeps the decoded samples: the next packet goes elsewhere.
    QelDataBuffer kept;
    QelDataBufferConstructCopy(&kept, out);
    packet.assign(600, 0x00);
    QelDataBuffer* next = QelG711DecoderMuLawDecode(&decoder, packet.data(), 600);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(-32124, reinterpret_cast<int16_t*>(QelDataBufferGetData(next))[0]);
    EXPECT_EQ(32124, reinterpret_cast<int16_t*>(QelDataBufferGetData(&kept))[0]);
    QelDataBufferDestruct(&kept);

    // Storage that cannot be had: NULL, and the decoder stays usable.
    test.FailOnCall(1);
    // 601 samples need 1202 bytes, more than the 1200 at hand, so this decode has to allocate,
    // while 600 fit again.
    EXPECT_EQ(nullptr, QelG711DecoderALawDecode(&decoder, packet.data(), 601));
    EXPECT_NE(nullptr, QelG711DecoderALawDecode(&decoder, packet.data(), 600));

    QelG711Decoder copy;
    // The copy shares the output buffer, so both decoders must be destructed.
    QelG711DecoderConstructCopy(&copy, &decoder);
    EXPECT_EQ(0, memcmp(copy.muLawTable, decoder.muLawTable, sizeof(copy.muLawTable)));
    QelG711DecoderDestruct(&copy);
    QelG711DecoderDestruct(&decoder);
}

} // namespace
