// Rate control of one spatial+quality layer.
#include "QelH264EncRc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"

// The step doubles every six entries, from 16384 at QP 0 to 32768 at QP 6 and 65536 at QP 12.
// ModelQp relies on this when it turns a step back into a QP with six times its base 2 logarithm.
const int32_t QelTblQpToQpStep[52] = {
    16384,   18390,   20643,   23170,   26008,   29193,   32768,   36781,   41285,
    46341,   52016,   58386,   65536,   73562,   82570,   92682,   104032,  116772,
    131072,  147123,  165140,  185364,  208064,  233544,  262144,  294247,  330281,
    370728,  416128,  467088,  524288,  588493,  660561,  741455,  832255,  934175,
    1048576, 1176987, 1321123, 1482910, 1664511, 1868350, 2097152, 2353974, 2642246,
    2965821, 3329021, 3736700, 4194304, 4707947, 5284492, 5931642};

// Indexed by the frame QP when `subjective1DeltaQp` is 100. Values up to 15 map to themselves and
// higher ones are lowered: 30 becomes 26 and 51 becomes 44.
const int32_t QelTblMotionWakeQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                        13, 14, 15, 15, 16, 17, 18, 18, 19, 20, 20, 21, 22,
                                        23, 24, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                        35, 35, 35, 36, 37, 38, 39, 40, 41, 42, 43, 43, 44};

// Entry k is the smallest background count at which the QP difference reaches k. It is the inverse
// of `QelTblBgrQpDiff`, and QelRCBgdRefreshGetQp uses both directions.
const int32_t QelTblBgrQpDiffIdx[52] = {
    0,   1,   3,   5,   7,   9,   11,  14,  17,  20,  23,  26,  29,  33,  37,  41,  45,  49,
    53,  57,  61,  66,  71,  76,  82,  87,  92,  97,  102, 107, 112, 117, 122, 127, 132, 137,
    142, 147, 151, 156, 161, 166, 171, 176, 181, 186, 191, 196, 201, 206, 211, 216};

namespace
{

// Wraps the array so that a constexpr function can return it.
struct BgrQpDiff
{
    int32_t v[224];
};

constexpr BgrQpDiff MakeBgrQpDiff()
{
    BgrQpDiff t{};
    // The same numbers as in `QelTblBgrQpDiffIdx`. A change to one copy must be made in the other,
    // or count and difference no longer convert back and forth.
    constexpr int32_t idx[52] = {0,   1,   3,   5,   7,   9,   11,  14,  17,  20,  23,  26,  29,
                                 33,  37,  41,  45,  49,  53,  57,  61,  66,  71,  76,  82,  87,
                                 92,  97,  102, 107, 112, 117, 122, 127, 132, 137, 142, 147, 151,
                                 156, 161, 166, 171, 176, 181, 186, 191, 196, 201, 206, 211, 216};
    // Entries 221 to 223 stay 0; they only fill the last row of 16. Readers must cap the count at
    // 220.
    for (int32_t count = 0; count <= 220; count++)
    {
        // Finds the last k whose threshold does not exceed the count. A count of 10 lies between 9
        // (k = 5) and 11 (k = 6) and gives 5.
        int32_t k = 0;
        while (k + 1 < 52 && idx[k + 1] <= count)
            k++;
        t.v[count] = k;
    }
    return t;
}

constexpr BgrQpDiff kBgrQpDiff = MakeBgrQpDiff();

} // namespace

const int32_t QelTblBgrQpDiff[224] = {
#define QEL_ROW(i) kBgrQpDiff.v[i], kBgrQpDiff.v[i + 1], kBgrQpDiff.v[i + 2], kBgrQpDiff.v[i + 3]
#define QEL_ROW16(i) QEL_ROW(i), QEL_ROW(i + 4), QEL_ROW(i + 8), QEL_ROW(i + 12)
    QEL_ROW16(0),   QEL_ROW16(16),  QEL_ROW16(32),  QEL_ROW16(48),  QEL_ROW16(64),
    QEL_ROW16(80),  QEL_ROW16(96),  QEL_ROW16(112), QEL_ROW16(128), QEL_ROW16(144),
    QEL_ROW16(160), QEL_ROW16(176), QEL_ROW16(192), QEL_ROW16(208)
#undef QEL_ROW16
#undef QEL_ROW
};

const int32_t QelTblLowQp[4] = {27, 27, 29, 30};

// Expands one set of four pairs into three equal rows. The indices are dependency row, temporal
// layer, and then 0 for the largest rise or 1 for the largest drop of the QP from the layer's
// previous one.
#define QEL_RC_ROWS(a, b, c, d, e, f, g, h)                                                        \
    {                                                                                              \
        {{a, b}, {c, d}, {e, f}, {g, h}}, {{a, b}, {c, d}, {e, f}, {g, h}},                        \
        {                                                                                          \
            {a, b}, {c, d}, {e, f},                                                                \
            {                                                                                      \
                g, h                                                                               \
            }                                                                                      \
        }                                                                                          \
    }
const int32_t QelTblRcQpDelta[3][4][2] = QEL_RC_ROWS(3, -3, 3, -3, 3, -3, 2, -2);
// LimitQp takes this table for methods other than 3 when the previous QP is above 27, and the next
// one at 27 or below, where the QP may fall by no more than 2 a frame.
const int32_t QelTblRcQpDelta9[3][4][2] = QEL_RC_ROWS(10, -5, 10, -5, 10, -5, 6, -3);
const int32_t QelTblRcQpDeltaForLowQp[3][4][2] = QEL_RC_ROWS(10, -2, 10, -2, 10, -2, 6, -2);
#undef QEL_RC_ROWS

