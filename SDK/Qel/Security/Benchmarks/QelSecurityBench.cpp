// Security primitives against OpenSSL 3 in the same process, round by round
// (see QelBenchPeer.h): an SRTP packet's work (AES-128-CTR and
// HMAC-SHA1-80 over 1,200 bytes, a fresh counter block per packet), the
// HMAC alone, and SHA-1 over 64 KiB with each block function forced in turn.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "QelAes.h"
#include "QelHmac.h"
#include "QelSecurity.h"
#include "QelSha1.h"
#include "QelSecurityTesting.h"
#include "SDK/Qel/Utils/Tests/QelBenchPeer.h"

namespace
{

// 1,200 bytes are exactly 75 AES blocks, so counter mode has no partial block at the end.
constexpr size_t kPacket = 1200;
constexpr int kPacketsPerRun = 64;
constexpr size_t kSha1Size = 64 * 1024;

// A repeatable pattern that begins 7, 138, 13. Since 131 is odd, all 256 byte values occur before
// it repeats.
std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 131 + 7);
    return v;
}

// HMAC takes all 20 bytes; AES-128 takes the first 16.
const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// A fresh counter block per packet, as SRTP builds one from the packet index.
void NextCounter(uint8_t* iv, uint64_t index)
{
    // The index goes big-endian into bytes 8 to 13, so index 0x0102 sets byte 12 to 1 and byte 13
    // to 2. Bytes 14 and 15 stay zero and leave room for the block count within the packet, which
    // needs 75 values here.
    memset(iv, 0, 16);
    for (int i = 0; i < 6; ++i)
        iv[13 - i] = uint8_t(index >> (8 * i));
}

// OpenSSL's side of a packet: EVP counter mode and an EVP HMAC restarted
// with the same key.
struct OpenSslPacket
{
    // Members are initialized in the order of declaration, and macCtx is made from mac, so mac has
    // to come first.
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(mac);
    OpenSslPacket()
    {
        // Sets the cipher and key once, without an IV; Encrypt supplies the IV for each packet.
        EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
        char digest[] = "SHA1";
        // A size of 0 tells OpenSSL to measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(macCtx, kKey, 20, params);
    }
    ~OpenSslPacket()
    {
        EVP_MAC_CTX_free(macCtx);
        EVP_MAC_free(mac);
        EVP_CIPHER_CTX_free(cipher);
    }
    void Encrypt(const uint8_t* iv, uint8_t* buf)
    {
        int n = 0;
        // Null cipher and key keep the expanded key, so a packet pays for a new IV and not for key
        // expansion.
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(cipher, buf, &n, buf, int(kPacket));
    }
    void Authenticate(const uint8_t* buf, uint8_t* tag)
    {
        uint8_t full[20];
        size_t n = 0;
        EVP_MAC_init(macCtx, nullptr, 0, nullptr); // same key, new message
        EVP_MAC_update(macCtx, buf, kPacket);
        EVP_MAC_final(macCtx, full, &n, sizeof(full));
        // The MAC is produced in full, 20 bytes, and cut to the first 10, which are the 80 bits of
        // HMAC-SHA1-80.
        memcpy(tag, full, 10);
    }
};

// Has the same Encrypt and Authenticate signatures as OpenSslPacket, so PacketSide can drive
// either one. Key setup sits in the constructor and is therefore outside the measured loop.
struct QelPacket
{
    QelAesEncKeySched sched;
    QelHmacCtx_QelSha1Ctx mac;
    QelPacket()
    {
        QelAesEncKeySchedConstruct(&sched, kKey, 16);
        QelHmacCtx_QelSha1CtxConstruct(&mac, kKey, 20);
    }
    ~QelPacket()
    {
        QelHmacCtx_QelSha1CtxDestruct(&mac);
        QelAesEncKeySchedDestruct(&sched);
    }
    void Encrypt(const uint8_t* iv, uint8_t* buf)
    {
        QelAesEncKeySchedEncryptCtr(&sched, iv, buf, buf, kPacket);
    }
    void Authenticate(const uint8_t* buf, uint8_t* tag)
    {
        // Starts the next message under the key given at construction, matching the keyless
        // EVP_MAC_init on the other side.
        QelHmacCtx_QelSha1CtxInit(&mac);
        QelHmacCtx_QelSha1CtxUpdate(&mac, buf, kPacket);
        QelHmacCtx_QelSha1CtxFinal(&mac, tag, 10);
    }
};

