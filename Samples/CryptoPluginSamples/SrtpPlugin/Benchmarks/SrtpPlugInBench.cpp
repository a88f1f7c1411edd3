// Protecting and unprotecting 1,200-octet RTP packets (AES-CM-128,
// HMAC-SHA1-80): the plug-in's SrtpSession against libsrtp2 over OpenSSL 3
// (a cipher and auth pair over EVP, as libsrtp2's OpenSSL back end would
// run) and libsrtp2 as Debian builds it (over NSS). The cipher and auth
// types are process-wide, so each back end runs in a process of its own:
// without arguments the program runs itself once per back end.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SrtpCryptoAdaptersInternal.h"
#include "SrtpPlugIn.h"

namespace
{
constexpr size_t kPacket = 1200;
// Well below 65536, so the 16-bit sequence number never wraps within a batch.
constexpr size_t kBatch = 16384; // distinct sequence numbers per receive session
// 16 octets of master key followed by 14 of salt. All back ends use this one key, so they do the
// same work.
const uint8_t kKey[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f,
                          0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39, 0x0e, 0xc6, 0x75, 0xad,
                          0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

// Builds a packet with the shortest RTP header, 12 octets with no CSRC list or extension, and a
// constant payload. The sequence number is big-endian: 0x0102 gives octets 01 02. Timestamp and
// SSRC stay fixed, so packets differ only in sequence number.
std::vector<uint8_t> Rtp(uint16_t seq)
{
    std::vector<uint8_t> p(kPacket, 0x5a);
    const uint8_t header[12] = {0x80, 0x60, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0x12, 0x34,
                                0x56, 0x78};
    std::memcpy(p.data(), header, sizeof header);
    return p;
}

// ---------------------------------------------------------------- OpenSSL pair
const srtp_cipher_type_t* g_evpAesType = nullptr; // as registered
// The alloc functions stamp these pointers into each new object, so both must be set before the
// types are registered or any session is created.
const srtp_auth_type_t* g_evpHmacType = nullptr;

// libsrtp2 sees only the header, whose state member points back to the whole object; the callbacks
// recover the context and salt from there.
struct EvpAes
{
    srtp_cipher_t header;
    EVP_CIPHER_CTX* ctx;
    uint8_t salt[16];
};

srtp_err_status_t EvpAesAlloc(srtp_cipher_t** out, int keyLength, int)
{
    // 30 is the 16-octet key plus the 14-octet salt, the one layout EvpAesInit can split.
    if (keyLength != 30)
        return srtp_err_status_bad_param;
    auto* s = new EvpAes{};
    s->ctx = EVP_CIPHER_CTX_new();
    s->header.type = g_evpAesType;
    s->header.state = s;
    s->header.key_len = keyLength;
    s->header.algorithm = SRTP_AES_ICM_128;
    *out = &s->header;
    return srtp_err_status_ok;
}
srtp_err_status_t EvpAesDealloc(srtp_cipher_t* c)
{
    auto* s = static_cast<EvpAes*>(c->state);
    EVP_CIPHER_CTX_free(s->ctx);
    delete s;
    return srtp_err_status_ok;
}
srtp_err_status_t EvpAesInit(void* state, const uint8_t* key)
{
    auto* s = static_cast<EvpAes*>(state);
    // The salt follows the key in the same buffer. Its two spare octets are zeroed so that the XOR
    // in EvpAesSetIv leaves the last 16 bits, the block counter, as given.
    std::memcpy(s->salt, key + 16, 14);
    s->salt[14] = s->salt[15] = 0;
    // Sets cipher and key without a counter; EvpAesSetIv must supply one before data is encrypted.
    return EVP_EncryptInit_ex(s->ctx, EVP_aes_128_ctr(), nullptr, key, nullptr)
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}
srtp_err_status_t EvpAesSetIv(void* state, uint8_t* iv, srtp_cipher_direction_t)
{
    auto* s = static_cast<EvpAes*>(state);
    uint8_t counter[16];
    for (int i = 0; i < 16; ++i)
        counter[i] = iv[i] ^ s->salt[i];
    // Null cipher and key keep those set at init, so only the counter block changes per packet and
    // the key is not expanded again.
    return EVP_EncryptInit_ex(s->ctx, nullptr, nullptr, nullptr, counter) ? srtp_err_status_ok
                                                                          : srtp_err_status_fail;
}
// Works in place, and counter mode gives as many octets as it takes, so the length stays as it
// was. Decryption is the same XOR with the key stream, which is why the type table lists this
// function twice.
srtp_err_status_t EvpAesEncrypt(void* state, uint8_t* buffer, unsigned int* length)
{
    int out = 0;
    return EVP_EncryptUpdate(static_cast<EvpAes*>(state)->ctx, buffer, &out, buffer, int(*length))
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

struct EvpHmac
{
    srtp_auth_t header;
    EVP_MAC_CTX* ctx;
};
// Fetched once in RunBackend, before registration, and shared by every context that EvpHmacAlloc
// makes.
EVP_MAC* g_hmac = nullptr;

srtp_err_status_t EvpHmacAlloc(srtp_auth_t** out, int keyLength, int tagLength)
{
    // SHA-1 yields 20 octets, so a longer tag could not be filled by EvpHmacCompute.
    if (tagLength > 20)
        return srtp_err_status_bad_param;
    auto* s = new EvpHmac{};
    s->ctx = EVP_MAC_CTX_new(g_hmac);
    s->header.type = g_evpHmacType;
    s->header.state = s;
    s->header.out_len = tagLength;
    s->header.key_len = keyLength;
    *out = &s->header;
    return srtp_err_status_ok;
}
srtp_err_status_t EvpHmacDealloc(srtp_auth_t* a)
{
    auto* s = static_cast<EvpHmac*>(a->state);
    EVP_MAC_CTX_free(s->ctx);
    delete s;
    return srtp_err_status_ok;
}
srtp_err_status_t EvpHmacInit(void* state, const uint8_t* key, int keyLength)
{
    char sha1[] = "SHA1";
    // The length 0 tells OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0),
                           OSSL_PARAM_construct_end()};
    return EVP_MAC_init(static_cast<EvpHmac*>(state)->ctx, key, size_t(keyLength), params)
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}
srtp_err_status_t EvpHmacStart(void* state)
{
    // A null key restarts the MAC with the key from EvpHmacInit. Finishing a tag ends the running
    // computation, so this must come before each new message.
    return EVP_MAC_init(static_cast<EvpHmac*>(state)->ctx, nullptr, 0, nullptr)
               ? srtp_err_status_ok
               : srtp_err_status_fail;
}
srtp_err_status_t EvpHmacUpdate(void* state, const uint8_t* message, int length)
{
    return EVP_MAC_update(static_cast<EvpHmac*>(state)->ctx, message, size_t(length))
               ? srtp_err_status_ok
               : srtp_err_status_fail;
}
srtp_err_status_t EvpHmacCompute(void* state, const uint8_t* message, int length, int tagLength,
                                 uint8_t* tag)
{
    // The MAC is finished into a full-size buffer and then cut to the tag: an 80-bit tag takes the
    // first 10 of the 20 octets, and the caller's buffer need hold no more.
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t fullLength = 0;
    if ((length > 0 && EvpHmacUpdate(state, message, length) != srtp_err_status_ok) ||
        !EVP_MAC_final(static_cast<EvpHmac*>(state)->ctx, full, &fullLength, sizeof full))
        return srtp_err_status_fail;
    std::memcpy(tag, full, size_t(tagLength));
    return srtp_err_status_ok;
}

// The plug-in's own test vectors serve the pair's self test too.
const srtp_cipher_type_t kEvpAes = {EvpAesAlloc, EvpAesDealloc,   EvpAesInit,
                                    nullptr,     EvpAesEncrypt,   EvpAesEncrypt,
                                    EvpAesSetIv, nullptr,         "AES-128-CTR over OpenSSL EVP",
                                    nullptr,     SRTP_AES_ICM_128};
// The initialiser is positional, so the callbacks must keep the order of the fields in
// srtp_auth_type_t.
const srtp_auth_type_t kEvpHmac = {EvpHmacAlloc,
                                   EvpHmacDealloc,
                                   EvpHmacInit,
                                   EvpHmacCompute,
                                   EvpHmacUpdate,
                                   EvpHmacStart,
                                   "HMAC-SHA1 over OpenSSL EVP",
                                   zelto_hmac_sha1.test_data,
                                   SRTP_HMAC_SHA1};

// ---------------------------------------------------------------- the measured paths
// libsrtp2 directly with whatever types are registered.
struct LibsrtpPath
{
    // rx starts as null so that the first NewReceiver call finds nothing to release.
    srtp_t tx = nullptr, rx = nullptr;
    srtp_policy_t policy{};
    // A copy inside the object because the policy holds a pointer to it; moving the object would
    // leave policy.key pointing at the old place.
    uint8_t key[30];
    LibsrtpPath()
    {
        std::memcpy(key, kKey, sizeof key);
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.key = key;
        policy.window_size = 1024;
        policy.ssrc.type = ssrc_any_outbound;
        // BM_Protect cycles through 256 packets, so sequence numbers repeat; without this flag
        // srtp_protect would refuse the repeats.
        policy.allow_repeat_tx = 1; // as the plug-in's local policy
        srtp_create(&tx, &policy);
        // Cleared before NewReceiver copies the policy, so the flag applies to the sender alone.
        policy.allow_repeat_tx = 0;
        NewReceiver();
    }
    // Replaces the receiving session to empty its replay window, so that the same batch is
    // accepted again.
    void NewReceiver()
    {
        if (rx)
            srtp_dealloc(rx);
        srtp_policy_t in = policy;
        in.ssrc.type = ssrc_any_inbound;
        srtp_create(&rx, &in);
    }
    std::vector<std::vector<uint8_t>> sealed;
    std::vector<uint8_t> out;
    void Prepare(std::vector<std::vector<uint8_t>> batch) { sealed = std::move(batch); }
    bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>* keep)
    {
        // srtp_protect appends the tag in place, so the buffer needs room past the payload: 1200
        // octets become 1210 with an 80-bit tag.
        out.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
        std::memcpy(out.data(), plain.data(), plain.size());
        int length = int(plain.size());
        const bool ok = srtp_protect(tx, out.data(), &length) == srtp_err_status_ok;
        // Null in the timed loop, which saves a copy; set when a batch is being sealed.
        if (keep)
            keep->assign(out.begin(), out.begin() + length);
        return ok;
    }
    // The received datagram is copied into the buffer unprotected in place,
    // as the plug-in does.
    bool Unprotect(size_t index)
    {
        // Decrypting in place destroys the ciphertext, so it works on a copy and sealed stays
        // valid for the next round.
        out.assign(sealed[index].begin(), sealed[index].end());
        int length = int(out.size());
        return srtp_unprotect(rx, out.data(), &length) == srtp_err_status_ok;
    }
};

// The plug-in's sessions as the RTP session calls them.
struct PlugInPath
{
    SrtpFactory factory;
    QelRtpCryptoSession* tx;
    QelRtpCryptoSession* rx = nullptr;
    QelSrtp srtp;
    QelEncryptDescription encrypt;
    QelAuthDescription auth;
    QelDataBuffer out;
    QelAllocator* a = QelMallocAllocatorGetDefault();
    PlugInPath()
    {
        SrtpFactoryConstruct(&factory, a);
        QelSrtpConstruct(&srtp, a);
        QelMasterKey master;
        // Salt first, then key, the reverse of their order in kKey: 14 octets from offset 16, then
        // 16 from the start.
        QelMasterKeyConstruct(&master, kKey + 16, 14, kKey, 16, a);
        QelSrtpInsertMasterKey(&srtp, &master);
        QelMasterKeyDestruct(&master);
        // Lengths here are in bits. A 128-bit key, a 160-bit authentication key and an 80-bit tag
        // match the default policy of the libsrtp2 path, so the results can be compared.
        QelEncryptDescriptionConstructCStr(&encrypt, "AES", a);
        QelEncryptDescriptionSetModeCStr(&encrypt, "CM");
        QelEncryptDescriptionSetKeyLength(&encrypt, 128);
        QelAuthDescriptionConstructCStr(&auth, "SHA-1", a);
        QelAuthDescriptionSetModeCStr(&auth, "HMAC");
        QelAuthDescriptionSetKeyLength(&auth, 160);
        QelAuthDescriptionSetTagLength(&auth, 80);
        tx = SrtpFactoryCreateSession(&factory.base);
        tx->ops->setLocalCryptoData(tx, &srtp, &encrypt, &auth, &encrypt, &auth);
        NewReceiver();
        QelDataBufferConstruct(&out, 0, a);
    }
    void NewReceiver()
    {
        if (rx)
            SrtpFactoryDestroySession(&factory.base, rx);
        rx = SrtpFactoryCreateSession(&factory.base);
        rx->ops->setRemoteCryptoData(rx, &srtp, &encrypt, &auth, &encrypt, &auth);
    }
    std::vector<QelDataBuffer> sealed;
    void Prepare(const std::vector<std::vector<uint8_t>>& batch)
    {
        for (const std::vector<uint8_t>& packet : batch)
        {
            QelDataBuffer in;
            QelDataBufferConstruct(&in, packet.size(), a);
            std::memcpy(QelDataBufferGetData(&in), packet.data(), packet.size());
            QelDataBufferSetLength(&in, packet.size());
            // Copies the struct and not its storage. The local is deliberately not destructed, so
            // the vector's element becomes the owner and the destructor releases it once.
            sealed.push_back(in);
        }
    }
    bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>* keep)
    {
        // Header and payload as two pieces, as the RTP session hands them over.
        struct iovec pieces[2] = {{const_cast<uint8_t*>(plain.data()), 12},
                                  {const_cast<uint8_t*>(plain.data()) + 12, plain.size() - 12}};
        if (!tx->ops->encryptRtp(tx, pieces, 2, &out, a))
            return false;
        if (keep)
            keep->assign(QelDataBufferGetData(&out),
                         QelDataBufferGetData(&out) + QelDataBufferGetLength(&out));
        return true;
    }
    // The packet is read from sealed and the result goes to out, the buffer Protect also writes;
    // the benchmark returns to the same index after kBatch packets.
    bool Unprotect(size_t index) { return rx->ops->decryptRtp(rx, &sealed[index], &out, a); }
    // Sessions go back to the factory that made them, and before the descriptions and keys they
    // were set up with are destructed.
    ~PlugInPath()
    {
        for (QelDataBuffer& b : sealed)
            QelDataBufferDestruct(&b);
        QelDataBufferDestruct(&out);
        SrtpFactoryDestroySession(&factory.base, tx);
        SrtpFactoryDestroySession(&factory.base, rx);
        QelEncryptDescriptionDestruct(&encrypt);
        QelAuthDescriptionDestruct(&auth);
        QelSrtpDestruct(&srtp);
    }
};