namespace
{

constexpr int64_t kOne = 1 << 20; // 1.0 in Q20

// The buffer saturates at +-2^30 bits. A layer held at its maximum QP on a
// source it cannot bring down to its target adds its excess every frame, and
// the buffer drains by only a hundredth of its limit a frame above twice the
// limit: a long call (some minutes at a few Mbit/s too many) would otherwise
// carry it past 32 bits and turn a debt into a huge credit. The bound leaves
// room for the buffer arithmetic on 32 bits.
constexpr int64_t kVbBound = int64_t(1) << 30;

int32_t SaturatedVb(int64_t vb)
{
    return int32_t(std::max(std::min(vb, kVbBound), -kVbBound));
}

// Entry i is log2(1 + 2^-(i+1)) with 32 fraction bits. The first is log2(1.5), about 0.585.
// QelLog2 shifts the entries down to Q20.
const int64_t kLog2Table[19] = {2512394810, 1382670639, 729822324, 375650043, 190671291,
                                96069025,   48220695,   24157255,  12090400,  6048149,
                                3024812,    1512591,    756342,    378182,    189094,
                                94548,      47274,      23637,     11819};

// A product with a Q20 factor, rounded.
int32_t Rnd(int64_t x)
{
    // Adding half a unit before the shift rounds to nearest: 1000 * 629145 (0.6 in Q20) gives 600.
    // The product must be formed in 64 bits by the caller, and the result must fit in 32.
    return int32_t((x + (1 << 19)) >> 20);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return std::max(lo, std::min(v, hi));
}

} // namespace

QelLogCategory QelRCLogCategory_()
{
    // Registered once per process, again only when the log module no longer
    // knows it (after a shut-down).
    static QelLogCategory category = QEL_LOG_CATEGORY_INVALID;
    const char* known = QelLogCategoryGetName(category);
    if (category == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
        strcmp(known, "QelH264EncoderSts") != 0)
        category = QelLogRegisterCategory("QelH264EncoderSts", "H.264 encoder statistics");
    return category;
}

