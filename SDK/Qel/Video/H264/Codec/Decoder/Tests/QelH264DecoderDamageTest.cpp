// Damaged streams: x264 streams (Tests/streams.txt, rows "damage_base",
// CAVLC, and "cab_damage_base", CABAC: IDR pictures at access units 0, 8
// and 16, two slices each) with bits flipped, units dropped, cut, doubled or
// reordered before the IDR of unit 8. The decoder must give no sanitizer
// report, only its own statuses, images of the stream's size, and from unit
// 8 on FFmpeg's MD5s again.
#include <algorithm>
#include <fstream>
#include <random>

#include "FrameHarness.h"

using namespace dectest;

namespace
{

using Units = std::vector<std::vector<Bytes>>;

struct Damaged
{
    Units units;
    std::vector<size_t> origin; // the undamaged unit each unit came from
};

class DamageTest : public ::testing::TestWithParam<const char*>
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QelH264DecoderInitialize());
        const std::string command = std::string("bash ") + QEL_TEST_SOURCE_DIR + "/make-clips.sh " +
                                    kClipDir + " " + QEL_TEST_SOURCE_DIR + "/streams.txt >" +
                                    kClipDir + "-damage.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }

    void SetUp() override
    {
        const std::string path = kClipDir + "/" + GetParam() + ".264";
        want = FfmpegMd5s(path);
        units = AccessUnits(SplitAnnexB(path));
        ASSERT_EQ(units.size(), want.size());
        ASSERT_GE(units.size(), 16u);
    }

    Damaged Undamaged() const
    {
        Damaged d{units, {}};
        for (size_t u = 0; u < units.size(); ++u)
            d.origin.push_back(u);
        return d;
    }

    // The unit's slices (the first unit also holds the parameter sets).
    static std::vector<size_t> SlicesOf(const std::vector<Bytes>& unit)
    {
        std::vector<size_t> slices;
        for (size_t i = 0; i < unit.size(); ++i)
            if (IsSlice(unit[i]))
                slices.push_back(i);
        return slices;
    }

    // The number of refusals the damaged stream met.
    size_t Check(const Damaged& d, const char* what, const HarnessOptions& options = {})
    {
        SCOPED_TRACE(what);
        Harness harness(options);
        EXPECT_TRUE(harness.Made());
        const HarnessResult got = harness.RunUnits(d.units);
        for (QelH264Status s : got.statuses)
            EXPECT_LE(s, QEL_H264_STATUS_ResolutionMismatch);
        EXPECT_TRUE(got.sizesAgree);
        EXPECT_EQ(got.width, 96u);
        EXPECT_EQ(got.height, 64u);
        std::vector<std::string> after(want.size());
        for (size_t i = 0; i < got.md5s.size(); ++i)
            if (d.origin[got.unitOf[i]] >= 8)
                after[d.origin[got.unitOf[i]]] = got.md5s[i];
        for (size_t u = 8; u < want.size(); ++u)
            EXPECT_EQ(after[u], want[u]) << "unit " << u;
        return got.statuses.size();
    }

    // FFmpeg's MD5s of the damaged stream, written as <stream>-<what>.264.
    std::vector<std::string> FfmpegMd5sOf(const Damaged& d, const char* what) const
    {
        const std::string path = kClipDir + "/" + GetParam() + "-" + what + ".264";
        {
            std::ofstream out(path, std::ios::binary);
            for (const std::vector<Bytes>& u : d.units)
                for (const Bytes& nal : u)
                {
                    out.write("\0\0\0\1", 4);
                    out.write(reinterpret_cast<const char*>(nal.data()), long(nal.size()));
                }
        }
        return FfmpegMd5s(path);
    }

    std::vector<std::string> want;
    Units units;
};

TEST_P(DamageTest, FlippedBits)
{
    std::mt19937 random(5);
    size_t refusals = 0;
    for (int trial = 0; trial < 12; ++trial)
    {
        Damaged d = Undamaged();
        const size_t u = 1 + random() % 7;
        const std::vector<size_t> slices = SlicesOf(d.units[u]);
        Bytes& nal = d.units[u][slices[random() % slices.size()]];
        for (int flips = 1 + trial % 6; flips > 0; --flips)
            nal[random() % nal.size()] ^= uint8_t(1u << (random() % 8));
        // From four threads: a damaged slice must not change what the
        // picture's other slices read while they decode.
        refusals += Check(d, ("trial " + std::to_string(trial)).c_str(), {4, false});
    }
    EXPECT_GT(refusals, 0u);
}