// range(0): 1 encrypts and authenticates (an SRTP packet), 0 authenticates.
template <class Impl> qelbench::Side PacketSide(Impl* impl, std::vector<uint8_t>* buf, bool encrypt)
{
    // The lambda copies the two pointers, not what they point to, so the packet object and the
    // buffer must outlive the returned side.
    return {nullptr, [=]
            {
                uint8_t iv[16], tag[10];
                for (int i = 0; i < kPacketsPerRun; ++i)
                {
                    // Encryption runs in place before the MAC, the SRTP order, so the MAC covers
                    // the ciphertext. Without it the same bytes are authenticated each time.
                    if (encrypt)
                    {
                        NextCounter(iv, uint64_t(i));
                        impl->Encrypt(iv, buf->data());
                    }
                    impl->Authenticate(buf->data(), tag);
                    benchmark::DoNotOptimize(tag);
                }
            }};
}

void SrtpPacketVsOpenSsl(benchmark::State& state)
{
    const bool encrypt = state.range(0) != 0;
    QelPacket ours;
    OpenSslPacket peer;
    // Each side overwrites its own buffer, and both start from equal contents.
    std::vector<uint8_t> a = Data(kPacket), b = Data(kPacket);
    qelbench::RunAgainstPeer(state, PacketSide(&ours, &a, encrypt), PacketSide(&peer, &b, encrypt),
                             kPacketsPerRun);
}
BENCHMARK(SrtpPacketVsOpenSsl)->Arg(1)->ArgName("aes_ctr_and_hmac80")->UseManualTime();
BENCHMARK(SrtpPacketVsOpenSsl)->Arg(0)->ArgName("hmac80_only")->UseManualTime();

// range(0): the block function forced into the slot (0: the one chosen at
// start-up, 1: portable, 2: SSSE3, 3: SHA instructions).
void Sha1_64KiBVsOpenSsl(benchmark::State& state)
{
    const QelSha1BlockFn forced[] = {nullptr, QelSha1CtxUpdate_C_, QelSha1CtxUpdate_SSSE3_,
                                     QelSha1CtxUpdate_ShaNi_};
    QelSha1BlockFn fn = forced[state.range(0)];
    // Tested before the slot is touched, so a skipped run leaves the slot as it was. The null
    // entry for argument 0 passes both tests.
    if ((fn == QelSha1CtxUpdate_SSSE3_ && !QelSecurityProcessorHasSsse3()) ||
        (fn == QelSha1CtxUpdate_ShaNi_ && !QelSecurityProcessorHasSha()))
    {
        state.SkipWithError("the processor lacks these instructions");
        return;
    }
    // The setter hands back the previous function, so this first call serves to read the slot. The
    // second call then installs the forced function, or puts the start-up choice back for argument
    // 0.
    QelSha1BlockFn saved = QelSha1SetBlockFunctionForTesting(nullptr);
    QelSha1SetBlockFunctionForTesting(fn ? fn : saved);
    const std::vector<uint8_t> buf = Data(kSha1Size);
    uint8_t digest[20];
    qelbench::Side ours{nullptr, [&]
                        {
                            QelSha1(buf.data(), buf.size(), digest);
                            benchmark::DoNotOptimize(digest);
                        }};
    qelbench::Side peer{nullptr, [&]
                        {
                            unsigned int n = 0;
                            EVP_Digest(buf.data(), buf.size(), digest, &n, EVP_sha1(), nullptr);
                            benchmark::DoNotOptimize(digest);
                        }};
    qelbench::RunAgainstPeer(state, ours, peer, kSha1Size);
    // Restores the slot, since a later run with argument 0 has to find the start-up choice there.
    QelSha1SetBlockFunctionForTesting(saved);
}
BENCHMARK(Sha1_64KiBVsOpenSsl)->Arg(0)->ArgName("slot")->UseManualTime();
BENCHMARK(Sha1_64KiBVsOpenSsl)->Arg(1)->ArgName("portable")->UseManualTime();
BENCHMARK(Sha1_64KiBVsOpenSsl)->Arg(2)->ArgName("ssse3")->UseManualTime();
BENCHMARK(Sha1_64KiBVsOpenSsl)->Arg(3)->ArgName("sha_ni")->UseManualTime();

} // namespace