namespace
{

QelLogCategory StsLog()
{
    return QelRCLogCategory_();
}

int32_t VbLimit(const QelRC* rc)
{
    // The limit is a stretch of time at the target rate: an eighth of a second for method 3 and a
    // twentieth for the others. At 1 Mbit/s that is 125000 or 49999 bits.
    return Rnd(int64_t(rc->bps) * (rc->method == 3 ? 131072 : 52428));
}

uint32_t TemporalId(const QelH264EncSLyrData* layer)
{
    // The per-layer arrays of the rate control have four entries, so higher ids share the last
    // one.
    return std::min<uint32_t>(layer->temporalId, 3);
}

uint32_t DepRow(uint32_t d)
{
    return std::min<uint32_t>(d, 2);
}

bool SceneCase(const QelH264EncSLyrData* layer, uint32_t t)
{
    return t == 0 && layer->afrLow && layer->sceneChange;
}

// The first-frame and IDR paths are not bounded by the minimum and maximum,
// but the QP stays one the tables and the slice header can carry.
bool TargetAtOrBelowNominal(const QelRC* rc, const QelH264EncSLyrData* layer)
{
    return int64_t(layer->nominalRate) * 1000 >= rc->bps;
}

// The first frame's QP for the target's bits per sample: QP 25 at 0.145
// bits per sample (4 Mbit/s at 1280x720 and 30 fps), three steps coarser for
// each halving, never above the configured start nor below the minimum QP.
// Starting at the configured QP whatever the rate (40, coarser than the
// default range's maximum) codes a high target's first second far below its
// rate, and the references it leaves behind cost more than the bits the
// frame-to-frame limits let the rate control win back.
int32_t StartQpForRate(const QelRC* rc, const QelH264EncSLyrData* layer)
{
    // Falls back from the input rate to the configured one. The lower bound of 1 keeps the sample
    // rate above zero, as its logarithm is taken below.
    const int64_t fps = std::max<int32_t>(rc->inputFps != 0 ? rc->inputFps : rc->fps, 1);
    const int64_t samples = int64_t(std::max<uint32_t>(layer->numMbs, 1)) * 256 * fps;
    // 3 log2(bits per sample / 0.145), in Q20.
    const int64_t steps = 3 * (int64_t(QelLog2(int64_t(std::max<int32_t>(rc->bps, 1)) * 1000)) -
                               QelLog2(samples * 145));
    // At 1280x720 and 30 fps, 1 Mbit/s is about a quarter of the reference rate, so steps is close
    // to -6 and the QP is 31. The two branches round halves away from zero, so rates above and
    // below the reference are treated alike.
    const int64_t qp = 25 - (steps >= 0 ? (steps + kOne / 2) >> 20 : -((kOne / 2 - steps) >> 20));
    return int32_t(std::clamp<int64_t>(qp, rc->qpMin, 51));
}

int32_t IdrFloor(const QelRC* rc, const QelH264EncSLyrData* layer)
{
    if (rc->method != 3)
        return 26;
    // An upper spatial layer follows the layer below, so that layer must have chosen its QP for
    // this picture first.
    if (layer->lowerLyr != nullptr && layer->lowerLyr->rc != nullptr)
        return layer->lowerLyr->rc->frameQp + 2;
    static const int32_t kQp[7] = {36, 32, 30, 28, 26, 24, 22};
    static const int32_t kBounds[3][7] = {{10000, 25000, 50000, 75000, 100000, 150000, 200000},
                                          {10000, 50000, 100000, 150000, 200000, 300000, 400000},
                                          {20000, 100000, 200000, 300000, 400000, 600000, 800000}};
    // Room is what is left before the buffer reaches twice its limit; the more room, the finer the
    // QP. With 300 macroblocks, a limit of 62500 and 65000 bits in the buffer, room is 60000,
    // which falls under 75000 and gives 28.
    const int64_t room = 2 * int64_t(rc->vbLimit) - rc->vb;
    const uint32_t m = layer->numMbs;
    const int row = m <= 400 ? 0 : m <= 1200 ? 1 : 2;
    for (int i = 0; i < 7; i++)
        if (room < kBounds[row][i])
            return kQp[i];
    return 20;
}

// Method 3: the buffer settles at each TL0 frame, and excess may move up to
// pay for the upper layer's concealed frames; the excess is spread over the
// temporal layers.
void Method3Settle(QelRC* rc, QelH264EncSLyrData* layer, uint32_t t)
{
    if (t == 0)
    {
        if (rc->pendingFrames != 0)
        {
            // Charges the frames since the last settlement with what they cost and credits what
            // the rate allowed. Four frames at 1 Mbit/s and 30 fps allow 133333 bits; if they took
            // 150000, the buffer grows by 16667. It stops at 0, so unspent bits are not saved up.
            const int64_t spent = int64_t(rc->pendingFrames) * rc->bps / std::max(rc->inputFps, 1);
            rc->vb = SaturatedVb(std::max<int64_t>(0, int64_t(rc->vb) + rc->pendingBits - spent));
            rc->pendingFrames = 0;
            rc->pendingBits = 0;
        }
        QelRC* up = layer->upperLyr != nullptr ? layer->upperLyr->rc : nullptr;
        // Debt moves only when the buffer is past 15/8 of its limit. Until then the upper layer's
        // concealed count is kept, not cleared, and goes on being available for a later transfer.
        if (up != nullptr && up->concealedCount != 0 && rc->vb > 15 * rc->vbLimit / 8)
        {
            const int64_t b = int64_t(up->concealedCount) * up->bps / std::max(up->inputFps, 1);
            up->concealedCount = 0;
            // At most half of the rate the concealed frames left unused is moved, and no more than
            // this layer owes. The upper layer books it as pending bits and pays at its own next
            // settlement.
            const int32_t m = int32_t(std::min<int64_t>(rc->vb, b / 2));
            up->pendingBits += m;
            rc->vb -= m;
        }
    }
    // Six tenths of a large excess do not fit 32 bits before the division.
    const int64_t e = int64_t(rc->vb) - rc->vbLimit;
    // An excess of 10000 becomes debts of 6000, 6000, 2000 and 1000. Without an excess the old
    // debts stay in place, which is harmless because FrameTarget reads them under this same
    // condition.
    if (e > 0)
    {
        rc->tlDebt[0] = rc->tlDebt[1] = int32_t(6 * e / 10);
        rc->tlDebt[2] = int32_t(2 * e / 10);
        rc->tlDebt[3] = int32_t((e - 6 * e / 10 - 2 * e / 10) / 2);
    }
}

// Shifts the bit shares between temporal layers at TL0 frames. State 2 raises the share of TL0, 3
// lowers it, 0 reloads the configured shares, 1 holds, and other values set four equal quarters.
// QelRCGetFrameQP picks the state at the end of a group of four frames.
void Atba(QelRC* rc, const QelGd* gd, uint32_t d, uint32_t t)
{
    if (gd->curTL != 0)
        rc->atbaState = 4;
    int32_t* r = rc->ratio;
    if (t == 0 && rc->atbaOn && rc->atbaState != 1)
    {
        if (rc->atbaState == 2)
        {
            // Moves at most 0.05 and stops at the configured maximum. A group has one TL0, one TL2
            // and two TL3 frames, so taking a third of the step from both `r[2]` and `r[3]` keeps
            // the total constant, apart from rounding.
            const int32_t s =
                r[0] + 52428 > rc->atbaTl0MaxRatio ? rc->atbaTl0MaxRatio - r[0] : 52428;
            r[0] += s;
            r[1] += s;
            r[2] -= (s + 1) / 3;
            r[3] -= (s + 1) / 3;
        }
        else if (rc->atbaState == 3)
        {
            // The mirror of the step above, with a floor of 0.2 (209715) for the share of TL0.
            const int32_t s = r[0] - 52428 < 209715 ? r[0] - 209715 : 52428;
            r[0] -= s;
            r[1] -= s;
            r[2] += (s + 1) / 3;
            r[3] += (s + 1) / 3;
        }
        else if (rc->atbaState == 0)
        {
            r[0] = r[1] = rc->newRatio[0];
            r[2] = rc->newRatio[2];
            r[3] = rc->newRatio[3];
        }
        else
        {
            r[0] = r[1] = r[2] = r[3] = 262144;
        }
        if (rc->specialS3 && uint32_t(rc->numSQLyrs - 1) != d && r[3] > rc->tl3MaxRatio)
        {
            // Two TL3 frames each give up the excess, so TL0 and TL2 can each gain it once without
            // changing the group's total.
            const int32_t excess = r[3] - rc->tl3MaxRatio;
            r[0] += excess;
            r[1] += excess;
            r[2] += excess;
            r[3] = rc->tl3MaxRatio;
        }
        // The caller computed the targets from the old shares, so they are redone before
        // FrameTarget reads them. The state then goes to hold, which limits the change to one step
        // per decision.
        QelRCCalculateTargetFrameBits_(rc, gd, d);
        rc->atbaState = 1;
    }
    else if (!rc->atbaOn && QelRCUpdateBitAllocationRatio_(rc))
    {
        QelRCCalculateTargetFrameBits_(rc, gd, d);
    }
}

int32_t FrameTarget(QelRC* rc, uint32_t t)
{
    // With double charging, QelRCUpdateFrame_ books a TL0 frame twice, so half the target is aimed
    // at here to even it out.
    int32_t target = rc->tl0DoubleCharge == 1 && t == 0 ? rc->target[0] / 2 : rc->target[t];
    // The correction is capped at 0.6 of the target. With a target of 10000, a debt of 3000 leaves
    // 7000, a debt of 50000 leaves 4000, and an equally large credit gives 16000.
    const int32_t c = Rnd(int64_t(target) * 629145);
    if (rc->method == 3)
    {
        if (rc->vb > rc->vbLimit)
            target -= std::min({rc->tlDebt[t], c, 10000});
    }
    else if (rc->vb > 0)
        target -= std::min(c, rc->vb);
    else
        target += int32_t(std::min<int64_t>(c, -int64_t(rc->vb)));
    if (target == 0)
    {
        // ModelQp divides by the target, so it must not be 0.
        target = 1;
        QEL_LOG_WARNING(StsLog(), "rc->currentTargetB == 0");
    }
    rc->currentTargetB = target;
    return target;
}

// The new QP from the previous one, the activity ratio and the bits of the
// previous frame of the layer against the target, before the limits.
int32_t ModelQp(QelRC* rc, const QelH264EncSLyrData* layer, const QelGd* gd, uint32_t t,
                int32_t qPrev, int64_t activity, int32_t target, bool scene)
{
    // The activity ratio is held to at least 0.7, and to at most 3.3 unless the low frame rate
    // mode is on.
    int64_t c = std::max<int64_t>(activity, 734003);
    if (!layer->afrLow)
        c = std::min<int64_t>(c, 3460300);
    const int64_t prev = scene ? rc->lfrSceneBits : rc->prevBits[t];
    // More bits than wanted last time give a ratio above 1 and a coarser step. The clamp is 0.3 to
    // 3 when the current temporal level is the best one, and a wider 0.2 to 5 otherwise.
    int64_t r = prev * kOne / target;
    if (gd->curTL == gd->bestTL)
        r = std::clamp<int64_t>(r, 314572, 3145728);
    else
        r = std::clamp<int64_t>(r, 209715, 5242880);
    // Newton's iteration for the square root in Q20. The clamp above keeps r well above zero, so
    // the start value and the divisor are nonzero.
    int64_t s = r / 2;
    for (int i = 0; i < 32; i++)
        s = (s + r * kOne / s) / 2;
    // With a low frame rate the activity is unbounded: the products are
    // formed in 128 bits and the step saturates.
    const __int128 q = (__int128(s) * c * 4096 + (__int128(1) << 31)) >> 32;
    // New step = previous step * activity * sqrt(previous bits / target), with the table value
    // scaled by 16. With activity at 1, twice the wanted bits multiply the step by 1.41, which is
    // three QP steps.
    const __int128 step = (q * 16 * QelTblQpToQpStep[Clamp(qPrev, 0, 51)] + (1 << 19)) >> 20;
    const int64_t qStep = step > INT64_MAX ? INT64_MAX : int64_t(step);
    const int64_t l = 6 * int64_t(QelLog2(qStep)) - rc->qpFrac[t];
    const int64_t n = (l + kOne - 1) >> 20; // rounded up
    // Rounding up is paid back in the next frame. If the model gives 30.25 each time, the results
    // are 31, 30, 30, 30 while 0.75, 0.5, 0.25 and 0 are carried, so the average is 30.25.
    rc->qpFrac[t] = n * kOne - l;
    // QP 0 has a step of 16384 * 16 = 2^18, and six times 18 is 108, so subtracting it puts the
    // result back on the QP scale.
    return int32_t(n - 108);
}

int32_t LimitQp(QelRC* rc, const QelH264EncSLyrData* layer, uint32_t d, uint32_t t, int32_t qPrev,
                int32_t qn)
{
    const int32_t(*row)[2] = (qPrev > 27 ? QelTblRcQpDelta9 : QelTblRcQpDeltaForLowQp)[DepRow(d)];
    int32_t qp;
    if (rc->method != 3)
    {
        // In the low frame rate mode only the drop is limited. A rise passes in full, since
        // neighbouring frames may differ widely.
        if (layer->afrLow)
            qp = std::max(qn, qPrev + row[t][1]);
        else
            qp = Clamp(qn, qPrev + row[t][1], qPrev + row[t][0]);
        // Applied after the frame-to-frame limits so that a buffer outside its range can push past
        // them. The push is stronger against a debt than for a credit.
        if (rc->vb > rc->vbLimit)
            qp += 3;
        else if (rc->vb < -rc->vbLimit)
            qp -= 1;
        return qp;
    }
    const int32_t(*delta)[2] = QelTblRcQpDelta[DepRow(d)];
    qp = Clamp(qn, qPrev + delta[t][1], qPrev + delta[t][0]);
    const int32_t v = 15 * rc->vbLimit / 8;
    // With low activity, a QP already at the layer's threshold may not rise while the buffer is
    // below 15/8 of its limit, and one under the threshold may not fall once the buffer passes a
    // quarter of it. With higher activity just the first rule applies, whatever the threshold.
    if (rc->avgSad <= 799)
    {
        if (qPrev >= QelTblLowQp[t] && rc->vb < v)
            qp = Clamp(qp, qPrev - 3, qPrev);
        else if (qPrev < QelTblLowQp[t] && rc->vb > rc->vbLimit / 4)
            qp = Clamp(qp, qPrev, qPrev + 3);
    }
    else if (rc->vb < v)
        qp = Clamp(qp, qPrev - 3, qPrev);
    // Keeps frames of the upper temporal layers coarser than TL0. With TL0 at 30, a QP of 30
    // becomes 32 and 31 becomes 33, while 32 stays.
    if (t > 0 && qp <= rc->tlQp[0] + 1)
        qp += 2;
    if (int64_t(rc->vb) >= 2 * int64_t(rc->vbLimit))
        qp += 3;
    return qp;
}

void Statistics(QelRC* rc, uint32_t d, uint32_t t)
{
    rc->qpAvgSum[t] += uint32_t(rc->frameQp);
    rc->qpAvgCount[t] += 1;
    rc->qpAvgFrames += 1;
    if (rc->qpAvgFrames < 60)
        return;
    // Rounded averages. A layer without frames has a sum of 0, which is used as it is to avoid
    // dividing by zero.
    int a[4];
    for (int i = 0; i < 4; i++)
        a[i] = rc->qpAvgCount[i] != 0
                   ? int((rc->qpAvgSum[i] + rc->qpAvgCount[i] / 2) / rc->qpAvgCount[i])
                   : int(rc->qpAvgSum[i]);
    const int dd = int(d);
    switch (rc->tModeRc)
    {
    case 2:
        QEL_LOG_INFO(StsLog(), "SL[%d] Average QP for interval of %d frames TL[0] = %d, TL[1] = %d",
                     dd, 60, a[0], a[1]);
        break;
    case 3:
        QEL_LOG_INFO(
            StsLog(),
            "SL[%d] Average QP for interval of %d frames TL[0] = %d, TL[1] = %d, TL[2] = %d", dd,
            60, a[0], a[1], a[2]);
        break;
    case 4:
        QEL_LOG_WARNING(StsLog(),
                        "SL[%d] Average QP for interval of %d frames TL[0] = %d, TL[1] = %d, "
                        "TL[2] = %d, TL[3] = %d",
                        dd, 60, a[0], a[1], a[2], a[3]);
        break;
    default:
        QEL_LOG_INFO(StsLog(), "SL[%d] Average QP for interval of %d frames = %d", dd, 60, a[0]);
        break;
    }
    for (int i = 0; i < 4; i++)
    {
        rc->qpAvgSum[i] = 0;
        rc->qpAvgCount[i] = 0;
    }
    rc->qpAvgFrames = 0;
}

} // namespace