// Packets are built ahead of the loop, so the timing covers protection and not Rtp().
template <typename Path> void BM_Protect(benchmark::State& state)
{
    Path path;
    std::vector<std::vector<uint8_t>> plain;
    for (uint16_t i = 0; i < 256; ++i)
        plain.push_back(Rtp(i));
    size_t n = 0;
    for (auto _ : state)
    {
        // The mask wraps the index at 256, which works because that is a power of two: n = 256
        // takes packet 0 again.
        if (!path.Protect(plain[n++ & 255], nullptr))
            state.SkipWithError("protect failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

// Seals the whole batch with one sender, in sequence order, before timing starts; only
// unprotecting is measured.
template <typename Path> void BM_Unprotect(benchmark::State& state)
{
    Path path;
    std::vector<std::vector<uint8_t>> sealed(kBatch);
    for (size_t i = 0; i < kBatch; ++i)
        path.Protect(Rtp(uint16_t(i)), &sealed[i]);
    path.Prepare(sealed);
    size_t n = 0;
    for (auto _ : state)
    {
        // A second pass through the same receiver would be refused as replay. The timer is paused
        // so that session set-up is not counted.
        if (n == kBatch)
        {
            // Every sequence number was seen once: start a fresh receiver.
            state.PauseTiming();
            path.NewReceiver();
            n = 0;
            state.ResumeTiming();
        }
        if (!path.Unprotect(n++))
            state.SkipWithError("unprotect failed");
    }
    // Counts the 1200 octets of plain packet per iteration, without the tag, so both directions
    // report on the same basis.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

// Runs the benchmarks for one back end in this process. A name other than "ours" or "openssl"
// leaves libsrtp2's built-in types in place, which is how "nss" is measured.
int RunBackend(const std::string& backend, int argc, char** argv)
{
    if (backend == "ours")
    {
        if (!SrtpPlugInInitialize())
            return 1;
        benchmark::RegisterBenchmark("SrtpPlugIn/Protect1200", BM_Protect<PlugInPath>);
        benchmark::RegisterBenchmark("SrtpPlugIn/Unprotect1200", BM_Unprotect<PlugInPath>);
    }
    else
    {
        if (srtp_init() != srtp_err_status_ok)
            return 1;
        if (backend == "openssl")
        {
            // Must come before the types are registered, since the self test at registration
            // already allocates contexts from it.
            g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            srtp_cipher_type_t aes = kEvpAes;
            // The plug-in's AES-128 vector (the pair takes no other key size).
            static srtp_cipher_test_case_t aes128Case;
            // Copies the first test case and cuts its link to the next, because EvpAesAlloc would
            // refuse the longer keys.
            aes128Case = *zelto_aes_icm.test_data;
            aes128Case.next_test_case = nullptr;
            // Static because libsrtp2 keeps the pointer to the type after this block ends.
            static srtp_cipher_type_t registered;
            registered = aes;
            registered.test_data = &aes128Case;
            g_evpAesType = &registered;
            g_evpHmacType = &kEvpHmac;
            srtp_err_status_t status = srtp_replace_cipher_type(&registered, SRTP_AES_ICM_128);
            if (status == srtp_err_status_ok)
                status = srtp_replace_auth_type(&kEvpHmac, SRTP_HMAC_SHA1);
            if (status != srtp_err_status_ok)
            {
                std::fprintf(stderr, "registering the OpenSSL pair failed: %d\n", int(status));
                return 1;
            }
        }
        const std::string name = "libsrtp2-" + backend;
        benchmark::RegisterBenchmark((name + "/Protect1200").c_str(), BM_Protect<LibsrtpPath>);
        benchmark::RegisterBenchmark((name + "/Unprotect1200").c_str(), BM_Unprotect<LibsrtpPath>);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string flag = "--srtp-backend=";
    // Only the first argument is looked at, so the parent puts the flag ahead of the user's own.
    if (argc > 1 && std::strncmp(argv[1], flag.c_str(), flag.size()) == 0)
    {
        const std::string backend = argv[1] + flag.size();
        // Drops the flag by moving the program name over it: "prog --srtp-backend=nss --x" reaches
        // the benchmark library as "prog --x".
        argv[1] = argv[0];
        return RunBackend(backend, argc - 1, argv + 1);
    }
    int result = 0;
    for (const char* backend : {"ours", "openssl", "nss"})
    {
        std::vector<std::string> args = {argv[0], flag + backend};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        std::vector<char*> raw;
        // The pointers refer into the strings of args, which must not change from here until
        // execv.
        for (std::string& arg : args)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        // Anything still buffered would be copied into the child by fork and could be printed
        // twice.
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0)
        {
            // Runs this same executable whatever argv[0] says.
            execv("/proc/self/exe", raw.data());
            // Reached only if execv fails. It leaves without the parent's exit handlers, and the
            // code 127 counts as a failure below.
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child that died from a signal or returned non-zero fails the whole run, but the
        // remaining back ends still get their turn.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            result = 1;
    }
    return result;
}