// The NAL unit with its ue(v) field number `field` (counted from 0 at the
// start of the RBSP, every field before it a ue(v) too) set to `value`;
// a one-byte header only.
Bytes WithUeField(const Bytes& nal, int field, uint32_t value)
{
    const Bytes rbsp = Rbsp(nal);
    uint64_t at = 0;
    for (int f = 0; f < field; ++f)
    {
        uint32_t zeros = 0;
        while (Bit(rbsp, at++) == 0)
            ++zeros;
        at += zeros;
    }
    uint64_t end = at;
    uint32_t zeros = 0;
    while (Bit(rbsp, end++) == 0)
        ++zeros;
    end += zeros;
    Bits b;
    for (uint64_t i = 0; i < at; ++i)
        b.u(Bit(rbsp, i), 1);
    b.ue(value);
    for (uint64_t i = end; i < rbsp.size() * 8; ++i)
        b.u(Bit(rbsp, i), 1);
    return Nal(nal[0] & 31, uint8_t(nal[0] >> 5 & 3), b.bytes());
}

// The second slice of a picture naming a PPS the first did not: refused as
// inconsistent (26) while the first slice decodes on another thread, and
// the stream recovers at the next IDR. PPS 1, a copy of PPS 0, was received.
// With four threads the slices of a unit are taken in either order. Taken
// first, the renamed slice starts the picture and the other one is refused
// (26), except under CABAC: the longer header leaves the renamed slice's
// data off its byte alignment, so it fails to decode (33), the picture is
// dropped, and the other slice starts it anew.
TEST_P(DamageTest, SliceNamingAnotherPpsInsideAPicture)
{
    Damaged d = Undamaged();
    const auto pps = std::find_if(d.units[0].begin(), d.units[0].end(),
                                  [](const Bytes& nal) { return (nal[0] & 31) == 8; });
    ASSERT_NE(pps, d.units[0].end());
    d.units[0].insert(pps + 1, WithUeField(*pps, 0, 1));
    Bytes& nal = d.units[3][SlicesOf(d.units[3])[1]];
    // first_mb_in_slice and slice_type, then pic_parameter_set_id.
    nal = WithUeField(nal, 2, 1);
    for (const uint32_t threads : {1u, 4u})
    {
        Harness harness({threads, false});
        const HarnessResult got = harness.RunUnits(d.units);
        const auto refused = [&](QelH264Status status) {
            return std::find(got.statuses.begin(), got.statuses.end(), status) !=
                   got.statuses.end();
        };
        const bool cabac = std::string(GetParam()).rfind("cab_", 0) == 0;
        EXPECT_TRUE(refused(QEL_H264_STATUS_InvalidSliceHeader) ||
                    (threads > 1 && cabac && refused(QEL_H264_STATUS_InvalidBitstream)))
            << threads << " threads";
    }
    Check(d, "second slice of unit 3 names PPS 1", {4, false});
}

TEST_P(DamageTest, DroppedCutDoubledAndReorderedUnits)
{
    {
        Damaged d = Undamaged();
        d.units[3].erase(d.units[3].begin() + long(SlicesOf(d.units[3])[1]));
        EXPECT_GT(Check(d, "second slice of unit 3 dropped"), 0u);
    }
    {
        Damaged d = Undamaged();
        d.units.erase(d.units.begin() + 3);
        d.origin.erase(d.origin.begin() + 3);
        Check(d, "unit 3 dropped");
    }
    {
        Damaged d = Undamaged();
        Bytes& nal = d.units[4][SlicesOf(d.units[4])[0]];
        nal.resize(nal.size() / 2);
        Check(d, "first slice of unit 4 cut in half");
        // The failing slice's recovery runs while the unit's other slice
        // decodes on another thread.
        Check(d, "first slice of unit 4 cut in half, four threads", {4, false});
    }
    {
        Damaged d = Undamaged();
        const size_t s = SlicesOf(d.units[2])[0];
        d.units[2].insert(d.units[2].begin() + long(s) + 1, d.units[2][s]);
        Check(d, "first slice of unit 2 doubled");
        // The copy overlaps the original on another thread: one of them
        // takes each macroblock.
        Check(d, "first slice of unit 2 doubled, four threads", {4, false});
    }
    {
        Damaged d = Undamaged();
        d.units.insert(d.units.begin() + 5, d.units[5]);
        d.origin.insert(d.origin.begin() + 5, 5);
        Check(d, "unit 5 doubled");
    }
    {
        Damaged d = Undamaged();
        const std::vector<size_t> s = SlicesOf(d.units[6]);
        std::swap(d.units[6][s[0]], d.units[6][s[1]]);
        Check(d, "slices of unit 6 swapped");
        Check(d, "slices of unit 6 swapped, four threads", {4, false});
    }
    {
        Damaged d = Undamaged();
        std::swap(d.units[5], d.units[6]);
        std::swap(d.origin[5], d.origin[6]);
        Check(d, "units 5 and 6 swapped");
    }
    {
        Damaged d = Undamaged();
        Bytes& nal = d.units[7][SlicesOf(d.units[7])[1]];
        nal.resize(2);
        Check(d, "second slice of unit 7 cut to its first byte");
    }
}

