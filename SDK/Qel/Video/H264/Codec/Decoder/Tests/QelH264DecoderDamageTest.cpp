// Damaged streams: x264 streams (Tests/streams.txt, rows "damage_base",
// CAVLC, and "cab_damage_base", CABAC: IDR pictures at access units 0, 8
// and 16, two slices each) with bits flipped, units dropped, cut, doubled or
// reordered before the IDR of unit 8. The decoder must give no sanitizer
// report, only its own statuses, images of the stream's size, and from unit
// 8 on FFmpeg's MD5s again.
#include <algorithm>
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

// The second slice of a picture naming a PPS the first did not: refused as
// inconsistent (26) while the first slice decodes on another thread, and
// the stream recovers at the next IDR.
TEST_P(DamageTest, SliceNamingAnotherPpsInsideAPicture)
{
    Damaged d = Undamaged();
    Bytes& nal = d.units[3][SlicesOf(d.units[3])[1]];
    const Bytes rbsp = Rbsp(nal);
    // first_mb_in_slice and slice_type, then pic_parameter_set_id 0 ("1").
    uint64_t at = 0;
    for (int field = 0; field < 2; ++field)
    {
        uint32_t zeros = 0;
        while (Bit(rbsp, at++) == 0)
            ++zeros;
        at += zeros;
    }
    ASSERT_EQ(Bit(rbsp, at), 1u);
    Bits b;
    for (uint64_t i = 0; i < at; ++i)
        b.u(Bit(rbsp, i), 1);
    b.ue(1);
    for (uint64_t i = at + 1; i < rbsp.size() * 8; ++i)
        b.u(Bit(rbsp, i), 1);
    nal = Nal(nal[0] & 31, uint8_t(nal[0] >> 5 & 3), b.bytes());
    for (const uint32_t threads : {1u, 4u})
    {
        Harness harness({threads, false});
        const HarnessResult got = harness.RunUnits(d.units);
        EXPECT_NE(
            std::find(got.statuses.begin(), got.statuses.end(), QEL_H264_STATUS_InvalidSliceHeader),
            got.statuses.end())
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

INSTANTIATE_TEST_SUITE_P(Streams, DamageTest, ::testing::Values("damage_base", "cab_damage_base"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
