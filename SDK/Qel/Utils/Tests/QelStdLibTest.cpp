// The standard-library helpers, the simple lexer and the printf buffer.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "QelPrintfBuffer.h"
#include "QelSimpleLexer.h"
#include "QelStdLib.h"

namespace
{

// The result is the full source length even when the copy is cut, so a result of at least size
// tells the caller that text was lost: "hello" with size 5 returns 5 but leaves "hell".
TEST(QelStdLibTest, StrLCpyTable)
{
    struct Case
    {
        const char* source;
        size_t size;
        size_t result;
        const char* expected; // destination afterwards
    } cases[] = {
        {"hello", 10, 5, "hello"}, {"hello", 6, 5, "hello"}, {"hello", 5, 5, "hell"},
        {"hello", 1, 5, ""},       {"", 4, 0, ""},           {"hello", 0, 5, "~~~~~~~"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.source << " / " << c.size);
        char destination[8];
        memset(destination, '~', sizeof destination);
        // Seven '~' and a NUL keep the comparison below readable when size is 0 and the call
        // writes nothing, hence the expected "~~~~~~~".
        destination[7] = '\0';
        EXPECT_EQ(c.result, QelStrLCpy(destination, c.source, c.size));
        EXPECT_STREQ(c.expected, destination);
    }
}

// Here size is the whole destination, initial text and NUL included, not the free room. The result
// is the length the joined text needs: "ab" + "cd" gives 4 even with size 4, where "abc" is what
// fits.
TEST(QelStdLibTest, StrLCatTable)
{
    struct Case
    {
        const char* initial;
        const char* source;
        size_t size;
        size_t result;
        const char* expected;
    } cases[] = {
        {"ab", "cd", 10, 4, "abcd"},
        {"ab", "cd", 5, 4, "abcd"},
        {"ab", "cd", 4, 4, "abc"},
        {"ab", "cd", 3, 4, "ab"},
        {"", "cd", 2, 2, "c"},
        {"abc", "", 4, 3, "abc"},
        // No NUL within size: the destination is left alone, size + source length.
        {"abcdef", "xy", 3, 5, "abcdef"},
        {"abc", "xy", 0, 2, "abc"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.initial << " + " << c.source << " / " << c.size);
        char destination[16];
        memset(destination, '~', sizeof destination);
        // The NUL goes right behind the initial text. For "abcdef" it lands at index 6, outside a
        // size of 3, so the result is 3 + 2 = 5.
        strcpy(destination, c.initial);
        EXPECT_EQ(c.result, QelStrLCat(destination, c.source, c.size));
        EXPECT_STREQ(c.expected, destination);
    }
}

TEST(QelStdLibTest, SNPrintfCutsAndAlwaysTerminates)
{
    struct Case
    {
        // Size 0 has no row here, because the buffer would stay full of '~' without a NUL and
        // could not be compared as a string. It is checked after the loop.
        size_t size;
        const char* expected;
    } cases[] = {{4, "hel"}, {5, "hell"}, {6, "hello"}, {16, "hello"}, {1, ""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        char buffer[16];
        memset(buffer, '~', sizeof buffer);
        EXPECT_EQ(5u, QelSNPrintf(buffer, c.size, "%s", "hello"));
        EXPECT_STREQ(c.expected, buffer);
        // The C library agrees on both the length and the cut text.
        char reference[16];
        EXPECT_EQ(5, snprintf(reference, c.size, "%s", "hello"));
        EXPECT_STREQ(reference, buffer);
    }
    // One byte is enough to show that size 0 writes nothing, not even a NUL. The result still
    // counts "1234-abcd": 4 + 1 + 4 = 9.
    char untouched = '~';
    EXPECT_EQ(9u, QelSNPrintf(&untouched, 0, "%d-%s", 1234, "abcd"));
    EXPECT_EQ('~', untouched);
    // A null buffer with size 0 measures the text: "007" is 3 long.
    EXPECT_EQ(3u, QelSNPrintf(nullptr, 0, "%03d", 7));
}

TEST(QelStdLibDeathTest, SNPrintfFormattingErrorStopsTheProcess)
{
    // In the C locale a wide character above 127 cannot be converted: the C
    // library reports an error on both attempts.
    setlocale(LC_ALL, "C");
    const wchar_t text[] = {0x100, 0};
    char buffer[8];
    // The second argument is matched against what the dying process prints to stderr, so rewording
    // the asserted condition in QelSNPrintf also means changing it here.
    EXPECT_DEATH(QelSNPrintf(buffer, sizeof buffer, "%ls", text), "ret >= 0");
}

TEST(QelStdLibTest, MemMemTable)
{
    const char haystack[] = "abc\0abcd";
    // sizeof counts the literal's own terminator, 9 bytes in all. The offsets are "abc" at 0 to 2,
    // the inner NUL at 3 and "abcd" at 4 to 7.
    const size_t n = sizeof haystack - 1; // 8 bytes, one NUL inside
    struct Case
    {
        const char* needle;
        // Passed explicitly because needles may hold a NUL: strlen would take "\0a" for empty. The
        // needle of 9 bytes is longer than the haystack and cannot match.
        size_t length;
        long expected; // offset, -1: NULL
    } cases[] = {
        {"abcd", 4, 4},  {"abc", 3, 0},         {"\0a", 2, 3}, {"", 0, 0},
        {"abce", 4, -1}, {"abc\0abcdX", 9, -1}, {"d", 1, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.needle);
        void* hit = QelMemMem(haystack, n, c.needle, c.length);
        // NULL gets its own branch, since haystack - 1 would not be a valid pointer to compare
        // with.
        if (c.expected < 0)
            EXPECT_EQ(nullptr, hit);
        else
            EXPECT_EQ(haystack + c.expected, hit);
    }
    EXPECT_EQ(nullptr, QelMemMem(haystack, 0, "a", 1));
}

TEST(QelStdLibTest, StrConstructWStrTable)
{
    struct Case
    {
        std::vector<uint16_t> wide;
        // Counts destination bytes including the NUL, so size 3 keeps "AB" of "ABCD".
        size_t size;
        const char* expected;
    } cases[] = {
        {{'A', 'B', 0}, 8, "AB"},
        {{'A', 0xE9, 'C', 0}, 8, "A?C"}, // no one-byte form: '?', never a stale byte
        {{0x20AC, 0x80, 0x7F, 0}, 8, "??\x7F"},
        {{'A', 'B', 'C', 'D', 0}, 3, "AB"},
        {{'A', 0, 'B', 0}, 8, "A"},
        {{0}, 1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        char destination[8];
        memset(destination, '~', sizeof destination);
        EXPECT_EQ(destination, QelStrConstructWStr(destination, c.wide.data(), c.size));
        EXPECT_STREQ(c.expected, destination);
    }
    char untouched = '~';
    const uint16_t one[] = {'A', 0};
    QelStrConstructWStr(&untouched, one, 0);
    EXPECT_EQ('~', untouched);
}

// 4294967297 is 2^32 + 1, so its low 32 bits are 1.
TEST(QelStdLibTest, ThinWrappers)
{
    // The 32-bit conversions keep the low 32 bits of the 64-bit result.
    EXPECT_EQ(1, QelStrToInt32("4294967297", nullptr, 10));
    EXPECT_EQ(-1, QelStrToInt32("-1", nullptr, 10));
    // Base 0 picks the base from the prefix: "0x" means hexadecimal here, and the leading 0 of
    // "010" below means octal, which gives 8.
    EXPECT_EQ(0xFFFFFFFFu, QelStrToUint32("0x1ffffffff", nullptr, 0));
    EXPECT_EQ(0x1FFFFFFFFull, QelStrToUint64("0x1ffffffff", nullptr, 0));
    char* end = nullptr;
    EXPECT_EQ(-42, QelStrToInt64("-42abc", &end, 10));
    EXPECT_STREQ("abc", end);
    EXPECT_EQ(8, QelStrToInt32("010", nullptr, 0));

    char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(buffer, QelMemSet(buffer, 0x141, 3)); // the low 8 bits
    EXPECT_EQ(0x41, buffer[2]);
    // The fill covers 3 bytes, so the last one keeps its 4, which the search below then finds at
    // index 3.
    EXPECT_EQ(4, buffer[3]);
    // A copy of zero bytes still returns the destination and leaves the contents alone.
    EXPECT_EQ(buffer, QelMemCpy(buffer, "xyz", 0));
    EXPECT_EQ(buffer + 3, QelMemChr(buffer, 4, 4));
    EXPECT_EQ(nullptr, QelMemChr(buffer, 0x42, 4));
    EXPECT_EQ(0, QelStrCaseCmp("HeLLo", "hello"));
    // The result must be negative: without regard to case, 'c' sorts before 'D'.
    EXPECT_GT(0, QelStrNCaseCmp("abc", "ABD", 3));
    EXPECT_STREQ("lo", QelStrRChr("hello", 'l'));

    // isalnum of the POSIX locale, whatever the process locale is.
    setlocale(LC_ALL, "C");
    // The range is that of an unsigned char, which isalnum accepts. Its result is compared with 0
    // because any nonzero value may mean true.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(isalnum(c) != 0, QelIsAlnum(c)) << c;
}

TEST(QelPrintfBufferTest, KeepsTheUncutLength)
{
    char buffer[8];
    memset(buffer, '~', sizeof buffer);
    QelPrintfBuffer pb;
    ASSERT_EQ(&pb, QelPrintfBufferConstruct(&pb, buffer, sizeof buffer));
    EXPECT_EQ(0u, QelPrintfBufferGetStringLength(&pb));
    QelPrintfBufferAppendFormatted(&pb, "%s", "hello");
    // Five of the 8 bytes are taken and one is kept for the NUL, so "wo" is what still fits. The
    // length goes on to 5 + 5 = 10.
    QelPrintfBufferAppendFormatted(&pb, "%s", "world");
    EXPECT_STREQ("hellowo", buffer);
    EXPECT_EQ(10u, QelPrintfBufferGetStringLength(&pb));
    // No room left: nothing is written, the length still counts.
    QelPrintfBufferAppendFormatted(&pb, "%d", 123);
    EXPECT_STREQ("hellowo", buffer);
    EXPECT_EQ(13u, QelPrintfBufferGetStringLength(&pb));
    QelPrintfBufferDestruct(&pb);

    // Without a buffer the object works as a length counter: "uri:5060" is 3 + 1 + 4 = 8.
    QelPrintfBufferConstruct(&pb, nullptr, 0);
    QelPrintfBufferAppendFormatted(&pb, "%s:%u", "uri", 5060u);
    EXPECT_EQ(8u, QelPrintfBufferGetStringLength(&pb));
}

// Lexer: each case lists the tokens up to the first NULL.
TEST(QelSimpleLexerTest, TokensTable)
{
    struct Case
    {
        const char* text;
        // Any one of these characters ends a token; ":;" is two delimiters, not a sequence.
        const char* delimiters;
        // skip drops empty tokens, so ",,," yields none. escapes removes a backslash and keeps the
        // next character as plain text, even a delimiter; a backslash at the very end just
        // disappears.
        bool skip, escapes;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", ",", false, false, {"a", "", "b"}},
        {"a,,b", ",", true, false, {"a", "b"}},
        {"a\\,b", ",", false, true, {"a,b"}},
        {"a\\,b", ",", false, false, {"a\\", "b"}},
        {"a,", ",", false, false, {"a", ""}},
        {"", ",", false, false, {""}},
        {"", ",", true, false, {}},
        {",,,", ",", true, false, {}},
        {",a", ",", false, false, {"", "a"}},
        {"  a  b ", " ", true, false, {"a", "b"}},
        {"x:y;z", ":;", false, false, {"x", "y", "z"}},
        {"a\\\\b,c", ",", false, true, {"a\\b", "c"}},
        {"ab\\", ",", false, true, {"ab"}},
        {"a\\,b,c\\,d", ",", true, true, {"a,b", "c,d"}},
        {"\\a\\b", ",", false, true, {"ab"}},
        {"sip:user@host", ":", false, false, {"sip", "user@host"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << '"' << c.text << "\" skip=" << c.skip << " escapes=" << c.escapes);
        // The lexer needs writable text, because it ends tokens and removes escapes in place. The
        // copy must outlive the tokens.
        std::string storage(c.text);
        QelSimpleLexer lexer;
        ASSERT_EQ(&lexer, QelSimpleLexerConstruct(&lexer, storage.data()));
        std::vector<std::string> tokens;
        while (char* token = QelSimpleLexerGetToken(&lexer, c.delimiters, c.skip, c.escapes))
        {
            // Tokens point into the caller's text.
            EXPECT_GE(token, storage.data());
            // Equality is allowed: the empty last token of "a," starts at the terminator of the
            // text.
            EXPECT_LE(token, storage.data() + storage.size());
            tokens.push_back(token);
            // Ends the test if the lexer fails to reach NULL, instead of looping forever.
            ASSERT_LT(tokens.size(), 20u);
        }
        EXPECT_EQ(c.tokens, tokens);
        // A null cursor marks the end, and a further call must keep returning NULL rather than
        // start again.
        EXPECT_EQ(nullptr, lexer.cursor);
        EXPECT_EQ(nullptr, QelSimpleLexerGetToken(&lexer, c.delimiters, c.skip, c.escapes));
        QelSimpleLexerDestruct(&lexer);
    }
}

TEST(QelSimpleLexerTest, DelimitersMayChangeBetweenCalls)
{
    char text[] = "key=va\\;lue;next";
    QelSimpleLexer lexer;
    QelSimpleLexerConstruct(&lexer, text);
    EXPECT_STREQ("key", QelSimpleLexerGetToken(&lexer, "=", false, false));
    // Scanning resumes behind the '='. With escapes on, "\;" becomes a plain ';' inside the token,
    // and the next bare ';' ends it.
    EXPECT_STREQ("va;lue", QelSimpleLexerGetToken(&lexer, ";", false, true));
    EXPECT_STREQ("next", QelSimpleLexerGetToken(&lexer, ";", false, true));
    EXPECT_EQ(nullptr, QelSimpleLexerGetToken(&lexer, ";", false, true));
}

} // namespace