// The parameter sets before the first IDR picture are lost or refused
// (they come again with the IDR picture of unit 8): every slice before unit
// 8 is refused with the status of the missing set and gives no picture, as
// FFmpeg gives none, instead of a picture decoded against empty sets.
TEST_P(DamageTest, SlicesWithoutTheirParameterSets)
{
    struct Case
    {
        const char* what;
        uint8_t type;  // of the set changed in unit 0
        Bytes replace; // empty: the set is dropped
        QelH264Status want;
        // FFmpeg reading the file probes ahead and, with no SPS before the
        // first slices, takes the one of unit 8 for them: a receiver cannot.
        bool ffmpegSame;
    };
    const Case cases[] = {
        {"SPS dropped", 7, {}, QEL_H264_STATUS_UnsupportedSps, false},
        {"PPS dropped", 8, {}, QEL_H264_STATUS_UnsupportedPps, true},
        {"SPS refused", 7, Nal(7, 3, SpsRbsp({.log2MaxFrameNumMinus4 = 13})),
         QEL_H264_STATUS_UnsupportedSps, true},
        {"PPS refused", 8, Nal(8, 3, PpsRbsp({.spsId = 32})), QEL_H264_STATUS_UnsupportedPps, true},
    };
    for (const Case& c : cases)
    {
        Damaged d = Undamaged();
        std::vector<Bytes>& unit = d.units[0];
        const auto set = std::find_if(unit.begin(), unit.end(),
                                      [&](const Bytes& nal) { return (nal[0] & 31) == c.type; });
        ASSERT_NE(set, unit.end());
        if (c.replace.empty())
            unit.erase(set);
        else
            *set = c.replace;
        const std::vector<std::string> ffmpeg = FfmpegMd5sOf(d, "no-sets");
        Check(d, c.what);
        Harness harness({});
        const HarnessResult got = harness.RunUnits(d.units);
        if (c.ffmpegSame)
        {
            EXPECT_EQ(got.md5s, ffmpeg) << c.what;
        }
        ASSERT_FALSE(got.unitOf.empty()) << c.what;
        EXPECT_EQ(got.unitOf[0], 8u) << c.what;
        // Units 0 to 7 hold two slices each; a refused set is one more.
        EXPECT_EQ(std::count(got.statuses.begin(), got.statuses.end(), c.want),
                  c.replace.empty() ? 16 : 17)
            << c.what;
    }
}

// A lost slice: the picture it belonged to never completes, and the
// pictures after it would predict from an area nobody decoded. The decoder
// does not conceal base-layer losses: the next picture's first slice is
// refused with 15 (the plug-in then asks for an intra picture at once) and
// so is every slice until the next IDR picture, whose picture comes out
// at once and equal to FFmpeg's, as every picture after it. FFmpeg conceals
// and shows every picture.
TEST_P(DamageTest, LostSliceWaitsForTheNextIdr)
{
    struct Case
    {
        size_t unit;
        std::vector<size_t> lost; // slices of the unit
    };
    // IDR pictures at units 0, 8 and 16.
    const Case cases[] = {{3, {1}}, {3, {0}}, {7, {1}}, {10, {0}}, {5, {0, 1}}, {1, {1}}};
    for (const Case& c : cases)
    {
        const std::string what = "unit " + std::to_string(c.unit) + ", " +
                                 std::to_string(c.lost.size()) + " slice(s) from " +
                                 std::to_string(c.lost[0]);
        SCOPED_TRACE(what);
        Damaged d = Undamaged();
        const std::vector<size_t> slices = SlicesOf(d.units[c.unit]);
        for (auto k = c.lost.rbegin(); k != c.lost.rend(); ++k)
            d.units[c.unit].erase(d.units[c.unit].begin() + long(slices[*k]));
        if (c.unit == 3 && c.lost[0] == 1)
        {
            EXPECT_EQ(FfmpegMd5sOf(d, "lost-slice").size(), want.size());
            Check(d, "second slice of unit 3 lost");
        }
        Harness harness({});
        const HarnessResult got = harness.RunUnits(d.units);
        const size_t idr = (c.unit / 8 + 1) * 8;
        std::vector<size_t> units;
        for (size_t u = 0; u < want.size(); ++u)
            if (u < c.unit || u >= idr)
                units.push_back(u);
        EXPECT_EQ(got.unitOf, units);
        for (size_t i = 0; i < got.unitOf.size() && i < got.md5s.size(); ++i)
            EXPECT_EQ(got.md5s[i], want[got.unitOf[i]]) << "unit " << got.unitOf[i];
        // Every slice between the loss and the IDR picture, two to a unit.
        EXPECT_EQ(got.statuses, std::vector<QelH264Status>(2 * (idr - c.unit - 1),
                                                           QEL_H264_STATUS_MissingReferenceFrame));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DamageTest, ::testing::Values("damage_base", "cab_damage_base"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
