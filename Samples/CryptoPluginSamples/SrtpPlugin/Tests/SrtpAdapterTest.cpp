// The own AES counter mode and HMAC-SHA1 adapters, driven directly and
// through libsrtp's type self test: the published RFC 3711 B.2, RFC 6188 7.1
// and RFC 2202 vectors, and libsrtp2's own test case for each type id.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SrtpCryptoAdaptersInternal.h"
#include "SrtpPlugIn.h"
#include "SrtpPlugInTesting.h"
#include "SrtpTestSupport.h"

// libsrtp2 exports the test cases of its native types without declaring them.
extern "C" const srtp_cipher_test_case_t srtp_aes_icm_128_test_case_0;
extern "C" const srtp_cipher_test_case_t srtp_aes_icm_192_test_case_0;
extern "C" const srtp_cipher_test_case_t srtp_aes_icm_256_test_case_0;
extern "C" const srtp_auth_test_case_t srtp_hmac_test_case_0;

namespace
{
class SrtpAdapterTest : public SrtpTest
{
};

// Hex strings; keyAndSalt holds the salt directly behind the key, as the adapter takes them.
struct KeyStreamCase
{
    const char* name;
    const char* keyAndSalt;
    const char* keyStream;
};

// Counter mode XORs the key stream onto the data, so encrypting zeroes yields the key stream
// itself, which can be compared with the published one.
TEST_F(SrtpAdapterTest, KeyStreamsOfThePublishedVectors)
{
    const KeyStreamCase cases[] = {
        {"RFC 3711 B.2", "2b7e151628aed2a6abf7158809cf4f3cf0f1f2f3f4f5f6f7f8f9fafbfcfd",
         "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"
         "41e95b3bb0a2e8dd477901e4fca894c0"},
        {"RFC 6188 7.1",
         "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98"
         "f0f1f2f3f4f5f6f7f8f9fafbfcfd",
         "92bdd28a93c3f52511c677d08b5515a49da71b2378a854f67050756ded165bac"
         "63c4868b7096d88421b563b8c94c9a31"},
    };
    for (const KeyStreamCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes key = Unhex(c.keyAndSalt);
        const Bytes expected = Unhex(c.keyStream);
        srtp_cipher_t* cipher = nullptr;
        // The length covers key and salt and selects the AES size: 16 + 14 = 30 octets for the
        // first case, 32 + 14 = 46 for the second.
        ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_alloc(&cipher, int(key.size()), 0));
        EXPECT_EQ(int(key.size()), cipher->key_len);
        ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_context_init(cipher->state, key.data()));
        // A zero IV leaves the salt as the start of the counter, as the published vectors assume.
        uint8_t iv[16] = {};
        ASSERT_EQ(srtp_err_status_ok,
                  zelto_aes_icm_set_iv(cipher->state, iv, srtp_direction_encrypt));
        Bytes buffer(expected.size(), 0); // 48 octets: the last block starts a new counter
        unsigned length = unsigned(buffer.size());
        ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_encrypt(cipher->state, buffer.data(), &length));
        EXPECT_EQ(Hex(expected), Hex(buffer));
        EXPECT_EQ(srtp_err_status_ok, zelto_aes_icm_dealloc(cipher));
    }
    // A count above 0 would mean that a cipher object outlived its dealloc.
    EXPECT_EQ(0, SrtpAesIcmGetReferenceCountForTesting());
}

// Walks one cipher through its states, so the order of the calls is the test: keyed but without an
// IV, with a fresh IV, then with a used one.
TEST_F(SrtpAdapterTest, CipherRefusesWhatItCannotDo)
{
    srtp_cipher_t* cipher = nullptr;
    // 32 octets would be a bare AES-256 key; the lengths that include the 14-octet salt are 30, 38
    // and 46.
    EXPECT_EQ(srtp_err_status_bad_param, zelto_aes_icm_alloc(&cipher, 32, 0));
    EXPECT_EQ(nullptr, cipher);
    EXPECT_EQ(0, SrtpAesIcmGetReferenceCountForTesting());

    const Bytes key = Unhex("2b7e151628aed2a6abf7158809cf4f3cf0f1f2f3f4f5f6f7f8f9fafbfcfd");
    ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_alloc(&cipher, 30, 0));
    EXPECT_EQ(1, SrtpAesIcmGetReferenceCountForTesting());
    ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_context_init(cipher->state, key.data()));
    uint8_t buffer[16] = {};
    // The length is passed by pointer and has to be set again before the next call with data.
    unsigned length = 0;
    EXPECT_EQ(srtp_err_status_ok, zelto_aes_icm_encrypt(cipher->state, buffer, &length))
        << "0 octets need no IV";
    length = sizeof buffer;
    EXPECT_EQ(srtp_err_status_bad_param, zelto_aes_icm_encrypt(cipher->state, buffer, &length))
        << "no IV yet";
    uint8_t iv[16] = {};
    ASSERT_EQ(srtp_err_status_ok, zelto_aes_icm_set_iv(cipher->state, iv, srtp_direction_encrypt));
    EXPECT_EQ(srtp_err_status_ok, zelto_aes_icm_encrypt(cipher->state, buffer, &length));
    // Reusing an IV would put the same key stream on two packets, and XORing those would cancel it
    // out. A new packet needs a new set_iv first.
    EXPECT_EQ(srtp_err_status_bad_param, zelto_aes_icm_encrypt(cipher->state, buffer, &length))
        << "a second packet under the same IV";
    EXPECT_EQ(srtp_err_status_ok, zelto_aes_icm_dealloc(cipher));
    EXPECT_EQ(0, SrtpAesIcmGetReferenceCountForTesting());
}

