// The protected zone: its slots, the enciphered image checked against the
// openssl tool, another machine's identity, and the HTTP data encoder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AppConfigurationZone.h"
#include "AppCryptography.h"
#include "AppCryptographyInternal.h"
#include "Platform/Keychain/Tests/QelKeychainTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "ZeltoClientTesting.h"

namespace
{

using qeltest::RunTool;
using qeltest::TempFolder;

// Checks that a 5664-byte zone of texts survives enciphering into an image and back, and that
// images which can't be opened leave nothing behind. The fixture pins the machine id, because the
// cipher's key and vector depend on it; the id is shared state, so it must be set before an image
// is made and stay the same until that image is read. Zone tests mostly go from FilledZone through
// Image to a decipher call into a second buffer. The HTTP encoder test stands apart, without the
// fixture, and undoes the encoding by hand.
const char kMachine[] = "0123456789abcdef0123456789abcdef01234567";
// Differs from the first id within its first 8 characters too, so switching ids changes the vector
// as well as the key.
const char kOtherMachine[] = "fedcba9876543210fedcba9876543210fedcba98";

class AppProtectedZoneTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A failure here leaves SetUp at once; gtest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(QelOsInitialize());
        UseIdentity(kMachine);
    }
    void TearDown() override
    {
        // Both calls are needed so that no test identity stays behind for later tests in the same
        // process.
        AppMachineSetEndpointIdForTesting(nullptr);
        AppCryptographyForgetIdentityForTesting();
        QelOsUninitialize();
    }
    static void UseIdentity(const char* id)
    {
        AppMachineSetEndpointIdForTesting(id);
        // Must follow the change of id, so that the next cipher call derives its key from the new
        // id and not from an identity kept from earlier.
        AppCryptographyForgetIdentityForTesting();
    }
    // A zone with every slot set.
    static std::vector<uint8_t> FilledZone()
    {
        // Zeroed first, so the bytes behind each short text are known and whole zones can be
        // compared.
        std::vector<uint8_t> zone(APP_PROTECTED_ZONE_SIZE, 0);
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_PASSWORD, "secret");
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_WEB_PROXY_PASSWORD, "proxy pw");
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_AUTH_TOKEN, "token");
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_PASSPHRASE, "pass phrase");
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_EXTERNAL_ACCESS_TOKEN, "ext");
        for (int i = 0; i < APP_PROTECTED_ZONE_DOMAINS; ++i)
            AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_DOMAIN_0 + i,
                                    ("d" + std::to_string(i) + ".example.com").c_str());
        return zone;
    }
    static std::vector<uint8_t> Image(const std::vector<uint8_t>& zone)
    {
        // The cipher pads to whole 8-byte blocks, and 5664 is already a multiple of 8, so a full
        // block is added: 5672 bytes. The slack makes room for it, and the length reported back
        // trims the rest.
        std::vector<uint8_t> image(APP_PROTECTED_ZONE_SIZE + APP_CRYPTOGRAPHY_SLACK);
        uint32_t length = 0;
        // EXPECT and not ASSERT, since gtest's ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_EQ(0, AppProtectedZoneEncipher(zone.data(), image.data(), &length, nullptr));
        image.resize(length);
        return image;
    }
    static std::string Hex(const uint8_t* bytes, size_t n)
    {
        std::string text;
        // Two digits and the terminator that snprintf writes.
        char pair[3];
        for (size_t i = 0; i < n; ++i)
        {
            std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
            text += pair;
        }
        return text;
    }
};

// 5664 bytes become 5672 and come back with equal check blocks at both ends.
TEST_F(AppProtectedZoneTest, CipherRoundTripsWithCheckBlocks)
{
    std::vector<uint8_t> buffer(APP_PROTECTED_ZONE_SIZE + APP_CRYPTOGRAPHY_SLACK, 0);
    // Only bytes 16 to 5647 get a pattern; the 16 at each end are left to the cipher for its check
    // blocks.
    for (size_t i = 16; i < APP_PROTECTED_ZONE_SIZE - 16; ++i)
        buffer[i] = uint8_t(i * 7);
    // The cipher works in place, so the comparison needs a copy taken beforehand.
    const std::vector<uint8_t> original = buffer;
    uint32_t length = APP_PROTECTED_ZONE_SIZE;
    ASSERT_EQ(0, AppCryptographyCryptBuffer(buffer.data(), &length, 1, nullptr));
    EXPECT_EQ(5672u, length);
    ASSERT_EQ(0, AppCryptographyCryptBuffer(buffer.data(), &length, 0, nullptr));
    EXPECT_EQ(5664u, length);
    EXPECT_EQ(0, std::memcmp(buffer.data(), buffer.data() + length - 16, 16));
    EXPECT_TRUE(std::equal(buffer.begin() + 16, buffer.begin() + 5648, original.begin() + 16));
}

