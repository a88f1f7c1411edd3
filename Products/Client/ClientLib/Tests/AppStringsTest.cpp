// String tables built from UTF-16 language files made by iconv.
#include "ClientTestSupport.h"

#include "AppStrings.h"
#include "SDK/Qel/Os/QelInit.h"

#include <memory>

using namespace client_test;

namespace
{

// Each test writes language files into a temporary folder, builds an AppStrings from them and
// reads the result back through Current. A language file carries one line fewer than the default
// table has entries: with four defaults a file must have three lines, and index 3 keeps its
// default text in every language.
class AppStringsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The OS layer has to be up before the log category is registered and the capture starts.
        // TearDown goes the other way and drops the capture before the OS layer ends.
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        log_ = std::make_unique<LogCapture>();
    }
    void TearDown() override
    {
        log_.reset();
        QelOsUninitialize();
    }
    // Writes a UTF-8 text converted to UTF-16LE by iconv.
    void WriteUtf16(const std::string& name, const std::string& utf8, const char* to = "UTF-16LE")
    {
        // The UTF-8 source gets its own name, so the converted file alone carries the name that a
        // test lists. With the explicit "UTF-16LE" target iconv adds no byte order mark of its
        // own.
        dir_.Write(name + ".utf8", utf8);
        std::string command = std::string("iconv -f UTF-8 -t ") + to + " '" + dir_.Path() + "/" +
                              name + ".utf8' > '" + dir_.Path() + "/" + name + "'";
        // A fatal assertion in a helper leaves only the helper, so after a failed conversion the
        // calling test still runs on.
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    std::string Current(uint32_t index)
    {
        // The lookup takes no AppStrings, only an index: the answer comes from shared state that
        // the last construct, language change or destruct left behind. The text is copied into a
        // std::string, so a result outlives later changes to the table.
        return QelStringGetCStr(AppStringsGetStringPrivate(index));
    }

    TempDir dir_;
    std::unique_ptr<LogCapture> log_;
    const char* defaults_[4] = {"Default A", "Default B", "Default C", "Default D"};
};

TEST_F(AppStringsTest, LanguageLinesOverlayTheDefaultTable)
{
    WriteUtf16("en.txt", "a\nb\nc\n");
    WriteUtf16("fr.txt", "x\r\ny\r\nz"); // CR LF, no final ending
    const char* files[] = {"en.txt", "fr.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 2, folder.c_str(), 0};
    AppStrings strings;
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, &info, QelMallocAllocatorGet()));
    // One bit for each language file that was read: bits 0 and 1 give 1 + 2 = 3.
    EXPECT_EQ(3, info.loadedLanguages);
    EXPECT_EQ(2, AppStringsGetNumLanguages(&strings));
    // Until a language is chosen the current index is -1 and lookups answer from the defaults.
    EXPECT_EQ(-1, AppStringsGetCurrentLanguage(&strings));
    EXPECT_EQ(4u, AppStringsGetNumStrings());
    EXPECT_EQ("Default A", Current(0));

    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 1));
    EXPECT_EQ(1, AppStringsGetCurrentLanguage(&strings));
    // The CR goes with the line ending, so "x\r\n" gives "x", and the unterminated "z" still
    // counts as the third line.
    EXPECT_EQ("x", Current(0));
    EXPECT_EQ("y", Current(1));
    EXPECT_EQ("z", Current(2));
    EXPECT_EQ("Default D", Current(3)); // the last index is not translated
    EXPECT_EQ("", Current(4));          // beyond the count
    EXPECT_EQ("", Current(1000));

    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_EQ("a", Current(0));
    EXPECT_EQ("c", Current(2));

    QelString replacement;
    QelStringConstructCStr(&replacement, "replaced", QelMallocAllocatorGet());
    // Index 3 is the last of four entries. Index 4 equals the count and is refused.
    EXPECT_TRUE(AppStringsSetString(3, &replacement));
    EXPECT_FALSE(AppStringsSetString(4, &replacement));
    // The replacement is destructed before the table is read, so the entry must not depend on the
    // caller's string staying alive.
    QelStringDestruct(&replacement);
    EXPECT_EQ("replaced", Current(3));

    AppStringsDestruct(&strings);
    EXPECT_EQ(0u, AppStringsGetNumStrings());
    EXPECT_EQ("", Current(0));
}

TEST_F(AppStringsTest, TextIsConvertedToUtf8)
{
    // Two-byte, three-byte and four-byte (surrogate pair) characters.
    const std::string lines[] = {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "smile \xF0\x9F\x98\x80"};
    // In UTF-16 the first two lines need one unit for each character, while the last one ends in
    // U+1F600, stored as the pair D83D DE00 and expected back as four UTF-8 bytes.
    WriteUtf16("u.txt", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    const char* files[] = {"u.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 1, folder.c_str(), 0};
    AppStrings strings;
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, &info, QelMallocAllocatorGet()));
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 0));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], Current(i)) << i;
    AppStringsDestruct(&strings);

    // An unpaired surrogate becomes U+FFFD.
    const uint16_t units[] = {'a', 0xD800, 'b', 0xDC00};
    QelString s;
    // The length is given as 4 units because the array has no terminator. D800 is followed by 'b'
    // instead of a low surrogate, and DC00 has no high surrogate before it; each is replaced alone
    // and the 'b' between them survives.
    ASSERT_NE(nullptr, AppStringsConstructFromUtf16(&s, units, 4, QelMallocAllocatorGet()));
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_STREQ("a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD",
                 QelStringGetCStr(&s));
    QelStringDestruct(&s);
}

