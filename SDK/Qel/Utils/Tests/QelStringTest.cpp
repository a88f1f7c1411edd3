// QelString: construction, growth, editing, searching, comparison, and the
// promise that a failed operation leaves the string as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "QelString.h"
#include "QelTestAllocator.h"

namespace
{

// Builds the text from the stored length and not from the first NUL, so "a\0b" compares as three
// bytes. A string without storage works too, because QelStringGetCStr gives "" for it.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), s->length);
}

// The invariants every string must keep after every operation.
void ExpectValid(const QelString* s)
{
    // A null data pointer means the string has no storage, so length and capacity must both be 0.
    // Otherwise the NUL sits at data[length], just past the capacity when the string is full:
    // capacity 3 needs a block of 4 bytes.
    if (s->data)
    {
        EXPECT_LE(s->length, s->capacity);
        EXPECT_EQ('\0', s->data[s->length]);
    }
    else
    {
        EXPECT_EQ(0u, s->length);
        EXPECT_EQ(0u, s->capacity);
    }
}

// Each test gets its own counting allocator. test_ is declared before a_ because a_ is initialised
// from it. Its destructor reports blocks that are still live, so a test has to destruct the
// strings it constructs.
class QelStringTest : public ::testing::Test
{
  protected:
    QelTestAllocator test_;
    QelAllocator* a_ = test_.Get();

    // A string with the given text and capacity (text length <= capacity).
    void Make(QelString* s, const std::string& text, size_t capacity)
    {
        ASSERT_TRUE(QelStringConstructDefault(s, a_));
        // Reserving first fixes the capacity: on a string without storage the request is met
        // exactly, and the assignment then fits and keeps that storage. With capacity 0 and empty
        // text the string ends up with no storage at all.
        ASSERT_TRUE(QelStringReserve(s, capacity));
        ASSERT_TRUE(QelStringAssignCStrLen(s, text.data(), text.size()));
        ASSERT_EQ(capacity, s->capacity);
    }
};

TEST_F(QelStringTest, ConstructionForms)
{
    QelString s;
    ASSERT_EQ(&s, QelStringConstructCStr(&s, "", a_));
    EXPECT_EQ(nullptr, s.data); // empty text: no storage
    EXPECT_STREQ("", QelStringGetCStr(&s));
    EXPECT_EQ(0u, test_.Calls());
    QelStringDestruct(&s);

    // The length is passed explicitly, so the NUL in the middle is ordinary text. The block holds
    // 3 bytes of text and the final NUL, which gives the 4 checked below.
    ASSERT_TRUE(QelStringConstructCStrLen(&s, "a\0b", 3, a_));
    EXPECT_EQ(std::string("a\0b", 3), Str(&s));
    EXPECT_EQ(3u, s.capacity); // capacity equals the length after construction
    EXPECT_EQ(4u, test_.BlockSize(s.data));

    QelString copy;
    // No allocator is passed here; the copy takes over the one of its source.
    ASSERT_TRUE(QelStringConstructCopy(&copy, &s));
    EXPECT_TRUE(QelStringEqual(&copy, &s));
    EXPECT_EQ(a_, copy.allocator);
    QelStringDestruct(&copy);

    const char* text = "hello world";
    // The range is half open: text + 11 points just past the 'd', so the five bytes from index 6
    // to 10 are taken.
    ASSERT_TRUE(QelStringConstructRange(&copy, text + 6, text + 11, a_));
    EXPECT_EQ("world", Str(&copy));
    QelStringDestruct(&copy);

    QelString src;
    ASSERT_TRUE(QelStringConstructCStr(&src, "abcdef", a_));
    // Only 6 - 2 = 4 bytes follow position 2, so the count of 100 becomes 4.
    ASSERT_TRUE(QelStringConstructSubstring(&copy, &src, 2, 100, a_)); // count cut at the end
    EXPECT_EQ("cdef", Str(&copy));
    QelStringDestruct(&copy);
    // Position 7 lies beyond the length of 6 and is refused, while position 6, the end itself, is
    // valid and yields an empty string. A failed construction leaves a null allocator behind.
    EXPECT_EQ(nullptr, QelStringConstructSubstring(&copy, &src, 7, 1, a_));
    EXPECT_EQ(nullptr, copy.allocator);
    ASSERT_TRUE(QelStringConstructSubstring(&copy, &src, 6, 1, a_)); // at the end: empty
    EXPECT_EQ(0u, copy.length);
    QelStringDestruct(&copy);

    // The capacity is the formatted length, here the 4 bytes of "42-x". Formatting to nothing
    // takes no storage, just like constructing from "".
    ASSERT_TRUE(QelStringConstructFormatted(&copy, a_, "%d-%s", 42, "x"));
    EXPECT_EQ("42-x", Str(&copy));
    EXPECT_EQ(4u, copy.capacity);
    QelStringDestruct(&copy);
    ASSERT_TRUE(QelStringConstructFormatted(&copy, a_, "%s", ""));
    EXPECT_EQ(nullptr, copy.data);
    QelStringDestruct(&copy);

    QelStringDestruct(&src);
    QelStringDestruct(&s);
    // Destructing resets all four fields, so the object can be constructed again, as copy is
    // several times above.
    EXPECT_EQ(nullptr, s.data);
    EXPECT_EQ(nullptr, s.allocator);
    EXPECT_EQ(0u, s.length);
    EXPECT_EQ(0u, s.capacity);
}