// The image is exactly what `openssl enc -des-ede3-cbc` makes of the same
// plaintext with the derived key and vector, and openssl deciphers it back.
TEST_F(AppProtectedZoneTest, ImageEqualsOpensslTripleDesCbc)
{
    if (!qeltest::HaveTool("openssl"))
        GTEST_SKIP() << "no openssl";
    const std::vector<uint8_t> image = Image(FilledZone());
    ASSERT_EQ(size_t(APP_PROTECTED_ZONE_IMAGE_SIZE), image.size());
    // The plaintext that went in: the image deciphered by the cipher itself.
    std::vector<uint8_t> plain(image);
    plain.resize(image.size() + APP_CRYPTOGRAPHY_SLACK);
    uint32_t length = uint32_t(image.size());
    // FilledZone's bytes would not do as plaintext here, because enciphering adds fresh check
    // values. Deciphering the image recovers the ones it really holds.
    ASSERT_EQ(0, AppCryptographyCryptBuffer(plain.data(), &length, 0, nullptr));
    plain.resize(length);

    uint8_t key[24], iv[8];
    ASSERT_TRUE(AppCryptographyGetKeyForTesting(key, iv));
    // The vector is the first 8 bytes of the machine id.
    EXPECT_EQ(0, std::memcmp(iv, kMachine, 8));
    TempFolder folder("appzone");
    const std::string plainPath =
        folder.Write("plain.bin", std::string(plain.begin(), plain.end()));
    const std::string imagePath =
        folder.Write("image.bin", std::string(image.begin(), image.end()));
    // With key and vector given as hex, openssl derives nothing from a password and writes no salt
    // header, so its output can match the image byte for byte.
    const std::string args = " -K " + Hex(key, 24) + " -iv " + Hex(iv, 8);
    EXPECT_EQ(std::string(image.begin(), image.end()),
              RunTool("openssl enc -des-ede3-cbc" + args + " -in " + plainPath));
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              RunTool("openssl enc -d -des-ede3-cbc" + args + " -in " + imagePath));
}

TEST_F(AppProtectedZoneTest, ZoneComesBackFromItsImage)
{
    const std::vector<uint8_t> zone = FilledZone();
    const std::vector<uint8_t> image = Image(zone);
    // Filled with a non-zero value, so any byte that deciphering fails to write shows up in the
    // comparison.
    std::vector<uint8_t> back(APP_PROTECTED_ZONE_SIZE, 0xEE);
    ASSERT_EQ(0,
              AppProtectedZoneDecipher(image.data(), uint32_t(image.size()), back.data(), nullptr));
    // The first 16 bytes are skipped because they belong to the check values. The comparison does
    // run to the end, so the check copy in the tail must come back as the zeros the zone had
    // there.
    EXPECT_TRUE(std::equal(zone.begin() + 16, zone.end(), back.begin() + 16));
    EXPECT_STREQ("secret", AppProtectedZoneGetText(back.data(), APP_PROTECTED_ZONE_PASSWORD));
    EXPECT_STREQ("d9.example.com",
                 AppProtectedZoneGetText(back.data(), APP_PROTECTED_ZONE_DOMAIN_0 + 9));
    EXPECT_EQ(10u, AppProtectedZoneCountDomains(back.data()));
}

// The check values come from the random source: two images of one zone
// made in the same second differ.
TEST_F(AppProtectedZoneTest, CheckValuesAreFreshForEveryImage)
{
    const std::vector<uint8_t> zone = FilledZone();
    // The same seed before both images would make them equal if the check values came from rand().
    srand(1);
    const std::vector<uint8_t> a = Image(zone);
    srand(1);
    const std::vector<uint8_t> b = Image(zone);
    EXPECT_NE(a, b);
}

