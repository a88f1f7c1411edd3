// The trusted certificate export against roots made by the openssl tool:
// what it keeps, the PEM text line by line, and that openssl verifies a
// leaf with the exported file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "AppCertificateStore.h"
#include "AppCertificateStoreInternal.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"

namespace
{

using qeltest::DerOf;
using qeltest::MakeLeaf;
using qeltest::MakeRoot;
using qeltest::RunTool;
using qeltest::TempFolder;

// Runs the export against the virtual keychain operations instead of the real ones. A test gives
// the store its roots through Anchors, then calls Export and compares the file text. The keychain
// state lies outside the fixture object, so it is reset on both sides of a test, while each test
// gets its own m_folder.
class AppCertificateStoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but gtest still calls TearDown, which
        // therefore must not rely on the two calls below.
        if (!qeltest::HaveTool("openssl"))
            GTEST_SKIP() << "no openssl";
        // Clears anchors and planned failures an earlier test could have left, before the virtual
        // operations are installed.
        QelKeychainVirtualReset();
        QelKeychainInitialize(&kQelKeychainVirtualOps);
    }
    void TearDown() override
    {
        QelKeychainVirtualReset();
        QelKeychainInitialize(nullptr);
    }
    std::string Export()
    {
        // The empty certificate folder is shorter than two characters, so the file lands in the
        // first argument's folder, where Read looks for it. ASSERT_TRUE can't be used here because
        // it needs a function returning void.
        EXPECT_TRUE(AppCertificateStoreInitialize(m_folder.Path().c_str(), "", "/opt"));
        return m_folder.Read("ca-certificates.crt");
    }
    // The bundle of the given PEM files, in order, as the store's anchors.
    void Anchors(const std::vector<std::string>& pems)
    {
        std::string text;
        for (const std::string& pem : pems)
            text += RunTool("cat " + pem);
        QelKeychainVirtualSetBundle(m_folder.Write("anchors.pem", text).c_str());
    }
    TempFolder m_folder{"appcertstore"};
};