TEST_F(AppStringsTest, ByteOrderMarkStaysInTheFirstString)
{
    // EF BB BF is U+FEFF in UTF-8, which iconv turns into the bytes FF FE at the start of the
    // file. The parse treats it as an ordinary character, so string 0 is four bytes long.
    WriteUtf16("bom.txt", "\xEF\xBB\xBF"
                          "a\nb\nc\n");
    const char* files[] = {"bom.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 1, folder.c_str(), 0};
    AppStrings strings;
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, &info, QelMallocAllocatorGet()));
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_EQ("\xEF\xBB\xBF"
              "a",
              Current(0));
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, BadFilesLeaveTheirLanguageEmpty)
{
    WriteUtf16("two.txt", "a\nb\n"); // one line short
    // Three bytes are not a whole number of 16-bit units. The explicit length keeps the zero byte,
    // which would otherwise end the string after 'a'.
    dir_.Write("odd.txt", std::string("a\0b", 3));
    WriteUtf16("good.txt", "1\n2\n3\n");
    const char* files[] = {"two.txt", "odd.txt", "missing.txt", "good.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 4, folder.c_str(), 0};
    AppStrings strings;
    // Construction succeeds even though three of the four files are unusable; each failure costs
    // only its own language.
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, &info, QelMallocAllocatorGet()));
    // Read completely: languages 0 and 3; the odd and the missing file not.
    EXPECT_EQ((1 << 0) | (1 << 3), info.loadedLanguages);
    EXPECT_TRUE(
        log_->Contains("Table 0 with 2 entries does not match master table with 3 entries!"));
    EXPECT_TRUE(log_->Contains("length of file " + folder + "odd.txt incorrrect!"));
    EXPECT_TRUE(log_->Contains("fopen() returned error for file " + folder + "missing.txt!"));

    for (uint32_t language : {0u, 1u, 2u})
    {
        EXPECT_FALSE(AppStringsSetCurrentLanguage(&strings, language)) << language;
        EXPECT_EQ("Default A", Current(0)); // the table stays as it was
    }
    EXPECT_TRUE(log_->Contains("Table for language index 1 unavailable!"));
    EXPECT_TRUE(AppStringsSetCurrentLanguage(&strings, 3));
    EXPECT_EQ("1", Current(0));
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, UnknownLanguageFallsBackToLanguageZero)
{
    WriteUtf16("en.txt", "a\nb\nc\n");
    WriteUtf16("de.txt", "d\ne\nf\n");
    const char* files[] = {"en.txt", "de.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 2, folder.c_str(), 0};
    AppStrings strings;
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, &info, QelMallocAllocatorGet()));
    // Valid indices are 0 and 1. Index 2 still returns true, because language 0 is selected in its
    // place, so the caller learns of the switch only from the current language.
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 2));
    EXPECT_EQ(0, AppStringsGetCurrentLanguage(&strings));
    EXPECT_EQ("a", Current(0));
    EXPECT_TRUE(log_->Contains(
        "Language index 2 invalid, only 2 languages supported. Setting to default (English)!"));
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, WithoutInfoThereIsNoLanguage)
{
    AppStrings strings;
    ASSERT_NE(nullptr, AppStringsConstruct(&strings, nullptr, QelMallocAllocatorGet()));
    EXPECT_EQ(0, AppStringsGetNumLanguages(&strings));
    EXPECT_EQ(0u, AppStringsGetNumStrings());
    // With no languages at all there is nothing to fall back to, so index 0 fails just like index
    // 5.
    EXPECT_FALSE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_FALSE(AppStringsSetCurrentLanguage(&strings, 5));
    EXPECT_TRUE(log_->Contains("Table for language is empty!"));
    EXPECT_EQ("", Current(0));
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, AllocationFailureFailsTheConstruction)
{
    WriteUtf16("en.txt", "a\nb\nc\n");
    const char* files[] = {"en.txt"};
    std::string folder = dir_.Slash();
    ZeltoClientAppStringsInfo_ info = {defaults_, 4, files, 1, folder.c_str(), 0};
    AppStrings strings;
    EXPECT_EQ(nullptr, AppStringsConstruct(&strings, &info, RefusingAllocator()));
    EXPECT_EQ(0u, AppStringsGetNumStrings());

    // A file larger than the allocator's limit is an allocation failure too.
    WriteUtf16("en.txt", std::string(200, 'a') + "\nb\nc\n");
    // A copy of the allocator takes the limit, which leaves the shared malloc allocator as it was.
    // The file has 205 characters, 410 bytes in UTF-16, well over the limit of 100.
    QelAllocator limited = *QelMallocAllocatorGet();
    limited.maxSize = 100; // room for the language table, not for the file
    EXPECT_EQ(nullptr, AppStringsConstruct(&strings, &info, &limited));
    EXPECT_TRUE(log_->Contains("ReadStringFiles() returned error!"));
}

} // namespace