// Base 2 logarithm of a plain integer, returned in Q20: 4096 gives 12 * 2^20. It shifts the
// argument into the range 1 to 2, then divides out factors of the form 1 + 2^-k and adds up their
// logarithms.
int32_t QelLog2(int64_t x)
{
    // There is no logarithm here; the returned 1 is 2^-20, practically zero.
    if (x <= 0)
        return 1;
    int32_t e = 0;
    while (x >= 2 * kOne)
    {
        x >>= 1;
        e++;
    }
    while (x < kOne)
    {
        x <<= 1;
        e--;
    }
    int64_t sum = 0;
    for (int i = 0; i < 19; i++)
    {
        const int64_t c = (1 << 19) >> i;
        if (x > kOne + c)
        {
            sum += kLog2Table[i] >> 12;
            x = int32_t(x * kOne / (kOne + c));
        }
    }
    // The argument was read as a Q20 number while it was normalised, so 20 is added to get the
    // logarithm of the integer itself.
    return int32_t(sum + int64_t(e + 20) * kOne);
}

QelRC* QelRCConstruct(QelRC* rc, const QelH264EncSLyrData* layer, int32_t sqIdx, int32_t numSQLyrs)
{
    // Counters, buffer, fractions and pending bits all start at zero through this, so the layer
    // must be fully configured before the call but needs nothing reset by hand.
    memset(rc, 0, sizeof(*rc));
    rc->fps = 15;
    // The layer's rate is in kbit/s. An unset rate becomes 100 bit/s so that the targets derived
    // from it stay usable.
    rc->bps = layer->targetRate != 0 ? int32_t(layer->targetRate * 1000) : 100;
    rc->method = int32_t(layer->rcMethod);
    rc->tModeRc = layer->tMode >= 2 ? int32_t(layer->tMode) : 0;
    rc->qpInit = layer->initQp;
    for (int i = 0; i < 4; i++)
    {
        rc->tlQp[i] = layer->initQp;
        rc->prevAvgSad[i] = 250;
    }
    rc->frameQp = rc->rawQp = layer->initQpCopy;
    rc->mbWidth = layer->mbWidth;
    rc->mbHeight = layer->mbHeight;
    rc->qpMax = 37;
    rc->qpMin = 15;
    // Shares 0.6, 0.6, 0.2 and 0.1 in Q20. Over a group of four, one TL0, one TL2 and two TL3
    // frames add up to 1.
    static const int32_t kRatio[4] = {629145, 629145, 209715, 104857};
    memcpy(rc->ratio, kRatio, sizeof(kRatio));
    memcpy(rc->newRatio, kRatio, sizeof(kRatio));
    rc->atbaTl0MaxRatio = 629145;
    rc->tl3MaxRatio = 104857;
    switch (rc->tModeRc)
    {
    case 0:
    case 1:
        rc->periodBits = rc->bps / 15;
        rc->target[0] = rc->periodBits;
        break;
    case 2:
        // The targets of this mode remain 0 until QelRCGetFrameQP has
        // QelRCCalculateTargetFrameBits_ fill them in.
        rc->periodBits = 2 * rc->bps / 15;
        break;
    case 3:
    case 4:
    {
        const int64_t p = 4 * int64_t(rc->bps) / 15;
        rc->periodBits = int32_t(p);
        rc->target[0] = rc->target[1] = Rnd(p * 629145);
        rc->target[2] = Rnd(p * 209715);
        rc->target[3] = Rnd(p * 104857);
        break;
    }
    default:
        break;
    }
    // Previous bits equal to the targets make the ratio in ModelQp start at 1, so the first
    // decisions are not skewed.
    memcpy(rc->prevBits, rc->target, sizeof(rc->target));
    rc->vbLimit = VbLimit(rc);
    rc->vbLimitNeg = -rc->vbLimit;
    rc->avgSad = 750;
    rc->lfrSceneSad = 10;
    rc->lfrSceneBits = 500;
    rc->lfrSceneQp = 37;
    rc->bkgRefreshPeriod = 37;
    // Kept with 10 fraction bits, so this starts the long-term average at QP 27.
    rc->longTermQp = 27 * 1024;
    rc->sqIdx = sqIdx;
    rc->numSQLyrs = numSQLyrs;
    return rc;
}