TEST_F(QelStringTest, ConstructionFailsBeforeAllocatingAboveMaximumSize)
{
    // With a maximum block of 16 bytes, 17 bytes of text need 18 with the NUL. Both constructors
    // must notice this themselves: the call count stays 0, so the allocator is never asked.
    test_.SetMaxSize(16);
    QelString s;
    EXPECT_EQ(nullptr, QelStringConstructCStrLen(&s, "0123456789abcdefgh", 17, a_));
    EXPECT_EQ(nullptr, QelStringConstructFormatted(&s, a_, "%017d", 1));
    EXPECT_EQ(nullptr, s.allocator);
    EXPECT_EQ(0u, test_.Calls());
    // 15 bytes of text and the NUL are exactly one block of the maximum size.
    ASSERT_TRUE(QelStringConstructCStrLen(&s, "0123456789abcdefgh", 15, a_));
    EXPECT_EQ(16u, test_.LastRequest());
    // Growth is capped at what the allocator serves: it never asks for more.
    QelStringDestruct(&s);
    ASSERT_TRUE(QelStringConstructCStrLen(&s, "0123456789", 10, a_));
    // 10 + 3 = 13 bytes are needed. Doubling to 20 would take a block of 21, so the capacity stops
    // at 16 - 1 = 15 instead, which is still enough.
    ASSERT_TRUE(QelStringAppendCStr(&s, "abc")); // doubling would give 20
    EXPECT_EQ(15u, s.capacity);
    // 13 + 3 = 16 is more than the largest possible capacity of 15, so the append fails and the
    // old text stays.
    EXPECT_EQ(nullptr, QelStringAppendCStr(&s, "def"));
    EXPECT_EQ("0123456789abc", Str(&s));
    QelStringDestruct(&s);
}

TEST_F(QelStringTest, ConstructionFailureReleasesEverything)
{
    QelString s;
    test_.FailOnCall(1);
    EXPECT_EQ(nullptr, QelStringConstructCStr(&s, "abc", a_));
    EXPECT_EQ(nullptr, s.allocator);
    // The refusal has to be armed again, since FailOnCall counts from the calls made so far and
    // fires once.
    test_.FailOnCall(1);
    EXPECT_EQ(nullptr, QelStringConstructFormatted(&s, a_, "%s", "abc"));
    EXPECT_EQ(0u, test_.LiveBlocks());
}

TEST_F(QelStringTest, ExternalBufferBecomesStorage)
{
    // The buffer has to come from the same allocator as the string, because the string later gives
    // it back there with a size of capacity + 1. The test allocator rejects a foreign block or a
    // wrong size.
    char* buffer = static_cast<char*>(QelAllocatorAllocate(a_, 8));
    memcpy(buffer, "abcXXXXX", 8);
    QelString s;
    // The arguments are 3 bytes of text in a block of 8, so one byte is set aside for the NUL and
    // the capacity is 7. The NUL replaces the first 'X', which is why data reads as "abc"
    // afterwards.
    ASSERT_TRUE(QelStringConstructWithExternalBuffer(&s, buffer, 3, 8, a_));
    EXPECT_EQ(7u, s.capacity);
    EXPECT_EQ("abc", Str(&s));
    EXPECT_STREQ("abc", s.data);
    // 3 + 7 = 10 bytes exceed the capacity of 7, and doubling to 14 is enough.
    ASSERT_TRUE(QelStringAppendCStr(&s, "defghij")); // grows: the buffer goes back
    EXPECT_EQ("abcdefghij", Str(&s));
    EXPECT_EQ(14u, s.capacity);
    QelStringDestruct(&s);

    char small[4];
    // Four bytes of text in a block of four leave no room for the NUL, so the buffer is refused.
    // It stays with the caller, which matters here because it is on the stack.
    EXPECT_EQ(nullptr, QelStringConstructWithExternalBuffer(&s, small, 4, 4, a_));
}

// Growth: (capacity, length, appended bytes) -> capacity afterwards.
TEST_F(QelStringTest, GrowthDoublesOnlyWhenDoublingIsEnough)
{
    // The needed size is length + append. If it fits, the capacity stays (10/5+5 keeps 10). If
    // not, the larger of twice the capacity and the needed size is taken: 10/10+10 gives 20,
    // 10/10+11 gives 21, and 10/5+6 needs 11 and gives 20. Capacity 0 doubles to 0, so the needed
    // size wins.
    struct Case
    {
        size_t capacity, length, append, expected;
    } cases[] = {
        {10, 10, 1, 20},  {10, 10, 9, 20}, {10, 10, 10, 20}, {10, 10, 11, 21},
        {10, 10, 25, 35}, {10, 5, 5, 10},  {10, 5, 6, 20},   {0, 0, 1, 1},
        {1, 1, 1, 2},     {3, 0, 4, 6},    {3, 0, 6, 6},     {8, 8, 7, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length << "+" << c.append);
        QelString s;
        Make(&s, std::string(c.length, 'a'), c.capacity);
        // The count is taken after Make, so the difference below covers the append alone: one
        // allocation when it grows, none when it fits.
        size_t calls = test_.Calls();
        std::string more(c.append, 'b');
        ASSERT_TRUE(QelStringAppendCStrLen(&s, more.data(), more.size()));
        EXPECT_EQ(c.expected, s.capacity);
        EXPECT_EQ(std::string(c.length, 'a') + more, Str(&s));
        EXPECT_EQ(c.expected > c.capacity ? 1u : 0u, test_.Calls() - calls);
        if (c.expected > 0)
        {
            EXPECT_EQ(c.expected + 1, test_.BlockSize(s.data));
        }
        QelStringDestruct(&s);
    }
}

