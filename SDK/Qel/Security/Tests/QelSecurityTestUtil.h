/*
 * Supplies the tests with input bytes and with expected results to compare against. Inputs come
 * from hex text or from a generator the caller seeds, so a failing run can be repeated with the
 * same seed. The OpenSSL functions return byte vectors cut to the length of the result, so a test
 * can compare whole vectors, and ToHex turns bytes into text for literals and messages.
 */
#pragma once
// Helpers for the security tests: hex conversion, seeded random data and
// OpenSSL references.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> Hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Testing i + 1 keeps an empty string from wrapping the unsigned size. For "0aff1" the loop
    // gives 10 and 255 and drops the unpaired last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v)
{
    return ToHex(v.data(), v.size());
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

inline std::vector<uint8_t> OpenSslDigest(const EVP_MD* md, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Encrypts with an EVP cipher without padding; iv may be empty for ECB.
inline std::vector<uint8_t> OpenSslCipher(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                                          const std::vector<uint8_t>& iv,
                                          const std::vector<uint8_t>& in, bool encrypt = true)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
    // With padding off the output is as long as the input, so ECB input must be a multiple of 16
    // bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

inline std::vector<uint8_t> OpenSslHmacSha1(const std::vector<uint8_t>& key,
                                            const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(20);
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// Lengths other than 16 and 24 select AES-256, which reads a 32-byte key.
inline const EVP_CIPHER* AesEcb(size_t keyLength)
{
    return keyLength == 16   ? EVP_aes_128_ecb()
           : keyLength == 24 ? EVP_aes_192_ecb()
                             : EVP_aes_256_ecb();
}
inline const EVP_CIPHER* AesCtr(size_t keyLength)
{
    return keyLength == 16   ? EVP_aes_128_ctr()
           : keyLength == 24 ? EVP_aes_192_ctr()
                             : EVP_aes_256_ctr();
}