uint32_t QelRCCalculateTargetFrameBits_(QelRC* rc, const QelGd* gd, uint32_t dependencyId)
{
    const int64_t r0 = rc->ratio[0], r2 = rc->ratio[2], r3 = rc->ratio[3];
    const int64_t fps = std::max(rc->fps, 1);
    int32_t* target = rc->target;
    switch (gd->tModeForRc)
    {
    case 0: // a single temporal layer: budgeted like mode 1
    case 1:
        rc->periodBits = int32_t(rc->bps / fps);
        target[0] = rc->periodBits;
        break;
    case 2:
    {
        // The period is two frames. The default shares give 0.7 of it to TL0 and 0.3 to TL2, which
        // adds up to the whole.
        const int64_t p = 2 * int64_t(rc->bps) / fps;
        rc->periodBits = int32_t(p);
        target[0] = target[1] = Rnd(p * (r0 + r3));
        target[2] = Rnd(p * (r2 + r3));
        target[3] = 0;
        break;
    }
    case 3:
    {
        const int64_t p = 4 * int64_t(rc->bps) / fps;
        rc->periodBits = int32_t(p);
        target[0] = Rnd(p * r0);
        target[1] = Rnd(p * r2);
        target[2] = target[3] = Rnd(p * r3);
        break;
    }
    case 4:
    {
        const int64_t p = 4 * int64_t(rc->bps) / fps;
        if (rc->specialS3 && uint32_t(rc->numSQLyrs - 1) == dependencyId)
        {
            // The top layer's two TL3 frames get a fixed 144 bits each, and the remainder goes to
            // TL0 and TL2. With p = 100000 they first get 59827 and 19942; the 19799 left over is
            // split into 11879 and 7920, and all four frames together make 100000 again.
            rc->periodBits = int32_t(p - 288);
            target[0] = target[1] = Rnd((p - 288) * r0);
            target[2] = Rnd((p - 288) * r2);
            target[3] = 144;
            const int64_t rest = p - 432 - target[0] - target[2];
            if (rest > 0)
            {
                const int32_t x = Rnd(rest * r0);
                target[0] += x;
                target[2] += int32_t(rest - x);
            }
        }
        else
        {
            rc->periodBits = int32_t(p);
            target[0] = target[1] = Rnd(p * r0);
            target[2] = Rnd(p * r2);
            target[3] = Rnd(p * r3);
        }
        break;
    }
    default:
        break;
    }
    // Until a frame has been coded there is no real history, so the assumed one follows any change
    // of the target.
    if (rc->framesCoded == 0)
        memcpy(rc->prevBits, rc->target, sizeof(rc->target));
    rc->vbLimit = VbLimit(rc);
    rc->vbLimitNeg = -rc->vbLimit;
    return 0;
}