TEST_F(QelStringTest, AppendingBytesOneByOneAllocatesLogarithmically)
{
    QelString s;
    QelStringConstructDefault(&s, a_);
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(QelStringAppendChar(&s, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(10000u, s.length);
    // Growing one byte at a time gives the capacities 1, 2, 4 and so on up to 16384, the first one
    // to hold 10000. That is 2^0 to 2^14, hence 15 allocations.
    EXPECT_LE(test_.Calls(), 15u);
    // One block remains, so each outgrown block was given back.
    EXPECT_EQ(1u, test_.LiveBlocks());
    QelStringDestruct(&s);
}

TEST_F(QelStringTest, EmptyResultsAndStorageStates)
{
    QelString s;
    QelStringConstructDefault(&s, a_);
    // Assigning or appending nothing leaves a string without storage as it is.
    ASSERT_TRUE(QelStringAssignCStr(&s, ""));
    EXPECT_EQ(nullptr, s.data);
    ASSERT_TRUE(QelStringAppendCStr(&s, ""));
    EXPECT_EQ(nullptr, s.data);
    // Inserting nothing gives it the shared empty text, which is never freed.
    ASSERT_TRUE(QelStringInsertCStr(&s, 0, ""));
    ASSERT_NE(nullptr, s.data);
    EXPECT_STREQ("", s.data);
    // Capacity 0 with a data pointer that is not null marks the shared text. It does not belong to
    // the allocator, which would report a deallocation of it as a block that is not live.
    EXPECT_EQ(0u, s.capacity);
    EXPECT_EQ(0u, test_.Calls());
    ASSERT_TRUE(QelStringAppendCStr(&s, "x")); // grows out of the shared text
    EXPECT_EQ("x", Str(&s));
    // Assigning an empty text keeps the storage.
    ASSERT_TRUE(QelStringAssignCStr(&s, ""));
    // The capacity of 1 dates from appending "x": twice 0 is 0, so the needed size of 1 was used.
    EXPECT_EQ(1u, s.capacity);
    EXPECT_EQ(0u, s.length);
    EXPECT_EQ('\0', s.data[0]);
    QelStringDestruct(&s);
    EXPECT_EQ(0u, test_.LiveBlocks());
}

// Editing operations, checked against std::string on the same inputs.
struct EditCase
{
    const char* name;
    const char* initial;
    // Capacity decides which path an edit takes: equal to the initial length, any growth needs new
    // storage; larger, the edit can happen in place.
    size_t capacity;
    size_t position, count; // for Insert/Replace/Erase
    const char* source;
    const char* expected; // nullptr: the operation fails (position beyond the end)
};

TEST_F(QelStringTest, ReplaceTable)
{
    // The two "replace-grow" rows make the same edit to a length of 6 - 1 + 3 = 8, which fits in
    // 10 but not in 6. A count past the end is cut: position 4 with count 100 removes just "ef". A
    // position equal to the length appends, while one beyond it fails even with count 0.
    const EditCase cases[] = {
        {"replace-same", "abcdef", 6, 1, 2, "XY", "aXYdef"},
        {"replace-shrink", "abcdef", 6, 1, 3, "X", "aXef"},
        {"replace-grow-in-place", "abcdef", 10, 1, 1, "XYZ", "aXYZcdef"},
        {"replace-grow-new-storage", "abcdef", 6, 1, 1, "XYZ", "aXYZcdef"},
        {"replace-count-cut", "abcdef", 6, 4, 100, "XY", "abcdXY"},
        {"replace-at-end", "abc", 3, 3, 5, "XY", "abcXY"},
        {"replace-all-by-empty", "abc", 3, 0, 3, "", ""},
        {"replace-beyond-end", "abc", 3, 4, 0, "X", nullptr},
        {"replace-on-empty", "", 0, 0, 0, "X", "X"},
    };
    for (const EditCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelString s;
        Make(&s, c.initial, c.capacity);
        QelString* r = QelStringReplaceCStr(&s, c.position, c.count, c.source);
        if (!c.expected)
        {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(c.initial, Str(&s));
        }
        else
        {
            EXPECT_EQ(&s, r);
            EXPECT_EQ(c.expected, Str(&s));
        }
        ExpectValid(&s);
        QelStringDestruct(&s);
    }
}

TEST_F(QelStringTest, InsertAndEraseForms)
{
    QelString s;
    ASSERT_TRUE(QelStringConstructCStr(&s, "ace", a_));
    char b = 'b';
    // "ace" fills its capacity of 3, so this insertion moves the text to new storage. The position
    // passed in then points into the old block; go on with the returned pointer.
    char* p = QelStringInsert(&s, s.data + 1, &b);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(s.data + 1, p); // in the new storage
    EXPECT_EQ('b', *p);
    const char* dxd = "dXd";
    // The source range holds the first 'd' alone. It goes to index 3 of "abce", before the 'e'.
    EXPECT_TRUE(QelStringInsertRange(&s, s.data + 3, dxd, dxd + 1));
    EXPECT_EQ("abcde", Str(&s));
    // The length is 5, so position 6 is refused and position 5 on the next line appends.
    EXPECT_EQ(nullptr, QelStringInsertCStr(&s, 6, "x"));
    ASSERT_TRUE(QelStringInsertCStr(&s, 5, "f"));
    QelString other;
    ASSERT_TRUE(QelStringConstructCStr(&other, "0123", a_));
    ASSERT_TRUE(QelStringInsertSubstring(&s, 0, &other, 1, 2));
    EXPECT_EQ("12abcdef", Str(&s));
    ASSERT_TRUE(QelStringInsertString(&s, 2, &other));
    EXPECT_EQ("120123abcdef", Str(&s));

    size_t capacity = s.capacity;
    // The result points to the byte that follows the erased one. The '0' at index 2 goes and the
    // rest closes up, so that byte is again at data + 2.
    EXPECT_EQ(s.data + 2, QelStringErase(&s, s.data + 2));
    EXPECT_EQ("12123abcdef", Str(&s));
    EXPECT_EQ(s.data, QelStringEraseRange(&s, s.data, s.data + 5));
    EXPECT_EQ("abcdef", Str(&s));
    EXPECT_EQ(&s, QelStringEraseSubstring(&s, 6, 5)); // at the end: unchanged
    EXPECT_EQ(nullptr, QelStringEraseSubstring(&s, 7, 1));
    EXPECT_EQ(&s, QelStringEraseSubstring(&s, 1, 100));
    EXPECT_EQ("a", Str(&s));
    EXPECT_EQ(capacity, s.capacity); // erasing never releases storage
    ExpectValid(&s);

    const char* xyz = "xyz";
    ASSERT_TRUE(QelStringReplaceRange(&s, s.data, s.data + 1, xyz, xyz + 3));
    EXPECT_EQ("xyz", Str(&s));
    // Position 2 with count 9 in "0123" is cut to "23", which replaces the single 'y' of "xyz".
    ASSERT_TRUE(QelStringReplaceSubstring(&s, 1, 1, &other, 2, 9));
    EXPECT_EQ("x23z", Str(&s));
    // Replacing zero bytes at position 0 is an insertion at the front.
    ASSERT_TRUE(QelStringReplaceString(&s, 0, 0, &other));
    EXPECT_EQ("0123x23z", Str(&s));
    QelStringDestruct(&other);
    QelStringDestruct(&s);
}

TEST_F(QelStringTest, AssignAndAppendForms)
{
    QelString s, other;
    QelStringConstructDefault(&s, a_);
    ASSERT_TRUE(QelStringConstructCStr(&other, "hello", a_));
    ASSERT_TRUE(QelStringAssign(&s, &other));
    EXPECT_EQ("hello", Str(&s));
    ASSERT_TRUE(QelStringAssign(&s, &s)); // itself: nothing happens
    EXPECT_EQ("hello", Str(&s));
    ASSERT_TRUE(QelStringAssignSubstring(&s, &other, 1, 3));
    EXPECT_EQ("ell", Str(&s));
    // Position 6 is beyond the 5 bytes of "hello". The check comes before any change, so "ell"
    // survives.
    EXPECT_EQ(nullptr, QelStringAssignSubstring(&s, &other, 6, 1));
    EXPECT_EQ("ell", Str(&s));
    ASSERT_TRUE(QelStringAssignChar(&s, 'q'));
    const char* abcd = "abcd";
    ASSERT_TRUE(QelStringAssignRange(&s, abcd + 1, abcd + 3));
    EXPECT_EQ("bc", Str(&s));
    ASSERT_TRUE(QelStringAppend(&s, &other));
    // Position 4 with count 10 is cut to the final "o", which gives "bchelloo".
    ASSERT_TRUE(QelStringAppendSubstring(&s, &other, 4, 10));
    const char* xy = "xyz";
    ASSERT_TRUE(QelStringAppendRange(&s, xy, xy + 2));
    ASSERT_TRUE(QelStringAppendN(&s, 3, '!'));
    ASSERT_TRUE(QelStringAppendN(&s, 0, '?'));
    EXPECT_EQ("bchellooxy!!!", Str(&s));
    EXPECT_EQ(nullptr, QelStringAppendSubstring(&s, &other, 6, 1));
    QelStringDestruct(&other);
    QelStringDestruct(&s);
}

// A source inside the string's own storage gives the same result as if it
// had been copied first, in place and when the storage grows.
TEST_F(QelStringTest, SourcesInsideTheOwnStorage)
{
    // The edit shifts the text after the region, and the source may be in that text. In
    // "straddles-region-grow" the region is bytes 2 to 3 and the source "34567": '3' lies in the
    // region while "4567" moves three places right with the tail. Reading the source from its old
    // address after the shift would give wrong bytes. In "insert-self-new-storage" the old block
    // must live until the source has been copied.
    struct Case
    {
        const char* name;
        size_t capacity;
        size_t position, count;     // replaced region
        size_t sourceAt, sourceLen; // source inside "0123456789"
    } cases[] = {
        {"before-region-grow", 32, 5, 1, 0, 4},    {"after-region-grow", 32, 1, 1, 6, 4},
        {"straddles-region-grow", 32, 2, 2, 3, 5}, {"inside-region-grow", 32, 2, 4, 3, 6},
        {"shrink-source-after", 10, 0, 5, 6, 3},   {"shrink-source-overlaps", 10, 2, 6, 4, 3},
        {"insert-self", 32, 4, 0, 0, 10},          {"insert-self-new-storage", 10, 4, 0, 0, 10},
        {"whole-prefix", 10, 0, 10, 0, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string model = "0123456789";
        QelString s;
        Make(&s, model, c.capacity);
        // The source is copied out of the model before the model changes, which gives the "copied
        // first" result to compare with.
        std::string source = model.substr(c.sourceAt, c.sourceLen);
        model.replace(c.position, c.count, source);
        ASSERT_TRUE(
            QelStringReplaceCStrLen(&s, c.position, c.count, s.data + c.sourceAt, c.sourceLen));
        EXPECT_EQ(model, Str(&s));
        ExpectValid(&s);
        QelStringDestruct(&s);
    }

    QelString s;
    Make(&s, "abcdef", 6);
    // Source and destination overlap, as bytes 2 to 4 move to the front of the same block.
    ASSERT_TRUE(QelStringAssignCStrLen(&s, s.data + 2, 3));
    EXPECT_EQ("cde", Str(&s));
    ASSERT_TRUE(QelStringAppendCStrLen(&s, s.data, 3)); // grows: 6 fits, then 9
    // The string is its own source with a length of 6. The result of 12 exceeds the capacity of 6,
    // so the text has to be read from the old block before that is released.
    ASSERT_TRUE(QelStringAppend(&s, &s));
    EXPECT_EQ("cdecdecdecde", Str(&s));
    QelStringDestruct(&s);
}

// Every allocating operation, with the allocation refused: the string keeps
// its text, capacity, storage and NUL.
TEST_F(QelStringTest, FailedAllocationLeavesTheStringUnchanged)
{
    QelString other;
    ASSERT_TRUE(QelStringConstructCStr(&other, "0123456789", a_));
    using Op = bool (*)(QelString*, QelString*);
    // The operations report failure differently, some by a null pointer and some by false. Each
    // lambda turns that into one bool. The lambdas capture nothing, which lets them convert to the
    // plain function pointer Op.
    struct Case
    {
        const char* name;
        Op op;
    } cases[] = {
        {"Assign", [](QelString* s, QelString* o) { return QelStringAssign(s, o) != nullptr; }},
        {"AssignCStr",
         [](QelString* s, QelString*) { return QelStringAssignCStr(s, "0123456789") != nullptr; }},
        {"Append", [](QelString* s, QelString* o) { return QelStringAppend(s, o) != nullptr; }},
        {"AppendChar",
         [](QelString* s, QelString*) { return QelStringAppendChar(s, 'y') != nullptr; }},
        {"AppendN",
         [](QelString* s, QelString*) { return QelStringAppendN(s, 8, 'z') != nullptr; }},
        {"InsertString",
         [](QelString* s, QelString* o) { return QelStringInsertString(s, 1, o) != nullptr; }},
        {"Insert",
         [](QelString* s, QelString*)
         {
             char c = 'x';
             return QelStringInsert(s, s->data, &c) != nullptr;
         }},
        {"InsertRange", [](QelString* s, QelString* o)
         { return QelStringInsertRange(s, s->data + 2, o->data, o->data + 10); }},
        {"ReplaceString",
         [](QelString* s, QelString* o) { return QelStringReplaceString(s, 1, 1, o) != nullptr; }},
        {"ReplaceRange",
         [](QelString* s, QelString* o) {
             // Replacing 1 of 4 bytes by 10 needs 4 - 1 + 10 = 13 bytes, well above the capacity
             // of 4.
             return QelStringReplaceRange(s, s->data, s->data + 1, o->data, o->data + 10) !=
                    nullptr;
         }},
        {"Resize",
         [](QelString* s, QelString*)
         {
             char c = '-';
             return QelStringResize(s, 40, &c);
         }},
        {"Reserve", [](QelString* s, QelString*) { return QelStringReserve(s, 40); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelString s;
        Make(&s, "abcd", 4); // full: every operation needs new storage
        // Kept to show that the string still uses the same block, and not an equal copy of it.
        char* data = s.data;
        // Every request is refused, not just the first, so a second attempt with a smaller size
        // could not succeed either.
        test_.FailAlways();
        EXPECT_FALSE(c.op(&s, &other));
        // Without this the allocations in Make would fail in the next round.
        test_.Heal();
        EXPECT_EQ("abcd", Str(&s));
        EXPECT_EQ(data, s.data);
        EXPECT_EQ(4u, s.capacity);
        EXPECT_EQ('\0', s.data[4]);
        QelStringDestruct(&s);
    }
    QelStringDestruct(&other);
    EXPECT_EQ(0u, test_.LiveBlocks());
}

TEST_F(QelStringTest, ReserveTable)
{
    // The request is first raised to the length. Within the capacity, the result is exactly that
    // size, so Reserve also shrinks: 10/40 with request 5 gives 10. Above the capacity, it is at
    // least doubled: 10/10 with request 12 gives 20, with request 30 gives 30.
    struct Case
    {
        size_t length, capacity, request, expected;
    } cases[] = {
        {3, 6, 0, 3},    {10, 10, 12, 20}, {10, 10, 30, 30}, {10, 10, 20, 20},
        {10, 40, 5, 10}, {10, 10, 19, 20}, {3, 3, 3, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.length << "/" << c.capacity << " reserve " << c.request);
        QelString s;
        std::string text(c.length, 'r');
        Make(&s, text, c.capacity);
        size_t calls = test_.Calls();
        ASSERT_TRUE(QelStringReserve(&s, c.request));
        EXPECT_EQ(c.expected, s.capacity);
        // Even 3/3 with request 3 moves to a new block, so pointers into the text must not be kept
        // across a Reserve.
        EXPECT_EQ(1u, test_.Calls() - calls); // new storage every time
        EXPECT_EQ(text, Str(&s));
        EXPECT_EQ(c.expected + 1, test_.BlockSize(s.data));
        QelStringDestruct(&s);
    }

    QelString s;
    QelStringConstructDefault(&s, a_);
    ASSERT_TRUE(QelStringReserve(&s, 0)); // nothing to keep: no storage
    EXPECT_EQ(nullptr, s.data);
    ASSERT_TRUE(QelStringReserve(&s, 5)); // a string without storage gets just the NUL
    EXPECT_EQ(5u, s.capacity);
    EXPECT_STREQ("", s.data);
    // The length is 0, so shrinking to it gives up the block of 6 bytes entirely.
    ASSERT_TRUE(QelStringReserve(&s, 0));
    EXPECT_EQ(nullptr, s.data);
    test_.SetMaxSize(8);
    // 9 bytes and the NUL need 10, above the maximum of 8.
    EXPECT_FALSE(QelStringReserve(&s, 9));
    QelStringDestruct(&s);
}

TEST_F(QelStringTest, ResizeReleaseBufferAndSwap)
{
    QelString s, t;
    ASSERT_TRUE(QelStringConstructCStr(&s, "abcdef", a_));
    char fill = '.';
    ASSERT_TRUE(QelStringResize(&s, 3, nullptr)); // the fill is read only to grow
    EXPECT_EQ("abc", Str(&s));
    ASSERT_TRUE(QelStringResize(&s, 5, &fill));
    EXPECT_EQ("abc..", Str(&s));
    ASSERT_TRUE(QelStringReserve(&s, 16));
    // The bytes are written straight behind the text, over the old NUL. Reserve must come first to
    // make room, and until ReleaseBuffer runs the string has neither the right length nor its NUL.
    memcpy(s.data + s.length, "XYZ", 3);
    // The 3 is the number of bytes added, not the new length: 5 + 3 = 8. The call also puts the
    // NUL back, which the comparison as a C string relies on.
    EXPECT_STREQ("abc..XYZ", QelStringReleaseBuffer(&s, 3));
    EXPECT_EQ(8u, s.length);

    QelTestAllocator other;
    ASSERT_TRUE(QelStringConstructCStr(&t, "t", other.Get()));
    // The allocators are swapped along with the storage, so each block still goes back to the
    // allocator it came from.
    EXPECT_TRUE(QelStringSwap(&s, &t));
    EXPECT_EQ("t", Str(&s));
    EXPECT_EQ(other.Get(), s.allocator);
    EXPECT_EQ(a_, t.allocator);
    // Both strings must be destructed before the local allocator goes out of scope, since s now
    // holds its block.
    QelStringDestruct(&s);
    QelStringDestruct(&t);
}

TEST_F(QelStringTest, FindTable)
{
    QelString s, e, set;
    ASSERT_TRUE(QelStringConstructCStr(&s, "xax", a_));
    QelStringConstructDefault(&e, a_);
    ASSERT_TRUE(QelStringConstructCStr(&set, "ab", a_));
    const size_t npos = QEL_STRING_NPOS;
    // For the backward searches the position is the last index examined, and one past the end is
    // cut to the last byte: 99 becomes 2. From 1 only indexes 1 and 0 are seen, which gives 0. An
    // empty string has no last byte and must yield npos.
    EXPECT_EQ(2u, QelStringFindLastOfChar(&s, npos, 'x'));
    EXPECT_EQ(0u, QelStringFindLastOfChar(&s, 1, 'x'));
    EXPECT_EQ(2u, QelStringFindLastOfChar(&s, 99, 'x'));
    EXPECT_EQ(npos, QelStringFindLastOfChar(&e, npos, 'x'));
    EXPECT_EQ(npos, QelStringFindLastOfChar(&s, npos, 'q'));
    EXPECT_EQ(1u, QelStringFindLastOfCStr(&s, npos, "ab", 2));
    EXPECT_EQ(npos, QelStringFindLastOfCStr(&s, 0, "ab", 2));
    EXPECT_EQ(npos, QelStringFindLastOfCStr(&e, npos, "ab", 2));

    EXPECT_EQ(0u, QelStringFindFirstOfChar(&s, 0, 'x'));
    // The forward searches include the start position: from 1 the next 'x' is at 2. Starting at 3,
    // the length, finds nothing.
    EXPECT_EQ(2u, QelStringFindFirstOfChar(&s, 1, 'x'));
    EXPECT_EQ(npos, QelStringFindFirstOfChar(&s, 3, 'x'));
    EXPECT_EQ(npos, QelStringFindFirstOfChar(&e, 0, 'x'));
    EXPECT_EQ(1u, QelStringFindFirstOf(&s, 0, &set));
    EXPECT_EQ(npos, QelStringFindFirstOf(&s, 2, &set));
    // The set is given with its length, so it holds 'a' and the NUL.
    EXPECT_EQ(1u, QelStringFindFirstOfCStr(&s, 0, "a\0", 2));
    EXPECT_EQ(1u, QelStringFindFirstNotOfChar(&s, 0, 'x'));
    EXPECT_EQ(npos, QelStringFindFirstNotOfChar(&s, 2, 'x'));
    EXPECT_EQ(0u, QelStringFindFirstNotOf(&s, 0, &set));
    EXPECT_EQ(2u, QelStringFindFirstNotOfCStr(&s, 1, "a", 1));
    EXPECT_EQ(npos, QelStringFindFirstNotOfCStr(&s, 0, "ax", 2));

    // Bytes above 127 are ordinary set members.
    ASSERT_TRUE(QelStringAssignCStr(&s, "a\xe9z"));
    EXPECT_EQ(1u, QelStringFindFirstOfCStr(&s, 0, "\xe9", 1));
    EXPECT_EQ(1u, QelStringFindLastOfChar(&s, npos, '\xe9'));
    QelStringDestruct(&s);
    QelStringDestruct(&e);
    QelStringDestruct(&set);
}

TEST_F(QelStringTest, CompareEqualAndHash)
{
    // The first differing byte decides, and after an equal common part the shorter string is less.
    // "b" is therefore greater than "abc", and "a\0b" differs from "a\0c" only behind the NUL.
    struct Case
    {
        const char* a;
        size_t aLen;
        const char* b;
        size_t bLen;
        int sign;
    } cases[] = {
        {"ab", 2, "abc", 3, -1},    {"abc", 3, "ab", 2, 1}, {"abc", 3, "abc", 3, 0},
        {"", 0, "", 0, 0},          {"", 0, "a", 1, -1},    {"b", 1, "abc", 3, 1},
        {"a\0b", 3, "a\0c", 3, -1}, {"\xff", 1, "a", 1, 1}, // bytes compare unsigned
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        QelString a, b;
        ASSERT_TRUE(QelStringConstructCStrLen(&a, c.a, c.aLen, a_));
        ASSERT_TRUE(QelStringConstructCStrLen(&b, c.b, c.bLen, a_));
        // Reduces the result to -1, 0 or 1, so the table does not depend on how large the
        // difference is.
        auto sign = [](int32_t v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(c.sign, sign(QelStringCompare(&a, &b)));
        EXPECT_EQ(c.sign, sign(QelStringCompareCStrLen(&a, c.b, c.bLen)));
        EXPECT_EQ(c.sign < 0, QelStringLess(&a, &b));
        EXPECT_EQ(c.sign == 0, QelStringEqual(&a, &b));
        EXPECT_EQ(c.sign == 0, QelStringEqualCStrLen(&a, c.b, c.bLen));
        QelStringDestruct(&a);
        QelStringDestruct(&b);
    }
    QelString s;
    ASSERT_TRUE(QelStringConstructCStr(&s, "abc", a_));
    EXPECT_EQ(-1, QelStringCompareCStr(&s, "abcd")); // the length difference
    EXPECT_TRUE(QelStringEqualCStr(&s, "abc"));
    EXPECT_FALSE(QelStringEqualCStr(&s, "ab"));

    // Each step multiplies by 33 and adds the byte: 97, then 97 * 33 + 98 = 3299, then 3299 * 33 +
    // 99 = 108966.
    EXPECT_EQ(108966u, QelStringHash(&s));
    QelStringDestruct(&s);
    QelStringConstructDefault(&s, a_);
    EXPECT_EQ(0u, QelStringHash(&s));
    // Bytes are added as signed 8-bit values: 0xFF adds -1.
    ASSERT_TRUE(QelStringAssignCStrLen(&s, "\x01\xff", 2));
    // 1 * 33 - 1 = 32. For "\xff" alone the result 0 - 1 wraps to the largest 64-bit value.
    EXPECT_EQ(32u, QelStringHash(&s));
    ASSERT_TRUE(QelStringAssignCStrLen(&s, "\xff", 1));
    EXPECT_EQ(UINT64_MAX, QelStringHash(&s));
    QelStringDestruct(&s);
}

// The hash is stored nowhere but must stay what it has always been: hash
// maps built by one version and looked up by another (in one process, the
// values decide bucket order and so iteration order). Pinned values, then
// every length up to 100 against the one-byte-per-step definition.
TEST_F(QelStringTest, HashValuesArePinned)
{
    // The lengths 7, 8, 9, 16 and 17 lie around multiples of eight, so a hash that takes several
    // bytes per step would be checked on full groups and on the remainder. The rows with bytes
    // from 0x80 up pin the sign: "\x80" adds -128, which wraps to 2^64 - 128.
    const struct
    {
        const char* text;
        size_t length;
        uint64_t hash;
    } pinned[] = {
        {"", 0, 0u},
        {"a", 1, 97u},
        {"abc", 3, 108966u},
        {"\xff", 1, 18446744073709551615u},
        {"\x80", 1, 18446744073709551488u},
        {"key1", 4, 3959290u},
        {"abcdefg", 7, 129228774844u},
        {"abcdefgh", 8, 4264549569956u},
        {"abcdefghi", 9, 140730135808653u},
        {"0123456789abcdef", 16, 16650168033095746434u},
        {"0123456789abcdefg", 17, 14499966954582635561u},
        {"ravu:alice@example.com;transport=TCP", 36, 2304636076189072923u},
        {"participant-000042@example.com", 30, 765584630593745451u},
        {"\xc3\xa9t\xc3\xa9 \xe4\xbc\x9a\xe8\xae\xae", 12, 15235722478261430442u},
        {"a\0b\0c\0d\0e", 9, 136548317345519u},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9, 18446742623350664055u},
        {"\x7f\x80\x81\xfe\xff\x00\x01\x02", 8, 5242261755392u},
    };
    QelString s;
    QelStringConstructDefault(&s, a_);
    for (const auto& p : pinned)
    {
        ASSERT_TRUE(QelStringAssignCStrLen(&s, p.text, p.length));
        EXPECT_EQ(p.hash, QelStringHash(&s)) << p.text;
    }
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    ASSERT_TRUE(QelStringAssignCStrLen(&s, all.data(), all.size()));
    EXPECT_EQ(9401536347342921600u, QelStringHash(&s));

    // The fixed seed makes the texts the same in each run, so a failing length can be reproduced.
    std::mt19937 rng(17);
    for (size_t length = 0; length <= 100; ++length)
    {
        std::string text(length, ' ');
        for (char& c : text)
            c = static_cast<char>(rng());
        // The byte goes through signed char first, so the result is the same whether plain char is
        // signed or not. Widening to 64 bits keeps the sign, and the unsigned sum wraps around.
        uint64_t expected = 0;
        for (char c : text)
            expected = expected * 33 +
                       static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
        ASSERT_TRUE(QelStringAssignCStrLen(&s, text.data(), text.size()));
        EXPECT_EQ(expected, QelStringHash(&s)) << length;
    }
    QelStringDestruct(&s);
}

// Random edits against std::string, with allocations refused at random: a
// failed edit must leave the string exactly as it was.
TEST_F(QelStringTest, RandomEditsMatchStdString)
{
    std::mt19937 rng(1234);
    // Gives a value from 0 to n, both included.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
    QelString s;
    QelStringConstructDefault(&s, a_);
    std::string model;
    size_t failures = 0;
    for (int step = 0; step < 20000; ++step)
    {
        // About a quarter of the steps refuse the next allocation. An edit that needs no new
        // storage succeeds all the same.
        if (rng() % 4 == 0)
            test_.FailOnCall(1);
        std::string before = model;
        size_t capacity = s.capacity;
        std::string piece(pick(12), static_cast<char>('a' + rng() % 26));
        bool self = rng() % 3 == 0 && !model.empty();
        // at + len never exceeds the length, so a source taken from the string itself stays within
        // its text.
        size_t at = pick(model.size());
        size_t len = pick(model.size() - at);
        const char* src = self ? s.data + at : piece.data();
        size_t srcLen = self ? len : piece.size();
        // Copied before the edit, because src may point into storage that the edit overwrites or
        // releases.
        std::string source(src, srcLen);
        size_t position = pick(model.size() + 1); // may be one beyond the end
        size_t count = pick(6);
        bool ok = false;
        bool valid = position <= model.size();
        std::string expected = model;
        switch (rng() % 6)
        {
        // Assign and append take no position, so a drawn position beyond the end does not matter
        // and valid is set back to true.
        case 0:
            ok = QelStringAssignCStrLen(&s, src, srcLen) != nullptr;
            expected = source;
            valid = true;
            break;
        case 1:
            ok = QelStringAppendCStrLen(&s, src, srcLen) != nullptr;
            expected += source;
            valid = true;
            break;
        case 2:
            ok = QelStringInsertCStrLen(&s, position, src, srcLen) != nullptr;
            // std::string throws for a position beyond the end, so the model is edited for valid
            // positions only.
            if (valid)
                expected.insert(position, source);
            break;
        case 3:
            ok = QelStringReplaceCStrLen(&s, position, count, src, srcLen) != nullptr;
            if (valid)
                expected.replace(position, count, source);
            break;
        case 4:
            ok = QelStringEraseSubstring(&s, position, count) != nullptr;
            if (valid)
                expected.erase(position, count);
            break;
        case 5:
            // Reserving 0 cuts a long string's capacity down to its length, so later edits have to
            // grow again. The text does not change, and expected remains the model.
            if (model.size() > 200)
            {
                ok = QelStringReserve(&s, 0);
                valid = true;
            }
            else
            {
                char c = 'R';
                // The sum is the new total length, which may be shorter or longer than the text,
                // so no position is invalid here.
                ok = QelStringResize(&s, position + count, &c);
                expected.resize(position + count, 'R');
                valid = true;
            }
            break;
        }
        // Clears a refusal that the edit did not use up, which would otherwise hit a later step.
        test_.Heal();
        if (!valid)
        {
            ASSERT_FALSE(ok);
        }
        // The model follows only when the edit reports success. After a failure, whether from a
        // refused allocation or a bad position, text and capacity must be the old ones.
        if (ok)
            model = expected;
        else
        {
            ++failures;
            ASSERT_EQ(capacity, s.capacity);
        }
        ASSERT_EQ(model, Str(&s)) << "step " << step;
        if (s.data)
        {
            ASSERT_EQ('\0', s.data[s.length]);
        }
        ASSERT_LE(s.length, s.capacity == 0 ? 0 : s.capacity);
    }
    // Makes sure that the failure path was really taken often; bad positions count as well as
    // refused allocations.
    EXPECT_GT(failures, 100u);
    QelStringDestruct(&s);
}

} // namespace
