/*
 * Checks show parameters, a set of optional values marked by presence bits, and the generation
 * parameters that carry such a set. Setting a value raises its bit, clearing lowers only the bit,
 * and emptiness and equality go by the bits. Merging keeps the items of both sides and takes the
 * larger value where both have one.
 */
#include <gtest/gtest.h>

#include "SDK/Qel/Os/QelAllocator.h"
#include "QelShowParameters.h"

namespace
{

QelShowParameters Empty()
{
    QelShowParameters p;
    QelShowParametersConstruct(&p);
    return p;
}

TEST(ShowParametersTest, ClearKeepsTheValue)
{
    QelShowParameters p = Empty();
    EXPECT_TRUE(QelShowParametersEmpty(&p));
    QelShowParametersSetFrameRate(&p, 30);
    EXPECT_TRUE(QelShowParametersHasFrameRate(&p));
    EXPECT_FALSE(QelShowParametersEmpty(&p));
    QelShowParametersClearFrameRate(&p);
    EXPECT_TRUE(QelShowParametersEmpty(&p));
    // The getter does not consult the bit: it still answers 30 after the clear, so a caller has to
    // ask Has first.
    EXPECT_EQ(30u, QelShowParametersGetFrameRate(&p));

    // Each item sets its own bit only.
    QelShowParametersSetMinWindowSize(&p, 160, 90);
    // Compares the whole mask rather than testing one bit, so any stray bit fails.
    EXPECT_EQ(static_cast<uint32_t>(QEL_SHOWPARAMS_MIN_WINDOW_SIZE), p.presence);
    EXPECT_FALSE(QelShowParametersHasWindowSize(&p));
    EXPECT_EQ(160u, QelShowParametersGetMinWindowWidth(&p));
    EXPECT_EQ(90u, QelShowParametersGetMinWindowHeight(&p));
}

TEST(ShowParametersTest, MergeAsksForAtLeastAsMuchAsEither)
{
    struct Case
    {
        const char* what;
        QelShowParameters target;
        QelShowParameters other;
        QelShowParameters expected;
    };
    // Width and height merge separately: 320x720 with 640x360 gives 640x720, a size neither side
    // asked for. Frame rate 15 comes from the other side alone and bandwidth 500 from the target
    // alone.
    QelShowParameters t1 = Empty(), o1 = Empty(), e1 = Empty();
    QelShowParametersSetWindowSize(&t1, 320, 720);
    QelShowParametersSetBandwidth(&t1, 500);
    QelShowParametersSetWindowSize(&o1, 640, 360);
    QelShowParametersSetFrameRate(&o1, 15);
    QelShowParametersSetWindowSize(&e1, 640, 720);
    QelShowParametersSetFrameRate(&e1, 15);
    QelShowParametersSetBandwidth(&e1, 500);

    QelShowParameters t2 = Empty(), o2 = Empty(), e2 = Empty();
    QelShowParametersSetMinFrameRate(&o2, 10);
    QelShowParametersSetMinFrameRate(&e2, 10);

    // Values compare unsigned; an item only the target has stays.
    QelShowParameters t3 = Empty(), o3 = Empty(), e3 = Empty();
    QelShowParametersSetPreference(&t3, 1);
    QelShowParametersSetMinBandwidth(&t3, 7);
    // Read as a signed number this would be -1 and lose to the target's 1; compared unsigned it is
    // the larger and wins.
    QelShowParametersSetPreference(&o3, 0xFFFFFFFFu);
    QelShowParametersSetTemporalSpatialTradeoff(&o3, 3);
    QelShowParametersSetPreference(&e3, 0xFFFFFFFFu);
    QelShowParametersSetMinBandwidth(&e3, 7);
    QelShowParametersSetTemporalSpatialTradeoff(&e3, 3);

    const Case cases[] = {
        {"sizes per side", t1, o1, e1},
        {"minimum into empty", t2, o2, e2},
        {"unsigned and target-only", t3, o3, e3},
    };
    for (const Case& c : cases)
    {
        // Merge writes into its first argument, so it works on a copy and the case table stays as
        // it was.
        QelShowParameters merged = c.target;
        QelShowParametersMerge(&merged, &c.other);
        EXPECT_TRUE(QelShowParametersEqual(&c.expected, &merged)) << c.what;
        EXPECT_EQ(c.expected.presence, merged.presence) << c.what;
    }
    EXPECT_FALSE(QelShowParametersHasFrameRate(&t2));
}

TEST(ShowParametersTest, EqualityLooksOnlyAtPresentItems)
{
    QelShowParameters a = Empty(), b = Empty();
    QelShowParametersSetPixelRate(&a, 100);
    QelShowParametersSetPixelRate(&b, 100);
    a.frameRate = 1; // behind a clear bit: not compared
    b.frameRate = 2;
    EXPECT_TRUE(QelShowParametersEqual(&a, &b));

    QelShowParametersSetWindowSize(&a, 640, 360);
    QelShowParametersSetWindowSize(&b, 640, 480);
    EXPECT_FALSE(QelShowParametersEqual(&a, &b)); // the height counts too
    QelShowParametersClearWindowSize(&b);
    EXPECT_FALSE(QelShowParametersEqual(&a, &b)); // different bits

    QelGenerationParameters g1, g2;
    QelGenerationParametersConstruct(&g1, 5, true, &a, QelMallocAllocatorGet());
    QelGenerationParametersConstructCopy(&g2, &g1);
    EXPECT_TRUE(QelGenerationParametersEqual(&g1, &g2));
    // Only the enabled flag differs now, so that alone must break equality.
    QelGenerationParametersSetEnabled(&g2, false);
    EXPECT_FALSE(QelGenerationParametersEqual(&g1, &g2));
}

} // namespace
