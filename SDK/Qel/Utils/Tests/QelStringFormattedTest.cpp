// Formatted Assign/Append/Insert/Replace: where the text goes, how storage
// grows, and that a failure never leaves cut text or a lost NUL behind.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>

#include "QelString.h"
#include "QelTestAllocator.h"

namespace
{

// Takes length bytes instead of stopping at the NUL, so a wrong length shows up even when the
// terminator is right.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), s->length);
}

enum class Op
{
    Assign,
    Append,
    Insert,
    Replace
};

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments: format is parameter 5 and its values start at 6.
QelString* RunFormatted(Op op, QelString* s, size_t position, size_t count, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Goes through the va_list forms, which the variadic forms share.
QelString* RunFormatted(Op op, QelString* s, size_t position, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QelString* result = nullptr;
    // The cases break instead of returning so that va_end runs on each path. Assign and Append
    // ignore position and count, and Insert ignores count.
    switch (op)
    {
    case Op::Assign:
        result = QelStringAssignVFormatted(s, format, args);
        break;
    case Op::Append:
        result = QelStringAppendVFormatted(s, format, args);
        break;
    case Op::Insert:
        result = QelStringInsertVFormatted(s, position, format, args);
        break;
    case Op::Replace:
        result = QelStringReplaceVFormatted(s, position, count, format, args);
        break;
    }
    va_end(args);
    return result;
}

class QelStringFormattedTest : public ::testing::Test
{
  protected:
    // Must stay declared before a_, whose initializer calls Get() on it.
    QelTestAllocator test_;
    QelAllocator* a_ = test_.Get();

    // With capacity 0 the string gets no storage and text is not used, so such rows must have an
    // empty initial text. A failed ASSERT here leaves this helper but does not stop the calling
    // test.
    void Make(QelString* s, const std::string& text, size_t capacity)
    {
        ASSERT_TRUE(QelStringConstructDefault(s, a_));
        if (capacity > 0)
        {
            // Reserving first fixes the capacity exactly; the assignment then fits without
            // growing.
            ASSERT_TRUE(QelStringReserve(s, capacity));
            ASSERT_TRUE(QelStringAssignCStrLen(s, text.data(), text.size()));
        }
        ASSERT_EQ(capacity, s->capacity);
    }
};

TEST_F(QelStringFormattedTest, ResultsCapacitiesAndAllocations)
{
    struct Case
    {
        const char* name;
        Op op;
        const char* initial;
        size_t capacity;
        // A count that runs past the end is cut to the tail: "abc" with position 1 and count 99
        // loses "bc".
        size_t position, count;
        const char* text; // formatted with "%s"
        const char* expected;
        // When the text does not fit, the rows expect the larger of twice the old capacity and the
        // new length: 4 becomes 8 for "abxyz", while 2 becomes 8 for "abxyzuvw". Inserting text
        // before the end takes new storage even with room to spare, here sized to the result: 20
        // becomes 8 for "ab12cdef".
        size_t expectedCapacity;
        size_t allocations;
    } cases[] = {
        {"append-into-spare", Op::Append, "ab", 10, 0, 0, "123", "ab123", 10, 0},
        {"append-fills-exactly", Op::Append, "ab", 5, 0, 0, "xyz", "abxyz", 5, 0},
        {"append-doubles", Op::Append, "ab", 4, 0, 0, "xyz", "abxyz", 8, 1},
        {"append-beyond-double", Op::Append, "ab", 2, 0, 0, "xyzuvw", "abxyzuvw", 8, 1},
        {"append-no-storage", Op::Append, "", 0, 0, 0, "hi", "hi", 2, 1},
        {"assign-into-spare", Op::Assign, "abc", 20, 0, 0, "7", "7", 20, 0},
        {"assign-in-place", Op::Assign, "abcdef", 8, 0, 0, "123456", "123456", 8, 0},
        {"assign-grows", Op::Assign, "abc", 3, 0, 0, "12345", "12345", 6, 1},
        {"assign-empty", Op::Assign, "abc", 3, 0, 0, "", "", 3, 0},
        {"insert-middle", Op::Insert, "abcdef", 20, 2, 0, "12", "ab12cdef", 8, 1},
        {"insert-middle-empty", Op::Insert, "abcdef", 20, 2, 0, "", "abcdef", 20, 0},
        {"insert-at-end", Op::Insert, "abc", 10, 3, 0, "de", "abcde", 10, 0},
        {"insert-front", Op::Insert, "abc", 3, 0, 0, "xy", "xyabc", 6, 1},
        {"replace-middle-by-empty", Op::Replace, "abcdef", 6, 1, 2, "", "adef", 6, 0},
        {"replace-middle-grows", Op::Replace, "abcdef", 6, 1, 1, "XYZ", "aXYZcdef", 12, 1},
        {"replace-tail-in-place", Op::Replace, "abcdef", 6, 4, 2, "XY", "abcdXY", 6, 0},
        {"replace-tail-count-cut", Op::Replace, "abc", 3, 1, 99, "XYZW", "aXYZW", 6, 1},
        {"replace-tail-shrinks", Op::Replace, "abcdef", 6, 2, 4, "Z", "abZ", 6, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelString s;
        Make(&s, c.initial, c.capacity);
        // Read after Make, whose Reserve allocates too, so that the difference covers the edit
        // alone.
        size_t calls = test_.Calls();
        ASSERT_EQ(&s, RunFormatted(c.op, &s, c.position, c.count, "%s", c.text));
        EXPECT_EQ(c.expected, Str(&s));
        EXPECT_EQ(c.expectedCapacity, s.capacity);
        EXPECT_EQ(c.allocations, test_.Calls() - calls);
        ASSERT_NE(nullptr, s.data);
        // Capacity leaves out the NUL: a string with length 5 and capacity 5 still has data[5] for
        // it.
        EXPECT_EQ('\0', s.data[s.length]);
        QelStringDestruct(&s);
    }
}

TEST_F(QelStringFormattedTest, EmptyResultOnStringWithoutStorageGivesTheSharedEmptyText)
{
    for (Op op : {Op::Assign, Op::Append, Op::Insert, Op::Replace})
    {
        QelString s;
        QelStringConstructDefault(&s, a_);
        ASSERT_EQ(&s, RunFormatted(op, &s, 0, 0, "%s", ""));
        ASSERT_NE(nullptr, s.data);
        EXPECT_STREQ("", s.data);
        // A non-null data with capacity 0 means the string has text to point at but no storage of
        // its own.
        EXPECT_EQ(0u, s.capacity);
        QelStringDestruct(&s);
    }
    EXPECT_EQ(0u, test_.Calls());
}

TEST_F(QelStringFormattedTest, PositionBeyondTheEndFails)
{
    QelString s;
    // Capacity 8 leaves room for the one digit, so the position must be what makes the calls fail.
    // Position 3, the length itself, would still be valid.
    Make(&s, "abc", 8);
    EXPECT_EQ(nullptr, RunFormatted(Op::Insert, &s, 4, 0, "%d", 1));
    EXPECT_EQ(nullptr, RunFormatted(Op::Replace, &s, 4, 1, "%d", 1));
    EXPECT_EQ("abc", Str(&s));
    QelStringDestruct(&s);
}

// With the allocation refused (or above the maximum size), every formatted
// operation returns NULL and the string keeps its text, its storage and the
// NUL behind the text: no cut formatted text is left in the storage.
TEST_F(QelStringFormattedTest, FailureKeepsThePreviousTextAndNul)
{
    struct Case
    {
        const char* name;
        Op op;
        size_t capacity;
        size_t position, count;
    } cases[] = {
        {"assign-full", Op::Assign, 6, 0, 0},     {"assign-spare", Op::Assign, 9, 0, 0},
        {"append-full", Op::Append, 6, 0, 0},     {"append-spare", Op::Append, 9, 0, 0},
        {"insert-middle", Op::Insert, 6, 2, 0},   {"insert-end", Op::Insert, 9, 6, 0},
        {"replace-tail", Op::Replace, 6, 2, 4},   {"replace-tail-spare", Op::Replace, 9, 3, 9},
        {"replace-middle", Op::Replace, 9, 1, 2}, {"insert-front", Op::Insert, 20, 0, 0},
    };
    for (bool maxSize : {false, true})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << (maxSize ? " (maximum size)" : ""));
            QelString s;
            // The storage has capacity + 1 bytes. With capacity 9 the text takes 0 to 5, the NUL
            // sits at 6 and the fill covers 7 to 9; with capacity 6 the fill is empty.
            Make(&s, "abcdef", c.capacity);
            // Fill the spare capacity so that a lost NUL would show.
            memset(s.data + 7, '#', c.capacity - 6);
            char* data = s.data;
            size_t calls = test_.Calls();
            if (maxSize)
                test_.SetMaxSize(c.capacity + 4);
            else
                test_.FailAlways();
            // The formatted text is 20 + 3 = 23 bytes. The closest case is insert-front, which
            // needs 6 + 23 = 29 against a capacity of 20 and a maximum of 24; a new row must
            // exceed its capacity + 4 as well.
            const char* text = "0123456789abcdefghij"; // never fits
            EXPECT_EQ(nullptr, RunFormatted(c.op, &s, c.position, c.count, "%s-%d", text, 42));
            // Both limits are lifted whichever was set, so that the next case can build its
            // string.
            test_.Heal();
            test_.SetMaxSize(SIZE_MAX);
            EXPECT_EQ("abcdef", Str(&s));
            // The line above relies on the length, this one on the NUL, so damage to either is
            // seen.
            EXPECT_STREQ("abcdef", s.data);
            EXPECT_EQ(data, s.data);
            EXPECT_EQ(c.capacity, s.capacity);
            if (maxSize)
            {
                EXPECT_EQ(calls, test_.Calls()); // refused before allocating
            }
            QelStringDestruct(&s);
        }
    }
    EXPECT_EQ(0u, test_.LiveBlocks());
}

