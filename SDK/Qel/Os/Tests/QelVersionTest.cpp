/*
 * Checks version numbers in three forms: parsed from a build tag, packed into one 32-bit value
 * that is compared and copied, and printed as text. The tag cases run as one parameterised test
 * over a table that pairs each tag with the four numbers it must give. Tests that need the OS or
 * utility layer start it and shut it down themselves, so none leans on another having run first.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "QelAllocator.h"
#include "QelInit.h"
#include "QelLog.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "QelVersion.h"

namespace
{

// The numbers are what the getters must give after packing, so they stay within 0 to 255 even
// where the tag holds larger ones.
struct TagCase
{
    const char* tag;
    unsigned major;
    unsigned minor;
    unsigned engineering;
    unsigned patch;
};

class VersionFromTag : public ::testing::TestWithParam<TagCase>
{
};

TEST_P(VersionFromTag, Parses)
{
    const TagCase& c = GetParam();
    std::string tag = c.tag; // parsing cuts the text in place
    QelVersion version;
    ASSERT_EQ(&version, QelVersionConstructFromTag(&version, tag.data()));
    EXPECT_EQ(c.major, QelVersionGetMajor(&version));
    EXPECT_EQ(c.minor, QelVersionGetMinor(&version));
    EXPECT_EQ(c.engineering, QelVersionGetEngineering(&version));
    EXPECT_EQ(c.patch, QelVersionGetPatch(&version));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionFromTag,
    ::testing::Values(TagCase{"$Name: BUILD_SDK_2_1_5_360_03 $", 0, 2, 1, 5}, // "SDK" is no number
                      TagCase{"NoUnderscoreAtAll", 0, 0, 0, 0}, TagCase{"BUILD_SDK_3", 0, 3, 0, 0},
                      TagCase{"BUILD_1_2_3_4", 1, 2, 3, 4},
                      TagCase{"$Name: BUILD_7_8 $", 7, 8, 0, 0},
                      TagCase{"BUILD__9", 0, 9, 0, 0}, // an empty token reads as 0
                      TagCase{"BUILD_1_2_3_4_5_6", 1, 2, 3, 4}, TagCase{"BUILD_", 0, 0, 0, 0},
                      // Numbers above 255 keep to their own field.
                      TagCase{"BUILD_256_257_1_2", 0, 1, 1, 2}),
    // The tag itself, its punctuation as single underscores.
    [](const ::testing::TestParamInfo<TagCase>& info)
    {
        // googletest wants unique names of letters, digits and underscores. "$Name: BUILD_7_8 $"
        // becomes "Name_BUILD_7_8": the leading sign adds nothing while the name is empty, and ":
        // " gives one underscore. Tags that differ only in punctuation would clash.
        std::string name;
        for (const char* c = info.param.tag; *c; ++c)
        {
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        while (!name.empty() && name.back() == '_')
            name.pop_back();
        return name;
    });

TEST(Version, PackingAndOrder)
{
    QelVersion a;
    QelVersionConstruct(&a, 1, 2, 3, 4);
    EXPECT_EQ(0x01020304u, a.value);
    QelVersion b;
    QelVersionConstruct(&b, 0x101, 0x1ff, 3, 0x304); // each part reduced to 8 bits
    EXPECT_EQ(0x01ff0304u, b.value);

    QelVersion one;
    QelVersion oneOne;
    QelVersion below;
    QelVersionConstruct(&one, 1, 0, 0, 0);
    QelVersionConstruct(&oneOne, 1, 0, 0, 1);
    QelVersionConstruct(&below, 0, 255, 255, 255);
    EXPECT_TRUE(QelVersionLess(&one, &oneOne));
    EXPECT_FALSE(QelVersionLess(&oneOne, &one));
    EXPECT_TRUE(QelVersionLess(&below, &one));
    QelVersion high;
    QelVersionConstruct(&high, 200, 0, 0, 0); // unsigned: the top bit is no sign
    EXPECT_TRUE(QelVersionLess(&one, &high));

    QelVersion copy;
    QelVersionConstructCopy(&copy, &a);
    EXPECT_TRUE(QelVersionEqual(&copy, &a));
    QelVersionAssign(&copy, &one);
    EXPECT_TRUE(QelVersionEqual(&copy, &one));
    EXPECT_FALSE(QelVersionEqual(&copy, &a));
    QelVersionDestruct(&copy);
}

TEST(Version, AsStringAndSdkVersion)
{
    ASSERT_TRUE(QelOsInitialize());
    QelString text;
    ASSERT_NE(nullptr, QelStringConstructDefault(&text, QelMallocAllocatorGet()));
    QelVersion v;
    QelVersionConstruct(&v, 1, 2, 3, 4);
    ASSERT_EQ(&text, QelVersionAsString(&v, &text));
    EXPECT_STREQ("1.2.3.4", QelStringGetCStr(&text));

    QelVersion sdk = QelUtilsGetVersion();
    ASSERT_EQ(&text, QelVersionAsString(&sdk, &text));
    EXPECT_STREQ("0.2.1.5", QelStringGetCStr(&text));
    QelStringDestruct(&text);
    QelOsUninitialize();
}

TEST(UtilsInit, NestsAndKeepsTheVersion)
{
    ASSERT_TRUE(QelUtilsInitialize());
    ASSERT_TRUE(QelUtilsInitialize());
    QelUtilsUninitialize();
    QelVersion sdk = QelUtilsGetVersion();
    EXPECT_EQ(0x00020105u, sdk.value);
    QelUtilsUninitialize();
}

} // namespace
