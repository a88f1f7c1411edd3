/*
 * Implements AES key expansion, block encryption and decryption, and counter mode in portable C++,
 * and directs the public calls to this code or to the AES-NI versions. The choice lives in one
 * global set of function slots, which QelAesInitialize fills from the processor's features and
 * then proves with known-answer tests run through those same public calls. While the slots are
 * empty, constructors return null and operations return false. A caller builds an encryption
 * schedule from a key, derives a decryption schedule from it if blocks must be decrypted, and
 * destructs each one to wipe its keys.
 */
#include "QelAes.h"

#include <array>
#include <atomic>
#include <cstring>

#include "QelAesInternal.h"
#include "QelSecurity.h"
#include "QelSecurityInternal.h"

namespace
{

// ---- Tables, all derived from the S-box at compile time -------------------

constexpr uint8_t Xtime(uint8_t x)
{
    // Multiplies by 2 in the AES field. A bit shifted out at the top is reduced by XOR with 0x1b:
    // 0x57 gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication in which adding is XOR. For b = 3 the result is a ^ Xtime(a), so
// 0x57 times 3 is 0x57 ^ 0xae = 0xf9.
constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b)
    {
        if (b & 1)
            r ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

// Zero has no inverse, and AES defines its image here as zero.
constexpr uint8_t GfInverse(uint8_t x)
{
    if (x == 0)
        return 0;
    // x^254 = x^-1 in GF(2^8).
    uint8_t r = 1, base = x;
    // Square and multiply. 254 has every bit set but the lowest, so r collects the powers 2, 4, 8
    // up to 128, whose exponents add up to 254.
    for (int e = 254; e; e >>= 1)
    {
        if (e & 1)
            r = GfMul(r, base);
        base = GfMul(base, base);
    }
    return r;
}

// Callers pass n from 1 to 4; the right shift brings the bits that left at the top back in at the
// bottom.
constexpr uint8_t Rotl8(uint8_t x, int n)
{
    return uint8_t((x << n) | (x >> (8 - n)));
}

struct SBoxes
{
    std::array<uint8_t, 256> fwd{};
    std::array<uint8_t, 256> inv{};
};

// Applies the AES affine step to the field inverse. Input 0 gives 0x63; input 1 gives 0x1f ^ 0x63
// = 0x7c. The mapping is one to one, so filling inv at index v reaches each of its 256 entries
// exactly once.
constexpr SBoxes MakeSBoxes()
{
    SBoxes s;
    for (int i = 0; i < 256; ++i)
    {
        uint8_t b = GfInverse(uint8_t(i));
        uint8_t v = uint8_t(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
        s.fwd[i] = v;
        s.inv[v] = uint8_t(i);
    }
    return s;
}

constexpr SBoxes kSBoxes = MakeSBoxes();
constexpr const std::array<uint8_t, 256>& kSbox = kSBoxes.fwd;
constexpr const std::array<uint8_t, 256>& kInvSbox = kSBoxes.inv;

// The first byte lands in the top bits, which is row 0 of an AES column throughout this code.
constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3;
}
// Here n counts bytes, not bits. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined.
constexpr uint32_t Ror8(uint32_t x, int n)
{
    return n == 0 ? x : (x >> (8 * n)) | (x << (32 - 8 * n));
}

// Each entry joins a byte substitution with the column mix that follows it, so a round becomes
// four lookups and XORs per column. The four tables of a set hold the same words rotated by 0 to 3
// bytes, one table for each row.
struct Tables
{
    std::array<std::array<uint32_t, 256>, 4> te{};
    std::array<std::array<uint32_t, 256>, 4> td{};
};

constexpr Tables MakeTables()
{
    Tables t;
    for (int i = 0; i < 256; ++i)
    {
        uint8_t s = kSbox[i];
        // The MixColumns factors 2, 1, 1, 3 applied to one substituted byte. For i = 0, s is 0x63
        // and the word is 0xc66363a5; the table for k = 1 holds it rotated as 0xa5c66363.
        uint32_t e = Word(GfMul(s, 2), s, s, GfMul(s, 3));
        uint8_t si = kInvSbox[i];
        // The same for decryption: inverse S-box first, then the InvMixColumns factors 14, 9, 13,
        // 11.
        uint32_t d = Word(GfMul(si, 14), GfMul(si, 9), GfMul(si, 13), GfMul(si, 11));
        for (int k = 0; k < 4; ++k)
        {
            t.te[k][i] = Ror8(e, k);
            t.td[k][i] = Ror8(d, k);
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();
constexpr auto& Te0 = kTables.te[0];
constexpr auto& Te1 = kTables.te[1];
constexpr auto& Te2 = kTables.te[2];
constexpr auto& Te3 = kTables.te[3];
constexpr auto& Td0 = kTables.td[0];
constexpr auto& Td1 = kTables.td[1];
constexpr auto& Td2 = kTables.td[2];
constexpr auto& Td3 = kTables.td[3];

// Assembled byte by byte, so the result does not depend on the host's byte order and the pointer
// needs no alignment.
inline uint32_t LoadBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t SubWord(uint32_t w)
{
    return Word(kSbox[w >> 24], kSbox[(w >> 16) & 0xff], kSbox[(w >> 8) & 0xff], kSbox[w & 0xff]);
}

// InvMixColumns of one round-key word.
inline uint32_t InvMixWord(uint32_t w)
{
    // Td tables hold InvMixColumns(InvSbox[x]); feed them Sbox[x] to cancel.
    return Td0[kSbox[w >> 24]] ^ Td1[kSbox[(w >> 16) & 0xff]] ^ Td2[kSbox[(w >> 8) & 0xff]] ^
           Td3[kSbox[w & 0xff]];
}

// Expects rounds + 1 round keys of 16 bytes each at rk. All input is read before the first output
// byte is written, so in and out may be the same block.
void EncryptBlock(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out)
{
    uint32_t s0 = LoadBe32(in) ^ LoadBe32(rk), s1 = LoadBe32(in + 4) ^ LoadBe32(rk + 4),
             s2 = LoadBe32(in + 8) ^ LoadBe32(rk + 8), s3 = LoadBe32(in + 12) ^ LoadBe32(rk + 12);
    // Covers all rounds but the last, which is 9 passes for a 16-byte key. The key at offset 0 has
    // already been mixed in above.
    for (int r = 1; r < rounds; ++r)
    {
        rk += 16;
        // ShiftRows is done by the choice of words: the row 0 byte comes from s0, row 1 from s1,
        // row 2 from s2 and row 3 from s3. The other columns start one word further on.
        uint32_t t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^
                      Te3[s3 & 0xff] ^ LoadBe32(rk);
        uint32_t t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^
                      Te3[s0 & 0xff] ^ LoadBe32(rk + 4);
        uint32_t t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^
                      Te3[s1 & 0xff] ^ LoadBe32(rk + 8);
        uint32_t t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^
                      Te3[s2 & 0xff] ^ LoadBe32(rk + 12);
        // Updated together at the end, because each new column reads all four old ones.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 16;
    // The final round has no MixColumns, so it takes plain S-box bytes in place of the combined
    // tables.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t* k)
    {
        return Word(kSbox[a >> 24], kSbox[(b >> 16) & 0xff], kSbox[(c >> 8) & 0xff],
                    kSbox[d & 0xff]) ^
               LoadBe32(k);
    };
    uint32_t o0 = last(s0, s1, s2, s3, rk), o1 = last(s1, s2, s3, s0, rk + 4),
             o2 = last(s2, s3, s0, s1, rk + 8), o3 = last(s3, s0, s1, s2, rk + 12);
    StoreBe32(out, o0);
    StoreBe32(out + 4, o1);
    StoreBe32(out + 8, o2);
    StoreBe32(out + 12, o3);
}

// Has the same shape as EncryptBlock, but needs the schedule made by
// QelAesDecKeySchedConstruct_C_: round keys in reverse order, the inner ones passed through
// InvMixColumns. Encryption round keys would give wrong output here.
void DecryptBlock(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out)
{
    uint32_t s0 = LoadBe32(in) ^ LoadBe32(rk), s1 = LoadBe32(in + 4) ^ LoadBe32(rk + 4),
             s2 = LoadBe32(in + 8) ^ LoadBe32(rk + 8), s3 = LoadBe32(in + 12) ^ LoadBe32(rk + 12);
    for (int r = 1; r < rounds; ++r)
    {
        rk += 16;
        // Rows shift the opposite way from encryption, so the source words run s0, s3, s2, s1.
        uint32_t t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^
                      Td3[s1 & 0xff] ^ LoadBe32(rk);
        uint32_t t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^
                      Td3[s2 & 0xff] ^ LoadBe32(rk + 4);
        uint32_t t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^
                      Td3[s3 & 0xff] ^ LoadBe32(rk + 8);
        uint32_t t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^
                      Td3[s0 & 0xff] ^ LoadBe32(rk + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 16;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t* k)
    {
        return Word(kInvSbox[a >> 24], kInvSbox[(b >> 16) & 0xff], kInvSbox[(c >> 8) & 0xff],
                    kInvSbox[d & 0xff]) ^
               LoadBe32(k);
    };
    uint32_t o0 = last(s0, s3, s2, s1, rk), o1 = last(s1, s0, s3, s2, rk + 4),
             o2 = last(s2, s1, s0, s3, rk + 8), o3 = last(s3, s2, s1, s0, rk + 12);
    StoreBe32(out, o0);
    StoreBe32(out + 4, o1);
    StoreBe32(out + 8, o2);
    StoreBe32(out + 12, o3);
}

// ---- Implementation slots --------------------------------------------------

struct AesSlots
{
    // The slots are atomic so that a load yields a whole pointer even while another thread stores.
    // Relaxed order says nothing about the sequence in which another thread sees the five slots
    // change.
    std::atomic<QelAesEncKeySched* (*)(QelAesEncKeySched*, const uint8_t*, QelSizeT)> construct{
        nullptr};
    std::atomic<QelBool (*)(const QelAesEncKeySched*, const uint8_t*, uint8_t*)> encrypt{nullptr};
    std::atomic<QelAesDecKeySched* (*)(QelAesDecKeySched*, const QelAesEncKeySched*)> decConstruct{
        nullptr};
    std::atomic<QelBool (*)(const QelAesDecKeySched*, const uint8_t*, uint8_t*)> decrypt{nullptr};
    std::atomic<QelBool (*)(const QelAesEncKeySched*, const uint8_t*, const uint8_t*, uint8_t*,
                            QelSizeT)>
        ctr{nullptr};
};
AesSlots g_slots;
constexpr auto kRelaxed = std::memory_order_relaxed;

void EmptySlots()
{
    g_slots.construct.store(nullptr, kRelaxed);
    g_slots.encrypt.store(nullptr, kRelaxed);
    g_slots.decConstruct.store(nullptr, kRelaxed);
    g_slots.decrypt.store(nullptr, kRelaxed);
    g_slots.ctr.store(nullptr, kRelaxed);
}

// Clears the whole struct, so the key pointer and the round key count go along with the keys.
template <typename Sched> void WipeSched(Sched* s)
{
    QelSecureWipe_(s, sizeof(*s));
}

} // namespace

// ---- Shared key expansion --------------------------------------------------

bool QelAesExpandKey_(QelAesEncKeySched* sched, const uint8_t* key, QelSizeT keyLength)
{
    // Refused before sched is touched, so a bad key or length leaves the schedule as it was.
    if (key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32))
        return false;
    // Key lengths 16, 24 and 32 give nk of 4, 6 and 8, and therefore 11, 13 and 15 round keys.
    int nk = int(keyLength / 4);
    int count = nk + 7; // rounds + 1
    // Shorter keys do not fill the key area; the rest of it stays zero.
    memset(sched, 0, sizeof(*sched));
    uint8_t* rk = QelAesKeys_(sched);
    // Room for the largest schedule, 15 round keys of four words. A 16-byte key uses 44 of them.
    uint32_t w[60];
    for (int i = 0; i < nk; ++i)
        w[i] = LoadBe32(key + 4 * i);
    uint8_t rcon = 1;
    // Each word is the one nk places back XORed with the previous word, which is transformed first
    // at certain positions.
    for (int i = nk; i < 4 * count; ++i)
    {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
        {
            // At every multiple of nk the previous word is rotated by one byte, substituted, and
            // XORed with the round constant in its top byte. The constant doubles in the field
            // each time: 1, 2, 4 up to 0x80, then 0x1b and 0x36.
            t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = Xtime(rcon);
        }
        else if (nk > 6 && i % nk == 4)
        {
            // Reached with 32-byte keys alone, where nk is 8: words 12, 20, 28 and so on get an
            // extra substitution without rotation or constant.
            t = SubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Stored big-endian, the order in which the block functions load the keys again.
    for (int i = 0; i < 4 * count; ++i)
        StoreBe32(rk + 4 * i, w[i]);
    // The local array holds the entire schedule, including the key itself in its first words.
    QelSecureWipe_(w, sizeof(w));
    // The portable functions find the keys by calling QelAesKeys_ again and do not read this
    // pointer.
    sched->roundKeys = rk;
    sched->roundKeyCount = count;
    return true;
}

// ---- Portable implementation -----------------------------------------------

QelAesEncKeySched* QelAesEncKeySchedConstruct_C_(QelAesEncKeySched* sched, const uint8_t* key,
                                                 QelSizeT keyLength)
{
    return QelAesExpandKey_(sched, key, keyLength) ? sched : nullptr;
}

QelBool QelAesEncrypt_C_(const QelAesEncKeySched* sched, const uint8_t* in, uint8_t* out)
{
    // A count that is not accepted ends the call with out unwritten. A valid one is one more than
    // the number of rounds, so 11 keys mean 10 rounds.
    if (!QelAesValidCount_(sched->roundKeyCount))
        return false;
    EncryptBlock(QelAesKeys_(sched), sched->roundKeyCount - 1, in, out);
    return true;
}

// Reverses the encryption schedule. With 11 keys, decryption key 0 is encryption key 10, key 1 is
// key 9, and key 10 is key 0.
QelAesDecKeySched* QelAesDecKeySchedConstruct_C_(QelAesDecKeySched* dsched,
                                                 const QelAesEncKeySched* esched)
{
    if (!QelAesValidCount_(esched->roundKeyCount))
        return nullptr;
    int count = esched->roundKeyCount;
    // The source schedule is read after this, so the two must be separate objects.
    memset(dsched, 0, sizeof(*dsched));
    const uint8_t* ek = QelAesKeys_(esched);
    uint8_t* dk = QelAesKeys_(dsched);
    for (int r = 0; r < count; ++r)
    {
        const uint8_t* src = ek + 16 * (count - 1 - r);
        uint8_t* dst = dk + 16 * r;
        for (int j = 0; j < 4; ++j)
        {
            uint32_t word = LoadBe32(src + 4 * j);
            // The Td tables apply InvMixColumns before the round key is added, so the inner keys
            // need the same transform for the result to match. The first and last keys are used
            // outside those rounds and stay as they are.
            StoreBe32(dst + 4 * j, (r == 0 || r == count - 1) ? word : InvMixWord(word));
        }
    }
    dsched->roundKeys = dk;
    dsched->roundKeyCount = count;
    return dsched;
}

QelBool QelAesDecrypt_C_(const QelAesDecKeySched* dsched, const uint8_t* in, uint8_t* out)
{
    if (!QelAesValidCount_(dsched->roundKeyCount))
        return false;
    DecryptBlock(QelAesKeys_(dsched), dsched->roundKeyCount - 1, in, out);
    return true;
}

// XORs the input with encrypted counter blocks, so the same call both encrypts and decrypts. A
// length of 0 succeeds and writes nothing, and in may equal out because each byte is read before
// its place is written.
QelBool QelAesEncryptCtr_C_(const QelAesEncKeySched* sched, const uint8_t* counter,
                            const uint8_t* in, uint8_t* out, QelSizeT length)
{
    if (!QelAesValidCount_(sched->roundKeyCount))
        return false;
    const uint8_t* rk = QelAesKeys_(sched);
    int rounds = sched->roundKeyCount - 1;
    uint8_t ctr[16], ks[16];
    // Works on a copy, so the caller's counter does not move. To continue a message in a second
    // call, the caller has to advance the counter itself.
    memcpy(ctr, counter, 16);
    while (length > 0)
    {
        EncryptBlock(rk, rounds, ctr, ks);
        // The last piece may be short: a length of 20 is handled as 16 and then 4, with the rest
        // of the second keystream block unused.
        QelSizeT n = length < 16 ? length : 16;
        for (QelSizeT i = 0; i < n; ++i)
            out[i] = uint8_t(in[i] ^ ks[i]);
        in += n;
        out += n;
        length -= n;
        // After a short piece the loop is over, so there is no later block that would need the
        // next counter value.
        if (n == 16)
            QelAesIncrementCounter_(ctr);
    }
    // Keystream XORed with the output gives back the input, so it is not left on the stack.
    QelSecureWipe_(ks, sizeof(ks));
    QelSecureWipe_(ctr, sizeof(ctr));
    return true;
}

// ---- Public operations through the slots -----------------------------------

QelAesEncKeySched* QelAesEncKeySchedConstruct(QelAesEncKeySched* sched, const uint8_t* key,
                                              QelSizeT keyLength)
{
    // Loaded once into a local, so the pointer that is tested is the one that is called, even if
    // the slot is emptied in between.
    auto fn = g_slots.construct.load(kRelaxed);
    if (fn == nullptr)
        return nullptr;
    return fn(sched, key, keyLength);
}

// Goes around the slots, so schedules can still be wiped after QelAesUninitialize.
void QelAesEncKeySchedDestruct(QelAesEncKeySched* sched)
{
    WipeSched(sched);
}

QelBool QelAesEncKeySchedEncrypt(const QelAesEncKeySched* sched, const uint8_t* in, uint8_t* out)
{
    auto fn = g_slots.encrypt.load(kRelaxed);
    // An empty slot and a rejected schedule both come back as false; the caller cannot tell them
    // apart.
    return fn != nullptr && fn(sched, in, out);
}

QelAesDecKeySched* QelAesDecKeySchedConstruct(QelAesDecKeySched* dsched,
                                              const QelAesEncKeySched* esched)
{
    auto fn = g_slots.decConstruct.load(kRelaxed);
    if (fn == nullptr)
        return nullptr;
    return fn(dsched, esched);
}

void QelAesDecKeySchedDestruct(QelAesDecKeySched* dsched)
{
    WipeSched(dsched);
}

QelBool QelAesDecKeySchedDecrypt(const QelAesDecKeySched* dsched, const uint8_t* in, uint8_t* out)
{
    auto fn = g_slots.decrypt.load(kRelaxed);
    return fn != nullptr && fn(dsched, in, out);
}

QelBool QelAesEncKeySchedEncryptCtr(const QelAesEncKeySched* sched, const uint8_t* counter,
                                    const uint8_t* in, uint8_t* out, QelSizeT length)
{
    auto fn = g_slots.ctr.load(kRelaxed);
    return fn != nullptr && fn(sched, counter, in, out, length);
}

// ---- Self tests ------------------------------------------------------------

namespace
{

// Sized for the longest key. For shorter ones keyLength says how many bytes count, and the rest
// are zero.
struct AesEcbAnswer
{
    QelSizeT keyLength;
    uint8_t key[32];
    uint8_t plain[16];
    uint8_t cipher[16];
};

// FIPS 197 Appendix C.1-C.3.
const AesEcbAnswer kEcbAnswers[] = {
    {16,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
      0x0f},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
      0xff},
     {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5,
      0x5a}},
    {24,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
      0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
      0xff},
     {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71,
      0x91}},
    {32,
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
      0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
      0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f},
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
      0xff},
     {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60,
      0x89}},
};

// The 64 bytes of ciphertext are four blocks, so a test also covers three counter steps.
struct AesCtrAnswer
{
    QelSizeT keyLength;
    uint8_t key[32];
    uint8_t counter[16];
    uint8_t cipher[64];
};

// NIST SP 800-38A F.5.1, F.5.3 and F.5.5; all three share one plaintext.
const uint8_t kCtrPlain[64] = {
    0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
    0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51,
    0x30, 0xc8, 0x1c, 0x46, 0xa3, 0x5c, 0xe4, 0x11, 0xe5, 0xfb, 0xc1, 0x19, 0x1a, 0x0a, 0x52, 0xef,
    0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b, 0x17, 0xad, 0x2b, 0x41, 0x7b, 0xe6, 0x6c, 0x37, 0x10};

// The starting counter ends in 0xfe 0xff, so the first increment already has to carry into the
// next byte and gives 0xff 0x00.
const AesCtrAnswer kCtrAnswers[] = {
    {16,
     {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
      0x3c},
     {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe,
      0xff},
     {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef, 0x68, 0x64, 0x99,
      0x0d, 0xb6, 0xce, 0x98, 0x06, 0xf6, 0x6b, 0x79, 0x70, 0xfd, 0xff, 0x86, 0x17,
      0x18, 0x7b, 0xb9, 0xff, 0xfd, 0xff, 0x5a, 0xe4, 0xdf, 0x3e, 0xdb, 0xd5, 0xd3,
      0x5e, 0x5b, 0x4f, 0x09, 0x02, 0x0d, 0xb0, 0x3e, 0xab, 0x1e, 0x03, 0x1d, 0xda,
      0x2f, 0xbe, 0x03, 0xd1, 0x79, 0x21, 0x70, 0xa0, 0xf3, 0x00, 0x9c, 0xee}},
    {24,
     {0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52, 0xc8, 0x10, 0xf3, 0x2b,
      0x80, 0x90, 0x79, 0xe5, 0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c, 0x6b, 0x7b},
     {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe,
      0xff},
     {0x1a, 0xbc, 0x93, 0x24, 0x17, 0x52, 0x1c, 0xa2, 0x4f, 0x2b, 0x04, 0x59, 0xfe,
      0x7e, 0x6e, 0x0b, 0x09, 0x03, 0x39, 0xec, 0x0a, 0xa6, 0xfa, 0xef, 0xd5, 0xcc,
      0xc2, 0xc6, 0xf4, 0xce, 0x8e, 0x94, 0x1e, 0x36, 0xb2, 0x6b, 0xd1, 0xeb, 0xc6,
      0x70, 0xd1, 0xbd, 0x1d, 0x66, 0x56, 0x20, 0xab, 0xf7, 0x4f, 0x78, 0xa7, 0xf6,
      0xd2, 0x98, 0x09, 0x58, 0x5a, 0x97, 0xda, 0xec, 0x58, 0xc6, 0xb0, 0x50}},
    {32,
     {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
      0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
      0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4},
     {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe,
      0xff},
     {0x60, 0x1e, 0xc3, 0x13, 0x77, 0x57, 0x89, 0xa5, 0xb7, 0xa7, 0xf5, 0x04, 0xbb,
      0xf3, 0xd2, 0x28, 0xf4, 0x43, 0xe3, 0xca, 0x4d, 0x62, 0xb5, 0x9a, 0xca, 0x84,
      0xe9, 0x90, 0xca, 0xca, 0xf5, 0xc5, 0x2b, 0x09, 0x30, 0xda, 0xa2, 0x3d, 0xe9,
      0x4c, 0xe8, 0x70, 0x17, 0xba, 0x2d, 0x84, 0x98, 0x8d, 0xdf, 0xc9, 0xc5, 0x8d,
      0xb6, 0x7a, 0xad, 0xa6, 0x13, 0xc2, 0xdd, 0x08, 0x45, 0x79, 0x41, 0xa6}},
};

// Uses the public functions, so it tests whatever the slots hold at the moment. Each step runs
// only if those before it succeeded, and the cleanup follows in either case.
bool DoAesEcbKnownAnswerTest(const AesEcbAnswer& a)
{
    QelAesEncKeySched es;
    QelAesDecKeySched ds;
    uint8_t out[16];
    bool ok = QelAesEncKeySchedConstruct(&es, a.key, a.keyLength) != nullptr;
    ok = ok && QelAesEncKeySchedEncrypt(&es, a.plain, out) && memcmp(out, a.cipher, 16) == 0;
    // Remembered separately from ok, since ds must be destructed once it was built, even if the
    // decryption after it gives a wrong block.
    bool haveDec = ok && QelAesDecKeySchedConstruct(&ds, &es) != nullptr;
    ok = haveDec && QelAesDecKeySchedDecrypt(&ds, a.cipher, out) && memcmp(out, a.plain, 16) == 0;
    QelAesEncKeySchedDestruct(&es);
    // Reads the key area after destruction to prove that the wipe really cleared it, over the full
    // size and not just the keys in use.
    ok = ok && QelIsAllZero_(QelAesKeys_(&es), 16 * QEL_AES_MAX_ROUND_KEYS);
    if (haveDec)
    {
        QelAesDecKeySchedDestruct(&ds);
        ok = ok && QelIsAllZero_(QelAesKeys_(&ds), 16 * QEL_AES_MAX_ROUND_KEYS);
    }
    return ok;
}

bool DoAesCtrKnownAnswerTest(const AesCtrAnswer& a)
{
    QelAesEncKeySched es;
    uint8_t out[64];
    bool ok = QelAesEncKeySchedConstruct(&es, a.key, a.keyLength) != nullptr;
    ok = ok && QelAesEncKeySchedEncryptCtr(&es, a.counter, kCtrPlain, out, 64) &&
         memcmp(out, a.cipher, 64) == 0;
    // Feeds the ciphertext back through the same function under the same starting counter, which
    // must restore the plaintext.
    ok = ok && QelAesEncKeySchedEncryptCtr(&es, a.counter, a.cipher, out, 64) &&
         memcmp(out, kCtrPlain, 64) == 0;
    QelAesEncKeySchedDestruct(&es);
    return ok;
}

} // namespace

QelBool QelAesDoSelfTests()
{
    for (const AesEcbAnswer& a : kEcbAnswers)
        if (!DoAesEcbKnownAnswerTest(a))
            return false;
    for (const AesCtrAnswer& a : kCtrAnswers)
        if (!DoAesCtrKnownAnswerTest(a))
            return false;
    return true;
}

// The slots have to be filled before the self tests, because the tests reach the implementation
// through them. Success means that the chosen functions gave the expected answers on this
// processor.
QelBool QelAesInitialize()
{
    if (QelSecurityProcessorHasAes())
    {
        g_slots.construct.store(QelAesEncKeySchedConstruct_AesNi_, kRelaxed);
        g_slots.encrypt.store(QelAesEncrypt_AesNi_, kRelaxed);
        g_slots.decConstruct.store(QelAesDecKeySchedConstruct_AesNi_, kRelaxed);
        g_slots.decrypt.store(QelAesDecrypt_AesNi_, kRelaxed);
        // The AES-NI counter mode also needs SSSE3. Without it the portable version runs on
        // schedules built by the AES-NI constructor, so both constructors must keep the same key
        // layout and count.
        g_slots.ctr.store(QelSecurityProcessorHasSsse3() ? QelAesEncryptCtr_AesNi_
                                                         : QelAesEncryptCtr_C_,
                          kRelaxed);
    }
    else
    {
        g_slots.construct.store(QelAesEncKeySchedConstruct_C_, kRelaxed);
        g_slots.encrypt.store(QelAesEncrypt_C_, kRelaxed);
        g_slots.decConstruct.store(QelAesDecKeySchedConstruct_C_, kRelaxed);
        g_slots.decrypt.store(QelAesDecrypt_C_, kRelaxed);
        g_slots.ctr.store(QelAesEncryptCtr_C_, kRelaxed);
    }
    if (!QelAesDoSelfTests())
    {
        // A failed test turns AES off as a whole; there is no second attempt with the portable
        // functions.
        EmptySlots();
        return false;
    }
    return true;
}

// From here on constructors return null and operations return false until the next successful
// initialization.
void QelAesUninitialize()
{
    EmptySlots();
}

// Judges by the counter mode slot alone. On a processor with AES but without SSSE3 it returns
// false, although the other four slots hold AES-NI functions.
QelBool QelAesUsingAesNi()
{
    return g_slots.ctr.load(kRelaxed) == QelAesEncryptCtr_AesNi_;
}
// Constant, since QelAesInitialize chooses just between the AES-NI and the portable functions.
QelBool QelAesUsingArmCrypt()
{
    return false;
}