// Another machine's identity, a damaged first block, a cut image: 3 or 4,
// never 0, and an empty zone.
TEST_F(AppProtectedZoneTest, ForeignOrDamagedImagesGiveAnEmptyZone)
{
    const std::vector<uint8_t> image = Image(FilledZone());
    std::vector<uint8_t> zone(APP_PROTECTED_ZONE_SIZE, 0xEE);
    const std::vector<uint8_t> empty(APP_PROTECTED_ZONE_SIZE, 0);

    UseIdentity(kOtherMachine);
    int32_t result =
        AppProtectedZoneDecipher(image.data(), uint32_t(image.size()), zone.data(), nullptr);
    // Under a wrong key the padding nearly always turns out invalid, which gives 3. By chance it
    // can look valid, and then the differing check blocks give 4.
    EXPECT_TRUE(result == 3 || result == 4) << result;
    EXPECT_EQ(empty, zone);

    UseIdentity(kMachine);
    std::vector<uint8_t> damaged = image;
    // In CBC this garbles plaintext bytes 0 to 7 and flips one bit in byte 11, all within the
    // leading check block. The padding at the far end stays intact, so the result is 4 and not 3.
    damaged[3] ^= 0x01; // the first block: its check values change
    EXPECT_EQ(4, AppProtectedZoneDecipher(damaged.data(), uint32_t(damaged.size()), zone.data(),
                                          nullptr));
    EXPECT_EQ(empty, zone);
    // 5672 - 3 = 5669 is not a multiple of the 8-byte block, so the cipher itself fails.
    EXPECT_EQ(3, AppProtectedZoneDecipher(image.data(), uint32_t(image.size() - 3), zone.data(),
                                          nullptr));
    EXPECT_EQ(empty, zone);

    // No identity to key with.
    UseIdentity("short id");
    uint32_t length = 0;
    std::vector<uint8_t> out(APP_PROTECTED_ZONE_SIZE + APP_CRYPTOGRAPHY_SLACK);
    EXPECT_EQ(1, AppProtectedZoneEncipher(empty.data(), out.data(), &length, nullptr));
    EXPECT_EQ(0u, length);
}

// How much of a text each slot keeps, directly and across a stored image.
TEST_F(AppProtectedZoneTest, SlotsCutTheirTexts)
{
    struct Case
    {
        int slot;
        size_t kept;
    } cases[] = {
        {APP_PROTECTED_ZONE_PASSWORD, 255},
        {APP_PROTECTED_ZONE_WEB_PROXY_PASSWORD, 255},
        {APP_PROTECTED_ZONE_AUTH_TOKEN, 255},
        {APP_PROTECTED_ZONE_PASSPHRASE, 1023},
        {APP_PROTECTED_ZONE_EXTERNAL_ACCESS_TOKEN, 1023},
        {APP_PROTECTED_ZONE_DOMAIN_0, 255},
        {APP_PROTECTED_ZONE_DOMAIN_0 + 8, 255},
        {APP_PROTECTED_ZONE_DOMAIN_0 + 9, 239}, // its tail carries the check copy
    };
    std::vector<uint8_t> zone(APP_PROTECTED_ZONE_SIZE, 0);
    for (const Case& c : cases)
    {
        // Longer than the largest limit of 1023, with a different letter for each slot so that
        // text spilling into a neighbour can be recognised.
        const std::string text(1100, char('a' + c.slot));
        AppProtectedZoneSetText(zone.data(), c.slot, text.c_str());
        EXPECT_EQ(text.substr(0, c.kept), AppProtectedZoneGetText(zone.data(), c.slot)) << c.slot;
    }
    // A 250-character tenth domain reads back as its first 239, also after
    // a store and a load; the neighbours are untouched.
    const std::string name = std::string(200, 'n') + std::string(50, 'x');
    // The 239 characters kept are the 200 n's and the first 39 x's.
    AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_DOMAIN_0 + 9, name.c_str());
    const std::vector<uint8_t> image = Image(zone);
    std::vector<uint8_t> back(APP_PROTECTED_ZONE_SIZE);
    ASSERT_EQ(0,
              AppProtectedZoneDecipher(image.data(), uint32_t(image.size()), back.data(), nullptr));
    EXPECT_EQ(name.substr(0, 239),
              AppProtectedZoneGetText(back.data(), APP_PROTECTED_ZONE_DOMAIN_0 + 9));
    // The ninth domain was set before the tenth was overwritten, so its full 255 letters show that
    // neither the write nor the check copy reached it.
    EXPECT_EQ(std::string(255, char('a' + APP_PROTECTED_ZONE_DOMAIN_0 + 8)),
              AppProtectedZoneGetText(back.data(), APP_PROTECTED_ZONE_DOMAIN_0 + 8));
    // Null clears the slot just as an empty text does.
    AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_PASSWORD, nullptr);
    EXPECT_STREQ("", AppProtectedZoneGetText(zone.data(), APP_PROTECTED_ZONE_PASSWORD));
    // An index one past the last slot reads as an empty string, not as a null pointer.
    EXPECT_STREQ("", AppProtectedZoneGetText(zone.data(), APP_PROTECTED_ZONE_NUM_SLOTS));
}