bool QelRCUpdateBitAllocationRatio_(QelRC* rc)
{
    const bool changed = memcmp(rc->ratio, rc->newRatio, sizeof(rc->ratio)) != 0;
    memcpy(rc->ratio, rc->newRatio, sizeof(rc->ratio));
    return changed;
}

uint64_t QelRCGetCurrentSadSum_(const QelH264EncSLyrData* layer, bool enhancement)
{
    // The SAD at the predicted vector is used just for the base layer with motion estimation
    // method 2; in all other cases the zero vector's SAD stands in. The per-macroblock records
    // must be filled before the frame QP is asked for.
    const bool pred = !enhancement && layer->meMethod == 2;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < layer->numMbs; i++)
        sum += pred ? layer->mbMeInfo[i].predSad : layer->mbMeInfo[i].zeroMvSad;
    return sum;
}

uint32_t QelRCSetAtbaTl0MaxRatio_(QelRC* rc, uint32_t percent)
{
    // Returns 1 and changes nothing above 80 percent. A value of 60 is stored as 629145.
    if (percent > 80)
        return 1;
    rc->atbaTl0MaxRatio = int32_t(int64_t(percent) * kOne / 100);
    return 0;
}

void QelRCSetSpecialS3Coding_(QelRC* rc, bool flag)
{
    rc->specialS3 = flag;
}

bool QelRCGetSpecialS3Coding_(const QelRC* rc)
{
    return rc->specialS3 != 0;
}

// Chooses the frame QP from the state left by earlier frames. Call it after motion analysis and
// before coding, and follow it with QelRCUpdateFrame, which books the real cost; without that the
// buffer and the per-layer history stand still.
uint32_t QelRCGetFrameQP(QelRC* rc, QelH264EncSLyrData* layer, const QelGd* gd,
                         uint32_t dependencyId, uint32_t temporalPos)
{
    rc->temporalPos = temporalPos;
    if (rc->tModeRc > 4)
        return QEL_RC_STATUS_INVALID_TMODE;
    // Read again for every frame, so a changed target rate takes effect at once.
    rc->bps = layer->targetRate != 0 ? int32_t(layer->targetRate * 1000) : 100;
    const uint32_t t = TemporalId(layer);
    const uint32_t d = dependencyId;
    if (rc->method == 0)
    {
        const uint8_t sliceType = layer->sliceList[0].core.slice_type;
        int32_t qp = layer->initQpCopy;
        if (sliceType == 2 || sliceType == 12)
            qp = layer->initQp;
        else if (t == 2)
            qp += rc->tl2QpDelta;
        else if (t == 3)
            qp += rc->tl3QpDelta;
        rc->frameQp = Clamp(qp, 0, 51);
    }
    else
    {
        QelRCCalculateTargetFrameBits_(rc, gd, d);
        if (rc->method <= 3)
        {
            const bool scene = SceneCase(layer, t);
            const int32_t qPrev = scene ? rc->lfrSceneQp : rc->tlQp[t];
            // Must come before the QP is chosen: both IdrFloor and FrameTarget read the buffer
            // level it settles.
            if (rc->method == 3)
                Method3Settle(rc, layer, t);
            const uint64_t sad = QelRCGetCurrentSadSum_(layer, d != 0);
            rc->avgSad =
                int32_t(std::max<uint64_t>(sad / std::max<uint32_t>(layer->numMbs, 1), 10));
            if (rc->framesCoded == 0)
            {
                // An initial QP of 48-51 would otherwise start beyond the
                // last QP.
                const int32_t configured =
                    std::min(rc->qpInit + (TargetAtOrBelowNominal(rc, layer) ? 4 : 0), 51);
                // The coarser start is given up when the rate can afford better: configured 40 and
                // a rate good for 25 start at 25.
                rc->frameQp = std::min(configured, StartQpForRate(rc, layer));
                // The other temporal layers start from the same QP: the
                // frame-to-frame limits would otherwise hold them near the
                // configured start for a second or more.
                for (int32_t& q : rc->tlQp)
                    q = std::min(q, rc->frameQp);
            }
            else if (layer->frameType == 3)
            {
                const int32_t rise = TargetAtOrBelowNominal(rc, layer) ? 4 : 2;
                // A frame of this type starts above the previous QP, by 4 when the target is at or
                // below the nominal rate and by 2 otherwise, because it costs far more bits. From
                // 30 that is 34 or 32, unless the floor is higher.
                rc->frameQp = std::min(51, std::max(IdrFloor(rc, layer), qPrev + rise));
            }
            else
            {
                int64_t activity = kOne;
                // The stored averages begin with a made-up 250, so the ratio is held at 1 until
                // five frames have been coded. After that an average SAD of 600 against 400 gives
                // 1.5.
                if (rc->framesCoded >= 5)
                    activity = int64_t(rc->avgSad) * kOne /
                               std::max(scene ? rc->lfrSceneSad : rc->prevAvgSad[t], 1);
                Atba(rc, gd, d, t);
                const int32_t target = FrameTarget(rc, t);
                const int32_t qn = ModelQp(rc, layer, gd, t, qPrev, activity, target, scene);
                int32_t qp = LimitQp(rc, layer, d, t, qPrev, qn);
                // Kept before the configured range is applied, so the long-term average in
                // QelRCUpdateFrame_ sees how coarse the model wanted to go.
                rc->rawQp = Clamp(qp, 0, 51);
                qp = std::max(std::min(qp, rc->qpMax), rc->qpMin);
                if (t > 0)
                    qp = std::max(qp, rc->tlQp[0]);
                rc->frameQp = qp;
                if (rc->framesCoded >= 5 && (temporalPos & 3) == 3)
                {
                    // Judged on the last frame of a group of four. A wide QP gap between the upper
                    // layer and TL0 means TL0 gets too much and lowers its share; a gap of 1 or
                    // less raises it. Atba acts on this at the next TL0 frame.
                    const int32_t diff =
                        rc->specialS3 ? rc->tlQp[2] - rc->tlQp[0] : qp - rc->tlQp[0];
                    rc->atbaState = diff >= (rc->specialS3 ? 4 : 7) ? 3 : diff <= 1 ? 2 : 1;
                }
            }
        }
    }
    Statistics(rc, d, t);
    return 0;
}

