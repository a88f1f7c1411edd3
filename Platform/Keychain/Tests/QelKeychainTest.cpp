// The keychain layer: both back ends read PEM bundles made by the openssl
// tool; DER bytes and dates are checked against what the tool reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "QelKeychain.h"
#include "QelKeychainTestSupport.h"
#include "QelKeychainTesting.h"

namespace
{

using qeltest::DerOf;
using qeltest::MakeRoot;
using qeltest::RunTool;
using qeltest::TempFolder;

// Drives the ops tables over PEM files in a temporary folder and compares the results with what
// command-line tools say about the same files. The chosen back end, the virtual script and
// SSL_CERT_FILE are all process-wide, so SetUp resets the script and TearDown restores the other
// two. A test that wants the virtual back end has to select it in its own body.
class QelKeychainTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip here returns from SetUp and keeps the test body from running; TearDown still
        // runs.
        if (!qeltest::HaveTool("openssl"))
            GTEST_SKIP() << "no openssl";
        QelKeychainVirtualReset();
    }
    void TearDown() override
    {
        // Done here and not at the end of a test, because a failed ASSERT leaves the body early.
        unsetenv("SSL_CERT_FILE");
        QelKeychainInitialize(nullptr);
    }
    std::string Bundle(std::initializer_list<std::string> parts)
    {
        std::string text;
        for (const std::string& part : parts)
            text += part;
        return m_folder.Write("bundle.crt", text);
    }
    std::string Read(const std::string& path) { return RunTool("cat " + path); }
    TempFolder m_folder{"qelkeychain"};
};

// DER in bundle order, and each notAfter as openssl prints it.
TEST_F(QelKeychainTest, LinuxBackEndReadsTheBundleNamedBySslCertFile)
{
    // The lifetimes differ, 10 and 400 days, so dates taken from the wrong certificate would not
    // match.
    const std::string a = MakeRoot(m_folder, "a", 10);
    const std::string b = MakeRoot(m_folder, "b", 400);
    // A comment between blocks, as the system bundle has, is not an error.
    setenv("SSL_CERT_FILE", Bundle({Read(a), "# comment\n", Read(b)}).c_str(), 1);
    const QelKeychainOps* ops = QelKeychainGetOps();
    EXPECT_STREQ("linux", ops->name);
    QelKeychainAnchorList list;
    ASSERT_EQ(0, ops->copyAnchors(&list));
    ASSERT_EQ(2u, list.count);
    int index = 0;
    for (const std::string& pem : {a, b})
    {
        const uint8_t* der = nullptr;
        size_t length = 0;
        ASSERT_EQ(0, ops->getData(&list, size_t(index), &der, &length));
        // DER may contain zero bytes, so the string is built with an explicit length.
        EXPECT_EQ(DerOf(pem), std::string(reinterpret_cast<const char*>(der), length));
        char date[QEL_KEYCHAIN_DATE_TEXT_SIZE];
        ASSERT_TRUE(ops->getInvalidityDate(der, length, date, sizeof(date)));
        // cut drops the "notAfter=" label, date rewrites the rest in UTC and tr removes the
        // newline: "notAfter=Jan  2 03:04:05 2030 GMT" becomes "2030-01-02 03:04:05 +0000".
        const std::string expected =
            RunTool("date -u -d \"$(openssl x509 -in " + pem +
                    " -noout -enddate | cut -d= -f2)\" '+%Y-%m-%d %H:%M:%S +0000' | tr -d '\\n'");
        EXPECT_EQ(expected, date);
        ++index;
    }
    const uint8_t* der = nullptr;
    size_t length = 0;
    // With two anchors the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(EINVAL, ops->getData(&list, 2, &der, &length));
    EXPECT_TRUE(ops->supportsInvalidityDate());
    ops->releaseAnchors(&list);
    EXPECT_EQ(0u, list.count);
}

