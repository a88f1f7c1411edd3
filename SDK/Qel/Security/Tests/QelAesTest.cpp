/*
 * Checks the AES block and counter-mode functions against published vectors, against OpenSSL and
 * against each other. Most tests loop over a table of function pointers, so the portable and the
 * AES-NI code are each called directly, the latter only where the processor has the instructions.
 * The last two tests go through the public functions instead and so depend on the module being
 * initialised. Random inputs come from fixed seeds, which makes a failing round repeatable. In
 * each test an encryption schedule is built first, and a decryption schedule is derived from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QelAes.h"
#include "QelSecurity.h"
#include "QelSecurityTestUtil.h"

namespace
{

// One implementation's five functions, called directly so that both are
// tested whatever the module chose.
struct AesImpl
{
    // Printed with a failed comparison to tell which implementation was running.
    const char* name;
    QelAesEncKeySched* (*construct)(QelAesEncKeySched*, const uint8_t*, QelSizeT);
    QelBool (*encrypt)(const QelAesEncKeySched*, const uint8_t*, uint8_t*);
    // Takes a finished encryption schedule, not the key, so construct has to run first.
    QelAesDecKeySched* (*decConstruct)(QelAesDecKeySched*, const QelAesEncKeySched*);
    QelBool (*decrypt)(const QelAesDecKeySched*, const uint8_t*, uint8_t*);
    QelBool (*ctr)(const QelAesEncKeySched*, const uint8_t*, const uint8_t*, uint8_t*, QelSizeT);
};

const AesImpl kPortable = {"portable",       QelAesEncKeySchedConstruct_C_,
                           QelAesEncrypt_C_, QelAesDecKeySchedConstruct_C_,
                           QelAesDecrypt_C_, QelAesEncryptCtr_C_};
// Filling this table only takes addresses. Calling through it needs the processor support that
// Implementations() checks.
const AesImpl kAesNi = {"aes-ni",
                        QelAesEncKeySchedConstruct_AesNi_,
                        QelAesEncrypt_AesNi_,
                        QelAesDecKeySchedConstruct_AesNi_,
                        QelAesDecrypt_AesNi_,
                        QelAesEncryptCtr_AesNi_};

// The portable entry comes first and is always present, so a size below 2 means that AES-NI is not
// available. The pointers refer to namespace constants and stay valid after the vector is gone.
std::vector<const AesImpl*> Implementations()
{
    std::vector<const AesImpl*> v{&kPortable};
    if (QelSecurityProcessorHasAes() && QelSecurityProcessorHasSsse3())
        v.push_back(&kAesNi);
    return v;
}

// Both fields are hex text, and the length of key selects the AES variant: 32, 48 or 64 digits for
// 16, 24 or 32 bytes.
struct EcbCase
{
    const char* key;
    const char* cipher;
};

// FIPS 197 Appendix C.1-C.3; plaintext 00112233445566778899aabbccddeeff.
const EcbCase kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(QelAes, Fips197AppendixCOnBothImplementations)
{
    std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    for (const AesImpl* impl : Implementations())
    {
        for (const EcbCase& c : kFips197)
        {
            std::vector<uint8_t> key = Hex(c.key);
            QelAesEncKeySched es;
            QelAesDecKeySched ds;
            ASSERT_EQ(impl->construct(&es, key.data(), key.size()), &es);
            // One round key more than there are rounds: 16 bytes give 4 + 7 = 11, 24 give 13 and
            // 32 give 15.
            EXPECT_EQ(es.roundKeyCount, int32_t(key.size() / 4 + 7));
            // The round keys must start on a 16-byte boundary wherever the schedule object itself
            // lies on the stack.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(es.roundKeys) % 16, 0u);
            uint8_t out[16];
            ASSERT_TRUE(impl->encrypt(&es, plain.data(), out));
            EXPECT_EQ(ToHex(out, 16), c.cipher) << impl->name;
            ASSERT_EQ(impl->decConstruct(&ds, &es), &ds);
            // Input and output are the same buffer, so the ciphertext must be read in full before
            // plaintext is stored over it.
            ASSERT_TRUE(impl->decrypt(&ds, out, out)); // in place
            EXPECT_EQ(ToHex(out, 16), ToHex(plain)) << impl->name;
        }
    }
}

// A schedule built by one implementation works with the other.
TEST(QelAes, SchedulesAreInterchangeable)
{
    if (Implementations().size() < 2)
        GTEST_SKIP() << "no AES-NI";
    std::mt19937 rng(3);
    for (size_t keyLength : {16, 24, 32})
    {
        std::vector<uint8_t> key = RandomBytes(rng, keyLength), block = RandomBytes(rng, 16);
        QelAesEncKeySched a, b;
        QelAesDecKeySched da, db;
        QelAesEncKeySchedConstruct_C_(&a, key.data(), keyLength);
        QelAesEncKeySchedConstruct_AesNi_(&b, key.data(), keyLength);
        // Only the round keys in use are compared, 16 * 11 = 176 bytes for a 16-byte key; nothing
        // is asked of the storage after them.
        EXPECT_EQ(0, memcmp(a.roundKeys, b.roundKeys, 16 * size_t(a.roundKeyCount)));
        QelAesDecKeySchedConstruct_C_(&da, &a);
        QelAesDecKeySchedConstruct_AesNi_(&db, &b);
        EXPECT_EQ(0, memcmp(da.roundKeys, db.roundKeys, 16 * size_t(da.roundKeyCount)));
        uint8_t x[16], y[16];
        // The schedules are crossed on purpose: the portable code runs on the AES-NI schedule and
        // the other way round.
        QelAesEncrypt_C_(&b, block.data(), x);
        QelAesEncrypt_AesNi_(&a, block.data(), y);
        EXPECT_EQ(ToHex(x, 16), ToHex(y, 16));
    }
}

// NIST SP 800-38A F.5.1, F.5.3, F.5.5 (encryption; decryption is the same
// operation on the ciphertext).
TEST(QelAes, Sp80038aCtrOnBothImplementations)
{
    const std::vector<uint8_t> plain =
        Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The last byte is already ff, so the second block's counter ends in ff00 and the vectors
    // cover a carry between bytes.
    const std::vector<uint8_t> counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const std::pair<const char*, const char*> cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (const AesImpl* impl : Implementations())
    {
        for (const auto& c : cases)
        {
            std::vector<uint8_t> key = Hex(c.first);
            QelAesEncKeySched es;
            ASSERT_NE(impl->construct(&es, key.data(), key.size()), nullptr);
            std::vector<uint8_t> out(64);
            ASSERT_TRUE(impl->ctr(&es, counter.data(), plain.data(), out.data(), 64));
            EXPECT_EQ(ToHex(out), c.second) << impl->name;
            // Counter mode XORs the data with a keystream, so a second run with the same counter
            // turns the ciphertext back into the plaintext.
            ASSERT_TRUE(impl->ctr(&es, counter.data(), out.data(), out.data(), 64)); // in place
            EXPECT_EQ(ToHex(out), ToHex(plain)) << impl->name;
        }
    }
}

// Odd lengths, in place, counters near every carry, against OpenSSL's CTR
// (which carries over all 128 bits).
TEST(QelAes, CtrMatchesOpenSslOnRandomInputs)
{
    std::mt19937 rng(5);
    const char* counterTails[] = {"",
                                  "ff",
                                  "ffff",
                                  "ffffffffffffffff",
                                  "ffffffffffffffffff",
                                  "ffffffffffffffffffffffffffffffff"};
    for (const AesImpl* impl : Implementations())
    {
        for (int round = 0; round < 60; ++round)
        {
            // Cycles through key lengths 16, 24 and 32.
            size_t keyLength = 16 + 8 * (round % 3);
            // Lengths run from 0 to 299, which takes in empty input, partial last blocks and
            // messages of up to 19 blocks.
            size_t length = rng() % 300;
            std::vector<uint8_t> key = RandomBytes(rng, keyLength), data = RandomBytes(rng, length);
            std::vector<uint8_t> counter = RandomBytes(rng, 16);
            // Put the counter a few blocks below a carry boundary.
            std::vector<uint8_t> tail = Hex(counterTails[round % 6]);
            // The tail replaces the counter's last bytes and leaves the random ones before it.
            // Eight ff bytes send the carry into byte 7, nine send it on into byte 6, and sixteen
            // wrap the whole counter to zero.
            std::copy(tail.begin(), tail.end(), counter.end() - long(tail.size()));
            // The last byte becomes 0xfa to 0xff, so the carry falls inside the message if that is
            // long enough: from 0xfd the blocks use fd, fe, ff and then 00. Without a tail the
            // counter stays fully random.
            if (!tail.empty())
                counter[15] = uint8_t(0xff - rng() % 6);
            std::vector<uint8_t> expected = OpenSslCipher(AesCtr(keyLength), key, counter, data);
            QelAesEncKeySched es;
            ASSERT_NE(impl->construct(&es, key.data(), keyLength), nullptr);
            std::vector<uint8_t> counterBefore = counter, out(length), inPlace = data;
            ASSERT_TRUE(impl->ctr(&es, counter.data(), data.data(), out.data(), length));
            // The same call with one buffer as input and output must give the same bytes, partial
            // last block included.
            ASSERT_TRUE(impl->ctr(&es, counter.data(), inPlace.data(), inPlace.data(), length));
            EXPECT_EQ(ToHex(out), ToHex(expected))
                << impl->name << " len " << length << " ctr " << ToHex(counterBefore);
            EXPECT_EQ(inPlace, out);
            EXPECT_EQ(counter, counterBefore); // the caller's block is never changed
        }
    }
}

// The counter carries over all 128 bits on both paths, so the keystream does
// not depend on the processor: with bytes 8-15 all 0xff the next block's
// counter is (bytes 0-7) + 1 followed by zeros.
TEST(QelAes, CtrCarriesIntoTheHighHalfOnBothPaths)
{
    std::vector<uint8_t> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> counter = Hex("0102030405060708ffffffffffffffff");
    // The value of counter plus one as a 128-bit big-endian number: the low eight bytes wrap to
    // zero and byte 7 goes from 08 to 09.
    std::vector<uint8_t> next = Hex("01020304050607090000000000000000");
    for (const AesImpl* impl : Implementations())
    {
        QelAesEncKeySched es;
        ASSERT_NE(impl->construct(&es, key.data(), 16), nullptr);
        // 5 blocks: the accelerated path's four-block step and its tail both
        // see the carry when the counter starts at the step's second block.
        for (size_t startBlock = 0; startBlock < 4; ++startBlock)
        {
            // Block startBlock has the all-ones low half; the next one wraps.
            std::vector<uint8_t> c = counter;
            // With startBlock = 2 the last byte starts at 0xfd, blocks 0 to 2 use fd, fe and ff,
            // and block 3 must use next. The largest start, 3, puts the wrap in block 4, the last
            // of the 80 bytes.
            c[15] = uint8_t(0xff - startBlock);
            // Zero input makes the output the keystream itself, so a block of it can be compared
            // with a single encrypted counter.
            std::vector<uint8_t> zeros(80, 0), out(80);
            ASSERT_TRUE(impl->ctr(&es, c.data(), zeros.data(), out.data(), 80));
            uint8_t expectBlock[16];
            // The expected block comes from the portable function for both implementations, which
            // relies on their schedules being interchangeable.
            QelAesEncrypt_C_(&es, next.data(), expectBlock);
            EXPECT_EQ(ToHex(out.data() + 16 * (startBlock + 1), 16), ToHex(expectBlock, 16))
                << impl->name << " wrap after block " << startBlock;
        }
    }
}

// Encryption is compared with OpenSSL, while decryption is checked by the round trip back to the
// block. Thirty rounds give ten random keys for each key length.
TEST(QelAes, EcbMatchesOpenSsl)
{
    std::mt19937 rng(9);
    for (const AesImpl* impl : Implementations())
    {
        for (int round = 0; round < 30; ++round)
        {
            size_t keyLength = 16 + 8 * (round % 3);
            std::vector<uint8_t> key = RandomBytes(rng, keyLength), block = RandomBytes(rng, 16);
            std::vector<uint8_t> expected = OpenSslCipher(AesEcb(keyLength), key, {}, block);
            QelAesEncKeySched es;
            QelAesDecKeySched ds;
            impl->construct(&es, key.data(), keyLength);
            impl->decConstruct(&ds, &es);
            uint8_t out[16], back[16];
            ASSERT_TRUE(impl->encrypt(&es, block.data(), out));
            ASSERT_TRUE(impl->decrypt(&ds, out, back));
            EXPECT_EQ(ToHex(out, 16), ToHex(expected));
            EXPECT_EQ(ToHex(back, 16), ToHex(block));
        }
    }
}

TEST(QelAes, PublicApiRefusesBadKeysAndDestroyedSchedules)
{
    ASSERT_TRUE(QelSecurityIsInitialized());
    // The module must make its choice by the same two probes that Implementations() uses.
    EXPECT_EQ(QelAesUsingAesNi(), QelSecurityProcessorHasAes() && QelSecurityProcessorHasSsse3());
    EXPECT_FALSE(QelAesUsingArmCrypt());
    uint8_t key[32] = {}, block[16] = {}, out[16];
    QelAesEncKeySched es;
    QelAesDecKeySched ds;
    // Lengths beside each valid size and other multiples of 4 must be refused. 33 is longer than
    // the key array, so the check has to come before the key is read.
    for (QelSizeT bad : {0, 8, 15, 17, 20, 31, 33})
        EXPECT_EQ(QelAesEncKeySchedConstruct(&es, key, bad), nullptr) << bad;
    ASSERT_EQ(QelAesEncKeySchedConstruct(&es, key, 32), &es);
    EXPECT_EQ(es.roundKeyCount, 15);
    ASSERT_EQ(QelAesDecKeySchedConstruct(&ds, &es), &ds);
    QelAesEncKeySchedDestruct(&es);
    QelAesDecKeySchedDestruct(&ds);
    // A round key count of zero marks a destroyed schedule. The storage must be cleared in full,
    // not just the part that held round keys.
    EXPECT_EQ(es.roundKeyCount, 0);
    EXPECT_TRUE(
        std::all_of(es.storage, es.storage + sizeof(es.storage), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(ds.storage, ds.storage + sizeof(ds.storage), [](uint8_t b) { return b == 0; }));
    // A non-zero pattern shows up any write by the refused calls, even one that stores zeros.
    memset(out, 0x5a, sizeof(out));
    EXPECT_FALSE(QelAesEncKeySchedEncrypt(&es, block, out));
    EXPECT_FALSE(QelAesDecKeySchedDecrypt(&ds, block, out));
    EXPECT_FALSE(QelAesEncKeySchedEncryptCtr(&es, block, block, out, 16));
    for (uint8_t b : out)
        EXPECT_EQ(b, 0x5a); // nothing written
    EXPECT_TRUE(QelAesDoSelfTests());
}

// With zero input the 17 output bytes are keystream: 16 from the block for counter 0 and the first
// byte of the block for counter 1.
TEST(QelAes, CtrOverSeventeenBytesUsesTwoBlocksAndZeroLengthDoesNothing)
{
    uint8_t key[16] = {1}, counter[16] = {}, in[17] = {}, out[17], ks[32], c2[16] = {};
    QelAesEncKeySched es;
    ASSERT_NE(QelAesEncKeySchedConstruct(&es, key, 16), nullptr);
    ASSERT_TRUE(QelAesEncKeySchedEncryptCtr(&es, counter, in, out, 17));
    QelAesEncKeySchedEncrypt(&es, counter, ks);
    // The counter is big-endian, so the second block's value 1 sits in the last byte.
    c2[15] = 1;
    QelAesEncKeySchedEncrypt(&es, c2, ks + 16);
    EXPECT_EQ(ToHex(out, 17), ToHex(ks, 17));
    // With length zero, null data pointers are accepted and the call still reports success.
    EXPECT_TRUE(QelAesEncKeySchedEncryptCtr(&es, counter, nullptr, nullptr, 0));
}

} // namespace