int32_t QelRCBgdRefreshGetQp(QelRC* rc, const QelH264EncSLyrData* layer, QelH264EncMbMeInfo* m,
                             uint32_t sliceIdx)
{
    // Each slice index has its own counter, wrapped to the number of threads. It runs from 0 to
    // the period, so with a period of 37 every 38th macroblock handled at temporal position 0
    // meets the period.
    int32_t& counter = rc->bkgRefreshCounter[sliceIdx % QEL_H264_ENC_MAX_THREADS].value;
    if (rc->temporalPos == 0)
        counter = counter == rc->bkgRefreshPeriod ? 0 : counter + 1;
    if (!layer->bkgFlatCleanup)
        m->bkgFlags &= uint8_t(~0x10u);
    if (rc->temporalPos != 0 || m->bkgFrames == 0)
        return -1;
    // The sign of the count carries separate information, so the work is done on the magnitude and
    // the sign is put back on each store. The cap of 220 is the last filled entry of the table.
    const bool negative = m->bkgFrames < 0;
    int32_t a = int32_t(std::min<int64_t>(std::abs(int64_t(m->bkgFrames)), 220));
    const int32_t step = int32_t(layer->bkgRefreshQpStep);
    const int32_t minQp = int32_t(layer->bkgRefreshMinQp);
    // Once the next QP would fall below the minimum, the macroblock is fine enough and is not
    // refreshed further.
    if (minQp > rc->qpMax - QelTblBgrQpDiff[a] * step)
        return -1;
    // When the QP is near its maximum or the buffer lacks a credit of 3 percent of the target, the
    // count is stepped back by one. The macroblock that meets the period is exempt, so refinement
    // still creeps on.
    if ((rc->frameQp > rc->qpMax - 2 || rc->vb > -3 * rc->currentTargetB / 100) &&
        counter != rc->bkgRefreshPeriod)
    {
        a -= 1;
        m->bkgFrames = negative ? -a : a;
    }
    if (step == 0)
    {
        m->bkgFrames = 0;
        return rc->frameQp;
    }
    // With a maximum of 37, a step of 2 and a count of 10, the difference is 5 and the QP 27, if
    // the frame QP is not already lower.
    const int32_t qp =
        std::min(rc->frameQp, std::max(std::min(rc->qpMax - QelTblBgrQpDiff[a] * step, 51),
                                       std::min(minQp, rc->frameQp)));
    const int32_t idx = Clamp((rc->qpMax - qp) / step, 0, 51);
    // If the frame QP was finer than planned, the count jumps ahead. In the same example a frame
    // QP of 25 gives index 6 and raises the count from 10 to 11.
    const int32_t frames = std::max(a, QelTblBgrQpDiffIdx[idx]);
    m->bkgFrames = negative ? -frames : frames;
    return qp;
}

int32_t QelRCMBQP(QelRC* rc, QelH264EncSLyrData* layer, uint32_t mbIdx, const QelMb* mbRecord,
                  QelH264EncMbMeInfo* mbMotionRecord, uint32_t sliceIdx)
{
    if (rc->method == 0)
        return rc->frameQp;
    // Here and below, -1 means that a mechanism has no QP to offer. When both offer one, the lower
    // QP wins.
    int32_t b = -1;
    if (layer->bkgRefreshQpStep != 0)
    {
        b = QelRCBgdRefreshGetQp(rc, layer, mbMotionRecord, sliceIdx);
        if (b < 0)
            b = rc->frameQp;
    }
    int32_t n = -1;
    // This kind of frame restarts the background count after the refresh QP has been taken, so the
    // QP above still holds for it.
    if (layer->frameType == 3)
        mbMotionRecord->bkgFrames = 0;
    else if (layer->subjective1On)
    {
        const int32_t e = layer->subjective1DeltaQp == 100
                              ? QelTblMotionWakeQp[Clamp(rc->frameQp, 0, 51)]
                              : Clamp(rc->frameQp - layer->subjective1DeltaQp, 0, 51);
        // Upper layers detect exposed background here while they are coded. The base layer reads
        // the map that QelRCUpdateFrame prepared after its last frame at temporal position 0.
        if (layer->lowerLyr != nullptr)
        {
            uint8_t pending = 0;
            // Only the neighbours this slice has already coded (left and
            // above): the ones right and below are not coded yet, or are
            // being coded by another slice thread at this moment.
            const uint8_t coded = layer->availWork[mbIdx] & (QEL_NB_A | QEL_NB_B);
            if ((rc->temporalPos & 3) == 0 && layer->mb[mbIdx].mode >= 100)
                pending = uint8_t(QelDetectNewlyExposedBackground_(
                    mbRecord, layer->mbWidth, coded, uint32_t(layer->subjective1Param),
                    layer->iMbWalkRefresh != 0));
            layer->refreshPending[mbIdx] = pending;
            if (pending)
                n = e;
        }
        else if (TemporalId(layer) == 0 && layer->frameCounter != 0 && layer->refreshPending[mbIdx])
        {
            n = e;
        }
    }
    if (b >= 0 && n >= 0)
        return std::min(b, n);
    if (b >= 0)
        return b;
    if (n >= 0)
        return n;
    return rc->frameQp;
}