TEST_F(QelKeychainTest, LinuxBackEndDefaultsToTheSystemBundle)
{
    // A value inherited from the environment would take precedence over the default path.
    unsetenv("SSL_CERT_FILE");
    const char kSystem[] = "/etc/ssl/certs/ca-certificates.crt";
    if (access(kSystem, R_OK) != 0)
        GTEST_SKIP() << "no system bundle";
    QelKeychainAnchorList list;
    ASSERT_EQ(0, kQelKeychainLinuxOps.copyAnchors(&list));
    // grep counts the lines that open a block, so a certificate listed twice has to appear twice
    // in the list as well.
    const std::string count =
        RunTool(std::string("grep -c 'BEGIN CERTIFICATE' ") + kSystem + " | tr -d '\\n'");
    EXPECT_EQ(count, std::to_string(list.count));
    kQelKeychainLinuxOps.releaseAnchors(&list);
}

// One failing bundle; the name becomes the suffix of the generated test's name, so it may hold
// only letters, digits and underscores.
struct BadBundle
{
    const char* name;
    const char* text; // nullptr: no file at all
    int32_t status;
};

class QelKeychainBadBundleTest : public QelKeychainTest,
                                 public ::testing::WithParamInterface<BadBundle>
{
};

TEST_P(QelKeychainBadBundleTest, FailsWithItsStatusAndAnEmptyList)
{
    const BadBundle& c = GetParam();
    const std::string path =
        c.text != nullptr ? m_folder.Write("bad.crt", c.text) : m_folder.Path() + "/missing.crt";
    // The virtual back end passes the reader's status through unchanged when no failure is
    // scripted, so these cases test the shared bundle reader.
    QelKeychainInitialize(&kQelKeychainVirtualOps);
    QelKeychainVirtualSetBundle(path.c_str());
    QelKeychainAnchorList list;
    EXPECT_EQ(c.status, QelKeychainGetOps()->copyAnchors(&list));
    EXPECT_EQ(0u, list.count);
    // The list was passed in uninitialised, so a null pointer here shows that the failing copy
    // itself cleared it.
    EXPECT_EQ(nullptr, list.items);
    EXPECT_NE(nullptr, QelKeychainStatusText(c.status));
}

// The second case fails as text, since '!' is outside the base64 alphabet. The third is valid
// base64, but its four characters yield just three bytes, too few for a certificate.
INSTANTIATE_TEST_SUITE_P(
    Cases, QelKeychainBadBundleTest,
    ::testing::Values(BadBundle{"Missing", nullptr, ENOENT},
                      BadBundle{"NotBase64",
                                "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
                                QEL_KEYCHAIN_STATUS_DECODE},
                      BadBundle{"NotACertificate",
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                                QEL_KEYCHAIN_STATUS_DECODE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QelKeychainTest, VirtualBackEndScriptsFailuresAndAnEmptyStore)
{
    QelKeychainInitialize(&kQelKeychainVirtualOps);
    const QelKeychainOps* ops = QelKeychainGetOps();
    QelKeychainAnchorList list;
    ASSERT_EQ(0, ops->copyAnchors(&list)); // no bundle: no anchor
    EXPECT_EQ(0u, list.count);

    // A root's own PEM file serves as a bundle of one.
    QelKeychainVirtualSetBundle(MakeRoot(m_folder, "v", 5).c_str());
    QelKeychainVirtualFailCopy(EACCES);
    // A failed copy leaves the list empty, so it can be filled again without a release.
    EXPECT_EQ(EACCES, ops->copyAnchors(&list));
    ASSERT_EQ(0, ops->copyAnchors(&list)); // once only
    ASSERT_EQ(1u, list.count);
    // Scripted after the copy succeeded: the failure is looked up when the data is requested, not
    // when the list is made.
    QelKeychainVirtualFailData(0, EIO);
    const uint8_t* der = nullptr;
    size_t length = 0;
    EXPECT_EQ(EIO, ops->getData(&list, 0, &der, &length));
    ops->releaseAnchors(&list);

    QelKeychainVirtualSetSupportsInvalidityDate(false);
    EXPECT_FALSE(ops->supportsInvalidityDate());
    char date[QEL_KEYCHAIN_DATE_TEXT_SIZE];
    const uint8_t junk[3] = {1, 2, 3};
    // The bytes are refused for not being a certificate; the flag switched off above plays no part
    // in getInvalidityDate.
    EXPECT_FALSE(ops->getInvalidityDate(junk, sizeof(junk), date, sizeof(date)));
}

} // namespace
