/*
 * Checks Base64 encoding and decoding against fixed examples, then against the base64 command on
 * generated data. The Encode helper sizes the output, checks its terminator and returns the text,
 * and the last test decodes that text again to complete the round trip.
 */
#include "QelBase64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QelPseudoRandom.h"

namespace
{

std::string Encode(const std::string& in)
{
    // Each started group of three bytes takes four characters, plus one for the terminator: 1 byte
    // needs 4 * 1 + 1 = 5. The '?' filling ensures that a '\0' found at the end was written by the
    // encoder.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '?');
    char* end = QelBase64Encode(in.data(), in.size(), out.data());
    EXPECT_EQ(*end, '\0');
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

TEST(QelBase64, EncodesTheReferenceGroups)
{
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Encode("foobar"), "Zm9vYmFy"); // RFC 4648 section 10
}

TEST(QelBase64, DecodesGroupsAndRejectsBadText)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // A group with one '=' may be followed by another, so "YWI=YWJj" gives "ab" then "abc", but
    // nothing may follow "==". Incomplete groups and spaces are refused.
    const Case cases[] = {
        {"YWJj", true, "abc"},       {"YQ==", true, "a"},
        {"YWI=YWJj", true, "ababc"}, {"", true, ""},
        {"YQ==YQ==", false, ""},     {"YQ=x", false, ""},
        {"YQ", false, ""},           {"Y===", false, ""},
        {"YW J", false, ""},         {"Zm9vYmFy", true, "foobar"},
    };
    for (const Case& c : cases)
    {
        unsigned char out[64] = {};
        size_t n = 99;
        EXPECT_EQ(QelBase64Decode(c.text, out, &n), c.ok) << c.text;
        // Output and length are compared only after success; on failure just the return value
        // counts.
        if (c.ok)
        {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
        }
    }
}

// Round trip of pseudo-random buffers of every length mod 3, checked against
// coreutils' encoder.
TEST(QelBase64, MatchesCoreutils)
{
    QelPseudoRandomSimulator sim;
    QelPseudoRandomSimulatorConstruct(&sim, 42);
    // The lengths leave remainders 1, 2, 0, 0, 1, 2 modulo 3, so each padding form occurs twice.
    for (size_t length : {1u, 2u, 3u, 57u, 100u, 1001u})
    {
        std::string data(length, '\0');
        QelPseudoRandomSimulatorGenerateBytes(&sim, data.data(), length);
        const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/b64_input.bin";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        // -w0 turns off line wrapping, so the command's output can be compared directly with the
        // unwrapped encoder result.
        FILE* p = popen(("base64 -w0 " + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string expected;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            expected.append(buf, got);
        pclose(p);
        const std::string encoded = Encode(data);
        EXPECT_EQ(encoded, expected);
        // Three bytes per four characters is an upper bound, as padding only shortens the result.
        std::vector<unsigned char> back(encoded.size() / 4 * 3 + 1);
        size_t n = 0;
        ASSERT_TRUE(QelBase64Decode(encoded.c_str(), back.data(), &n));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), n), data);
    }
}

} // namespace
