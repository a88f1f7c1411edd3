/*
 * Converts media format codes between text, number and the native byte order, and checks that each
 * form leads back to the one it came from.
 */
#include "QelMediaFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(QelMediaFormat, TextFormsBothWays)
{
    struct Case
    {
        const char* text;
        uint32_t code;
    };
    // "12" and "1" are read as plain numbers, while "40" and "012" are packed as characters, the
    // first in the lowest byte.
    const Case cases[] = {
        {"12", 12},
        {"40", '4' | '0' << 8},
        {"012", '0' | '1' << 8 | '2' << 16},
        {"I420", 'I' | '4' << 8 | '2' << 16 | uint32_t{'0'} << 24},
        {"NV12", 'N' | 'V' << 8 | '1' << 16 | uint32_t{'2'} << 24},
        {"1", 1},
        {"RGBA", QEL_MEDIAFORMAT_RGBA},
    };
    for (const Case& c : cases)
    {
        QelMediaFormat f;
        QelMediaFormatConstructFromCStr(&f, c.text);
        EXPECT_EQ(QelMediaFormatToFourCC(&f), c.code) << c.text;
        // Room for four characters and the terminator.
        char out[5];
        EXPECT_STREQ(QelMediaFormatToCStr(&f, out), c.text);
    }
    QelMediaFormat seven;
    QelMediaFormatConstruct(&seven, 7);
    char out[5];
    EXPECT_STREQ(QelMediaFormatToCStr(&seven, out), "7");
}

TEST(QelMediaFormat, NativeCodesAreByteSwapped)
{
    QelMediaFormat f;
    // Here 'N' (0x4E) is in the highest byte; the stored code has it in the lowest, so the bytes
    // are reversed both ways.
    QelMediaFormatConstructFromNative(&f, 0x4E563132); // 'NV12' as the OS writes it
    char out[5];
    EXPECT_STREQ(QelMediaFormatToCStr(&f, out), "NV12");
    EXPECT_EQ(QelMediaFormatToNativeFourCC(&f), 0x4E563132u);
    QelMediaFormat g;
    QelMediaFormatConstructCopy(&g, &f);
    EXPECT_TRUE(QelMediaFormatEqual(&f, &g));
    QelMediaFormat small;
    QelMediaFormatConstruct(&small, 3);
    EXPECT_TRUE(QelMediaFormatLess(&small, &f));
    EXPECT_FALSE(QelMediaFormatLess(&f, &small));
    EXPECT_FALSE(QelMediaFormatLess(&f, &g));
}

} // namespace
