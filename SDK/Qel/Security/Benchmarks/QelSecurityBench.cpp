// Security primitives against OpenSSL 3 on the same machine, in one run:
// an SRTP packet's work (AES-128-CTR and HMAC-SHA1-80 over 1,200 bytes) and
// SHA-1 over 64 KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "QelAes.h"
#include "QelHmac.h"
#include "QelSecurity.h"
#include "QelSha1.h"
#include "QelSecurityTesting.h"

namespace
{

constexpr size_t kPacket = 1200;
constexpr size_t kSha1Size = 64 * 1024;

std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 131 + 7);
    return v;
}

const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// A fresh counter block per packet, as SRTP builds one from the packet index.
void NextCounter(uint8_t* iv, uint64_t index)
{
    memset(iv, 0, 16);
    for (int i = 0; i < 6; ++i)
        iv[13 - i] = uint8_t(index >> (8 * i));
}

void BM_Aes128Ctr_Qel(benchmark::State& state)
{
    auto ctr = state.range(0) == 0
                   ? QelAesEncKeySchedEncryptCtr
                   : (state.range(0) == 1 ? QelAesEncryptCtr_AesNi_ : QelAesEncryptCtr_C_);
    QelAesEncKeySched es;
    QelAesEncKeySchedConstruct_C_(&es, kKey, 16);
    std::vector<uint8_t> buf = Data(kPacket);
    uint8_t iv[16];
    uint64_t index = 0;
    for (auto _ : state)
    {
        NextCounter(iv, index++);
        ctr(&es, iv, buf.data(), buf.data(), kPacket);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_Aes128Ctr_Qel)->Arg(0)->ArgName("slot");
BENCHMARK(BM_Aes128Ctr_Qel)->Arg(2)->ArgName("portable");

void BM_Aes128Ctr_OpenSsl(benchmark::State& state)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
    std::vector<uint8_t> buf = Data(kPacket);
    uint8_t iv[16];
    uint64_t index = 0;
    int n = 0;
    for (auto _ : state)
    {
        NextCounter(iv, index++);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(kPacket));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_Aes128Ctr_OpenSsl);

void BM_HmacSha1_80_Qel(benchmark::State& state)
{
    QelHmacCtx_QelSha1Ctx ctx;
    QelHmacCtx_QelSha1CtxConstruct(&ctx, kKey, 20);
    std::vector<uint8_t> buf = Data(kPacket);
    uint8_t tag[10];
    for (auto _ : state)
    {
        QelHmacCtx_QelSha1CtxInit(&ctx);
        QelHmacCtx_QelSha1CtxUpdate(&ctx, buf.data(), kPacket);
        QelHmacCtx_QelSha1CtxFinal(&ctx, tag, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    QelHmacCtx_QelSha1CtxDestruct(&ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_HmacSha1_80_Qel);

void BM_HmacSha1_80_OpenSsl(benchmark::State& state)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, kKey, 20, params);
    std::vector<uint8_t> buf = Data(kPacket);
    uint8_t tag[20];
    size_t n = 0;
    for (auto _ : state)
    {
        EVP_MAC_init(ctx, nullptr, 0, nullptr); // same key, new message
        EVP_MAC_update(ctx, buf.data(), kPacket);
        EVP_MAC_final(ctx, tag, &n, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_HmacSha1_80_OpenSsl);

void BM_Sha1_64K_Qel(benchmark::State& state)
{
    QelSha1BlockFn saved =
        QelSha1SetBlockFunctionForTesting(state.range(0) == 0 ? nullptr : QelSha1CtxUpdate_C_);
    if (state.range(0) == 0)
        QelSha1SetBlockFunctionForTesting(saved);
    std::vector<uint8_t> buf = Data(kSha1Size);
    uint8_t digest[20];
    for (auto _ : state)
    {
        QelSha1(buf.data(), buf.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    QelSha1SetBlockFunctionForTesting(saved);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSha1Size));
}
BENCHMARK(BM_Sha1_64K_Qel)->Arg(0)->ArgName("slot");
BENCHMARK(BM_Sha1_64K_Qel)->Arg(1)->ArgName("portable");

void BM_Sha1_64K_OpenSsl(benchmark::State& state)
{
    std::vector<uint8_t> buf = Data(kSha1Size);
    uint8_t digest[20];
    unsigned int n = 0;
    for (auto _ : state)
    {
        EVP_Digest(buf.data(), buf.size(), digest, &n, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSha1Size));
}
BENCHMARK(BM_Sha1_64K_OpenSsl);

} // namespace