// Random formatted edits against std::string and snprintf, with allocations
// refused at random.
TEST_F(QelStringFormattedTest, RandomFormattedEditsMatchStdString)
{
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(99);
    QelString s;
    QelStringConstructDefault(&s, a_);
    std::string model;
    size_t failures = 0;
    for (int step = 0; step < 5000; ++step)
    {
        // Refuses the next allocation. An edit that fits needs none and succeeds anyway; Heal
        // after the edit then clears the refusal before it can hit a later step.
        if (rng() % 3 == 0)
            test_.FailOnCall(1);
        int number = static_cast<int>(rng() % 100000);
        std::string word(rng() % 10, static_cast<char>('a' + rng() % 26));
        char expectedText[64];
        snprintf(expectedText, sizeof expectedText, "[%s%d]", word.c_str(), number);
        if (rng() % 5 == 0)
            expectedText[0] = '\0';
        // "%.0s" prints no characters of word and leaves number unused, which printf permits, so
        // one argument list serves both formats.
        const char* format = expectedText[0] ? "[%s%d]" : "%.0s";
        // Reaches up to size + 1, one past the last valid position, so that some inserts and
        // replaces must be refused.
        size_t position = rng() % (model.size() + 2);
        size_t count = rng() % 8;
        // Relies on the Op values running from 0 to 3; a new operation needs a larger modulus to
        // be drawn.
        Op op = static_cast<Op>(rng() % 4);
        size_t capacity = s.capacity;
        QelString* r = RunFormatted(op, &s, position, count, format, word.c_str(), number);
        test_.Heal();
        std::string expected = model;
        bool valid = true;
        switch (op)
        {
        case Op::Assign:
            expected = expectedText;
            break;
        case Op::Append:
            expected += expectedText;
            break;
        case Op::Insert:
            // Checked before touching the model, because std::string throws for a position beyond
            // its end.
            valid = position <= model.size();
            if (valid)
                expected.insert(position, expectedText);
            break;
        case Op::Replace:
            valid = position <= model.size();
            if (valid)
                expected.replace(position, count, expectedText);
            break;
        }
        if (!valid)
        {
            ASSERT_EQ(nullptr, r);
        }
        // The model follows the edit on success alone. A NULL at a valid position is accepted as a
        // refused allocation, and the old text must then still match.
        if (r)
            model = expected;
        else
        {
            ++failures;
            ASSERT_EQ(capacity, s.capacity);
        }
        ASSERT_EQ(model, Str(&s)) << "step " << step;
        // Until the first successful edit the string may have no data at all.
        if (s.data)
        {
            ASSERT_EQ('\0', s.data[s.length]) << "step " << step;
        }
        // Keeps the text short by emptying the string and the model together.
        if (model.size() > 300)
            QelStringAssignCStr(&s, ""), model.clear();
    }
    // Makes sure the failure path was really exercised; refused positions count here too.
    EXPECT_GT(failures, 100u);
    QelStringDestruct(&s);
}

TEST_F(QelStringFormattedTest, VariadicForms)
{
    QelString s;
    ASSERT_TRUE(QelStringConstructFormatted(&s, a_, "%s=%u", "x", 5u));
    ASSERT_TRUE(QelStringAppendFormatted(&s, ";%c", 'y'));
    ASSERT_TRUE(QelStringInsertFormatted(&s, 0, "<%d>", -1));
    // The string is "<-1>x=5;y" by now. The first 4 bytes, "<-1>", give way to 2.5 padded with
    // zeros to width 5, "002.5".
    ASSERT_TRUE(QelStringReplaceFormatted(&s, 0, 4, "%05.1f", 2.5));
    EXPECT_EQ("002.5x=5;y", Str(&s));
    ASSERT_TRUE(QelStringAssignFormatted(&s, "%x", 255u));
    EXPECT_EQ("ff", Str(&s));
    QelStringDestruct(&s);
}

} // namespace