TEST_F(AppCertificateStoreTest, ExportsTheUnexpiredRootsThatOpensslThenTrusts)
{
    if (!qeltest::HaveTool("faketime"))
        GTEST_SKIP() << "no faketime";
    const std::string first = MakeRoot(m_folder, "first", 365);
    const std::string expired = MakeRoot(m_folder, "expired", 2, 10); // ended 8 days ago
    const std::string last = MakeRoot(m_folder, "last", 30);
    // The expired root stands between the live ones, so an export that stopped at it instead of
    // skipping it would lose "last".
    Anchors({first, expired, last});
    const std::string text = Export();

    // Exactly the two live roots, in store order, each block the base64 of
    // its DER in the lines base64 -w 64 writes.
    std::string expected;
    // The output of base64 ends with a newline of its own, which puts the END line on a separate
    // line.
    for (const std::string& pem : {first, last})
        expected += "-----BEGIN CERTIFICATE-----\n" +
                    RunTool("openssl x509 -in " + pem + " -outform DER | base64 -w 64") +
                    "-----END CERTIFICATE-----\n";
    EXPECT_EQ(expected, text);

    const std::string exported = m_folder.Path() + "/ca-certificates.crt";
    const std::string leaf = MakeLeaf(m_folder, "leaf", "last");
    bool ok = false;
    RunTool("openssl verify -CAfile " + exported + " " + leaf, &ok);
    EXPECT_TRUE(ok);
    // A leaf of the skipped root finds no anchor.
    const std::string stranded = MakeLeaf(m_folder, "stranded", "expired");
    // Ignoring dates leaves the missing issuer as the reason for failure, rather than the age of
    // the expired root.
    RunTool("openssl verify -no_check_time -CAfile " + exported + " " + stranded, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(AppCertificateStoreTest, ReplacesTheFileAndAnEmptyStoreLeavesItEmpty)
{
    m_folder.Write("ca-certificates.crt", "old text\n");
    // No anchors are set yet, so the export succeeds with nothing to write and must still remove
    // the old text.
    EXPECT_EQ("", Export());
    Anchors({MakeRoot(m_folder, "one", 5)});
    const std::string once = Export();
    EXPECT_EQ(once, Export()); // replaced, not appended
}

// The file lies in the certificate folder when it has two characters or more.
TEST_F(AppCertificateStoreTest, ChoosesTheFolder)
{
    struct Case
    {
        const char* log;
        const char* certificates;
        const char* path;
    } cases[] = {
        {"/logs/", "/c", "/c/ca-certificates.crt"},
        {"/logs/", "/", "/logs/ca-certificates.crt"},
        {"/logs", nullptr, "/logs/ca-certificates.crt"},
        {"/logs/", "/certs/", "/certs/ca-certificates.crt"},
    };
    // "/" has one character and falls back to the log folder, as null does. A slash is added only
    // where the folder lacks one: "/c" gains it, "/certs/" keeps its own.
    for (const Case& c : cases)
    {
        ASSERT_TRUE(AppCertificateStoreSetPathToCertificateFile_(c.log, c.certificates));
        EXPECT_STREQ(c.path, AppCertificateStoreGetPath_()) << c.log;
    }
    // With a slash and the 19 characters of the file name this makes a path of 1030 characters,
    // which must be refused rather than cut short.
    const std::string tooLong(1010, 'x');
    EXPECT_FALSE(AppCertificateStoreSetPathToCertificateFile_("/", tooLong.c_str()));
    EXPECT_FALSE(AppCertificateStoreGetBaseCertificateFile_("/opt"));
}

TEST_F(AppCertificateStoreTest, FailuresAreReportedAndKeepWhatWasWritten)
{
    Anchors({MakeRoot(m_folder, "a", 5), MakeRoot(m_folder, "b", 5)});
    QelKeychainVirtualFailCopy(EACCES);
    EXPECT_FALSE(AppCertificateStoreInitialize(m_folder.Path().c_str(), nullptr, nullptr));
    EXPECT_EQ("", m_folder.Read("ca-certificates.crt"));

    // The index counts from 0: the first root is written and the second fails. The copy must work
    // again by now, or there would be no first block.
    QelKeychainVirtualFailData(1, EIO);
    EXPECT_FALSE(AppCertificateStoreInitialize(m_folder.Path().c_str(), nullptr, nullptr));
    const std::string text = m_folder.Read("ca-certificates.crt");
    // The END line with its newline is 26 characters, so the first one found must also finish the
    // file. If none is found, npos + 26 wraps to 25, which doesn't match an empty file.
    EXPECT_EQ(text.find("-----END CERTIFICATE-----\n") + 26, text.size()); // the first block only
    EXPECT_NE(std::string::npos, text.find("-----BEGIN CERTIFICATE-----\n"));

    const std::string missing = m_folder.Path() + "/none/";
    EXPECT_FALSE(AppCertificateStoreInitialize("", missing.c_str(), nullptr));
}

TEST_F(AppCertificateStoreTest, ASystemWithoutTheDateTestKeepsEveryCertificate)
{
    if (!qeltest::HaveTool("faketime"))
        GTEST_SKIP() << "no faketime";
    const std::string expired = MakeRoot(m_folder, "old", 1, 5);
    // Shows that the root counts as expired while the date test is available, so its export below
    // can only come from switching that off. Both DerOf temporaries live until the call has
    // returned.
    ASSERT_TRUE(IsCertificateExpired(reinterpret_cast<const uint8_t*>(DerOf(expired).data()),
                                     DerOf(expired).size()));
    QelKeychainVirtualSetSupportsInvalidityDate(false);
    EXPECT_FALSE(DoWeCheck());
    EXPECT_FALSE(IsCertificateExpired(nullptr, 0));
    Anchors({expired});
    EXPECT_NE(std::string::npos, Export().find("BEGIN CERTIFICATE"));
}

// Gives the date in the local time zone, so the expectations below hold only if IsDateInFuture
// also reads a date as local time.
std::string LocalDate(int daysFromNow)
{
    const time_t when = time(nullptr) + time_t(daysFromNow) * 86400;
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
}

TEST(AppCertificateDateTest, ADateStandsForItsFirstInstant)
{
    EXPECT_TRUE(IsDateInFuture((LocalDate(1) + " 00:00:00 +0000").c_str()));
    EXPECT_TRUE(IsDateInFuture(LocalDate(400).c_str()));
    // The time of day after the date is ignored: today began at midnight, so even its last second
    // isn't in the future.
    EXPECT_FALSE(IsDateInFuture((LocalDate(0) + " 23:59:59 +0000").c_str())); // begun already
    EXPECT_FALSE(IsDateInFuture(LocalDate(-1).c_str()));
    // The year 2999 would be in the future if these were accepted, so false shows that parsing
    // refused them. 2999-02-30 needs an explicit check, since mktime would turn it into March 2.
    for (const char* bad : {"", "(null)", " 2999-01-01", "2999-1-01", "2999-02-30", "2999-13-01",
                            "2999-01-01x", "29990101"})
        EXPECT_FALSE(IsDateInFuture(bad)) << bad;
    EXPECT_FALSE(IsDateInFuture(nullptr));
}

// The line breaks of the encoder: 1 byte, exactly two lines, a partial one.
TEST(AppCertificateBase64Test, BreaksLinesAndEndsEveryOne)
{
    struct Case
    {
        size_t length;
        size_t lineLength;
        const char* text;
    } cases[] = {
        {1, 64, "AA==\n"},
        {0, 64, ""},
        {6, 4, "AAAA\nAAAA\n"},
        {7, 4, "AAAA\nAAAA\nAA==\n"},
    };
    // 7 bytes become 12 characters, which is three lines of 4, the last padded as "AA==". For 0
    // bytes the vector's data() may be null, and the encoder must still succeed and write no
    // newline.
    for (const Case& c : cases)
    {
        FILE* file = tmpfile();
        ASSERT_NE(nullptr, file);
        const std::vector<uint8_t> zeros(c.length, 0);
        ASSERT_TRUE(AppUtilBase64EncodeToFile(file, zeros.data(), zeros.size(), c.lineLength));
        std::string text(256, '\0');
        // A stream that was just written must be repositioned before it is read.
        rewind(file);
        text.resize(fread(text.data(), 1, text.size(), file));
        fclose(file);
        EXPECT_EQ(c.text, text) << c.length;
    }
    // 96 bytes are 128 characters: two full lines, no empty third.
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    const std::vector<uint8_t> bytes(96, 0xff);
    ASSERT_TRUE(AppUtilBase64EncodeToFile(file, bytes.data(), bytes.size(), 64));
    // The position after writing is the byte count: 128 characters plus 2 newlines. An empty third
    // line would make it 131.
    EXPECT_EQ(130, ftell(file));
    fclose(file);
}

} // namespace