void QelRCUpdateFrame_(QelRC* rc, QelH264EncSLyrData* layer, int32_t bits, int32_t residualBits)
{
    const uint32_t t = TemporalId(layer);
    const bool idr = layer->frameType == 3 && t == 0;
    if (idr)
    {
        // The QP is remembered just for method 3. Bits and SAD of such a frame are not stored, as
        // its size would mislead the model for the next ordinary frame.
        if (rc->method == 3)
            rc->tlQp[0] = rc->frameQp;
    }
    else
    {
        const uint32_t mbs = std::max<uint32_t>(layer->numMbs, 1);
        // The mean QP really used by the macroblocks, rounded, which can differ from the frame QP
        // because of QelRCMBQP.
        rc->tlQp[t] = int32_t((int64_t(rc->mbQpSum) + mbs / 2) / mbs);
        if (residualBits == 0 && bits < 6)
            bits = 10;
        if (!rc->specialS3 && (rc->temporalPos & 3) == 3 && rc->atbaState != 1)
        {
            // Must run before the new bits are stored: `prevBits[3]` is still the earlier TL3
            // frame, so the sum covers a full group. If the real share of TL0 is 0.15 or more away
            // from the planned one, the pending change is dropped.
            const int64_t sum = int64_t(rc->prevBits[0]) + bits + rc->prevBits[2] + rc->prevBits[3];
            const int64_t share = int64_t(rc->prevBits[0]) * kOne / std::max<int64_t>(sum, 1);
            if (std::abs(share - rc->ratio[0]) >= 157287)
                rc->atbaState = 1;
        }
        rc->prevBits[t] = std::max(bits, 10);
        rc->prevAvgSad[t] = rc->avgSad;
    }
    if (SceneCase(layer, t))
    {
        rc->lfrSceneQp = rc->tlQp[0];
        rc->lfrSceneBits = rc->prevBits[0];
        rc->lfrSceneSad = rc->prevAvgSad[0];
    }
    if (rc->method == 3)
    {
        // Method 3 only collects here; Method3Settle books the sum at the next TL0 frame.
        rc->pendingBits += bits;
        rc->pendingFrames += 1;
    }
    else
    {
        int64_t vb = int64_t(rc->vb) + bits - rc->target[t];
        if (t == 0 && rc->tl0DoubleCharge == 1)
            vb += bits;
        // At the minimum QP the layer cannot spend more, so saved bits are not kept as a credit
        // that would later allow a burst.
        if (rc->tlQp[t] == rc->qpMin && !idr && vb < 0)
            vb = 0;
        // Above twice the limit the buffer sheds a hundredth of the limit a frame instead of being
        // cut at once. With a limit of 50000, 300000 becomes 299500 and 100300 becomes 100000.
        vb = std::max(std::min<int64_t>(vb, 2 * int64_t(rc->vbLimit)), vb - rc->vbLimit / 100);
        rc->vb = SaturatedVb(vb);
    }
    if (layer->upperLyr == nullptr && t == 0)
    {
        // A running average of the top layer in which each TL0 frame weighs 1/256, so it takes
        // hundreds of frames to move it far.
        rc->longTermQp = (rc->longTermQp * 255 + int64_t(rc->rawQp) * 1024 + 128) >> 8;
        if (rc->spatialFilterCtrl == 1)
        {
            const int64_t avg = rc->longTermQp >> 10;
            if (avg >= 33 && rc->spatialFilterLevel <= 1)
            {
                rc->spatialFilterLevel += 1;
                // The average is put back to 31, between the thresholds 26 and 33, so another
                // change needs a new lasting drift. The level stays within 0 to 2.
                rc->longTermQp = 31 * 1024;
                QEL_LOG_INFO(StsLog(),
                             "Long-term average QP = %d, increasing spatial filtering filtering "
                             "level %d",
                             31, rc->spatialFilterLevel);
            }
            else if (avg <= 26 && rc->spatialFilterLevel > 0)
            {
                rc->spatialFilterLevel -= 1;
                rc->longTermQp = 31 * 1024;
                QEL_LOG_INFO(StsLog(),
                             "Long-term average QP = %d, decreasing spatial filtering filtering "
                             "level %d",
                             31, rc->spatialFilterLevel);
            }
        }
    }
}

uint32_t QelRCUpdateFrame(QelRC* rc, QelH264EncSLyrData* layer, const QelGd* gd,
                          uint32_t dependencyId, uint32_t temporalPos, int32_t bits,
                          int32_t residualBits, int32_t overheadBits)
{
    (void)gd;
    (void)dependencyId;
    rc->temporalPos = temporalPos;
    if (rc->method > 3)
        return QEL_RC_STATUS_INVALID_METHOD;
    if (rc->method != 0)
    {
        QelRCUpdateFrame_(rc, layer, bits + overheadBits, residualBits);
        // Saturates at 8, enough for the tests against 0 and 5 made elsewhere.
        if (rc->framesCoded < 8)
            rc->framesCoded += 1;
    }
    if (layer->lowerLyr == nullptr && (temporalPos & 3) == 0)
    {
        if (layer->frameCounter != 0 && layer->subjective1DeltaQp != 0)
        {
            // The frame is complete at this point, so all available neighbours can be used, unlike
            // in QelRCMBQP. The result steers the next base layer frame at temporal id 0.
            for (uint32_t j = 0; j < layer->numMbs; j++)
                layer->refreshPending[j] = uint8_t(QelDetectNewlyExposedBackground_(
                    &layer->mb[j], layer->mbWidth, layer->availMask[j],
                    uint32_t(layer->subjective1Param), layer->iMbWalkRefresh != 0));
        }
        else
        {
            // Clears the map so that marks from an earlier frame do not trigger a refresh.
            memset(layer->refreshPending, 0, layer->numMbs);
        }
    }
    return 0;
}
