/*
 * Tests conversion between 16-bit units and UTF-8, and from single code points to UTF-8. The
 * 16-bit side treats each unit alone, so surrogates are not paired, while the code point encoder
 * does produce four-byte forms.
 */
#include "QelUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(QelUtf8, EncodesEachUnitOnItsOwn)
{
    const uint16_t text[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    char out[32];
    const size_t n = QelUtf8Encode(text, out);
    // The pair D83D, DE00 becomes two three-byte sequences, not one of four; n is 12 and leaves
    // out the terminator.
    EXPECT_EQ(std::string(out, n), "a\xC3\xA9\xE2\x82\xAC\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(out[n], '\0');
}

TEST(QelUtf8, DecodesAndRejects)
{
    uint16_t out[16];
    size_t count = 0;
    ASSERT_TRUE(QelUtf8Decode("a\xC3\xA9\xE2\x82\xAC", out, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0x20AC);
    EXPECT_EQ(out[3], 0);
    // Refused in turn: a four-byte form, a lone continuation byte, two truncated sequences, a
    // wrong second byte and an invalid lead byte.
    for (const char* bad : {"\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE2\x82", "\xC3\x41", "\xFF"})
        EXPECT_FALSE(QelUtf8Decode(bad, out, nullptr)) << bad;
    const char* cursor = "\xE2\x82\xACz";
    uint16_t c = 0;
    ASSERT_TRUE(QelUtf8DecodeChar(&cursor, &c));
    EXPECT_EQ(c, 0x20AC);
    EXPECT_EQ(*cursor, 'z');
}

TEST(QelUtf8, Ucs4EncodesUpToTheLastPlane)
{
    struct Case
    {
        uint32_t value;
        const char* bytes;
    };
    const Case cases[] = {{0x41, "A"},
                          {0x7FF, "\xDF\xBF"},
                          {0xFFFF, "\xEF\xBF\xBF"},
                          {0x1F600, "\xF0\x9F\x98\x80"},
                          {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const Case& c : cases)
    {
        uint8_t out[4];
        const size_t n = QelUcs4ToUtf8(c.value, out);
        // The output has no terminator, so the returned length is needed.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes);
    }
    uint8_t out[4];
    EXPECT_EQ(QelUcs4ToUtf8(0x110000, out), 0u);
}

} // namespace
