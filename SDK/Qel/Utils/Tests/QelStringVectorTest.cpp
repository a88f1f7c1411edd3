/*
 * Tests a vector of strings: adding with and without a uniqueness check, membership, removal,
 * ordering, and an add that fails part way. The fixture constructs the vector on a test allocator
 * before each test and destructs it afterwards, and then the allocator's destructor checks that no
 * block is left. Most tests edit the vector and compare its contents, copied out as std::string,
 * with the expected list.
 */
#include "QelStringVector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelTestAllocator.h"

namespace
{

class QelStringVectorTest : public ::testing::Test
{
  protected:
    void SetUp() override { QelVector_QelStringConstructDefault(&v, a); }
    void TearDown() override { QelVector_QelStringDestruct(&v); }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> out;
        for (QelString* p = v.begin; p != v.end; ++p)
            out.emplace_back(QelStringGetCStr(p), p->length);
        return out;
    }
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelVector_QelString v;
};

TEST_F(QelStringVectorTest, AddWithAndWithoutTheUniqueFlag)
{
    EXPECT_TRUE(QelStringVectorAddCStr(&v, "x", true));
    // With the unique flag an element already present counts as success, so the result is true
    // although the size stays 1.
    EXPECT_TRUE(QelStringVectorAddCStr(&v, "x", true));
    EXPECT_EQ(1u, QelVector_QelStringSize(&v));
    EXPECT_TRUE(QelStringVectorAddCStr(&v, "x", false));
    EXPECT_EQ(2u, QelVector_QelStringSize(&v));
    QelString y;
    QelStringConstructCStr(&y, "y", a);
    EXPECT_FALSE(QelStringVectorIsAMember(&v, &y));
    EXPECT_TRUE(QelStringVectorAdd(&v, &y, true));
    EXPECT_TRUE(QelStringVectorIsAMember(&v, &y));
    EXPECT_TRUE(QelStringVectorIsAMemberCStr(&v, "x"));
    EXPECT_FALSE(QelStringVectorIsAMemberCStr(&v, "z"));
    QelStringDestruct(&y);
    // y is already destructed here, so the vector must hold its own copy of the text.
    EXPECT_EQ((std::vector<std::string>{"x", "x", "y"}), Texts());
}

TEST_F(QelStringVectorTest, RemoveTakesTheFirstEqualOnly)
{
    for (const char* s : {"x", "y", "x"})
        QelStringVectorAddCStr(&v, s, false);
    // The later element moves up and the order is kept: x, y, x becomes y, x.
    EXPECT_TRUE(QelStringVectorRemoveCStr(&v, "x"));
    EXPECT_EQ((std::vector<std::string>{"y", "x"}), Texts());
    EXPECT_FALSE(QelStringVectorRemoveCStr(&v, "q"));

    // An empty string without storage removes the first empty element.
    QelStringVectorAddCStr(&v, "", false);
    QelStringVectorAddCStr(&v, "z", false);
    QelStringVectorAddCStr(&v, "", false);
    QelString empty;
    QelStringConstructDefault(&empty, a);
    EXPECT_TRUE(QelStringVectorRemove(&v, &empty));
    EXPECT_EQ((std::vector<std::string>{"y", "x", "z", ""}), Texts());
    QelStringDestruct(&empty);
}

TEST_F(QelStringVectorTest, FailedAddLeavesTheVectorUnchanged)
{
    QelStringVectorAddCStr(&v, "one", false);
    QelStringVectorAddCStr(&v, "two", false); // full: 2 of 2
    QelString* block = v.begin;
    // Each round refuses a later allocation of the same add, so every stage has to undo the ones
    // before it.
    for (size_t fail = 1; fail <= 4; ++fail)
    {
        // The temporary, the new block, the copy of the value, the relocations.
        allocator.FailOnCall(fail);
        EXPECT_FALSE(QelStringVectorAddCStr(&v, "three", false)) << fail;
        allocator.Heal();
        EXPECT_EQ(block, v.begin);
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), Texts());
    }
    EXPECT_TRUE(QelStringVectorAddCStr(&v, "three", false));
}

TEST_F(QelStringVectorTest, LessIsLexicographicByStringOrder)
{
    QelVector_QelString w;
    QelVector_QelStringConstructDefault(&w, a);
    QelStringVectorAddCStr(&v, "ab", false);
    QelStringVectorAddCStr(&w, "abc", false);
    EXPECT_TRUE(QelVector_QelStringLess(&v, &w));
    EXPECT_FALSE(QelVector_QelStringLess(&w, &v));
    QelStringVectorAddCStr(&v, "a", false);
    // The first elements decide, "ab" before "abc", although v now has more elements than w.
    EXPECT_TRUE(QelVector_QelStringLess(&v, &w));
    EXPECT_FALSE(QelVector_QelStringEqual(&v, &w));
    QelVector_QelStringDestruct(&w);
}

} // namespace