TEST_F(AppProtectedZoneTest, DomainCountStopsAtTheFirstEmptySlot)
{
    std::vector<uint8_t> zone(APP_PROTECTED_ZONE_SIZE, 0);
    EXPECT_EQ(0u, AppProtectedZoneCountDomains(zone.data()));
    for (int i = 0; i < 3; ++i)
        AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_DOMAIN_0 + i, "example.org");
    EXPECT_EQ(3u, AppProtectedZoneCountDomains(zone.data()));
    // Leaves a gap: domains 0 and 2 are still set, but counting ends at slot 1 and gives 1.
    // Domains therefore have to be stored without gaps.
    AppProtectedZoneSetText(zone.data(), APP_PROTECTED_ZONE_DOMAIN_0 + 1, "");
    EXPECT_EQ(1u, AppProtectedZoneCountDomains(zone.data()));
}

// The encoder's text decoded by the rule it is built on.
TEST(AppCryptographyHttpDataTest, EncodesTheDataWhereTheHeaderSays)
{
    const uint8_t keys[11] = {0x5C, 0xE1, 0x37, 0x8A, 0x02, 0xBF, 0x64, 0x19, 0xD8, 0x4B, 0xA6};
    // Covers no data, a little and a lot, in an even, an odd and a very short output.
    for (uint32_t dataLength : {0u, 5u, 40u})
        for (uint32_t outLength : {96u, 97u, 20u})
        {
            std::vector<uint8_t> data(dataLength);
            for (uint32_t i = 0; i < dataLength; ++i)
                data[i] = uint8_t(i * 13 + 1);
            // The four extra characters are guards; # is no hex digit, so an overrun can't be
            // mistaken for output.
            std::string out(outLength + 4, '#');
            ASSERT_EQ(
                0, AppCryptographyEncodeHttpData(out.data(), outLength, data.data(), dataLength));
            EXPECT_EQ("####", out.substr(outLength)); // not terminated, nothing beyond
            for (uint32_t i = 0; i < outLength; ++i)
                EXPECT_TRUE(std::isxdigit(uint8_t(out[i])) && !std::isupper(uint8_t(out[i])));
            // The position counts characters, not bytes: each byte takes two hex digits.
            const auto byteAt = [&](uint32_t at)
            { return uint8_t(std::stoul(out.substr(at, 2), nullptr, 16)); };
            const uint8_t seed = byteAt(0);
            const uint8_t second = byteAt(2);
            // The second byte of the header decides where the data region begins, so the decoder
            // needs it before it can find anything else.
            const uint32_t start = AppCryptographyHttpDataStart(second, outLength, dataLength);
            EXPECT_EQ(0u, start % 2);
            EXPECT_GE(start, 8u);
            // The region takes two digits for the length and two per data byte. For 40 bytes that
            // is 82, and with a start of at least 8 it can't fit in 20 characters.
            if (start + 2 * dataLength + 2 > outLength)
                continue; // the region does not fit: cut
            // The length is masked with the seed alone, while the data bytes also take a key from
            // the table.
            EXPECT_EQ(uint8_t(dataLength ^ seed), byteAt(start));
            // The key index runs one ahead of the data and wraps: byte 0 uses entry 1, byte 10
            // uses entry 0.
            for (uint32_t i = 0; i < dataLength; ++i)
                EXPECT_EQ(data[i], uint8_t(byteAt(start + 2 + 2 * i) ^ seed ^ keys[(i + 1) % 11]))
                    << i;
        }
    // An output of 3 characters can't even hold the two header bytes; the encoder must still stay
    // within it, here with null data of length 0.
    std::string shortOut(6, '#');
    AppCryptographyEncodeHttpData(shortOut.data(), 3, nullptr, 0);
    EXPECT_EQ("###", shortOut.substr(3));
}

} // namespace