// Checks the full 20-octet tag and one cut to 10, both against the same published value, as a
// shorter tag is the front part of the full one.
TEST_F(SrtpAdapterTest, HmacSha1GivesTheRfc2202TagAndHonoursTheTagLength)
{
    const Bytes key(20, 0x0b);
    const std::string message = "Hi There";
    // 21 is one octet more than a SHA-1 digest has, so the alloc must refuse it and leave no
    // object counted.
    struct Case
    {
        int tagLength;
        srtp_err_status_t alloc;
    } cases[] = {
        {21, srtp_err_status_bad_param}, {20, srtp_err_status_ok}, {10, srtp_err_status_ok}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tagLength);
        srtp_auth_t* auth = nullptr;
        ASSERT_EQ(c.alloc, zelto_hmac_sha1_alloc(&auth, 20, c.tagLength));
        if (c.alloc != srtp_err_status_ok)
        {
            EXPECT_EQ(0, SrtpHmacSha1GetReferenceCountForTesting());
            continue;
        }
        EXPECT_EQ(c.tagLength, auth->out_len);
        // 0 means that no key stream is set aside for the authentication function.
        EXPECT_EQ(0, auth->prefix_len);
        ASSERT_EQ(srtp_err_status_ok, zelto_hmac_sha1_init(auth->state, key.data(), 20));
        // Twice: start begins a new tag with the same key.
        for (int round = 0; round < 2; ++round)
        {
            ASSERT_EQ(srtp_err_status_ok, zelto_hmac_sha1_start(auth->state));
            // The message is split to show that update and compute continue one hash: "Hi " goes
            // in here and "There", the other 5 octets, with compute.
            ASSERT_EQ(srtp_err_status_ok,
                      zelto_hmac_sha1_update(auth->state,
                                             reinterpret_cast<const uint8_t*>(message.data()), 3));
            // Larger than the longest tag, so that tag[20] still exists, and filled with a marker
            // that shows any write beyond the requested length.
            Bytes tag(24, 0xee);
            ASSERT_EQ(srtp_err_status_ok,
                      zelto_hmac_sha1_compute(auth->state,
                                              reinterpret_cast<const uint8_t*>(message.data()) + 3,
                                              int(message.size()) - 3, c.tagLength, tag.data()));
            // Two hex digits for each octet: a tag of 10 is compared with the first 20 digits.
            EXPECT_EQ(
                std::string("b617318655057264e28bc0b6fb378c8ef146be00").substr(0, 2 * c.tagLength),
                Hex(Bytes(tag.begin(), tag.begin() + c.tagLength)));
            EXPECT_EQ(0xee, tag[c.tagLength]) << "nothing written past the tag";
        }
        EXPECT_EQ(srtp_err_status_ok, zelto_hmac_sha1_dealloc(auth));
    }
    EXPECT_EQ(0, SrtpHmacSha1GetReferenceCountForTesting());
}

// The self test runs the vectors attached to the type itself; the second call feeds the same type
// libsrtp's vectors, so an error shared by an adapter and its own vectors would still show.
TEST_F(SrtpAdapterTest, EveryRegistrationPassesItsOwnAndLibsrtpsSelfTest)
{
    struct Case
    {
        const srtp_cipher_type_t* type;
        srtp_cipher_type_id_t id;
        const srtp_cipher_test_case_t* libsrtpCase;
    } cases[] = {
        {&zelto_aes_icm, SRTP_AES_ICM_128, &srtp_aes_icm_128_test_case_0},
        {&zelto_aes_icm_192, SRTP_AES_ICM_192, &srtp_aes_icm_192_test_case_0},
        {&zelto_aes_icm_256, SRTP_AES_ICM_256, &srtp_aes_icm_256_test_case_0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        // libsrtp finds a cipher by its id, so each adapter must carry the id of the native type
        // it stands in for.
        EXPECT_EQ(c.id, c.type->id);
        EXPECT_EQ(srtp_err_status_ok, srtp_cipher_type_self_test(c.type));
        EXPECT_EQ(srtp_err_status_ok, srtp_cipher_type_test(c.type, c.libsrtpCase));
    }
    EXPECT_EQ(srtp_err_status_ok, srtp_auth_type_self_test(&zelto_hmac_sha1));
    EXPECT_EQ(srtp_err_status_ok, srtp_auth_type_test(&zelto_hmac_sha1, &srtp_hmac_test_case_0));
    // The self tests allocate objects of their own, and these must be gone as well.
    EXPECT_EQ(0, SrtpAesIcmGetReferenceCountForTesting());
    EXPECT_EQ(0, SrtpHmacSha1GetReferenceCountForTesting());
}

// Checks both ends of the known codes, 0 and 24, and the first value beyond each end, which must
// give the fallback text rather than index outside the table.
TEST_F(SrtpAdapterTest, ErrorTexts)
{
    EXPECT_STREQ("nothing to report", SrtpErrorText(0));
    EXPECT_STREQ("replay check failed (bad index)", SrtpErrorText(9));
    EXPECT_STREQ("error while using pfkey", SrtpErrorText(24));
    EXPECT_STREQ("unknown libsrtp error", SrtpErrorText(25));
    EXPECT_STREQ("unknown libsrtp error", SrtpErrorText(-1));
}
} // namespace
